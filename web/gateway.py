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
import errno
import functools
import http
import json
import shutil
import signal
import socket
import sys
import tempfile
import warnings
from pathlib import Path

import telnet
from launcher import GRACE, Launcher, log, seconds

HERE = Path(__file__).resolve().parent
MODULES = HERE / "node_modules"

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
    "/fonts/vga.ttf": Path("/usr/share/fonts/pc/Px_IBM_VGA8.ttf"),
}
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
KEYS_SIZE = 4 * 1024  # bytes in one message from a browser: keys, a short paste
KEYS_QUEUE = 4  # browser messages held while the door is slow to take them
DOOR_SIZE = 1 << 20  # bytes in one message from the door (its own read limit)
DOOR_QUEUE = 4

# --- websockets versions ---------------------------------------------------
# Debian 12 ships websockets 10.4, whose server is what later releases keep
# as websockets.legacy (deprecated from 14 on). Everything this file takes
# from the package comes through here, and only Protocol below reaches into
# the server's internals (its request reader).
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from websockets.datastructures import Headers
    from websockets.exceptions import ConnectionClosed
    from websockets.legacy.server import WebSocketServer, WebSocketServerProtocol, serve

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
    """The server's connection, with a request reader of our own: the
    package's takes only HTTP/1.1 GET and waits for a head as long as the
    client likes. `route(request)` answers plain HTTP, or None to go on
    with the WebSocket handshake."""

    def __init__(self, *args, route, **kwargs):
        super().__init__(*args, **kwargs)
        self.route = route
        self.request = None

    async def read_http_request(self):
        try:
            head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), HEAD_LIMIT)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            # Too slow, too long or cut short: drop it, there is no one to tell.
            raise ConnectionAbortedError("no request head") from None
        self.request = parse_head(head)
        if self.request is None:
            raise AbortHandshake(http.HTTPStatus.BAD_REQUEST, [], b"bad request\n")
        self.path = self.request.target
        self.request_headers = self.request.headers
        return self.path, self.request_headers

    async def process_request(self, path, headers):
        return await self.route(self.request)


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


async def listen(handler, host, port, route, **limits):
    return await serve(
        handler, host, port,
        create_protocol=functools.partial(Protocol, route=route),
        subprotocols=["binary"], compression=None,
        ping_interval=PING_INTERVAL, ping_timeout=PING_INTERVAL, close_timeout=5,
        read_limit=HEAD_SIZE, **limits)


class Links(WebSocketServer):
    """websockets' record of a server's connections, for connections that
    come from no listener: the doors' ends of their socket pairs."""

    def is_serving(self):
        return True


async def serve_link(handler, sock, route, **limits):
    """Runs the server's side of a WebSocket on a connected socket."""
    factory = functools.partial(
        Protocol, handler, Links(), route=route, subprotocols=["binary"],
        ping_interval=None, close_timeout=GRACE, read_limit=HEAD_SIZE, **limits)
    await asyncio.get_running_loop().connect_accepted_socket(factory, sock)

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


def detect_encoding(data):
    """UTF-8 when the art decodes as UTF-8 and is not plain ASCII, else CP437."""
    art = strip_sauce(data)
    try:
        art.decode("utf-8")
    except UnicodeDecodeError:
        return "cp437"
    return "utf-8" if any(b >= 0x80 for b in art) else "cp437"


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


class Gateway:
    def __init__(self, args):
        self.voice = args.voice
        self.kromlet = str(Path(args.kromlet).resolve())  # runs start in their own directories
        self.art = str(Path(args.art).resolve())
        self.encoding = args.encoding
        self.own_runs_dir = not args.runs
        self.runs_dir = Path(args.runs or tempfile.mkdtemp(prefix="kromlet-web-")).resolve()
        self.runs_dir.mkdir(parents=True, exist_ok=True)
        self.launcher = Launcher(self.kromlet, self.art, args.baud, self.runs_dir,
                                 args.max_runs, args.max_time)
        self.idle = args.idle
        self.origins = {o.lower().rstrip("/") for o in args.origin}
        self.stopping = False

    # --- the public listener: the page and the browsers' WebSockets --------

    async def route(self, request):
        response = self.respond(request)
        if response is None or request.method != "HEAD":
            return response
        status, headers, body = response
        return status, [*headers, ("Content-Length", str(len(body)))], b""

    def respond(self, request):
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
            body = file.read_bytes()
        except OSError:
            return text_response(
                http.HTTPStatus.NOT_FOUND, f"missing on the server: {self.voice.missing_files}\n")
        headers = [
            ("Content-Type", CONTENT_TYPES.get(file.suffix, "application/octet-stream")),
            ("Cache-Control", "no-cache"),
        ]
        return http.HTTPStatus.OK, headers, body

    async def serve_browser(self, ws):
        run = self.launcher.admit()
        if run is None:
            await ws.close(1013, "too many callers, try again later")
            return
        async with run:
            await self.run(ws, run)

    async def run(self, ws, run):
        try:
            encoding = self.encoding or detect_encoding(Path(self.art).read_bytes())
        except OSError:
            encoding = "cp437"  # the door reports the unreadable file itself
        ours, theirs = socket.socketpair()
        opened = asyncio.get_running_loop().create_future()

        async def door_handler(door):
            opened.set_result(door)
            await door.wait_closed()  # the browser's run owns the link now

        try:
            await run.start(theirs, ws=DOOR_URL, link=ours)
            await serve_link(door_handler, ours, route_door,
                             max_size=DOOR_SIZE, max_queue=DOOR_QUEUE)
        except OSError as e:
            ours.close()
            log(f"run {run.id}: cannot start {self.kromlet}: {e}")
            await ws.close(1011, "the door could not be started")
            return
        gone = asyncio.ensure_future(ws.wait_closed())
        try:
            await send_json(ws, {"type": "hello", "run": run.id, "encoding": encoding})
            await asyncio.wait({opened, run.exited, gone}, return_when=asyncio.FIRST_COMPLETED)
            if opened.done():
                log(f"run {run.id}: door connected")
                await send_json(ws, {"type": "connected"})
                why = await self.relay(ws, opened.result())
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
        note = "" if opened.done() else run.last_output()
        connected = "" if opened.done() else " before it connected"
        ended = {"type": "ended", "code": code, "message": note}
        if run.why and run.why != "browser left":
            ended["reason"] = f"The gateway ended the run: {run.why}."
        await send_json(ws, ended)
        if self.stopping:
            await ws.close(1001, "the gateway is stopping")
        else:
            await ws.close(1000, f"door ended{connected} (exit code {code})")

    async def relay(self, browser, door):
        """Relays until one side ends or the run is idle too long; returns
        why the gateway ends it ("" when the door ended its link)."""
        loop = asyncio.get_running_loop()
        last = [loop.time()]  # the latest message either way
        to_browser = asyncio.ensure_future(pump(door, browser, last))
        to_door = asyncio.ensure_future(pump(browser, door, last))
        try:
            while True:
                done, _ = await asyncio.wait({to_browser, to_door},
                                             timeout=max(0, last[0] + self.idle - loop.time()),
                                             return_when=asyncio.FIRST_COMPLETED)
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


async def pump(src, dst, last):
    # Each message is sent before the next is read: while dst is backed up,
    # src's queue fills and its socket is no longer read.
    try:
        async for message in src:
            last[0] = asyncio.get_running_loop().time()
            if isinstance(message, bytes):
                await dst.send(message)
    except ConnectionClosed:
        pass


async def send_json(ws, value):
    try:
        await ws.send(json.dumps(value))
    except ConnectionClosed:
        pass


def url_host(host):
    return f"[{host}]" if ":" in host else host


def cannot_listen(voice, e, host, port, option, demo):
    if e.errno == errno.EADDRINUSE:
        sys.exit(f"{voice.prog}: port {port} is in use on {host}; pick another "
                 f"with {option}{voice.port_in_use(demo)}")
    sys.exit(f"{voice.prog}: cannot listen on {url_host(host)}:{port}: {e.strerror or e}")


async def main(args):
    gateway = Gateway(args)
    front = telnet.TelnetFront(gateway.launcher, args.idle) if args.telnet else None
    try:
        try:
            server = await listen(gateway.serve_browser, args.host, args.port, gateway.route,
                                  max_size=KEYS_SIZE, max_queue=KEYS_QUEUE, write_limit=1 << 14)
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
        port = server.sockets[0].getsockname()[1]
        log(f"kromlet web terminal on http://{url_host(args.host)}:{port}/ "
            f"(door {gateway.kromlet}, art {gateway.art} at {args.baud} baud): "
            "open it in a web browser; "
            "Ctrl-C stops the gateway")
        stop = asyncio.get_running_loop().create_future()
        for sig in (signal.SIGINT, signal.SIGTERM):
            asyncio.get_running_loop().add_signal_handler(sig, stop.cancel)
        try:
            await stop
        except asyncio.CancelledError:
            pass
        # Browsers' links close (1001) while every door is ended at once.
        gateway.stopping = True
        server.close()
        if front:
            front.close()
        await gateway.launcher.stop("the gateway is stopping")
        if front:
            await front.wait_closed()
        await server.wait_closed()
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
    p.add_argument("--max-runs", type=int, default=8, help="doors at once (default 8)")
    p.add_argument("--idle", type=int, default=300, metavar="SECONDS",
                   help="end a run after this long without a key or output (default 300); "
                   "for a telnet caller: without a byte either way on the connection")
    p.add_argument("--max-time", type=int, default=1800, metavar="SECONDS",
                   help="end a run after this long in all (default 1800)")
    p.add_argument("--origin", action="append", default=[], metavar="URL",
                   help="another page origin allowed to open runs, e.g. https://bbs.example "
                   "(repeatable; the page's own origin is always allowed)")
    args = p.parse_args(argv)
    args.voice = voice
    if args.encoding == "auto":
        args.encoding = None
    for name in ("max_runs", "idle", "max_time"):
        if getattr(args, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be 1 or more")
    if args.kromlet is None:
        args.kromlet = find_kromlet()
        if args.kromlet is None:
            p.error("no door program found: build it with scripts/build native "
                    "(or scripts/demo), or name it with --kromlet PATH")
    elif not Path(args.kromlet).is_file():
        p.error(voice.no_door(args.kromlet))
    try:
        Path(args.art).read_bytes()
    except OSError as e:
        p.error(f"cannot read the art file {args.art}: {e.strerror or e}")
    return args


def cli(argv, installed=False):
    asyncio.run(main(parse_args(argv, INSTALLED if installed else SOURCE)))


if __name__ == "__main__":
    cli(sys.argv[1:])
