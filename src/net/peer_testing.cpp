/*
 * Starts a peer process and talks to it in lines over a loopback control connection. The listener
 * must exist before the spawn, since its port goes on the peer's command line; the peer then
 * connects back, and its first line gives the port it serves on.
 */
#include "net/peer_testing.h"

#include <chrono>

namespace kromlet::testing {

using namespace std::chrono_literals;

std::string sourcePath(const std::string& rel) { return std::string(KROMLET_SOURCE_DIR "/") + rel; }

std::string testCertDir() { return KROMLET_TLS_CERTS; }

Result<std::unique_ptr<TestPeer>> TestPeer::start(std::vector<std::string> argv) {
  Result<Listener> l = loopbackListener(false);
  if (!l.err.ok()) return {nullptr, wrap("control listener", l.err)};
  argv.push_back("--control");
  argv.push_back(std::to_string(l.value.port));
  std::unique_ptr<TestPeer> peer(new TestPeer());
  Result<std::intptr_t> pid = spawn(argv);
  if (!pid.err.ok()) return {nullptr, wrap("start " + argv[0], pid.err)};
  // Set before the steps below can fail: their early returns destroy peer, and its destructor
  // reaps the process only if the id is known.
  peer->pid_ = pid.value;
  Result<OwnedSocket> c = acceptWithin(l.value.sock.get(), 30s);
  if (!c.err.ok()) return {nullptr, wrap(argv.size() > 1 ? argv[1] : argv[0], c.err)};
  peer->control_ = std::move(c.value);
  Result<std::string> first = peer->nextLine();
  if (!first.err.ok()) return {nullptr, first.err};
  if (first.value.rfind("port ", 0) != 0)
    return {nullptr, Error::message("peer said " + first.value + " instead of its port")};
  peer->port_ = static_cast<std::uint16_t>(std::stoi(first.value.substr(5)));
  return {std::move(peer), {}};
}

TestPeer::~TestPeer() {
  // Closing comes first because it is what tells the peer to exit; reap then waits for that.
  control_.close();
  if (pid_ != 0) reap(pid_);
}

Error TestPeer::command(const std::string& line) { return sendAll(control_.get(), line + "\n"); }

Result<std::string> TestPeer::nextLine() {
  for (;;) {
    // A read may bring part of a line or several: with "a\nb" buffered, "a" is returned and "b"
    // stays for the next call.
    std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return {line, {}};
    }
    if (!waitReadable(control_.get(), 30s))
      return {{}, Error::message("the peer said nothing for 30 s")};
    Result<std::string> got = recvSome(control_.get(), 4096);
    if (!got.err.ok()) return {{}, got.err};
    if (got.value.empty()) return {{}, Error::message("the peer ended")};
    buffered_ += got.value;
  }
}

}  // namespace kromlet::testing
