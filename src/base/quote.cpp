/*
 * Writes text in double quotes with everything unprintable escaped. quote() walks the text one
 * character at a time: decodeUTF8() gives the code point and its length, and isPrintable() decides
 * whether the bytes pass unchanged. An invalid sequence advances by a single byte, so damaged text
 * is escaped byte by byte until a valid character starts again.
 */
#include "base/quote.h"

#include <algorithm>
#include <iterator>

namespace kromlet {
namespace {

struct Range {
  std::uint32_t lo, hi;
};

// Both ends of a range belong to it. The search in isPrintable() needs the ranges sorted and
// without overlap.
constexpr Range kUnprintable[] = {
#include "base/unprintable_ranges.inc"
};

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first, padded with zeros: 0x85 in 4 digits gives 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

}  // namespace

bool isPrintable(std::uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp > 0x10FFFF) return false;
  // Finds the first range that starts after cp, so only the one before it can hold cp.
  auto it = std::upper_bound(
      std::begin(kUnprintable), std::end(kUnprintable), cp,
      [](std::uint32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kUnprintable)) return true;
  --it;
  return cp > it->hi;
}

std::size_t decodeUTF8(std::string_view s, std::uint32_t& cp) {
  cp = 0xFFFD;
  if (s.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  std::uint32_t value, min;
  // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF; like stray
  // continuation bytes they fall to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (s.size() < len) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 1;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // min refuses overlong forms: E0 80 AF gives 0x2F, below 0x800.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 1;
  cp = value;
  return len;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    std::uint32_t cp;
    std::size_t len = decodeUTF8(text, cp);
    // cp alone cannot tell: a real U+FFFD decodes to the same value, but with length 3.
    bool invalid = len == 1 && static_cast<std::uint8_t>(text[0]) >= 0x80;
    if (invalid) {
      out += "\\x";
      appendHex(out, static_cast<std::uint8_t>(text[0]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(text.substr(0, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace kromlet
