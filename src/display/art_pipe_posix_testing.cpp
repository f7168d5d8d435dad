#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "display/art_pipe_testing.h"

namespace kromlet::testing {

ArtPipe::ArtPipe(const std::string& dir, std::string content, bool holdOpen,
                 std::chrono::milliseconds writerAfter)
    : path_(dir + "/art.fifo") {
  (void)::unlink(path_.c_str());
  if (::mkfifo(path_.c_str(), 0600) != 0) return;
  // A reader that stops early is an error of the test, not a SIGPIPE.
  (void)::signal(SIGPIPE, SIG_IGN);
  writer_ = std::thread([this, holdOpen, writerAfter, path = path_, content = std::move(content)] {
    int fd = -1;
    if (writerAfter.count() == 0) {
      fd = ::open(path.c_str(), O_WRONLY);  // waits for the reader
    } else {
      const auto at = std::chrono::steady_clock::now() + writerAfter;
      while (!released_ && std::chrono::steady_clock::now() < at)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Only to a reader that is there (one that waits in open counts).
      fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (fd < 0) return;
    for (std::size_t at = 0; at < content.size();) {
      const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    while (holdOpen && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);
  });
}

ArtPipe::~ArtPipe() {
  released_ = true;
  if (writer_.joinable()) writer_.join();
  (void)::unlink(path_.c_str());
}

}  // namespace kromlet::testing
