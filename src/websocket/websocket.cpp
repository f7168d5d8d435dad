#include "websocket/websocket.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/quote.h"
#include "net/tls.h"
#include "websocket/url.h"
#include "websocket/ws_handshake.h"

namespace kromlet {

namespace {

// What the connection beneath is asked for at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kHandshakeReadChunk = 4096;
// The most bytes the server holds read ahead of its rate. Reading on while
// it rests keeps the window open, so a peer's end queued behind its flood
// reaches us; past this bound TCP holds the peer back again.
constexpr std::size_t kReadAhead = 1024 * 1024;
// The most bytes of one message written to the connection beneath at a time.
constexpr std::size_t kWriteChunk = 256 * 1024;
// The most control frames and empty messages one read handles before it
// returns with nothing: a peer who floods them is then rested by the reader
// like one who floods bytes, instead of holding the read (and a pong a ping).
constexpr int kQuietFrames = 16;

Deadline earliest(Deadline a, Deadline b) {
  if (!isSet(a)) return b;
  if (!isSet(b)) return a;
  return std::min(a, b);
}

Error closedError() { return Error::message("websocket: use of closed connection"); }

Result<WebSocket> handshake(std::unique_ptr<Conn>& conn, std::string_view rawURL) {
  Result<URL> parsed = parseURL(rawURL);
  if (!parsed.err.ok()) return {{}, wrap("websocket url", parsed.err)};
  if (parsed.value.scheme.empty()) parsed.value.scheme = "ws";
  // The handshake runs on the URL written back in standard form.
  const std::string text = parsed.value.toString();
  Result<URL> u = parseURL(text);
  if (!u.err.ok()) return {{}, wrap("websocket url", u.err)};
  const bool tls = u.value.scheme == "wss";
  if (!tls && u.value.scheme != "ws")
    return {{}, Error::message("bad scheme in websocket URL " + quote(text) +
                               " (want \"ws\" or \"wss\")")};
  if (u.value.hostname().empty())
    return {{}, Error::message("websocket URL " + quote(text) + " has no host")};
  if (u.value.hasUserinfo)
    return {{}, Error::message("websocket URL " + quote(text) +
                               " may not hold a user name or password")};

  const Deadline end = Clock::now() + kHandshakeTimeout;
  if (Error err = conn->setDeadline(end); !err.ok())
    return {{}, wrap("setting the handshake deadline", err)};
  if (tls) {
    Result<std::unique_ptr<Conn>> t = tlsClient(std::move(conn), u.value.serverName(), end);
    if (!t.err.ok()) return {{}, t.err};
    conn = std::move(t.value);
  }

  WSKey key;
  if (Error err = pooledRandomBytes(ByteBuffer(key.data(), key.size())); !err.ok())
    return {{}, err};
  Result<std::string> accept = acceptValue(base64Encode(ByteView(key.data(), key.size())));
  if (!accept.err.ok()) return {{}, accept.err};
  const std::string request = handshakeRequest(u.value, key);
  if (IoResult w = conn->write(asBytes(request)); !w.err.ok())
    return {{}, wrap("sending the handshake request", w.err)};

  HandshakeParser answer(std::move(accept.value));
  std::vector<std::uint8_t> buf(kHandshakeReadChunk);
  HandshakeParser::Status status = HandshakeParser::Status::kNeedMore;
  while (status == HandshakeParser::Status::kNeedMore) {
    IoResult r = conn->read(ByteBuffer(buf.data(), buf.size()));
    if (r.n > 0) status = answer.feed(ByteView(buf.data(), r.n));
    if (status != HandshakeParser::Status::kNeedMore) break;
    if (!r.err.ok()) return {{}, wrap("reading the handshake answer", r.err)};
  }
  if (status == HandshakeParser::Status::kFailed) return {{}, answer.err()};

  if (Error err = conn->setDeadline(Deadline{}); !err.ok())
    return {{}, wrap("clearing the handshake deadline", err)};
  return {WebSocket{std::move(conn), answer.rest()}, {}};
}

}  // namespace

Result<WebSocket> websocketOverConn(std::unique_ptr<Conn> conn, std::string_view rawURL) {
  Result<WebSocket> r = handshake(conn, rawURL);
  // Nothing of ours needs to arrive after a failed handshake: the connection
  // goes at once (its destructor), without the graceful close's wait.
  if (!r.err.ok()) conn.reset();
  return r;
}

std::unique_ptr<WSConn> newWSConn(WebSocket ws) { return std::make_unique<WSConn>(std::move(ws)); }

std::unique_ptr<WSConn> newWSServerConn(std::unique_ptr<Conn> conn,
                                        const WSServerBounds& bounds) {
  return std::make_unique<WSConn>(WebSocket{std::move(conn), {}}, WSRole::kServer, bounds);
}

WSConn::WSConn(WebSocket ws, WSRole role, WSServerBounds bounds)
    : role_(role),
      bounds_(bounds),
      c_(std::move(ws.conn)),
      parser_(role == WSRole::kServer ? bounds.message : kMaxMessage, role,
              role == WSRole::kServer ? bounds.messageFrames : 0),
      watch_(dynamic_cast<HangUpWatcher*>(c_.get())),
      lastSent_(Clock::now()) {
  rx_.resize(std::max(kReadChunk, ws.early.size()));
  std::memcpy(rx_.data(), ws.early.data(), ws.early.size());
  rxEnd_ = ws.early.size();
}

void WSConn::charge(std::uint64_t n) {
  const Clock::time_point now = Clock::now();
  const Duration perFrame = Duration(std::chrono::seconds(1)) / bounds_.frameRate;
  const Duration perBytes =
      Duration(std::chrono::seconds(1)) * static_cast<std::int64_t>(n) / bounds_.byteRate;
  // A second's worth at once after a rest, and no more.
  due_ = std::max(due_, now - std::chrono::seconds(1)) + std::max(perFrame, perBytes);
}

Error WSConn::rest() {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= due_) return {};
    if (isSet(rdl_) && now >= rdl_) return errDeadline();
    if (!connErr_.ok() && !isTimeout(connErr_)) {
      // The peer's end came with the bytes still to parse: they are dropped.
      readErr_ = std::exchange(connErr_, Error{});
      return readErr_;
    }
    const Deadline until = isSet(rdl_) ? std::min(due_, rdl_) : due_;
    if (watch_ == nullptr) {
      std::this_thread::sleep_until(until);
    } else if (watch_->awaitHangUp(roomAhead() ? Clock::now() : until)) {
      // The peer left: what it sent before is of no use any more.
      readErr_ = errEOF();
      return readErr_;
    } else if (roomAhead()) {
      if (Error err = readAhead(until); !err.ok()) return err;
    }
  }
}

bool WSConn::roomAhead() const { return rxEnd_ - rxBegin_ < kReadAhead; }

Error WSConn::readAhead(Deadline until) {
  if (rxEnd_ == rx_.size()) {
    // Nothing in rx_ is looked at through a view while the server rests.
    if (rxBegin_ > 0) {
      std::memmove(rx_.data(), rx_.data() + rxBegin_, rxEnd_ - rxBegin_);
      rxEnd_ -= std::exchange(rxBegin_, 0);
    } else {
      rx_.resize(std::min(2 * rx_.size(), kReadAhead));
    }
  }
  if (until != applied_) {
    if (Error err = c_->setReadDeadline(until); !err.ok()) return err;
    applied_ = until;
  }
  IoResult r = c_->read(ByteBuffer(rx_.data() + rxEnd_, rx_.size() - rxEnd_));
  rxEnd_ += r.n;
  if (r.n > 0) pingSent_ = {};
  if (r.err.ok() || isTimeout(r.err)) return {};
  // The peer's end or a broken link: what it sent before is of no use.
  readErr_ = r.err;
  return readErr_;
}

Error WSConn::setReadDeadline(Deadline d) {
  rdl_ = d;
  return {};
}

IoResult WSConn::read(ByteBuffer buf) {
  if (buf.empty()) return {};
  int quiet = 0;  // control frames and empty messages so far
  for (;;) {
    if (!pending_.empty()) {
      const std::size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      return {n, {}};
    }
    if (closed_) return {0, closedError()};
    if (!readErr_.ok()) return {0, readErr_};
    if (role_ == WSRole::kServer && parser_.atFrameStart()) {
      if (Error err = rest(); !err.ok()) return {0, err};
    }
    std::size_t used = 0;
    WSEvent e = parser_.next(ByteView(rx_.data() + rxBegin_, rxEnd_ - rxBegin_), used);
    rxBegin_ += used;
    switch (e.kind) {
      case WSEvent::Kind::kData:
        pending_ = e.payload;
        if (e.masked) {
          // The view is into rx_, our own bytes: unmasked where they lie.
          std::uint8_t* at = rx_.data() + (e.payload.data() - rx_.data());
          maskBytes(at, e.payload, e.key, e.keyOffset);
        }
        if (role_ == WSRole::kServer) {
          frameBytes_ += e.payload.size();
          if (e.frameEnd) charge(std::exchange(frameBytes_, 0));
        }
        if (pending_.empty() && ++quiet >= kQuietFrames) return {0, {}};
        break;
      case WSEvent::Kind::kControl:
        if (role_ == WSRole::kServer) charge(e.payload.size());
        handleControl(e);
        if (readErr_.ok() && ++quiet >= kQuietFrames) return {0, {}};
        break;
      case WSEvent::Kind::kError:
        if (writeControl(WSOpcode::kClose, asBytes(closePayload(e.closeStatus)),
                         Clock::now() + kControlReplyTimeout)
                .ok())
          closeStatus_ = e.closeStatus;
        readErr_ = e.err;
        break;
      case WSEvent::Kind::kNeedMore:
        if (Error err = fill(); !err.ok()) return {0, err};
        break;
    }
  }
}

Error WSConn::fill() {
  // The parser has taken all of rx_: begin again at its front.
  rxBegin_ = rxEnd_ = 0;
  if (Error err = std::exchange(connErr_, Error{}); !err.ok() && !isTimeout(err)) {
    readErr_ = err;
    return readErr_;
  }
  const Deadline user = rdl_;
  // The server's ping when it has sent nothing for a while, or the end of
  // the wait for the peer after it.
  Deadline ping{};
  if (role_ == WSRole::kServer)
    ping = isSet(pingSent_) ? pingSent_ + bounds_.pingAnswerWait : lastSent_ + bounds_.pingInterval;
  const Deadline want = earliest(earliest(user, pongDeadline_), ping);
  if (want != applied_) {
    if (Error err = c_->setReadDeadline(want); !err.ok()) return err;
    applied_ = want;
  }
  IoResult r = c_->read(ByteBuffer(rx_.data(), rx_.size()));
  rxEnd_ = r.n;
  if (r.n > 0) {
    pingSent_ = {};  // anything from the peer answers for it
    connErr_ = r.err;
    return {};
  }
  if (r.err.ok()) return {};
  if (isTimeout(r.err) && isSet(ping) && ping == want && Clock::now() >= ping) {
    if (isSet(pingSent_)) {
      readErr_ = Error::message(
          "websocket: no answer to a ping within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bounds_.pingAnswerWait)
                             .count()) +
          " s");
      return readErr_;
    }
    // Keeps a proxy between us from dropping a link quiet on our side (the
    // prompt may wait long); a ping that cannot go shows in the wait.
    (void)writeControl(WSOpcode::kPing, {}, Clock::now() + kControlReplyTimeout);
    pingSent_ = Clock::now();
    return {};
  }
  // A time-out is the caller's own deadline, which leaves the link whole,
  // unless the pong deadline came first: that one ends reading for good.
  if (isTimeout(r.err) && isSet(user) && (!isSet(pongDeadline_) || user <= pongDeadline_))
    return errDeadline();
  readErr_ = r.err;
  return readErr_;
}

void WSConn::handleControl(const WSEvent& e) {
  switch (e.opcode) {
    case WSOpcode::kPing:
      // A pong that cannot be sent shows as a failed write or read later.
      (void)writeControl(WSOpcode::kPong, e.payload, Clock::now() + kControlReplyTimeout);
      break;
    case WSOpcode::kPong:
      pongDeadline_ = Clock::now() + kPongReadDeadline;
      // The setter's error is ignored; the next read beneath sets it again.
      if (c_->setReadDeadline(pongDeadline_).ok()) applied_ = pongDeadline_;
      break;
    case WSOpcode::kClose: {
      std::uint16_t status = kCloseNoStatus;
      std::string_view reason;
      if (e.payload.size() >= 2) {
        status = static_cast<std::uint16_t>(e.payload[0] << 8 | e.payload[1]);
        reason = asText(e.payload.subspan(2));
      }
      // Echo the status (an empty close frame when the peer gave none).
      const std::string reply = status == kCloseNoStatus ? std::string() : closePayload(status);
      if (writeControl(WSOpcode::kClose, asBytes(reply), Clock::now() + kControlReplyTimeout).ok())
        closeStatus_ = status;
      peerClosed_ = true;
      readErr_ = Error::message(closeErrorText(status, reason));
      break;
    }
    default:
      break;
  }
}

Error WSConn::writeControl(WSOpcode op, ByteView payload, Deadline deadline) {
  if (closeSent_ || closed_) return Error::message("websocket: close sent");
  if (!writeErr_.ok()) return writeErr_;
  if (Error err = c_->setWriteDeadline(deadline); !err.ok()) return err;
  if (op == WSOpcode::kClose) closeSent_ = true;
  return writeFrame(op, payload);
}

Error WSConn::writeFrame(WSOpcode op, ByteView payload) {
  const bool mask = role_ == WSRole::kClient;
  WSMaskKey key{};
  if (mask) {
    if (Error err = pooledRandomBytes(ByteBuffer(key.data(), key.size())); !err.ok()) return err;
  }
  std::array<std::uint8_t, kMaxFrameHeader> header;
  const std::size_t h = mask ? writeFrameHeader(header, op, true, payload.size(), key)
                             : writeServerFrameHeader(header, op, true, payload.size());
  const std::size_t first = std::min(payload.size(), kWriteChunk - h);
  tx_.resize(h + first);
  std::memcpy(tx_.data(), header.data(), h);
  std::size_t done = 0;  // payload bytes written
  std::size_t chunk = first;
  std::size_t at = h;
  bool started = false;
  for (;;) {
    if (mask) {
      maskBytes(tx_.data() + at, payload.subspan(done, chunk), key, done);
    } else if (chunk > 0) {
      std::memcpy(tx_.data() + at, payload.data() + done, chunk);
    }
    IoResult w = c_->write(ByteView(tx_.data(), at + chunk));
    if (!w.err.ok()) {
      // Part of a frame on the wire leaves the stream broken for good.
      if (started || w.n > 0) writeErr_ = w.err;
      return w.err;
    }
    started = true;
    done += chunk;
    if (done == payload.size()) break;
    at = 0;
    chunk = std::min(payload.size() - done, kWriteChunk);
    tx_.resize(chunk);
  }
  lastSent_ = Clock::now();
  return {};
}

IoResult WSConn::write(ByteView data) {
  if (closed_) return {0, closedError()};
  if (closeSent_) return {0, Error::message("websocket: close sent")};
  if (!writeErr_.ok()) return {0, writeErr_};
  if (Error err = c_->setWriteDeadline(Clock::now() + kMessageWriteTimeout); !err.ok())
    return {0, err};
  if (Error err = writeFrame(WSOpcode::kBinary, data); !err.ok()) return {0, err};
  return {data.size(), {}};
}

void WSConn::answerArrived() {
  // What came in without being read: pings are answered, data is dropped.
  // Only bytes that have arrived already are looked at, no more than the
  // largest message: the close waits for nothing.
  std::size_t taken = 0;
  while (!closeSent_ && writeErr_.ok() && readErr_.ok()) {
    std::size_t used = 0;
    WSEvent e = parser_.next(ByteView(rx_.data() + rxBegin_, rxEnd_ - rxBegin_), used);
    rxBegin_ += used;
    if (e.kind == WSEvent::Kind::kError) return;
    if (e.kind == WSEvent::Kind::kControl) handleControl(e);
    if (e.kind != WSEvent::Kind::kNeedMore) continue;
    if (taken >= kMaxMessage || !connErr_.ok()) return;
    rxBegin_ = rxEnd_ = 0;
    if (!c_->setReadDeadline(Clock::now()).ok()) return;
    IoResult r = c_->read(ByteBuffer(rx_.data(), rx_.size()));
    if (r.n == 0) return;
    rxEnd_ = r.n;
    taken += r.n;
  }
}

Error WSConn::close() {
  if (closed_) return {};
  answerArrived();
  pending_ = {};
  closed_ = true;
  const Deadline end = Clock::now() + kCloseFrameTimeout;
  const bool server = role_ == WSRole::kServer;
  // The server says nothing to a peer that has gone, closed, or broken the
  // protocol (whose close went already); the client closes whatever came.
  const bool whole = readErr_.ok() && (connErr_.ok() || isTimeout(connErr_));
  if (!closeSent_ && writeErr_.ok() && (!server || whole)) {
    closeSent_ = true;
    if (c_->setWriteDeadline(end).ok()) {
      const std::uint8_t normal[] = {0x03, 0xE8};
      if (writeFrame(WSOpcode::kClose, ByteView(normal, sizeof normal)).ok()) {
        closeStatus_ = kCloseNormal;
        if (server) awaitPeerClose(end);
      }
    }
  }
  return c_->close();
}

void WSConn::awaitPeerClose(Deadline end) {
  // Frames before the peer's close are dropped unread, no more than the
  // largest message the client would take in all.
  std::size_t taken = 0;
  for (;;) {
    std::size_t used = 0;
    WSEvent e = parser_.next(ByteView(rx_.data() + rxBegin_, rxEnd_ - rxBegin_), used);
    rxBegin_ += used;
    if (e.kind == WSEvent::Kind::kError) return;
    if (e.kind == WSEvent::Kind::kControl && e.opcode == WSOpcode::kClose) {
      peerClosed_ = true;
      return;
    }
    if (e.kind != WSEvent::Kind::kNeedMore) continue;
    if (taken >= kMaxMessage || !connErr_.ok()) return;
    rxBegin_ = rxEnd_ = 0;
    if (!c_->setReadDeadline(end).ok()) return;
    IoResult r = c_->read(ByteBuffer(rx_.data(), rx_.size()));
    if (r.n == 0) return;
    rxEnd_ = r.n;
    taken += r.n;
    connErr_ = r.err;
  }
}

}  // namespace kromlet
