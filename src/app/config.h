// The run's configuration, built from the command line and the drop file.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/drop_file.h"
#include "app/process.h"
#include "base/error.h"

namespace kromlet {

struct Config {
  std::string ansiPath;
  std::int32_t baud = 0;
  std::uint64_t handle = 0;
  std::int32_t node = 0;
  std::string door32;
  std::string sockDesc;
  std::string wsURL;
  bool local = false;
  bool hasHandle = false;
  // --ws-upgraded: the inherited connection's HTTP upgrade has been answered;
  // the door speaks the server's side of the WebSocket link over it.
  bool wsUpgraded = false;
  std::optional<Door32> drop;
};

// Turns the arguments (without the program path) into a complete config, the
// drop file merged. Prints only the option parser's own messages and listing,
// to diag.
Result<Config> parseArgs(const ProcessContext& ctx, const std::vector<std::string>& args,
                         std::ostream& diag = std::cerr);

// Splits glued short options (-H1234, -Dpath, -Sdesc) and turns slash switches
// (/H) into dash switches.
std::vector<std::string> explodeGluedFlags(const std::vector<std::string>& args);

// Whether arg is prefix directly followed by an unsigned decimal 64-bit number.
bool gluedNumeric(const std::string& arg, const std::string& prefix);

// An unsigned decimal number: digits 0-9 only, fitting in 64 bits.
std::optional<std::uint64_t> parseDecimalU64(std::string_view text);

// An optional "+" or "-" followed by digits 0-9 only; a value beyond the
// signed 64-bit range gives the nearest limit.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

// The usage text printed after a rejected command line; no final line break.
const std::string& usageText();

}  // namespace kromlet
