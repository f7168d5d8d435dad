// The console on POSIX: termios raw mode on standard input, restored also
// when a signal ends the run.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <iterator>

#include "console/console.h"

namespace kromlet {

IoResult ConsoleConn::read(ByteBuffer buf) {
  if (buf.empty()) return {0, {}};
  for (;;) {
    int timeout = -1;
    if (std::optional<std::int64_t> ms = readWaitMillis(rdl_, Clock::now())) {
      // Less than a millisecond left: no wait, but what has arrived is taken.
      timeout = static_cast<int>(std::clamp<std::int64_t>(*ms, 0, INT_MAX));
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) break;
    if (r == 0) return {0, errDeadline()};
    // A signal: wait again for what is left of the same deadline.
    if (errno != EINTR) return {0, sysError(errno)};
  }
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, errEOF()};
    if (errno != EINTR) return {0, sysError(errno)};
  }
}

IoResult writeStdout(ByteView data, ConsoleOutput&) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, sysError(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

namespace {

// The modes to put back when a signal ends the run in raw mode. Written
// before the handlers are installed, read only by them.
termios savedModes;
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction earlierActions[std::size(kEndingSignals)];

// Puts the terminal back, then lets the signal take its default effect, so
// that whoever started us still sees which signal ended us. The action was
// reset to the default on entry (SA_RESETHAND), so the raised signal ends
// the process, at once or when the handler returns.
void restoreAndDie(int sig) {
  const int savedErrno = errno;
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &savedModes);
  (void)::raise(sig);
  errno = savedErrno;
}

void catchEndingSignals() {
  struct sigaction sa {};
  sa.sa_handler = restoreAndDie;
  sa.sa_flags = SA_RESETHAND;
  ::sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    const int sig = kEndingSignals[i];
    (void)::sigaction(sig, nullptr, &earlierActions[i]);
    // A signal that whoever started us ignores (nohup) stays ignored.
    if (earlierActions[i].sa_handler == SIG_IGN) continue;
    (void)::sigaction(sig, &sa, nullptr);
  }
}

void releaseEndingSignals() {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    (void)::sigaction(kEndingSignals[i], &earlierActions[i], nullptr);
}

}  // namespace

std::function<void()> enableConsoleVT() {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return [] {};  // not a terminal
  termios raw = saved;
  // Every key reaches the program at once and unchanged, Ctrl-C, Ctrl-S and
  // Ctrl-V included, and CR stays CR; output processing stays on.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  savedModes = saved;
  catchEndingSignals();
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  // Modes first: a signal in between finds the handler and restores them again.
  return [saved] {
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    releaseEndingSignals();
  };
}

void hideConsole() {}

}  // namespace kromlet
