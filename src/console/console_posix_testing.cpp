/*
 * Swaps descriptor 0 for the slave end of a new pseudo-terminal, so that code working on standard
 * input's terminal settings meets that terminal. A duplicate of the old descriptor is kept until
 * the destructor puts it back. modes() reads whatever descriptor 0 names at the time.
 */
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "console/console_testing.h"

namespace kromlet::testing {

struct OwnConsole::Handles {
  int master = -1;
  int slave = -1;
  int savedStdin = -1;  // none when standard input was closed
  bool replaced = false;
};

OwnConsole::OwnConsole() : h_(std::make_unique<Handles>()) {
  if (::openpty(&h_->master, &h_->slave, nullptr, nullptr, nullptr) != 0) {
    why_ = "openpty: " + sysError(errno).text();
    return;
  }
  h_->savedStdin = ::dup(STDIN_FILENO);
  if (::dup2(h_->slave, STDIN_FILENO) < 0) {
    why_ = "dup2: " + sysError(errno).text();
    return;
  }
  h_->replaced = true;
}

OwnConsole::~OwnConsole() {
  if (h_->replaced) {
    if (h_->savedStdin >= 0) {
      ::dup2(h_->savedStdin, STDIN_FILENO);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  // Comes after the restore, which still needs savedStdin; a descriptor left at -1 by a failed
  // step is passed over.
  for (int fd : {h_->savedStdin, h_->slave, h_->master}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string OwnConsole::modes() const {
  termios t{};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return "tcgetattr: " + sysError(errno).text();
  return "iflag=" + std::to_string(t.c_iflag) + " oflag=" + std::to_string(t.c_oflag) +
         " lflag=" + std::to_string(t.c_lflag) + " vmin=" + std::to_string(t.c_cc[VMIN]) +
         " vtime=" + std::to_string(t.c_cc[VTIME]);
}

}  // namespace kromlet::testing
