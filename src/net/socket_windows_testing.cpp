/*
 * Builds real loopback TCP sockets with Winsock and hands them out in OwnedSocket, so that an
 * early error return closes what was opened before it. newSocket starts Winsock ahead of each
 * socket it creates; the functions that take a bare handle rely on that having happened.
 * listenLoopback lets the system pick the port and writes the resulting address back, and its
 * callers connect to that address or read the port with portOf.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "net/socket_testing.h"

namespace kromlet::testing {

const int kConnReset = WSAECONNRESET;

const int kWouldBlock = WSAEWOULDBLOCK;
const int kConnRefused = WSAECONNREFUSED;

// Tells wine by an export that its ntdll.dll has and Windows' own lacks. The module is already
// loaded in the process, so a handle without a new reference is enough and nothing is freed.
bool resetReadsAsEOF() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

SOCKET sock(SocketHandle h) { return static_cast<SOCKET>(h); }

Error lastError() { return sysError(WSAGetLastError()); }

void startWinsock() {
  // The static makes WSAStartup run once, at the first socket. Its failure is not reported here;
  // the socket call that follows fails and gives the error.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

Result<OwnedSocket> newSocket(int family) {
  startWinsock();
  SOCKET s = ::socket(family, SOCK_STREAM, 0);
  // Checked before wrapping, because OwnedSocket takes only 0 as empty and would try to close
  // INVALID_SOCKET.
  if (s == INVALID_SOCKET) return {{}, lastError()};
  return {OwnedSocket(static_cast<SocketHandle>(s)), {}};
}

Result<OwnedSocket> listenLoopback(int family, int backlog, sockaddr_storage& addr, int& len) {
  Result<OwnedSocket> l = newSocket(family);
  if (!l.err.ok()) return l;
  // Zeroing leaves the port 0, which makes bind choose a free one. getsockname below then
  // overwrites addr and len with the bound address, ready for a caller's connect.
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
  SOCKET s = sock(l.value.get());
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return {{}, lastError()};
  return l;
}

// Gives the local port in host byte order, or 0 when the query fails.
std::uint16_t portOf(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

void OwnedSocket::close() {
  if (h_ != 0) ::closesocket(sock(h_));
  // With the handle cleared, a repeated close or the destructor does nothing; closing the old
  // number again could hit a newer socket that was given it.
  h_ = 0;
}

void OwnedSocket::lingerZero() {
  // Lingering on, for zero seconds: the later closesocket drops unsent data and resets the
  // connection, so this has to be set before close.
  linger lg{1, 0};
  ::setsockopt(sock(h_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
}

Result<TcpPair> loopbackPair(bool ipv6) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  sockaddr_storage addr;
  int len;
  Result<OwnedSocket> l = listenLoopback(family, 1, addr, len);
  if (!l.err.ok()) return {{}, l.err};
  Result<OwnedSocket> c = newSocket(family);
  if (!c.err.ok()) return {{}, c.err};
  TcpPair p;
  p.caller = std::move(c.value);
  // One thread can connect before it accepts: the system finishes the handshake and keeps the
  // connection in the listener's queue until accept takes it.
  if (::connect(sock(p.caller.get()), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    return {{}, lastError()};
  SOCKET a = ::accept(sock(l.value.get()), nullptr, nullptr);
  if (a == INVALID_SOCKET) return {{}, lastError()};
  p.door = OwnedSocket(static_cast<SocketHandle>(a));
  p.doorPort = portOf(a);
  p.callerPort = portOf(sock(p.caller.get()));
  return {std::move(p), {}};
}

Result<Listener> loopbackListener(bool ipv6) {
  sockaddr_storage addr;
  int len;
  Result<OwnedSocket> l = listenLoopback(ipv6 ? AF_INET6 : AF_INET, 4, addr, len);
  if (!l.err.ok()) return {{}, l.err};
  Listener out;
  out.port = portOf(sock(l.value.get()));
  out.sock = std::move(l.value);
  return {std::move(out), {}};
}

// Bound and never listening: a connection to it is refused.
Result<std::uint16_t> unusedPort() {
  Result<OwnedSocket> s = newSocket(AF_INET);
  if (!s.err.ok()) return {0, s.err};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock(s.value.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return {0, lastError()};
  return {portOf(sock(s.value.get())), {}};
}

Result<HalfOpen> halfOpenSocket() {
  sockaddr_storage addr;
  int len;
  HalfOpen h;
  Result<OwnedSocket> l = listenLoopback(AF_INET, 0, addr, len);
  if (!l.err.ok()) return {{}, l.err};
  h.listener = std::move(l.value);
  h.port = portOf(sock(h.listener.get()));
  // A backlog of 0 admits one connection; its handshake fills the queue.
  Result<OwnedSocket> q = newSocket(AF_INET);
  if (!q.err.ok()) return {{}, q.err};
  h.queued = std::move(q.value);
  if (::connect(sock(h.queued.get()), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    return {{}, lastError()};
  Result<OwnedSocket> d = newSocket(AF_INET);
  if (!d.err.ok()) return {{}, d.err};
  h.door = std::move(d.value);
  // Non-blocking must be set before connect, or the call would sit waiting for a handshake that
  // gets no answer.
  u_long one = 1;
  ::ioctlsocket(sock(h.door.get()), FIONBIO, &one);
  // Only a connect still in progress will do: immediate success or a different error means the
  // queue was not full as needed.
  if (::connect(sock(h.door.get()), reinterpret_cast<sockaddr*>(&addr), len) == 0 ||
      WSAGetLastError() != WSAEWOULDBLOCK)
    return {{}, Error::message("the second connect did not stay in progress")};
  sockaddr_storage peer;
  int plen = sizeof peer;
  // A peer address would mean that the handshake finished after all, so here the failure of
  // getpeername is the wanted result.
  if (::getpeername(sock(h.door.get()), reinterpret_cast<sockaddr*>(&peer), &plen) == 0)
    return {{}, Error::message("the second connect was accepted")};
  return {std::move(h), {}};
}

Result<OwnedSocket> acceptWithin(SocketHandle listener, std::chrono::milliseconds timeout) {
  // A listener becomes readable when a connection is queued, so the accept below has one to take.
  if (!waitReadable(listener, timeout))
    return {{}, Error::message("nothing connected within " + std::to_string(timeout.count()) +
                               " ms")};
  SOCKET a = ::accept(sock(listener), nullptr, nullptr);
  if (a == INVALID_SOCKET) return {{}, lastError()};
  return {OwnedSocket(static_cast<SocketHandle>(a)), {}};
}

Result<OwnedSocket> connectLoopback(std::uint16_t port) {
  Result<OwnedSocket> s = newSocket(AF_INET);
  if (!s.err.ok()) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(sock(s.value.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return {{}, lastError()};
  return s;
}

Error sendAll(SocketHandle h, std::string_view data) {
  while (!data.empty()) {
    int n = ::send(sock(h), data.data(), static_cast<int>(data.size()), 0);
    if (n == SOCKET_ERROR) return lastError();
    // send may take only part: if 4 of 10 bytes go, the remaining 6 are offered in the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> recvSome(SocketHandle h, std::size_t max) {
  std::string buf(max, '\0');
  int n = ::recv(sock(h), buf.data(), static_cast<int>(buf.size()), 0);
  if (n == SOCKET_ERROR) return {{}, lastError()};
  // Cuts the buffer to what arrived: with max 8 and "hi" received, n is 2. At end of stream n is 0
  // and the string becomes empty.
  buf.resize(static_cast<std::size_t>(n));
  return {std::move(buf), {}};
}

void shutdownSend(SocketHandle h) { ::shutdown(sock(h), SD_SEND); }

void smallBuffers(SocketHandle h) {
  int size = 16384;
  ::setsockopt(sock(h), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  ::setsockopt(sock(h), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

bool waitReadable(SocketHandle h) {
  WSAPOLLFD p{sock(h), POLLRDNORM, 0};
  // A timeout of -1 waits without limit. WSAPoll counts sockets with any event, so a hang-up or an
  // error ends the wait as data does.
  return ::WSAPoll(&p, 1, -1) == 1;
}

bool isOpenSocket(SocketHandle h) {
  int type = 0;
  int len = sizeof type;
  // SO_TYPE can be read whether or not the socket is connected, and asking changes nothing on it.
  return ::getsockopt(sock(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

bool waitReadable(SocketHandle h, std::chrono::milliseconds timeout) {
  // Wine's WSAPoll may come back early with nothing ready.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounds down: with 0.6 ms to go, left is 0, so the poll looks once without waiting and the
    // loop ends instead of spinning. A zero or negative timeout still gets that one look.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    WSAPOLLFD p{sock(h), POLLRDNORM, 0};
    int rc = ::WSAPoll(&p, 1, static_cast<INT>(std::max<long long>(left.count(), 0)));
    // A failed poll gives -1 and so returns false, the same as a wait that ran out.
    if (rc != 0) return rc == 1;
    if (left.count() <= 0) return false;
  }
}

}  // namespace kromlet::testing
