#include "display/telnet_codec.h"

#include <algorithm>
#include <cstring>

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
        // IAC IAC is a data byte of the subnegotiation: only an IAC SE that
        // follows no such pair ends it.
        if (b == kSE) {
          state_ = State::kData;
          out.push_back({Kind::kSubnegotiationEnd, kSE, 0});
        } else {
          state_ = State::kSub;
        }
        break;
    }
  }
}

// memchr finds the 0xFF bytes (none, in most art) at the speed of a copy;
// the runs between them are copied whole.
ByteView escapeTelnet(ByteView in, std::vector<std::uint8_t>& storage) {
  if (in.empty() || std::memchr(in.data(), kIAC, in.size()) == nullptr) return in;
  storage.clear();
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = p + in.size();
  while (p < end) {
    const auto* iac = static_cast<const std::uint8_t*>(std::memchr(p, kIAC, static_cast<std::size_t>(end - p)));
    const std::uint8_t* stop = iac != nullptr ? iac + 1 : end;
    storage.insert(storage.end(), p, stop);
    if (iac != nullptr) storage.push_back(kIAC);
    p = stop;
  }
  return storage;
}

}  // namespace kromlet
