#pragma once

#include <string_view>

namespace kromlet {

// Trims Unicode white space at both ends; the text is read as UTF-8.
std::string_view trimSpace(std::string_view s);

}  // namespace kromlet
