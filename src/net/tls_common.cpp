// The TLS client's entry steps and the parts of the connection that do not depend on the
// engine.
#include "net/tls.h"
#include "net/tls_conn.h"

namespace kromlet {

Error tlsClosedError() { return Error::message("tls: use of closed connection"); }

Error tlsVerifyFailed(const std::string& reason) {
  return Error::message("tls: certificate verify failed: " + reason);
}

Error TlsConn::sendPending() {
  while (!pendingOut_.empty()) {
    IoResult r = beneath_->write(ByteView(pendingOut_));
    pendingOut_.erase(pendingOut_.begin(), pendingOut_.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (!r.err.ok()) return r.err;
  }
  return {};
}

Result<std::unique_ptr<Conn>> tlsClient(std::unique_ptr<Conn> beneath,
                                        const std::string& serverName, Deadline handshakeEnd) {
  std::string name = serverName;
  // A bracketed IPv6 host as a URL writes it.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  // On failure beneath goes with the error, closed at once by its destructor.
  if (name.empty()) return {nullptr, Error::message("tls: no server name")};
  std::unique_ptr<TlsConn> conn = newTlsConn(std::move(beneath), name);
  Error err = conn->setUp();
  if (err.ok()) err = conn->handshake(handshakeEnd);
  if (!err.ok()) return {nullptr, err};
  return {std::move(conn), {}};
}

}  // namespace kromlet
