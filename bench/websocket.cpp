// Pushes a file through a WSConn, unpaced, to a WebSocket server on loopback
// that drains it (the peers' /drain path), as the door's unpaced playback
// does: one Write of the whole file. Prints the seconds from the first byte
// written to the server's word that all bytes arrived.
//
// Usage: bench_websocket PORT FILE [ws|wss]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.h"
#include "transport/socket.h"
#include "transport/websocket.h"

namespace {

using namespace kromlet;

// The inherited socket's stream over a descriptor this program owns.
class OwnedConn : public Conn {
 public:
  OwnedConn(int fd, std::unique_ptr<EleSocket> e) : fd_(fd), e_(std::move(e)) {}
  ~OwnedConn() override { (void)close(); }
  IoResult read(ByteBuffer buf) override { return e_->read(buf); }
  IoResult write(ByteView data) override { return e_->write(data); }
  Error close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }
  Error setDeadline(Deadline d) override { return e_->setDeadline(d); }
  Error setReadDeadline(Deadline d) override { return e_->setReadDeadline(d); }
  Error setWriteDeadline(Deadline d) override { return e_->setWriteDeadline(d); }
  Addr localAddr() const override { return e_->localAddr(); }
  Addr remoteAddr() const override { return e_->remoteAddr(); }

 private:
  int fd_;
  std::unique_ptr<EleSocket> e_;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_websocket: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: bench_websocket PORT FILE [ws|wss]");
  const int port = std::atoi(argv[1]);
  const std::string scheme = argc > 3 ? argv[3] : "ws";
  Result<std::string> data = readFile(argv[2]);
  if (!data.err.ok()) fail(data.err.text());

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail("cannot connect");
  Result<std::unique_ptr<EleSocket>> e = openEleSocket(static_cast<SocketHandle>(fd));
  if (!e.err.ok()) fail(e.err.text());
  const std::string host = scheme == "wss" ? "localhost" : "127.0.0.1";
  Result<WebSocket> ws = websocketOverConn(
      std::make_unique<OwnedConn>(fd, std::move(e.value)),
      scheme + "://" + host + ":" + std::to_string(port) + "/drain?bytes=" +
          std::to_string(data.value.size()));
  if (!ws.err.ok()) fail(ws.err.text());
  std::unique_ptr<WSConn> c = newWSConn(std::move(ws.value));

  const auto start = std::chrono::steady_clock::now();
  IoResult w = c->write(asBytes(data.value));
  if (!w.err.ok()) fail(w.err.text());
  std::string answer;
  std::uint8_t buf[256];
  while (answer.rfind("done", 0) != 0 || answer.size() < 5) {
    IoResult r = c->read(ByteBuffer(buf, sizeof buf));
    if (!r.err.ok()) fail(r.err.text());
    answer.append(reinterpret_cast<char*>(buf), r.n);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)c->close();
  std::printf("%.3f\n", seconds);
  return 0;
}
