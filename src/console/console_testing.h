// A console of the test's own in place of the process's standard input and
// output, so that a local session can switch it to raw mode and back without
// touching the console the tests run in.
#pragma once

#include <memory>
#include <string>

namespace kromlet::testing {

class OwnConsole {
 public:
  // POSIX: a new pseudo-terminal as standard input. Windows: only in a copy
  // of the tests started by runInOwnConsole, whose console input and a new
  // screen buffer become standard input and output.
  OwnConsole();
  ~OwnConsole();
  OwnConsole(const OwnConsole&) = delete;
  OwnConsole& operator=(const OwnConsole&) = delete;

  // Empty when the console is in place; otherwise why it is not.
  const std::string& unavailable() const { return why_; }
  // The console's modes now, as text: equal texts, equal modes.
  std::string modes() const;

 private:
  struct Handles;
  std::unique_ptr<Handles> h_;
  std::string why_;
};

}  // namespace kromlet::testing
