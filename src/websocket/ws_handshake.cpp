/*
 * Builds the client's upgrade request and checks the server's answer to it. feed collects bytes up
 * to a fixed limit until an empty line ends the head, keeps what follows for the frame parser and
 * hands the head to check. check reads the status line, then all headers, and only then judges
 * them. Every refusal goes through failWith, and both end states are final. The accept value given
 * to the constructor must come from the same key as the request, as acceptValue computes it.
 */
#include "websocket/ws_handshake.h"

#include <algorithm>
#include <vector>

#include "base/crypto.h"
#include "base/quote.h"

namespace kromlet {

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Folds ASCII letters only and does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated list holds the token, compared without case.
bool hasToken(std::string_view list, std::string_view token) {
  // For "keep-alive, Upgrade" the second round compares " Upgrade" after trimming. Without a
  // comma, substr takes all that is left, so the last element is tested before the loop gives up.
  while (true) {
    const std::size_t comma = list.find(',');
    if (equalFold(trimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// A header name: RFC 9110's token characters.
bool isToken(std::string_view s) {
  // An empty name would pass, so check tests for a colon at position 0 itself. A space before the
  // colon fails here.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

struct Header {
  std::string name;
  std::string value;
};

}  // namespace

std::string handshakeRequest(const URL& u, const WSKey& key) {
  std::string r = "GET ";
  r += u.requestURI();
  r += " HTTP/1.1\r\nHost: ";
  r += u.hostHeader();
  r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += base64Encode(ByteView(key.data(), key.size()));
  r += "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n"
       "User-Agent: kromlet/elebbs\r\n\r\n";
  return r;
}

Result<std::string> acceptValue(std::string_view keyBase64) {
  std::string text(keyBase64);
  // The hash runs over the base64 text as sent, not over the 16 bytes it stands for.
  text += kGUID;
  Result<SHA1Digest> d = sha1(asBytes(text));
  if (!d.err.ok()) return {{}, d.err};
  return {base64Encode(ByteView(d.value.data(), d.value.size())), {}};
}

HandshakeParser::Status HandshakeParser::failWith(std::string text) {
  err_ = Error::message(std::move(text));
  status_ = Status::kFailed;
  buf_.clear();
  // clear alone would keep the buffer's memory, which may have grown to the whole limit.
  buf_.shrink_to_fit();
  return status_;
}

HandshakeParser::Status HandshakeParser::feed(ByteView in) {
  if (status_ != Status::kNeedMore) return status_;
  // Take no more than the limit allows; the blank line must lie within it.
  const std::size_t old = buf_.size();
  // The subtraction cannot wrap: a buffer that reaches the limit without an empty line fails
  // below, and later feeds return at once.
  const std::size_t take = std::min(in.size(), kMaxHandshakeAnswer - old);
  buf_.append(asText(in.first(take)));
  // The head ends at an empty line: "\n\n" or "\n\r\n".
  for (std::size_t i = old < 2 ? 0 : old - 2; i < buf_.size(); ++i) {
    // The scan starts two bytes before the new data, since the last feed may have ended in "\n\r"
    // with the closing "\n" only now here.
    if (buf_[i] != '\n') continue;
    std::size_t end = 0;
    if (i + 1 < buf_.size() && buf_[i + 1] == '\n') end = i + 2;
    if (i + 2 < buf_.size() && buf_[i + 1] == '\r' && buf_[i + 2] == '\n') end = i + 3;
    if (end == 0) continue;
    // The rest has two parts, in order: what the buffer holds past the empty line, then input
    // beyond the limit that was never copied.
    rest_.assign(buf_, end);
    rest_.append(asText(in.subspan(take)));
    buf_.resize(end);
    // check works on views into this string. Moving it out of buf_ keeps them valid when failWith
    // clears buf_.
    std::string head = std::move(buf_);
    buf_.clear();
    return check(head);
  }
  // Tested after the scan, so a head that ends exactly at the limit still passes.
  if (buf_.size() >= kMaxHandshakeAnswer)
    return failWith("the server's answer to the handshake has more than " +
                    std::to_string(kMaxHandshakeAnswer) + " bytes of headers");
  return status_;
}

HandshakeParser::Status HandshakeParser::check(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return failWith("the server's answer to the handshake is empty");

  // Status line: HTTP-version SP status-code [SP reason-phrase].
  const std::string_view statusLine = lines[0];
  // For "HTTP/1.1 101 Switching Protocols" sp is 8, the digits are at 9 to 11 and a space must
  // follow at 12, so "1010" is refused. The size test comes before the iterators are formed.
  const std::size_t sp = statusLine.find(' ');
  const bool http = statusLine.substr(0, 5) == "HTTP/" && sp != std::string_view::npos &&
                    statusLine.size() >= sp + 4 &&
                    std::all_of(statusLine.begin() + static_cast<std::ptrdiff_t>(sp) + 1,
                                statusLine.begin() + static_cast<std::ptrdiff_t>(sp) + 4,
                                [](char c) { return c >= '0' && c <= '9'; }) &&
                    (statusLine.size() == sp + 4 || statusLine[sp + 4] == ' ');
  if (!http)
    return failWith("the server's answer to the handshake is not HTTP: " + quote(statusLine));
  if (statusLine.substr(sp + 1, 3) != "101")
    return failWith("the server answered " + quote(statusLine) +
                    ", not 101 Switching Protocols");

  std::vector<Header> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A folded line before any header has nothing to join. It falls through and is refused, as a
    // name cannot start with a blank.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      headers.back().value += ' ';
      headers.back().value += trimOWS(line);  // an obsolete folded line
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isToken(line.substr(0, colon)))
      return failWith("malformed header line in the server's answer: " + quote(line));
    // Only the first colon splits, so a value may contain more of them.
    headers.push_back({std::string(line.substr(0, colon)), std::string(trimOWS(line.substr(colon + 1)))});
  }

  // Looks at every header of that name, so a token may stand in a repeated one.
  auto anyToken = [&](std::string_view name, std::string_view token) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) {
      return equalFold(h.name, name) && hasToken(h.value, token);
    });
  };
  if (!anyToken("Upgrade", "websocket"))
    return failWith("the server's answer lacks \"Upgrade: websocket\"");
  if (!anyToken("Connection", "Upgrade"))
    return failWith("the server's answer lacks \"Connection: Upgrade\"");
  const Header* accept = nullptr;
  for (const Header& h : headers) {
    if (equalFold(h.name, "Sec-WebSocket-Extensions") && !h.value.empty())
      return failWith("the server accepted the extension " + quote(h.value) +
                      ", which was not offered");
    if (equalFold(h.name, "Sec-WebSocket-Accept")) {
      if (accept != nullptr) return failWith("the server's answer has two Sec-WebSocket-Accept headers");
      // The pointer stays valid because headers no longer grows.
      accept = &h;
    }
  }
  if (accept == nullptr) return failWith("the server's answer lacks Sec-WebSocket-Accept");
  // Compared exactly, since case matters in base64.
  if (accept->value != accept_)
    return failWith("the server's Sec-WebSocket-Accept " + quote(accept->value) +
                    " does not match the key (want " + quote(accept_) + ")");
  status_ = Status::kDone;
  return status_;
}

}  // namespace kromlet
