#!/usr/bin/python3
"""A web terminal for kromlet's WebSocket mode.

Serves one page over HTTP, and for every browser that opens its WebSocket
makes a connected socket pair that no other process can reach and starts
`kromlet -H FD --ws ws://localhost/door ART BAUD` in a directory of its own
with one end inherited (launcher.py). The door runs its WebSocket handshake
over that socket, the gateway serves it on the other end and relays binary
messages both ways until either side ends, a limit ends the run, or the
gateway stops. The run's directory is removed afterwards, its kromlet.log
lines kept in this log.

With --telnet it is also a telnet front door (telnet.py): each telnet caller
gets a door run of its own on the caller's socket, as on a Linux BBS.

    gateway.py [options] ART BAUD      (gateway.py --help lists them)

Installed by the Debian package, it runs as kromlet-web.

Runs with Debian's python3-websockets (10.4 and later); the page needs
`npm ci` in this directory (for xterm.js) and Debian's fonts-pc (its VGA glyphs).
"""

import argparse
import asyncio
import codecs
import collections
import errno
import functools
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
import warnings
from pathlib import Path
from urllib.parse import urlsplit

import telnet
from launcher import GRACE, Launcher, log, seconds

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

DOOR_URL = "ws://localhost/door"  # the door's handshake over its end of the pair
PING_INTERVAL = 25  # s: keeps proxies from dropping an idle link
HEAD_LIMIT = 10  # s for a client to send its whole request head
HEAD_SIZE = 16 * 1024  # bytes of request line and headers, at most
LINGER = 2  # s to read what a client still sends after a refusal, so that it reads the refusal
KEYS_SIZE = 4 * 1024  # bytes in one message from a browser: keys, a short paste
KEYS_QUEUE = 4  # browser messages held while the door is slow to take them
DOOR_SIZE = 1 << 20  # bytes in one message from the door (its own read limit)
DOOR_QUEUE = 4
MESSAGE_FRAMES = 16  # frames in one message, either way: a fragmented message holds them all
SEND_LIMIT = 10  # s for each message of the gateway's own to a browser, and the close
STALL_LIMIT = 30  # s a browser may take none of the output before its run is ended
BROWSER_BUFFER = 16 * 1024  # bytes of output held for a browser before a send waits
MAX_CONNECTIONS = 1024  # connections at once, and at most half the open-file limit
MAX_HEADS = 128  # of them still sending their request head, and at most a quarter of the above
ADDRESS_CONNECTIONS = 16  # connections from one address at once; more are closed at once
ADDRESS_HEADS = 8  # of them still sending their request head
FRAME_RATE = 100  # frames a second read from a browser, after a burst of a second's worth
BYTE_RATE = 64 * 1024  # bytes a second, likewise: well above a typist's or a paste's
ENCODING_READ = 1 << 20  # bytes of the art read at start to decide its encoding
LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "[::1]"}
HOST = re.compile(r"(\[[0-9a-f:.]*\]|[^\[\]:]*)(?::[0-9]*)?")  # a Host header: NAME[:PORT]

# --- websockets versions ---------------------------------------------------
# Debian 12 ships websockets 10.4, whose server is what later releases keep
# as websockets.legacy (deprecated from 14 on). Everything this file takes
# from the package comes through here, and only Protocol and Links below
# reach into the server's internals (its request and message readers, its
# record of connections, which our own listener and the doors' pairs keep).
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from websockets.datastructures import Headers
    from websockets.exceptions import ConnectionClosed, PayloadTooBig, ProtocolError
    from websockets.frames import OP_CONT, OP_TEXT
    from websockets.legacy.protocol import State
    from websockets.legacy.server import WebSocketServer, WebSocketServerProtocol

    try:
        from websockets.legacy.exceptions import AbortHandshake
    except ImportError:  # before 14
        from websockets.exceptions import AbortHandshake


class Request:
    def __init__(self, method, target, version, headers):
        self.method, self.target, self.version, self.headers = method, target, version, headers
        self.path = target.split("?", 1)[0]

    def is_upgrade(self):
        return (self.method == "GET" and self.version == "HTTP/1.1"
                and "websocket" in self.headers.get("Upgrade", "").lower())


class Protocol(WebSocketServerProtocol):
    """The server's connection, with a request reader of our own (the
    package's takes only HTTP/1.1 GET and waits for a head as long as the
    client likes) and a message reader that bounds a message's frames (the
    package's keeps every frame of an unfinished message, empty ones for
    free). `route(request)` answers plain HTTP, or None to go on with the
    WebSocket handshake. `gate`, when given, counts the connection; `rate`
    (frames, bytes a second), when given, bounds how fast frames are read."""

    def __init__(self, *args, route, gate=None, address=None, rate=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.route = route
        self.gate = gate
        self.address = address  # whom the gate counts the connection for
        self.rate = Rate(*rate) if rate else None
        self.request = None

    async def read_http_request(self):
        try:
            head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), HEAD_LIMIT)
            if len(head) > HEAD_SIZE:
                raise asyncio.LimitOverrunError("request head too large", len(head))
        except asyncio.LimitOverrunError:
            await self.refuse(http.HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE,
                              f"the request's line and headers pass {HEAD_SIZE} bytes\n")
            raise ConnectionAbortedError("request head too large") from None
        except (asyncio.TimeoutError, asyncio.IncompleteReadError):
            # Too slow or cut short: drop it, there is no one to tell.
            raise ConnectionAbortedError("no request head") from None
        finally:
            if self.gate:
                self.gate.head_done(self)
        self.request = parse_head(head)
        if self.request is None:
            raise AbortHandshake(http.HTTPStatus.BAD_REQUEST, [], b"bad request\n")
        if self.gate and not self.gate.forwarded(self, self.request):
            raise ConnectionAbortedError("too many connections from one address")
        self.path = self.request.target
        self.request_headers = self.request.headers
        return self.path, self.request_headers

    async def process_request(self, path, headers):
        return await self.route(self.request)

    async def refuse(self, status, text):
        """Answers and closes our side, then reads what the client still
        sends for a while: closing with unread input would reset the
        connection and could lose the answer on the way."""
        self.write_http_response(status, Headers([
            ("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", str(len(text))),
            ("Connection", "close")]), text.encode())
        if self.transport.can_write_eof():
            self.transport.write_eof()
        try:
            async with asyncio.timeout(LINGER):
                while await self.reader.read(1 << 16):
                    pass
        except (TimeoutError, ConnectionError):
            pass

    async def read_message(self):
        frame = await self.read_data_frame(max_size=self.max_size)
        if frame is None:
            return None  # a close frame
        if frame.opcode == OP_CONT:
            raise ProtocolError("unexpected opcode")
        text, parts, size = frame.opcode == OP_TEXT, [frame.data], len(frame.data)
        while not frame.fin:
            if len(parts) == MESSAGE_FRAMES:
                raise PayloadTooBig(f"a message of more than {MESSAGE_FRAMES} frames")
            frame = await self.read_data_frame(max_size=self.max_size - size)
            if frame is None:
                raise ProtocolError("incomplete fragmented message")
            if frame.opcode != OP_CONT:
                raise ProtocolError("unexpected opcode")
            parts.append(frame.data)
            size += len(frame.data)
        data = b"".join(parts)
        return data.decode("utf-8") if text else data

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if self.rate:
            await self.rate.take(len(frame.data))
        return frame

    def connection_made(self, transport):
        if self.gate:
            self.gate.opened(self)
        super().connection_made(transport)

    def connection_lost(self, exc):
        super().connection_lost(exc)
        if self.gate:
            self.gate.lost(self)


def parse_head(head):
    """The request line and headers, or None when they are not HTTP."""
    try:
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ")
        headers = Headers()
        for line in lines[1:]:
            if line:
                name, value = line.split(":", 1)
                if not name or name != name.strip():
                    return None
                headers[name] = value.strip(" \t")
    except ValueError:
        return None
    if version not in ("HTTP/1.0", "HTTP/1.1") or not target.startswith("/"):
        return None
    if any(len(headers.get_all(name)) > 1 for name in ("Host", "Origin", "Upgrade")):
        return None  # which one would count?
    return Request(method, target, version, headers)


class Links(WebSocketServer):
    """websockets' record of a server's connections, for connections that
    come from no listener of the package's: ours, and the doors' ends of
    their socket pairs."""

    def __init__(self):
        super().__init__()
        self.serving = True

    def is_serving(self):
        return self.serving


async def serve_link(handler, sock, route, **limits):
    """Runs the server's side of a WebSocket on a connected socket; returns
    its connection."""
    factory = functools.partial(
        Protocol, handler, Links(), route=route, subprotocols=["binary"],
        ping_interval=None, close_timeout=GRACE, read_limit=2 * HEAD_SIZE, **limits)
    _, link = await asyncio.get_running_loop().connect_accepted_socket(factory, sock)
    return link


async def drop(link):
    """Ends a link whatever state it is in: its socket is closed, its tasks
    end. (A link whose reading is paused, with the peer's output unread,
    would otherwise never learn that the peer has gone.)"""
    link.fail_connection()
    link.transport.abort()
    if not (await asyncio.wait({link.handler_task}, timeout=GRACE))[0]:
        link.handler_task.cancel()


class Listener:
    """The public listener: accepts while connections, and those of them
    still in their request head, are under their caps; past a cap the rest
    wait in the kernel's backlog until a connection ends. One address holds
    at most ADDRESS_CONNECTIONS of them, ADDRESS_HEADS in their head: its
    connections past either are closed at once, so that it cannot fill the
    caps. A trusted proxy's connections are not bounded for the proxy: once
    their head has come, each counts for the address the proxy forwards."""

    def __init__(self, handler, route, max_connections, max_heads, proxies=(), **limits):
        self.links = Links()
        self.factory = functools.partial(
            Protocol, handler, self.links, route=route, gate=self, subprotocols=["binary"],
            ping_interval=PING_INTERVAL, ping_timeout=PING_INTERVAL, rate=(FRAME_RATE, BYTE_RATE),
            close_timeout=GRACE, read_limit=2 * HEAD_SIZE, **limits)
        self.max_connections, self.max_heads = max_connections, max_heads
        self.address_connections = min(ADDRESS_CONNECTIONS, max(1, max_connections // 2))
        self.address_heads = min(ADDRESS_HEADS, max(1, max_heads // 2))
        self.proxies = set(proxies)
        self.connections = self.heads = 0
        self.in_head = set()
        self.held = collections.Counter()  # connections by address
        self.heading = collections.Counter()  # of them in their head, by address
        self.refused = set()  # addresses refused since they last held none
        self.room = asyncio.Event()
        self.room.set()
        self.sockets, self.tasks = [], []

    def _update(self):
        if self.connections < self.max_connections and self.heads < self.max_heads:
            self.room.set()
        else:
            self.room.clear()

    def _count(self, counter, address, n):
        counter[address] += n
        if counter[address] <= 0:
            del counter[address]

    def _refuse(self, address):
        if address not in self.refused:
            self.refused.add(address)
            log(f"{address} holds {self.held[address]} connections, {self.heading[address]} of "
                "them in their request head: its next ones are closed at once")

    def opened(self, protocol):
        self.in_head.add(protocol)
        self._count(self.held, protocol.address, 1)
        self._count(self.heading, protocol.address, 1)

    def head_done(self, protocol):
        if protocol in self.in_head:
            self.in_head.discard(protocol)
            self._count(self.heading, protocol.address, -1)
            self.heads -= 1
            self._update()

    def forwarded(self, protocol, request):
        """Counts a trusted proxy's connection for the caller it names (the
        last X-Forwarded-For address); False when that caller holds too many."""
        if protocol.address not in self.proxies:
            return True
        hops = ",".join(request.headers.get_all("X-Forwarded-For")).split(",")
        caller = address_of(hops[-1].strip())
        if caller is None:
            return True  # the proxy's own request
        if self.held[caller] >= self.address_connections:
            self._refuse(caller)
            return False
        self._count(self.held, protocol.address, -1)
        protocol.address = caller
        self._count(self.held, caller, 1)
        return True

    def lost(self, protocol):
        self.head_done(protocol)
        self._count(self.held, protocol.address, -1)
        if protocol.address not in self.held:
            self.refused.discard(protocol.address)
        self.connections -= 1
        self._update()

    def listen(self, host, port):
        """Binds every address of host (raises OSError)."""
        self.sockets = telnet.bind(host, port, backlog=128)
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
            address = address_of(peer[0])
            if address not in self.proxies and (
                    self.held[address] >= self.address_connections
                    or self.heading[address] >= self.address_heads):
                self._refuse(address)
                conn.close()
                continue
            self.connections += 1
            self.heads += 1
            self._update()
            try:
                await loop.connect_accepted_socket(
                    functools.partial(self.factory, address=address), conn)
            except Exception as e:  # the accepting goes on
                log(f"cannot take a connection: {e}")
                conn.close()
                self.connections -= 1
                self.heads -= 1
                self._update()

    def stop_accepting(self):
        self.links.serving = False
        for task in self.tasks:
            task.cancel()
        for sock in self.sockets:
            sock.close()

    async def close(self, limit):
        """Closes the links left with 1001 and waits up to `limit` for every
        connection's handler to end; those left are dropped."""
        self.stop_accepting()
        for ws in list(self.links.websockets):
            if ws.state is State.OPEN:
                asyncio.ensure_future(close(ws, 1001, "the gateway is stopping", limit))
        handlers = [ws.handler_task for ws in self.links.websockets]
        if handlers:
            await asyncio.wait(handlers, timeout=limit)
        for ws in list(self.links.websockets):
            ws.transport.abort()


def address_of(text):
    """The IP address in `text`, always written the same way; None when
    `text` is not an IP address."""
    try:
        return str(ipaddress.ip_address(text.split("%", 1)[0]))
    except ValueError:
        return None


class Rate:
    """Reads of at most `frames` frames and `size` bytes a second, a second's
    worth at once after a rest: the reader waits before its next read, so
    that TCP slows a sender that does not pause."""

    def __init__(self, frames, size):
        self.frames, self.size = frames, size
        self.due = 0.0  # when the reads taken so far have been paid for

    async def take(self, n):
        now = asyncio.get_running_loop().time()
        self.due = max(self.due, now - 1) + max(1 / self.frames, n / self.size)
        if self.due > now:
            await asyncio.sleep(self.due - now)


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
                                 args.max_runs, args.max_time)
        self.idle = args.idle
        self.origins = {o.lower().rstrip("/") for o in args.origin}
        # On loopback, only loopback names: any web page could point a name
        # of its own at this address (DNS rebinding) and open runs.
        self.hosts = None
        if is_loopback(args.host):
            self.hosts = LOOPBACK_HOSTS | {host_name(urlsplit(o).netloc) for o in self.origins}
        self.stopping = False

    # --- the public listener: the page and the browsers' WebSockets --------

    async def route(self, request):
        response = self.respond(request)
        if response is None or request.method != "HEAD":
            return response
        status, headers, body = response
        return status, [*headers, ("Content-Length", str(len(body)))], b""

    def respond(self, request):
        host = request.headers.get("Host")
        if self.hosts is not None and (host is not None or request.version != "HTTP/1.0") \
                and host_name(host or "") not in self.hosts:
            log(f"refused a request for host {host!r}")
            return text_response(http.HTTPStatus.FORBIDDEN, "host not allowed\n")
        if request.path == "/ws":
            if not request.is_upgrade():
                return text_response(http.HTTPStatus.UPGRADE_REQUIRED,
                                     "this address takes a WebSocket\n", [("Upgrade", "websocket")])
            origin = request.headers.get("Origin")
            if not allowed_origin(origin, request.headers.get("Host", ""), self.origins):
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

    async def serve_browser(self, ws):
        run = self.launcher.admit()
        if run is None:
            await close(ws, 1013, "too many callers, try again later")
            return
        async with run:
            await self.run(ws, run)

    async def run(self, ws, run):
        ours, theirs = socket.socketpair()
        opened = asyncio.get_running_loop().create_future()

        async def door_handler(door):
            opened.set_result(door)
            await door.wait_closed()  # the browser's run owns the link now

        try:
            await run.start(theirs, ws=DOOR_URL, link=ours)
            link = await serve_link(door_handler, ours, route_door,
                                    max_size=DOOR_SIZE, max_queue=DOOR_QUEUE)
        except OSError as e:
            ours.close()
            log(f"run {run.id}: cannot start {self.kromlet}: {e}")
            await close(ws, 1011, "the door could not be started")
            return
        gone = asyncio.ensure_future(ws.wait_closed())
        try:
            await send_json(ws, {"type": "hello", "run": run.id, "encoding": self.encoding})
            await asyncio.wait({opened, run.exited, gone}, return_when=asyncio.FIRST_COMPLETED)
            if opened.done():
                log(f"run {run.id}: door connected")
                await send_json(ws, {"type": "connected"})
                why = await self.relay(ws, opened.result(), run)
            else:
                why = "browser left" if gone.done() else ""
            if why:
                log(f"run {run.id}: {why}")
                run.end(why)
            elif not run.exited.done():
                # The door closed its link: it exits by itself, or is ended.
                await asyncio.wait({run.exited}, timeout=GRACE)
                run.end()
            code = await run.wait()
        finally:
            gone.cancel()
            await drop(link)
        note = "" if opened.done() else run.last_output()
        connected = "" if opened.done() else " before it connected"
        ended = {"type": "ended", "code": code, "message": note}
        if run.why and run.why != "browser left":
            ended["reason"] = f"The gateway ended the run: {run.why}."
        limit = GRACE if self.stopping else SEND_LIMIT
        await send_json(ws, ended, limit)
        if self.stopping:
            await close(ws, 1001, "the gateway is stopping", limit)
        else:
            await close(ws, 1000, f"door ended{connected} (exit code {code})", limit)

    async def relay(self, browser, door, run):
        """Relays until one side ends, the run is idle too long or the gateway
        has ended its door; returns why the gateway ends it ("" when the door
        ended its link, or was ended already)."""
        loop = asyncio.get_running_loop()
        last = [loop.time()]  # the latest message either way
        to_browser = asyncio.ensure_future(pump(door, browser, last, send_output))
        to_door = asyncio.ensure_future(pump(browser, door, last, send))
        watched = {to_browser, to_door, run.exited}
        try:
            while True:
                done, _ = await asyncio.wait(watched,
                                             timeout=max(0, last[0] + self.idle - loop.time()),
                                             return_when=asyncio.FIRST_COMPLETED)
                if run.exited in done:
                    if run.why:
                        return ""  # what its door wrote last need not wait for the browser
                    watched.discard(run.exited)  # the rest of its output still goes
                    done.discard(run.exited)
                if to_browser in done and isinstance(to_browser.exception(), Stalled):
                    return f"the browser took none of the output for {seconds(STALL_LIMIT)}"
                if done:
                    return "" if browser.open else "browser left"
                if loop.time() >= last[0] + self.idle:
                    return f"nothing happened for {seconds(self.idle)}"
        finally:
            to_browser.cancel()
            to_door.cancel()


async def route_door(request):
    """The door's end of its pair: its one handshake, and nothing else."""
    if request.path != "/door" or not request.is_upgrade():
        return text_response(http.HTTPStatus.NOT_FOUND, "no door is expected here\n")
    return None


class Stalled(Exception):
    """The browser took none of the output for STALL_LIMIT."""


async def pump(src, dst, last, send_one):
    # Each message is sent before the next is read: while dst is backed up,
    # src's queue fills and its socket is no longer read. Only whole
    # messages count as activity.
    try:
        async for message in src:
            last[0] = asyncio.get_running_loop().time()
            if isinstance(message, bytes):
                await send_one(dst, message)
    except ConnectionClosed:
        pass


async def send(ws, message):
    await ws.send(message)


async def send_output(ws, message):
    """Sends the door's output to a browser, for as long as the browser
    takes some of it: raises Stalled after STALL_LIMIT without progress."""
    buffered = ws.transport.get_write_buffer_size()
    left = buffered + len(message)
    if buffered <= BROWSER_BUFFER // 4 and left <= BROWSER_BUFFER:
        # Under the low mark writing is not paused, and stays so: no wait.
        return await ws.send(message)
    loop = asyncio.get_running_loop()
    moved = loop.time()
    sending = asyncio.ensure_future(ws.send(message))
    try:
        while not (await asyncio.wait({sending}, timeout=1))[0]:
            now = ws.transport.get_write_buffer_size()
            if now < left:
                left, moved = now, loop.time()
            elif loop.time() - moved >= STALL_LIMIT:
                raise Stalled
        return sending.result()
    finally:
        sending.cancel()


async def send_json(ws, value, limit=SEND_LIMIT):
    """A message of the gateway's own; a browser that does not take it
    within `limit` is dropped."""
    try:
        await asyncio.wait_for(ws.send(json.dumps(value)), limit)
    except asyncio.TimeoutError:
        ws.transport.abort()
    except ConnectionClosed:
        pass


async def close(ws, code, reason, limit=SEND_LIMIT):
    try:
        await asyncio.wait_for(ws.close(code, reason), limit)
    except asyncio.TimeoutError:
        ws.transport.abort()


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
        listener = Listener(gateway.serve_browser, gateway.route, connections,
                            min(MAX_HEADS, connections // 4), args.proxy, max_size=KEYS_SIZE,
                            max_queue=KEYS_QUEUE, write_limit=BROWSER_BUFFER)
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
                   help="doors at once (default 8), of which one caller holds 2 at most "
                   "(1 when it is 2 or less)")
    p.add_argument("--idle", type=int, default=300, metavar="SECONDS",
                   help="end a run after this long without a key or output (default 300); "
                   "for a telnet caller: without a byte either way on the connection")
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
    for name in ("max_runs", "idle", "max_time"):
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
