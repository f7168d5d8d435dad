// The read and write loops over a socket that exists only in the test: its
// peer takes and sends bytes on a schedule, on a clock of the test's own, so
// that 30 s of a stalled caller pass without waiting for them.
#include "net/socket_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "net/socket_testing.h"

namespace kromlet {
namespace {

using namespace std::chrono_literals;

class ScheduledPeer : public SocketIo {
 public:
  const Clock::time_point start = Clock::time_point(1h);

  // From `at` on (since start) the peer has taken room for `total` bytes in
  // all: the send buffer's room grows when the caller reads.
  void roomAt(Duration at, std::size_t total) { room_[start + at] = total; }
  // From `at` on the caller has taken (acknowledged) `total` of our bytes in
  // all. With such a schedule the socket tells its taken mark, as the send
  // queue does on Linux; without one it cannot tell.
  void ackedAt(Duration at, std::size_t total) { acked_[start + at] = total; }
  // At `at` these bytes arrive for reading.
  void arrivesAt(Duration at, const std::string& bytes) { arrivals_[start + at] += bytes; }
  bool carrier = true;
  // Bytes in the send queue before the loop's first send (a BBS's, unread);
  // the caller takes them before ours, and ackedAt counts them too.
  std::size_t queuedBefore = 0;
  // Whether a look tells the queue's size in bytes, as TIOCOUTQ on TCP does.
  bool countsQueue = false;

  Clock::time_point clock = start;
  std::size_t taken = 0;
  std::string received;
  int sends = 0;
  int recvs = 0;
  std::vector<Deadline> waits;  // each await's limit

  IoResult recvOnce(ByteBuffer buf) override {
    ++recvs;
    for (auto it = arrivals_.begin(); it != arrivals_.end() && it->first <= clock;) {
      pending_ += it->second;
      it = arrivals_.erase(it);
    }
    if (pending_.empty()) return {0, Error::system(testing::kWouldBlock, "try again")};
    std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(0, n);
    return {n, {}};
  }

  IoResult sendOnce(ByteView data) override {
    ++sends;
    if (hung) return {0, Error::system(testing::kConnReset, "the test's hour is up")};
    std::size_t room = roomNow() - taken;
    if (room == 0) return {0, Error::system(testing::kWouldBlock, "try again")};
    std::size_t n = std::min(room, data.size());
    received.append(asText(data.first(n)));
    taken += n;
    return {n, {}};
  }

  bool carrierLost() override { return !carrier; }

  int looks = 0;
  bool takenBytes(std::uint64_t sent, SendQueue& q) override {
    if (acked_.empty()) return false;
    ++looks;
    EXPECT_EQ(sent, taken);  // the loop's count of what our sends took
    q.taken = at(acked_);
    q.queued.reset();
    if (countsQueue) q.queued = queuedBefore + taken - q.taken;
    return true;
  }

  // Ready at the next change of the schedule, or back at the limit; like
  // poll, it may also come back early, after at most maxStep.
  Duration maxStep = 10s;
  // A loop still going after an hour of the test's clock waits for ever:
  // its sends fail from then on, so that the test ends.
  bool hung = false;
  void await(bool forWrite, Deadline until) override {
    waits.push_back(until);
    if (elapsed() > 1h && !hung) {
      hung = true;
      ADD_FAILURE() << "still waiting after an hour";
    }
    Clock::time_point next = Clock::time_point::max();
    if (forWrite) {
      auto it = room_.upper_bound(clock);
      if (it != room_.end()) next = it->first;
    } else {
      auto it = arrivals_.upper_bound(clock);
      if (it != arrivals_.end()) next = it->first;
    }
    if (isSet(until) && until < next) next = until;
    next = std::min(next, clock + maxStep);
    // Time passes, also in a wait that was due at once.
    clock = next > clock ? next : clock + 1us;
  }

  Clock::time_point now() override { return clock; }

  Duration elapsed() const { return clock - start; }

  // Whether bytes wait for a read now.
  bool arrived() const {
    if (!pending_.empty()) return true;
    for (const auto& [at, bytes] : arrivals_) {
      if (at <= clock && !bytes.empty()) return true;
    }
    return false;
  }

 private:
  // The schedule's value now.
  std::size_t at(const std::map<Clock::time_point, std::size_t>& schedule) const {
    std::size_t total = 0;
    for (const auto& [when, t] : schedule) {
      if (when <= clock) total = t;
    }
    return total;
  }
  std::size_t roomNow() const { return at(room_); }

  std::map<Clock::time_point, std::size_t> room_;
  std::map<Clock::time_point, std::size_t> acked_;
  std::map<Clock::time_point, std::string> arrivals_;
  std::string pending_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 7);
  return s;
}

TEST(WriteLoop, CallerWhoTakesNothingFailsAfterTheLimit) {
  ScheduledPeer peer;
  peer.roomAt(0s, 1000);
  const std::string data = pattern(5000);
  WriteStall stalled;
  IoResult r = writeLoop(peer, asBytes(data), Deadline{}, stalled);
  EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();
  EXPECT_EQ(r.n, 1000u);
  EXPECT_EQ(peer.received, data.substr(0, 1000));
  // The stall began at the first refused send and lasted the whole limit;
  // no wait went past it.
  EXPECT_EQ(stalled.since(), peer.start);
  EXPECT_GT(peer.elapsed(), kNoProgressLimit);
  EXPECT_LT(peer.elapsed(), kNoProgressLimit + 1s);
  for (Deadline w : peer.waits) EXPECT_EQ(w, peer.start + kNoProgressLimit);
}

// Each byte taken starts the limit again: a slow reader is never cut off,
// and a large write is not one budget of 30 s.
TEST(WriteLoop, AnyProgressStartsTheLimitAgain) {
  ScheduledPeer peer;
  const std::string data = pattern(20);
  for (std::size_t i = 0; i < data.size(); ++i) {
    peer.roomAt(29s * i, i + 1);
    peer.ackedAt(29s * i, i);
  }
  WriteStall stalled;
  IoResult r = writeLoop(peer, asBytes(data), Deadline{}, stalled);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.n, data.size());
  EXPECT_EQ(peer.received, data);
  EXPECT_EQ(peer.elapsed(), 29s * (data.size() - 1));
  // The last byte waits for the caller from its send on.
  EXPECT_EQ(stalled.since(), peer.clock);
}

// Room that opens while the caller takes nothing (Linux takes a few bytes
// whenever any opens, though it reports the socket writable only once a
// third of its buffer is free) is no progress: the write fails 30 s after
// the caller took its last byte, not 30 s after the last bytes accepted.
// Where the system cannot tell what the caller took, only bytes taken by a
// send that needed no wait count.
TEST(WriteLoop, RoomWithoutBytesTakenIsNoProgress) {
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "taken mark known" : "taken mark unknown");
    ScheduledPeer peer;
    peer.roomAt(0s, 1000);
    for (int i = 1; i < 10; ++i) peer.roomAt(10s * i + 500ms, 1000 + 5 * i);
    if (known) peer.ackedAt(0s, 0);
    WriteStall stalled;
    IoResult r = writeLoop(peer, asBytes(pattern(5000)), Deadline{}, stalled);
    EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();
    EXPECT_EQ(stalled.since(), peer.start);
    EXPECT_GT(peer.elapsed(), kNoProgressLimit);
    EXPECT_LT(peer.elapsed(), kNoProgressLimit + 1s);
    EXPECT_GE(r.n, 1005u);  // the room that opened was used
  }
}

// The stall is the connection's: once the caller has taken nothing for the
// limit, the next write fails at once without waiting the limit again; a
// caller who reads again gets the next write whole.
TEST(WriteLoop, StallOutlivesTheWriteThatNoticedIt) {
  ScheduledPeer peer;
  peer.roomAt(0s, 10);
  peer.roomAt(100s, 1000);
  WriteStall stalled;
  IoResult r = writeLoop(peer, asBytes(pattern(50)), Deadline{}, stalled);
  EXPECT_TRUE(is(r.err, errDeadline()));
  EXPECT_EQ(r.n, 10u);

  // A reply a little later: the caller still takes nothing.
  peer.clock += 5s;
  std::size_t waits = peer.waits.size();
  r = writeLoop(peer, asBytes("\xff\xfb\x01"), Deadline{}, stalled);
  EXPECT_TRUE(is(r.err, errDeadline()));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(peer.waits.size(), waits) << "waited again";

  // The caller reads again.
  peer.clock = peer.start + 100s;
  r = writeLoop(peer, asBytes("bye"), Deadline{}, stalled);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(stalled.since(), Deadline{});
}

// A caller who was slow once and then caught up is not held to that stall.
TEST(WriteLoop, StallThatEndedIsForgotten) {
  ScheduledPeer peer;
  peer.roomAt(0s, 10);
  peer.roomAt(20s, 20);
  peer.ackedAt(20s, 10);
  WriteStall stalled;
  IoResult r = writeLoop(peer, asBytes(pattern(20)), Deadline{}, stalled);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  peer.roomAt(45s, 30);
  peer.ackedAt(45s, 20);
  peer.clock = peer.start + 40s;  // 20 s after the last progress, 0 s of a new stall
  r = writeLoop(peer, asBytes(pattern(10)), Deadline{}, stalled);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(peer.elapsed(), 45s);
}

// A caller who takes nothing while the socket still takes every send (a
// buffer at its default holds minutes of paced art): the write that comes
// 30 s after the first byte left fails, though its send would succeed, and
// the queue was looked at once a second at most.
TEST(WriteLoop, PacedWritesToACallerWhoTakesNothing) {
  for (std::size_t takenAtFirst : {std::size_t{0}, std::size_t{16 * 60}}) {
    SCOPED_TRACE("the caller took " + std::to_string(takenAtFirst) + " bytes, then none");
    ScheduledPeer peer;
    peer.roomAt(0s, 4 << 20);
    peer.ackedAt(0s, 0);
    peer.ackedAt(500ms, takenAtFirst);
    WriteStall stalled;
    const Duration interval = 16'666'666ns;
    IoResult r;
    int writes = 0;
    while (writes < 5000) {
      r = writeLoop(peer, asBytes(pattern(16)), Deadline{}, stalled);
      if (!r.err.ok()) break;
      ++writes;
      peer.clock = peer.start + interval * writes;
    }
    EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(peer.waits.empty());
    // The limit counts from the last look that saw bytes taken (or none
    // waiting), a second at most after they were.
    const Duration from = takenAtFirst > 0 ? 1s : 0s;
    EXPECT_GT(peer.elapsed(), from + kNoProgressLimit);
    EXPECT_LE(peer.elapsed(), from + kNoProgressLimit + 1s + interval);
    EXPECT_LE(peer.looks, 33);
  }
}

// A socket handed over with its send queue already full (a caller whose
// link died while the BBS sent a menu): bytes wait that are not ours, no send
// takes any, and the caller who takes none of them is stalled all the same,
// 30 s from the first look. One who drains them, however slowly, is not.
TEST(WriteLoop, QueueFullAtHandOver) {
  enum class Tells { kQueueInBytes, kTakenOnly, kNothing };
  struct Case {
    const char* name;
    Tells tells;
    bool drains;  // the caller takes the earlier bytes, 1000 every 20 s, then ours
  };
  const Case cases[] = {
      {"queue counted in bytes, caller takes nothing", Tells::kQueueInBytes, false},
      {"only taken bytes told, caller takes nothing", Tells::kTakenOnly, false},
      {"system cannot tell, caller takes nothing", Tells::kNothing, false},
      {"queue counted in bytes, caller drains slowly", Tells::kQueueInBytes, true},
      {"only taken bytes told, caller drains slowly", Tells::kTakenOnly, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledPeer peer;
    peer.queuedBefore = c.drains ? 3000 : 3 << 20;
    peer.countsQueue = c.tells == Tells::kQueueInBytes;
    peer.roomAt(0s, 0);
    if (c.tells != Tells::kNothing) peer.ackedAt(0s, 0);
    if (c.drains) {
      for (std::size_t i = 1; i <= 3; ++i) peer.ackedAt(20s * i, 1000 * i);
      peer.roomAt(60s, 100);
      peer.ackedAt(61s, 3100);
    }
    const std::string data = pattern(100);
    WriteStall stalled;
    IoResult r = writeLoop(peer, asBytes(data), Deadline{}, stalled);
    EXPECT_FALSE(peer.hung);
    if (c.drains) {
      EXPECT_TRUE(r.err.ok()) << r.err.text();
      EXPECT_EQ(peer.received, data);
      EXPECT_EQ(peer.elapsed(), 60s);
      continue;
    }
    EXPECT_TRUE(is(r.err, errDeadline())) << r.err.text();
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(stalled.since(), peer.start);
    EXPECT_GT(peer.elapsed(), kNoProgressLimit);
    EXPECT_LE(peer.elapsed(), kNoProgressLimit + 1s);
  }
}

// The rule's memory, one step at a time: a look at the send queue (taken
// bytes, or unknown) or a send, and since when the caller has taken none of
// what waits afterwards.
TEST(WriteStall, Steps) {
  struct Step {
    Duration at;
    char op;          // 'l': a look; 's': a send
    std::uint64_t n;  // taken (a look) or bytes the send took
    bool flag;        // a look: known; a send: waited before it
    bool left = false;
    Duration since = -1s;  // -1 s: none
    std::int64_t queued = -1;  // a look: the queue in bytes; -1: not told
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"caller who takes nothing",
       {{0s, 'l', 0, true},
        {0s, 's', 16, false, false, 0s},
        {1s, 'l', 0, true, false, 0s},
        {2s, 's', 16, false, false, 0s},
        {31s, 'l', 0, true, false, 0s}}},
      {"caller who takes all, then some",
       {{0s, 'l', 0, true},
        {0s, 's', 16, false, false, 0s},
        {1s, 'l', 16, true},
        {2s, 's', 16, false, false, 2s},
        {3s, 'l', 20, true, false, 3s},
        {4s, 'l', 20, true, false, 3s}}},
      {"what was taken before the first known look counts",
       {{0s, 's', 100, false},
        {1s, 'l', 7000, true},
        {1s, 's', 10, false, false, 1s},
        {2s, 'l', 7010, true}}},
      {"the system cannot tell: sends that took bytes at once",
       {{0s, 'l', 0, false},
        {0s, 's', 16, false},
        {1s, 's', 8, false, true, 1s},
        {2s, 's', 4, true, true, 1s},
        {3s, 's', 0, true, true, 1s},
        {4s, 's', 4, false}}},
      // Bytes that were there before ours wait as ours do.
      {"queue full at the first look, counted in bytes",
       {{0s, 'l', 0, true, false, 0s, 3 << 20},
        {0s, 's', 0, false, true, 0s},
        {1s, 'l', 0, true, false, 0s, 3 << 20},
        {31s, 'l', 0, true, false, 0s, 3 << 20},
        {32s, 'l', 1000, true, false, 32s, (3 << 20) - 1000},
        {33s, 'l', 3 << 20, true, false, -1s, 0}}},
      {"queue full at the first look, only taken bytes told",
       {{0s, 'l', 500, true},
        {0s, 's', 0, false, true, 0s},
        {1s, 'l', 500, true, false, 0s},
        {31s, 'l', 500, true, false, 0s},
        {32s, 'l', 600, true, false, 32s},
        {33s, 's', 16, true, false, 32s},
        {34s, 'l', 616, true}}},
      {"earlier bytes at the first look, counted in bytes",
       {{0s, 'l', 0, true, false, 0s, 100},
        {0s, 's', 16, false, false, 0s},
        {1s, 'l', 100, true, false, 1s, 16},
        {2s, 'l', 116, true, false, -1s, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point t0 = Clock::time_point(1h);
    WriteStall w;
    EXPECT_TRUE(w.lookDue(t0));
    for (const Step& st : c.steps) {
      SCOPED_TRACE(std::string(1, st.op) + " at " + std::to_string(st.at / 1s) + " s");
      if (st.op == 'l') {
        SendQueue q{st.n, {}};
        if (st.queued >= 0) q.queued = static_cast<std::uint64_t>(st.queued);
        w.look(t0 + st.at, st.flag, q);
        EXPECT_FALSE(w.lookDue(t0 + st.at + 999ms));
        EXPECT_TRUE(w.lookDue(t0 + st.at + 1s));
      } else {
        w.sent(t0 + st.at, st.n, st.flag, st.left);
      }
      EXPECT_EQ(w.since(), st.since < 0s ? Deadline{} : t0 + st.since);
      EXPECT_EQ(w.giveUp(), st.since < 0s ? Deadline{} : t0 + st.since + kNoProgressLimit);
    }
  }
}

TEST(WriteLoop, WriteDeadlineBeforeTheLimit) {
  ScheduledPeer peer;
  peer.roomAt(0s, 4);
  const Deadline dl = peer.start + 2s;
  WriteStall stalled;
  IoResult r = writeLoop(peer, asBytes(pattern(10)), dl, stalled);
  EXPECT_TRUE(is(r.err, errDeadline()));
  EXPECT_EQ(r.n, 4u);
  EXPECT_GT(peer.clock, dl);
  for (Deadline w : peer.waits) EXPECT_EQ(w, dl);
}

TEST(WriteLoop, EmptyDataAndSystemErrors) {
  ScheduledPeer peer;
  WriteStall stalled;
  IoResult r = writeLoop(peer, ByteView{}, Deadline{}, stalled);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(peer.sends, 0);

  class Broken : public ScheduledPeer {
    IoResult sendOnce(ByteView) override { return {0, Error::system(testing::kConnReset, "x")}; }
  } broken;
  r = writeLoop(broken, asBytes("abc"), Deadline{}, stalled);
  EXPECT_EQ(r.err.code(), testing::kConnReset);
  EXPECT_TRUE(broken.waits.empty());
}

TEST(ReadLoop, Cases) {
  struct Case {
    const char* name;
    std::string arrives;  // at 3 s
    Duration deadline;    // since start; zero: none
    bool carrier;
    Error want;
    std::string data;
    Duration elapsed;
  };
  const Case cases[] = {
      {"data that comes later", "key", 0s, true, {}, "key", 3s},
      {"data before the deadline", "key", 5s, true, {}, "key", 3s},
      {"deadline before the data", "key", 1s, true, errDeadline(), "", 1s},
      {"lost carrier, before any wait", "", 1s, false, errEOF(), "", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledPeer peer;
    peer.carrier = c.carrier;
    peer.arrivesAt(3s, c.arrives);
    const Deadline dl = c.deadline > 0s ? peer.start + c.deadline : Deadline{};
    std::string buf(8, '\0');
    IoResult r = readLoop(peer, {reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()}, dl);
    EXPECT_EQ(r.err.kind(), c.want.kind()) << r.err.text();
    EXPECT_EQ(buf.substr(0, r.n), c.data);
    // A deadline is seen once passed, and no wait goes beyond it.
    if (c.want.kind() == Error::Kind::kDeadline) {
      EXPECT_GT(peer.clock, dl);
      EXPECT_LT(peer.elapsed(), c.elapsed + 1ms);
    } else {
      EXPECT_EQ(peer.elapsed(), c.elapsed);
    }
    for (Deadline w : peer.waits) EXPECT_EQ(w, dl);
  }
}

// A socket whose waits tell what they saw, as ppoll and select do: it is
// read only when a wait says so, and a hang-up the wait saw ends the read.
class ReadyPeer : public ScheduledPeer {
 public:
  bool hungUp = false;  // the wait sees POLLHUP; reads find nothing
  int carrierChecks = 0;

  bool waitsFirst() override { return true; }
  bool carrierLost() override {
    ++carrierChecks;
    return ScheduledPeer::carrierLost();
  }
  Wake awaitInput(Deadline until) override {
    if (hungUp) return Wake::kHangUp;
    await(false, until);
    if (arrived()) return Wake::kReadable;
    if (!isSet(until) || clock < until) return Wake::kMaybe;
    // Like ppoll, a wait that timed out ends after its limit, not on it.
    clock = std::max(clock, until + 1us);
    return Wake::kTimedOut;
  }
  IoResult recvOnce(ByteBuffer buf) override {
    if (hungUp) {
      ++recvs;
      return {0, Error::system(testing::kWouldBlock, "try again")};
    }
    return ScheduledPeer::recvOnce(buf);
  }

};

TEST(ReadLoop, WaitsFirstAndReadsOnlyWhenReadable) {
  struct Case {
    const char* name;
    std::string arrives;  // at 3 s
    Duration deadline;    // since start; zero: none
    bool hungUp;
    Error want;
    std::string data;
    int recvs;  // recv calls made
    int carrierChecks;
  };
  const Case cases[] = {
      {"data that comes later", "key", 0s, false, {}, "key", 1, 0},
      {"data before the deadline", "key", 5s, false, {}, "key", 1, 0},
      // The wait that reached the deadline is not followed by a read.
      {"deadline before the data", "key", 1s, false, errDeadline(), "", 0, 1},
      {"deadline passed, nothing waits", "", -1s, false, errDeadline(), "", 0, 1},
      {"data waits past the deadline", "key", -4s, false, {}, "key", 1, 0},
      {"hang-up that the wait saw", "", 0s, true, errEOF(), "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyPeer peer;
    peer.hungUp = c.hungUp;
    // "Past the deadline": the data came before the call, the deadline too.
    if (c.deadline < 0s) peer.clock = peer.start + 4s;
    peer.arrivesAt(3s, c.arrives);
    const Deadline dl = c.deadline != 0s ? peer.start + (c.deadline < 0s ? 2s : c.deadline)
                                         : Deadline{};
    std::string buf(8, '\0');
    IoResult r = readLoop(peer, {reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()}, dl);
    EXPECT_EQ(r.err.kind(), c.want.kind()) << r.err.text();
    EXPECT_EQ(buf.substr(0, r.n), c.data);
    EXPECT_EQ(peer.recvs, c.recvs);
    EXPECT_EQ(peer.carrierChecks, c.carrierChecks);
    for (Deadline w : peer.waits) EXPECT_EQ(w, dl);
  }
}

}  // namespace
}  // namespace kromlet
