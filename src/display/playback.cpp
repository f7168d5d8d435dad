#include "display/playback.h"

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "display/caller_session.h"

namespace kromlet {

Result<std::string> loadANSI(const std::string& path) {
  auto [data, err] = readFile(path);
  if (!err.ok()) return {{}, err};
  data.resize(stripSAUCE(data).size());
  return {std::move(data), {}};
}

std::string_view stripSAUCE(std::string_view data) {
  std::size_t len = data.size();
  if (len >= 128 && data.substr(len - 128, 7) == "SAUCE00") {
    std::size_t comments = static_cast<std::uint8_t>(data[len - 24]);
    std::size_t cut = comments == 0 ? 128 : 133 + 64 * comments;
    // A record announcing more comment lines than the file holds loses only itself.
    len -= len >= cut ? cut : 128;
  }
  if (len >= 1 && data[len - 1] == '\x1a') --len;
  return data.substr(0, len);
}

Pacing pacingFor(std::int32_t baud) {
  std::int32_t cps = baud / 10;
  if (cps == 0) cps = 1;
  std::int32_t chunk = cps / 60;
  if (chunk == 0) chunk = 1;
  return {cps, chunk, static_cast<std::int64_t>(chunk) * 1'000'000'000 / cps};
}

Error playANSI(Session& s, std::string_view data, std::int32_t baud) {
  if (data.empty()) return {};
  if (baud <= 0) return s.write(asBytes(data)).err;

  const Pacing p = pacingFor(baud);
  const Duration interval(p.intervalNs);
  Clock::time_point next = Clock::now();
  for (std::size_t offset = 0;;) {
    std::size_t end = std::min(data.size(), offset + static_cast<std::size_t>(p.chunk));
    if (Error err = s.write(asBytes(data.substr(offset, end - offset))).err; !err.ok()) return err;
    if (end == data.size()) return {};
    // Due times are absolute, so slow writes are caught up rather than drifting.
    next += interval;
    for (Duration left = next - Clock::now(); left > Duration::zero(); left = next - Clock::now()) {
      auto [pressed, err] = s.pollSpace(left);
      if (!err.ok()) return err;
      if (pressed) return {};
      // A key other than space waits at the head of the queue, so every poll
      // would return at once: sleep to the due time instead of spinning.
      if (!s.queue().empty()) std::this_thread::sleep_until(next);
    }
    offset = end;
  }
}

}  // namespace kromlet
