// Stands in for the TLS client until its implementations (tls_posix.cpp,
// tls_windows.cpp) are merged.
#include "transport/tls.h"

namespace kromlet {

Result<std::unique_ptr<Conn>> tlsClient(std::unique_ptr<Conn> beneath, const std::string&) {
  (void)beneath->Close();
  return {nullptr, Error::message("tls: not built in yet")};
}

}  // namespace kromlet
