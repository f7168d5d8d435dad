/*
 * Plays the writing end of a Windows named pipe from a thread that the constructor starts and the
 * destructor joins. released_ is the only signal between them, and it ends both the initial delay
 * and the holdOpen wait.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "display/art_pipe_testing.h"

namespace kromlet::testing {

ArtPipe::ArtPipe(const std::string&, std::string content, bool holdOpen,
                 std::chrono::milliseconds writerAfter) {
  static std::atomic<int> count{0};
  path_ = "\\\\.\\pipe\\kromlet-art-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(count++);
  HANDLE h = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                              65536, 65536, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  writer_ = std::thread([this, holdOpen, writerAfter, h, content = std::move(content)] {
    // The reader's open finds the pipe at once; its writer speaks only later.
    const ULONGLONG at = GetTickCount64() + static_cast<ULONGLONG>(writerAfter.count());
    while (!released_ && GetTickCount64() < at) Sleep(5);
    // A reader that opened the pipe before this call makes it fail with ERROR_PIPE_CONNECTED,
    // which counts as connected.
    if (ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      for (std::size_t at = 0; at < content.size();) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size() - at, 65536));
        if (!WriteFile(h, content.data() + at, want, &n, nullptr) || n == 0) break;
        at += n;
      }
      // Waits until the reader has taken everything; closing the handle sooner could discard
      // unread bytes.
      FlushFileBuffers(h);
      while (holdOpen && !released_) Sleep(5);
    }
    CloseHandle(h);
  });
}

ArtPipe::~ArtPipe() {
  // Set before the join, or a holdOpen writer would never finish.
  released_ = true;
  if (writer_.joinable()) writer_.join();
}

}  // namespace kromlet::testing
