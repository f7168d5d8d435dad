/*
 * Derives the run's arguments, program directory and full paths from the fields of a
 * ProcessContext.
 */
#include "app/process.h"

#include "base/files.h"

namespace kromlet {

std::vector<std::string> ProcessContext::runArgs() const {
  // With no arguments, begin() + 1 would step past the end.
  if (args.empty()) return {};
  return {args.begin() + 1, args.end()};
}

std::optional<std::string> ProcessContext::programDir() const {
  if (!programPath || programPath->empty()) return std::nullopt;
  return parentDir(*programPath);
}

std::string ProcessContext::resolve(const std::string& path) const {
  if (workingDir.empty() || path.empty()) return path;
  return joinPath(workingDir, path);
}

}  // namespace kromlet
