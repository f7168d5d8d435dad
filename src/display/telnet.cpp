/*
 * Counts the 0xFF bytes first, so input with none skips the copy and the rest needs one
 * reservation: 3 bytes with 2 of them reserve 5.
 */
#include "display/telnet.h"

#include <algorithm>

namespace kromlet {

ByteView escapeTelnet(ByteView in, std::vector<std::uint8_t>& storage) {
  std::size_t iacs = static_cast<std::size_t>(std::count(in.begin(), in.end(), 0xFF));
  if (iacs == 0) return in;
  storage.clear();
  storage.reserve(in.size() + iacs);
  for (std::uint8_t b : in) {
    storage.push_back(b);
    if (b == 0xFF) storage.push_back(0xFF);
  }
  return storage;
}

}  // namespace kromlet
