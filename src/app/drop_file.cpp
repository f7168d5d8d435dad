#include "app/drop_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>

#include "app/config.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kromlet {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxLine = 65535;  // bytes of one line before its line feed
constexpr std::size_t kLinesUsed = 11;   // nothing after the node line is read
constexpr const char* kDropName = "door32.sys";

// Lines 1, 3 and 11: a signed decimal number clamped to 32 bits, else 0.
std::int32_t numberLine(const std::string& line) {
  // The clamp comes before the cast, which would otherwise wrap: 4294967296 gives 2147483647 here,
  // not 0.
  std::optional<std::int64_t> v = parseSignedDecimal(trimSpace(line));
  if (!v) return 0;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      *v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Reads the lines of f, keeping the first kLinesUsed (line ends removed) and
// counting all of them.
Error readLines(std::FILE* f, std::vector<std::string>& kept, std::size_t& count) {
  std::string line;
  // Counted apart from line, which stays empty once 11 lines are kept, so that the length limit
  // holds for unread lines too.
  std::size_t len = 0;  // bytes of the current line so far, kept or not
  auto finish = [&] {
    if (count < kLinesUsed) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      kept.push_back(std::move(line));
    }
    // The move above leaves line in an unspecified state; clear makes it usable for the next one.
    line.clear();
    len = 0;
    ++count;
  };
  char buf[16 * 1024];
  for (bool first = true;; first = false) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    // Windows editors save UTF-8 with a byte-order mark; it is no part of line 1.
    std::size_t i = first && n >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    for (; i < n; ++i) {
      if (buf[i] == '\n') {
        finish();
        continue;
      }
      // Tested before the byte is added: 65535 bytes and a line feed pass, a 65536th byte fails.
      // Carriage returns count, as they are stripped only in finish.
      if (len == kMaxLine)
        return Error::message("line " + std::to_string(count + 1) + " is longer than " +
                              std::to_string(kMaxLine) + " bytes");
      ++len;
      if (count < kLinesUsed) line += buf[i];
    }
    if (n < sizeof buf) break;
  }
  // A short read ends the loop at end of file and on failure alike. This tells them apart before a
  // partial line could be kept as the last one.
  if (std::ferror(f)) return errnoError(errno != 0 ? errno : EIO);
  if (len > 0) finish();  // a last line without a line feed counts
  return {};
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The drop file in dir: door32.sys, else (for file systems that tell case
// apart) the byte-wise first name equal to it in any letter case.
std::optional<std::string> dropFileIn(const std::string& dir) {
  std::string exact = joinPath(dir, kDropName);
  if (isNonDirectory(exact)) return exact;
  std::optional<std::string> best;
  std::error_code ec;
  std::u8string u8dir(dir.begin(), dir.end());
  // With ec, a directory that can't be opened ends the loop at once instead of throwing, and the
  // search goes on elsewhere.
  fs::directory_iterator it(fs::path(u8dir), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::u8string u8name = it->path().filename().u8string();
    std::string name(u8name.begin(), u8name.end());
    if (!equalsIgnoringASCIICase(name, kDropName)) continue;
    std::string path = joinPath(dir, name);
    // Directory order is unspecified, so the smallest path is kept: DOOR32.sys beats Door32.sys
    // because O (0x4F) sorts before o (0x6F).
    if (isNonDirectory(path) && (!best || path < *best)) best = path;
  }
  return best;
}

}  // namespace

Result<Door32> parseDoor32(const std::string& path, const std::string& name) {
  auto [f, err] = openForRead(path);
  if (!err.ok()) return {{}, wrap("DOOR32.SYS", pathError("open", name, err))};
  std::vector<std::string> lines;
  std::size_t count = 0;
  if (Error e = readLines(f.get(), lines, count); !e.ok())
    return {{}, wrap("DOOR32.SYS", pathError("read", name, e))};
  // Past this check lines holds the smaller of count and 11 entries, which is what makes the
  // indexing below valid.
  if (count < 2) return {{}, Error::message("DOOR32.SYS: too few lines")};

  Door32 d;
  d.commType = numberLine(lines[0]);
  std::optional<std::uint64_t> handle = parseDecimalU64(trimSpace(lines[1]));
  // Unlike the number lines, a bad handle is an error and does not become 0. The message quotes
  // the line untrimmed, to show what the file really holds.
  if (!handle) return {{}, Error::message("DOOR32.SYS: bad socket handle " + quote(lines[1]))};
  d.handle = *handle;
  if (count > 2) d.baud = numberLine(lines[2]);
  if (count > 3) d.bbs = std::string(trimSpace(lines[3]));
  if (count > 10) d.node = numberLine(lines[10]);
  return {std::move(d), {}};
}

Error applyDropFile(const ProcessContext& ctx, Config& cfg) {
  if (cfg.local) return {};
  std::string path(trimSpace(cfg.door32));
  if (path.empty() && !cfg.hasHandle && cfg.sockDesc.empty()) path = findDoor32(ctx, cfg.node);
  if (path.empty()) return {};

  auto [d, err] = parseDoor32(ctx.resolve(path), path);
  if (!err.ok()) return err;
  // Set before the comm type is judged, so cfg keeps the path and the record even when the switch
  // returns an error.
  cfg.door32 = path;
  cfg.drop = d;
  if (cfg.node == 0) cfg.node = d.node;

  switch (d.commType) {
    case 0:
      if (!cfg.hasHandle && cfg.sockDesc.empty()) cfg.local = true;
      return {};
    case 1:
    case 2:
      // Comes before the hasHandle test, so a file with handle 0 is rejected even when the config
      // already has a handle.
      if (d.handle == 0)
        return Error::message(path + ": comm type " + std::to_string(d.commType) +
                              " but socket/comm handle is 0");
      if (!cfg.hasHandle) {
        cfg.handle = d.handle;
        cfg.hasHandle = true;
      }
      return {};
    default:
      return Error::message(path + ": unknown comm type " + std::to_string(d.commType));
  }
}

std::string findDoor32(const ProcessContext& ctx, std::int32_t node) {
  std::vector<std::string> bases;
  if (!ctx.workingDir.empty()) bases.push_back(ctx.workingDir);
  if (std::optional<std::string> pd = ctx.programDir()) bases.push_back(*pd);

  // The bases themselves come before the node directories. For node 3 and base /bbs/w those are
  // /bbs/w/NODE3, /bbs/NODE3, /bbs/w/node3 and /bbs/node3, in that order.
  std::vector<std::string> candidates = bases;
  if (node > 0) {
    const std::string upper = "NODE" + std::to_string(node);
    const std::string lower = "node" + std::to_string(node);
    for (const std::string& base : bases) {
      const std::string parent = parentDir(base);
      candidates.push_back(joinPath(base, upper));
      candidates.push_back(joinPath(parent, upper));
      candidates.push_back(joinPath(base, lower));
      candidates.push_back(joinPath(parent, lower));
    }
  }

  std::set<std::string> tried;
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    std::string dir = absolutePath(ctx.resolve(candidate)).value_or(candidate);
    // Absolute paths make repeats visible, as when the program sits in the working directory, and
    // a repeated directory is skipped.
    if (!tried.insert(dir).second) continue;
    if (std::optional<std::string> found = dropFileIn(dir)) return *found;
  }
  return {};
}

}  // namespace kromlet
