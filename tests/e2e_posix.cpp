// The built door run as a Linux BBS runs it: a loopback TCP connection whose
// descriptor it inherits, a DOOR32.SYS in a node directory, the test as the caller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/platform.h"
#include "e2e_support_posix.h"

namespace kromlet::e2e {
namespace {

// Art with a 0xFF byte to be doubled, a SAUCE record with a comment block
// and an end-of-file mark, none of which may reach the caller.
const std::string kBody = "\x1b[1;31mKROMLET \xff\xdb\xdb\xb1\xb0\x1b[0m\r\nend of art";

std::string withSauce(const std::string& body) {
  std::string record = "SAUCE00";
  record.resize(128, ' ');
  record[104] = 1;  // one comment line
  return body + "\x1a" + "COMNT" + std::string(64, 'c') + record;
}

struct Door {
  TempTree tree;
  fs::path node = tree.dir("bbs/node1");
  fs::path doors = tree.dir("doors");
  fs::path program = installProgram(doors);
  fs::path art = tree.write("art/LOGO.ANS", withSauce(kBody));
};

std::string logOf(const fs::path& dir) { return readText(dir / "kromlet.log"); }

// The caller's side of a normal session: wait for the prompt, press a key,
// read the farewell. Returns everything received.
std::string callerPressesKey(int caller, const std::string& key = "k") {
  std::string got = readUntil(caller, kPrompt);
  writeAll(caller, key);
  return got + readUntil(caller, kFarewell);
}

TEST(DoorOverSocket, WholeRunFromDropFileInWorkingDirectory) {
  Door d;
  SocketPair sp;
  std::string fd = std::to_string(sp.bbs);
  fs::path drop = d.tree.write("bbs/node1/door32.sys", door32Text(2, fd, 1));
  Process p = spawn(d.program, {d.art.string(), "38400"}, d.node);

  std::string got = readUntil(sp.caller, kPrompt);
  EXPECT_EQ(got, kNegotiation + escapeIAC(kBody) + kPrompt);
  // The caller asks for echo and gets the door's WILL ECHO, then presses a key.
  writeAll(sp.caller, "\xff\xfd\x01k");
  EXPECT_EQ(readUntil(sp.caller, kFarewell), "\xff\xfb\x01" + kFarewell);

  Exit e = wait(p);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.stderrText,
            "kromlet: SOCKET " + fd + " from " + drop.string() + " (" + std::string(kArch) + ")\n");

  std::vector<std::string> log = lines(logOf(d.node));
  ASSERT_EQ(log.size(), 10u) << logOf(d.node);
  EXPECT_TRUE(log[0].starts_with("time=20")) << log[0];
  EXPECT_EQ(log[1], "cwd=" + d.node.string());
  EXPECT_EQ(log[2], std::string("arch=") + kArch + " os=" + kOS);
  EXPECT_EQ(log[3], "args=[\"" + d.program.string() + "\" \"" + d.art.string() + "\" \"38400\"]");
  EXPECT_EQ(log[4], "ansi=" + d.art.string() + " baud=38400 utf8=false");
  EXPECT_EQ(log[5], "door32=" + drop.string());
  EXPECT_EQ(log[6], "handle=" + fd + " hasHandle=true local=false node=1 ws= sock=");
  EXPECT_EQ(log[7],
            "drop.comm=2 drop.handle=" + fd + " drop.baud=38400 drop.bbs=\"Test BBS\" drop.node=1");
  EXPECT_EQ(log[8], "attach=ok");
  EXPECT_EQ(log[9], "exit=ok");
  EXPECT_EQ(logOf(d.doors), logOf(d.node));

  // The BBS takes the caller back over the same, still open socket.
  writeAll(sp.bbs, "welcome back");
  EXPECT_EQ(readUntil(sp.caller, "welcome back"), "welcome back");
  writeAll(sp.caller, "menu");
  EXPECT_EQ(readUntil(sp.bbs, "menu"), "menu");
}

TEST(DoorOverSocket, WaysOfNamingTheSocket) {
  struct Case {
    const char* name;
    const char* dropAt;  // relative to the tree, or nullptr for none
    const char* cwd;
    std::vector<std::string> options;  // "FD" and "DROP" are replaced
    const char* source;                // "DROP", or the literal source text
  };
  const Case cases[] = {
      {"node directory through -N", "bbs/NODE3/door32.sys", "bbs", {"-N", "3"}, "DROP"},
      {"lower-case node directory beside the working one",
       "bbs/node4/door32.sys",
       "bbs/node1",
       {"-N4"},
       "DROP"},
      {"drop file named with -D", "elsewhere/DOOR32.SYS", "bbs/node1", {"-D", "DROP"}, "DROP"},
      {"glued -D and an upper-case name", "elsewhere/DOOR32.SYS", "bbs/node1", {"-DDROP"}, "DROP"},
      {"handle on the command line", nullptr, "bbs/node1", {"-H", "FD"}, "command line"},
      {"slash switch", nullptr, "bbs/node1", {"/HFD"}, "command line"},
      {"socket description", nullptr, "bbs/node1", {"-S", "handle:FD"}, "command line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door d;
    SocketPair sp;
    std::string fd = std::to_string(sp.bbs);
    fs::path drop;
    if (c.dropAt != nullptr) drop = d.tree.write(c.dropAt, door32Text(2, fd, 0));
    std::vector<std::string> args;
    for (std::string o : c.options) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"FD", fd}, {"DROP", drop}}) {
        if (auto at = o.find(from); at != std::string::npos) o.replace(at, from.size(), to);
      }
      args.push_back(o);
    }
    args.push_back(d.art.string());
    args.push_back("0");
    Process p = spawn(d.program, args, d.tree.root() / c.cwd);
    std::string got = callerPressesKey(sp.caller);
    EXPECT_EQ(got, kNegotiation + escapeIAC(kBody) + kPrompt + kFarewell);
    Exit e = wait(p);
    EXPECT_EQ(e.code, 0);
    std::string source = std::string(c.source) == "DROP" ? drop.string() : c.source;
    std::string handle = std::string(c.options[0]) == "-S" ? "0" : fd;
    EXPECT_EQ(e.stderrText,
              "kromlet: SOCKET " + handle + " from " + source + " (" + std::string(kArch) + ")\n");
    // A socket was attached, however it was named.
    std::vector<std::string> log = lines(readText(d.tree.root() / c.cwd / "kromlet.log"));
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "attach=ok");
  }
}

// --utf8: CP437 art reaches the caller as UTF-8, UTF-8 art as it is, at a
// pace and over a socket as any other; without it the bytes are the art's.
TEST(DoorOverSocket, UTF8Terminal) {
  const std::string utf8Body =
      "\x1b[1;31mKROMLET \xc2\xa0\xe2\x96\x88\xe2\x96\x88\xe2\x96\x92"
      "\xe2\x96\x91\x1b[0m\r\nend of art";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string art, sent, logged;
  };
  const Case cases[] = {
      {"CP437 art", {"--utf8"}, kBody, utf8Body, "utf8=true art=cp437"},
      {"UTF-8 art", {"--utf8"}, utf8Body, utf8Body, "utf8=true art=utf-8"},
      {"CP437 art without --utf8", {}, kBody, escapeIAC(kBody), "utf8=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door d;
    d.tree.write("art/LOGO.ANS", withSauce(c.art));
    SocketPair sp;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-H", std::to_string(sp.bbs), d.art.string(), "2400"});
    Process p = spawn(d.program, args, d.node);
    EXPECT_EQ(callerPressesKey(sp.caller), kNegotiation + c.sent + kPrompt + kFarewell);
    EXPECT_EQ(wait(p).code, 0);
    std::vector<std::string> log = lines(logOf(d.node));
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[4], "ansi=" + d.art.string() + " baud=2400 " + c.logged);
  }
}

// The space bar ends the art at the next chunk, also after another key,
// which then waits for the prompt and ends it.
TEST(DoorOverSocket, SpaceBarCutsThePlaybackShort) {
  for (const std::string before : {"", "x"}) {
    SCOPED_TRACE("keys before the space: \"" + before + "\"");
    Door d;
    SocketPair sp;
    std::string body(600, 'A');  // 20 s at 300 baud
    d.tree.write("art/LONG.ANS", body);
    Process p =
        spawn(d.program, {"-H", std::to_string(sp.bbs), "../../art/LONG.ANS", "300"}, d.node);
    std::string got = readUntil(sp.caller, kNegotiation + "AAA");
    if (!before.empty()) {
      writeAll(sp.caller, before);
      got += readUntil(sp.caller, "AA");
    }
    writeAll(sp.caller, " ");
    // The key typed before the space answers the prompt at once.
    const std::string end = before.empty() ? kPrompt : kPrompt + kFarewell;
    got += readUntil(sp.caller, end);
    ASSERT_TRUE(got.ends_with(end));
    std::size_t shown = got.size() - kNegotiation.size() - end.size();
    EXPECT_GE(shown, 3u);
    EXPECT_LT(shown, body.size());
    EXPECT_EQ(got.substr(kNegotiation.size(), shown), std::string(shown, 'A'));
    if (before.empty()) {
      writeAll(sp.caller, "k");
      EXPECT_EQ(readUntil(sp.caller, kFarewell), kFarewell);
    }
    EXPECT_EQ(wait(p).code, 0);
  }
}

TEST(DoorOverSocket, OtherKeyDuringPlaybackAnswersThePrompt) {
  Door d;
  SocketPair sp;
  std::string body(400, 'B');  // about 0.4 s at 9600 baud
  d.tree.write("art/B.ANS", body);
  Process p = spawn(d.program, {"-H", std::to_string(sp.bbs), "../../art/B.ANS", "9600"}, d.node);
  std::string got = readUntil(sp.caller, kNegotiation + "B");
  writeAll(sp.caller, "x");
  got += readUntil(sp.caller, kFarewell);
  EXPECT_EQ(got, kNegotiation + body + kPrompt + kFarewell);
  EXPECT_EQ(wait(p).code, 0);
  EXPECT_EQ(lines(logOf(d.node)).back(), "exit=ok");
}

TEST(DoorOverSocket, CallerHangsUp) {
  struct Case {
    const char* name;
    const char* waitFor;  // what the caller sees before hanging up
    const char* exitLine;
    const char* stderrAfterInfo;  // prefix of what follows the description line
  };
  const Case cases[] = {
      {"during playback", "CC", "exit=display-error", "display failed: "},
      {"at the prompt", "Hit any key\r\n", "exit=ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door d;
    SocketPair sp;
    std::string fd = std::to_string(sp.bbs);
    d.tree.write("art/C.ANS", std::string(300, 'C'));  // 10 s at 300 baud
    std::string baud = std::string(c.exitLine) == "exit=ok" ? "0" : "300";
    Process p = spawn(d.program, {"-H", fd, "../../art/C.ANS", baud}, d.node);
    readUntil(sp.caller, c.waitFor);
    close(sp.caller);
    sp.caller = -1;
    Exit e = wait(p);
    EXPECT_EQ(e.code, 0);
    std::string info =
        "kromlet: SOCKET " + fd + " from command line (" + std::string(kArch) + ")\n";
    ASSERT_TRUE(e.stderrText.starts_with(info)) << e.stderrText;
    std::string rest = e.stderrText.substr(info.size());
    EXPECT_TRUE(rest.starts_with(c.stderrAfterInfo)) << rest;
    if (*c.stderrAfterInfo == '\0') {
      EXPECT_EQ(rest, "");
    }
    EXPECT_EQ(lines(logOf(d.node)).back(), c.exitLine);
    // The door never closes the BBS's socket.
    EXPECT_NE(fcntl(sp.bbs, F_GETFD), -1);
  }
}

// The BBS and the door share one open file description: whatever the run,
// the BBS finds its descriptor as it left it, with blocking calls blocking.
TEST(DoorOverSocket, TheBbsDescriptorStaysAsItWas) {
  enum class Way { kWholeRun, kHangUp, kRefused };
  const std::pair<const char*, Way> cases[] = {
      {"a whole run", Way::kWholeRun},
      {"the caller hangs up during playback", Way::kHangUp},
      {"a refused run (no art file)", Way::kRefused},
  };
  for (const auto& [name, way] : cases) {
    SCOPED_TRACE(name);
    Door d;
    SocketPair sp;
    const int before = fcntl(sp.bbs, F_GETFL);
    ASSERT_EQ(before & O_NONBLOCK, 0);
    d.tree.write("art/S.ANS", std::string(300, 'S'));  // 10 s at 300 baud
    std::string art = way == Way::kRefused ? "../../art/missing.ans" : "../../art/S.ANS";
    std::string baud = way == Way::kHangUp ? "300" : "0";
    Process p = spawn(d.program, {"-H", std::to_string(sp.bbs), art, baud}, d.node);
    if (way == Way::kWholeRun) {
      callerPressesKey(sp.caller);
    } else if (way == Way::kHangUp) {
      readUntil(sp.caller, "SS");
      close(sp.caller);
      sp.caller = -1;
    }
    Exit e = wait(p);
    EXPECT_EQ(e.code, way == Way::kRefused ? 1 : 0) << e.stderrText;
    EXPECT_EQ(fcntl(sp.bbs, F_GETFL), before);
    if (way == Way::kHangUp) continue;

    // A blocking recv waits for the caller's next byte instead of failing
    // with EAGAIN, and a large send goes out whole.
    std::thread caller([&] {
      std::this_thread::sleep_for(100ms);
      writeAll(sp.caller, "m");
      std::string got;
      while (got.size() < (1u << 20)) {
        std::string part = readFor(sp.caller, 2s);
        if (part.empty()) break;
        got += part;
      }
      EXPECT_EQ(got.size(), 1u << 20);
    });
    char c = 0;
    EXPECT_EQ(recv(sp.bbs, &c, 1, 0), 1) << strerror(errno);
    EXPECT_EQ(c, 'm');
    const std::string big(1 << 20, 'b');
    EXPECT_EQ(send(sp.bbs, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()))
        << strerror(errno);
    caller.join();
  }
}

// The socket buffers of a test: both small, both at the system's defaults
// (what a BBS leaves the door's at), or the door's at their defaults and the
// caller's receive buffer small. What the door can see is what the caller's
// kernel acknowledges, and a receive buffer that Linux sizes itself took in
// more than 150 s of 9600-baud art without the caller reading any: the
// caller's own small buffer makes the stall show within the test's time.
// kFullAtHandOver: the caller's receive buffer small, and the door's send
// queue already full when the BBS hands the socket over (its caller read
// nothing of what the BBS sent), so that the door's first byte never leaves.
enum class Buffers { kSmall, kDefaults, kCallerReceivesLittle, kFullAtHandOver };

// A caller who stops reading holds the door for the write limit (30 s)
// without a byte taken, and no longer: the run ends as a display error.
// Small socket buffers make the stall come early; at their defaults the
// kernel takes a few bytes now and then while the caller takes none, and a
// paced door's sends all succeed for minutes: neither may hold the run.
void stalledCallerEndsTheRun(const std::string& baud, const std::string& art,
                             const std::string& flood, Buffers buffers) {
  Door d;
  SocketPair sp;
  int small = 4096;
  if (buffers == Buffers::kSmall) {
    ASSERT_EQ(setsockopt(sp.bbs, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  }
  if (buffers != Buffers::kDefaults) {
    ASSERT_EQ(setsockopt(sp.caller, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  }
  if (buffers == Buffers::kFullAtHandOver) {
    const std::string menu(64 << 10, 'm');
    while (send(sp.bbs, menu.data(), menu.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
  }
  d.tree.write("art/BIG.ANS", art);
  std::string fd = std::to_string(sp.bbs);
  Process p = spawn(d.program, {"-H", fd, "../../art/BIG.ANS", baud}, d.node);
  if (buffers != Buffers::kFullAtHandOver) readUntil(sp.caller, kNegotiation);
  // The caller sends and never reads again; its sends end when the BBS's
  // end closes.
  std::thread flooder([&] {
    for (std::size_t sent = 0; sent < flood.size();) {
      ssize_t n = send(sp.caller, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  // The limit and half as much again: a run that started the limit over
  // takes twice the limit.
  Exit e = wait(p, 45s);
  close(sp.bbs);
  sp.bbs = -1;
  flooder.join();
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.code, 0);
  std::string info = "kromlet: SOCKET " + fd + " from command line (" + std::string(kArch) + ")\n";
  EXPECT_EQ(e.stderrText, info + "display failed: i/o timeout\n");
  EXPECT_EQ(lines(logOf(d.node)).back(), "exit=display-error");
}

TEST(DoorOverSocket, CallerWhoStopsReadingUnpaced) {
  stalledCallerEndsTheRun("0", std::string(1 << 20, 'Z'), "", Buffers::kSmall);
}

TEST(DoorOverSocket, CallerWhoStopsReadingOnDefaultBuffers) {
  stalledCallerEndsTheRun("0", std::string(48 << 20, 'Z'), "", Buffers::kDefaults);
}

// 200 KB at 9600 baud is 208 s of art; the door's buffers would take it all.
TEST(DoorOverSocket, CallerWhoStopsReadingAtNineSixHundred) {
  stalledCallerEndsTheRun("9600", std::string(200'000, 'Z'), "", Buffers::kCallerReceivesLittle);
}

// Nothing of the door's leaves: the bytes before them are not taken either.
TEST(DoorOverSocket, CallerWhoseQueueIsFullAtHandOver) {
  stalledCallerEndsTheRun("9600", std::string(200'000, 'Z'), "", Buffers::kFullAtHandOver);
}

// Requests to be answered, sent without reading the answers.
TEST(DoorOverSocket, CallerWhoFloodsRequestsWithoutReading) {
  std::string flood;
  for (int i = 0; i < (1 << 19); ++i) flood += "\xff\xfd\x01";
  stalledCallerEndsTheRun("9600", std::string(16 << 10, 'Z'), flood, Buffers::kSmall);
}

// A connection the door dials (plain telnet over "tcp:") to a peer who stops
// reading: the write limit ends the run, and the close that follows does not
// wait the limit again for that peer.
TEST(DoorOverDialledLink, PeerWhoStopsReadingEndsTheRunOnce) {
  Door d;
  d.tree.write("art/BIG.ANS", std::string(200'000, 'Z'));
  LoopbackListener listener(4096);  // the peer's receive buffer, small as above
  const std::string desc = "tcp:127.0.0.1:" + std::to_string(listener.port);
  Process p = spawn(d.program, {"-S", desc, "--ws", " ", "../../art/BIG.ANS", "9600"}, d.node);
  const int peer = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  readUntil(peer, kNegotiation);
  // The limit and half as much again: a close that waited the limit again
  // takes twice the limit.
  Exit e = wait(p, 45s);
  close(peer);
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.code, 0);
  EXPECT_TRUE(e.stderrText.ends_with("display failed: i/o timeout\n")) << e.stderrText;
}

// Which of OpenSSL's libraries the running process pid has mapped: "", "libcrypto",
// "libcrypto libssl".
std::string opensslMapped(pid_t pid) {
  const std::string maps = readText("/proc/" + std::to_string(pid) + "/maps");
  std::string got;
  for (const char* lib : {"libcrypto", "libssl"}) {
    if (maps.find(std::string("/") + lib + ".so") == std::string::npos) continue;
    got += got.empty() ? lib : std::string(" ") + lib;
  }
  return got;
}

// OpenSSL is loaded only by a run that needs it: SHA-1 for a WebSocket handshake, TLS for
// wss. Each door is looked at while it waits on the test (for a key, or for the answer to
// what it sent), so what it has mapped by then does not depend on timing.
TEST(DoorStart, OpenSSLOnlyForWebSocketLinks) {
  enum class Link { kInherited, kConsole, kDialledTelnet, kWS, kWSS };
  struct Case {
    const char* name;
    Link link;
    const char* mapped;
  };
  const Case cases[] = {
      {"inherited socket", Link::kInherited, ""},
      {"console", Link::kConsole, ""},
      {"dialled telnet link", Link::kDialledTelnet, ""},
      {"ws://, whose handshake takes SHA-1", Link::kWS, "libcrypto"},
      {"wss://", Link::kWSS, "libcrypto libssl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door d;
    const std::string art = d.art.string();
    switch (c.link) {
      case Link::kInherited: {
        SocketPair sp;
        d.tree.write("bbs/node1/door32.sys", door32Text(2, std::to_string(sp.bbs), 1));
        Process p = spawn(d.program, {art, "0"}, d.node);
        readUntil(sp.caller, kPrompt);
        EXPECT_EQ(opensslMapped(p.pid), c.mapped);
        writeAll(sp.caller, "k");
        readUntil(sp.caller, kFarewell);
        EXPECT_EQ(wait(p).code, 0);
        break;
      }
      case Link::kConsole: {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        Process p = spawn(d.program, {"--local", art, "0"}, d.node, slave, slave);
        readUntil(master, "Hit any key");
        EXPECT_EQ(opensslMapped(p.pid), c.mapped);
        writeAll(master, "k");
        readUntil(master, "Returning to the BBS");
        EXPECT_EQ(wait(p).code, 0);
        close(master);
        close(slave);
        break;
      }
      case Link::kDialledTelnet:
      case Link::kWS:
      case Link::kWSS: {
        LoopbackListener listener;
        const std::string at = "127.0.0.1:" + std::to_string(listener.port);
        std::vector<std::string> args = {"-S", "tcp:" + at, "--ws", " "};
        if (c.link == Link::kWS) args = {"--ws", "ws://" + at + "/"};
        if (c.link == Link::kWSS) args = {"--ws", "wss://" + at + "/"};
        args.insert(args.end(), {art, "0"});
        Process p = spawn(d.program, args, d.node);
        const int peer = accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        if (c.link == Link::kDialledTelnet) {
          readUntil(peer, kPrompt);
          EXPECT_EQ(opensslMapped(p.pid), c.mapped);
          writeAll(peer, "k");
          readUntil(peer, kFarewell);
        } else {
          // The handshake request, or TLS's first record (a handshake record, 0x16 0x03):
          // the door now waits for the answer, which never comes.
          readUntil(peer, c.link == Link::kWS ? "\r\n\r\n" : "\x16\x03");
          EXPECT_EQ(opensslMapped(p.pid), c.mapped);
        }
        close(peer);
        Exit e = wait(p);
        EXPECT_EQ(e.code, c.link == Link::kDialledTelnet ? 0 : 1) << e.stderrText;
        break;
      }
    }
  }
}

// Art with no size to go by is read whole before the caller's connection is
// used, within 64 MiB and 30 s; past either it is refused as unreadable. A
// file under /proc, which reads as empty, is read to its end and played.
TEST(DoorOverSocket, ArtWithNoSizeToGoBy) {
  struct Case {
    const char* name;
    std::string art;  // "FIFO": a FIFO whose writer stays open and silent; "LONELY": one
                      // that no writer opens
    std::string error;
  };
  const Case cases[] = {
      {"device without end", "/dev/zero", "read /dev/zero: larger than 64 MiB"},
      {"FIFO whose writer stays open", "FIFO", "read ../../art/held.fifo: no end within 30 s"},
      {"FIFO with no writer", "LONELY", "read ../../art/lonely.fifo: no end within 30 s"},
      {"file under /proc", "/proc/version", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(c.art) && c.art != "FIFO" && c.art != "LONELY") continue;
    Door d;
    SocketPair sp;
    std::string art = c.art;
    int writer = -1;
    if (art == "LONELY") {
      art = "../../art/lonely.fifo";
      ASSERT_EQ(mkfifo((d.tree.root() / "art" / "lonely.fifo").c_str(), 0600), 0);
    }
    if (art == "FIFO") {
      art = "../../art/held.fifo";
      const fs::path fifo = d.tree.root() / "art" / "held.fifo";
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer, and no wait for a reader
      ASSERT_GE(writer, 0);
    }
    Process p = spawn(d.program, {"-H", std::to_string(sp.bbs), art, "0"}, d.node);
    if (c.error.empty()) {
      const std::string want = readText(c.art);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(callerPressesKey(sp.caller), kNegotiation + escapeIAC(want) + kPrompt + kFarewell);
    }
    Exit e = wait(p, 45s);
    if (writer >= 0) close(writer);
    EXPECT_FALSE(e.timedOut);
    if (c.error.empty()) {
      EXPECT_EQ(e.code, 0) << e.stderrText;
      continue;
    }
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.stderrText, "cannot read ANSI file: " + c.error + "\n");
    EXPECT_EQ(readFor(sp.caller, std::chrono::milliseconds(100)), "");  // not even the negotiation
  }
}

TEST(DoorRejections, MessagesCodesAndTheLog) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "ART" is replaced by the art path
    const char* drop;               // door32.sys in the working directory, or nullptr
    int code;
    std::string stderrStart;
    bool logWritten;
    std::string lastLogLine;
  };
  const std::string usage = "Usage: kromlet.exe [options] <ansi-file> <baud>\n";
  const Case cases[] = {
      {"no arguments", {}, nullptr, 2, "ANSI file path is required\n" + usage, false, ""},
      {"bad baud", {"ART", "fast"}, nullptr, 2, "invalid baud rate \"fast\"\n" + usage, false, ""},
      {"bad drop file", {"ART", "9600"}, "3\n5\n", 2, "", false, ""},
      {"missing art",
       {"missing.ans", "9600"},
       nullptr,
       1,
       "cannot read ANSI file: open missing.ans: No such file or directory\n",
       false,
       ""},
      {"art that is a directory",
       {"TREE/bbs", "9600"},
       nullptr,
       1,
       "cannot read ANSI file: read TREE/bbs: Is a directory\n",
       false,
       ""},
      {"missing drop file",
       {"-D", "TREE/bbs/node3/door32.sys", "ART", "9600"},
       nullptr,
       2,
       "DOOR32.SYS: open TREE/bbs/node3/door32.sys: No such file or directory\n" + usage,
       false,
       ""},
      {"drop file that is a directory",
       {"-D", "TREE/bbs", "ART", "9600"},
       nullptr,
       2,
       "DOOR32.SYS: read TREE/bbs: Is a directory\n" + usage,
       false,
       ""},
      {"descriptor that is not open",
       {"-H", "987", "ART", "9600"},
       nullptr,
       1,
       "cannot open session: FIONBIO: ",
       true,
       "attach_error=FIONBIO: Bad file descriptor"},
      {"WebSocket server refuses",
       {"--ws", "ws://127.0.0.1:1/door", "ART", "9600"},
       nullptr,
       1,
       "cannot open session: websocket tcp dial: dial tcp 127.0.0.1:1: connect: "
       "Connection refused\n",
       true,
       "attach_error=websocket tcp dial: dial tcp 127.0.0.1:1: connect: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door d;
    const std::string earlier = "time=earlier run\nexit=ok\n";
    d.tree.write("bbs/node1/kromlet.log", earlier);
    d.tree.write("doors/kromlet.log", earlier);
    fs::path drop;
    if (c.drop != nullptr) drop = d.tree.write("bbs/node1/door32.sys", c.drop);
    // "TREE" stands for the scratch tree's path.
    auto inTree = [&](std::string text) {
      for (std::size_t at = 0; (at = text.find("TREE", at)) != std::string::npos;)
        text.replace(at, 4, d.tree.root().string());
      return text;
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "ART" ? d.art.string() : inTree(a));
    Process p = spawn(d.program, args, d.node);
    Exit e = wait(p);
    EXPECT_EQ(e.code, c.code);
    std::string want = inTree(c.stderrStart);
    if (c.drop != nullptr) want = drop.string() + ": unknown comm type 3\n" + usage;
    EXPECT_TRUE(e.stderrText.starts_with(want)) << e.stderrText;
    if (c.code == 2) {
      EXPECT_TRUE(e.stderrText.ends_with("\n")) << e.stderrText;
    }
    if (!c.logWritten) {
      EXPECT_EQ(logOf(d.node), earlier);
      EXPECT_EQ(logOf(d.doors), earlier);
    } else {
      EXPECT_EQ(lines(logOf(d.node)).back(), c.lastLogLine);
      EXPECT_EQ(logOf(d.doors), logOf(d.node));
    }
  }
}

// --local, and runs that find no handle (none given, no drop file; a socket
// description that names none) and fall to the console: the description line
// says so.
TEST(DoorOnConsole, RawModeArtPromptKeyAndRestore) {
  // With --utf8 the console shows CP437 art as a caller's terminal draws it.
  const std::vector<std::string> ways[] = {
      {"--local"}, {}, {"-S", "tcp:127.0.0.1:1"}, {"--local", "--utf8"}};
  for (const std::vector<std::string>& way : ways) {
    SCOPED_TRACE(way.empty() ? "no handle" : way.back());
    Door d;
    const bool utf8 = !way.empty() && way.back() == "--utf8";
    d.tree.write("art/CON.ANS", withSauce(utf8 ? "console art \xdb" : "console art \xe2\x96\x88"));
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);

    // Output processing stays on, so the terminal turns each LF into CR LF.
    auto onlcr = [](std::string s) {
      for (std::size_t at = 0; (at = s.find('\n', at)) != std::string::npos; at += 2)
        s.insert(at, "\r");
      return s;
    };
    std::vector<std::string> args = way;
    args.insert(args.end(), {"../../art/CON.ANS", "9600"});
    Process p = spawn(d.program, args, d.node, slave, slave);
    std::string got = readUntil(master, onlcr(kPrompt));
    EXPECT_EQ(got, "console art \xe2\x96\x88" + onlcr(kPrompt));
    // One key without Enter ends the wait: the terminal is in raw mode.
    writeAll(master, "k");
    EXPECT_EQ(readUntil(master, onlcr(kFarewell)), onlcr(kFarewell));
    Exit e = wait(p);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.stderrText, "kromlet: local console (no SOCKET)\n");

    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    std::vector<std::string> log = lines(logOf(d.node));
    EXPECT_GE(log.size(), 2u);
    if (log.size() >= 2) {
      EXPECT_EQ(log[log.size() - 2], "attach=local-console");
      EXPECT_EQ(log.back(), "exit=ok");
    }
    close(master);
    close(slave);
  }
}

// A terminal slower than the baud (6000 bytes a second for 115200 baud's
// 11520) keeps playback behind its schedule, so that each look for a key
// has no time left: a space typed early still ends the art, most of which
// never comes.
TEST(DoorOnConsole, SpaceBarWhilePlaybackRunsBehind) {
  Door d;
  const std::size_t size = 150'000;  // 13 s at the baud, 25 s at the terminal's pace
  d.tree.write("art/LONG.ANS", std::string(size, 'A'));
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Process p = spawn(d.program, {"--local", "../../art/LONG.ANS", "115200"}, d.node, slave, slave);
  std::string got;
  bool typed = false;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (got.find("Hit any key") == std::string::npos && std::chrono::steady_clock::now() < end) {
    char buf[600];
    const ssize_t n = read(master, buf, sizeof buf);  // 600 bytes each 100 ms
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // By then the terminal's buffer (some 13 KB) has long been full.
    if (!typed && got.size() >= 30'000) {
      writeAll(master, " ");
      typed = true;
    }
    std::this_thread::sleep_for(100ms);
  }
  const std::size_t shown = std::count(got.begin(), got.end(), 'A');
  EXPECT_NE(got.find("Hit any key"), std::string::npos);
  EXPECT_LT(shown, size / 2) << "the space did not end the art";
  writeAll(master, "k");
  readUntil(master, "BBS...");
  Exit e = wait(p);
  EXPECT_EQ(e.code, 0);
  close(master);
  close(slave);
}

// SIGTERM, SIGINT or SIGHUP in raw mode: the terminal gets its modes back,
// then the signal ends the door as it would have, for all to see.
TEST(DoorOnConsole, EndingSignalsRestoreTheTerminal) {
  const std::vector<std::string> ways[] = {{"--local"}, {"-H", "0"}};
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (const std::vector<std::string>& way : ways) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " with " + way[0]);
      Door d;
      d.tree.write("art/SLOW.ANS", std::string(300, 'A'));  // 10 s at 300 baud
      int master = -1, slave = -1;
      ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
      termios before{};
      ASSERT_EQ(tcgetattr(slave, &before), 0);
      std::vector<std::string> args = way;
      args.push_back("../../art/SLOW.ANS");
      args.push_back("300");
      Process p = spawn(d.program, args, d.node, slave, slave);
      readUntil(master, "AA");
      termios raw{};
      ASSERT_EQ(tcgetattr(slave, &raw), 0);
      EXPECT_EQ(raw.c_lflag & ECHO, 0u);  // the door is in raw mode now
      kill(p.pid, sig);
      Exit e = wait(p);
      EXPECT_EQ(e.signal, sig);
      EXPECT_EQ(e.code, -1);
      termios after{};
      ASSERT_EQ(tcgetattr(slave, &after), 0);
      EXPECT_EQ(after.c_lflag, before.c_lflag);
      EXPECT_EQ(after.c_iflag, before.c_iflag);
      EXPECT_EQ(after.c_oflag, before.c_oflag);
      EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
      EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
      // No exit line: the run did not end on its own.
      EXPECT_EQ(lines(logOf(d.node)).back(), "attach=local-console");
      close(master);
      close(slave);
    }
  }
}

}  // namespace
}  // namespace kromlet::e2e
