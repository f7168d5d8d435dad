// The session log kromlet.log and the description line of the attachment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/process.h"
#include "base/error.h"

namespace kromlet {

struct Config;

// One line, without a line break, describing the attachment: the console
// when the run is on it without a handle (--local, or no handle found), else
// the inherited socket of the config's handle.
std::string sessionInfo(const Config& cfg, bool onConsole);

// Where the config's handle came from, as the description line names it: the
// drop file read, else "command line".
std::string handleSource(const Config& cfg);

// The inherited socket as the description line names it: "SOCKET %d from %s".
std::string socketChannel(std::uint64_t handle, const std::string& source);

// The description line of a WebSocket run: the handshake's URL and the
// channel beneath, "SOCKET %d from %s" or "tcp HOST:PORT".
std::string wsSessionInfo(const std::string& url, const std::string& channel);

// The description line of a --ws-upgraded run: the server's side of a link
// upgraded by the caller, over the channel beneath ("SOCKET %d from %s").
std::string upgradedSessionInfo(const std::string& channel);

// The session log's line for how the server's side of a link closed: the
// status of our close frame (0: none sent) and whether the peer's came.
std::string wsCloseLogLine(std::uint16_t statusSent, bool peerClosed);

// Whether a directory belongs to the system (on Linux: /usr, /bin, /sbin and
// below). A packaged program lives there; a log beside it would land in
// /usr/bin for a BBS running as root and fail for anyone else.
bool isSystemDir(const std::string& dir);

// The session logs: kromlet.log in the working directory, then beside the
// program unless the program's directory is unknown or a system directory.
std::vector<std::string> sessionLogPaths(const ProcessContext& ctx);

// Writes kromlet.log whole in the working and the program's directory.
// attachError is the attachment's error, or ok; attached tells that a socket
// or a link was attached (the last line is then "attach=ok" as it is for a
// config with a handle). Never fails.
void writeSessionLog(const ProcessContext& ctx, const Config& cfg, const Error& attachError,
                     bool attached = false);

// Appends line (with its line break) to the existing session logs. Never fails.
void appendSessionLog(const ProcessContext& ctx, const std::string& line);

}  // namespace kromlet
