// The RFC 6455 frame codec, with no I/O, for either end of a link: a push
// parser for the peer's frames and a writer for our own. As the client we
// mask what we send and refuse masked frames; as the server (a browser's
// connection upgraded by the gateway) we send unmasked frames and require
// masked ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"

namespace kromlet {

enum class WSOpcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

enum class WSRole : std::uint8_t { kClient, kServer };

// The read limit: the most bytes one incoming message may carry in all its frames.
inline constexpr std::uint64_t kMaxMessage = 1048576;
// The longest control frame payload.
inline constexpr std::size_t kMaxControlPayload = 125;
// The longest frame header: 2 bytes, a 64-bit length and a masking key.
inline constexpr std::size_t kMaxFrameHeader = 14;

// Close status codes (RFC 6455, section 7.4.1).
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::uint16_t kCloseInvalidData = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

using WSMaskKey = std::array<std::uint8_t, 4>;

// What the parser found. One event per call of WSFrameParser::next.
struct WSEvent {
  enum class Kind {
    kNeedMore,  // all input used; more bytes are needed
    kData,      // a piece of a data frame's payload
    kControl,   // a whole control frame (close, ping or pong)
    kError,     // the stream breaks the protocol: fail the link with closeStatus
  };
  Kind kind = Kind::kNeedMore;
  // kData: the frame's own opcode (kContinuation for a later fragment);
  // kControl: kClose, kPing or kPong.
  WSOpcode opcode = WSOpcode::kContinuation;
  // kData: kText or kBinary, the type of the message the piece belongs to.
  WSOpcode messageType = WSOpcode::kBinary;
  // kData: the frame's FIN bit; frameEnd: this piece ends the frame (an empty
  // frame gives one empty piece). The message ends with a piece that has both.
  bool fin = false;
  bool frameEnd = false;
  // kData: a view into the input passed to next(); kControl: the whole
  // payload, a view into the parser valid until its next call.
  ByteView payload;
  // kData from a client (masked): payload is as it came, still masked; the
  // bytes are maskBytes(payload, key, keyOffset). Control payloads come
  // unmasked.
  bool masked = false;
  WSMaskKey key{};
  std::uint64_t keyOffset = 0;
  // kError: the close status to fail the link with, and the error.
  std::uint16_t closeStatus = 0;
  Error err;

  bool messageEnd() const { return kind == Kind::kData && frameEnd && fin; }
};

// The push parser of the peer's frames: bytes go in cut anywhere, events come
// out. It holds no more than a frame header and one control payload: the
// payload of data frames is handed back as views of the input. Refused, each
// with status 1002: a masked frame as the client, an unmasked one as the
// server, reserved bits set, an unknown opcode, a
// fragmented control frame or one of more than 125 bytes, a continuation
// without a message to continue, a new data frame inside a fragmented
// message, a 64-bit length with its top bit set, a close payload of one byte
// or with a code that may not be sent; a close reason that is not UTF-8 with
// 1007; a message whose frames together declare more than the read limit with
// 1009, as soon as the header that passes the limit is complete; with
// maxFrames, a message of more frames with 1009 at the header of the one too
// many. After an error every call returns the same error.
class WSFrameParser {
 public:
  explicit WSFrameParser(std::uint64_t readLimit = kMaxMessage, WSRole role = WSRole::kClient,
                         std::size_t maxFrames = 0)
      : readLimit_(readLimit), role_(role), maxFrames_(maxFrames) {}

  // Parses the front of in and returns the next event; consumed is set to the
  // number of bytes of in used (all of them for kNeedMore, none for kError).
  WSEvent next(ByteView in, std::size_t& consumed);

  // No frame is partly received.
  bool atFrameStart() const { return !failed_ && state_ == State::kHeader && headerLen_ == 0; }

 private:
  enum class State { kHeader, kData, kControl };

  WSEvent fail(std::uint16_t status, std::string text);
  // Checks the first two header bytes; returns a kError event or kNeedMore.
  WSEvent checkStart();
  WSEvent startPayload();
  WSEvent controlEvent();

  const std::uint64_t readLimit_;
  const WSRole role_;
  const std::size_t maxFrames_;  // 0: no bound
  State state_ = State::kHeader;
  std::array<std::uint8_t, kMaxFrameHeader> header_{};
  std::size_t headerLen_ = 0;
  std::size_t headerNeed_ = 2;
  // The frame being read.
  WSOpcode opcode_ = WSOpcode::kContinuation;
  bool fin_ = false;
  std::uint64_t remaining_ = 0;
  std::uint64_t frameLen_ = 0;
  bool masked_ = false;
  WSMaskKey key_{};
  std::array<std::uint8_t, kMaxControlPayload> control_{};
  std::size_t controlLen_ = 0;
  std::size_t controlNeed_ = 0;
  // The data message being read.
  bool inMessage_ = false;  // a fragmented message awaits its continuation
  WSOpcode messageType_ = WSOpcode::kBinary;
  std::uint64_t messageLen_ = 0;
  std::size_t messageFrames_ = 0;
  bool failed_ = false;
  WSEvent error_;
};

// Writes the header of one client frame into out: the FIN bit, the opcode,
// the mask bit and the payload length in its shortest form, then the key.
// Returns its length (6 to 14 bytes).
std::size_t writeFrameHeader(std::array<std::uint8_t, kMaxFrameHeader>& out, WSOpcode op,
                             bool fin, std::uint64_t length, const WSMaskKey& key);

// dst = src masked with the key, src being the payload bytes from offset on.
// dst and src may be the same bytes; dst holds at least src.size() bytes.
void maskBytes(std::uint8_t* dst, ByteView src, const WSMaskKey& key, std::uint64_t offset);

// One whole client frame: header and masked payload.
std::string clientFrame(WSOpcode op, ByteView payload, const WSMaskKey& key, bool fin = true);

// The header of one server frame: as writeFrameHeader, with no mask bit and
// no key (2 to 10 bytes).
std::size_t writeServerFrameHeader(std::array<std::uint8_t, kMaxFrameHeader>& out, WSOpcode op,
                                   bool fin, std::uint64_t length);

// The payload of a close frame: the status in network order and the reason.
std::string closePayload(std::uint16_t status, std::string_view reason = {});

// The text of the error that the peer's close becomes:
// "websocket: close 1000 (normal)", with ": reason" when there is one.
std::string closeErrorText(std::uint16_t status, std::string_view reason);

}  // namespace kromlet
