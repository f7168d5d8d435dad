// The remote terminal of WebSocket mode: the connection beneath (the inherited
// socket, one named by a socket description, or a TCP connection to the
// WebSocket URL's host), the WebSocket link over it, and the byte stream that
// the caller session uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/config.h"
#include "base/io.h"
#include "net/socket.h"
#include "websocket/websocket.h"

namespace kromlet {

// One time limit over name resolution and connection, for every TCP connection.
inline constexpr std::chrono::seconds kDialTimeout{8};

// A stream that reads and writes, the WebSocket link or the connection itself,
// and what closing it does, at most once.
class Terminal {
 public:
  // plainTelnet is the connection when the terminal speaks plain telnet over it
  // (no WebSocket URL), else null.
  Terminal(std::unique_ptr<ReadWriter> stream, std::function<Error()> closeFn,
           const Conn* plainTelnet, std::string url = {}, std::string channel = {});
  // The server's side of a link upgraded by our caller, over channel.
  Terminal(std::unique_ptr<WSConn> server, std::string channel);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // One write of the bytes to the stream: the caller's count, or 0 and the error.
  IoResult write(ByteView data);
  // Runs closeFn the first time only and returns its error; later calls do nothing.
  Error close();

  ReadWriter& stream() { return *rw_; }
  // The connection of the plain-telnet fallback, for the session's telnet
  // escaping of data; null over WebSocket.
  const Conn* plainTelnet() const { return plainTelnet_; }
  // The WebSocket link's URL (empty for plain telnet) and the channel beneath
  // it as the description line names it.
  const std::string& url() const { return url_; }
  const std::string& channel() const { return channel_; }
  // The server's side of an upgraded link, else null.
  const WSConn* server() const { return server_; }

 private:
  std::unique_ptr<ReadWriter> rw_;
  std::function<Error()> closeFn_;
  const Conn* plainTelnet_;
  std::string url_;
  std::string channel_;
  const WSConn* server_ = nullptr;
};

// The byte stream over a Terminal that the run flow hands to the session. The
// deadline setters reach the Terminal's stream only where it offers them.
class TermStream : public ReadWriter, public Closer, public ReadDeadliner, public WriteDeadliner {
 public:
  explicit TermStream(Terminal* t);
  IoResult read(ByteBuffer buf) override;
  IoResult write(ByteView data) override;
  Error close() override;
  Error setReadDeadline(Deadline d) override;
  Error setWriteDeadline(Deadline d) override;

 private:
  Terminal* t_;
  // The stream's deadline abilities, found once: they are set twice a chunk.
  ReadDeadliner* reads_ = nullptr;
  WriteDeadliner* writes_ = nullptr;
};

// Opens the remote terminal for a WebSocket-mode run: dialSession, then the
// WebSocket handshake ("websocket handshake: %w", the connection closed) unless
// no URL is left, in which case the connection itself speaks plain telnet.
// With --ws-upgraded the connection's upgrade has been answered already: the
// terminal is the server's side of the link over it, with no handshake.
Result<std::unique_ptr<Terminal>> openTerminal(const Config& cfg);

struct Dialled {
  std::unique_ptr<Conn> conn;
  std::string url;  // the handshake's URL; empty for the plain-telnet fallback
  // "tcp HOST:PORT" for a connection dialled, "SOCKET %d from %s" for the
  // inherited socket.
  std::string channel;
};
// The connection beneath: a description before a handle, a handle before a
// direct connection to the URL's host.
Result<Dialled> dialSession(const Config& cfg);

struct Described {
  std::unique_ptr<Conn> conn;
  std::string detectedWS;  // the description itself when it is a WebSocket URL
  std::string channel;     // as in Dialled; a handle comes from the command line
};
Result<Described> connFromDescription(std::string_view description);

// Whether a socket description names a handle: "handle:..." or digits alone.
bool isHandleDesc(std::string_view description);

// The inherited socket of a handle, its adoption error unchanged.
Result<std::unique_ptr<Conn>> connFromHandle(SocketHandle handle);

}  // namespace kromlet
