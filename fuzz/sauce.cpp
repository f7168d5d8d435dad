// stripSAUCE on arbitrary data: the result is always a prefix, and it removes
// only what the record, its comment block and one end-of-file mark allow.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "display/playback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view out = kromlet::stripSAUCE(in);
  if (out.data() != in.data() || out.size() > in.size()) std::abort();

  std::size_t cut = in.size() - out.size();
  bool record = in.size() >= 128 && in.substr(in.size() - 128, 7) == "SAUCE00";
  std::size_t comments = record ? static_cast<std::uint8_t>(in[in.size() - 24]) : 0;
  std::size_t block = comments == 0 ? 0 : 5 + 64 * comments;
  std::size_t allowed = record ? 128 + (in.size() >= 128 + block ? block : 0) : 0;
  // Beyond the record and block at most one byte goes, and only a 0x1A.
  if (cut != allowed && cut != allowed + 1) std::abort();
  if (cut == allowed + 1 && in[in.size() - cut] != '\x1a') std::abort();
  if (cut == allowed && !out.empty() && out.back() == '\x1a') std::abort();
  return 0;
}
