// The display sequence, the same in every mode: the art, the prompt and the
// farewell over a stream the run has attached.
#pragma once

#include <string>

#include "app/config.h"
#include "app/process.h"
#include "base/io.h"
#include "display/art_charset.h"

namespace kromlet {

// Text to standard error, where the sysop reads the run's messages, in one write.
void printText(const std::string& text);
// One line to standard error.
void printLine(const std::string& text);

// Plays the art through a new session over stream, waits for a key unless
// the playback failed, says goodbye, closes the session (which restores the
// console in local mode) and appends the exit line to the session log.
// Every stream but the console's (local) carries telnet. The config says how
// the art's characters reach the caller (utf8, artUTF8). Failures go to
// standard error; the run has reached the display, so the result, its exit
// code, is 0.
int displaySequence(const ProcessContext& ctx, const Config& cfg, Reader& art, ReadWriter& stream,
                    bool local);

// What the session does to the text for the config's terminal and art.
ArtCharset artCharset(const Config& cfg);

}  // namespace kromlet
