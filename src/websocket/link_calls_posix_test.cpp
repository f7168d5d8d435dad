// The system calls that a WebSocket session costs, counted where they are
// made: this test program's own recv and getrandom stand in for the C
// library's and pass every call on. Calls are counted only on the thread that
// opened a counting window, and only while it is open.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/scripted_stream_testing.h"
#include "net/peer_testing.h"
#include "net/socket_testing.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "websocket/websocket.h"
#include "websocket/ws_testing.h"

namespace {

thread_local bool counting = false;
thread_local int recvCalls = 0;
thread_local int randomCalls = 0;

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Declared here rather than taken from the system headers, whose fortified
// recv is an inline definition of its own.
extern "C" {

ssize_t recv(int fd, void* buf, size_t n, int flags) {
  using Fn = ssize_t (*)(int, void*, size_t, int);
  static const Fn kReal = next<Fn>("recv");
  if (counting) ++recvCalls;
  return kReal(fd, buf, n, flags);
}

ssize_t __recv_chk(int fd, void* buf, size_t n, size_t size, int flags) {  // NOLINT
  using Fn = ssize_t (*)(int, void*, size_t, size_t, int);
  static const Fn kReal = next<Fn>("__recv_chk");
  if (counting) ++recvCalls;
  return kReal(fd, buf, n, size, flags);
}

ssize_t getrandom(void* buf, size_t n, unsigned flags) {
  using Fn = ssize_t (*)(void*, size_t, unsigned);
  static const Fn kReal = next<Fn>("getrandom");
  if (counting) ++randomCalls;
  return kReal(buf, n, flags);
}

}  // extern "C"

namespace kromlet {
namespace {

using namespace std::chrono_literals;
using testing::OwnedSocket;

// The calls made by this thread from its making to count().
class Window {
 public:
  Window() {
    recvCalls = randomCalls = 0;
    counting = true;
  }
  ~Window() { counting = false; }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  struct Counts {
    int recv, random;
  };
  static Counts count() { return {recvCalls, randomCalls}; }
};

ByteBuffer bufOf(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }

struct Dialled {
  std::unique_ptr<TCPConn> conn;
  OwnedSocket peer;
  std::uint16_t port = 0;
};

Result<Dialled> dialLoopback() {
  Result<testing::Listener> l = testing::loopbackListener(false);
  if (!l.err.ok()) return {{}, l.err};
  Result<std::unique_ptr<TCPConn>> c =
      dialTCP("127.0.0.1:" + std::to_string(l.value.port), std::chrono::seconds(8));
  if (!c.err.ok()) return {{}, c.err};
  Result<OwnedSocket> a = testing::acceptWithin(l.value.sock.get(), std::chrono::seconds(10));
  if (!a.err.ok()) return {{}, a.err};
  return {Dialled{std::move(c.value), std::move(a.value), l.value.port}, {}};
}

// The dialled connection waits before it reads, and reads only when the wait
// says the socket is readable: a read that reaches its deadline makes no recv.
TEST(LinkCalls, DialledConnectionReadsOnlyWhenReadable) {
  struct Case {
    const char* name;
    const char* waiting;  // sent by the peer before the read; nullptr: nothing
    bool later;           // the peer sends "late" 30 ms into the read
    bool hangUp;          // the peer ends its side before the read
    Error::Kind want;
    std::string data;
    int recvs;
  };
  const Case cases[] = {
      {"nothing comes before the deadline", nullptr, false, false, Error::Kind::kDeadline, "", 0},
      {"data waits", "ab", false, false, Error::Kind::kNone, "ab", 1},
      {"data comes during the wait", nullptr, true, false, Error::Kind::kNone, "late", 1},
      {"the peer ended the stream", nullptr, false, true, Error::Kind::kEOF, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Dialled> d = dialLoopback();
    ASSERT_TRUE(d.err.ok()) << d.err.text();
    if (c.waiting != nullptr) {
      ASSERT_TRUE(testing::sendAll(d.value.peer.get(), c.waiting).ok());
    }
    if (c.hangUp) testing::shutdownSend(d.value.peer.get());
    // Loopback data and ends are there once sent; the wait below sees them.
    ASSERT_TRUE(d.value.conn->setReadDeadline(Clock::now() + (c.later ? 5s : 50ms)).ok());
    std::thread peer([&] {
      if (!c.later) return;
      std::this_thread::sleep_for(30ms);
      EXPECT_TRUE(testing::sendAll(d.value.peer.get(), "late").ok());
    });
    std::string buf(16, '\0');
    IoResult r;
    Window::Counts n{};
    {
      Window w;
      r = d.value.conn->read(bufOf(buf));
      n = Window::count();
    }
    peer.join();
    EXPECT_EQ(r.err.kind(), c.want) << r.err.text();
    EXPECT_EQ(buf.substr(0, r.n), c.data);
    EXPECT_EQ(n.recv, c.recvs);
  }
}

// TLS reads beneath only when its engine holds no whole record: a timed-out
// read is one wait and no recv.
TEST(LinkCalls, TlsReadThatTimesOutMakesNoRecv) {
  testing::trustTestCA();
  const std::string dir = testing::testCertDir();
  Result<std::unique_ptr<testing::TestPeer>> server =
      testing::TestPeer::start({testing::kPython, testing::sourcePath("tests/peers/tls_peer.py"),
                                "--cert", dir + "/good.pem", "--key", dir + "/good.key"});
  ASSERT_TRUE(server.err.ok()) << server.err.text();
  Result<std::unique_ptr<TCPConn>> tcp =
      dialTCP("127.0.0.1:" + std::to_string(server.value->port()), std::chrono::seconds(8));
  ASSERT_TRUE(tcp.err.ok()) << tcp.err.text();
  const Deadline end = Clock::now() + 10s;
  ASSERT_TRUE(tcp.value->setDeadline(end).ok());
  Result<std::unique_ptr<Conn>> tls = tlsClient(std::move(tcp.value), "127.0.0.1", end);
  ASSERT_TRUE(tls.err.ok()) << tls.err.text();
  Conn& c = *tls.value;

  // The echo of one write, read whole; what the server sent after its
  // handshake (session tickets) is taken on the way.
  ASSERT_TRUE(c.setDeadline(Clock::now() + 10s).ok());
  ASSERT_TRUE(c.write(asBytes("ping")).err.ok());
  std::string got, buf(64, '\0');
  while (got.size() < 4) {
    IoResult r = c.read(bufOf(buf));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    got.append(buf, 0, r.n);
  }
  EXPECT_EQ(got, "ping");
  for (IoResult r{1, {}}; r.err.ok();) {
    ASSERT_TRUE(c.setReadDeadline(Clock::now() + 200ms).ok());
    r = c.read(bufOf(buf));
    ASSERT_TRUE(r.err.ok() || is(r.err, errDeadline())) << r.err.text();
  }

  ASSERT_TRUE(c.setReadDeadline(Clock::now() + 50ms).ok());
  Window w;
  IoResult r = c.read(bufOf(buf));
  const Window::Counts n = Window::count();
  EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();
  EXPECT_EQ(n.recv, 0);
}

// Frame masks come from the pool: thousands of frames draw the system's
// generator once per 4 KiB of masks, not once a frame.
TEST(LinkCalls, FrameMasksAreDrawnInBlocks) {
  auto stream = std::make_unique<testing::ScriptedStream>();
  testing::ScriptedStream& s = *stream;
  WSConn link(WebSocket{std::move(stream), ""});
  constexpr int kFrames = 2048;  // 8 KiB of masks: two blocks, three when one was begun
  Window::Counts n{};
  {
    Window w;
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(link.write(asBytes("x")).err.ok());
    n = Window::count();
  }
  EXPECT_GE(n.random, 2);
  EXPECT_LE(n.random, 3);

  std::string err;
  std::vector<testing::ClientFrame> frames = testing::readClientFrames(s.written, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].payload, "x");
    if (i > 0) {
      EXPECT_NE(frames[i].key, frames[i - 1].key) << "frame " << i;
    }
  }
}

}  // namespace
}  // namespace kromlet
