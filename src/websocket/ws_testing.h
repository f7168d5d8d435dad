// Frames as a server writes and reads them, for the WebSocket tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kromlet::testing {

// A server frame (unmasked) in the shortest length form; first is the byte
// with FIN, the reserved bits and the opcode.
std::string serverFrame(std::uint8_t first, std::string_view payload);

// A browser's (client's) frame, masked with a key that differs in every
// byte; first is the byte with FIN, the reserved bits and the opcode.
std::string browserFrame(std::uint8_t first, std::string_view payload);

// A client frame as a server reads it.
struct ClientFrame {
  std::uint8_t first = 0;  // FIN, reserved bits, opcode
  bool masked = false;
  std::string key;  // the 4 key bytes
  std::string payload;  // unmasked
};

// The frames in bytes written by a client; error tells what was wrong (a
// truncated frame) and is empty when all bytes were whole frames.
std::vector<ClientFrame> readClientFrames(std::string_view bytes, std::string* error = nullptr);

// n bytes of a pattern that does not repeat every few bytes.
std::string pattern(std::size_t n);

}  // namespace kromlet::testing
