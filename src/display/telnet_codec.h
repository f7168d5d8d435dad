// The telnet protocol without I/O: a push parser that turns the caller's bytes
// into events, and the escaping of data written to a telnet caller.
#pragma once

#include <cstdint>
#include <vector>

#include "base/io.h"

namespace kromlet {

inline constexpr std::uint8_t kIAC = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSB = 250;
inline constexpr std::uint8_t kSE = 240;
inline constexpr std::uint8_t kOptBinary = 0;
inline constexpr std::uint8_t kOptEcho = 1;
inline constexpr std::uint8_t kOptSGA = 3;

struct TelnetEvent {
  enum class Kind {
    kData,               // byte is a data byte (IAC IAC gives 0xFF)
    kCommand,            // byte is the command; option is set for WILL, WONT, DO and DONT
    kSubnegotiationEnd,  // IAC SE closed a subnegotiation; its bytes are dropped
  };
  Kind kind = Kind::kData;
  std::uint8_t byte = 0;
  std::uint8_t option = 0;
  bool operator==(const TelnetEvent&) const = default;
};

// Keeps its state between calls, so input may be cut anywhere.
class TelnetParser {
 public:
  // Appends the events that data completes to out.
  void feed(ByteView data, std::vector<TelnetEvent>& out);

 private:
  enum class State { kData, kIAC, kOption, kSub, kSubIAC };
  State state_ = State::kData;
  std::uint8_t command_ = 0;
};

// Data for a telnet caller with every 0xFF doubled. Returns in itself when it
// holds no 0xFF; otherwise the escaped bytes, kept in storage.
ByteView escapeTelnet(ByteView in, std::vector<std::uint8_t>& storage);

}  // namespace kromlet
