// The inherited socket on POSIX: the handle is a file descriptor that the
// BBS shares. Its open file description, and with it O_NONBLOCK, is the
// BBS's too, so each call is made non-blocking on its own with MSG_DONTWAIT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "net/socket.h"
#include "net/socket_common.h"

namespace kromlet {

namespace {

// A handle beyond the descriptor range becomes -1, which every call refuses
// with EBADF, rather than a truncated number that might name another file.
int fdOf(SocketHandle h) {
  return h <= static_cast<SocketHandle>(INT_MAX) ? static_cast<int>(h) : -1;
}

// getpeername's numbers for a peer that is gone.
bool meansLostCarrier(int e) {
  return e == ENOTCONN || e == ECONNRESET || e == ECONNABORTED || e == ENETRESET;
}

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// An ordinary would-block is tried again, never shown: no system text is
// looked up for it.
Error callError(int e) { return wouldBlock(e) ? Error::system(e, "would block") : sysError(e); }

// ppoll's limit for a wait until `until`, from now; none for no limit.
bool limitUntil(Deadline until, timespec& limit) {
  if (!isSet(until)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
  const std::int64_t ns = std::max<std::int64_t>(left.count(), 0);
  limit = timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return true;
}

// A descriptor that is not a socket is refused with ENOTSOCK, as ioctlsocket
// refuses it on Windows; one that is not open with EBADF.
Error checkSocket(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError(errno);
  if (!S_ISSOCK(st.st_mode)) return sysError(ENOTSOCK);
  return {};
}

}  // namespace

Addr socketAddr(SocketHandle h, bool peer, const char* placeholder) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  const int rc = peer ? ::getpeername(fdOf(h), sa, &len) : ::getsockname(fdOf(h), sa, &len);
  if (rc != 0) return dummyAddr(placeholder);
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, &ss, sizeof in);
    std::array<std::uint8_t, 4> ip;
    std::memcpy(ip.data(), &in.sin_addr, ip.size());
    return tcpAddr(ip, ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &ss, sizeof in6);
    std::array<std::uint8_t, 16> ip;
    std::memcpy(ip.data(), &in6.sin6_addr, ip.size());
    return tcpAddr(ip, ntohs(in6.sin6_port));
  }
  return dummyAddr(placeholder);
}

// One ppoll for the whole wait: it ends when the socket is ready, when the
// peer hangs up (POLLHUP, POLLERR; an orderly end is readable) or at
// `until`, to the nanosecond rather than up to a millisecond late. A signal
// ends it early; the loops go on.
SocketWake awaitReady(SocketHandle h, bool forWrite, Deadline until) {
  pollfd p{fdOf(h), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  timespec limit;
  const int rc = ::ppoll(&p, 1, limitUntil(until, limit) ? &limit : nullptr, nullptr);
  if (rc == 0) return SocketWake::kTimedOut;
  if (rc < 0 || (p.revents & POLLNVAL) != 0) return SocketWake::kMaybe;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return SocketWake::kHangUp;
  return SocketWake::kReadable;
}

Result<std::unique_ptr<EleSocket>> openEleSocket(SocketHandle h) {
  if (h == 0) return {nullptr, Error::message("DOOR32.SYS socket handle is 0")};
  std::unique_ptr<EleSocket> s(new EleSocket(h));
  const int fd = fdOf(h);
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Inheritable: the descriptor survives an exec.
  if (int flags = ::fcntl(fd, F_GETFD); flags != -1)
    (void)::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  // Where Windows sets FIONBIO, this build only checks: the calls are
  // non-blocking each, and the BBS's file status flags stay as they are.
  if (Error err = checkSocket(fd); !err.ok()) return {nullptr, wrap("FIONBIO", err)};
  s->local_ = socketAddr(h, false, "local");
  s->remote_ = socketAddr(h, true, "remote");
  return {std::move(s), {}};
}

IoResult EleSocket::recv(ByteBuffer buf) {
  ssize_t n = ::recv(fdOf(h_), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n == 0) return {0, errEOF()};
  if (n < 0) return {0, callError(errno)};
  return {static_cast<std::size_t>(n), {}};
}

// MSG_NOSIGNAL: a caller who hung up is an EPIPE error, not a SIGPIPE.
IoResult EleSocket::send(ByteView data) {
  ssize_t n = ::send(fdOf(h_), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return {0, callError(errno)};
  return {static_cast<std::size_t>(n), {}};
}

SocketWake EleSocket::pause(bool forWrite, Deadline until) {
  return awaitReady(h_, forWrite, until);
}

// Once the peer's end has been seen connected, the kernel shows its loss in
// the waits (POLLHUP or POLLERR, or an end of stream): getpeername is asked
// only until then, for a socket whose connection never came up.
bool EleSocket::carrierLost() {
  if (peerSeen_) return false;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(fdOf(h_), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    peerSeen_ = true;
    return false;
  }
  return meansLostCarrier(errno);
}

bool lostCarrier(SocketHandle h) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(fdOf(h), reinterpret_cast<sockaddr*>(&ss), &len) == 0) return false;
  return meansLostCarrier(errno);
}

// The send queue: our bytes the peer has not acknowledged (TCP) or read (a
// local socket). It shrinks only when the peer takes bytes.
bool takenBytes(SocketHandle h, std::uint64_t sent, std::uint64_t& taken) {
  int queued = 0;
  if (::ioctl(fdOf(h), TIOCOUTQ, &queued) != 0 || queued < 0) return false;
  taken = sent - static_cast<std::uint64_t>(queued);
  return true;
}

bool isWouldBlock(const Error& err) {
  return err.kind() == Error::Kind::kSystem && !err.wrapped() && wouldBlock(err.code());
}

// POLLRDHUP reports the peer's FIN even while its earlier bytes wait unread;
// POLLHUP and POLLERR come whatever is asked.
bool EleSocket::awaitHangUp(Deadline until) {
  for (;;) {
    pollfd p{fdOf(h_), POLLRDHUP, 0};
    timespec limit;
    const bool limited = limitUntil(until, limit);
    const int rc = ::ppoll(&p, 1, limited ? &limit : nullptr, nullptr);
    // POLLNVAL: no descriptor, so no peer either.
    if (rc > 0) return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (rc < 0 && errno != EINTR) return false;
    if (isSet(until) && Clock::now() >= until) return false;
  }
}

}  // namespace kromlet
