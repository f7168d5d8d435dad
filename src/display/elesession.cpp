/*
 * Runs a caller's session over a byte stream: output is telnet-escaped when a socket was given,
 * and input is parsed into a queue of data bytes from which keys are read. Waiting happens in
 * readByte, which returns a queued byte first and otherwise reads the stream and passes what came
 * through pushRaw to the telnet parser. The parser keeps its state between reads and writes its
 * replies while the read is still in progress. readKey, pollSpace and pause build on readByte and
 * share its queue, so their calls consume one another's input.
 */
#include "display/elesession.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/defer.h"
#include "display/telnet.h"
#include "transport/console.h"

namespace kromlet {

namespace {

constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t SE = 240;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t optBinary = 0;
constexpr std::uint8_t optEcho = 1;
constexpr std::uint8_t optSGA = 3;

// One read never brings more than the input queue may hold.
constexpr std::size_t kReadSize = 64;

// Longest silence allowed before each of the two bytes after ESC; past it, the ESC counts as the
// Escape key.
constexpr Duration kEscapeLimit = std::chrono::milliseconds(180);
constexpr Duration kPageKeyLimit = std::chrono::milliseconds(80);

}  // namespace

// rdl is null when the stream has no read deadlines, and readByte then sets no limit on it. Only a
// local session sets restore, which close runs.
session::session(ReadWriter& rw, const Conn* sock, bool local)
    : rw(rw), rdl(dynamic_cast<ReadDeadliner*>(&rw)), sock(sock) {
  if (local) {
    restore = enableConsoleVT();
    return;
  }
  hideConsole();
  takeEcho();
}

std::unique_ptr<session> newSession(ReadWriter& rw, const Conn* sock, bool local) {
  return std::make_unique<session>(rw, sock, local);
}

void session::close() {
  if (restore) restore();
}

// Sent raw, because write could double the IAC bytes and turn the commands into data. No answer is
// awaited; replies are parsed with later input.
void session::takeEcho() {
  static constexpr std::uint8_t offer[] = {
      IAC, WILL, optEcho,    //
      IAC, WILL, optSGA,     //
      IAC, DO,   optSGA,     //
      IAC, WILL, optBinary,  //
      IAC, DO,   optBinary,  //
  };
  (void)writeRaw(offer);
}

// On success the count is that of the unescaped data: 65 255 66 returns 3 even if four bytes went
// out. On failure it is 0, even if part was sent.
IoResult session::write(ByteView data) {
  std::vector<std::uint8_t> storage;
  ByteView out = sock != nullptr ? escapeTelnet(data, storage) : data;
  IoResult r = rw.write(out);
  if (!r.err.ok()) return {0, r.err};
  // The caller's count: added 0xFF bytes are not the caller's.
  return {data.size(), {}};
}

IoResult session::writeRaw(ByteView data) { return rw.write(data); }

void session::print(std::string_view text) { (void)write(asBytes(text)); }

Result<std::uint8_t> session::readByte(Duration limit) {
  if (!app.empty()) {
    std::uint8_t b = app.front();
    app.pop_front();
    return {b, {}};
  }
  // One absolute deadline for the whole call, so that reads bringing only
  // telnet commands do not lengthen the wait.
  if (rdl != nullptr) {
    (void)rdl->setReadDeadline(limit > Duration::zero() ? Clock::now() + limit : Deadline{});
  }
  // Runs on every return below, so that a later read does not inherit an expired deadline.
  Defer clearDeadline([this] {
    if (rdl != nullptr) (void)rdl->setReadDeadline(Deadline{});
  });

  std::array<std::uint8_t, kReadSize> buf;
  for (;;) {
    IoResult r = rw.read(buf);
    if (r.n > 0) {
      // An error that comes with bytes is dropped: the bytes count.
      pushRaw(ByteView(buf.data(), std::min(r.n, buf.size())));
      if (!app.empty()) {
        std::uint8_t b = app.front();
        app.pop_front();
        return {b, {}};
      }
      continue;
    }
    if (r.err.ok()) continue;
    if (limit > Duration::zero() && is(r.err, errDeadline())) return {0, r.err};
    if (isTimeout(r.err)) return {0, errDeadline()};
    return {0, r.err};
  }
}

void session::pushRaw(ByteView data) {
  for (std::uint8_t b : data) feedTelnet(b);
}

// iac and iacCmd outlive the call, so a command split over two reads is still recognised.
void session::feedTelnet(std::uint8_t b) {
  switch (iac) {
    case 0:  // data
      if (b == IAC) {
        iac = 1;
      } else {
        app.push_back(b);
      }
      return;
    case 1:  // after IAC
      if (b == SB) {
        iac = 3;
      } else if (b >= WILL && b <= DONT) {
        iacCmd = b;
        iac = 2;
      } else if (b == IAC) {
        app.push_back(IAC);
        iac = 0;
      } else {
        iac = 0;
      }
      return;
    case 2: {  // b is the option of iacCmd
      iac = 0;
      // 0 means no reply, which is what WONT and DONT get. DO 1 is answered WILL 1, but WILL 1
      // gets DONT 1, as echo is accepted in one direction only.
      std::uint8_t reply = 0;
      if (iacCmd == WILL) {
        reply = (b == optBinary || b == optSGA) ? DO : DONT;
      } else if (iacCmd == DO) {
        reply = (b == optBinary || b == optEcho || b == optSGA) ? WILL : WONT;
      }
      if (reply != 0) {
        const std::uint8_t msg[] = {IAC, reply, b};
        (void)writeRaw(msg);
      }
      return;
    }
    case 3:  // inside a subnegotiation
      if (b == IAC) iac = 4;
      return;
    case 4:  // IAC inside a subnegotiation
      if (b == SE) {
        iac = 0;
      } else if (b != IAC) {
        iac = 3;
      }
      return;
  }
}

void session::unreadByte(std::uint8_t b) { app.push_front(b); }

// Returns 0 without an error for a NUL byte or an unknown sequence. Only the first read can fail;
// after ESC, errors turn into a key.
Result<int> session::readKey() {
  Result<std::uint8_t> first = readByte(Duration::zero());
  if (!first.err.ok()) return {0, first.err};
  switch (first.value) {
    case 8:
    case 127:
      return {8, {}};
    case '\r':
    case '\n':
      return {KeyEnter, {}};
    case 27:
      break;
    default:
      return {first.value, {}};
  }

  Result<std::uint8_t> second = readByte(kEscapeLimit);
  if (!second.err.ok() || (second.value != '[' && second.value != 'O')) return {KeyEscape, {}};
  Result<std::uint8_t> third = readByte(kEscapeLimit);
  if (!third.err.ok()) return {KeyEscape, {}};
  switch (third.value) {
    case 'A':
      return {KeyUp, {}};
    case 'B':
      return {KeyDown, {}};
    case 'H':
      return {KeyHome, {}};
    case 'F':
      return {KeyEnd, {}};
    case '5':
      (void)readByte(kPageKeyLimit);  // the "~"
      return {KeyPageUp, {}};
    case '6':
      (void)readByte(kPageKeyLimit);
      return {KeyPageDown, {}};
    default:
      return {0, {}};
  }
}

Result<bool> session::pollSpace(Duration limit) {
  Result<std::uint8_t> r = readByte(limit);
  if (!r.err.ok()) {
    if (is(r.err, errDeadline())) return {false, {}};
    return {false, r.err};
  }
  if (r.value == ' ') return {true, {}};
  unreadByte(r.value);
  return {false, {}};
}

std::string centerLine(std::string_view text) {
  if (text.size() >= 80) return std::string(text);
  // An odd remainder rounds down: 11 characters get (80 - 11) / 2 = 34 spaces.
  return std::string((80 - text.size()) / 2, ' ') + std::string(text);
}

Error session::pause(std::string_view message) {
  print("\r\n\x1b[0m" + centerLine(message) + "\r\n");
  for (;;) {
    Result<int> key = readKey();
    if (!key.err.ok()) return key.err;
    // Key 0 does not end the pause.
    if (key.value != 0) return {};
  }
}

// print ignores write errors, so the message is still tried when the screen reset fails.
void session::goodbye() {
  print("\x1b[?7h\x1b[0m\x1b[2J\x1b[H\x1b[?25h");
  print("  Returning to the BBS...\r\n");
}

}  // namespace kromlet
