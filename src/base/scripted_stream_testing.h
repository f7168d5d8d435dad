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
