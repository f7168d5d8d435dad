// TLS for "wss" URLs, over a connection that is already open.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"

namespace kromlet {

// TLS client over `beneath`, through its read and write (its deadlines apply); serverName is
// the URL's host without port (SNI and certificate name/IP check). The result owns beneath:
// its close sends close_notify (best effort) and closes beneath; deadline setters pass through.
Result<std::unique_ptr<Conn>> tlsClient(std::unique_ptr<Conn> beneath, const std::string& serverName);

}  // namespace kromlet
