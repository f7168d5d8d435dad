/*
 * Checks both paths of the escaping: input without 0xFF must come back as the same view with
 * storage still empty, other input with each 0xFF doubled.
 */
#include "display/telnet.h"

#include <gtest/gtest.h>

#include <string>

namespace kromlet {
namespace {

TEST(EscapeTelnet, DoublesIACAndCopiesOnlyWhenNeeded) {
  const std::string plain = "no iac here";
  std::vector<std::uint8_t> storage;
  ByteView in = asBytes(plain);
  ByteView out = escapeTelnet(in, storage);
  EXPECT_EQ(out.data(), in.data());
  EXPECT_EQ(out.size(), in.size());
  EXPECT_TRUE(storage.empty());

  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xff", "\xff\xff"},
      {"\x01\xff\x02\xff", "\x01\xff\xff\x02\xff\xff"},
      {"\xff\xff\xff", std::string(6, '\xff')},
  };
  // storage is reused on purpose of the check: each call must drop what the case before left
  // there.
  for (const Case& c : cases) {
    ByteView e = escapeTelnet(asBytes(c.in), storage);
    EXPECT_EQ(std::string(asText(e)), c.out);
  }
}

}  // namespace
}  // namespace kromlet
