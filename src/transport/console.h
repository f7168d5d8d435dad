// The local console: a connection over standard input and output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/io.h"

namespace kromlet {

class consoleConn : public Conn {
 public:
  // Waits for input within the read deadline, then reads standard input.
  IoResult Read(ByteBuffer buf) override;
  // Writes standard output; the write deadline plays no part.
  IoResult Write(ByteView data) override;
  // Does nothing: standard input and output stay open.
  Error Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Error SetDeadline(Deadline d) override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;

 private:
  Deadline rdl{};
  Deadline wdl{};
};

// Switches the console to raw VT input and VT output; returns the function
// that puts the earlier modes back. Failures (no console) are ignored.
std::function<void()> enableConsoleVT();

// Hides the program's console window, if it has one.
void hideConsole();

// The wait of a console read: the whole milliseconds left until the read
// deadline d, truncated toward zero (0 or less: the deadline has passed);
// none when d is the zero time.
std::optional<std::int64_t> readWaitMillis(Deadline d, Deadline now);

// Writes all of data to standard output (each platform has its own).
IoResult writeStdout(ByteView data);

}  // namespace kromlet
