#include "display/playback.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/scripted_stream_testing.h"
#include "display/caller_session.h"

namespace kromlet {
namespace {

using testing::ScriptedStream;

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

TEST(LoadANSI, ReadsAndStrips) {
  auto dir = std::filesystem::temp_directory_path() / "kromlet-playback-test";
  std::filesystem::create_directories(dir);
  std::string path = (dir / "LOGO.ANS").string();
  ASSERT_TRUE(writeFile(path, "ART\x1a" + sauce(0)).ok());
  auto [data, err] = loadANSI(path);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(data, "ART");
  auto missing = loadANSI((dir / "missing.ans").string());
  EXPECT_FALSE(missing.err.ok());
  EXPECT_EQ(missing.err.kind(), Error::Kind::kSystem);
  std::filesystem::remove_all(dir);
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
  Fixture() {
    stream.sleepOnSilence = true;
    s = newSession(stream, nullptr, false);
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
    EXPECT_TRUE(playANSI(*f.s, data, c.baud).ok()) << c.name;
    std::vector<std::size_t> sizes;
    for (const std::string& w : f.stream.writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.writes) << c.name;
    EXPECT_EQ(f.stream.written, data) << c.name;
    if (c.writes.size() <= 1) {
      EXPECT_EQ(f.stream.reads, 0) << c.name << ": no poll";
    }
  }
}

TEST(PlayANSI, SpaceEndsPlaybackAndIsConsumed) {
  Fixture f;
  f.stream.addRead(" ");
  EXPECT_TRUE(playANSI(*f.s, std::string(5000, 'x'), kFastBaud).ok());
  EXPECT_EQ(f.stream.writes.size(), 1u);
  EXPECT_TRUE(f.s->queue().empty());
}

TEST(PlayANSI, OtherKeyWaitsForThePromptAndHidesLaterSpace) {
  Fixture f;
  f.stream.addRead("q ");
  std::string data(3000, 'x');
  EXPECT_TRUE(playANSI(*f.s, data, kFastBaud).ok());
  EXPECT_EQ(f.stream.written, data);
  EXPECT_EQ(f.stream.reads, 1);
  ASSERT_EQ(f.s->queue().size(), 2u);
  EXPECT_EQ(f.s->queue().front(), 'q');
}

TEST(PlayANSI, FirstErrorEndsPlayback) {
  {
    Fixture f;  // a write fails
    f.stream.failWrite(1, Error::system(32, "broken pipe"));
    Error err = playANSI(*f.s, std::string(3000, 'x'), kFastBaud);
    EXPECT_EQ(err.code(), 32);
    EXPECT_EQ(f.stream.writes.size(), 2u);
  }
  {
    Fixture f;  // the caller hangs up while a chunk waits
    f.stream.addRead("", errEOF());
    Error err = playANSI(*f.s, std::string(3000, 'x'), kFastBaud);
    EXPECT_TRUE(is(err, errEOF()));
    EXPECT_EQ(f.stream.writes.size(), 1u);
  }
  {
    Fixture f;  // unpaced write error
    f.stream.failWrite(0, Error::system(104, "connection reset"));
    EXPECT_EQ(playANSI(*f.s, "abc", 0).code(), 104);
  }
}

}  // namespace
}  // namespace kromlet
