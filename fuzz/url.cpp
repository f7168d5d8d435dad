// Parses arbitrary text as a URL and aborts when a URL that parsed does not
// read back as itself from its standard form, or the accessors disagree with
// the parts, or the decoded host could name another.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "websocket/url.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  kromlet::Result<kromlet::URL> u = kromlet::parseURL(raw);
  const std::string dial = kromlet::wsDialAddr(raw);
  check(!dial.empty());
  if (!u.err.ok()) {
    check(u.err.text().rfind("parse \"", 0) == 0);
    check(dial == "127.0.0.1:80");
    return 0;
  }
  const std::string standard = u.value.toString();
  kromlet::Result<kromlet::URL> again = kromlet::parseURL(standard);
  check(again.err.ok());
  check(again.value.toString() == standard);
  check(again.value.scheme == u.value.scheme);
  check(again.value.host == u.value.host);
  check(again.value.hasAuthority == u.value.hasAuthority);
  check(again.value.hasQuery == u.value.hasQuery);
  check(again.value.hasFragment == u.value.hasFragment);
  const std::string host = u.value.hostname(), port = u.value.port();
  check(host.size() + port.size() <= u.value.host.size());
  check(u.value.requestURI().find_first_of(" \r\n") == std::string::npos);
  if (u.value.host.find(':') == std::string::npos && !port.empty()) std::abort();
  // The decoded name dials one host: no byte in it ends or splits an address.
  for (char c : host) check(static_cast<unsigned char>(c) >= 0x20 && c != '/' && c != 0x7F);
  check(u.value.serverName().find('%') == std::string::npos);
  check(u.value.hostHeader().find('%') == std::string::npos ||
        u.value.host.front() != '[');
  return 0;
}
