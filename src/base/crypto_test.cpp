/*
 * Checks the digests and base64 against known answers, and the random sources by their behaviour,
 * since their bytes can't be foretold. The pool is tested over countingSource, whose output is one
 * predictable sequence, so that a lost, repeated or reordered byte shows. That source keeps its
 * state in globals shared by the pool tests, so each test that uses it resets them first.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // The third input is 56 bytes long, which leaves no room in a 64-byte SHA-1 block for the
  // padding and length, so it takes a second block.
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
  // The lengths cover each remainder modulo 3. The last input needs its explicit length 4, or the
  // string would end at the zero byte.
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
  // An empty buffer is a success, not an error.
  EXPECT_TRUE(randomBytes(ByteBuffer()).ok());
}

// A source that counts its draws and fills each with the next bytes of one
// running sequence; it fails while failNext is set.
int draws = 0;
// Runs on from draw to draw: 4096 % 251 is 80, so the second block starts with 80, not 0, and
// can't pass for the first.
std::uint32_t drawn = 0;
bool failNext = false;

Error countingSource(ByteBuffer out) {
  ++draws;
  // A failed draw is counted in draws but leaves drawn alone, so the sequence has no gap after it.
  if (failNext) return Error::message("no entropy");
  for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(drawn++ % 251);
  return {};
}

// Byte i of what the pool hands out, when every draw succeeded.
std::uint8_t sequence(std::uint32_t i) { return static_cast<std::uint8_t>(i % 251); }

TEST(RandomPool, DrawsABlockAtATimeAndHandsEachByteOutOnce) {
  draws = 0;
  drawn = 0;
  failNext = false;
  RandomPool pool(countingSource);
  std::uint32_t at = 0;
  auto takeAndCheck = [&](std::size_t n) {
    std::vector<std::uint8_t> got(n);
    ASSERT_TRUE(pool.take(ByteBuffer(got)).ok());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], sequence(at + i)) << "byte " << at + i;
    at += static_cast<std::uint32_t>(n);
  };
  EXPECT_EQ(draws, 0) << "drawn before it was asked";
  for (std::size_t i = 0; i < RandomPool::kBlock / 4; ++i) takeAndCheck(4);  // 1024 masks
  // 1024 takes of 4 bytes use up the block exactly, and the next draw waits until a byte is asked
  // for.
  EXPECT_EQ(draws, 1);
  takeAndCheck(4);
  EXPECT_EQ(draws, 2);
  // A take across blocks, and one larger than a block.
  takeAndCheck(RandomPool::kBlock - 2);
  // The second block had 4092 bytes left, so this take of 4094 got 2 from the third.
  EXPECT_EQ(draws, 3);
  takeAndCheck(2 * RandomPool::kBlock + 10);
  // 8202 bytes are the 4094 left, a whole block of 4096 and 12 of the next: two more draws.
  EXPECT_EQ(draws, 5);
  takeAndCheck(0);
  EXPECT_EQ(draws, 5);
}

TEST(RandomPool, FailedDrawIsReturnedAndTriedAgain) {
  draws = 0;
  drawn = 0;
  failNext = false;
  RandomPool pool(countingSource);
  std::uint8_t key[16];
  std::vector<std::uint8_t> rest(RandomPool::kBlock);
  ASSERT_TRUE(pool.take(ByteBuffer(rest)).ok());  // the pool is used up
  failNext = true;
  Error err = pool.take(ByteBuffer(key, sizeof key));
  EXPECT_EQ(err.text(), "no entropy");
  failNext = false;
  ASSERT_TRUE(pool.take(ByteBuffer(key, sizeof key)).ok());
  // The first block, the failed draw and the one after it.
  EXPECT_EQ(draws, 3);
  for (std::uint32_t i = 0; i < sizeof key; ++i)
    EXPECT_EQ(key[i], sequence(RandomPool::kBlock + i));
}

TEST(RandomPool, ThreadPoolDiffersFromDrawToDraw) {
  std::uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(pooledRandomBytes(ByteBuffer(a, sizeof a)).ok());
  // On a fresh pool both takes come from the same block, so they differ because next_ moves on,
  // not because of a second draw.
  ASSERT_TRUE(pooledRandomBytes(ByteBuffer(b, sizeof b)).ok());
  EXPECT_NE(std::string(asText(ByteView(a, sizeof a))), std::string(asText(ByteView(b, sizeof b))));
}

}  // namespace
}  // namespace kromlet
