// Independent servers for the transport tests: a python3 or node script under tests/peers/,
// started on this machine for one test. Such a peer connects back to a control port that the
// test listens on, says "port N" for the port it serves on, reports events and takes commands
// there as lines, and exits when the control connection closes. Under wine the script runs as
// a Unix process that shares no handles with the test, so this connection is the only link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/socket_testing.h"

namespace kromlet::testing {

// The absolute path of a file in the source tree, such as "tests/peers/tls_peer.py".
std::string sourcePath(const std::string& rel);
// The directory of the throwaway certificates that the ctest fixture makes.
std::string testCertDir();
// Makes the test CA one that TLS clients of this process trust (per platform).
void trustTestCA();
// Debian's interpreter, which has the packaged python3-websockets.
inline const char* const kPython = "/usr/bin/python3";

class TestPeer {
 public:
  // Starts argv (argv[0] an absolute path) with "--control PORT" added and waits for its port.
  static Result<std::unique_ptr<TestPeer>> start(std::vector<std::string> argv);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Sends one command line.
  Error command(const std::string& line);
  // The next line the peer reported, waiting at most 30 s.
  Result<std::string> nextLine();

 private:
  TestPeer() = default;
  // Per platform: starts the program without handing it any handle. The process id to reap
  // when the peer is done, or 0 when there is none.
  static Result<std::intptr_t> spawn(const std::vector<std::string>& argv);
  static void reap(std::intptr_t pid);

  std::intptr_t pid_ = 0;
  OwnedSocket control_;
  std::string buffered_;
  std::uint16_t port_ = 0;
};

}  // namespace kromlet::testing
