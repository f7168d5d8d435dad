/*
 * Checks address texts, adoption and the reads, writes, deadlines and carrier checks of EleSocket
 * over real loopback TCP connections. Most tests adopt the door's end through the fixture and
 * drive the caller's end with raw socket calls, so what one side does is checked from the other.
 * Where a test needs the socket to wait, a second thread plays the caller, or the caller just does
 * not read. Differences between platforms are asked of the testing helpers, which keeps system
 * error names out of the tests.
 */
#include "net/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/socket_common.h"
#include "net/socket_testing.h"

namespace kromlet {
namespace {

using namespace std::chrono_literals;
using testing::halfOpenSocket;
using testing::loopbackPair;
using testing::recvSome;
using testing::sendAll;
using testing::TcpPair;

// A view into the string, not a copy: its size is the most a read may return, so strings are
// filled to length beforehand and must not be resized during the read.
ByteBuffer bufOf(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts it, so a lost or doubled block shows. Byte
  // 0 is 0, byte 256 is 1 (1792 + 1, cut to 8 bits) and byte 4096 is 16.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST(TcpAddr, Texts) {
  struct Case {
    std::array<std::uint8_t, 16> ip;
    std::uint16_t port;
    const char* want;
  };
  // Each row gives the 16 address bytes in network order, the port and the expected text. Groups
  // lose their leading zeros (0x00, 0x12 becomes "12"), and an IPv4-mapped address keeps its
  // dotted form.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 23, "[::1]:23"},
      {{}, 0, "[::]:0"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443, "[2001:db8::1]:443"},
      // The first of two equally long zero runs is shortened; a single zero group is not.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 1, "[2001:db8::1:0:0:1]:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 1, "[2001:db8:0:1:1:1:1:1]:1"},
      // The longer run wins over an earlier shorter one.
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 2, "[2001:0:0:1::1]:2"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x12, 0, 0, 0, 0},
       65535,
       "[fe80::abcd:12:0:0]:65535"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 2323, "[::ffff:127.0.0.1]:2323"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tcpAddr(c.ip, c.port), (Addr{"tcp", c.want}));
  }
  // The four-byte overload writes no brackets, as dots cannot be confused with the port's colon.
  EXPECT_EQ(tcpAddr(std::array<std::uint8_t, 4>{127, 0, 0, 1}, 23), (Addr{"tcp", "127.0.0.1:23"}));
  EXPECT_EQ(tcpAddr(std::array<std::uint8_t, 4>{255, 0, 10, 200}, 65535),
            (Addr{"tcp", "255.0.10.200:65535"}));
}

TEST(OpenEleSocket, RefusesHandleZero) {
  Result<std::unique_ptr<EleSocket>> s = openEleSocket(0);
  EXPECT_EQ(s.value, nullptr);
  // Handle 0 is refused before any system call, so the error is a plain message without a system
  // code.
  EXPECT_EQ(s.err.kind(), Error::Kind::kMessage);
  EXPECT_EQ(s.err.text(), "DOOR32.SYS socket handle is 0");
}

// The door's end of a loopback TCP connection, adopted; the test plays the caller.
class EleSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TcpPair> p = loopbackPair();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use pair and
    // sock unchecked.
    ASSERT_TRUE(p.err.ok()) << p.err.text();
    pair = std::move(p.value);
    Result<std::unique_ptr<EleSocket>> s = openEleSocket(pair.door.get());
    ASSERT_TRUE(s.err.ok()) << s.err.text();
    sock = std::move(s.value);
  }

  // What the caller receives, up to n bytes or the end of the stream.
  std::string callerReceives(std::size_t n) {
    std::string got;
    while (got.size() < n) {
      Result<std::string> r = recvSome(pair.caller.get(), n - got.size());
      // An end of stream or an error gives back what came so far; the caller's comparison then
      // shows the shortfall. Asking for n - got.size() leaves later bytes in the socket.
      if (!r.err.ok() || r.value.empty()) break;
      got += r.value;
    }
    return got;
  }

  // Declared before sock, so it is destroyed after it: pair owns the door's descriptor, which sock
  // merely borrows.
  TcpPair pair;
  std::unique_ptr<EleSocket> sock;
};

TEST_F(EleSocketTest, AddressesOfBothEnds) {
  EXPECT_EQ(sock->localAddr(), (Addr{"tcp", "127.0.0.1:" + std::to_string(pair.doorPort)}));
  EXPECT_EQ(sock->remoteAddr(), (Addr{"tcp", "127.0.0.1:" + std::to_string(pair.callerPort)}));
}

TEST_F(EleSocketTest, ReadReturnsWaitingDataEvenPastTheDeadline) {
  // An unset deadline and one already passed must behave alike while data waits: the deadline
  // matters only when there is nothing to read.
  for (Deadline dl : {Deadline{}, Clock::now() - 1s}) {
    ASSERT_TRUE(sendAll(pair.caller.get(), "hello").ok());
    // Without this the bytes might still be on their way, and the read with the passed deadline
    // would fail for that reason.
    ASSERT_TRUE(testing::waitReadable(pair.door.get()));
    ASSERT_TRUE(sock->setReadDeadline(dl).ok());
    std::string buf(16, '\0');
    IoResult r = sock->read(bufOf(buf));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(buf.substr(0, r.n), "hello");
  }
}

TEST_F(EleSocketTest, ReadFillsTheBufferAndLeavesTheRest) {
  ASSERT_TRUE(sendAll(pair.caller.get(), "0123456789").ok());
  std::string buf(4, '\0');
  IoResult r = sock->read(bufOf(buf));
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(buf, "0123");
  std::string rest;
  // A read may return less than the buffer holds. After "4567" a read of "89" leaves "8967" in
  // buf, so only the first r.n bytes are taken.
  while (rest.size() < 6) {
    r = sock->read(bufOf(buf));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    rest += buf.substr(0, r.n);
  }
  EXPECT_EQ(rest, "456789");
}

TEST_F(EleSocketTest, ReadWaitsForDataThatComesLater) {
  std::thread caller([&] {
    // The pause lets the read below find nothing first and start to wait.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(sendAll(pair.caller.get(), "k").ok());
  });
  std::string buf(8, '\0');
  IoResult r = sock->read(bufOf(buf));
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable would end the program.
  caller.join();
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(buf.substr(0, r.n), "k");
}

// A read with no deadline waits on the socket alone: a caller who hangs up
// while it waits ends it, whether by an orderly end or a reset.
TEST(EleSocket, HangUpEndsAReadThatWaits) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly end");
    Result<TcpPair> p = loopbackPair();
    ASSERT_TRUE(p.err.ok()) << p.err.text();
    Result<std::unique_ptr<EleSocket>> s = openEleSocket(p.value.door.get());
    ASSERT_TRUE(s.err.ok()) << s.err.text();
    std::thread caller([&] {
      std::this_thread::sleep_for(30ms);
      // With linger zero the close sends a reset; without it, an orderly end.
      if (reset) p.value.caller.lingerZero();
      p.value.caller.close();
    });
    std::string buf(8, '\0');
    IoResult r = s.value->read(bufOf(buf));
    caller.join();
    EXPECT_EQ(r.n, 0u);
    if (reset && !testing::resetReadsAsEOF()) {
      EXPECT_EQ(r.err.code(), testing::kConnReset) << r.err.text();
    } else {
      EXPECT_EQ(r.err.kind(), Error::Kind::kEOF) << r.err.text();
    }
  }
}

TEST_F(EleSocketTest, PeerClosedIsEndOfStream) {
  ASSERT_TRUE(sendAll(pair.caller.get(), "bye").ok());
  pair.caller.close();
  std::string buf(8, '\0');
  IoResult r = sock->read(bufOf(buf));
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(buf.substr(0, r.n), "bye");
  // The bytes sent before the close come first; after them the end of stream is reported again on
  // each read, not just once.
  for (int i = 0; i < 2; ++i) {
    r = sock->read(bufOf(buf));
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.kind(), Error::Kind::kEOF) << r.err.text();
  }
  // An empty buffer asks nothing of the socket, so it sees no end either.
  r = sock->read(ByteBuffer{});
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
}

// A reset is a failed recv, passed on unchanged; writing afterwards is an
// error value too, never a signal that ends the program.
TEST_F(EleSocketTest, PeerResetIsAnErrorValue) {
  pair.caller.lingerZero();
  pair.caller.close();
  std::string buf(8, '\0');
  IoResult r = sock->read(bufOf(buf));
  EXPECT_EQ(r.n, 0u);
  if (testing::resetReadsAsEOF()) {
    EXPECT_EQ(r.err.kind(), Error::Kind::kEOF) << r.err.text();
  } else {
    EXPECT_EQ(r.err.kind(), Error::Kind::kSystem) << r.err.text();
    EXPECT_EQ(r.err.code(), testing::kConnReset) << r.err.text();
    EXPECT_FALSE(r.err.wrapped());
    EXPECT_EQ(r.err.text(), sysError(testing::kConnReset).text());
  }
  // The system may hand out the reset just once, so the second read has to fail but the kind of
  // error is left open.
  r = sock->read(bufOf(buf));
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err.ok());

  // An empty write succeeds even on a dead connection, because it has nothing to send.
  r = sock->write(ByteView{});
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  for (int i = 0; i < 3; ++i) {
    r = sock->write(asBytes("after the reset"));
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.kind(), Error::Kind::kSystem) << r.err.text();
  }
}

TEST_F(EleSocketTest, ReadDeadlinePassedWithoutData) {
  // First a deadline already passed, then one that runs out during the wait: both must give the
  // same error and no bytes.
  ASSERT_TRUE(sock->setReadDeadline(Clock::now() - 1ms).ok());
  std::string buf(8, '\0');
  IoResult r = sock->read(bufOf(buf));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();

  ASSERT_TRUE(sock->setReadDeadline(Clock::now() + 20ms).ok());
  r = sock->read(bufOf(buf));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();

  // The connection is unharmed: with the deadline cleared, data still comes.
  ASSERT_TRUE(sock->setDeadline(Deadline{}).ok());
  ASSERT_TRUE(sendAll(pair.caller.get(), "x").ok());
  r = sock->read(bufOf(buf));
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(buf.substr(0, r.n), "x");
}

TEST_F(EleSocketTest, WriteOutlastsTheSocketBuffersWhileThePeerReadsSlowly) {
  testing::smallBuffers(pair.door.get());
  testing::smallBuffers(pair.caller.get());
  // 1 MiB against buffers of about 16 KiB: the write cannot finish in one send and has to wait for
  // room again and again.
  const std::string data = pattern(1 << 20);
  std::string got;
  std::thread caller([&] {
    while (got.size() < data.size()) {
      Result<std::string> r = recvSome(pair.caller.get(), 4096);
      if (!r.err.ok() || r.value.empty()) break;
      // The thread alone touches got until the join; the checks come after it.
      got += r.value;
      std::this_thread::sleep_for(100us);
    }
  });
  IoResult r = sock->write(asBytes(data));
  caller.join();
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.n, data.size());
  // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of data.
  EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
}

TEST_F(EleSocketTest, WriteDeadlinePassedWhileThePeerDoesNotRead) {
  testing::smallBuffers(pair.door.get());
  testing::smallBuffers(pair.caller.get());
  // 8 MiB is far more than the shrunken buffers take, and nobody reads, so the write is still
  // unfinished when the 30 ms are over.
  const std::string data = pattern(8 << 20);
  ASSERT_TRUE(sock->setWriteDeadline(Clock::now() + 30ms).ok());
  IoResult r = sock->write(asBytes(data));
  EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();
  // Some bytes went into the buffers before the deadline, so the count must lie strictly between 0
  // and the full size.
  ASSERT_LT(r.n, data.size());
  ASSERT_GT(r.n, 0u);

  // The count is honest: exactly that much reaches the caller.
  testing::shutdownSend(pair.door.get());
  // Asks for more than was sent and relies on the shutdown to end the stream; without it the
  // blocking recv would wait for bytes that never come.
  std::string got = callerReceives(data.size());
  EXPECT_EQ(got.size(), r.n);
  EXPECT_TRUE(got == data.substr(0, r.n));
}

TEST_F(EleSocketTest, PassedWriteDeadlineCountsOnlyAfterAnUnfinishedSend) {
  // The write tries to send before it looks at the deadline: two bytes fit the empty buffer at
  // once, so a deadline a second old does not matter.
  ASSERT_TRUE(sock->setWriteDeadline(Clock::now() - 1s).ok());
  IoResult r = sock->write(asBytes("hi"));
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(callerReceives(2), "hi");
}

TEST_F(EleSocketTest, CloseLeavesTheSocketOpenAndWorking) {
  // The descriptor is the BBS's too, so close leaves it open, and traffic must still flow both
  // ways. The destructor, run by the reset at the end, must not close it either.
  ASSERT_TRUE(sock->close().ok());
  EXPECT_TRUE(testing::isOpenSocket(pair.door.get()));
  IoResult r = sock->write(asBytes("ping"));
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(callerReceives(4), "ping");
  ASSERT_TRUE(sendAll(pair.caller.get(), "pong").ok());
  std::string buf(4, '\0'), got;
  while (got.size() < 4) {
    r = sock->read(bufOf(buf));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    got += buf.substr(0, r.n);
  }
  EXPECT_EQ(got, "pong");
  sock.reset();
  EXPECT_TRUE(testing::isOpenSocket(pair.door.get()));
}

TEST_F(EleSocketTest, DeadlineSettersAndGetters) {
  EXPECT_EQ(sock->readDeadline(), Deadline{});
  EXPECT_EQ(sock->writeDeadline(), Deadline{});
  // Two different times, so that a setter which changes the wrong side, or both, is noticed.
  const Deadline a = Clock::now() + 1s, b = a + 1s;
  ASSERT_TRUE(sock->setDeadline(a).ok());
  EXPECT_EQ(sock->readDeadline(), a);
  EXPECT_EQ(sock->writeDeadline(), a);
  ASSERT_TRUE(sock->setReadDeadline(b).ok());
  EXPECT_EQ(sock->readDeadline(), b);
  EXPECT_EQ(sock->writeDeadline(), a);
  ASSERT_TRUE(sock->setWriteDeadline(Deadline{}).ok());
  EXPECT_EQ(sock->readDeadline(), b);
  EXPECT_EQ(sock->writeDeadline(), Deadline{});
  ASSERT_TRUE(sock->setDeadline(Deadline{}).ok());
  EXPECT_EQ(sock->readDeadline(), Deadline{});
}

TEST(EleSocket, Ipv6Addresses) {
  Result<TcpPair> p = loopbackPair(true);
  // A machine without IPv6 skips the test rather than failing it.
  if (!p.err.ok()) GTEST_SKIP() << "no IPv6 loopback: " << p.err.text();
  Result<std::unique_ptr<EleSocket>> s = openEleSocket(p.value.door.get());
  ASSERT_TRUE(s.err.ok()) << s.err.text();
  EXPECT_EQ(s.value->localAddr(), (Addr{"tcp", "[::1]:" + std::to_string(p.value.doorPort)}));
  EXPECT_EQ(s.value->remoteAddr(), (Addr{"tcp", "[::1]:" + std::to_string(p.value.callerPort)}));
}

// No data and getpeername says "not connected": the carrier is lost, which
// is the end of the stream even when the deadline has passed too.
TEST(EleSocket, LostCarrierIsEndOfStream) {
  Result<testing::HalfOpen> h = halfOpenSocket();
  if (!h.err.ok()) GTEST_SKIP() << "cannot make a half-open connection here: " << h.err.text();
  // The handshake never finished, so getpeername fails with "not connected" and the handle counts
  // as having lost its carrier.
  EXPECT_TRUE(lostCarrier(h.value.door.get()));
  Result<std::unique_ptr<EleSocket>> s = openEleSocket(h.value.door.get());
  ASSERT_TRUE(s.err.ok()) << s.err.text();
  // Adoption succeeds without a peer; the remote address falls back to the placeholder.
  EXPECT_EQ(s.value->remoteAddr(), dummyAddr("remote"));
  // The deadline has passed as well, so the read could report either; the lost carrier must win.
  ASSERT_TRUE(s.value->setReadDeadline(Clock::now() - 1s).ok());
  std::string buf(8, '\0');
  IoResult r = s.value->read(bufOf(buf));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.kind(), Error::Kind::kEOF) << r.err.text();
}

// getpeername succeeds on a connected socket, which is enough to rule out a loss, even when no
// data has passed.
TEST_F(EleSocketTest, HealthyConnectionHasCarrier) { EXPECT_FALSE(lostCarrier(pair.door.get())); }

}  // namespace
}  // namespace kromlet
