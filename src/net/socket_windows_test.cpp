// afunix.h needs winsock2.h first.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/socket.h"
#include "net/socket_common.h"
#include "net/socket_testing.h"

namespace kromlet {
namespace {

using testing::OwnedSocket;

// Handles that are not sockets: ioctlsocket refuses them, and adoption with
// it. The number is the system's: WSAENOTSOCK, or WSAEOPNOTSUPP from wine for
// a pipe or a file.
TEST(OpenEleSocketWindows, RefusesWhatIsNotASocket) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  wchar_t dir[MAX_PATH], path[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
  ASSERT_NE(GetTempFileNameW(dir, L"krm", 0, path), 0u);
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  Result<testing::TcpPair> p = testing::loopbackPair();
  ASSERT_TRUE(p.err.ok()) << p.err.text();
  const SocketHandle closed = p.value.caller.release();
  closesocket(static_cast<SOCKET>(closed));

  struct Case {
    const char* name;
    SocketHandle h;
    bool notSock;
  };
  const Case cases[] = {
      {"pipe", reinterpret_cast<SocketHandle>(readEnd), false},
      {"file", reinterpret_cast<SocketHandle>(file), false},
      {"closed socket", closed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<EleSocket>> s = openEleSocket(c.h);
    EXPECT_EQ(s.value, nullptr);
    EXPECT_EQ(s.err.kind(), Error::Kind::kSystem);
    EXPECT_TRUE(s.err.wrapped());
    if (c.notSock || s.err.code() != WSAEOPNOTSUPP) {
      EXPECT_EQ(s.err.code(), WSAENOTSOCK);
    }
    EXPECT_EQ(s.err.text(), "FIONBIO: " + sysError(s.err.code()).text());
  }
  CloseHandle(readEnd);
  CloseHandle(writeEnd);
  CloseHandle(file);
}

TEST(OpenEleSocketWindows, AdoptionSettings) {
  Result<testing::TcpPair> p = testing::loopbackPair();
  ASSERT_TRUE(p.err.ok()) << p.err.text();
  const SOCKET s = static_cast<SOCKET>(p.value.door.get());
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  Result<std::unique_ptr<EleSocket>> sock = openEleSocket(p.value.door.get());
  ASSERT_TRUE(sock.err.ok()) << sock.err.text();
  sock.value.reset();
  // Left as adoption made them: nothing switches them back.
  char buf[1];
  EXPECT_EQ(recv(s, buf, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  DWORD nodelay = 0;
  int len = sizeof nodelay;
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &len), 0);
  EXPECT_NE(nodelay, 0u);
  DWORD flags = 0;
  if (GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags)) {
    EXPECT_NE(flags & HANDLE_FLAG_INHERIT, 0u);
  }
}

// An AF_UNIX pair: addresses of another family become the placeholders.
TEST(OpenEleSocketWindows, OtherFamilyGetsPlaceholders) {
  SOCKET probe = socket(AF_UNIX, SOCK_STREAM, 0);
  if (probe == INVALID_SOCKET)
    GTEST_SKIP() << "AF_UNIX sockets are unavailable here (wine has none): error "
                 << WSAGetLastError();
  OwnedSocket listener(static_cast<SocketHandle>(probe));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  char dir[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%skromlet-%lu.sock", dir,
                GetCurrentProcessId());
  DeleteFileA(addr.sun_path);
  if (bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(probe, 1) != 0)
    GTEST_SKIP() << "cannot listen on an AF_UNIX socket here: " << WSAGetLastError();
  OwnedSocket caller(static_cast<SocketHandle>(socket(AF_UNIX, SOCK_STREAM, 0)));
  ASSERT_EQ(
      connect(static_cast<SOCKET>(caller.get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
      0)
      << WSAGetLastError();
  OwnedSocket door(static_cast<SocketHandle>(accept(probe, nullptr, nullptr)));
  Result<std::unique_ptr<EleSocket>> s = openEleSocket(door.get());
  ASSERT_TRUE(s.err.ok()) << s.err.text();
  EXPECT_EQ(s.value->localAddr(), (Addr{"tcp", "local"}));
  EXPECT_EQ(s.value->remoteAddr(), (Addr{"tcp", "remote"}));
  ASSERT_TRUE(testing::sendAll(caller.get(), "hi").ok());
  std::string buf(8, '\0');
  IoResult r = s.value->read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(buf.substr(0, r.n), "hi");
  DeleteFileA(addr.sun_path);
}

// Windows refuses getsockname on a socket that was never bound, and
// getpeername on one that is not connected: both ends are placeholders.
TEST(OpenEleSocketWindows, FailedQueriesGetPlaceholders) {
  OwnedSocket s(static_cast<SocketHandle>(socket(AF_INET, SOCK_STREAM, 0)));
  ASSERT_NE(static_cast<SOCKET>(s.get()), INVALID_SOCKET);
  Result<std::unique_ptr<EleSocket>> sock = openEleSocket(s.get());
  ASSERT_TRUE(sock.err.ok()) << sock.err.text();
  EXPECT_EQ(sock.value->localAddr(), (Addr{"tcp", "local"}));
  EXPECT_EQ(sock.value->remoteAddr(), (Addr{"tcp", "remote"}));
}

TEST(EleSocketWindows, WouldBlockNumbers) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {sysError(10035), true},  {sysError(10004), true},  {wrap("recv", sysError(10035)), false},
      {sysError(10054), false}, {sysError(10060), false}, {errEOF(), false},
      {errDeadline(), false},   {Error{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWouldBlock(c.err), c.want) << c.err.text();
}

// A wait whose deadline is far off, or that has none, comes back within a
// slice saying "maybe", so that the loops ask the socket itself: a readiness
// report that WSAPoll misses cannot hold a read until its deadline, or for
// ever. A near deadline still ends the wait as a time-out.
TEST(AwaitReadyWindows, LongWaitsComeBackToAskTheSocket) {
  Result<testing::TcpPair> p = testing::loopbackPair();
  ASSERT_TRUE(p.err.ok()) << p.err.text();
  const SocketHandle quiet = p.value.door.get();
  // Without slices the wait with no deadline below would never end: stop here.
  ASSERT_EQ(awaitReady(quiet, false, Clock::now() + std::chrono::seconds(20)), SocketWake::kMaybe);
  EXPECT_EQ(awaitReady(quiet, false, Deadline{}), SocketWake::kMaybe);
  EXPECT_EQ(awaitReady(quiet, false, Clock::now() + std::chrono::milliseconds(20)),
            SocketWake::kTimedOut);
  ASSERT_EQ(send(static_cast<SOCKET>(p.value.caller.get()), "k", 1, 0), 1);
  EXPECT_EQ(awaitReady(quiet, false, Deadline{}), SocketWake::kReadable);
}

}  // namespace
}  // namespace kromlet
