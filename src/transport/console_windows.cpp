/*
 * Reads, writes and configures the Windows console through the standard handles, which are fetched
 * again on each call, so a redirection takes effect at once. A read first waits on the handle for
 * as long as the read deadline allows, and only then calls ReadFile, which has no time limit of
 * its own.
 */
#include <windows.h>

#include <algorithm>

#include "transport/console.h"

namespace kromlet {

namespace {

constexpr DWORD kInputCleared =
    ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE;
// Quick edit mode is only switched off when ENABLE_EXTENDED_FLAGS is passed in the same call.
constexpr DWORD kInputSet = ENABLE_EXTENDED_FLAGS | ENABLE_VIRTUAL_TERMINAL_INPUT;
constexpr DWORD kOutputSet = ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
static_assert(kInputCleared == 0x47 && kInputSet == 0x280 && kOutputSet == 5);

// A procedure found by name, as the type it really has.
template <class F>
F procedure(HMODULE module, const char* name) {
  FARPROC p = GetProcAddress(module, name);
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

struct Library {
  HMODULE h;
  explicit Library(const wchar_t* name)
      : h(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
  // Procedures taken from the module must not be called after this, so a Library has to outlive
  // them.
  ~Library() {
    if (h != nullptr) FreeLibrary(h);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

}  // namespace

IoResult consoleConn::Read(ByteBuffer buf) {
  // Must come before ReadFile: a read of zero bytes would give n == 0, which is taken below for
  // the end of the stream.
  if (buf.empty()) return {0, {}};
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD limit = INFINITE;
  if (std::optional<std::int64_t> ms = readWaitMillis(rdl, Clock::now())) {
    // Less than a millisecond left: no wait and no read, even with input waiting.
    if (*ms <= 0) return {0, errDeadline()};
    // INFINITE is the largest DWORD, so a very distant deadline is capped one below it and stays a
    // finite wait.
    limit = static_cast<DWORD>(std::min<std::int64_t>(*ms, INFINITE - 1));
  }
  DWORD w = WaitForSingleObject(in, limit);
  if (w == WAIT_FAILED) return {0, sysError(static_cast<int>(GetLastError()))};
  if (w == WAIT_TIMEOUT) return {0, errDeadline()};
  DWORD n = 0;
  DWORD size = static_cast<DWORD>(std::min<std::size_t>(buf.size(), MAXDWORD));
  if (!ReadFile(in, buf.data(), size, &n, nullptr)) {
    DWORD e = GetLastError();
    // The writer of a pipe has gone: the end of the stream.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return {0, errEOF()};
    return {0, sysError(static_cast<int>(e))};
  }
  // A file at its end makes ReadFile succeed with no bytes, unlike a broken pipe, which fails.
  if (n == 0) return {0, errEOF()};
  return {n, {}};
}

IoResult writeStdout(ByteView data) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, MAXDWORD));
    DWORD n = 0;
    if (!WriteFile(out, data.data() + done, size, &n, nullptr)) {
      return {done, sysError(static_cast<int>(GetLastError()))};
    }
    // Without this check a successful write of nothing would leave done unchanged and the loop
    // would never end.
    if (n == 0) return {done, sysError(ERROR_WRITE_FAULT)};
    done += n;
  }
  return {done, {}};
}

std::function<void()> enableConsoleVT() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD inMode = 0;
  DWORD outMode = 0;
  if (!GetConsoleMode(in, &inMode)) inMode = 0;
  if (!GetConsoleMode(out, &outMode)) outMode = 0;
  (void)SetConsoleMode(in, (inMode & ~kInputCleared) | kInputSet);
  (void)SetConsoleMode(out, outMode | kOutputSet);
  // Handles and modes are captured by value, so the function works after this call returns and may
  // run more than once.
  return [in, inMode, out, outMode] {
    (void)SetConsoleMode(in, inMode);
    (void)SetConsoleMode(out, outMode);
  };
}

void hideConsole() {
  // Looked up anew each time, from the system directory only.
  Library kernel32(L"kernel32.dll");
  Library user32(L"user32.dll");
  if (kernel32.h == nullptr || user32.h == nullptr) return;
  auto getConsoleWindow = procedure<HWND(WINAPI*)()>(kernel32.h, "GetConsoleWindow");
  auto showWindow = procedure<BOOL(WINAPI*)(HWND, int)>(user32.h, "ShowWindow");
  if (getConsoleWindow == nullptr || showWindow == nullptr) return;
  HWND w = getConsoleWindow();
  if (w != nullptr) (void)showWindow(w, SW_HIDE);
}

}  // namespace kromlet
