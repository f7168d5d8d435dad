#include <windows.h>

#include "net/peer_testing.h"

namespace kromlet::testing {

namespace {

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

// Wine starts a Unix program given by its Unix path, but hands it none of our handles and
// gives us no handle of it: the peer ends by itself when its control connection closes.
Result<std::intptr_t> TestPeer::spawn(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (const std::string& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    cmd += L'"' + widen(a) + L'"';
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return {0, sysError(static_cast<int>(GetLastError()))};
  // For a Unix program wine returns no process handle and leaves garbage in hThread:
  // closing that would close some handle of ours.
  if (pi.hProcess != nullptr) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return {0, {}};
}

void TestPeer::reap(std::intptr_t) {}

// The wine prefix trusts the test CA already: the ctest fixture ran trust_test_ca.exe.
void trustTestCA() {}

}  // namespace kromlet::testing
