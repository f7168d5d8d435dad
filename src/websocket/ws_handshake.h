// The client side of the RFC 6455 opening handshake, with no I/O: the request
// text, and a push parser for the server's answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "websocket/url.h"

namespace kromlet {

using WSKey = std::array<std::uint8_t, 16>;

// The most bytes the answer's status line and headers may take.
inline constexpr std::size_t kMaxHandshakeAnswer = 16384;

// The request for the URL (whose host must not be empty) and the key: the
// request target from the URL's path and query, the Host header from its host
// and port as written (an IPv6 literal without its zone), the upgrade headers, the key in base64, version 13, the
// one subprotocol "binary" and "User-Agent: kromlet/elebbs".
std::string handshakeRequest(const URL& u, const WSKey& key);

// The Sec-WebSocket-Accept value that answers a key sent in base64:
// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
Result<std::string> acceptValue(std::string_view keyBase64);

// The push parser of the server's answer. Feed it bytes as they come until it
// is done or has failed. The answer is taken when the status is 101, Upgrade
// holds the token "websocket" and Connection the token "Upgrade" (both without
// regard to case), Sec-WebSocket-Accept is the expected value and no extension
// is named (none was offered). The subprotocol is not looked at.
class HandshakeParser {
 public:
  enum class Status { kNeedMore, kDone, kFailed };

  explicit HandshakeParser(std::string expectedAccept) : accept_(std::move(expectedAccept)) {}

  // Takes bytes. kDone: rest() holds the bytes that followed the answer's
  // blank line in this and earlier feeds (the first frames). kFailed: err().
  // Once done or failed, further feeds change nothing.
  Status feed(ByteView in);

  const std::string& rest() const { return rest_; }
  const Error& err() const { return err_; }

 private:
  Status check(std::string_view head);
  Status failWith(std::string text);

  const std::string accept_;
  std::string buf_;
  std::string rest_;
  Status status_ = Status::kNeedMore;
  Error err_;
};

}  // namespace kromlet
