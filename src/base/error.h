// Error values: failures travel as values, never as exceptions.
#pragma once

#include <string>
#include <string_view>

namespace kromlet {

// The empty Error means success. A system error carries the OS error number
// (errno on POSIX, a Win32 or Winsock number on Windows) and the OS text for it.
class [[nodiscard]] Error {
 public:
  enum class Kind { kNone, kMessage, kSystem, kEOF, kDeadline };

  Error() = default;

  static Error message(std::string text);
  // A system error with an explicit text.
  static Error system(int code, std::string text);

  bool ok() const { return kind_ == Kind::kNone; }
  Kind kind() const { return kind_; }
  int code() const { return code_; }
  const std::string& text() const { return text_; }
  // True when this error was made by wrap(): its cause is inside.
  bool wrapped() const { return wrapped_; }

  friend Error wrap(std::string_view context, const Error& cause);
  friend Error errEOF();
  friend Error errDeadline();

 private:
  Error(Kind kind, int code, std::string text, bool wrapped)
      : kind_(kind), code_(code), text_(std::move(text)), wrapped_(wrapped) {}

  Kind kind_ = Kind::kNone;
  int code_ = 0;
  std::string text_;
  bool wrapped_ = false;
};

// The result of a fallible function that yields a value: the value is
// meaningful only when err is ok().
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// "context: cause", keeping the cause's kind and number.
Error wrap(std::string_view context, const Error& cause);
// The peer is gone.
Error errEOF();
// An operation passed its deadline.
Error errDeadline();

// Whether err is target or wraps it: same kind, and for system errors the
// same number, for messages the same text.
bool is(const Error& err, const Error& target);

// True for the deadline-exceeded error, also through wrapping: the program's
// own deadline. A time-out that the system reports (ETIMEDOUT, WSAETIMEDOUT:
// the connection died) is an error like any other.
bool isTimeout(const Error& err);

// A system error from the platform's native error number: errno on POSIX,
// GetLastError/WSAGetLastError numbers on Windows, with the OS message.
Error sysError(int code);
// A system error from a C runtime errno value (file functions on both platforms).
Error errnoError(int code);

// The name of a Winsock error number that a door meets ("WSAENOTSOCK" for
// 10038), or empty. Where Windows has no text for such a number (wine has
// none), a system error reads "WSAENOTSOCK (10038)".
std::string_view winsockErrorName(int code);

}  // namespace kromlet
