/*
 * Checks that an Error keeps its identity through wrap(), that is() matches no more than it
 * should, and that numbers get a text. Most cases build an Error, wrap it and compare it with the
 * bare one. The tests share no state.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kromlet {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
}

TEST(Error, WrapKeepsKindAndNumberAndPrefixesText) {
  Error sys = Error::system(2, "no such file");
  Error w = wrap("DOOR32.SYS", sys);
  EXPECT_EQ(w.text(), "DOOR32.SYS: no such file");
  EXPECT_EQ(w.kind(), Error::Kind::kSystem);
  EXPECT_EQ(w.code(), 2);
  EXPECT_TRUE(w.wrapped());
  EXPECT_FALSE(sys.wrapped());
  EXPECT_TRUE(is(w, sys));
  EXPECT_FALSE(is(w, Error::system(3, "x")));
}

TEST(Error, DistinguishedKindsSeenThroughWrapping) {
  // Two wraps, as the kind has to pass through each of them.
  Error eof = wrap("outer", wrap("inner", errEOF()));
  EXPECT_TRUE(is(eof, errEOF()));
  EXPECT_FALSE(is(eof, errDeadline()));
  EXPECT_EQ(eof.text(), "outer: inner: EOF");
  Error dl = wrap("read", errDeadline());
  EXPECT_TRUE(is(dl, errDeadline()));
  EXPECT_TRUE(isTimeout(dl));
  EXPECT_FALSE(isTimeout(eof));
  // A message is no deadline, whatever its text says.
  EXPECT_FALSE(isTimeout(Error::message("timeout")));
  // The system's time-outs (ETIMEDOUT on Linux, WSAETIMEDOUT) mean a dead
  // connection, not the program's deadline.
  for (int code : {110, 10060})
    EXPECT_FALSE(isTimeout(wrap("recv", Error::system(code, "timed out"))));
  EXPECT_FALSE(is(Error{}, errEOF()));
}

TEST(Error, MessagesMatchByText) {
  Error m = Error::message("too few lines");
  EXPECT_TRUE(is(wrap("DOOR32.SYS", m), m));
  EXPECT_FALSE(is(Error::message("few lines"), m));
  // "x: o few lines" does end with "few lines", but the two characters before that are "o ", not
  // ": ", so it is another message.
  EXPECT_FALSE(is(wrap("x", Error::message("o few lines")), Error::message("few lines")));
}

TEST(Error, SystemErrorsCarryTheOSText) {
  Error e = errnoError(2);
  EXPECT_EQ(e.code(), 2);
  // Only tested for being there, because the wording differs between systems.
  EXPECT_FALSE(e.text().empty());
  EXPECT_FALSE(sysError(2).text().empty());
}

TEST(Error, WinsockNames) {
  struct Case {
    int code;
    std::string_view name;
  };
  // 10004 and 11004 are the ends of the table. The empty names are for numbers below it, in a gap
  // (10059) and above it.
  const Case cases[] = {
      {10004, "WSAEINTR"},
      {10035, "WSAEWOULDBLOCK"},
      {10038, "WSAENOTSOCK"},
      {10054, "WSAECONNRESET"},
      {10057, "WSAENOTCONN"},
      {10060, "WSAETIMEDOUT"},
      {10061, "WSAECONNREFUSED"},
      {10093, "WSANOTINITIALISED"},
      {11001, "WSAHOST_NOT_FOUND"},
      {11004, "WSANO_DATA"},
      {10059, ""},
      {0, ""},
      {2, ""},
      {10003, ""},
      {11005, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(winsockErrorName(c.code), c.name) << c.code;
}

}  // namespace
}  // namespace kromlet
