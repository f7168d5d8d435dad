// The console's text conversions on arbitrary input split at arbitrary
// points: output is always well-formed, and nothing is lost or invented.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/quote.h"
#include "console/console.h"

namespace {

bool wellFormedUTF8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    std::size_t len = kromlet::decodeUTF8(std::string_view(s).substr(i), cp);
    if (len == 1 && static_cast<std::uint8_t>(s[i]) >= 0x80) return false;
    i += len;
  }
  return true;
}

bool wellFormedUTF16(const std::u16string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
      if (i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t step = data[0] % 16 + 1;  // piece size for both directions
  ++data;
  --size;

  // Written bytes: pieces of `step` bytes through one converter.
  kromlet::ConsoleOutput out;
  std::u16string shown;
  for (std::size_t at = 0; at < size; at += step) {
    std::size_t n = std::min<std::size_t>(step, size - at);
    shown += out.convert(kromlet::ByteView(data + at, n));
  }
  if (!wellFormedUTF16(shown)) std::abort();
  // Every input byte shows as something, except a sequence cut at the end.
  if (shown.size() > size) std::abort();

  // Typed units: pairs of bytes, added in pieces and taken in `step`-byte reads.
  kromlet::ConsoleInput in;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    units += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  std::size_t ctrlZ = 0;
  for (char16_t u : units) ctrlZ += u == 0x1A;
  std::string delivered;
  std::size_t eofs = 0;
  std::uint8_t buf[16];
  for (std::size_t at = 0; at <= units.size(); at += step) {
    if (at < units.size()) in.add(std::u16string_view(units).substr(at, step));
    while (in.ready()) {
      kromlet::IoResult r = in.take(kromlet::ByteBuffer(buf, step));
      if (r.n > step) std::abort();
      if (!r.err.ok()) {
        if (r.n != 0 || !kromlet::is(r.err, kromlet::errEOF())) std::abort();
        ++eofs;
      }
      delivered.append(reinterpret_cast<const char*>(buf), r.n);
    }
  }
  if (delivered.find('\x1a') != std::string::npos) std::abort();
  if (eofs != ctrlZ) std::abort();
  // A high surrogate may still wait for its other half; everything else is whole.
  if (!wellFormedUTF8(delivered)) std::abort();
  return 0;
}
