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

Result<FilePtr> openFile(const std::string& path, FileMode mode) {
  // open() rather than fopen() for O_CLOEXEC: the door's children never inherit its files.
  int flags = O_CLOEXEC;
  const char* fmode = "rb";
  switch (mode) {
    case FileMode::kRead: flags |= O_RDONLY; break;
    case FileMode::kCreate: flags |= O_WRONLY | O_CREAT | O_TRUNC; fmode = "wb"; break;
    case FileMode::kAppendExisting: flags |= O_WRONLY | O_APPEND; fmode = "ab"; break;
  }
  // A FIFO's open for reading would wait for a writer, for ever if none
  // comes: open without waiting, then read as usual. Reads wait within
  // their own bounds (readWithin): on Linux a FIFO shows readable once its
  // writer sends, and hung up only after one has come and gone.
  if (mode == FileMode::kRead) flags |= O_NONBLOCK;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return {nullptr, errnoError(errno)};
  if ((flags & O_NONBLOCK) != 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
      const int e = errno;
      ::close(fd);
      return {nullptr, errnoError(e)};
    }
  }
  FilePtr f(fdopen(fd, fmode));
  if (!f) {
    int e = errno;
    ::close(fd);
    return {nullptr, errnoError(e)};
  }
  return {std::move(f), {}};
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
