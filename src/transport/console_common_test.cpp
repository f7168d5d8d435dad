/*
 * Checks how a deadline becomes a wait, that an expired deadline stops a read before input
 * matters, and that the addresses and Close give fixed results. The reads use whatever standard
 * input the test run has, so they depend on the deadline being tested first.
 */
#include "transport/console.h"

#include <gtest/gtest.h>

namespace kromlet {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(ConsoleConn, WaitMillisecondsAreTruncated) {
  const Deadline now = Clock::now();
  struct Case {
    Duration left;
    std::int64_t ms;
  };
  // Both signs round toward zero: 1900 us gives 1 and -900 us gives 0, where rounding down would
  // give -1.
  const Case cases[] = {
      {microseconds(1900), 1},     {microseconds(900), 0},  {Duration::zero(), 0},
      {microseconds(-900), 0},     {milliseconds(-5), -5},  {milliseconds(50), 50},
      {milliseconds(180) + microseconds(999), 180},
  };
  for (const Case& c : cases) {
    std::optional<std::int64_t> ms = readWaitMillis(now + c.left, now);
    ASSERT_TRUE(ms.has_value());
    EXPECT_EQ(*ms, c.ms) << c.left.count() << " ns";
  }
  EXPECT_FALSE(readWaitMillis(Deadline{}, now).has_value());
}

// A deadline less than a millisecond ahead, or passed, fails at once without
// touching standard input.
TEST(ConsoleConn, ReadPastDeadlineFailsAtOnce) {
  consoleConn c;
  std::uint8_t buf[8];
  for (Deadline d : {Clock::now() - milliseconds(1), Clock::now() + microseconds(900)}) {
    EXPECT_TRUE(c.SetReadDeadline(d).ok());
    IoResult r = c.Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.kind(), Error::Kind::kDeadline);
  }
  // SetDeadline sets the read deadline too.
  EXPECT_TRUE(c.SetReadDeadline(Deadline{}).ok());
  // The read deadline was cleared just above, so the failure below can only come from SetDeadline.
  EXPECT_TRUE(c.SetDeadline(Clock::now() - milliseconds(1)).ok());
  EXPECT_EQ(c.Read(buf).err.kind(), Error::Kind::kDeadline);
}

TEST(ConsoleConn, AddressesAndClose) {
  consoleConn c;
  EXPECT_EQ(c.RemoteAddr(), (Addr{"tcp", "local"}));
  EXPECT_EQ(c.LocalAddr(), (Addr{"tcp", "local"}));
  EXPECT_TRUE(c.Close().ok());
  EXPECT_TRUE(c.SetWriteDeadline(Clock::now()).ok());
}

}  // namespace
}  // namespace kromlet
