// The local console: a connection over standard input and output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"

namespace kromlet {

// The text conversions of the Windows console, portable so that they are
// tested everywhere.

// Characters read from a console (UTF-16), kept as UTF-8 bytes until they are
// delivered. A Ctrl-Z is never delivered: delivery stops in front of it, and
// meeting it first consumes it as the end of the stream.
class ConsoleInput {
 public:
  // Adds units read from the console. A surrogate pair cut between two reads
  // is joined; a surrogate without its other half becomes U+FFFD.
  void add(std::u16string_view units);
  // Whether bytes or a Ctrl-Z wait to be delivered.
  bool ready() const { return !bytes_.empty(); }
  // Delivers waiting bytes up to buf's size and up to the first Ctrl-Z; a
  // Ctrl-Z at the front is consumed and gives the end-of-stream error.
  IoResult take(ByteBuffer buf);

 private:
  std::string bytes_;
  char16_t high_ = 0;  // a high surrogate waiting for the low one
};

// Bytes written to a console, taken as UTF-8 text and turned into UTF-16.
class ConsoleOutput {
 public:
  // The UTF-16 for data: each byte that belongs to no valid UTF-8 sequence
  // becomes U+FFFD; a valid sequence cut off at the end of data is kept and
  // completed by the next call.
  std::u16string convert(ByteView data);

 private:
  std::string cut_;
};

class ConsoleConn : public Conn {
 public:
  // Waits for input within the read deadline, then reads standard input;
  // with less than a millisecond left, or none, it waits for nothing but
  // still takes what has arrived. A Windows console gives UTF-8 text, and input events that give no character
  // (key releases, focus, mouse) are taken off while the wait goes on.
  IoResult read(ByteBuffer buf) override;
  // Writes standard output; a Windows console shows the bytes as UTF-8 text.
  // The write deadline plays no part.
  IoResult write(ByteView data) override;
  // Does nothing: standard input and output stay open.
  Error close() override;
  Addr localAddr() const override;
  Addr remoteAddr() const override;
  Error setDeadline(Deadline d) override;
  Error setReadDeadline(Deadline d) override;
  Error setWriteDeadline(Deadline d) override;

 private:
  Deadline rdl_{};
  Deadline wdl_{};
  ConsoleInput typed_;   // read from the console, not yet delivered
  ConsoleOutput shown_;  // the end of the last write, cut inside a character
};

// Switches the console to raw VT input and VT output; returns the function
// that puts the earlier modes back. Failures (no console) are ignored.
std::function<void()> enableConsoleVT();

// Hides the program's console window, if it has one.
void hideConsole();

// The wait of a console read: the whole milliseconds left until the read
// deadline d, truncated toward zero (0 or less: no wait, a look only);
// none when d is the zero time.
std::optional<std::int64_t> readWaitMillis(Deadline d, Deadline now);

// Writes all of data to standard output (each platform has its own). A
// console gets it as text, through text; elsewhere the bytes go unchanged.
IoResult writeStdout(ByteView data, ConsoleOutput& text);

}  // namespace kromlet
