#!/usr/bin/python3
"""A web terminal for kromlet's WebSocket mode.

Serves one page over HTTP. A browser's WebSocket upgrade it checks and
answers itself (101), then hands the browser's own connection to a door run
of its own: `kromlet -H FD --ws-upgraded ART BAUD`, started in a directory of
its own with the connection inherited (launcher.py). The door speaks the
server side of the WebSocket over it; no byte of a run passes through the
gateway. When the door has exited, the connection is the gateway's again: it
closes it, after telling the browser why when the gateway ended the run. The
run's directory is removed afterwards, its kromlet.log lines kept in this log.

With --telnet it is also a telnet front door (telnet.py): each telnet caller
gets a door run of its own on the caller's socket, as on a Linux BBS.

    gateway.py [options] ART BAUD      (gateway.py --help lists them)

Installed by the Debian package, it runs as kromlet-web.

Runs with Debian's python3-h11 (the request heads); the page needs `npm ci`
in this directory (for xterm.js) and Debian's fonts-pc (its VGA glyphs).
"""

import argparse
import asyncio
import base64
import codecs
import collections
import errno
import fcntl
import hashlib
import http
import ipaddress
import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import sys
import tempfile
import termios
import time
from pathlib import Path
from urllib.parse import urlsplit

import h11

import telnet
from launcher import ADDRESS_RUNS, GRACE, Launcher, caller_of, log, seconds, watch_children

HERE = Path(__file__).resolve().parent
MODULES = HERE / "node_modules"
FONTS = Path("/usr/share/fonts/pc")

# What the page may load, by URL path.
STATIC = {
    "/": HERE / "index.html",
    "/page.js": HERE / "page.js",
    "/caller_stream.js": HERE / "caller_stream.js",
    "/page.css": HERE / "page.css",
    "/xterm/xterm.mjs": MODULES / "@xterm/xterm/lib/xterm.mjs",
    "/xterm/xterm.css": MODULES / "@xterm/xterm/css/xterm.css",
    "/xterm/addon-webgl.mjs": MODULES / "@xterm/addon-webgl/lib/addon-webgl.mjs",
    "/fonts/dejavu-mono.woff2": MODULES
    / "@fontsource/dejavu-mono/files/dejavu-mono-latin-400-normal.woff2",
    # The IBM VGA 8x16 glyphs, from Debian's fonts-pc (CC BY-SA 4.0).
    "/fonts/vga.ttf": FONTS / "Px_IBM_VGA8.ttf",
}
SERVED = (MODULES, HERE, FONTS)  # each file is served only from inside the first that holds it
CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".woff2": "font/woff2",
    ".ttf": "font/ttf",
}

HEAD_LIMIT = 10  # s for a client to send its whole request head
HEAD_SIZE = 16 * 1024  # bytes of request line and headers, at most
HEAD_END = re.compile(rb"\n\r?\n")  # a head's blank line, CR LF or bare LF
LINGER = 2  # s to read what a client still sends after a refusal, so that it reads the refusal
SEND_LIMIT = 10  # s for each answer of the gateway's own to a client, and the close
MAX_CONNECTIONS = 1024  # connections at once, and at most half the open-file limit
MAX_HEADS = 128  # of them still sending their request head, and at most a quarter of the above
HEAD_ROOM = 1  # s a head must have taken before it is dropped to make room for another
ADDRESS_CONNECTIONS = 16  # connections from one address at once; more are closed at once
ADDRESS_HEADS = 8  # of them still sending their request head
ENCODING_READ = 1 << 20  # bytes of the art read at start to decide its encoding
LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "[::1]"}
HOST = re.compile(r"(\[[0-9a-f:.]*\]|[^\[\]:]*)(?::[0-9]*)?")  # a Host header: NAME[:PORT]
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"  # RFC 6455's, for the accept key
OP_TEXT, OP_CLOSE = 0x1, 0x8


class Request:
    """A request head as h11 parsed it; `h11` is the connection's state,
    which writes the answer."""

    def __init__(self, event, conn):
        self.method = event.method.decode("latin-1")
        self.target = event.target.decode("latin-1")
        self.version = "HTTP/" + event.http_version.decode("latin-1")
        self.path = self.target.split("?", 1)[0]
        self.h11 = conn
        self.fields = collections.defaultdict(list)
        for name, value in event.headers:
            self.fields[name.decode("latin-1")].append(value.decode("latin-1"))

    def header(self, name, default=None):
        values = self.fields.get(name.lower())
        return values[0] if values else default

    def header_all(self, name):
        return self.fields.get(name.lower(), [])

    def tokens(self, name):
        return {t.strip().lower() for v in self.header_all(name) for t in v.split(",")}

    def is_upgrade(self):
        return (self.method == "GET" and self.version == "HTTP/1.1"
                and "websocket" in self.tokens("upgrade"))


def parse_head(head):
    """The request in a head's bytes, or None when they are not HTTP/1.0 or
    1.1 with a path, or name Host, Origin or Upgrade twice."""
    conn = h11.Connection(h11.SERVER, max_incomplete_event_size=HEAD_SIZE + 1)
    conn.receive_data(bytes(head))
    try:
        event = conn.next_event()
        if not isinstance(event, h11.Request):
            return None
        request = Request(event, conn)
        conn.next_event()  # its end, when it has no body: an upgrade may then be answered
    except h11.RemoteProtocolError:
        return None
    if request.version not in ("HTTP/1.0", "HTTP/1.1") or not request.target.startswith("/"):
        return None
    if any(len(request.header_all(name)) > 1 for name in ("Host", "Origin", "Upgrade")):
        return None  # which one would count?
    return request


class HeadTooLarge(Exception):
    pass


async def read_head(sock):
    """A request head's bytes, up to its blank line and not a byte further
    (what follows an upgrade is the door's to read); None when the client
    hangs up first. Raises HeadTooLarge past HEAD_SIZE."""
    head = b""
    while True:
        await telnet.readable(sock)
        peek = sock.recv(HEAD_SIZE + 1 - len(head), socket.MSG_PEEK)
        if not peek:
            return None
        before = head[-2:]
        found = HEAD_END.search(before + peek)
        if found:
            head += sock.recv(found.end() - len(before))
            if len(head) > HEAD_SIZE:
                raise HeadTooLarge
            return head
        head += sock.recv(len(peek))
        if len(head) > HEAD_SIZE:
            raise HeadTooLarge


async def send_all(sock, data, limit=SEND_LIMIT):
    await asyncio.wait_for(asyncio.get_running_loop().sock_sendall(sock, data), limit)


async def hang_up(sock, data=b"", limit=SEND_LIMIT):
    """Our last bytes, then our side's end; what the client still sends is
    read until it hangs up too (LINGER at most), so that no unread byte turns
    the close into a reset that could lose what we said. A client gone
    already is no error."""
    loop = asyncio.get_running_loop()
    try:
        if data:
            await send_all(sock, data, limit)
        sock.shutdown(socket.SHUT_WR)
        async with asyncio.timeout(LINGER):
            while await loop.sock_recv(sock, 1 << 16):
                pass
    except (OSError, TimeoutError):
        pass


def response(request, status, headers, body):
    """An answer's bytes, written by the request's h11 state: the body left
    out for HEAD, the connection closed after it."""
    status = http.HTTPStatus(status)
    headers = [*headers, ("Content-Length", str(len(body))), ("Connection", "close")]
    conn = request.h11
    data = conn.send(h11.Response(status_code=status.value, headers=headers,
                                  reason=status.phrase.encode()))
    if request.method != "HEAD" and body:
        data += conn.send(h11.Data(data=body))
    return data + conn.send(h11.EndOfMessage())


def plain_response(status, text, headers=()):
    """An answer to a request h11 could not parse: written by hand."""
    status = http.HTTPStatus(status)
    body = text.encode()
    lines = [f"HTTP/1.1 {status.value} {status.phrase}",
             "Content-Type: text/plain; charset=utf-8", *(f"{k}: {v}" for k, v in headers),
             f"Content-Length: {len(body)}", "Connection: close"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def ws_frame(opcode, payload):
    """A frame as a server writes it: whole, unmasked."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 1 << 16:
        head = bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big")
    return head + payload


def json_frame(value):
    return ws_frame(OP_TEXT, json.dumps(value).encode())


def close_frame(code, reason):
    return ws_frame(OP_CLOSE, code.to_bytes(2, "big") + reason.encode()[:123])


def handshake_problem(request):
    """What is wrong with a WebSocket upgrade, as (status, text, headers),
    or None."""
    if "upgrade" not in request.tokens("connection") or request.header("Transfer-Encoding") \
            or request.header("Content-Length", "0") != "0":
        return http.HTTPStatus.BAD_REQUEST, "not a WebSocket handshake\n", []
    if request.header("Sec-WebSocket-Version") != "13":
        return (http.HTTPStatus.UPGRADE_REQUIRED, "WebSocket version 13 only\n",
                [("Sec-WebSocket-Version", "13")])
    try:
        key = base64.b64decode(request.header("Sec-WebSocket-Key", ""), validate=True)
    except ValueError:
        key = b""
    if len(key) != 16:
        return http.HTTPStatus.BAD_REQUEST, "bad Sec-WebSocket-Key\n", []
    return None


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()


def written(sock):
    """Bytes written on a TCP connection so far: those its peer acknowledged
    and those still in the send queue."""
    queued = int.from_bytes(fcntl.ioctl(sock, termios.TIOCOUTQ, bytes(4)), sys.byteorder)
    return telnet.traffic(sock)[0] + queued


class Link:
    """An accepted connection: whom it counts for, whether it is still in
    its request head."""

    def __init__(self, sock, peer):
        self.sock, self.peer = sock, peer
        self.address = caller_of(peer)  # the key it counts under
        self.in_head = True
        self.task = None
        self.since = time.monotonic()

    def head_waits(self):
        """Whether its whole head has come and only waits to be read."""
        try:
            data = self.sock.recv(HEAD_SIZE + 1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except OSError:
            return False
        return HEAD_END.search(data) is not None


class Listener:
    """The public listener: accepts while the connections are under their
    cap, the rest wait in the kernel's backlog until one ends. When the
    connections still in their request head fill their slots, the oldest of
    them is dropped to make room. One address (an IPv6 caller's /64) holds
    at most ADDRESS_CONNECTIONS of them, ADDRESS_HEADS in their head: its
    connections past either are closed at once. A trusted proxy's
    connections are not bounded for the proxy: once their head has come,
    each counts for the address the proxy forwards, and one past that
    caller's bound is answered 503. `serve(sock, request, caller)` takes a
    connection once its head has come."""

    def __init__(self, serve, max_connections, max_heads, proxies=()):
        self.serve = serve
        self.max_connections, self.max_heads = max_connections, max_heads
        self.address_connections = min(ADDRESS_CONNECTIONS, max(1, max_connections // 2))
        self.address_heads = min(ADDRESS_HEADS, max(1, max_heads // 2))
        self.proxies = set(proxies)
        self.links = set()
        self.heads = {}  # the links in their head, oldest first
        self.held = collections.Counter()  # connections by address
        self.heading = collections.Counter()  # of them in their head, by address
        self.refused = set()  # addresses refused since they last held none
        self.crowded = False  # heads have been dropped to make room, and the log said so
        self.room = asyncio.Event()
        self.room.set()
        self.sockets, self.tasks = [], []

    def _count(self, counter, address, n):
        counter[address] += n
        if counter[address] <= 0:
            del counter[address]

    def _refuse(self, address):
        if address not in self.refused:
            self.refused.add(address)
            log(f"{address} holds {self.held[address]} connections, {self.heading[address]} of "
                "them in their request head: its next ones are closed at once")

    def _opened(self, link):
        self.links.add(link)
        self.heads[link] = None
        self._count(self.held, link.address, 1)
        self._count(self.heading, link.address, 1)
        if len(self.links) >= self.max_connections:
            self.room.clear()

    def _head_done(self, link):
        if link.in_head:
            link.in_head = False
            del self.heads[link]
            self._count(self.heading, link.address, -1)

    def _forward(self, link, request):
        """Counts a trusted proxy's connection for the caller it names (the
        last X-Forwarded-For address); False when that caller holds too many."""
        if link.peer not in self.proxies or link not in self.links:
            return True  # not a proxy's, or over already: nothing to count
        hops = ",".join(request.header_all("X-Forwarded-For")).split(",")
        caller = caller_of(hops[-1].strip())
        if caller is None:
            return True  # the proxy's own request
        if self.held[caller] >= self.address_connections:
            self._refuse(caller)
            return False
        self._count(self.held, link.address, -1)
        link.address = caller
        self._count(self.held, caller, 1)
        return True

    def _closed(self, link):
        self._head_done(link)
        self.links.discard(link)
        self._count(self.held, link.address, -1)
        if link.address not in self.held:
            self.refused.discard(link.address)
        if len(self.links) < self.max_connections:
            self.room.set()

    async def _make_room(self):
        """Drops the oldest connection still sending its head, once it has
        taken HEAD_ROOM: a head that has come whole but is not read yet (a
        burst of callers) is no slow head, and is passed over."""
        while len(self.heads) >= self.max_heads:
            for link in self.heads:
                if time.monotonic() - link.since < HEAD_ROOM:
                    break
                if not link.head_waits():
                    if not self.crowded:
                        self.crowded = True
                        log(f"{len(self.heads)} connections are in their request head: the "
                            "oldest of them are dropped to make room")
                    self._head_done(link)
                    link.task.cancel()
                    return
            await asyncio.sleep(0.05)

    def listen(self, host, port):
        """Binds every address of host (raises OSError)."""
        self.sockets = telnet.bind(host, port)
        self.tasks = [asyncio.ensure_future(self._accept(sock)) for sock in self.sockets]
        return self.sockets[0].getsockname()[1]

    async def _accept(self, sock):
        loop = asyncio.get_running_loop()
        while True:
            await self.room.wait()
            try:
                conn, peer = await loop.sock_accept(sock)
            except OSError as e:  # out of descriptors after all: wait for some
                log(f"cannot accept a connection: {e}")
                await asyncio.sleep(1)
                continue
            link = Link(conn, address_of(peer[0]))
            if link.peer not in self.proxies and (
                    self.held[link.address] >= self.address_connections
                    or self.heading[link.address] >= self.address_heads):
                self._refuse(link.address)
                conn.close()
                continue
            if len(self.heads) >= self.max_heads:
                await self._make_room()
            elif not self.heads:
                self.crowded = False
            conn.setblocking(False)
            link.since = time.monotonic()
            self._opened(link)
            link.task = asyncio.ensure_future(self._serve(link))

    async def _serve(self, link):
        sock = link.sock
        try:
            try:
                async with asyncio.timeout(HEAD_LIMIT):
                    head = await read_head(sock)
            except TimeoutError:
                return  # too slow: drop it, there is no one to tell
            except HeadTooLarge:
                self._head_done(link)
                await hang_up(sock, plain_response(
                    http.HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE,
                    f"the request's line and headers pass {HEAD_SIZE} bytes\n"))
                return
            finally:
                self._head_done(link)
            if head is None:
                return  # cut short
            request = parse_head(head)
            if request is None:
                await hang_up(sock, plain_response(http.HTTPStatus.BAD_REQUEST, "bad request\n"))
            elif not self._forward(link, request):
                await hang_up(sock, response(
                    request, http.HTTPStatus.SERVICE_UNAVAILABLE,
                    [("Content-Type", "text/plain; charset=utf-8")],
                    b"too many connections from your address, try again later\n"))
            else:
                await self.serve(sock, request, link.address)
        except OSError:
            pass  # the client is gone
        except Exception as e:  # one connection's fault, said in one line
            log(f"a connection from {link.peer} failed: {e!r}")
        finally:
            sock.close()
            self._closed(link)

    def stop_accepting(self):
        for task in self.tasks:
            task.cancel()
        for sock in self.sockets:
            sock.close()

    async def close(self, limit):
        """Drops the connections in their head and waits up to `limit` for
        the others to end; those left are dropped."""
        self.stop_accepting()
        for link in list(self.heads):
            link.task.cancel()
        tasks = [link.task for link in self.links]
        if tasks:
            await asyncio.wait(tasks, timeout=limit)
            for task in tasks:
                task.cancel()
            await asyncio.wait(tasks)


def address_of(text):
    """The IP address in `text`, always written the same way; None when
    `text` is not an IP address."""
    try:
        return str(ipaddress.ip_address(text.split("%", 1)[0]))
    except ValueError:
        return None


def open_file_limit():
    """Raises the soft limit on open files to the hard one; returns it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != soft:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            soft = hard
        except (ValueError, OSError):
            pass
    return soft


# ----------------------------------------------------------------------------


def strip_sauce(data):
    """The art as the door sends it: without SAUCE record, comments and EOF mark."""
    n = len(data)
    if n >= 128 and data[n - 128 : n - 121] == b"SAUCE00":
        comments = data[n - 24]
        cut = 128 if comments == 0 else 133 + 64 * comments
        n -= cut if n >= cut else 128
    if n >= 1 and data[n - 1] == 0x1A:
        n -= 1
    return data[:n]


def detect_encoding(data, whole=True):
    """UTF-8 when the art decodes as UTF-8 and is not plain ASCII, else CP437.
    `whole`: data is the whole file; else its start, which may end inside a
    character (and holds no SAUCE record)."""
    art = strip_sauce(data) if whole else data
    try:
        codecs.getincrementaldecoder("utf-8")().decode(art, final=whole)
    except UnicodeDecodeError:
        return "cp437"
    return "cp437" if art.isascii() else "utf-8"


def art_encoding(path):
    """The art's encoding, decided from at most its first ENCODING_READ bytes."""
    with open(path, "rb") as f:
        data = f.read(ENCODING_READ + 1)
    return detect_encoding(data[:ENCODING_READ], whole=len(data) <= ENCODING_READ)


def read_static(file):
    """A served file's bytes, when it is a regular file whose resolved path
    lies inside its folder; None when it is not. Raises OSError."""
    folder = next(f for f in SERVED if f in file.parents)
    real = file.resolve(strict=True)
    if not real.is_relative_to(folder.resolve(strict=True)):
        return None
    with open(os.open(real, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW), "rb") as f:
        return f.read() if stat.S_ISREG(os.fstat(f.fileno()).st_mode) else None


def is_loopback(host):
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def host_name(host):
    """A Host header's name, without its port, in lower case; None when the
    header is not NAME[:PORT]."""
    m = HOST.fullmatch(host.strip().lower())
    return m and m.group(1)


def text_response(status, text, headers=()):
    return status, [("Content-Type", "text/plain; charset=utf-8"), *headers], text.encode()


def allowed_origin(origin, host, extra):
    """The page's own origin (as the browser reached it, through a proxy or
    not) and the ones the sysop named."""
    if not origin:
        return False
    origin = origin.lower().rstrip("/")
    return origin in extra or origin in (f"http://{host}".lower(), f"https://{host}".lower())


class Voice:
    """What the program calls itself and the advice it gives: from the source
    tree it points at the scripts; installed, at the package."""

    def __init__(self, installed):
        self.installed = installed
        self.prog = "kromlet-web" if installed else "gateway.py"
        self.kromlet = "/usr/bin/kromlet" if installed else None  # None: find_kromlet()
        self.missing_files = ("reinstall the kromlet package" if installed
                              else "run scripts/deps web")

    def port_in_use(self, demo):
        return "" if self.installed else f", or {demo}"

    def no_door(self, path):
        if self.installed:
            return f"no door program at {path}" + (
                " (reinstall the kromlet package)" if path == self.kromlet else "")
        return f"no door program at {path} (build it with scripts/build native)"


SOURCE, INSTALLED = Voice(False), Voice(True)


class CannotStart(Exception):
    """A start-up failure, said in one line."""


def make_runs_dir(path):
    """The runs directory: `path` (made when missing) or a new temporary one.
    Raises CannotStart when it cannot be made or a run's directory cannot be
    made in it."""
    where = path or tempfile.gettempdir()
    try:
        runs = Path(path or tempfile.mkdtemp(prefix="kromlet-web-")).resolve()
        where = runs
        runs.mkdir(parents=True, exist_ok=True)
        os.rmdir(tempfile.mkdtemp(dir=runs))
    except OSError as e:
        what = "the runs directory" if path else "a runs directory in"
        raise CannotStart(f"cannot make {what} {where}: {e.strerror or e}") from None
    return runs


class Gateway:
    def __init__(self, args):
        self.voice = args.voice
        self.kromlet = str(Path(args.kromlet).resolve())  # runs start in their own directories
        self.art = str(Path(args.art).resolve())
        try:  # the art is the same for every run: decided once
            self.encoding = args.encoding or art_encoding(self.art)
        except OSError:
            self.encoding = "cp437"  # the door reports the unreadable file itself
        self.own_runs_dir = not args.runs
        self.runs_dir = make_runs_dir(args.runs)
        self.launcher = Launcher(self.kromlet, self.art, args.baud, self.runs_dir,
                                 args.max_runs, args.max_time, args.caller_runs)
        self.idle = args.idle
        self.origins = {o.lower().rstrip("/") for o in args.origin}
        # On loopback, only loopback names: any web page could point a name
        # of its own at this address (DNS rebinding) and open runs.
        self.hosts = None
        if is_loopback(args.host):
            self.hosts = LOOPBACK_HOSTS | {host_name(urlsplit(o).netloc) for o in self.origins}
        self.stopping = False

    # --- the public listener: the page and the browsers' WebSockets --------

    async def serve(self, sock, request, caller):
        """Answers a request whose head has come: the page's files, or a
        browser's run on this connection."""
        answer = self.respond(request)
        if answer is not None:
            await hang_up(sock, response(request, *answer))
            return
        problem = handshake_problem(request)
        if problem:
            status, text, headers = problem
            await hang_up(sock, response(request, *text_response(status, text, headers)))
            return
        headers = [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                   ("Sec-WebSocket-Accept", accept_key(request.header("Sec-WebSocket-Key")))]
        if "binary" in request.tokens("Sec-WebSocket-Protocol"):
            headers.append(("Sec-WebSocket-Protocol", "binary"))
        upgraded = request.h11.send(h11.InformationalResponse(
            status_code=101, headers=headers, reason=b"Switching Protocols"))
        run = None if self.stopping else self.launcher.admit(caller)
        if run is None:
            why = "the gateway is stopping" if self.stopping else "too many callers, try again later"
            await hang_up(sock, upgraded + close_frame(1001 if self.stopping else 1013, why))
            return
        async with run:
            await self.run(sock, upgraded, run)

    def respond(self, request):
        """The answer to a plain request, as (status, headers, body); None
        for a WebSocket upgrade that may go on."""
        host = request.header("Host")
        if self.hosts is not None and (host is not None or request.version != "HTTP/1.0") \
                and host_name(host or "") not in self.hosts:
            log(f"refused a request for host {host!r}")
            return text_response(http.HTTPStatus.FORBIDDEN, "host not allowed\n")
        if request.path == "/ws":
            if not request.is_upgrade():
                return text_response(http.HTTPStatus.UPGRADE_REQUIRED,
                                     "this address takes a WebSocket\n", [("Upgrade", "websocket")])
            origin = request.header("Origin")
            if not allowed_origin(origin, request.header("Host", ""), self.origins):
                log(f"refused a WebSocket from origin {origin!r}")
                return text_response(http.HTTPStatus.FORBIDDEN, "origin not allowed\n")
            return None
        if request.method not in ("GET", "HEAD"):
            return text_response(http.HTTPStatus.METHOD_NOT_ALLOWED, "method not allowed\n",
                                 [("Allow", "GET, HEAD")])
        return self.page(request.path)

    def page(self, path):
        if path == "/favicon.ico":
            return http.HTTPStatus.NO_CONTENT, [], b""
        file = STATIC.get(path)
        if file is None:
            return text_response(http.HTTPStatus.NOT_FOUND, "not found\n")
        try:
            body = read_static(file)
        except FileNotFoundError:
            return text_response(
                http.HTTPStatus.NOT_FOUND, f"missing on the server: {self.voice.missing_files}\n")
        except OSError:
            body = None
        if body is None:
            log(f"refused to serve {file}: not a regular file inside {file.parent}")
            return text_response(http.HTTPStatus.NOT_FOUND, "not found\n")
        headers = [
            ("Content-Type", CONTENT_TYPES.get(file.suffix, "application/octet-stream")),
            ("Cache-Control", "no-cache"),
        ]
        return http.HTTPStatus.OK, headers, body

    async def run(self, sock, upgraded, run):
        """The 101 and the run's first words, then the door on the browser's
        own connection; once it has exited, the close: the door's own, or
        ours after a run that the gateway ended or whose door said nothing."""
        hello = {"type": "hello", "run": run.id, "encoding": self.encoding}
        try:
            await send_all(sock, upgraded + json_frame(hello) + json_frame({"type": "connected"}))
        except (OSError, TimeoutError):
            log(f"run {run.id}: the browser left before its door started")
            return
        sock.setblocking(True)  # as a BBS hands its sockets over: the door's, while it runs
        before = written(sock)
        try:
            await run.start(sock, ws_upgraded=True)
        except OSError as e:
            sock.setblocking(False)
            log(f"run {run.id}: cannot start {self.kromlet}: {e}")
            await hang_up(sock, close_frame(1011, "the door could not be started"))
            return
        if self.stopping:  # started after the launcher's stop looked
            run.end("the gateway is stopping")
        watch = asyncio.ensure_future(telnet.watch_idle(run, sock, self.idle))
        try:
            code = await run.wait()
        finally:
            watch.cancel()
        sock.setblocking(False)
        said = written(sock) > before
        if said and not run.why:
            await hang_up(sock)  # the door closed the link, or the browser left
            return
        ended = {"type": "ended", "code": code, "message": "" if said else run.last_output()}
        if run.why:
            ended["reason"] = f"The gateway ended the run: {run.why}."
        if self.stopping:
            close = close_frame(1001, "the gateway is stopping")
        else:
            close = close_frame(1000, f"door ended (exit code {code})")
        await hang_up(sock, json_frame(ended) + close, GRACE if self.stopping else SEND_LIMIT)


def url_host(host):
    return f"[{host}]" if ":" in host else host


def cannot_listen(voice, e, host, port, option, demo):
    if e.errno == errno.EADDRINUSE:
        sys.exit(f"{voice.prog}: port {port} is in use on {host}; pick another "
                 f"with {option}{voice.port_in_use(demo)}")
    sys.exit(f"{voice.prog}: cannot listen on {url_host(host)}:{port}: {e.strerror or e}")


async def main(args):
    # The stop signals are ours before anything is made: a stop that comes at
    # once still removes what the gateway made.
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(sig, stop.cancel)
    watch_children()
    try:
        gateway = Gateway(args)
    except CannotStart as e:
        sys.exit(f"{args.voice.prog}: {e}")
    front = None
    try:
        if args.telnet:
            front = telnet.TelnetFront(gateway.launcher, args.idle)
        files = open_file_limit()
        connections = min(MAX_CONNECTIONS, files // 2)
        listener = Listener(gateway.serve, connections, min(MAX_HEADS, connections // 4),
                            args.proxy)
        try:
            port = listener.listen(args.host, args.port)
        except OSError as e:
            cannot_listen(args.voice, e, args.host, args.port, "--port",
                          "KROMLET_WEB_PORT=PORT scripts/demo web")
        if front:
            host = args.telnet[0]
            try:
                tport, addresses = front.listen(*args.telnet)
            except OSError as e:
                cannot_listen(args.voice, e, host, args.telnet[1], "--telnet [HOST:]PORT",
                              "KROMLET_TELNET_PORT=PORT scripts/demo telnet")
            log(f"kromlet telnet front door on {url_host(host)}:{tport} "
                f"({', '.join(addresses)}): call it with telnet {host} {tport}")
        log(f"kromlet web terminal on http://{url_host(args.host)}:{port}/ "
            f"(door {gateway.kromlet}, art {gateway.art} at {args.baud} baud): "
            "open it in a web browser; "
            "Ctrl-C stops the gateway")
        try:
            await stop
        except asyncio.CancelledError:
            pass
        # Every door ends at once; its browser is told, and closed with 1001.
        gateway.stopping = True
        listener.stop_accepting()
        if front:
            front.close()
        await gateway.launcher.stop("the gateway is stopping")
        if front:
            await front.wait_closed()
        await listener.close(2 * GRACE)
    finally:
        if gateway.own_runs_dir:
            shutil.rmtree(gateway.runs_dir, ignore_errors=True)


def find_kromlet():
    """The program a build here made (the newest of them), else kromlet on the PATH."""
    builds = [p for p in (HERE.parent / "build" / b / "kromlet" for b in ("native", "demo"))
              if p.is_file()]
    if builds:
        return str(max(builds, key=lambda p: p.stat().st_mtime))
    return shutil.which("kromlet")


def proxy_address(text):
    address = address_of(text)
    if address is None:
        raise argparse.ArgumentTypeError(f"not an IP address: {text!r}")
    return address


def telnet_address(text):
    try:
        return telnet.parse_address(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not [HOST:]PORT: {text!r}") from None


def parse_args(argv, voice=SOURCE):
    p = argparse.ArgumentParser(
        prog=voice.prog,
        description="Web terminal for kromlet's WebSocket mode: serves the page and starts "
                    "a door run for every browser; with --telnet, for every telnet caller too.")
    p.add_argument("art", help="ANSI art file the door shows")
    p.add_argument("baud", type=int, help="baud rate the door plays it at")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8023, help="port, 0 for any (default 8023)")
    p.add_argument("--kromlet", default=voice.kromlet, help=(
        f"the door program (default {voice.kromlet})" if voice.kromlet else
        "the door program (default: build/native/kromlet or build/demo/kromlet beside this "
        "folder, whichever is newer, else kromlet on the PATH)"))
    p.add_argument("--telnet", type=telnet_address, metavar="[HOST:]PORT",
                   help="also take telnet callers on this port, each on a door run of its own "
                   f"as a Linux BBS starts it (HOST defaults to {telnet.DEFAULT_HOST})")
    p.add_argument("--encoding", choices=["auto", "cp437", "utf-8"], default="auto",
                   help="how the page decodes the art (default: auto, from the file)")
    p.add_argument("--runs", help="directory for the runs' working directories, each removed "
                   "when its run ends (default: a new temporary directory)")
    p.add_argument("--max-runs", type=int, default=8,
                   help="doors at once (default 8)")
    p.add_argument("--caller-runs", type=int, default=ADDRESS_RUNS, metavar="N",
                   help=f"doors one caller (an IPv4 address, an IPv6 /64) holds at once "
                   f"(default {ADDRESS_RUNS}; always fewer than --max-runs, unless "
                   "that is 1)")
    p.add_argument("--idle", type=int, default=300, metavar="SECONDS",
                   help="end a run after this long without a byte either way on the caller's "
                   "connection: no key, no output taken (default 300)")
    p.add_argument("--max-time", type=int, default=1800, metavar="SECONDS",
                   help="end a run after this long in all (default 1800)")
    p.add_argument("--origin", action="append", default=[], metavar="URL",
                   help="another page origin allowed to open runs, e.g. https://bbs.example "
                   "(repeatable; the page's own origin is always allowed)")
    p.add_argument("--proxy", action="append", default=[], type=proxy_address, metavar="ADDR",
                   help="the address of a reverse proxy in front of the gateway, e.g. "
                   "127.0.0.1: its connections count for the caller it names in "
                   "X-Forwarded-For (repeatable)")
    args = p.parse_args(argv)
    args.voice = voice
    if args.encoding == "auto":
        args.encoding = None
    for name in ("max_runs", "caller_runs", "idle", "max_time"):
        if getattr(args, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be 1 or more")
    if not 0 <= args.port <= 65535:
        p.error(f"--port must be from 0 to 65535, not {args.port}")
    if not 0 <= args.baud <= 2**31 - 1:  # the door's own bound
        p.error(f"the baud rate must be from 0 to {2**31 - 1}, not {args.baud}")
    if args.kromlet is None:
        args.kromlet = find_kromlet()
        if args.kromlet is None:
            p.error("no door program found: build it with scripts/build native "
                    "(or scripts/demo), or name it with --kromlet PATH")
    elif not Path(args.kromlet).is_file():
        p.error(voice.no_door(args.kromlet))
    try:
        with open(args.art, "rb") as f:
            f.read(1)
    except OSError as e:
        p.error(f"cannot read the art file {args.art}: {e.strerror or e}")
    return args


def cli(argv, installed=False):
    asyncio.run(main(parse_args(argv, INSTALLED if installed else SOURCE)))


if __name__ == "__main__":
    cli(sys.argv[1:])
