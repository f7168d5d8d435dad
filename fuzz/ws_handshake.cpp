// Feeds an arbitrary answer to the handshake answer parser, whole and in
// pieces, and aborts when the cut changes the outcome, the bytes handed back
// are not what followed the answer, or the parser holds more than its limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "websocket/ws_handshake.h"

namespace {

using Status = kromlet::HandshakeParser::Status;

void check(bool ok) {
  if (!ok) std::abort();
}

// The accept value of the RFC's example key; seeds carry it.
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string feed(const std::string& in, std::uint32_t seed, bool cut) {
  kromlet::HandshakeParser p(kAccept);
  Status s = Status::kNeedMore;
  std::size_t at = 0;
  while (at < in.size() && s == Status::kNeedMore) {
    std::size_t len = cut ? 1 + (seed = seed * 1103515245u + 12345u) % 97 : in.size();
    if (len > in.size() - at) len = in.size() - at;
    s = p.feed(kromlet::asBytes(std::string_view(in).substr(at, len)));
    at += len;
  }
  if (s == Status::kDone) {
    const std::string rest = p.rest() + in.substr(at);
    check(rest.size() < in.size());
    check(in.compare(in.size() - rest.size(), rest.size(), rest) == 0);
    check(in.size() - rest.size() <= kromlet::kMaxHandshakeAnswer);
    return "done " + rest;
  }
  if (s == Status::kFailed) {
    check(!p.err().ok());
    return "failed " + p.err().text();
  }
  check(in.size() < kromlet::kMaxHandshakeAnswer);
  return "more";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(feed(in, data[0], true) == feed(in, data[0], false));
  return 0;
}
