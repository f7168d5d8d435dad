// The art's characters for a caller's terminal that takes UTF-8: CP437 art
// turned into UTF-8, UTF-8 art kept whole, and the judging of which the art
// is, from its bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "base/io.h"

namespace kromlet {

// What a session does to the text it writes.
enum class TextOut {
  kAsIs,       // bytes unchanged: the terminal's character set is the art's
  kCP437UTF8,  // CP437 art to a UTF-8 terminal
  kUTF8,       // UTF-8 art to a UTF-8 terminal: unchanged, no character sent in part
};

// The character CP437 draws for a byte 0x7F to 0xFF.
char32_t cp437Char(std::uint8_t b);

// Shapes one session's output for its terminal, keeping its state between
// writes, since the art goes out in chunks that cut anywhere.
//
// kCP437UTF8: 0x7F and 0x80-0xFF become the UTF-8 of their CP437
// characters; the controls 0x00-0x1F and the escape sequences stay as they
// are (a DEL inside a sequence too: terminals ignore it there).
//
// kUTF8: a character that a write cuts short is held back and goes out
// with the write that completes it. When the next write does not continue
// it (the space bar ended the art and the prompt follows), it is dropped:
// a part of a character would show as a stray mark.
class TextShaper {
 public:
  explicit TextShaper(TextOut mode) : mode_(mode) {}

  // The bytes for the terminal: data itself when nothing changes, else the
  // shaped bytes kept in storage. May be empty when data is not (a
  // character's first bytes, held).
  ByteView shape(ByteView data, std::vector<std::uint8_t>& storage);

 private:
  ByteView toUTF8(ByteView data, std::vector<std::uint8_t>& storage);
  ByteView keepWhole(ByteView data, std::vector<std::uint8_t>& storage);

  enum class Escape { kNone, kEsc, kCSI };

  TextOut mode_;
  Escape escape_ = Escape::kNone;
  std::vector<std::uint8_t> held_;  // the start of a character cut short
};

// Judges the art from its bytes, fed in pieces of any size: UTF-8 when every
// byte belongs to a valid UTF-8 character (no overlong forms, surrogates or
// values past U+10FFFF, none cut off at the end) and at least one character
// takes more than one byte. Plain ASCII is not UTF-8 art: it reads the same
// either way.
class UTF8Judge {
 public:
  void feed(ByteView data);
  // Whether a byte has already ruled UTF-8 out: the rest need not be read.
  bool ruledOut() const { return invalid_; }
  // The verdict on all the bytes fed.
  bool isUTF8() const { return !invalid_ && need_ == 0 && multiByte_; }

 private:
  bool invalid_ = false;
  bool multiByte_ = false;
  int need_ = 0;  // continuation bytes still to come
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;  // the next continuation byte's range
};

}  // namespace kromlet
