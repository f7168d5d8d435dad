// TCP connections of our own, dialled by host and port: the remote
// terminal's connection to a WebSocket server or a "tcp:" address.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // Ends the connection without losing our last bytes: shuts down our
  // sending side, then reads and discards until the peer ends the stream.
  // While bytes of ours are unacknowledged it waits as long as the peer keeps
  // taking them (kNoProgressLimit without progress, or that long in all where
  // the system cannot tell); once all are acknowledged, at most kCloseLinger.
  // Only then is the socket closed: closing it with unread input would answer
  // with a reset that throws away what the peer has not yet received. Every
  // later call, a second close included, fails with "use of closed network
  // connection". The destructor closes at once.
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
  // Per platform, for close: one non-blocking recv; shutting down our sending
  // side; how far the peer has acknowledged our bytes.
  static IoResult recvSocket(SocketHandle h, ByteBuffer buf);
  static void shutdownSend(SocketHandle h);
  struct Acks {
    bool known = false;      // false: the system cannot tell
    bool all = false;        // every byte of ours, and our end, acknowledged
    std::uint64_t mark = 0;  // changes whenever the peer acknowledges more
  };
  static Acks acks(SocketHandle h);
  // Reads and discards until the peer ends the stream or the waits above end.
  void drain();
  // The handle, or none (false) once closed.
  bool handle(SocketHandle& h) const;

  const SocketHandle h_;
  bool closed_ = false;
  Deadline rdl_{};
  Deadline wdl_{};
  WriteStall stall_;  // the writer's, as for the inherited socket
  Addr local_;
  Addr remote_;
};

// After a close has shut down our side and the peer has acknowledged all of
// it: how long the peer has to end the stream in turn.
inline constexpr Duration kCloseLinger = std::chrono::seconds(2);

// address is "host:port" (an IPv6 literal in brackets). The limit holds over
// name resolution and connection together: a name goes to a lookup that can
// be cancelled where the system has one (glibc's getaddrinfo_a, Windows 8's
// GetAddrInfoExW), and the connection gets what is left. A host given as an
// address skips the resolver. Each resolved address is tried in turn, each
// with its share of what is left; the first error is the one returned.
// Errors say what was dialled: "dial tcp HOST:PORT: lookup HOST: %w" for the
// lookup, "dial tcp ADDRESS: connect: %w" for the address that failed, each
// wrapping the system's error or, when the limit passed, the deadline error.
// A bad address text is "address %s: ..." alone.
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

// What dialTCP asks of each platform. One address the name resolved to.
struct DialTarget {
  std::string sockaddr;  // the system's socket address, as bytes
  std::string text;      // "a.b.c.d:port" or "[v6]:port", for errors
};
// Readies the system's sockets (Winsock); nothing on POSIX.
Error startSockets();
// The IPv4 and IPv6 addresses of hp, found by `end` ("no address" when there
// are none); the deadline error when the lookup is still going at `end`.
// numeric: hp.host is an address; no resolver is asked.
Result<std::vector<DialTarget>> resolveTCP(const HostPort& hp, bool numeric, Deadline end);
// A connected non-blocking socket with TCP no-delay on, by `until`.
Result<SocketHandle> connectTCP(const DialTarget& target, Deadline until);
// Whether host is an IPv4 or IPv6 address.
bool isNumericHost(const std::string& host);

// The error of a call on a closed connection.
Error errClosed();

}  // namespace kromlet
