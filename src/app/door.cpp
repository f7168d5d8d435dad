#include "app/door.h"

#include <iostream>

#include "app/display_sequence.h"
#include "app/process.h"
#include "app/session_log.h"
#include "app/terminal.h"
#include "base/defer.h"
#include "base/strings.h"
#include "console/console.h"
#include "display/playback.h"

namespace kromlet {
namespace {

int attachFailed(const Error& err) {
  printLine("cannot open session: " + err.text());
  return 1;
}

int runInheritedSocket(const ProcessContext& ctx, const Config& cfg, Reader& art,
                       SocketHandle handle) {
  auto [sock, err] = openEleSocket(handle);
  writeSessionLog(ctx, cfg, err, err.ok());
  if (!err.ok()) return attachFailed(err);
  printLine(sessionInfo(cfg, false));
  // The socket stays with the BBS: it is never closed here.
  return displaySequence(ctx, cfg, art, *sock, sock.get(), false);
}

int runConsole(const ProcessContext& ctx, const Config& cfg, Reader& art) {
  writeSessionLog(ctx, cfg, {});
  ConsoleConn console;
  printLine(sessionInfo(cfg, true));
  return displaySequence(ctx, cfg, art, console, nullptr, true);
}

int runWebSocket(const ProcessContext& ctx, const Config& cfg, Reader& art) {
  Result<std::unique_ptr<Terminal>> opened = openTerminal(cfg);
  writeSessionLog(ctx, cfg, opened.err, opened.err.ok());
  if (!opened.err.ok()) return attachFailed(opened.err);
  Terminal* term = opened.value.get();
  // After the session's close: one close frame, then the connection beneath.
  Defer closeTerminal([term] { (void)term->close(); });
  TermStream stream(term);
  // A WebSocket link names its URL and the channel beneath; plain telnet keeps the
  // config's line.
  if (term->server() != nullptr) {
    printLine(upgradedSessionInfo(term->channel()));
  } else {
    printLine(term->url().empty() ? sessionInfo(cfg, false)
                                  : wsSessionInfo(term->url(), term->channel()));
  }
  // Over plain telnet the session doubles 0xFF in data, as over the inherited
  // socket, and leaves its telnet commands as they are.
  const int code = displaySequence(ctx, cfg, art, stream, term->plainTelnet(), false);
  if (const WSConn* server = term->server(); server != nullptr) {
    // How the browser's link ended, for whoever reads the run's log.
    (void)term->close();
    appendSessionLog(ctx, wsCloseLogLine(server->closeStatusSent(), server->peerClosed()));
  }
  return code;
}

}  // namespace

std::optional<SocketHandle> doorHandle(const Config& cfg) {
  if (cfg.hasHandle && cfg.handle != 0) return static_cast<SocketHandle>(cfg.handle);
  std::string_view desc = trimSpace(cfg.sockDesc);
  if (desc.empty()) return std::nullopt;
  std::string_view text;
  if (asciiLower(desc.substr(0, 7)) == "handle:") {
    text = desc.substr(7);
  } else if (isAllDigits(desc)) {
    text = desc;
  } else {
    return std::nullopt;
  }
  auto [value, err] = parseHandle(text);
  if (!err.ok()) return std::nullopt;
  return static_cast<SocketHandle>(value);
}

ModeChoice chooseMode(const Config& cfg) {
  // The parser let --ws-upgraded through only with a socket and no console.
  if (cfg.wsUpgraded) return {RunMode::kWebSocket};
  // The URL is looked at untrimmed: blanks alone still ask for WebSocket mode.
  bool anyChannel = cfg.hasHandle || !cfg.sockDesc.empty() || !cfg.wsURL.empty();
  if (!cfg.local && anyChannel && cfg.wsURL.empty()) {
    if (std::optional<SocketHandle> h = doorHandle(cfg)) return {RunMode::kInheritedSocket, *h};
  }
  // useLocalConsole, or no URL: a socket description that names no handle
  // shows the art on the console.
  bool useLocalConsole = cfg.local || !anyChannel;
  if (useLocalConsole || cfg.wsURL.empty()) return {RunMode::kConsole};
  return {RunMode::kWebSocket};
}

int run(const ProcessContext& ctx) {
  auto [cfg, err] = parseArgs(ctx, ctx.runArgs());
  if (!err.ok()) {
    printLine(err.text());
    printLine(usageText());
    return 2;
  }
  auto [art, loadErr] = loadANSI(ctx.resolve(cfg.ansiPath), cfg.ansiPath);
  if (!loadErr.ok()) {
    printLine("cannot read ANSI file: " + loadErr.text());
    return 1;
  }
  // Paced waits end on their millisecond for the rest of the run.
  FineTimer timer;
  ModeChoice choice = chooseMode(cfg);
  switch (choice.mode) {
    case RunMode::kInheritedSocket:
      return runInheritedSocket(ctx, cfg, art, choice.handle);
    case RunMode::kWebSocket:
      return runWebSocket(ctx, cfg, art);
    case RunMode::kConsole:
      break;
  }
  return runConsole(ctx, cfg, art);
}

}  // namespace kromlet
