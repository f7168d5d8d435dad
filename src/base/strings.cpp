/*
 * Text helpers that use no locale and keep no state: trimming decodes UTF-8 character by
 * character, the other two look at single bytes.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/quote.h"

namespace kromlet {
namespace {

// Unicode white space.
bool isSpace(std::uint32_t cp) {
  static constexpr std::uint32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                              0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // U+2000 to U+200A is tested as a range; U+200B lies just outside it and is kept.
  return (cp >= 0x2000 && cp <= 0x200A) ||
         std::find(std::begin(kSpaces), std::end(kSpaces), cp) != std::end(kSpaces);
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    std::size_t len = decodeUTF8(s.substr(i), cp);
    if (!isSpace(cp)) {
      if (begin == std::string_view::npos) begin = i;
      // end moves past each character that is not a space, so inner spaces stay: for "a b " begin
      // is 0 and end stops at 3.
      end = i + len;
    }
    i += len;
  }
  return begin == std::string_view::npos ? std::string_view() : s.substr(begin, end - begin);
}

bool isAllDigits(std::string_view s) {
  // The search gives npos for empty text too, so that case is ruled out first.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kromlet
