// The Windows build run on the console with redirected standard handles, as
// far as wine can run it.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"

namespace {

namespace fs = std::filesystem;

const std::string kPrompt = "\r\n\x1b[0m" + std::string(34, ' ') + "Hit any key\r\n";
const std::string kFarewell = "\x1b[?7h\x1b[0m\x1b[2J\x1b[H\x1b[?25h  Returning to the BBS...\r\n";

fs::path builtProgram() {
  std::string p = KROMLET_PROGRAM;
  // "/build/kromlet.exe" becomes "Z:/build/kromlet.exe", as wine maps its Z: drive to the Unix
  // root by default.
  if (!p.empty() && p[0] == '/') p = "Z:" + p;  // a Unix path as wine sees it
  return fs::path(p);
}

// The program is copied to doors and run from node1, so a file written at root is reached as
// ..\NAME. The two directories also let a test tell apart logs written beside the program and in
// its working directory.
struct Tree {
  fs::path root;
  Tree() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("kromlet-e2e-" + std::to_string(rd()));
    fs::create_directories(root / "node1");
    fs::create_directories(root / "doors");
    fs::copy_file(builtProgram(), root / "doors" / "kromlet.exe");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const fs::path& rel, const std::string& content) const {
    // Creates no directories: rel has to lie in root, node1 or doors.
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  std::string read(const fs::path& rel) const {
    std::ifstream in(root / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Returns once every write handle of the pipe is closed, since ReadFile then fails; until then it
// blocks.
std::string drain(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

struct DoorRun {
  // Keeps this value when the program could not be started; err then holds the reason.
  DWORD code = 0xFFFFFFFF;
  std::string out, err;
};

// Runs the program in node1 with standard input from `input`, collecting
// standard output and error.
DoorRun runDoor(const Tree& t, const std::wstring& args, const std::string& input) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inR, inW, outR, outW, errR, errW;
  CreatePipe(&inR, &inW, &sa, 0);
  CreatePipe(&outR, &outW, &sa, 0);
  CreatePipe(&errR, &errW, &sa, 0);
  // The pipes are created inheritable, so the test's own ends are taken out again. A child holding
  // a copy of inW would keep its own standard input from ever ending.
  SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
  DWORD written = 0;
  // Nothing reads the pipe yet, so input has to fit in its buffer.
  WriteFile(inW, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = errW;
  PROCESS_INFORMATION pi{};
  std::wstring exe = (t.root / "doors" / "kromlet.exe").wstring();
  // Quoted because the temporary path may contain spaces. CreateProcessW may write to the command
  // line, hence the mutable buffer.
  std::wstring cmd = L"\"" + exe + L"\" " + args;
  std::wstring cwd = (t.root / "node1").wstring();
  DoorRun r;
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &si,
                      &pi)) {
    r.err = "CreateProcess failed: " + std::to_string(GetLastError());
    return r;
  }
  // The child has its own copies now. If outW or errW stayed open here, drain would never return
  // and the joins below would hang.
  CloseHandle(inR);
  CloseHandle(outW);
  CloseHandle(errW);
  std::string out, err;
  // One thread per pipe: reading them in turn could leave the program stuck on the full one while
  // the test waits on the other.
  std::thread outReader([&] { out = drain(outR); });
  std::thread errReader([&] { err = drain(errR); });
  // A run over 60 seconds is killed, with 99 as its exit code.
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
  GetExitCodeProcess(pi.hProcess, &r.code);
  // Closed only after the process has ended, so the program never sees end of input while running
  // and has to exit on its own, even when input is empty.
  CloseHandle(inW);
  outReader.join();
  errReader.join();
  r.out = out;
  r.err = err;
  CloseHandle(outR);
  CloseHandle(errR);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return r;
}

// With --local, and with no handle found (no -H, no drop file): the console,
// and the description line says so.
TEST(DoorOnWindowsConsole, RedirectedRunShowsArtPromptAndFarewell) {
  for (const wchar_t* way : {L"--local ", L""}) {
    Tree t;
    std::string record = "SAUCE00";
    // Pads the 7 characters to a 128-byte record.
    record.resize(128, ' ');
    t.write("LOGO.ANS", std::string("\x1b[1mART\xff") + "\x1a" + record);
    DoorRun r = runDoor(t, std::wstring(way) + L"..\\LOGO.ANS 0", "k");
    EXPECT_EQ(r.code, 0u) << r.err;
    // Output stops at \xff: neither the \x1a nor the record after it is shown. The \xff arrives
    // once, not doubled as escapeIAC does for telnet. The "k" on standard input answers the
    // prompt.
    EXPECT_EQ(r.out, std::string("\x1b[1mART\xff") + kPrompt + kFarewell);
    EXPECT_EQ(r.err, "kromlet: local console (no SOCKET)\n");
    std::string log = t.read("node1/kromlet.log");
    EXPECT_NE(log.find(std::string("\narch=") + kromlet::kArch + " os=" + kromlet::kOS + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\nattach=local-console\nexit=ok\n"), std::string::npos) << log;
    // The same log is expected in the working directory and beside the program.
    EXPECT_EQ(t.read("doors/kromlet.log"), log);
  }
}

TEST(DoorOnWindowsConsole, Rejections) {
  struct Case {
    std::wstring args;
    DWORD code;
    std::string stderrStart;
  };
  // Usage errors and a missing drop file exit with 2, an unreadable ANSI file with 1. The last
  // case has two faults, and the bad baud rate must be reported rather than the missing
  // nowhere.sys.
  const Case cases[] = {
      {L"", 2, "ANSI file path is required\nUsage: kromlet.exe [options] <ansi-file> <baud>\n"},
      {L"..\\LOGO.ANS -5", 2, "invalid baud rate \"-5\"\n"},
      {L"..\\missing.ans 9600", 1, "cannot read ANSI file: open ..\\missing.ans: "},
      {L"-D nowhere.sys ..\\LOGO.ANS 9600", 2, "DOOR32.SYS: open nowhere.sys: "},
      {L"-H 0 -D nowhere.sys ..\\LOGO.ANS x", 2, "invalid baud rate \"x\"\n"},
  };
  for (const Case& c : cases) {
    Tree t;
    t.write("LOGO.ANS", "ART");
    t.write("node1/kromlet.log", "earlier\n");
    DoorRun r = runDoor(t, c.args, "");
    EXPECT_EQ(r.code, c.code) << r.err;
    // rfind from position 0 is a prefix test; what follows, such as the system's own error text,
    // is left open.
    EXPECT_EQ(r.err.rfind(c.stderrStart, 0), 0u) << r.err;
    // A rejected run must neither add to nor replace an existing log.
    EXPECT_EQ(t.read("node1/kromlet.log"), "earlier\n");
  }
}

}  // namespace
