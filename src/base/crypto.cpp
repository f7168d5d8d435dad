// The portable part of crypto.h: the random pool and base64.
#include "base/crypto.h"

#include <algorithm>
#include <cstring>

namespace kromlet {

Error RandomPool::take(ByteBuffer out) {
  while (!out.empty()) {
    // next_ starts at kBlock, so a new pool draws on its first take. A failed draw returns before
    // next_ is reset, so nothing left in block_ is handed out, though out may already hold bytes
    // from the block before.
    if (next_ == kBlock) {
      if (Error err = source_(ByteBuffer(block_)); !err.ok()) return err;
      next_ = 0;
    }
    const std::size_t n = std::min(out.size(), kBlock - next_);
    std::memcpy(out.data(), block_.data() + next_, n);
    next_ += n;
    out = out.subspan(n);
  }
  return {};
}

Error pooledRandomBytes(ByteBuffer out) {
  thread_local RandomPool pool;
  return pool.take(out);
}

std::string base64Encode(ByteView data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four letters for each group of three, also a started one: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666f6f, whose top six bits are 25, the letter Z.
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = data.size() - i;
  if (left > 0) {
    // The absent bytes count as zero bits: "f" gives 25 and 32, hence "Zg==".
    const std::uint32_t v = data[i] << 16 | (left == 2 ? data[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kromlet
