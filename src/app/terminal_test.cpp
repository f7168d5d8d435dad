/*
 * Tests how the remote terminal is chosen, opened, written and closed. Stub streams cover the
 * wrapper classes without a network. The choice of connection is read off error texts where
 * nothing can be opened, and off the channel and URL where loopback sockets can. The last tests
 * run openTerminal against real peers: an inherited socket pair for an upgraded link, and a slow
 * reader on its own thread that shows whether a close loses bytes still on their way.
 */
#include "app/terminal.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/scripted_stream_testing.h"
#include "net/socket_testing.h"
#include "websocket/ws_handshake.h"
#include "websocket/ws_testing.h"

namespace kromlet {
namespace {

using testing::ScriptedStream;

// A stream with no deadline setters of its own.
class PlainStream : public ReadWriter {
 public:
  IoResult read(ByteBuffer) override { return {0, errEOF()}; }
  // Reports half the count, and err beside it, so a test can tell whether Terminal passes the
  // stream's count on or puts its own in place.
  IoResult write(ByteView data) override { return {data.size() / 2, err}; }
  // Ok until a test sets it through a raw pointer it kept.
  Error err;
};

TEST(Terminal, ClosesOnceAndReturnsTheFirstError) {
  // The closure counts its runs by reference, so a second run would show even if its error were
  // swallowed.
  int runs = 0;
  Terminal t(
      std::make_unique<PlainStream>(),
      [&] {
        ++runs;
        return Error::message("close failed");
      },
      nullptr);
  EXPECT_EQ(t.close().text(), "close failed");
  EXPECT_TRUE(t.close().ok());
  EXPECT_EQ(runs, 1);

  // A Terminal without a close function closes without an error.
  Terminal nothing(std::make_unique<PlainStream>(), nullptr, nullptr);
  EXPECT_TRUE(nothing.close().ok());
}

TEST(Terminal, WriteReportsTheCallersCount) {
  auto stream = std::make_unique<PlainStream>();
  // Kept from before the move; the Terminal owns the stream, so the pointer stays good while t
  // lives.
  PlainStream* s = stream.get();
  Terminal t(std::move(stream), nullptr, nullptr);
  const std::string data = "abc\xff";
  IoResult r = t.write(asBytes(data));
  // The stub answers 2 for these four bytes. After the error is set it still answers 2, and the
  // Terminal has to turn that into 0.
  EXPECT_EQ(r.n, 4u);  // not the writer's own count
  EXPECT_TRUE(r.err.ok());
  s->err = Error::message("broken");
  r = t.write(asBytes(data));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.text(), "broken");
}

TEST(TermStream, DeadlinesReachOnlyStreamsThatTakeThem) {
  auto scripted = std::make_unique<ScriptedStream>();
  ScriptedStream* s = scripted.get();
  Terminal withDeadlines(std::move(scripted), nullptr, nullptr);
  // The cast to the deadline interfaces takes place in this constructor, so the stream must
  // already be in the Terminal.
  TermStream ts(&withDeadlines);
  const Deadline d = Clock::now() + std::chrono::seconds(5);
  EXPECT_TRUE(ts.setReadDeadline(d).ok());
  ASSERT_EQ(s->readDeadlineCalls.size(), 1u);
  EXPECT_EQ(s->readDeadlineCalls[0], d);

  Terminal without(std::make_unique<PlainStream>(), nullptr, nullptr);
  TermStream plain(&without);
  // PlainStream has no such setter; the call must succeed quietly, as a failure would look like a
  // broken stream.
  EXPECT_TRUE(plain.setReadDeadline(d).ok());
  EXPECT_TRUE(plain.setWriteDeadline(d).ok());

  // A TermStream over no Terminal behaves as a stream that has ended.
  TermStream none(nullptr);
  std::uint8_t buf[4];
  EXPECT_TRUE(is(none.read(buf).err, errEOF()));
}

TEST(SocketDescription, NamesAHandle) {
  // Case and outer blanks don't matter. Digits must stand alone, so "12a" and "-1" name no handle,
  // and neither does the empty text; "handle:" does, although opening it fails.
  const std::pair<const char*, bool> cases[] = {
      {"handle:12", true}, {"HANDLE:12", true}, {" handle: 12 ", true}, {"handle:", true},
      {"12", true},        {" 12 ", true},      {"12a", false},         {"", false},
      {"tcp:h:1", false},  {"ws://h/", false},  {"-1", false},
  };
  for (const auto& [desc, want] : cases) EXPECT_EQ(isHandleDesc(desc), want) << desc;
}

TEST(SocketDescription, Failures) {
  Result<std::uint16_t> port = testing::unusedPort();
  ASSERT_TRUE(port.err.ok()) << port.err.text();
  // A loopback port nobody listens on, so that dialling it is refused and the texts that wrap a
  // dial error can be checked.
  const std::string closed = "127.0.0.1:" + std::to_string(port.value);
  // Expected texts are prefixes: what follows "connect: " comes from the system and differs
  // between platforms. " 0 " parses as a number and fails later, when the socket is adopted, so
  // its error is not the "unrecognized" one.
  const std::pair<std::string, std::string> cases[] = {
      {"handle:", "empty socket handle"},
      {"Handle: 12x", "invalid socket handle \"12x\""},
      {"handle:0", "DOOR32.SYS socket handle is 0"},
      {" 0 ", "DOOR32.SYS socket handle is 0"},
      {" pipe:7 ", "unrecognized socket description \"pipe:7\""},
      {"12 34", "unrecognized socket description \"12 34\""},
      {"tcp:" + closed, "tcp dial " + closed + ": dial tcp " + closed + ": connect: "},
      {"ws://" + closed + "/", "websocket tcp dial: dial tcp " + closed + ": connect: "},
  };
  for (const auto& [desc, want] : cases) {
    Result<Described> r = connFromDescription(desc);
    EXPECT_EQ(r.err.text().substr(0, want.size()), want) << desc << ": " << r.err.text();
    EXPECT_EQ(r.value.conn, nullptr) << desc;
  }
}

TEST(DialSession, PrecedenceShowsInTheErrors) {
  Config cfg;
  // A blank URL is trimmed to nothing and counts as not given.
  cfg.wsURL = " ";
  EXPECT_EQ(dialSession(cfg).err.text(), "no socket handle, description, or websocket URL");

  // A handle comes before a direct connection: its adoption error, not a dial.
  cfg.hasHandle = true;
  // Handle 0 is refused with a text of its own, which proves that the handle's branch was taken
  // without needing a socket.
  cfg.handle = 0;
  cfg.wsURL = "ws://127.0.0.1:1/";
  EXPECT_EQ(dialSession(cfg).err.text(), "DOOR32.SYS socket handle is 0");

  // A description comes before the handle.
  cfg.sockDesc = " pipe:7";
  EXPECT_EQ(dialSession(cfg).err.text(), "unrecognized socket description \"pipe:7\"");
  // openTerminal hands dialSession's error on without a prefix.
  EXPECT_EQ(openTerminal(cfg).err.text(), "unrecognized socket description \"pipe:7\"");
}

// The description line names the channel beneath the link: the address dialled (a URL's host
// decoded) or the inherited socket and where its handle came from.
TEST(DialSession, NamesTheChannel) {
  Result<testing::Listener> l = testing::loopbackListener(false);
  ASSERT_TRUE(l.err.ok()) << l.err.text();
  const std::string port = std::to_string(l.value.port);
  Result<testing::TcpPair> pair = testing::loopbackPair();
  ASSERT_TRUE(pair.err.ok()) << pair.err.text();
  // The door's end of the pair plays the inherited socket, and its number is written into
  // descriptions and expected channels.
  const std::string fd = std::to_string(pair.value.door.get());

  struct Case {
    std::string desc, url;
    bool hasHandle;
    const char* door32;  // a drop file read, or nullptr
    std::string channel, handshakeURL;
  };
  const std::string url = "ws://127.0.0.1:" + port + "/d";
  // In the second row "%31" is an escaped "1": the address dialled is decoded, while the handshake
  // URL keeps the escape. In the third the configured URL is blank, so the description's is used.
  // The sixth has a handle and a drop file as well, yet the description wins and the channel says
  // "command line".
  const Case cases[] = {
      {"", url, false, nullptr, "tcp 127.0.0.1:" + port, url},
      {"", "ws://127.0.0.%31:" + port + "/", false, nullptr, "tcp 127.0.0.1:" + port,
       "ws://127.0.0.%31:" + port + "/"},
      {"ws://127.0.0.1:" + port + "/x", " ", false, nullptr, "tcp 127.0.0.1:" + port,
       "ws://127.0.0.1:" + port + "/x"},
      {"tcp:127.0.0.1:" + port, url, false, nullptr, "tcp 127.0.0.1:" + port, url},
      {"handle:" + fd, url, false, nullptr, "SOCKET " + fd + " from command line", url},
      {fd, url, true, "/bbs/door32.sys", "SOCKET " + fd + " from command line", url},
      {"", url, true, nullptr, "SOCKET " + fd + " from command line", url},
      {"", url, true, "/bbs/door32.sys", "SOCKET " + fd + " from /bbs/door32.sys", url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc + " " + c.url);
    Config cfg;
    cfg.sockDesc = c.desc;
    cfg.wsURL = c.url;
    cfg.hasHandle = c.hasHandle;
    // Set in every row, but it has no effect unless hasHandle is true. The last four rows adopt
    // this same socket one after another, so each has to leave it usable.
    cfg.handle = pair.value.door.get();
    if (c.door32 != nullptr) {
      cfg.door32 = c.door32;
      cfg.drop = Door32{};
    }
    Result<Dialled> d = dialSession(cfg);
    ASSERT_TRUE(d.err.ok()) << d.err.text();
    EXPECT_EQ(d.value.channel, c.channel);
    EXPECT_EQ(d.value.url, c.handshakeURL);
    // A dialled row leaves a connection waiting at the listener. Accepting it proves that the dial
    // arrived there and keeps it from being taken for a later row's.
    if (c.channel.rfind("tcp ", 0) == 0) {
      Result<testing::OwnedSocket> a =
          testing::acceptWithin(l.value.sock.get(), std::chrono::seconds(10));
      EXPECT_TRUE(a.err.ok()) << a.err.text();
    }
  }
}

// A peer of a dialled connection that, once the door is writing, sends bytes
// the door never reads, and then reads slowly to the end: a close that
// answered the unread bytes with a reset would lose the door's last bytes.
// With ws it first answers the WebSocket handshake and sends a frame.
struct SlowPeer {
  // All bytes received after the handshake, the single first one included. Read it after joining
  // the thread, which writes it without a lock.
  std::string got;
  std::string err;  // the peer's failure, or the reset that ended its reads
  // Has to be joined before the object goes away: destroying a joinable std::thread ends the
  // program.
  std::thread thread;

  SlowPeer(SocketHandle listener, bool ws) {
    // The thread keeps this, so the object must stay where it was built. It is started in the
    // constructor's body, when got and err already exist.
    thread = std::thread([this, listener, ws] { run(listener, ws); });
  }

  void run(SocketHandle listener, bool ws) {
    using namespace std::chrono_literals;
    Result<testing::OwnedSocket> a = testing::acceptWithin(listener, 10000ms);
    if (!a.err.ok()) return void(err = a.err.text());
    const SocketHandle h = a.value.get();
    testing::smallBuffers(h);
    std::string unread = "k";
    if (ws) {
      std::string request;
      // The request may come in several parts; its header ends with an empty line.
      while (request.find("\r\n\r\n") == std::string::npos) {
        Result<std::string> part = testing::recvSome(h, 4096);
        if (!part.err.ok() || part.value.empty()) return void(err = "no handshake");
        request += part.value;
      }
      const std::string keyHeader = "Sec-WebSocket-Key: ";
      const std::size_t k = request.find(keyHeader) + keyHeader.size();
      // The key runs from behind the header's name to the carriage return; the client checks the
      // accept value derived from it, so a fixed answer would fail the handshake.
      Result<std::string> accept = acceptValue(request.substr(k, request.find('\r', k) - k));
      (void)testing::sendAll(h,
                             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                 accept.value + "\r\n\r\n");
      // 0x82 is a final binary frame. Over a link the unread byte has to be framed, or it would
      // not be valid WebSocket data.
      unread = testing::serverFrame(0x82, "k");
    }
    // One byte is enough to know that the door has begun to write. Sending the unread bytes
    // earlier would not put them in the middle of its output.
    Result<std::string> first = testing::recvSome(h, 1);
    if (!first.err.ok()) return void(err = first.err.text());
    got = first.value;
    (void)testing::sendAll(h, unread);
    for (;;) {
      Result<std::string> part = testing::recvSome(h, 4096);
      if (!part.err.ok()) err = part.err.text();
      // An empty part is the orderly end of the stream. An error, a reset among them, is kept in
      // err, and the tests require that to be empty.
      if (!part.err.ok() || part.value.empty()) break;
      got += part.value;
      // Keeps the reader behind the writer, so that data is still queued when the door closes. At
      // 4096 bytes a read, 300000 bytes take at least 74 rounds, hence 74 ms or more.
      std::this_thread::sleep_for(1ms);
    }
  }
};

// Writes data through the terminal of cfg and closes it.
void writeAndClose(const Config& cfg, const std::string& data) {
  Result<std::unique_ptr<Terminal>> t = openTerminal(cfg);
  ASSERT_TRUE(t.err.ok()) << t.err.text();
  EXPECT_TRUE(t.value->write(asBytes(data)).err.ok());
  EXPECT_TRUE(t.value->close().ok());
}

// --ws-upgraded: the server's side over the inherited socket, no handshake;
// its close leaves the socket open for the gateway.
TEST(OpenTerminal, UpgradedIsTheServersSide) {
  Result<testing::TcpPair> pair = testing::loopbackPair();
  ASSERT_TRUE(pair.err.ok()) << pair.err.text();
  Config cfg;
  cfg.hasHandle = true;
  cfg.handle = pair.value.door.get();
  cfg.wsUpgraded = true;
  Result<std::unique_ptr<Terminal>> t = openTerminal(cfg);
  ASSERT_TRUE(t.err.ok()) << t.err.text();
  ASSERT_NE(t.value->server(), nullptr);
  // Null here keeps the session from telnet-escaping data that travels in frames.
  EXPECT_EQ(t.value->plainTelnet(), nullptr);
  EXPECT_EQ(t.value->channel(), "SOCKET " + std::to_string(cfg.handle) + " from command line");
  const SocketHandle browser = pair.value.caller.get();
  ASSERT_TRUE(t.value->write(asBytes("hi")).err.ok());
  Result<std::string> got = testing::recvSome(browser, 64);
  // 0x82 is a final binary frame and 0x02 its length; the mask bit, 0x80 of the length byte, is
  // clear as it must be from a server.
  EXPECT_EQ(got.value, "\x82\x02hi");  // unmasked
  // A data frame and a close frame (0x88) whose payload 0x03e8 is status 1000. Both are sent
  // before the door reads, so the close is already waiting behind the data.
  ASSERT_TRUE(testing::sendAll(browser, testing::browserFrame(0x82, "k") +
                                            testing::browserFrame(0x88, "\x03\xe8"))
                  .ok());
  TermStream stream(t.value.get());
  std::uint8_t buf[8];
  IoResult r = stream.read(ByteBuffer(buf, sizeof buf));
  // One byte comes back: the payload without its frame, and nothing of the close frame behind it.
  EXPECT_EQ(asText(ByteView(buf, r.n)), "k");
  EXPECT_TRUE(t.value->close().ok());
  // The Terminal still owns the link after close, so its closing state can be asked for, as a log
  // line about the close needs it.
  EXPECT_TRUE(t.value->server()->peerClosed());
  EXPECT_EQ(t.value->server()->closeStatusSent(), kCloseNormal);
  EXPECT_EQ(testing::recvSome(browser, 64).value, "\x88\x02\x03\xe8");  // the echo
  EXPECT_TRUE(testing::isOpenSocket(pair.value.door.get()));
}

TEST(OpenTerminal, CloseOverADialledConnectionLosesNothing) {
  Result<testing::Listener> l = testing::loopbackListener(false);
  ASSERT_TRUE(l.err.ok()) << l.err.text();
  const std::string data = testing::pattern(300000);
  // Has to be running before the terminal is opened, because openTerminal waits for the
  // handshake's answer.
  SlowPeer gateway(l.value.sock.get(), true);
  Config cfg;
  cfg.wsURL = "ws://127.0.0.1:" + std::to_string(l.value.port) + "/door";
  writeAndClose(cfg, data);
  // After the join got and err are complete and no longer shared with the thread.
  gateway.thread.join();
  EXPECT_EQ(gateway.err, "");
  std::string framing;
  std::vector<testing::ClientFrame> frames = testing::readClientFrames(gateway.got, &framing);
  EXPECT_EQ(framing, "");
  // The whole write travels as one frame, followed by the close frame.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, 0x82);
  EXPECT_EQ(frames[0].payload.size(), data.size());
  // EXPECT_TRUE on purpose: EXPECT_EQ would print both texts of 300000 bytes on failure. The size
  // check above gives the useful hint.
  EXPECT_TRUE(frames[0].payload == data);
  EXPECT_EQ(frames[1].first, 0x88);
  EXPECT_EQ(frames[1].payload, std::string("\x03\xE8", 2));
}

// Plain telnet over a dialled "tcp:" connection closes the same graceful way
// when a handle is given too (the description takes precedence over it).
TEST(OpenTerminal, PlainTelnetOverADialledConnectionLosesNothing) {
  for (bool hasHandle : {false, true}) {
    SCOPED_TRACE(hasHandle ? "with a handle" : "without a handle");
    Result<testing::Listener> l = testing::loopbackListener(false);
    ASSERT_TRUE(l.err.ok()) << l.err.text();
    const std::string data(300000, 'a');
    SlowPeer caller(l.value.sock.get(), false);
    Config cfg;
    cfg.sockDesc = "tcp:127.0.0.1:" + std::to_string(l.value.port);
    // Blank, thus no URL is left and the connection itself carries the bytes, without handshake or
    // frames.
    cfg.wsURL = " ";
    cfg.hasHandle = hasHandle;
    // Stays untouched in both rounds: the description is taken first, so no socket 7 has to exist.
    cfg.handle = 7;
    writeAndClose(cfg, data);
    caller.thread.join();
    EXPECT_EQ(caller.err, "");
    // No framing here, so the peer must have received exactly the bytes written.
    EXPECT_EQ(caller.got.size(), data.size());
    EXPECT_TRUE(caller.got == data);
  }
}

}  // namespace
}  // namespace kromlet
