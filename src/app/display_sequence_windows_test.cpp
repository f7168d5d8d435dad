#include <gtest/gtest.h>

#include "console/console_windows_testing.h"

namespace kromlet {
namespace {

// The console path of the sweep watches the modes of a real console: it runs
// in a copy of the tests that has a console of its own.
TEST(DisplaySweepWindows, ConsolePathInAConsoleOfItsOwn) {
  if (testing::inOwnConsole()) GTEST_SKIP() << "this is the copy";
  Error err = testing::runInOwnConsole("DisplaySweep.ConsolePath");
  EXPECT_TRUE(err.ok()) << err.text();
}

}  // namespace
}  // namespace kromlet
