#include "display/telnet_codec.h"

#include <algorithm>

namespace kromlet {

void TelnetParser::feed(ByteView data, std::vector<TelnetEvent>& out) {
  using Kind = TelnetEvent::Kind;
  for (std::uint8_t b : data) {
    switch (state_) {
      case State::kData:
        if (b == kIAC) {
          state_ = State::kIAC;
        } else {
          out.push_back({Kind::kData, b, 0});
        }
        break;
      case State::kIAC:
        state_ = State::kData;
        if (b == kIAC) {
          out.push_back({Kind::kData, kIAC, 0});
        } else if (b == kSB) {
          state_ = State::kSub;
        } else if (b >= kWill && b <= kDont) {
          command_ = b;
          state_ = State::kOption;
        } else {
          out.push_back({Kind::kCommand, b, 0});
        }
        break;
      case State::kOption:
        state_ = State::kData;
        out.push_back({Kind::kCommand, command_, b});
        break;
      case State::kSub:
        if (b == kIAC) state_ = State::kSubIAC;
        break;
      case State::kSubIAC:
        // Repeated IACs keep waiting for the SE.
        if (b == kSE) {
          state_ = State::kData;
          out.push_back({Kind::kSubnegotiationEnd, kSE, 0});
        } else if (b != kIAC) {
          state_ = State::kSub;
        }
        break;
    }
  }
}

ByteView escapeTelnet(ByteView in, std::vector<std::uint8_t>& storage) {
  std::size_t iacs = static_cast<std::size_t>(std::count(in.begin(), in.end(), kIAC));
  if (iacs == 0) return in;
  storage.clear();
  storage.reserve(in.size() + iacs);
  for (std::uint8_t b : in) {
    storage.push_back(b);
    if (b == kIAC) storage.push_back(kIAC);
  }
  return storage;
}

}  // namespace kromlet
