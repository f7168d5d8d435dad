/*
 * Cuts a URL text into components, checks them as they are cut, and joins them again for the
 * handshake, the Host header and dialling. parseURL takes the fragment, scheme, query and
 * authority off in that order and keeps the remainder as the path; checkHost judges the authority
 * once the userinfo is gone. The components stay as written, so the URL methods decode or escape
 * on each call without checking again: they count on parseURL having refused malformed escapes.
 * wsDialAddr parses a text and builds its address through those same methods.
 */
#include "websocket/url.h"

#include <cstdint>

#include "base/quote.h"

namespace kromlet {

namespace {

// Plain ASCII ranges: no locale takes part, and a byte above 0x7F matches nothing, whether char is
// signed or not.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

enum class Part { kUserinfo, kPath, kQuery };

// Whether a byte may stand in the component as it is ('%' starts an escape).
bool allowed(char c, Part part) {
  // '%' passes because components still hold their escapes: "%41" must not be written as "%2541".
  if (isUnreserved(c) || isSubDelim(c) || c == '%' || c == ':') return true;
  switch (part) {
    case Part::kUserinfo:
      return c == '@';  // the authority ends at the last '@'
    case Part::kPath:
      return c == '@' || c == '/';
    case Part::kQuery:
      return c == '@' || c == '/' || c == '?';
  }
  return false;
}

Error parseError(std::string_view raw, std::string_view reason) {
  std::string text = "parse ";
  text += quote(raw);
  text += ": ";
  text += reason;
  return Error::message(std::move(text));
}

// The first '%' not followed by two hex digits, as the escape's text, or empty.
std::string badEscape(std::string_view s) {
  // An escape cut off by the end of the text is bad too: "%4" fails the bound and comes back as
  // "%4", since substr stops at the end.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) continue;
    return std::string(s.substr(i, 3));
  }
  return {};
}

// A second run changes nothing: "a b" becomes "a%20b", whose '%' is allowed and stays.
std::string escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (allowed(c, part)) {
      out += c;
    } else {
      // Unsigned before the shift, as a negative char would give a negative index into kHex. 0xC3
      // splits into 12 and 3 and is written "%C3".
      const auto b = static_cast<std::uint8_t>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Expects a hex digit and does not check. Setting bit 0x20 lower-cases a letter: 'F' becomes 'f',
// then 5 + 10 = 15.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The text with its escapes decoded; every '%' starts a valid escape.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      // One pass only: the decoded byte is not looked at again, so "%2541" gives "%41" and not
      // "A".
      out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first escape in s whose decoded byte fails ok, as the escape's text, or empty.
template <typename Pred>
std::string escapeDecodingTo(std::string_view s, Pred ok) {
  // Run badEscape on s first, because hexValue would turn other characters into a meaningless
  // byte.
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (!ok(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]))))
      return std::string(s.substr(i, 3));
    i += 2;
  }
  return {};
}

// The part of an IPv6 literal (without brackets) before its zone.
std::string_view withoutZone(std::string_view literal) {
  // Serves both the written form ("fe80::1%25eth0") and the decoded one ("fe80::1%eth0"), as '%'
  // begins the zone in each. Without a zone, find gives npos and the whole literal stays.
  return literal.substr(0, literal.find('%'));
}

// True for an empty text, which is why "host:" with nothing after the colon is accepted.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// Checks an authority's host (with its optional port); empty reason when good.
std::string checkHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view literal = host.substr(1, close - 1);
    std::string_view zone;
    if (std::size_t pct = literal.find('%'); pct != std::string_view::npos) {
      // The zone's own '%' has to be written "%25" and something must follow it. In
      // "fe80::1%25eth0" pct is 7, so the zone starts at 10 and is "eth0"; "fe80::1%eth0" is
      // refused.
      if (literal.substr(pct, 3) != "%25" || pct + 3 == literal.size())
        return "invalid IPv6 zone in host " + quote(host);
      zone = literal.substr(pct + 3);
      literal = literal.substr(0, pct);
    }
    bool colon = false;
    for (char c : literal) {
      if (c == ':') colon = true;
      if (!isHex(c) && c != ':' && c != '.') return "invalid IPv6 address in host " + quote(host);
    }
    if (!colon) return "invalid IPv6 address in host " + quote(host);
    for (char c : zone)
      if (!isUnreserved(c) && c != '%') return "invalid IPv6 zone in host " + quote(host);
    if (std::string bad = badEscape(zone); !bad.empty()) return "invalid URL escape " + quote(bad);
    // A zone names an interface: it decodes to unreserved characters only.
    if (std::string bad = escapeDecodingTo(zone, isUnreserved); !bad.empty())
      return "invalid URL escape " + quote(bad) + " in IPv6 zone";
    std::string_view after = host.substr(close + 1);
    if (after.empty()) return {};
    if (after[0] != ':') return "invalid characters after ']' in host " + quote(host);
    port = after.substr(1);
    if (!allDigits(port)) return "invalid port " + quote(after) + " after host";
    return {};
  }
  std::string_view name = host;
  // Splits at the last colon. "h:1:2" leaves the name "h:1", whose colon the loop below refuses,
  // so an accepted name holds no colon and port() may search from the front.
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!allDigits(port)) return "invalid port " + quote(host.substr(colon)) + " after host";
  }
  for (char c : name) {
    // Bytes above 0x7F pass: an internationalised name written as UTF-8.
    if (isUnreserved(c) || isSubDelim(c) || c == '%' || static_cast<std::uint8_t>(c) >= 0x80)
      continue;
    return "invalid character " + quote(std::string_view(&c, 1)) + " in host name";
  }
  if (std::string bad = badEscape(name); !bad.empty()) return "invalid URL escape " + quote(bad);
  // The name is dialled decoded: an escape may not bring in a byte that ends it or splits it
  // (':', '/', '%', controls, blanks).
  auto nameByte = [](char c) {
    // '%' is missing here though the loop above lets it through: there it starts an escape, here
    // it would be a decoded byte of the name. "%C3%A9" passes as two bytes above 0x7F.
    return isUnreserved(c) || isSubDelim(c) || static_cast<std::uint8_t>(c) >= 0x80;
  };
  if (std::string bad = escapeDecodingTo(name, nameByte); !bad.empty())
    return "invalid URL escape " + quote(bad) + " in host name";
  return {};
}

}  // namespace

Result<URL> parseURL(std::string_view raw) {
  Result<URL> r;
  URL& u = r.value;
  // Clears the components cut so far, so a failed parse hands back an empty URL beside its error.
  auto fail = [&](std::string_view reason) {
    r.value = URL{};
    r.err = parseError(raw, reason);
    return r;
  };
  for (char c : raw) {
    // Unsigned, or a UTF-8 byte such as 0xC3 could be negative and count as a control. Refusing
    // controls up front keeps line breaks out of the request target and the Host header.
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x20 || b == 0x7F) return fail("invalid control character in URL");
  }
  std::string_view rest = raw;

  // The fragment goes first, so that a ':', '?' or '/' after the '#' is not taken for a delimiter.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (std::string bad = badEscape(u.fragment); !bad.empty())
      return fail("invalid URL escape " + quote(bad));
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":". A text that
  // begins otherwise has no scheme; a ':' in front is an error.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    // The first ':' ends the scheme, even where a host and port were meant: "localhost:80/x" has
    // the scheme "localhost" and the path "80/x".
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : rest.substr(0, i))
        u.scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      rest = rest.substr(i + 1);
      break;
    }
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    break;
  }

  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (std::string bad = badEscape(u.query); !bad.empty())
      return fail("invalid URL escape " + quote(bad));
  }

  if (rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Taken off before checkHost, so that the colon in "user:pass@" is not read as a port. With
    // "a@b@c" the userinfo is "a@b" and the host "c".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      for (char c : u.userinfo)
        if (!allowed(c, Part::kUserinfo)) return fail("net/url: invalid userinfo");
      if (!badEscape(u.userinfo).empty()) return fail("net/url: invalid userinfo");
    }
    if (std::string reason = checkHost(authority); !reason.empty()) return fail(reason);
    u.host = authority;
  } else if (u.scheme.empty()) {
    // A relative reference: "a:b" would read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    // Only the first segment counts: "1:2" fails, while "/a:b" has an empty first segment and
    // passes.
    if (first.find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  // Spaces and other bytes that need encoding are kept here; requestURI and toString encode them
  // when they write the path.
  u.path = rest;
  if (std::string bad = badEscape(u.path); !bad.empty())
    return fail("invalid URL escape " + quote(bad));
  return r;
}

std::string URL::hostname() const {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    return percentDecode(
        std::string_view(host).substr(1, close == std::string::npos ? std::string::npos : close - 1));
  }
  // The port is cut before decoding. "host:" gives "host", and with no colon npos keeps the whole
  // name.
  return percentDecode(std::string_view(host).substr(0, host.rfind(':')));
}

std::string URL::serverName() const {
  std::string name = hostname();
  // The name is already decoded, so the cut falls at the bare '%': "fe80::1%eth0" shrinks to
  // "fe80::1".
  if (!host.empty() && host[0] == '[') name.resize(withoutZone(name).size());
  return name;
}

std::string URL::hostHeader() const {
  if (host.empty() || host[0] != '[') return host;
  const std::size_t close = host.find(']');
  if (close == std::string::npos) return host;
  std::string_view literal = std::string_view(host).substr(1, close - 1);
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + ... here.
  std::string out = "[";
  // For "[fe80::1%25eth0]:8080" this adds "fe80::1", and the next line adds "]:8080".
  out += withoutZone(literal);
  out += std::string_view(host).substr(close);
  return out;
}

std::string URL::port() const {
  std::size_t from = 0;
  if (!host.empty() && host[0] == '[') {
    // The search for the port starts at the ']' to skip the literal's own colons.
    from = host.find(']');
    if (from == std::string::npos) return {};
  }
  const std::size_t colon = host.find(':', from);
  return colon == std::string::npos ? std::string() : host.substr(colon + 1);
}

std::string URL::requestURI() const {
  std::string out = path.empty() ? std::string("/") : escape(path, Part::kPath);
  if (hasQuery) {
    out += '?';
    out += escape(query, Part::kQuery);
  }
  return out;
}

std::string URL::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (hasAuthority) {
    out += "//";
    if (hasUserinfo) {
      out += escape(userinfo, Part::kUserinfo);
      out += '@';
    }
    // Written without escaping, so a UTF-8 name stays as it was given.
    out += host;
  } else if (path.substr(0, 2) == "//") {
    // Without an authority a path may not begin with "//"; "/." keeps it a path.
    out += "/.";
  }
  out += escape(path, Part::kPath);
  if (hasQuery) {
    out += '?';
    out += escape(query, Part::kQuery);
  }
  if (hasFragment) {
    out += '#';
    out += escape(fragment, Part::kQuery);
  }
  return out;
}

std::string wsDialAddr(std::string_view rawURL) {
  Result<URL> u = parseURL(rawURL);
  // The caller gets no sign of the failure, only this fixed address.
  if (!u.err.ok()) return "127.0.0.1:80";
  const std::string& host = u.value.host;
  // The host is dialled decoded; an IPv6 literal keeps its brackets and its zone.
  const bool ipv6 = !host.empty() && host.front() == '[';
  std::string addr;
  if (ipv6) addr += '[';
  addr += u.value.hostname();
  if (ipv6) addr += ']';
  // An IPv6 literal's colons are not a port: "[::1]" alone still needs one.
  bool bareIPv6 = ipv6 && host.back() == ']';
  // A colon outside the brackets means a port was written, even an empty one: "h:" stays "h:" and
  // gets no default.
  if (host.find(':') != std::string::npos && !bareIPv6) {
    addr += ':';
    addr += u.value.port();
  } else {
    addr += u.value.scheme == "wss" ? ":443" : ":80";
  }
  return addr;
}

}  // namespace kromlet
