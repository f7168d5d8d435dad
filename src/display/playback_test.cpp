#include "display/playback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/scripted_stream_testing.h"
#include "display/art_pipe_testing.h"
#include "display/caller_session.h"

namespace kromlet {
namespace {

using testing::ScriptedStream;
using testing::StringReader;

// A 128-byte SAUCE record with the given version and comment count.
std::string sauce(int comments, const std::string& version = "00") {
  std::string r = "SAUCE" + version;
  r.resize(128, ' ');
  r[104] = static_cast<char>(comments);
  return r;
}

TEST(StripSAUCE, Table) {
  const std::string art = "\x1b[0mART\r\n";
  const std::string block2 = "COMNT" + std::string(128, 'c');  // 5 + 2 * 64
  struct Case {
    const char* name;
    std::string in;
    std::size_t want;  // length of the kept prefix
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"plain art", art, art.size()},
      {"final eof mark", art + "\x1a", art.size()},
      {"only the last of two eof marks", art + "\x1a\x1a", art.size() + 1},
      {"eof mark inside stays",
       "a\x1a"
       "b",
       3},
      {"record alone", sauce(0), 0},
      {"record after art and eof mark", art + "\x1a" + sauce(0), art.size()},
      {"comment block of two lines", art + block2 + sauce(2), art.size()},
      {"too short for the announced block", "xy" + sauce(2), 2},
      {"all record, announcing 255 lines", sauce(255), 0},
      {"other version not recognised", art + sauce(0, "01"), art.size() + 128},
      {"short file is never searched", "SAUCE00" + std::string(100, ' '), 107},
      {"record not at the end", sauce(0) + "x", 129},
  };
  for (const Case& c : cases) {
    std::string_view got = stripSAUCE(c.in);
    EXPECT_EQ(got.size(), c.want) << c.name;
    EXPECT_EQ(got.data(), c.in.data()) << c.name;  // a prefix, not a copy
  }
}

// A scratch directory of the test's own, removed at its end.
class TempDir {
 public:
  TempDir()
      : dir_(std::filesystem::temp_directory_path() /
             ("kromlet-playback-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

// Everything the file gives, in reads of `piece` bytes, and the error that
// ended it (the end-of-stream error at the content's end).
std::pair<std::string, Error> readAll(ANSIFile& art, std::size_t piece = 4096) {
  std::string got;
  std::string buf(piece, '\0');
  for (;;) {
    IoResult r = art.read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
    got.append(buf, 0, r.n);
    if (!r.err.ok()) return {got, r.err};
    if (r.n == 0) return {got, Error::message("a read brought nothing and no error")};
  }
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// What a telnet caller reads: each doubled 0xFF as one.
std::string unescaped(const std::string& sent) {
  std::string out;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    out.push_back(sent[i]);
    if (sent[i] == '\xff') ++i;
  }
  return out;
}

TEST(LoadANSI, ReadsAndStrips) {
  TempDir dir;
  std::string path = dir.path("LOGO.ANS");
  ASSERT_TRUE(writeFile(path, "ART\x1a" + sauce(0)).ok());
  auto [art, err] = loadANSI(path, "LOGO.ANS");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(art.size(), 3u);
  auto [data, end] = readAll(art);
  EXPECT_EQ(data, "ART");
  EXPECT_TRUE(is(end, errEOF())) << end.text();
}

// Errors name what failed and the file, as the sysop named it.
TEST(LoadANSI, ErrorsNameTheFile) {
  TempDir dir;
  auto missing = loadANSI(dir.path("missing.ans"), "ART\\MISSING.ANS");
  EXPECT_EQ(missing.err.text(), "open ART\\MISSING.ANS: " + errnoError(ENOENT).text());
  EXPECT_TRUE(is(missing.err, errnoError(ENOENT)));
  // A directory fails to open on some systems and to read on others.
  auto directory = loadANSI(dir.path(""), "ART");
  const std::string text = directory.err.text();
  EXPECT_TRUE(text.starts_with("open ART: ") || text.starts_with("read ART: ")) << text;
  EXPECT_EQ(directory.err.kind(), Error::Kind::kSystem) << text;
}

// The content's end is found from the file's tail alone: the same cut as
// stripSAUCE makes of the whole file, for files within the tail and far
// longer than it, read in pieces large and small.
TEST(LoadANSI, StreamsWhatStripSAUCEKeeps) {
  TempDir dir;
  const std::string comments255 = "COMNT" + std::string(64 * 255, 'c');
  const std::string endings[] = {
      "",
      "art",
      "art\x1a",
      "art\x1a\x1a",
      sauce(0),
      "art\x1a" + sauce(0),
      "art" + comments255 + sauce(255),
      "\x1a" + comments255 + sauce(255),
      "xy" + sauce(2),
      "art" + sauce(0, "01"),
  };
  const std::size_t leads[] = {0, 1, kSAUCETail, 200'000};
  for (std::size_t lead : leads) {
    for (const std::string& ending : endings) {
      SCOPED_TRACE("lead " + std::to_string(lead) + ", ending of " + std::to_string(ending.size()) +
                   " bytes");
      const std::string file = pattern(lead) + ending;
      const std::string_view want = stripSAUCE(file);
      ASSERT_TRUE(writeFile(dir.path("a.ans"), file).ok());
      for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}}) {
        auto [art, err] = loadANSI(dir.path("a.ans"), "a.ans");
        ASSERT_TRUE(err.ok()) << err.text();
        EXPECT_EQ(art.size(), want.size());
        auto [data, end] = readAll(art, piece);
        EXPECT_TRUE(is(end, errEOF())) << end.text();
        EXPECT_TRUE(data == want) << "got " << data.size() << " bytes of " << want.size();
      }
    }
  }
}

// A file that is not a regular one (a pipe here; /dev/fd/N and /proc files
// alike) has no size to go by: it is read to its end, then cut as any other.
TEST(LoadANSI, PipeIsReadWholeThenStripped) {
  TempDir dir;
  const std::string comments2 = "COMNT" + std::string(128, 'c');
  const std::string contents[] = {
      "",
      "art\x1a" + sauce(0),
      pattern(300'000) + comments2 + sauce(2),
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(std::to_string(content.size()) + " bytes");
    testing::ArtPipe pipe(dir.path(""), content);
    auto [art, err] = loadANSI(pipe.path(), "fifo.ans");
    ASSERT_TRUE(err.ok()) << err.text();
    const std::string_view want = stripSAUCE(content);
    EXPECT_EQ(art.size(), want.size());
    auto [data, end] = readAll(art, 1000);
    EXPECT_TRUE(is(end, errEOF())) << end.text();
    EXPECT_TRUE(data == want) << "got " << data.size() << " bytes of " << want.size();
  }
}

// The art is judged from all its content, whatever a block holds and
// whatever its SAUCE record holds, and is then read from its start again.
TEST(LoadANSI, JudgesTheWholeContentThenRewinds) {
  TempDir dir;
  std::string utf8Long;  // well past one 64 KiB block, a character cut at its end
  while (utf8Long.size() < 200'000) utf8Long += "\x1b[0m\xe2\x96\x88\xe2\x96\x93 ";
  std::string sauceHigh = sauce(1);
  sauceHigh[10] = '\xdb';  // in the title: not content
  struct Case {
    const char* name;
    std::string file;
    bool utf8;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"ASCII", "\x1b[0mHello\r\n", false},
      {"CP437", "\x1b[1;31m\xdb\xb2\xb1\xb0\r\n", false},
      {"UTF-8", "\x1b[1;31m█▓▒░\r\n", true},
      {"UTF-8 with a CP437 SAUCE title", "█▓▒░" + sauceHigh, true},
      {"UTF-8 with a CP437 comment block",
       "█\x1a" "COMNT" + std::string(64, '\xb0') + sauce(1), true},
      {"long UTF-8", utf8Long, true},
      {"long UTF-8, a CP437 byte at its end", utf8Long + "\xb0", false},
      {"CP437 at the start, UTF-8 after", "\xb0" + utf8Long, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view want = stripSAUCE(c.file);
    ASSERT_TRUE(writeFile(dir.path("a.ans"), c.file).ok());
    {
      auto [art, err] = loadANSI(dir.path("a.ans"), "a.ans");
      ASSERT_TRUE(err.ok()) << err.text();
      Result<bool> judged = art.judgeUTF8();
      ASSERT_TRUE(judged.err.ok()) << judged.err.text();
      EXPECT_EQ(judged.value, c.utf8);
      auto [data, end] = readAll(art, 1000);
      EXPECT_TRUE(is(end, errEOF())) << end.text();
      EXPECT_TRUE(data == want) << "got " << data.size() << " bytes of " << want.size();
    }
    // A file without a size to go by, read whole first.
    testing::ArtPipe pipe(dir.path(""), c.file);
    auto [art, err] = loadANSI(pipe.path(), "fifo.ans");
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(art.judgeUTF8().value, c.utf8);
    auto [data, end] = readAll(art, 1000);
    EXPECT_TRUE(data == want) << "got " << data.size() << " bytes of " << want.size();
  }
}

// A file cut before it is judged fails the judging as it would fail playback.
TEST(LoadANSI, JudgingAFileThatNoLongerReachesItsEnd) {
  TempDir dir;
  const std::string path = dir.path("a.ans");
  ASSERT_TRUE(writeFile(path, std::string(100'000, 'a')).ok());
  auto [art, err] = loadANSI(path, "a.ans");
  ASSERT_TRUE(err.ok()) << err.text();
  std::filesystem::resize_file(path, 70'000);
  EXPECT_EQ(art.judgeUTF8().err.text(), "ANSI file a.ans: it ends after 70000 of 100000 bytes");
}

// A file with no size to go by is read within bounds of size and time: past
// either it is refused, saying which.
TEST(LoadANSI, UnsizedFilesAreReadWithinBounds) {
  using std::chrono::milliseconds;
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool holdOpen;
    std::string want;  // the error, or "" for the content
  };
  const Case cases[] = {
      {"within both", pattern(3000), false, ""},
      {"exactly the size", pattern(4096), false, ""},
      {"one byte too many", pattern(4097), false, "larger than 4096 bytes"},
      {"writer that stays open", "abc", true, "no end within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ArtPipe pipe(dir.path(""), c.content, c.holdOpen);
    auto [f, openErr] = openForRead(pipe.path());
    ASSERT_TRUE(openErr.ok()) << openErr.text();
    auto [data, err] = readToEndWithin(f.get(), 4096, milliseconds(300));
    EXPECT_EQ(err.text(), c.want);
    if (c.want.empty()) {
      EXPECT_TRUE(data == c.content);
    }
  }

  // Devices that never end, and files under /proc that read as empty.
  if (!isNonDirectory("/dev/zero")) GTEST_SKIP() << "no /dev/zero here";
  auto zero = loadANSI("/dev/zero", "ZERO.ANS");
  EXPECT_EQ(zero.err.text(), "read ZERO.ANS: larger than 64 MiB");
  auto [version, versionErr] = readFile("/proc/version");
  ASSERT_TRUE(versionErr.ok()) << versionErr.text();
  ASSERT_FALSE(version.empty());
  auto [art, err] = loadANSI("/proc/version", "VERSION.ANS");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(art.size(), version.size());
  EXPECT_EQ(readAll(art).first, version);
}

// A file that changes while it plays: bytes it gains are never sent, and one
// that no longer reaches the content's end found at the start is an error,
// with nothing sent past what it still holds.
TEST(LoadANSI, FileThatChangesWhileItPlays) {
  TempDir dir;
  const std::string path = dir.path("a.ans");
  const std::string content = pattern(300'000);
  {
    ASSERT_TRUE(writeFile(path, content).ok());
    auto [art, err] = loadANSI(path, "a.ans");
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_TRUE(appendToExisting(path, "more").ok());
    auto [data, end] = readAll(art);
    EXPECT_TRUE(is(end, errEOF())) << end.text();
    EXPECT_TRUE(data == content);
  }
  for (std::uintmax_t cutTo : {std::uintmax_t{0}, std::uintmax_t{100'000}}) {
    SCOPED_TRACE("cut to " + std::to_string(cutTo));
    ASSERT_TRUE(writeFile(path, content).ok());
    auto [art, err] = loadANSI(path, "a.ans");
    ASSERT_TRUE(err.ok()) << err.text();
    std::filesystem::resize_file(path, cutTo);
    auto [data, end] = readAll(art);
    EXPECT_EQ(end.text(),
              "ANSI file a.ans: it ends after " + std::to_string(cutTo) + " of 300000 bytes");
    EXPECT_TRUE(data == content.substr(0, cutTo)) << data.size();
  }
  // Through the playback: the error ends it, after the bytes the file still had.
  for (std::int32_t baud : {0, 600'000}) {
    SCOPED_TRACE("baud " + std::to_string(baud));
    ASSERT_TRUE(writeFile(path, content).ok());
    auto [art, err] = loadANSI(path, "a.ans");
    ASSERT_TRUE(err.ok()) << err.text();
    std::filesystem::resize_file(path, 150'000);
    ScriptedStream stream;
    std::unique_ptr<Session> s = newSession(stream, false);
    stream.written.clear();
    Error played = playANSI(*s, art, baud);
    EXPECT_EQ(played.text(), "ANSI file a.ans: it ends after 150000 of 300000 bytes");
    const std::string sent = unescaped(stream.written);
    EXPECT_LE(sent.size(), 150'000u);
    EXPECT_TRUE(sent == content.substr(0, sent.size()));
  }
}

TEST(Pacing, WorkedValues) {
  struct Case {
    std::int32_t baud, cps, chunk;
    std::int64_t interval;
  };
  const Case cases[] = {
      {1, 1, 1, 1'000'000'000},
      {19, 1, 1, 1'000'000'000},
      {20, 2, 1, 500'000'000},
      {300, 30, 1, 33'333'333},
      {599, 59, 1, 16'949'152},
      {600, 60, 1, 16'666'666},
      {1200, 120, 2, 16'666'666},
      {2400, 240, 4, 16'666'666},
      {9600, 960, 16, 16'666'666},
      {38400, 3840, 64, 16'666'666},
      {2147483647, 214748364, 3579139, 16'666'664},
  };
  for (const Case& c : cases) {
    Pacing p = pacingFor(c.baud);
    EXPECT_EQ(p.cps, c.cps) << c.baud;
    EXPECT_EQ(p.chunk, c.chunk) << c.baud;
    EXPECT_EQ(p.intervalNs, c.interval) << c.baud;
  }
}

// A session over a scripted stream in console-free mode: no negotiation is
// recorded because the stream's writes are cleared after construction.
struct Fixture {
  ScriptedStream stream;
  std::unique_ptr<Session> s;
  explicit Fixture(TextOut text = TextOut::kAsIs) {
    stream.sleepOnSilence = true;
    s = newSession(stream, false, text);
    stream.writes.clear();
    stream.written.clear();
  }
};

// A baud rate whose chunk is 1000 bytes, one interval about 16.7 ms.
constexpr std::int32_t kFastBaud = 600'000;

TEST(PlayANSI, ChunksAndUnpacedWrites) {
  struct Case {
    const char* name;
    std::size_t size;
    std::int32_t baud;
    std::vector<std::size_t> writes;
  };
  const Case cases[] = {
      {"empty data writes nothing", 0, 9600, {}},
      {"baud 0 is one write", 5000, 0, {5000}},
      {"negative baud is one write", 5000, -5, {5000}},
      {"exactly one chunk", 1000, kFastBaud, {1000}},
      {"one byte more", 1001, kFastBaud, {1000, 1}},
      {"several chunks", 3500, kFastBaud, {1000, 1000, 1000, 500}},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string data(c.size, 'x');
    StringReader art(data);
    EXPECT_TRUE(playANSI(*f.s, art, c.baud).ok()) << c.name;
    std::vector<std::size_t> sizes;
    for (const std::string& w : f.stream.writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.writes) << c.name;
    EXPECT_EQ(f.stream.written, data) << c.name;
    if (c.writes.size() <= 1) {
      EXPECT_EQ(f.stream.reads, 0) << c.name << ": no poll";
    }
  }
}

// Chunks are cut from the art whatever pieces it comes in, and an unpaced
// art larger than a block goes out in blocks, all of it.
TEST(PlayANSI, ChunksWhateverTheArtsReads) {
  struct Case {
    const char* name;
    std::size_t size, piece;
    std::int32_t baud;
    std::vector<std::size_t> writes;  // empty: only the bytes are checked
  };
  const Case cases[] = {
      {"small pieces make whole chunks", 3500, 7, kFastBaud, {1000, 1000, 1000, 500}},
      {"one byte a read", 2001, 1, kFastBaud, {1000, 1000, 1}},
      {"pieces larger than a chunk", 2500, 1700, kFastBaud, {1000, 1000, 500}},
      {"unpaced, several blocks", 200'000, std::string::npos, 0, {}},
      {"unpaced, small pieces", 100'000, 333, 0, {}},
      {"chunks that straddle blocks", 70'000, std::string::npos, 2'000'000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string data = pattern(c.size);
    StringReader art(data, c.piece);
    EXPECT_TRUE(playANSI(*f.s, art, c.baud).ok());
    // The art's 0xFF bytes go out doubled, and a chunk counts the art's bytes.
    EXPECT_TRUE(unescaped(f.stream.written) == data)
        << f.stream.written.size() << " of " << data.size();
    std::vector<std::size_t> sizes;
    for (const std::string& w : f.stream.writes) sizes.push_back(unescaped(w).size());
    if (!c.writes.empty()) {
      EXPECT_EQ(sizes, c.writes);
    }
    const std::size_t chunk = c.baud > 0 ? static_cast<std::size_t>(pacingFor(c.baud).chunk) : 0;
    for (std::size_t i = 0; chunk > 0 && i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], chunk);
    // Nothing larger than a block (or a chunk) at a time.
    for (std::size_t n : sizes) EXPECT_LE(n, std::max<std::size_t>(64 * 1024, chunk));
  }
}

// For a UTF-8 terminal, a chunk still counts the art's bytes: CP437 art goes
// out as UTF-8 in as many writes, each of the chunk's characters.
TEST(PlayANSI, UTF8TerminalChunksCountTheArtsBytes) {
  Fixture f(TextOut::kCP437UTF8);
  std::string art(2500, '\xdb');
  StringReader reader(art);
  EXPECT_TRUE(playANSI(*f.s, reader, kFastBaud).ok());  // chunks of 1000 bytes
  std::vector<std::size_t> sizes;
  for (const std::string& w : f.stream.writes) sizes.push_back(w.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3000, 3000, 1500}));
  std::string want;
  for (int i = 0; i < 2500; ++i) want += "█";
  EXPECT_TRUE(f.stream.written == want);
}

// UTF-8 art for a UTF-8 terminal: a chunk that ends inside a character sends
// the character with the next chunk; a space after it leaves none half-sent
// before the prompt.
TEST(PlayANSI, SpaceLeavesNoCharacterHalfSent) {
  for (bool space : {false, true}) {
    SCOPED_TRACE(space ? "space after the first chunk" : "no space");
    Fixture f(TextOut::kUTF8);
    std::string art;
    for (int i = 0; i < 1000; ++i) art += "▓";  // 3 bytes: a chunk of 1000 cuts one
    f.stream.onCall = [&f, space] {
      if (space && f.stream.calls.back() == 'w' && f.stream.writes.size() == 1)
        f.stream.addRead(" ");
    };
    StringReader reader(art);
    EXPECT_TRUE(playANSI(*f.s, reader, kFastBaud).ok());
    f.s->print("\r\nprompt");
    std::vector<std::size_t> sizes;
    for (const std::string& w : f.stream.writes) sizes.push_back(w.size());
    if (space) {  // seen after the second chunk, whose last character is dropped
      EXPECT_EQ(sizes, (std::vector<std::size_t>{999, 999, 8}));
      EXPECT_EQ(f.stream.written, art.substr(0, 1998) + "\r\nprompt");
    } else {
      EXPECT_EQ(sizes, (std::vector<std::size_t>{999, 999, 1002, 8}));
      EXPECT_EQ(f.stream.written, art + "\r\nprompt");
    }
  }
}

TEST(PlayANSI, SpaceEndsPlaybackAndIsConsumed) {
  Fixture f;
  f.stream.addRead(" ");
  StringReader art(std::string(5000, 'x'));
  EXPECT_TRUE(playANSI(*f.s, art, kFastBaud).ok());
  EXPECT_EQ(f.stream.writes.size(), 1u);
  EXPECT_TRUE(f.s->queue().empty());
}

// A key other than space waits for the prompt and hides no later space:
// the space ends the playback at the next poll, the key stays queued.
// The caller's keys arrive after given writes, not at given reads: a poll
// reads what has arrived by then, so the outcome does not depend on how many
// reads a wait makes. Each gap between chunks is polled once, also when the
// chunk is already due (a write that takes longer than the interval, or a
// busy machine): the space bar works whatever the pace.
TEST(PlayANSI, OtherKeyWaitsForThePromptAndLaterSpaceEndsPlayback) {
  for (bool slowWrites : {false, true}) {
    for (bool space : {false, true}) {
      SCOPED_TRACE(std::string(space ? "then space" : "no space") +
                   (slowWrites ? ", writes slower than the pace" : ""));
      Fixture f;
      f.stream.addRead("q\r");
      f.stream.onCall = [&f, space, slowWrites] {
        const bool writing = f.stream.calls.back() == 'w';
        // The space comes while the second chunk is written.
        if (writing && space && f.stream.writes.size() == 1) f.stream.addRead(" ");
        if (writing && slowWrites) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      };
      std::string data(5000, 'x');
      StringReader art(data);
      EXPECT_TRUE(playANSI(*f.s, art, kFastBaud).ok());  // 1000 bytes every 16.7 ms
      EXPECT_EQ(f.stream.written, space ? data.substr(0, 2000) : data);
      EXPECT_EQ(f.s->queue(), (std::deque<std::uint8_t>{'q', '\r'}));
    }
  }
}

// The wait between two chunks is one poll, even when the stream's wait
// ends before the due time: the rest is slept, not polled away.
TEST(PlayANSI, OnePollBetweenTwoChunks) {
  Fixture f;
  f.stream.sleepOnSilence = false;  // each silent read gives up at once
  // One byte every 200 ms: a busy machine does not make a chunk overdue,
  // which rightly skips its poll.
  std::string data = "wxyz";
  StringReader art(data);
  EXPECT_TRUE(playANSI(*f.s, art, 50).ok());
  EXPECT_EQ(f.stream.writes.size(), 4u);
  EXPECT_EQ(f.stream.reads, 3);
  EXPECT_EQ(f.stream.written, data);
}

TEST(PlayANSI, FirstErrorEndsPlayback) {
  {
    Fixture f;  // a write fails
    f.stream.failWrite(1, Error::system(32, "broken pipe"));
    StringReader art(std::string(3000, 'x'));
    Error err = playANSI(*f.s, art, kFastBaud);
    EXPECT_EQ(err.code(), 32);
    EXPECT_EQ(f.stream.writes.size(), 2u);
  }
  {
    Fixture f;  // the caller hangs up while a chunk waits
    f.stream.addRead("", errEOF());
    StringReader art(std::string(3000, 'x'));
    Error err = playANSI(*f.s, art, kFastBaud);
    EXPECT_TRUE(is(err, errEOF()));
    EXPECT_EQ(f.stream.writes.size(), 1u);
  }
  {
    Fixture f;  // unpaced write error
    f.stream.failWrite(0, Error::system(104, "connection reset"));
    StringReader art("abc");
    EXPECT_EQ(playANSI(*f.s, art, 0).code(), 104);
  }
  for (std::int32_t baud : {0, kFastBaud}) {
    Fixture f;  // the caller took nothing for the write limit
    f.stream.failWrite(0, errDeadline(), 10);
    StringReader art(std::string(3000, 'x'));
    Error err = playANSI(*f.s, art, baud);
    EXPECT_TRUE(is(err, errDeadline())) << baud << ": " << err.text();
    EXPECT_EQ(f.stream.writes.size(), 1u) << baud;
  }
}

}  // namespace
}  // namespace kromlet
