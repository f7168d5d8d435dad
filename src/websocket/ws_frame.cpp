/*
 * Turns incoming bytes into WebSocket events and builds outgoing frames. WSFrameParser::next
 * drives a state machine: kHeader gathers bytes, checkStart judges the first two and sets how many
 * more the header needs, and startPayload decodes length and key and moves to kData or kControl.
 * Data payloads leave as views of the caller's input, while control payloads are copied into
 * control_ and finished by controlEvent. The message fields outlive a single frame, so control
 * frames can arrive between fragments. On the sending side, the frame writers build on
 * writeFrameHeader.
 */
#include "websocket/ws_frame.h"

#include <algorithm>
#include <cstring>

#include "base/quote.h"

namespace kromlet {

namespace {

bool isControl(std::uint8_t op) { return op >= 0x8; }

bool knownOpcode(std::uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// The codes a peer may put in a close frame (RFC 6455, section 7.4; 1004,
// 1005, 1006 and 1015 are reserved for use outside frames).
bool validReceivedCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    std::uint32_t cp;
    const std::size_t len = decodeUTF8(s, cp);
    // In UTF-8 a one-byte sequence is always below 0x80, so a length of 1 for a higher byte means
    // a malformed sequence.
    if (len == 1 && static_cast<std::uint8_t>(s[0]) >= 0x80) return false;
    s.remove_prefix(len);
  }
  return true;
}

// Also names codes that validReceivedCloseCode refuses, such as 1005 and 1006. An unlisted code,
// say 3000, gives nullptr, and closeErrorText then leaves out the parentheses.
const char* closeDescription(std::uint16_t status) {
  switch (status) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1014: return "bad gateway";
    case 1015: return "TLS handshake";
    default: return nullptr;
  }
}

}  // namespace

// Stores the error as well as returning it: failed_ makes next hand out error_ from then on,
// without looking at its input.
WSEvent WSFrameParser::fail(std::uint16_t status, std::string text) {
  failed_ = true;
  error_ = WSEvent{};
  error_.kind = WSEvent::Kind::kError;
  error_.closeStatus = status;
  error_.err = Error::message(std::move(text));
  return error_;
}

WSEvent WSFrameParser::checkStart() {
  const std::uint8_t b0 = header_[0];
  const std::uint8_t b1 = header_[1];
  const std::uint8_t op = b0 & 0x0F;
  const std::uint8_t len7 = b1 & 0x7F;
  fin_ = (b0 & 0x80) != 0;
  if ((b0 & 0x70) != 0)
    return fail(kCloseProtocolError,
                "websocket: frame with reserved bits set (no extension was agreed)");
  if (!knownOpcode(op))
    return fail(kCloseProtocolError, "websocket: unknown opcode " + std::to_string(op));
  masked_ = (b1 & 0x80) != 0;
  if (role_ == WSRole::kClient && masked_)
    return fail(kCloseProtocolError, "websocket: masked frame from the server");
  if (role_ == WSRole::kServer && !masked_)
    return fail(kCloseProtocolError, "websocket: unmasked frame from the client");
  // Control frames skip the inMessage_ checks below, so a ping between two fragments is accepted.
  if (isControl(op)) {
    if (!fin_) return fail(kCloseProtocolError, "websocket: fragmented control frame");
    // This also refuses the length markers 126 and 127, so a control frame never has an extended
    // length and its payload always fits control_.
    if (len7 > kMaxControlPayload)
      return fail(kCloseProtocolError, "websocket: control frame longer than 125 bytes");
  } else if (op == 0 && !inMessage_) {
    return fail(kCloseProtocolError, "websocket: continuation frame without a message to continue");
  } else if (op != 0 && inMessage_) {
    return fail(kCloseProtocolError, "websocket: new data frame inside a fragmented message");
  }
  opcode_ = static_cast<WSOpcode>(op);
  // A masked frame with marker 126 needs 2 + 2 + 4 = 8 bytes; the maximum, marker 127 with a key,
  // is 14, the size of header_.
  headerNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked_ ? 4 : 0);
  return {};
}

WSEvent WSFrameParser::startPayload() {
  std::uint64_t len = header_[1] & 0x7F;
  if (len == 126) {
    len = static_cast<std::uint64_t>(header_[2]) << 8 | header_[3];
  } else if (len == 127) {
    len = 0;
    for (int i = 2; i < 10; ++i) len = len << 8 | header_[i];
    if (len >> 63 != 0)
      return fail(kCloseProtocolError, "websocket: frame length with the top bit set");
  }
  // The key is the last four bytes of the header whatever the length form, so it must be copied
  // before headerNeed_ is reset.
  if (masked_) std::memcpy(key_.data(), header_.data() + headerNeed_ - 4, key_.size());
  headerLen_ = 0;
  headerNeed_ = 2;
  // Control frames return before the message fields are touched, leaving a fragmented message
  // around them intact.
  if (isControl(static_cast<std::uint8_t>(opcode_))) {
    controlLen_ = 0;
    controlNeed_ = static_cast<std::size_t>(len);
    state_ = State::kControl;
    return {};
  }
  if (opcode_ != WSOpcode::kContinuation) {
    messageType_ = opcode_;
    messageLen_ = 0;
    messageFrames_ = 0;
  }
  // With maxFrames_ at 3, the fourth frame's header fails. Frames are counted only when there is a
  // bound.
  if (maxFrames_ != 0 && ++messageFrames_ > maxFrames_)
    return fail(kCloseTooBig,
                "websocket: a message of more than " + std::to_string(maxFrames_) + " frames");
  // messageLen_ never exceeds the limit, so the subtraction cannot wrap.
  if (len > readLimit_ - messageLen_)
    return fail(kCloseTooBig, "websocket: read limit exceeded: a message of more than " +
                                  std::to_string(readLimit_) + " bytes");
  // Adds the declared length before any payload arrives. With a limit of 100 and 60 already
  // counted, a frame of 40 passes and one of 41 has failed above.
  messageLen_ += len;
  inMessage_ = !fin_;
  remaining_ = len;
  frameLen_ = len;
  state_ = State::kData;
  return {};
}

WSEvent WSFrameParser::controlEvent() {
  state_ = State::kHeader;
  // Unmasks in place; the offset is 0 because control_ holds the whole payload.
  if (masked_) maskBytes(control_.data(), ByteView(control_.data(), controlLen_), key_, 0);
  ByteView payload(control_.data(), controlLen_);
  // A close frame may be empty; otherwise it starts with a two-byte code, high byte first: 0x03
  // 0xE8 is 1000.
  if (opcode_ == WSOpcode::kClose && !payload.empty()) {
    if (payload.size() == 1)
      return fail(kCloseProtocolError, "websocket: close frame with a payload of one byte");
    const std::uint16_t code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
    if (!validReceivedCloseCode(code))
      return fail(kCloseProtocolError, "websocket: invalid close code " + std::to_string(code));
    if (!validUTF8(asText(payload.subspan(2))))
      return fail(kCloseInvalidData, "websocket: close reason is not valid UTF-8");
  }
  WSEvent e;
  e.kind = WSEvent::Kind::kControl;
  e.opcode = opcode_;
  e.fin = true;
  e.frameEnd = true;
  e.payload = payload;
  return e;
}

WSEvent WSFrameParser::next(ByteView in, std::size_t& consumed) {
  consumed = 0;
  if (failed_) return error_;
  for (;;) {
    switch (state_) {
      case State::kHeader: {
        while (headerLen_ < headerNeed_ && consumed < in.size()) header_[headerLen_++] = in[consumed++];
        if (headerLen_ < headerNeed_) return {};
        // True once per frame. If the header needs more than two bytes, the loop goes back to
        // gather them; a short unmasked frame goes straight on to startPayload.
        if (headerLen_ == 2) {
          if (WSEvent e = checkStart(); e.kind == WSEvent::Kind::kError) return e;
          if (headerLen_ < headerNeed_) continue;
        }
        if (WSEvent e = startPayload(); e.kind == WSEvent::Kind::kError) return e;
        continue;
      }
      case State::kData: {
        const std::uint64_t n = std::min<std::uint64_t>(remaining_, in.size() - consumed);
        // Only a frame with payload still due waits for input. An empty frame passes with n at 0
        // and yields its single empty piece.
        if (n == 0 && remaining_ > 0) return {};
        WSEvent e;
        e.kind = WSEvent::Kind::kData;
        e.opcode = opcode_;
        e.messageType = messageType_;
        e.fin = fin_;
        e.frameEnd = n == remaining_;
        e.payload = in.subspan(consumed, static_cast<std::size_t>(n));
        e.masked = masked_;
        e.key = key_;
        // Must be taken before remaining_ shrinks. In a frame of 10 bytes with 4 already handed
        // out, remaining_ is 6 and the offset 4, which keeps the key in step across pieces.
        e.keyOffset = frameLen_ - remaining_;
        consumed += static_cast<std::size_t>(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kHeader;
        return e;
      }
      case State::kControl: {
        const std::size_t n = std::min(controlNeed_ - controlLen_, in.size() - consumed);
        std::memcpy(control_.data() + controlLen_, in.data() + consumed, n);
        controlLen_ += n;
        consumed += n;
        // An empty control frame has controlNeed_ at 0 and so gives its event without further
        // input.
        if (controlLen_ < controlNeed_) return {};
        return controlEvent();
      }
    }
  }
}

std::size_t writeFrameHeader(std::array<std::uint8_t, kMaxFrameHeader>& out, WSOpcode op,
                             bool fin, std::uint64_t length, const WSMaskKey& key) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(op));
  std::size_t n = 2;
  // The shortest form is chosen: 125 fits the second byte, 126 to 65535 take two more bytes, and
  // 65536 upwards take eight, high byte first.
  if (length <= 125) {
    out[1] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    n = 4;
  } else {
    out[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    n = 10;
  }
  std::memcpy(out.data() + n, key.data(), key.size());
  return n + key.size();
}

void maskBytes(std::uint8_t* dst, ByteView src, const WSMaskKey& key, std::uint64_t offset) {
  std::uint8_t k[8];
  // Starts the key at the right phase: offset 5 gives key bytes 1, 2, 3, 0, then the same again.
  // Eight is a multiple of four, so this block fits every later word too.
  for (int i = 0; i < 8; ++i) k[i] = key[(offset + i) % 4];
  std::uint64_t k64;
  std::memcpy(&k64, k, sizeof k64);
  const std::uint8_t* s = src.data();
  std::size_t i = 0;
  for (; i + 8 <= src.size(); i += 8) {
    std::uint64_t v;
    // memcpy allows unaligned buffers, and since key and data are loaded the same way, byte order
    // does not matter. XOR is its own inverse, so the same function masks and unmasks.
    std::memcpy(&v, s + i, sizeof v);
    v ^= k64;
    std::memcpy(dst + i, &v, sizeof v);
  }
  for (; i < src.size(); ++i) dst[i] = s[i] ^ k[i % 8];
}

std::size_t writeServerFrameHeader(std::array<std::uint8_t, kMaxFrameHeader>& out, WSOpcode op,
                                   bool fin, std::uint64_t length) {
  const std::size_t n = writeFrameHeader(out, op, fin, length, WSMaskKey{});
  // Clears the mask bit. The key bytes stay in out but lie beyond the returned length: a payload
  // of 300 bytes gives 8 - 4 = 4.
  out[1] &= 0x7F;
  return n - 4;
}

std::string clientFrame(WSOpcode op, ByteView payload, const WSMaskKey& key, bool fin) {
  std::array<std::uint8_t, kMaxFrameHeader> header;
  const std::size_t h = writeFrameHeader(header, op, fin, payload.size(), key);
  std::string out(h + payload.size(), '\0');
  std::memcpy(out.data(), header.data(), h);
  maskBytes(reinterpret_cast<std::uint8_t*>(out.data()) + h, payload, key, 0);
  return out;
}

std::string closePayload(std::uint16_t status, std::string_view reason) {
  std::string out;
  out += static_cast<char>(status >> 8);
  out += static_cast<char>(status & 0xFF);
  out += reason;
  return out;
}

// Status 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; 3000 without a
// reason gives "websocket: close 3000".
std::string closeErrorText(std::uint16_t status, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(status);
  if (const char* d = closeDescription(status); d != nullptr) {
    text += " (";
    text += d;
    text += ')';
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace kromlet
