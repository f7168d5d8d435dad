/*
 * Starts a copy of the running test program with a console of its own, and inside that copy swaps
 * the standard handles for that console. runInOwnConsole marks the copy through an environment
 * variable, waits for it and turns its exit code into an error. inOwnConsole reads the mark, and
 * OwnConsole refuses to work without it.
 */
#include "console/console_windows_testing.h"

#include <windows.h>

#include <string>

#include "console/console_testing.h"

namespace kromlet::testing {

namespace {

constexpr wchar_t kOwnConsole[] = L"KROMLET_TEST_OWN_CONSOLE";

class Handle {
 public:
  Handle() = default;
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

Error lastError(const std::string& what) { return wrap(what, sysError(GetLastError())); }

}  // namespace

// With no buffer the call returns the size needed, 2 for "1" and its terminator, and 0 when the
// variable is not set.
bool inOwnConsole() { return GetEnvironmentVariableW(kOwnConsole, nullptr, 0) > 0; }

Error runInOwnConsole(const std::string& filter) {
  wchar_t exe[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // A path too long for the buffer is cut and reported as MAX_PATH, hence the second test.
  if (len == 0 || len >= MAX_PATH) return lastError("GetModuleFileName");
  std::wstring cmd = L"\"" + std::wstring(exe, len) + L"\" --gtest_filter=" +
                     std::wstring(filter.begin(), filter.end());
  // The copy reports here, on this program's output.
  Handle out, err;
  HANDLE self = GetCurrentProcess();
  // The child can use only inheritable handles, and the program's own need not be: TRUE makes the
  // duplicates so.
  if (!DuplicateHandle(self, GetStdHandle(STD_OUTPUT_HANDLE), self, out.out(), 0, TRUE,
                       DUPLICATE_SAME_ACCESS) ||
      !DuplicateHandle(self, GetStdHandle(STD_ERROR_HANDLE), self, err.out(), 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return lastError("DuplicateHandle");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out.get();
  si.hStdError = err.get();
  PROCESS_INFORMATION pi{};
  if (!SetEnvironmentVariableW(kOwnConsole, L"1")) return lastError("SetEnvironmentVariable");
  // The mark reaches the copy through the inherited environment. CreateProcessW may write into the
  // command line, so it gets cmd's own buffer.
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &si, &pi);
  // Taken before the variable is cleared, since that call may change the last error. The clearing
  // follows success and failure alike, or this process would take itself for the copy.
  Error startError = started ? Error{} : lastError("CreateProcess");
  SetEnvironmentVariableW(kOwnConsole, nullptr);
  if (!started) return startError;
  Handle process, thread;
  *process.out() = pi.hProcess;
  *thread.out() = pi.hThread;
  // A read that stalls never ends; a generous bound turns that into a failure.
  if (WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    return Error::message("the cases in a console of their own did not finish: a read stalled");
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code)) return lastError("GetExitCodeProcess");
  if (code != 0)
    return Error::message("a case in a console of its own failed; its report is above");
  return {};
}

struct OwnConsole::Handles {
  Handle conin;
  Handle screen;
  HANDLE savedIn = nullptr;
  HANDLE savedOut = nullptr;
  bool replaced = false;
};

OwnConsole::OwnConsole() : h_(std::make_unique<Handles>()) {
  if (!inOwnConsole()) {
    why_ = "runs only in a console of its own (runInOwnConsole)";
    return;
  }
  *h_->conin.out() =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (!h_->conin.valid() || !GetConsoleMode(h_->conin.get(), &mode)) {
    why_ = "the system gave this process no usable console: " + lastError("CONIN$").text();
    return;
  }
  *h_->screen.out() =
      CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (!h_->screen.valid()) {
    why_ = lastError("CreateConsoleScreenBuffer").text();
    return;
  }
  h_->savedIn = GetStdHandle(STD_INPUT_HANDLE);
  h_->savedOut = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!SetStdHandle(STD_INPUT_HANDLE, h_->conin.get()) ||
      !SetStdHandle(STD_OUTPUT_HANDLE, h_->screen.get())) {
    why_ = lastError("SetStdHandle").text();
  }
  // Set even when SetStdHandle failed: the first call may have taken effect, and the destructor
  // then puts both handles back.
  h_->replaced = true;
}

OwnConsole::~OwnConsole() {
  // The members close conin and screen after this body, when no standard handle names them any
  // more.
  if (!h_->replaced) return;
  SetStdHandle(STD_INPUT_HANDLE, h_->savedIn);
  SetStdHandle(STD_OUTPUT_HANDLE, h_->savedOut);
}

std::string OwnConsole::modes() const {
  // Asks the handles kept here, so the standard ones need not be in place.
  DWORD in = 0, out = 0;
  if (!GetConsoleMode(h_->conin.get(), &in)) return lastError("GetConsoleMode").text();
  if (!GetConsoleMode(h_->screen.get(), &out)) return lastError("GetConsoleMode").text();
  return "in=" + std::to_string(in) + " out=" + std::to_string(out);
}

}  // namespace kromlet::testing
