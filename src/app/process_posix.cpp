#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "app/process.h"
#include "base/files.h"

namespace kromlet {

namespace {

std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace

ProcessContext currentProcess(int argc, char** argv) {
  return {processArguments(argc, argv), programPath(), workingDir().value_or("")};
}

void prepareProcess() {
  // A caller who hangs up must show as a write error, not kill the door.
  std::signal(SIGPIPE, SIG_IGN);
}

void endProcess(int code) {
  // Nothing of the door's is left for exit's handlers: the run has closed
  // its files and released its objects. Skipping them (the C++ run-time's
  // destructors) spares every door's start a few pages of code it would
  // touch only to end.
  std::fflush(nullptr);
  _exit(code);
}

// ppoll and clock_nanosleep keep nanoseconds already.
FineTimer::FineTimer() = default;
FineTimer::~FineTimer() = default;

}  // namespace kromlet
