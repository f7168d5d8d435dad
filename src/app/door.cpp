#include "app/door.h"

#include <cctype>
#include <iostream>

#include "app/session_log.h"
#include "base/defer.h"
#include "base/quote.h"
#include "base/strings.h"
#include "display/caller_session.h"
#include "display/playback.h"
#include "transport/console.h"

namespace kromlet {
namespace {

void printLine(const std::string& text) { std::cerr << text << '\n' << std::flush; }

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The display sequence, the same in every mode.
int display(const ProcessContext& ctx, const Config& cfg, std::string_view data, ReadWriter& stream,
            const Conn* sock, bool local) {
  std::unique_ptr<Session> s = newSession(stream, sock, local);
  Defer closeSession([&] { s->close(); });

  if (Error err = playANSI(*s, data, cfg.baud); !err.ok()) {
    printLine("display failed: " + err.text());
    appendSessionLog(ctx, "exit=display-error\n");
    s->goodbye();
    return 0;
  }
  Error err = s->pause("Hit any key");
  if (!err.ok() && !is(err, errEOF())) {
    printLine("session ended: " + err.text());
    appendSessionLog(ctx, "exit=wait-error\n");
  } else {
    appendSessionLog(ctx, "exit=ok\n");
  }
  s->goodbye();
  return 0;
}

int attachFailed(const Error& err) {
  printLine("cannot open session: " + err.text());
  return 1;
}

int runInheritedSocket(const ProcessContext& ctx, const Config& cfg, std::string_view data,
                       SocketHandle handle) {
  auto [sock, err] = openEleSocket(handle);
  writeSessionLog(ctx, cfg, err);
  if (!err.ok()) return attachFailed(err);
  printLine(sessionInfo(cfg));
  // The socket stays with the BBS: it is never closed here.
  return display(ctx, cfg, data, *sock, sock.get(), false);
}

int runConsole(const ProcessContext& ctx, const Config& cfg, std::string_view data) {
  writeSessionLog(ctx, cfg, {});
  ConsoleConn console;
  printLine(sessionInfo(cfg));
  return display(ctx, cfg, data, console, nullptr, true);
}

int runWebSocket(const ProcessContext& ctx, const Config& cfg) {
  // The WebSocket link is not part of this build: fail the attachment
  // honestly instead of pretending to connect.
  Error err = Error::message("WebSocket mode is not built yet");
  writeSessionLog(ctx, cfg, err);
  return attachFailed(err);
}

}  // namespace

Result<std::uint64_t> parseHandle(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return {0, Error::message("empty socket handle")};
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return {0, Error::message("invalid socket handle " + quote(t))};
    value = value * 10 + static_cast<std::uint64_t>(c - '0');  // wraps, by design
  }
  return {value, {}};
}

std::optional<SocketHandle> doorHandle(const Config& cfg) {
  if (cfg.hasHandle && cfg.handle != 0) return static_cast<SocketHandle>(cfg.handle);
  std::string_view desc = trimSpace(cfg.sockDesc);
  if (desc.empty()) return std::nullopt;
  std::string_view text;
  std::string lower(desc.substr(0, 7));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "handle:") {
    text = desc.substr(7);
  } else if (allDigits(desc)) {
    text = desc;
  } else {
    return std::nullopt;
  }
  auto [value, err] = parseHandle(text);
  if (!err.ok()) return std::nullopt;
  return static_cast<SocketHandle>(value);
}

ModeChoice chooseMode(const Config& cfg) {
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
  auto [data, loadErr] = loadANSI(ctx.resolve(cfg.ansiPath));
  if (!loadErr.ok()) {
    printLine("cannot read ANSI file: " + loadErr.text());
    return 1;
  }
  ModeChoice choice = chooseMode(cfg);
  switch (choice.mode) {
    case RunMode::kInheritedSocket:
      return runInheritedSocket(ctx, cfg, data, choice.handle);
    case RunMode::kWebSocket:
      return runWebSocket(ctx, cfg);
    case RunMode::kConsole:
      break;
  }
  return runConsole(ctx, cfg, data);
}

}  // namespace kromlet
