/*
 * Tests the drop file code against real files in a scratch directory, in three groups: parsing the
 * text, merging the record into a Config, and searching for the file. Each group has a fixture
 * that owns the directory, and the last two also build a ProcessContext in it with a working
 * directory and a program path. The parsing and merging rules are mostly tables of file contents
 * with the expected result, while the search tests add or remove files between calls to see which
 * one is found next.
 */
#include "app/drop_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "app/config.h"
#include "app/scratch_dir_testing.h"

namespace kromlet {
namespace {

using testing::ScratchDir;

// ---- parseDoor32 ----

class ParseDoor32 : public ::testing::Test {
 protected:
  // Errors name the file as the caller of parseDoor32 names it.
  static constexpr const char* kName = "/bbs/node3/door32.sys";
  // Writes over the same file on every call, so a table can run through one fixture. The real path
  // is used for opening and kName for messages, which keeps the expected error texts free of the
  // scratch directory's name.
  Result<Door32> parse(const std::string& content) {
    dir.write("door32.sys", content);
    return parseDoor32(dir.path("door32.sys"), kName);
  }
  ScratchDir dir;
};

TEST_F(ParseDoor32, Accepted) {
  const std::string tail5to10 = "5\n6\n7\n8\n9\n10\n";
  struct Case {
    std::string name, content;
    // Filled by position in the rows: comm type, handle, baud, BBS name, node.
    Door32 want;
  };
  const Case cases[] = {
      {"two lines", "2\n1234\n", {2, 1234, 0, "", 0}},
      {"last line without line feed", "2\n1234", {2, 1234, 0, "", 0}},
      {"full LF", "2\n1234\n38400\nMy BBS\n" + tail5to10 + "7\n", {2, 1234, 38400, "My BBS", 7}},
      {"full CR LF with blanks",
       " 2 \r\n\t1234 \r\n 38400\t\r\n  My BBS  \r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n 7 \r\n",
       {2, 1234, 38400, "My BBS", 7}},
      {"every trailing CR removed", "1\r\r\n5\r\r\r\n", {1, 5, 0, "", 0}},
      {"inner CR kept", "2\n5\n9600\nMy\rBBS\n", {2, 5, 9600, "My\rBBS", 0}},
      {"ten lines: no node", "2\n5\n9600\nB\n" + tail5to10, {2, 5, 9600, "B", 0}},
      {"lines after 11 ignored", "2\n5\n1\nB\n" + tail5to10 + "4\nx\n\n", {2, 5, 1, "B", 4}},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF"
       "2\r\n1234\r\n",
       {2, 1234, 0, "", 0}},
      {"byte-order mark only at the start",
       "\xEF\xBB\xBF"
       "2\n5\n1\n\xEF\xBB\xBF"
       "B\n",
       {2, 5, 1,
        "\xEF\xBB\xBF"
        "B",
        0}},
      {"two byte-order marks: the second is text",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "2\n5\n",
       {0, 5, 0, "", 0}},
      {"comm type not a number", "abc\n5\n", {0, 5, 0, "", 0}},
      {"comm type empty", "\n5\n", {0, 5, 0, "", 0}},
      {"comm type with plus", "+3\n5\n", {3, 5, 0, "", 0}},
      {"comm type negative", "-1\n5\n", {-1, 5, 0, "", 0}},
      {"comm type hex is no number", "0x2\n5\n", {0, 5, 0, "", 0}},
      {"comm type inner blank", "1 2\n5\n", {0, 5, 0, "", 0}},
      {"comm type sign alone", "-\n5\n", {0, 5, 0, "", 0}},
      {"comm type clamped high", "99999999999\n5\n", {INT32_MAX, 5, 0, "", 0}},
      {"comm type clamped low", "-99999999999999999999999\n5\n", {INT32_MIN, 5, 0, "", 0}},
      {"unicode blanks trimmed",
       "\xc2\xa0"
       "2\xe2\x80\x83\n\v5\f\n",
       {2, 5, 0, "", 0}},
      {"baud clamped", "2\n5\n4294967296\n", {2, 5, INT32_MAX, "", 0}},
      {"baud not a number", "2\n5\nfast\n", {2, 5, 0, "", 0}},
      {"node not a number", "2\n5\n1\nB\n" + tail5to10 + "n3\n", {2, 5, 1, "B", 0}},
      {"handle 0 parses", "2\n 0 \n", {2, 0, 0, "", 0}},
      {"handle leading zeros", "2\n007\n", {2, 7, 0, "", 0}},
      {"handle 64-bit max", "2\n18446744073709551615\n", {2, UINT64_MAX, 0, "", 0}},
      {"BBS name not unquoted", "2\n5\n0\n \"A\\B\" \n", {2, 5, 0, "\"A\\B\"", 0}},
      {"last line of one CR counts", "2\n5\n1\n\r", {2, 5, 1, "", 0}},
  };
  for (const Case& c : cases) {
    auto [d, err] = parse(c.content);
    // Stops at the first failing row, as the fields of a failed parse say nothing.
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.text();
    EXPECT_EQ(d.commType, c.want.commType) << c.name;
    EXPECT_EQ(d.handle, c.want.handle) << c.name;
    EXPECT_EQ(d.baud, c.want.baud) << c.name;
    EXPECT_EQ(d.bbs, c.want.bbs) << c.name;
    EXPECT_EQ(d.node, c.want.node) << c.name;
  }
}

TEST_F(ParseDoor32, Rejected) {
  struct Case {
    std::string name, content, err;
  };
  // Only a line feed ends a line, so "2\r1234\r9600\r" is a single line and too few. Trailing
  // carriage returns go before the handle is quoted but blanks stay; in "12a\r " the blank comes
  // last, so the carriage return before it is kept and shows up escaped.
  const Case cases[] = {
      {"empty file", "", "DOOR32.SYS: too few lines"},
      {"one line", "2", "DOOR32.SYS: too few lines"},
      {"one line and a line feed", "2\n", "DOOR32.SYS: too few lines"},
      {"CR-only line ends", "2\r1234\r9600\r", "DOOR32.SYS: too few lines"},
      {"handle 12a", "2\n12a\n", "DOOR32.SYS: bad socket handle \"12a\""},
      {"quoted as read", "2\n 12a \r\n", "DOOR32.SYS: bad socket handle \" 12a \""},
      {"every trailing CR removed", "2\n 12a\r\r\r\n", "DOOR32.SYS: bad socket handle \" 12a\""},
      {"CR before a blank kept", "2\n12a\r \n", "DOOR32.SYS: bad socket handle \"12a\\r \""},
      {"handle empty", "2\n\n1\n", "DOOR32.SYS: bad socket handle \"\""},
      {"handle only CR", "2\n\r", "DOOR32.SYS: bad socket handle \"\""},
      {"handle blank", "2\n   \n", "DOOR32.SYS: bad socket handle \"   \""},
      {"handle signed", "2\n+5\n", "DOOR32.SYS: bad socket handle \"+5\""},
      {"handle negative", "2\n-5\n", "DOOR32.SYS: bad socket handle \"-5\""},
      {"handle hex", "2\n0x5\n", "DOOR32.SYS: bad socket handle \"0x5\""},
      {"handle beyond 64 bits", "2\n18446744073709551616\n",
       "DOOR32.SYS: bad socket handle \"18446744073709551616\""},
      {"handle inner CR", "2\n12\r34\n", "DOOR32.SYS: bad socket handle \"12\\r34\""},
      {"handle control and high bytes", "2\n5\x01\xff\n",
       "DOOR32.SYS: bad socket handle \"5\\x01\\xff\""},
  };
  // The name is the only clue to the row, since several rows expect the same text.
  for (const Case& c : cases) EXPECT_EQ(parse(c.content).err.text(), c.err) << c.name;
}

// A line holds at most 65535 bytes before its line feed, carriage returns
// included; the same for a last line without a line feed.
TEST_F(ParseDoor32, LineLengthLimit) {
  const std::string x65535(65535, 'x'), x65536(65536, 'x');
  struct Case {
    std::string name, content, err;  // err empty: accepted
  };
  const Case cases[] = {
      {"first line at the limit", x65535 + "\n5\n", ""},
      {"first line over", x65536 + "\n5\n",
       "DOOR32.SYS: read /bbs/node3/door32.sys: line 1 is longer than 65535 bytes"},
      {"last line at the limit", "2\n5\n" + x65535, ""},
      {"last line over", "2\n5\n" + x65536,
       "DOOR32.SYS: read /bbs/node3/door32.sys: line 3 is longer than 65535 bytes"},
      {"CR LF at the limit", "2\n5\n" + x65535.substr(1) + "\r\n", ""},
      {"CR counts", "2\n5\n" + x65535 + "\r\n",
       "DOOR32.SYS: read /bbs/node3/door32.sys: line 3 is longer than 65535 bytes"},
      {"unread line over", "2\n5\n\n\n\n\n\n\n\n\n\n\n" + x65536 + "\n",
       "DOOR32.SYS: read /bbs/node3/door32.sys: line 13 is longer than 65535 bytes"},
      {"too long before too few", x65536,
       "DOOR32.SYS: read /bbs/node3/door32.sys: line 1 is longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    auto [d, err] = parse(c.content);
    EXPECT_EQ(err.text(), c.err) << c.name;
    // These errors reach the caller through pathError and wrap, unlike the flat "too few lines"
    // message, and must still show that they carry a cause.
    if (!c.err.empty()) {
      EXPECT_TRUE(err.wrapped()) << c.name;
    }
  }
}

TEST_F(ParseDoor32, OpenAndReadErrors) {
  // The path opened and the name reported differ on purpose: the message must hold kName, not
  // nope.sys.
  auto missing = parseDoor32(dir.path("nope.sys"), kName);
  EXPECT_EQ(missing.err.text(),
            "DOOR32.SYS: open /bbs/node3/door32.sys: " + errnoError(ENOENT).text());
  EXPECT_EQ(missing.err.kind(), Error::Kind::kSystem);
  // The cause must still be found beneath the added "DOOR32.SYS" and "open" layers, so that
  // callers can test for a missing file without matching text.
  EXPECT_TRUE(is(missing.err, errnoError(ENOENT)));

  // A directory fails to open on some systems and to read on others.
  dir.mkdir("adir");
  auto directory = parseDoor32(dir.path("adir"), "adir");
  const std::string text = directory.err.text();
  EXPECT_TRUE(text.starts_with("DOOR32.SYS: open adir: ") ||
              text.starts_with("DOOR32.SYS: read adir: "))
      << text;
  // Whichever step fails, the error keeps its system kind through the wrapping.
  EXPECT_EQ(directory.err.kind(), Error::Kind::kSystem);
}

// ---- applyDropFile ----

class ApplyDropFile : public ::testing::Test {
 protected:
  // The absolute path that a search from the working directory reports for its own drop file.
  std::string here() const { return dir.path("bbs/node1/door32.sys"); }
  // Must be declared before ctx, whose initializer calls it; members are built in the order of
  // declaration.
  ScratchDir dir;
  ProcessContext ctx = dir.context("bbs/node1", "bbs/prog/kromlet");
};

TEST_F(ApplyDropFile, ByCommType) {
  const std::string node7 = "\n\n\n\n\n\n\n7\n";  // ends line 4, lines 5 to 11
  struct Case {
    std::string name;
    Config in;
    std::string file;  // door32.sys in the working directory; empty: none
    // Expected; err empty means success.
    std::string err;
    // The fields from here on are checked only in rows that expect success, so error rows leave
    // them at their defaults.
    std::uint64_t handle = 0;
    bool hasHandle = false, local = false;
    std::int32_t node = 0;
    // Whether a file was parsed, seen from cfg.drop being set.
    bool read = false;
  };
  Config none;
  Config cmdHandle;
  // 5 differs from the 1234 in the files, so the result shows which of the two won.
  cmdHandle.handle = 5, cmdHandle.hasHandle = true;
  Config viaD;
  // Naming the file forces it to be read. Without this a handle or socket description would stop
  // the search, and the rows that combine them with a file would test nothing.
  viaD.door32 = "door32.sys";
  Config viaDHandle = viaD;
  viaDHandle.handle = 5, viaDHandle.hasHandle = true;
  Config viaDSock = viaD;
  // One blank is enough: applyDropFile asks whether the description is empty and does not trim it
  // first.
  viaDSock.sockDesc = " ";
  Config node4;
  node4.node = 4;
  Config local;
  local.local = true;
  // Even a named file must be left unread when local is set.
  local.door32 = "door32.sys";
  Config sock;
  sock.sockDesc = " ";
  // Rows with "9\n9\n" expect no read at all: comm type 9 is unknown, so reading the file would
  // turn the success into an error.
  const Case cases[] = {
      {"comm 2 fills the handle", none, "2\n1234\n0\nB" + node7, "", 1234, true, false, 7, true},
      {"comm 1 like comm 2", none, "1\n1234\n", "", 1234, true, false, 0, true},
      {"comm 0 sets local", none, "0\n0\n", "", 0, false, true, 0, true},
      {"no number is comm 0", none, "x\n0\n", "", 0, false, true, 0, true},
      {"comm 0 with a handle", viaDHandle, "0\n0\n", "", 5, true, false, 0, true},
      {"comm 0 with a socket description", viaDSock, "0\n0\n", "", 0, false, false, 0, true},
      {"command-line handle stays", viaDHandle, "2\n1234\n", "", 5, true, false, 0, true},
      {"node from the drop file", none, "2\n1\n0\nB" + node7, "", 1, true, false, 7, true},
      {"command-line node stays", node4, "2\n1\n0\nB" + node7, "", 1, true, false, 4, true},
      {"short file keeps the node", node4, "2\n1\n", "", 1, true, false, 4, true},
      {"nothing found", none, "", "", 0, false, false, 0, false},
      {"local: not read", local, "9\n9\n", "", 0, false, true, 0, false},
      {"handle: no search", cmdHandle, "9\n9\n", "", 5, true, false, 0, false},
      {"socket description: no search", sock, "9\n9\n", "", 0, false, false, 0, false},
      {"comm 2 handle 0", none, "2\n0\n", "$P: comm type 2 but socket/comm handle is 0"},
      {"comm 1 handle 0", none, "1\n0\n", "$P: comm type 1 but socket/comm handle is 0"},
      {"comm 2 handle 0 despite a handle", viaDHandle, "2\n0\n",
       "door32.sys: comm type 2 but socket/comm handle is 0"},
      {"comm 3", none, "3\n5\n", "$P: unknown comm type 3"},
      {"comm -1", none, "-1\n5\n", "$P: unknown comm type -1"},
      {"comm clamped", none, "9999999999\n5\n", "$P: unknown comm type 2147483647"},
      {"parse error passed on", none, "2\nx\n", "DOOR32.SYS: bad socket handle \"x\""},
  };
  for (const Case& c : cases) {
    // Clears what the row before left behind; otherwise "nothing found" would find an old file.
    std::filesystem::remove(here());
    if (!c.file.empty()) dir.write("bbs/node1/door32.sys", c.file);
    Config cfg = c.in;
    Error err = applyDropFile(ctx, cfg);
    std::string wantErr = c.err;
    // Only a leading $P is replaced. It stands for the absolute path, known at run time, that
    // errors name after a search; rows that give the path themselves expect it back as
    // "door32.sys".
    if (wantErr.rfind("$P", 0) == 0) wantErr.replace(0, 2, here());
    EXPECT_EQ(err.text(), wantErr) << c.name;
    // After an error the config is not compared, since some of its fields may already be filled.
    if (!c.err.empty()) continue;
    EXPECT_EQ(cfg.handle, c.handle) << c.name;
    EXPECT_EQ(cfg.hasHandle, c.hasHandle) << c.name;
    EXPECT_EQ(cfg.local, c.local) << c.name;
    EXPECT_EQ(cfg.node, c.node) << c.name;
    EXPECT_EQ(cfg.drop.has_value(), c.read) << c.name;
    // door32 names the file read: the found absolute path, or the -D text.
    std::string wantPath = c.in.door32;
    if (c.read && wantPath.empty()) wantPath = here();
    EXPECT_EQ(cfg.door32, wantPath) << c.name;
  }
}

TEST_F(ApplyDropFile, RecordKept) {
  dir.write("bbs/node1/door32.sys", "2\n1234\n38400\nMy BBS\n\n\n\n\n\n\n3\n");
  Config cfg;
  cfg.handle = 9, cfg.hasHandle = true;
  cfg.door32 = "door32.sys";
  ASSERT_TRUE(applyDropFile(ctx, cfg).ok());
  ASSERT_TRUE(cfg.drop.has_value());
  EXPECT_EQ(cfg.drop->commType, 2);
  EXPECT_EQ(cfg.drop->handle, 1234u);  // the drop file's own handle, for the log
  EXPECT_EQ(cfg.drop->baud, 38400);
  EXPECT_EQ(cfg.drop->bbs, "My BBS");
  EXPECT_EQ(cfg.drop->node, 3);
  // The two settings part ways here: the handle was given, so 9 stays, while the node was still 0
  // and takes the file's 3.
  EXPECT_EQ(cfg.handle, 9u);
  EXPECT_EQ(cfg.node, 3);
}

TEST_F(ApplyDropFile, DropFilePathOption) {
  // The handles tell the files apart: 42 means the named file was read, 7 the one a search finds.
  dir.write("bbs/other/my.sys", "2\n42\n");
  dir.write("bbs/node1/door32.sys", "2\n7\n");
  struct Case {
    std::string door32, wantDoor32;
    std::uint64_t handle;
  };
  // The working directory is bbs/node1, so ../other/my.sys leads to bbs/other/my.sys. The config
  // keeps the trimmed text as given, not the resolved path; only a search puts an absolute path
  // there.
  const Case cases[] = {
      {"../other/my.sys", "../other/my.sys", 42},
      {" \t../other/my.sys \r", "../other/my.sys", 42},  // trimmed
      {dir.path("bbs/other/my.sys"), dir.path("bbs/other/my.sys"), 42},
      {"   ", here(), 7},  // blanks only: searched as if not given
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.door32 = c.door32;
    Error err = applyDropFile(ctx, cfg);
    ASSERT_TRUE(err.ok()) << c.door32 << ": " << err.text();
    EXPECT_EQ(cfg.door32, c.wantDoor32);
    EXPECT_EQ(cfg.handle, c.handle);
  }

  // -D is read even when a handle or a socket description was given.
  Config cfg;
  cfg.door32 = "../other/my.sys";
  cfg.sockDesc = "tcp:h:1";
  ASSERT_TRUE(applyDropFile(ctx, cfg).ok());
  // The socket description blocks the search but not the handle: hasHandle was false, so the
  // file's handle is filled in beside it.
  EXPECT_EQ(cfg.handle, 42u);

  Config missing;
  missing.door32 = "missing.sys";
  EXPECT_EQ(applyDropFile(ctx, missing).text(),
            "DOOR32.SYS: open missing.sys: " + errnoError(ENOENT).text());
  // A failed parse returns before anything is merged, so the config is as it was.
  EXPECT_EQ(missing.door32, "missing.sys");
  EXPECT_FALSE(missing.drop.has_value());
}

// ---- findDoor32 ----

class FindDoor32 : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Working directory and program directory have different parents, a and b, so that the places
  // searched from each stay distinct.
  ProcessContext ctx = dir.context("a/w", "b/p/kromlet");
};

TEST_F(FindDoor32, SearchOrder) {
  // W, P, then per base: base/NODE3, parent/NODE3, base/node3, parent/node3.
  const std::vector<std::string> order = {"a/w",       "b/p",     "a/w/NODE3", "a/NODE3",
                                          "a/w/node3", "a/node3", "b/p/NODE3", "b/NODE3",
                                          "b/p/node3", "b/node3"};
  std::vector<std::string> files;
  for (const std::string& d : order) {
    dir.mkdir(d);
    // Where letter case does not matter node3 is NODE3: it is found once.
    bool same = false;
    // equivalent compares what the paths refer to, not their spelling, and needs directories that
    // exist; hence the mkdir before it.
    for (const std::string& f : files)
      same =
          same || std::filesystem::equivalent(std::filesystem::path(f).parent_path(), dir.path(d));
    if (same) continue;
    dir.write(d + "/door32.sys", "2\n1\n");
    files.push_back(dir.path(d + "/door32.sys"));
  }
  // Removing the file just found uncovers the next place in the order, so one pass proves the
  // whole ranking. Once the last file is gone the search must come back empty.
  for (const std::string& f : files) {
    EXPECT_EQ(findDoor32(ctx, 3), f);
    std::filesystem::remove(f);
  }
  EXPECT_EQ(findDoor32(ctx, 3), "");
}

TEST_F(FindDoor32, NodeDirectoriesOnlyForPositiveNodes) {
  dir.write("a/w/NODE3/door32.sys", "2\n1\n");
  // NODE0 and NODE-1 hold files as bait: a search that built names from such node numbers would
  // find them.
  dir.write("a/w/NODE0/door32.sys", "2\n1\n");
  dir.write("a/w/NODE-1/door32.sys", "2\n1\n");
  EXPECT_EQ(findDoor32(ctx, 0), "");
  EXPECT_EQ(findDoor32(ctx, -1), "");
  // A positive node looks only for its own number, so the file in NODE3 stays unseen.
  EXPECT_EQ(findDoor32(ctx, 4), "");
  EXPECT_EQ(findDoor32(ctx, 3), dir.path("a/w/NODE3/door32.sys"));
}

TEST_F(FindDoor32, DirectoryNamedDoor32Skipped) {
  dir.mkdir("a/w/door32.sys");
  EXPECT_EQ(findDoor32(ctx, 0), "");
  // The directory of that name in a/w must not end the search, which goes on to the program's
  // directory.
  dir.write("b/p/door32.sys", "2\n1\n");
  EXPECT_EQ(findDoor32(ctx, 0), dir.path("b/p/door32.sys"));
}

TEST_F(FindDoor32, ProgramInWorkingDirectory) {
  // Makes both bases the same directory, so the second round of candidates repeats the first.
  ctx.programPath = dir.path("a/w/kromlet");
  dir.write("a/NODE2/door32.sys", "2\n1\n");
  EXPECT_EQ(findDoor32(ctx, 2), dir.path("a/NODE2/door32.sys"));
  // The file lies in a node directory, which is searched only with a positive node.
  EXPECT_EQ(findDoor32(ctx, 0), "");
  dir.write("a/w/door32.sys", "2\n1\n");
  // A file in the working directory itself now comes ahead of the one in a/NODE2, even with a node
  // given.
  EXPECT_EQ(findDoor32(ctx, 2), dir.path("a/w/door32.sys"));
}

TEST_F(FindDoor32, ProgramPathUnknown) {
  // Without a program path the working directory is the only base, so the file in b/p is out of
  // reach until one appears in a/w.
  ctx.programPath = std::nullopt;
  dir.write("b/p/door32.sys", "2\n1\n");
  EXPECT_EQ(findDoor32(ctx, 0), "");
  dir.write("a/w/door32.sys", "2\n1\n");
  EXPECT_EQ(findDoor32(ctx, 0), dir.path("a/w/door32.sys"));
}

}  // namespace
}  // namespace kromlet
