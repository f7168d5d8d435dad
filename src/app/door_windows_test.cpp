// The whole run flow of the Windows build, in-process, over a Winsock loopback
// connection: the test is the BBS that hands the door its end and, from a
// second thread, the caller at the other end.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <string>
#include <thread>
#include <vector>

#include "app/door.h"
#include "app/scratch_dir_testing.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/quote.h"
#include "net/socket_testing.h"

namespace kromlet {
namespace {

using testing::ScratchDir;

const std::string kNegotiation("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00", 15);
const std::string kPrompt = "\r\n\x1b[0m" + std::string(34, ' ') + "Hit any key\r\n";
const std::string kFarewell = "\x1b[?7h\x1b[0m\x1b[2J\x1b[H\x1b[?25h  Returning to the BBS...\r\n";

// Art with a 0xFF byte to be doubled, then an end-of-file mark and a SAUCE
// record with a comment block, none of which may reach the caller.
const std::string kBody = "\x1b[1;31mKROMLET \xff\xdb\xdb\xb1\xb0\x1b[0m\r\nend of art";
const std::string kBodyOnTheWire =
    "\x1b[1;31mKROMLET \xff\xff\xdb\xdb\xb1\xb0\x1b[0m\r\nend of art";

std::string withSauce(const std::string& body) {
  std::string record = "SAUCE00";
  record.resize(128, ' ');
  record[104] = 1;  // one comment line
  return body + "\x1a" + "COMNT" + std::string(64, 'c') + record;
}

std::string door32Text(SocketHandle h) {
  std::string text = "2\r\n" + std::to_string(h) + "\r\n38400\r\nTest BBS\r\n";
  for (int line = 5; line <= 10; ++line) text += "x\r\n";
  return text + "1\r\n";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// Receives on the caller's end until want has come; an error when the door
// ends the stream first or nothing comes for the caller's receive time-out.
Result<std::string> readUntil(SocketHandle h, const std::string& want) {
  std::string got;
  while (got.find(want) == std::string::npos) {
    Result<std::string> r = testing::recvSome(h, 4096);
    if (!r.err.ok()) return {got, r.err};
    if (r.value.empty()) return {got, errEOF()};
    got += r.value;
  }
  return {got, {}};
}

// A caller that stops listening ends the run instead of hanging the test.
void limitWaits(SocketHandle h) {
  DWORD ms = 30000;
  setsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
             sizeof ms);
}

// What the caller saw; every check is made on the test's main thread.
struct CallerView {
  std::string beforeKey;  // up to the prompt, or up to the hang-up
  std::string afterKey;
  Error err;
};

// The caller answers no negotiation. A normal caller waits for the prompt,
// presses a key and reads the farewell; the other hangs up once the first two
// bytes of the art have come.
CallerView callerSide(testing::OwnedSocket& caller, bool hangUp) {
  CallerView v;
  Result<std::string> r = readUntil(caller.get(), hangUp ? kNegotiation + "CC" : kPrompt);
  v.beforeKey = r.value;
  if (!r.err.ok() || hangUp) {
    v.err = r.err;
    caller.close();
    return v;
  }
  if (Error err = testing::sendAll(caller.get(), "k"); !err.ok()) {
    v.err = err;
    return v;
  }
  r = readUntil(caller.get(), kFarewell);
  v.afterKey = r.value;
  v.err = r.err;
  return v;
}

TEST(DoorWindows, RunFlowOverAWinsockConnection) {
  enum class Via { kHandleOption, kDropFile };
  struct Case {
    const char* name;
    Via via;
    bool hangUp;  // the caller hangs up during the playback
  };
  const Case cases[] = {
      {"-H <handle>", Via::kHandleOption, false},
      {"DOOR32.SYS with comm type 2", Via::kDropFile, false},
      {"caller hangs up during the playback", Via::kHandleOption, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // The hang-up comes during a playback of 10 s at 300 baud.
    const std::string art = c.hangUp ? std::string(300, 'C') : withSauce(kBody);
    const std::string baud = c.hangUp ? "300" : "38400";
    dir.write("art/LOGO.ANS", art);
    dir.mkdir("doors");  // the program's directory, where the second log goes
    Result<testing::TcpPair> pair = testing::loopbackPair();
    ASSERT_TRUE(pair.err.ok()) << pair.err.text();
    testing::OwnedSocket& door = pair.value.door;
    testing::OwnedSocket& caller = pair.value.caller;
    limitWaits(caller.get());
    const std::string handle = std::to_string(door.get());

    std::vector<std::string> args{dir.path("doors/kromlet.exe")};
    if (c.via == Via::kHandleOption) {
      args.insert(args.end(), {"-H", handle});
    } else {
      dir.write("node1/door32.sys", door32Text(door.get()));
    }
    args.insert(args.end(), {dir.path("art/LOGO.ANS"), baud});
    const ProcessContext ctx = dir.context("node1", "doors/kromlet.exe", args);

    CallerView view;
    std::thread callerThread([&] { view = callerSide(caller, c.hangUp); });
    const int code = run(ctx);
    callerThread.join();

    EXPECT_EQ(code, 0);
    const std::string log = dir.read("node1/kromlet.log");
    const std::vector<std::string> lines = linesOf(log);
    ASSERT_GE(lines.size(), 5u) << log;
    EXPECT_TRUE(lines[0].starts_with("time=20")) << lines[0];
    EXPECT_EQ(lines[1], "cwd=" + dir.path("node1"));
    // Appended step by step: GCC 12 warns wrongly (-Warray-bounds) about the chained + at -O1.
    std::string arch = "arch=";
    arch += kArch;
    arch += " os=";
    arch += kOS;
    EXPECT_EQ(lines[2], arch);
    std::string quoted;
    for (const std::string& a : args) {
      // Two steps: GCC 12 warns wrongly (-Wrestrict) about " " + a temporary on 32-bit builds.
      if (!quoted.empty()) quoted += ' ';
      quoted += quote(a);
    }
    EXPECT_EQ(lines[3], "args=[" + quoted + "]");
    EXPECT_EQ(lines[4], "ansi=" + dir.path("art/LOGO.ANS") + " baud=" + baud + " utf8=false");
    EXPECT_EQ(dir.read("doors/kromlet.log"), log);

    if (c.hangUp) {
      EXPECT_TRUE(view.err.ok()) << view.err.text();
      EXPECT_EQ(view.beforeKey.substr(0, kNegotiation.size() + 2), kNegotiation + "CC");
      EXPECT_EQ(lines.size(), 9u) << log;
      EXPECT_EQ(lines.back(), "exit=display-error");
      // The door never closes the BBS's socket, even with the caller gone.
      EXPECT_TRUE(testing::isOpenSocket(door.get()));
      continue;
    }
    EXPECT_TRUE(view.err.ok()) << view.err.text();
    EXPECT_EQ(view.beforeKey, kNegotiation + kBodyOnTheWire + kPrompt);
    EXPECT_EQ(view.afterKey, kFarewell);
    const std::size_t want = c.via == Via::kDropFile ? 10 : 9;
    ASSERT_EQ(lines.size(), want) << log;
    if (c.via == Via::kDropFile) {
      EXPECT_EQ(lines[5], "door32=" + joinPath(dir.path("node1"), "door32.sys"));
      EXPECT_EQ(lines[6], "handle=" + handle + " hasHandle=true local=false node=1 ws= sock=");
      EXPECT_EQ(lines[7], "drop.comm=2 drop.handle=" + handle +
                              " drop.baud=38400 drop.bbs=\"Test BBS\" drop.node=1");
    } else {
      EXPECT_EQ(lines[5], "door32=");
      EXPECT_EQ(lines[6], "handle=" + handle + " hasHandle=true local=false node=0 ws= sock=");
    }
    EXPECT_EQ(lines[want - 2], "attach=ok");
    EXPECT_EQ(lines[want - 1], "exit=ok");

    // The BBS takes the caller back over the same, still open socket.
    ASSERT_TRUE(testing::isOpenSocket(door.get()));
    ASSERT_TRUE(testing::sendAll(door.get(), "welcome back").ok());
    Result<std::string> back = readUntil(caller.get(), "welcome back");
    EXPECT_EQ(back.value, "welcome back") << back.err.text();
    ASSERT_TRUE(testing::sendAll(caller.get(), "menu").ok());
    ASSERT_TRUE(testing::waitReadable(door.get()));
    Result<std::string> menu = testing::recvSome(door.get(), 64);
    EXPECT_EQ(menu.value, "menu") << menu.err.text();
  }
}

}  // namespace
}  // namespace kromlet
