// TLS for "wss" links: a client over any connection, through that connection's own read and
// write, so its deadlines bound the TLS records too and an inherited socket serves as well.
// POSIX uses OpenSSL, Windows uses SChannel; both check the server's certificate chain against
// the system's trusted roots and its name, with TLS 1.2 at least. There is no way to turn the
// checks off.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace kromlet {

// TLS client over `beneath`, through its read and write (its deadlines apply); serverName is
// the URL's host without port (SNI and certificate name/IP check). A certificate must name
// the host in its subject alternative names: its subject's common name is never taken.
// handshakeEnd is the deadline the caller set on beneath for the handshake; the system's
// certificate check, which may fetch over the network on Windows, gets what is left of it
// (none set: the system's own limit). The result owns beneath:
// its close sends close_notify (best effort) and closes beneath; deadline setters pass through.
// When the handshake fails, beneath is destroyed (closed at once, with no wait for the peer)
// and the error returned.
//
// The handshake runs in here, bounded by whatever deadline the caller set on beneath. On the
// returned connection a read that reaches its deadline mid-record returns errDeadline() with
// count 0 and loses nothing; the peer's close_notify reads as errEOF(); a write that fails
// returns the count of bytes taken into records (those still go out first on the next write).
// Failures read "tls: ..."; a failed certificate check reads
// "tls: certificate verify failed: <reason>". Errors of beneath pass through unchanged in
// reads and writes and wrapped as "tls handshake: %w" in the handshake.
//
// The program runs on one thread: the connection promises nothing to a second thread (no
// read and write at once, no close while a read waits).
Result<std::unique_ptr<Conn>> tlsClient(std::unique_ptr<Conn> beneath,
                                        const std::string& serverName, Deadline handshakeEnd = {});

}  // namespace kromlet
