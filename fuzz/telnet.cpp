// Feeds arbitrary caller input through the telnet parser, cut anywhere, and
// through the session's reads and key decoder, and aborts when either stops
// being sound: events other than an independent model gives, the input queue
// above 64 bytes, a read deadline left set, a key code that cannot be, or
// negotiation answered other than the reply table says.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/scripted_stream_testing.h"
#include "display/caller_session.h"
#include "display/telnet_codec.h"

namespace {

using kromlet::Deadline;
using kromlet::Duration;
using kromlet::testing::ScriptedStream;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string kOffer("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00", 15);

// An independent model of the telnet input: the data bytes and the replies
// that the whole input must give, however it is cut into reads.
struct Model {
  std::string data;
  std::vector<std::string> replies;

  explicit Model(const std::string& in) {
    enum { kData, kIAC, kOption, kSub, kSubIAC } state = kData;
    unsigned char cmd = 0;
    for (unsigned char b : in) {
      switch (state) {
        case kData:
          if (b == 255) {
            state = kIAC;
          } else {
            data.push_back(static_cast<char>(b));
          }
          break;
        case kIAC:
          state = kData;
          if (b == 255) data.push_back('\xff');
          if (b == 250) state = kSub;
          if (b >= 251 && b <= 254) {
            cmd = b;
            state = kOption;
          }
          break;
        case kOption:
          state = kData;
          if (cmd == 251) reply(b == 0 || b == 3 ? 253 : 254, b);
          if (cmd == 253) reply(b == 0 || b == 1 || b == 3 ? 251 : 252, b);
          break;
        case kSub:
          if (b == 255) state = kSubIAC;
          break;
        case kSubIAC:
          // A doubled IAC is data; only an undoubled IAC SE ends it.
          state = b == 240 ? kData : kSub;
          break;
      }
    }
  }

  void reply(int verb, unsigned char option) {
    replies.push_back(std::string{'\xff', static_cast<char>(verb), static_cast<char>(option)});
  }
};

// The replies a session wrote after its offer: whole replies in every write,
// one write a read, so they are compared joined.
bool sameReplies(const ScriptedStream& stream, const Model& want) {
  std::string got;
  for (std::size_t i = 1; i < stream.writes.size(); ++i) {
    const std::string& w = stream.writes[i];
    if (w.empty() || w.size() % 3 != 0) return false;
    got += w;
  }
  std::string joined;
  for (const std::string& r : want.replies) joined += r;
  return got == joined;
}

struct Rng {
  std::uint32_t s;
  std::uint32_t next() {
    s = s * 1103515245u + 12345u;
    return s >> 16;
  }
};

// The input as reads of 1 to 80 bytes (a read takes at most 64), now and then
// with an error beside the bytes, an empty read, a failed read or silence.
void script(ScriptedStream& stream, const std::string& in, std::uint32_t seed) {
  Rng rng{seed};
  for (std::size_t i = 0; i < in.size();) {
    std::size_t len = std::min<std::size_t>(1 + rng.next() % 80, in.size() - i);
    std::uint32_t extra = rng.next() % 16;
    stream.addRead(in.substr(i, len),
                   extra == 0 ? kromlet::Error::system(5, "i/o error") : kromlet::Error{});
    i += len;
    if (extra == 1) stream.addRead("");
    if (extra == 2) stream.addRead("", kromlet::Error::system(5, "i/o error"));
    if (extra == 3) stream.addSilence();
  }
}

void checkStream(const ScriptedStream& stream, const kromlet::Session& s) {
  check(s.queue().size() <= 64);
  check(stream.readDeadline == Deadline{});
  check(stream.readDeadlineCalls.size() % 2 == 0);
}

bool validKey(int k) {
  if (k >= kromlet::kKeyUp && k <= kromlet::kKeyEnd) return true;
  return k >= 0 && k <= 255 && k != 10 && k != 13 && k != 27 && k != 127;
}

// Every data byte, in order, through readByte.
void drainBytes(const std::string& in, std::uint32_t seed, const Model& want) {
  ScriptedStream stream;
  script(stream, in, seed);
  kromlet::Session s(stream, false);
  std::string got;
  for (;;) {
    kromlet::Result<std::uint8_t> r = s.readByte(Duration::zero());
    checkStream(stream, s);
    if (r.err.ok()) {
      got.push_back(static_cast<char>(r.value));
      continue;
    }
    check(r.value == 0);
    if (stream.pending() == 0) break;
  }
  check(got == want.data);
  check(!stream.writes.empty() && stream.writes[0] == kOffer);
  check(sameReplies(stream, want));
}

// Keys, with a poll for the space bar now and then, as playback and the
// prompt do.
void drainKeys(const std::string& in, std::uint32_t seed, const Model& want) {
  ScriptedStream stream;
  script(stream, in, seed);
  kromlet::Session s(stream, false);
  Rng rng{seed ^ 0x5bd1e995u};
  std::size_t calls = 0;
  for (;;) {
    check(++calls <= 8 * in.size() + 64);  // every call makes progress
    if (rng.next() % 4 == 0) {
      kromlet::Result<bool> p = s.pollSpace(std::chrono::milliseconds(16));
      checkStream(stream, s);
      check(p.err.ok() || (!p.value && !kromlet::is(p.err, kromlet::errDeadline())));
      continue;
    }
    kromlet::Result<int> k = s.readKey();
    checkStream(stream, s);
    if (k.err.ok()) {
      check(validKey(k.value));
      continue;
    }
    check(k.value == 0);
    if (stream.pending() == 0) break;
  }
  check(sameReplies(stream, want));
}

// The parser alone, fed in pieces: its data bytes are the model's, and the
// requests it reports get the model's replies.
void parse(const std::string& in, std::uint32_t seed, const Model& want) {
  kromlet::TelnetParser parser;
  std::vector<kromlet::TelnetEvent> events;
  Rng rng{seed ^ 0x9e3779b9u};
  for (std::size_t i = 0; i < in.size();) {
    std::size_t len = std::min<std::size_t>(rng.next() % 8, in.size() - i);
    parser.feed(kromlet::asBytes(std::string_view(in).substr(i, len)), events);
    i += len;
  }
  std::string data;
  Model got("");
  for (const kromlet::TelnetEvent& e : events) {
    if (e.kind == kromlet::TelnetEvent::Kind::kData) data.push_back(static_cast<char>(e.byte));
    if (e.kind != kromlet::TelnetEvent::Kind::kCommand) continue;
    if (e.byte == kromlet::kWill) got.reply(e.option == 0 || e.option == 3 ? 253 : 254, e.option);
    if (e.byte == kromlet::kDo) {
      got.reply(e.option == 0 || e.option == 1 || e.option == 3 ? 251 : 252, e.option);
    }
  }
  check(data == want.data);
  check(got.replies == want.replies);
}

void checkEscape(const std::string& in) {
  std::vector<std::uint8_t> storage;
  kromlet::ByteView view = kromlet::asBytes(in);
  kromlet::ByteView out = kromlet::escapeTelnet(view, storage);
  std::size_t iacs = static_cast<std::size_t>(std::count(in.begin(), in.end(), '\xff'));
  check(out.size() == in.size() + iacs);
  if (iacs == 0) check(out.data() == view.data());
  std::string back;
  for (std::size_t i = 0; i < out.size(); ++i) {
    back.push_back(static_cast<char>(out[i]));
    if (out[i] == 0xFF) {
      check(i + 1 < out.size() && out[i + 1] == 0xFF);
      ++i;
    }
  }
  check(back == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0];
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Model want(in);
  parse(in, seed, want);
  drainBytes(in, seed, want);
  drainKeys(in, seed, want);
  checkEscape(in);
  return 0;
}
