// Dialled TCP connections on Windows: a non-blocking Winsock socket of our
// own, not inherited by child processes.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "net/socket_common.h"
#include "net/tcp.h"

namespace kromlet {

namespace {

SOCKET sock(SocketHandle h) { return static_cast<SOCKET>(h); }

Error lastError() { return sysError(WSAGetLastError()); }

// len counts in int; a longer span is sent or filled in parts.
int clampLen(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

Error startWinsock() {
  WSADATA data;
  std::memset(&data, 0, sizeof data);
  if (int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) return wrap("WSAStartup", sysError(rc));
  return {};
}

struct AddrInfoFree {
  void operator()(addrinfoW* ai) const { FreeAddrInfoW(ai); }
};

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool isNumericHost(const std::string& host) {
  in6_addr buf;
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// select, not WSAPoll, for the handshake: WSAPoll does not report a refused
// connection on every Windows version. The error set reports the failure.
Result<SOCKET> connectOne(const addrinfoW& ai, Deadline until) {
  SOCKET s = socket(ai.ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return {INVALID_SOCKET, lastError()};
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long one = 1;
  if (ioctlsocket(s, FIONBIO, &one) == SOCKET_ERROR) {
    Error err = lastError();
    closesocket(s);
    return {INVALID_SOCKET, err};
  }
  if (connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0) return {s, {}};
  if (int e = WSAGetLastError(); e != WSAEWOULDBLOCK) {
    closesocket(s);
    return {INVALID_SOCKET, sysError(e)};
  }
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(until - Clock::now());
    if (left.count() < 0) {
      closesocket(s);
      return {INVALID_SOCKET, errDeadline()};
    }
    timeval tv{static_cast<long>(left.count() / 1'000'000),
               static_cast<long>(left.count() % 1'000'000)};
    fd_set w, e;
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(s, &w);
    FD_SET(s, &e);
    int rc = select(0, nullptr, &w, &e, &tv);
    if (rc == SOCKET_ERROR) {
      Error err = lastError();
      closesocket(s);
      return {INVALID_SOCKET, err};
    }
    if (FD_ISSET(s, &w)) return {s, {}};
    if (FD_ISSET(s, &e)) {
      int err = 0;
      int len = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      closesocket(s);
      return {INVALID_SOCKET, sysError(err != 0 ? err : WSAECONNREFUSED)};
    }
  }
}

}  // namespace

IoResult TCPConn::recv(ByteBuffer buf) {
  if (closed_) return {0, errClosed()};
  int n = ::recv(sock(h_), reinterpret_cast<char*>(buf.data()), clampLen(buf.size()), 0);
  if (n == 0) return {0, errEOF()};
  if (n < 0) return {0, lastError()};
  return {static_cast<std::size_t>(n), {}};
}

IoResult TCPConn::send(ByteView data) {
  if (closed_) return {0, errClosed()};
  int n = ::send(sock(h_), reinterpret_cast<const char*>(data.data()), clampLen(data.size()), 0);
  if (n < 0) return {0, lastError()};
  return {static_cast<std::size_t>(n), {}};
}

void TCPConn::closeSocket(SocketHandle h) { closesocket(sock(h)); }

Result<std::unique_ptr<TCPConn>> dialTCP(const std::string& address, Duration limit) {
  const Deadline end = Clock::now() + limit;
  auto [hp, err] = splitHostPort(address);
  if (!err.ok()) return {nullptr, err};
  if (Error e = startWinsock(); !e.ok()) return {nullptr, e};

  addrinfoW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // An address needs no resolver, so the whole limit holds for it.
  if (isNumericHost(hp.host)) hints.ai_flags |= AI_NUMERICHOST;
  addrinfoW* found = nullptr;
  const std::wstring host = widen(hp.host), port = widen(hp.port);
  if (int rc = GetAddrInfoW(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0)
    return {nullptr, wrap("lookup " + hp.host, sysError(rc))};
  std::unique_ptr<addrinfoW, AddrInfoFree> list(found);
  std::vector<const addrinfoW*> addrs;
  for (const addrinfoW* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) addrs.push_back(ai);
  }
  if (addrs.empty()) return {nullptr, Error::message("lookup " + hp.host + ": no address")};

  Error first;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const Clock::time_point now = Clock::now();
    if (now > end) return {nullptr, first.ok() ? errDeadline() : first};
    Result<SOCKET> c = connectOne(*addrs[i], attemptDeadline(now, end, addrs.size() - i));
    if (c.err.ok()) {
      DWORD one = 1;
      (void)setsockopt(c.value, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                       sizeof one);
      std::unique_ptr<TCPConn> conn(new TCPConn(static_cast<SocketHandle>(c.value)));
      conn->local_ = socketAddr(conn->h_, false, "local");
      conn->remote_ = socketAddr(conn->h_, true, "remote");
      return {std::move(conn), {}};
    }
    if (first.ok()) first = c.err;
  }
  return {nullptr, first};
}

}  // namespace kromlet
