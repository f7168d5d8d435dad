// The session log kromlet.log and the description line of the attachment.
#pragma once

#include <string>

#include "app/process.h"
#include "base/error.h"

namespace kromlet {

struct Config;

// One line, without a line break, describing the attachment.
std::string sessionInfo(const Config& cfg);

// Writes kromlet.log whole in the working and the program's directory.
// attachError is the attachment's error, or ok. Never fails.
void writeSessionLog(const ProcessContext& ctx, const Config& cfg, const Error& attachError);

// Appends line (with its line break) to the existing session logs. Never fails.
void appendSessionLog(const ProcessContext& ctx, const std::string& line);

}  // namespace kromlet
