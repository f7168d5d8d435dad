// The inherited socket on POSIX: the handle is a file descriptor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "transport/socket.h"
#include "transport/socket_common.h"

namespace kromlet {

namespace {

// A handle beyond the descriptor range becomes -1, which every call refuses
// with EBADF, rather than a truncated number that might name another file.
int fdOf(SocketHandle h) {
  return h <= static_cast<SocketHandle>(INT_MAX) ? static_cast<int>(h) : -1;
}

template <class Query>
Addr sockAddr(Query query, SocketHandle h, const char* placeholder) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (query(fdOf(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return dummyAddr(placeholder);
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

}  // namespace

Result<std::unique_ptr<EleSocket>> openEleSocket(SocketHandle h) {
  if (h == 0) return {nullptr, Error::message("DOOR32.SYS socket handle is 0")};
  std::unique_ptr<EleSocket> s(new EleSocket(h));
  const int fd = fdOf(h);
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Inheritable: the descriptor survives an exec.
  if (int flags = ::fcntl(fd, F_GETFD); flags != -1)
    (void)::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  if (Error err = s->setNonBlock(true); !err.ok()) return {nullptr, wrap("FIONBIO", err)};
  s->local_ = sockAddr(::getsockname, h, "local");
  s->remote_ = sockAddr(::getpeername, h, "remote");
  return {std::move(s), {}};
}

// O_NONBLOCK takes on any descriptor, so a descriptor that is not a socket is
// refused here with ENOTSOCK, as ioctlsocket refuses it on Windows.
Error EleSocket::setNonBlock(bool on) {
  const int fd = fdOf(h_);
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError(errno);
  if (!S_ISSOCK(st.st_mode)) return sysError(ENOTSOCK);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return sysError(errno);
  flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (::fcntl(fd, F_SETFL, flags) == -1) return sysError(errno);
  return {};
}

IoResult EleSocket::recv(ByteBuffer buf) {
  std::lock_guard lock(mu_);
  ssize_t n = ::recv(fdOf(h_), buf.data(), buf.size(), MSG_NOSIGNAL);
  if (n == 0) return {0, errEOF()};
  if (n < 0) return {0, sysError(errno)};
  return {static_cast<std::size_t>(n), {}};
}

// MSG_NOSIGNAL: a caller who hung up is an EPIPE error, not a SIGPIPE.
IoResult EleSocket::send(ByteView data) {
  std::lock_guard lock(mu_);
  ssize_t n = ::send(fdOf(h_), data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return {0, sysError(errno)};
  return {static_cast<std::size_t>(n), {}};
}

bool lostCarrier(SocketHandle h) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(fdOf(h), reinterpret_cast<sockaddr*>(&ss), &len) == 0) return false;
  const int e = errno;
  return e == ENOTCONN || e == ECONNRESET || e == ECONNABORTED || e == ENETRESET;
}

bool isWouldBlock(const Error& err) {
  if (err.kind() != Error::Kind::kSystem || err.wrapped()) return false;
  const int c = err.code();
  return c == EAGAIN || c == EWOULDBLOCK || c == EINTR;
}

}  // namespace kromlet
