#include "base/error.h"

#include <cstring>

namespace kromlet {

Error Error::message(std::string text) {
  return Error(Kind::kMessage, 0, std::move(text), false);
}

Error Error::system(int code, std::string text) {
  return Error(Kind::kSystem, code, std::move(text), false);
}

Error wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text_;
  return Error(cause.kind_, cause.code_, std::move(text), true);
}

Error errEOF() { return Error(Error::Kind::kEOF, 0, "EOF", false); }

Error errDeadline() {
  return Error(Error::Kind::kDeadline, 0, "i/o timeout", false);
}

bool isTimeout(const Error& err) { return err.kind() == Error::Kind::kDeadline; }

bool is(const Error& err, const Error& target) {
  if (err.kind() != target.kind()) return false;
  switch (err.kind()) {
    case Error::Kind::kSystem:
      return err.code() == target.code();
    case Error::Kind::kMessage: {
      // A wrapped message ends with the cause's text.
      const std::string& t = target.text();
      const std::string& e = err.text();
      return e == t || (err.wrapped() && e.size() > t.size() + 2 &&
                        e.compare(e.size() - t.size(), t.size(), t) == 0 &&
                        e.compare(e.size() - t.size() - 2, 2, ": ") == 0);
    }
    default:
      return true;
  }
}

Error errnoError(int code) { return Error::system(code, std::strerror(code)); }

}  // namespace kromlet
