// The ANSI art file: loaded, cleaned of its SAUCE record, and played at a
// simulated modem speed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace kromlet {

class Session;

// Reads the whole file and strips its SAUCE record and end-of-file mark.
Result<std::string> loadANSI(const std::string& path);

// The data without SAUCE record, comment block and one final 0x1A: a prefix.
std::string_view stripSAUCE(std::string_view data);

// Characters per second, chunk size and interval between chunk starts for a
// baud rate above zero, at 10 bits per character.
struct Pacing {
  std::int32_t cps;
  std::int32_t chunk;
  std::int64_t intervalNs;
};
Pacing pacingFor(std::int32_t baud);

// Writes data through the session in chunks on a fixed schedule, polling for
// the space bar between chunks. baud <= 0 writes everything at once.
Error playANSI(Session& s, std::string_view data, std::int32_t baud);

}  // namespace kromlet
