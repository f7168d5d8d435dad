// Arbitrary argument lists (the input split at NUL bytes) through
// explodeGluedFlags and parseArgs: nothing crashes, and every error is one of
// the documented texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/process.h"
#include "app/scratch_dir_testing.h"

namespace {

using namespace kromlet;

// Each run works in an empty directory with the program beside it, so no
// door32.sys is found.
const ProcessContext& process() {
  // Both statics are built on the first call and serve every later run. The directory comes first
  // because the context is made from it.
  static const testing::ScratchDir dir;
  static const ProcessContext ctx = dir.context("", std::string("kromlet"));
  return ctx;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: with a suffix longer than the text, the subtraction would wrap
// and substr would throw.
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

// What parseArgs prints for -h, used as the reference for later runs. The checks therefore pin
// that the listing stays the same, not how it is worded.
std::string listing() {
  std::string diag;
  (void)parseArgs(process(), {"-h"}, diag);
  return diag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kListing = listing();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  // -D can name any file; keep away from devices that never end or block.
  for (std::string_view bad : {"/dev", "/proc", "/sys"})
    if (input.find(bad) != std::string_view::npos) return -1;

  std::vector<std::string> args;
  // Empty input means no arguments; without this test the loop would make one empty argument of
  // it. A lone NUL gives two empty ones.
  if (size > 0) {
    std::size_t start = 0;
    // Runs one step past the last byte so that the final piece is closed too: "-h", NUL, "x" gives
    // "-h" at i = 2 and "x" at i = 4.
    for (std::size_t i = 0; i <= input.size(); ++i) {
      if (i == input.size() || input[i] == '\0') {
        args.emplace_back(input.substr(start, i - start));
        start = i + 1;
      }
    }
  }

  std::vector<std::string> exploded = explodeGluedFlags(args);
  // An argument stays whole or becomes two, so three arguments may give three to six.
  check(exploded.size() >= args.size() && exploded.size() <= 2 * args.size(), "explode size");

  std::string diag;
  auto [cfg, err] = parseArgs(process(), args, diag);
  const std::string& text = err.text();
  if (err.ok()) {
    check(!cfg.ansiPath.empty(), "file path set");
    check(cfg.baud >= 0, "baud not negative");
    // The handle counts only when hasHandle is set, so a 0 without it is accepted.
    check(!cfg.hasHandle || cfg.handle != 0, "handle not 0");
    check(diag.empty(), "quiet on success");
    return 0;
  }

  // These errors are told apart from the rest by what must be printed: the message and then the
  // listing here, nothing for the others.
  const bool fromParser = startsWith(text, "bad flag syntax: ") ||
                          startsWith(text, "flag provided but not defined: -") ||
                          startsWith(text, "flag needs an argument: -") ||
                          startsWith(text, "invalid value \"") ||
                          startsWith(text, "invalid boolean value \"");
  if (text == "flag: help requested") {
    check(diag == kListing, "help prints the listing alone");
  } else if (fromParser) {
    check(diag == text + "\n" + kListing, "parser message then listing");
  } else {
    check(diag.empty(), "only the parser prints");
    // Each text is matched by its fixed part, since the rest carries input or a number.
    check(startsWith(text, "invalid socket handle \"") ||
              startsWith(text, "unexpected argument \"") || text == "ANSI file path is required" ||
              text == "simulated baud rate is required" ||
              startsWith(text, "invalid baud rate \"") || startsWith(text, "DOOR32.SYS: ") ||
              endsWith(text, " but socket/comm handle is 0") ||
              text.find(": unknown comm type ") != std::string::npos,
          "documented error");
  }
  return 0;
}
