/*
 * Settles from a BBS drop file and the config how a run is attached, and keeps the run's log.
 * applyDropFile takes the path in the config or has findDoor32 search for one, lets parseDoor32
 * read it and merges the result into the Config that sessionInfo and writeSessionLog describe. A
 * node or handle already in the config wins over the drop file's. The argument list and the
 * program path override are process-wide and have no lock, so they must be set before the search
 * and the log use them. writeSessionLog must run before appendSessionLog, which adds only to logs
 * that exist.
 */
#include "app/door32.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "base/timefmt.h"

namespace kromlet {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxLine = 65535;  // bytes of one line before its line feed
constexpr std::size_t kLinesUsed = 11;   // nothing after the node line is read
constexpr const char* kDropName = "door32.sys";
constexpr const char* kLogName = "kromlet.log";

std::vector<std::string>& processArgs() {
  static std::vector<std::string> args;
  return args;
}

// active tells "no override" from an override whose path is nullopt, which stands for a program
// path that cannot be determined.
struct programPathOverride {
  bool active = false;
  std::optional<std::string> path;
};

programPathOverride& pathOverride() {
  static programPathOverride o;
  return o;
}

std::optional<std::string> programDir() {
  const programPathOverride& o = pathOverride();
  std::optional<std::string> path = o.active ? o.path : programPath();
  if (!path || path->empty()) return std::nullopt;
  return parentDir(*path);
}

// Lines 1, 3 and 11: a signed decimal number clamped to 32 bits, else 0.
std::int32_t numberLine(const std::string& line) {
  std::optional<std::int64_t> v = parseSignedDecimal(trimSpace(line));
  if (!v) return 0;
  // Clamping comes before the narrowing cast, so 3000000000 gives 2147483647 instead of wrapping
  // to a negative number.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      *v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Reads the lines of f, keeping the first kLinesUsed (line ends removed) and
// counting all of them.
Error readLines(std::FILE* f, std::vector<std::string>& kept, std::size_t& count) {
  std::string line;
  // Kept apart from line.size() because line stops growing after the kept lines, while the length
  // limit holds for every line of the file.
  std::size_t len = 0;  // bytes of the current line so far, kept or not
  auto finish = [&] {
    if (count < kLinesUsed) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      kept.push_back(std::move(line));
    }
    // After the move above, line's content is unspecified; clearing it makes it safe to append to
    // again.
    line.clear();
    len = 0;
    ++count;
  };
  char buf[16 * 1024];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        finish();
        continue;
      }
      // Checked before the byte is counted: a line of exactly 65535 bytes passes and the next byte
      // fails. A carriage return counts towards the limit, as it is stripped only in finish.
      if (len == kMaxLine)
        return Error::message("line " + std::to_string(count + 1) + " is longer than " +
                              std::to_string(kMaxLine) + " bytes");
      ++len;
      if (count < kLinesUsed) line += buf[i];
    }
    // A short read means the end of the file or an error; ferror below tells which.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f)) return errnoError(errno != 0 ? errno : EIO);
  // "0\n5" and "0\n5\n" both count two lines, since a final line feed leaves len at 0 and adds no
  // empty line.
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
  // Going through char8_t makes the path constructor take the bytes as UTF-8 rather than in the
  // platform's narrow encoding; the names found are converted back the same way.
  std::u8string u8dir(dir.begin(), dir.end());
  // With ec, a directory that is missing or unreadable yields no entries instead of throwing, and
  // the search moves on to the next candidate.
  fs::directory_iterator it(fs::path(u8dir), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::u8string u8name = it->path().filename().u8string();
    std::string name(u8name.begin(), u8name.end());
    if (!equalsIgnoringASCIICase(name, kDropName)) continue;
    std::string path = joinPath(dir, name);
    // Directory order is unspecified, so the least path is kept to make the choice repeatable:
    // DOOR32.SYS wins over Door32.sys because 'O' sorts before 'o'.
    if (isNonDirectory(path) && (!best || path < *best)) best = path;
  }
  return best;
}

}  // namespace

void setProcessArgs(std::vector<std::string> args) { processArgs() = std::move(args); }

void overrideProgramPath(std::optional<std::string> path) {
  pathOverride() = {true, std::move(path)};
}

void clearProgramPathOverride() { pathOverride() = {}; }

Result<Door32> parseDoor32(const std::string& path) {
  auto [f, err] = openForRead(path);
  if (!err.ok()) return {{}, wrap("DOOR32.SYS", err)};
  std::vector<std::string> lines;
  std::size_t count = 0;
  if (Error e = readLines(f.get(), lines, count); !e.ok()) return {{}, wrap("DOOR32.SYS", e)};
  if (count < 2) return {{}, Error::message("DOOR32.SYS: too few lines")};

  Door32 d;
  d.commType = numberLine(lines[0]);
  // Unlike the numberLine fields, a malformed handle rejects the file. Zero passes here, because
  // only applyDropFile knows whether the comm type needs a handle.
  std::optional<std::uint64_t> handle = parseDecimalU64(trimSpace(lines[1]));
  if (!handle) return {{}, Error::message("DOOR32.SYS: bad socket handle " + quote(lines[1]))};
  d.handle = *handle;
  if (count > 2) d.baud = numberLine(lines[2]);
  if (count > 3) d.bbs = std::string(trimSpace(lines[3]));
  if (count > 10) d.node = numberLine(lines[10]);
  return {std::move(d), {}};
}

Error applyDropFile(Config& cfg) {
  if (cfg.local) return {};
  std::string path(trimSpace(cfg.door32));
  // A handle or socket description in the config turns the search off; a path given in the config
  // is read regardless.
  if (path.empty() && !cfg.hasHandle && cfg.sockDesc.empty()) path = findDoor32(cfg.node);
  if (path.empty()) return {};

  auto [d, err] = parseDoor32(path);
  if (!err.ok()) return err;
  cfg.door32 = path;
  cfg.drop = d;
  // Only a node of 0 is filled in, and only after the search above, which therefore ran without
  // the drop file's node.
  if (cfg.node == 0) cfg.node = d.node;

  switch (d.commType) {
    case 0:
      // Comm type 0 selects the console only when the config names no socket of its own.
      if (!cfg.hasHandle && cfg.sockDesc.empty()) cfg.local = true;
      return {};
    case 1:
    case 2:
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

std::string findDoor32(std::int32_t node) {
  std::vector<std::string> bases;
  if (std::optional<std::string> wd = workingDir()) bases.push_back(*wd);
  if (std::optional<std::string> pd = programDir()) bases.push_back(*pd);

  std::vector<std::string> candidates = bases;
  // For node 3 and base /bbs/door the order is /bbs/door/NODE3, /bbs/NODE3, /bbs/door/node3,
  // /bbs/node3. These come after both bases themselves, so a drop file directly in a base wins.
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

  // Holds absolute paths, so a directory reached twice, as when the program is run from its own
  // directory, is searched once.
  std::set<std::string> tried;
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    std::string dir = absolutePath(candidate).value_or(candidate);
    if (!tried.insert(dir).second) continue;
    if (std::optional<std::string> found = dropFileIn(dir)) return *found;
  }
  return {};
}

std::string sessionInfo(const Config& cfg) {
  if (cfg.local && !cfg.hasHandle) return "kromlet: local console (no SOCKET)";
  const std::string source = cfg.drop && !cfg.door32.empty() ? cfg.door32 : "command line";
  return "kromlet: SOCKET " + std::to_string(cfg.handle) + " from " + source + " (" + kArch + ")";
}

void writeSessionLog(const Config& cfg, const Error& attachError) {
  auto boolText = [](bool b) { return b ? "true" : "false"; };
  std::string args = "[";
  for (const std::string& a : processArgs()) {
    // A size above 1 means an argument already follows the bracket, so blanks go only between
    // arguments.
    if (args.size() > 1) args += ' ';
    args += quote(a);
  }
  args += ']';

  std::string text;
  text += "time=" + rfc3339Local(std::chrono::system_clock::now()) + "\n";
  text += "cwd=" + workingDir().value_or("") + "\n";
  text += std::string("arch=") + kArch + " os=" + kOS + "\n";
  text += "args=" + args + "\n";
  text += "ansi=" + cfg.ansiPath + " baud=" + std::to_string(cfg.baud) + "\n";
  text += "door32=" + cfg.door32 + "\n";
  text += "handle=" + std::to_string(cfg.handle) + " hasHandle=" + boolText(cfg.hasHandle) +
          " local=" + boolText(cfg.local) + " node=" + std::to_string(cfg.node) +
          " ws=" + cfg.wsURL + " sock=" + cfg.sockDesc + "\n";
  if (cfg.drop) {
    const Door32& d = *cfg.drop;
    text += "drop.comm=" + std::to_string(d.commType) + " drop.handle=" + std::to_string(d.handle) +
            " drop.baud=" + std::to_string(d.baud) + " drop.bbs=" + quote(d.bbs) +
            " drop.node=" + std::to_string(d.node) + "\n";
  }
  if (!attachError.ok())
    text += "attach_error=" + attachError.text() + "\n";
  else if (cfg.hasHandle)
    text += "attach=ok\n";
  else
    text += "attach=local-console\n";

  // The log is a convenience: failing to write it never fails the run.
  (void)writeFile(kLogName, text);
  // If this is also the working directory, the same file is simply written again with the same
  // text.
  if (std::optional<std::string> dir = programDir())
    (void)writeFile(joinPath(*dir, kLogName), text);
}

void appendSessionLog(const std::string& line) {
  // Both targets even when they are one file: the line then appears twice.
  (void)appendToExisting(kLogName, line);
  if (std::optional<std::string> dir = programDir())
    (void)appendToExisting(joinPath(*dir, kLogName), line);
}

}  // namespace kromlet
