// The ANSI art file: opened, cleaned of its SAUCE record, and played at a
// simulated modem speed, streamed from the file a block at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/io.h"

namespace kromlet {

class Session;

// The art's content, read from its file as playback needs it. Its end is
// fixed when the file is opened: bytes the file gains later are never read,
// and a file that no longer reaches that end is an error, not a shorter art.
// A file whose size tells nothing (a pipe, a device, a regular file of size
// 0 such as those under /proc) is read to its end at once, within
// kMostUnsized and kUnsizedReadLimit, and held in memory.
class ANSIFile : public Reader {
 public:
  ANSIFile() = default;
  // The next content bytes, at least one; the end-of-stream error at the
  // content's end; "ANSI file NAME: ..." when the file cannot be read to it.
  IoResult read(ByteBuffer buf) override;
  // The content's length: the file without SAUCE record, comment block and
  // final end-of-file mark.
  std::uint64_t size() const { return size_; }
  // Whether the content is UTF-8 text (UTF8Judge), judged from all of it:
  // read through once from its start, a block at a time, up to the first
  // byte that rules UTF-8 out, then taken back to its start. Called before
  // playback, so that one verdict holds for the whole run.
  Result<bool> judgeUTF8();

 private:
  friend Result<ANSIFile> loadANSI(const std::string& path, const std::string& name);

  FilePtr f_;
  std::string name_;   // as the sysop gave it, for the errors
  std::string whole_;  // the content of a file that is not a regular one
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

// A file with no size to go by is read whole before playback, up to this
// much and within this long; past either it is refused like an unreadable one.
inline constexpr std::size_t kMostUnsized = std::size_t{64} << 20;
inline constexpr Duration kUnsizedReadLimit = std::chrono::seconds(30);

// Opens the file at path and finds the content's end from one read of its
// last bytes (SAUCE record, comment block, end-of-file mark); a file that is
// not a regular one is read whole instead, then cut the same way. An error
// names the operation and the file as name (the path as the sysop gave it):
// "open LOGO.ANS: " and the file system's error.
Result<ANSIFile> loadANSI(const std::string& path, const std::string& name);

// The data without SAUCE record, comment block and one final 0x1A: a prefix.
std::string_view stripSAUCE(std::string_view data);

// The most a file's tail holds of what stripSAUCE removes, and the byte
// before it: the largest comment block (255 lines), the record, and one more.
inline constexpr std::size_t kSAUCETail = 5 + 64 * 255 + 128 + 1;

// Characters per second, chunk size and interval between chunk starts for a
// baud rate above zero, at 10 bits per character.
struct Pacing {
  std::int32_t cps;
  std::int32_t chunk;
  std::int64_t intervalNs;
};
Pacing pacingFor(std::int32_t baud);

// Writes the art through the session in chunks on a fixed schedule, polling
// for the space bar between chunks; baud <= 0 writes it unpaced. The art is
// read ahead a block at a time, so that memory does not grow with it; an
// error reading it ends the playback with that error.
Error playANSI(Session& s, Reader& art, std::int32_t baud);

}  // namespace kromlet
