/*
 * Makes the real loopback TCP sockets that the tests use, and plays the caller's side of them with
 * plain system calls. The pair, listener and half-open makers build on one helper that binds,
 * listens and hands back the address the system chose, so a connect in the same thread can reach
 * it at once. Failures come back as a Result's error for the test to judge, and sockets travel
 * inside OwnedSocket, moved out to the test on success.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/socket_testing.h"

namespace kromlet::testing {

const int kConnReset = ECONNRESET;

const int kWouldBlock = EAGAIN;
const int kConnRefused = ECONNREFUSED;

// A reset shows here as a failed recv with ECONNRESET, so the tests expect that error and not an
// end of stream.
bool resetReadsAsEOF() { return false; }

namespace {

int fd(SocketHandle h) { return static_cast<int>(h); }

// A listener on the loopback address of the family, port chosen by the system.
Result<OwnedSocket> listenLoopback(int family, int backlog, sockaddr_storage& addr,
                                   socklen_t& len) {
  OwnedSocket l(static_cast<SocketHandle>(::socket(family, SOCK_STREAM, 0)));
  // The -1 of a failed socket call is seen again once the handle is cast back to int; it is
  // released so that the wrapper does not keep a number that is no descriptor.
  if (static_cast<int>(l.get()) < 0) {
    l.release();
    return {{}, errnoError(errno)};
  }
  // The port stays 0, which asks bind for a free one.
  std::memset(&addr, 0, sizeof addr);
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // getsockname comes last and overwrites addr with the port that bind picked, ready to be passed
  // to connect. The chain stops at the first failure, so errno is that call's.
  if (::bind(fd(l.get()), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd(l.get()), backlog) != 0 ||
      ::getsockname(fd(l.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return {{}, errnoError(errno)};
  return {std::move(l), {}};
}

std::uint16_t portOf(int s, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  // 0 stands for failure: no bound TCP socket has port 0.
  if (rc != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

void OwnedSocket::close() {
  // Handle 0 means empty, so a second close does nothing.
  if (h_ != 0) ::close(fd(h_));
  h_ = 0;
}

void OwnedSocket::lingerZero() {
  // Linger on with a time of 0: the next close sends a reset instead of an orderly end, so this
  // has to come before it.
  linger lg{1, 0};
  ::setsockopt(fd(h_), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

Result<TcpPair> loopbackPair(bool ipv6) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  sockaddr_storage addr;
  socklen_t len;
  Result<OwnedSocket> l = listenLoopback(family, 1, addr, len);
  if (!l.err.ok()) return {{}, l.err};
  TcpPair p;
  p.caller = OwnedSocket(static_cast<SocketHandle>(::socket(family, SOCK_STREAM, 0)));
  // The kernel finishes the handshake from the listener's queue, so a blocking connect returns
  // before accept is called and one thread can do both.
  if (::connect(fd(p.caller.get()), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    return {{}, errnoError(errno)};
  int a = ::accept(fd(l.value.get()), nullptr, nullptr);
  if (a < 0) return {{}, errnoError(errno)};
  p.door = OwnedSocket(static_cast<SocketHandle>(a));
  p.doorPort = portOf(a, false);
  p.callerPort = portOf(fd(p.caller.get()), false);
  return {std::move(p), {}};
}

Result<Listener> loopbackListener(bool ipv6) {
  sockaddr_storage addr;
  socklen_t len;
  Result<OwnedSocket> l = listenLoopback(ipv6 ? AF_INET6 : AF_INET, 4, addr, len);
  if (!l.err.ok()) return {{}, l.err};
  Listener out;
  out.port = portOf(fd(l.value.get()), false);
  out.sock = std::move(l.value);
  return {std::move(out), {}};
}

// Bound and never listening: a connection to it is refused.
Result<std::uint16_t> unusedPort() {
  OwnedSocket s(static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, 0)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return {0, errnoError(errno)};
  return {portOf(fd(s.get()), false), {}};
}

Result<HalfOpen> halfOpenSocket() {
  sockaddr_storage addr;
  socklen_t len;
  HalfOpen h;
  Result<OwnedSocket> l = listenLoopback(AF_INET, 0, addr, len);
  if (!l.err.ok()) return {{}, l.err};
  h.listener = std::move(l.value);
  h.port = portOf(fd(h.listener.get()), false);
  // Backlog 0 admits one connection; its handshake fills the queue.
  h.queued = OwnedSocket(static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, 0)));
  if (::connect(fd(h.queued.get()), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    return {{}, errnoError(errno)};
  // Non-blocking, since this handshake finds the queue full and a blocking connect would hang in
  // it.
  h.door =
      OwnedSocket(static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)));
  if (::connect(fd(h.door.get()), reinterpret_cast<sockaddr*>(&addr), len) == 0 ||
      errno != EINPROGRESS)
    return {{}, Error::message("the second connect did not stay in progress")};
  // EINPROGRESS alone does not prove that the handshake is stuck; getpeername must fail too, which
  // is the state lostCarrier looks for.
  sockaddr_storage peer;
  socklen_t plen = sizeof peer;
  if (::getpeername(fd(h.door.get()), reinterpret_cast<sockaddr*>(&peer), &plen) == 0)
    return {{}, Error::message("the second connect was accepted")};
  return {std::move(h), {}};
}

Result<OwnedSocket> acceptWithin(SocketHandle listener, std::chrono::milliseconds timeout) {
  // A listener turns readable once a connection is queued, so waiting first keeps accept from
  // blocking past the timeout.
  if (!waitReadable(listener, timeout))
    return {{}, Error::message("nothing connected within " + std::to_string(timeout.count()) +
                               " ms")};
  int a = ::accept(fd(listener), nullptr, nullptr);
  if (a < 0) return {{}, errnoError(errno)};
  return {OwnedSocket(static_cast<SocketHandle>(a)), {}};
}

Result<OwnedSocket> connectLoopback(std::uint16_t port) {
  OwnedSocket s(static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, 0)));
  if (static_cast<int>(s.get()) < 0) {
    s.release();
    return {{}, errnoError(errno)};
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return {{}, errnoError(errno)};
  return {std::move(s), {}};
}

Error sendAll(SocketHandle h, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data: if 2 bytes of "hello" go, the next round sends "llo".
    ssize_t n = ::send(fd(h), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) return errnoError(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> recvSome(SocketHandle h, std::size_t max) {
  std::string buf(max, '\0');
  // One recv, so the result may be shorter than max; an empty string without an error is the
  // peer's end of stream.
  ssize_t n = ::recv(fd(h), buf.data(), buf.size(), 0);
  if (n < 0) return {{}, errnoError(errno)};
  buf.resize(static_cast<std::size_t>(n));
  return {std::move(buf), {}};
}

void shutdownSend(SocketHandle h) { ::shutdown(fd(h), SHUT_WR); }

void smallBuffers(SocketHandle h) {
  int size = 16384;
  ::setsockopt(fd(h), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd(h), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool waitReadable(SocketHandle h) {
  pollfd p{fd(h), POLLIN, 0};
  return ::poll(&p, 1, -1) == 1;
}

bool isOpenSocket(SocketHandle h) {
  int type = 0;
  socklen_t len = sizeof type;
  // SO_TYPE can be read from an open socket without touching its data; a closed descriptor fails
  // with EBADF.
  return ::getsockopt(fd(h), SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

bool waitReadable(SocketHandle h, std::chrono::milliseconds timeout) {
  pollfd p{fd(h), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace kromlet::testing
