#!/usr/bin/python3
"""A web terminal for kromlet's WebSocket mode.

Serves one page over HTTP, and for every browser that opens its WebSocket
starts `kromlet --ws ws://HOST:PORT/door/ID ART BAUD` in a directory of its
own, accepts the door's WebSocket on that path and relays binary messages
both ways until either side ends.

    gateway.py [--host 127.0.0.1] [--port 8023] [--kromlet PATH]
               [--encoding auto|cp437|utf-8] [--runs DIR] ART BAUD

Runs with Debian's python3-websockets; the page needs `npm ci` in this
directory (for xterm.js and a font) and Debian's fonts-pc (its VGA glyphs).
"""

import argparse
import asyncio
import http
import json
import secrets
import signal
import sys
import tempfile
from pathlib import Path

import websockets
from websockets.exceptions import ConnectionClosed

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


class Gateway:
    def __init__(self, args):
        self.kromlet = str(Path(args.kromlet).resolve())  # runs start in their own directories
        self.art = str(Path(args.art).resolve())
        self.baud = args.baud
        self.encoding = args.encoding
        self.runs_dir = Path(args.runs or tempfile.mkdtemp(prefix="kromlet-web-")).resolve()
        self.runs_dir.mkdir(parents=True, exist_ok=True)
        self.max_runs = args.max_runs
        self.host = args.host
        self.port = 0
        self.waiting = {}  # run id -> future of the door's WebSocket
        self.procs = set()

    async def process_request(self, path, headers):
        path = path.split("?", 1)[0]
        if path == "/ws":
            return None
        if path.startswith("/door/"):
            if path[len("/door/") :] in self.waiting:
                return None
            return http.HTTPStatus.NOT_FOUND, [], b"no door is expected here\n"
        if path == "/favicon.ico":
            return http.HTTPStatus.NO_CONTENT, [], b""
        file = STATIC.get(path)
        if file is None:
            return http.HTTPStatus.NOT_FOUND, [], b"not found\n"
        try:
            body = file.read_bytes()
        except OSError:
            return http.HTTPStatus.NOT_FOUND, [], b"missing: run npm ci in web\n"
        headers = [
            ("Content-Type", CONTENT_TYPES.get(file.suffix, "application/octet-stream")),
            ("Cache-Control", "no-cache"),
        ]
        return http.HTTPStatus.OK, headers, body

    async def handler(self, ws):
        if ws.path.startswith("/door/"):
            await self.serve_door(ws)
        else:
            await self.serve_browser(ws)

    async def serve_door(self, ws):
        future = self.waiting.pop(ws.path[len("/door/") :], None)
        if future is None or future.done():
            await ws.close(1008, "no door is expected here")
            return
        future.set_result(ws)
        # The link belongs to the browser's run now, which closes it.
        await ws.wait_closed()

    async def serve_browser(self, ws):
        if len(self.procs) >= self.max_runs:
            await ws.close(1013, "too many callers, try again later")
            return
        run_id = secrets.token_hex(8)
        run_dir = self.runs_dir / run_id
        run_dir.mkdir()
        try:
            encoding = self.encoding or detect_encoding(Path(self.art).read_bytes())
        except OSError:
            encoding = "cp437"  # the door reports the unreadable file itself
        door_future = asyncio.get_running_loop().create_future()
        self.waiting[run_id] = door_future
        url = f"ws://{self.door_host()}:{self.port}/door/{run_id}"
        try:
            with open(run_dir / "door.out", "wb") as out:
                proc = await asyncio.create_subprocess_exec(
                    self.kromlet, "--ws", url, self.art, str(self.baud),
                    cwd=run_dir, stdin=asyncio.subprocess.DEVNULL, stdout=out, stderr=out)
        except OSError as e:
            self.waiting.pop(run_id, None)
            log(f"run {run_id}: cannot start {self.kromlet}: {e}")
            await ws.close(1011, "the door could not be started")
            return
        self.procs.add(proc)
        log(f"run {run_id}: started in {run_dir}")
        exited = asyncio.ensure_future(proc.wait())
        try:
            await send_json(ws, {"type": "hello", "run": run_id, "encoding": encoding})
            await asyncio.wait({door_future, exited}, timeout=DIAL_LIMIT,
                               return_when=asyncio.FIRST_COMPLETED)
            self.waiting.pop(run_id, None)
            if door_future.done():
                door = door_future.result()
                log(f"run {run_id}: door connected")
                await send_json(ws, {"type": "connected"})
                left = await relay(ws, door)
                if left:
                    log(f"run {run_id}: browser left")
                await door.close(1001 if left else 1000)
            elif not exited.done():
                log(f"run {run_id}: door did not dial in within {DIAL_LIMIT} s")
                proc.kill()
            code = await finish(proc, exited, EXIT_LIMIT)
        finally:
            self.waiting.pop(run_id, None)
            if not exited.done():
                proc.kill()
                await exited
            self.procs.discard(proc)
        log(f"run {run_id}: door exited with code {code}")
        if not door_future.done():
            door_future.cancel()
            note = last_line(run_dir / "door.out")
            reason = f"door ended before it connected (exit code {code})"
        else:
            note = ""
            reason = f"door ended (exit code {code})"
        await send_json(ws, {"type": "ended", "code": code, "message": note})
        await ws.close(1000, reason)

    def door_host(self):
        # The door dials the gateway from this machine.
        if self.host in ("", "0.0.0.0", "::"):
            return "127.0.0.1"
        return f"[{self.host}]" if ":" in self.host else self.host

    def stop(self):
        for proc in self.procs:
            if proc.returncode is None:
                proc.kill()


async def relay(browser, door):
    """Relays until one side ends; True when it was the browser."""
    to_browser = asyncio.ensure_future(pump(door, browser))
    to_door = asyncio.ensure_future(pump(browser, door))
    await asyncio.wait({to_browser, to_door}, return_when=asyncio.FIRST_COMPLETED)
    to_browser.cancel()
    to_door.cancel()
    return not browser.open


async def pump(src, dst):
    # Each message is sent before the next is read: while dst is backed up,
    # src's queue fills and its socket is no longer read.
    try:
        async for message in src:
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


def last_line(path):
    try:
        lines = path.read_text(errors="replace").strip().splitlines()
    except OSError:
        return ""
    return lines[-1][:200] if lines else ""


async def main(args):
    gateway = Gateway(args)
    server = await websockets.serve(
        gateway.handler, args.host, args.port,
        process_request=gateway.process_request,
        subprotocols=["binary"],
        compression=None,
        ping_interval=PING_INTERVAL, ping_timeout=PING_INTERVAL,
        close_timeout=5,
        max_size=1 << 24, max_queue=8, write_limit=1 << 14)
    gateway.port = server.sockets[0].getsockname()[1]
    log(f"kromlet web terminal on http://{args.host}:{gateway.port}/ "
        f"(art {gateway.art} at {args.baud} baud, runs in {gateway.runs_dir})")
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(sig, stop.cancel)
    try:
        await stop
    except asyncio.CancelledError:
        pass
    gateway.stop()
    server.close()
    await server.wait_closed()


def parse_args(argv):
    default_kromlet = HERE.parent / "build" / "native" / "kromlet"
    p = argparse.ArgumentParser(description="Web terminal for kromlet's WebSocket mode.")
    p.add_argument("art", help="ANSI art file the door shows")
    p.add_argument("baud", type=int, help="baud rate the door plays it at")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8023, help="port, 0 for any (default 8023)")
    p.add_argument("--kromlet", default=str(default_kromlet), help="the door program")
    p.add_argument("--encoding", choices=["auto", "cp437", "utf-8"], default="auto",
                   help="how the page decodes the art (default: auto, from the file)")
    p.add_argument("--runs", help="directory for the runs' working directories")
    p.add_argument("--max-runs", type=int, default=8, help="doors at once (default 8)")
    args = p.parse_args(argv)
    if args.encoding == "auto":
        args.encoding = None
    if not Path(args.kromlet).is_file():
        p.error(f"no door program at {args.kromlet} (build it with scripts/build native)")
    return args


if __name__ == "__main__":
    asyncio.run(main(parse_args(sys.argv[1:])))
