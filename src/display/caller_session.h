// The caller session: telnet negotiation, input parsing, key decoding, the
// prompt and the farewell, over any byte stream.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "display/art_charset.h"
#include "display/telnet_codec.h"

namespace kromlet {

inline constexpr int kKeyUp = 0x1001;
inline constexpr int kKeyDown = 0x1002;
inline constexpr int kKeyEnter = 0x1003;
inline constexpr int kKeyEscape = 0x1004;
inline constexpr int kKeyPageUp = 0x1005;
inline constexpr int kKeyPageDown = 0x1006;
inline constexpr int kKeyHome = 0x1007;
inline constexpr int kKeyEnd = 0x1008;

class Session : public Writer {
 public:
  // newSession: rw is borrowed and never closed; its setReadDeadline is found
  // by asking. In local mode the console is switched to raw VT mode;
  // otherwise the link carries telnet (the inherited socket, a dialled
  // connection, a WebSocket link): the console window is hidden and the
  // opening negotiation is sent. text says how the art's characters reach
  // the caller's terminal.
  Session(ReadWriter& rw, bool local, TextOut text = TextOut::kAsIs);

  // Restores the console modes in local mode; never closes the stream.
  void close();

  // Shapes the text for the terminal, then doubles 0xFF on a telnet link;
  // returns the caller's count.
  IoResult write(ByteView data) override;
  IoResult writeRaw(ByteView data);
  void print(std::string_view text);

  // The next data byte; a limit of zero or less means none.
  Result<std::uint8_t> readByte(Duration limit);
  // Parses the caller's raw bytes: data to the queue, requests answered, all
  // answers in one write. Returns the answers' length.
  std::size_t pushRaw(ByteView data);
  void unreadByte(std::uint8_t b);
  Result<int> readKey();
  // Whether the caller pressed the space bar within limit (always positive):
  // a space anywhere among the queued bytes and those read until the limit
  // ends the wait and is consumed; the other bytes stay queued in order.
  Result<bool> pollSpace(Duration limit);
  // Shows the centred message and waits for a key. A prompt write that fails
  // with the deadline-exceeded error (the caller took nothing for the write
  // limit) is returned; other write errors are left to the read.
  Error pause(std::string_view message);
  void goodbye();

  // The input queue, for tests and checks.
  const std::deque<std::uint8_t>& queue() const { return app_; }

 private:
  void takeEcho();
  std::uint8_t takeFront();
  void setDeadline(Deadline dl);
  // One read of the stream into the queue. An error of the read (the
  // deadline error for a time-out), or the deadline error once dl (none: no
  // limit) has passed, whatever the read brought. A caller who sends without
  // pause is rested first (see kFloodBudget), never past dl.
  Error readInput(Duration limit, Deadline dl);
  void answer(std::uint8_t command, std::uint8_t option);

  ReadWriter& rw_;
  ReadDeadliner* rdl_;
  const bool escapeIAC_;  // a telnet link: 0xFF in data is doubled
  TextShaper text_;
  TelnetParser telnet_;
  std::vector<TelnetEvent> events_;
  std::vector<std::uint8_t> answers_;  // to the requests of one pushRaw
  std::deque<std::uint8_t> app_;
  // Bytes read and answered since the caller was last found silent or last
  // rested.
  std::size_t unrested_ = 0;
  // The last write's data shaped and with 0xFF doubled, kept for the next one's.
  std::vector<std::uint8_t> shaped_;
  std::vector<std::uint8_t> escaped_;
  std::function<void()> restore_;
};

std::unique_ptr<Session> newSession(ReadWriter& rw, bool local, TextOut text = TextOut::kAsIs);

// (80 - n) / 2 spaces before text when it is shorter than 80 bytes.
std::string centerLine(std::string_view text);

}  // namespace kromlet
