// The session log kromlet.log and the description line of the attachment.
#pragma once

#include <string>
#include <vector>

#include "app/process.h"
#include "base/error.h"

namespace kromlet {

struct Config;

// One line, without a line break, describing the attachment.
std::string sessionInfo(const Config& cfg);

// Whether a directory belongs to the system (on Linux: /usr, /bin, /sbin and
// below). A packaged program lives there; a log beside it would land in
// /usr/bin for a BBS running as root and fail for anyone else.
bool isSystemDir(const std::string& dir);

// The session logs: kromlet.log in the working directory, then beside the
// program unless the program's directory is unknown or a system directory.
std::vector<std::string> sessionLogPaths(const ProcessContext& ctx);

// Writes kromlet.log whole in the working and the program's directory.
// attachError is the attachment's error, or ok. Never fails.
void writeSessionLog(const ProcessContext& ctx, const Config& cfg, const Error& attachError);

// Appends line (with its line break) to the existing session logs. Never fails.
void appendSessionLog(const ProcessContext& ctx, const std::string& line);

}  // namespace kromlet
