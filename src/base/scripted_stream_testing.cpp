/*
 * Stands in for a connection in tests: reads hand out queued steps in order, writes are recorded,
 * and chosen calls fail. read() and write() both pass through startCall(), which logs the call and
 * applies failCall(). With the script used up, a read acts as a silent line whose outcome depends
 * on the read deadline. StringReader is the simpler source, serving a fixed text in pieces.
 */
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

void ScriptedStream::failCall(int n, Error err) {
  // Counts reads and writes together, from 1; a later failCall() replaces this one.
  failCall_ = n;
  failCallErr_ = std::move(err);
}

bool ScriptedStream::startCall(char kind) {
  calls += kind;
  // Runs with the current call already logged, and before the failure is decided.
  if (onCall) onCall();
  if (static_cast<int>(calls.size()) != failCall_) return false;
  callFailed = true;
  return true;
}

IoResult ScriptedStream::silent() {
  // Without a deadline the silence would never end, so it is reported as the end of the stream.
  if (!isSet(readDeadline)) return {0, errEOF()};
  // Windows' sleep can wake early (it counts in timer ticks): sleep again.
  while (sleepOnSilence && Clock::now() < readDeadline) std::this_thread::sleep_until(readDeadline);
  return {0, errDeadline()};
}

IoResult ScriptedStream::read(ByteBuffer buf) {
  ++reads;
  if (startCall('r')) return {0, failCallErr_};
  if (script_.empty()) return silent();
  Step& step = script_.front();
  if (step.silence) {
    script_.pop_front();
    return silent();
  }
  std::size_t n = std::min(buf.size(), step.bytes.size());
  std::memcpy(buf.data(), step.bytes.data(), n);
  if (n < step.bytes.size()) {
    // The rest stays at the front: 10 bytes read through a 4-byte buffer come as 4, 4 and 2, and
    // the step's error comes with the 2.
    step.bytes.erase(0, n);
    return {n, {}};
  }
  IoResult r{n, step.err};
  script_.pop_front();
  return r;
}

IoResult ScriptedStream::write(ByteView data) {
  std::size_t index = writes.size();
  if (startCall('w')) {
    // The empty entry keeps the index of later writes equal to the number of write calls before
    // them.
    writes.emplace_back();
    return {0, failCallErr_};
  }
  std::string bytes(asText(data));
  for (const WriteFailure& f : writeFailures_) {
    if (f.index != index) continue;
    // The accepted part is recorded and counted, so a failing write can still report progress.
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

Error ScriptedStream::setWriteDeadline(Deadline d) {
  writeDeadlineCalls.push_back(d);
  return {};
}

Error ScriptedStream::setDeadline(Deadline d) {
  // A set deadlineErr leaves the deadline and all its logs untouched.
  if (!deadlineErr.ok()) return deadlineErr;
  deadlineCalls.push_back(d);
  (void)setWriteDeadline(d);
  return setReadDeadline(d);
}

IoResult StringReader::read(ByteBuffer buf) {
  ++reads;
  // An empty buffer gives 0 without an error, even at the end of the text.
  if (buf.empty()) return {};
  if (pos_ >= data_.size()) return {0, errEOF()};
  const std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
  pos_ += n;
  return {n, {}};
}

}  // namespace kromlet::testing
