#include "app/display_sequence.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/scratch_dir_testing.h"
#include "base/scripted_stream_testing.h"
#include "console/console_testing.h"

namespace kromlet {
namespace {

using testing::OwnConsole;
using testing::ScratchDir;
using testing::ScriptedStream;
using testing::StringReader;

const std::string kNegotiation("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00", 15);
const std::string kPrompt = "\r\n\x1b[0m" + std::string(34, ' ') + "Hit any key\r\n";
const std::string kReset = "\x1b[?7h\x1b[0m\x1b[2J\x1b[H\x1b[?25h";
const std::string kFarewell = "  Returning to the BBS...\r\n";
const std::string kEarlierLog = "attach=ok\n";

// The art and its pace: one byte a second, so the first chunk is followed by
// polls for the space bar (the next chunk is a second away), and the caller's
// space ends the playback there. No poll waits: every read is scripted or
// fails at once.
const std::string kArt = std::string(1, '\xff') + "B";
constexpr std::int32_t kBaud = 10;

// What a stream call does in the display sequence; its failure leads to the
// outcome that the rules below give.
enum class Step {
  kIgnoredWrite,  // the negotiation, a telnet reply, the farewell
  kPromptWrite,   // the prompt
  kArtWrite,      // a chunk of the art
  kPlaybackRead,  // a poll for the space bar between two chunks
  kKeyRead,       // the wait for a key
  kKeyRestRead,   // the rest of an escape sequence, after ESC
};

struct Call {
  Step step;
  std::string bytes;  // what the write sends, or what the read brings
  // For a poll for the space bar: what is written after it times out (the
  // next chunk at its due time, then the prompt, whose wait takes the reads left).
  std::string afterTimeout = {};
};

bool isRead(Step s) {
  return s == Step::kPlaybackRead || s == Step::kKeyRead || s == Step::kKeyRestRead;
}

// The calls of a run that nothing fails, in order.
struct Path {
  const char* name;
  bool socket;  // the stream is the inherited socket; otherwise the local console
  std::vector<Call> calls;
};

const Path kSocketPath{"socket",
                       true,
                       {
                           {Step::kIgnoredWrite, kNegotiation},
                           {Step::kArtWrite, "\xff\xff"},          // doubled on the socket
                           {Step::kPlaybackRead, "\xff\xfd\x01",  // DO ECHO during playback
                            "B" + kPrompt + "\xff\xfb\x01" + kReset + kFarewell},
                           {Step::kIgnoredWrite, "\xff\xfb\x01"},  // answered with WILL ECHO
                           {Step::kPlaybackRead, " ", "B" + kPrompt + kReset + kFarewell},
                           {Step::kPromptWrite, kPrompt},
                           {Step::kKeyRead, "\x1b"},
                           {Step::kKeyRestRead, "[A"},
                           {Step::kIgnoredWrite, kReset},
                           {Step::kIgnoredWrite, kFarewell},
                       }};

const Path kConsolePath{"console",
                        false,
                        {
                            {Step::kArtWrite, "\xff"},
                            {Step::kPlaybackRead, " ", "B" + kPrompt + kReset + kFarewell},
                            {Step::kPromptWrite, kPrompt},
                            {Step::kKeyRead, "\x1b"},
                            {Step::kKeyRestRead, "[A"},
                            {Step::kIgnoredWrite, kReset},
                            {Step::kIgnoredWrite, kFarewell},
                        }};

enum class Outcome { kOk, kDisplayError, kWaitError };

// The injected failures; each rule below has one outcome per failure, in this order.
struct Failure {
  const char* name;
  Error err;
};
const Failure kFailures[] = {
    {"end of stream", errEOF()},
    {"deadline", errDeadline()},
    {"system error", Error::system(104, "connection reset by peer")},
};

struct Rule {
  Step step;
  Outcome outcome[3];
};
const Rule kRules[] = {
    // Write errors of the negotiation, replies and farewell are ignored.
    {Step::kIgnoredWrite, {Outcome::kOk, Outcome::kOk, Outcome::kOk}},
    // So are the prompt's, but for a caller who took nothing for 30 s: the wait ends.
    {Step::kPromptWrite, {Outcome::kOk, Outcome::kWaitError, Outcome::kOk}},
    {Step::kArtWrite, {Outcome::kDisplayError, Outcome::kDisplayError, Outcome::kDisplayError}},
    // A poll that times out is no key: the playback goes on.
    {Step::kPlaybackRead, {Outcome::kDisplayError, Outcome::kOk, Outcome::kDisplayError}},
    // The end of the stream at the prompt is the caller hanging up.
    {Step::kKeyRead, {Outcome::kOk, Outcome::kWaitError, Outcome::kWaitError}},
    // After ESC every failure is a lone Escape, which is a key.
    {Step::kKeyRestRead, {Outcome::kOk, Outcome::kOk, Outcome::kOk}},
};

Outcome outcomeOf(Step step, std::size_t failure) {
  for (const Rule& r : kRules) {
    if (r.step == step) return r.outcome[failure];
  }
  ADD_FAILURE() << "no rule for a step";
  return Outcome::kOk;
}

std::string exitLine(Outcome o) {
  switch (o) {
    case Outcome::kOk:
      return "exit=ok\n";
    case Outcome::kDisplayError:
      return "exit=display-error\n";
    case Outcome::kWaitError:
      return "exit=wait-error\n";
  }
  return "";
}

std::string report(Outcome o, const Error& err) {
  switch (o) {
    case Outcome::kOk:
      return "";
    case Outcome::kDisplayError:
      return "display failed: " + err.text() + "\n";
    case Outcome::kWaitError:
      return "session ended: " + err.text() + "\n";
  }
  return "";
}

// The bytes that calls [from, to) write.
std::string writesOf(const std::vector<Call>& calls, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!isRead(calls[i].step)) out += calls[i].bytes;
  }
  return out;
}
// The letters 'r' and 'w' of the kinds of the first `to` calls.
std::string kindsOf(const std::vector<Call>& calls, std::size_t to) {
  std::string out;
  for (std::size_t i = 0; i < to; ++i) out += isRead(calls[i].step) ? 'r' : 'w';
  return out;
}

// Standard error (its descriptor, 2), sent to the file at path until text() reads it back.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path)
      : file_(std::fopen(path.c_str(), "w+b")), saved_(dup(2)) {
    std::fflush(stderr);
    if (file_ != nullptr) dup2(fileno(file_), 2);
  }
  ~CapturedStderr() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::string text() {
    restore();
    if (file_ == nullptr) return "(standard error not captured)";
    std::rewind(file_);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_;
};

// Runs the display sequence failing at call 1, 2, 3, ... with each failure
// until a run makes no call that fails. console is the console that the
// console path switches to raw mode, or none for the socket path.
// One run of the display sequence with call n failing with failure f; true
// when the sweep is over (no call failed). The art's second chunk is due 1 s
// after the first: a run on a machine that stalled longer skips the poll
// between them, and is made again.
bool failAt(const Path& path, const OwnConsole* console, const ScratchDir& dir,
            const ProcessContext& ctx, const Config& cfg, std::size_t f, std::size_t n) {
  const Failure& failure = kFailures[f];
  const std::size_t count = path.calls.size();
  for (int attempt = 1;; ++attempt) {
    dir.write("node1/kromlet.log", kEarlierLog);
    ScriptedStream s;
    for (const Call& c : path.calls) {
      if (isRead(c.step)) s.addRead(c.bytes);
    }
    s.failCall(static_cast<int>(n), failure.err);
    const std::string modesBefore = console != nullptr ? console->modes() : "";
    std::vector<std::string> modesDuring;
    if (console != nullptr) s.onCall = [&] { modesDuring.push_back(console->modes()); };

    int code = -1;
    std::string reported;
    {
      CapturedStderr err(dir.path("stderr.txt"));
      StringReader art(kArt);
      code = displaySequence(ctx, cfg, art, s, !path.socket);
      reported = err.text();
    }
    const std::size_t seen = std::min({n, s.calls.size(), count});
    if (s.calls.substr(0, seen) != kindsOf(path.calls, seen) && attempt < 3) continue;

    EXPECT_EQ(code, 0);
    EXPECT_EQ(s.closes, 0);  // the stream is borrowed, never closed
    if (console != nullptr) {
      EXPECT_EQ(console->modes(), modesBefore) << "console not restored";
      for (const std::string& m : modesDuring) EXPECT_NE(m, modesBefore) << "console not raw";
    }
    if (!s.callFailed) {
      // The whole run: the sweep is over.
      EXPECT_EQ(n, count + 1) << "calls: " << s.calls;
      EXPECT_EQ(s.calls, kindsOf(path.calls, count));
      EXPECT_EQ(s.written, writesOf(path.calls, 0, count));
      EXPECT_EQ(dir.read("node1/kromlet.log"), kEarlierLog + "exit=ok\n");
      EXPECT_EQ(reported, "");
      return true;
    }
    if (n > count) {
      ADD_FAILURE() << "more calls than a run that nothing fails makes: " << s.calls;
      return true;
    }
    // Up to the failure the run went as one that nothing fails.
    EXPECT_EQ(s.calls.substr(0, n), kindsOf(path.calls, n));
    const Outcome o = outcomeOf(path.calls[n - 1].step, f);
    EXPECT_EQ(dir.read("node1/kromlet.log"), kEarlierLog + exitLine(o));
    EXPECT_EQ(reported, report(o, failure.err));
    // After a failed playback only the farewell follows; otherwise the run
    // goes on as scripted (a failed wait for a key leaves only the farewell).
    const Call& failed = path.calls[n - 1];
    std::string after = o == Outcome::kDisplayError ? kReset + kFarewell
                        : is(failure.err, errDeadline()) && failed.step == Step::kPlaybackRead
                            ? failed.afterTimeout
                            : writesOf(path.calls, n, count);
    EXPECT_EQ(s.written, writesOf(path.calls, 0, n - 1) + after);
    return false;
  }
}

// Runs the display sequence failing at call 1, 2, 3, ... with each failure
// until a run makes no call that fails. console is the console that the
// console path switches to raw mode, or none for the socket path.
void sweep(const Path& path, const OwnConsole* console) {
  ScratchDir dir;
  const ProcessContext ctx = dir.context("node1", std::nullopt);
  Config cfg;
  cfg.baud = kBaud;
  for (std::size_t f = 0; f < std::size(kFailures); ++f) {
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(path.name) + " path, " + kFailures[f].name + " at call " +
                   std::to_string(n));
      if (failAt(path, console, dir, ctx, cfg, f, n)) break;
    }
  }
}

// The art is read as the playback goes: a read of it that fails (a file cut
// while it plays, a disk error) at any point ends the display as a failed
// playback, after the chunks read before it.
TEST(DisplaySweep, ArtReadFailures) {
  ScratchDir dir;
  const ProcessContext ctx = dir.context("node1", std::nullopt);
  Config cfg;
  cfg.baud = 600'000;  // chunks of 1000 bytes
  const std::string chunk(1000, 'a');
  const Error failures[] = {
      Error::message("ANSI file LOGO.ANS: it ends after 1000 of 3000 bytes"),
      Error::system(5, "input/output error"),
  };
  // Three reads of a chunk each, then the one that finds the end.
  for (int n = 1; n <= 4; ++n) {
    for (const Error& failure : failures) {
      SCOPED_TRACE("art read " + std::to_string(n) + " fails with " + failure.text());
      dir.write("node1/kromlet.log", kEarlierLog);
      ScriptedStream art;
      for (int i = 0; i < 3; ++i) art.addRead(chunk);
      art.failCall(n, failure);
      ScriptedStream s;
      int code = -1;
      std::string reported;
      {
        CapturedStderr err(dir.path("stderr.txt"));
        code = displaySequence(ctx, cfg, art, s, false);
        reported = err.text();
      }
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(art.callFailed);
      EXPECT_EQ(reported, "display failed: " + failure.text() + "\n");
      EXPECT_EQ(dir.read("node1/kromlet.log"), kEarlierLog + "exit=display-error\n");
      std::string want = kNegotiation;
      for (int i = 1; i < n; ++i) want += chunk;
      EXPECT_EQ(s.written, want + kReset + kFarewell);
    }
  }
}

TEST(DisplaySweep, SocketPath) { sweep(kSocketPath, nullptr); }

// The console path switches the console to raw mode for the session and back
// at its end, whatever failed.
TEST(DisplaySweep, ConsolePath) {
  OwnConsole console;
  if (!console.unavailable().empty()) GTEST_SKIP() << console.unavailable();
  sweep(kConsolePath, &console);
}

}  // namespace
}  // namespace kromlet
