#include <csignal>

#include "app/door.h"

namespace kromlet {

std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepareProcess() {
  // A caller who hangs up must show as a write error, not kill the door.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kromlet
