/*
 * Runs the file helpers against real files and checks what comes back: content after writing,
 * replacing and appending, errors for missing files and directories, and the text of derived
 * paths. Each test that touches the disk makes its own TempDir, whose destructor removes the tree.
 * The path test has separate expectations for Windows and for other systems.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kromlet {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // The name holds this object's address, so two TempDirs alive at once in a process get
    // different directories.
    path_ = fs::temp_directory_path() /
            ("kromlet-files-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // With an error_code a failed removal is reported there, not thrown out of the destructor.
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(Files, WriteReadAppend) {
  TempDir dir;
  std::string p = dir.file("kromlet.log");
  EXPECT_FALSE(appendToExisting(p, "x\n").ok());  // never creates
  EXPECT_FALSE(isNonDirectory(p));
  ASSERT_TRUE(writeFile(p, "one\n").ok());
  ASSERT_TRUE(appendToExisting(p, "two\n").ok());
  auto [data, err] = readFile(p);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(data, "one\ntwo\n");
  // Four bytes go over eight: if the old tail were kept, the file would read "new\ntwo\n".
  ASSERT_TRUE(writeFile(p, "new\n").ok());  // replaces
  EXPECT_EQ(readFile(p).value, "new\n");
  EXPECT_TRUE(isNonDirectory(p));
#ifndef _WIN32
  auto perms = fs::status(p).permissions();
  EXPECT_EQ(perms & fs::perms::owner_write, fs::perms::owner_write);
  // A umask can only take permission bits away, so this holds under any umask when the file is
  // created with 0644.
  EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
#endif
}

TEST(Files, ReadErrors) {
  TempDir dir;
  auto missing = readFile(dir.file("nope.ans"));
  EXPECT_FALSE(missing.err.ok());
  EXPECT_EQ(missing.err.kind(), Error::Kind::kSystem);
  fs::create_directory(dir.file("sub"));
  EXPECT_TRUE(isDirectory(dir.file("sub")));
  EXPECT_FALSE(isNonDirectory(dir.file("sub")));
  EXPECT_FALSE(writeFile(dir.file("sub"), "x").ok());
}

TEST(Files, WholeFilesOfEverySize) {
  TempDir dir;
  std::string big(3 * 64 * 1024 + 17, '\0');
  // i * 31 alone would repeat every 256 bytes; i / 257 shifts the pattern so that a misplaced
  // block shows.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 257);
  // The length 6 is given because the text starts with a NUL. 0x1a and \r\n are bytes that
  // Windows' text mode would alter.
  const std::string cases[] = {"", std::string("\x00\x1a\xff\r\n\x1a", 6), big};
  for (const std::string& bytes : cases) {
    ASSERT_TRUE(writeFile(dir.file("b.ans"), bytes).ok());
    Result<std::string> r = readFile(dir.file("b.ans"));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.value.size(), bytes.size());
    EXPECT_TRUE(r.value == bytes);
  }
}

TEST(Files, Paths) {
#ifdef _WIN32
  EXPECT_EQ(parentDir("C:\\ELE\\NODE1"), "C:\\ELE");
  EXPECT_EQ(parentDir("C:\\"), "C:\\");
  EXPECT_EQ(joinPath("C:\\ELE", "door32.sys"), "C:\\ELE\\door32.sys");
#else
  struct Case {
    std::string in, parent;
  };
  // The root is its own parent, and a trailing slash does not count as a level.
  const Case cases[] = {{"/bbs/node1", "/bbs"}, {"/bbs", "/"}, {"/", "/"}, {"/bbs/node1/", "/bbs"}};
  for (const Case& c : cases) EXPECT_EQ(parentDir(c.in), c.parent) << c.in;
  EXPECT_EQ(joinPath("/bbs", "door32.sys"), "/bbs/door32.sys");
  EXPECT_EQ(absolutePath("/a/./b/../c"), "/a/c");
  EXPECT_EQ(baseName("/bbs/DOOR32.SYS"), "DOOR32.SYS");
#endif
  auto wd = workingDir();
  ASSERT_TRUE(wd.has_value());
  EXPECT_EQ(absolutePath("x"), joinPath(*wd, "x"));
  auto prog = programPath();
  ASSERT_TRUE(prog.has_value());
  EXPECT_TRUE(isNonDirectory(*prog));
}

}  // namespace
}  // namespace kromlet
