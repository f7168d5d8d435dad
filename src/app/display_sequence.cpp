#include "app/display_sequence.h"

#include <iostream>
#include <memory>
#include <string>

#include "app/session_log.h"
#include "base/defer.h"
#include "display/caller_session.h"
#include "display/playback.h"

namespace kromlet {

// One write for the line and its end.
void printLine(const std::string& text) { std::cerr << text + '\n' << std::flush; }

int displaySequence(const ProcessContext& ctx, const Config& cfg, Reader& art,
                    ReadWriter& stream, const Conn* sock, bool local) {
  std::unique_ptr<Session> s = newSession(stream, sock, local);
  Defer closeSession([&] { s->close(); });

  if (Error err = playANSI(*s, art, cfg.baud); !err.ok()) {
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

}  // namespace kromlet
