// A scripted byte stream for unit tests: reads follow a script, writes and
// deadline calls are recorded. No real time passes unless asked for.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/io.h"

namespace kromlet::testing {

class ScriptedStream : public Conn {
 public:
  // One read returns these bytes (cut to the buffer; the rest stays for the
  // next read) together with err.
  void addRead(std::string bytes, Error err = {});
  // One read that finds the caller silent: the deadline-exceeded error when a
  // read deadline is set, else the end-of-stream error.
  void addSilence();
  // When the script is used up every read behaves like addSilence().
  // With sleepOnSilence, a silent read waits until the read deadline first.
  bool sleepOnSilence = false;
  // The number of scripted reads not yet used up.
  std::size_t pending() const { return script_.size(); }

  // Write number index (from 0) fails with err after taking `taken` bytes.
  void failWrite(std::size_t index, Error err, std::size_t taken = 0);
  // Call number n (from 1; reads and writes counted together) fails with err
  // and does nothing else: a read takes nothing from the script, a write
  // takes no bytes. The calls before and after it behave as scripted.
  void failCall(int n, Error err);
  // Runs at the start of every read and write, to look at outside state
  // while the code under test is in the middle of its work.
  std::function<void()> onCall;

  IoResult read(ByteBuffer buf) override;
  IoResult write(ByteView data) override;
  Error close() override;
  Error setReadDeadline(Deadline d) override;
  Error setWriteDeadline(Deadline d) override;
  Error setDeadline(Deadline d) override;
  Addr localAddr() const override { return dummyAddr("local"); }
  Addr remoteAddr() const override { return dummyAddr("remote"); }

  // Everything written, concatenated, and each write's bytes.
  std::string written;
  std::vector<std::string> writes;
  // Each setReadDeadline (or setDeadline) call's argument, in order.
  std::vector<Deadline> readDeadlineCalls;
  // Each setWriteDeadline (or setDeadline) call's argument, in order.
  std::vector<Deadline> writeDeadlineCalls;
  // Each setDeadline call's argument, in order.
  std::vector<Deadline> deadlineCalls;
  // When set, setDeadline fails with it and changes nothing.
  Error deadlineErr;
  Deadline readDeadline{};
  int reads = 0;
  int closes = 0;
  // 'r' or 'w' for each read and write call, in order.
  std::string calls;
  // Whether the call chosen by failCall came.
  bool callFailed = false;

 private:
  struct Step {
    bool silence = false;
    std::string bytes;
    Error err;
  };
  struct WriteFailure {
    std::size_t index;
    Error err;
    std::size_t taken;
  };
  IoResult silent();
  // Counts a call of kind 'r' or 'w'; true when it is the one to fail.
  bool startCall(char kind);

  std::deque<Step> script_;
  std::vector<WriteFailure> writeFailures_;
  int failCall_ = 0;
  Error failCallErr_;
};

// Bytes given out in reads of at most `piece` bytes, then the end-of-stream
// error: an art to play.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, std::size_t piece = std::string::npos)
      : data_(std::move(data)), piece_(piece) {}
  IoResult read(ByteBuffer buf) override;
  int reads = 0;

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

}  // namespace kromlet::testing
