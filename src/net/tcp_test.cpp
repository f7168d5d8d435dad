/*
 * Checks the splitting of address text, the sharing out of a dial's remaining time, and dialled
 * connections over real loopback sockets. The first two are pure functions run through tables; the
 * dial tests pin the error text, which tells whether the address, the lookup or the connect
 * failed. The connection tests get both ends from one helper: the TCPConn under test and a plain
 * peer socket that the test drives itself. Where the peer has to act during a blocking call it
 * runs on its own thread, and what that thread gathers is compared after the join.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/socket_testing.h"

namespace kromlet {
namespace {

using namespace std::chrono_literals;
using testing::OwnedSocket;

// Ample time for dials that should end by themselves; the test that waits for a timeout passes its
// own short limit.
constexpr Duration kLimit = 8s;

// A view of the string's own memory: a read fills at most size() bytes, so the string is sized
// beforehand and must not be resized while the view is in use.
ByteBuffer bufOf(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error
    const char* port;
    // Compared only when host is nullptr. The text is "address ", the input, ": " and the reason,
    // so "host:" gives "address host:: invalid port".
    const char* err;
  };
  const Case cases[] = {
      {"127.0.0.1:23", "127.0.0.1", "23", nullptr},
      {"bbs.example.org:8080", "bbs.example.org", "8080", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {":80", "", "80", nullptr},
      {"[]:65535", "", "65535", nullptr},
      {"host:0", "host", "0", nullptr},
      {"127.0.0.1", nullptr, nullptr, "address 127.0.0.1: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: unexpected text after ']'"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected '[' or ']'"},
      {"host:", nullptr, nullptr, "address host:: invalid port"},
      {"host:http", nullptr, nullptr, "address host:http: invalid port"},
      {"host:65536", nullptr, nullptr, "address host:65536: invalid port"},
      {"host:-1", nullptr, nullptr, "address host:-1: invalid port"},
      {"host:99999999999999999999", nullptr, nullptr,
       "address host:99999999999999999999: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<HostPort> r = splitHostPort(c.in);
    if (c.host == nullptr) {
      EXPECT_EQ(r.err.kind(), Error::Kind::kMessage);
      EXPECT_EQ(r.err.text(), c.err);
    } else {
      ASSERT_TRUE(r.err.ok()) << r.err.text();
      EXPECT_EQ(r.value.host, c.host);
      EXPECT_EQ(r.value.port, c.port);
    }
  }
}

TEST(AttemptDeadline, SharesOfWhatIsLeft) {
  // A fixed instant, so that the sums are exact and do not hang on when the test runs.
  const Clock::time_point now = Clock::time_point(1h);
  struct Case {
    Duration remaining;
    std::size_t left;
    Duration want;
  };
  // An even share, raised to 2 s but never past the end: 8 s over 4 is 2 s, 8 s over 8 would be 1
  // s and becomes 2 s, and 1500 ms over 3 stays 1500 ms. An end already 1 s past is returned as it
  // is.
  const Case cases[] = {
      {8s, 1, 8s},   {8s, 2, 4s}, {8s, 4, 2s},         {8s, 8, 2s},  // never under 2 s
      {3s, 2, 2s},   {2s, 5, 2s}, {1500ms, 3, 1500ms},               // less than 2 s: all of it
      {-1s, 2, -1s}, {9s, 3, 3s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attemptDeadline(now, now + c.remaining, c.left), now + c.want)
        << c.remaining.count() << " ns over " << c.left;
  }
}

TEST(DialTCP, BadAddressTextFailsBeforeAnyConnection) {
  for (const char* address : {"127.0.0.1", "::1:23", "[::1]", "localhost:telnet", "x:70000"}) {
    Result<std::unique_ptr<TCPConn>> c = dialTCP(address, kLimit);
    EXPECT_EQ(c.value, nullptr) << address;
    EXPECT_EQ(c.err.kind(), Error::Kind::kMessage) << address;
    // The prefix is the splitter's own, without the "dial tcp " that later failures carry, so the
    // address was turned down before any lookup.
    EXPECT_TRUE(c.err.text().starts_with(std::string("address ") + address + ": ")) << c.err.text();
  }
}

// A refused connection keeps the system's error, and says what was dialled.
TEST(DialTCP, RefusedSaysWhatWasDialled) {
  Result<std::uint16_t> port = testing::unusedPort();
  ASSERT_TRUE(port.err.ok()) << port.err.text();
  const std::string address = "127.0.0.1:" + std::to_string(port.value);
  Result<std::unique_ptr<TCPConn>> c = dialTCP(address, kLimit);
  EXPECT_EQ(c.value, nullptr);
  EXPECT_EQ(c.err.kind(), Error::Kind::kSystem) << c.err.text();
  EXPECT_EQ(c.err.code(), testing::kConnRefused) << c.err.text();
  EXPECT_EQ(c.err.text(),
            "dial tcp " + address + ": connect: " + sysError(testing::kConnRefused).text());
}

// A name that no resolver knows fails in the lookup, which names it.
TEST(DialTCP, UnknownNameSaysWhatWasLookedUp) {
  // The .invalid domain is reserved and never resolves. Only the start of the text is compared,
  // since the reason after it comes from the system's resolver.
  Result<std::unique_ptr<TCPConn>> c = dialTCP("no-such-host.invalid:23", kLimit);
  EXPECT_EQ(c.value, nullptr);
  EXPECT_TRUE(
      c.err.text().starts_with("dial tcp no-such-host.invalid:23: lookup no-such-host.invalid: "))
      << c.err.text();
}

// A listener whose queue is full answers no handshake: the dial ends at its
// limit with the deadline error.
TEST(DialTCP, SilentAddressEndsAtTheLimit) {
  Result<testing::HalfOpen> h = testing::halfOpenSocket();
  if (!h.err.ok()) GTEST_SKIP() << "cannot make a silent listener here: " << h.err.text();
  const std::string address = "127.0.0.1:" + std::to_string(h.value.port);
  Result<std::unique_ptr<TCPConn>> c = dialTCP(address, 300ms);
  EXPECT_EQ(c.value, nullptr);
  // The deadline error is wrapped in the text about the dial, and is() must still find it there.
  EXPECT_TRUE(is(c.err, errDeadline())) << c.err.text();
  EXPECT_EQ(c.err.text(), "dial tcp " + address + ": connect: i/o timeout");
}

// A name with several addresses: those that refuse give way to the next.
TEST(DialTCP, NameTriesEachAddress) {
  // Listens on IPv4 only: where localhost also gives ::1, that address is refused and the dial has
  // to go on to 127.0.0.1.
  Result<testing::Listener> l = testing::loopbackListener(false);
  ASSERT_TRUE(l.err.ok()) << l.err.text();
  Result<std::unique_ptr<TCPConn>> c = dialTCP("localhost:" + std::to_string(l.value.port), kLimit);
  ASSERT_TRUE(c.err.ok()) << c.err.text();
  // The address reached is reported, not the name dialled. The extra parentheses keep the macro
  // from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(c.value->remoteAddr(), (Addr{"tcp", "127.0.0.1:" + std::to_string(l.value.port)}));
}

// A dialled connection and the listener's end of it, for each family.
struct Dialled {
  std::unique_ptr<TCPConn> conn;
  OwnedSocket peer;
  std::uint16_t port = 0;
};

Result<Dialled> dialLoopback(bool ipv6) {
  Result<testing::Listener> l = testing::loopbackListener(ipv6);
  if (!l.err.ok()) return {{}, l.err};
  std::string host = ipv6 ? "[::1]" : "127.0.0.1";
  // The system completes the handshake from the listener's queue, so one thread can dial first and
  // accept afterwards.
  Result<std::unique_ptr<TCPConn>> c = dialTCP(host + ":" + std::to_string(l.value.port), kLimit);
  if (!c.err.ok()) return {{}, c.err};
  Result<OwnedSocket> a = testing::acceptWithin(l.value.sock.get(), std::chrono::seconds(10));
  if (!a.err.ok()) return {{}, a.err};
  return {Dialled{std::move(c.value), std::move(a.value), l.value.port}, {}};
}

TEST(TCPConn, BothFamiliesCarryDataBothWays) {
  // IPv4 goes first because a skip leaves the whole test: a machine without IPv6 has then already
  // checked IPv4.
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    Result<Dialled> d = dialLoopback(ipv6);
    if (ipv6 && !d.err.ok()) GTEST_SKIP() << "no IPv6 loopback: " << d.err.text();
    ASSERT_TRUE(d.err.ok()) << d.err.text();
    TCPConn& c = *d.value.conn;
    const std::string host = ipv6 ? "[::1]" : "127.0.0.1";
    EXPECT_EQ(c.remoteAddr(), (Addr{"tcp", host + ":" + std::to_string(d.value.port)}));
    // The system picks the local port, so only the host part can be foretold.
    EXPECT_TRUE(c.localAddr().text.starts_with(host + ":")) << c.localAddr().text;
    EXPECT_NE(c.localAddr(), c.remoteAddr());

    IoResult w = c.write(asBytes("hello"));
    ASSERT_TRUE(w.err.ok()) << w.err.text();
    EXPECT_EQ(w.n, 5u);
    std::string got;
    // TCP keeps no message borders, so the five bytes may come in pieces. An empty result means
    // the stream has ended and must stop the loop.
    while (got.size() < 5) {
      Result<std::string> r = testing::recvSome(d.value.peer.get(), 5 - got.size());
      ASSERT_TRUE(r.err.ok() && !r.value.empty()) << r.err.text();
      got += r.value;
    }
    EXPECT_EQ(got, "hello");

    ASSERT_TRUE(testing::sendAll(d.value.peer.get(), "world").ok());
    std::string buf(16, '\0');
    got.clear();
    while (got.size() < 5) {
      IoResult r = c.read(bufOf(buf));
      ASSERT_TRUE(r.err.ok()) << r.err.text();
      got += buf.substr(0, r.n);
    }
    EXPECT_EQ(got, "world");

    testing::shutdownSend(d.value.peer.get());
    IoResult r = c.read(bufOf(buf));
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.kind(), Error::Kind::kEOF) << r.err.text();
  }
}

TEST(TCPConn, ReadDeadlines) {
  Result<Dialled> d = dialLoopback(false);
  ASSERT_TRUE(d.err.ok()) << d.err.text();
  TCPConn& c = *d.value.conn;
  std::string buf(8, '\0');
  // One deadline has passed before the read starts, the other passes while it waits; both must
  // give no bytes and the deadline error.
  for (Deadline dl : {Clock::now() - 1s, Clock::now() + 20ms}) {
    ASSERT_TRUE(c.setReadDeadline(dl).ok());
    IoResult r = c.read(bufOf(buf));
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();
  }
  // Data that waits is returned even past the deadline (loopback data is
  // there once sent); then, with the deadline cleared by setDeadline, a read
  // waits for what comes later.
  ASSERT_TRUE(testing::sendAll(d.value.peer.get(), "a").ok());
  IoResult r = c.read(bufOf(buf));
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(buf.substr(0, r.n), "a");
  ASSERT_TRUE(c.setDeadline(Deadline{}).ok());
  // Sends only after 30 ms, so the read below normally finds nothing at first and has to wait.
  std::thread peer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(testing::sendAll(d.value.peer.get(), "b").ok());
  });
  r = c.read(bufOf(buf));
  // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread not yet
  // joined ends the process.
  peer.join();
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(buf.substr(0, r.n), "b");
}

TEST(TCPConn, WriteDeadlineWhileThePeerDoesNotRead) {
  Result<Dialled> d = dialLoopback(false);
  ASSERT_TRUE(d.err.ok()) << d.err.text();
  testing::smallBuffers(d.value.peer.get());
  TCPConn& c = *d.value.conn;
  // 32 << 20 is 33554432 bytes, meant to be far more than the buffers of both ends hold, so the
  // write stalls partway and returns a count together with the error.
  const std::string data(32 << 20, 'w');
  ASSERT_TRUE(c.setWriteDeadline(Clock::now() + 50ms).ok());
  IoResult r = c.write(asBytes(data));
  EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();
  EXPECT_GT(r.n, 0u);
  EXPECT_LT(r.n, data.size());

  // The count is honest: exactly that much reaches the peer, which reads
  // while the close waits for it.
  std::size_t got = 0;
  std::thread peer([&] {
    for (;;) {
      Result<std::string> part = testing::recvSome(d.value.peer.get(), 1 << 20);
      if (!part.err.ok() || part.value.empty()) break;
      got += part.value.size();
    }
    d.value.peer.close();
  });
  EXPECT_TRUE(c.close().ok());
  // After the join the count can be read without racing the thread.
  peer.join();
  EXPECT_EQ(got, r.n);
}

TEST(TCPConn, CloseEndsTheConnection) {
  Result<Dialled> d = dialLoopback(false);
  ASSERT_TRUE(d.err.ok()) << d.err.text();
  TCPConn& c = *d.value.conn;
  // The peer sees the end of the stream, and ends its own.
  Result<std::string> r;
  // Runs beside the close, which needs the peer's answer: an empty read without an error is the
  // end of the stream, and the peer then closes its own end.
  std::thread peer([&] {
    r = testing::recvSome(d.value.peer.get(), 8);
    d.value.peer.close();
  });
  ASSERT_TRUE(c.close().ok());
  peer.join();
  EXPECT_TRUE(r.err.ok() && r.value.empty()) << r.err.text();
  std::string buf(8, '\0');
  EXPECT_TRUE(is(c.read(bufOf(buf)).err, errClosed()));
  EXPECT_TRUE(is(c.write(asBytes("x")).err, errClosed()));
  // A second close is reported as an error, not passed over in silence.
  EXPECT_TRUE(is(c.close(), errClosed()));
  EXPECT_EQ(errClosed().text(), "use of closed network connection");
}

// Input we never read must not turn the close into a reset that throws away
// what the peer has yet to receive: a peer that reads slowly gets all of it.
TEST(TCPConn, CloseKeepsOurLastBytesDespiteUnreadInput) {
  Result<Dialled> d = dialLoopback(false);
  ASSERT_TRUE(d.err.ok()) << d.err.text();
  testing::smallBuffers(d.value.peer.get());
  TCPConn& c = *d.value.conn;
  const std::string data(300000, 'z');
  std::string got;
  Error peerErr;
  std::thread peer([&] {
    // These six bytes are never read by the connection; closing a socket with input still waiting
    // can make TCP send a reset.
    ASSERT_TRUE(testing::sendAll(d.value.peer.get(), "unread").ok());
    for (;;) {
      // At most 4096 bytes a turn: 300000 bytes take 74 turns or more, each with a 1 ms pause, so
      // the peer is likely still reading when the close begins.
      Result<std::string> part = testing::recvSome(d.value.peer.get(), 4096);
      // A reset would show here as an error instead of the empty read that ends a whole stream.
      if (!part.err.ok()) peerErr = part.err;
      if (!part.err.ok() || part.value.empty()) break;
      got += part.value;
      std::this_thread::sleep_for(1ms);
    }
    d.value.peer.close();
  });
  IoResult w = c.write(asBytes(data));
  EXPECT_TRUE(w.err.ok()) << w.err.text();
  EXPECT_TRUE(c.close().ok());
  peer.join();
  EXPECT_TRUE(peerErr.ok()) << peerErr.text();
  EXPECT_EQ(got.size(), data.size());
  // A plain comparison, so that a failure does not print 300000 characters.
  EXPECT_TRUE(got == data);
}

TEST(TCPConn, DestructorCloses) {
  Result<Dialled> d = dialLoopback(false);
  ASSERT_TRUE(d.err.ok()) << d.err.text();
  // The peer does nothing until this returns, so the destructor must finish without its answer and
  // still leave it a clean end of stream.
  d.value.conn.reset();
  Result<std::string> r = testing::recvSome(d.value.peer.get(), 8);
  EXPECT_TRUE(r.err.ok() && r.value.empty()) << r.err.text();
}

}  // namespace
}  // namespace kromlet
