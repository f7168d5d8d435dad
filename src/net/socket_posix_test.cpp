#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/socket.h"
#include "net/socket_testing.h"

namespace kromlet {
namespace {

using testing::OwnedSocket;

// A descriptor that is not a socket fails adoption with the error that
// ioctlsocket gives on Windows, and nothing is changed on the way.
TEST(OpenEleSocketPosix, RefusesWhatIsNotASocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int closed = ::dup(fds[0]);
  ::close(closed);
  // A number beyond the descriptor range must not be cut down to a real one.
  Result<testing::TcpPair> p = testing::loopbackPair();
  ASSERT_TRUE(p.err.ok()) << p.err.text();
  const SocketHandle beyond = (SocketHandle{1} << 32) + p.value.door.get();

  struct Case {
    const char* name;
    SocketHandle h;
    int code;
  };
  const Case cases[] = {
      {"pipe", static_cast<SocketHandle>(fds[0]), ENOTSOCK},
      {"regular file", static_cast<SocketHandle>(::fileno(file)), ENOTSOCK},
      {"closed descriptor", static_cast<SocketHandle>(closed), EBADF},
      {"beyond the descriptor range", beyond, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<EleSocket>> s = openEleSocket(c.h);
    EXPECT_EQ(s.value, nullptr);
    EXPECT_EQ(s.err.kind(), Error::Kind::kSystem);
    EXPECT_EQ(s.err.code(), c.code);
    EXPECT_EQ(s.err.text(), std::string("FIONBIO: ") + std::strerror(c.code));
  }
  EXPECT_EQ(::fcntl(p.value.door.get(), F_GETFL) & O_NONBLOCK, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  std::fclose(file);
}

// The descriptor's open file description is the BBS's too: its file status
// flags stay exactly as the BBS left them, through adoption, reads, waits
// and writes. TCP no-delay and inheritance are set as on Windows.
TEST(OpenEleSocketPosix, AdoptionSettings) {
  for (int extra : {0, O_NONBLOCK, O_APPEND}) {
    SCOPED_TRACE(extra);
    Result<testing::TcpPair> p = testing::loopbackPair();
    ASSERT_TRUE(p.err.ok()) << p.err.text();
    const int fd = static_cast<int>(p.value.door.get());
    ASSERT_EQ(::fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | extra), 0);
    const int before = ::fcntl(fd, F_GETFL);
    Result<std::unique_ptr<EleSocket>> s = openEleSocket(p.value.door.get());
    ASSERT_TRUE(s.err.ok()) << s.err.text();
    EXPECT_EQ(::fcntl(fd, F_GETFL), before);

    // A read that waits and one that finds data, and a write.
    std::string buf(8, '\0');
    ByteBuffer b{reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()};
    ASSERT_TRUE(s.value->setReadDeadline(Clock::now() + std::chrono::milliseconds(20)).ok());
    EXPECT_TRUE(is(s.value->read(b).err, errDeadline()));
    ASSERT_TRUE(testing::sendAll(p.value.caller.get(), "k").ok());
    ASSERT_TRUE(s.value->setReadDeadline(Deadline{}).ok());
    EXPECT_EQ(s.value->read(b).n, 1u);
    EXPECT_EQ(s.value->write(asBytes("hello")).n, 5u);
    s.value.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFL), before);

    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
  }
}

// A Unix-domain pair: no TCP no-delay (ignored), addresses of another family.
TEST(OpenEleSocketPosix, OtherFamilyGetsPlaceholders) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  OwnedSocket door(static_cast<SocketHandle>(sv[0])), caller(static_cast<SocketHandle>(sv[1]));
  Result<std::unique_ptr<EleSocket>> s = openEleSocket(door.get());
  ASSERT_TRUE(s.err.ok()) << s.err.text();
  EXPECT_EQ(s.value->localAddr(), (Addr{"tcp", "local"}));
  EXPECT_EQ(s.value->remoteAddr(), (Addr{"tcp", "remote"}));
  ASSERT_TRUE(testing::sendAll(caller.get(), "hi").ok());
  std::string buf(8, '\0');
  IoResult r = s.value->read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(buf.substr(0, r.n), "hi");
}

TEST(EleSocketPosix, WouldBlockNumbers) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {sysError(EAGAIN), true},
      {sysError(EWOULDBLOCK), true},
      {sysError(EINTR), true},
      {wrap("recv", sysError(EAGAIN)), false},
      {sysError(ECONNRESET), false},
      {sysError(ENOTCONN), false},
      {errEOF(), false},
      {errDeadline(), false},
      {Error{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWouldBlock(c.err), c.want) << c.err.text();
}

TEST(EleSocketPosix, NoCarrierLossOnWhatIsNotASocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(lostCarrier(static_cast<SocketHandle>(fds[0])));
  ::close(fds[0]);
  ::close(fds[1]);
}

// The rest of a browser's reader: the peer's end shows while the bytes it
// sent before wait unread, and they stay for a read.
TEST(EleSocketPosix, AwaitHangUpSeesTheEndBehindUnreadBytes) {
  Result<testing::TcpPair> p = testing::loopbackPair();
  ASSERT_TRUE(p.err.ok()) << p.err.text();
  auto [s, err] = openEleSocket(p.value.door.get());
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(testing::sendAll(p.value.caller.get(), "unread").ok());
  ASSERT_TRUE(testing::waitReadable(p.value.door.get()));
  EXPECT_FALSE(s->awaitHangUp(Clock::now() + std::chrono::milliseconds(20)));
  testing::shutdownSend(p.value.caller.get());
  EXPECT_TRUE(s->awaitHangUp(Clock::now() + std::chrono::seconds(30)));
  std::uint8_t buf[16];
  IoResult r = s->read(ByteBuffer(buf, sizeof buf));
  EXPECT_EQ(asText(ByteView(buf, r.n)), "unread");
  EXPECT_TRUE(is(s->read(ByteBuffer(buf, sizeof buf)).err, errEOF()));
}

}  // namespace
}  // namespace kromlet
