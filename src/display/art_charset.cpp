/*
 * Turns a session's art bytes into what its terminal should receive, and separately judges whether
 * art is UTF-8. shape picks the path by mode_ and returns a view of either the caller's data or
 * storage, so both must stay alive and untouched until the view has been used. escape_ and held_
 * carry over between calls, so one shaper must see one stream's writes in order. UTF8Judge keeps
 * its own state across pieces in the same way.
 */
#include "display/art_charset.h"

namespace kromlet {

namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kDel = 0x7F;
// CAN and SUB end an escape sequence without completing it.
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;

// Indexed by the byte minus 0x80: 0xDB gives entry 0x5B, which is 0x2588, the full block.
constexpr char16_t kHigh[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  //
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  //
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  //
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  //
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  //
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  //
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  //
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  //
};

// CP437 needs no character past U+FFFF: at most three bytes.
void appendUTF8(std::vector<std::uint8_t>& out, char32_t c) {
  auto add = [&](char32_t b) { out.push_back(static_cast<std::uint8_t>(b)); };
  // There is no one-byte form, so c must be 0x80 or more, as the character of each drawn byte is.
  // 0x2588 takes the second branch and gives 0xE2, 0x96, 0x88.
  if (c < 0x800) {
    add(0xC0 | (c >> 6));
  } else {
    add(0xE0 | (c >> 12));
    add(0x80 | ((c >> 6) & 0x3F));
  }
  add(0x80 | (c & 0x3F));
}

bool isContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the character a lead byte starts; 1 for any other byte.
std::size_t charLength(std::uint8_t b) {
  // 0xC0, 0xC1 and 0xF5 up start no valid character, so they count as 1 and keepWhole does not
  // hold them back.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

}  // namespace

char32_t cp437Char(std::uint8_t b) {
  if (b < kDel) return b;
  if (b == kDel) return 0x2302;  // the house
  return kHigh[b - 0x80];
}

ByteView TextShaper::shape(ByteView data, std::vector<std::uint8_t>& storage) {
  switch (mode_) {
    case TextOut::kCP437UTF8:
      return toUTF8(data, storage);
    case TextOut::kUTF8:
      return keepWhole(data, storage);
    case TextOut::kAsIs:
      break;
  }
  return data;
}

ByteView TextShaper::toUTF8(ByteView data, std::vector<std::uint8_t>& storage) {
  bool copying = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint8_t b = data[i];
    // Whether b is a character of the art rather than part of a control.
    bool drawn = b >= kDel;
    switch (escape_) {
      case Escape::kNone:
        if (b == kEsc) escape_ = Escape::kEsc;
        break;
      case Escape::kEsc:
      case Escape::kCSI:
        if (b == kDel) {
          drawn = false;
        } else if (b >= 0x80 || b == kCan || b == kSub) {
          escape_ = Escape::kNone;  // a sequence cannot hold it: it ends here
        } else if (b == kEsc) {
          escape_ = Escape::kEsc;
        } else if (escape_ == Escape::kEsc && b == '[') {
          // Tested before the final bytes: '[' is 0x5B and would otherwise end the sequence here.
          escape_ = Escape::kCSI;
        } else if (escape_ == Escape::kEsc ? b >= 0x30 : b >= 0x40) {
          escape_ = Escape::kNone;  // the final byte
        }
        // Other controls act inside a sequence and leave it open; so do the
        // intermediate and parameter bytes.
        break;
    }
    if (drawn && !copying) {
      // The first drawn byte starts the copy with the i unchanged bytes before it. data must not
      // be a view of storage, which is overwritten here.
      storage.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(i));
      copying = true;
    }
    // Comes after the switch, so that escape_ advances over bytes that are not copied too.
    if (!copying) continue;
    if (drawn) {
      appendUTF8(storage, cp437Char(b));
    } else {
      storage.push_back(b);
    }
  }
  return copying ? ByteView(storage) : data;
}

ByteView TextShaper::keepWhole(ByteView data, std::vector<std::uint8_t>& storage) {
  std::size_t start = 0;
  bool copying = false;
  if (!held_.empty()) {
    // held_ is a lead byte with too few continuation bytes, so need is at least 1: with 0xE2 0x96
    // held it is 3 - 2 = 1.
    const std::size_t need = charLength(held_[0]) - held_.size();
    std::size_t k = 0;
    while (k < need && k < data.size() && isContinuation(data[k])) ++k;
    if (k == need) {
      storage = held_;
      storage.insert(storage.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k));
      copying = true;
      start = k;
      held_.clear();
    } else if (k == data.size()) {
      // All of data continues the character without completing it. An empty write lands here too
      // and leaves held_ as it was.
      held_.insert(held_.end(), data.begin(), data.end());
      return {};
    } else {
      held_.clear();  // not continued: dropped
    }
  }
  std::size_t end = data.size();
  // Three bytes back are enough, since a cut character has at most three of its four. For 'a' 0xE2
  // 0x96, back reaches 2, the length 3 exceeds it, and both bytes are held with end at 1.
  for (std::size_t back = 1; back <= 3 && back <= end - start; ++back) {
    const std::uint8_t b = data[end - back];
    if (isContinuation(b)) continue;
    if (charLength(b) > back) {
      held_.assign(data.begin() + static_cast<std::ptrdiff_t>(end - back), data.end());
      end -= back;
    }
    break;
  }
  const ByteView whole = data.subspan(start, end - start);
  if (!copying) return whole;
  storage.insert(storage.end(), whole.begin(), whole.end());
  return storage;
}

void UTF8Judge::feed(ByteView data) {
  for (const std::uint8_t b : data) {
    if (invalid_) return;
    if (need_ > 0) {
      if (b < lo_ || b > hi_) {
        invalid_ = true;
        return;
      }
      // Only a second byte's range is ever narrowed; without the reset the later bytes would be
      // held to it too.
      lo_ = 0x80, hi_ = 0xBF;
      if (--need_ == 0) multiByte_ = true;
      continue;
    }
    if (b < 0x80) continue;
    // The second byte's range rules out overlong forms, surrogates and
    // values past U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      if (b == 0xE0) lo_ = 0xA0;
      // 0xED 0xA0 0x80 would be U+D800, the first surrogate, so the second byte must stop at 0x9F.
      if (b == 0xED) hi_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      if (b == 0xF0) lo_ = 0x90;
      if (b == 0xF4) hi_ = 0x8F;
    } else {
      invalid_ = true;
      return;
    }
  }
}

}  // namespace kromlet
