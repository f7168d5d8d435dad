#include "base/quote.h"

#include <gtest/gtest.h>

namespace kromlet {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"LOGO.ANS", R"("LOGO.ANS")"},
      {R"(C:\ELE\ANSI)", R"("C:\\ELE\\ANSI")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},              // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},        // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate half
      {"\xc2\x85", R"("\u0085")"},          // C1 control
      {"\xc2\xa0", R"("\u00a0")"},          // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},      // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},      // byte order mark (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
      {"caf\xc3\xa9 \xe2\x96\x88\xe2\x96\x91", "\"caf\xc3\xa9 \xe2\x96\x88\xe2\x96\x91\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is printable
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Quote, DecodeUTF8) {
  std::uint32_t cp;
  EXPECT_EQ(decodeUTF8("A", cp), 1u);
  EXPECT_EQ(cp, 'A');
  EXPECT_EQ(decodeUTF8("\xe2\x82\xac", cp), 3u);
  EXPECT_EQ(cp, 0x20ACu);
  EXPECT_EQ(decodeUTF8("\xf4\x90\x80\x80", cp), 1u);  // above U+10FFFF
  EXPECT_EQ(cp, 0xFFFDu);
}

}  // namespace
}  // namespace kromlet
