/*
 * Opens the byte stream to the remote end and wraps it for the session. openTerminal lets
 * dialSession obtain the connection, then puts the server's side of a link, a client link after a
 * handshake, or nothing on top of it. The resulting Terminal owns that topmost stream, and its
 * close function holds a raw pointer to the same object. TermStream merely borrows the Terminal,
 * which must outlive it.
 */
#include "app/terminal.h"

#include "app/session_log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "net/tcp.h"
#include "websocket/url.h"
#include "websocket/websocket.h"

namespace kromlet {

Terminal::Terminal(std::unique_ptr<ReadWriter> stream, std::function<Error()> closeFn,
                   const Conn* plainTelnet, std::string url, std::string channel)
    : rw_(std::move(stream)),
      closeFn_(std::move(closeFn)),
      plainTelnet_(plainTelnet),
      url_(std::move(url)),
      channel_(std::move(channel)) {}

Terminal::Terminal(std::unique_ptr<WSConn> server, std::string channel)
    : channel_(std::move(channel)), server_(server.get()) {
  // Taken before server is moved into rw_. The pointer in the closure and the one in server_ stay
  // good as long as rw_ owns the link, that is, for the Terminal's life.
  WSConn* raw = server.get();
  closeFn_ = [raw] { return raw->close(); };
  plainTelnet_ = nullptr;
  rw_ = std::move(server);
}

Terminal::~Terminal() = default;

IoResult Terminal::write(ByteView data) {
  IoResult r = rw_->write(data);
  // The stream's own count is dropped. After an error the result is 0 even if some bytes went out,
  // so it can't be used to resume a write.
  if (!r.err.ok()) return {0, r.err};
  return {data.size(), {}};
}

Error Terminal::close() {
  // Once: a second close finds nothing left to close.
  std::function<Error()> closeFn = std::move(closeFn_);
  // A moved-from std::function may still hold something, so it is emptied explicitly, and before
  // the call, so that a close from within closeFn does nothing either.
  closeFn_ = nullptr;
  return closeFn ? closeFn() : Error{};
}

TermStream::TermStream(Terminal* t) : t_(t) {
  if (t_ == nullptr) return;
  // The cast looks at the stream's dynamic type and gives null where it lacks the interface; the
  // setters then report success without doing anything. With no Terminal both pointers stay null
  // as well.
  reads_ = dynamic_cast<ReadDeadliner*>(&t_->stream());
  writes_ = dynamic_cast<WriteDeadliner*>(&t_->stream());
}

IoResult TermStream::read(ByteBuffer buf) {
  if (t_ == nullptr) return {0, errEOF()};
  return t_->stream().read(buf);
}

IoResult TermStream::write(ByteView data) {
  if (t_ == nullptr) return {0, errEOF()};
  return t_->write(data);
}

Error TermStream::close() { return t_ == nullptr ? Error{} : t_->close(); }

Error TermStream::setReadDeadline(Deadline d) {
  return reads_ != nullptr ? reads_->setReadDeadline(d) : Error{};
}

Error TermStream::setWriteDeadline(Deadline d) {
  return writes_ != nullptr ? writes_->setWriteDeadline(d) : Error{};
}

Result<std::unique_ptr<Conn>> connFromHandle(SocketHandle handle) {
  auto [sock, err] = openEleSocket(handle);
  if (!err.ok()) return {nullptr, err};
  return {std::move(sock), {}};
}

// Looks at the form, not at whether the handle is usable: "handle:" with nothing after it counts,
// though connFromDescription fails on it.
bool isHandleDesc(std::string_view description) {
  std::string lower = asciiLower(trimSpace(description));
  return lower.rfind("handle:", 0) == 0 || isAllDigits(lower);
}

Result<Described> connFromDescription(std::string_view description) {
  std::string desc(trimSpace(description));
  std::string lower = asciiLower(desc);
  // Prefixes are compared in the lowered copy, while the URL and addresses come from desc and keep
  // their case.
  if (lower.rfind("ws://", 0) == 0 || lower.rfind("wss://", 0) == 0) {
    const std::string addr = wsDialAddr(desc);
    auto [conn, err] = dialTCP(addr, kDialTimeout);
    if (!err.ok()) return {{}, wrap("websocket tcp dial", err)};
    return {{std::move(conn), desc, "tcp " + addr}, {}};
  }
  if (lower.rfind("tcp:", 0) == 0) {
    // Drops the four characters of "tcp:", so "tcp:h:23" dials "h:23".
    std::string addr = desc.substr(4);
    auto [conn, err] = dialTCP(addr, kDialTimeout);
    if (!err.ok()) return {{}, wrap("tcp dial " + addr, err)};
    return {{std::move(conn), "", "tcp " + addr}, {}};
  }
  std::uint64_t value = 0;
  if (lower.rfind("handle:", 0) == 0) {
    auto [v, err] = parseHandle(desc.substr(7));
    if (!err.ok()) return {{}, err};
    value = v;
  } else {
    auto [v, err] = parseHandle(desc);
    // With no known prefix, the parser's own error would mislead; the whole trimmed description is
    // quoted instead.
    if (!err.ok()) return {{}, Error::message("unrecognized socket description " + quote(desc))};
    value = v;
  }
  const auto handle = static_cast<SocketHandle>(value);
  auto [conn, err] = connFromHandle(handle);
  if (!err.ok()) return {{}, err};
  return {{std::move(conn), "", socketChannel(handle, "command line")}, {}};
}

Result<Dialled> dialSession(const Config& cfg) {
  std::string desc(trimSpace(cfg.sockDesc));
  std::string url(trimSpace(cfg.wsURL));
  if (!desc.empty()) {
    auto [d, err] = connFromDescription(desc);
    if (!err.ok()) return {{}, err};
    return {{std::move(d.conn), url.empty() ? d.detectedWS : url, d.channel}, {}};
  }
  if (cfg.hasHandle) {
    const auto handle = static_cast<SocketHandle>(cfg.handle);
    auto [conn, err] = connFromHandle(handle);
    if (!err.ok()) return {{}, err};
    return {{std::move(conn), url, socketChannel(handle, handleSource(cfg))}, {}};
  }
  if (!url.empty()) {
    const std::string addr = wsDialAddr(url);
    auto [conn, err] = dialTCP(addr, kDialTimeout);
    if (!err.ok()) return {{}, wrap("websocket tcp dial", err)};
    return {{std::move(conn), url, "tcp " + addr}, {}};
  }
  return {{}, Error::message("no socket handle, description, or websocket URL")};
}

Result<std::unique_ptr<Terminal>> openTerminal(const Config& cfg) {
  auto [d, err] = dialSession(cfg);
  if (!err.ok()) return {nullptr, err};
  // Tested before the URL, which is therefore ignored on an upgraded link.
  if (cfg.wsUpgraded)
    return {std::make_unique<Terminal>(newWSServerConn(std::move(d.conn)), d.channel), {}};
  if (!d.url.empty()) {
    // The handshake closes the connection when it fails.
    auto [ws, wsErr] = websocketOverConn(std::move(d.conn), d.url);
    if (!wsErr.ok()) return {nullptr, wrap("websocket handshake", wsErr)};
    std::unique_ptr<WSConn> link = newWSConn(std::move(ws));
    // Needed because link is empty after the move below, while the closure runs later, on the
    // object the Terminal then owns.
    WSConn* raw = link.get();
    return {std::make_unique<Terminal>(
                std::move(link), [raw] { return raw->close(); }, nullptr, d.url, d.channel),
            {}};
  }
  // Plain telnet over the connection, closed by its own close whatever else
  // the command line holds: a dialled one the graceful way, the inherited
  // socket not at all (it stays with the BBS).
  Conn* conn = d.conn.get();
  // conn serves both as the closure's target and as plainTelnet. url and channel keep their empty
  // defaults.
  return {std::make_unique<Terminal>(
              std::move(d.conn), [conn] { return conn->close(); }, conn),
          {}};
}

}  // namespace kromlet
