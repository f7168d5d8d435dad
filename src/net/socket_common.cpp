// The parts of the sockets that every platform shares: the read and write
// loops, the deadlines of the inherited socket and of the dialled TCP
// connection, the dial over the resolved addresses and the dialled
// connection's close, and the address texts. The system calls live in
// socket_posix.cpp, tcp_posix.cpp and their Windows twins.
#include "net/socket_common.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "net/socket.h"
#include "net/tcp.h"

#include "base/quote.h"
#include "base/strings.h"

namespace kromlet {

namespace {

std::string ipv4Text(const std::uint8_t* b) {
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
    if (j - i > runLen) {
      runStart = i;
      runLen = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string text;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      text += "::";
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

IoResult readLoop(SocketIo& io, ByteBuffer buf, Deadline dl) {
  if (buf.empty()) return {};
  using Wake = SocketIo::Wake;
  Wake wake = io.waitsFirst() ? io.awaitInput(dl) : Wake::kMaybe;
  for (;;) {
    if (wake != Wake::kTimedOut) {
      IoResult r = io.recvOnce(buf);
      if (r.n > 0) return {r.n, {}};
      if (r.err.kind() == Error::Kind::kEOF) return {0, errEOF()};
      if (!isWouldBlock(r.err)) return {0, r.err};
      if (wake == Wake::kHangUp) return {0, errEOF()};
    }
    // Nothing came: the peer may be gone without a word, or time may be up.
    if (io.carrierLost()) return {0, errEOF()};
    if (isSet(dl) && io.now() > dl) return {0, errDeadline()};
    wake = io.awaitInput(dl);
  }
}

void WriteStall::look(Clock::time_point now, bool known, const SendQueue& q) {
  lookedAt_ = now;
  if (!known) {
    known_ = false;
    return;
  }
  if (!known_) {
    // What was taken before we knew counts as taken.
    base_ = q.taken - sent_;
    taken_ = q.taken;
    known_ = true;
  }
  // Bytes wait, whoever queued them: the queue's own count where there is
  // one; else ours that the mark does not cover yet, or a queue that the
  // last send found full.
  const auto ours = static_cast<std::int64_t>(sent_ - (q.taken - base_));
  const bool waiting = q.queued ? *q.queued > 0 : full_ || ours > 0;
  if (!waiting) {
    since_ = {};
  } else if (static_cast<std::int64_t>(q.taken - taken_) > 0 || !isSet(since_)) {
    since_ = now;
  }
  taken_ = q.taken;
}

bool WriteStall::lookDue(Clock::time_point now) const {
  return !isSet(lookedAt_) || now >= nextLook();
}

Deadline WriteStall::nextLook() const { return lookedAt_ + std::chrono::seconds(1); }

void WriteStall::sent(Clock::time_point now, std::size_t n, bool waited, bool left) {
  sent_ += n;
  full_ = left;
  if (known_) {
    // Our bytes wait now, or a full queue refused them.
    if (!isSet(since_)) since_ = now;
    return;
  }
  if (n > 0 && !waited) since_ = {};
  if (left && !isSet(since_)) since_ = now;
}

Deadline WriteStall::giveUp() const {
  return isSet(since_) ? since_ + kNoProgressLimit : Deadline{};
}

namespace {

// The earlier of two deadlines; none is later than any.
Deadline earlier(Deadline a, Deadline b) {
  if (!isSet(a)) return b;
  if (!isSet(b)) return a;
  return std::min(a, b);
}

}  // namespace

IoResult writeLoop(SocketIo& io, ByteView data, Deadline dl, WriteStall& stall) {
  if (data.empty()) return {};
  auto look = [&](Clock::time_point now) {
    SendQueue q;
    const bool known = io.takenBytes(stall.sentTotal(), q);
    stall.look(now, known, q);
  };
  auto expired = [&](Clock::time_point now) {
    return isSet(stall.giveUp()) && now > stall.giveUp();
  };
  std::size_t sent = 0;
  bool waited = false;
  for (;;) {
    Clock::time_point now = io.now();
    if (stall.lookDue(now)) look(now);
    // What the queue says holds whether or not the send would succeed.
    if (stall.known() && expired(now)) return {sent, errDeadline()};
    IoResult r = io.sendOnce(data.subspan(sent));
    sent += r.n;
    if (!r.err.ok() && !isWouldBlock(r.err)) return {sent, r.err};
    now = io.now();
    stall.sent(now, r.n, waited, sent < data.size());
    if (sent == data.size()) return {sent, {}};
    if (isSet(dl) && now > dl) return {sent, errDeadline()};
    if (expired(now)) return {sent, errDeadline()};
    Deadline until = earlier(stall.giveUp(), dl);
    if (stall.known()) until = earlier(until, stall.nextLook());
    io.await(true, until);
    waited = true;
  }
}

// The inherited socket as the loops see it: its own calls and readiness
// waits, read only when a wait says so, and its carrier check.
class EleSocket::Io final : public SocketIo {
 public:
  explicit Io(EleSocket& s) : s_(s) {}
  IoResult recvOnce(ByteBuffer buf) override { return s_.recv(buf); }
  IoResult sendOnce(ByteView data) override { return s_.send(data); }
  bool carrierLost() override { return s_.carrierLost(); }
  bool takenBytes(std::uint64_t sent, SendQueue& q) override {
    return kromlet::takenBytes(s_.h_, sent, q);
  }
  void await(bool forWrite, Deadline until) override { (void)s_.pause(forWrite, until); }
  bool waitsFirst() override { return true; }
  Wake awaitInput(Deadline until) override { return s_.pause(false, until); }

 private:
  EleSocket& s_;
};

IoResult EleSocket::read(ByteBuffer buf) {
  Io io(*this);
  return readLoop(io, buf, readDeadline());
}

IoResult EleSocket::write(ByteView data) {
  Io io(*this);
  return writeLoop(io, data, writeDeadline(), stall_);
}

Error EleSocket::close() { return {}; }

Addr EleSocket::localAddr() const { return local_; }

Addr EleSocket::remoteAddr() const { return remote_; }

Error EleSocket::setDeadline(Deadline d) {
  rdl_ = d;
  wdl_ = d;
  return {};
}

Error EleSocket::setReadDeadline(Deadline d) {
  rdl_ = d;
  return {};
}

Error EleSocket::setWriteDeadline(Deadline d) {
  wdl_ = d;
  return {};
}

Deadline EleSocket::readDeadline() const {
  return rdl_;
}

Deadline EleSocket::writeDeadline() const {
  return wdl_;
}

Result<std::uint64_t> parseHandle(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return {0, Error::message("empty socket handle")};
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return {0, Error::message("invalid socket handle " + quote(t))};
    value = value * 10 + static_cast<std::uint64_t>(c - '0');  // wraps, by design
  }
  return {value, {}};
}

Error errClosed() { return Error::message("use of closed network connection"); }

Result<HostPort> splitHostPort(std::string_view address) {
  auto fail = [&](const char* why) {
    return Result<HostPort>{{}, Error::message("address " + std::string(address) + ": " + why)};
  };
  HostPort hp;
  std::string_view rest;
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    hp.host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest[0] != ':') return fail("unexpected text after ']'");
    rest.remove_prefix(1);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
    if (hp.host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' or ']'");
    rest = address.substr(colon + 1);
  }
  unsigned port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9' || (port = port * 10 + static_cast<unsigned>(c - '0')) > 65535)
      return fail("invalid port");
  }
  if (rest.empty()) return fail("invalid port");
  hp.port = rest;
  return {std::move(hp), {}};
}

Deadline attemptDeadline(Clock::time_point now, Deadline end, std::size_t left) {
  constexpr Duration kSaneShare = std::chrono::seconds(2);
  const Duration remaining = end - now;
  if (left <= 1 || remaining <= kSaneShare) return end;
  const Duration share = std::max(remaining / static_cast<Duration::rep>(left), kSaneShare);
  return now + share;
}

class TCPConn::Io final : public SocketIo {
 public:
  explicit Io(TCPConn& c) : c_(c) {}
  IoResult recvOnce(ByteBuffer buf) override { return c_.recv(buf); }
  IoResult sendOnce(ByteView data) override { return c_.send(data); }
  bool carrierLost() override { return false; }
  bool takenBytes(std::uint64_t sent, SendQueue& q) override {
    SocketHandle h;
    return c_.handle(h) && kromlet::takenBytes(h, sent, q);
  }
  // Our own socket: wait for readiness for as long as the deadline allows,
  // and read only when the wait says so.
  void await(bool forWrite, Deadline until) override { (void)wait(forWrite, until); }
  bool waitsFirst() override { return true; }
  Wake awaitInput(Deadline until) override { return wait(false, until); }

 private:
  Wake wait(bool forWrite, Deadline until) {
    SocketHandle h;
    return c_.handle(h) ? awaitReady(h, forWrite, until) : Wake::kMaybe;
  }

  TCPConn& c_;
};

TCPConn::TCPConn(SocketHandle h) : h_(h) {}

TCPConn::~TCPConn() {
  SocketHandle h;
  if (handle(h)) closeSocket(h);
}

bool TCPConn::handle(SocketHandle& h) const {
  h = h_;
  return !closed_;
}

IoResult TCPConn::read(ByteBuffer buf) {
  Io io(*this);
  return readLoop(io, buf, rdl_);
}

IoResult TCPConn::write(ByteView data) {
  Io io(*this);
  return writeLoop(io, data, wdl_, stall_);
}

IoResult TCPConn::recv(ByteBuffer buf) {
  if (closed_) return {0, errClosed()};
  return recvSocket(h_, buf);
}

Error TCPConn::close() {
  if (closed_) return errClosed();
  closed_ = true;
  drain();
  closeSocket(h_);
  return {};
}

void TCPConn::drain() {
  shutdownSend(h_);
  std::array<std::uint8_t, 4096> scratch;
  // The caller's time runs on from our writes: once the write rule has
  // ended the run, the close does not wait for that peer again.
  Clock::time_point lastProgress = isSet(stall_.since()) ? stall_.since() : Clock::now();
  Deadline ackedAt{};
  Acks seen = acks(h_);
  for (;;) {
    IoResult r = recvSocket(h_, scratch);
    // The end of the stream, or an error: the peer has nothing more to say.
    if (r.n == 0 && !isWouldBlock(r.err)) return;
    const Clock::time_point now = Clock::now();
    const Acks a = acks(h_);
    if (a.mark != seen.mark) lastProgress = now;
    seen = a;
    if (a.all && !isSet(ackedAt)) ackedAt = now;
    const Deadline until =
        isSet(ackedAt) ? ackedAt + kCloseLinger : lastProgress + kNoProgressLimit;
    if (now >= until) return;
    if (r.n > 0) continue;
    // Acknowledgements wake no wait: while some are owed, look again soon.
    constexpr Duration kAckPoll = std::chrono::milliseconds(50);
    awaitReady(h_, false, a.known && !a.all ? std::min<Deadline>(until, now + kAckPoll) : until);
  }
}

Result<std::unique_ptr<TCPConn>> dialTCP(const std::string& address, Duration limit) {
  const Deadline end = Clock::now() + limit;
  auto [hp, err] = splitHostPort(address);
  if (!err.ok()) return {nullptr, err};
  if (Error e = startSockets(); !e.ok()) return {nullptr, e};
  const std::string dialled = "dial tcp " + address;
  auto [targets, lookupErr] = resolveTCP(hp, isNumericHost(hp.host), end);
  if (!lookupErr.ok()) return {nullptr, wrap(dialled, wrap("lookup " + hp.host, lookupErr))};

  Error first;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Clock::time_point now = Clock::now();
    if (now > end) {
      if (first.ok()) first = wrap("dial tcp " + targets[i].text, wrap("connect", errDeadline()));
      break;
    }
    auto [h, connErr] = connectTCP(targets[i], attemptDeadline(now, end, targets.size() - i));
    if (connErr.ok()) {
      std::unique_ptr<TCPConn> conn(new TCPConn(h));
      conn->local_ = socketAddr(h, false, "local");
      conn->remote_ = socketAddr(h, true, "remote");
      return {std::move(conn), {}};
    }
    if (first.ok()) first = wrap("dial tcp " + targets[i].text, wrap("connect", connErr));
  }
  return {nullptr, first};
}

Addr TCPConn::localAddr() const { return local_; }

Addr TCPConn::remoteAddr() const { return remote_; }

Error TCPConn::setDeadline(Deadline d) {
  rdl_ = d;
  wdl_ = d;
  return {};
}

Error TCPConn::setReadDeadline(Deadline d) {
  rdl_ = d;
  return {};
}

Error TCPConn::setWriteDeadline(Deadline d) {
  wdl_ = d;
  return {};
}

}  // namespace kromlet
