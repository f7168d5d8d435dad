#!/usr/bin/python3
"""A web terminal for kromlet's WebSocket mode.

Serves one page over HTTP, and for every browser that opens its WebSocket
starts `kromlet --ws ws://127.0.0.1:PORT/door/SECRET ART BAUD` in a directory
of its own. The door dials a second listener, on loopback only, which
browsers cannot reach; the gateway relays binary messages both ways until
either side ends, a limit ends the run, or the gateway stops. The run's
directory is removed afterwards, its kromlet.log lines kept in this log.

    gateway.py [options] ART BAUD      (gateway.py --help lists them)

Runs with Debian's python3-websockets (10.4 and later); the page needs
`npm ci` in this directory (for xterm.js) and Debian's fonts-pc (its VGA glyphs).
"""

import argparse
import asyncio
import errno
import functools
import http
import json
import secrets
import shutil
import signal
import sys
import tempfile
import warnings
from pathlib import Path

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

DIAL_LIMIT = 20  # s for the door to dial in: its TCP connect and handshake take 8 s each
EXIT_LIMIT = 45  # s for the door to exit once its link is closed: a write may wait 30 s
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
    from websockets.legacy.server import WebSocketServerProtocol, serve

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


def request_path(ws):
    return ws.path.split("?", 1)[0]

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


def log(text):
    print(text, flush=True)


def text_response(status, text, headers=()):
    return status, [("Content-Type", "text/plain; charset=utf-8"), *headers], text.encode()


def allowed_origin(origin, host, extra):
    """The page's own origin (as the browser reached it, through a proxy or
    not) and the ones the sysop named."""
    if not origin:
        return False
    origin = origin.lower().rstrip("/")
    return origin in extra or origin in (f"http://{host}".lower(), f"https://{host}".lower())


class Gateway:
    def __init__(self, args):
        self.kromlet = str(Path(args.kromlet).resolve())  # runs start in their own directories
        self.art = str(Path(args.art).resolve())
        self.baud = args.baud
        self.encoding = args.encoding
        self.own_runs_dir = not args.runs
        self.runs_dir = Path(args.runs or tempfile.mkdtemp(prefix="kromlet-web-")).resolve()
        self.runs_dir.mkdir(parents=True, exist_ok=True)
        self.max_runs = args.max_runs
        self.idle = args.idle
        self.max_time = args.max_time
        self.origins = {o.lower().rstrip("/") for o in args.origin}
        self.door_port = 0
        self.runs = 0  # admitted and not yet cleaned up
        self.waiting = {}  # door secret -> future of the door's WebSocket
        self.procs = set()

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
                http.HTTPStatus.NOT_FOUND, "missing on the server: run scripts/deps web\n")
        headers = [
            ("Content-Type", CONTENT_TYPES.get(file.suffix, "application/octet-stream")),
            ("Cache-Control", "no-cache"),
        ]
        return http.HTTPStatus.OK, headers, body

    async def serve_browser(self, ws):
        # Counted here, before anything awaits: every admitted run is counted.
        if self.runs >= self.max_runs:
            await ws.close(1013, "too many callers, try again later")
            return
        self.runs += 1
        run_id = secrets.token_hex(8)
        run_dir = self.runs_dir / run_id
        try:
            run_dir.mkdir()
        except OSError as e:
            self.runs -= 1
            log(f"run {run_id}: cannot make its directory: {e}")
            await ws.close(1011, "the door could not be started")
            return
        try:
            await self.run(ws, run_id, run_dir)
        finally:
            shutil.rmtree(run_dir, ignore_errors=True)
            self.runs -= 1

    async def run(self, ws, run_id, run_dir):
        try:
            encoding = self.encoding or detect_encoding(Path(self.art).read_bytes())
        except OSError:
            encoding = "cp437"  # the door reports the unreadable file itself
        # The door's path is a secret of this run: the browser sees only run_id.
        secret = secrets.token_urlsafe(24)
        door_future = asyncio.get_running_loop().create_future()
        self.waiting[secret] = door_future
        url = f"ws://127.0.0.1:{self.door_port}/door/{secret}"
        try:
            with open(run_dir / "door.out", "wb") as out:
                proc = await asyncio.create_subprocess_exec(
                    self.kromlet, "--ws", url, self.art, str(self.baud),
                    cwd=run_dir, stdin=asyncio.subprocess.DEVNULL, stdout=out, stderr=out)
        except OSError as e:
            self.waiting.pop(secret, None)
            log(f"run {run_id}: cannot start {self.kromlet}: {e}")
            await ws.close(1011, "the door could not be started")
            return
        self.procs.add(proc)
        log(f"run {run_id}: started")
        exited = asyncio.ensure_future(proc.wait())
        why = ""
        try:
            await send_json(ws, {"type": "hello", "run": run_id, "encoding": encoding})
            await asyncio.wait({door_future, exited}, timeout=DIAL_LIMIT,
                               return_when=asyncio.FIRST_COMPLETED)
            self.waiting.pop(secret, None)
            if door_future.done():
                door = door_future.result()
                log(f"run {run_id}: door connected")
                await send_json(ws, {"type": "connected"})
                why = await self.relay(ws, door)
                if why:
                    log(f"run {run_id}: {why}")
                await door.close(1001 if why else 1000)
            elif not exited.done():
                why = f"the door did not dial in within {DIAL_LIMIT} s"
                log(f"run {run_id}: {why}")
                proc.kill()
            code = await finish(proc, exited, EXIT_LIMIT)
        finally:
            self.waiting.pop(secret, None)
            if not exited.done():
                proc.kill()
                await exited
            self.procs.discard(proc)
        keep_logs(run_id, run_dir)
        log(f"run {run_id}: door exited with code {code}")
        note = ""
        if not door_future.done():
            door_future.cancel()
            note = last_line(run_dir / "door.out")
            reason = f"door ended before it connected (exit code {code})"
        else:
            reason = f"door ended (exit code {code})"
        ended = {"type": "ended", "code": code, "message": note}
        if why and why != "browser left":
            ended["reason"] = f"The gateway ended the run: {why}."
        await send_json(ws, ended)
        await ws.close(1000, reason)

    async def relay(self, browser, door):
        """Relays until one side ends or a limit passes; returns why the
        gateway ended it ("" when the door did)."""
        loop = asyncio.get_running_loop()
        start = loop.time()
        last = [start]  # the latest message either way
        to_browser = asyncio.ensure_future(pump(door, browser, last))
        to_door = asyncio.ensure_future(pump(browser, door, last))
        why = ""
        try:
            while True:
                now = loop.time()
                end = min(last[0] + self.idle, start + self.max_time)
                done, _ = await asyncio.wait({to_browser, to_door}, timeout=max(0, end - now),
                                             return_when=asyncio.FIRST_COMPLETED)
                now = loop.time()
                if done:
                    why = "" if browser.open else "browser left"
                    break
                if now >= start + self.max_time:
                    why = f"the run reached its time limit of {seconds(self.max_time)}"
                    break
                if now >= last[0] + self.idle:
                    why = f"nothing happened for {seconds(self.idle)}"
                    break
        finally:
            to_browser.cancel()
            to_door.cancel()
        return why

    # --- the doors' listener, on loopback -----------------------------------

    async def route_door(self, request):
        if "Origin" in request.headers:  # doors send none; browsers always do
            return text_response(http.HTTPStatus.FORBIDDEN, "not for browsers\n")
        future = self.waiting.get(request.path[len("/door/"):]) \
            if request.path.startswith("/door/") else None
        if not request.is_upgrade() or future is None or future.done():
            return text_response(http.HTTPStatus.NOT_FOUND, "no door is expected here\n")
        return None

    async def serve_door(self, ws):
        future = self.waiting.pop(request_path(ws)[len("/door/"):], None)
        if future is None or future.done():
            await ws.close(1008, "no door is expected here")
            return
        future.set_result(ws)
        # The link belongs to the browser's run now, which closes it.
        await ws.wait_closed()

    def stop(self):
        for proc in self.procs:
            if proc.returncode is None:
                proc.kill()


def keep_logs(run_id, run_dir):
    """The run's session log and output, kept in ours: its directory goes."""
    for name in ("kromlet.log", "door.out"):
        try:
            lines = (run_dir / name).read_text(errors="replace").splitlines()
        except OSError:
            continue
        for line in lines:
            log(f"run {run_id}: {name}: {line}")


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


async def finish(proc, exited, limit):
    try:
        await asyncio.wait_for(asyncio.shield(exited), limit)
    except asyncio.TimeoutError:
        proc.kill()
    return await exited


async def send_json(ws, value):
    try:
        await ws.send(json.dumps(value))
    except ConnectionClosed:
        pass


def seconds(n):
    return f"{n // 60} min" if n % 60 == 0 and n >= 60 else f"{n} s"


def last_line(path):
    try:
        lines = path.read_text(errors="replace").strip().splitlines()
    except OSError:
        return ""
    return lines[-1][:200] if lines else ""


def url_host(host):
    return f"[{host}]" if ":" in host else host


async def main(args):
    gateway = Gateway(args)
    try:
        doors = await listen(gateway.serve_door, "127.0.0.1", 0, gateway.route_door,
                             max_size=DOOR_SIZE, max_queue=DOOR_QUEUE)
        gateway.door_port = doors.sockets[0].getsockname()[1]
        try:
            server = await listen(gateway.serve_browser, args.host, args.port, gateway.route,
                                  max_size=KEYS_SIZE, max_queue=KEYS_QUEUE, write_limit=1 << 14)
        except OSError as e:
            where = f"{url_host(args.host)}:{args.port}"
            if e.errno == errno.EADDRINUSE:
                sys.exit(f"gateway.py: port {args.port} is in use on {args.host}; pick another "
                         f"with --port, or KROMLET_WEB_PORT=PORT scripts/demo web")
            sys.exit(f"gateway.py: cannot listen on {where}: {e.strerror or e}")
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
        # Browsers' links close first (1001), and each run ends its door as usual.
        server.close()
        await server.wait_closed()
        doors.close()
        await doors.wait_closed()
        gateway.stop()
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


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="Web terminal for kromlet's WebSocket mode: serves the page and starts "
                    "a door run for every browser.")
    p.add_argument("art", help="ANSI art file the door shows")
    p.add_argument("baud", type=int, help="baud rate the door plays it at")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8023, help="port, 0 for any (default 8023)")
    p.add_argument("--kromlet", help="the door program (default: build/native/kromlet or "
                   "build/demo/kromlet beside this folder, whichever is newer, else kromlet "
                   "on the PATH)")
    p.add_argument("--encoding", choices=["auto", "cp437", "utf-8"], default="auto",
                   help="how the page decodes the art (default: auto, from the file)")
    p.add_argument("--runs", help="directory for the runs' working directories, each removed "
                   "when its run ends (default: a new temporary directory)")
    p.add_argument("--max-runs", type=int, default=8, help="doors at once (default 8)")
    p.add_argument("--idle", type=int, default=300, metavar="SECONDS",
                   help="end a run after this long without a key or output (default 300)")
    p.add_argument("--max-time", type=int, default=1800, metavar="SECONDS",
                   help="end a run after this long in all (default 1800)")
    p.add_argument("--origin", action="append", default=[], metavar="URL",
                   help="another page origin allowed to open runs, e.g. https://bbs.example "
                   "(repeatable; the page's own origin is always allowed)")
    args = p.parse_args(argv)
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
        p.error(f"no door program at {args.kromlet} (build it with scripts/build native)")
    try:
        Path(args.art).read_bytes()
    except OSError as e:
        p.error(f"cannot read the art file {args.art}: {e.strerror or e}")
    return args


if __name__ == "__main__":
    asyncio.run(main(parse_args(sys.argv[1:])))
