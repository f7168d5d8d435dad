// The parts of the inherited socket that every platform shares: the polling
// loops, the deadlines and the address texts. The system calls live in
// socket_posix.cpp and socket_windows.cpp.
#include "transport/socket_common.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "transport/socket.h"

namespace kromlet {

namespace {

// The sleeps between attempts in read and write. A deadline is only looked at between them, so it
// can be overrun by about one pause.
constexpr auto kReadPause = std::chrono::milliseconds(10);
constexpr auto kWritePause = std::chrono::milliseconds(5);

std::string ipv4Text(const std::uint8_t* b) {
  // Four numbers of up to three digits, three dots and the terminator: 12 + 3 + 1 = 16.
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

std::string ipv6Text(const std::array<std::uint8_t, 16>& b) {
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped) return std::string("::ffff:").append(ipv4Text(&b[12]));

  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = b[2 * i] << 8 | b[2 * i + 1];
  // The first longest run of two or more zero groups becomes "::".
  int runStart = -1, runLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Starting runLen at 1 leaves a lone zero group written as 0, and the strict comparison keeps
    // the first of equal runs: groups 1 0 0 2 0 0 3 4 are shortened at index 1.
    if (j - i > runLen) {
      runStart = i;
      runLen = j - i;
    }
    // A nonzero group leaves j equal to i, so the step is made by hand or the loop would never
    // advance.
    i = j == i ? i + 1 : j;
  }
  std::string text;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      text += "::";
      // One less than the run, because the loop's own ++i adds the last step.
      i += runLen - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    text += hex;
  }
  return text;
}

}  // namespace

Addr tcpAddr(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  return Addr{"tcp", ipv4Text(ip.data()) + ":" + std::to_string(port)};
}

Addr tcpAddr(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) {
  std::string text = "[";
  text += ipv6Text(ip);
  text += "]:";
  text += std::to_string(port);
  return Addr{"tcp", std::move(text)};
}

IoResult EleSocket::read(ByteBuffer buf) {
  if (buf.empty()) return {};
  // Taken once on entry: a deadline changed while this call is polling affects only later calls.
  const Deadline dl = readDeadline();
  for (;;) {
    IoResult r = recv(buf);
    if (r.n > 0) return {r.n, {}};
    if (r.err.kind() == Error::Kind::kEOF) return {0, errEOF()};
    if (!isWouldBlock(r.err)) return {0, r.err};
    // Nothing came: the peer may be gone without a word, or time may be up.
    if (lostCarrier(h_)) return {0, errEOF()};
    // Checked after recv, so data already waiting is delivered even when the deadline has passed;
    // the console read refuses in that case.
    if (isSet(dl) && Clock::now() > dl) return {0, errDeadline()};
    std::this_thread::sleep_for(kReadPause);
  }
}

IoResult EleSocket::write(ByteView data) {
  if (data.empty()) return {};
  const Deadline dl = writeDeadline();
  std::size_t sent = 0;
  for (;;) {
    IoResult r = send(data.subspan(sent));
    // Counted before the error is examined, so the caller learns how much went out even when the
    // write fails.
    sent += r.n;
    if (!r.err.ok() && !isWouldBlock(r.err)) return {sent, r.err};
    // Comes before the deadline check, so a write that has sent everything succeeds even if it
    // finished late.
    if (sent >= data.size()) return {sent, {}};
    if (isSet(dl) && Clock::now() > dl) return {sent, errDeadline()};
    std::this_thread::sleep_for(kWritePause);
  }
}

// Leaves the handle open; reads and writes still work afterwards.
Error EleSocket::close() { return {}; }

Addr EleSocket::localAddr() const { return local_; }

Addr EleSocket::remoteAddr() const { return remote_; }

Error EleSocket::setDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  rdl_ = d;
  wdl_ = d;
  return {};
}

Error EleSocket::setReadDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  rdl_ = d;
  return {};
}

Error EleSocket::setWriteDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  wdl_ = d;
  return {};
}

// The lock covers only the copy. The polling loops sleep without it, so another thread can set a
// deadline during a pause.
Deadline EleSocket::readDeadline() const {
  std::lock_guard lock(mu_);
  return rdl_;
}

Deadline EleSocket::writeDeadline() const {
  std::lock_guard lock(mu_);
  return wdl_;
}

}  // namespace kromlet
