// SHA-1, random bytes and base64: what the WebSocket handshake and the frame
// masking need. SHA-1 and the random source are the platform's (OpenSSL on
// POSIX, BCrypt on Windows); base64 is ours.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/io.h"

namespace kromlet {

using SHA1Digest = std::array<std::uint8_t, 20>;

// The SHA-1 digest of data.
Result<SHA1Digest> sha1(ByteView data);

// Fills out from the platform's cryptographic random source.
Error randomBytes(ByteBuffer out);

// Standard base64 (RFC 4648, section 4) with padding.
std::string base64Encode(ByteView data);

}  // namespace kromlet
