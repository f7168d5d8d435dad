#include "display/caller_session.h"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "display/telnet_codec.h"
#include "console/console.h"

namespace kromlet {

namespace {

// A block large enough that a flood of telnet commands costs few reads.
constexpr std::size_t kReadSize = 4096;
// While the queue holds this many bytes, data bytes other than a space are
// dropped: only the space bar and the prompt's first key matter.
constexpr std::size_t kQueueLimit = 4096;

// A caller who keeps sending (a flood of telnet commands, say) is read this
// much at a time, then left alone for kFloodRest: TCP's flow control then
// slows the sender instead of the door spending a core on its bytes. No
// typist comes near it, and a space still ends playback within one rest.
constexpr std::size_t kFloodBudget = 8 * 1024;
constexpr Duration kFloodRest = std::chrono::milliseconds(16);

constexpr Duration kEscapeLimit = std::chrono::milliseconds(180);
constexpr Duration kPageKeyLimit = std::chrono::milliseconds(80);

}  // namespace

Session::Session(ReadWriter& rw, bool local, TextOut text)
    : rw_(rw), rdl_(dynamic_cast<ReadDeadliner*>(&rw)), escapeIAC_(!local), text_(text) {
  if (local) {
    restore_ = enableConsoleVT();
    return;
  }
  hideConsole();
  takeEcho();
}

std::unique_ptr<Session> newSession(ReadWriter& rw, bool local, TextOut text) {
  return std::make_unique<Session>(rw, local, text);
}

void Session::close() {
  if (restore_) restore_();
}

void Session::takeEcho() {
  static constexpr std::uint8_t kOffer[] = {
      kIAC, kWill, kOptEcho,    //
      kIAC, kWill, kOptSGA,     //
      kIAC, kDo,   kOptSGA,     //
      kIAC, kWill, kOptBinary,  //
      kIAC, kDo,   kOptBinary,  //
  };
  (void)writeRaw(kOffer);
}

IoResult Session::write(ByteView data) {
  ByteView out = text_.shape(data, shaped_);
  // A character's first bytes, held for the rest: nothing to send yet.
  if (out.empty() && !data.empty()) return {data.size(), {}};
  // Every link but the console carries telnet commands, so its data is
  // escaped: a peer could not tell an art byte 0xFF from a command.
  if (escapeIAC_) out = escapeTelnet(out, escaped_);
  IoResult r = rw_.write(out);
  if (!r.err.ok()) return {0, r.err};
  // The caller's count: added 0xFF bytes are not the caller's.
  return {data.size(), {}};
}

IoResult Session::writeRaw(ByteView data) { return rw_.write(data); }

void Session::print(std::string_view text) { (void)write(asBytes(text)); }

Result<std::uint8_t> Session::readByte(Duration limit) {
  if (!app_.empty()) return {takeFront(), {}};
  const Deadline dl = limit > Duration::zero() ? Clock::now() + limit : Deadline{};
  setDeadline(dl);
  Defer clearDeadline([this] { setDeadline(Deadline{}); });
  for (;;) {
    Error err = readInput(limit, dl);
    if (!app_.empty()) return {takeFront(), {}};
    if (!err.ok()) return {0, err};
  }
}

std::uint8_t Session::takeFront() {
  std::uint8_t b = app_.front();
  app_.pop_front();
  return b;
}

void Session::setDeadline(Deadline dl) {
  if (rdl_ != nullptr) (void)rdl_->setReadDeadline(dl);
}

Error Session::readInput(Duration limit, Deadline dl) {
  if (unrested_ >= kFloodBudget) {
    unrested_ = 0;
    Deadline until = Clock::now() + kFloodRest;
    if (isSet(dl) && dl < until) until = dl;
    // Windows' sleep can wake early (it counts in timer ticks): sleep again.
    while (Clock::now() < until) std::this_thread::sleep_until(until);
  }
  std::array<std::uint8_t, kReadSize> buf;
  IoResult r = rw_.read(buf);
  if (r.n > 0) {
    // An error that comes with bytes is dropped: the bytes count, and so do
    // the answers they asked for.
    unrested_ += r.n + pushRaw(ByteView(buf.data(), std::min(r.n, buf.size())));
  } else if (r.err.ok()) {
    // The stream was busy with traffic of its own (WebSocket pings, empty
    // messages) and brought nothing: a flood as much as bytes are.
    unrested_ = kFloodBudget;
  } else {
    unrested_ = 0;
    if (limit > Duration::zero() && is(r.err, errDeadline())) return r.err;
    if (isTimeout(r.err)) return errDeadline();
    return r.err;
  }
  // One absolute deadline for the whole call, looked at after every read: a
  // caller who keeps sending commands does not lengthen the wait.
  if (isSet(dl) && Clock::now() >= dl) return errDeadline();
  return {};
}

std::size_t Session::pushRaw(ByteView data) {
  events_.clear();
  answers_.clear();
  telnet_.feed(data, events_);
  for (const TelnetEvent& e : events_) {
    if (e.kind == TelnetEvent::Kind::kData) {
      if (app_.size() < kQueueLimit || e.byte == ' ') app_.push_back(e.byte);
    } else if (e.kind == TelnetEvent::Kind::kCommand) {
      answer(e.byte, e.option);
    }
  }
  // One write for all of them: a flood of requests costs a send a read, not
  // a send a request.
  if (!answers_.empty()) (void)writeRaw(answers_);
  return answers_.size();
}

// Every request is answered again, with no option state: the caller's client
// settles the negotiation.
void Session::answer(std::uint8_t command, std::uint8_t option) {
  std::uint8_t reply = 0;
  if (command == kWill) {
    reply = (option == kOptBinary || option == kOptSGA) ? kDo : kDont;
  } else if (command == kDo) {
    reply = (option == kOptBinary || option == kOptEcho || option == kOptSGA) ? kWill : kWont;
  }
  if (reply != 0) answers_.insert(answers_.end(), {kIAC, reply, option});
}

void Session::unreadByte(std::uint8_t b) { app_.push_front(b); }

Result<int> Session::readKey() {
  Result<std::uint8_t> first = readByte(Duration::zero());
  if (!first.err.ok()) return {0, first.err};
  switch (first.value) {
    case 8:
    case 127:
      return {8, {}};
    case '\r':
    case '\n':
      return {kKeyEnter, {}};
    case 27:
      break;
    default:
      return {first.value, {}};
  }

  Result<std::uint8_t> second = readByte(kEscapeLimit);
  if (!second.err.ok() || (second.value != '[' && second.value != 'O')) return {kKeyEscape, {}};
  Result<std::uint8_t> third = readByte(kEscapeLimit);
  if (!third.err.ok()) return {kKeyEscape, {}};
  switch (third.value) {
    case 'A':
      return {kKeyUp, {}};
    case 'B':
      return {kKeyDown, {}};
    case 'H':
      return {kKeyHome, {}};
    case 'F':
      return {kKeyEnd, {}};
    case '5':
      (void)readByte(kPageKeyLimit);  // the "~"
      return {kKeyPageUp, {}};
    case '6':
      (void)readByte(kPageKeyLimit);
      return {kKeyPageDown, {}};
    default:
      return {0, {}};
  }
}

Result<bool> Session::pollSpace(Duration limit) {
  // A space anywhere in the queue counts, and only the space is taken: the
  // other keys stay for the prompt, in their order.
  auto takeSpace = [this](std::size_t from) {
    auto it = std::find(app_.begin() + static_cast<std::ptrdiff_t>(from), app_.end(), ' ');
    if (it == app_.end()) return false;
    app_.erase(it);
    return true;
  };
  if (takeSpace(0)) return {true, {}};
  const Deadline dl = Clock::now() + limit;
  setDeadline(dl);
  Defer clearDeadline([this] { setDeadline(Deadline{}); });
  for (;;) {
    const std::size_t seen = app_.size();
    Error err = readInput(limit, dl);
    if (takeSpace(seen)) return {true, {}};
    if (is(err, errDeadline())) return {false, {}};
    if (!err.ok()) return {false, err};
  }
}

std::string centerLine(std::string_view text) {
  if (text.size() >= 80) return std::string(text);
  return std::string((80 - text.size()) / 2, ' ') + std::string(text);
}

Error Session::pause(std::string_view message) {
  // A caller who takes none of the prompt within the stream's write limit
  // ends the wait; any other write failure shows at the read that follows.
  const std::string prompt = "\r\n\x1b[0m" + centerLine(message) + "\r\n";
  IoResult shown = write(asBytes(prompt));
  if (is(shown.err, errDeadline())) return shown.err;
  for (;;) {
    Result<int> key = readKey();
    if (!key.err.ok()) return key.err;
    if (key.value != 0) return {};
  }
}

void Session::goodbye() {
  print("\x1b[?7h\x1b[0m\x1b[2J\x1b[H\x1b[?25h");
  print("  Returning to the BBS...\r\n");
}

}  // namespace kromlet
