/*
 * Table tests for the URL parser, the texts derived from a parsed URL, and the address to dial.
 * Each test walks an array of inputs with their expected results, so a new case is a new row. Good
 * URLs are checked component by component and then written out and parsed again; bad ones are
 * checked by their whole error text. Two further tables follow an escaped host through its
 * decoded, TLS, header and dialled forms, and cover the default ports and the fallback address.
 */
#include "websocket/url.h"

#include <gtest/gtest.h>

#include <string>

namespace kromlet {
namespace {

// One good URL with what parsing it must give. The first fields are the stored components, as
// written except for the lower-cased scheme; the last four are computed by URL's methods. A null
// pointer means the delimiter is absent, while "" means it is there with nothing after it.
struct Parsed {
  const char* raw;
  const char* scheme;
  bool authority;
  const char* userinfo;  // nullptr: none
  const char* host;
  const char* path;
  const char* query;     // nullptr: none
  const char* fragment;  // nullptr: none
  // Decoded, unlike host: "[fe80::1%25eth0]:1" is expected here as "fe80::1%eth0".
  const char* hostname;
  const char* port;
  // What toString() returns. It differs from raw where the scheme had capitals or where a byte
  // outside the host had to be encoded, such as the space in "/a b".
  const char* standard;
  const char* requestURI;
};

TEST(ParseURL, Components) {
  const Parsed cases[] = {
      {"ws://example.com/chat", "ws", true, nullptr, "example.com", "/chat", nullptr, nullptr,
       "example.com", "", "ws://example.com/chat", "/chat"},
      {"WSS://Example.COM:8443/a/b?x=1&y=2#frag", "wss", true, nullptr, "Example.COM:8443",
       "/a/b", "x=1&y=2", "frag", "Example.COM", "8443",
       "wss://Example.COM:8443/a/b?x=1&y=2#frag", "/a/b?x=1&y=2"},
      {"//host/path", "", true, nullptr, "host", "/path", nullptr, nullptr, "host", "",
       "//host/path", "/path"},
      {"ws://[::1]:8080/", "ws", true, nullptr, "[::1]:8080", "/", nullptr, nullptr, "::1",
       "8080", "ws://[::1]:8080/", "/"},
      {"ws://[2001:db8::1]", "ws", true, nullptr, "[2001:db8::1]", "", nullptr, nullptr,
       "2001:db8::1", "", "ws://[2001:db8::1]", "/"},
      {"ws://[fe80::1%25eth0]:1/x", "ws", true, nullptr, "[fe80::1%25eth0]:1", "/x", nullptr,
       nullptr, "fe80::1%eth0", "1", "ws://[fe80::1%25eth0]:1/x", "/x"},
      {"ws://user:pa%20ss@host:99/", "ws", true, "user:pa%20ss", "host:99", "/", nullptr,
       nullptr, "host", "99", "ws://user:pa%20ss@host:99/", "/"},
      {"ws://a@b@c/", "ws", true, "a@b", "c", "/", nullptr, nullptr, "c", "",
       "ws://a@b@c/", "/"},
      {"ws://host", "ws", true, nullptr, "host", "", nullptr, nullptr, "host", "", "ws://host",
       "/"},
      {"ws://host?q=1", "ws", true, nullptr, "host", "", "q=1", nullptr, "host", "",
       "ws://host?q=1", "/?q=1"},
      {"ws://host/p?", "ws", true, nullptr, "host", "/p", "", nullptr, "host", "",
       "ws://host/p?", "/p?"},
      {"ws://host/#", "ws", true, nullptr, "host", "/", nullptr, "", "host", "", "ws://host/#",
       "/"},
      {"ws://host:/", "ws", true, nullptr, "host:", "/", nullptr, nullptr, "host", "",
       "ws://host:/", "/"},
      {"ws://host/a b?c d#e f", "ws", true, nullptr, "host", "/a b", "c d", "e f", "host", "",
       "ws://host/a%20b?c%20d#e%20f", "/a%20b?c%20d"},
      {"ws://host/\xc3\xa9\"<>\\^`{|}", "ws", true, nullptr, "host", "/\xc3\xa9\"<>\\^`{|}",
       nullptr, nullptr, "host", "", "ws://host/%C3%A9%22%3C%3E%5C%5E%60%7B%7C%7D",
       "/%C3%A9%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"ws://h/%41%2f;x=1:@!$&'()*+,=~", "ws", true, nullptr, "h", "/%41%2f;x=1:@!$&'()*+,=~",
       nullptr, nullptr, "h", "", "ws://h/%41%2f;x=1:@!$&'()*+,=~", "/%41%2f;x=1:@!$&'()*+,=~"},
      {"ws://h\xc3\xa9llo.example/", "ws", true, nullptr, "h\xc3\xa9llo.example", "/", nullptr,
       nullptr, "h\xc3\xa9llo.example", "", "ws://h\xc3\xa9llo.example/", "/"},
      {"ws://", "ws", true, nullptr, "", "", nullptr, nullptr, "", "", "ws://", "/"},
      {"ws:", "ws", false, nullptr, "", "", nullptr, nullptr, "", "", "ws:", "/"},
      {"", "", false, nullptr, "", "", nullptr, nullptr, "", "", "", "/"},
      {"mailto:x@y", "mailto", false, nullptr, "", "x@y", nullptr, nullptr, "", "", "mailto:x@y",
       "x@y"},
      {"localhost/path", "", false, nullptr, "", "localhost/path", nullptr, nullptr, "", "",
       "localhost/path", "localhost/path"},
      {"/a:b", "", false, nullptr, "", "/a:b", nullptr, nullptr, "", "", "/a:b", "/a:b"},
      {"a+b.c-d://h", "a+b.c-d", true, nullptr, "h", "", nullptr, nullptr, "h", "",
       "a+b.c-d://h", "/"},
      {"ws://h//double", "ws", true, nullptr, "h", "//double", nullptr, nullptr, "h", "",
       "ws://h//double", "//double"},
      {"ws:////x", "ws", true, nullptr, "", "//x", nullptr, nullptr, "", "", "ws:////x", "//x"},
  };
  for (const Parsed& c : cases) {
    // Adds the input to any failure message, as the checks below don't name their row.
    SCOPED_TRACE(c.raw);
    Result<URL> r = parseURL(c.raw);
    // Fatal on purpose of the checks below: after a failed parse the components are empty and each
    // would fail too. It ends the whole test, so later rows don't run.
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    const URL& u = r.value;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.hasAuthority, c.authority);
    EXPECT_EQ(u.hasUserinfo, c.userinfo != nullptr);
    // The null pointer is swapped for "" because a std::string can't be compared with one. The
    // flag check before it has already told absent from empty.
    EXPECT_EQ(u.userinfo, c.userinfo ? c.userinfo : "");
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.hasQuery, c.query != nullptr);
    EXPECT_EQ(u.query, c.query ? c.query : "");
    EXPECT_EQ(u.hasFragment, c.fragment != nullptr);
    EXPECT_EQ(u.fragment, c.fragment ? c.fragment : "");
    EXPECT_EQ(u.hostname(), c.hostname);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.toString(), c.standard);
    EXPECT_EQ(u.requestURI(), c.requestURI);
    // The standard form reads back as itself.
    Result<URL> again = parseURL(u.toString());
    // The two texts are compared, not the components, since those may differ: the path "/a b" is
    // read back as "/a%20b", which is then written unchanged.
    ASSERT_TRUE(again.err.ok()) << again.err.text();
    EXPECT_EQ(again.value.toString(), u.toString());
  }
}

TEST(ParseURL, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"::", R"(parse "::": missing protocol scheme)"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"ws://a b/", R"(parse "ws://a b/": invalid character " " in host name)"},
      {"ws://a<b", R"(parse "ws://a<b": invalid character "<" in host name)"},
      {"ws://host:8x/", R"(parse "ws://host:8x/": invalid port ":8x" after host)"},
      {"ws://h:1:2", R"(parse "ws://h:1:2": invalid character ":" in host name)"},
      {"ws://[::1/", R"(parse "ws://[::1/": missing ']' in host)"},
      {"ws://[::1]x/", R"(parse "ws://[::1]x/": invalid characters after ']' in host "[::1]x")"},
      {"ws://[::1]:x/", R"(parse "ws://[::1]:x/": invalid port ":x" after host)"},
      {"ws://[zz::1]/", R"(parse "ws://[zz::1]/": invalid IPv6 address in host "[zz::1]")"},
      {"ws://[127.0.0.1]/", R"(parse "ws://[127.0.0.1]/": invalid IPv6 address in host "[127.0.0.1]")"},
      {"ws://[fe80::1%eth0]/", R"(parse "ws://[fe80::1%eth0]/": invalid IPv6 zone in host "[fe80::1%eth0]")"},
      {"ws://host/%zz", R"(parse "ws://host/%zz": invalid URL escape "%zz")"},
      {"ws://host/%4", R"(parse "ws://host/%4": invalid URL escape "%4")"},
      {"ws://host/?%", R"(parse "ws://host/?%": invalid URL escape "%")"},
      {"ws://host/#%g1", R"(parse "ws://host/#%g1": invalid URL escape "%g1")"},
      {"ws://h%zz/", R"(parse "ws://h%zz/": invalid URL escape "%zz")"},
      {"ws://us er@h/", R"(parse "ws://us er@h/": net/url: invalid userinfo)"},
      {"ws://u%@h/", R"(parse "ws://u%@h/": net/url: invalid userinfo)"},
      {"ws://host/\x01", R"(parse "ws://host/\x01": invalid control character in URL)"},
      {"ws://host/\x7f", R"(parse "ws://host/\x7f": invalid control character in URL)"},
      {"1:2", R"(parse "1:2": first path segment in URL cannot contain colon)"},
      // An escape in the host may not stand for a byte that ends or splits the name.
      {"ws://a%3Ab/", R"(parse "ws://a%3Ab/": invalid URL escape "%3A" in host name)"},
      {"ws://a%2fb/", R"(parse "ws://a%2fb/": invalid URL escape "%2f" in host name)"},
      {"ws://a%00/", R"(parse "ws://a%00/": invalid URL escape "%00" in host name)"},
      {"ws://a%20b/", R"(parse "ws://a%20b/": invalid URL escape "%20" in host name)"},
      {"ws://a%25b/", R"(parse "ws://a%25b/": invalid URL escape "%25" in host name)"},
      {"ws://[fe80::1%25a%2Fb]/", R"(parse "ws://[fe80::1%25a%2Fb]/": invalid URL escape "%2F" in IPv6 zone)"},
      {"ws://[fe80::1%25a%25b]/", R"(parse "ws://[fe80::1%25a%25b]/": invalid URL escape "%25" in IPv6 zone)"},
  };
  for (const auto& [raw, want] : cases) {
    Result<URL> r = parseURL(raw);
    // The text is compared in full, so a change of wording or quoting in the parser or in quote()
    // shows up here. These checks are not fatal, so every row runs.
    EXPECT_EQ(r.err.text(), want) << raw;
    // A parse error is a plain message, not one of the kinds such as end of stream or deadline.
    EXPECT_EQ(r.err.kind(), Error::Kind::kMessage);
  }
}

// The host is dialled and named to TLS decoded; the Host header keeps it as written, without
// an IPv6 zone.
TEST(ParseURL, EncodedHost) {
  // One host in its four uses. Only hostHeader keeps the escapes; serverName drops the zone, while
  // dial keeps it, together with the brackets and a port.
  struct Case {
    const char* raw;
    const char* hostname;
    const char* serverName;
    const char* hostHeader;
    const char* dial;
  };
  // The rows mix upper and lower case hex digits and escapes next to each other: "%6C%6f%63alhost"
  // decodes to 'l', 'o', 'c' and then "alhost". In "en%30" the escape sits inside the zone and
  // gives "en0".
  const Case cases[] = {
      {"ws://ex%61mple.com/", "example.com", "example.com", "ex%61mple.com", "example.com:80"},
      {"wss://ex%61mple.com:8443/", "example.com", "example.com", "ex%61mple.com:8443",
       "example.com:8443"},
      {"ws://%6C%6f%63alhost:1/", "localhost", "localhost", "%6C%6f%63alhost:1", "localhost:1"},
      {"ws://h%C3%A9llo.example/", "h\xc3\xa9llo.example", "h\xc3\xa9llo.example",
       "h%C3%A9llo.example", "h\xc3\xa9llo.example:80"},
      {"ws://a%2Db%2ec%21/", "a-b.c!", "a-b.c!", "a%2Db%2ec%21", "a-b.c!:80"},
      {"ws://[fe80::1%25eth0]:8080/", "fe80::1%eth0", "fe80::1", "[fe80::1]:8080",
       "[fe80::1%eth0]:8080"},
      {"wss://[fe80::1%25en%30]/", "fe80::1%en0", "fe80::1", "[fe80::1]", "[fe80::1%en0]:443"},
      {"ws://[::1]:9/", "::1", "::1", "[::1]:9", "[::1]:9"},
      {"ws://plain.example/", "plain.example", "plain.example", "plain.example",
       "plain.example:80"},
  };
  // The last check in the loop finds the host right after the scheme and "://", at 2 + 3 = 5 for
  // "ws" and 6 for "wss". That holds because no row has userinfo, which would stand in between.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> r = parseURL(c.raw);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.value.hostname(), c.hostname);
    EXPECT_EQ(r.value.serverName(), c.serverName);
    EXPECT_EQ(r.value.hostHeader(), c.hostHeader);
    // Takes the raw text and parses it afresh, so it tests the whole way from URL to address and
    // not just the URL parsed above.
    EXPECT_EQ(wsDialAddr(c.raw), c.dial);
    // The standard form keeps the host as written.
    EXPECT_EQ(r.value.toString().find(r.value.host), r.value.scheme.size() + 3);
  }
}

// The port comes from the URL if one is written, else from the scheme. "WsS" gets 443 because the
// parser lower-cases the scheme before it is compared; "http" and a missing scheme both get 80.
// Userinfo never reaches the address. The last two rows don't parse, one for its scheme and one
// for its host, and both yield the fixed fallback.
TEST(WSDialAddr, PortsAndFallback) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://example.com/x", "example.com:80"},
      {"WS://example.com", "example.com:80"},
      {"wss://example.com/", "example.com:443"},
      {"WsS://example.com/", "example.com:443"},
      {"wss://example.com:8443/", "example.com:8443"},
      {"ws://example.com:1", "example.com:1"},
      {"ws://[::1]/", "[::1]:80"},  // an IPv6 literal gets its port too
      {"wss://[::1]/", "[::1]:443"},
      {"ws://h:/", "h:"},  // a colon anywhere else: unchanged
      {"ws://[::1]:81/", "[::1]:81"},
      {"http://h/", "h:80"},
      {"//host/p", "host:80"},
      {"ws://user@host/", "host:80"},
      {"::", "127.0.0.1:80"},
      {"ws://a b/", "127.0.0.1:80"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(wsDialAddr(raw), want) << raw;
}

}  // namespace
}  // namespace kromlet
