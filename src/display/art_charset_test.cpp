/*
 * Checks the shaper's two converting modes, its pass-through mode and the UTF-8 judge. Most tests
 * are tables whose inputs are lists of writes, because the state kept between writes is what
 * breaks most easily. shapeEach sends such a list through one shaper and keeps each write's output
 * apart; joined is for tests where only the whole stream matters. Tests for unchanged data compare
 * pointers instead of contents, to show that no copy was made.
 */
#include "display/art_charset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kromlet {
namespace {

// 0x7F, then 0x80 to 0xFF as the PC draws them.
const std::string kDrawn =
    "⌂"
    "ÇüéâäàåçêëèïîìÄÅ"
    "ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
    "áíóúñÑªº¿⌐¬½¼¡«»"
    "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    "└┴┬├─┼╞╟╚╔╩╦╠═╬╧"
    "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    "αßΓπΣσµτΦΘΩδ∞φε∩"
    "≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0";

// Both ends are included. The counter is an int because an eight-bit one would wrap after 0xFF and
// never end the loop.
std::string bytesFrom(int from, int to) {
  std::string s;
  for (int b = from; b <= to; ++b) s.push_back(static_cast<char>(b));
  return s;
}

// The pieces, each shaped in turn, joined; and each piece's output.
std::vector<std::string> shapeEach(TextShaper& shaper, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  // One storage serves all the pieces, as it would in a session, so each output is copied into a
  // string before the next call can overwrite it.
  std::vector<std::uint8_t> storage;
  for (const std::string& p : pieces) out.emplace_back(asText(shaper.shape(asBytes(p), storage)));
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const std::string& p : pieces) s += p;
  return s;
}

TEST(CP437ToUTF8, EveryDrawnByte) {
  TextShaper shaper(TextOut::kCP437UTF8);
  EXPECT_EQ(joined(shapeEach(shaper, {bytesFrom(0x7F, 0xFF)})), kDrawn);
  // One byte at a time: each is a whole character.
  TextShaper oneByOne(TextOut::kCP437UTF8);
  // Each piece has to come out whole at once, since this mode holds no bytes back between writes.
  std::vector<std::string> pieces;
  for (int b = 0x7F; b <= 0xFF; ++b) pieces.push_back(bytesFrom(b, b));
  EXPECT_EQ(joined(shapeEach(oneByOne, pieces)), kDrawn);
}

TEST(CP437ToUTF8, ControlsAndSequencesStay) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::string want;
  };
  // A DEL at the end of a case is the probe: it comes out as the house only if the sequence before
  // it has ended, and stays 0x7F while one is open. Some literals are split, as in "\x7f" "A",
  // because a hex escape takes in every hex digit that follows it.
  const Case cases[] = {
      {"every control and ASCII", {bytesFrom(0x00, 0x1A) + bytesFrom(0x1C, 0x7E)},
       bytesFrom(0x00, 0x1A) + bytesFrom(0x1C, 0x7E)},
      {"SGR around blocks", {"\x1b[1;31m\xdb\xdb\x1b[0m"}, "\x1b[1;31m██\x1b[0m"},
      {"a sequence cut between writes", {"\x1b", "[1;3", "1m\xb0"}, "\x1b[1;31m░"},
      {"DEL inside a sequence stays", {"\x1b[1\x7f;2m\x7f"}, "\x1b[1\x7f;2m⌂"},
      {"DEL after ESC stays", {"\x1b", "\x7f", "c\x7f"}, "\x1b\x7f" "c⌂"},
      {"controls inside a sequence leave it open", {"\x1b[1\r\n\x7fm\x7f"}, "\x1b[1\r\n\x7fm⌂"},
      {"CAN ends a sequence", {"\x1b[1\x18\x7f"}, "\x1b[1\x18⌂"},
      {"SUB ends a sequence", {"\x1b[\x1a\x7f"}, "\x1b[\x1a⌂"},
      {"a high byte ends a sequence and is drawn", {"\x1b[1\xb1\x7f"}, "\x1b[1▒⌂"},
      {"ESC ESC restarts", {"\x1b\x1b[\x7f" "A\x7f"}, "\x1b\x1b[\x7f" "A⌂"},
      {"two-byte escape", {"\x1b(B\x7f"}, "\x1b(B⌂"},
      {"ESC final byte", {"\x1b" "7\x7f"}, "\x1b" "7⌂"},
      {"empty write", {""}, ""},
  };
  for (const Case& c : cases) {
    // A new shaper for each case, so that a sequence one case leaves open cannot reach the next.
    TextShaper shaper(TextOut::kCP437UTF8);
    EXPECT_EQ(joined(shapeEach(shaper, c.in)), c.want) << c.name;
  }
}

TEST(CP437ToUTF8, UnchangedDataIsNotCopied) {
  TextShaper shaper(TextOut::kCP437UTF8);
  std::vector<std::uint8_t> storage;
  const std::string text = "\x1b[0mplain\r\n";
  // The same address means the view is the caller's own data. The text has an escape sequence but
  // no byte from 0x7F up, so the copy never starts.
  EXPECT_EQ(shaper.shape(asBytes(text), storage).data(), asBytes(text).data());
  EXPECT_TRUE(storage.empty());
}

TEST(TextShaper, AsIsChangesNothing) {
  TextShaper shaper(TextOut::kAsIs);
  // Includes ESC, DEL and the high bytes, which the other modes treat specially.
  const std::string all = bytesFrom(0x00, 0xFF);
  std::vector<std::uint8_t> storage;
  EXPECT_EQ(shaper.shape(asBytes(all), storage).data(), asBytes(all).data());
}

// UTF-8 art: what each write sends. A character cut by a write goes out with
// the write that completes it; one that the next write does not continue
// (the prompt after the space bar) is dropped.
TEST(KeepUTF8Whole, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> in, want;
  };
  // want has one entry for each write, and an empty string marks a write whose bytes were all held
  // back.
  const Case cases[] = {
      {"whole characters", {"a█b", "é"}, {"a█b", "é"}},
      {"cut after the lead byte", {"a\xe2", "\x96\x88" "b"}, {"a", "█b"}},
      {"cut before the last byte", {"a\xe2\x96", "\x88"}, {"a", "█"}},
      {"a byte a write", {"\xe2", "\x96", "\x88", "x"}, {"", "", "█", "x"}},
      {"four bytes, cut twice", {"\xf0\x9f", "\x98", "\x80!"}, {"", "", "😀!"}},
      {"two-byte character cut", {"\xc3", "\xa9"}, {"", "é"}},
      {"the prompt after a cut", {"ab\xe2\x96", "\r\n\x1b[0m"}, {"ab", "\r\n\x1b[0m"}},
      {"a lead byte after a cut", {"\xe2", "\xc3\xa9"}, {"", "é"}},
      {"a cut character, then another", {"\xe2\x96\x88\xe2", "\x96\x92\xe2\x96", "\x93"},
       {"█", "▒", "▓"}},
      {"empty writes keep what is held", {"\xe2", "", "\x96\x88"}, {"", "", "█"}},
  };
  for (const Case& c : cases) {
    TextShaper shaper(TextOut::kUTF8);
    // The lists are compared unjoined: joined, a character sent in two parts would look the same
    // as one held and sent whole.
    EXPECT_EQ(shapeEach(shaper, c.in), c.want) << c.name;
  }
}

TEST(KeepUTF8Whole, WholeDataIsNotCopied) {
  TextShaper shaper(TextOut::kUTF8);
  std::vector<std::uint8_t> storage;
  // The last byte is ASCII and nothing was held before, so the view covers all of data and storage
  // is not needed.
  const std::string text = "a█b";
  EXPECT_EQ(shaper.shape(asBytes(text), storage).data(), asBytes(text).data());
}

TEST(UTF8Judge, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    bool utf8;
  };
  // Several cases sit on either side of a limit: after 0xED the second byte 0x9F passes and 0xA0
  // fails, after 0xF4 0x8F passes and 0x90 fails. The case cut off at the end has a complete block
  // first, so only the bytes still owed make it false.
  const Case cases[] = {
      {"nothing", "", false},
      {"ASCII only", "\x1b[0mHello\r\n", false},
      {"blocks and shades", "\x1b[1;31m█▓▒░\r\n", true},
      {"four-byte character", "😀", true},
      {"CP437 blocks", "\xdb\xb2\xb1\xb0", false},
      {"CP437 pair that looks like UTF-8, then not", "\xc9\xcd\xbb", false},
      {"lone continuation byte", "a\x80", false},
      {"overlong two bytes", "\xc0\x80", false},
      {"overlong three bytes", "\xe0\x80\x80", false},
      {"overlong four bytes", "\xf0\x80\x80\x80", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"last before the surrogates", "\xed\x9f\xbf", true},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"0xFF", "\xc3\xa9\xff", false},
      {"cut off at the end", "█\xe2\x96", false},
      {"lead byte followed by ASCII", "\xe2" "a", false},
  };
  for (const Case& c : cases) {
    // Whole, and a byte at a time: the verdict does not depend on the pieces.
    UTF8Judge whole;
    whole.feed(asBytes(c.bytes));
    EXPECT_EQ(whole.isUTF8(), c.utf8) << c.name;
    UTF8Judge bytewise;
    // need_ and the range for the next byte must survive between calls here. The temporary string
    // lives until feed returns, which is as long as its view is used.
    for (char ch : c.bytes) bytewise.feed(asBytes(std::string(1, ch)));
    EXPECT_EQ(bytewise.isUTF8(), c.utf8) << c.name << " byte by byte";
  }
}

TEST(UTF8Judge, RuledOutAtTheFirstBadByte) {
  UTF8Judge judge;
  judge.feed(asBytes("█ and more"));
  EXPECT_FALSE(judge.ruledOut());
  // 0xDB lies in 0xC2 to 0xDF, so it asks for one continuation byte. The second 0xDB is outside
  // 0x80 to 0xBF and settles it.
  judge.feed(asBytes("\xdb"));
  EXPECT_FALSE(judge.ruledOut());  // a lead byte: the next piece decides
  judge.feed(asBytes("\xdb"));
  EXPECT_TRUE(judge.ruledOut());
  // Valid characters fed afterwards cannot undo the verdict, since feed returns at once when
  // invalid_ is set.
  judge.feed(asBytes("█"));
  EXPECT_FALSE(judge.isUTF8());
}

}  // namespace
}  // namespace kromlet
