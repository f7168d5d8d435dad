/*
 * Drives the console connection through real descriptors: a pseudo-terminal or a pipe takes the
 * place of standard input or output. In the terminal tests, keys written to the master side pass
 * through the terminal's input processing before ConsoleConn reads them from descriptor 0, so the
 * modes set by enableConsoleVT decide what arrives. For that reason the switch comes before the
 * typing. Descriptors and signal actions belong to the whole process, so these tests must not run
 * side by side within one.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "display/caller_session.h"
#include "console/console.h"

namespace kromlet {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Puts fd in place of a standard descriptor for the life of the object.
class Redirect {
 public:
  // The duplicate keeps the original open while target points elsewhere. fd is not taken over: its
  // owner still has to close it.
  Redirect(int target, int fd) : target_(target), saved_(::dup(target)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(fd, target), target);
  }
  ~Redirect() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int target_;
  int saved_;
};

// Standard input is the slave side of a pseudo-terminal; the test types on
// the master side.
class PtyConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    stdin_.emplace(STDIN_FILENO, slave_);
  }
  void TearDown() override {
    stdin_.reset();
    ::close(master_);
    ::close(slave_);
  }

  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Until the terminal has passed typed keys on to standard input.
  void awaitInput() {
    // The ten seconds bound the wait, so keys that never come fail the test instead of hanging it.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
  }
  // Whether the terminal has echoed anything back to the typist.
  bool echoed() {
    pollfd p{master_, POLLIN, 0};
    // A timeout of 0 only looks, so the answer covers echo up to this moment; ask after the typed
    // keys have been read.
    return ::poll(&p, 1, 0) == 1;
  }
  termios attrs() {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }
  // Reads until n bytes came or a read failed.
  std::string readBytes(ConsoleConn& c, std::size_t n, Deadline d) {
    std::string got;
    std::uint8_t buf[64];
    EXPECT_TRUE(c.setReadDeadline(d).ok());
    // The terminal may hand the keys over in several reads, so they are gathered. A failed read
    // must end the loop, or an expired deadline would fail again and again.
    while (got.size() < n) {
      IoResult r = c.read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (!r.err.ok()) {
        ADD_FAILURE() << r.err.text();
        break;
      }
    }
    return got;
  }

  int master_ = -1;
  int slave_ = -1;
  std::optional<Redirect> stdin_;
};

TEST_F(PtyConsole, RawModeOnAndRestored) {
  const termios before = attrs();
  // If these modes were not on at the start, finding them off in raw mode would prove nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(before.c_iflag & ICRNL);
  std::function<void()> restore = enableConsoleVT();
  termios raw = attrs();
  for (tcflag_t f : {ICANON, ECHO, ISIG}) EXPECT_EQ(raw.c_lflag & f, 0u) << f;
  for (tcflag_t f : {ICRNL, INLCR, IGNCR}) EXPECT_EQ(raw.c_iflag & f, 0u) << f;
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_EQ(raw.c_oflag, before.c_oflag);  // output processing stays on
  restore();
  termios after = attrs();
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  // The returned function holds its own copy of the modes, which is why a second call works.
  restore();  // again: the same modes again
  EXPECT_EQ(attrs().c_lflag, before.c_lflag);
}

TEST_F(PtyConsole, RawKeysArriveUnchangedAndUnechoed) {
  std::function<void()> restore = enableConsoleVT();
  ConsoleConn c;
  // With the usual modes left on, CR would arrive as a newline, and Ctrl-C, Ctrl-S and Ctrl-V
  // would be taken by the terminal.
  const std::string keys = "\r\x03\x13\x16\x1b[A";  // CR, Ctrl-C, Ctrl-S, Ctrl-V, cursor up
  type(keys);
  EXPECT_EQ(readBytes(c, keys.size(), Clock::now() + seconds(10)), keys);
  EXPECT_FALSE(echoed());
  restore();
}

TEST_F(PtyConsole, ReadWaitsForAKey) {
  std::function<void()> restore = enableConsoleVT();
  ConsoleConn c;
  std::thread typist([this] {
    std::this_thread::sleep_for(milliseconds(20));
    type("w");
  });
  std::uint8_t buf[64];
  IoResult r = c.read(buf);  // no deadline
  // Joined before the first ASSERT, as leaving the test with a joinable thread object would end
  // the program.
  typist.join();
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "w");
  restore();
}

TEST_F(PtyConsole, ReadTimesOutAndLaterKeysStillCome) {
  std::function<void()> restore = enableConsoleVT();
  ConsoleConn c;
  std::uint8_t buf[64];
  ASSERT_TRUE(c.setReadDeadline(Clock::now() + milliseconds(50)).ok());
  IoResult r = c.read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.kind(), Error::Kind::kDeadline);
  type("late");
  // The expired deadline is still set on c, so readBytes replaces it with an unset one before it
  // reads.
  EXPECT_EQ(readBytes(c, 4, Deadline{}), "late");
  restore();
}

TEST_F(PtyConsole, KeysTypedBeforeTheReadAreDelivered) {
  std::function<void()> restore = enableConsoleVT();
  ConsoleConn c;
  type("abcdefghij");
  awaitInput();
  std::uint8_t small[4];
  ASSERT_TRUE(c.setReadDeadline(Clock::now() + seconds(10)).ok());
  IoResult r = c.read(small);  // at most the buffer
  ASSERT_TRUE(r.err.ok());
  // The buffer sets the limit here; the six keys left over stay in the terminal for the next read.
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), r.n), "abcd");
  EXPECT_EQ(readBytes(c, 6, Clock::now() + seconds(10)), "efghij");
  restore();
}

TEST_F(PtyConsole, UnderAMillisecondLeftFailsEvenWithKeysWaiting) {
  std::function<void()> restore = enableConsoleVT();
  ConsoleConn c;
  type("k");
  awaitInput();
  std::uint8_t buf[64];
  for (Deadline d : {Clock::now() + microseconds(900), Clock::now() - seconds(1)}) {
    ASSERT_TRUE(c.setReadDeadline(d).ok());
    IoResult r = c.read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.kind(), Error::Kind::kDeadline);
  }
  EXPECT_EQ(readBytes(c, 1, Deadline{}), "k");  // not consumed
  restore();
}

TEST_F(PtyConsole, LocalSessionSwitchesTheConsoleAndCloseRestoresIt) {
  const termios before = attrs();
  ConsoleConn c;
  // The session does the switching, so the raw modes seen below are its work and its close() has
  // to undo them.
  std::unique_ptr<Session> s = newSession(c, true);
  EXPECT_EQ(attrs().c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_FALSE(echoed());  // no negotiation sent
  type("\x1b[B");
  Result<int> k = s->readKey();
  EXPECT_TRUE(k.err.ok());
  EXPECT_EQ(k.value, kKeyDown);
  s->close();
  EXPECT_EQ(attrs().c_lflag, before.c_lflag);
  EXPECT_EQ(attrs().c_iflag, before.c_iflag);
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void closeRead() { closeFd(fds_[0]); }
  void closeWrite() { closeFd(fds_[1]); }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    // -1 marks the end as closed, so the destructor does not close a number that may by then
    // belong to another descriptor.
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST(Console, NotATerminal) {
  Pipe p;
  Redirect in(STDIN_FILENO, p.readEnd());
  std::function<void()> restore = enableConsoleVT();  // nothing to switch
  ASSERT_TRUE(restore);
  ASSERT_EQ(::write(p.writeEnd(), "piped", 5), 5);
  // End of stream comes only when no writer is left; the five bytes already in the pipe are still
  // delivered first.
  p.closeWrite();
  ConsoleConn c;
  std::uint8_t buf[64];
  IoResult r = c.read(buf);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "piped");
  r = c.read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(is(r.err, errEOF()));
  restore();
  hideConsole();  // nothing to hide
}

TEST(Console, WriteIgnoresTheWriteDeadlineAndSurvivesClose) {
  Pipe p;
  ConsoleConn c;
  ASSERT_TRUE(c.setWriteDeadline(Clock::now() - seconds(1)).ok());
  ASSERT_TRUE(c.close().ok());
  IoResult r;
  {
    // The block ends the redirection before the checks, whose failure messages would otherwise go
    // into the pipe.
    Redirect out(STDOUT_FILENO, p.writeEnd());
    r = c.write(asBytes("hello\xff"));
  }
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.n, 6u);
  // With the writer gone, a write that failed leaves the read below at end of stream instead of
  // blocking it.
  p.closeWrite();
  char buf[16];
  ssize_t n = ::read(p.readEnd(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hello\xff");
}

TEST(Console, WriteErrorIsTheSystemError) {
  Pipe p;
  // Without a reader the write fails with EPIPE and raises SIGPIPE, whose default action would end
  // the test process.
  p.closeRead();
  ConsoleConn c;
  // The program ignores SIGPIPE; so does the test, for this write.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  IoResult r;
  {
    Redirect out(STDOUT_FILENO, p.writeEnd());
    r = c.write(asBytes("x"));
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.kind(), Error::Kind::kSystem);
  EXPECT_EQ(r.err.code(), EPIPE);
}

}  // namespace
}  // namespace kromlet
