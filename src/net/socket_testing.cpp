/*
 * Joins a loopback socket and the EleSocket opened on its handle into one Conn: reads, writes,
 * deadlines and addresses go to the EleSocket, while closing goes to the handle's owner.
 */
#include "net/socket_testing.h"

namespace kromlet::testing {
namespace {

class SocketConn : public Conn {
 public:
  SocketConn(OwnedSocket s, std::unique_ptr<EleSocket> e, ConnEnds* ends)
      : s_(std::move(s)), e_(std::move(e)), ends_(ends) {}
  ~SocketConn() override {
    if (ends_ != nullptr) ++ends_->destroyed;
  }
  IoResult read(ByteBuffer buf) override { return e_->read(buf); }
  IoResult write(ByteView data) override { return e_->write(data); }
  Error close() override {
    // A second close finds the handle already 0 and leaves the socket alone, but is still counted
    // in closes.
    s_.close();
    if (ends_ != nullptr) ++ends_->closes;
    return {};
  }
  Error setDeadline(Deadline d) override { return e_->setDeadline(d); }
  Error setReadDeadline(Deadline d) override { return e_->setReadDeadline(d); }
  Error setWriteDeadline(Deadline d) override { return e_->setWriteDeadline(d); }
  Addr localAddr() const override { return e_->localAddr(); }
  Addr remoteAddr() const override { return e_->remoteAddr(); }

 private:
  // Declared before e_ and so destroyed after it: without an earlier close, the socket outlives
  // the EleSocket using it.
  OwnedSocket s_;
  std::unique_ptr<EleSocket> e_;
  ConnEnds* ends_;
};

}  // namespace

Result<std::unique_ptr<Conn>> loopbackConn(std::uint16_t port, ConnEnds* ends) {
  Result<OwnedSocket> s = connectLoopback(port);
  if (!s.err.ok()) return {nullptr, s.err};
  Result<std::unique_ptr<EleSocket>> e = openEleSocket(s.value.get());
  if (!e.err.ok()) return {nullptr, e.err};
  return {std::make_unique<SocketConn>(std::move(s.value), std::move(e.value), ends), {}};
}

}  // namespace kromlet::testing
