#include <gtest/gtest.h>

#include <filesystem>

#include "app/config.h"
#include "app/drop_file.h"
#include "app/scratch_dir_testing.h"

namespace kromlet {
namespace {

// On a file system that tells letter case apart, door32.sys matches in any
// case; the exact name first, else the byte-wise first match that is a file.
TEST(FindDoor32Posix, AnyLetterCase) {
  struct Case {
    std::string name;
    std::vector<std::string> files, dirs;
    std::string want;  // relative to the working directory; empty: none
  };
  const Case cases[] = {
      {"upper case", {"DOOR32.SYS"}, {}, "DOOR32.SYS"},
      {"mixed case", {"Door32.Sys"}, {}, "Door32.Sys"},
      {"exact name first", {"DOOR32.SYS", "door32.sys"}, {}, "door32.sys"},
      {"byte order decides", {"door32.SYS", "Door32.sys", "DOOR32.sys"}, {}, "DOOR32.sys"},
      {"directory passed over", {"door32.SYS"}, {"DOOR32.SYS"}, "door32.SYS"},
      {"exact directory passed over", {"DOOR32.SYS"}, {"door32.sys"}, "DOOR32.SYS"},
      {"only directories", {}, {"DOOR32.SYS", "door32.sys"}, ""},
      {"other names", {"door32.sys.bak", "xdoor32.sys", "door32.sy", "DOOR32"}, {}, ""},
  };
  for (const Case& c : cases) {
    testing::ScratchDir dir;
    ProcessContext ctx = dir.context("w", "p/kromlet");
    for (const std::string& f : c.files) dir.write("w/" + f, "2\n1\n");
    for (const std::string& d : c.dirs) dir.mkdir("w/" + d);
    EXPECT_EQ(findDoor32(ctx, 0), c.want.empty() ? "" : dir.path("w/" + c.want)) << c.name;
  }
}

TEST(FindDoor32Posix, UpperCaseNameInNodeDirectory) {
  testing::ScratchDir dir;
  ProcessContext ctx = dir.context("bbs/w", "p/kromlet");
  dir.write("bbs/NODE2/DOOR32.SYS", "2\n77\n");
  Config cfg;
  cfg.node = 2;
  ASSERT_TRUE(applyDropFile(ctx, cfg).ok());
  EXPECT_EQ(cfg.door32, dir.path("bbs/NODE2/DOOR32.SYS"));
  EXPECT_EQ(cfg.handle, 77u);
}

}  // namespace
}  // namespace kromlet
