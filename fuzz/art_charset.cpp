// The art's characters for a UTF-8 terminal, on arbitrary art cut into
// arbitrary pieces: the judge's verdict does not depend on the pieces and
// agrees with a plain decode; CP437 art always becomes valid UTF-8, the same
// whatever the pieces; valid UTF-8 art goes out unchanged, whatever the pieces.
#include "display/art_charset.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"

namespace {

// Every character valid, and one of more than one byte.
bool decodesAsUTF8(std::string_view s) {
  bool multi = false;
  while (!s.empty()) {
    std::uint32_t cp;
    std::size_t len = kromlet::decodeUTF8(s, cp);
    if (len == 1 && static_cast<std::uint8_t>(s[0]) >= 0x80) return false;
    multi = multi || len > 1;
    s.remove_prefix(len);
  }
  return multi;
}

// The input shaped in pieces whose sizes come from the step bytes.
std::string shapeInPieces(kromlet::ArtCharset mode, std::string_view in, std::string_view steps) {
  kromlet::TextShaper shaper(mode);
  std::vector<std::uint8_t> storage;
  std::string out;
  std::size_t k = 0;
  while (!in.empty()) {
    std::size_t n =
        steps.empty() ? in.size() : 1 + static_cast<std::uint8_t>(steps[k++ % steps.size()]) % 8;
    if (n > in.size()) n = in.size();
    kromlet::ByteView got = shaper.shape(kromlet::asBytes(in.substr(0, n)), storage);
    out += kromlet::asText(got);
    in.remove_prefix(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first bytes choose the pieces; the rest is the art.
  const std::size_t nSteps = all.empty() ? 0 : static_cast<std::uint8_t>(all[0]) % 8;
  if (all.size() < 1 + nSteps) return 0;
  std::string_view steps = all.substr(1, nSteps);
  std::string_view art = all.substr(1 + nSteps);

  kromlet::UTF8Judge whole, pieces;
  whole.feed(kromlet::asBytes(art));
  for (std::size_t i = 0; i < art.size(); i += 3) pieces.feed(kromlet::asBytes(art.substr(i, 3)));
  if (whole.isUTF8() != pieces.isUTF8() || whole.isUTF8() != decodesAsUTF8(art)) std::abort();

  const std::string converted = shapeInPieces(kromlet::ArtCharset::kCP437UTF8, art, steps);
  if (converted != shapeInPieces(kromlet::ArtCharset::kCP437UTF8, art, {})) std::abort();
  if (converted.size() < art.size()) std::abort();
  kromlet::UTF8Judge valid;
  valid.feed(kromlet::asBytes(converted + "\xc3\xa9"));  // one multi-byte character at least
  if (!valid.isUTF8()) std::abort();

  const std::string kept = shapeInPieces(kromlet::ArtCharset::kUTF8, art, steps);
  if (whole.isUTF8() && kept != art) std::abort();
  if (kept.size() > art.size()) std::abort();
  return 0;
}
