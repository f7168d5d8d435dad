/*
 * Drives the WebSocket frame parser and the frame writers with literal byte strings and compares
 * results whole. parse feeds one input in pieces and folds the parser's events into an Outcome:
 * the frames given, then the error if one ended the input. checkEverySplit repeats this over many
 * cuts, so a result may not depend on how the bytes arrive. The client role takes unmasked frames
 * and the server role masked ones, whose data parse unmasks before comparing. The writer tests
 * compare headers byte by byte and read written frames back through the same parser.
 */
#include "websocket/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/ws_testing.h"

namespace kromlet {
namespace {

using K = WSEvent::Kind;
using testing::pattern;
using testing::serverFrame;
using namespace std::string_literals;

// The server's message limit, as the door sets it for a browser.
constexpr std::uint64_t kBrowserMessageForTests = 4096;

// One frame as a test wants it: a data frame's payload is joined from however many events carried
// it, and is held unmasked.
struct Frame {
  WSOpcode op;
  bool fin;
  std::string payload;
  // A continuation has the type of the message it continues. parse leaves this default for control
  // frames, so a ping inside a text message still compares as kBinary.
  WSOpcode type = WSOpcode::kBinary;  // data frames: the message's type
  bool operator==(const Frame&) const = default;
};

// GoogleTest prints a failed comparison through this. Payloads show only by size, so two frames
// that differ only in their bytes print alike.
std::ostream& operator<<(std::ostream& os, const Frame& f) {
  return os << "{op " << int(f.op) << (f.fin ? " fin" : "") << " type " << int(f.type) << " "
            << f.payload.size() << " bytes}";
}

// The comparison takes in every field, so a wanted Outcome with midFrame false also requires that
// the input ended on a frame's edge.
struct Outcome {
  std::vector<Frame> frames;
  std::uint16_t status = 0;  // of the error, 0 for none
  std::string error;
  bool midFrame = false;  // the input ended inside a frame
  bool operator==(const Outcome&) const = default;
};

Outcome frames(std::vector<Frame> f) {
  Outcome o;
  o.frames = std::move(f);
  return o;
}

// midFrame stays false here, which matches parse: it returns at the error, before it sets that
// field.
Outcome refused(std::vector<Frame> f, std::uint16_t status, std::string error) {
  Outcome o = frames(std::move(f));
  o.status = status;
  o.error = std::move(error);
  return o;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.frames.size() << " frames [";
  for (const Frame& f : o.frames) os << f;
  return os << "] status " << o.status << " " << o.error << (o.midFrame ? " mid-frame" : "");
}

// How the parser is made: the client's by default.
struct Setup {
  std::uint64_t limit = kMaxMessage;
  WSRole role = WSRole::kClient;
  // The most frames one message may have. The client tests leave it 0 and still expect fragmented
  // messages to pass, so 0 is not a cap of no frames.
  std::size_t maxFrames = 0;
};

// Feeds in cut at the given offsets and gathers the frames (a client's data
// unmasked).
Outcome parse(const std::string& in, const std::vector<std::size_t>& cuts, Setup setup) {
  WSFrameParser p(setup.limit, setup.role, setup.maxFrames);
  Outcome out;
  std::string payload;
  std::size_t from = 0;
  // There is one piece more than there are cuts: cuts 2 and 5 of a 9-byte input feed bytes 0-2,
  // 2-5 and 5-9. Cuts must ascend and lie within the input, or to - from would wrap. Equal cuts
  // feed an empty piece.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : in.size();
    ByteView piece = asBytes(std::string_view(in).substr(from, to - from));
    from = to;
    // A call to next gives one event, so the piece is offered again, less the bytes used, until
    // the parser asks for more.
    for (;;) {
      std::size_t used = 0;
      WSEvent e = p.next(piece, used);
      if (e.kind == K::kError) {
        out.status = e.closeStatus;
        out.error = e.err.text();
        // An error sticks.
        std::size_t again = 0;
        // The bytes are an empty binary frame, which a fresh client parser would take.
        EXPECT_EQ(p.next(asBytes("\x82\x00"s), again).kind, K::kError);
        return out;
      }
      EXPECT_LE(used, piece.size());
      if (e.kind == K::kNeedMore) {
        // Asking for more means the whole piece was taken. The parser must keep a half-read header
        // itself, since these bytes are not fed again.
        EXPECT_EQ(used, piece.size());
        break;
      }
      if (e.kind == K::kData) {
        // Data comes as views of the input, never copied.
        if (!e.payload.empty()) {
          // Both ends of the view must lie inside the piece just fed. Control payloads are not
          // held to this, as they take the other branch.
          EXPECT_GE(e.payload.data(), piece.data());
          EXPECT_LE(e.payload.data() + e.payload.size(), piece.data() + piece.size());
        }
        EXPECT_EQ(e.masked, setup.role == WSRole::kServer);
        // This copy hides the outer piece until the block ends. It can be unmasked in place while
        // the input stays as it was.
        std::string piece(asText(e.payload));
        if (e.masked) {
          auto* d = reinterpret_cast<std::uint8_t*>(piece.data());
          // The offset says where in the frame's payload this part begins, so the four key bytes
          // stay in step across cuts: a part that begins at byte 5 starts with key byte 5 % 4 = 1.
          maskBytes(d, asBytes(piece), e.key, e.keyOffset);
        }
        payload += piece;
        // payload lives outside both loops because a frame's data may come over several pieces. It
        // becomes a Frame only at the frame's end, and an empty data frame must give such an event
        // too.
        if (e.frameEnd) {
          out.frames.push_back({e.opcode, e.fin, payload, e.messageType});
          payload.clear();
        }
      } else {
        // Nothing is unmasked here, even for a server. The server tests want plain ping and close
        // payloads, so the parser itself must deliver them unmasked.
        out.frames.push_back({e.opcode, e.fin, std::string(asText(e.payload))});
      }
      piece = piece.subspan(used);
    }
  }
  out.midFrame = !p.atFrameStart();
  return out;
}

Outcome parse(const std::string& in, const std::vector<std::size_t>& cuts,
              std::uint64_t limit = kMaxMessage) {
  // Only the limit is given, so the role stays client and maxFrames stays 0.
  return parse(in, cuts, Setup{limit});
}

// The same outcome for the input whole, byte by byte, cut once anywhere and,
// for short inputs, cut twice anywhere.
void checkEverySplit(const std::string& in, const Outcome& want, Setup limit) {
  EXPECT_EQ(parse(in, {}, limit), want) << "whole";
  if (in.size() <= 4096) {
    // Cuts at 1 to size - 1 give pieces of one byte each: a 3-byte input is cut at 1 and 2.
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < in.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(parse(in, bytes, limit), want) << "byte by byte";
  }
  // Long inputs: every cut in the first and last 16 bytes and 64 more between.
  const std::size_t step = in.size() > 4096 ? in.size() / 64 : 1;
  for (std::size_t i = 0; i <= in.size(); i += (i < 16 || i + 16 >= in.size() ? 1 : step))
    ASSERT_EQ(parse(in, {i}, limit), want) << "cut at " << i;
  // The number of pairs grows with the square of the size: 40 bytes already give 41 * 42 / 2 =
  // 861. Since j starts at i, an empty middle piece is among them.
  if (in.size() <= 40) {
    for (std::size_t i = 0; i <= in.size(); ++i) {
      for (std::size_t j = i; j <= in.size(); ++j)
        ASSERT_EQ(parse(in, {i, j}, limit), want) << "cut at " << i << " and " << j;
    }
  }
}

void checkEverySplit(const std::string& in, const Outcome& want, std::uint64_t limit = kMaxMessage) {
  checkEverySplit(in, want, Setup{limit});
}

// The lowest bytes of v, most significant first, as lengths stand in a frame header: be(5, 8) is
// seven zero bytes and then 05. The cast keeps the low 8 bits of each shift.
std::string be(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
  return s;
}

constexpr WSOpcode kCont = WSOpcode::kContinuation;
constexpr WSOpcode kText = WSOpcode::kText;
constexpr WSOpcode kBin = WSOpcode::kBinary;

// Valid input for a client. Lengths 125 and 126 lie on either side of the step from the 7-bit
// field to the 16-bit one, and the rows for 5 bytes show that the parser also takes a length form
// longer than needed.
TEST(WSFrameParser, Frames) {
  struct Case {
    std::string name;
    std::string in;
    std::vector<Frame> frames;
  };
  const std::string p125 = pattern(125), p126 = pattern(126);
  // A hex escape runs on over every hex digit after it, so "\x02" "ab" must stay two literals. The
  // s suffix keeps zero bytes that a plain C string would end at.
  const std::vector<Case> cases = {
      {"empty binary", "\x82\x00"s, {{kBin, true, ""}}},
      {"text", "\x81\x05Hello", {{kText, true, "Hello", kText}}},
      {"two messages", "\x82\x02" "ab" "\x81\x02" "cd",
       {{kBin, true, "ab"}, {kText, true, "cd", kText}}},
      {"fragmented text", "\x01\x03Hel\x80\x02lo",
       {{kText, false, "Hel", kText}, {kCont, true, "lo", kText}}},
      {"control frames between fragments",
       "\x02\x01" "a" "\x89\x02hi" "\x00\x01"s "b" "\x8a\x00"s "\x00\x00"s "\x88\x00"s "\x80\x01" "c",
       {{kBin, false, "a"},
        {WSOpcode::kPing, true, "hi"},
        {kCont, false, "b"},
        {WSOpcode::kPong, true, ""},
        {kCont, false, ""},
        {WSOpcode::kClose, true, ""},
        {kCont, true, "c"}}},
      {"125 bytes", serverFrame(0x82, p125), {{kBin, true, p125}}},
      {"126 bytes", serverFrame(0x82, p126), {{kBin, true, p126}}},
      {"16-bit length for 5 bytes", "\x82\x7e\x00\x05hello"s, {{kBin, true, "hello"}}},
      {"64-bit length for 5 bytes", std::string("\x82\x7f", 2) + be(5, 8) + "hello",
       {{kBin, true, "hello"}}},
      {"close 1000", "\x88\x02\x03\xe8", {{WSOpcode::kClose, true, "\x03\xe8"}}},
      {"close with reason", "\x88\x05\x03\xe9" "bye", {{WSOpcode::kClose, true, "\x03\xe9" "bye"}}},
      {"close 3000 and 4999", "\x88\x02\x0b\xb8\x88\x02\x13\x87",
       {{WSOpcode::kClose, true, "\x0b\xb8"}, {WSOpcode::kClose, true, "\x13\x87"}}},
      {"ping of 125 bytes", serverFrame(0x89, p125), {{WSOpcode::kPing, true, p125}}},
      {"pong with payload", "\x8a\x03xyz", {{WSOpcode::kPong, true, "xyz"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checkEverySplit(c.in, frames(c.frames));
  }
}

TEST(WSFrameParser, LongFrames) {
  // 65535 is the last length to fit 16 bits, 65536 the first to need 64, and 1048576 is exactly
  // the default message limit, which must still pass.
  for (std::size_t n : {65535u, 65536u, 1048576u}) {
    SCOPED_TRACE(n);
    const std::string p = pattern(n);
    checkEverySplit(serverFrame(0x82, p), frames({{kBin, true, p}}));
    checkEverySplit(serverFrame(0x81, p), frames({{kText, true, p, kText}}));
  }
}

// An unfinished frame is neither a frame nor an error. Part of a payload may already be in parse's
// own buffer, but no Frame is made of it before the frame ends. A single header byte is enough to
// count as inside a frame.
TEST(WSFrameParser, PartialInputWaits) {
  Outcome o = parse("\x82\x05he", {});
  EXPECT_TRUE(o.frames.empty());
  EXPECT_TRUE(o.midFrame);
  EXPECT_EQ(o.status, 0);
  o = parse("\x82", {});
  EXPECT_TRUE(o.midFrame);
  EXPECT_FALSE(parse("\x82\x00"s, {}).midFrame);
}

// Input the parser refuses: the frames it gives before, then the close
// status and error.
struct RefusalCase {
  std::string name;
  std::string in;
  std::uint16_t status;
  std::string error;
  // Frames that were complete before the bad one must still come out, in order.
  std::vector<Frame> before = {};
};

// Several inputs end right at the offending byte, which pins how early the parser must refuse:
// "masked empty" has no key after its two header bytes, and the pong with a 64-bit length lacks
// the length itself. The statuses are 1002 for a broken protocol, 1007 for bad UTF-8 and 1009 for
// too much data. A length with its top bit set is over the limit as well but must give 1002, so
// that test has to come before the limit.
TEST(WSFrameParser, Refusals) {
  const std::string kMasked = "websocket: masked frame from the server";
  const std::string kReserved = "websocket: frame with reserved bits set (no extension was agreed)";
  const std::string kFragControl = "websocket: fragmented control frame";
  const std::string kLongControl = "websocket: control frame longer than 125 bytes";
  const std::string kNoStart = "websocket: continuation frame without a message to continue";
  const std::string kInside = "websocket: new data frame inside a fragmented message";
  const std::string kTooBig = "websocket: read limit exceeded: a message of more than 1048576 bytes";
  std::vector<RefusalCase> cases = {
      {"masked", "\x82\x81\x00\x00\x00\x00"s "a", 1002, kMasked},
      {"masked empty", "\x82\x80", 1002, kMasked},
      {"masked ping", "\x89\x80", 1002, kMasked},
      {"rsv1", "\xc2\x00"s, 1002, kReserved},
      {"rsv2", "\xa2\x00"s, 1002, kReserved},
      {"rsv3", "\x92\x00"s, 1002, kReserved},
      {"rsv on a control frame", "\xc9\x00"s, 1002, kReserved},
      {"fragmented ping", "\x09\x00"s, 1002, kFragControl},
      {"fragmented close", "\x08\x00"s, 1002, kFragControl},
      {"ping of 126 bytes", "\x89\x7e\x00\x7e"s, 1002, kLongControl},
      {"pong with a 64-bit length", "\x8a\x7f", 1002, kLongControl},
      {"continuation first", "\x80\x00"s, 1002, kNoStart},
      {"unfinished continuation first", "\x00\x01x"s, 1002, kNoStart},
      {"continuation after a whole message", "\x82\x01" "a" "\x80\x01" "b", 1002, kNoStart,
       {{kBin, true, "a"}}},
      {"binary inside a fragmented message", "\x02\x01" "a" "\x82\x01" "b", 1002, kInside,
       {{kBin, false, "a"}}},
      {"text inside a fragmented message", "\x01\x00\x01\x00"s, 1002, kInside,
       {{kText, false, "", kText}}},
      {"64-bit length with its top bit", std::string("\x82\x7f\x80", 3) + std::string(7, '\0'),
       1002, "websocket: frame length with the top bit set"},
      {"one byte over the limit", std::string("\x82\x7f", 2) + be(1048577, 8), 1009, kTooBig},
      {"huge length", std::string("\x82\x7f", 2) + be(0x7fffffffffffffffull, 8), 1009, kTooBig},
      {"fragments over the limit",
       std::string("\x02\x7f", 2) + be(1048576, 8) + pattern(1048576) + "\x80\x01" "x", 1009,
       kTooBig, {{kBin, false, pattern(1048576)}}},
      {"close with one byte", "\x88\x01\x03", 1002,
       "websocket: close frame with a payload of one byte"},
      {"close 1005", "\x88\x02\x03\xed", 1002, "websocket: invalid close code 1005"},
      {"close 999", "\x88\x02\x03\xe7", 1002, "websocket: invalid close code 999"},
      {"close 1004", "\x88\x02\x03\xec", 1002, "websocket: invalid close code 1004"},
      {"close 1006", "\x88\x02\x03\xee", 1002, "websocket: invalid close code 1006"},
      {"close 1015", "\x88\x02\x03\xf7", 1002, "websocket: invalid close code 1015"},
      {"close 2999", "\x88\x02\x0b\xb7", 1002, "websocket: invalid close code 2999"},
      {"close 5000", "\x88\x02\x13\x88", 1002, "websocket: invalid close code 5000"},
      {"close reason not UTF-8", "\x88\x04\x03\xe8\xc3\x28", 1007,
       "websocket: close reason is not valid UTF-8"},
  };
  // These are the opcodes RFC 6455 leaves reserved. Each row is a final, empty frame: opcode 3
  // gives the bytes 83 00. The error names the opcode in decimal, so 0xb is wanted as 11.
  for (std::uint8_t op : {3, 4, 5, 6, 7, 0xb, 0xc, 0xd, 0xe, 0xf})
    cases.push_back({"opcode " + std::to_string(op), std::string{static_cast<char>(0x80 | op), 0},
                     1002, "websocket: unknown opcode " + std::to_string(op)});
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    checkEverySplit(c.in, refused(c.before, c.status, c.error));
  }
}

TEST(WSFrameParser, LimitCountsWholeMessage) {
  // Limit 10: 6 + 4 bytes pass, 6 + 5 do not; the next message starts again.
  const std::string ok = "\x02\x06" "abcdef" "\x80\x04" "ghij" "\x82\x0a" "0123456789";
  checkEverySplit(
      ok, frames({{kBin, false, "abcdef"}, {kCont, true, "ghij"}, {kBin, true, "0123456789"}}), 10);
  // The first frame is still given, as 6 bytes are within the limit. The second header brings the
  // total to 6 + 5 = 11 and is refused.
  const std::string over = "\x02\x06" "abcdef" "\x80\x05" "ghijk";
  checkEverySplit(over,
                  refused({{kBin, false, "abcdef"}}, 1009,
                          "websocket: read limit exceeded: a message of more than 10 bytes"),
                  10);
  // A control frame between fragments does not count.
  checkEverySplit("\x01\x05" "abcde" "\x89\x05" "ping!" "\x80\x05" "fghij",
                  frames({{kText, false, "abcde", kText}, {WSOpcode::kPing, true, "ping!"},
                          {kCont, true, "fghij", kText}}),
                  10);
}

TEST(WSFrameParser, RefusesOversizeBeforeItsPayload) {
  // The error comes as soon as the header is complete: no payload is awaited.
  WSFrameParser p;
  // Ten header bytes that announce one byte more than the default limit, with no payload after
  // them. The first call to next must already give the error.
  const std::string header = std::string("\x82\x7f", 2) + be(1048577, 8);
  std::size_t used = 0;
  WSEvent e = p.next(asBytes(header), used);
  EXPECT_EQ(e.kind, K::kError);
  EXPECT_EQ(e.closeStatus, kCloseTooBig);
}

std::string masked(std::uint8_t first, std::string_view payload) {
  return testing::browserFrame(first, payload);
}

// Limits of 4096 bytes and 16 frames a message. The error texts in ServerRefusals spell out both
// numbers, so they change together.
const Setup kServer{kBrowserMessageForTests, WSRole::kServer, 16};

TEST(WSFrameParser, ServerFrames) {
  struct Case {
    std::string name;
    std::string in;
    std::vector<Frame> frames;
  };
  const std::string p125 = pattern(125), p126 = pattern(126), p4096 = pattern(4096);
  std::string sixteen;
  for (int i = 0; i < 16; ++i) {
    // The first byte holds the FIN bit and the opcode: 0x02 starts a binary message, 0x00
    // continues it and 0x80 continues and ends it. The payloads run from "a" to "p", so a lost or
    // swapped frame would show.
    sixteen += masked(i == 0 ? 0x02 : i == 15 ? 0x80 : 0x00, std::string(1, char('a' + i)));
  }
  std::vector<Frame> sixteenFrames;
  for (int i = 0; i < 16; ++i)
    sixteenFrames.push_back({i == 0 ? kBin : kCont, i == 15, std::string(1, char('a' + i))});
  const std::vector<Case> cases = {
      {"empty binary", masked(0x82, ""), {{kBin, true, ""}}},
      {"text", masked(0x81, "Hello"), {{kText, true, "Hello", kText}}},
      {"126 bytes", masked(0x82, p126), {{kBin, true, p126}}},
      {"a message of 4096 bytes", masked(0x82, p4096), {{kBin, true, p4096}}},
      {"fragments with a ping between",
       masked(0x01, "Hel") + masked(0x89, p125) + masked(0x80, "lo"),
       {{kText, false, "Hel", kText}, {WSOpcode::kPing, true, p125}, {kCont, true, "lo", kText}}},
      {"close 1001 with a reason", masked(0x88, "\x03\xe9" "bye"),
       {{WSOpcode::kClose, true, "\x03\xe9" "bye"}}},
      {"pong", masked(0x8a, "xyz"), {{WSOpcode::kPong, true, "xyz"}}},
      {"16 frames", sixteen, sixteenFrames},
      // Control frames between fragments are no frames of the message.
      {"16 frames and pings", masked(0x02, "a") + masked(0x89, "") + masked(0x89, "") +
                                  sixteen.substr(masked(0x02, "a").size()),
       [&] {
         std::vector<Frame> f = sixteenFrames;
         // Both pings go in after the first fragment. That makes 18 frames on the wire, of which
         // 16 count toward the cap.
         f.insert(f.begin() + 1, 2, Frame{WSOpcode::kPing, true, ""});
         return f;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The masked message of 4096 bytes has 8 header bytes, 4104 in all, so it skips the
    // byte-by-byte run and is cut at sampled offsets.
    checkEverySplit(c.in, frames(c.frames), kServer);
  }
}

TEST(WSFrameParser, ServerRefusals) {
  const std::string kUnmasked = "websocket: unmasked frame from the client";
  const std::string kTooBig = "websocket: read limit exceeded: a message of more than 4096 bytes";
  const std::string kFrames = "websocket: a message of more than 16 frames";
  std::string seventeen;
  std::vector<Frame> sixteen;
  // The 17th frame would end the message, but it is refused all the same. The 16 before it come
  // out, none of them final.
  for (int i = 0; i < 17; ++i) {
    seventeen += masked(i == 0 ? 0x02 : i == 16 ? 0x80 : 0x00, "x");
    if (i < 16) sixteen.push_back({i == 0 ? kBin : kCont, false, "x"});
  }
  const std::vector<RefusalCase> cases = {
      {"unmasked binary", "\x82\x01" "a", 1002, kUnmasked},
      {"unmasked empty", "\x82\x00"s, 1002, kUnmasked},
      {"unmasked ping", "\x89\x00"s, 1002, kUnmasked},
      {"unmasked close", "\x88\x02\x03\xe8", 1002, kUnmasked},
      {"unmasked after a masked one", masked(0x82, "ok") + "\x82\x01" "a", 1002, kUnmasked,
       {{kBin, true, "ok"}}},
      {"unmasked continuation", masked(0x02, "a") + "\x80\x01" "b", 1002, kUnmasked,
       {{kBin, false, "a"}}},
      {"4097 bytes in one frame", masked(0x82, pattern(4097)), 1009, kTooBig},
      {"4097 bytes in two frames", masked(0x02, pattern(4000)) + masked(0x80, pattern(97)), 1009,
       kTooBig, {{kBin, false, pattern(4000)}}},
      {"17 frames", seventeen, 1009, kFrames, sixteen},
      {"masked ping of 126 bytes", masked(0x89, pattern(126)), 1002,
       "websocket: control frame longer than 125 bytes"},
      {"masked close with code 1005", masked(0x88, "\x03\xed"), 1002,
       "websocket: invalid close code 1005"},
      {"masked close reason not UTF-8", masked(0x88, "\x03\xe8\xc3\x28"), 1007,
       "websocket: close reason is not valid UTF-8"},
      {"reserved bits", masked(0xc2, "a"), 1002,
       "websocket: frame with reserved bits set (no extension was agreed)"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    checkEverySplit(c.in, refused(c.before, c.status, c.error), kServer);
  }
  // The frame count starts again with each message.
  std::string many;
  for (int m = 0; m < 3; ++m) {
    for (int i = 0; i < 16; ++i) many += masked(i == 0 ? 0x02 : i == 15 ? 0x80 : 0x00, "y");
  }
  // 3 * 16 = 48 frames. A count kept across messages would stop the parser after the first 16.
  EXPECT_EQ(parse(many, {}, kServer).frames.size(), 48u);
  EXPECT_EQ(parse(many, {}, kServer).status, 0);
}

// A server's header has no mask bit and no key. The lengths sit on both sides of each change of
// form: 125 fits the second byte as 7d, 126 needs 7e and two bytes, 65536 needs 7f and eight.
TEST(WSFrameWriter, ServerFrames) {
  struct Case {
    std::uint64_t len;
    std::string header;
  };
  const Case cases[] = {
      {0, "\x82\x00"s},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f", 2) + be(65536, 8)},
  };
  for (const Case& c : cases) {
    // The array has room for the longest header and is not initialised, so only the first n bytes,
    // the count the writer returns, mean anything.
    std::array<std::uint8_t, kMaxFrameHeader> h;
    const std::size_t n = writeServerFrameHeader(h, kBin, true, c.len);
    EXPECT_EQ(std::string(asText(ByteView(h.data(), n))), c.header) << c.len;
  }
  // What the server writes, the client reads.
  std::array<std::uint8_t, kMaxFrameHeader> h;
  const std::string p = pattern(300);
  const std::size_t n = writeServerFrameHeader(h, kText, true, p.size());
  // The payload follows the header as it is, since the client role of the parser refuses masked
  // frames.
  const std::string frame = std::string(asText(ByteView(h.data(), n))) + p;
  checkEverySplit(frame, frames({{kText, true, p, kText}}));
  EXPECT_EQ(writeServerFrameHeader(h, WSOpcode::kClose, true, 2), 2u);
  EXPECT_EQ(h[0], 0x88);
  EXPECT_EQ(h[1], 0x02);
}

// The mask bit makes the length byte 0x80 | 5 = 0x85. "H" becomes 0x48 ^ 0x37 = 0x7f, and the
// fifth letter uses the first key byte again: 0x6f ^ 0x37 = 0x58.
TEST(WSFrameWriter, RFCExample) {
  // RFC 6455, section 5.7: a masked "Hello".
  EXPECT_EQ(clientFrame(kText, asBytes("Hello"), {0x37, 0xfa, 0x21, 0x3d}),
            "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58");
}

// The client's header sets the mask bit over the length, so 125 shows as fd, 126 as fe and the
// 64-bit form as ff, with the key last. Only headers are written, so a length of 2^40 needs no
// such payload in memory.
TEST(WSFrameWriter, ShortestLengthForm) {
  const WSMaskKey key{1, 2, 3, 4};
  const std::string k = "\x01\x02\x03\x04";
  struct Case {
    std::uint64_t len;
    std::string header;
  };
  const Case cases[] = {
      {0, "\x82\x80" + k},
      {1, "\x82\x81" + k},
      {125, "\x82\xfd" + k},
      {126, std::string("\x82\xfe\x00\x7e", 4) + k},
      {65535, "\x82\xfe\xff\xff" + k},
      {65536, std::string("\x82\xff", 2) + be(65536, 8) + k},
      {1ull << 40, std::string("\x82\xff", 2) + be(1ull << 40, 8) + k},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, kMaxFrameHeader> h;
    const std::size_t n = writeFrameHeader(h, kBin, true, c.len, key);
    EXPECT_EQ(std::string(asText(ByteView(h.data(), n))), c.header) << c.len;
  }
  std::array<std::uint8_t, kMaxFrameHeader> h;
  // Two bytes and the key make 6, even when there is no payload. A continuation that is not final
  // has a first byte of zero.
  EXPECT_EQ(writeFrameHeader(h, kCont, false, 0, key), 6u);
  EXPECT_EQ(h[0], 0x00);
  EXPECT_EQ(writeFrameHeader(h, WSOpcode::kClose, true, 2, key), 6u);
  EXPECT_EQ(h[0], 0x88);
  EXPECT_EQ(h[1], 0x82);
}

// What a server reads: the client frame unmasked, as a server frame.
std::string unmask(const std::string& frame) {
  std::size_t at = 2;
  const std::uint8_t len7 = static_cast<std::uint8_t>(frame[1]) & 0x7f;
  // Finds the key behind the length: at byte 2 for the short form, 4 for the 16-bit form and 10
  // for the 64-bit form.
  at += len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  WSMaskKey key;
  for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(frame[at + i]);
  std::string out = frame.substr(0, at) + frame.substr(at + 4);
  // The mask bit goes and the length stays as it was. Left set, it would make the client parser
  // refuse the frame.
  out[1] = static_cast<char>(frame[1] & 0x7f);
  auto* p = reinterpret_cast<std::uint8_t*>(out.data()) + at;
  // With the key cut out, the payload begins at the same offset, and it is unmasked in place.
  maskBytes(p, ByteView(p, out.size() - at), key, 0);
  return out;
}

// The parser's client role does not take masked frames, so each written frame goes through unmask
// first. The sizes cover an empty payload, the bytes around 8 and both changes of length form.
TEST(WSFrameWriter, MaskedFramesReadBack) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 125u, 126u, 65535u, 65536u, 100000u}) {
    const std::string p = pattern(n);
    const WSMaskKey key{0xde, 0xad, 0xbe, 0xef};
    const std::string frame = clientFrame(kBin, asBytes(p), key);
    ASSERT_EQ(frame.substr(frame.size() - n).size(), n);
    // No byte of the key is zero, so masking changes every payload byte. An empty payload would
    // equal itself and could not pass this test.
    if (n >= 8) {
      EXPECT_NE(frame.substr(frame.size() - n), p);
    }
    EXPECT_EQ(parse(unmask(frame), {}), frames({{kBin, true, p}})) << n;
  }
}

TEST(WSFrameWriter, MaskingInPiecesMatchesWhole) {
  const std::string p = pattern(1000);
  const WSMaskKey key{9, 8, 7, 6};
  std::string whole(p.size(), '\0');
  maskBytes(reinterpret_cast<std::uint8_t*>(whole.data()), asBytes(p), key, 0);
  for (std::size_t cut : {1u, 3u, 4u, 5u, 8u, 13u, 999u}) {
    std::string pieces(p.size(), '\0');
    auto* d = reinterpret_cast<std::uint8_t*>(pieces.data());
    maskBytes(d, asBytes(p).first(cut), key, 0);
    // The second part must name its place in the payload. At cut 5 it goes on with key byte 1; an
    // offset of 0 would restart the key and differ from the whole. Cuts 4 and 8 alone would not
    // show that.
    maskBytes(d + cut, asBytes(p).subspan(cut), key, cut);
    EXPECT_EQ(pieces, whole) << cut;
  }
}

// The code goes first in two bytes, high byte first: 1000 is 03 e8 and 4000 is 0f a0. In the text
// an empty reason leaves out the last colon, and 4000 has no name in brackets. 1005 has a text
// here although the parser refuses it in a close frame.
TEST(WSClose, PayloadAndErrorText) {
  EXPECT_EQ(closePayload(1000), "\x03\xe8");
  EXPECT_EQ(closePayload(1009), "\x03\xf1");
  EXPECT_EQ(closePayload(4000, "x"), "\x0f\xa0x");
  EXPECT_EQ(closeErrorText(1000, ""), "websocket: close 1000 (normal)");
  EXPECT_EQ(closeErrorText(1001, "bye"), "websocket: close 1001 (going away): bye");
  EXPECT_EQ(closeErrorText(1005, ""), "websocket: close 1005 (no status)");
  EXPECT_EQ(closeErrorText(4000, "app"), "websocket: close 4000: app");
}

}  // namespace
}  // namespace kromlet
