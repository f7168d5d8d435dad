// An art file that is not a regular file: a pipe whose writer sends the
// given content and then ends it (or, with holdOpen, keeps it open without a
// word until the pipe is destroyed), made the platform's way. With
// writerAfter, the writer comes only that long after the pipe is made, and
// not at all once the reader has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kromlet::testing {

class ArtPipe {
 public:
  // A FIFO in dir on POSIX, a named pipe on Windows.
  ArtPipe(const std::string& dir, std::string content, bool holdOpen = false,
          std::chrono::milliseconds writerAfter = std::chrono::milliseconds(0));
  ~ArtPipe();
  ArtPipe(const ArtPipe&) = delete;
  ArtPipe& operator=(const ArtPipe&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::atomic<bool> released_{false};
  std::thread writer_;
};

}  // namespace kromlet::testing
