// A fresh directory tree for tests that depend on the working directory and
// the program's directory, which they get through a process context made
// here; the test process's own working directory is never changed.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/process.h"
#include "base/files.h"

namespace kromlet::testing {

class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    std::filesystem::path p =
        std::filesystem::temp_directory_path() /
        ("kromlet-scratch-" + std::to_string(tick) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(p);
    // Resolved, as a working directory comes back from the system.
    root_ = std::filesystem::canonical(p);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The absolute path of rel ("" for the root) in the tree.
  std::string path(const std::string& rel = "") const {
    std::u8string s = (rel.empty() ? root_ : (root_ / rel).lexically_normal()).u8string();
    return std::string(s.begin(), s.end());
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }
  // Writes a file, making its directory first.
  void write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    (void)writeFile(path(rel), data);
  }
  std::string read(const std::string& rel) const { return readFile(path(rel)).value; }
  bool exists(const std::string& rel) const { return std::filesystem::exists(root_ / rel); }
  // A process working in cwd (created when missing) whose program is at
  // program (the file itself need not exist), or whose program path is unknown.
  ProcessContext context(const std::string& cwd, const std::optional<std::string>& program,
                         std::vector<std::string> args = {}) const {
    mkdir(cwd);
    return {std::move(args), program ? std::optional(path(*program)) : std::nullopt, path(cwd)};
  }

 private:
  std::filesystem::path root_;
};

}  // namespace kromlet::testing
