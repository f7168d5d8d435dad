// The WebSocket link against independent servers on loopback: Debian's
// python3-websockets 10.4 and the npm package ws (tests/peers). The CTest
// fixture ws_peers starts them and names the file with their ports in
// KROMLET_WS_PEERS; without it these tests are skipped. Each test connects a
// loopback TCP socket itself and hands it to the link as an adopted socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "net/peer_testing.h"
#include "net/socket.h"
#include "net/socket_testing.h"
#include "websocket/websocket.h"
#include "websocket/ws_testing.h"

namespace kromlet {
namespace {

using namespace std::chrono_literals;
using testing::pattern;

std::string textPattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::map<std::string, std::uint16_t> peerPorts() {
  std::map<std::string, std::uint16_t> ports;
  const char* file = std::getenv("KROMLET_WS_PEERS");
  if (file == nullptr || *file == '\0') return ports;
  std::ifstream in(file);
  std::string name;
  unsigned port = 0;
  while (in >> name >> port) ports[name] = static_cast<std::uint16_t>(port);
  return ports;
}

Result<std::unique_ptr<Conn>> dial(std::uint16_t port, testing::ConnEnds* ends = nullptr) {
  return testing::loopbackConn(port, ends);
}

Result<std::string> read(WSConn& c, std::size_t n) {
  std::string buf(n, '\0');
  IoResult r = c.read(ByteBuffer(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
  buf.resize(r.n);
  return {buf, r.err};
}

// Reads until n bytes came or a read fails.
Result<std::string> readN(WSConn& c, std::size_t n) {
  std::string all;
  while (all.size() < n) {
    Result<std::string> r = read(c, std::min<std::size_t>(n - all.size(), 65536));
    if (!r.err.ok()) return {all, r.err};
    all += r.value;
  }
  return {all, {}};
}

// Reads until a read fails.
Result<std::string> readToError(WSConn& c) {
  std::string all;
  for (;;) {
    Result<std::string> r = read(c, 4096);
    all += r.value;
    if (!r.err.ok()) return {all, r.err};
  }
}

// Reads n bytes with reads that time out after 100 ms, each one leaving the link whole;
// timeouts counts those that did, at most maxTimeouts.
void readWithShortDeadlines(WSConn& c, std::size_t n, int maxTimeouts, std::string& got,
                            int& timeouts) {
  while (got.size() < n) {
    ASSERT_TRUE(c.setReadDeadline(Clock::now() + 100ms).ok());
    Result<std::string> r = read(c, 4096);
    if (is(r.err, errDeadline())) {
      EXPECT_EQ(r.value, "");
      ++timeouts;
      ASSERT_LT(timeouts, maxTimeouts);
      continue;
    }
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    got += r.value;
  }
}

class WSPeer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::map<std::string, std::uint16_t> ports = peerPorts();
    if (ports.empty())
      GTEST_SKIP() << "KROMLET_WS_PEERS names no peers: run through ctest, whose fixture "
                      "ws_peers starts them";
    port_ = ports[GetParam()];
    ASSERT_NE(port_, 0) << "no port for the peer " << GetParam();
    std::random_device rd;
    id_ = std::string(GetParam()) + "-" + std::to_string(rd());
  }

  std::string url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The link for a path, with a read deadline as a guard against a hang.
  std::unique_ptr<WSConn> open(const std::string& path) {
    Result<std::unique_ptr<Conn>> conn = dial(port_);
    EXPECT_TRUE(conn.err.ok()) << conn.err.text();
    if (!conn.err.ok()) return nullptr;
    Result<WebSocket> ws = websocketOverConn(std::move(conn.value), url(path));
    EXPECT_TRUE(ws.err.ok()) << ws.err.text();
    if (!ws.err.ok()) return nullptr;
    std::unique_ptr<WSConn> c = newWSConn(std::move(ws.value));
    EXPECT_TRUE(c->setReadDeadline(Clock::now() + 60s).ok());
    return c;
  }

  // What the peer recorded of the connection with this id.
  std::string report(const std::string& id) {
    std::unique_ptr<WSConn> c = open("/report?id=" + id);
    if (c == nullptr) return "";
    Result<std::string> r = readToError(*c);
    EXPECT_EQ(r.err.text(), "websocket: close 1000 (normal)");
    (void)c->close();
    return r.value;
  }

  std::uint16_t port_ = 0;
  std::string id_;
};

TEST_P(WSPeer, MessagesOfEverySize) {
  const std::size_t sizes[] = {0, 125, 126, 65535, 65536, 1048576};
  std::string sizeList;
  std::string want, wantText;
  for (std::size_t n : sizes) {
    // Appended in two steps: GCC 12 warns wrongly (-Wrestrict) about "," + a temporary.
    if (!sizeList.empty()) sizeList += ',';
    sizeList += std::to_string(n);
    want += pattern(n);
    wantText += textPattern(n);
  }
  for (const char* type : {"binary", "text"}) {
    SCOPED_TRACE(type);
    std::unique_ptr<WSConn> c =
        open("/send?type=" + std::string(type) + "&sizes=" + sizeList + "&id=" + id_ + type);
    ASSERT_NE(c, nullptr);
    const std::string& w = std::string(type) == "text" ? wantText : want;
    Result<std::string> r = readN(*c, w.size());
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_TRUE(r.value == w);
    EXPECT_TRUE(c->close().ok());
  }
  EXPECT_EQ(report(id_ + "binary"), "close=1000 messages= pongs=0");
  EXPECT_EQ(report(id_ + "text"), "close=1000 messages= pongs=0");
}

TEST_P(WSPeer, MessageAboveTheLimitRefusedWith1009) {
  for (const char* type : {"binary", "text"}) {
    SCOPED_TRACE(type);
    std::unique_ptr<WSConn> c =
        open("/send?type=" + std::string(type) + "&sizes=1048577&id=" + id_ + type);
    ASSERT_NE(c, nullptr);
    Result<std::string> r = readToError(*c);
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(r.err.text(), "websocket: read limit exceeded: a message of more than 1048576 bytes");
    // The rest of the message lies unread in our socket, so closing it sends a
    // reset, which could overtake the close frame on the server's side.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(c->close().ok());
  }
  EXPECT_EQ(report(id_ + "binary"), "close=1009 messages= pongs=0");
  EXPECT_EQ(report(id_ + "text"), "close=1009 messages= pongs=0");
}

TEST_P(WSPeer, FragmentsWithPingsBetween) {
  for (const char* type : {"binary", "text"}) {
    SCOPED_TRACE(type);
    std::unique_ptr<WSConn> c =
        open("/fragments?type=" + std::string(type) + "&frags=5&size=20000&id=" + id_ + type);
    ASSERT_NE(c, nullptr);
    Result<std::string> r = readN(*c, 100000);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_TRUE(r.value == (std::string(type) == "text" ? textPattern(100000) : pattern(100000)));
    // Keep reading briefly, so that pings still on the way are answered.
    ASSERT_TRUE(c->setReadDeadline(Clock::now() + 300ms).ok());
    EXPECT_TRUE(is(read(*c, 64).err, errDeadline()));
    EXPECT_TRUE(c->close().ok());
  }
  EXPECT_EQ(report(id_ + "binary"), "close=1000 messages= pongs=4");
  EXPECT_EQ(report(id_ + "text"), "close=1000 messages= pongs=4");
}

TEST_P(WSPeer, PingAnswered) {
  std::unique_ptr<WSConn> c = open("/ping?payload=hello-there");
  ASSERT_NE(c, nullptr);
  Result<std::string> r = readN(*c, 19);
  EXPECT_EQ(r.value, "pong ok:hello-there");
  EXPECT_TRUE(c->close().ok());
}

TEST_P(WSPeer, ServersClose) {
  std::unique_ptr<WSConn> c = open("/close?code=1000&reason=bye&id=" + id_);
  ASSERT_NE(c, nullptr);
  Result<std::string> r = readToError(*c);
  EXPECT_EQ(r.value, "hi");
  EXPECT_EQ(r.err.text(), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(read(*c, 64).err.text(), r.err.text());
  EXPECT_TRUE(c->close().ok());
  EXPECT_EQ(report(id_), "close=1000 messages= pongs=0");  // our answer to its close
}

TEST_P(WSPeer, NoAnswerToTheHandshake) {
  testing::ConnEnds ends;
  Result<std::unique_ptr<Conn>> conn = dial(port_, &ends);
  ASSERT_TRUE(conn.err.ok()) << conn.err.text();
  // Only the handshake's own limit can end a wait on a silent server.
  Result<WebSocket> ws = websocketOverConn(std::move(conn.value), url("/silent"));
  EXPECT_TRUE(isTimeout(ws.err)) << ws.err.text();
  EXPECT_EQ(ws.err.text(), "reading the handshake answer: i/o timeout");
  EXPECT_EQ(ends.closes, 0);  // dropped at once, not closed gracefully
  EXPECT_EQ(ends.destroyed, 1);
}

TEST_P(WSPeer, AnswerOtherThan101) {
  testing::ConnEnds ends;
  Result<std::unique_ptr<Conn>> conn = dial(port_, &ends);
  ASSERT_TRUE(conn.err.ok()) << conn.err.text();
  Result<WebSocket> ws = websocketOverConn(std::move(conn.value), url("/status403"));
  EXPECT_EQ(ws.err.text(),
            "the server answered \"HTTP/1.1 403 Forbidden\", not 101 Switching Protocols");
  EXPECT_EQ(ends.closes, 0);  // dropped at once, not closed gracefully
  EXPECT_EQ(ends.destroyed, 1);
}

TEST_P(WSPeer, TimedReadsAroundAMessageSentSlowly) {
  // A 3000-byte frame in three pieces 300 ms apart: half the header, part of
  // the payload, the rest.
  std::unique_ptr<WSConn> c = open("/slow?size=3000&cuts=3,1500&delay=300");
  ASSERT_NE(c, nullptr);
  std::string got;
  int timeouts = 0;
  ASSERT_NO_FATAL_FAILURE(readWithShortDeadlines(*c, 3000, 50, got, timeouts));
  EXPECT_GE(timeouts, 2);
  EXPECT_TRUE(got == pattern(3000));
  EXPECT_TRUE(c->close().ok());
}

TEST_P(WSPeer, WritesEchoedAndOurClose) {
  std::unique_ptr<WSConn> c = open("/echo?id=" + id_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->write(asBytes("hello")).n, 5u);
  IoResult w = c->write(ByteView());
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err.ok());
  const std::string big = pattern(1048576);
  EXPECT_EQ(c->write(asBytes(big)).n, big.size());
  Result<std::string> r = readN(*c, 5 + big.size());
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_TRUE(r.value == "hello" + big);
  EXPECT_TRUE(c->close().ok());
  EXPECT_EQ(report(id_), "close=1000 messages=binary:5,binary:0,binary:1048576 pongs=0");
}

INSTANTIATE_TEST_SUITE_P(Peers, WSPeer, ::testing::Values("python", "node"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// wss: the same servers over TLS with the throwaway certificates of the TLS tests (good for
// localhost and 127.0.0.1, other for other.invalid, untrusted from a CA nobody trusts).
class WSSPeer : public WSPeer {
 protected:
  static void SetUpTestSuite() { testing::trustTestCA(); }

  std::uint16_t tlsPort(const std::string& cert) {
    std::uint16_t p = peerPorts()[std::string(GetParam()) + "-wss-" + cert];
    EXPECT_NE(p, 0) << "no wss port for " << GetParam() << " with " << cert;
    return p;
  }

  // The handshake over a fresh loopback connection to the server with cert, the URL naming
  // host; ends counts the closes and the destruction of that connection.
  Result<WebSocket> handshake(const std::string& cert, const std::string& host,
                              const std::string& path, testing::ConnEnds* ends) {
    const std::uint16_t p = tlsPort(cert);
    Result<std::unique_ptr<Conn>> conn = dial(p, ends);
    if (!conn.err.ok()) return {{}, conn.err};
    return websocketOverConn(std::move(conn.value),
                             "wss://" + host + ":" + std::to_string(p) + path);
  }
};

TEST_P(WSSPeer, TrustedCertificateByNameAndAddress) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::string id = id_ + host;
    testing::ConnEnds ends;
    Result<WebSocket> ws = handshake("good", host, "/echo?id=" + id, &ends);
    ASSERT_TRUE(ws.err.ok()) << ws.err.text();
    std::unique_ptr<WSConn> c = newWSConn(std::move(ws.value));
    ASSERT_TRUE(c->setReadDeadline(Clock::now() + 60s).ok());
    const std::string big = pattern(100000);
    EXPECT_EQ(c->write(asBytes("hello")).n, 5u);
    EXPECT_EQ(c->write(asBytes(big)).n, big.size());
    Result<std::string> r = readN(*c, 5 + big.size());
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_TRUE(r.value == "hello" + big);
    EXPECT_TRUE(c->close().ok());
    EXPECT_EQ(ends.closes, 1);
    // Our close frame went through TLS whole.
    EXPECT_EQ(report(id), "close=1000 messages=binary:5,binary:100000 pongs=0");
  }
}

TEST_P(WSSPeer, TimedReadsAroundAMessageSentSlowly) {
  testing::ConnEnds ends;
  Result<WebSocket> ws =
      handshake("good", "localhost", "/slow?size=3000&cuts=3,1500&delay=300", &ends);
  ASSERT_TRUE(ws.err.ok()) << ws.err.text();
  std::unique_ptr<WSConn> c = newWSConn(std::move(ws.value));
  std::string got;
  int timeouts = 0;
  ASSERT_NO_FATAL_FAILURE(readWithShortDeadlines(*c, 3000, 100, got, timeouts));
  EXPECT_GE(timeouts, 1);
  EXPECT_TRUE(got == pattern(3000));
  EXPECT_TRUE(c->close().ok());
}

TEST_P(WSSPeer, RefusedCertificates) {
  struct Case {
    const char* cert;
    const char* host;
    const char* wantError;  // the start of the error text
  };
  const Case cases[] = {
      {"untrusted", "localhost",
       "tls: certificate verify failed: certificate signed by unknown authority"},
      {"other", "localhost",
       "tls: certificate verify failed: certificate is not valid for localhost"},
      // The connection goes to 127.0.0.1; the URL names another address.
      {"good", "127.0.0.2",
       "tls: certificate verify failed: certificate is not valid for 127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " as " + c.host);
    testing::ConnEnds ends;
    Result<WebSocket> ws = handshake(c.cert, c.host, "/echo", &ends);
    EXPECT_EQ(ws.value.conn, nullptr);
    EXPECT_EQ(ws.err.text().rfind(c.wantError, 0), 0u) << ws.err.text();
    // The handed connection is dropped at once, not closed gracefully.
    EXPECT_EQ(ends.closes, 0);
    EXPECT_EQ(ends.destroyed, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, WSSPeer, ::testing::Values("python", "node"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace kromlet
