#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "net/peer_testing.h"

extern char** environ;

namespace kromlet::testing {

Result<std::intptr_t> TestPeer::spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return {0, errnoError(rc)};
  return {static_cast<std::intptr_t>(pid), {}};
}

void TestPeer::reap(std::intptr_t pid) {
  // The peer leaves when its control connection closes; a stuck one is ended.
  const auto p = static_cast<pid_t>(pid);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(p, nullptr, WNOHANG) == p) return;
    ::usleep(10000);
  }
  ::kill(p, SIGKILL);
  ::waitpid(p, nullptr, 0);
}

// OpenSSL's default verify paths read the variable when a context loads them.
void trustTestCA() { ::setenv("SSL_CERT_FILE", (testCertDir() + "/ca.pem").c_str(), 1); }

}  // namespace kromlet::testing
