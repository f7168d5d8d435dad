/*
 * Checks the text and the placement of the session log and of the one-line attachment
 * descriptions. The first tests are pure: they build configs or contexts and compare the returned
 * strings and paths with literals. The others share a fixture holding a scratch tree with a
 * working and a program directory; they call writeSessionLog, then appendSessionLog where an exit
 * line matters, and read the files back. That order counts, since an append creates no log and a
 * whole write discards what was appended before it.
 */
#include "app/session_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "app/config.h"
#include "app/scratch_dir_testing.h"
#include "base/files.h"
#include "base/platform.h"

namespace kromlet {
namespace {

using testing::ScratchDir;

// std::getline drops the line break, and a final one starts no further line: "a\nb\n" gives two
// entries, and so does "a\nb". Counts of lines therefore say nothing about the last line break,
// which WholeText checks by itself.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- sessionInfo ----

TEST(SessionInfo, Table) {
  const std::string arch = kArch;
  // path and drop are set apart so that the table can hold a path with no drop file read, and a
  // drop file read with an empty path. Both must be described as "command line".
  auto make = [](bool local, bool hasHandle, std::uint64_t handle, std::string path, bool drop) {
    Config c;
    c.local = local, c.hasHandle = hasHandle, c.handle = handle, c.door32 = std::move(path);
    if (drop) c.drop = Door32{};
    return c;
  };
  struct Case {
    Config cfg;
    bool onConsole;
    std::string want;
  };
  const std::string console = "kromlet: local console (no SOCKET)";
  // The console text needs both onConsole and a config without a handle. The fourth row has handle
  // 5 and onConsole true, and the handle wins. The last row pins the full 64-bit range: the number
  // must be printed unsigned, not as -1.
  const Case cases[] = {
      {make(true, false, 0, "", false), true, console},
      {make(true, false, 0, "/bbs/door32.sys", true), true, console},
      // No handle found, and the run fell to the console without --local.
      {make(false, false, 0, "", false), true, console},
      {make(true, true, 5, "", false), true, "kromlet: SOCKET 5 from command line (" + arch + ")"},
      {make(false, true, 5, "", false), false,
       "kromlet: SOCKET 5 from command line (" + arch + ")"},
      {make(false, true, 5, "x.sys", false), false,
       "kromlet: SOCKET 5 from command line (" + arch + ")"},
      {make(false, true, 1234, R"(C:\ELE\NODE1\door32.sys)", true), false,
       R"(kromlet: SOCKET 1234 from C:\ELE\NODE1\door32.sys ()" + arch + ")"},
      {make(false, true, 5, "", true), false, "kromlet: SOCKET 5 from command line (" + arch + ")"},
      // A socket named by a description alone: the config holds no handle.
      {make(false, false, 0, "", false), false,
       "kromlet: SOCKET 0 from command line (" + arch + ")"},
      {make(false, true, UINT64_MAX, "", false), false,
       "kromlet: SOCKET 18446744073709551615 from command line (" + arch + ")"},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionInfo(c.cfg, c.onConsole), c.want);
}

TEST(SessionInfo, WebSocketRunNamesTheChannel) {
  const std::string arch = kArch;
  EXPECT_EQ(wsSessionInfo("ws://h:81/door/7?x=1", "tcp h:81"),
            "kromlet: WebSocket ws://h:81/door/7?x=1 over tcp h:81 (" + arch + ")");
  // The raw string stops right after the "(" that opens the architecture, so the text goes on with
  // arch and the closing ")" added here. The backslashes of the path must come through single.
  EXPECT_EQ(wsSessionInfo("wss://bbs.example/", socketChannel(12, R"(C:\ELE\door32.sys)")),
            R"(kromlet: WebSocket wss://bbs.example/ over SOCKET 12 from C:\ELE\door32.sys ()" +
                arch + ")");
  Config cfg;
  EXPECT_EQ(handleSource(cfg), "command line");
  cfg.door32 = "/bbs/door32.sys";
  EXPECT_EQ(handleSource(cfg), "command line");  // named, but no drop file read
  // An empty Door32 is enough: that drop is set decides, not what its fields hold.
  cfg.drop = Door32{};
  EXPECT_EQ(handleSource(cfg), "/bbs/door32.sys");
}

// ---- where the logs go ----

// An installed program's directory gets no log on Linux; Windows keeps both.
TEST(SessionLogPaths, SystemDirectories) {
  const bool onLinux = std::string(kOS) != "windows";
  struct Case {
    std::string dir;
    bool systemOnLinux;
  };
  // A system directory has to match from the start and up to a whole path component.
  // "/usr/lib/kromlet" lies below "/usr", while "/usrlocal/bin", "/binaries" and "/sbin2" merely
  // share its first letters and "/srv/usr/bin" has it further in.
  const Case cases[] = {
      {"/usr/bin", true},
      {"/usr", true},
      {"/usr/local/bin", true},
      {"/usr/lib/kromlet", true},
      {"/bin", true},
      {"/sbin", true},
      {"/usr/sbin", true},
      {"/opt/bbs/doors", false},
      {"/home/bbs/bin", false},
      {"/usrlocal/bin", false},
      {"/binaries", false},
      {"/sbin2", false},
      {"/srv/usr/bin", false},
      {"", false},
      {R"(C:\ELE\DOORS)", false},
  };
  // On Windows the expected value is false for every row, the /usr ones too.
  for (const Case& c : cases) EXPECT_EQ(isSystemDir(c.dir), onLinux && c.systemOnLinux) << c.dir;

  ProcessContext installed{{"kromlet"}, "/usr/bin/kromlet", "/srv/bbs/node1"};
  // The order is part of the check: the working directory's log comes first, the program's second
  // if it is there.
  std::vector<std::string> want{joinPath("/srv/bbs/node1", "kromlet.log")};
  if (!onLinux) want.push_back(joinPath("/usr/bin", "kromlet.log"));
  EXPECT_EQ(sessionLogPaths(installed), want);

  ProcessContext own{{"kromlet"}, "/opt/bbs/doors/kromlet", "/srv/bbs/node1"};
  EXPECT_EQ(sessionLogPaths(own),
            (std::vector<std::string>{joinPath("/srv/bbs/node1", "kromlet.log"),
                                      joinPath("/opt/bbs/doors", "kromlet.log")}));
}

// ---- session log ----

class SessionLog : public ::testing::Test {
 protected:
  // The program directory has to exist beforehand, because writing a log creates no directories.
  void SetUp() override { dir.mkdir("p"); }
  // Declared before ctx, whose initializer calls dir.context(); members are initialized in the
  // order of their declaration.
  ScratchDir dir;
  ProcessContext ctx = dir.context("w", "p/kromlet.exe");
};

// The config and the drop file disagree on purpose, handle 1234 against 99 and baud 9600 against
// 38400, so a value taken from the wrong one shows up in the text.
TEST_F(SessionLog, WholeText) {
  ctx.args = {R"(C:\ELE\kromlet.exe)", "-H1234", "x y", "\"q\"", ""};
  Config cfg;
  cfg.ansiPath = R"(C:\ELE\ANSI\LOGO.ANS)";
  cfg.baud = 9600;
  cfg.handle = 1234;
  cfg.hasHandle = true;
  cfg.node = 3;
  cfg.door32 = R"(C:\ELE\NODE3\door32.sys)";
  cfg.wsURL = "ws://h/p";
  cfg.sockDesc = "tcp:h:23";
  cfg.drop = Door32{2, 99, 38400, "My \"BBS\"", 3};
  writeSessionLog(ctx, cfg, {});

  std::vector<std::string> lines = linesOf(dir.read("w/kromlet.log"));
  // Eight lines are in each log without an upgraded link or a line break in the error; the drop
  // file adds the ninth. ASSERT, since the indexes below would run past a shorter vector.
  ASSERT_EQ(lines.size(), 9u);
  // regex_match covers the whole line, so fractions of a second or trailing text would fail. The
  // zone is either "Z" or a numeric offset such as +02:00.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << lines[0];
  EXPECT_EQ(lines[1], "cwd=" + dir.path("w"));
  EXPECT_EQ(lines[2], std::string("arch=") + kArch + " os=" + kOS);
  // Arguments are quoted and escaped: one backslash becomes two, a quote gets a backslash, and the
  // empty argument stays visible as "". The ansi and door32 lines below carry their paths raw,
  // with single backslashes.
  EXPECT_EQ(lines[3], R"(args=["C:\\ELE\\kromlet.exe" "-H1234" "x y" "\"q\"" ""])");
  EXPECT_EQ(lines[4], R"(ansi=C:\ELE\ANSI\LOGO.ANS baud=9600)");
  EXPECT_EQ(lines[5], R"(door32=C:\ELE\NODE3\door32.sys)");
  EXPECT_EQ(lines[6], "handle=1234 hasHandle=true local=false node=3 ws=ws://h/p sock=tcp:h:23");
  EXPECT_EQ(lines[7],
            R"(drop.comm=2 drop.handle=99 drop.baud=38400 drop.bbs="My \"BBS\"" drop.node=3)");
  EXPECT_EQ(lines[8], "attach=ok");
  // Without this last line break, the first appended line would be glued to the attach line.
  EXPECT_EQ(dir.read("w/kromlet.log").back(), '\n');
  // The same text beside the program.
  EXPECT_EQ(dir.read("p/kromlet.log"), dir.read("w/kromlet.log"));
}

TEST_F(SessionLog, LastLineAndOptionalDropLine) {
  struct Case {
    std::string name;
    bool hasHandle, local;
    Error attach;
    std::string last;
    bool attached = false;
  };
  // An error decides the last line before anything else. Without one, a handle or the attached
  // flag gives "attach=ok", and what remains is the console. local alone changes nothing: the
  // second row has it set together with a handle and still expects "attach=ok".
  const Case cases[] = {
      {"handle", true, false, {}, "attach=ok"},
      {"local with a handle", true, true, {}, "attach=ok"},
      {"console", false, true, {}, "attach=local-console"},
      {"no handle", false, false, {}, "attach=local-console"},
      {"error", true, false, Error::message("FIONBIO: bad\nthing"), "attach_error=FIONBIO: bad"},
      {"error without handle", false, false, Error::message("dial: refused"),
       "attach_error=dial: refused"},
      // A link dialled, or a socket named by a description: attached without a handle.
      {"attached without a handle", false, false, {}, "attach=ok", true},
      {"attached with a handle", true, false, {}, "attach=ok", true},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.hasHandle = c.hasHandle, cfg.local = c.local;
    writeSessionLog(ctx, cfg, c.attach, c.attached);
    std::vector<std::string> lines = linesOf(dir.read("w/kromlet.log"));
    // The error's text is written as it is, so a break inside it makes one line more: "FIONBIO:
    // bad\nthing" leaves "attach_error=FIONBIO: bad" at index 7 and "thing" at index 8, nine lines
    // in all.
    std::size_t extra = c.attach.text().find('\n') != std::string::npos ? 1 : 0;
    ASSERT_EQ(lines.size(), 8u + extra) << c.name;  // no drop line
    EXPECT_EQ(lines[3], "args=[]") << c.name;
    EXPECT_EQ(lines[4], "ansi= baud=0") << c.name;
    EXPECT_EQ(lines[5], "door32=") << c.name;
    EXPECT_EQ(lines[6], std::string("handle=0 hasHandle=") + (c.hasHandle ? "true" : "false") +
                            " local=" + (c.local ? "true" : "false") + " node=0 ws= sock=")
        << c.name;
    EXPECT_EQ(lines[7], c.last) << c.name;
  }
}

// A --ws-upgraded run: one line more after the channel line, and how the
// link closed appended at the end.
TEST_F(SessionLog, UpgradedLink) {
  Config cfg;
  cfg.handle = 7, cfg.hasHandle = true, cfg.wsUpgraded = true;
  writeSessionLog(ctx, cfg, {});
  appendSessionLog(ctx, "exit=ok\n");
  appendSessionLog(ctx, wsCloseLogLine(1000, true));
  std::vector<std::string> lines = linesOf(dir.read("w/kromlet.log"));
  // The eight usual lines, the ws_upgraded line, and the two appended ones. The appended text must
  // bring its own line break, as wsCloseLogLine's result does.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[6], "handle=7 hasHandle=true local=false node=0 ws= sock=");
  EXPECT_EQ(lines[7], "ws_upgraded=true");
  EXPECT_EQ(lines[8], "attach=ok");
  EXPECT_EQ(lines[9], "exit=ok");
  EXPECT_EQ(lines[10], "ws_close=1000 peer_close=true");
  EXPECT_EQ(wsCloseLogLine(0, false), "ws_close=0 peer_close=false\n");
  EXPECT_EQ(wsCloseLogLine(1009, false), "ws_close=1009 peer_close=false\n");
  EXPECT_EQ(upgradedSessionInfo(socketChannel(7, "command line")),
            std::string("kromlet: upgraded WebSocket (server side) over SOCKET 7 from command "
                        "line (") + kArch + ")");
}

TEST_F(SessionLog, ReplacesEarlierLog) {
  // Longer than the new log and without a line break: if the file were overwritten without being
  // cut, the rest of the o's would count as a ninth line.
  dir.write("w/kromlet.log", std::string(10000, 'o'));
  dir.write("p/kromlet.log", "old\nexit=ok\n");
  writeSessionLog(ctx, Config{}, {});
  EXPECT_EQ(linesOf(dir.read("w/kromlet.log")).size(), 8u);
  EXPECT_EQ(dir.read("p/kromlet.log"), dir.read("w/kromlet.log"));
}

TEST_F(SessionLog, WriteFailuresIgnored) {
  // No program directory: the working directory's log is still written.
  ctx.programPath = dir.path("missing/kromlet");
  writeSessionLog(ctx, Config{}, {});
  EXPECT_TRUE(dir.exists("w/kromlet.log"));
  EXPECT_FALSE(dir.exists("missing"));

  // A directory in the way of one log does not stop the other.
  std::filesystem::remove(dir.path("w/kromlet.log"));
  dir.mkdir("w/kromlet.log");
  // Same directory under another program name; the name itself has no part in where the log goes.
  ctx.programPath = dir.path("p/kromlet");
  writeSessionLog(ctx, Config{}, {});
  EXPECT_TRUE(dir.exists("p/kromlet.log"));
  // The directory named kromlet.log still stands in the way here, so the append too has to pass
  // over one failure and reach the other log.
  appendSessionLog(ctx, "exit=ok\n");
  EXPECT_EQ(linesOf(dir.read("p/kromlet.log")).back(), "exit=ok");

  // Program path unknown: only the working directory.
  std::filesystem::remove(dir.path("w/kromlet.log"));
  std::filesystem::remove(dir.path("p/kromlet.log"));
  ctx.programPath = std::nullopt;
  writeSessionLog(ctx, Config{}, {});
  appendSessionLog(ctx, "exit=ok\n");
  EXPECT_EQ(linesOf(dir.read("w/kromlet.log")).back(), "exit=ok");
  EXPECT_FALSE(dir.exists("p/kromlet.log"));
}

TEST_F(SessionLog, AppendOnlyToExistingLogs) {
  appendSessionLog(ctx, "exit=ok\n");
  EXPECT_FALSE(dir.exists("w/kromlet.log"));
  EXPECT_FALSE(dir.exists("p/kromlet.log"));

  // Made by hand in one place, to show that each log is judged by itself: the missing one stays
  // missing while this one grows.
  dir.write("p/kromlet.log", "a\n");
  appendSessionLog(ctx, "exit=wait-error\n");
  EXPECT_FALSE(dir.exists("w/kromlet.log"));
  EXPECT_EQ(dir.read("p/kromlet.log"), "a\nexit=wait-error\n");

  dir.write("w/kromlet.log", "b\n");
  appendSessionLog(ctx, "exit=display-error\n");
  EXPECT_EQ(dir.read("w/kromlet.log"), "b\nexit=display-error\n");
  EXPECT_EQ(dir.read("p/kromlet.log"), "a\nexit=wait-error\nexit=display-error\n");
}

// Program in the working directory: one file, one copy of the text, and the
// exit line appended through both names.
TEST_F(SessionLog, SameDirectory) {
  ctx.programPath = dir.path("w/kromlet.exe");
  writeSessionLog(ctx, Config{}, {});
  std::vector<std::string> lines = linesOf(dir.read("w/kromlet.log"));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[7], "attach=local-console");
  appendSessionLog(ctx, "exit=ok\n");
  lines = linesOf(dir.read("w/kromlet.log"));
  // Eight lines and the exit line twice. Both log paths name the same file, so the second whole
  // write replaces the first, whereas the second append adds to what the first left.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[8], "exit=ok");
  EXPECT_EQ(lines[9], "exit=ok");
  // One time line means one copy of the text; rfind at position 0 tests the start of the line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("time=", 0) == 0; }),
            1);
}

}  // namespace
}  // namespace kromlet
