// URLs by RFC 3986: our own small parser and writer, for the WebSocket link
// (the handshake's URL) and the remote terminal (the address it dials).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kromlet {

// A parsed URL. The components keep the text as written (percent escapes
// undecoded); only the scheme is lower-cased. An escape in the host may only
// stand for a byte that a host name can hold (in an IPv6 zone: an unreserved
// character), so that the decoded name dials the same host.
struct URL {
  std::string scheme;    // without the ':'; empty when the URL has none
  bool hasAuthority = false;  // the URL has "//" and an authority after its scheme
  bool hasUserinfo = false;
  std::string userinfo;  // before the '@'
  std::string host;      // the host and, when one is written, ':' and the port
  std::string path;
  bool hasQuery = false;
  std::string query;  // after the '?'
  bool hasFragment = false;
  std::string fragment;  // after the '#'

  // The host without its port, and an IPv6 literal without its brackets, with
  // its escapes decoded (a zone's "%25" becomes "%"): the name to dial.
  std::string hostname() const;
  // hostname() without an IPv6 zone: the name for TLS.
  std::string serverName() const;
  // The host and port as written, an IPv6 literal without its zone: the
  // value of the Host header.
  std::string hostHeader() const;
  // The port as written, or empty.
  std::string port() const;
  // The path (or "/" when it is empty) and the query: an HTTP request target.
  std::string requestURI() const;
  // The URL in standard form: the components joined again, with the bytes that
  // a component may not hold as they are (space, controls, bytes above 0x7F,
  // '"', '<', '>', '\', '^', '`', '{', '|', '}') percent-encoded.
  std::string toString() const;
};

// Parses raw. Errors read `parse "RAW": reason`, RAW quoted with %q rules.
Result<URL> parseURL(std::string_view raw);

// The host:port to dial for a WebSocket URL: the URL's host part, its name
// decoded, when it holds a port, else that host with ":443" for the scheme
// "wss" (in any case) and ":80" for any other; "127.0.0.1:80" for a URL that
// does not parse.
std::string wsDialAddr(std::string_view rawURL);

}  // namespace kromlet
