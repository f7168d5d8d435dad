// Dialled TCP connections on POSIX: a non-blocking socket of our own.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

Error gaiError(int rc) {
  if (rc == EAI_SYSTEM) return sysError(errno);
  return Error::message(::gai_strerror(rc));
}

// One lookup handed to glibc's resolver thread. It must outlive a request
// that could not be cancelled, which the resolver still writes to.
struct Lookup {
  std::string host, port;
  addrinfo hints{};
  gaicb req{};
};

// Lookups given up on while the resolver was still at them: kept, never
// freed, and reachable, until the process ends.
void abandon(std::unique_ptr<Lookup> l) {
  static auto* kept = new std::vector<std::unique_ptr<Lookup>>;
  kept->push_back(std::move(l));
}

// getaddrinfo_a runs the lookup on glibc's own thread, so that it can end at
// `end` (gai_suspend) and be cancelled (gai_cancel); plain getaddrinfo may
// wait on a dead resolver far longer than the dial's limit.
Result<addrinfo*> lookUp(const HostPort& hp, bool numeric, Deadline end) {
  auto l = std::make_unique<Lookup>();
  l->host = hp.host;
  l->port = hp.port;
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->hints.ai_protocol = IPPROTO_TCP;
  l->hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
  l->req.ar_name = l->host.empty() ? nullptr : l->host.c_str();
  l->req.ar_service = l->port.c_str();
  l->req.ar_request = &l->hints;
  if (numeric) {
    // An address needs no resolver and no thread, and takes no time.
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(l->req.ar_name, l->req.ar_service, &l->hints, &found); rc != 0)
      return {nullptr, gaiError(rc)};
    return {found, {}};
  }
  gaicb* list[] = {&l->req};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
    return {nullptr, gaiError(rc)};
  for (;;) {
    const int rc = ::gai_error(&l->req);
    if (rc == 0) return {l->req.ar_result, {}};
    if (rc != EAI_INPROGRESS) return {nullptr, gaiError(rc)};
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
    if (left.count() <= 0) {
      if (::gai_cancel(&l->req) != EAI_CANCELED) abandon(std::move(l));
      return {nullptr, errDeadline()};
    }
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
    (void)::gai_suspend(list, 1, &wait);
  }
}

std::string addressText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  // Appended step by step: GCC 12 warns falsely (-Wrestrict) on "[" + text.
  const bool v6 = sa->sa_family == AF_INET6;
  std::string text = v6 ? "[" : "";
  text += host;
  text += v6 ? "]:" : ":";
  text += port;
  return text;
}

}  // namespace

bool isNumericHost(const std::string& host) {
  in6_addr buf;
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

Error startSockets() { return {}; }

Result<std::vector<DialTarget>> resolveTCP(const HostPort& hp, bool numeric, Deadline end) {
  auto [found, err] = lookUp(hp, numeric, end);
  if (!err.ok()) return {{}, err};
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  std::vector<DialTarget> targets;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    targets.push_back({std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen),
                       addressText(ai->ai_addr, ai->ai_addrlen)});
  }
  if (targets.empty()) return {{}, Error::message("no address")};
  return {std::move(targets), {}};
}

Result<SocketHandle> connectTCP(const DialTarget& target, Deadline until) {
  const auto* sa = reinterpret_cast<const sockaddr*>(target.sockaddr.data());
  const auto len = static_cast<socklen_t>(target.sockaddr.size());
  const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {0, sysError(errno)};
  int rc = ::connect(fd, sa, len);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EINTR) {
    // Writable once the handshake has ended, either way.
    for (pollfd p{fd, POLLOUT, 0}; ::poll(&p, 1, 0) != 1;) {
      if (Clock::now() > until) {
        ::close(fd);
        return {0, errDeadline()};
      }
      awaitReady(handleOf(fd), true, until);
    }
    socklen_t errLen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    return {0, sysError(err)};
  }
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {handleOf(fd), {}};
}

IoResult TCPConn::recvSocket(SocketHandle h, ByteBuffer buf) {
  ssize_t n = ::recv(fdOf(h), buf.data(), buf.size(), MSG_DONTWAIT);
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

void TCPConn::shutdownSend(SocketHandle h) { (void)::shutdown(fdOf(h), SHUT_WR); }

// SIOCOUTQ: the bytes of ours that the peer has not acknowledged, our FIN
// included once shut down.
TCPConn::Acks TCPConn::acks(SocketHandle h) {
  int unacked = 0;
  if (::ioctl(fdOf(h), SIOCOUTQ, &unacked) != 0) return {};
  return {true, unacked == 0, static_cast<std::uint64_t>(unacked)};
}

}  // namespace kromlet
