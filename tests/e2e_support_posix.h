// Helpers for running the built door the way a Linux BBS does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kromlet::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary directory tree removed at the end of the test.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  const fs::path& root() const { return root_; }
  fs::path dir(const std::string& rel) const;  // created
  fs::path write(const std::string& rel, const std::string& content) const;

 private:
  fs::path root_;
};

std::string readText(const fs::path& p);
std::vector<std::string> lines(const std::string& text);

// A copy of the built program in dir, so that its session log lands there.
fs::path installProgram(const fs::path& dir);

// A listening socket on 127.0.0.1 at a port the system chose, its accepted
// connections' receive buffer rcvbuf bytes when given; throws on failure.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit LoopbackListener(int rcvbuf = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
};

// A connected loopback TCP pair: bbs is the door's end (inheritable), caller
// the test's end.
struct SocketPair {
  int bbs = -1;
  int caller = -1;
  SocketPair();
  ~SocketPair();
};

struct Process {
  pid_t pid = -1;
  int stderrFd = -1;  // read end of the program's standard error
};

// Starts program with args in cwd; stdin and stdout are the given fds (-1 for
// /dev/null); fds in keep are inherited, every other descriptor is not.
Process spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
              int stdinFd = -1, int stdoutFd = -1);

struct Exit {
  int code = -1;   // exit status, or -1 when ended by a signal or timed out
  int signal = 0;  // the signal that ended the process, if one did
  bool timedOut = false;
  std::string stderrText;
};
// Waits up to limit for the process to end, collecting its standard error.
Exit wait(Process& p, std::chrono::milliseconds limit = 20s);

// Reads from fd until want appears in what was read (or limit passes).
std::string readUntil(int fd, const std::string& want, std::chrono::milliseconds limit = 10s);
// Reads whatever arrives within limit.
std::string readFor(int fd, std::chrono::milliseconds limit);
void writeAll(int fd, const std::string& data);

// Builds a DOOR32.SYS text: comm type, handle, baud, BBS name, node.
std::string door32Text(int comm, const std::string& handle, int node = 1);

// The bytes a telnet caller receives from the door for data written by it.
std::string escapeIAC(const std::string& data);

inline const std::string kNegotiation("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00",
                                      15);
inline const std::string kPrompt = "\r\n\x1b[0m" + std::string(34, ' ') + "Hit any key\r\n";
inline const std::string kFarewell =
    "\x1b[?7h\x1b[0m\x1b[2J\x1b[H\x1b[?25h  Returning to the BBS...\r\n";

}  // namespace kromlet::e2e
