// Cases that need a real Windows console run in a copy of the test program
// that has a new console of its own without a window (CREATE_NO_WINDOW), so
// that no one's console is touched. An environment variable marks the copy.
#pragma once

#include <string>

#include "base/error.h"

namespace kromlet::testing {

// Whether this process is such a copy.
bool inOwnConsole();

// Runs the cases that filter (a --gtest_filter value) selects in a copy with a
// console of its own; the copy reports on this program's output. An error
// when the copy could not start, did not finish in time or failed a case.
Error runInOwnConsole(const std::string& filter);

}  // namespace kromlet::testing
