#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kromlet {

// A text in double quotes with backslash escapes: backslash and quote escaped,
// \a \b \f \n \r \t \v, other control bytes and invalid UTF-8 as \xhh,
// other unprintable characters as \uhhhh or \Uhhhhhhhh, the rest unchanged.
std::string quote(std::string_view text);

// Whether a code point counts as printable (letter, mark, number, punctuation,
// symbol, or the ASCII space).
bool isPrintable(std::uint32_t cp);

// Decodes one UTF-8 character at the front of text. Returns its length (1 to 4)
// and sets cp; an invalid or truncated sequence gives length 1 and cp = 0xFFFD.
std::size_t decodeUTF8(std::string_view text, std::uint32_t& cp);

}  // namespace kromlet
