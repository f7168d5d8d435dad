/*
 * The part of the console that makes no system calls: UTF-16 input becomes waiting UTF-8 bytes,
 * and written bytes become UTF-16. Both directions keep a character cut between two calls, so a
 * converter must serve one stream, in order. ConsoleConn holds one of each, along with the
 * deadlines that readWaitMillis turns into a wait.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/quote.h"
#include "console/console.h"

namespace kromlet {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kCtrlZ = 0x1A;

bool isHigh(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void appendUTF8(std::string& out, char32_t cp) {
  auto add = [&](std::uint32_t b) { out += static_cast<char>(b); };
  if (cp < 0x80) {
    add(cp);
  } else if (cp < 0x800) {
    add(0xC0 | (cp >> 6));
    add(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    add(0xE0 | (cp >> 12));
    add(0x80 | ((cp >> 6) & 0x3F));
    add(0x80 | (cp & 0x3F));
  } else {
    add(0xF0 | (cp >> 18));
    add(0x80 | ((cp >> 12) & 0x3F));
    add(0x80 | ((cp >> 6) & 0x3F));
    add(0x80 | (cp & 0x3F));
  }
}

void appendUTF16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    // U+1F600 less 0x10000 is 0xF600, which gives 0xD800 + 0x3D and 0xDC00 + 0x200.
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Whether s is the start of a valid UTF-8 sequence that lacks its last bytes.
bool cutShort(std::string_view s) {
  // s must not be empty, since its first byte is read at once.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(0);
  std::size_t len = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
  }
  if (s.size() >= len) return false;  // complete, or no lead byte
  // The second byte's range rules out overlongs, surrogates and values past U+10FFFF.
  std::uint8_t lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
  std::uint8_t hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
  if (s.size() > 1 && (byte(1) < lo || byte(1) > hi)) return false;
  // Only a four-byte lead gets here with three bytes, and the third must then be a continuation
  // byte.
  return s.size() < 3 || (byte(2) & 0xC0) == 0x80;
}

}  // namespace

void ConsoleInput::add(std::u16string_view units) {
  for (char16_t u : units) {
    if (high_ != 0) {
      // The held half is cleared before u is examined, as u may itself be a high surrogate to
      // hold. 0xD83D, then 0xDE00, gives U+1F600.
      char32_t h = std::exchange(high_, 0);
      if (isLow(u)) {
        appendUTF8(bytes_, 0x10000 + ((h - 0xD800) << 10) + (u - 0xDC00));
        continue;
      }
      appendUTF8(bytes_, kReplacement);
    }
    if (isHigh(u)) {
      high_ = u;
    } else {
      appendUTF8(bytes_, isLow(u) ? kReplacement : u);
    }
  }
}

IoResult ConsoleInput::take(ByteBuffer buf) {
  if (!bytes_.empty() && bytes_.front() == kCtrlZ) {
    bytes_.erase(0, 1);
    return {0, errEOF()};
  }
  // find gives npos when there is no Ctrl-Z and so sets no limit. The cut may fall inside a
  // character: € with a 2-byte buffer comes as two bytes, then one.
  std::size_t n = std::min({buf.size(), bytes_.size(), bytes_.find(kCtrlZ)});
  std::memcpy(buf.data(), bytes_.data(), n);
  bytes_.erase(0, n);
  return {n, {}};
}

std::u16string ConsoleOutput::convert(ByteView data) {
  std::string text = std::move(cut_);
  cut_.clear();
  text.append(asText(data));
  std::u16string out;
  out.reserve(text.size());
  for (std::string_view s = text; !s.empty();) {
    // This comes before decoding, which would turn the cut bytes into U+FFFD. 0xE2 0x82 waits here
    // until a later call adds 0xAC.
    if (cutShort(s)) {
      cut_ = s;
      break;
    }
    std::uint32_t cp;
    s.remove_prefix(decodeUTF8(s, cp));  // U+FFFD and one byte when invalid
    appendUTF16(out, cp);
  }
  return out;
}

IoResult ConsoleConn::write(ByteView data) { return writeStdout(data, shown_); }

Error ConsoleConn::close() { return {}; }

Addr ConsoleConn::localAddr() const { return dummyAddr("local"); }

Addr ConsoleConn::remoteAddr() const { return dummyAddr("local"); }

Error ConsoleConn::setDeadline(Deadline d) {
  rdl_ = d;
  wdl_ = d;
  return {};
}

Error ConsoleConn::setReadDeadline(Deadline d) {
  rdl_ = d;
  return {};
}

Error ConsoleConn::setWriteDeadline(Deadline d) {
  wdl_ = d;
  return {};
}

std::optional<std::int64_t> readWaitMillis(Deadline d, Deadline now) {
  // No value means no limit on the wait, so an unset deadline must leave before the subtraction
  // gives it a number.
  if (!isSet(d)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d - now).count();
}

}  // namespace kromlet
