// File and path helpers. Paths are UTF-8 text on every platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace kromlet {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The error of an operation on a file, naming both: "open LOGO.ANS: cause".
// The cause's kind and number stay.
Error pathError(std::string_view op, std::string_view path, const Error& cause);

// Opens an existing file for binary reading; the open waits for nothing (a
// FIFO's writer), and the file is not inherited by children. The error is
// the system's. One of a platform pair.
Result<FilePtr> openForRead(const std::string& path);
// What fstat tells of an open file: its size in bytes, and whether it is a
// regular file (a pipe, a device or a file under /proc is not; its size says
// nothing of its content). A directory is an error. One of a platform pair.
struct FileInfo {
  std::uint64_t size = 0;
  bool regular = false;
};
Result<FileInfo> fileInfo(std::FILE* f);
// Moves the position of f to offset bytes from its start. One of a platform pair.
Error seekFile(std::FILE* f, std::uint64_t offset);
// Reads a whole file.
Result<std::string> readFile(const std::string& path);
// data followed by what f holds from its position to its end.
Result<std::string> readToEnd(std::FILE* f, std::string data = {});
// What f holds from its position to its end, for a file with no size to go
// by (a pipe, a device, a file under /proc): at most `most` bytes, read
// within `limit`. Past either, an error that says which.
Result<std::string> readToEndWithin(std::FILE* f, std::size_t most, Duration limit);
// One read of up to buf.size() bytes straight from f's descriptor (nothing
// of it buffered by stdio), waiting for input no later than until: the
// count, 0 at the end, errDeadline() when nothing came by then. One of a
// platform pair.
Result<std::size_t> readWithin(std::FILE* f, std::span<char> buf, Deadline until);
// Creates or replaces a file with permission 644 (not read-only on Windows).
// One of a platform pair.
Error writeFile(const std::string& path, std::string_view data);
// Appends to a file that exists already; a missing file is an error, not
// created. One of a platform pair.
Error appendToExisting(const std::string& path, std::string_view data);

// Whether something exists at path and is not a directory.
bool isNonDirectory(const std::string& path);
bool isDirectory(const std::string& path);

// The working directory, or nothing when it cannot be determined.
std::optional<std::string> workingDir();
// The program's own file, or nothing when it cannot be determined. One of a platform pair.
std::optional<std::string> programPath();

std::optional<std::string> absolutePath(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);
// The path without its last element; a root is its own parent.
std::string parentDir(const std::string& path);
// The last element of a path.
std::string baseName(const std::string& path);

}  // namespace kromlet
