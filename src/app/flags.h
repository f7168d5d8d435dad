// The option parser: single- and double-dash options, name=value or a
// separate value, switches. On a bad argument it adds its message and its
// listing to the given text and returns the error; it never ends the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kromlet {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers an option writing to target, which must outlive the parser.
  void stringVar(std::string* target, const std::string& name);
  void int32Var(std::int32_t* target, const std::string& name);
  void boolVar(bool* target, const std::string& name);

  // Parses args; on success args() holds the positional arguments. Messages
  // and the listing are added to out.
  Error parse(const std::vector<std::string>& args, std::string& out);
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage of NAME:" and one entry per option name in byte order.
  std::string listing() const;

 private:
  using Target = std::variant<std::string*, std::int32_t*, bool*>;
  // Adds msg and the listing to out and returns msg as the error.
  Error fail(const std::string& msg, std::string& out) const;

  std::string name_;
  std::map<std::string, Target> flags_;  // std::string orders by bytes
  std::vector<std::string> rest_;
};

// The integer forms of int options: optional sign; decimal, 0x (hex), 0o or a
// leading 0 (octal), 0b (binary), prefixes in either case; underscores between
// digits. Returns ok, "parse error" or "value out of range" (signed 32-bit).
Error parseInt32(const std::string& text, std::int32_t& value);

// The twelve boolean words; anything else is "parse error".
Error parseBool(const std::string& text, bool& value);

}  // namespace kromlet
