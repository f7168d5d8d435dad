#include "net/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "net/peer_testing.h"
#include "net/socket.h"
#include "net/socket_testing.h"

namespace kromlet {
namespace {

using namespace std::chrono_literals;
using testing::OwnedSocket;
using testing::TestPeer;

ByteBuffer bufOf(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Reads until n bytes have come or a read fails.
Result<std::string> readExactly(Conn& c, std::size_t n) {
  std::string got;
  std::string buf(4096, '\0');
  while (got.size() < n) {
    IoResult r = c.read(bufOf(buf));
    got.append(buf, 0, r.n);
    if (r.n == 0) return {got, r.err.ok() ? Error::message("empty read") : r.err};
  }
  return {got, {}};
}

// The TLS echo server of tests/peers/tls_peer.py with one of the throwaway certificates.
Result<std::unique_ptr<TestPeer>> startServer(const std::string& cert) {
  const std::string dir = testing::testCertDir();
  return TestPeer::start({testing::kPython, testing::sourcePath("tests/peers/tls_peer.py"),
                          "--cert", dir + "/" + cert + ".pem", "--key", dir + "/" + cert + ".key"});
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::trustTestCA(); }

  // A loopback connection to the port adopted as the link adopts a socket, then the TLS
  // handshake under a 10 s deadline, cleared afterwards. The socket stays with the test.
  Result<std::unique_ptr<Conn>> connect(std::uint16_t port, const std::string& serverName) {
    Result<OwnedSocket> s = testing::connectLoopback(port);
    if (!s.err.ok()) return {nullptr, s.err};
    sockets_.push_back(std::move(s.value));
    Result<std::unique_ptr<EleSocket>> adopted = openEleSocket(sockets_.back().get());
    if (!adopted.err.ok()) return {nullptr, adopted.err};
    if (Error err = adopted.value->setDeadline(Clock::now() + 10s); !err.ok()) return {nullptr, err};
    Result<std::unique_ptr<Conn>> tls = tlsClient(std::move(adopted.value), serverName);
    if (tls.err.ok()) {
      if (Error err = tls.value->setDeadline({}); !err.ok()) return {nullptr, err};
    }
    return tls;
  }

  // A server per certificate, started when first asked for; nullptr when it cannot start.
  TestPeer* server(const std::string& cert) {
    std::unique_ptr<TestPeer>& p = servers_[cert];
    if (p == nullptr) {
      Result<std::unique_ptr<TestPeer>> started = startServer(cert);
      EXPECT_TRUE(started.err.ok()) << started.err.text();
      p = std::move(started.value);
    }
    return p.get();
  }

  std::map<std::string, std::unique_ptr<TestPeer>> servers_;
  std::vector<OwnedSocket> sockets_;
};

TEST_F(TlsTest, CertificateChecks) {
  struct Case {
    const char* cert;
    const char* serverName;
    const char* wantError;  // the start of the error text, or nullptr for success
  };
  const Case cases[] = {
      {"good", "localhost", nullptr},
      {"good", "127.0.0.1", nullptr},
      {"untrusted", "localhost",
       "tls: certificate verify failed: certificate signed by unknown authority"},
      {"untrusted", "127.0.0.1",
       "tls: certificate verify failed: certificate signed by unknown authority"},
      {"other", "localhost", "tls: certificate verify failed: certificate is not valid for localhost"},
      {"good", "other.invalid",
       "tls: certificate verify failed: certificate is not valid for other.invalid"},
      // The certificate names 127.0.0.1; the connection goes there, the name says otherwise.
      {"good", "127.0.0.2", "tls: certificate verify failed: certificate is not valid for 127.0.0.2"},
      // Its subject's common name is localhost, but it has no alternative names.
      {"cn-only", "localhost",
       "tls: certificate verify failed: certificate is not valid for localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " as " + c.serverName);
    TestPeer* started = server(c.cert);
    ASSERT_NE(started, nullptr);
    TestPeer& peer = *started;
    Result<std::unique_ptr<Conn>> tls = connect(peer.port(), c.serverName);
    if (c.wantError != nullptr) {
      EXPECT_EQ(tls.value, nullptr);
      EXPECT_TRUE(startsWith(tls.err.text(), c.wantError)) << tls.err.text();
      continue;
    }
    ASSERT_TRUE(tls.err.ok()) << tls.err.text();
    Result<std::string> said = peer.nextLine();
    EXPECT_EQ(said.value, "handshake ok") << said.err.text();
    IoResult w = tls.value->write(asBytes("hello"));
    EXPECT_EQ(w.n, 5u);
    EXPECT_TRUE(w.err.ok()) << w.err.text();
    Result<std::string> back = readExactly(*tls.value, 5);
    EXPECT_EQ(back.value, "hello") << back.err.text();
  }
}

TEST_F(TlsTest, DataBothWays) {
  TestPeer* started = server("good");
  ASSERT_NE(started, nullptr);
  TestPeer& peer = *started;
  Result<std::unique_ptr<Conn>> tls = connect(peer.port(), "localhost");
  ASSERT_TRUE(tls.err.ok()) << tls.err.text();
  Conn& c = *tls.value;
  EXPECT_EQ(c.remoteAddr(), (Addr{"tcp", "127.0.0.1:" + std::to_string(peer.port())}));
  EXPECT_EQ(c.localAddr().network, "tcp");

  // Many records in one write, and one byte; an empty write sends nothing and fails nothing.
  for (std::size_t size : {std::size_t{200000}, std::size_t{1}, std::size_t{0}, std::size_t{17000}}) {
    SCOPED_TRACE(size);
    const std::string data = pattern(size);
    IoResult w = c.write(asBytes(data));
    EXPECT_EQ(w.n, size);
    ASSERT_TRUE(w.err.ok()) << w.err.text();
    Result<std::string> back = readExactly(c, size);
    ASSERT_TRUE(back.err.ok()) << back.err.text();
    EXPECT_TRUE(back.value == data);
  }
}

// Writes and reads take turns on one thread, as the program uses the link: each echo comes
// back whole, in order, over many records.
TEST_F(TlsTest, WritesAndReadsInTurn) {
  TestPeer* started = server("good");
  ASSERT_NE(started, nullptr);
  Result<std::unique_ptr<Conn>> tls = connect(started->port(), "localhost");
  ASSERT_TRUE(tls.err.ok()) << tls.err.text();
  Conn& c = *tls.value;
  const std::string data = pattern(100000);
  ASSERT_TRUE(c.setReadDeadline(Clock::now() + 20s).ok());
  std::string echoed;
  for (std::size_t at = 0; at < data.size(); at += 10000) {
    const std::string_view part = std::string_view(data).substr(at, 10000);
    IoResult w = c.write(asBytes(part));
    ASSERT_TRUE(w.err.ok()) << w.err.text();
    Result<std::string> back = readExactly(c, part.size());
    ASSERT_TRUE(back.err.ok()) << back.err.text();
    echoed += back.value;
  }
  EXPECT_TRUE(echoed == data);
}

TEST_F(TlsTest, ReadDeadlineMidRecordLosesNothing) {
  TestPeer* started = server("good");
  ASSERT_NE(started, nullptr);
  TestPeer& peer = *started;
  Result<std::unique_ptr<Conn>> tls = connect(peer.port(), "localhost");
  ASSERT_TRUE(tls.err.ok()) << tls.err.text();
  Conn& c = *tls.value;
  ASSERT_TRUE(peer.nextLine().value == "handshake ok");

  // One record of 1000 bytes in three parts, cut inside its 5-byte header and in its body.
  ASSERT_TRUE(peer.command("record 1000 3 300").ok());
  ASSERT_TRUE(startsWith(peer.nextLine().value, "ready"));
  std::string buf(64, '\0');
  for (int part = 0; part < 2; ++part) {
    SCOPED_TRACE(part);
    ASSERT_TRUE(peer.command("piece").ok());
    ASSERT_EQ(peer.nextLine().value, "sent");
    ASSERT_TRUE(c.setReadDeadline(Clock::now() + 200ms).ok());
    IoResult r = c.read(bufOf(buf));
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();
  }
  ASSERT_TRUE(peer.command("piece").ok());
  ASSERT_EQ(peer.nextLine().value, "sent");
  ASSERT_TRUE(c.setReadDeadline({}).ok());
  Result<std::string> got = readExactly(c, 1000);
  ASSERT_TRUE(got.err.ok()) << got.err.text();
  std::string want;
  while (want.size() < 1000) want += "0123456789";
  EXPECT_EQ(got.value, want);

  // The link carries on.
  ASSERT_EQ(c.write(asBytes("more")).n, 4u);
  EXPECT_EQ(readExactly(c, 4).value, "more");
}

TEST_F(TlsTest, PeersCloseNotifyReadsAsEOF) {
  TestPeer* started = server("good");
  ASSERT_NE(started, nullptr);
  TestPeer& peer = *started;
  Result<std::unique_ptr<Conn>> tls = connect(peer.port(), "localhost");
  ASSERT_TRUE(tls.err.ok()) << tls.err.text();
  ASSERT_EQ(peer.nextLine().value, "handshake ok");
  // The peer keeps its TCP connection open: only the alert ends the stream.
  ASSERT_TRUE(peer.command("close-notify").ok());
  ASSERT_EQ(peer.nextLine().value, "sent");
  std::string buf(64, '\0');
  ASSERT_TRUE(tls.value->setReadDeadline(Clock::now() + 10s).ok());
  IoResult r = tls.value->read(bufOf(buf));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(is(r.err, errEOF())) << r.err.text();
}

TEST_F(TlsTest, CloseSendsCloseNotify) {
  TestPeer* started = server("good");
  ASSERT_NE(started, nullptr);
  TestPeer& peer = *started;
  Result<std::unique_ptr<Conn>> tls = connect(peer.port(), "localhost");
  ASSERT_TRUE(tls.err.ok()) << tls.err.text();
  ASSERT_EQ(peer.nextLine().value, "handshake ok");
  ASSERT_EQ(tls.value->write(asBytes("x")).n, 1u);
  EXPECT_EQ(readExactly(*tls.value, 1).value, "x");
  EXPECT_TRUE(tls.value->close().ok());
  // The inherited socket's close leaves the socket open: the peer saw the alert, not an end.
  EXPECT_EQ(peer.nextLine().value, "close_notify");

  std::string buf(8, '\0');
  EXPECT_EQ(tls.value->write(asBytes("y")).err.text(), "tls: use of closed connection");
  EXPECT_EQ(tls.value->read(bufOf(buf)).err.text(), "tls: use of closed connection");
  EXPECT_EQ(tls.value->close().text(), "tls: use of closed connection");
}

// Servers that are no TLS servers, played by the test on the other end of a loopback pair.
TEST(TlsHandshake, FailsClearly) {
  struct Case {
    const char* name;
    const char* serverSays;  // nullptr: says nothing
    bool serverEnds;         // ends its side after that
    const char* wantError;   // the start of the error text
    Error wantKind;          // what is() must see through the error
  };
  const Case cases[] = {
      {"silent", nullptr, false, "tls handshake: ", errDeadline()},
      {"gone at once", nullptr, true, "tls handshake: ", errEOF()},
      {"speaks HTTP", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false,
       "tls: handshake failed: ", Error::message("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<testing::TcpPair> pair = testing::loopbackPair();
    ASSERT_TRUE(pair.err.ok()) << pair.err.text();
    if (c.serverSays != nullptr) {
      ASSERT_TRUE(testing::sendAll(pair.value.caller.get(), c.serverSays).ok());
    }
    if (c.serverEnds) testing::shutdownSend(pair.value.caller.get());
    Result<std::unique_ptr<EleSocket>> door = openEleSocket(pair.value.door.get());
    ASSERT_TRUE(door.err.ok()) << door.err.text();
    ASSERT_TRUE(door.value->setDeadline(Clock::now() + 500ms).ok());
    Result<std::unique_ptr<Conn>> tls = tlsClient(std::move(door.value), "localhost");
    EXPECT_EQ(tls.value, nullptr);
    EXPECT_TRUE(startsWith(tls.err.text(), c.wantError)) << tls.err.text();
    if (c.wantKind.kind() != Error::Kind::kMessage) {
      EXPECT_TRUE(is(tls.err, c.wantKind)) << tls.err.text();
    }
    // The client spoke first: its hello reached the server.
    Result<std::string> hello = testing::recvSome(pair.value.caller.get(), 5);
    ASSERT_TRUE(hello.err.ok());
    ASSERT_FALSE(hello.value.empty());
    EXPECT_EQ(hello.value[0], '\x16');  // a handshake record
  }
}

TEST(TlsHandshake, NeedsAServerName) {
  Result<testing::TcpPair> pair = testing::loopbackPair();
  ASSERT_TRUE(pair.err.ok()) << pair.err.text();
  Result<std::unique_ptr<EleSocket>> door = openEleSocket(pair.value.door.get());
  ASSERT_TRUE(door.err.ok()) << door.err.text();
  Result<std::unique_ptr<Conn>> tls = tlsClient(std::move(door.value), "");
  EXPECT_EQ(tls.value, nullptr);
  EXPECT_EQ(tls.err.text(), "tls: no server name");
}

}  // namespace
}  // namespace kromlet
