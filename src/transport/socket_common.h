// Network addresses of the inherited socket's two ends.
#pragma once

#include <array>
#include <cstdint>

#include "base/io.h"

namespace kromlet {

// "a.b.c.d:port", network "tcp".
Addr tcpAddr(const std::array<std::uint8_t, 4>& ip, std::uint16_t port);
// "[v6]:port" with the address in RFC 5952 form and no zone, network "tcp".
Addr tcpAddr(const std::array<std::uint8_t, 16>& ip, std::uint16_t port);

}  // namespace kromlet
