// Real sockets for the inherited socket's tests, made the platform's way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/socket.h"

namespace kromlet::testing {

// The platform's number for a connection reset by the peer.
extern const int kConnReset;
// The platform's number for "try again" of a non-blocking call.
extern const int kWouldBlock;
// The platform's number for a refused connection.
extern const int kConnRefused;
// Whether recv reports a reset as the end of the stream instead of kConnReset
// (wine does).
bool resetReadsAsEOF();

// A socket handle the test owns and closes; EleSocket never closes one.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(SocketHandle h) : h_(h) {}
  OwnedSocket(OwnedSocket&& o) noexcept : h_(o.release()) {}
  OwnedSocket& operator=(OwnedSocket&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.release();
    }
    return *this;
  }
  ~OwnedSocket() { close(); }
  SocketHandle get() const { return h_; }
  SocketHandle release() {
    SocketHandle h = h_;
    h_ = 0;
    return h;
  }
  // Per platform.
  void close();
  // Makes close send a reset instead of an orderly end (SO_LINGER 0).
  void lingerZero();

 private:
  SocketHandle h_ = 0;
};

// A connected loopback TCP pair. door is the accepted end, the one a BBS
// would hand over; caller is the other end, blocking.
struct TcpPair {
  OwnedSocket door;
  OwnedSocket caller;
  std::uint16_t doorPort = 0;
  std::uint16_t callerPort = 0;
};

// Over 127.0.0.1, or ::1 when ipv6; an error when that is unavailable.
Result<TcpPair> loopbackPair(bool ipv6 = false);

// The door end of a TCP connection whose handshake cannot finish: the
// listener's queue is full, so the connect stays in progress and getpeername
// says "not connected". listener keeps the full listener alive.
struct HalfOpen {
  OwnedSocket listener;
  OwnedSocket queued;
  OwnedSocket door;
  std::uint16_t port = 0;  // the listener's, which answers no more handshakes
};
Result<HalfOpen> halfOpenSocket();

// A listener on 127.0.0.1, or ::1 when ipv6, on a port the system chose.
struct Listener {
  OwnedSocket sock;
  std::uint16_t port = 0;
};
Result<Listener> loopbackListener(bool ipv6);
// Accepts one connection, waiting at most timeout.
Result<OwnedSocket> acceptWithin(SocketHandle listener, std::chrono::milliseconds timeout);
// A loopback port on which nothing listens.
Result<std::uint16_t> unusedPort();

// A blocking TCP connection to 127.0.0.1:port.
Result<OwnedSocket> connectLoopback(std::uint16_t port);

// How a connection of loopbackConn ended: by its close, or by its destruction alone.
struct ConnEnds {
  std::atomic<int> closes{0};
  std::atomic<int> destroyed{0};
};

// A Conn over a new loopback connection to port: the inherited socket's stream, with a
// close that closes the socket, as a dialled connection's does. ends, when given, counts
// its closes and its destruction.
Result<std::unique_ptr<Conn>> loopbackConn(std::uint16_t port, ConnEnds* ends = nullptr);

// Blocking send of all of data on the caller's end.
Error sendAll(SocketHandle h, std::string_view data);
// One blocking recv of up to max bytes; empty at end of stream.
Result<std::string> recvSome(SocketHandle h, std::size_t max);
// Stops sending (an orderly end of stream for the peer).
void shutdownSend(SocketHandle h);
// Shrinks both kernel buffers so that large writes come in parts.
void smallBuffers(SocketHandle h);
// Waits until h has something to read (data, end or error).
bool waitReadable(SocketHandle h);
// The same, for at most timeout; false when it passed.
bool waitReadable(SocketHandle h, std::chrono::milliseconds timeout);
// Whether h still names an open socket.
bool isOpenSocket(SocketHandle h);

}  // namespace kromlet::testing
