/*
 * Checks that the parser's events depend on the bytes alone, not on how they are split between
 * feed calls, and that escaping copies only when it must. The parser cases form a table of inputs
 * and wanted events; each input goes through a fresh parser in three pieces, once for every pair
 * of cut points.
 */
#include "display/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kromlet {
namespace {

using Kind = TelnetEvent::Kind;

TelnetEvent data(std::uint8_t b) { return {Kind::kData, b, 0}; }
TelnetEvent command(std::uint8_t c, std::uint8_t option = 0) { return {Kind::kCommand, c, option}; }
const TelnetEvent kSubEnd{Kind::kSubnegotiationEnd, kSE, 0};

// Needs cut1 <= cut2 <= in.size(): otherwise the middle length wraps around or substr throws.
// Parser state crosses the two cuts but never reaches the next call.
std::vector<TelnetEvent> parseSplit(const std::string& in, std::size_t cut1, std::size_t cut2) {
  TelnetParser p;
  std::vector<TelnetEvent> out;
  p.feed(asBytes(in.substr(0, cut1)), out);
  p.feed(asBytes(in.substr(cut1, cut2 - cut1)), out);
  p.feed(asBytes(in.substr(cut2)), out);
  return out;
}

TEST(TelnetParser, EventsAreTheSameHoweverTheInputIsCut) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<TelnetEvent> want;
  };
  // A \x escape takes every hex digit after it, so "\xff" and "b" must stay separate literals. A
  // \x00 would end the input early, as the strings are built from plain literals.
  const Case cases[] = {
      {"plain data", "ab", {data('a'), data('b')}},
      {"escaped 0xFF",
       "a\xff\xff"
       "b",
       {data('a'), data(0xFF), data('b')}},
      {"negotiation",
       "\xff\xfd\x01\xff\xfb\x03\xff\xfc\x18\xff\xfe\x1f",
       {command(kDo, 1), command(kWill, 3), command(kWont, 0x18), command(kDont, 0x1f)}},
      {"option 0xFF", "\xff\xfb\xffx", {command(kWill, 0xFF), data('x')}},
      {"two-byte commands",
       "\xff\xf1"
       "a\xff\xf0",
       {command(0xf1), data('a'), command(kSE)}},
      {"subnegotiation dropped",
       "a\xff\xfa\x18\x01"
       "b\xff\xf0"
       "c",
       {data('a'), kSubEnd, data('c')}},
      // A doubled IAC is data: the SE after it is data too, and a space
      // before the real end stays inside.
      {"IAC IAC SE inside a subnegotiation",
       "\xff\xfa\x18\xff\xff\xf0 \xff\xf0"
       "x",
       {kSubEnd, data('x')}},
      {"three IACs, then SE",
       "\xff\xfa\x18\xff\xff\xff\xf0"
       "x",
       {kSubEnd, data('x')}},
      {"other IACs inside a subnegotiation",
       "x\xff\xfa\xff\x01y\xff\xf0"
       "z",
       {data('x'), kSubEnd, data('z')}},
      {"unfinished command waits", "a\xff", {data('a')}},
      {"unfinished negotiation waits", "\xff\xfd", {}},
      {"unfinished subnegotiation waits",
       "\xff\xfa\x18"
       "abc",
       {}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i <= c.in.size(); ++i) {
      // j starts at i, so pieces may be empty: for "ab" the pairs run from (0,0), where the last
      // feed gets everything, to (2,2), where the first does.
      for (std::size_t j = i; j <= c.in.size(); ++j) {
        EXPECT_EQ(parseSplit(c.in, i, j), c.want) << c.name << " cut at " << i << " and " << j;
      }
    }
  }
}

TEST(EscapeTelnet, DoublesIACAndCopiesOnlyWhenNeeded) {
  const std::string plain = "no iac here";
  std::vector<std::uint8_t> storage;
  ByteView in = asBytes(plain);
  ByteView out = escapeTelnet(in, storage);
  // Equal pointers, not just equal bytes, show that nothing was copied.
  EXPECT_EQ(out.data(), in.data());
  EXPECT_EQ(out.size(), in.size());
  EXPECT_TRUE(storage.empty());

  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xff", "\xff\xff"},
      {"\x01\xff\x02\xff", "\x01\xff\xff\x02\xff\xff"},
      {"\xff\xff\xff", std::string(6, '\xff')},
  };
  // The cases share storage, so bytes left by one would show in the next result.
  for (const Case& c : cases) {
    ByteView e = escapeTelnet(asBytes(c.in), storage);
    EXPECT_EQ(std::string(asText(e)), c.out);
  }
}

}  // namespace
}  // namespace kromlet
