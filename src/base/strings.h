#pragma once

#include <string>
#include <string_view>

namespace kromlet {

// Trims Unicode white space at both ends; the text is read as UTF-8.
std::string_view trimSpace(std::string_view s);

// Not empty, and every character a decimal digit 0 to 9.
bool isAllDigits(std::string_view s);

// ASCII letters in lower case, every other byte unchanged.
std::string asciiLower(std::string_view s);

}  // namespace kromlet
