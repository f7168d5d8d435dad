// The caller session: telnet negotiation, input parsing, key decoding, the
// prompt and the farewell, over any byte stream.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"

namespace kromlet {

inline constexpr int KeyUp = 0x1001;
inline constexpr int KeyDown = 0x1002;
inline constexpr int KeyEnter = 0x1003;
inline constexpr int KeyEscape = 0x1004;
inline constexpr int KeyPageUp = 0x1005;
inline constexpr int KeyPageDown = 0x1006;
inline constexpr int KeyHome = 0x1007;
inline constexpr int KeyEnd = 0x1008;

class session : public Writer {
 public:
  // newSession: rw is borrowed and never closed; its SetReadDeadline is found
  // by asking. sock is the inherited socket (only its presence matters). In
  // local mode the console is switched to raw VT mode; otherwise the console
  // window is hidden and the opening negotiation is sent.
  session(ReadWriter& rw, const Conn* sock, bool local);

  // Restores the console modes in local mode; never closes the stream.
  void close();

  // Escapes 0xFF on the inherited socket; returns the caller's count.
  IoResult write(ByteView data) override;
  IoResult writeRaw(ByteView data);
  void print(std::string_view text);

  // The next data byte; a limit of zero or less means none.
  Result<std::uint8_t> readByte(Duration limit);
  void pushRaw(ByteView data);
  void feedTelnet(std::uint8_t b);
  void unreadByte(std::uint8_t b);
  Result<int> readKey();
  // Whether the caller pressed the space bar within limit (always positive).
  Result<bool> pollSpace(Duration limit);
  Error pause(std::string_view message);
  void goodbye();

  // The input queue, for tests and checks.
  const std::deque<std::uint8_t>& queue() const { return app; }

 private:
  void takeEcho();

  ReadWriter& rw;
  ReadDeadliner* rdl;
  const Conn* sock;
  int iac = 0;
  std::uint8_t iacCmd = 0;
  std::deque<std::uint8_t> app;
  std::function<void()> restore;
};

std::unique_ptr<session> newSession(ReadWriter& rw, const Conn* sock, bool local);

// (80 - n) / 2 spaces before text when it is shorter than 80 bytes.
std::string centerLine(std::string_view text);

}  // namespace kromlet
