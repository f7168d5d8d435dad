// Byte streams, deadlines and network addresses shared by every transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kromlet {

using Clock = std::chrono::steady_clock;
// An absolute point on the monotonic clock; the zero time point means none.
using Deadline = Clock::time_point;
// Signed 64-bit nanoseconds; for the session's reads zero or less means no limit.
using Duration = std::chrono::nanoseconds;

inline bool isSet(Deadline d) { return d != Deadline{}; }

using ByteView = std::span<const std::uint8_t>;
using ByteBuffer = std::span<std::uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A count and an error may come together.
struct IoResult {
  std::size_t n = 0;
  Error err;
};

// A network name and a text, such as {"tcp", "127.0.0.1:23"}.
struct Addr {
  std::string network;
  std::string text;
  bool operator==(const Addr&) const = default;
};

// The placeholder address: network "tcp", its text as given.
inline Addr dummyAddr(std::string text) { return Addr{"tcp", std::move(text)}; }

// Optional abilities are found with dynamic_cast on these interfaces.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult read(ByteBuffer buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult write(ByteView data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error close() = 0;
};

class ReadDeadliner {
 public:
  virtual ~ReadDeadliner() = default;
  virtual Error setReadDeadline(Deadline d) = 0;
};

class WriteDeadliner {
 public:
  virtual ~WriteDeadliner() = default;
  virtual Error setWriteDeadline(Deadline d) = 0;
};

class Deadliner {
 public:
  virtual ~Deadliner() = default;
  virtual Error setDeadline(Deadline d) = 0;
};

// A connection that can rest until a point in time while it watches for the
// peer's end, without reading what the peer sent before it.
class HangUpWatcher {
 public:
  virtual ~HangUpWatcher() = default;
  // Waits until `until`; returns true, as soon as it sees it, when the peer
  // has ended its sending side or is gone.
  virtual bool awaitHangUp(Deadline until) = 0;
};

// A stream that reads and writes; further abilities are asked for.
class ReadWriter : public Reader, public Writer {};

class Conn : public ReadWriter,
             public Closer,
             public ReadDeadliner,
             public WriteDeadliner,
             public Deadliner {
 public:
  virtual Addr localAddr() const = 0;
  virtual Addr remoteAddr() const = 0;
};

}  // namespace kromlet
