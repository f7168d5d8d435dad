#include "base/strings.h"

#include <gtest/gtest.h>

namespace kromlet {
namespace {

TEST(TrimSpace, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  1234 ", "1234"},
      {"Test BBS", "Test BBS"},
      {"\xc2\xa0" "5\xe2\x80\x83", "5"},           // no-break space, em space
      {"\xe3\x80\x80x\xc2\x85", "x"},               // ideographic space, NEL
      {"\xa0" "5", "\xa0" "5"},                     // a lone byte is not a space
      {"\xe2\x80\x8b" "5", "\xe2\x80\x8b" "5"},     // zero-width space is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kromlet
