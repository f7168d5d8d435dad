#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return {nullptr, errnoError(errno)};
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

std::optional<std::string> programPath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace kromlet
