/*
 * Builds WebSocket frames as either side sends them and takes client frames apart again.
 * browserFrame() relies on clientFrame() for length and masking, while readClientFrames() decodes
 * by hand, so a test can check the encoder against separate code.
 */
#include "websocket/ws_testing.h"

#include "websocket/ws_frame.h"

namespace kromlet::testing {

std::string serverFrame(std::uint8_t first, std::string_view payload) {
  std::string s(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    s += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    // For 300 bytes this gives 7e 01 2c, high byte first.
    s += '\x7e';
    s += static_cast<char>(n >> 8);
    s += static_cast<char>(n);
  } else {
    s += '\x7f';
    for (int i = 7; i >= 0; --i) s += static_cast<char>(n >> (8 * i));
  }
  s += payload;
  return s;
}

std::string browserFrame(std::uint8_t first, std::string_view payload) {
  static const WSMaskKey kKey{0x9c, 0x35, 0xe1, 0x47};
  std::string f = clientFrame(static_cast<WSOpcode>(first & 0x0f), asBytes(payload), kKey);
  // clientFrame() is given only the opcode, so FIN and the reserved bits are put in afterwards;
  // masking does not cover this byte.
  f[0] = static_cast<char>(first);
  return f;
}

std::vector<ClientFrame> readClientFrames(std::string_view b, std::string* error) {
  std::vector<ClientFrame> out;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  while (!b.empty()) {
    if (b.size() < 2) break;
    ClientFrame f;
    f.first = byte(0);
    f.masked = (byte(1) & 0x80) != 0;
    std::uint64_t len = byte(1) & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      if (b.size() < 4) break;
      len = static_cast<std::uint64_t>(byte(2)) << 8 | byte(3);
      at = 4;
    } else if (len == 127) {
      if (b.size() < 10) break;
      len = 0;
      for (int i = 2; i < 10; ++i) len = len << 8 | byte(i);
      at = 10;
    }
    if (f.masked) {
      if (b.size() < at + 4) break;
      f.key = std::string(b.substr(at, 4));
      at += 4;
    }
    // The checks above ensure b.size() >= at, so the subtraction cannot wrap, whereas at + len
    // could for a huge 64-bit length.
    if (b.size() - at < len) break;
    f.payload = std::string(b.substr(at, static_cast<std::size_t>(len)));
    if (f.masked)
      for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.key[i % 4];
    out.push_back(std::move(f));
    b.remove_prefix(at + static_cast<std::size_t>(len));
  }
  if (error != nullptr)
    *error = b.empty() ? "" : "a truncated frame of " + std::to_string(b.size()) + " bytes";
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // i * 7 alone repeats every 256 bytes; the second term shifts it, so byte 0 is 0 but byte 256 is
  // 1.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

}  // namespace kromlet::testing
