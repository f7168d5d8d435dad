// TCP connections of our own, dialled by host and port: the remote
// terminal's connection to a WebSocket server or a "tcp:" address.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "net/socket.h"

namespace kromlet {

// A TCP connection of our own, dialled with one limit over name resolution
// and connection together; TCP no-delay on; IPv4 and IPv6; closed by close()
// or the destructor. Its socket is non-blocking, and its waits are polls up
// to the deadline. The program runs on one thread: the connection promises
// nothing to a second thread (no read and write at once, no close while a
// call waits).
class TCPConn : public Conn {
 public:
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // At least one byte, or the end-of-stream error, the deadline-exceeded
  // error or a system error, passed on unchanged.
  IoResult read(ByteBuffer buf) override;
  // All bytes, or the count sent so far with an error: also the
  // deadline-exceeded error when the peer takes no byte for 30 s.
  IoResult write(ByteView data) override;
  // Closes the socket. Every later call, a second close included, fails
  // with "use of closed network connection".
  Error close() override;
  Addr localAddr() const override;
  Addr remoteAddr() const override;
  Error setDeadline(Deadline d) override;
  Error setReadDeadline(Deadline d) override;
  Error setWriteDeadline(Deadline d) override;

 private:
  friend Result<std::unique_ptr<TCPConn>> dialTCP(const std::string& address, Duration limit);
  explicit TCPConn(SocketHandle h);
  class Io;  // the connection as the shared loops see it

  // Per platform: one non-blocking system call each.
  IoResult recv(ByteBuffer buf);
  IoResult send(ByteView data);
  static void closeSocket(SocketHandle h);
  // The handle, or none (false) once closed.
  bool handle(SocketHandle& h) const;

  const SocketHandle h_;
  bool closed_ = false;
  Deadline rdl_{};
  Deadline wdl_{};
  Deadline stalledSince_{};  // the writer's, as for the inherited socket
  Addr local_;
  Addr remote_;
};

// address is "host:port" (an IPv6 literal in brackets). Errors are the
// system's, passed on, or the deadline-exceeded error when the limit passes.
// A host given as an address skips the resolver; a name is resolved by the
// system, which one thread cannot bound, and the connection gets what is
// left of the limit afterwards. Each resolved address is tried in turn, each
// with its share of what is left; the first error is the one returned.
Result<std::unique_ptr<TCPConn>> dialTCP(const std::string& address, Duration limit);

// The host and port of a dial address. The port is a decimal number.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(std::string_view address);

// When an attempt at one of `left` addresses must end, out of what remains
// until `end`: an even share, but no less than 2 s while that much remains.
Deadline attemptDeadline(Clock::time_point now, Deadline end, std::size_t left);

// The error of a call on a closed connection.
Error errClosed();

}  // namespace kromlet
