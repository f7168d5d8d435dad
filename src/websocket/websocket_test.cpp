#include "websocket/websocket.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/scripted_stream_testing.h"
#include "websocket/ws_handshake.h"
#include "websocket/ws_testing.h"

namespace kromlet {
namespace {

using namespace std::chrono_literals;
using testing::ClientFrame;
using testing::pattern;
using testing::readClientFrames;
using testing::browserFrame;
using testing::ScriptedStream;
using testing::serverFrame;

// A scripted server: answers the handshake request it is written with the
// accept value that belongs to its key.
class AnsweringStream : public ScriptedStream {
 public:
  // Given the accept value, scripts the answer; by default a good one.
  std::function<void(AnsweringStream&, const std::string&)> answer = [](AnsweringStream& s,
                                                                        const std::string& accept) {
    s.addRead(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept + "\r\n\r\n");
  };

  IoResult write(ByteView data) override {
    const bool first = writes.empty();
    IoResult r = ScriptedStream::write(data);
    if (first) {
      const std::string req(asText(data));
      const std::string name = "Sec-WebSocket-Key: ";
      const std::size_t at = req.find(name) + name.size();
      Result<std::string> accept = acceptValue(req.substr(at, req.find("\r\n", at) - at));
      answer(*this, accept.value);
    }
    return r;
  }
};

struct Handshake {
  AnsweringStream* stream;  // owned by the WebSocket, or gone after a failure
  Result<WebSocket> ws;
};

Handshake handshake(
    const std::string& url,
    const std::function<void(AnsweringStream&)>& setup = [](AnsweringStream&) {}) {
  auto s = std::make_unique<AnsweringStream>();
  AnsweringStream* raw = s.get();
  setup(*raw);
  Handshake h{raw, websocketOverConn(std::move(s), url)};
  return h;
}

// Is t within [from + d, to + d]?
bool within(Deadline t, Deadline from, Deadline to, Duration d) {
  return t >= from + d && t <= to + d;
}

TEST(WebsocketOverConn, RequestAndDeadlines) {
  const Deadline before = Clock::now();
  auto s = std::make_unique<AnsweringStream>();
  AnsweringStream* raw = s.get();
  Result<WebSocket> ws = websocketOverConn(std::move(s), "//example.com:81/path?q");
  const Deadline after = Clock::now();
  ASSERT_TRUE(ws.err.ok()) << ws.err.text();
  ASSERT_EQ(raw->writes.size(), 1u);
  const std::string& req = raw->writes[0];
  EXPECT_EQ(req.rfind("GET /path?q HTTP/1.1\r\nHost: example.com:81\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nSec-WebSocket-Protocol: binary\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nUser-Agent: kromlet/elebbs\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  // The combined setter: 8 s ahead, then cleared.
  ASSERT_EQ(raw->deadlineCalls.size(), 2u);
  EXPECT_TRUE(within(raw->deadlineCalls[0], before, after, 8s));
  EXPECT_EQ(raw->deadlineCalls[1], Deadline{});
  EXPECT_EQ(raw->readDeadline, Deadline{});
  EXPECT_EQ(raw->closes, 0);
  EXPECT_EQ(ws.value.early, "");
}

TEST(WebsocketOverConn, KeysDiffer) {
  Handshake a = handshake("ws://h/");
  Handshake b = handshake("ws://h/");
  ASSERT_TRUE(a.ws.err.ok() && b.ws.err.ok());
  EXPECT_NE(a.stream->writes[0], b.stream->writes[0]);
}

TEST(WebsocketOverConn, FirstFramesAfterTheAnswerAreKept) {
  Handshake h = handshake("ws://h/", [](AnsweringStream& s) {
    s.answer = [](AnsweringStream& s, const std::string& accept) {
      s.addRead(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
          accept + "\r\n\r\n" + serverFrame(0x82, "hi") + serverFrame(0x82, "there").substr(0, 3));
      s.addRead(serverFrame(0x82, "there").substr(3));
    };
  });
  ASSERT_TRUE(h.ws.err.ok()) << h.ws.err.text();
  EXPECT_EQ(h.ws.value.early, serverFrame(0x82, "hi") + serverFrame(0x82, "there").substr(0, 3));
  std::unique_ptr<WSConn> c = newWSConn(std::move(h.ws.value));
  std::uint8_t buf[64];
  IoResult r = c->read(ByteBuffer(buf, sizeof buf));
  EXPECT_EQ(asText(ByteView(buf, r.n)), "hi");
  // Data is handed on as it arrives: "t" came with the answer.
  r = c->read(ByteBuffer(buf, sizeof buf));
  EXPECT_EQ(asText(ByteView(buf, r.n)), "t");
  r = c->read(ByteBuffer(buf, sizeof buf));
  EXPECT_EQ(asText(ByteView(buf, r.n)), "here");
}

// A stream that counts its graceful closes and its destruction in counters
// the test keeps, since a failed handshake destroys the stream.
class CountingStream : public AnsweringStream {
 public:
  CountingStream(int& closes, int& destroyed, std::string& written)
      : closes_(closes), destroyed_(destroyed), written_(written) {}
  ~CountingStream() override {
    ++destroyed_;
    written_ = written;
  }
  Error close() override {
    ++closes_;
    return {};
  }

 private:
  int& closes_;
  int& destroyed_;
  std::string& written_;
};

struct Failure {
  Error err;
  int closes = 0;
  int destroyed = 0;
  std::string written;
};

Failure failHandshake(
    const std::string& url,
    const std::function<void(CountingStream&)>& setup = [](CountingStream&) {}) {
  Failure f;
  auto s = std::make_unique<CountingStream>(f.closes, f.destroyed, f.written);
  setup(*s);
  Result<WebSocket> ws = websocketOverConn(std::move(s), url);
  f.err = ws.err;
  EXPECT_EQ(ws.value.conn, nullptr);
  return f;
}

TEST(WebsocketOverConn, Failures) {
  struct Case {
    std::string name;
    std::string url;
    std::function<void(CountingStream&)> setup;
    std::string error;
    bool timeout = false;
    bool wroteRequest = false;
  };
  auto answerWith = [](const std::string& text) {
    return [text](CountingStream& s) {
      s.answer = [text](AnsweringStream& a, const std::string&) { a.addRead(text); };
    };
  };
  auto none = [](CountingStream&) {};
  const Case cases[] = {
      {"bad URL", "ws://a b/", none,
       R"(websocket url: parse "ws://a b/": invalid character " " in host name)"},
      {"bad scheme", "http://h/", none,
       R"(bad scheme in websocket URL "http://h/" (want "ws" or "wss"))"},
      {"no host", "ws:///x", none, R"(websocket URL "ws:///x" has no host)"},
      {"no host at all", "/x", none, R"(websocket URL "ws:/x" has no host)"},
      {"user name", "ws://u:p@h/", none,
       R"(websocket URL "ws://u:p@h/" may not hold a user name or password)"},
      {"deadline cannot be set", "ws://h/",
       [](CountingStream& s) { s.deadlineErr = Error::message("no deadlines here"); },
       "setting the handshake deadline: no deadlines here"},
      {"no answer", "ws://h/", answerWith(""), "reading the handshake answer: i/o timeout", true,
       true},
      {"non-101", "ws://h/", answerWith("HTTP/1.1 404 Not Found\r\n\r\n"),
       R"(the server answered "HTTP/1.1 404 Not Found", not 101 Switching Protocols)", false, true},
      {"hang-up mid-answer", "ws://h/",
       [](CountingStream& s) {
         s.answer = [](AnsweringStream& a, const std::string&) {
           a.addRead("HTTP/1.1 101 Swi", errEOF());
         };
       },
       "reading the handshake answer: EOF", false, true},
      {"bad accept", "ws://h/",
       answerWith("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                  "Sec-WebSocket-Accept: nope\r\n\r\n"),
       "", false, true},
      {"not TLS", "wss://h/", answerWith("HTTP/1.1 404 Not Found\r\n\r\n"), "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Failure f = failHandshake(c.url, c.setup);
    if (!c.error.empty()) {
      EXPECT_EQ(f.err.text(), c.error);
    }
    EXPECT_FALSE(f.err.ok());
    EXPECT_EQ(isTimeout(f.err), c.timeout);
    // The handed connection goes at once, without the graceful close's wait.
    EXPECT_EQ(f.closes, 0);
    EXPECT_EQ(f.destroyed, 1);
    EXPECT_EQ(!f.written.empty(), c.wroteRequest);
  }
}

// A WSConn over a scripted stream, with the stream kept for inspection.
struct Link {
  ScriptedStream* s;
  std::unique_ptr<WSConn> c;
  explicit Link(std::string early = "") {
    auto stream = std::make_unique<ScriptedStream>();
    s = stream.get();
    c = newWSConn(WebSocket{std::move(stream), std::move(early)});
  }
  // One read with a buffer of n bytes.
  Result<std::string> read(std::size_t n = 64) {
    std::string buf(n, '\0');
    IoResult r = c->read(ByteBuffer(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
    buf.resize(r.n);
    return {buf, r.err};
  }
  // Reads until n bytes came or a read fails.
  Result<std::string> readAll(std::size_t n) {
    std::string all;
    while (all.size() < n) {
      Result<std::string> r = read(std::min<std::size_t>(65536, n - all.size()));
      if (!r.err.ok()) return {all, r.err};
      EXPECT_FALSE(r.value.empty());
      all += r.value;
    }
    return {all, {}};
  }
  std::vector<ClientFrame> frames() {
    std::string error;
    std::vector<ClientFrame> f = readClientFrames(s->written, &error);
    EXPECT_EQ(error, "");
    for (const ClientFrame& x : f) EXPECT_TRUE(x.masked);
    return f;
  }
};

TEST(WSConn, MessagesJoinIntoOneStream) {
  Link l;
  l.s->addRead(serverFrame(0x82, "ab") + serverFrame(0x82, "cd"));
  EXPECT_EQ(l.read().value, "ab");
  EXPECT_EQ(l.read().value, "cd");

  const std::string hundred = pattern(100);
  l.s->addRead(serverFrame(0x82, hundred));
  EXPECT_EQ(l.read().value, hundred.substr(0, 64));
  EXPECT_EQ(l.read().value, hundred.substr(64));

  // An empty message is skipped; text is delivered like binary, unchecked.
  l.s->addRead(serverFrame(0x82, "x") + serverFrame(0x82, "") + serverFrame(0x81, "y\xff\xfe"));
  EXPECT_EQ(l.read().value, "x");
  EXPECT_EQ(l.read().value, "y\xff\xfe");
  EXPECT_TRUE(l.frames().empty());  // nothing written
}

TEST(WSConn, EverySplitOfFragmentsAndPings) {
  const std::string in = serverFrame(0x01, "Hel") + serverFrame(0x89, "p1") +
                         serverFrame(0x00, "lo, ") + serverFrame(0x8a, "") +
                         serverFrame(0x80, "world") + serverFrame(0x82, pattern(300));
  const std::string want = "Hello, world" + pattern(300);
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    Link l;
    l.s->addRead(in.substr(0, cut));
    l.s->addRead(in.substr(cut));
    Result<std::string> r = l.readAll(want.size());
    ASSERT_TRUE(r.err.ok()) << cut << " " << r.err.text();
    ASSERT_EQ(r.value, want) << cut;
    std::vector<ClientFrame> f = l.frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].first, 0x8a);  // the ping answered with a pong
    EXPECT_EQ(f[0].payload, "p1");
  }
  Link l;  // byte by byte
  for (char b : in) l.s->addRead(std::string(1, b));
  EXPECT_EQ(l.readAll(want.size()).value, want);
}

TEST(WSConn, PingAnsweredWithSamePayload) {
  Link l;
  const std::string payload = pattern(125);
  l.s->addRead(serverFrame(0x89, payload) + serverFrame(0x89, "") + serverFrame(0x82, "d"));
  const Deadline before = Clock::now();
  EXPECT_EQ(l.read().value, "d");
  std::vector<ClientFrame> f = l.frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].first, 0x8a);
  EXPECT_EQ(f[0].payload, payload);
  EXPECT_EQ(f[1].first, 0x8a);
  EXPECT_EQ(f[1].payload, "");
  ASSERT_EQ(l.s->writeDeadlineCalls.size(), 2u);
  EXPECT_TRUE(within(l.s->writeDeadlineCalls[0], before, Clock::now(), 1s));
}

// Pings, pongs and empty messages without data in between give the read
// back with nothing after 16 of them, each ping answered: its reader rests
// such a peer as it rests one who floods bytes.
TEST(WSConn, FloodsOfControlFramesAndEmptyMessagesReturnEmpty) {
  struct Case {
    const char* name;
    std::string frame;
    int pongs;  // for 16 frames
  };
  const Case cases[] = {
      {"pings", serverFrame(0x89, "p"), 16},
      {"pongs", serverFrame(0x8a, ""), 0},
      {"empty messages", serverFrame(0x82, ""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    std::string flood;
    for (int i = 0; i < 40; ++i) flood += c.frame;
    l.s->addRead(flood + serverFrame(0x82, "d"));
    for (int i = 0; i < 2; ++i) {
      Result<std::string> r = l.read();
      EXPECT_TRUE(r.err.ok()) << r.err.text();
      EXPECT_EQ(r.value, "");
      EXPECT_EQ(l.frames().size(), static_cast<std::size_t>(c.pongs * (i + 1)));
    }
    EXPECT_EQ(l.read().value, "d");  // the other 8, then the data
    EXPECT_EQ(l.frames().size(), c.pongs * 40u / 16u);
    EXPECT_EQ(l.s->reads, 1);
  }
}

TEST(WSConn, PongMovesTheReadDeadline) {
  Link l;
  l.s->addRead(serverFrame(0x8a, "whatever") + serverFrame(0x82, "a"));
  const Deadline before = Clock::now();
  EXPECT_EQ(l.read().value, "a");
  const Deadline after = Clock::now();
  ASSERT_EQ(l.s->readDeadlineCalls.size(), 1u);
  EXPECT_TRUE(within(l.s->readDeadlineCalls[0], before, after, 900s));
  EXPECT_TRUE(within(l.s->readDeadline, before, after, 900s));
  // Each pong moves it again.
  l.s->addRead(serverFrame(0x8a, ""));
  l.s->addRead(serverFrame(0x82, "b"));
  EXPECT_EQ(l.read().value, "b");
  ASSERT_EQ(l.s->readDeadlineCalls.size(), 2u);
  EXPECT_GE(l.s->readDeadlineCalls[1], l.s->readDeadlineCalls[0]);
}

TEST(WSConn, NoPongNoReadDeadline) {
  Link l;
  l.s->addRead(serverFrame(0x82, "a"));
  EXPECT_EQ(l.read().value, "a");
  EXPECT_TRUE(l.s->readDeadlineCalls.empty());
}

TEST(WSConn, PongDeadlinePassingEndsTheLink) {
  Link l;
  l.s->addRead(serverFrame(0x8a, ""));
  l.s->addSilence();  // the scripted stream's deadline (now + 900 s) has passed
  l.s->addRead(serverFrame(0x82, "late"));
  Result<std::string> r = l.read();
  EXPECT_TRUE(is(r.err, errDeadline()));
  EXPECT_EQ(r.value, "");
  r = l.read();
  EXPECT_TRUE(is(r.err, errDeadline()));  // for good: the late message is not read
  EXPECT_EQ(l.s->pending(), 1u);

  // The same when the caller's own deadline lies beyond the pong deadline.
  Link m;
  m.s->addRead(serverFrame(0x8a, ""));
  m.s->addSilence();
  m.s->addRead(serverFrame(0x82, "late"));
  ASSERT_TRUE(m.c->setReadDeadline(Clock::now() + 1000s).ok());
  EXPECT_TRUE(is(m.read().err, errDeadline()));
  EXPECT_TRUE(is(m.read().err, errDeadline()));
  EXPECT_EQ(m.s->pending(), 1u);
}

TEST(WSConn, ReadDeadlineLeavesTheLinkWhole) {
  Link l;
  const std::string frame = serverFrame(0x82, pattern(200));
  l.s->addRead(frame.substr(0, 50));
  l.s->addSilence();
  l.s->addSilence();
  l.s->addRead(frame.substr(50, 100));
  l.s->addSilence();
  l.s->addRead(frame.substr(150));
  const Deadline dl = Clock::now() + 50ms;
  ASSERT_TRUE(l.c->setReadDeadline(dl).ok());
  // The first 46 payload bytes come at once (a frame's data is handed on as
  // it arrives); then the deadline, twice.
  EXPECT_EQ(l.read(256).value, pattern(200).substr(0, 46));
  Result<std::string> r = l.read();
  EXPECT_TRUE(is(r.err, errDeadline()));
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(l.s->readDeadline, dl);  // the caller's deadline went beneath
  EXPECT_TRUE(is(l.read().err, errDeadline()));
  std::string rest;
  while (rest.size() < 154) {
    r = l.read(256);
    if (!r.err.ok()) {
      EXPECT_TRUE(is(r.err, errDeadline()));
      continue;
    }
    rest += r.value;
  }
  EXPECT_EQ(rest, pattern(200).substr(46));
  // Cleared: a silent stream is now the end of the stream.
  ASSERT_TRUE(l.c->setReadDeadline(Deadline{}).ok());
  EXPECT_TRUE(is(l.read().err, errEOF()));
}

TEST(WSConn, HalfHeaderStaysBufferedOverADeadline) {
  const std::string frame = serverFrame(0x82, pattern(70000));
  for (std::size_t cut : {1u, 2u, 5u, 9u}) {
    Link l;
    l.s->addRead(frame.substr(0, cut));
    l.s->addSilence();
    l.s->addRead(frame.substr(cut));
    ASSERT_TRUE(l.c->setReadDeadline(Clock::now() + 1s).ok());
    EXPECT_TRUE(is(l.read().err, errDeadline())) << cut;
    EXPECT_EQ(l.readAll(70000).value, pattern(70000)) << cut;
  }
}

TEST(WSConn, CallerDeadlineBeforePongDeadline) {
  Link l;
  l.s->addRead(serverFrame(0x8a, ""));
  l.s->addSilence();
  l.s->addRead(serverFrame(0x82, "on"));
  ASSERT_TRUE(l.c->setReadDeadline(Clock::now() + 1s).ok());
  EXPECT_TRUE(is(l.read().err, errDeadline()));
  EXPECT_EQ(l.read().value, "on");  // the link is whole
}

TEST(WSConn, ReadLimit) {
  Link l;
  const std::string big = pattern(1048576);
  l.s->addRead(serverFrame(0x82, big));
  EXPECT_EQ(l.readAll(big.size()).value, big);
  // One byte more, in two fragments: refused at the second header.
  l.s->addRead(serverFrame(0x02, big) + serverFrame(0x80, "x"));
  l.s->addRead(serverFrame(0x82, "never"));
  Result<std::string> r = l.readAll(big.size());
  EXPECT_EQ(r.value, big);
  r = l.read();
  EXPECT_EQ(r.err.text(), "websocket: read limit exceeded: a message of more than 1048576 bytes");
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(l.read().err.text(), r.err.text());
  std::vector<ClientFrame> f = l.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].first, 0x88);
  EXPECT_EQ(f[0].payload, "\x03\xf1");  // 1009
}

TEST(WSConn, OversizeHeaderRefusedAtOnce) {
  Link l;
  // Only the header of a 1,048,577-byte message arrives.
  l.s->addRead(serverFrame(0x82, std::string(1048577, 'x')).substr(0, 10));
  Result<std::string> r = l.read();
  EXPECT_EQ(r.err.text(), "websocket: read limit exceeded: a message of more than 1048576 bytes");
  std::vector<ClientFrame> f = l.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload, "\x03\xf1");
}

TEST(WSConn, ProtocolErrorsCloseWith1002) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x82\x81\x01\x02\x03\x04x", "websocket: masked frame from the server"},
      {std::string("\x80\x00", 2), "websocket: continuation frame without a message to continue"},
      {std::string("\x83\x00", 2), "websocket: unknown opcode 3"},
  };
  for (const auto& [in, error] : cases) {
    Link l;
    l.s->addRead(serverFrame(0x82, "ok") + in);
    EXPECT_EQ(l.read().value, "ok");
    EXPECT_EQ(l.read().err.text(), error);
    std::vector<ClientFrame> f = l.frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].first, 0x88);
    EXPECT_EQ(f[0].payload, "\x03\xea");  // 1002
  }
}

TEST(WSConn, PeerCloseIsAnswered) {
  Link l;
  l.s->addRead(serverFrame(0x82, "last") +
               serverFrame(0x88,
                           "\x03\xe8"
                           "bye") +
               serverFrame(0x82, "after"));
  EXPECT_EQ(l.read().value, "last");
  Result<std::string> r = l.read();
  EXPECT_EQ(r.err.text(), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(l.read().err.text(), r.err.text());
  std::vector<ClientFrame> f = l.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].first, 0x88);
  EXPECT_EQ(f[0].payload, "\x03\xe8");
  // Writing after the close frame fails; close sends no second one.
  EXPECT_EQ(l.c->write(asBytes("x")).err.text(), "websocket: close sent");
  EXPECT_TRUE(l.c->close().ok());
  EXPECT_EQ(l.frames().size(), 1u);
  EXPECT_EQ(l.s->closes, 1);
}

TEST(WSConn, PeerCloseWithoutStatus) {
  Link l;
  l.s->addRead(serverFrame(0x88, ""));
  EXPECT_EQ(l.read().err.text(), "websocket: close 1005 (no status)");
  std::vector<ClientFrame> f = l.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload, "");
}

TEST(WSConn, EndOfStream) {
  Link l;
  l.s->addRead(serverFrame(0x82, "abc").substr(0, 3), errEOF());
  Result<std::string> r = l.read();
  EXPECT_EQ(r.value, "a");
  r = l.read();
  EXPECT_TRUE(is(r.err, errEOF()));
  EXPECT_TRUE(is(l.read().err, errEOF()));
}

TEST(WSConn, WriteIsOneBinaryMessage) {
  Link l;
  const Deadline before = Clock::now();
  IoResult w = l.c->write(asBytes("hello"));
  EXPECT_EQ(w.n, 5u);
  EXPECT_TRUE(w.err.ok());
  ASSERT_EQ(l.s->writeDeadlineCalls.size(), 1u);
  EXPECT_TRUE(within(l.s->writeDeadlineCalls[0], before, Clock::now(), 30s));
  w = l.c->write(ByteView());
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err.ok());
  std::vector<ClientFrame> f = l.frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].first, 0x82);
  EXPECT_EQ(f[0].payload, "hello");
  EXPECT_EQ(f[1].first, 0x82);
  EXPECT_EQ(f[1].payload, "");
  EXPECT_EQ(l.s->writes[1].size(), 6u);  // 0x82 0x80 and the key
  EXPECT_NE(f[0].key, f[1].key);         // a fresh key each time (equal 1 time in 2^32)
}

TEST(WSConn, LargeWriteIsOneFrame) {
  Link l;
  const std::string big = pattern(3 * 1048576 + 5);
  EXPECT_EQ(l.c->write(asBytes(big)).n, big.size());
  EXPECT_GT(l.s->writes.size(), 1u);  // written in parts
  std::vector<ClientFrame> f = l.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].first, 0x82);
  EXPECT_EQ(f[0].payload, big);
}

TEST(WSConn, WriteFailingPartwayBreaksWriting) {
  Link l;
  l.s->failWrite(0, Error::system(32, "broken pipe"), 3);
  IoResult w = l.c->write(asBytes("hello"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.text(), "broken pipe");
  EXPECT_EQ(l.c->write(asBytes("again")).err.text(), "broken pipe");
  EXPECT_EQ(l.s->writes.size(), 1u);
  // close sends no close frame into the broken stream, and still closes.
  EXPECT_TRUE(l.c->close().ok());
  EXPECT_EQ(l.s->writes.size(), 1u);
  EXPECT_EQ(l.s->closes, 1);
}

TEST(WSConn, WriteFailingCleanlyKeepsWriting) {
  Link l;
  l.s->failWrite(0, errDeadline(), 0);
  EXPECT_TRUE(is(l.c->write(asBytes("hello")).err, errDeadline()));
  EXPECT_EQ(l.c->write(asBytes("again")).n, 5u);
}

TEST(WSConn, CloseSendsTheCloseFrameThenCloses) {
  Link l;
  const Deadline before = Clock::now();
  EXPECT_TRUE(l.c->close().ok());
  ASSERT_EQ(l.s->writes.size(), 1u);
  ASSERT_EQ(l.s->writes[0].size(), 8u);
  EXPECT_EQ(l.s->writes[0].substr(0, 2), "\x88\x82");
  std::vector<ClientFrame> f = l.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload, "\x03\xe8");
  ASSERT_EQ(l.s->writeDeadlineCalls.size(), 1u);
  EXPECT_TRUE(within(l.s->writeDeadlineCalls[0], before, Clock::now(), 2s));
  EXPECT_EQ(l.s->closes, 1);
  // Only what has arrived is looked at; the peer's close is not awaited.
  EXPECT_EQ(l.s->reads, 1);
  ASSERT_EQ(l.s->readDeadlineCalls.size(), 1u);
  EXPECT_LE(l.s->readDeadlineCalls[0], Clock::now());
  // A second close does nothing; reads and writes fail.
  EXPECT_TRUE(l.c->close().ok());
  EXPECT_EQ(l.s->writes.size(), 1u);
  EXPECT_EQ(l.s->closes, 1);
  EXPECT_EQ(l.read().err.text(), "websocket: use of closed connection");
  EXPECT_EQ(l.c->write(asBytes("x")).err.text(), "websocket: use of closed connection");
}

// A ping between the fragments of a message is answered even when the reader
// stopped at the first fragment (the key it waited for): the close answers
// the pings that have arrived, in the buffer or on the connection, before
// its own close frame, and then nothing more.
TEST(WSConn, PingsBetweenFragmentsAnsweredBeforeTheClose) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // after the first fragment
  };
  const std::string ping1 = serverFrame(0x89, "p1");
  const std::string ping2 = serverFrame(0x89, "p2");
  const std::string rest = serverFrame(0x80, "yz");
  const Case cases[] = {
      {"in the same read", {}},
      {"arrived since", {ping1 + ping2 + rest}},
      {"arrived in parts", {ping1.substr(0, 3), ping1.substr(3) + ping2, rest + ping1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    const std::string first = serverFrame(0x02, "x");
    l.s->addRead(c.reads.empty() ? first + ping1 + ping2 + rest : first);
    for (const std::string& r : c.reads) l.s->addRead(r);
    EXPECT_EQ(l.read().value, "x");
    EXPECT_TRUE(l.c->close().ok());
    std::vector<std::pair<int, std::string>> sent;
    for (const ClientFrame& x : l.frames()) sent.emplace_back(x.first, x.payload);
    std::vector<std::pair<int, std::string>> want = {{0x8a, "p1"}, {0x8a, "p2"}};
    if (c.reads.size() == 3) want.emplace_back(0x8a, "p1");  // the ping after the message
    want.emplace_back(0x88, "\x03\xe8");
    EXPECT_EQ(sent, want);
    EXPECT_EQ(l.read().err.text(), "websocket: use of closed connection");
  }
}

TEST(WSConn, CloseFrameFailureIgnored) {
  Link l;
  l.s->failWrite(0, Error::system(32, "broken pipe"));
  EXPECT_TRUE(l.c->close().ok());
  EXPECT_EQ(l.s->closes, 1);
}

TEST(WSConn, OffersAReadDeadlineAndNoAddresses) {
  Link l;
  Reader* r = l.c.get();
  EXPECT_NE(dynamic_cast<ReadDeadliner*>(r), nullptr);
  EXPECT_EQ(dynamic_cast<Conn*>(r), nullptr);
  EXPECT_NE(dynamic_cast<Closer*>(r), nullptr);
}


// The server's side over a scripted stream that can also watch for the
// peer's end: it reports the hang-up at once when told, else sleeps to the
// end of the wait.
class WatchedStream : public ScriptedStream, public HangUpWatcher {
 public:
  bool awaitHangUp(Deadline until) override {
    ++watches;
    if (hangUp) return true;
    std::this_thread::sleep_until(until);
    return false;
  }
  bool hangUp = false;
  int watches = 0;
};

struct ServerLink {
  WatchedStream* s;
  std::unique_ptr<WSConn> c;
  explicit ServerLink(const WSServerBounds& bounds = {}) {
    auto stream = std::make_unique<WatchedStream>();
    s = stream.get();
    c = newWSServerConn(std::move(stream), bounds);
  }
  Result<std::string> read(std::size_t n = 64) {
    std::string buf(n, '\0');
    IoResult r = c->read(ByteBuffer(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
    buf.resize(r.n);
    return {buf, r.err};
  }
  // Reads until a read fails: all the data, and the error.
  Result<std::string> readToError() {
    std::string all;
    for (;;) {
      Result<std::string> r = read(4096);
      all += r.value;
      if (!r.err.ok()) return {all, r.err};
    }
  }
  // What the server wrote: every frame unmasked and whole.
  std::vector<std::pair<int, std::string>> sent() {
    std::string error;
    std::vector<std::pair<int, std::string>> out;
    for (const ClientFrame& f : readClientFrames(s->written, &error)) {
      EXPECT_FALSE(f.masked);
      out.emplace_back(f.first, f.payload);
    }
    EXPECT_EQ(error, "");
    return out;
  }
};

using Sent = std::vector<std::pair<int, std::string>>;

TEST(WSConnServer, ReadsMaskedFramesAndWritesUnmasked) {
  const std::string in = browserFrame(0x01, "Hel") + browserFrame(0x89, "p1") +
                         browserFrame(0x80, "lo") + browserFrame(0x82, pattern(300)) +
                         browserFrame(0x81, " ") + browserFrame(0x82, "");
  const std::string want = "Hello" + pattern(300) + " ";
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{9},
                          in.size() / 2, in.size() - 1}) {
    SCOPED_TRACE(cut);
    ServerLink l;
    l.s->addRead(in.substr(0, cut));
    l.s->addRead(in.substr(cut));
    l.s->addRead("", errEOF());
    Result<std::string> r = l.readToError();
    EXPECT_EQ(r.value, want);
    EXPECT_TRUE(is(r.err, errEOF())) << r.err.text();
    EXPECT_EQ(l.sent(), (Sent{{0x8a, "p1"}}));
  }
  ServerLink l;
  EXPECT_EQ(l.c->write(asBytes("art")).n, 3u);
  EXPECT_EQ(l.c->write(asBytes(pattern(70000))).n, 70000u);
  EXPECT_EQ(l.s->writes[0], "\x82\x03" "art");
  EXPECT_EQ(l.sent(), (Sent{{0x82, "art"}, {0x82, pattern(70000)}}));
}

// Bad frames from a browser close the link with their status; the server
// then awaits nothing more.
TEST(WSConnServer, RefusalsClose) {
  struct Case {
    std::string name;
    std::string in;
    std::uint16_t status;
    std::string error;
    std::string before = "";
  };
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += browserFrame(i == 0 ? 0x01 : 0x00, "k");
  const Case cases[] = {
      {"unmasked", "\x82\x01" "a", 1002, "websocket: unmasked frame from the client"},
      {"unmasked after data", browserFrame(0x82, "ok") + "\x81\x01" "a", 1002,
       "websocket: unmasked frame from the client", "ok"},
      {"a message over 4 KiB", browserFrame(0x82, pattern(4097)), 1009,
       "websocket: read limit exceeded: a message of more than 4096 bytes"},
      {"4 KiB and one more byte in two frames",
       browserFrame(0x02, pattern(4096)) + browserFrame(0x80, "x"), 1009,
       "websocket: read limit exceeded: a message of more than 4096 bytes", pattern(4096)},
      {"17 frames", seventeen, 1009, "websocket: a message of more than 16 frames",
       std::string(16, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLink l;
    l.s->addRead(c.in);
    Result<std::string> r = l.readToError();
    EXPECT_EQ(r.value, c.before);
    EXPECT_EQ(r.err.text(), c.error);
    EXPECT_EQ(l.c->closeStatusSent(), c.status);
    const int readsBefore = l.s->reads;
    EXPECT_TRUE(l.c->close().ok());
    EXPECT_EQ(l.sent(), (Sent{{0x88, closePayload(c.status)}}));
    EXPECT_EQ(l.s->reads, readsBefore);  // after a protocol error nothing is awaited
    EXPECT_FALSE(l.c->peerClosed());
  }
}

TEST(WSConnServer, MessagesAtTheBoundsPass) {
  ServerLink l;
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += browserFrame(i == 0 ? 0x02 : i == 15 ? 0x80 : 0x00, "");
  l.s->addRead(browserFrame(0x82, pattern(4096)) + sixteen + browserFrame(0x81, "z"), errEOF());
  Result<std::string> r = l.readToError();
  EXPECT_EQ(r.value, pattern(4096) + "z");
  EXPECT_TRUE(is(r.err, errEOF()));
  EXPECT_EQ(l.c->closeStatusSent(), 0);
}

// The frames a read deadline already passed lets through: a second's worth
// (100 frames, or 64 KiB), then the read rests, returning errDeadline
// within the caller's deadline.
TEST(WSConnServer, RateHeld) {
  struct Case {
    std::string name;
    std::string frame;
    int frames;
    int lo, hi;  // frames read before the rest
  };
  const Case cases[] = {
      // 1 + 100: the first is paid from the second's worth, and so are 100 more.
      {"one-byte frames", browserFrame(0x82, "k"), 300, 100, 102},
      {"pings", browserFrame(0x89, ""), 300, 100, 102},
      // 4 KiB costs 1/16 s: 1 + 16.
      {"4 KiB messages", browserFrame(0x82, pattern(4096)), 40, 16, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLink l;
    std::string flood;
    for (int i = 0; i < c.frames; ++i) flood += c.frame;
    l.s->addRead(flood);
    ASSERT_TRUE(l.c->setReadDeadline(Clock::now()).ok());
    int frames = 0;
    Error err;
    for (;;) {
      Result<std::string> r = l.read(4096);
      if (!r.err.ok()) {
        err = r.err;
        break;
      }
      if (!r.value.empty()) ++frames;
    }
    frames += static_cast<int>(l.sent().size());  // the pongs
    EXPECT_TRUE(is(err, errDeadline())) << err.text();
    EXPECT_GE(frames, c.lo);
    EXPECT_LE(frames, c.hi);
    EXPECT_EQ(l.s->watches, 0);  // no time left to wait in
    // The link stays whole: with time to wait, the next frame comes.
    ASSERT_TRUE(l.c->setReadDeadline(Clock::now() + 5s).ok());
    Result<std::string> r = l.read(4096);
    EXPECT_TRUE(r.err.ok() || l.sent().size() > 0) << r.err.text();
    EXPECT_GE(l.s->watches, 1);
  }
}

// A browser that floods and leaves ends its door at once, whatever it sent:
// a second's worth of frames is read, the rest dropped.
TEST(WSConnServer, HangUpDuringTheRestEndsReading) {
  enum class End {
    kWatched,       // the watcher sees it while the flood waits in the kernel
    kWithTheFlood,  // read along with the flood's last bytes
    kBehindIt,      // read only after the flood (a FIN queued behind it)
  };
  struct Case {
    std::string name;
    End end;
  };
  const std::vector<Case> cases = {
      {"watched", End::kWatched},
      {"with the flood", End::kWithTheFlood},
      {"behind the flood", End::kBehindIt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLink l;
    std::string flood;
    for (int i = 0; i < 300; ++i) flood += browserFrame(0x82, "k");
    l.s->addRead(flood, c.end == End::kWithTheFlood ? errEOF() : Error{});
    if (c.end == End::kBehindIt) l.s->addRead("", errEOF());
    l.s->hangUp = c.end == End::kWatched;
    const Clock::time_point start = Clock::now();
    Result<std::string> r = l.readToError();
    // The rate refills while frames are read (a frame per 10 ms), and a slow
    // build reads slowly: of 300 frames, only the second's worth and the
    // refill may pass.
    const auto refill = static_cast<std::size_t>((Clock::now() - start) / 10ms);
    EXPECT_TRUE(is(r.err, errEOF())) << r.err.text();
    EXPECT_GE(r.value.size(), 100u);
    EXPECT_LE(r.value.size(), 102u + refill);
    EXPECT_EQ(l.s->watches, c.end == End::kWithTheFlood ? 0 : 1);
    EXPECT_TRUE(is(l.read().err, errEOF()));
    // Nothing is said to a peer that has gone.
    EXPECT_TRUE(l.c->close().ok());
    EXPECT_EQ(l.sent(), Sent{});
    EXPECT_EQ(l.c->closeStatusSent(), 0);
  }
}

TEST(WSConnServer, CloseAwaitsTheBrowsersAnswer) {
  struct Case {
    std::string name;
    std::string answer;  // scripted once our close frame is out; empty: silence
    bool peerClosed;
  };
  const Case cases[] = {
      {"answered", browserFrame(0x88, "\x03\xe8"), true},
      {"answered after data and a ping",
       browserFrame(0x82, "late") + browserFrame(0x89, "p") + browserFrame(0x88, ""), true},
      {"never answered", "", false},
      {"gone instead", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLink l;
    bool added = false;
    l.s->onCall = [&] {
      if (!added && !l.s->writes.empty()) {
        added = true;
        if (!c.answer.empty()) l.s->addRead(c.answer);
        if (c.name == "gone instead") l.s->addRead("", errEOF());
      }
    };
    const Deadline before = Clock::now();
    EXPECT_TRUE(l.c->close().ok());
    const Deadline after = Clock::now();
    EXPECT_EQ(l.sent(), (Sent{{0x88, "\x03\xe8"}}));  // no pong once our close went
    EXPECT_EQ(l.c->closeStatusSent(), kCloseNormal);
    EXPECT_EQ(l.c->peerClosed(), c.peerClosed);
    // The answer is awaited within the close frame's 2 s.
    ASSERT_FALSE(l.s->readDeadlineCalls.empty());
    EXPECT_TRUE(within(l.s->readDeadlineCalls.back(), before, after, 2s));
    EXPECT_TRUE(within(l.s->writeDeadlineCalls.back(), before, after, 2s));
    EXPECT_EQ(l.s->closes, 1);  // an inherited socket's close leaves it open
  }
}

TEST(WSConnServer, CloseFrameThatCannotGoAwaitsNothing) {
  ServerLink l;
  l.s->failWrite(0, Error::system(32, "broken pipe"));
  EXPECT_TRUE(l.c->close().ok());
  EXPECT_EQ(l.c->closeStatusSent(), 0);
  EXPECT_EQ(l.s->reads, 1);  // the look at what had arrived, before the close frame
  EXPECT_EQ(l.s->closes, 1);
}

TEST(WSConnServer, BrowserCloseIsEchoed) {
  ServerLink l;
  l.s->addRead(browserFrame(0x88, "\x03\xe9" "tab closed"));
  EXPECT_EQ(l.read().err.text(), "websocket: close 1001 (going away): tab closed");
  EXPECT_TRUE(l.c->peerClosed());
  EXPECT_TRUE(l.c->close().ok());
  EXPECT_EQ(l.sent(), (Sent{{0x88, "\x03\xe9"}}));
  EXPECT_EQ(l.c->closeStatusSent(), 1001);
}

// A link quiet on our side gets a ping; a browser that then sends nothing
// ends reading, one that answers goes on.
TEST(WSConnServer, Pings) {
  WSServerBounds quick;
  quick.pingInterval = 20ms;
  quick.pingAnswerWait = 30ms;
  {
    ServerLink l(quick);
    l.s->sleepOnSilence = true;
    l.s->addSilence();
    l.s->addRead(browserFrame(0x8a, "") + browserFrame(0x82, "k"));
    EXPECT_EQ(l.read().value, "k");
    EXPECT_EQ(l.sent(), (Sent{{0x89, ""}}));
  }
  {
    ServerLink l(quick);
    l.s->sleepOnSilence = true;
    Result<std::string> r = l.read();
    EXPECT_EQ(r.err.text(), "websocket: no answer to a ping within 0 s");
    EXPECT_EQ(l.sent(), (Sent{{0x89, ""}}));
    // Nothing is said to a browser that is not there.
    EXPECT_TRUE(l.c->close().ok());
    EXPECT_EQ(l.sent(), (Sent{{0x89, ""}}));
  }
  {
    // Our writes keep the link from being quiet: no ping while the caller's
    // own deadlines come first.
    ServerLink l(quick);
    l.s->sleepOnSilence = true;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(l.c->write(asBytes("x")).err.ok());
      ASSERT_TRUE(l.c->setReadDeadline(Clock::now() + 5ms).ok());
      EXPECT_TRUE(is(l.read().err, errDeadline()));
    }
    for (const auto& f : l.sent()) EXPECT_EQ(f.first, 0x82);
  }
}

}  // namespace
}  // namespace kromlet
