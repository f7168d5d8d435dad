// The session log kromlet.log and the description line of the attachment.
#pragma once

#include <cstdint>
#include <string>

#include "app/process.h"
#include "base/error.h"

namespace kromlet {

struct Config;

// One line, without a line break, describing the attachment, from the config
// alone: the console, or the inherited socket of the config's handle.
std::string sessionInfo(const Config& cfg);

// Where the config's handle came from, as the description line names it: the
// drop file read, else "command line".
std::string handleSource(const Config& cfg);

// The inherited socket as the description line names it: "SOCKET %d from %s".
std::string socketChannel(std::uint64_t handle, const std::string& source);

// The description line of a WebSocket run: the handshake's URL and the
// channel beneath, "SOCKET %d from %s" or "tcp HOST:PORT".
std::string wsSessionInfo(const std::string& url, const std::string& channel);

// Writes kromlet.log whole in the working and the program's directory.
// attachError is the attachment's error, or ok; attached tells that a socket
// or a link was attached (the last line is then "attach=ok" as it is for a
// config with a handle). Never fails.
void writeSessionLog(const ProcessContext& ctx, const Config& cfg, const Error& attachError,
                     bool attached = false);

// Appends line (with its line break) to the existing session logs. Never fails.
void appendSessionLog(const ProcessContext& ctx, const std::string& line);

}  // namespace kromlet
