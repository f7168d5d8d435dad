// A scripted byte stream for unit tests: reads follow a script, writes and
// deadline calls are recorded. No real time passes unless asked for.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/io.h"

namespace kromlet::testing {

class ScriptedStream : public Conn {
 public:
  // One Read returns these bytes (cut to the buffer; the rest stays for the
  // next Read) together with err.
  void addRead(std::string bytes, Error err = {});
  // One Read that finds the caller silent: the deadline-exceeded error when a
  // read deadline is set, else the end-of-stream error.
  void addSilence();
  // When the script is used up every Read behaves like addSilence().
  // With sleepOnSilence, a silent Read waits until the read deadline first.
  bool sleepOnSilence = false;
  // The number of scripted reads not yet used up.
  std::size_t pending() const { return script_.size(); }

  // Write number index (from 0) fails with err after taking `taken` bytes.
  void failWrite(std::size_t index, Error err, std::size_t taken = 0);

  IoResult Read(ByteBuffer buf) override;
  IoResult Write(ByteView data) override;
  Error Close() override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  Error SetDeadline(Deadline d) override;
  Addr LocalAddr() const override { return dummyAddr("local"); }
  Addr RemoteAddr() const override { return dummyAddr("remote"); }

  // Everything written, concatenated, and each Write's bytes.
  std::string written;
  std::vector<std::string> writes;
  // Each SetReadDeadline (or SetDeadline) call's argument, in order.
  std::vector<Deadline> readDeadlineCalls;
  // Each SetWriteDeadline (or SetDeadline) call's argument, in order.
  std::vector<Deadline> writeDeadlineCalls;
  // Each SetDeadline call's argument, in order.
  std::vector<Deadline> deadlineCalls;
  // When set, SetDeadline fails with it and changes nothing.
  Error deadlineErr;
  Deadline readDeadline{};
  int reads = 0;
  int closes = 0;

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

  std::deque<Step> script_;
  std::vector<WriteFailure> writeFailures_;
};

}  // namespace kromlet::testing
