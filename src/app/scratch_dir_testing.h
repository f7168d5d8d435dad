// A fresh directory tree for tests that depend on the working directory and
// the program's directory. Restores both and removes the tree when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "app/door32.h"
#include "base/files.h"

namespace kromlet::testing {

class ScratchDir {
 public:
  ScratchDir() : saved_(std::filesystem::current_path()) {
    static std::atomic<int> counter{0};
    auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    std::filesystem::path p =
        std::filesystem::temp_directory_path() /
        ("kromlet-scratch-" + std::to_string(tick) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(p);
    // The working directory comes back resolved; so must the expected paths.
    root_ = std::filesystem::canonical(p);
  }
  ~ScratchDir() {
    clearProgramPathOverride();
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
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
  // Makes rel (created when missing) the working directory.
  void chdir(const std::string& rel) const {
    mkdir(rel);
    std::filesystem::current_path(root_ / rel);
  }
  // Places the program at rel (the file itself need not exist).
  void setProgram(const std::string& rel) const { overrideProgramPath(path(rel)); }

 private:
  std::filesystem::path saved_;
  std::filesystem::path root_;
};

}  // namespace kromlet::testing
