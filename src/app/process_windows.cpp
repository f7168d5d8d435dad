// windows.h first: shellapi.h needs it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "app/process.h"
#include "base/files.h"

namespace kromlet {

namespace {

std::vector<std::string> processArguments(int argc, char** argv) {
  // The narrow arguments are in the ANSI code page; take the wide ones as UTF-8.
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(len > 0 ? len - 1 : 0, '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, s.data(), len, nullptr, nullptr);
    args.push_back(std::move(s));
  }
  LocalFree(wargv);
  return args;
}

}  // namespace

ProcessContext currentProcess(int argc, char** argv) {
  return {processArguments(argc, argv), programPath(), workingDir().value_or("")};
}

void prepareProcess() {
  // Lines on standard error end in a bare LF, as on every platform.
  _setmode(_fileno(stderr), _O_BINARY);
}

void endProcess(int code) { std::exit(code); }

namespace {

using TimePeriodFn = UINT(WINAPI*)(UINT);
constexpr UINT kPeriodMs = 1;

// winmm.dll from the system directory only, at first use; null when it or
// the procedure cannot be had, and the waits keep the system's tick.
TimePeriodFn winmmProc(const char* name) {
  static const HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (winmm == nullptr) return nullptr;
  return reinterpret_cast<TimePeriodFn>(reinterpret_cast<void (*)()>(GetProcAddress(winmm, name)));
}

}  // namespace

FineTimer::FineTimer() {
  if (TimePeriodFn begin = winmmProc("timeBeginPeriod")) set_ = begin(kPeriodMs) == 0;
}

FineTimer::~FineTimer() {
  if (!set_) return;
  if (TimePeriodFn end = winmmProc("timeEndPeriod")) (void)end(kPeriodMs);
}

}  // namespace kromlet
