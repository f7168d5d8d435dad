#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/files.h"

namespace kromlet {

Result<FilePtr> openForRead(const std::string& path) {
  // open() rather than fopen() for O_CLOEXEC: the door's children never inherit its files.
  // A FIFO's open for reading would wait for a writer, for ever if none
  // comes: open without waiting, then read as usual. Reads wait within
  // their own bounds (readWithin): on Linux a FIFO shows readable once its
  // writer sends, and hung up only after one has come and gone.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {nullptr, errnoError(errno)};
  const int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    const int e = errno;
    ::close(fd);
    return {nullptr, errnoError(e)};
  }
  FilePtr f(fdopen(fd, "rb"));
  if (!f) {
    int e = errno;
    ::close(fd);
    return {nullptr, errnoError(e)};
  }
  return {std::move(f), {}};
}

namespace {

Error writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Closes fd after the work whose outcome is err: the first error wins.
Error closeAfter(int fd, Error err) {
  if (::close(fd) != 0 && err.ok()) err = errnoError(errno);
  return err;
}

}  // namespace

Error writeFile(const std::string& path, std::string_view data) {
  // Written over and then cut to its new length rather than truncated on
  // open: the session log is replaced by every door, and on ext4 emptying a
  // file frees its blocks and starts their write-out, a few times the CPU
  // of the rest of the write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError(errno);
  Error err = writeAllTo(fd, data);
  if (err.ok() && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) err = errnoError(errno);
  return closeAfter(fd, err);
}

Error appendToExisting(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  return closeAfter(fd, writeAllTo(fd, data));
}

Result<FileInfo> fileInfo(std::FILE* f) {
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0) return {{}, errnoError(errno)};
  if (S_ISDIR(st.st_mode)) return {{}, errnoError(EISDIR)};
  return {{static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode)}, {}};
}

Error seekFile(std::FILE* f, std::uint64_t offset) {
  if (::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return errnoError(errno);
  return {};
}

Result<std::size_t> readWithin(std::FILE* f, std::span<char> buf, Deadline until) {
  const int fd = ::fileno(f);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) return {0, errDeadline()};
    // A FIFO whose writer stays open and says nothing would hold a plain read.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60'000)));
    if (ready < 0 && errno != EINTR) return {0, errnoError(errno)};
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno != EINTR && errno != EAGAIN) return {0, errnoError(errno)};
  }
}

std::optional<std::string> programPath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace kromlet
