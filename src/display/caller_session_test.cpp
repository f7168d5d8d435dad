#include "display/caller_session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/scripted_stream_testing.h"

namespace kromlet {
namespace {

using std::chrono::milliseconds;
using testing::ScriptedStream;

const std::string kOffer("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00", 15);

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A session over a scripted stream, its opening negotiation already taken
// off the record. local: the stream stands for the console.
struct Fixture {
  explicit Fixture(bool local = false, TextOut text = TextOut::kAsIs) : s(stream, local, text) {
    stream.written.clear();
    stream.writes.clear();
  }
  ~Fixture() { s.close(); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ScriptedStream stream;
  Session s;
};

// Reads data bytes until the first error.
std::string drain(Session& s, Error* last = nullptr) {
  std::string out;
  for (;;) {
    Result<std::uint8_t> r = s.readByte(Duration::zero());
    if (!r.err.ok()) {
      if (last != nullptr) *last = r.err;
      return out;
    }
    out.push_back(static_cast<char>(r.value));
  }
}

TEST(Session, OpeningDependsOnMode) {
  ScriptedStream socket;
  Session overSocket(socket, false);
  ASSERT_EQ(socket.writes.size(), 1u);  // all 15 bytes in one write
  EXPECT_EQ(socket.writes[0], kOffer);

  ScriptedStream ws;
  Session overWebSocket(ws, false, TextOut::kCP437UTF8);
  ASSERT_EQ(ws.writes.size(), 1u);
  EXPECT_EQ(ws.writes[0], kOffer);

  ScriptedStream console;
  std::unique_ptr<Session> local = newSession(console, true);
  EXPECT_TRUE(console.writes.empty());
  local->close();

  for (ScriptedStream* st : {&socket, &ws, &console}) {
    EXPECT_EQ(st->reads, 0);
    EXPECT_TRUE(st->readDeadlineCalls.empty());
  }
  overSocket.close();
  overWebSocket.close();
  EXPECT_EQ(socket.closes + ws.closes + console.closes, 0);  // the stream is never closed
  EXPECT_EQ(socket.writes.size() + ws.writes.size(), 2u);    // close sends nothing
}

TEST(Session, OpeningIgnoresWriteFailure) {
  ScriptedStream stream;
  stream.failWrite(0, errEOF());
  Session s(stream, false);
  stream.addRead("a");
  EXPECT_EQ(s.readByte(Duration::zero()).value, 'a');
}

// Every link but the console carries telnet commands (the inherited socket,
// a dialled connection, a WebSocket link): there 0xFF in data is doubled,
// whatever the text's shaping; the console gets the bytes as they are.
TEST(Session, WriteEscapesOnTelnetLinks) {
  struct Case {
    bool local;
    std::string in;
    std::string sent;
  };
  const Case cases[] = {
      {false, bytes({65, 255, 66}), bytes({65, 255, 255, 66})},
      {true, bytes({65, 255, 66}), bytes({65, 255, 66})},
      {false, bytes({255, 255}), bytes({255, 255, 255, 255})},
      {true, bytes({255, 255}), bytes({255, 255})},
      {false, bytes({255, 240, 255, 250, 255, 254}),
       bytes({255, 255, 240, 255, 255, 250, 255, 255, 254})},
      {false, "plain", "plain"},
      {true, "plain", "plain"},
      {false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + (c.local ? " console" : " telnet link"));
    Fixture f(c.local);
    IoResult r = f.s.write(asBytes(c.in));
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.n, c.in.size());  // never counts the added 0xFF bytes
    ASSERT_EQ(f.stream.writes.size(), 1u);
    EXPECT_EQ(f.stream.writes[0], c.sent);
  }
}

TEST(Session, WriteErrorGivesZeroCount) {
  Fixture f;
  f.stream.failWrite(0, Error::system(EPIPE, "broken pipe"), 2);
  IoResult r = f.s.write(asBytes(bytes({1, 2, 255, 4})));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(is(r.err, Error::system(EPIPE, "")));
}

TEST(Session, WriteRawNeverEscapes) {
  Fixture f;
  IoResult r = f.s.writeRaw(asBytes(bytes({255, 251, 1})));
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(f.stream.written, bytes({255, 251, 1}));
}

TEST(Session, GoodbyeWritesBothLinesEvenAfterAFailure) {
  Fixture f;
  f.stream.failWrite(0, errEOF());
  f.s.goodbye();
  ASSERT_EQ(f.stream.writes.size(), 2u);
  EXPECT_EQ(f.stream.writes[0], "");  // the failed reset
  EXPECT_EQ(f.stream.writes[1], "  Returning to the BBS...\r\n");

  Fixture g;
  g.s.goodbye();
  ASSERT_EQ(g.stream.writes.size(), 2u);
  EXPECT_EQ(g.stream.writes[0], "\x1b[?7h\x1b[0m\x1b[2J\x1b[H\x1b[?25h");
  EXPECT_EQ(g.stream.writes[0].size(), 22u);
  EXPECT_EQ(g.stream.writes[1].size(), 27u);
}

TEST(Session, CenterLine) {
  struct Case {
    std::size_t length;
    std::size_t spaces;
  };
  const Case cases[] = {{0, 40}, {11, 34}, {77, 1}, {78, 1}, {79, 0}, {80, 0}, {200, 0}};
  for (const Case& c : cases) {
    std::string text(c.length, 'x');
    EXPECT_EQ(centerLine(text), std::string(c.spaces, ' ') + text) << c.length;
  }
}

TEST(Session, PauseWritesThePromptAndWaitsForARealKey) {
  Fixture f;
  f.stream.addRead(bytes({0}));  // NUL is no key
  f.stream.addRead("\x1b[C");    // nor is an unknown sequence
  f.stream.addRead("q");
  f.stream.addRead("r");
  EXPECT_TRUE(f.s.pause("Hit any key").ok());
  ASSERT_EQ(f.stream.writes.size(), 1u);
  EXPECT_EQ(f.stream.writes[0], "\r\n\x1b[0m" + std::string(34, ' ') + "Hit any key\r\n");
  EXPECT_EQ(f.stream.writes[0].size(), 53u);
  EXPECT_EQ(drain(f.s), "r");  // only one key was taken
}

TEST(Session, PauseReturnsTheReadError) {
  Fixture f;  // nothing to read: the caller hung up
  EXPECT_TRUE(is(f.s.pause("Hit any key"), errEOF()));

  Fixture g;
  g.stream.addRead("", Error::system(EIO, "i/o error"));
  EXPECT_TRUE(is(g.s.pause("x"), Error::system(EIO, "")));
}

// A caller who took none of the prompt for the write limit ends the wait
// with that error; other write failures leave it to the read, as before.
TEST(Session, PauseAfterAFailedPromptWrite) {
  struct Case {
    const char* name;
    Error writeErr;
    bool ends;  // pause returns the write error without reading
  };
  const Case cases[] = {
      {"no progress for the write limit", errDeadline(), true},
      {"the same, wrapped", wrap("write", errDeadline()), true},
      {"broken pipe", Error::system(EPIPE, "broken pipe"), false},
      {"end of stream", errEOF(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stream.failWrite(0, c.writeErr);
    f.stream.addRead("k");
    Error err = f.s.pause("Hit any key");
    if (c.ends) {
      EXPECT_TRUE(is(err, errDeadline())) << err.text();
      EXPECT_EQ(f.stream.reads, 0);
    } else {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(f.stream.reads, 1);
    }
  }
}

// A reply that the caller does not take in time fails like any reply: the
// session goes on reading, and the data after the request still counts.
TEST(Session, NegotiationReplyThatTimesOutIsIgnored) {
  Fixture f;
  f.stream.failWrite(0, errDeadline());
  f.stream.addRead(bytes({255, 253, 1}) + "k");
  Result<std::uint8_t> r = f.s.readByte(milliseconds(100));
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.value, 'k');
  ASSERT_EQ(f.stream.writes.size(), 1u);
  EXPECT_EQ(f.stream.writes[0], "");  // the reply was attempted and taken by nobody
}

TEST(Session, KeyTypedDuringPlaybackEndsThePause) {
  Fixture f;
  f.stream.addRead("kj");
  Result<bool> p = f.s.pollSpace(milliseconds(16));
  EXPECT_FALSE(p.value);
  EXPECT_TRUE(p.err.ok());
  int reads = f.stream.reads;
  EXPECT_TRUE(f.s.pause("Hit any key").ok());
  EXPECT_EQ(f.stream.reads, reads);  // served from the queue
  EXPECT_EQ(f.s.queue(), std::deque<std::uint8_t>{'j'});
}

// Telnet input: every transition of the parser and every reply. Each case is
// also run as one read and one byte per read: the parser state outlives reads,
// and the answers to one read go out in one write.
TEST(Session, TelnetParser) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string data;
    std::vector<std::string> replies;  // one write for each of the reads that asks
  };
  const Case cases[] = {
      {"data", {bytes({0, 'a', 13, 200, 254})}, bytes({0, 'a', 13, 200, 254}), {}},
      {"escaped IAC", {bytes({'a', 255, 255, 'b'})}, bytes({'a', 255, 'b'}), {}},
      {"commands dropped",
       {bytes({255, 241, 'a', 255, 249, 'b', 255, 240, 255, 0, 255, 1, 'c'})},
       "abc",
       {}},
      {"subnegotiation", {bytes({255, 250, 24, 1, 255, 240, 'x'})}, "x", {}},
      {"subnegotiation data dropped", {bytes({255, 250, 'a', 254, 0, 255, 240, 'z'})}, "z", {}},
      {"IAC IAC SE inside a subnegotiation is data",
       {bytes({255, 250, 255, 255, 240, ' ', 255, 240, 'y'})},
       "y",
       {}},
      {"other byte after IAC inside a subnegotiation",
       {bytes({255, 250, 255, 'q', 240, 'r', 255, 240, 's'})},
       "s",
       {}},
      {"IAC split from its command",
       {bytes({'a', 255}), bytes({253, 1, 'b'})},
       "ab",
       {bytes({255, 251, 1})}},
      {"option in the next read", {bytes({255, 251}), bytes({3})}, "", {bytes({255, 253, 3})}},
      {"WILL",
       {bytes({255, 251, 0, 255, 251, 3, 255, 251, 1, 255, 251, 31})},
       "",
       {bytes({255, 253, 0, 255, 253, 3, 255, 254, 1, 255, 254, 31})}},
      {"DO",
       {bytes({255, 253, 0, 255, 253, 1, 255, 253, 3, 255, 253, 24})},
       "",
       {bytes({255, 251, 0, 255, 251, 1, 255, 251, 3, 255, 252, 24})}},
      {"requests in two reads",
       {bytes({255, 253, 1, 255, 253, 1}), bytes({'a', 255, 251, 3})},
       "a",
       {bytes({255, 251, 1, 255, 251, 1}), bytes({255, 253, 3})}},
      {"WONT and DONT unanswered", {bytes({255, 252, 3, 255, 254, 0, 'k'})}, "k", {}},
      {"option 255 is echoed, then data",
       {bytes({255, 253, 255, 255, 251, 255, 'd'})},
       "d",
       {bytes({255, 252, 255, 255, 254, 255})}},
      {"option SB and SE are options",
       {bytes({255, 253, 250, 'a', 255, 251, 240, 'b'})},
       "ab",
       {bytes({255, 252, 250, 255, 254, 240})}},
  };
  for (const Case& c : cases) {
    std::string joined, replies;
    for (const std::string& r : c.reads) joined += r;
    for (const std::string& r : c.replies) replies += r;
    std::vector<std::string> perByte;
    for (char ch : joined) perByte.emplace_back(1, ch);
    const std::vector<std::string>* ways[] = {&c.reads, &perByte};
    for (const std::vector<std::string>* reads : ways) {
      SCOPED_TRACE(std::string(c.name) + (reads == &perByte ? " byte by byte" : ""));
      Fixture f;
      for (const std::string& r : *reads) f.stream.addRead(r);
      Error last;
      EXPECT_EQ(drain(f.s, &last), c.data);
      EXPECT_TRUE(is(last, errEOF()));
      EXPECT_EQ(f.stream.written, replies);
      if (reads == &c.reads) {
        EXPECT_EQ(f.stream.writes, c.replies);
      }
    }
    SCOPED_TRACE(std::string(c.name) + " fed directly");
    Fixture f;
    EXPECT_EQ(f.s.pushRaw(asBytes(joined)), replies.size());
    EXPECT_EQ(std::string(f.s.queue().begin(), f.s.queue().end()), c.data);
    EXPECT_EQ(f.stream.written, replies);
    EXPECT_LE(f.stream.writes.size(), 1u);
  }
}

TEST(Session, ReadByteFromTheQueueTouchesNothing) {
  Fixture f;
  f.stream.addRead("ab");
  EXPECT_EQ(f.s.readByte(milliseconds(100)).value, 'a');
  EXPECT_EQ(f.stream.readDeadlineCalls.size(), 2u);
  EXPECT_EQ(f.stream.reads, 1);
  Result<std::uint8_t> b = f.s.readByte(milliseconds(100));
  EXPECT_EQ(b.value, 'b');
  EXPECT_TRUE(b.err.ok());
  EXPECT_EQ(f.stream.readDeadlineCalls.size(), 2u);
  EXPECT_EQ(f.stream.reads, 1);
}

TEST(Session, ReadByteSetsOneDeadlineAndClearsIt) {
  Fixture f;
  // Two reads of telnet commands only, then data: still one deadline.
  f.stream.addRead(bytes({255, 253, 1}));
  f.stream.addRead(bytes({255, 250, 1, 255, 240}));
  f.stream.addRead("x");
  Deadline before = Clock::now();
  Result<std::uint8_t> r = f.s.readByte(milliseconds(180));
  Deadline after = Clock::now();
  EXPECT_EQ(r.value, 'x');
  EXPECT_EQ(f.stream.reads, 3);
  EXPECT_EQ(f.stream.writes, std::vector<std::string>{bytes({255, 251, 1})});
  ASSERT_EQ(f.stream.readDeadlineCalls.size(), 2u);
  EXPECT_GE(f.stream.readDeadlineCalls[0], before + milliseconds(180));
  EXPECT_LE(f.stream.readDeadlineCalls[0], after + milliseconds(180));
  EXPECT_EQ(f.stream.readDeadlineCalls[1], Deadline{});
  EXPECT_EQ(f.stream.readDeadline, Deadline{});

  for (Duration none : {Duration::zero(), Duration(-5)}) {
    Fixture g;
    g.stream.addRead("y");
    EXPECT_EQ(g.s.readByte(none).value, 'y');
    EXPECT_EQ(g.stream.readDeadlineCalls, (std::vector<Deadline>{Deadline{}, Deadline{}}));
  }
}

TEST(Session, ReadByteErrors) {
#ifdef _WIN32
  const Error sysTimeout = Error::system(10060, "timed out");  // WSAETIMEDOUT
#else
  const Error sysTimeout = Error::system(ETIMEDOUT, "timed out");
#endif
  const Error wrappedDeadline = wrap("poll", errDeadline());
  const Error sysOther = Error::system(EIO, "i/o error");
  struct Case {
    const char* name;
    Duration limit;
    Error readErr;
    Error::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"deadline with a limit", milliseconds(50), errDeadline(), Error::Kind::kDeadline,
       errDeadline().text()},
      {"wrapped deadline with a limit is kept", milliseconds(50), wrappedDeadline,
       Error::Kind::kDeadline, wrappedDeadline.text()},
      {"wrapped deadline without a limit becomes the plain one", Duration::zero(), wrappedDeadline,
       Error::Kind::kDeadline, errDeadline().text()},
      // The system's time-out is a dead connection, not our deadline.
      {"system time-out with a limit", milliseconds(50), sysTimeout, Error::Kind::kSystem,
       "timed out"},
      {"system time-out without a limit", Duration::zero(), sysTimeout, Error::Kind::kSystem,
       "timed out"},
      {"end of stream", milliseconds(50), errEOF(), Error::Kind::kEOF, errEOF().text()},
      {"wrapped end of stream", Duration::zero(), wrap("recv", errEOF()), Error::Kind::kEOF,
       "recv: EOF"},
      {"other system error", milliseconds(50), sysOther, Error::Kind::kSystem, "i/o error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stream.addRead("", {});                          // nothing and no error: read again
    f.stream.addRead(bytes({255, 251, 3}), errEOF());  // commands with an error: read again
    f.stream.addRead("", c.readErr);
    Result<std::uint8_t> r = f.s.readByte(c.limit);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.err.kind(), c.kind);
    EXPECT_EQ(r.err.text(), c.text);
    EXPECT_EQ(f.stream.reads, 3);
    ASSERT_EQ(f.stream.readDeadlineCalls.size(), 2u);
    EXPECT_EQ(f.stream.readDeadlineCalls[1], Deadline{});
  }
}

TEST(Session, BytesWithAnErrorAreASuccess) {
  Fixture f;
  f.stream.addRead("hi", Error::system(EIO, "i/o error"));
  Result<std::uint8_t> r = f.s.readByte(Duration::zero());
  EXPECT_EQ(r.value, 'h');
  EXPECT_TRUE(r.err.ok());
  Error last;
  EXPECT_EQ(drain(f.s, &last), "i");
  EXPECT_TRUE(is(last, errEOF()));  // the dropped error is not replayed
}

TEST(Session, ReadsTakeBlocksAndTheQueueIsBounded) {
  Fixture f;
  f.stream.addRead(std::string(5000, 'a'));
  f.stream.addRead(std::string(200, '\xff'));  // 100 escaped IACs: 100 data bytes
  EXPECT_EQ(f.s.readByte(Duration::zero()).value, 'a');
  EXPECT_EQ(f.s.queue().size(), 4095u);  // one read takes 4096 bytes
  EXPECT_EQ(drain(f.s).size(), 5099u);
  EXPECT_EQ(f.stream.reads, 4);  // 4096, 904, 200, and the end

  // While the queue is full, further keys are dropped, but not a space.
  Fixture g;
  g.stream.addRead(std::string(4090, 'a'));
  g.stream.addRead("bcdefghij");
  EXPECT_FALSE(g.s.pollSpace(milliseconds(16)).value);
  EXPECT_EQ(g.s.queue().size(), 4096u);
  g.stream.addRead(" k");
  EXPECT_TRUE(g.s.pollSpace(milliseconds(16)).value);
  EXPECT_EQ(g.s.queue().size(), 4096u);
  EXPECT_EQ(g.s.queue().back(), 'g');
}

TEST(Session, UnreadByteGoesToTheHead) {
  Fixture f;
  f.stream.addRead("abc");
  Result<std::uint8_t> r = f.s.readByte(Duration::zero());
  f.s.unreadByte(r.value);
  EXPECT_EQ(drain(f.s), "abc");
}

// readKey: bytes in, keys out, until the end of the stream.
TEST(Session, ReadKey) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<int> keys;
  };
  const Case cases[] = {
      {"plain bytes", {"a~", bytes({1, 200})}, {'a', '~', 1, 200}},
      {"backspace and delete", {bytes({8, 127})}, {8, 8}},
      {"CR LF", {"\r\n"}, {kKeyEnter, kKeyEnter}},
      {"NUL", {bytes({0})}, {0}},
      {"escaped IAC", {bytes({255, 255})}, {255}},
      {"cursor keys", {"\x1b[A\x1b[B\x1b[H\x1b[F"}, {kKeyUp, kKeyDown, kKeyHome, kKeyEnd}},
      {"SS3 cursor keys", {"\x1bOA\x1bOB\x1bOH\x1bOF"}, {kKeyUp, kKeyDown, kKeyHome, kKeyEnd}},
      {"page keys consume the tilde", {"\x1b[5~\x1b[6~z"}, {kKeyPageUp, kKeyPageDown, 'z'}},
      {"unknown final byte", {"\x1b[C"}, {0}},
      {"unknown sequence leaves the rest", {"\x1b[2~"}, {0, '~'}},
      {"ESC with another byte loses it", {"\x1bxy"}, {kKeyEscape, 'y'}},
      {"ESC ESC", {"\x1b\x1b[A"}, {kKeyEscape, '[', 'A'}},
      {"sequence split over reads", {"\x1b", "[", "A"}, {kKeyUp}},
      {"telnet inside a sequence", {bytes({27, 255, 253, 3, '[', 255, 241, 'B'})}, {kKeyDown}},
      {"lone ESC", {"\x1b"}, {kKeyEscape}},
      {"ESC [ cut off", {"\x1b["}, {kKeyEscape}},
      {"ESC O cut off", {"\x1bO"}, {kKeyEscape}},
      {"page up cut off before the tilde", {"\x1b[5"}, {kKeyPageUp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const std::string& r : c.reads) f.stream.addRead(r);
    std::vector<int> keys;
    for (;;) {
      Result<int> k = f.s.readKey();
      if (!k.err.ok()) {
        EXPECT_TRUE(is(k.err, errEOF()));
        EXPECT_EQ(k.value, 0);
        break;
      }
      keys.push_back(k.value);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(f.stream.readDeadline, Deadline{});
  }
}

// After ESC every failure, not only a time-out, ends in a key.
TEST(Session, ReadKeyAfterEscapeNeverFails) {
  const Error errs[] = {errEOF(), Error::system(EIO, "i/o error"), errDeadline()};
  for (const Error& e : errs) {
    for (const char* start : {"\x1b", "\x1b[", "\x1b[5"}) {
      SCOPED_TRACE(e.text() + " after " + ::testing::PrintToString(std::string(start)));
      Fixture f;
      f.stream.addRead(start);
      f.stream.addRead("", e);
      Result<int> k = f.s.readKey();
      EXPECT_TRUE(k.err.ok());
      EXPECT_EQ(k.value, std::string(start) == "\x1b[5" ? kKeyPageUp : kKeyEscape);
    }
  }
}

// The limits after ESC: 180 ms for the next two bytes, 80 ms for the tilde.
TEST(Session, ReadKeyLimits) {
  Fixture f;
  f.stream.addRead("\x1b");
  f.stream.addRead("[");
  f.stream.addRead("5");
  // The tilde never comes: the silent read meets the 80 ms deadline.
  Deadline before = Clock::now();
  Result<int> k = f.s.readKey();
  Deadline after = Clock::now();
  EXPECT_EQ(k.value, kKeyPageUp);
  const std::vector<Deadline>& calls = f.stream.readDeadlineCalls;
  ASSERT_EQ(calls.size(), 8u);
  const Duration limits[] = {Duration::zero(), milliseconds(180), milliseconds(180),
                             milliseconds(80)};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    if (limits[i] == Duration::zero()) {
      EXPECT_EQ(calls[2 * i], Deadline{});
    } else {
      EXPECT_GE(calls[2 * i], before + limits[i]);
      EXPECT_LE(calls[2 * i], after + limits[i]);
    }
    EXPECT_EQ(calls[2 * i + 1], Deadline{});
  }
}

TEST(Session, ReadKeyReturnsTheFirstReadError) {
  Fixture f;
  f.stream.addRead("", Error::system(EIO, "i/o error"));
  Result<int> k = f.s.readKey();
  EXPECT_EQ(k.value, 0);
  EXPECT_EQ(k.err.text(), "i/o error");
}

TEST(Session, PollSpace) {
  struct Case {
    const char* name;
    std::string read;
    Error readErr;
    bool pressed;
    Error::Kind kind;
    std::string queued;
  };
  const Case cases[] = {
      {"space is consumed", " x", {}, true, Error::Kind::kNone, "x"},
      {"other key stays queued", "x", {}, false, Error::Kind::kNone, "x"},
      {"space behind other keys is seen", "x\r y ", {}, true, Error::Kind::kNone, "x\ry "},
      {"time-out is no press", "", errDeadline(), false, Error::Kind::kNone, ""},
      {"wrapped time-out is no press", "", wrap("poll", errDeadline()), false, Error::Kind::kNone,
       ""},
      {"end of stream", "", errEOF(), false, Error::Kind::kEOF, ""},
      {"system error", "", Error::system(EIO, "i/o error"), false, Error::Kind::kSystem, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stream.addRead(c.read, c.readErr);
    Result<bool> p = f.s.pollSpace(milliseconds(16));
    EXPECT_EQ(p.value, c.pressed);
    EXPECT_EQ(p.err.kind(), c.kind);
    EXPECT_EQ(std::string(f.s.queue().begin(), f.s.queue().end()), c.queued);
  }
}

// A key queued before the space bar hides neither the space nor the stream:
// later polls read on, each until its limit, and the keys stay in order.
TEST(Session, PollSpaceBehindAnotherKeyIsSeen) {
  Fixture f;
  f.stream.addRead("x");
  f.stream.addSilence();
  f.stream.addRead(bytes({27, '[', 'A'}));
  f.stream.addSilence();
  f.stream.addRead("\r ");
  std::vector<bool> pressed;
  for (int i = 0; i < 3; ++i) {
    Result<bool> p = f.s.pollSpace(milliseconds(16));
    EXPECT_TRUE(p.err.ok());
    pressed.push_back(p.value);
  }
  EXPECT_EQ(pressed, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(f.stream.reads, 5);
  EXPECT_EQ(f.stream.readDeadlineCalls.size(), 6u);
  EXPECT_EQ(f.stream.readDeadline, Deadline{});
  EXPECT_EQ(drain(f.s), bytes({'x', 27, '[', 'A', '\r'}));
}

// 4 KiB of IAC NOP: one read's worth of telnet commands.
std::string nopBlock() {
  std::string s;
  for (int i = 0; i < 2048; ++i) s += "\xff\xf1";
  return s;
}

// A caller who sends telnet commands without pause (or keys other than the
// space bar) holds no wait past its limit: the one deadline of the call is
// looked at after every read, whatever it brought.
TEST(Session, FloodsEndTheWaitAtItsLimit) {
  const std::string nops = nopBlock();
  struct Case {
    const char* name;
    std::string flood;
    bool poll;  // pollSpace, else readByte with a limit
  };
  const Case cases[] = {
      {"commands, poll", nops, true},
      {"commands, read", nops, false},
      {"keys, poll", std::string(4096, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The flood goes on for 5 s; a wait that ended before then saw its limit.
    const Deadline floodEnd = Clock::now() + std::chrono::seconds(5);
    f.stream.onCall = [&] {
      if (f.stream.pending() == 0 && Clock::now() < floodEnd) f.stream.addRead(c.flood);
    };
    Error err;
    if (c.poll) {
      Result<bool> p = f.s.pollSpace(milliseconds(20));
      EXPECT_FALSE(p.value);
      err = p.err;
    } else {
      Result<std::uint8_t> r = f.s.readByte(milliseconds(20));
      EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();
    }
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_LT(Clock::now(), floodEnd);
    EXPECT_LE(f.s.queue().size(), 4096u);
  }
}

// A caller who sends without pause is read a few blocks at a time with rests
// between, so that flow control slows them rather than the door reading all
// they send; a space among their bytes is still found.
TEST(Session, FloodsAreReadWithRests) {
  const std::string nops = nopBlock();
  struct Case {
    const char* name;
    bool poll;  // pollSpace, else readByte with a limit
  };
  for (const Case& c : {Case{"poll", true}, Case{"read", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Deadline floodEnd = Clock::now() + std::chrono::seconds(5);
    f.stream.onCall = [&] {
      if (f.stream.pending() == 0 && Clock::now() < floodEnd) f.stream.addRead(nops);
    };
    // 160 ms: ten rests of 16 ms at most, each after two 4 KiB reads. Read
    // without rests, the flood takes thousands of reads in that time.
    if (c.poll) {
      EXPECT_FALSE(f.s.pollSpace(milliseconds(160)).value);
    } else {
      EXPECT_TRUE(is(f.s.readByte(milliseconds(160)).err, errDeadline()));
    }
    EXPECT_GT(f.stream.reads, 2);
    EXPECT_LE(f.stream.reads, 40);
  }

  // The space behind the flood ends playback.
  Fixture f;
  for (int i = 0; i < 8; ++i) f.stream.addRead(nops);
  f.stream.addRead(" ");
  bool pressed = false;
  for (int i = 0; i < 20 && !pressed; ++i) pressed = f.s.pollSpace(milliseconds(16)).value;
  EXPECT_TRUE(pressed);
}

// The start time of each read of a scripted stream.
struct TimedStream : ScriptedStream {
  std::vector<Clock::time_point> readTimes;
  IoResult read(ByteBuffer buf) override {
    readTimes.push_back(Clock::now());
    return ScriptedStream::read(buf);
  }
  // How many reads came at least a rest after the one before.
  int rested() const {
    int n = 0;
    for (std::size_t i = 1; i < readTimes.size(); ++i)
      n += readTimes[i] - readTimes[i - 1] >= milliseconds(16) ? 1 : 0;
    return n;
  }
};

// A flood of requests is answered in full, one write a read, and the
// answers count towards the rest: 2046 bytes of DO ECHO and their 2046
// bytes of answers make a rest after every third read (after every fifth,
// if only the bytes read counted).
TEST(Session, RequestFloodsAreAnsweredOneWriteARead) {
  TimedStream stream;
  Session s(stream, false);
  stream.writes.clear();
  std::string block;
  for (int i = 0; i < 682; ++i) block += "\xff\xfd\x01";
  for (int i = 0; i < 10; ++i) stream.addRead(block);
  EXPECT_TRUE(is(s.readByte(milliseconds(2000)).err, errDeadline()));
  ASSERT_EQ(stream.reads, 11);  // the ten blocks, then silence
  ASSERT_EQ(stream.writes.size(), 10u);
  std::string answers;
  for (int i = 0; i < 682; ++i) answers += "\xff\xfb\x01";
  for (const std::string& w : stream.writes) EXPECT_EQ(w, answers);
  EXPECT_GE(stream.rested(), 3);
}

// A read that brings nothing and no error (the stream busy with its own
// traffic: WebSocket pings, empty messages) counts as a flood: the next read
// comes after a rest.
TEST(Session, ReadsThatBringNothingAreRested) {
  TimedStream stream;
  Session s(stream, false);
  for (int i = 0; i < 5; ++i) stream.addRead("");
  stream.addRead("x");
  Result<std::uint8_t> r = s.readByte(milliseconds(2000));
  EXPECT_EQ(r.value, 'x');
  ASSERT_EQ(stream.reads, 6);
  EXPECT_EQ(stream.rested(), 5);
}

}  // namespace
}  // namespace kromlet
