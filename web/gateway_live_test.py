"""The gateway as a caller and a stranger meet it: gateway.py on a free
loopback port, the built program as its door (on the browser's own
connection), raw sockets and a WebSocket client as browsers.

    /usr/bin/python3 web/gateway_live_test.py [-v]

Needs Debian's python3-h11 (the gateway's), python3-websockets (the tests'
client), nginx-light, openssl, chromium, chromium-driver and python3-selenium,
and build/native/kromlet (KROMLET_PROGRAM names another build of it). Every wait polls, or reads with a generous
socket timeout; nothing asserts how long anything took.
"""

import asyncio
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
from pathlib import Path

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from websockets.exceptions import ConnectionClosed, InvalidHandshake, InvalidStatusCode
    from websockets.legacy.client import connect

from gateway import strip_sauce
from soak import dial

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
KROMLET = Path(os.environ.get("KROMLET_PROGRAM", ROOT / "build" / "native" / "kromlet"))
WELCOME = ROOT / "examples" / "welcome.ans"  # over a minute at 300 baud, output all along
BOXES = HERE / "testdata" / "cp437_boxes.ans"  # at 9600 baud at the prompt almost at once
LIMIT = 60  # s: the longest any awaited thing may take before the test fails
KEYS_SIZE = 4096  # what a browser may send in one message
HEAD_SIZE = 16384  # bytes of a request's line and headers
MESSAGE_FRAMES = 16  # frames in one message
ADDRESS_CONNECTIONS = 16  # connections one address may hold
ADDRESS_HEADS = 8  # of them in their request head
MAX_HEADS = 128  # connections in their request head, from every address
FRAME_RATE = 100  # frames a second the door reads from a browser, after a second's worth
BYTE_RATE = 64 * 1024  # bytes a second, likewise


class Gateway:
    """gateway.py on a free loopback port, its log collected as it comes."""

    def __init__(self, *options, art=BOXES, baud=9600, program=HERE / "gateway.py",
                 preexec_fn=None):
        self.program = program
        self.runs = Path(tempfile.mkdtemp(prefix="kromlet-gw-test-"))
        self.proc = subprocess.Popen(
            [*self.command(), "--port", "0", "--runs", str(self.runs), *options, str(art),
             str(baud)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, preexec_fn=preexec_fn)
        self.lines = []
        self.port = 0
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.ready.wait(LIMIT) or not self.port:
            self.stop()
            raise RuntimeError("gateway did not start: " + self.log())

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            m = re.search(r"on http://127\.0\.0\.1:(\d+)/", line)
            if m:
                self.port = int(m.group(1))
                self.ready.set()
        self.ready.set()

    def command(self):
        return [sys.executable, str(self.program), "--kromlet", str(KROMLET)]

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.port}"

    def log(self):
        return "".join(self.lines)

    def run_log(self, run):
        """The run's kromlet.log lines, as the gateway kept them."""
        prefix = f"run {run}: kromlet.log: "
        return [l[len(prefix):].rstrip("\n") for l in self.lines if l.startswith(prefix)]

    def exit_code(self, run):
        """The run's door's exit code, once the gateway has seen it exit."""
        m = poll("the door's exit in the log", lambda: re.search(
            rf"^run {run}: door exited with code (-?\d+)$", self.log(), re.M))
        return int(m.group(1))

    def ended_run_log(self, run):
        """run_log once the run has ended: its lines all come before the
        line of the door's exit."""
        poll("the run's end in the log", lambda: f"run {run}: door exited with code" in self.log())
        return self.run_log(run)

    def open_files(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_kib(self):
        status = Path(f"/proc/{self.proc.pid}/status").read_text()
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.runs, ignore_errors=True)


def exit_line(log):
    """The door's exit line among its session log's lines (the WebSocket's
    close follows it)."""
    return next((line for line in log if line.startswith("exit=")), "")


def poll(what, check, limit=LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"waiting for {what}")


def peer_closed(c):
    """Whether the gateway has closed a non-blocking connection that sent no
    whole request (so it has nothing to read but the end)."""
    try:
        return c.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def exchange(port, request):
    """Sends raw bytes and reads until the gateway closes: (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines[0].startswith("HTTP/") else 0
    headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
    return status, headers, body


def upgrade(path, origin=None, host="127.0.0.1"):
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}", "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
             "Sec-WebSocket-Version: 13", "Sec-WebSocket-Protocol: binary"]
    if origin:
        lines.append(f"Origin: {origin}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def status_of(port, request):
    """The status line's code, reading only the response head (a 101 stays open)."""
    with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as s:
        s.sendall(request)
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return int(data.split(b" ")[1]) if data.startswith(b"HTTP/") else 0


def frame(opcode, payload=b"", fin=True, masked=True):
    """A browser's frame: masked (with a zero key, so the payload stays as it
    is), or not, as no browser sends one."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n, mask = len(payload), 0x80 if masked else 0
    if n < 126:
        head += bytes([mask | n])
    elif n < 1 << 16:
        head += bytes([mask | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask | 127]) + struct.pack(">Q", n)
    return head + (b"\0\0\0\0" if masked else b"") + payload


def raw_browser(g, receive_buffer=1 << 16, caller=None):
    """A browser's socket after its WebSocket handshake, and its frame reader.
    Its receive buffer is small, as on a slow line: loopback's grow to 32 MiB.
    From loopback address 127.0.0.(caller+2) when given, else from 127.0.0.1."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(LIMIT)
    if caller is not None:
        s.bind((f"127.0.0.{caller % 250 + 2}", 0))
    s.connect(("127.0.0.1", g.port))
    s.sendall(upgrade("/ws", g.origin, f"127.0.0.1:{g.port}"))
    reader = FrameReader(s)
    assert reader.head().split(b" ")[1] == b"101"
    return s, reader


def doors_of(pid):
    """The door processes that the process pid started."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid and (entry / "comm").read_text().strip() == "kromlet":
                found.append(int(entry.name))
        except (OSError, ValueError, IndexError):
            pass
    return found


def big_art(size=8 << 20):
    """An art larger than every buffer between a door and a browser."""
    path = Path(tempfile.mkdtemp(prefix="kromlet-big-art-")) / "big.ans"
    line = b"\x1b[1;34m" + b"kromlet " * 9 + b"\r\n"
    path.write_bytes(line * (size // len(line)))
    return path


async def open_run(gateway, origin=None, caller=None):
    """A browser's WebSocket; from loopback address 127.0.0.(caller+2) when
    given, else from 127.0.0.1."""
    ws = await connect(f"ws://127.0.0.1:{gateway.port}/ws", origin=origin or gateway.origin,
                       sock=None if caller is None else dial(gateway.port, caller),
                       subprotocols=["binary"], open_timeout=LIMIT, close_timeout=LIMIT)
    return ws


async def next_control(ws):
    """The next text message from the gateway, as JSON; door output is skipped."""
    while True:
        message = await asyncio.wait_for(ws.recv(), LIMIT)
        if isinstance(message, str):
            return json.loads(message)


async def until_closed(ws):
    """Reads until the link has closed: the gateway's "ended" message (None
    when the door closed the link itself) and the close code."""
    ended = None
    try:
        while True:
            message = await asyncio.wait_for(ws.recv(), LIMIT)
            if isinstance(message, str) and json.loads(message)["type"] == "ended":
                ended = json.loads(message)
    except ConnectionClosed:
        return ended, ws.close_code


async def keyed_run(gateway):
    """A browser's run that a key ends once its door has started: the door
    closes the link, and its exit code."""
    ws = await open_run(gateway)
    hello = await next_control(ws)
    if (started := await next_control(ws))["type"] != "connected":
        raise AssertionError(f"expected the door to start, got {started}")
    await ws.send(b"\r")
    if (end := await until_closed(ws)) != (None, 1000):
        raise AssertionError(f"expected the door to close the link, got {end}")
    return gateway.exit_code(hello["run"])


def run(coroutine):
    return asyncio.run(coroutine)


class GatewayCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not KROMLET.is_file():
            raise unittest.SkipTest(f"no door program at {KROMLET}")

    def gateway(self, *options, **kw):
        g = Gateway(*options, **kw)
        self.addCleanup(g.stop)
        return g

    def assert_no_run_dirs(self, g):
        poll("the run directories to go", lambda: not any(g.runs.iterdir()))

    def nginx(self, g):
        """nginx with the README's sample in front of g, serving the page;
        returns its port and a TLS context that trusts it."""
        sample = re.search(r"```nginx\n(.*?)```", (ROOT / "README.md").read_text(), re.S).group(1)
        tmp = Path(tempfile.mkdtemp(prefix="kromlet-nginx-test-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", str(tmp / "key.pem"), "-out", str(tmp / "cert.pem")],
                       check=True, capture_output=True, timeout=LIMIT)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        for old, new in [("listen 443 ssl;", f"listen 127.0.0.1:{port} ssl;"),
                         ("/etc/letsencrypt/live/bbs.example.org/fullchain.pem", tmp / "cert.pem"),
                         ("/etc/letsencrypt/live/bbs.example.org/privkey.pem", tmp / "key.pem"),
                         ("http://127.0.0.1:8023;", f"http://127.0.0.1:{g.port};")]:
            self.assertIn(old, sample)
            sample = sample.replace(old, str(new))
        temp = "".join(f"{kind}_temp_path {tmp}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (tmp / "nginx.conf").write_text(
            f"daemon off;\nmaster_process off;\npid {tmp}/nginx.pid;\nerror_log {tmp}/error.log;\n"
            f"events {{}}\nhttp {{\naccess_log off;\n{temp}{sample}}}\n")
        nginx = subprocess.Popen(["nginx", "-p", str(tmp), "-e", str(tmp / "error.log"),
                                  "-c", str(tmp / "nginx.conf")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (nginx.terminate(), nginx.wait(LIMIT)))
        tls = ssl.create_default_context(cafile=str(tmp / "cert.pem"))

        def page():
            if nginx.poll() is not None:
                self.fail("nginx ended: " + (tmp / "error.log").read_text(errors="replace"))
            try:
                c = http.client.HTTPSConnection("localhost", port, timeout=LIMIT, context=tls)
                c.request("GET", "/")
                r = c.getresponse()
                return r.status, r.read()
            except OSError:
                return None  # nginx is not listening yet

        status, body = poll("nginx to serve the page", page)
        self.assertEqual((status, body), (200, (HERE / "index.html").read_bytes()))
        return port, tls


class HttpTest(GatewayCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.g = Gateway("--origin", "https://bbs.example")
        cls.index = (HERE / "index.html").read_bytes()

    @classmethod
    def tearDownClass(cls):
        cls.g.stop()

    def test_plain_requests(self):
        page = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        cases = [  # name, request, status, body (None: any)
            ("GET", page, 200, self.index),
            ("HEAD", b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, b""),
            ("HEAD of a missing page", b"HEAD /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, b""),
            ("HEAD of the WebSocket path", b"HEAD /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 426, b""),
            ("HTTP/1.0 GET without Host", b"GET /page.css HTTP/1.0\r\n\r\n", 200,
             (HERE / "page.css").read_bytes()),
            ("bare LF line ends", b"GET / HTTP/1.1\nHost: 127.0.0.1\n\n", 200, self.index),
            ("bare LF, HEAD", b"HEAD / HTTP/1.1\nHost: 127.0.0.1\n\n", 200, b""),
            ("POST", b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", 405, None),
            ("DELETE", b"DELETE /page.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, None),
            ("unknown path", b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, None),
            ("door path, plain", b"GET /door/abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, None),
            ("the WebSocket path, plain", b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 426, None),
            ("not HTTP", b"HELLO\r\n\r\n", 400, None),
            ("another HTTP version", b"GET / HTTP/2.0\r\n\r\n", 400, None),
            ("two origins", upgrade("/ws", "http://evil.example")[:-2]
             + f"Origin: http://127.0.0.1:{self.g.port}\r\n\r\n".encode(), 400, None),
        ]
        for name, request, want_status, want_body in cases:
            with self.subTest(name):
                status, headers, body = exchange(self.g.port, request)
                self.assertEqual(status, want_status, body)
                if want_body is not None:
                    self.assertEqual(body, want_body)
                if status == 405:
                    self.assertEqual(headers.get("Allow"), "GET, HEAD")
        _, headers, _ = exchange(self.g.port, b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertEqual(headers["Content-Length"], str(len(self.index)))

    def test_origins(self):
        port = self.g.port
        own = f"127.0.0.1:{port}"
        cases = [  # name, origin, Host header, status
            ("the page's own", f"http://{own}", own, 101),
            ("the page's own as localhost", f"http://localhost:{port}", f"localhost:{port}", 101),
            ("the page's own over IPv6 loopback", f"http://[::1]:{port}", f"[::1]:{port}", 101),
            ("a proxy's, named with --origin", "https://bbs.example", "bbs.example", 101),
            ("named with --origin", "https://bbs.example", own, 101),
            ("another name for this address (DNS rebinding)", f"http://evil.example:{port}",
             f"evil.example:{port}", 403),
            ("a loopback name with another after it", "http://[::1]evil.example",
             "[::1]evil.example", 403),
            ("a foreign page", "http://evil.example", own, 403),
            ("same host, another port", f"http://127.0.0.1:{port + 1}", own, 403),
            ("none", None, own, 403),
        ]
        for name, origin, host, want in cases:
            with self.subTest(name):
                self.assertEqual(status_of(port, upgrade("/ws", origin, host)), want)
        self.assertIn("refused a WebSocket from origin 'http://evil.example'", self.g.log())
        for host in (f"evil.example:{port}", "[::1]evil.example"):
            page = f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
            self.assertEqual(exchange(port, page)[0], 403, host)
        self.assertIn(f"refused a request for host 'evil.example:{port}'", self.g.log())

    def test_request_head_sizes(self):
        def request(size):
            head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: "
            return head + b"a" * (size - len(head) - 4) + b"\r\n\r\n"

        cases = [  # name, request, status
            ("at the limit", request(HEAD_SIZE), 200),
            ("a byte past it", request(HEAD_SIZE + 1), 431),
            ("far past it, unfinished", b"GET / HTTP/1.1\r\nX: " + b"a" * 40000, 431),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(exchange(self.g.port, data)[0], want)

    def test_unfinished_request_heads_dropped(self):
        cases = [
            ("half a request", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
        ]
        for name, request in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.g.port),
                                                              timeout=LIMIT) as s:
                s.sendall(request)
                try:
                    got = s.recv(4096)
                except ConnectionResetError:
                    got = b""
                self.assertEqual(got, b"")  # closed, and nothing answered


class RunTest(GatewayCase):
    def test_door_path_is_not_on_the_public_listener(self):
        g = self.gateway()

        async def go():
            ws = await open_run(g)
            hello = await next_control(ws)
            self.assertEqual(set(hello), {"type", "run", "encoding"})
            # A stranger who races the door to its path: before and after it dials in.
            before = status_of(g.port, upgrade(f"/door/{hello['run']}", g.origin))
            self.assertEqual((await next_control(ws))["type"], "connected")
            after = status_of(g.port, upgrade(f"/door/{hello['run']}", g.origin))
            await ws.send(b"\r")  # a key ends the run
            return hello["run"], before, after, await until_closed(ws)

        run_id, before, after, end = run(go())
        self.assertEqual((before, after), (404, 404))
        self.assertEqual(end, (None, 1000))  # the door's own close
        self.assertEqual(g.exit_code(run_id), 0)
        self.assertEqual(exit_line(g.ended_run_log(run_id)), "exit=ok")
        self.assert_no_run_dirs(g)

    def test_simultaneous_callers_admitted_up_to_the_limit(self):
        g = self.gateway("--max-runs", "3", art=WELCOME, baud=300)

        async def caller(n):
            ws = await open_run(g, caller=n)  # each from an address of its own
            try:
                return ("admitted", ws) if (await next_control(ws))["type"] == "hello" else None
            except ConnectionClosed:
                return ("refused", ws.close_code, ws.close_reason)

        async def go():
            results = await asyncio.gather(*(caller(n) for n in range(30)))
            for r in results:
                if r[0] == "admitted":
                    await r[1].close()
            return results

        results = run(go())
        self.assertEqual(sum(r[0] == "admitted" for r in results), 3)
        refused = [r[1:] for r in results if r[0] == "refused"]
        self.assertEqual(refused, [(1013, "too many callers, try again later")] * 27)
        self.assert_no_run_dirs(g)

    def test_refused_browsers_that_hang_up(self):
        g = self.gateway("--max-runs", "1", art=WELCOME, baud=300)
        held, _ = raw_browser(g)  # the one place
        self.addCleanup(held.close)
        poll("the door", lambda: doors_of(g.proc.pid))
        lines = len(g.lines)
        for n in range(20):  # each reads its 101 and resets the connection
            s, reader = raw_browser(g)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        s, reader = raw_browser(g)  # and one that stays for the close
        self.assertEqual(reader.close_code(), 1013)
        s.close()
        self.assertEqual(exchange(g.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")[0], 200)
        self.assertNotIn("Traceback", g.log())
        self.assertLessEqual(len(g.lines) - lines, 21)  # a line each at most

    def test_limits_end_runs(self):
        cases = [  # name, options, art, baud, the page's reason
            ("idle", ["--idle", "1"], BOXES, 9600,
             "The gateway ended the run: nothing happened for 1 s."),
            ("whole time", ["--max-time", "2"], WELCOME, 300,
             "The gateway ended the run: the run reached its time limit of 2 s."),
        ]
        for name, options, art, baud, reason in cases:
            with self.subTest(name):
                g = self.gateway(*options, art=art, baud=baud)

                async def go():
                    ws = await open_run(g)
                    hello = await next_control(ws)
                    return hello["run"], *await until_closed(ws)

                run_id, ended, close_code = run(go())
                self.assertEqual((ended["code"], ended["reason"], close_code), (0, reason, 1000))
                self.assertRegex(exit_line(g.ended_run_log(run_id)), r"^exit=")
                self.assert_no_run_dirs(g)

    def test_browser_message_sizes(self):
        g = self.gateway()
        cases = [  # name, size, the door's close code
            ("at the limit: taken, its first byte is the key", KEYS_SIZE, 1000),
            ("past the limit", KEYS_SIZE + 1, 1009),
        ]
        for name, size, want in cases:
            with self.subTest(name):
                async def go():
                    ws = await open_run(g)
                    await next_control(ws)
                    self.assertEqual((await next_control(ws))["type"], "connected")
                    await ws.send(b"x" * size)
                    return await until_closed(ws)

                self.assertEqual(run(go()), (None, want))
        self.assert_no_run_dirs(g)

    def test_huge_message_leaves_memory_flat(self):
        g = self.gateway()
        before = g.rss_kib()
        size = 64 << 20
        with socket.create_connection(("127.0.0.1", g.port), timeout=LIMIT) as s:
            s.sendall(upgrade("/ws", g.origin, f"127.0.0.1:{g.port}"))
            reader = FrameReader(s)
            self.assertEqual(reader.head().split(b" ")[1], b"101")
            # A masked binary frame of 64 MiB, streamed while the answer is read.
            header = b"\x82\xff" + struct.pack(">Q", size) + b"\0\0\0\0"

            def send():
                try:
                    s.sendall(header)
                    chunk = bytes(1 << 20)
                    for _ in range(size >> 20):
                        s.sendall(chunk)
                except OSError:
                    pass  # the gateway stopped reading and closed

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            code = reader.close_code()
            s.shutdown(socket.SHUT_RDWR)
            sender.join(LIMIT)
        self.assertEqual(code, 1009)
        after = g.rss_kib()
        self.assertLess(after - before, 16 * 1024, (before, after))
        self.assert_no_run_dirs(g)

    def test_stopped_during_runs(self):
        g = self.gateway(art=WELCOME, baud=300)

        async def browser(n):
            ws = await open_run(g, caller=n)
            hello = await next_control(ws)
            self.assertEqual((await next_control(ws))["type"], "connected")
            art = await asyncio.wait_for(ws.recv(), LIMIT)  # mid-art
            self.assertIsInstance(art, bytes)
            return hello["run"], ws

        async def go():
            browsers = await asyncio.gather(*(browser(n) for n in range(3)))
            g.proc.terminate()
            return [(run_id, *await until_closed(ws)) for run_id, ws in browsers]

        ends = run(go())
        self.assertEqual(g.proc.wait(LIMIT), 0)
        for run_id, ended, close_code in ends:
            self.assertEqual(close_code, 1001)  # going away, from the gateway
            self.assertEqual(ended["reason"], "The gateway ended the run: the gateway is stopping.")
            self.assertIn(f"run {run_id}: door exited with code 0", g.log())
            self.assertRegex(exit_line(g.run_log(run_id)), r"^exit=")  # the door ended as usual
        self.assertEqual(list(g.runs.iterdir()), [])

    def test_door_that_fails_to_start_leaves_no_directory(self):
        g = self.gateway("--kromlet", "/bin/false")

        async def go():
            ws = await open_run(g)
            await next_control(ws)
            return await until_closed(ws)

        ended, close_code = run(go())
        self.assertEqual((ended["code"], close_code), (1, 1000))
        self.assert_no_run_dirs(g)


def rmem_max():
    """The most a TCP socket's receive buffer grows to here."""
    return int(Path("/proc/sys/net/ipv4/tcp_rmem").read_text().split()[2])


class BrowserBoundsTest(GatewayCase):
    """What one browser can hold: memory and CPU, a place, its door. The
    door holds the browser's connection, and these bounds with it."""

    def test_bad_frames(self):
        g = self.gateway("--idle", "30")
        key = [frame(2, b"\r", fin=False)] + [frame(0, fin=False)] * (MESSAGE_FRAMES - 2)
        cases = [  # name, frames, whether to keep sending empty frames, the door's close code
            ("a key in the most frames a message may have", key + [frame(0)], False, 1000),
            ("one frame more", key + [frame(0, fin=False), frame(0)], False, 1009),
            ("empty frames that never end a message, as fast as they go",
             [frame(2, fin=False)], True, 1009),
            ("an unmasked frame", [frame(2, b"\r", masked=False)], False, 1002),
        ]
        for name, frames, flood, want in cases:
            with self.subTest(name):
                s, reader = raw_browser(g)

                def send():
                    try:
                        s.sendall(b"".join(frames))
                        while flood:
                            s.sendall(frame(0, fin=False) * 1000)
                    except OSError:
                        pass  # closed by the door

                sender = threading.Thread(target=send, daemon=True)
                sender.start()
                got = reader.close_code()
                s.close()
                sender.join(LIMIT)
                self.assertEqual(got, want)
        self.assert_no_run_dirs(g)
        self.assertNotIn("Traceback", g.log())

    def test_browser_that_reads_nothing(self):
        art = big_art()
        self.addCleanup(shutil.rmtree, art.parent, True)
        cases = [  # name, options, what the log says of the run's end
            ("idle", ["--idle", "2"], r"run \w+: nothing happened for 2 s"),
            ("takes no output: the door's 30 s rule", [], r"run \w+: door exited with code"),
        ]
        for name, options, end in cases:
            with self.subTest(name):
                g = self.gateway("--max-runs", "1", *options, art=art, baud=0)
                s, _ = raw_browser(g)  # and reads nothing more
                self.addCleanup(s.close)
                poll("the run to end", lambda: re.search(end, g.log()))
                self.assert_no_run_dirs(g)  # the gateway's last words gave up

                async def next_caller():
                    ws = await open_run(g)
                    hello = await next_control(ws)
                    await ws.close()
                    return hello["type"]

                self.assertEqual(run(next_caller()), "hello")  # the place is free
                s.settimeout(LIMIT)
                try:
                    while s.recv(1 << 20):
                        pass  # what the buffers held, then the end: the link was dropped
                except ConnectionResetError:
                    pass

    def test_runs_ended_with_output_backed_up(self):
        art = big_art()
        self.addCleanup(shutil.rmtree, art.parent, True)
        cases = [  # name, options, whether the browsers hang up
            ("browsers that read a little, stop and hang up", [], True),
            ("browsers that never read, ended by the whole-run limit", ["--max-time", "2"], False),
        ]
        for name, options, hang_up in cases:
            with self.subTest(name):
                g = self.gateway(*options, art=art, baud=0)

                async def first_run():
                    ws = await open_run(g)
                    self.assertEqual((await next_control(ws))["type"], "hello")
                    await ws.close()

                run(first_run())
                self.assert_no_run_dirs(g)
                before = g.open_files()
                for _ in range(2):  # rounds of 8 browsers
                    # Callers apart: one caller holds only a share of the places.
                    browsers = [raw_browser(g, receive_buffer=2048, caller=n) for n in range(8)]
                    for s, reader in browsers:
                        if hang_up:
                            reader.frame()
                    poll("every door", lambda: len(doors_of(g.proc.pid)) == 8)
                    time.sleep(1)  # the output backs up
                    if hang_up:
                        for s, _ in browsers:
                            s.close()
                    self.assert_no_run_dirs(g)
                    for s, _ in browsers:
                        s.close()
                poll("the runs' descriptors to close", lambda: g.open_files() <= before)
                g.stop()
                g.reader.join(LIMIT)
                for text in ("Task was destroyed but it is pending", "Traceback"):
                    self.assertNotIn(text, g.log())

    def test_input_read_at_a_bounded_rate(self):
        """A browser that sends as fast as it can: the door reads at its
        rate, TCP holds the rest back in the buffers."""
        g = self.gateway("--idle", "30", art=WELCOME, baud=300)
        one = frame(2, b"x")
        sixteen = (frame(2, b"x", fin=False) + frame(0, b"x", fin=False) * (MESSAGE_FRAMES - 2)
                   + frame(0, b"x"))
        cases = [("messages of one frame", one), (f"messages of {MESSAGE_FRAMES} frames", sixteen)]
        for name, message in cases:
            with self.subTest(name):
                s, reader = raw_browser(g)
                while json.loads(reader.frame()[1])["type"] != "connected":
                    pass
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 16)
                s.settimeout(0.5)
                sent, start = 0, time.monotonic()
                while time.monotonic() < start + 3:  # as fast as the door takes them
                    try:
                        s.sendall(message * 64)
                        sent += len(message) * 64
                    except TimeoutError:
                        pass
                took = time.monotonic() - start
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                frames = sent // len(one)
                buffers = (rmem_max() + (1 << 17)) // len(one)  # the door's, and ours (doubled)
                self.assertLessEqual(frames, FRAME_RATE * (took + 1) + buffers)
        poll("the doors to end", lambda: not doors_of(g.proc.pid))
        self.assert_no_run_dirs(g)

    def test_door_ends_at_once_when_its_browser_leaves(self):
        g = self.gateway(art=WELCOME, baud=300)  # mid-art all along
        cases = [  # name, what the browser sends before it leaves, whether it resets
            ("reset, with output unread", b"", True),
            ("its end sent after a flood of small frames still unread", frame(2, b"x") * 100000,
             False),
        ]
        for name, flood, reset in cases:
            with self.subTest(name):
                s, reader = raw_browser(g)
                while json.loads(reader.frame()[1])["type"] != "connected":
                    pass
                door = poll("the door", lambda: doors_of(g.proc.pid))
                s.settimeout(1)
                try:
                    s.sendall(flood)
                except TimeoutError:
                    pass  # as much as the buffers take
                if reset:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                else:
                    s.shutdown(socket.SHUT_WR)  # a FIN behind the frames: gone
                poll("the door to end", lambda: not Path(f"/proc/{door[0]}").exists(), limit=5)
                s.close()
                self.assert_no_run_dirs(g)

    def test_browser_that_never_answers_the_close(self):
        g = self.gateway()
        s, reader = raw_browser(g)
        self.addCleanup(s.close)
        hello = json.loads(reader.frame()[1])
        self.assertEqual(json.loads(reader.frame()[1])["type"], "connected")
        s.sendall(frame(2, b"\r"))  # the key: the door closes the link
        self.assertEqual(reader.close_code(), 1000)
        self.assertEqual(g.exit_code(hello["run"]), 0)  # it waited for no answer for long
        with self.assertRaises(EOFError):
            while True:
                reader.frame()  # then the gateway closes the connection
        self.assert_no_run_dirs(g)
        self.assertEqual(run(keyed_run(g)), 0)  # the place is free

    def test_stopped_with_a_browser_that_reads_nothing(self):
        art = big_art()
        self.addCleanup(shutil.rmtree, art.parent, True)
        g = self.gateway(art=art, baud=0)
        s, _ = raw_browser(g)
        self.addCleanup(s.close)
        poll("the door", lambda: doors_of(g.proc.pid))
        time.sleep(1)  # every buffer between them fills
        g.proc.terminate()
        poll("every door to end", lambda: not doors_of(g.proc.pid), limit=5)
        self.assertEqual(g.proc.wait(LIMIT), 0)

    def test_caller_back_as_soon_as_its_run_ends(self):
        g = self.gateway("--max-runs", "1")

        async def go():
            results = []
            for _ in range(10):
                ws = await open_run(g)
                try:
                    await next_control(ws)
                except ConnectionClosed:
                    results.append(ws.close_code)
                    continue
                await next_control(ws)
                await ws.send(b"\r")
                results.append((await until_closed(ws))[1])
                await ws.wait_closed()  # back once the gateway has closed the connection
            return results

        self.assertEqual(run(go()), [1000] * 10)

    def test_art_read_once_at_start(self):
        art = big_art(32 << 20)
        self.addCleanup(shutil.rmtree, art.parent, True)
        g = self.gateway(art=art, baud=300)

        def read_bytes():
            io = Path(f"/proc/{g.proc.pid}/io").read_text()
            return int(re.search(r"^rchar: (\d+)", io, re.M).group(1))

        before = read_bytes()

        async def go():
            for _ in range(3):
                ws = await open_run(g)
                self.assertEqual((await next_control(ws))["encoding"], "cp437")
                await ws.close()

        run(go())
        self.assertLess(read_bytes() - before, 8 << 20)


class OpenFilesTest(GatewayCase):
    """A flood of connections that each send a byte and wait, under a low
    open-file limit."""

    def test_flood_of_idle_connections(self):
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 160))

        g = Gateway(art=BOXES, baud=9600, preexec_fn=limit)
        self.addCleanup(g.stop)
        limits = Path(f"/proc/{g.proc.pid}/limits").read_text()
        self.assertRegex(limits, r"Max open files\s+160\s+160")  # raised to the hard limit
        flood = []
        self.addCleanup(lambda: [c.close() for c in flood])
        for _ in range(300):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", g.port))
            flood.append(c)
        time.sleep(1)
        for c in flood:
            try:
                c.send(b"G")
            except OSError:
                pass
        most = 0
        for _ in range(20):  # the gateway's descriptors while the flood waits
            most = max(most, len(os.listdir(f"/proc/{g.proc.pid}/fd")))
            time.sleep(0.1)
        self.assertLess(most, 150)
        for c in flood:
            c.close()
        flood.clear()

        self.assertEqual(run(keyed_run(g)), 0)
        self.assertEqual(exchange(g.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")[0], 200)
        self.assertFalse("Too many open files" in g.log(), "the gateway ran out of descriptors")
        self.assert_no_run_dirs(g)


class ServedFilesTest(unittest.TestCase):
    def test_only_regular_files_inside_the_folder(self):
        tree = Path(tempfile.mkdtemp(prefix="kromlet-tree-"))
        self.addCleanup(shutil.rmtree, tree, True)
        web = tree / "web"
        web.mkdir()
        for name in ("gateway.py", "launcher.py", "telnet.py", "page.js"):
            shutil.copy(HERE / name, web)
        (tree / "secret").write_text("not for the web\n")
        (web / "index.html").symlink_to(tree / "secret")  # out of the folder
        os.mkfifo(web / "page.css")  # not a regular file: reading it would wait
        (web / "caller_stream.js").symlink_to(web / "page.js")  # inside: fine
        g = Gateway(program=web / "gateway.py")
        self.addCleanup(g.stop)
        cases = [  # path, status, body
            ("/", 404, b"not found\n"),
            ("/page.css", 404, b"not found\n"),
            ("/caller_stream.js", 200, (HERE / "page.js").read_bytes()),
            ("/page.js", 200, (HERE / "page.js").read_bytes()),
        ]
        for path, want, body in cases:
            with self.subTest(path):
                status, _, got = exchange(g.port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1"
                                                  f"\r\n\r\n".encode())
                self.assertEqual((status, got), (want, body))


class LauncherTest(GatewayCase):
    """The launcher that every front starts its doors with, on its own: the
    door over a plain socket named by -H or a DOOR32.SYS, as a telnet
    caller's would be, ended by a shutdown of its reading side."""

    def launcher(self, art=BOXES, baud=9600, max_runs=2, max_time=LIMIT, program=KROMLET):
        from launcher import Launcher

        runs = Path(tempfile.mkdtemp(prefix="kromlet-launcher-test-"))
        self.addCleanup(shutil.rmtree, runs, True)
        return Launcher(str(program), str(art), baud, runs, max_runs, max_time)

    def test_door_on_an_inherited_telnet_socket(self):
        cases = [("-H", False), ("DOOR32.SYS", True)]
        for name, drop_file in cases:
            with self.subTest(name):
                launcher = self.launcher(max_runs=1)
                door_sock = None

                async def go():
                    listener = socket.create_server(("127.0.0.1", 0))
                    caller = socket.create_connection(listener.getsockname())
                    nonlocal door_sock
                    door_sock, _ = listener.accept()
                    listener.close()
                    run = launcher.admit("127.0.0.1")
                    self.assertIsNone(launcher.admit("127.0.0.1"))  # the one place is taken
                    async with run:
                        await run.start(door_sock, drop_file=drop_file)
                        self.assertEqual(run.dir.is_dir(), True)
                        self.assertEqual((run.dir / "door32.sys").exists(), drop_file)
                        loop = asyncio.get_running_loop()
                        reader, writer = await asyncio.open_connection(sock=caller)
                        first = await asyncio.wait_for(reader.read(3), LIMIT)
                        writer.write(b"\r")  # the key at the prompt
                        output = first
                        while b"Returning to the BBS" not in output:
                            chunk = await asyncio.wait_for(reader.read(4096), LIMIT)
                            self.assertTrue(chunk, output)
                            output += chunk
                        code = await asyncio.wait_for(run.wait(), LIMIT)
                        self.assertEqual(launcher.places, 0)  # free before the clean-up
                        writer.close()
                    return run, code, output

                run, code, output = asyncio.run(go())
                self.assertEqual((code, run.why), (0, ""))
                self.assertEqual(door_sock.fileno(), -1)  # kept until the clean-up
                self.assertEqual(output[:3], b"\xff\xfb\x01")  # telnet: WILL ECHO
                self.assertIn(b"Returning to the BBS", output)
                self.assertFalse(run.dir.exists())
                self.assertEqual(launcher.runs, set())

    def test_runs_ended_by_the_launcher(self):
        cases = [  # name, max_time, what ends it, why
            ("asked", LIMIT, "end", "the caller left"),
            ("whole-run limit", 1, None, "the run reached its time limit of 1 s"),
            ("stopping", LIMIT, "stop", "the gateway is stopping"),
        ]
        for name, max_time, how, why in cases:
            with self.subTest(name):
                launcher = self.launcher(art=WELCOME, baud=300, max_time=max_time)

                async def go():
                    ours, theirs = socket.socketpair()
                    run = launcher.admit("127.0.0.1")
                    async with run:
                        await run.start(theirs)
                        self.assertEqual(await asyncio.to_thread(ours.recv, 3), b"\xff\xfb\x01")
                        if how == "end":
                            run.end(why)
                        elif how == "stop":
                            await launcher.stop(why)
                        code = await asyncio.wait_for(run.wait(), LIMIT)
                    ours.close()
                    return run, code

                run, code = asyncio.run(go())
                self.assertEqual((run.why, code), (why, 0))  # it ended as after a hang-up
                self.assertFalse(run.dir.exists())
                self.assertEqual(launcher.places, 0)

    def test_failed_start_leaves_nothing(self):
        launcher = self.launcher(program="/nonexistent/kromlet")

        async def go():
            ours, theirs = socket.socketpair()
            run = launcher.admit("127.0.0.1")
            with self.assertRaises(OSError):
                async with run:
                    await run.start(theirs)
            self.assertEqual(theirs.fileno(), -1)
            ours.close()
            return run

        run = asyncio.run(go())
        self.assertFalse(run.dir.exists())
        self.assertEqual((launcher.places, launcher.runs), (0, set()))


# Runs as another user: reads every process's command line in /proc and, for
# each door in WebSocket mode, dials the WebSocket URL it names, if any (and
# that path on the gateway's public port), to take the caller before the door
# does. Prints what it got.
THIEF = r"""
import json, os, re, socket, sys, time
port, until = int(sys.argv[1]), time.monotonic() + float(sys.argv[2])

def take(host, port, path):
    try:
        with socket.create_connection((host, port), timeout=5) as s:
            s.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n"
                       "\r\n").encode())
            answer = s.recv(4096).split(b"\r\n")[0].decode("latin-1")
            if " 101 " in answer:  # the caller's screen is ours: write on it
                s.sendall(b"\x82\x06STOLEN")
                time.sleep(1)
            return answer
    except OSError as e:
        return f"error {e.errno}"

seen = {}
while time.monotonic() < until:
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid in seen:
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b"--ws" not in argv[:-1] and b"--ws-upgraded" not in argv:
            continue
        url = argv[argv.index(b"--ws") + 1].decode() if b"--ws" in argv[:-1] else None
        seen[pid] = [url, "", ""]
        m = url and re.match(r"wss?://([^/:]+)(?::(\d+))?(/.*)?$", url)
        if m:
            path = m.group(3) or "/"
            seen[pid] = [url, take(m.group(1), int(m.group(2) or 80), path),
                         take("127.0.0.1", port, path)]
print(json.dumps(seen))
"""


class LocalUserTest(GatewayCase):
    """Another user on the machine, who can read every command line."""

    def test_no_door_link_to_steal(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run a process as nobody")
        g = self.gateway(art=WELCOME, baud=300)
        thief = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             sys.executable, "-c", THIEF, str(g.port), "12"],
            cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(thief.kill)
        time.sleep(1)  # the thief is watching before the first door starts

        async def caller(n):  # each from an address of its own
            ws = await open_run(g, caller=n)
            output = b""
            try:
                await next_control(ws)
                self.assertEqual((await next_control(ws))["type"], "connected")
                while len(output) < 200:  # a few seconds of art at 300 baud
                    message = await asyncio.wait_for(ws.recv(), LIMIT)
                    if isinstance(message, bytes):
                        output += message
            finally:
                await ws.close()
            return output

        async def go():
            return await asyncio.gather(*(caller(n) for n in range(6)))

        outputs = run(go())
        out, err = thief.communicate(timeout=LIMIT)
        seen = json.loads(out or "null")
        self.assertIsNotNone(seen, err)
        self.assertGreaterEqual(len(seen), 6, seen)  # it did see every door
        for url, named, public in seen.values():
            self.assertIsNone(url)  # each holds its browser's connection: no link to dial
            self.assertNotIn(" 101 ", named, url)
            self.assertNotIn(" 101 ", public, url)
        for output in outputs:
            self.assertNotIn(b"STOLEN", output)
        self.assert_no_run_dirs(g)


class ProxyTest(GatewayCase):
    """The README's nginx sample in front of the gateway started as the
    README says (--proxy), with a throwaway certificate: the page and whole
    runs through TLS, the door on nginx's upstream connection."""

    def test_readme_nginx_sample(self):
        g = self.gateway("--proxy", "127.0.0.1", "--idle", "2")
        port, tls = self.nginx(g)
        art = strip_sauce(BOXES.read_bytes())
        cases = [  # name, whether the caller presses a key, the end: gateway's reason, close code
            ("a key ends it", True, None, 1000),
            ("the idle limit ends it", False, "The gateway ended the run: nothing happened for 2 s.",
             1000),
        ]
        for name, key, reason, want in cases:
            with self.subTest(name):
                async def go():
                    ws = await connect(f"wss://localhost:{port}/ws", ssl=tls,
                                       origin=f"https://localhost:{port}", open_timeout=LIMIT)
                    hello = await next_control(ws)
                    self.assertEqual((await next_control(ws))["type"], "connected")
                    output = b""
                    while b"Hit any key" not in output:
                        message = await asyncio.wait_for(ws.recv(), LIMIT)
                        output += message if isinstance(message, bytes) else b""
                    if key:
                        await ws.send(b"\r")
                    return hello["run"], output, *await until_closed(ws)

                run_id, output, ended, code = run(go())
                self.assertIn(art, output)  # every byte, through nginx both ways
                self.assertEqual(code, want)
                self.assertEqual(ended and ended["reason"], reason)
                self.assertEqual(g.exit_code(run_id), 0)
                self.assertEqual(exit_line(g.ended_run_log(run_id)), "exit=ok")
        self.assert_no_run_dirs(g)

    def test_requests_that_end_at_once(self):
        """Requests from the proxy whose callers leave at once, their heads
        and their end arriving together, then through nginx: the caller's
        count comes back to zero, and it is served."""
        g = self.gateway("--proxy", "127.0.0.1")
        port, tls = self.nginx(g)
        before = g.open_files()
        forwarded = b"X-Forwarded-For: 127.0.0.1\r\n\r\n"
        heads = [upgrade("/ws", f"https://localhost:{port}", f"localhost:{port}")[:-2] + forwarded,
                 b"GET / HTTP/1.1\r\nHost: localhost\r\n" + forwarded]
        def request(n):
            with socket.create_connection(("127.0.0.1", g.port), timeout=LIMIT) as s:
                if n % 3:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.sendall(heads[n % 2])
                if n % 3 == 0:
                    s.shutdown(socket.SHUT_WR)

        threads = [threading.Thread(target=request, args=(n,))
                   for n in range(ADDRESS_CONNECTIONS * 5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(LIMIT)
        poll("every connection to end", lambda: g.open_files() <= before)

        async def go():  # the caller through nginx
            ws = await connect(f"wss://localhost:{port}/ws", ssl=tls,
                               origin=f"https://localhost:{port}", open_timeout=LIMIT)
            hello = await next_control(ws)
            await ws.close()
            return hello["type"]

        self.assertEqual(run(go()), "hello")
        self.assertNotIn("holds 16 connections", g.log())


class AddressBoundsTest(GatewayCase):
    """What one address can hold: connections idle in their request head,
    and connections in all, directly and behind the README's nginx."""

    def test_idle_heads_from_one_address(self):
        g = self.gateway()
        flood = []
        self.addCleanup(lambda: [c.close() for c in flood])
        for _ in range(200):  # each sends a byte of its head and waits
            c = dial(g.port, 0)  # from 127.0.0.2
            try:
                c.send(b"G")
            except OSError:
                pass  # closed already
            flood.append(c)

        open_ = poll("the gateway to close what it does not keep", lambda: (
            sum(map(peer_closed, flood)) >= len(flood) - ADDRESS_HEADS
            and [c for c in flood if not peer_closed(c)]))
        # Those it keeps are in their head still when another address is served.
        self.assertEqual(len(open_), ADDRESS_HEADS)
        self.assertEqual(exchange(g.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")[0], 200)

        self.assertEqual(run(keyed_run(g)), 0)
        self.assertEqual([c for c in open_ if peer_closed(c)], [])
        self.assertIn("127.0.0.2 holds 8 connections, 8 of them in their request head: its next "
                      "ones are closed at once", g.log())

    def test_head_slots_full(self):
        """Sixteen addresses fill every slot for request heads: the oldest
        unfinished head makes room for the next connection."""
        g = self.gateway()
        before = g.open_files()
        flood = []
        self.addCleanup(lambda: [c.close() for c in flood])
        for n in range(MAX_HEADS):
            c = dial(g.port, 10 + n // ADDRESS_HEADS)  # each address at its bound
            c.send(b"G")
            flood.append(c)
        poll("the gateway to hold every head", lambda: g.open_files() >= before + MAX_HEADS)

        self.assertEqual(exchange(g.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")[0], 200)
        poll("the oldest head to be dropped", lambda: peer_closed(flood[0]))
        self.assertEqual([n for n, c in enumerate(flood) if peer_closed(c)], [0])
        self.assertIn("the oldest of them are dropped to make room", g.log())

    def test_connections_from_one_address(self):
        cases = [  # name, behind nginx
            ("direct", False),
            ("behind nginx, told apart by the forwarded address", True),
        ]
        for name, proxied in cases:
            with self.subTest(name):
                # Every connection here is a run: one caller may hold that many.
                g = self.gateway("--max-runs", str(ADDRESS_CONNECTIONS + 2),
                                 "--caller-runs", str(ADDRESS_CONNECTIONS),
                                 *(["--proxy", "127.0.0.1"] if proxied else []))
                if proxied:
                    port, tls = self.nginx(g)
                    url, origin = f"wss://localhost:{port}/ws", f"https://localhost:{port}"
                else:
                    port, tls, url, origin = g.port, None, f"ws://127.0.0.1:{g.port}/ws", g.origin

                async def caller(n):  # from 127.0.0.(n+2)
                    try:
                        ws = await connect(url, sock=dial(port, n), origin=origin,
                                           subprotocols=["binary"],
                                           ssl=tls, server_hostname="localhost" if tls else None,
                                           open_timeout=LIMIT, close_timeout=LIMIT)
                        return ws, (await next_control(ws))["type"]
                    except InvalidStatusCode as e:
                        return None, e.status_code
                    except (OSError, ConnectionClosed, InvalidHandshake) as e:
                        return None, type(e).__name__

                async def go():
                    held = [await caller(0) for _ in range(ADDRESS_CONNECTIONS)]
                    more = await caller(0)
                    other = await caller(1)
                    for ws, _ in [*held, more, other]:
                        if ws:
                            await ws.close()
                    return [answer for _, answer in held], more[1], other[1]

                held, more, other = run(go())
                self.assertEqual(held, ["hello"] * ADDRESS_CONNECTIONS)
                # Behind nginx, an answer nginx passes on: 503 (a bare close is its 502).
                self.assertEqual(more, 503) if proxied else self.assertNotEqual(more, "hello")
                self.assertEqual(other, "hello")
                self.assertIn(f"127.0.0.2 holds {ADDRESS_CONNECTIONS} connections", g.log())


class PageTest(GatewayCase):
    """What the caller reads in Chromium when the gateway ends a run."""

    def test_page_says_why_the_run_ended(self):
        from browser_test import start_chromium  # selenium only for this case

        g = self.gateway("--idle", "1")
        profile = tempfile.mkdtemp(prefix="kromlet-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        driver = start_chromium(profile)
        self.addCleanup(driver.quit)
        driver.get(f"http://127.0.0.1:{g.port}/")
        status = poll("the page to say the run ended", lambda: driver.execute_script(
            "const k = window.kromlet; return k && k.state === 'ended'"
            " && document.getElementById('status').textContent;"))
        self.assertEqual(status, "The door has ended (exit code 0). "
                                 "The gateway ended the run: nothing happened for 1 s.")


class FrameReader:
    """The server's side of a raw WebSocket: its response head, then frames."""

    def __init__(self, sock):
        self.sock, self.data = sock, b""

    def _need(self, n):
        while len(self.data) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.data += chunk

    def head(self):
        while b"\r\n\r\n" not in self.data:
            self._need(len(self.data) + 1)
        head, self.data = self.data.split(b"\r\n\r\n", 1)
        return head

    def close_code(self):
        """Reads frames until a close frame; returns its status code."""
        while True:
            opcode, payload = self.frame()
            if opcode == 8:
                return struct.unpack(">H", payload[:2])[0]

    def frame(self):
        """The next frame: (opcode, payload)."""
        self._need(2)
        opcode, n = self.data[0] & 0x0F, self.data[1] & 0x7F
        at = 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack(">H", self.data[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack(">Q", self.data[2:10])[0], 10
        self._need(at + n)
        payload, self.data = self.data[at:at + n], self.data[at + n:]
        return opcode, payload


class StartTest(unittest.TestCase):
    def test_errors_found_at_start(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        port = str(taken.getsockname()[1])
        cases = [  # name, arguments, exit code, the one line of error
            ("port in use", ["--port", port, "--kromlet", "/bin/true", str(BOXES), "9600"], 1,
             rf"port {port} is in use .*KROMLET_WEB_PORT"),
            ("missing art", ["--kromlet", "/bin/true", "/nonexistent.ans", "9600"], 2,
             r"cannot read the art file /nonexistent\.ans"),
            ("missing program", ["--kromlet", "/nonexistent", str(BOXES), "9600"], 2,
             r"no door program at /nonexistent"),
            ("a limit of zero", ["--idle", "0", "--kromlet", "/bin/true", str(BOXES), "9600"], 2,
             r"--idle must be 1 or more"),
            ("runs directory under a file", ["--runs", f"{BOXES}/runs", "--kromlet", "/bin/true",
                                             str(BOXES), "9600"], 1,
             rf"^gateway\.py: cannot make the runs directory {BOXES}/runs: Not a directory$"),
            ("runs directory where none can be made", ["--runs", "/proc/kromlet-web", "--kromlet",
                                                       "/bin/true", str(BOXES), "9600"], 1,
             r"^gateway\.py: cannot make the runs directory /proc/kromlet-web: "),
        ]
        for name, argv, want_code, want_line in cases:
            with self.subTest(name):
                p = subprocess.run([sys.executable, str(HERE / "gateway.py"), *argv],
                                   capture_output=True, text=True, timeout=LIMIT)
                self.assertEqual(p.returncode, want_code, p.stderr)
                self.assertEqual(p.stdout, "")
                last = p.stderr.strip().splitlines()[-1]
                self.assertRegex(last, want_line)
                if p.returncode == 1:  # not a usage error: one line alone
                    self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)

    def test_stopped_as_it_starts(self):
        """SIGTERM as soon as the gateway has made its runs directory: it still
        removes it."""
        for attempt in range(5):
            with self.subTest(attempt=attempt), tempfile.TemporaryDirectory() as tmp:
                p = subprocess.Popen(
                    [sys.executable, str(HERE / "gateway.py"), "--port", "0", "--kromlet",
                     str(KROMLET), str(BOXES), "9600"],
                    env={**os.environ, "TMPDIR": tmp}, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
                end = time.monotonic() + LIMIT
                while not os.listdir(tmp) and time.monotonic() < end:
                    time.sleep(0.0002)  # the signal must come while it starts
                p.terminate()
                p.wait(LIMIT)
                self.assertEqual(os.listdir(tmp), [])

    def test_demo_shows_its_first_build(self):
        tree = Path(tempfile.mkdtemp(prefix="kromlet-demo-"))
        self.addCleanup(shutil.rmtree, tree, True)
        (tree / "scripts").mkdir()
        (tree / "web").mkdir()
        shutil.copy(ROOT / "scripts" / "demo", tree / "scripts")
        stubs = {  # what the demo runs, each saying that it ran
            "scripts/deps": "true",
            "scripts/build": 'echo "[1/84] Building CXX object kromlet.cpp.o"\n'
                             'mkdir -p "$(dirname "$0")/../build/demo"\n'
                             'printf "#!/bin/sh\\necho the door ran\\n" > "$(dirname "$0")/../build/demo/kromlet"\n'
                             'chmod +x "$(dirname "$0")/../build/demo/kromlet"',
            "web/gateway.py": "echo the gateway ran",
        }
        for path, body in stubs.items():
            (tree / path).write_text(f"#!/bin/sh\n{body}\n")
            (tree / path).chmod(0o755)
        cases = [([], "the door ran"), (["web"], "the gateway ran"), (["telnet"], "the gateway ran")]
        for argv, last in cases:
            with self.subTest(argv):
                shutil.rmtree(tree / "build", ignore_errors=True)
                p = subprocess.run(["bash", str(tree / "scripts" / "demo"), *argv],
                                   capture_output=True, text=True, timeout=LIMIT)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout.splitlines(), [
                    "building kromlet in build/demo (the first time takes a few minutes)",
                    "[1/84] Building CXX object kromlet.cpp.o", last])

    def test_door_program_found_beside_the_web_folder(self):
        tree = Path(tempfile.mkdtemp(prefix="kromlet-tree-"))
        self.addCleanup(shutil.rmtree, tree, True)
        (tree / "web").mkdir()
        for name in ("gateway.py", "launcher.py", "telnet.py"):
            shutil.copy(HERE / name, tree / "web")
        argv = [sys.executable, str(tree / "web" / "gateway.py"), "--port", "0",
                str(BOXES), "9600"]
        env = {**os.environ, "PATH": str(tree / "web")}  # no kromlet on it
        p = subprocess.run(argv, capture_output=True, text=True, timeout=LIMIT, env=env)
        self.assertEqual(p.returncode, 2)
        self.assertIn("no door program found: build it with scripts/build native", p.stderr)
        program = tree / "build" / "demo" / "kromlet"  # what scripts/demo builds
        program.parent.mkdir(parents=True)
        shutil.copy(KROMLET if KROMLET.is_file() else "/bin/true", program)
        with subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, env=env) as gw:
            first = gw.stdout.readline()
            gw.terminate()
        self.assertIn(f"(door {program}, art", first)


if __name__ == "__main__":
    runner = unittest.TextTestRunner(verbosity=2 if "-v" in sys.argv else 1)
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c)
                               for c in (HttpTest, RunTest, BrowserBoundsTest, AddressBoundsTest,
                                         OpenFilesTest, ServedFilesTest, LauncherTest,
                                         LocalUserTest, ProxyTest, PageTest, StartTest))
    result = runner.run(suite)
    failed = len(result.failures) + len(result.errors)
    passed = result.testsRun - failed - len(result.skipped)
    line = f"gateway: {passed} passed, {failed} failed"
    if result.skipped:
        line += f", {len(result.skipped)} skipped"
    print(line)
    sys.exit(1 if failed or result.skipped or not result.testsRun else 0)
