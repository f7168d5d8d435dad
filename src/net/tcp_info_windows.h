// SIO_TCP_INFO (Windows 10 1703 and later), shared by the inherited socket
// and the dialled connection. The headers show its layout only to programs
// built for those versions.
#pragma once

#include <winsock2.h>

namespace kromlet {

struct TcpInfoV0 {
  int state;
  ULONG mss;
  ULONG64 connectionTimeMs;
  BOOLEAN timestampsEnabled;
  ULONG rttUs, minRttUs, bytesInFlight, cwnd, sndWnd, rcvWnd, rcvBuf;
  ULONG64 bytesOut, bytesIn;
  ULONG bytesReordered, bytesRetrans, fastRetrans, dupAcksIn, timeoutEpisodes;
  UCHAR synRetrans;
};

// False where the system does not have it.
inline bool tcpInfo(SOCKET s, TcpInfoV0& info) {
  DWORD version = 0, got = 0;
  return WSAIoctl(s, _WSAIORW(IOC_VENDOR, 39), &version, sizeof version, &info, sizeof info, &got,
                  nullptr, nullptr) == 0 &&
         got >= sizeof info;
}

// The bytes the peer has acknowledged: those sent once, less those in flight.
inline ULONG64 ackedBytes(const TcpInfoV0& info) {
  return info.bytesOut - info.bytesRetrans - info.bytesInFlight;
}

}  // namespace kromlet
