#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "display/art_pipe_testing.h"

namespace kromlet::testing {

ArtPipe::ArtPipe(const std::string& dir, std::string content, bool holdOpen)
    : path_(dir + "/art.fifo") {
  (void)::unlink(path_.c_str());
  if (::mkfifo(path_.c_str(), 0600) != 0) return;
  // A reader that stops early is an error of the test, not a SIGPIPE.
  (void)::signal(SIGPIPE, SIG_IGN);
  writer_ = std::thread([this, holdOpen, path = path_, content = std::move(content)] {
    const int fd = ::open(path.c_str(), O_WRONLY);  // waits for the reader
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
