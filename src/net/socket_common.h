// What the inherited socket and the dialled TCP connection share: the read
// and write loops over a non-blocking socket, the readiness waits and the
// address texts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "base/io.h"
#include "net/socket.h"

namespace kromlet {

// "a.b.c.d:port", network "tcp".
Addr tcpAddr(const std::array<std::uint8_t, 4>& ip, std::uint16_t port);
// "[v6]:port" with the address in RFC 5952 form and no zone, network "tcp".
Addr tcpAddr(const std::array<std::uint8_t, 16>& ip, std::uint16_t port);

// Per platform: the address of the socket's own end (peer false) or of the
// peer's, or dummyAddr(placeholder) when there is none of IPv4 or IPv6.
Addr socketAddr(SocketHandle h, bool peer, const char* placeholder);

// Per platform: waits until h may be readable (or writable), or until `until`
// passes (none: no limit), and says what it saw. It may return early; the
// loops try again.
SocketWake awaitReady(SocketHandle h, bool forWrite, Deadline until);

// A write fails with the deadline error once the caller has taken no byte for
// this long: the program's own limit, whatever the write deadline says.
inline constexpr Duration kNoProgressLimit = std::chrono::seconds(30);

// One non-blocking socket beneath the loops.
class SocketIo {
 public:
  virtual ~SocketIo() = default;
  // One system call each, which never blocks. Never given an empty span. The
  // end-of-stream error when the peer has closed; would-block as isWouldBlock
  // sees it.
  virtual IoResult recvOnce(ByteBuffer buf) = 0;
  virtual IoResult sendOnce(ByteView data) = 0;
  // Whether the peer is gone without a word; asked when a read finds nothing.
  virtual bool carrierLost() = 0;
  // takenBytes of the socket beneath; false where the system cannot tell.
  virtual bool takenBytes(std::uint64_t sent, SendQueue& q) {
    (void)sent;
    (void)q;
    return false;
  }
  // Waits for readiness up to `until` (none: no limit), or less.
  virtual void await(bool forWrite, Deadline until) = 0;
  virtual Clock::time_point now() { return Clock::now(); }

  using Wake = SocketWake;
  // Sockets whose waits tell readiness wait before they read, and are read
  // only when the wait says so; the others read first and wait when nothing came.
  virtual bool waitsFirst() { return false; }
  virtual Wake awaitInput(Deadline until) {
    await(false, until);
    return Wake::kMaybe;
  }
};

// At least one byte, the end-of-stream error (also for a lost carrier or a
// hang-up the wait saw), the deadline-exceeded error once dl has passed with
// nothing to read, or a system error unchanged. An empty buffer gives 0 and
// no error. One carrier check per wait.
IoResult readLoop(SocketIo& io, ByteBuffer buf, Deadline dl);

// All of data, or the count sent with an error: a system error unchanged, or
// the deadline-exceeded error once dl has passed or the caller has taken no
// byte for kNoProgressLimit. Where the system can tell, the send queue is
// looked at once a second at most and at least while the write waits: the
// limit counts from the last look that found bytes taken or none waiting,
// whether or not sends still succeed (a buffer at its default can hold
// minutes of art), and whoever queued the bytes (a queue already full when
// the socket was handed over stalls as one we filled). Where it cannot, the caller took bytes when a send
// took bytes with no wait before it: Linux reports a socket writable only
// once a third of its buffer is free, but takes a few bytes whenever any
// room opens. stall is the connection's memory between calls, so that a
// caller who stopped reading fails the next write at once.
IoResult writeLoop(SocketIo& io, ByteView data, Deadline dl, WriteStall& stall);

}  // namespace kromlet
