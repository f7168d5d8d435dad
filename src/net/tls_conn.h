// What the two TLS engines share: the connection beneath, the records waiting to go out, and
// the steps around the handshake. tls_posix.cpp and tls_windows.cpp each add the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"

namespace kromlet {

class TlsConn : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> beneath, std::string serverName)
      : beneath_(std::move(beneath)), serverName_(std::move(serverName)) {}

  // The engine's own settings; then the handshake, whose certificate check ends by
  // handshakeEnd where the system's check may take its time.
  virtual Error setUp() = 0;
  virtual Error handshake(Deadline handshakeEnd) = 0;

  Addr localAddr() const override { return beneath_->localAddr(); }
  Addr remoteAddr() const override { return beneath_->remoteAddr(); }
  Error setDeadline(Deadline d) override { return beneath_->setDeadline(d); }
  Error setReadDeadline(Deadline d) override { return beneath_->setReadDeadline(d); }
  Error setWriteDeadline(Deadline d) override { return beneath_->setWriteDeadline(d); }

 protected:
  // Writes pendingOut_ beneath; what beneath did not take stays first in line.
  Error sendPending();

  std::unique_ptr<Conn> beneath_;
  const std::string serverName_;
  std::vector<std::uint8_t> pendingOut_;  // records not yet written
  bool closed_ = false;
};

// The platform's engine over beneath, for serverName (without brackets, not empty).
std::unique_ptr<TlsConn> newTlsConn(std::unique_ptr<Conn> beneath, std::string serverName);

Error tlsClosedError();
Error tlsVerifyFailed(const std::string& reason);

}  // namespace kromlet
