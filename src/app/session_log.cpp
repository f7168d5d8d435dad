/*
 * Builds the session log's key=value text and the one-line descriptions of the connection. The log
 * goes to kromlet.log in the working directory and also beside the program, unless that is a
 * system directory. writeSessionLog and appendSessionLog both take their targets from
 * sessionLogPaths, so later lines are aimed at the same files as the log itself. The description
 * functions only build strings from what they are given and write nothing.
 */
#include "app/session_log.h"

#include <chrono>
#include <string_view>

#include "app/config.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/quote.h"
#include "base/timefmt.h"

namespace kromlet {
namespace {

constexpr const char* kLogName = "kromlet.log";

}  // namespace

// Matches whole path components: /usr and /usr/bin count, /usrlocal does not. On Windows no
// directory counts.
bool isSystemDir(const std::string& dir) {
  if (std::string_view(kOS) == "windows") return false;
  for (std::string_view top : {"/usr", "/bin", "/sbin"}) {
    if (dir.starts_with(top) && (dir.size() == top.size() || dir[top.size()] == '/')) return true;
  }
  return false;
}

// The working directory's file comes first, as a bare name when that directory is unknown. Both
// paths can be the same, and the duplicate is kept.
std::vector<std::string> sessionLogPaths(const ProcessContext& ctx) {
  std::vector<std::string> paths{ctx.resolve(kLogName)};
  std::optional<std::string> dir = ctx.programDir();
  if (dir && !isSystemDir(*dir)) paths.push_back(joinPath(*dir, kLogName));
  return paths;
}

std::string handleSource(const Config& cfg) {
  return cfg.drop && !cfg.door32.empty() ? cfg.door32 : "command line";
}

std::string socketChannel(std::uint64_t handle, const std::string& source) {
  return "SOCKET " + std::to_string(handle) + " from " + source;
}

// A handle outranks local and onConsole: the console text appears only when there is none.
std::string sessionInfo(const Config& cfg, bool onConsole) {
  if ((cfg.local || onConsole) && !cfg.hasHandle) return "kromlet: local console (no SOCKET)";
  return "kromlet: " + socketChannel(cfg.handle, handleSource(cfg)) + " (" + kArch + ")";
}

std::string wsSessionInfo(const std::string& url, const std::string& channel) {
  return "kromlet: WebSocket " + url + " over " + channel + " (" + kArch + ")";
}

std::string upgradedSessionInfo(const std::string& channel) {
  return "kromlet: upgraded WebSocket (server side) over " + channel + " (" + kArch + ")";
}

// Carries its own newline, since appendSessionLog adds none.
std::string wsCloseLogLine(std::uint16_t statusSent, bool peerClosed) {
  return "ws_close=" + std::to_string(statusSent) +
         " peer_close=" + (peerClosed ? "true" : "false") + "\n";
}

void writeSessionLog(const ProcessContext& ctx, const Config& cfg, const Error& attachError,
                     bool attached) {
  auto boolText = [](bool b) { return b ? "true" : "false"; };
  std::string args = "[";
  for (const std::string& a : ctx.args) {
    // The opening bracket already makes the size 1, so only arguments after the first get a space
    // before them.
    if (args.size() > 1) args += ' ';
    args += quote(a);
  }
  args += ']';

  std::string text;
  text += "time=" + rfc3339Local(std::chrono::system_clock::now()) + "\n";
  text += "cwd=" + ctx.workingDir + "\n";
  text += std::string("arch=") + kArch + " os=" + kOS + "\n";
  text += "args=" + args + "\n";
  text += "ansi=" + cfg.ansiPath + " baud=" + std::to_string(cfg.baud) + "\n";
  text += "door32=" + cfg.door32 + "\n";
  text += "handle=" + std::to_string(cfg.handle) + " hasHandle=" + boolText(cfg.hasHandle) +
          " local=" + boolText(cfg.local) + " node=" + std::to_string(cfg.node) +
          " ws=" + cfg.wsURL + " sock=" + cfg.sockDesc + "\n";
  if (cfg.wsUpgraded) text += "ws_upgraded=true\n";
  if (cfg.drop) {
    const Door32& d = *cfg.drop;
    text += "drop.comm=" + std::to_string(d.commType) + " drop.handle=" + std::to_string(d.handle) +
            " drop.baud=" + std::to_string(d.baud) + " drop.bbs=" + quote(d.bbs) +
            " drop.node=" + std::to_string(d.node) + "\n";
  }
  // An error outranks the rest: a run that has a handle but failed to attach logs attach_error,
  // not attach=ok.
  if (!attachError.ok())
    text += "attach_error=" + attachError.text() + "\n";
  else if (cfg.hasHandle || attached)
    text += "attach=ok\n";
  else
    text += "attach=local-console\n";

  // The log is a convenience: failing to write it never fails the run.
  for (const std::string& path : sessionLogPaths(ctx)) (void)writeFile(path, text);
}

void appendSessionLog(const ProcessContext& ctx, const std::string& line) {
  // Both targets even when they are one file: the line then appears twice.
  for (const std::string& path : sessionLogPaths(ctx)) (void)appendToExisting(path, line);
}

}  // namespace kromlet
