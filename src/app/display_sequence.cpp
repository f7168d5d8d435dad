#include "app/display_sequence.h"

#include <cstdio>
#include <memory>
#include <string>

#include "app/session_log.h"
#include "base/defer.h"
#include "display/caller_session.h"
#include "display/playback.h"

namespace kromlet {

// C's standard error rather than the C++ stream: the streams' set-up (their locale) costs a
// door's start more than the rest of its own code.
void printText(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void printLine(const std::string& text) { printText(text + '\n'); }

ArtCharset artCharset(const Config& cfg) {
  if (!cfg.utf8) return ArtCharset::kAsIs;
  return cfg.artUTF8 ? ArtCharset::kUTF8 : ArtCharset::kCP437UTF8;
}

int displaySequence(const ProcessContext& ctx, const Config& cfg, Reader& art, ReadWriter& stream,
                    bool local) {
  std::unique_ptr<Session> s = newSession(stream, local, artCharset(cfg));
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
