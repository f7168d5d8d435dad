/*
 * Checks the client's side of the WebSocket opening handshake: the request text, the accept value,
 * and the parser that reads the server's answer from a byte stream. Parser cases mostly run
 * through feed(), which cuts the input at given offsets and reduces the run to an Outcome.
 * checkEverySplit() compares that Outcome for the whole input, for single bytes and for each
 * possible single cut, so a result may not depend on how the bytes arrive.
 */
#include "websocket/ws_handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kromlet {
namespace {

using Status = HandshakeParser::Status;

const WSKey kKey{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string request(const char* raw) {
  Result<URL> u = parseURL(raw);
  // An ASSERT would not compile here, as it needs a function returning void; a URL that fails to
  // parse is reported and the test goes on.
  EXPECT_TRUE(u.err.ok()) << u.err.text();
  return handshakeRequest(u.value, kKey);
}

TEST(HandshakeRequest, Text) {
  EXPECT_EQ(request("ws://example.com:8080/chat?x=1&y"),
            "GET /chat?x=1&y HTTP/1.1\r\n"
            "Host: example.com:8080\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: binary\r\n"
            "User-Agent: kromlet/elebbs\r\n"
            "\r\n");
  // The request target and the Host header for other URLs.
  const std::pair<const char*, const char*> cases[] = {
      {"ws://example.com", "GET / HTTP/1.1\r\nHost: example.com\r\n"},
      {"wss://Example.com:443/", "GET / HTTP/1.1\r\nHost: Example.com:443\r\n"},
      {"ws://[::1]:9/x", "GET /x HTTP/1.1\r\nHost: [::1]:9\r\n"},
      {"ws://h/a b?c d#frag", "GET /a%20b?c%20d HTTP/1.1\r\nHost: h\r\n"},
      {"ws://h?", "GET /? HTTP/1.1\r\nHost: h\r\n"},
      // The host as written, escapes kept; an IPv6 zone is left out.
      {"ws://ex%61mple.com:81/", "GET / HTTP/1.1\r\nHost: ex%61mple.com:81\r\n"},
      {"ws://[fe80::1%25eth0]:9/", "GET / HTTP/1.1\r\nHost: [fe80::1]:9\r\n"},
      {"ws://[fe80::1%25eth0]/", "GET / HTTP/1.1\r\nHost: [fe80::1]\r\n"},
  };
  // rfind() from position 0 can match only at the start, so this is a prefix test; the headers
  // after Host are compared only in the full text above.
  for (const auto& [raw, start] : cases) EXPECT_EQ(request(raw).rfind(start, 0), 0u) << raw;
}

TEST(HandshakeRequest, AcceptValue) {
  // RFC 6455, section 1.3.
  Result<std::string> a = acceptValue("dGhlIHNhbXBsZSBub25jZQ==");
  ASSERT_TRUE(a.err.ok());
  EXPECT_EQ(a.value, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct Outcome {
  Status status;
  std::string rest;  // when done
  std::string error;  // when failed
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << int(o.status) << " rest " << testing::PrintToString(o.rest) << " "
            << o.error;
}

// Feeds the pieces between the ascending offsets in cuts, then the remainder, and stops at the
// first status other than kNeedMore. For 10 bytes and cuts {4} the pieces are 0 to 4 and 4 to 10;
// without cuts the whole input is one piece.
Outcome feed(const std::string& in, const std::vector<std::size_t>& cuts) {
  HandshakeParser p(kAccept);
  Status s = Status::kNeedMore;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && s == Status::kNeedMore; ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : in.size();
    s = p.feed(asBytes(std::string_view(in).substr(from, to - from)));
    // from ends up just after the last piece fed. If a head of 100 bytes plus "tail" is cut at
    // 102, rest() holds "ta" and the substring from 102 adds "il".
    from = to;
  }
  // Once done, what was not fed yet is the caller's to read as frames.
  return {s, s == Status::kDone ? p.rest() + in.substr(from) : "", p.err().text()};
}

void checkEverySplit(const std::string& in, const Outcome& want) {
  EXPECT_EQ(feed(in, {}), want) << "whole";
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < in.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(feed(in, bytes), want) << "byte by byte";
  // The cut at 0 feeds an empty piece first, which must not change the outcome. ASSERT stops at
  // the first bad cut instead of reporting each one.
  for (std::size_t i = 0; i <= in.size(); ++i) ASSERT_EQ(feed(in, {i}), want) << "cut at " << i;
}

// Each line in headers brings its own CR LF; the one added here is then the blank line that ends
// the head.
std::string answer(const std::string& headers) {
  return "HTTP/1.1 101 Switching Protocols\r\n" + headers + "\r\n";
}

const std::string kGood =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + kAccept + "\r\n";

TEST(HandshakeParser, Accepts) {
  // The length is given because the last byte is zero, where a plain C string would end. The bytes
  // are a binary frame with "hi" and an empty ping.
  const std::string frames("\x82\x02hi\x89\x00", 6);
  // Input, then the bytes left after the head. The variations include letter case, values in a
  // comma list, a missing reason phrase, bare LF line ends and a value folded onto the next line.
  const std::pair<std::string, std::string> cases[] = {
      {answer(kGood), ""},
      {answer(kGood) + frames, frames},
      {answer("upgrade: WebSocket\r\nCONNECTION: keep-alive, UPGRADE\r\n"
              "sec-websocket-accept: " + kAccept + "\r\n"),
       ""},
      {"HTTP/1.1 101\r\n" + kGood + "\r\n", ""},
      {"HTTP/1.1 101 Switching Protocols\n" + std::string("Upgrade: websocket\nConnection: Upgrade\n"
                                                         "Sec-WebSocket-Accept: ") +
           kAccept + "\n\n" + "tail",
       "tail"},
      {answer(kGood + "Sec-WebSocket-Protocol: binary\r\nServer: x\r\n"), ""},
      {answer(kGood + "Sec-WebSocket-Protocol: chat\r\n"), ""},  // not looked at
      {answer(kGood + "Sec-WebSocket-Extensions:\r\n"), ""},
      {answer("Upgrade:\r\n websocket\r\nConnection:Upgrade\r\nSec-WebSocket-Accept:   " + kAccept +
              "  \r\n"),
       ""},
      {answer("Upgrade: foo, websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + kAccept +
              "\r\n"),
       ""},
  };
  for (const auto& [in, rest] : cases) {
    SCOPED_TRACE(in);
    checkEverySplit(in, {Status::kDone, rest, ""});
  }
}

TEST(HandshakeParser, Refuses) {
  // Input, then the exact error. It must also hold byte by byte, so a line can be judged only when
  // complete: "HTTP/1.1 1011" looks like a 101 until its last digit.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       R"(the server answered "HTTP/1.1 403 Forbidden", not 101 Switching Protocols)"},
      {"HTTP/1.0 200 OK\r\n" + kGood + "\r\n",
       R"(the server answered "HTTP/1.0 200 OK", not 101 Switching Protocols)"},
      {"HTTP/1.1 404\r\n\r\n", R"(the server answered "HTTP/1.1 404", not 101 Switching Protocols)"},
      {"garbage\r\n\r\n", R"(the server's answer to the handshake is not HTTP: "garbage")"},
      {"HTTP/1.1 1x1 Nope\r\n\r\n",
       R"(the server's answer to the handshake is not HTTP: "HTTP/1.1 1x1 Nope")"},
      {"HTTP/1.1 1011\r\n\r\n", R"(the server's answer to the handshake is not HTTP: "HTTP/1.1 1011")"},
      {"SSH-2.0-OpenSSH\r\n\r\n",
       R"(the server's answer to the handshake is not HTTP: "SSH-2.0-OpenSSH")"},
      {"\r\n\r\n", "the server's answer to the handshake is empty"},
      {answer("Connection: Upgrade\r\nSec-WebSocket-Accept: " + kAccept + "\r\n"),
       R"(the server's answer lacks "Upgrade: websocket")"},
      {answer("Upgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + kAccept + "\r\n"),
       R"(the server's answer lacks "Upgrade: websocket")"},
      {answer("Upgrade: websocket\r\nSec-WebSocket-Accept: " + kAccept + "\r\n"),
       R"(the server's answer lacks "Connection: Upgrade")"},
      {answer("Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: " + kAccept +
              "\r\n"),
       R"(the server's answer lacks "Connection: Upgrade")"},
      {answer("Upgrade: websocket\r\nConnection: Upgrade\r\n"),
       "the server's answer lacks Sec-WebSocket-Accept"},
      {answer("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: xyz=\r\n"),
       R"(the server's Sec-WebSocket-Accept "xyz=" does not match the key (want ")" + kAccept +
           R"("))"},
      {answer(kGood + "Sec-WebSocket-Accept: " + kAccept + "\r\n"),
       "the server's answer has two Sec-WebSocket-Accept headers"},
      {answer(kGood + "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       R"(the server accepted the extension "permessage-deflate", which was not offered)"},
      {answer(kGood + "NoColon\r\n"),
       R"(malformed header line in the server's answer: "NoColon")"},
      {answer(kGood + ": x\r\n"), R"(malformed header line in the server's answer: ": x")"},
      {answer(kGood + "Bad Name: x\r\n"),
       R"(malformed header line in the server's answer: "Bad Name: x")"},
  };
  for (const auto& [in, error] : cases) {
    SCOPED_TRACE(in);
    checkEverySplit(in, {Status::kFailed, "", error});
  }
}

TEST(HandshakeParser, BoundsTheHeaders) {
  const std::string want = "the server's answer to the handshake has more than 16384 bytes of headers";
  // Endless headers fail at the limit, fed whole or in pieces.
  std::string endless = "HTTP/1.1 101 Switching Protocols\r\n";
  while (endless.size() < 1 << 20) endless += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  EXPECT_EQ(feed(endless, {}), (Outcome{Status::kFailed, "", want}));
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1000; i < endless.size(); i += 1000) cuts.push_back(i);
  // At 1000 bytes a piece the limit is passed within the 17th.
  EXPECT_EQ(feed(endless, cuts), (Outcome{Status::kFailed, "", want}));
  // The whole head may take up to the limit, blank line included.
  std::string fits = answer(kGood + "X-Pad: ");
  // X-Pad has no CR LF of its own and takes the one from answer(), so the filler goes in before
  // those two bytes, and 2 more are kept for the blank line. A text of 150 bytes gets 16232 p's:
  // 150 + 16232 + 2 = 16384.
  fits.insert(fits.size() - 2, kMaxHandshakeAnswer - fits.size() - 2, 'p');
  fits += "\r\n";
  ASSERT_EQ(fits.size(), kMaxHandshakeAnswer);
  // Bytes behind the head do not count towards the limit.
  EXPECT_EQ(feed(fits + "frames", {}), (Outcome{Status::kDone, "frames", ""}));
  // One byte over. The x also spoils the status line, yet the limit is the error expected.
  EXPECT_EQ(feed("x" + fits, {}), (Outcome{Status::kFailed, "", want}));
}

TEST(HandshakeParser, DoneOrFailedStays) {
  HandshakeParser p(kAccept);
  EXPECT_EQ(p.feed(asBytes(answer(kGood) + "ab")), Status::kDone);
  // Later bytes are not added to rest(), which is why feed() above appends what it did not pass
  // in.
  EXPECT_EQ(p.feed(asBytes("cd")), Status::kDone);
  EXPECT_EQ(p.rest(), "ab");
  HandshakeParser q(kAccept);
  EXPECT_EQ(q.feed(asBytes("HTTP/1.1 500 Oops\r\n\r\n")), Status::kFailed);
  // A good answer does not revive a failed parser.
  EXPECT_EQ(q.feed(asBytes(answer(kGood))), Status::kFailed);
}

}  // namespace
}  // namespace kromlet
