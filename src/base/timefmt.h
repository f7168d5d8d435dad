#pragma once

#include <chrono>
#include <string>

namespace kromlet {

// Local time to the second in RFC 3339 form: 2024-03-05T21:07:33+01:00, or
// ...Z when the local offset from UTC is zero.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// The same for a broken-down local time and its offset east of UTC in seconds.
std::string rfc3339(int year, int month, int day, int hour, int minute,
                    int second, long offsetSeconds);

}  // namespace kromlet
