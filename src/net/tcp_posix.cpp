// Dialled TCP connections on POSIX: a non-blocking socket of our own.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "net/socket_common.h"
#include "net/tcp.h"

namespace kromlet {

namespace {

SocketHandle handleOf(int fd) { return static_cast<SocketHandle>(fd); }
int fdOf(SocketHandle h) { return static_cast<int>(h); }

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

bool isNumericHost(const std::string& host) {
  in6_addr buf;
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// One connection attempt that ends by `until`: the connected socket, or -1
// and the error.
Result<int> connectOne(const addrinfo& ai, Deadline until) {
  const int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {-1, sysError(errno)};
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EINTR) {
    // Writable once the handshake has ended, either way.
    for (pollfd p{fd, POLLOUT, 0}; ::poll(&p, 1, 0) != 1;) {
      if (Clock::now() > until) {
        ::close(fd);
        return {-1, errDeadline()};
      }
      awaitReady(handleOf(fd), true, until);
    }
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    return {-1, sysError(err)};
  }
  return {fd, {}};
}

}  // namespace

IoResult TCPConn::recv(ByteBuffer buf) {
  if (closed_) return {0, errClosed()};
  ssize_t n = ::recv(fdOf(h_), buf.data(), buf.size(), MSG_DONTWAIT);
  if (n == 0) return {0, errEOF()};
  if (n < 0) return {0, sysError(errno)};
  return {static_cast<std::size_t>(n), {}};
}

// MSG_NOSIGNAL: a peer that is gone is an EPIPE error, not a SIGPIPE.
IoResult TCPConn::send(ByteView data) {
  if (closed_) return {0, errClosed()};
  ssize_t n = ::send(fdOf(h_), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return {0, sysError(errno)};
  return {static_cast<std::size_t>(n), {}};
}

void TCPConn::closeSocket(SocketHandle h) { ::close(fdOf(h)); }

Result<std::unique_ptr<TCPConn>> dialTCP(const std::string& address, Duration limit) {
  const Deadline end = Clock::now() + limit;
  auto [hp, err] = splitHostPort(address);
  if (!err.ok()) return {nullptr, err};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  // An address needs no resolver, so the whole limit holds for it.
  if (isNumericHost(hp.host)) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const char* node = hp.host.empty() ? nullptr : hp.host.c_str();
  if (int rc = ::getaddrinfo(node, hp.port.c_str(), &hints, &found); rc != 0) {
    if (rc == EAI_SYSTEM) return {nullptr, wrap("lookup " + hp.host, sysError(errno))};
    return {nullptr, Error::message("lookup " + hp.host + ": " + ::gai_strerror(rc))};
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) addrs.push_back(ai);
  }
  if (addrs.empty()) return {nullptr, Error::message("lookup " + hp.host + ": no address")};

  Error first;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const Clock::time_point now = Clock::now();
    if (now > end) return {nullptr, first.ok() ? errDeadline() : first};
    Result<int> c = connectOne(*addrs[i], attemptDeadline(now, end, addrs.size() - i));
    if (c.err.ok()) {
      int one = 1;
      (void)::setsockopt(c.value, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::unique_ptr<TCPConn> conn(new TCPConn(handleOf(c.value)));
      conn->local_ = socketAddr(conn->h_, false, "local");
      conn->remote_ = socketAddr(conn->h_, true, "remote");
      return {std::move(conn), {}};
    }
    if (first.ok()) first = c.err;
  }
  return {nullptr, first};
}

}  // namespace kromlet
