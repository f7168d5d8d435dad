/*
 * Tests reads and writes on the standard handles, mode switching and hiding the console window.
 * WindowsConsole cases run in this process, with a file, pipe or event in place of a standard
 * handle where one is needed. One of them starts a copy of the program for the RealConsole cases,
 * whose fixture makes that copy's console input and a new screen buffer the standard handles.
 * There, put() queues input events, the connection c_ reads them as bytes, and screenStart() reads
 * back what was written. Standard handles are process-wide state, so cases within a process must
 * run one after another.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>

#include "display/caller_session.h"
#include "console/console.h"
#include "console/console_windows_testing.h"

namespace kromlet {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

// Puts h in place of a standard handle for the life of the object.
class StdHandle {
 public:
  // Does not own h: declare it after the Handle it borrows, so that the old handle is back before
  // h is closed.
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

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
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
    path_ =
        fs::temp_directory_path() / ("kromlet-console-" + std::to_string(GetCurrentProcessId()) +
                                     "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() {
    std::error_code ec;
    // Deletion is not among the sharing modes open() grants, so its handles must be closed first;
    // the error code keeps a failure from throwing out of the destructor.
    fs::remove(path_, ec);
  }
  HANDLE open(DWORD access, DWORD disposition) const {
    return CreateFileW(path_.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  std::string content() const {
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
  ConsoleConn c;
  std::uint8_t buf[64];
  IoResult r = c.read(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(text(buf, r), "hello");
  r = c.read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(is(r.err, errEOF()));
  restore();
  restore();
}

TEST(WindowsConsole, UnderAMillisecondLeftFailsWithoutReading) {
  TempFile file("k");
  Handle h(file.open(GENERIC_READ, OPEN_EXISTING));
  ASSERT_NE(h.get(), INVALID_HANDLE_VALUE);
  StdHandle in(STD_INPUT_HANDLE, h.get());
  ConsoleConn c;
  std::uint8_t buf[64];
  for (Deadline d : {Clock::now() + microseconds(900), Clock::now() - seconds(1)}) {
    ASSERT_TRUE(c.setReadDeadline(d).ok());
    IoResult r = c.read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.kind(), Error::Kind::kDeadline);
  }
  ASSERT_TRUE(c.setReadDeadline(Clock::now() + seconds(10)).ok());
  IoResult r = c.read(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(text(buf, r), "k");  // still there
}

TEST(WindowsConsole, PipeReadToItsEnd) {
  Handle readEnd, writeEnd;
  ASSERT_TRUE(CreatePipe(readEnd.out(), writeEnd.out(), nullptr, 0));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(writeEnd.get(), "xy\xff", 3, &n, nullptr));
  // Without this the second read would have no end to find: once the last writer is gone, ReadFile
  // fails with ERROR_BROKEN_PIPE, which readFile turns into errEOF.
  writeEnd.reset();
  StdHandle in(STD_INPUT_HANDLE, readEnd.get());
  ConsoleConn c;
  std::uint8_t buf[64];
  IoResult r = c.read(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(text(buf, r), "xy\xff");
  r = c.read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(is(r.err, errEOF())) << r.err.text();
}

// An event that is never set stands in for a console without input.
TEST(WindowsConsole, WaitRunningOutIsTheDeadline) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_NE(event.get(), nullptr);
  // GetConsoleMode fails on an event, so the read takes the path for input that is no console, yet
  // it must return at the time limit before ReadFile is tried.
  StdHandle in(STD_INPUT_HANDLE, event.get());
  ConsoleConn c;
  ASSERT_TRUE(c.setReadDeadline(Clock::now() + milliseconds(50)).ok());
  std::uint8_t buf[64];
  IoResult r = c.read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.kind(), Error::Kind::kDeadline);
  EXPECT_FALSE(r.err.wrapped());
}

TEST(WindowsConsole, FailedWaitIsTheSystemError) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Keeps the bare number past the close. No handle should be opened between the close and the
  // read, since the system may give the number out again and the wait would then not fail.
  HANDLE stale = event.get();
  event.reset();
  StdHandle in(STD_INPUT_HANDLE, stale);
  ConsoleConn c;
  std::uint8_t buf[64];
  IoResult r = c.read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.kind(), Error::Kind::kSystem);
  EXPECT_EQ(r.err.code(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(r.err.wrapped());
}

TEST(WindowsConsole, WriteGoesToStandardOutputUnchanged) {
  TempFile file("");
  Handle h(file.open(GENERIC_WRITE, CREATE_ALWAYS));
  ASSERT_NE(h.get(), INVALID_HANDLE_VALUE);
  ConsoleConn c;
  // Set up before the write to show that neither a passed write deadline nor a closed connection
  // stops it.
  ASSERT_TRUE(c.setWriteDeadline(Clock::now() - seconds(1)).ok());
  ASSERT_TRUE(c.close().ok());
  IoResult r;
  {
    StdHandle out(STD_OUTPUT_HANDLE, h.get());
    r = c.write(asBytes("a\nb\xff"));
  }
  h.reset();
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  // The four bytes are a, line feed, b and 0xFF: no carriage return is added and the invalid byte
  // is not replaced.
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(file.content(), "a\nb\xff");
}

TEST(WindowsConsole, HideConsoleLeavesNoVisibleConsoleWindow) {
  hideConsole();
  HWND w = GetConsoleWindow();
  EXPECT_TRUE(w == nullptr || !IsWindowVisible(w));
}

// Cases on a real console run in a copy of this program that has a console
// of its own. They put events into its input with WriteConsoleInputW and read
// what was written back from a screen buffer.
TEST(WindowsConsole, RealConsoleCasesInAConsoleOfTheirOwn) {
  // The filter matches whole names from their start, so it leaves this case out of the copy; the
  // check also stops a copy run with another filter from starting further copies.
  if (testing::inOwnConsole()) GTEST_SKIP() << "this is the copy";
  Error err = testing::runInOwnConsole("RealConsole.*");
  EXPECT_TRUE(err.ok()) << err.text();
}

INPUT_RECORD keyEvent(bool down, WORD vk, wchar_t ch) {
  INPUT_RECORD r{};
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent.bKeyDown = down;
  r.Event.KeyEvent.wRepeatCount = 1;
  r.Event.KeyEvent.wVirtualKeyCode = vk;
  r.Event.KeyEvent.uChar.UnicodeChar = ch;
  return r;
}
INPUT_RECORD press(wchar_t ch, WORD vk = 0) { return keyEvent(true, vk, ch); }
INPUT_RECORD release(wchar_t ch, WORD vk = 0) { return keyEvent(false, vk, ch); }

INPUT_RECORD otherEvent(WORD type) {
  INPUT_RECORD r{};
  r.EventType = type;
  if (type == FOCUS_EVENT) r.Event.FocusEvent.bSetFocus = TRUE;
  if (type == MOUSE_EVENT) r.Event.MouseEvent.dwEventFlags = MOUSE_MOVED;
  if (type == WINDOW_BUFFER_SIZE_EVENT) r.Event.WindowBufferSizeEvent.dwSize = {80, 25};
  return r;
}

class RealConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::inOwnConsole()) {
      GTEST_SKIP() << "run in a console of its own by "
                      "WindowsConsole.RealConsoleCasesInAConsoleOfTheirOwn";
    }
    *conin_.out() =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (conin_.get() == INVALID_HANDLE_VALUE || !GetConsoleMode(conin_.get(), &mode)) {
      GTEST_SKIP() << "the system gave this process no usable console (error " << GetLastError()
                   << ")";
    }
    *screen_.out() =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(screen_.get(), INVALID_HANDLE_VALUE);
    // Events left by an earlier case or by the console's start would be read as input and upset
    // the counts of pending().
    ASSERT_TRUE(FlushConsoleInputBuffer(conin_.get()));
    in_.emplace(STD_INPUT_HANDLE, conin_.get());
    out_.emplace(STD_OUTPUT_HANDLE, screen_.get());
  }
  // Runs after a skipped SetUp too, where both optionals are empty and reset() does nothing.
  // Otherwise the old handles return while conin_ and screen_ are still open.
  void TearDown() override {
    out_.reset();
    in_.reset();
  }

  void put(std::initializer_list<INPUT_RECORD> events) {
    DWORD n = 0;
    ASSERT_TRUE(
        WriteConsoleInputW(conin_.get(), events.begin(), static_cast<DWORD>(events.size()), &n));
    ASSERT_EQ(n, events.size());
  }
  DWORD pending() {
    DWORD n = 0;
    EXPECT_TRUE(GetNumberOfConsoleInputEvents(conin_.get(), &n));
    return n;
  }
  // Reads until n bytes came or a read failed; a deadline keeps a stall short.
  std::string readBytes(std::size_t n) {
    std::string got;
    std::uint8_t buf[64];
    // One limit for the whole loop, not ten seconds for each read.
    EXPECT_TRUE(c_.setReadDeadline(Clock::now() + seconds(10)).ok());
    while (got.size() < n) {
      IoResult r = c_.read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (!r.err.ok()) {
        ADD_FAILURE() << r.err.text();
        break;
      }
    }
    return got;
  }
  // A read of an empty console that ends with the deadline.
  void expectNothingToRead() {
    std::uint8_t buf[64];
    ASSERT_TRUE(c_.setReadDeadline(Clock::now() + milliseconds(50)).ok());
    IoResult r = c_.read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.kind(), Error::Kind::kDeadline) << r.err.text();
  }
  std::wstring screenStart(DWORD n) {
    std::wstring text(n, L' ');
    DWORD got = 0;
    EXPECT_TRUE(ReadConsoleOutputCharacterW(screen_.get(), text.data(), n, {0, 0}, &got));
    text.resize(got);
    return text;
  }

  Handle conin_, screen_;
  std::optional<StdHandle> in_, out_;
  ConsoleConn c_;
};

TEST_F(RealConsole, RawVTModesSetAndRestored) {
  DWORD in0 = 0, out0 = 0, mode = 0;
  ASSERT_TRUE(GetConsoleMode(conin_.get(), &in0));
  ASSERT_TRUE(GetConsoleMode(screen_.get(), &out0));
  std::function<void()> restore = enableConsoleVT();
  ASSERT_TRUE(GetConsoleMode(conin_.get(), &mode));
  // The bits are spelled out here rather than taken from the code under test. For example, an
  // input mode of 0x1F7 loses 0x47 to give 0x1B0 and gains 0x280 to give 0x3B0.
  EXPECT_EQ(mode, (in0 & ~0x47u) | 0x280u);
  ASSERT_TRUE(GetConsoleMode(screen_.get(), &mode));
  EXPECT_EQ(mode, out0 | 5u);
  restore();
  ASSERT_TRUE(GetConsoleMode(conin_.get(), &mode));
  EXPECT_EQ(mode, in0);
  ASSERT_TRUE(GetConsoleMode(screen_.get(), &mode));
  EXPECT_EQ(mode, out0);
}

// These events signal the input handle without giving a character; a read
// must not block on them past its deadline.
TEST_F(RealConsole, EventsWithoutACharacterDoNotHoldUpARead) {
  std::function<void()> restore = enableConsoleVT();
  struct Case {
    const char* name;
    INPUT_RECORD event;
  };
  // The two releases carry a character but are not of Alt, the one key whose release counts; the
  // Shift and cursor key presses carry character 0. The other events are not key events at all.
  const Case cases[] = {
      {"key release", release(L'a', 'A')},
      {"Escape release", release(0x1b, VK_ESCAPE)},
      {"Shift press", press(0, VK_SHIFT)},
      {"cursor key press without VT translation", press(0, VK_UP)},
      {"focus", otherEvent(FOCUS_EVENT)},
      {"mouse", otherEvent(MOUSE_EVENT)},
      {"window size", otherEvent(WINDOW_BUFFER_SIZE_EVENT)},
      {"menu", otherEvent(MENU_EVENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put({c.event});
    // characterAtHand takes the event off and the read waits again for what is left of the 50
    // milliseconds; ReadConsoleW would block on it instead.
    expectNothingToRead();
    EXPECT_EQ(pending(), 0u);  // taken off: it no longer wakes the wait
  }
  restore();
}

TEST_F(RealConsole, KeyBehindEventsWithoutACharacterIsRead) {
  std::function<void()> restore = enableConsoleVT();
  // The first three events are skipped in one call and the X stays queued for ReadConsoleW. The
  // two releases behind it must then not count as input.
  put({press(0, VK_SHIFT), otherEvent(FOCUS_EVENT), otherEvent(MOUSE_EVENT), press(L'X', 'X'),
       release(L'X', 'X'), release(0, VK_SHIFT)});
  EXPECT_EQ(readBytes(1), "X");
  expectNothingToRead();  // the releases after it do not stall
  restore();
}

// With VT input the console turns a cursor key into key presses that carry
// the characters of its escape sequence.
TEST_F(RealConsole, SessionReadsCursorKeysAndALoneEscape) {
  std::unique_ptr<Session> s = newSession(c_, true);
  // Escape, [ and A are the sequence for cursor up; the release carries no character and adds
  // nothing.
  put({press(0x1b), press(L'['), press(L'A'), release(0, VK_UP)});
  Result<int> k = s->readKey();
  ASSERT_TRUE(k.err.ok()) << k.err.text();
  EXPECT_EQ(k.value, kKeyUp);
  // A lone Escape ends with the escape time limit, its release notwithstanding.
  put({press(0x1b, VK_ESCAPE), release(0x1b, VK_ESCAPE)});
  k = s->readKey();
  ASSERT_TRUE(k.err.ok()) << k.err.text();
  EXPECT_EQ(k.value, kKeyEscape);
  s->close();
}

TEST_F(RealConsole, TypedCharactersArriveAsUTF8) {
  std::function<void()> restore = enableConsoleVT();
  // The characters take 1, 2, 3 and 4 bytes, 10 in all. The last is a surrogate pair: 0xD83D and
  // 0xDE00 make U+1F600, F0 9F 98 80 in UTF-8.
  put({press(L'a'), press(L'\u00e9'), press(L'\u20ac'), press(0xD83D), press(0xDE00)});
  EXPECT_EQ(readBytes(10), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  restore();
}

// A one-byte buffer asks the console for one unit at a time: the rest of a
// character waits in the connection, and the halves of a pair are joined.
TEST_F(RealConsole, ReadsIntoAOneByteBuffer) {
  std::function<void()> restore = enableConsoleVT();
  std::uint8_t one[1];
  auto readOne = [&](Duration limit) -> std::string {
    EXPECT_TRUE(c_.setReadDeadline(Clock::now() + limit).ok());
    IoResult r = c_.read(one);
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    return text(one, r);
  };
  put({press(L'\u20ac')});
  EXPECT_EQ(readOne(seconds(10)), "\xE2");
  // The buffer's one byte allows one UTF-16 unit, and that unit is all of U+20AC: the console is
  // drained while two of its three bytes wait in typed_.
  ASSERT_EQ(pending(), 0u);
  // The console is empty now: a read that waited would end with the deadline.
  EXPECT_EQ(readOne(milliseconds(50)), "\x82");
  EXPECT_EQ(readOne(milliseconds(50)), "\xAC");
  put({press(0xD83D), press(0xDE00)});
  std::string got;
  // The first call must fetch both halves, as a lone high surrogate leaves typed_ not ready and
  // the read loop goes round; the other three calls take the bytes held back.
  for (int i = 0; i < 4; ++i) got += readOne(seconds(10));
  EXPECT_EQ(got, "\xF0\x9F\x98\x80");
  expectNothingToRead();
  restore();
}

TEST_F(RealConsole, CtrlZIsTheEndOfTheStreamAndNotDelivered) {
  std::function<void()> restore = enableConsoleVT();
  put({press(L'a', 'A'), press(0x1a, 'Z'), press(L'b', 'B')});
  std::uint8_t buf[64];
  IoResult r = c_.read(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(text(buf, r), "a");
  r = c_.read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(is(r.err, errEOF())) << r.err.text();
  // The end is reported once and does not stick: what was typed behind Ctrl+Z is still to be had.
  EXPECT_EQ(readBytes(1), "b");
  restore();
}

TEST_F(RealConsole, WritesAreShownAsUTF8Text) {
  struct Piece {
    const char* bytes;
    std::size_t n;
  };
  // "hé€!", cut inside é and €, then an invalid byte and a lone continuation.
  const Piece pieces[] = {
      {"h\xC3", 2}, {"\xA9\xE2", 2}, {"\x82", 1}, {"\xAC!", 2}, {"\xFF\x80", 2}};
  for (const Piece& p : pieces) {
    IoResult r = c_.write(asBytes(p.bytes));
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    // All bytes count as written even when a character is still incomplete: after h and C3 only h
    // can be shown, and C3 must be kept until the next write brings A9.
    EXPECT_EQ(r.n, p.n);
  }
  // Seven cells: four characters, one replacement for each of the two bad bytes, and a blank that
  // shows nothing more was written.
  EXPECT_EQ(screenStart(7), L"h\u00e9\u20ac!\xFFFD\xFFFD ");
}

}  // namespace
}  // namespace kromlet
