#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace kromlet {
namespace {

std::string hex(const SHA1Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(SHA1, KnownDigests) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    Result<SHA1Digest> d = sha1(asBytes(c.in));
    ASSERT_TRUE(d.err.ok()) << d.err.text();
    EXPECT_EQ(hex(d.value), c.want) << c.in.substr(0, 20);
  }
}

TEST(Base64, RFC4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3f", 4), "//4APw=="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64Encode(asBytes(in)), want) << in;
}

TEST(RandomBytes, FillsAndDiffers) {
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(randomBytes(ByteBuffer(a, sizeof a)).ok());
  ASSERT_TRUE(randomBytes(ByteBuffer(b, sizeof b)).ok());
  EXPECT_NE(std::string(asText(ByteView(a, sizeof a))), std::string(asText(ByteView(b, sizeof b))));
  EXPECT_TRUE(randomBytes(ByteBuffer()).ok());
}

}  // namespace
}  // namespace kromlet
