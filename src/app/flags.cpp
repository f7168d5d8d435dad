/*
 * Reads a command line from left to right against a map from option name to typed pointer, writing
 * each value through its pointer as soon as it is accepted. Options must be registered before
 * parse, and one given ahead of a bad argument keeps its new value when parse fails. Number and
 * switch texts go through parseInt32 and parseBool, which write to the caller's variable only on
 * success. Bad arguments end in fail, which adds message and listing to out; a help request adds
 * the listing alone.
 */
#include "app/flags.h"

#include <limits>

#include "base/quote.h"

namespace kromlet {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters past f keep counting, so g is 16 and z is 35, and 99 stands for no digit; parseInt32
// rejects them all with its one test against the base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Asks for a character after the prefix, so a bare 0x takes the leading-zero octal path instead,
// where x fails as a digit.
bool hasBasePrefix(const std::string& t) {
  return t.size() >= 3 && t[0] == '0' &&
         (lower(t[1]) == 'b' || lower(t[1]) == 'o' || lower(t[1]) == 'x');
}

// Every underscore stands between two digits; a base prefix counts as a digit
// (0x_ff). t holds only digits and underscores after its prefix.
bool underscoresOK(const std::string& t) {
  std::size_t i = 0;
  bool afterDigit = false;
  if (hasBasePrefix(t)) i = 2, afterDigit = true;
  bool lastUnderscore = false;
  for (; i < t.size(); ++i) {
    if (t[i] == '_') {
      if (!afterDigit) return false;
      afterDigit = false;
      lastUnderscore = true;
    } else {
      afterDigit = true;
      lastUnderscore = false;
    }
  }
  return !lastUnderscore;
}

}  // namespace

Error parseInt32(const std::string& text, std::int32_t& value) {
  Error syntax = Error::message("parse error");
  std::string t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  if (t.empty()) return syntax;
  int base = 10;
  std::size_t start = 0;
  if (t[0] == '0') {
    if (hasBasePrefix(t)) {
      base = lower(t[1]) == 'b' ? 2 : lower(t[1]) == 'o' ? 8 : 16;
      start = 2;
    } else {
      base = 8;
      // The zero itself is skipped; for a plain 0 the loop never runs and the magnitude stays 0.
      start = 1;
    }
  }
  // Syntax first, so a text that is no integer is a parse error however long.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (std::size_t i = start; i < t.size(); ++i) {
    if (t[i] == '_') continue;
    int d = digitValue(t[i]);
    if (d >= base) return syntax;
    // Checked before multiplying, since unsigned arithmetic would wrap silently. Once overflow is
    // set the loop goes on only to find bad digits.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base)
      overflow = true;
    else
      magnitude = magnitude * base + d;
  }
  if (!underscoresOK(t)) return syntax;
  // The negative side reaches one further: 2147483648 is accepted after a minus and refused
  // without it.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (overflow || magnitude > limit) return Error::message("value out of range");
  // Negated in 64 bits, because a magnitude of 2147483648 does not fit a signed 32-bit integer
  // until the sign is applied.
  value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<std::int32_t>(magnitude);
  return {};
}

Error parseBool(const std::string& text, bool& value) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == w) {
      value = true;
      return {};
    }
  }
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == w) {
      value = false;
      return {};
    }
  }
  return Error::message("parse error");
}

// Registering a name again replaces its target; several names may share one target.
void FlagSet::stringVar(std::string* target, const std::string& name) { flags_[name] = target; }
void FlagSet::int32Var(std::int32_t* target, const std::string& name) { flags_[name] = target; }
void FlagSet::boolVar(bool* target, const std::string& name) { flags_[name] = target; }

std::string FlagSet::listing() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, t] : flags_) {
    out += "  -" + name;
    if (std::holds_alternative<std::string*>(t)) out += " string";
    if (std::holds_alternative<std::int32_t*>(t)) out += " int";
    // Every option has an empty description.
    out += "\n    \t\n";
  }
  return out;
}

Error FlagSet::fail(const std::string& msg, std::string& out) const {
  out += msg + '\n' + listing();
  return Error::message(msg);
}

Error FlagSet::parse(const std::vector<std::string>& args, std::string& out) {
  // Filled again only on success, so after an error args() is empty and holds nothing from an
  // earlier call.
  rest_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + arg, out);
    ++i;

    bool hasValue = false;
    std::string value;
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup misses, so a registered h or help takes precedence over the
      // built-in request.
      if (name == "h" || name == "help") {
        out += listing();
        return Error::message("flag: help requested");
      }
      return fail("flag provided but not defined: -" + name, out);
    }

    // Switches are finished before the code that takes the next argument, so -v false sets v to
    // true and leaves false as a positional.
    if (bool* const* b = std::get_if<bool*>(&it->second)) {
      bool v = true;
      if (hasValue && !parseBool(value, v).ok())
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error",
                    out);
      **b = v;
      continue;
    }

    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name, out);
    if (std::string* const* s = std::get_if<std::string*>(&it->second)) {
      **s = value;
    } else {
      std::int32_t v = 0;
      if (Error err = parseInt32(value, v); !err.ok())
        return fail("invalid value " + quote(value) + " for flag -" + name + ": " + err.text(),
                    out);
      *std::get<std::int32_t*>(it->second) = v;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace kromlet
