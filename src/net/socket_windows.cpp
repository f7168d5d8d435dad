// The inherited socket on Windows: a Winsock SOCKET inherited from the BBS.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "net/socket.h"
#include "net/socket_common.h"
#include "net/tcp_info_windows.h"

namespace kromlet {

namespace {

constexpr int kWSAEINTR = 10004;
constexpr int kWSAEWOULDBLOCK = 10035;
constexpr int kWSAENETRESET = 10052;
constexpr int kWSAECONNABORTED = 10053;
constexpr int kWSAECONNRESET = 10054;
constexpr int kWSAENOTCONN = 10057;
constexpr std::uint32_t kFIONBIO = 0x8004667E;

SOCKET sock(SocketHandle h) { return static_cast<SOCKET>(h); }

// ws2_32.dll from the system directory only, loaded at first use and kept.
struct Library {
  HMODULE module;
  DWORD err;
};

const Library& ws2() {
  static const Library lib = [] {
    HMODULE m = LoadLibraryExW(L"ws2_32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return Library{m, m != nullptr ? 0 : GetLastError()};
  }();
  return lib;
}

// A procedure of ws2 looked up by name at its first call and kept. When it
// cannot be had, every call gives err, a system error such as
// "cannot find recv in ws2_32.dll: The specified procedure could not be found."
struct Proc {
  void (*addr)();
  Error err;
};

Proc findProc(const char* name) {
  const Library& lib = ws2();
  if (lib.module == nullptr)
    return {nullptr, wrap("cannot load ws2_32.dll", sysError(static_cast<int>(lib.err)))};
  FARPROC p = GetProcAddress(lib.module, name);
  if (p == nullptr)
    return {nullptr, wrap(std::string("cannot find ") + name + " in ws2_32.dll",
                          sysError(static_cast<int>(GetLastError())))};
  return {reinterpret_cast<void (*)()>(p), {}};
}

using RecvFn = int(WSAAPI*)(SOCKET, char*, int, int);
using SendFn = int(WSAAPI*)(SOCKET, const char*, int, int);
using IoctlsocketFn = int(WSAAPI*)(SOCKET, long, u_long*);
using SelectFn = int(WSAAPI*)(int, fd_set*, fd_set*, fd_set*, const timeval*);

const Proc& procRecv() {
  static const Proc p = findProc("recv");
  return p;
}
const Proc& procSend() {
  static const Proc p = findProc("send");
  return p;
}
const Proc& procIoctlsocket() {
  static const Proc p = findProc("ioctlsocket");
  return p;
}
const Proc& procSelect() {
  static const Proc p = findProc("select");
  return p;
}

bool wouldBlock(int e) { return e == kWSAEWOULDBLOCK || e == kWSAEINTR; }

// An ordinary would-block is tried again, never shown: no system text is
// looked up for it.
Error lastError() {
  const int e = WSAGetLastError();
  return wouldBlock(e) ? Error::system(e, "would block") : sysError(e);
}

bool meansLostCarrier(int e) {
  return e == kWSAENETRESET || e == kWSAECONNABORTED || e == kWSAECONNRESET || e == kWSAENOTCONN;
}

Error ioctlSocket(SOCKET s, std::uint32_t cmd, std::uint32_t* arg) {
  const Proc& p = procIoctlsocket();
  if (p.addr == nullptr) return p.err;
  u_long value = *arg;
  int rc = reinterpret_cast<IoctlsocketFn>(p.addr)(s, static_cast<long>(cmd), &value);
  *arg = value;
  if (rc == SOCKET_ERROR) return lastError();
  return {};
}

Error initWinsock() {
  WSADATA data;
  std::memset(&data, 0, sizeof data);
  if (int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) return wrap("WSAStartup", sysError(rc));
  return {};
}

// len counts in int; a longer span is sent or filled in parts.
int clampLen(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

constexpr DWORD kReadPauseMs = 10;
constexpr DWORD kWritePauseMs = 5;

Error setNonBlock(SOCKET s) {
  std::uint32_t arg = 1;
  return ioctlSocket(s, kFIONBIO, &arg);
}

}  // namespace

Addr socketAddr(SocketHandle h, bool peer, const char* placeholder) {
  sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  int len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  const int rc = peer ? getpeername(sock(h), sa, &len) : getsockname(sock(h), sa, &len);
  if (rc != 0) return dummyAddr(placeholder);
  if (ss.ss_family == AF_INET && len >= static_cast<int>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, &ss, sizeof in);
    std::array<std::uint8_t, 4> ip;
    std::memcpy(ip.data(), &in.sin_addr, ip.size());
    return tcpAddr(ip, ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6 && len >= static_cast<int>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &ss, sizeof in6);
    std::array<std::uint8_t, 16> ip;
    std::memcpy(ip.data(), &in6.sin6_addr, ip.size());
    return tcpAddr(ip, ntohs(in6.sin6_port));
  }
  return dummyAddr(placeholder);
}

// One WSAPoll waits this long at most. WSAPoll has been seen to miss input
// that had arrived (under wine, with other programs busy: a WebSocket
// handshake's answer went unreported until its 8 s were up), and a wait with
// no deadline, such as the prompt's, would then never end. Past a slice the
// socket is asked directly.
constexpr long long kPollSliceMs = 1000;

// WSAPoll counts whole milliseconds: round up, so that the wait never ends
// before `until` and the loop does not spin through the last one.
SocketWake awaitReady(SocketHandle h, bool forWrite, Deadline until) {
  WSAPOLLFD p{sock(h), static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
  long long ms = kPollSliceMs + 1;
  if (isSet(until)) {
    const auto left = until - Clock::now();
    ms = std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0);
  }
  const bool sliced = ms > kPollSliceMs;
  const int rc = WSAPoll(&p, 1, static_cast<INT>(sliced ? kPollSliceMs : ms));
  if (rc == 0) return sliced ? SocketWake::kMaybe : SocketWake::kTimedOut;
  if (rc < 0 || (p.revents & POLLNVAL) != 0) return SocketWake::kMaybe;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return SocketWake::kHangUp;
  return SocketWake::kReadable;
}

Result<std::unique_ptr<EleSocket>> openEleSocket(SocketHandle h) {
  if (h == 0) return {nullptr, Error::message("DOOR32.SYS socket handle is 0")};
  if (Error err = initWinsock(); !err.ok()) return {nullptr, err};
  std::unique_ptr<EleSocket> s(new EleSocket(h));
  std::uint32_t one = 1;
  (void)setsockopt(sock(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), 4);
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  if (Error err = setNonBlock(sock(h)); !err.ok()) return {nullptr, wrap("FIONBIO", err)};
  s->local_ = socketAddr(h, false, "local");
  s->remote_ = socketAddr(h, true, "remote");
  return {std::move(s), {}};
}

IoResult EleSocket::recv(ByteBuffer buf) {
  const Proc& p = procRecv();
  if (p.addr == nullptr) return {0, p.err};
  int n = reinterpret_cast<RecvFn>(p.addr)(sock(h_), reinterpret_cast<char*>(buf.data()),
                                           clampLen(buf.size()), 0);
  if (n == 0) return {0, errEOF()};
  if (n < 0) return {0, lastError()};
  return {static_cast<std::size_t>(n), {}};
}

IoResult EleSocket::send(ByteView data) {
  const Proc& p = procSend();
  if (p.addr == nullptr) return {0, p.err};
  int n = reinterpret_cast<SendFn>(p.addr)(sock(h_), reinterpret_cast<const char*>(data.data()),
                                           clampLen(data.size()), 0);
  if (n < 0) return {0, lastError()};
  return {static_cast<std::size_t>(n), {}};
}

// One select on the socket for the time left (microseconds, rounded up so
// that the wait never ends before `until`); the run's 1 ms timer period keeps
// it to the millisecond. Without select, the fixed pause of old.
SocketWake EleSocket::pause(bool forWrite, Deadline until) {
  const Proc& p = procSelect();
  if (p.addr == nullptr) {
    Sleep(forWrite ? kWritePauseMs : kReadPauseMs);
    return SocketWake::kMaybe;
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock(h_), &set);
  timeval limit{};
  const timeval* timeout = nullptr;
  if (isSet(until)) {
    const auto us = std::chrono::ceil<std::chrono::microseconds>(until - Clock::now()).count();
    const long long left = std::clamp<long long>(us, 0, static_cast<long long>(INT_MAX) * 1000);
    limit.tv_sec = static_cast<long>(left / 1'000'000);
    limit.tv_usec = static_cast<long>(left % 1'000'000);
    timeout = &limit;
  }
  const int rc = reinterpret_cast<SelectFn>(p.addr)(0, forWrite ? nullptr : &set,
                                                    forWrite ? &set : nullptr, nullptr, timeout);
  if (rc == 0) return SocketWake::kTimedOut;
  if (rc < 0) {
    // The call that follows tells what is wrong; no spinning meanwhile.
    Sleep(forWrite ? kWritePauseMs : kReadPauseMs);
    return SocketWake::kMaybe;
  }
  return SocketWake::kReadable;
}

// Once per wait that brought nothing: Winsock tells a lost carrier only here.
bool EleSocket::carrierLost() { return lostCarrier(h_); }

bool lostCarrier(SocketHandle h) {
  sockaddr_storage ss;
  int len = sizeof ss;
  if (getpeername(sock(h), reinterpret_cast<sockaddr*>(&ss), &len) == 0) return false;
  return meansLostCarrier(WSAGetLastError());
}

// The bytes acknowledged since the connection began: a count of its own,
// which needs no count of ours.
bool takenBytes(SocketHandle h, std::uint64_t /*sent*/, std::uint64_t& taken) {
  TcpInfoV0 info{};
  if (!tcpInfo(sock(h), info)) return false;
  taken = ackedBytes(info);
  return true;
}

bool isWouldBlock(const Error& err) {
  return err.kind() == Error::Kind::kSystem && !err.wrapped() && wouldBlock(err.code());
}

// Winsock shows no FIN without a read: only a lost carrier is seen here.
bool EleSocket::awaitHangUp(Deadline until) {
  for (;;) {
    if (lostCarrier(h_)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (!isSet(until) || left > 50) {
      Sleep(50);
    } else if (left > 0) {
      Sleep(static_cast<DWORD>(left));
    } else {
      return false;
    }
  }
}

}  // namespace kromlet
