/*
 * Checks the command line handling from the smallest helpers up to complete configurations. Most
 * tests are tables: a row gives the arguments and the expected result, and a loop runs the code on
 * it and labels failures with the row's input. The parseArgs tests share a fixture that owns a
 * scratch directory, a process context pointing into it and a stream that captures the option
 * parser's output. Error rows compare full message texts, so a change of wording or of the order
 * of checks in parseArgs shows up here. Tests that need a drop file write it into the scratch
 * working directory first.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "app/scratch_dir_testing.h"
#include "base/platform.h"

namespace kromlet {
namespace {

using Args = std::vector<std::string>;

// Pins the usage text line by line. A new option changes this table, the line count here and the
// line numbers used in the column test below.
TEST(UsageText, Lines) {
  const Args want = {
      "Usage: kromlet.exe [options] <ansi-file> <baud>",
      "",
      "Display an ANSI file over an EleBBS Win32 socket at a simulated baud rate.",
      "Press a key to return to the BBS.",
      "",
      "EleBBS example (drop file in the current / node directory):",
      R"(  kromlet.exe C:\ELE\ANSI\LOGO.ANS 9600)",
      "",
      "The SOCKET is taken from door32.sys in the current directory when -H is not given.",
      "",
      "Options:",
      "  -H, --handle <n>     Inherited Winsock SOCKET (EleBBS -H / *W)",
      R"(  -N, --node <n>       Node number (EleBBS *N); also searches NODE<n>\door32.sys)",
      "  -D, --door32 <path>  Drop file path (default: door32.sys in the current directory)",
      "  -S, --socket <desc>  Socket description: HANDLE, handle:N, tcp:host:port,",
      "                       ws://host/path, or wss://host/path",
      "      --ws <url>       Speak WebSocket on the session in binary frames",
      "      --ws-upgraded    Serve WebSocket on the inherited socket, already upgraded",
      "      --local          Force local console I/O (sysop testing)",
      "  -f, --file <path>    ANSI file (alternative to the positional path)",
      "  -b, --baud <n>       Simulated baud rate (alternative to the positional baud)",
      "",
      "Baud is bits/sec using 10 bits per character (start + 8 data + stop).",
      "Use 0 for unpaced output. For classic EleBBS installations, use the 32-bit build of "
      "kromlet.",
  };
  const std::string& text = usageText();
  // back() on an empty string is undefined, so this has to stop the test first.
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');  // the printer adds the last line break
  Args got;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  // Fatal, because the loop below indexes got by the size of want and would read past the end if
  // lines were missing. The last two literals of the table join into one line, which gives 24.
  ASSERT_EQ(got.size(), 24u);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
}

// Lines 12 to 21: the option column, then every description at column 24.
TEST(UsageText, OptionColumns) {
  Args lines;
  std::istringstream in(usageText());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 24u);
  // Entry i belongs to lines[11 + i]. The empty fifth entry stands for the second line of the -S
  // description, which has no option form of its own.
  const std::string forms[] = {"  -H, --handle <n>",
                               "  -N, --node <n>",
                               "  -D, --door32 <path>",
                               "  -S, --socket <desc>",
                               "",
                               "      --ws <url>",
                               "      --ws-upgraded",
                               "      --local",
                               "  -f, --file <path>",
                               "  -b, --baud <n>"};
  for (int i = 0; i < 10; ++i) {
    const std::string& line = lines[11 + i];
    ASSERT_GT(line.size(), 24u) << line;
    EXPECT_EQ(line.substr(0, forms[i].size()), forms[i]) << line;
    // The search starts right after the option form and finds the first character of the
    // description. Index 23 counts from zero, which is column 24: "  -H, --handle <n>" is 18
    // characters long and is followed by 5 spaces.
    EXPECT_EQ(line.find_first_not_of(' ', forms[i].size()), 23u) << line;
  }
  EXPECT_EQ(lines[15].substr(0, 23), std::string(23, ' '));
  // rfind with position 0 can match at the start alone, so this is a prefix test. It also shows
  // that the last two literals of the usage text form one line.
  EXPECT_EQ(lines[23].rfind("Use 0 for unpaced output. ", 0), 0u);
}

// Guards the decision to split. Only plain digits that fit in 64 bits count, so -H0 and -H007 are
// split while a sign, a space, a letter or a bare prefix keeps the argument whole. The prefix must
// match in case and stand at the very start.
TEST(GluedNumeric, Table) {
  struct Case {
    std::string arg, prefix;
    bool want;
  };
  const Case cases[] = {
      {"-H1234", "-H", true},
      {"-H0", "-H", true},
      {"-H007", "-H", true},
      {"-H18446744073709551615", "-H", true},
      {"-H18446744073709551616", "-H", false},  // beyond 64 bits
      {"-H", "-H", false},
      {"-H=1234", "-H", false},
      {"-H-5", "-H", false},
      {"-H+5", "-H", false},
      {"-H 5", "-H", false},
      {"-H5 ", "-H", false},
      {"-Habc", "-H", false},
      {"-H12a", "-H", false},
      {"-h12", "-H", false},
      {"x-H12", "-H", false},
      {"-N3", "-N", true},
      {"-N3", "-H", false},
  };
  for (const Case& c : cases) EXPECT_EQ(gluedNumeric(c.arg, c.prefix), c.want) << c.arg;
}

// These rows hold on both platforms, because none has a single leading slash with another slash
// further on. Forms left whole are not errors at this stage; the option parser judges them later,
// so -H=1234 is accepted there and -Habc is refused.
TEST(ExplodeGluedFlags, Table) {
  struct Case {
    Args in, want;
  };
  const Case cases[] = {
      {{"-H1234"}, {"-H", "1234"}},
      {{"/H1234"}, {"-H", "1234"}},
      {{"-N3"}, {"-N", "3"}},
      {{"/N3"}, {"-N", "3"}},
      {{"-H007"}, {"-H", "007"}},
      {{"-H=1234"}, {"-H=1234"}},
      {{"-H-5"}, {"-H-5"}},
      {{"-Habc"}, {"-Habc"}},
      {{"-H"}, {"-H"}},
      {{"-H18446744073709551616"}, {"-H18446744073709551616"}},
      {{R"(-Dc:\bbs\door32.sys)"}, {"-D", R"(c:\bbs\door32.sys)"}},
      {{"/Dx"}, {"-D", "x"}},
      {{"-D=x"}, {"-D=x"}},
      {{"-D-x"}, {"-D-x"}},
      {{"-D"}, {"-D"}},
      {{"-Shandle:5"}, {"-S", "handle:5"}},
      {{"-S=x"}, {"-S=x"}},
      {{"-S-x"}, {"-S-x"}},
      {{"-S"}, {"-S"}},
      {{"/local"}, {"-local"}},
      {{"/"}, {"/"}},
      {{"//server/share"}, {"//server/share"}},
      {{"--H5"}, {"--H5"}},
      {{"--door32=x"}, {"--door32=x"}},
      {{""}, {""}},
      {{"LOGO.ANS"}, {"LOGO.ANS"}},
      // Lower-case forms stay whole: no option h or n exists.
      {{"-h1234"}, {"-h1234"}},
      {{"-n3"}, {"-n3"}},
      {{"/h5"}, {"-h5"}},
      {{"-dx"}, {"-dx"}},
      // Values and positional arguments are treated alike, order kept.
      {{"-H5", "x", "/N2", "-D", "-H5"}, {"-H", "5", "x", "-N", "2", "-D", "-H", "5"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(explodeGluedFlags(c.in), c.want) << ::testing::PrintToString(c.in);
}

// A slash switch on Windows; on Linux an argument with a second slash is an
// absolute path, so a sysop can name /bbs/art/LOGO.ANS.
TEST(ExplodeGluedFlags, SlashArgumentsByPlatform) {
  // The columns differ where a second slash follows. /S/x becomes -S/x on Windows and is then
  // split into -S and /x, while the other platform keeps it as a path. /LOGO.ANS has a single
  // slash, so it is rewritten on both and cannot be given that way as a path.
  struct Case {
    Args in, windows, posix;
  };
  const Case cases[] = {
      {{"/ANSI/LOGO.ANS"}, {"-ANSI/LOGO.ANS"}, {"/ANSI/LOGO.ANS"}},
      {{"/S/x"}, {"-S", "/x"}, {"/S/x"}},
      {{"-f", "/bbs/art/LOGO.ANS"}, {"-f", "-bbs/art/LOGO.ANS"}, {"-f", "/bbs/art/LOGO.ANS"}},
      {{"/H12"}, {"-H", "12"}, {"-H", "12"}},
      {{"/LOGO.ANS"}, {"-LOGO.ANS"}, {"-LOGO.ANS"}},
  };
  // A build checks just its own column; the other one needs a run on the other platform.
  for (const Case& c : cases)
    EXPECT_EQ(explodeGluedFlags(c.in), kSlashStartsPaths ? c.posix : c.windows)
        << ::testing::PrintToString(c.in);
}

// What the option parser prints after its own errors and for a help request, compared in full.
// Names are sorted by character code, so upper case comes before lower case, and both spellings of
// an option have their own entry. Switches carry no type word. An option added to parseArgs must
// be added here as well.
const std::string kListing =
    "Usage of kromlet:\n"
    "  -D string\n    \t\n"
    "  -H string\n    \t\n"
    "  -N int\n    \t\n"
    "  -S string\n    \t\n"
    "  -b string\n    \t\n"
    "  -baud string\n    \t\n"
    "  -door32 string\n    \t\n"
    "  -f string\n    \t\n"
    "  -file string\n    \t\n"
    "  -handle string\n    \t\n"
    "  -local\n    \t\n"
    "  -node int\n    \t\n"
    "  -socket string\n    \t\n"
    "  -ws string\n    \t\n"
    "  -ws-upgraded\n    \t\n";

// Every test runs in an empty working directory with the program elsewhere,
// so no drop file is found unless a test writes one.
class ParseArgs : public ::testing::Test {
 protected:
  Result<Config> parse(const Args& args) {
    // Emptied before a run, so a table row sees its own output and not that of the rows before it.
    diag.str("");
    return parseArgs(ctx, args, diag);
  }
  // Declared before ctx, whose initializer calls it; members are initialized in the order of
  // declaration.
  testing::ScratchDir dir;
  ProcessContext ctx = dir.context("node", "prog/kromlet");
  std::ostringstream diag;
};

// Covers the accepted spellings of the options and the defaults left when they are absent. Some
// rows look odd but are meant: "--local false" takes no value, so "false" becomes the ANSI path,
// and -H5 -H0 ends as a local logon with no handle because the last value wins. An empty -f falls
// back to the positional path.
TEST_F(ParseArgs, Accepted) {
  // The rows are aggregate initializers, so the order of these members is the order of the
  // columns: changing it would shift values silently where the types allow.
  struct Case {
    Args args;
    std::string ansiPath;
    std::int32_t baud;
    std::uint64_t handle;
    bool hasHandle, local;
    std::int32_t node;
    std::string sockDesc, wsURL;
  };
  const Case cases[] = {
      {{"LOGO.ANS", "9600"}, "LOGO.ANS", 9600, 0, false, false, 0, "", ""},
      {{"-H1234", "A", "1"}, "A", 1, 1234, true, false, 0, "", ""},
      {{"/H1234", "A", "1"}, "A", 1, 1234, true, false, 0, "", ""},
      {{"-H", "1234", "A", "1"}, "A", 1, 1234, true, false, 0, "", ""},
      {{"--handle=1234", "A", "1"}, "A", 1, 1234, true, false, 0, "", ""},
      {{"-handle", "1234", "A", "1"}, "A", 1, 1234, true, false, 0, "", ""},
      {{"-H=1234", "A", "1"}, "A", 1, 1234, true, false, 0, "", ""},
      {{"-H", "18446744073709551615", "A", "1"}, "A", 1, UINT64_MAX, true, false, 0, "", ""},
      {{"-H", "5", "--handle", "6", "A", "1"}, "A", 1, 6, true, false, 0, "", ""},
      {{"-H", "0", "A", "1"}, "A", 1, 0, false, true, 0, "", ""},
      {{"-H5", "-H0", "A", "1"}, "A", 1, 0, false, true, 0, "", ""},
      {{"-H", "", "A", "1"}, "A", 1, 0, false, false, 0, "", ""},  // empty handle ignored
      {{"-N3", "A", "1"}, "A", 1, 0, false, false, 3, "", ""},
      {{"/N3", "A", "1"}, "A", 1, 0, false, false, 3, "", ""},
      {{"-N", "0x10", "A", "1"}, "A", 1, 0, false, false, 16, "", ""},
      {{"--node=1_0", "A", "1"}, "A", 1, 0, false, false, 10, "", ""},
      {{"-node", "-2", "A", "1"}, "A", 1, 0, false, false, -2, "", ""},
      {{"-N", "2", "--node", "4", "A", "1"}, "A", 1, 0, false, false, 4, "", ""},
      {{"-Shandle:5", "A", "1"}, "A", 1, 0, false, false, 0, "handle:5", ""},
      {{"--socket", "tcp:h:23", "A", "1"}, "A", 1, 0, false, false, 0, "tcp:h:23", ""},
      {{"--ws", "ws://h/p", "A", "1"}, "A", 1, 0, false, false, 0, "", "ws://h/p"},
      {{"--ws= ", "A", "1"}, "A", 1, 0, false, false, 0, "", " "},
      {{"--local", "A", "1"}, "A", 1, 0, false, true, 0, "", ""},
      {{"/local", "A", "1"}, "A", 1, 0, false, true, 0, "", ""},
      {{"--local", "false", "1"}, "false", 1, 0, false, true, 0, "", ""},
      {{"--local=false", "A", "1"}, "A", 1, 0, false, false, 0, "", ""},
      {{"-f", "LOGO.ANS", "9600"}, "LOGO.ANS", 9600, 0, false, false, 0, "", ""},
      {{"-f", "A", "-b", "1"}, "A", 1, 0, false, false, 0, "", ""},
      {{"--file=A", "--baud=+9600"}, "A", 9600, 0, false, false, 0, "", ""},
      {{"-b", "9600", "A"}, "A", 9600, 0, false, false, 0, "", ""},
      {{"-f", "", "A", "1"}, "A", 1, 0, false, false, 0, "", ""},
      {{"A", "0"}, "A", 0, 0, false, false, 0, "", ""},
      {{"A", "-0"}, "A", 0, 0, false, false, 0, "", ""},
      {{"A", "007"}, "A", 7, 0, false, false, 0, "", ""},
      {{"A", "2147483647"}, "A", 2147483647, 0, false, false, 0, "", ""},
      {{"--", "-A.ANS", "1"}, "-A.ANS", 1, 0, false, false, 0, "", ""},
      {{"-", "1"}, "-", 1, 0, false, false, 0, "", ""},
      {{"//server/share/A.ANS", "1"}, "//server/share/A.ANS", 1, 0, false, false, 0, "", ""},
      {{R"(C:\ELE\ANSI\LOGO.ANS)", "9600"},
       R"(C:\ELE\ANSI\LOGO.ANS)",
       9600,
       0,
       false,
       false,
       0,
       "",
       ""},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    auto [cfg, err] = parse(c.args);
    // Fatal, so the first refused row ends the test and the rows after it are not run.
    ASSERT_TRUE(err.ok()) << label << ": " << err.text();
    EXPECT_EQ(cfg.ansiPath, c.ansiPath) << label;
    EXPECT_EQ(cfg.baud, c.baud) << label;
    EXPECT_EQ(cfg.handle, c.handle) << label;
    EXPECT_EQ(cfg.hasHandle, c.hasHandle) << label;
    EXPECT_EQ(cfg.local, c.local) << label;
    EXPECT_EQ(cfg.node, c.node) << label;
    // No row names a drop file and the working directory is empty, so both the path and the drop
    // data must stay unset.
    EXPECT_EQ(cfg.door32, "") << label;
    EXPECT_EQ(cfg.sockDesc, c.sockDesc) << label;
    EXPECT_EQ(cfg.wsURL, c.wsURL) << label;
    EXPECT_FALSE(cfg.drop.has_value()) << label;
    EXPECT_EQ(diag.str(), "") << label;
  }
}

// Errors found after the option parser: it printed nothing.
TEST_F(ParseArgs, RejectedAfterParsing) {
  // Rows also fix which error wins when several apply. With -f A.ANS B.ANS 9600 the path is taken,
  // B.ANS becomes the baud text and 9600 is left over, so the message names 9600 and not the bad
  // baud rate. An empty positional argument still uses up its place, so "" 9600 lacks a path
  // rather than a baud rate.
  struct Case {
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "ANSI file path is required"},
      {{"A"}, "simulated baud rate is required"},
      {{"-f", "A"}, "simulated baud rate is required"},
      {{"-b", "1"}, "ANSI file path is required"},
      {{"", "9600"}, "ANSI file path is required"},
      {{"A", ""}, "simulated baud rate is required"},
      {{"LOGO.ANS", "9600", "-N", "2"}, "unexpected argument \"-N\""},
      {{"-f", "LOGO.ANS", "-b", "9600", "extra"}, "unexpected argument \"extra\""},
      {{"-f", "A.ANS", "B.ANS", "9600"}, "unexpected argument \"9600\""},
      {{"-b", "1", "A", "B"}, "unexpected argument \"B\""},
      {{"A", "1", ""}, "unexpected argument \"\""},
      {{"A", "1", "-f"}, "unexpected argument \"-f\""},  // options ended at A
      {{"A", "--", "1"}, "unexpected argument \"1\""},   // -- after A is the baud text
      {{"-H", "abc", "A", "1"}, "invalid socket handle \"abc\""},
      {{"-H", "+5", "A", "1"}, "invalid socket handle \"+5\""},
      {{"-H", " 5", "A", "1"}, "invalid socket handle \" 5\""},
      {{"-H", "-5", "A", "1"}, "invalid socket handle \"-5\""},
      {{"-H", "18446744073709551616", "A", "1"}, "invalid socket handle \"18446744073709551616\""},
      {{"-H", "C:\\x", "A", "1"}, "invalid socket handle \"C:\\\\x\""},
      // The handle is checked before the positional arguments.
      {{"-H", "x", "A", "1", "extra"}, "invalid socket handle \"x\""},
      {{"A", "-5"}, "invalid baud rate \"-5\""},
      {{"-b", "-5", "A"}, "invalid baud rate \"-5\""},
      {{"A", "9600.0"}, "invalid baud rate \"9600.0\""},
      {{"A", "96 00"}, "invalid baud rate \"96 00\""},
      {{"A", " 9600"}, "invalid baud rate \" 9600\""},
      {{"A", "+"}, "invalid baud rate \"+\""},
      {{"A", "0x10"}, "invalid baud rate \"0x10\""},
      {{"A", "1_000"}, "invalid baud rate \"1_000\""},
      {{"A", "2147483648"}, "invalid baud rate \"2147483648\""},
      {{"A", "99999999999999999999999"}, "invalid baud rate \"99999999999999999999999\""},
      {{"A", "-99999999999999999999999"}, "invalid baud rate \"-99999999999999999999999\""},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    // The messages quote the text as typed, not the parsed number: the overlong baud rates show
    // all their digits although the parser saturates them. Quoting doubles a backslash, as in the
    // C:\x row.
    EXPECT_EQ(parse(c.args).err.text(), c.err) << label;
    EXPECT_EQ(diag.str(), "") << label;
  }
}

// The option parser's errors: it wrote the message and its listing first.
TEST_F(ParseArgs, RejectedByOptionParser) {
  // The messages name the argument after rewriting: /h1234 is reported as -h1234 and --baud as
  // -baud. -H-5 was not split, so the parser looks for an option called H-5. An empty -N is an
  // error here, while an empty -H counts as not given.
  struct Case {
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {{"-x", "A", "1"}, "flag provided but not defined: -x"},
      {{"-H-5", "A", "1"}, "flag provided but not defined: -H-5"},
      {{"-H18446744073709551616", "A", "1"},
       "flag provided but not defined: -H18446744073709551616"},
      {{"-h1234", "A", "1"}, "flag provided but not defined: -h1234"},
      {{"/h1234", "A", "1"}, "flag provided but not defined: -h1234"},
      {{"-n3", "A", "1"}, "flag provided but not defined: -n3"},
      {{"-F", "A", "1"}, "flag provided but not defined: -F"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-f"}, "flag needs an argument: -f"},
      {{"--baud"}, "flag needs an argument: -baud"},
      {{"-D"}, "flag needs an argument: -D"},
      {{"-N", "abc", "A", "1"}, "invalid value \"abc\" for flag -N: parse error"},
      {{"--node", "9999999999", "A", "1"},
       "invalid value \"9999999999\" for flag -node: value out of range"},
      {{"-N", "", "A", "1"}, "invalid value \"\" for flag -N: parse error"},
      {{"--local=maybe", "A", "1"}, "invalid boolean value \"maybe\" for -local: parse error"},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(parse(c.args).err.text(), c.err) << label;
    // An exact match, so the message must come first, on one line, with the listing once after it
    // and nothing else.
    EXPECT_EQ(diag.str(), c.err + "\n" + kListing) << label;
  }
}

TEST_F(ParseArgs, HelpRequest) {
  // parseArgs defines neither h nor help; the option parser handles both itself. The slash forms
  // work because they are rewritten first, a value as in -h=x makes no difference, and options may
  // come before the request.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--h"}, Args{"--help"}, Args{"/h"},
                           Args{"/help"}, Args{"-h=x"}, Args{"-H", "5", "-h"}}) {
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(parse(args).err.text(), "flag: help requested") << label;
    // Unlike the other parser errors, a help request prints no message line above the listing.
    EXPECT_EQ(diag.str(), kListing) << label;
  }
}

// The drop file is merged as the last step; its errors come back unchanged.
TEST_F(ParseArgs, DropFileStep) {
  // The usage text's example: file and baud positional, the handle from door32.sys.
  dir.write("node/door32.sys", "2\r\n77\r\n");
  // No -H is given, so the handle 77 must come from the second line of the drop file. The lines
  // end in CR LF here and in LF further down.
  auto [cfg, err] = parse({R"(C:\ELE\ANSI\LOGO.ANS)", "9600"});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(cfg.ansiPath, R"(C:\ELE\ANSI\LOGO.ANS)");
  EXPECT_EQ(cfg.baud, 9600);
  EXPECT_EQ(cfg.handle, 77u);
  EXPECT_TRUE(cfg.hasHandle);
  // The path of the file that was found is stored, though no -D was given.
  EXPECT_EQ(cfg.door32, dir.path("node/door32.sys"));
  ASSERT_TRUE(cfg.drop.has_value());
  EXPECT_EQ(cfg.drop->commType, 2);

  // A rejected drop file fails the run, unless nothing asks for it.
  dir.write("node/door32.sys", "3\n5\n");
  // Comm type 3 is not known. Without a handle, a socket description or a local logon the file is
  // needed, so its error ends the run.
  EXPECT_EQ(parse({"A", "1"}).err.text(), dir.path("node/door32.sys") + ": unknown comm type 3");
  // The bad file is still in place, yet these runs succeed: a local logon, a socket description or
  // an explicit handle leaves nothing to look up, and no drop data is stored.
  for (const Args& args : {Args{"-H", "0", "A", "1"}, Args{"--local", "A", "1"},
                           Args{"-S", "tcp:h:23", "A", "1"}, Args{"-H5", "A", "1"}}) {
    auto r = parse(args);
    EXPECT_TRUE(r.err.ok()) << ::testing::PrintToString(args) << ": " << r.err.text();
    EXPECT_FALSE(r.value.drop.has_value());
  }
  // Errors before the drop-file step win.
  EXPECT_EQ(parse({"A"}).err.text(), "simulated baud rate is required");

  // The file in the working directory still exists, but a path given with -D is not replaced by
  // it: the error is about the missing file.
  EXPECT_EQ(parse({"-D", "missing.sys", "A", "1"}).err.text(),
            "DOOR32.SYS: open missing.sys: " + errnoError(ENOENT).text());
}

// --ws-upgraded is a switch that needs an inherited socket and no URL.
TEST_F(ParseArgs, WSUpgraded) {
  struct Accepted {
    Args args;
    bool wsUpgraded;
  };
  // Supplies handle 9 to the rows that give neither -H nor -S. Without it the row with
  // --ws-upgraded alone would fail.
  dir.write("node/door32.sys", "2\r\n9\r\n");
  // The value of the switch counts, not its presence: --ws-upgraded=false may stand beside --ws. A
  // description may name the socket as handle:7 or as a bare 7.
  const Accepted accepted[] = {
      {{"-H", "5", "--ws-upgraded", "A", "1"}, true},
      {{"-H5", "-ws-upgraded", "A", "1"}, true},
      {{"--ws-upgraded=true", "-H", "5", "A", "1"}, true},
      {{"--ws-upgraded=false", "--ws", "ws://h/", "A", "1"}, false},
      {{"-S", "handle:7", "--ws-upgraded", "A", "1"}, true},
      {{"-S", "7", "--ws-upgraded", "A", "1"}, true},
      {{"--ws-upgraded", "A", "1"}, true},  // the drop file names the socket
      {{"-H", "5", "A", "1"}, false},
  };
  for (const Accepted& c : accepted) {
    std::string label = ::testing::PrintToString(c.args);
    auto [cfg, err] = parse(c.args);
    ASSERT_TRUE(err.ok()) << label << ": " << err.text();
    EXPECT_EQ(cfg.wsUpgraded, c.wsUpgraded) << label;
    EXPECT_EQ(diag.str(), "") << label;
  }
  // Must go before the refused rows, since the plain --ws-upgraded row below would otherwise take
  // its socket from this file.
  std::filesystem::remove(dir.path("node/door32.sys"));

  const std::string kNeeds =
      "--ws-upgraded needs an inherited socket: -H <n>, -S handle:<n> or a drop file naming one";
  struct Rejected {
    Args args;
    std::string err;
  };
  // The --ws value of one space is not empty, so it still conflicts. A tcp description is refused
  // even with -H 5, because a description is judged before the handle. In the row with handle:1
  // and -H 0 the local logon decides, although the description names a socket.
  const Rejected rejected[] = {
      {{"--ws-upgraded", "--ws", "ws://h/", "-H", "5", "A", "1"},
       "--ws-upgraded cannot be used with --ws"},
      {{"--ws", " ", "--ws-upgraded", "-H", "5", "A", "1"}, "--ws-upgraded cannot be used with --ws"},
      {{"--local", "--ws-upgraded", "-H", "5", "A", "1"}, "--ws-upgraded cannot be used with --local"},
      // The conflicts come before the checks of the positional arguments.
      {{"--ws-upgraded", "--local"}, "--ws-upgraded cannot be used with --local"},
      {{"--ws-upgraded", "A", "1"}, kNeeds},  // and no drop file
      {{"--ws-upgraded", "-H", "0", "A", "1"}, kNeeds},
      {{"--ws-upgraded", "-S", "tcp:h:23", "-H", "5", "A", "1"}, kNeeds},
      {{"--ws-upgraded", "-S", "ws://h/", "A", "1"}, kNeeds},
      {{"--ws-upgraded", "-S", "handle:1", "-H", "0", "A", "1"}, kNeeds},
      {{"--ws-upgraded=maybe", "-H", "5", "A", "1"},
       "invalid boolean value \"maybe\" for -ws-upgraded: parse error"},
  };
  for (const Rejected& c : rejected) {
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(parse(c.args).err.text(), c.err) << label;
  }
  // A local logon in the drop file is no socket either.
  dir.write("node/door32.sys", "0\r\n0\r\n");
  // Comm type 0 makes the run local inside the drop file step, after the --local conflict was
  // checked, so the later message about the inherited socket is the one expected.
  EXPECT_EQ(parse({"--ws-upgraded", "A", "1"}).err.text(), kNeeds);
}

// -D takes the next argument whatever it looks like, so -D -H5 reads a drop
// file named -H and leaves 5 as a positional argument.
TEST_F(ParseArgs, DropFileOptionTakesNextArgument) {
  // The split happens before options are matched to values, so -D -H5 9600 reaches the parser as
  // -D, -H, 5, 9600. The file name is therefore "-H", 5 becomes the ANSI path and 9600 the baud
  // rate.
  dir.write("node/-H", "0\n0\n");
  auto [cfg, err] = parse({"-D", "-H5", "9600"});
  ASSERT_TRUE(err.ok()) << err.text();
  // A path given with -D stays as typed, unlike the full path stored for a file found by search.
  EXPECT_EQ(cfg.door32, "-H");
  EXPECT_EQ(cfg.ansiPath, "5");
  EXPECT_EQ(cfg.baud, 9600);
  EXPECT_FALSE(cfg.hasHandle);
  EXPECT_TRUE(cfg.local);  // comm type 0
}

// Sets the two parsers side by side at their limits: the unsigned one refuses a number that is too
// large, the signed one returns the nearest limit. Comparing an optional with a plain number also
// fails when the optional is empty, so has_value needs no check of its own.
TEST(DecimalHelpers, Table) {
  EXPECT_EQ(parseDecimalU64("0"), 0u);
  EXPECT_EQ(parseDecimalU64("18446744073709551615"), UINT64_MAX);
  // The second entry is one more than the 64-bit maximum. The rest show that signs, spaces on
  // either side, letters and a hexadecimal prefix are refused.
  for (const char* bad : {"", "18446744073709551616", "+1", "-1", " 1", "1 ", "1a", "0x1"})
    EXPECT_FALSE(parseDecimalU64(bad).has_value()) << bad;

  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  };
  // The limits come in pairs, the last exact value and the first one beyond it, which give the
  // same result. The final row saturates long before its "x" and must still be refused, so the
  // scan may not stop at saturation.
  const Case cases[] = {
      {"0", 0},
      {"+12", 12},
      {"-12", -12},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},
      {"99999999999999999999999999", INT64_MAX},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"1-", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
      {"99999999999999999999999x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSignedDecimal(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kromlet
