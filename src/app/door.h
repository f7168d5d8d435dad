// The run flow: parse, load, choose the mode, attach, display, exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/process.h"
#include "base/error.h"
#include "net/socket.h"

namespace kromlet {

// Runs the door with the process's arguments after the program path; returns
// the exit code: 0 after the display sequence, 1 when the file or the
// transport failed, 2 when the command line or drop file was rejected.
int run(const ProcessContext& ctx);

enum class RunMode { kInheritedSocket, kWebSocket, kConsole };
struct ModeChoice {
  RunMode mode;
  SocketHandle handle = 0;  // for the inherited-socket mode
};
// Which transport a run uses, from the config alone.
ModeChoice chooseMode(const Config& cfg);

// The socket handle of the inherited-socket mode, narrowed to the platform's
// socket width, or nothing.
std::optional<SocketHandle> doorHandle(const Config& cfg);


}  // namespace kromlet
