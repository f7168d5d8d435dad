// SHA-1, random bytes and base64: what the WebSocket handshake and the frame
// masking need. SHA-1 is the platform's (OpenSSL on POSIX, BCrypt on
// Windows), random bytes the system's; the pool and base64 are ours.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/io.h"

namespace kromlet {

using SHA1Digest = std::array<std::uint8_t, 20>;

// The SHA-1 digest of data.
Result<SHA1Digest> sha1(ByteView data);

// Fills out from the system's cryptographic random source (getrandom on
// Linux, BCryptGenRandom on Windows): one call or more.
Error randomBytes(ByteBuffer out);

// Random bytes drawn from a source a block at a time and handed out in
// order, each byte once: small draws such as frame masks cost one call of the
// source per block, not one each. A failed draw is returned and leaves the
// pool empty, so the next take draws again. One thread.
class RandomPool {
 public:
  static constexpr std::size_t kBlock = 4096;
  using Source = Error (*)(ByteBuffer out);

  explicit RandomPool(Source source = randomBytes) : source_(source) {}
  Error take(ByteBuffer out);

 private:
  Source source_;
  std::array<std::uint8_t, kBlock> block_{};
  std::size_t next_ = kBlock;  // the first byte not yet handed out
};

// The thread's own pool over randomBytes: the frame masks and handshake keys.
Error pooledRandomBytes(ByteBuffer out);

// Standard base64 (RFC 4648, section 4) with padding.
std::string base64Encode(ByteView data);

}  // namespace kromlet
