/*
 * Implements the file helpers on the C runtime and Win32. Paths arrive as UTF-8 and are opened
 * through wide-character calls; the resulting FILE is then measured, positioned or read by the
 * other functions. Failures of the C runtime are taken from errno, those of Win32 calls from
 * GetLastError. readWithin reads the handle beneath the FILE, so it does not see bytes that stdio
 * has already buffered.
 */
#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"

namespace kromlet {
namespace {

std::string fromPath(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

FilePtr openWide(const std::string& path, const wchar_t* mode) {
  // Going through char8_t makes the path convert from UTF-8; plain char would be taken in the
  // process's code page.
  std::filesystem::path p(std::u8string(path.begin(), path.end()));
  return FilePtr(_wfopen(p.c_str(), mode));
}

Error writeAll(std::FILE* f, std::string_view data) {
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size())
    return errnoError(errno);
  // fwrite may only have filled the buffer: flushing brings a disk error out while it can still be
  // returned.
  if (std::fflush(f) != 0) return errnoError(errno);
  return {};
}

}  // namespace

Result<FilePtr> openForRead(const std::string& path) {
  // Cleared so that an error left by an earlier call is not reported; if the open fails without
  // setting errno, ENOENT stands in.
  errno = 0;
  FilePtr f = openWide(path, L"rb");
  if (!f) return {nullptr, errnoError(errno != 0 ? errno : ENOENT)};
  return {std::move(f), {}};
}

Error writeFile(const std::string& path, std::string_view data) {
  errno = 0;
  // "w" creates the file or empties it; "b" keeps \n from being written as \r\n.
  FilePtr f = openWide(path, L"wb");
  if (!f) return errnoError(errno != 0 ? errno : ENOENT);
  return writeAll(f.get(), data);
}

Error appendToExisting(const std::string& path, std::string_view data) {
  // "r+" never creates; appending seeks to the end.
  errno = 0;
  FilePtr f = openWide(path, L"r+b");
  if (!f) return errnoError(errno != 0 ? errno : ENOENT);
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return errnoError(errno);
  return writeAll(f.get(), data);
}

Result<FileInfo> fileInfo(std::FILE* f) {
  struct _stati64 st;
  if (_fstati64(_fileno(f), &st) != 0) return {{}, errnoError(errno)};
  if ((st.st_mode & _S_IFDIR) != 0) return {{}, errnoError(EISDIR)};
  return {{static_cast<std::uint64_t>(st.st_size), (st.st_mode & _S_IFMT) == _S_IFREG}, {}};
}

Error seekFile(std::FILE* f, std::uint64_t offset) {
  if (_fseeki64(f, static_cast<__int64>(offset), SEEK_SET) != 0) return errnoError(errno);
  return {};
}

Result<std::size_t> readWithin(std::FILE* f, std::span<char> buf, Deadline until) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  if (h == INVALID_HANDLE_VALUE) return {0, errnoError(EBADF)};
  // One read takes at most 1 MiB, which also keeps the size within a DWORD, so a larger buffer
  // comes back partly filled.
  auto want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 20));
  // A pipe whose writer says nothing would hold a plain read: look first.
  if (GetFileType(h) == FILE_TYPE_PIPE) {
    for (DWORD avail = 0;;) {
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
        const DWORD e = GetLastError();
        // The writer has closed and nothing is left: a count of 0 without an error means the end.
        if (e == ERROR_BROKEN_PIPE) return {0, {}};
        return {0, sysError(static_cast<int>(e))};
      }
      if (avail > 0) {
        // Asking for no more than is there keeps ReadFile from waiting: with 10 bytes waiting and
        // a buffer of 4096, it asks for 10.
        want = std::min(want, avail);
        break;
      }
      // Checked after the peek, so bytes already waiting are returned even when the deadline has
      // passed.
      if (Clock::now() > until) return {0, errDeadline()};
      Sleep(10);
    }
  }
  DWORD got = 0;
  if (!ReadFile(h, buf.data(), want, &got, nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return {0, {}};
    return {0, sysError(static_cast<int>(e))};
  }
  return {got, {}};
}

std::optional<std::string> programPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A path that does not fit is cut and its length given as the buffer's size, so n must be
  // smaller.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return fromPath(std::filesystem::path(buf));
}

}  // namespace kromlet
