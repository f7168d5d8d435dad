// Feeds arbitrary bytes to the WebSocket frame parser, as the client (a
// server's bytes) or as the server (a browser's), whole and cut into pieces,
// and through a WSConn over a scripted stream. Aborts when the cut changes
// what is parsed, a data view points outside the input, a message passes the
// read limit or (as the server) its frame count, a control payload passes 125
// bytes, or what the link writes back is not whole frames, masked as the
// client's and unmasked as the server's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/scripted_stream_testing.h"
#include "websocket/websocket.h"
#include "websocket/ws_frame.h"
#include "websocket/ws_testing.h"

namespace {

using kromlet::ByteView;
using kromlet::WSEvent;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Rng {
  std::uint32_t s;
  std::uint32_t next() {
    s = s * 1103515245u + 12345u;
    return s >> 16;
  }
};

// Everything the parser says, as text, for the input cut by the seed (or whole).
std::string parse(const std::string& in, std::uint64_t limit, kromlet::WSRole role,
                  std::size_t maxFrames, std::uint32_t seed, bool cut) {
  kromlet::WSFrameParser p(limit, role, maxFrames);
  std::size_t frames = 0;
  Rng rng{seed};
  std::string log, data;
  std::uint64_t messageLen = 0;
  for (std::size_t at = 0; at < in.size();) {
    std::size_t len = cut ? 1 + rng.next() % 40 : in.size();
    if (len > in.size() - at) len = in.size() - at;
    ByteView piece = kromlet::asBytes(std::string_view(in).substr(at, len));
    at += len;
    for (;;) {
      std::size_t used = 0;
      WSEvent e = p.next(piece, used);
      check(used <= piece.size());
      if (e.kind == WSEvent::Kind::kError) {
        check(e.closeStatus == 1002 || e.closeStatus == 1007 || e.closeStatus == 1009);
        return log + data + "|error " + std::to_string(e.closeStatus) + " " + e.err.text();
      }
      if (e.kind == WSEvent::Kind::kNeedMore) {
        check(used == piece.size());
        break;
      }
      if (e.kind == WSEvent::Kind::kData) {
        check(e.payload.empty() || (e.payload.data() >= piece.data() &&
                                    e.payload.data() + e.payload.size() <= piece.data() + piece.size()));
        messageLen += e.payload.size();
        check(messageLen <= limit);
        check(e.masked == (role == kromlet::WSRole::kServer));
        std::string piece(kromlet::asText(e.payload));
        if (e.masked) {
          auto* d = reinterpret_cast<std::uint8_t*>(piece.data());
          kromlet::maskBytes(d, kromlet::asBytes(piece), e.key, e.keyOffset);
        }
        data += piece;
        if (e.frameEnd) {
          ++frames;
          check(maxFrames == 0 || frames <= maxFrames);
          log += data + "|frame " + std::to_string(int(e.opcode)) + (e.fin ? " fin" : "") + "|";
          data.clear();
          if (e.fin) messageLen = 0, frames = 0;
        }
      } else {
        check(e.payload.size() <= kromlet::kMaxControlPayload);
        log += "|control " + std::to_string(int(e.opcode)) + " " +
               std::string(kromlet::asText(e.payload)) + "|";
      }
      piece = piece.subspan(used);
    }
  }
  return log + data;
}

// The same bytes through the link: reads until an error, with a read
// deadline now and then; what it writes must be whole masked frames.
void link(const std::string& in, kromlet::WSRole role, std::uint32_t seed) {
  auto s = std::make_unique<kromlet::testing::ScriptedStream>();
  kromlet::testing::ScriptedStream* raw = s.get();
  Rng rng{seed};
  for (std::size_t at = 0; at < in.size();) {
    std::size_t len = 1 + rng.next() % 200;
    if (len > in.size() - at) len = in.size() - at;
    raw->addRead(in.substr(at, len));
    at += len;
    if (rng.next() % 8 == 0) raw->addSilence();
  }
  const bool server = role == kromlet::WSRole::kServer;
  // As the server, a rate no flood reaches: the fuzzer must not sleep.
  kromlet::WSServerBounds bounds;
  bounds.frameRate = 1'000'000'000;
  bounds.byteRate = 1'000'000'000'000;
  std::unique_ptr<kromlet::WSConn> c =
      server ? kromlet::newWSServerConn(std::move(s), bounds)
             : kromlet::newWSConn(kromlet::WebSocket{std::move(s), ""});
  std::uint8_t buf[64];
  for (;;) {
    const int before = raw->reads;
    const bool timed = rng.next() % 4 == 0;
    (void)c->setReadDeadline(timed ? kromlet::Clock::now() + std::chrono::hours(1)
                                   : kromlet::Deadline{});
    kromlet::IoResult r = c->read(kromlet::ByteBuffer(buf, sizeof buf));
    // Count 0 with no error: a run of control frames or empty messages, for
    // the reader to rest.
    if (r.err.ok()) continue;
    check(r.n == 0);
    // A deadline that left the link whole: read on while the script lasts. An
    // error that came without reading the stream is one that ends the link.
    if (kromlet::is(r.err, kromlet::errDeadline()) && raw->reads > before && raw->pending() > 0)
      continue;
    break;
  }
  std::string error;
  std::vector<kromlet::testing::ClientFrame> frames =
      kromlet::testing::readClientFrames(raw->written, &error);
  check(error.empty());
  for (const auto& f : frames) {
    check(f.masked != server);
    check(f.first == 0x8A || f.first == 0x88);
    check(f.payload.size() <= kromlet::kMaxControlPayload);
  }
  (void)c->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = data[0];
  // A small limit now and then, so that the fuzzer reaches it.
  const std::uint64_t limit = data[1] % 2 ? 64 + data[1] : kromlet::kMaxMessage;
  const std::string in(reinterpret_cast<const char*>(data) + 2, size - 2);
  // The server's role with bit 6 of the second byte, with the browser's bound on frames
  // now and then.
  const bool server = (data[1] & 0x40) != 0;
  const kromlet::WSRole role = server ? kromlet::WSRole::kServer : kromlet::WSRole::kClient;
  const std::size_t maxFrames = server && data[1] % 4 < 2 ? 16 : 0;
  const std::string whole = parse(in, limit, role, maxFrames, seed, false);
  check(parse(in, limit, role, maxFrames, seed, true) == whole);
  link(in, role, seed);
  return 0;
}
