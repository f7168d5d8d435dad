#include "base/scripted_stream_testing.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace kromlet::testing {

void ScriptedStream::addRead(std::string bytes, Error err) {
  script_.push_back({false, std::move(bytes), std::move(err)});
}

void ScriptedStream::addSilence() { script_.push_back({true, {}, {}}); }

void ScriptedStream::failWrite(std::size_t index, Error err, std::size_t taken) {
  writeFailures_.push_back({index, std::move(err), taken});
}

IoResult ScriptedStream::silent() {
  if (!isSet(readDeadline)) return {0, errEOF()};
  if (sleepOnSilence) std::this_thread::sleep_until(readDeadline);
  return {0, errDeadline()};
}

IoResult ScriptedStream::read(ByteBuffer buf) {
  ++reads;
  if (script_.empty()) return silent();
  Step& step = script_.front();
  if (step.silence) {
    script_.pop_front();
    return silent();
  }
  std::size_t n = std::min(buf.size(), step.bytes.size());
  std::memcpy(buf.data(), step.bytes.data(), n);
  if (n < step.bytes.size()) {
    step.bytes.erase(0, n);
    return {n, {}};
  }
  IoResult r{n, step.err};
  script_.pop_front();
  return r;
}

IoResult ScriptedStream::write(ByteView data) {
  std::size_t index = writes.size();
  std::string bytes(asText(data));
  for (const WriteFailure& f : writeFailures_) {
    if (f.index != index) continue;
    std::string taken = bytes.substr(0, std::min(f.taken, bytes.size()));
    writes.push_back(taken);
    written += taken;
    return {taken.size(), f.err};
  }
  writes.push_back(bytes);
  written += bytes;
  return {bytes.size(), {}};
}

Error ScriptedStream::close() {
  ++closes;
  return {};
}

Error ScriptedStream::setReadDeadline(Deadline d) {
  readDeadline = d;
  readDeadlineCalls.push_back(d);
  return {};
}

Error ScriptedStream::setWriteDeadline(Deadline) { return {}; }

Error ScriptedStream::setDeadline(Deadline d) { return setReadDeadline(d); }

}  // namespace kromlet::testing
