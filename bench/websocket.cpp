// Pushes a file through a WSConn, unpaced, to a WebSocket server on loopback
// that drains it (the peers' /drain path), as the door's unpaced playback
// does: one Write of the whole file. Prints the seconds from the first byte
// written to the server's word that all bytes arrived.
//
// Usage: bench_websocket PORT FILE [ws|wss]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.h"
#include "net/socket_testing.h"
#include "websocket/websocket.h"

namespace {

using namespace kromlet;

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

  Result<std::unique_ptr<Conn>> conn = testing::loopbackConn(static_cast<std::uint16_t>(port));
  if (!conn.err.ok()) fail(conn.err.text());
  const std::string host = scheme == "wss" ? "localhost" : "127.0.0.1";
  Result<WebSocket> ws = websocketOverConn(
      std::move(conn.value),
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
