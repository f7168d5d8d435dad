// What the run takes from its process: the arguments, the program's own path
// and the working directory. main builds it once; tests build their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kromlet {

struct ProcessContext {
  std::vector<std::string> args;           // as the process got them, the program's path first
  std::optional<std::string> programPath;  // none when the system cannot tell
  std::string workingDir;                  // absolute; empty when the system cannot tell

  // The arguments after the program's path.
  std::vector<std::string> runArgs() const;
  // The program's directory, or none.
  std::optional<std::string> programDir() const;
  // A path as the process would open it: a relative one from the working directory.
  std::string resolve(const std::string& path) const;
};

// The context of this process: its arguments (as UTF-8 on every platform),
// the program's path and the working directory.
ProcessContext currentProcess(int argc, char** argv);

// Settings of the process that the door needs before it runs.
void prepareProcess();

// Ends the process with code once the run is over, its output flushed.
// One of a platform pair.
[[noreturn]] void endProcess(int code);

// For its life, the timer period that paced waits need to end on their
// millisecond: Windows rounds waits to its 15.6 ms tick unless asked for 1 ms
// (timeBeginPeriod from winmm.dll); elsewhere nothing needs asking.
class FineTimer {
 public:
  FineTimer();
  // Not trivial on Windows, where it ends the period.
  ~FineTimer();  // NOLINT(performance-trivially-destructible)
  FineTimer(const FineTimer&) = delete;
  FineTimer& operator=(const FineTimer&) = delete;

 private:
  [[maybe_unused]] bool set_ = false;  // Windows only
};

}  // namespace kromlet
