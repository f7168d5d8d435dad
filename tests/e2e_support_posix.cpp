/*
 * Gives end-to-end tests a scratch directory, loopback TCP connections and a child process, with
 * the reads and writes needed to talk to them. SocketPair uses a short-lived LoopbackListener to
 * make one connection, whose bbs end can be passed to spawn. The Process from spawn goes to wait,
 * which drains and closes its stderrFd, so wait is called once per Process. Both timed readers run
 * through readLoop.
 */
#include "e2e_support_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kromlet::e2e {

TempTree::TempTree() {
  std::random_device rd;
  root_ = fs::temp_directory_path() / ("kromlet-e2e-" + std::to_string(rd()));
  fs::create_directories(root_);
  // canonical fails on a path that does not exist, so the directory is made first. With symlinks
  // resolved, root_ matches the working directory a process started there reports.
  root_ = fs::canonical(root_);
}

TempTree::~TempTree() {
  std::error_code ec;
  // The error_code overload does not throw on a failed removal; an exception leaving a destructor
  // would end the test program.
  fs::remove_all(root_, ec);
}

fs::path TempTree::dir(const std::string& rel) const {
  // rel must be relative: joining an absolute path would replace root_ altogether.
  fs::path p = root_ / rel;
  fs::create_directories(p);
  return p;
}

fs::path TempTree::write(const std::string& rel, const std::string& content) const {
  fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty entry, but blank lines inside do count: "a\n\nb\n" gives "a", "",
// "b". A '\r' stays on its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

fs::path installProgram(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path dst = dir / "kromlet";
  fs::copy_file(KROMLET_PROGRAM, dst, fs::copy_options::overwrite_existing);
  return dst;
}

LoopbackListener::LoopbackListener(int rcvbuf) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, which asks the kernel for a free port; getsockname then writes the chosen
  // one back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Set before listening, so that an accepted connection's window is sized by it.
  if (fd < 0 ||
      (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which may change errno. The destructor does not run for a constructor
    // that throws, so fd is closed here.
    const std::string why = strerror(errno);
    if (fd >= 0) close(fd);
    throw std::runtime_error("loopback listener: " + why);
  }
  port = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd >= 0) close(fd);
}

SocketPair::SocketPair() {
  LoopbackListener listener;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listener.port);
  // Close-on-exec keeps a spawned program from holding this end open, which would hide from it
  // that the test has hung up.
  caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // One thread can connect and then accept, because the kernel completes the connection in the
  // listen queue.
  if (connect(caller, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect: " + std::string(strerror(errno)));
  // Like a BBS's socket: no close-on-exec, so the door inherits it.
  bbs = accept(listener.fd, nullptr, nullptr);
  if (bbs < 0) throw std::runtime_error("accept: " + std::string(strerror(errno)));
}

SocketPair::~SocketPair() {
  if (bbs >= 0) close(bbs);
  if (caller >= 0) close(caller);
}

Process spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
              int stdinFd, int stdoutFd) {
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv{program.string()};
  // A 32-bit build on a kernel that runs no IA-32 programs: the emulator starts the program,
  // its own path kept as argv[0].
  const std::string emulator = KROMLET_EMULATOR;
  if (!emulator.empty()) argv = {emulator, "-0", program.string(), program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers refer into argv's strings, so argv must not change from here to execv.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive execv while the
    // originals marked with it close.
    dup2(stdinFd >= 0 ? stdinFd : devnull, 0);
    dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
    dup2(errPipe[1], 2);
    // A failed chdir shows up in Exit::code as 126, a failed execv as 127. A relative program path
    // is looked up from cwd, since chdir comes first.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(devnull);
  // While the parent held a write end, reads from errPipe[0] would never reach end of file.
  close(errPipe[1]);
  if (pid < 0) throw std::runtime_error("fork");
  return Process{pid, errPipe[0]};
}

Exit wait(Process& p, std::chrono::milliseconds limit) {
  Exit e;
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool done = false;
  while (std::chrono::steady_clock::now() < until) {
    // Reading between the checks keeps a program that writes a lot from blocking on a full pipe
    // and never exiting.
    e.stderrText += readFor(p.stderrFd, 20ms);
    if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
      done = true;
      break;
    }
  }
  if (!done) {
    e.timedOut = true;
    kill(p.pid, SIGKILL);
    // Reaps the killed child. As done stays false, code and signal keep their defaults and only
    // timedOut tells what happened.
    waitpid(p.pid, &status, 0);
  }
  // Picks up what was written between the last read and the exit.
  e.stderrText += readFor(p.stderrFd, 50ms);
  close(p.stderrFd);
  p.stderrFd = -1;
  if (done && WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (done && WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

namespace {

// Reads until want (when given) appears, the stream ends or limit passes.
std::string readLoop(int fd, const std::string* want, std::chrono::milliseconds limit) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  // The whole of out is searched, so a want split across two reads is still found.
  while (want == nullptr || out.find(*want) == std::string::npos) {
    // Worked out afresh each round, so limit bounds the whole call and not each poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string readFor(int fd, std::chrono::milliseconds limit) { return readLoop(fd, nullptr, limit); }

// The result may lack want, after a timeout or end of stream, or run on past it, so callers check
// it themselves.
std::string readUntil(int fd, const std::string& want, std::chrono::milliseconds limit) {
  return readLoop(fd, &want, limit);
}

void writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // With MSG_NOSIGNAL a closed peer gives an error to throw instead of a SIGPIPE that kills the
    // test. send works on sockets only, so pipes fall back to write.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) throw std::runtime_error("write: " + std::string(strerror(errno)));
    off += static_cast<std::size_t>(n);
  }
}

std::string door32Text(int comm, const std::string& handle, int node) {
  std::string text = std::to_string(comm) + "\r\n" + handle + "\r\n38400\r\nTest BBS\r\n";
  for (int line = 5; line <= 10; ++line) text += "x\r\n";
  return text + std::to_string(node) + "\r\n";
}

std::string escapeIAC(const std::string& data) {
  std::string out;
  for (char c : data) {
    out += c;
    // The char literal matches even where char is signed; comparing with the int 0xff would not.
    // "a\xff" becomes "a\xff\xff".
    if (c == '\xff') out += c;
  }
  return out;
}

}  // namespace kromlet::e2e
