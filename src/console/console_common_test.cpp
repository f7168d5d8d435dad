/*
 * Runs the portable console conversions and the wait calculation from tables, without a console.
 * The output tests feed one converter several writes and check what comes out; the input test
 * alternates add() with take() until nothing is ready. The data is split in many ways because both
 * converters carry state from call to call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"

namespace kromlet {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(ConsoleConn, WaitMillisecondsAreTruncated) {
  // One fixed now serves both sides of the subtraction, so the time the test takes does not enter
  // the result.
  const Deadline now = Clock::now();
  struct Case {
    Duration left;
    std::int64_t ms;
  };
  // Truncation goes toward zero from both sides: 1900 microseconds give 1, and -900 give 0 rather
  // than -1.
  const Case cases[] = {
      {microseconds(1900), 1},
      {microseconds(900), 0},
      {Duration::zero(), 0},
      {microseconds(-900), 0},
      {milliseconds(-5), -5},
      {milliseconds(50), 50},
      {milliseconds(180) + microseconds(999), 180},
  };
  for (const Case& c : cases) {
    std::optional<std::int64_t> ms = readWaitMillis(now + c.left, now);
    ASSERT_TRUE(ms.has_value());
    EXPECT_EQ(*ms, c.ms) << c.left.count() << " ns";
  }
  EXPECT_FALSE(readWaitMillis(Deadline{}, now).has_value());
}

TEST(ConsoleConn, AddressesAndClose) {
  ConsoleConn c;
  EXPECT_EQ(c.remoteAddr(), (Addr{"tcp", "local"}));
  EXPECT_EQ(c.localAddr(), (Addr{"tcp", "local"}));
  EXPECT_TRUE(c.close().ok());
  EXPECT_TRUE(c.setWriteDeadline(Clock::now()).ok());
}

// Each piece is one write; out holds the UTF-16 each one hands to the console.
TEST(ConsoleOutput, UTF8BecomesUTF16) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::u16string> out;
  };
  // A string rather than a character, so that + joins it with the literals around it.
  const std::u16string bad(1, u'\xFFFD');
  // An invalid sequence costs one U+FFFD per byte, as the decoder moves on by one byte after a
  // failure: E0 80 AF gives three. A valid start that is cut off adds nothing to its own write; a
  // later write brings the character or the replacements.
  const Case cases[] = {
      {"ascii", {"hello\r\n\x1b[0m"}, {u"hello\r\n\x1b[0m"}},
      {"two, three and four bytes", {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, {u"é€😀"}},
      {"empty write", {""}, {u""}},
      {"invalid bytes", {"a\x80z\xFF\xFE"}, {u"a" + bad + u"z" + bad + bad}},
      {"overlong slash", {"\xC0\xAF"}, {bad + bad}},
      {"overlong three bytes", {"\xE0\x80\xAF"}, {bad + bad + bad}},
      {"overlong four bytes", {"\xF0\x8F\xBF\xBF"}, {bad + bad + bad + bad}},
      {"surrogate in UTF-8", {"\xED\xA0\x80"}, {bad + bad + bad}},
      {"past U+10FFFF", {"\xF4\x90\x80\x80"}, {bad + bad + bad + bad}},
      {"no such lead byte", {"\xF5\x80"}, {bad + bad}},
      {"sequence broken off inside", {"\xE2\x82z"}, {bad + bad + u"z"}},
      {"cut, then not completed", {"\xE2\x82", "z"}, {u"", bad + bad + u"z"}},
      {"cut, then a new sequence", {"\xE2", "\xE2\x82\xAC"}, {u"", bad + u"€"}},
      {"cut over three writes", {"\xF0", "\x9F\x98", "\x80!"}, {u"", u"", u"😀!"}},
      // Starts that no byte can complete are shown at once, not kept.
      {"invalid start at the end", {"\xE0\x80", "z"}, {bad + bad, u"z"}},
      {"surrogate start at the end", {"\xED\xA0", "z"}, {bad + bad, u"z"}},
      {"too large start at the end", {"\xF4\x90", "z"}, {bad + bad, u"z"}},
      {"lone continuation at the end", {"a\x80", "z"}, {u"a" + bad, u"z"}},
  };
  for (const Case& c : cases) {
    // New for each case, as bytes kept in cut_ would run into the next one.
    ConsoleOutput conv;
    // The loop uses the piece index for out too, so unequal lengths must stop the test.
    ASSERT_EQ(c.pieces.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(conv.convert(asBytes(c.pieces[i])), c.out[i]) << c.name << ", write " << i;
    }
  }
}

// Whatever the cuts between writes, the console shows the same text.
TEST(ConsoleOutput, EveryCutIsCompletedByTheNextWrites) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  const std::u16string want = u"aé€😀z";
  // Equal cuts make the middle write empty, and cuts at 0 or 11 make an outer one empty; kept
  // bytes must survive that. With both cuts at 4, 0xE2 is kept through the empty write until 0x82
  // 0xAC arrive.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    for (std::size_t j = i; j <= text.size(); ++j) {
      ConsoleOutput conv;
      std::u16string got = conv.convert(asBytes(text.substr(0, i)));
      got += conv.convert(asBytes(text.substr(i, j - i)));
      got += conv.convert(asBytes(text.substr(j)));
      EXPECT_EQ(got, want) << "cut at " << i << " and " << j;
    }
  }
}

// Units from the console pass through add() piece by piece; after each piece,
// take() with a buffer of the given size runs until nothing is ready.
// "<EOF>" stands for the end-of-stream error.
TEST(ConsoleInput, UTF16BecomesUTF8) {
  struct Case {
    const char* name;
    std::vector<std::u16string> pieces;
    std::size_t bufSize;
    std::vector<std::string> takes;
  };
  const std::string bad = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape would take a following a or c as one more digit.
  // In "high surrogate, then a pair" the first piece yields no bytes; the second 0xD83D shows that
  // the first has no partner.
  const Case cases[] = {
      {"ascii", {u"abc"}, 64, {"abc"}},
      {"two, three and four bytes", {u"é€😀"}, 64, {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
      {"bytes beyond the buffer wait",
       {u"€a"},
       2,
       {"\xE2\x82",
        "\xAC"
        "a"}},
      {"one byte at a time", {u"é"}, 1, {"\xC3", "\xA9"}},
      {"pair cut between reads", {u"\xD83D", u"\xDE00"}, 64, {"\xF0\x9F\x98\x80"}},
      {"lone low surrogate", {u"a\xDE00z"}, 64, {"a" + bad + "z"}},
      {"high surrogate, then no low", {u"\xD83Dz"}, 64, {bad + "z"}},
      {"high surrogate, then a pair", {u"\xD83D", u"\xD83D\xDE00"}, 64, {bad + "\xF0\x9F\x98\x80"}},
      {"Ctrl-Z first",
       {u"\x1A"
        u"ab"},
       64,
       {"<EOF>", "ab"}},
      {"Ctrl-Z in the middle",
       {u"ab\x1A"
        u"cd"},
       64,
       {"ab", "<EOF>", "cd"}},
      {"Ctrl-Z alone", {u"\x1A"}, 64, {"<EOF>"}},
      {"Ctrl-Z last", {u"ab\x1A"}, 64, {"ab", "<EOF>"}},
      {"two Ctrl-Z", {u"\x1A\x1A"}, 64, {"<EOF>", "<EOF>"}},
      {"Ctrl-Z behind a full buffer", {u"abc\x1A"}, 2, {"ab", "c", "<EOF>"}},
  };
  for (const Case& c : cases) {
    ConsoleInput in;
    std::vector<std::string> takes;
    std::vector<std::uint8_t> buf(c.bufSize);
    for (const std::u16string& piece : c.pieces) {
      in.add(piece);
      // Each take() must remove at least one byte or this never ends, so bufSize has to be above
      // zero.
      while (in.ready()) {
        IoResult r = in.take(buf);
        // The input goes on after a Ctrl-Z: the error is recorded and the bytes behind it are
        // taken next.
        if (is(r.err, errEOF())) {
          EXPECT_EQ(r.n, 0u) << c.name;
          takes.push_back("<EOF>");
        } else {
          EXPECT_TRUE(r.err.ok()) << c.name << ": " << r.err.text();
          EXPECT_GT(r.n, 0u) << c.name;
          takes.emplace_back(reinterpret_cast<const char*>(buf.data()), r.n);
        }
      }
    }
    EXPECT_EQ(takes, c.takes) << c.name;
  }
}

}  // namespace
}  // namespace kromlet
