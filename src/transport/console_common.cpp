/*
 * Stores the console connection's deadlines and turns a read deadline into a wait in milliseconds;
 * reading and writing are left to platform code.
 */
#include "transport/console.h"

namespace kromlet {

IoResult consoleConn::Write(ByteView data) { return writeStdout(data); }

Error consoleConn::Close() { return {}; }

Addr consoleConn::LocalAddr() const { return dummyAddr("local"); }

Addr consoleConn::RemoteAddr() const { return dummyAddr("local"); }

Error consoleConn::SetDeadline(Deadline d) {
  rdl = d;
  wdl = d;
  return {};
}

Error consoleConn::SetReadDeadline(Deadline d) {
  rdl = d;
  return {};
}

Error consoleConn::SetWriteDeadline(Deadline d) {
  wdl = d;
  return {};
}

std::optional<std::int64_t> readWaitMillis(Deadline d, Deadline now) {
  // Tested before the subtraction, so an unset deadline means no limit rather than a computed
  // wait.
  if (!isSet(d)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d - now).count();
}

}  // namespace kromlet
