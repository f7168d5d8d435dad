// Telnet output escaping.
#pragma once

#include <cstdint>
#include <vector>

#include "base/io.h"

namespace kromlet {

// Doubles every 0xFF. Without one the input itself comes back, uncopied;
// otherwise the escaped bytes are built in storage and a view of it returned.
ByteView escapeTelnet(ByteView in, std::vector<std::uint8_t>& storage);

}  // namespace kromlet
