// Runs a fuzz target's inputs once each, for builds without libFuzzer (the cross compilers'
// g++): every file named, and every file in each directory named, in name order. A target
// that finds a fault aborts (or crashes), and this program then names the input first.
// Usage: replay_NAME DIR_OR_FILE...
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input being run, for the signal handler: "input: PATH\n".
std::string current;

void nameTheInput(int sig) {
  (void)!write(2, current.data(), current.size());
  signal(sig, SIG_DFL);
  raise(sig);
}

std::vector<fs::path> inputsOf(const fs::path& where, std::error_code& ec) {
  std::vector<fs::path> files;
  if (!fs::is_directory(where, ec)) {
    if (!ec) files.push_back(where);
    return files;
  }
  for (const fs::directory_entry& e : fs::directory_iterator(where, ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, nameTheInput);
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    const std::vector<fs::path> files = inputsOf(argv[i], ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", argv[i], ec.message().c_str());
      return 1;
    }
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
      if (!in.is_open() || in.bad()) {
        std::fprintf(stderr, "%s: cannot read\n", f.c_str());
        return 1;
      }
      current = "input: " + f.string() + "\n";
      (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size());
    }
    std::printf("%s: %zu inputs\n", argv[i], files.size());
  }
  return 0;
}
