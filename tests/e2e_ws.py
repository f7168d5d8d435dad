#!/usr/bin/python3
"""End-to-end tests of WebSocket mode: the built door run as a web-facing BBS or
gateway runs it, against an independent WebSocket server (python3-websockets)
that plays the caller's side, and against plain telnet callers.

KROMLET_PROGRAM names the built program and KROMLET_ARCH the architecture it
was built for; KROMLET_WINE, when set, is the wine loader that runs it (a
Windows build): then the cases that hand the door an inherited socket are
skipped, since no socket passes between wine processes.
"""
import asyncio
import os
import pty
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

PROGRAM = os.environ["KROMLET_PROGRAM"]
CERTS = os.environ.get("KROMLET_TLS_CERTS", "")
WINE = os.environ.get("KROMLET_WINE", "")
# The architecture the build names ("386", "amd64"), from the build, never a default.
ARCH = os.environ["KROMLET_ARCH"]

NEGOTIATION = bytes([255, 251, 1, 255, 251, 3, 255, 253, 3, 255, 251, 0, 255, 253, 0])
PROMPT = b"\r\n\x1b[0m" + b" " * 34 + b"Hit any key\r\n"
FAREWELL = b"\x1b[?7h\x1b[0m\x1b[2J\x1b[H\x1b[?25h  Returning to the BBS...\r\n"
WILL_ECHO = bytes([255, 251, 1])
DO_ECHO = bytes([255, 253, 1])


def make_art():
    """Art with 0xFF bytes (before each telnet command byte too) and a SAUCE record
    with one comment line."""
    body = b"".join(b"\x1b[1;3%dm line %02d \xdb\xdb \xff\xff end\r\n" % (i % 8, i)
                    for i in range(24))
    body += b"".join(b"\xff" + bytes([b]) + b"." for b in range(0xF0, 0xFF)) + b"\r\n"
    comment = b"COMNT" + b"made for the kromlet tests".ljust(64)
    sauce = bytearray(b"SAUCE00".ljust(128, b" "))
    sauce[104] = 1  # one comment line
    return body, body + b"\x1a" + comment + bytes(sauce)


ART, ART_FILE = make_art()


class CallerServer:
    """A WebSocket server on loopback, in a thread of its own, that plays the
    caller: it records the handshake and every message, asks for echo, and
    sends a key when the prompt arrives (and the space bar, when asked, once
    some art has arrived)."""

    def __init__(self, tls=None, space_after=None, key=b"x", answer_first=True):
        self.tls = tls
        self.space_after = space_after
        self.key = key
        self.answer_first = answer_first
        self.received = bytearray()
        self.kinds = set()
        self.path = None
        self.headers = None
        self.close_code = None
        self.done = threading.Event()
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        started.wait(10)

    def _run(self, started):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            websockets.serve(self._handler, "127.0.0.1", 0, subprotocols=["binary"],
                             ssl=self.tls, max_size=None))
        self.port = self.server.sockets[0].getsockname()[1]
        started.set()
        self.loop.run_forever()

    async def _handler(self, ws, path=None):
        self.path = ws.path
        self.headers = ws.request_headers
        try:
            if self.answer_first:
                await ws.send(DO_ECHO)
            sent_space = sent_key = False
            async for msg in ws:
                self.kinds.add(type(msg))
                self.received += msg if isinstance(msg, bytes) else msg.encode()
                if self.space_after is not None and not sent_space and \
                        len(self.received) >= self.space_after:
                    sent_space = True
                    await ws.send(b" ")
                if not sent_key and PROMPT in self.received:
                    sent_key = True
                    await ws.send(self.key)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.close_code = ws.close_code
            self.done.set()

    def url(self, path="/door/7?x=1", host="127.0.0.1"):
        scheme = "wss" if self.tls else "ws"
        return "%s://%s:%d%s" % (scheme, host, self.port, path)

    async def _close(self):
        self.server.close()
        await self.server.wait_closed()

    def stop(self):
        asyncio.run_coroutine_threadsafe(self._close(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


class Door:
    """The program, copied into a temporary directory so that its session log
    lands there, run as a BBS runs it."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="kromlet-e2e-ws-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        # Beside the program its own log: the working directory's is the one checked.
        os.mkdir(os.path.join(self.dir, "prog"))
        self.program = os.path.join(self.dir, "prog", os.path.basename(PROGRAM))
        shutil.copy(PROGRAM, self.program)
        path = os.path.join(self.dir, "ART.ANS")
        with open(path, "wb") as f:
            f.write(ART_FILE)
        # The art as the program names it: under wine, on its Z: drive.
        self.art = "Z:" + path.replace("/", "\\") if WINE else path

    def run(self, *args, pass_fds=(), timeout=60, env=None):
        cmd = ([WINE] if WINE else []) + [self.program] + list(args)
        p = subprocess.run(cmd, cwd=self.dir, pass_fds=pass_fds, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout,
                           env=env)
        return p.returncode, p.stderr.decode("utf-8", "replace")

    def start(self, *args, pass_fds=(), stdin=subprocess.DEVNULL):
        cmd = ([WINE] if WINE else []) + [self.program] + list(args)
        return subprocess.Popen(cmd, cwd=self.dir, pass_fds=pass_fds, stdin=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def log(self):
        with open(os.path.join(self.dir, "kromlet.log"), encoding="utf-8") as f:
            return f.read().splitlines()


def info_line(handle="0", source="command line"):
    return "kromlet: SOCKET %s from %s (%s)\n" % (handle, source, ARCH)


def ws_info_line(url, channel):
    """The description line of a WebSocket run: the URL and the channel beneath."""
    return "kromlet: WebSocket %s over %s (%s)\n" % (url, channel, ARCH)


def needs_fds(test):
    if WINE:
        test.skipTest("no socket passes between wine processes")


class WebSocketMode(unittest.TestCase):
    def check_caller(self, caller, path="/door/7?x=1"):
        self.assertTrue(caller.done.wait(30), "the caller's link did not end")
        self.assertEqual(caller.path, path)
        self.assertEqual(caller.headers.get("Sec-WebSocket-Protocol"), "binary")
        self.assertEqual(caller.headers.get("User-Agent"), "kromlet/elebbs")
        self.assertEqual(caller.kinds, {bytes}, "every message is binary")
        got = bytes(caller.received)
        self.assertTrue(got.startswith(NEGOTIATION), got[:40])
        rest = got[len(NEGOTIATION):]
        # The answer to the caller's DO ECHO comes among the art's bytes.
        self.assertIn(WILL_ECHO, rest)
        rest = rest.replace(WILL_ECHO, b"", 1)
        # 0xFF doubled (the link carries telnet commands), SAUCE and end-of-file mark gone.
        self.assertEqual(rest, ART.replace(b"\xff", b"\xff\xff") + PROMPT + FAREWELL)
        self.assertEqual(caller.close_code, 1000)

    def check_log(self, door, attach="attach=ok"):
        log = door.log()
        self.assertEqual(log[-2], attach)
        self.assertEqual(log[-1], "exit=ok")

    def test_dialled(self):
        # A percent-encoded host is dialled decoded; the line names the address dialled.
        for name, path, host in [("with a port", "/door/7?x=1", "127.0.0.1"),
                                 ("root path", "/", "127.0.0.1"),
                                 ("encoded host", "/", "127.0.0.%31")]:
            with self.subTest(name):
                caller = CallerServer()
                self.addCleanup(caller.stop)
                door = Door(self)
                url = caller.url(path, host=host)
                code, err = door.run("--ws", url, door.art, "0")
                self.assertEqual(code, 0, err)
                self.assertEqual(err, ws_info_line(url, "tcp 127.0.0.1:%d" % caller.port))
                self.check_caller(caller, path)
                self.assertEqual(caller.headers.get("Host"), "%s:%d" % (host, caller.port))
                self.check_log(door)

    def test_wss(self):
        if not CERTS:
            self.skipTest("no throwaway certificates (KROMLET_TLS_CERTS)")
        # The door trusts the throwaway CA: natively through SSL_CERT_FILE, under wine
        # through the prefix's Root store, where the test setup put it.
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(CERTS, "ca.pem"))
        # The server name is the host decoded; a certificate without alternative names is
        # refused even when its common name matches.
        for cert, host, ok in [("good", "localhost", True), ("good", "127.0.0.1", True),
                               ("good", "%6Cocalhost", True),
                               ("untrusted", "localhost", False), ("other", "localhost", False),
                               ("cn-only", "localhost", False)]:
            with self.subTest(cert=cert, host=host):
                tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                tls.load_cert_chain(os.path.join(CERTS, cert + ".pem"),
                                    os.path.join(CERTS, cert + ".key"))
                caller = CallerServer(tls=tls)
                self.addCleanup(caller.stop)
                door = Door(self)
                code, err = door.run("--ws", caller.url(host=host), door.art, "0", env=env)
                if ok:
                    self.assertEqual(code, 0, err)
                    self.check_caller(caller)
                    self.check_log(door)
                    port = caller.port
                    dialled = "%s:%d" % ("localhost" if "ocalhost" in host else host, port)
                    self.assertEqual(err, ws_info_line(caller.url(host=host), "tcp " + dialled))
                else:
                    self.assertEqual(code, 1, err)
                    self.assertTrue(err.startswith("cannot open session: websocket handshake: "),
                                    err)
                    if cert == "cn-only":
                        self.assertIn("certificate verify failed", err)
                    self.assertIsNone(caller.path, "no request reached the server")

    def test_socket_description_url(self):
        caller = CallerServer()
        self.addCleanup(caller.stop)
        # A --ws of blanks asks for WebSocket mode and leaves the URL to the description;
        # without --ws a description that names no handle means the console.
        tcp = "tcp 127.0.0.1:%d" % caller.port
        for name, args in [("the description's URL", ["-S", caller.url(), "--ws", " "]),
                           ("--ws over the description's host",
                            ["-S", caller.url("/other"), "--ws", caller.url()]),
                           ("--ws over a tcp description",
                            ["-S", "tcp:127.0.0.1:%d" % caller.port, "--ws", caller.url()])]:
            with self.subTest(name):
                door = Door(self)
                caller.done.clear()
                caller.received.clear()
                code, err = door.run(*args, door.art, "0")
                self.assertEqual(code, 0, err)
                self.assertEqual(err, ws_info_line(caller.url(), tcp))
                self.check_caller(caller)
                self.check_log(door)

    def test_paced_playback_runs_without_keys(self):
        # The caller types nothing: paced output must not wait for input.
        caller = CallerServer(answer_first=False)
        self.addCleanup(caller.stop)
        door = Door(self)
        proc = door.start("--ws", caller.url(), door.art, "2400")
        deadline = time.monotonic() + 30
        while PROMPT not in caller.received and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn(ART.replace(b"\xff", b"\xff\xff") + PROMPT, bytes(caller.received))
        self.assertEqual(proc.wait(30), 0)
        self.assertTrue(bytes(caller.received).endswith(FAREWELL))

    def test_space_bar_skips_the_art(self):
        caller = CallerServer(space_after=len(NEGOTIATION) + 64)
        self.addCleanup(caller.stop)
        door = Door(self)
        code, err = door.run("--ws", caller.url(), door.art, "300", timeout=60)
        self.assertEqual(code, 0, err)
        self.assertTrue(caller.done.wait(10))
        got = bytes(caller.received)
        self.assertTrue(got.endswith(PROMPT + FAREWELL))
        self.assertLess(len(got), len(NEGOTIATION) + len(ART), "the art was cut short")

    def test_over_the_inherited_socket(self):
        needs_fds(self)
        caller = CallerServer()
        self.addCleanup(caller.stop)
        for name, how in [("-H", "flag"), ("drop file", "drop"), ("-S", "description")]:
            with self.subTest(name):
                caller.done.clear()
                caller.received.clear()
                door = Door(self)
                bbs = socket.create_connection(("127.0.0.1", caller.port))
                self.addCleanup(bbs.close)
                fd = bbs.fileno()
                if how == "flag":
                    args = ["-H", str(fd)]
                    source = "command line"
                elif how == "description":
                    args = ["-S", "handle:%d" % fd]
                    source = "command line"
                else:
                    drop = os.path.join(door.dir, "door32.sys")
                    with open(drop, "w") as f:
                        f.write("2\n%d\n38400\nTest BBS\n\n\n\n\n\n\n1\n" % fd)
                    args, source = [], drop
                flags = os.get_blocking(fd)
                code, err = door.run(*args, "--ws", caller.url(), door.art, "0", pass_fds=[fd])
                self.assertEqual(code, 0, err)
                self.assertEqual(err, ws_info_line(caller.url(),
                                                   "SOCKET %d from %s" % (fd, source)))
                self.check_caller(caller)
                self.check_log(door)
                # The socket is still the BBS's: open, and as it was.
                self.assertEqual(os.get_blocking(fd), flags)
                self.assertEqual(bbs.getsockopt(socket.SOL_SOCKET, socket.SO_TYPE),
                                 socket.SOCK_STREAM)
                # The BBS reads on: the server's answer to our close frame, then its end.
                bbs.settimeout(5)
                rest = b""
                while chunk := bbs.recv(100):
                    rest += chunk
                self.assertEqual(rest, b"\x88\x02\x03\xe8")


class PlainTelnetFallback(unittest.TestCase):
    """--ws of white space only: plain telnet over the connection beneath."""

    def play(self, sock):
        """Acts as a telnet caller on sock until the farewell; returns the bytes."""
        sock.settimeout(30)
        got = bytearray()
        sock.sendall(DO_ECHO)
        key_sent = False
        while not got.endswith(FAREWELL):
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
            if not key_sent and PROMPT in got:
                key_sent = True
                sock.sendall(b"k")
        return bytes(got)

    def check(self, got):
        self.assertTrue(got.startswith(NEGOTIATION), got[:20])
        rest = got[len(NEGOTIATION):].replace(WILL_ECHO, b"", 1)
        # Commands as they are, every 0xFF of data doubled exactly once.
        self.assertEqual(rest, ART.replace(b"\xff", b"\xff\xff") + PROMPT + FAREWELL)

    def test_with_a_handle(self):
        needs_fds(self)
        bbs, caller = socket.socketpair()
        self.addCleanup(bbs.close)
        self.addCleanup(caller.close)
        door = Door(self)
        proc = door.start("-H", str(bbs.fileno()), "--ws", " ", door.art, "0",
                          pass_fds=[bbs.fileno()])
        self.check(self.play(caller))
        self.assertEqual(proc.wait(30), 0)
        # The socket stays open for the BBS.
        bbs.sendall(b"still here")
        self.assertEqual(caller.recv(100), b"still here")

    def test_with_a_tcp_description(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        door = Door(self)
        proc = door.start("-S", "tcp:127.0.0.1:%d" % listener.getsockname()[1], "--ws", " ",
                          door.art, "0")
        listener.settimeout(30)
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        self.check(self.play(conn))
        # The door ends its side and waits for ours, as a telnet client ends it.
        conn.settimeout(30)
        self.assertEqual(conn.recv(100), b"", "the dialled connection is closed at the end")
        conn.close()
        self.assertEqual(proc.wait(30), 0)

    def test_real_telnet_client(self):
        needs_fds(self)
        telnet = shutil.which("telnet")
        if telnet is None:
            self.skipTest("telnet is not installed")
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        client = subprocess.Popen([telnet, "127.0.0.1", str(listener.getsockname()[1])],
                                  stdin=slave, stdout=slave, stderr=slave, close_fds=True)
        os.close(slave)
        self.addCleanup(client.kill)
        listener.settimeout(10)
        bbs, _ = listener.accept()
        self.addCleanup(bbs.close)
        door = Door(self)
        proc = door.start("-H", str(bbs.fileno()), "--ws", " ", door.art, "0",
                          pass_fds=[bbs.fileno()])
        screen = bytearray()
        deadline = time.monotonic() + 30
        while b"Hit any key" not in screen and time.monotonic() < deadline:
            if select.select([master], [], [], 0.5)[0]:
                screen += os.read(master, 65536)
        self.assertIn(b"line 23", screen)
        self.assertIn(b"Hit any key", screen)
        os.write(master, b"q")  # one key, no Enter: telnet is in character mode
        self.assertEqual(proc.wait(30), 0)
        deadline = time.monotonic() + 10
        while b"Returning to the BBS" not in screen and time.monotonic() < deadline:
            if select.select([master], [], [], 0.5)[0]:
                screen += os.read(master, 65536)
        self.assertIn(b"Returning to the BBS", screen)


class Failures(unittest.TestCase):
    """Every way the remote terminal fails to open: exit 1, the message, the
    log written with the error, and an earlier log replaced only then."""

    def expect(self, door, args, message, pass_fds=(), timeout=60):
        code, err = door.run(*args, door.art, "0", pass_fds=pass_fds, timeout=timeout)
        self.assertEqual(code, 1, err)
        self.assertTrue(err.startswith("cannot open session: " + message), err)
        self.assertEqual(door.log()[-1], "attach_error=" + err[len("cannot open session: "):-1])
        return err

    def closed_port(self):
        s = socket.create_server(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        return port

    def test_refused(self):
        door = Door(self)
        # The error says what was dialled, whatever the outer text.
        refused = "" if WINE else "Connection refused\n"
        addr = "127.0.0.1:%d" % self.closed_port()
        self.expect(door, ["--ws", "ws://%s/" % addr],
                    "websocket tcp dial: dial tcp %s: connect: %s" % (addr, refused))
        addr = "127.0.0.1:%d" % self.closed_port()
        self.expect(door, ["-S", "tcp:" + addr, "--ws", "ws://h/"],
                    "tcp dial %s: dial tcp %s: connect: %s" % (addr, addr, refused))
        # No scheme: the host is empty and the dial goes to port 80 of this machine.
        err = self.expect(door, ["--ws", "localhost:%d/door" % self.closed_port()],
                          "websocket tcp dial: dial tcp ")
        self.assertRegex(err, r": dial tcp (127\.0\.0\.1|\[::1\]):80: connect: ")

    def test_unknown_name(self):
        # A name no resolver knows (RFC 6761): the lookup fails, and says so.
        door = Door(self)
        self.expect(door, ["--ws", "ws://no-such-host.invalid/door"],
                    "websocket tcp dial: dial tcp no-such-host.invalid:80: "
                    "lookup no-such-host.invalid: ")

    def test_silent_resolver(self):
        """A resolver that never answers: the lookup ends with the dial's limit.
        glibc reads only /etc/resolv.conf, so the door runs in a mount namespace
        of its own where a resolv.conf of the test's, naming a UDP socket on
        loopback that reads and never replies, covers the system's."""
        if WINE:
            self.skipTest("the silent resolver is given to glibc only")
        if os.geteuid() != 0 or shutil.which("unshare") is None or \
                subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no private mount namespace here (needs root and unshare -m)")
        # A nameserver has no port in resolv.conf: a loopback address of our own on port 53.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(silent.close)
        for _ in range(20):
            host = "127.%d.%d.%d" % tuple(int(b) % 254 + 1 for b in os.urandom(3))
            try:
                silent.bind((host, 53))
                break
            except OSError:
                continue
        else:
            self.skipTest("no free loopback address for the silent resolver")
        asked = []

        def swallow():
            try:
                while True:
                    asked.append(silent.recv(2048))
            except OSError:
                pass

        threading.Thread(target=swallow, daemon=True).start()
        door = Door(self)
        conf = os.path.join(door.dir, "resolv.conf")
        with open(conf, "w") as f:
            f.write("nameserver %s\noptions timeout:30 attempts:5\n" % host)
        script = 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"'
        p = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", conf, door.program,
                            "--ws", "ws://kromlet-test.example/door", door.art, "0"],
                           cwd=door.dir, stderr=subprocess.PIPE, timeout=60)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 1, err)
        self.assertEqual(err, "cannot open session: websocket tcp dial: dial tcp "
                         "kromlet-test.example:80: lookup kromlet-test.example: i/o timeout\n")
        self.assertTrue(asked, "the door asked the silent resolver")

    def test_silent_host(self):
        # A listener whose backlog is full: further SYNs go unanswered.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        self.addCleanup(listener.close)
        fillers = []
        for _ in range(8):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(listener.getsockname())
            fillers.append(s)
        for s in fillers:
            self.addCleanup(s.close)
        time.sleep(0.2)
        door = Door(self)
        # Nothing answers: only the dial's fixed limit ends the wait.
        addr = "127.0.0.1:%d" % listener.getsockname()[1]
        self.expect(door, ["--ws", "ws://%s/" % addr],
                    "websocket tcp dial: dial tcp %s: connect: i/o timeout\n" % addr)

    def test_unreachable(self):
        needs_fds(self)
        if shutil.which("unshare") is None or \
                subprocess.run(["unshare", "-n", "true"]).returncode != 0:
            self.skipTest("cannot make a network namespace here")
        door = Door(self)
        # In a new network namespace even loopback is down: no route at all.
        code = subprocess.run(["unshare", "-n", door.program, "--ws", "ws://127.0.0.1:80/",
                               door.art, "0"], cwd=door.dir, stderr=subprocess.PIPE,
                              timeout=30)
        err = code.stderr.decode()
        self.assertEqual(code.returncode, 1, err)
        self.assertTrue(err.startswith(
            "cannot open session: websocket tcp dial: dial tcp 127.0.0.1:80: connect: "), err)
        self.assertIn("unreachable", err.lower())

    def test_plain_http_server(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)

        def answer():
            conn, _ = listener.accept()
            conn.recv(4096)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
            time.sleep(1)
            conn.close()

        threading.Thread(target=answer, daemon=True).start()
        door = Door(self)
        err = self.expect(door, ["--ws", "ws://127.0.0.1:%d/" % listener.getsockname()[1]],
                          "websocket handshake: ")
        self.assertIn("200 OK", err)

    def test_descriptions(self):
        door = Door(self)
        port = self.closed_port()
        url = "ws://127.0.0.1:%d/" % port
        cases = [
            (["-S", "handle:", "--ws", url], "empty socket handle\n"),
            (["-S", "handle:x1", "--ws", url], 'invalid socket handle "x1"\n'),
            (["-S", "pipe:7", "--ws", url], 'unrecognized socket description "pipe:7"\n'),
            (["-S", "handle:0", "--ws", url], "DOOR32.SYS socket handle is 0\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.expect(door, args, message),
                                 "cannot open session: " + message)

    def test_url_that_does_not_parse(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        door = Door(self)
        desc = "tcp:127.0.0.1:%d" % listener.getsockname()[1]
        self.expect(door, ["-S", desc, "--ws", "ws://h/%zz"],
                    "websocket handshake: websocket url: ")
        if not WINE:
            bbs, other = socket.socketpair()
            self.addCleanup(bbs.close)
            self.addCleanup(other.close)
            self.expect(door, ["-H", str(bbs.fileno()), "--ws", "ws://h/%zz"],
                        "websocket handshake: websocket url: ", pass_fds=[bbs.fileno()])
            bbs.sendall(b"ok")
            self.assertEqual(other.recv(10), b"ok", "the inherited socket stays open")
        # With neither, the dial to the address wsDialAddr puts in (127.0.0.1:80, where
        # nothing listens here) comes first.
        self.expect(door, ["--ws", "ws://h/%zz"],
                    "websocket tcp dial: dial tcp 127.0.0.1:80: connect: ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
