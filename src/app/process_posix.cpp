#include <csignal>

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

// ppoll and clock_nanosleep keep nanoseconds already.
FineTimer::FineTimer() = default;
FineTimer::~FineTimer() = default;

}  // namespace kromlet
