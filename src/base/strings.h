#pragma once

#include <string>
#include <string_view>

namespace kromlet {

// Trims ASCII white space (blank, tab, LF, VT, FF, CR) at both ends.
inline std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace kromlet
