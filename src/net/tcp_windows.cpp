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
#include "net/tcp_info_windows.h"

namespace kromlet {

namespace {

SOCKET sock(SocketHandle h) { return static_cast<SOCKET>(h); }

Error lastError() { return sysError(WSAGetLastError()); }

// len counts in int; a longer span is sent or filled in parts.
int clampLen(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

struct AddrInfoFree {
  void operator()(ADDRINFOEXW* ai) const { FreeAddrInfoExW(ai); }
};

// The lookup that can be cancelled came with Windows 8: found at run time,
// so that Windows 7 keeps the lookup that waits as long as the system likes.
using CancelFn = int(WSAAPI*)(LPHANDLE);
using OverlappedResultFn = int(WSAAPI*)(LPOVERLAPPED);
struct AsyncLookup {
  CancelFn cancel = nullptr;
  OverlappedResultFn result = nullptr;
};

const AsyncLookup& asyncLookup() {
  static const AsyncLookup a = [] {
    AsyncLookup found;
    if (HMODULE ws2 = GetModuleHandleW(L"ws2_32.dll")) {
      found.cancel = reinterpret_cast<CancelFn>(
          reinterpret_cast<void (*)()>(GetProcAddress(ws2, "GetAddrInfoExCancel")));
      found.result = reinterpret_cast<OverlappedResultFn>(
          reinterpret_cast<void (*)()>(GetProcAddress(ws2, "GetAddrInfoExOverlappedResult")));
    }
    if (found.cancel == nullptr || found.result == nullptr) found = {};
    return found;
  }();
  return a;
}

// One lookup the system runs for us. It must outlive a cancelled request
// until the system is done with it, which we do not wait for.
struct Lookup {
  std::wstring host, port;
  ADDRINFOEXW hints{};
  ADDRINFOEXW* result = nullptr;
  OVERLAPPED ov{};
  HANDLE cancel = nullptr;
};

// Lookups given up on while the system was still at them: kept, never
// freed, until the process ends.
void abandon(std::unique_ptr<Lookup> l) {
  static auto* kept = new std::vector<std::unique_ptr<Lookup>>;
  kept->push_back(std::move(l));
}

Result<ADDRINFOEXW*> lookUp(const HostPort& hp, bool numeric, Deadline end) {
  auto l = std::make_unique<Lookup>();
  l->host = widen(hp.host);
  l->port = widen(hp.port);
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->hints.ai_protocol = IPPROTO_TCP;
  if (numeric) l->hints.ai_flags |= AI_NUMERICHOST;
  const wchar_t* name = l->host.empty() ? nullptr : l->host.c_str();
  const AsyncLookup& async = asyncLookup();
  if (numeric || async.cancel == nullptr) {
    if (int rc = GetAddrInfoExW(name, l->port.c_str(), NS_ALL, nullptr, &l->hints, &l->result,
                                nullptr, nullptr, nullptr, nullptr);
        rc != 0)
      return {nullptr, sysError(rc)};
    return {l->result, {}};
  }
  l->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (l->ov.hEvent == nullptr) return {nullptr, sysError(static_cast<int>(GetLastError()))};
  struct CloseEvent {
    Lookup* l;
    ~CloseEvent() {
      if (l != nullptr) CloseHandle(l->ov.hEvent);
    }
  } closeEvent{l.get()};
  int rc = GetAddrInfoExW(name, l->port.c_str(), NS_ALL, nullptr, &l->hints, &l->result, nullptr,
                          &l->ov, nullptr, &l->cancel);
  if (rc == WSA_IO_PENDING) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    const DWORD ms = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    if (WaitForSingleObject(l->ov.hEvent, ms) != WAIT_OBJECT_0) {
      (void)async.cancel(&l->cancel);
      // The system still writes to the request and signals its event.
      closeEvent.l = nullptr;
      abandon(std::move(l));
      return {nullptr, errDeadline()};
    }
    rc = async.result(&l->ov);
  }
  if (rc != 0) return {nullptr, sysError(rc)};
  return {l->result, {}};
}

std::string addressText(const sockaddr* sa, std::size_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(sa, static_cast<socklen_t>(len), host, sizeof host, port, sizeof port,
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

constexpr int kTcpStateClosed = 0, kTcpStateFinWait2 = 6, kTcpStateTimeWait = 10;

}  // namespace

bool isNumericHost(const std::string& host) {
  in6_addr buf;
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

Error startSockets() {
  WSADATA data;
  std::memset(&data, 0, sizeof data);
  if (int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) return wrap("WSAStartup", sysError(rc));
  return {};
}

Result<std::vector<DialTarget>> resolveTCP(const HostPort& hp, bool numeric, Deadline end) {
  auto [found, err] = lookUp(hp, numeric, end);
  if (!err.ok()) return {{}, err};
  std::unique_ptr<ADDRINFOEXW, AddrInfoFree> list(found);
  std::vector<DialTarget> targets;
  // mingw's header names the next entry's type with another letter case.
  for (const ADDRINFOEXW* ai = list.get(); ai != nullptr;
       ai = reinterpret_cast<const ADDRINFOEXW*>(ai->ai_next)) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    targets.push_back({std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen),
                       addressText(ai->ai_addr, ai->ai_addrlen)});
  }
  if (targets.empty()) return {{}, Error::message("no address")};
  return {std::move(targets), {}};
}

// select, not WSAPoll, for the handshake: WSAPoll does not report a refused
// connection on every Windows version. The error set reports the failure.
Result<SocketHandle> connectTCP(const DialTarget& target, Deadline until) {
  const auto* sa = reinterpret_cast<const sockaddr*>(target.sockaddr.data());
  SOCKET s = socket(sa->sa_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return {0, lastError()};
  auto fail = [s](Error err) {
    closesocket(s);
    return Result<SocketHandle>{0, std::move(err)};
  };
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long one = 1;
  if (ioctlsocket(s, FIONBIO, &one) == SOCKET_ERROR) return fail(lastError());
  bool connected = connect(s, sa, static_cast<int>(target.sockaddr.size())) == 0;
  if (!connected) {
    if (int e = WSAGetLastError(); e != WSAEWOULDBLOCK) return fail(sysError(e));
  }
  while (!connected) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(until - Clock::now());
    if (left.count() < 0) return fail(errDeadline());
    timeval tv{static_cast<long>(left.count() / 1'000'000),
               static_cast<long>(left.count() % 1'000'000)};
    fd_set w, e;
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(s, &w);
    FD_SET(s, &e);
    if (select(0, nullptr, &w, &e, &tv) == SOCKET_ERROR) return fail(lastError());
    connected = FD_ISSET(s, &w);
    if (FD_ISSET(s, &e)) {
      int err = 0;
      int len = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      return fail(sysError(err != 0 ? err : WSAECONNREFUSED));
    }
  }
  DWORD noDelay = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                   sizeof noDelay);
  return {static_cast<SocketHandle>(s), {}};
}

IoResult TCPConn::recvSocket(SocketHandle h, ByteBuffer buf) {
  int n = ::recv(sock(h), reinterpret_cast<char*>(buf.data()), clampLen(buf.size()), 0);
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

void TCPConn::shutdownSend(SocketHandle h) { (void)shutdown(sock(h), SD_SEND); }

// SIO_TCP_INFO, where the system has it: our end is acknowledged once the
// connection is past FIN_WAIT_1, and the bytes the peer has acknowledged are
// those sent once, less those still in flight.
TCPConn::Acks TCPConn::acks(SocketHandle h) {
  TcpInfoV0 info{};
  if (!tcpInfo(sock(h), info)) return {};
  const bool all = info.state == kTcpStateFinWait2 || info.state == kTcpStateTimeWait ||
                   info.state == kTcpStateClosed;
  return {true, all, ackedBytes(info)};
}

}  // namespace kromlet
