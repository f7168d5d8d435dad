/*
 * Runs the console code against real handles put in place of standard input and output: temporary
 * files, a pipe and events. A StdHandle makes the swap and undoes it when it is destroyed. Objects
 * are declared in the order file, handle, swap, because locals are destroyed in reverse: the
 * standard handle is restored before the handle behind it closes.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "transport/console.h"

namespace kromlet {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

// Puts h in place of a standard handle for the life of the object.
class StdHandle {
 public:
  // The initialisers run before the body, so saved_ holds the handle from before the swap. h is
  // borrowed and is not closed here.
  StdHandle(DWORD which, HANDLE h) : which_(which), saved_(GetStdHandle(which)) {
    EXPECT_TRUE(SetStdHandle(which, h));
  }
  ~StdHandle() { SetStdHandle(which_, saved_); }
  StdHandle(const StdHandle&) = delete;
  StdHandle& operator=(const StdHandle&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

// Owns a kernel handle and closes it at most once. Null and INVALID_HANDLE_VALUE both count as
// empty, since CreateEventW reports failure with the first and CreateFileW with the second.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // For calls that fill in a handle, such as CreatePipe. Use it on an empty object: a handle
  // already held would be overwritten without being closed.
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // The process id keeps parallel test runs apart, and the object's address keeps apart the
    // files alive within one run.
    path_ = fs::temp_directory_path() /
            ("kromlet-console-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() {
    std::error_code ec;
    // The error_code form reports failure without throwing from a destructor. The handle from open
    // must be closed by now, as it does not share delete access.
    fs::remove(path_, ec);
  }
  HANDLE open(DWORD access, DWORD disposition) const {
    return CreateFileW(path_.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  std::string content() const {
    // Binary mode on both sides keeps line ends as they are, so the comparison is byte for byte.
    std::ifstream f(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  fs::path path_;
};

std::string text(const std::uint8_t* buf, const IoResult& r) {
  return std::string(reinterpret_cast<const char*>(buf), r.n);
}

TEST(WindowsConsole, RedirectedFileReadToItsEnd) {
  TempFile file("hello");
  Handle h(file.open(GENERIC_READ, OPEN_EXISTING));
  ASSERT_NE(h.get(), INVALID_HANDLE_VALUE);
  StdHandle in(STD_INPUT_HANDLE, h.get());
  std::function<void()> restore = enableConsoleVT();  // no console modes: nothing reported
  ASSERT_TRUE(restore);
  consoleConn c;
  std::uint8_t buf[64];
  IoResult r = c.Read(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(text(buf, r), "hello");
  r = c.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(is(r.err, errEOF()));
  // Called twice to show that restoring is repeatable and harmless without a console.
  restore();
  restore();
}

TEST(WindowsConsole, UnderAMillisecondLeftFailsWithoutReading) {
  TempFile file("k");
  Handle h(file.open(GENERIC_READ, OPEN_EXISTING));
  ASSERT_NE(h.get(), INVALID_HANDLE_VALUE);
  StdHandle in(STD_INPUT_HANDLE, h.get());
  consoleConn c;
  std::uint8_t buf[64];
  for (Deadline d : {Clock::now() + microseconds(900), Clock::now() - seconds(1)}) {
    ASSERT_TRUE(c.SetReadDeadline(d).ok());
    IoResult r = c.Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.kind(), Error::Kind::kDeadline);
  }
  ASSERT_TRUE(c.SetReadDeadline(Clock::now() + seconds(10)).ok());
  IoResult r = c.Read(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(text(buf, r), "k");  // still there
}

TEST(WindowsConsole, PipeReadToItsEnd) {
  Handle readEnd, writeEnd;
  ASSERT_TRUE(CreatePipe(readEnd.out(), writeEnd.out(), nullptr, 0));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(writeEnd.get(), "xy\xff", 3, &n, nullptr));
  // Closing the only write end lets the second read find the end of the stream; with a writer
  // still open it would block, as no deadline is set.
  writeEnd.reset();
  StdHandle in(STD_INPUT_HANDLE, readEnd.get());
  consoleConn c;
  std::uint8_t buf[64];
  IoResult r = c.Read(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(text(buf, r), "xy\xff");
  r = c.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(is(r.err, errEOF())) << r.err.text();
}

// An event that is never set stands in for a console without input.
TEST(WindowsConsole, WaitRunningOutIsTheDeadline) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_NE(event.get(), nullptr);
  StdHandle in(STD_INPUT_HANDLE, event.get());
  consoleConn c;
  ASSERT_TRUE(c.SetReadDeadline(Clock::now() + milliseconds(50)).ok());
  std::uint8_t buf[64];
  IoResult r = c.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.kind(), Error::Kind::kDeadline);
  EXPECT_FALSE(r.err.wrapped());
}

TEST(WindowsConsole, FailedWaitIsTheSystemError) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The number is kept after the handle is closed, so the wait fails at once even though no
  // deadline limits it.
  HANDLE stale = event.get();
  event.reset();
  StdHandle in(STD_INPUT_HANDLE, stale);
  consoleConn c;
  std::uint8_t buf[64];
  IoResult r = c.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.kind(), Error::Kind::kSystem);
  EXPECT_EQ(r.err.code(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(r.err.wrapped());
}

TEST(WindowsConsole, WriteGoesToStandardOutputUnchanged) {
  TempFile file("");
  Handle h(file.open(GENERIC_WRITE, CREATE_ALWAYS));
  ASSERT_NE(h.get(), INVALID_HANDLE_VALUE);
  consoleConn c;
  // Neither an expired write deadline nor Close may stop the write that follows.
  ASSERT_TRUE(c.SetWriteDeadline(Clock::now() - seconds(1)).ok());
  ASSERT_TRUE(c.Close().ok());
  IoResult r;
  {
    // The inner scope puts standard output back before the expectations can print anything.
    StdHandle out(STD_OUTPUT_HANDLE, h.get());
    r = c.Write(asBytes("a\nb\xff"));
  }
  h.reset();
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  // The bytes are a, newline, b and 0xff; a text-mode write would expand the newline to two bytes
  // and make five.
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(file.content(), "a\nb\xff");
}

TEST(WindowsConsole, HideConsoleLeavesNoVisibleConsoleWindow) {
  hideConsole();
  HWND w = GetConsoleWindow();
  EXPECT_TRUE(w == nullptr || !IsWindowVisible(w));
}

}  // namespace
}  // namespace kromlet
