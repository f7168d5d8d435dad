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

// Reads the drop file at path. Its open and read errors name the operation
// and the file as name (the path as given or found): "DOOR32.SYS: open
// /bbs/node3/door32.sys: " and the file system's error.
Result<Door32> parseDoor32(const std::string& path, const std::string& name);

// Finds and reads the drop file when one applies and merges it into cfg.
// A relative -D path is taken from the context's working directory.
Error applyDropFile(const ProcessContext& ctx, Config& cfg);

// The absolute path of the first door32.sys found, or empty.
std::string findDoor32(const ProcessContext& ctx, std::int32_t node);

}  // namespace kromlet
