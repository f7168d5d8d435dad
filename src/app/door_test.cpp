/*
 * Checks how the link to the caller is chosen: reading a handle from text, finding the handle in a
 * Config, and picking the run mode. The tests are tables run by one loop, and small builders make
 * the Config for a row. No socket is opened, so the handles are plain numbers.
 */
#include "app/door.h"

#include <gtest/gtest.h>

namespace kromlet {
namespace {

TEST(ParseHandle, Table) {
  struct Case {
    std::string in;
    std::uint64_t want;
    std::string err;
  };
  // Numbers count modulo 2^64, which is 18446744073709551616: that input gives 0, and
  // 18446744073709551626 gives the 10 left over. Outer blanks are dropped before an error quotes
  // the text, so " +5 " is reported as "+5".
  const Case cases[] = {
      {"1234", 1234, ""},
      {" \t42 ", 42, ""},
      {"0", 0, ""},
      {"007", 7, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", 0, ""},  // wraps around, no overflow error
      {"18446744073709551626", 10, ""},
      {"", 0, "empty socket handle"},
      {"   ", 0, "empty socket handle"},
      {"12a", 0, "invalid socket handle \"12a\""},
      {" +5 ", 0, "invalid socket handle \"+5\""},
      {"1 2", 0, "invalid socket handle \"1 2\""},
      {"\xd9\xa3", 0, "invalid socket handle \"\xd9\xa3\""},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) {
    auto [value, err] = parseHandle(c.in);
    EXPECT_EQ(err.text(), c.err) << c.in;
    // In an error row want is only a filler, so the value is compared on success alone.
    if (c.err.empty()) {
      EXPECT_EQ(value, c.want) << c.in;
    }
  }
}

// hasHandle and handle are set apart so that a row can say a handle was given and yet is 0, the
// case where doorHandle turns to the description.
Config withChannel(bool hasHandle, std::uint64_t handle, std::string sockDesc,
                   std::string wsURL = "", bool local = false) {
  Config cfg;
  cfg.hasHandle = hasHandle;
  cfg.handle = handle;
  cfg.sockDesc = std::move(sockDesc);
  cfg.wsURL = std::move(wsURL);
  cfg.local = local;
  return cfg;
}

TEST(DoorHandle, Table) {
  struct Case {
    const char* name;
    Config cfg;
    std::optional<SocketHandle> want;
  };
  // The narrowing row states its expectation as a cast because the result depends on the platform:
  // a 32-bit SocketHandle turns 4294967301 into 5, a 64-bit one keeps it whole.
  const Case cases[] = {
      {"handle option", withChannel(true, 1234, ""), 1234},
      {"handle wins over description", withChannel(true, 7, "handle:9"), 7},
      {"zero handle falls to the description", withChannel(true, 0, "handle:9"), 9},
      {"handle: prefix", withChannel(false, 0, "handle:5"), 5},
      {"prefix in any case, blanks around", withChannel(false, 0, "  HANDLE: 77 "), 77},
      {"bare number", withChannel(false, 0, " 42 "), 42},
      {"handle: with no number", withChannel(false, 0, "handle:"), std::nullopt},
      {"handle: with text", withChannel(false, 0, "handle:abc"), std::nullopt},
      {"tcp description", withChannel(false, 0, "tcp:bbs.example:23"), std::nullopt},
      {"ws description", withChannel(false, 0, "ws://bbs.example/door"), std::nullopt},
      {"signed number", withChannel(false, 0, "-5"), std::nullopt},
      {"blank description", withChannel(false, 0, "   "), std::nullopt},
      {"nothing", withChannel(false, 0, ""), std::nullopt},
      {"narrowed to the socket width", withChannel(true, (1ull << 32) + 5, ""),
       static_cast<SocketHandle>((1ull << 32) + 5)},
  };
  for (const Case& c : cases) EXPECT_EQ(doorHandle(c.cfg), c.want) << c.name;
}

Config upgraded(Config cfg) {
  cfg.wsUpgraded = true;
  return cfg;
}

TEST(ChooseMode, Table) {
  struct Case {
    const char* name;
    Config cfg;
    RunMode mode;
    SocketHandle handle;
  };
  // The rows pin an order of precedence: --local beats a URL and a handle, a URL or --ws-upgraded
  // beats a handle, and the console is what remains. A URL of three blanks still counts as given.
  const Case cases[] = {
      {"no channel at all", withChannel(false, 0, ""), RunMode::kConsole, 0},
      {"handle", withChannel(true, 5, ""), RunMode::kInheritedSocket, 5},
      {"--local with a handle", withChannel(true, 5, "", "", true), RunMode::kConsole, 0},
      {"handle description", withChannel(false, 0, "handle:6"), RunMode::kInheritedSocket, 6},
      {"tcp description without URL", withChannel(false, 0, "tcp:h:23"), RunMode::kConsole, 0},
      {"bad handle description without URL", withChannel(false, 0, "handle:x"), RunMode::kConsole,
       0},
      {"bad handle description with URL", withChannel(false, 0, "handle:x", "ws://h/"),
       RunMode::kWebSocket, 0},
      {"URL with a handle", withChannel(true, 5, "", "ws://h/"), RunMode::kWebSocket, 0},
      {"URL of blanks only", withChannel(false, 0, "", "   "), RunMode::kWebSocket, 0},
      {"URL with --local", withChannel(false, 0, "", "ws://h/", true), RunMode::kConsole, 0},
      {"--ws-upgraded with a handle", upgraded(withChannel(true, 5, "")), RunMode::kWebSocket, 0},
      {"--ws-upgraded with a handle description", upgraded(withChannel(false, 0, "handle:6")),
       RunMode::kWebSocket, 0},
  };
  for (const Case& c : cases) {
    ModeChoice got = chooseMode(c.cfg);
    EXPECT_EQ(got.mode, c.mode) << c.name;
    // The handle matters only for an inherited socket; the 0 in the other rows is not compared.
    if (c.mode == RunMode::kInheritedSocket) {
      EXPECT_EQ(got.handle, c.handle) << c.name;
    }
  }
}

}  // namespace
}  // namespace kromlet
