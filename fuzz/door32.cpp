// Arbitrary DOOR32.SYS contents through parseDoor32 and applyDropFile: nothing
// crashes, and every error has its documented form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/config.h"
#include "app/drop_file.h"
#include "app/scratch_dir_testing.h"
#include "app/session_log.h"
#include "base/files.h"

namespace {

using namespace kromlet;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One directory serves the whole process, and each run creates and removes the same file name in
  // it.
  static const testing::ScratchDir scratch;
  const std::string path = scratch.path("door32.sys");
  // A new file each time: replacing one in place makes some file systems
  // flush to disk on every run.
  struct Remover {
    // Holds a reference, so path must be declared before remover and outlive it. The destructor
    // covers every return below, though not an abort.
    const std::string& path;
    ~Remover() { std::remove(path.c_str()); }
  } remover{path};
  if (!writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size)).ok())
    std::abort();

  // This direct parse is the reference: its error and fields are what applyDropFile, given the
  // same path, is compared with.
  auto [d, err] = parseDoor32(path, path);
  if (!err.ok()) check(startsWith(err.text(), "DOOR32.SYS: "), "parse error prefix");

  Config cfg;
  // Only the path is set, so the node, handle and local flag checked below don't come from other
  // options.
  cfg.door32 = path;
  Error applied = applyDropFile(ProcessContext{{}, std::nullopt, scratch.path()}, cfg);
  if (!err.ok()) {
    check(applied.text() == err.text(), "parse error passed on unchanged");
    return 0;
  }
  if (!applied.ok()) {
    // The file parsed, so the only errors left concern its comm type, and these open with the full
    // path instead of "DOOR32.SYS: ".
    check(applied.text() == path + ": comm type " + std::to_string(d.commType) +
                                " but socket/comm handle is 0" ||
              applied.text() == path + ": unknown comm type " + std::to_string(d.commType),
          "comm type error");
    return 0;
  }
  check(cfg.drop.has_value() && cfg.door32 == path && cfg.node == d.node, "merged");
  // Type 0 must leave no handle. Any other type that got this far must carry the file's own
  // nonzero handle: type 2 with handle 5 gives cfg.handle 5.
  if (d.commType == 0)
    check(cfg.local && !cfg.hasHandle, "comm 0 is local");
  else
    check(cfg.hasHandle && cfg.handle == d.handle && d.handle != 0, "comm 1/2 gives the handle");
  (void)sessionInfo(cfg, cfg.local);
  return 0;
}
