/*
 * Checks the offset part of the text with fixed fields, then the shape of the real local time.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <regex>

namespace kromlet {
namespace {

TEST(RFC3339, Offsets) {
  struct Case {
    long offset;
    std::string want;
  };
  const Case cases[] = {
      {0, "2024-03-05T21:07:33Z"},
      {3600, "2024-03-05T21:07:33+01:00"},
      {-5 * 3600, "2024-03-05T21:07:33-05:00"},
      {5 * 3600 + 1800, "2024-03-05T21:07:33+05:30"},
      {-(9 * 3600 + 30 * 60), "2024-03-05T21:07:33-09:30"},
      {14 * 3600, "2024-03-05T21:07:33+14:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339(2024, 3, 5, 21, 7, 33, c.offset), c.want);
  // A year below 1000 is padded to four digits.
  EXPECT_EQ(rfc3339(999, 1, 2, 3, 4, 5, 0), "0999-01-02T03:04:05Z");
}

TEST(RFC3339, LocalNowHasTheShape) {
  std::string s = rfc3339Local(std::chrono::system_clock::now());
  // The clock and the machine's zone vary, so only the pattern can be checked, ending in Z or a
  // signed offset.
  EXPECT_TRUE(std::regex_match(
      s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << s;
}

}  // namespace
}  // namespace kromlet
