/*
 * Reads files and takes paths apart. Paths come in as UTF-8 strings, pass through toPath() into
 * std::filesystem and return through fromPath(). readFile() reads the size it was told and lets
 * readToEnd() fetch what may follow, while readToEndWithin() loops over readWithin() under a limit
 * of time and size. The filesystem queries take an error_code, so a failure becomes false or
 * nullopt, not an exception.
 */
#include "base/files.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kromlet {
namespace {

// The char8_t string marks the bytes as UTF-8; from plain char, Windows would read them in its own
// code page.
fs::path toPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromPath(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

Error pathError(std::string_view op, std::string_view path, const Error& cause) {
  std::string context(op);
  context += ' ';
  context += path;
  return wrap(context, cause);
}

Result<std::string> readFile(const std::string& path) {
  auto [f, err] = openForRead(path);
  if (!err.ok()) return {{}, err};
  // One read into a buffer of the file's size; a file that changes size
  // meanwhile is read on to its end.
  std::error_code ec;
  // If the size can't be had, data stays empty and readToEnd() does all the reading.
  const std::uintmax_t size = fs::file_size(toPath(path), ec);
  std::string data;
  if (!ec) data.resize(static_cast<std::size_t>(size));
  const std::size_t want = data.size();
  const std::size_t got = std::fread(data.data(), 1, want, f.get());
  data.resize(got);
  // A full read may have more behind it, so go on to the end. A short one without an error has met
  // the end already: the file shrank.
  if (got == want && !std::ferror(f.get())) return readToEnd(f.get(), std::move(data));
  if (std::ferror(f.get())) return {{}, errnoError(errno != 0 ? errno : EIO)};
  return {std::move(data), {}};
}

Result<std::string> readToEnd(std::FILE* f, std::string data) {
  char buf[64 * 1024];
  // Cleared so that an older errno isn't reported; EIO stands in when the failed read sets none.
  errno = 0;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  if (std::ferror(f)) return {{}, errnoError(errno != 0 ? errno : EIO)};
  return {std::move(data), {}};
}

Result<std::string> readToEndWithin(std::FILE* f, std::size_t most, Duration limit) {
  const Deadline until = Clock::now() + limit;
  using std::chrono::duration_cast;
  // Whole seconds read as "2 s", others as "1500 ms".
  const std::string within =
      limit % std::chrono::seconds(1) == Duration::zero()
          ? std::to_string(duration_cast<std::chrono::seconds>(limit).count()) + " s"
          : std::to_string(duration_cast<std::chrono::milliseconds>(limit).count()) + " ms";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string size = most % kMiB == 0 ? std::to_string(most / kMiB) + " MiB"
                                            : std::to_string(most) + " bytes";
  std::string data;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [n, err] = readWithin(f, buf, until);
    // The clock is checked after a successful read too, so input that keeps coming can't outlast
    // the limit. An end (n == 0) is accepted even when late.
    if (is(err, errDeadline()) || (err.ok() && n > 0 && Clock::now() > until))
      return {{}, Error::message("no end within " + within)};
    if (!err.ok()) return {{}, err};
    if (n == 0) return {std::move(data), {}};
    // data never exceeds most, so the subtraction can't pass below zero. With most 10 and 8 bytes
    // held, 2 more are accepted and 3 refused.
    if (n > most - data.size())
      return {{}, Error::message("larger than " + size)};
    data.append(buf.data(), n);
  }
}

bool isNonDirectory(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(toPath(path), ec);
  // A missing path and a failed query both give false.
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(toPath(path), ec);
}

std::optional<std::string> workingDir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec || p.empty()) return std::nullopt;
  return fromPath(p);
}

std::optional<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(toPath(path), ec);
  if (ec) return std::nullopt;
  // Normalized by text alone: "/a/./b/../c" becomes "/a/c", and symbolic links aren't resolved.
  return fromPath(p.lexically_normal());
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // An absolute name replaces dir instead of being appended.
  return fromPath(toPath(dir) / toPath(name));
}

std::string parentDir(const std::string& path) {
  fs::path p = toPath(path);
  // "a/b/" names b: drop the trailing separator first.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  // "/usr" gives "/", "a/b/" gives "a", and a lone "a" gives an empty string.
  return fromPath(p.has_relative_path() ? p.parent_path() : p);
}

std::string baseName(const std::string& path) { return fromPath(toPath(path).filename()); }

}  // namespace kromlet
