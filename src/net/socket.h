// The socket inherited from the BBS, adopted as a connection. It is never
// closed, and on POSIX its settings are never changed: it belongs to the BBS.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/io.h"

namespace kromlet {

// The platform's socket handle, pointer-sized and unsigned: Winsock's SOCKET
// (32 bits on the 32-bit build) or a POSIX file descriptor number. A 64-bit
// handle from the command line or DOOR32.SYS narrows by static_cast, keeping
// its low bits. On POSIX a value above INT_MAX names no descriptor; adoption
// refuses it as a bad descriptor.
using SocketHandle = std::uintptr_t;

// What a wait for a socket's input saw.
enum class SocketWake {
  kMaybe,     // it cannot tell: try the read
  kReadable,  // data, an end of stream or an error waits
  kHangUp,    // the peer is gone (also when the read finds nothing)
  kTimedOut,  // nothing came in time
};

// The rule that a write fails once the caller has taken none of our bytes
// for kNoProgressLimit: the connection's memory of it between writes. Times
// are passed in, so that its cases need no real socket or clock.
class WriteStall {
 public:
  // A look at the send queue at now: taken is what takenBytes gave for
  // sent(), known false where the system cannot tell.
  void look(Clock::time_point now, bool known, std::uint64_t taken);
  // Whether a look is due: none yet, or a second since the last one.
  bool lookDue(Clock::time_point now) const;
  // When the next look is due.
  Deadline nextLook() const;
  // A send at now took n bytes; waited: a wait for room came before it in
  // the same write; left: bytes of that write are still to go.
  void sent(Clock::time_point now, std::size_t n, bool waited, bool left);
  // All bytes our sends have handed to the system.
  std::uint64_t sentTotal() const { return sent_; }
  // Whether the last look could tell what the caller took.
  bool known() const { return known_; }
  // Since when the caller has taken none of our bytes that wait (none:
  // nothing of ours waits, as far as is known).
  Deadline since() const { return since_; }
  // When the caller's time is up (none: nothing waits).
  Deadline giveUp() const;

 private:
  bool known_ = false;
  Deadline lookedAt_{};  // none: no look yet
  std::uint64_t sent_ = 0;
  std::uint64_t base_ = 0;   // taken - sent at the first known look
  std::uint64_t taken_ = 0;  // the last known look's
  Deadline since_{};
};

// The program runs on one thread: the socket promises nothing to a second
// thread (no read and write at once, no deadline set while a call waits).
class EleSocket : public Conn, public HangUpWatcher {
 public:
  // At least one byte, or the end-of-stream error (also for a lost carrier),
  // the deadline-exceeded error or a system error, passed on unchanged.
  IoResult read(ByteBuffer buf) override;
  // All bytes, or the count sent so far with an error: also the
  // deadline-exceeded error when the caller takes no byte for 30 s.
  IoResult write(ByteView data) override;
  // Does nothing: the socket stays open for the BBS.
  Error close() override;
  Addr localAddr() const override;
  Addr remoteAddr() const override;
  Error setDeadline(Deadline d) override;
  Error setReadDeadline(Deadline d) override;
  Error setWriteDeadline(Deadline d) override;

  // Per platform: watches for the peer's end (POSIX: its FIN or a hang-up;
  // Windows: a lost carrier, asked every 50 ms).
  bool awaitHangUp(Deadline until) override;

  Deadline readDeadline() const;
  Deadline writeDeadline() const;

 private:
  friend Result<std::unique_ptr<EleSocket>> openEleSocket(SocketHandle h);
  explicit EleSocket(SocketHandle handle) : h_(handle) {}

  class Io;  // the socket as the shared loops see it

  // Per platform: one system call each, which never blocks. Never
  // given an empty span. recv gives the end-of-stream error when the peer
  // has closed its side.
  IoResult recv(ByteBuffer buf);
  IoResult send(ByteView data);
  // Per platform: one wait until the socket is readable (or writable), or
  // until `until` (none: no limit); what it saw of the input.
  SocketWake pause(bool forWrite, Deadline until);
  // Per platform: whether the peer is gone, asked when a wait brought nothing.
  bool carrierLost();

  const SocketHandle h_;
  Deadline rdl_{};
  Deadline wdl_{};
  WriteStall stall_;  // the writer's
  Addr local_;
  Addr remote_;
  // Whether the peer's end has been seen connected (POSIX): from then on a
  // hang-up shows in the waits themselves, with no getpeername to ask.
  bool peerSeen_ = false;
};

// Adopts the inherited socket: TCP no-delay and inheritance (failures
// ignored), non-blocking calls ("FIONBIO: %w" when h is no socket), both
// addresses. Windows switches the socket to non-blocking mode; POSIX leaves
// the file status flags, which the BBS shares, alone and makes each call
// non-blocking instead. Handle 0 is refused before any system call.
Result<std::unique_ptr<EleSocket>> openEleSocket(SocketHandle h);

// A decimal socket handle, white space trimmed; wraps around on overflow.
Result<std::uint64_t> parseHandle(std::string_view text);

// Per platform. True when getpeername says the peer is gone.
bool lostCarrier(SocketHandle h);
// Per platform: a count that grows only when the peer takes bytes we sent,
// given the bytes sent so far; false where the system cannot tell. From the
// send queue on POSIX (sent less TIOCOUTQ: what the peer acknowledged, or
// read from a local socket), the acknowledged bytes (SIO_TCP_INFO) on Windows.
bool takenBytes(SocketHandle h, std::uint64_t sent, std::uint64_t& taken);
// True when err is itself (not wrapped) a system error that means "try again".
bool isWouldBlock(const Error& err);

}  // namespace kromlet
