// splitHostPort on arbitrary text: an accepted address gives back a host and
// a decimal port that rebuild it; a refused one names the address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  kromlet::Result<kromlet::HostPort> r = kromlet::splitHostPort(in);
  if (!r.err.ok()) {
    if (r.err.text().rfind("address " + in + ": ", 0) != 0) std::abort();
    return 0;
  }
  const std::string& port = r.value.port;
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    std::abort();
  const std::string& host = r.value.host;
  bool bracketed = !in.empty() && in[0] == '[';
  std::string rebuilt = (bracketed ? "[" + host + "]" : host) + ":" + port;
  if (rebuilt != in) std::abort();
  if (!bracketed && host.find(':') != std::string::npos) std::abort();
  return 0;
}
