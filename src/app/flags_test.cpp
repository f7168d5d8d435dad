/*
 * Runs the option parser and its two value parsers over tables of inputs, each row pairing a text
 * or argument list with what must come of it. The accepted, rejected and help cases share
 * parseWith, which registers the same four options each time and returns values, leftover
 * arguments, error and output together. kDemoListing is the exact listing of that set, expected
 * again after every rejected command line and help request.
 */
#include "app/flags.h"

#include <gtest/gtest.h>


namespace kromlet {
namespace {

TEST(ParseInt32, Forms) {
  struct Case {
    std::string in;
    std::int32_t want;
  };
  // The largest rows sit on both ends of the signed 32-bit range in decimal, hex and octal. The
  // lowest value is spelled -2147483647 - 1 because 2147483648 does not fit a 32-bit int literal.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"0x10", 16},
      {"0X1f", 31},
      {"0xFF", 255},
      {"-0x10", -16},
      {"0x_10", 16},  // a base prefix counts as a digit before an underscore
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},  // leading 0: octal
      {"0_17", 15},
      {"00", 0},
      {"0b101", 5},
      {"0B1_01", 5},
      {"+0b1", 1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"0x7fffffff", 2147483647},
      {"-0x80000000", -2147483647 - 1},
      {"0o17777777777", 2147483647},
      {"-0o20000000000", -2147483647 - 1},
  };
  for (const Case& c : cases) {
    // No row expects -1, so a parse that reports ok without writing fails the value check.
    std::int32_t v = -1;
    Error err = parseInt32(c.in, v);
    EXPECT_TRUE(err.ok()) << c.in << ": " << err.text();
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(ParseInt32, Rejected) {
  struct Case {
    std::string in, want;
  };
  // 08 and 02147483647 look decimal but fail on the digit 8, which octal lacks. The long text
  // ending in x has overflowed before x is reached and must still be a parse error, as syntax
  // outranks range. 4294967296 and the long binary row are both 2 to the power 32, which would
  // turn into 0 if cut to 32 bits unchecked.
  const Case cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"abc", "parse error"},
      {"1.5", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"+-1", "parse error"},
      {"--1", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"0o", "parse error"},
      {"0xg", "parse error"},
      {"0b2", "parse error"},
      {"08", "parse error"},  // leading 0 is octal
      {"02147483647", "parse error"},
      {"0o8", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"0x_", "parse error"},
      {"0_", "parse error"},
      {"_", "parse error"},
      {"1e3", "parse error"},
      {"\xd9\xa3", "parse error"},                  // a non-ASCII digit
      {"99999999999999999999999x", "parse error"},  // no integer, however long
      {"2147483648", "value out of range"},
      {"-2147483649", "value out of range"},
      {"0x80000000", "value out of range"},
      {"4294967296", "value out of range"},
      {"99999999999999999999999", "value out of range"},
      {"0b1_0000_0000_0000_0000_0000_0000_0000_0000", "value out of range"},
  };
  for (const Case& c : cases) {
    std::int32_t v = 7;
    Error err = parseInt32(c.in, v);
    EXPECT_EQ(err.text(), c.want) << c.in;
    EXPECT_EQ(v, 7) << c.in;  // untouched on error
  }
}

TEST(ParseBool, TwelveWords) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts from the opposite value, so a parse that writes nothing is caught.
    bool v = false;
    EXPECT_TRUE(parseBool(w, v).ok()) << w;
    EXPECT_TRUE(v) << w;
  }
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(parseBool(w, v).ok()) << w;
    EXPECT_FALSE(v) << w;
  }
  // Words are compared whole and with case, so tRUE and a true with a space beside it are refused.
  for (const char* w : {"", "yes", "no", "on", "tRUE", "FaLse", "2", " true", "true "}) {
    bool v = false;
    EXPECT_EQ(parseBool(w, v).text(), "parse error") << w;
  }
}

// A small set with one option of each kind and a shared long/short target.
struct Parsed {
  std::string s;
  std::int32_t n = 0;
  bool v = false;
};

struct Outcome {
  Parsed values;
  std::vector<std::string> rest;
  Error err;
  std::string out;
};

// The options write straight into o.values, which outlives the set as registration requires. Both
// s and str point at one string, so the spelling given later decides its value.
Outcome parseWith(const std::vector<std::string>& args) {
  Outcome o;
  FlagSet set("demo");
  set.stringVar(&o.values.s, "s");
  set.stringVar(&o.values.s, "str");
  set.int32Var(&o.values.n, "n");
  set.boolVar(&o.values.v, "v");
  o.err = set.parse(args, o.out);
  // Copied here because args() returns a reference into set, which ends with this function.
  o.rest = set.args();
  return o;
}

// str follows s because a shorter name sorts before its extensions; v has no type word, as listing
// prints one only for string and int options.
const std::string kDemoListing =
    "Usage of demo:\n"
    "  -n int\n    \t\n"
    "  -s string\n    \t\n"
    "  -str string\n    \t\n"
    "  -v\n    \t\n";

TEST(FlagSet, Listing) {
  FlagSet set("demo");
  std::string s;
  // n and v can stay unset: listing looks at the type of each target and never reads through the
  // pointer.
  std::int32_t n;
  bool v;
  // Registration order does not matter: names are listed in byte order.
  set.boolVar(&v, "v");
  set.stringVar(&s, "str");
  set.int32Var(&n, "n");
  set.stringVar(&s, "s");
  EXPECT_EQ(set.listing(), kDemoListing);
}

TEST(FlagSet, Accepted) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string s;
    std::int32_t n;
    bool v;
    V rest;
  };
  // After the arguments, the columns are s, n, v and the leftover arguments. In the row -s -v the
  // string option takes -v as its value before it could be seen as a switch, so v stays false. The
  // row -v -v=0 ends false because each occurrence writes again.
  const Case cases[] = {
      {{}, "", 0, false, {}},
      {{"-s", "x"}, "x", 0, false, {}},
      {{"--s", "x"}, "x", 0, false, {}},
      {{"-str=x"}, "x", 0, false, {}},
      {{"--str=a=b"}, "a=b", 0, false, {}},  // split at the first "="
      {{"-s="}, "", 0, false, {}},
      {{"-s", "-v"}, "-v", 0, false, {}},  // the next argument, whatever it looks like
      {{"-s", "--"}, "--", 0, false, {}},
      {{"-s", "a", "--str", "b"}, "b", 0, false, {}},  // the later wins
      {{"-str", "b", "-s", "a"}, "a", 0, false, {}},
      {{"-n", "0x10"}, "", 16, false, {}},
      {{"--n=-5"}, "", -5, false, {}},
      {{"-v"}, "", 0, true, {}},
      {{"-v", "false"}, "", 0, true, {"false"}},  // a switch takes no next argument
      {{"-v=false"}, "", 0, false, {}},
      {{"-v", "-v=0"}, "", 0, false, {}},
      {{"--v=T"}, "", 0, true, {}},
      {{"a", "-v"}, "", 0, false, {"a", "-v"}},             // options end at a positional
      {{"-v", "--", "-s", "x"}, "", 0, true, {"-s", "x"}},  // "--" is dropped
      {{"--", "--"}, "", 0, false, {"--"}},
      {{"-", "-v"}, "", 0, false, {"-", "-v"}},  // a lone dash is positional
      {{"", "-v"}, "", 0, false, {"", "-v"}},
  };
  for (const Case& c : cases) {
    Outcome o = parseWith(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // An unexpected error ends the whole test here, leaving the remaining rows unchecked.
    ASSERT_TRUE(o.err.ok()) << label << ": " << o.err.text();
    EXPECT_EQ(o.values.s, c.s) << label;
    EXPECT_EQ(o.values.n, c.n) << label;
    EXPECT_EQ(o.values.v, c.v) << label;
    EXPECT_EQ(o.rest, c.rest) << label;
    EXPECT_EQ(o.out, "") << label;
  }
}

TEST(FlagSet, Rejected) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  // Messages about a named option show it with one dash however it was typed, so --xyz=1 is
  // reported as -xyz; a syntax error repeats the argument whole. The control byte row checks that
  // the value is escaped in the message.
  const Case cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-v", "---"}, "bad flag syntax: ---"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--xyz=1"}, "flag provided but not defined: -xyz"},
      {{"-S", "x"}, "flag provided but not defined: -S"},  // names tell case apart
      {{"-s"}, "flag needs an argument: -s"},
      {{"-v", "--str"}, "flag needs an argument: -str"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"--n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "2147483648"}, "invalid value \"2147483648\" for flag -n: value out of range"},
      {{"-n", "\x01"}, "invalid value \"\\x01\" for flag -n: parse error"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"--v="}, "invalid boolean value \"\" for -v: parse error"},
  };
  for (const Case& c : cases) {
    Outcome o = parseWith(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.err.text(), c.msg) << label;
    EXPECT_EQ(o.out, c.msg + "\n" + kDemoListing) << label;
  }
}

TEST(FlagSet, HelpRequest) {
  // In -h=1 the value is split off before the name is looked up, so it still asks for help. In -v
  // -h -s the request returns before -s can fail for want of an argument.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                        {"-help"},
                                        {"--h"},
                                        {"--help"},
                                        {"-h=1"},
                                        {"--help=x"},
                                        {"-v", "-h", "-s"}}) {
    Outcome o = parseWith(args);
    EXPECT_EQ(o.err.text(), "flag: help requested") << args[0];
    EXPECT_EQ(o.out, kDemoListing) << args[0];  // the listing alone
  }
  // After the options end, -h is an ordinary argument.
  Outcome o = parseWith({"x", "-h"});
  EXPECT_TRUE(o.err.ok());
  EXPECT_EQ(o.rest, (std::vector<std::string>{"x", "-h"}));
}

}  // namespace
}  // namespace kromlet
