// The DOOR32.SYS drop file, the attachment's description line and the session log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kromlet {

struct Config;

struct Door32 {
  std::int32_t commType = 0;
  std::uint64_t handle = 0;
  std::int32_t baud = 0;
  std::string bbs;
  std::int32_t node = 0;
};

Result<Door32> parseDoor32(const std::string& path);

// Finds and reads the drop file when one applies and merges it into cfg.
Error applyDropFile(Config& cfg);

// The absolute path of the first door32.sys found, or empty.
std::string findDoor32(std::int32_t node);

// One line, without a line break, describing the attachment.
std::string sessionInfo(const Config& cfg);

// Writes kromlet.log whole in the working and the program's directory.
// attachError is the attachment's error, or ok. Never fails.
void writeSessionLog(const Config& cfg, const Error& attachError);

// Appends line (with its line break) to the existing session logs. Never fails.
void appendSessionLog(const std::string& line);

// The process's whole argument list, the program as invoked first, for the
// session log. Set once by the entry point.
void setProcessArgs(std::vector<std::string> args);

// Replaces the program path that the drop-file search and the session log
// use; nullopt stands for a path that cannot be determined. For tests.
void overrideProgramPath(std::optional<std::string> path);
// Back to the program's real path.
void clearProgramPathOverride();

}  // namespace kromlet
