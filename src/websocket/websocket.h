// The WebSocket link (RFC 6455) over a connection that is already open: the
// client's opening handshake, and WSConn, the byte stream over the link, as
// the client or as the server of a connection whose upgrade the gateway has
// already answered.
//
// The engine is ours (ws_frame, ws_handshake, and tls for "wss"); it is handed
// the open connection itself and never dials.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "websocket/ws_frame.h"

namespace kromlet {

// The fixed values of the link.
inline constexpr std::chrono::seconds kHandshakeTimeout{8};
inline constexpr std::chrono::seconds kPongReadDeadline{900};
inline constexpr std::chrono::seconds kMessageWriteTimeout{30};
inline constexpr std::chrono::seconds kCloseFrameTimeout{2};
// For the control frames the client sends on its own: the pong that answers a
// ping and the close frame that answers the peer's close or a protocol error.
inline constexpr std::chrono::seconds kControlReplyTimeout{1};

// The server's bounds on a browser: its messages (else close 1009), how fast
// its frames are read (a second's worth at once after a rest), how long the
// link may stay quiet on our side before a ping (a proxy such as nginx drops
// a link quiet for its read timeout, and the prompt may wait long), and how
// long the browser then has to send anything at all.
struct WSServerBounds {
  std::uint64_t message = 4096;
  std::size_t messageFrames = 16;
  std::int64_t frameRate = 100;
  std::int64_t byteRate = 64 * 1024;
  Duration pingInterval = std::chrono::seconds(25);
  Duration pingAnswerWait = std::chrono::seconds(25);
};

// The client's WebSocket connection once the opening handshake has passed.
struct WebSocket {
  // The TLS connection for "wss", else the handed connection.
  std::unique_ptr<Conn> conn;
  // What came after the server's answer in the same reads: the first frames.
  std::string early;
};

// Runs the opening handshake over conn, which it takes: the URL parsed (on
// failure "websocket url: %w"), "ws" put in when it has no scheme, written
// back in standard form and that text used; only "ws" and "wss" with a host
// are taken. A deadline 8 s ahead is set on conn with setDeadline (the
// handshake fails when it cannot be set) and covers TLS for "wss" (with the
// host without port as the server name), the request and the answer; it is
// cleared after success. On any failure conn has been destroyed before the
// error is returned: closed at once, with no wait for the peer.
Result<WebSocket> websocketOverConn(std::unique_ptr<Conn> conn, std::string_view rawURL);

// The byte stream over one WebSocket connection. Reads join the payloads of
// all data messages, text and binary alike, into one byte stream (an empty
// message adds nothing; a text message's bytes are not checked); each write
// is one binary message. A message above 1,048,576 bytes ends reading with an
// error and a close frame of status 1009; pings are answered with a pong of
// the same payload; the peer's close is answered, and from then on reads fail
// with the close error. Each pong moves the read deadline of the connection
// beneath to now + 900 s, and once that passes reading fails for good.
//
// setReadDeadline bounds the reads that follow without ending the link, so
// that paced playback can poll for the space bar: a read that reaches it
// returns count 0 and errDeadline() and leaves the link whole; a frame half
// received stays buffered and completes on a later read.
//
// As the server (newWSServerConn) it sends unmasked frames and requires
// masked ones (else close 1002); by default (WSServerBounds) a browser's
// message holds at most 4 KiB in at most 16 frames (else close 1009); its
// frames are read at most 100 and 64 KiB a second, a second's worth at once
// after a rest: the read waits (within its read deadline, which it returns
// with errDeadline), so TCP slows the sender, and a peer that ends its side
// during the wait ends reading at once with the end-of-stream error, whatever
// it sent before. When we have sent nothing for 25 s a read sends a ping,
// and a peer that then sends nothing for 25 s ends reading.
//
// The program runs on one thread, and so does the link: reads, writes and
// close take turns and hold no locks. A read answers pings and the peer's
// close itself, under the 1 s limit of those replies.
class WSConn : public ReadWriter, public Closer, public ReadDeadliner {
 public:
  explicit WSConn(WebSocket ws, WSRole role = WSRole::kClient, WSServerBounds bounds = {});

  // At least one byte, or count 0 and an error; or count 0 and no error after
  // 16 control frames and empty messages with no data, so that the reader can
  // rest a peer who floods them. An empty buffer reads nothing.
  IoResult read(ByteBuffer buf) override;
  // One binary message with all of data (an empty one for no bytes), with a
  // write deadline of now + 30 s: the full count, or count 0 and an error.
  IoResult write(ByteView data) override;
  // Answers the pings that have arrived and not been read (between the
  // fragments of a message too), then sends the close frame of status 1000
  // (0x03 0xE8) with a deadline of now + 2 s, its error ignored, then closes
  // the connection beneath and returns that close's error. As the client
  // nothing is awaited: neither more frames nor the peer's close. As the
  // server the close frame goes only over a link still whole (not after the
  // peer's end, its close, or a protocol error, which sent its own), and
  // then the peer's close is awaited within the same 2 s; an inherited
  // connection's close leaves it open for its owner. A second close does
  // nothing.
  Error close() override;
  Error setReadDeadline(Deadline d) override;

  // The status of the close frame we sent whole (0: none), and whether the
  // peer's close frame came (before or after ours).
  std::uint16_t closeStatusSent() const { return closeStatus_; }
  bool peerClosed() const { return peerClosed_; }

 private:
  // Reads more bytes from the connection beneath into rx_, which is used up.
  // A non-ok result is what read returns.
  Error fill();
  void handleControl(const WSEvent& e);
  // Before our close frame: answers the pings among the bytes that have
  // arrived, read or not, without waiting for more.
  void answerArrived();
  // Sends a control frame unless a close frame went already or writing broke.
  Error writeControl(WSOpcode op, ByteView payload, Deadline deadline);
  // One frame of a message.
  Error writeFrame(WSOpcode op, ByteView payload);
  // The server's rate: a frame of n payload bytes read.
  void charge(std::uint64_t n);
  // The server's rest before the next frame, within the read deadline: an
  // error is what read returns.
  Error rest();
  // Whether rx_ may hold more of what the peer sent, ahead of the rate.
  bool roomAhead() const;
  // Reads on into rx_ (bounded) until `until` while the server rests, so
  // that the peer's end behind its flood is seen.
  Error readAhead(Deadline until);
  // The server's close: reads until the peer's close frame, an error or end.
  void awaitPeerClose(Deadline end);

  const WSRole role_;
  const WSServerBounds bounds_;

  std::unique_ptr<Conn> c_;

  // The read side.
  WSFrameParser parser_;
  std::vector<std::uint8_t> rx_;
  std::size_t rxBegin_ = 0;
  std::size_t rxEnd_ = 0;
  ByteView pending_;  // data not yet handed out: a view into rx_
  Error readErr_;     // once set, every read returns it
  Error connErr_;     // an error that came with bytes, for the next read beneath
  Deadline pongDeadline_{};
  Deadline applied_{};  // the read deadline last set on c_
  Deadline rdl_{};      // the caller's read deadline
  HangUpWatcher* watch_ = nullptr;  // c_'s, where it offers it
  // The server's rate: when the frames read so far are paid for.
  Clock::time_point due_{};
  std::uint64_t frameBytes_ = 0;  // of the data frame being read
  // The server's pings: when we last sent a frame, and our ping that waits
  // for the peer to send anything (none: no ping waits).
  Clock::time_point lastSent_{};
  Deadline pingSent_{};
  bool peerClosed_ = false;

  // The write side.
  std::vector<std::uint8_t> tx_;
  bool closeSent_ = false;
  std::uint16_t closeStatus_ = 0;
  Error writeErr_;  // a frame went out in part: the stream is broken
  bool closed_ = false;
};

// Wraps the connection of a successful handshake: read limit 1,048,576 bytes
// and the pong rule, as described at WSConn.
std::unique_ptr<WSConn> newWSConn(WebSocket ws);

// The server's side of the link over a connection whose HTTP upgrade has been
// answered, nothing of the WebSocket stream read from it yet; the bounds on a
// browser as described at WSConn.
std::unique_ptr<WSConn> newWSServerConn(std::unique_ptr<Conn> conn,
                                        const WSServerBounds& bounds = {});

}  // namespace kromlet
