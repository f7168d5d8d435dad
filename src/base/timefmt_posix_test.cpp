#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/timefmt.h"

namespace kromlet {
namespace {

// The offset comes from the local time zone, including half hours and DST.
TEST(RFC3339, LocalOffsetFromTimeZone) {
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", "2024-03-05T20:07:33Z"},
      {"CET-1", "2024-03-05T21:07:33+01:00"},
      {"IST-5:30", "2024-03-06T01:37:33+05:30"},
      {"EST5", "2024-03-05T15:07:33-05:00"},
  };
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  auto t = std::chrono::system_clock::from_time_t(1709669253);  // 2024-03-05T20:07:33Z
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(rfc3339Local(t), c.want) << c.tz;
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kromlet
