// The DOOR32.SYS drop file: reading it, finding it and merging it into the config.
#pragma once

#include <cstdint>
#include <string>

#include "app/process.h"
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
// A relative -D path is taken from the context's working directory.
Error applyDropFile(const ProcessContext& ctx, Config& cfg);

// The absolute path of the first door32.sys found, or empty.
std::string findDoor32(const ProcessContext& ctx, std::int32_t node);

}  // namespace kromlet
