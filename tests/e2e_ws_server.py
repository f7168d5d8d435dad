#!/usr/bin/python3
"""End-to-end tests of --ws-upgraded: the built door started as the gateway
starts it, on a loopback connection whose WebSocket upgrade this test has
already answered (the gateway's part), with this test as the browser: a
WebSocket client of python3-websockets, or frames of our own where a browser
misbehaves.

KROMLET_PROGRAM names the built program, KROMLET_ARCH the architecture it was
built for. Needs a socket passed to the door: not under wine.
"""
import asyncio
import base64
import hashlib
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

PROGRAM = os.environ["KROMLET_PROGRAM"]
ARCH = os.environ["KROMLET_ARCH"]
GUARD = 60  # s: a door that hangs fails its test instead of the whole run

NEGOTIATION = bytes([255, 251, 1, 255, 251, 3, 255, 253, 3, 255, 251, 0, 255, 253, 0])
PROMPT = b"\r\n\x1b[0m" + b" " * 34 + b"Hit any key\r\n"
FAREWELL = b"\x1b[?7h\x1b[0m\x1b[2J\x1b[H\x1b[?25h  Returning to the BBS...\r\n"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 1, 2, 8, 9, 10


def make_art(lines):
    """Art of the given number of 40-byte lines, with no 0xFF (whose
    doubling is not this test's concern)."""
    return b"".join(b"\x1b[1;3%dm line %04d \xdb\xdb\xb1\xb0 the end\r\n" % (i % 8, i)
                    for i in range(lines))


def frame(op, payload=b"", fin=True, mask=True):
    """One frame as a browser writes it: masked (unless told otherwise)."""
    first = bytes([(0x80 if fin else 0) | op])
    bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head = first + bytes([bit | n])
    elif n < 65536:
        head = first + bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head = first + bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def answer_upgrade(sock):
    """The gateway's part: reads the request head, answers 101 with the
    accept key and the subprotocol. Nothing after the head is read."""
    head = b""
    while b"\r\n\r\n" not in head:
        byte = sock.recv(1)  # byte by byte: no frame may be taken from the door
        if not byte:
            raise RuntimeError("no request head")
        head += byte
    key = [line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
           if line.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                 b"\r\nSec-WebSocket-Protocol: binary\r\n\r\n")


class Frames:
    """The door's frames as the browser reads them; every one must be unmasked."""

    def __init__(self, test, sock):
        self.test, self.sock, self.buf = test, sock, b""

    def _more(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.sock], [], [], left)[0]:
            raise RuntimeError("no frame from the door in time")
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buf += data
        return True

    def _whole(self):
        """The first frame in the buffer, taken from it, or None."""
        if len(self.buf) < 2:
            return None
        n, at = self.buf[1] & 0x7F, 2
        if n == 126:
            at = 4
        elif n == 127:
            at = 10
        if len(self.buf) < at:
            return None
        if at == 4:
            n = struct.unpack("!H", self.buf[2:4])[0]
        elif at == 10:
            n = struct.unpack("!Q", self.buf[2:10])[0]
        if len(self.buf) < at + n:
            return None
        self.test.assertEqual(self.buf[1] & 0x80, 0, "a masked frame from the door")
        self.test.assertEqual(self.buf[0] & 0xF0, 0x80, "FIN, no reserved bits")
        op, payload = self.buf[0] & 0x0F, self.buf[at:at + n]
        self.buf = self.buf[at + n:]
        return op, payload

    def next(self, deadline):
        """(opcode, payload), or None at the end of the stream."""
        while True:
            f = self._whole()
            if f is not None:
                return f
            if not self._more(deadline):
                if self.buf:
                    raise RuntimeError("the stream ended inside a frame")
                return None


class Upgraded:
    """One door run on an upgraded connection: `browser` is the browser's end,
    `gateway` the gateway's copy of the door's end, which it keeps."""

    def __init__(self, test, art, baud, request=True):
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="kromlet-e2e-ws-server-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.art = os.path.join(self.dir, "ART.ANS")
        with open(self.art, "wb") as f:
            f.write(art)
        with socket.create_server(("127.0.0.1", 0)) as server:
            self.browser = socket.create_connection(server.getsockname())
            self.gateway, _ = server.accept()
        test.addCleanup(self.browser.close)
        test.addCleanup(self.gateway.close)
        self.baud = baud
        self.door = None
        if request:
            key = base64.b64encode(os.urandom(16))
            self.browser.sendall(b"GET /door HTTP/1.1\r\nHost: bbs.example\r\n"
                                 b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                 b"Sec-WebSocket-Key: " + key + b"\r\n"
                                 b"Sec-WebSocket-Version: 13\r\n\r\n")
            answer_upgrade(self.gateway)
            head = b""
            while b"\r\n\r\n" not in head:
                head += self.browser.recv(1)
            test.assertIn(base64.b64encode(hashlib.sha1(key + GUID).digest()), head)
            self.start()

    def start(self):
        fd = self.gateway.fileno()
        self.door = subprocess.Popen(
            [PROGRAM, "-H", str(fd), "--ws-upgraded", self.art, str(self.baud)], cwd=self.dir,
            pass_fds=[fd], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.test.addCleanup(self._reap)

    def _reap(self):
        if self.door.poll() is None:
            self.door.kill()
        self.door.communicate()

    def wait(self):
        """The door's exit code and standard error."""
        _, err = self.door.communicate(timeout=GUARD)
        return self.door.returncode, err.decode("utf-8", "replace")

    def log(self):
        with open(os.path.join(self.dir, "kromlet.log"), encoding="utf-8") as f:
            return f.read().splitlines()

    def info_line(self):
        return "kromlet: upgraded WebSocket (server side) over SOCKET %d from command line (%s)\n" % (
            self.gateway.fileno(), ARCH)

    def left_open(self):
        """The door left the connection to its owner: the gateway's copy still
        reaches the browser."""
        self.gateway.sendall(b"still here")
        got = b""
        deadline = time.monotonic() + GUARD
        while b"still here" not in got and time.monotonic() < deadline:
            if select.select([self.browser], [], [], 1)[0]:
                data = self.browser.recv(4096)
                if not data:
                    break
                got += data
        self.test.assertTrue(got.endswith(b"still here"), got[-40:])


class UpgradedLink(unittest.TestCase):
    def play(self, run, on_data=None, key=b"x"):
        """Reads the door's frames until its close frame (or the end): every
        data frame binary; sends the key (a masked text frame) at the prompt.
        Returns the data and the close frame's payload (None: none came)."""
        frames = Frames(self, run.browser)
        data, sent_key = b"", False
        deadline = time.monotonic() + GUARD
        while True:
            f = frames.next(deadline)
            if f is None:
                return data, None
            op, payload = f
            if op == OP_CLOSE:
                return data, payload
            if op in (OP_PING, OP_PONG):
                if on_data:
                    on_data(op, payload, data)
                continue
            self.assertEqual(op, OP_BINARY)
            data += payload
            if on_data:
                on_data(op, payload, data)
            if not sent_key and PROMPT in data:
                sent_key = True
                run.browser.sendall(frame(OP_TEXT, key))

    def test_whole_run_with_a_websocket_client(self):
        art = make_art(24)
        run = Upgraded(self, art, 9600, request=False)
        browser, gateway = run.browser, run.gateway

        async def caller():
            # The client sends its request; the gateway's part answers it in a
            # thread, then starts the door.
            gate = threading.Thread(target=lambda: (answer_upgrade(gateway), run.start()))
            gate.start()
            ws = await websockets.connect("ws://bbs.example/door", sock=browser,
                                          subprotocols=["binary"], close_timeout=GUARD)
            gate.join()
            received, kinds, sent = b"", set(), False
            try:
                async for msg in ws:
                    kinds.add(type(msg))
                    received += msg
                    if PROMPT in received and not sent:
                        sent = True
                        await ws.send("k")
            except websockets.ConnectionClosed:
                pass
            # The door answered the client's close or closed itself: either way
            # the close handshake completed with 1000.
            return received, kinds, ws.close_code

        task = asyncio.new_event_loop()
        try:
            result = task.run_until_complete(asyncio.wait_for(self._close_after_exit(caller, run),
                                                              GUARD))
        finally:
            task.close()
        received, kinds, code = result
        self.assertEqual(kinds, {bytes})
        self.assertEqual(received, NEGOTIATION + art + PROMPT + FAREWELL)
        self.assertEqual(code, 1000)

    async def _close_after_exit(self, caller, run):
        # websockets waits for the server to end the TCP connection after the
        # close handshake: the gateway does that once the door has exited.
        async def gateway_closes():
            while run.door is None or run.door.poll() is None:
                await asyncio.sleep(0.05)
            code, err = run.wait()
            self.assertEqual(code, 0, err)
            self.assertEqual(err, run.info_line())
            log = run.log()
            self.assertIn("ws_upgraded=true", log)
            self.assertIn("attach=ok", log)
            self.assertEqual(log[-2:], ["exit=ok", "ws_close=1000 peer_close=true"])
            run.gateway.shutdown(socket.SHUT_RDWR)

        closer = asyncio.ensure_future(gateway_closes())
        result = await caller()
        await closer
        return result

    def test_whole_run(self):
        art = make_art(24)
        run = Upgraded(self, art, 9600)
        data, close = self.play(run)
        self.assertEqual(data, NEGOTIATION + art + PROMPT + FAREWELL)
        self.assertEqual(close, b"\x03\xe8")
        run.browser.sendall(frame(OP_CLOSE, b"\x03\xe8"))
        code, err = run.wait()
        self.assertEqual(code, 0, err)
        self.assertEqual(err, run.info_line())
        log = run.log()
        self.assertIn("ws_upgraded=true", log)
        self.assertEqual(log[-2:], ["exit=ok", "ws_close=1000 peer_close=true"])
        run.left_open()

    def test_browser_never_answers_the_close(self):
        # The door still exits, on its own: the browser keeps its end open and
        # says nothing after the key.
        run = Upgraded(self, make_art(4), 0)
        data, close = self.play(run)
        self.assertEqual(close, b"\x03\xe8")
        closed_at = time.monotonic()
        code, err = run.wait()
        print("door exited %.2f s after its close frame" % (time.monotonic() - closed_at),
              file=sys.stderr)
        self.assertEqual(code, 0, err)
        self.assertEqual(run.log()[-2:], ["exit=ok", "ws_close=1000 peer_close=false"])
        run.left_open()

    def test_bad_frames_close_the_link(self):
        seventeen = frame(OP_BINARY, b"k", fin=False) + b"".join(
            frame(0, b"k", fin=i == 15) for i in range(16))
        cases = [
            ("unmasked", frame(OP_BINARY, b"k", mask=False), 1002,
             "websocket: unmasked frame from the client"),
            ("over 4 KiB", frame(OP_BINARY, b"k" * 4097), 1009,
             "websocket: read limit exceeded: a message of more than 4096 bytes"),
            ("17 frames", seventeen, 1009, "websocket: a message of more than 16 frames"),
        ]
        for name, bad, status, error in cases:
            with self.subTest(name):
                # Mid-art: the art takes seconds at this rate, the bad frame
                # goes with its first message.
                run = Upgraded(self, make_art(200), 9600)

                def misbehave(op, payload, data, sent=[False]):
                    if not sent[0]:
                        sent[0] = True
                        run.browser.sendall(bad)

                data, close = self.play(run, misbehave)
                self.assertEqual(close, struct.pack("!H", status))
                self.assertNotIn(PROMPT, data)
                code, err = run.wait()
                self.assertEqual(code, 0, err)
                self.assertIn("display failed: " + error, err)
                self.assertEqual(run.log()[-2:],
                                 ["exit=display-error", "ws_close=%d peer_close=false" % status])
                run.left_open()

    def test_flood_is_read_at_the_rate_and_a_leaving_browser_ends_the_door(self):
        # The browser sends pings as fast as TCP takes them; each pong tells
        # that the door read one. The art's bytes are the door's own clock:
        # at 9600 baud, 960 of them a second.
        art = make_art(120)  # 4800 bytes: 5 s
        run = Upgraded(self, art, 9600)
        pings = 5000
        flood = b"".join(frame(OP_PING, struct.pack("!I", i)) for i in range(pings))
        sender = threading.Thread(target=lambda: run.browser.sendall(flood), daemon=True)
        pongs_at_prompt = []
        pongs = []

        def count(op, payload, data):
            if op == OP_PONG:
                pongs.append(struct.unpack("!I", payload)[0])
            elif PROMPT in data and not pongs_at_prompt:
                pongs_at_prompt.append(len(pongs))
                # The browser leaves: its FIN after a backlog of pings unread.
                run.browser.shutdown(socket.SHUT_WR)
                pongs_at_leaving.append(len(pongs))

        pongs_at_leaving = []
        sender.start()
        frames = Frames(self, run.browser)
        data = b""
        deadline = time.monotonic() + GUARD
        started = time.monotonic()
        while True:
            f = frames.next(deadline)
            if f is None:
                break
            op, payload = f
            if op == OP_BINARY:
                data += payload
            count(op, payload, data)
            if FAREWELL in data:
                break
        code, err = run.wait()
        seconds = len(art) / 960
        print("pongs while the art played: %d in %.1f s of art (%.1f s by the clock), %.0f a second"
              % (pongs_at_prompt[0], seconds, time.monotonic() - started,
                 pongs_at_prompt[0] / seconds), file=sys.stderr)
        self.assertEqual(code, 0, err)
        # Every art byte exact, the flood notwithstanding.
        self.assertEqual(data, NEGOTIATION + art + PROMPT + FAREWELL)
        # 100 frames a second after a second's worth at once; twice that is
        # room for a slow machine, and a door reading without the bound reads
        # many times more.
        self.assertGreater(pongs_at_prompt[0], 50)
        self.assertLess(pongs_at_prompt[0], 2 * (100 + 100 * seconds))
        # The pings in order, none lost.
        self.assertEqual(pongs, list(range(len(pongs))))
        # Once the browser left, the door read no more of what it had sent.
        self.assertLess(len(pongs) - pongs_at_leaving[0], 10)
        self.assertLess(len(pongs), pings)
        log = run.log()
        self.assertEqual(log[-2:], ["exit=ok", "ws_close=0 peer_close=false"])

    def test_a_browser_that_leaves_mid_art_ends_the_door(self):
        # 4000 bytes at 300 baud: over two minutes of art, cut short.
        art = make_art(100)
        cases = [  # name, what the browser sends before it leaves, how it leaves
            ("closed", b"", "close"),
            # More than the kernel's buffers hold: its FIN waits behind them.
            ("its end behind a flood of small frames", frame(OP_BINARY, b"x") * 100000,
             "shutdown"),
        ]
        for name, flood, leave in cases:
            with self.subTest(name):
                run = Upgraded(self, art, 300)
                frames = Frames(self, run.browser)
                f = frames.next(time.monotonic() + GUARD)
                self.assertEqual(f[0], OP_BINARY)
                run.browser.settimeout(1)
                try:
                    run.browser.sendall(flood)
                except TimeoutError:
                    pass  # as much as the buffers take
                if leave == "close":
                    run.browser.close()
                else:
                    run.browser.shutdown(socket.SHUT_WR)
                code, err = run.wait()  # well before the art's minute
                self.assertEqual(code, 0, err)
                self.assertEqual(run.log()[-2:],
                                 ["exit=display-error", "ws_close=0 peer_close=false"])

    def test_the_gateway_ends_the_door_by_shutting_down_reading(self):
        # As the gateway ends a run (its time limit, its own stop): the door
        # sees the end of its input, says nothing more on the link once its
        # farewell is out, and exits; the gateway's own close frame then
        # follows the door's last frame whole.
        for where in ("mid-art", "at the prompt"):
            with self.subTest(where):
                art = make_art(100)
                run = Upgraded(self, art, 300 if where == "mid-art" else 0)
                frames = Frames(self, run.browser)
                deadline = time.monotonic() + GUARD
                data = b""
                while PROMPT not in data if where == "at the prompt" else not data:
                    op, payload = frames.next(deadline)
                    data += payload
                run.gateway.shutdown(socket.SHUT_RD)
                code, err = run.wait()
                self.assertEqual(code, 0, err)
                run.gateway.sendall(b"\x88\x02\x03\xe9")  # the gateway's close, 1001
                rest = []
                while True:
                    f = frames.next(deadline)
                    rest.append(f)
                    if f[0] == OP_CLOSE:
                        break
                self.assertEqual(rest[-1], (OP_CLOSE, b"\x03\xe9"))
                self.assertTrue(all(op == OP_BINARY for op, _ in rest[:-1]), rest)
                self.assertTrue(b"".join(p for _, p in rest[:-1]).endswith(FAREWELL))
                self.assertEqual(run.log()[-1], "ws_close=0 peer_close=false")

    def test_a_browser_that_takes_nothing_ends_the_run(self):
        # The inherited socket's rule: no byte taken for 30 s ends the run. Small
        # buffers and unpaced art fill them at once; the browser never reads.
        run = Upgraded(self, make_art(50000), 0, request=False)
        run.gateway.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        run.browser.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        run.start()
        started = time.monotonic()
        code, err = run.wait()
        print("the door gave up after %.1f s" % (time.monotonic() - started), file=sys.stderr)
        self.assertEqual(code, 0, err)
        self.assertIn("display failed: ", err)
        self.assertEqual(run.log()[-2:], ["exit=display-error", "ws_close=0 peer_close=false"])


if __name__ == "__main__":
    unittest.main()
