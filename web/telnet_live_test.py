"""The telnet front door as callers meet it: the gateway with --telnet on free
loopback ports, Debian's telnet in a pseudo-terminal and raw sockets as
callers, the built program as the door; and how kromlet-web speaks.

    /usr/bin/python3 web/telnet_live_test.py [-v] [TestClass[.test_name]...]

KROMLET_WEB names an installed kromlet-web to test instead of gateway.py
(its own door then); KROMLET_PROGRAM names another build of the door. Every
wait polls, or reads with a generous time-out; nothing asserts how long
anything took.
"""

import asyncio
import contextlib
import io
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty
import unittest
from pathlib import Path

from gateway_live_test import (KROMLET, LIMIT, ConnectionClosed, Gateway, next_control, open_run,
                               poll)

HERE = Path(__file__).resolve().parent
INSTALLED = os.environ.get("KROMLET_WEB")
GATEWAY = [INSTALLED] if INSTALLED else [sys.executable, str(HERE / "gateway.py"),
                                         "--kromlet", str(KROMLET)]
# The installed voice from this tree: what /usr/bin/kromlet-web runs.
AS_INSTALLED = [INSTALLED] if INSTALLED else [
    sys.executable, "-B", "-c", f"import sys; sys.path.insert(0, {str(HERE)!r}); import gateway; "
    "gateway.cli(sys.argv[1:], installed=True)"]

PROMPT = b"Hit any key\r\n"
FAREWELL = b"  Returning to the BBS...\r\n"
THANKS = b"Thank you for calling. Goodbye!\r\n"
BUSY = b"Too many callers, try again later.\r\n"
# The front's look at the caller's terminal after its offers: "é" in UTF-8
# and where is the cursor; then it blanks what it drew.
LOOK = b"\r\xc3\xa9\x1b[6n"
LOOK_ERASE = b"\r  \r"
NEGOTIATION = b"\xff\xfb\x01"  # the BBS's first bytes, and the door's: WILL ECHO
DOOR = LOOK_ERASE + NEGOTIATION  # the door's first bytes, after the look
# The door's offers (WILL ECHO, WILL SGA, DO SGA, WILL BINARY, DO BINARY), and
# a client's agreement to each.
OFFERS = b"\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00"
AGREED = b"\xff\xfd\x01\xff\xfd\x03\xff\xfb\x03\xff\xfd\x00\xff\xfb\x00"
HEAD = b"\x1b[0;1;36m0xFF: \xff, twice: \xff\xff.\x1b[0m\r\n"  # CP437 0xFF, a blank


def make_art(directory, lines):
    """HEAD, then `lines` lines (about 25 bytes each: 300 baud shows one a
    second), then END OF ART."""
    body = b"".join(b"\x1b[0;3%dm line %04d \xdb\xb2\xb1\xb0 \xff\r\n" % (i % 7 + 1, i)
                    for i in range(lines))
    path = Path(directory) / f"art-{lines}.ans"
    path.write_bytes(HEAD + body + b"END OF ART\r\n")
    return path


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text()
        except (OSError, ValueError):
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry.name))
    return found


class Front(Gateway):
    """The gateway with a telnet front door too, both on free loopback ports."""

    def __init__(self, art, baud, *options):
        super().__init__("--telnet", "127.0.0.1:0", *options, art=art, baud=baud)
        # Its line comes before the web terminal's, which the start waits for.
        self.telnet_port = int(re.search(r"telnet front door on 127\.0\.0\.1:(\d+) ", self.log())[1])

    def command(self):
        return GATEWAY

    def run_ids(self):
        return re.findall(r"^run (\w+): telnet caller ", self.log(), re.M)


class Caller:
    """A raw socket caller, reading what the BBS sends; from loopback address
    127.0.0.(address+2) when given, else from 127.0.0.1."""

    def __init__(self, port, receive_buffer=None, address=None):
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if address is not None:
            self.sock.bind((f"127.0.0.{address + 2}", 0))
        self.sock.settimeout(LIMIT)
        self.sock.connect(("127.0.0.1", port))
        self.data = b""

    def until(self, want):
        while want not in self.data:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError(f"closed before {want!r}: {self.data[-300:]!r}")
            self.data += chunk
        return self.data

    def until_closed(self):
        while chunk := self.sock.recv(65536):
            self.data += chunk
        return self.data

    def close(self):
        self.sock.close()


class Telnet:
    """Debian's telnet in a pseudo-terminal (raw, so the screen gets its bytes
    as telnet writes them)."""

    def __init__(self, port):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.proc = subprocess.Popen(["telnet", "127.0.0.1", str(port)], stdin=slave,
                                     stdout=slave, stderr=slave, start_new_session=True,
                                     env={**os.environ, "TERM": "ansi"})
        os.close(slave)
        self.screen = b""

    def until(self, want):
        end = time.monotonic() + LIMIT
        while want not in self.screen:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError(f"no {want!r} on the screen: {self.screen[-300:]!r}")
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: telnet has gone
                chunk = b""
            if not chunk:
                raise AssertionError(f"telnet ended before {want!r}: {self.screen[-300:]!r}")
            self.screen += chunk
        return self.screen

    def type(self, keys):
        os.write(self.master, keys)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(LIMIT)
        os.close(self.master)


class FrontCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not INSTALLED and not KROMLET.is_file():
            raise unittest.SkipTest(f"no door program at {KROMLET}")
        cls.tmp = tempfile.mkdtemp(prefix="kromlet-telnet-art-")
        os.chmod(cls.tmp, 0o755)  # the installed gateway may run its doors as another user
        cls.short = make_art(cls.tmp, 4)  # at 9600 baud at the prompt almost at once
        cls.long = make_art(cls.tmp, 100)  # over a minute at 300 baud, output all along

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def front(self, art, baud, *options):
        f = Front(art, baud, *options)
        self.addCleanup(f.stop)
        return f

    def caller(self, front, receive_buffer=None, address=None):
        c = Caller(front.telnet_port, receive_buffer, address)
        self.addCleanup(c.close)
        return c

    def assert_nothing_left(self, front):
        poll("the run directories to go", lambda: not any(front.runs.iterdir()))
        poll("the doors to exit", lambda: not children(front.proc.pid))
        self.assertIsNone(front.proc.poll())  # the gateway itself goes on

    def assert_ended(self, data, text):
        """The door's farewell, then the BBS's lines: the reason (if any) and thanks."""
        tail = data[data.rindex(FAREWELL) + len(FAREWELL):]
        reason = b"\x1b[0m\r\nThe gateway ended the run: %s.\r\n" % text if text else b""
        self.assertEqual(tail, reason + THANKS)


class TelnetClientTest(FrontCase):
    """Debian's telnet as the caller, at its keyboard and on its screen."""

    def test_art_space_bar_prompt_and_thanks(self):
        f = self.front(self.long, 300)
        t = Telnet(f.telnet_port)
        self.addCleanup(t.close)
        t.until(HEAD)  # 0xFF shown once: doubled on the line, undoubled by telnet
        t.type(b" ")  # the space bar skips the rest of the art
        screen = t.until(PROMPT)
        self.assertNotIn(b"END OF ART", screen)
        t.type(b"x")
        screen = t.until(b"Connection closed by foreign host.")
        self.assertIn(FAREWELL + THANKS, screen)
        self.assertIsNotNone(poll("telnet to end", lambda: t.proc.poll() is not None))
        self.assert_nothing_left(f)

    def test_idle_caller_is_let_go(self):
        f = self.front(self.short, 9600, "--idle", "2")
        t = Telnet(f.telnet_port)
        self.addCleanup(t.close)
        t.until(PROMPT)  # and then nothing is typed
        screen = t.until(b"Connection closed by foreign host.")
        self.assertIn(FAREWELL + b"\x1b[0m\r\nThe gateway ended the run: nothing happened "
                      b"for 2 s.\r\n" + THANKS, screen)
        self.assert_nothing_left(f)


class TerminalTest(FrontCase):
    """Real clients in real terminals, as callers meet the front's look:
    Debian's telnet and PuTTY's plink in tmux (a UTF-8 terminal that answers
    where its cursor is), and telnet behind luit, which makes it a terminal
    of 8-bit characters, as a CP437 one is."""

    def test_look_finds_the_terminal(self):
        f = self.front(self.short, 9600)
        server = f"kromlet-telnet-test-{os.getpid()}"
        env = {**os.environ, "TERM": "xterm", "LANG": "C.UTF-8"}

        def tmux(*args):
            return subprocess.run(["tmux", "-L", server, "-f", "/dev/null", *args], env=env,
                                  capture_output=True, text=True, timeout=LIMIT)

        self.addCleanup(tmux, "kill-server")
        port = str(f.telnet_port)
        cases = [  # name, command, what the art's blocks look like, the log's finding
            ("telnet", ["telnet", "127.0.0.1", port], "\u2588\u2593\u2592\u2591",
             "the caller's terminal takes UTF-8 (one character moved the cursor one column)"),
            ("plink", ["plink", "-telnet", "-P", port, "127.0.0.1"], "\u2588\u2593\u2592\u2591",
             "the caller's terminal takes UTF-8 (one character moved the cursor one column)"),
            ("telnet behind luit, ISO 8859-1", ["luit", "-encoding", "ISO8859-1", "telnet",
                                                "127.0.0.1", port], "\xdb\xb2\xb1\xb0",
             "the caller's terminal takes CP437 (one character moved the cursor 2 columns)"),
        ]
        for n, (name, command, blocks, found) in enumerate(cases):
            with self.subTest(name):
                window = f"caller{n}"
                self.assertEqual(tmux("new-session", "-d", "-s", window, "-x", "80", "-y", "25",
                                      " ".join(command)).returncode, 0)
                screen = poll("the prompt on the screen", lambda: (lambda text: text if
                              "Hit any key" in text else None)(
                              tmux("capture-pane", "-p", "-t", window).stdout))
                self.assertIn(f" line 0000 {blocks} ", screen)
                self.assertNotIn("\xe9", screen)  # the look's character is gone
                tmux("send-keys", "-t", window, "x")
                run_id = f.run_ids()[-1]
                poll("the door to exit", lambda: f"run {run_id}: door exited with code 0" in f.log())
                self.assertIn(f"run {run_id}: {found}\n", f.log())


class RawCallerTest(FrontCase):
    """Raw sockets as callers: the bytes on the line, the drop file, the limits."""

    def test_door_on_the_callers_socket_named_by_door32_sys(self):
        f = self.front(self.short, 9600)
        c = self.caller(f)
        c.until(PROMPT)
        # The run's directory holds the drop file while the door runs.
        (run_dir,) = poll("the run directory", lambda: list(f.runs.iterdir()))
        lines = (run_dir / "door32.sys").read_bytes().split(b"\r\n")
        self.assertEqual((lines[0], lines[10]), (b"2", b"1"))  # comm type 2, node 1
        handle = int(lines[1])
        # Line 2 is the door's descriptor of this very connection.
        (door,) = children(f.proc.pid)
        inode = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{door}/fd/{handle}"))[1]
        peers = [row.split()[2] for row in Path(f"/proc/{door}/net/tcp").read_text().splitlines()[1:]
                 if row.split()[9] == inode]
        self.assertEqual(peers, ["0100007F:%04X" % c.sock.getsockname()[1]])
        # Blocking, as a BBS's sockets are: the door makes each call non-blocking itself.
        flags = re.search(r"^flags:\s+(\d+)", Path(f"/proc/{door}/fdinfo/{handle}").read_text(), re.M)
        self.assertEqual(int(flags[1], 8) & os.O_NONBLOCK, 0)
        c.sock.sendall(b"x")
        data = c.until_closed()
        # The art as the door sends it over a socket: every 0xFF doubled.
        art = self.short.read_bytes()
        self.assertIn(art.replace(b"\xff", b"\xff\xff"), data)
        self.assertTrue(data.startswith(NEGOTIATION))
        self.assert_ended(data, None)
        (run_id,) = f.run_ids()
        poll("the run's log", lambda: f"run {run_id}: door exited with code 0" in f.log())
        self.assertIn(f"run {run_id}: kromlet.log: drop.comm=2 drop.handle={handle} "
                      f"drop.baud=9600 drop.bbs=\"kromlet-web\" drop.node=1\n", f.log())
        self.assertIn(f"run {run_id}: door.out: kromlet: SOCKET {handle} from "
                      f"{run_dir}/door32.sys", f.log())
        self.assert_nothing_left(f)

    def test_front_negotiates_before_the_door_starts(self):
        f = self.front(self.short, 9600)
        cases = [  # name, what the caller sends back, the BBS's reply
            ("agrees", AGREED, b""),
            ("asks to send its window size, then agrees", b"\xff\xfb\x1f" + AGREED,
             b"\xff\xfe\x1f"),
        ]
        for name, answers, reply in cases:
            with self.subTest(name):
                c = self.caller(f)
                c.data = c.sock.recv(len(OFFERS), socket.MSG_WAITALL)
                self.assertEqual(c.data, OFFERS)  # the BBS's offers, as the door's will be
                c.sock.sendall(answers)
                c.until(PROMPT)
                c.sock.sendall(b"x")
                data = c.until_closed()
                # The door started after the answers: it offers again, and answers nothing.
                art = self.short.read_bytes().replace(b"\xff", b"\xff\xff")
                self.assertTrue(data.startswith(OFFERS + reply + LOOK + LOOK_ERASE + OFFERS + art),
                                data[:100])
                self.assertEqual(data.count(b"\xff\xfb\x01"), 2)
                self.assert_ended(data, None)

    def test_stopped_with_callers_that_read_nothing(self):
        art = make_art(self.tmp, 200000)  # 5 MB: more than every buffer on the way
        f = self.front(art, 0)
        callers = [self.caller(f, receive_buffer=4096) for _ in range(2)]
        for c in callers:
            c.until(b" line 0001 ")  # and then reads nothing more
        poll("both doors", lambda: len(children(f.proc.pid)) == 2)
        time.sleep(1)  # the output backs up
        f.proc.send_signal(signal.SIGTERM)
        self.assertEqual(f.proc.wait(LIMIT), 0)
        for c in callers:  # what was on its way, then the BBS's lines
            self.assertTrue(c.until_closed().endswith(
                b"\x1b[0m\r\nThe gateway ended the run: the gateway is stopping.\r\n" + THANKS),
                c.data[-200:])

    def test_nodes_are_the_lowest_free(self):
        f = self.front(self.long, 300)
        first, second = self.caller(f), self.caller(f)
        for c in (first, second):
            c.until(DOOR)
        first.close()  # hangs up: node 1 is free again once its door exits
        poll("the first door to exit", lambda: "exited" in f.log())
        third = self.caller(f)
        third.until(NEGOTIATION)  # the BBS's offers: its log line comes before them

        def nodes():
            found = re.findall(r"telnet caller \S+ on node (\d)", f.log())
            return found if len(found) == 3 else None

        self.assertEqual(poll("the third caller's node", nodes), ["1", "2", "1"])

    def test_places_shared_with_browsers(self):
        f = self.front(self.long, 300, "--max-runs", "2")
        telnet = self.caller(f, address=0)
        telnet.until(DOOR)

        async def browser(n):
            ws = await open_run(f, caller=n)
            try:
                return ws, (await next_control(ws))["type"]
            except ConnectionClosed:
                return ws, (ws.close_code, ws.close_reason)

        async def go():
            first, admitted = await browser(1)
            self.assertEqual(admitted, "hello")
            refused = self.caller(f, address=2)  # both places are taken
            self.assertEqual(await asyncio.to_thread(refused.until_closed), BUSY)
            second, answer = await browser(3)
            self.assertEqual(answer, (1013, "too many callers, try again later"))
            telnet.close()  # a place frees once this door exits
            await asyncio.to_thread(poll, "the door to exit", lambda: "exited" in f.log())
            await asyncio.to_thread(self.caller(f, address=4).until, NEGOTIATION)
            await first.close()
            await second.close()

        asyncio.run(go())

    def test_limits_end_runs(self):
        cases = [  # name, art, baud, options, what ends it, the reason the caller reads
            ("idle at the prompt", self.short, 9600, ["--idle", "2"], None,
             b"nothing happened for 2 s"),
            ("whole time, during the art", self.long, 300, ["--max-time", "3"], None,
             b"the run reached its time limit of 3 s"),
            ("the gateway stops", self.long, 300, [], "stop", b"the gateway is stopping"),
        ]
        for name, art, baud, options, how, reason in cases:
            with self.subTest(name):
                f = self.front(art, baud, *options)
                c = self.caller(f)
                c.until(NEGOTIATION)
                if how == "stop":
                    f.proc.send_signal(signal.SIGTERM)
                self.assert_ended(c.until_closed(), reason)
                if how == "stop":
                    self.assertEqual(f.proc.wait(LIMIT), 0)
                    self.assertEqual(list(f.runs.iterdir()), [])
                else:
                    self.assert_nothing_left(f)

    def test_output_keeps_a_run_going(self):
        f = self.front(self.long, 300, "--idle", "2")
        c = self.caller(f)
        c.sock.settimeout(1)
        end = time.monotonic() + 6  # three idle limits of art arriving all along
        while time.monotonic() < end:
            try:
                chunk = c.sock.recv(65536)
            except TimeoutError:
                continue
            self.assertTrue(chunk, c.data[-300:])  # not closed
            c.data += chunk
        self.assertNotIn(b"The gateway ended the run", c.data)
        self.assertNotIn(b"END OF ART", c.data)

    def test_one_address_holds_its_share_of_the_places(self):
        f = self.front(self.long, 300)  # 8 places, 2 of them for one address
        held = [self.caller(f, address=0) for _ in range(2)]
        for c in held:
            c.until(NEGOTIATION)  # each admitted
        self.assertEqual(self.caller(f, address=0).until_closed(), BUSY)
        self.caller(f, address=1).until(NEGOTIATION)  # another address has a place
        poll("the refusal's log line",
             lambda: "no run for caller 127.0.0.2: it holds 2 of the places, its share\n"
             in f.log())
        held[0].close()  # a place of its own frees once it has gone
        poll("the caller to be let go", lambda: re.search(
            r"^run \w+: (the caller hung up before its door started|door exited)", f.log(), re.M))
        self.caller(f, address=0).until(NEGOTIATION)

    def test_busy_line_when_the_caller_speaks_first(self):
        f = self.front(self.long, 300, "--max-runs", "1")
        self.caller(f, address=0).until(NEGOTIATION)  # the one place
        for n in range(3):
            with self.subTest(n=n):
                c = self.caller(f, address=1)
                # Its own requests at once, as most clients send them.
                c.sock.sendall(b"\xff\xfd\x03\xff\xfb\x18\xff\xfb\x1f\xff\xfb\x20")
                self.assertEqual(c.until_closed(), BUSY)  # not a reset

    def test_starts_bounded_and_none_for_callers_gone(self):
        f = self.front(self.short, 9600)
        burst = 20  # one address's starts at once after a rest; then one every 3 s
        admitted = 0
        while admitted < 3 * burst:  # callers that hang up while the front negotiates
            c = self.caller(f, address=0)
            first = c.sock.recv(len(NEGOTIATION), socket.MSG_WAITALL)
            if first != NEGOTIATION:
                c.data = first
                self.assertEqual(c.until_closed(), BUSY)
                break
            admitted += 1
            c.close()

            def ended():
                return len(re.findall(r"^run \w+: (the caller hung up before its door started|"
                                      r"door exited)", f.log(), re.M)) >= admitted

            poll("the front to let the caller go", ended)
        # Refused after the burst, and what came back of it meanwhile.
        self.assertGreaterEqual(admitted, burst)
        self.assertLess(admitted, 3 * burst)
        self.assertEqual(f.log().count("the caller hung up before its door started"), admitted)
        self.assertNotIn(": started", f.log())  # no door for any of them
        poll("the refusal's log line",
             lambda: f"no run for caller 127.0.0.2: it started {burst} runs lately\n" in f.log())
        c = self.caller(f, address=1)  # another address starts its door
        c.until(PROMPT)
        c.sock.sendall(b"x")
        self.assert_ended(c.until_closed(), None)

    def test_terminal_looked_at(self):
        f = self.front(self.short, 9600)
        art = self.short.read_bytes()
        cases = [  # name, the answer (and the key after it), the log's finding, --utf8
            ("UTF-8", b"\x1b[24;2R" + b"x",
             "the caller's terminal takes UTF-8 (one character moved the cursor one column)",
             True),
            ("CP437", b"\x1b[24;3R" + b"x",
             "the caller's terminal takes CP437 (one character moved the cursor 2 columns)",
             False),
            ("no answer", None, "no answer to where the cursor is within 1 s: CP437", False),
            ("garbage", b"x", "the caller's terminal answered something else: CP437", False),
        ]
        for n, (name, answer, found, utf8) in enumerate(cases):
            with self.subTest(name):
                c = self.caller(f, address=n)
                self.assertEqual(c.sock.recv(len(OFFERS), socket.MSG_WAITALL), OFFERS)
                c.sock.sendall(AGREED)
                self.assertEqual(c.sock.recv(len(LOOK), socket.MSG_WAITALL), LOOK)
                if answer is not None:
                    c.sock.sendall(answer)
                self.assertEqual(c.sock.recv(len(LOOK_ERASE), socket.MSG_WAITALL), LOOK_ERASE)
                if answer is None:
                    c.sock.sendall(b"x")
                # The key after the answer reached the door: it ends the prompt at once.
                data = c.until_closed()
                self.assert_ended(data, None)
                self.assertTrue(data.startswith(OFFERS), data[:100])
                run_id = f.run_ids()[-1]
                poll("the run's log", lambda: f"run {run_id}: door exited" in f.log())
                self.assertIn(f"run {run_id}: {found}\n", f.log())
                started = f"run {run_id}: started with --utf8\n" if utf8 else \
                    f"run {run_id}: started\n"
                self.assertIn(started, f.log())
                self.assertIn(f"run {run_id}: kromlet.log: ansi={self.short} baud=9600 " +
                              ("utf8=true art=cp437\n" if utf8 else "utf8=false\n"), f.log())
                if utf8:  # CP437 art as UTF-8: 0xFF is a no-break space
                    self.assertIn(art.decode("cp437").encode(), data)
                else:  # as it is, 0xFF doubled
                    self.assertIn(art.replace(b"\xff", b"\xff\xff"), data)

    def test_door_that_cannot_start(self):
        if INSTALLED:
            self.skipTest("the installed door is not swapped")
        program = Path(self.tmp) / "not-a-program"
        program.write_text("not executable")
        f = self.front(self.short, 9600, "--kromlet", str(program))
        c = self.caller(f)
        # The BBS's offers, made as the caller connects, and its look, then the line.
        self.assertEqual(c.until_closed(),
                         OFFERS + LOOK + LOOK_ERASE + b"The door could not be started.\r\n")
        self.assert_nothing_left(f)


class IdleWatchTest(unittest.TestCase):
    """The idle watch on its own, over a loopback TCP connection: what counts
    as something happening."""

    def test_what_keeps_a_connection_busy(self):
        import telnet

        def door_writes(door, caller):
            door.send(b"art")
            caller.recv(64)

        def caller_types(door, caller):
            caller.send(b"x")

        def caller_takes_nothing(door, caller):
            try:
                door.send(b"a" * 4096)  # fills the caller's window and stays unacknowledged
            except BlockingIOError:
                pass

        cases = [  # name, what happens every 0.2 s (None: nothing), ended
            ("silence", None, True),
            ("the door's output, taken in", door_writes, False),
            ("the caller's keys", caller_types, False),
            ("output the caller does not take", caller_takes_nothing, True),
        ]
        for name, act, want_ended in cases:
            with self.subTest(name):
                listener = socket.create_server(("127.0.0.1", 0))
                caller = socket.socket()
                caller.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                caller.connect(listener.getsockname())
                door, _ = listener.accept()
                listener.close()
                door.setblocking(False)
                ended = []
                run = type("Run", (), {"id": "test", "end": lambda self, why: ended.append(why)})()

                async def go():
                    watch = asyncio.ensure_future(telnet.watch_idle(run, door, 2))
                    end = time.monotonic() + 8
                    while not watch.done() and time.monotonic() < end:
                        if act:
                            await asyncio.to_thread(act, door, caller)
                        await asyncio.sleep(0.2)
                    watch.cancel()

                with contextlib.redirect_stdout(io.StringIO()):  # its log line
                    asyncio.run(go())
                door.close()
                caller.close()
                self.assertEqual(ended, ["nothing happened for 2 s"] if want_ended else [])


class AddressTest(unittest.TestCase):
    def test_telnet_addresses(self):
        import telnet

        cases = [  # --telnet value, (host, port) or None for an error
            ("2323", ("localhost", 2323)),
            ("0", ("localhost", 0)),
            ("0.0.0.0:23", ("0.0.0.0", 23)),
            ("[::1]:2323", ("::1", 2323)),
            ("bbs.example:2323", ("bbs.example", 2323)),
            ("host:port", None),
            (":2323", None),
            ("70000", None),
            ("", None),
        ]
        for text, want in cases:
            with self.subTest(text):
                if want is None:
                    self.assertRaises(ValueError, telnet.parse_address, text)
                else:
                    self.assertEqual(telnet.parse_address(text), want)


class VoiceTest(unittest.TestCase):
    """What the gateway says of itself: as kromlet-web when installed, with
    the scripts' advice from the source tree."""

    def test_messages(self):
        taken = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(taken.close)
        port = str(taken.getsockname()[1])
        art = str(HERE / "testdata" / "cp437_boxes.ans")
        door = [] if INSTALLED else ["--kromlet", str(KROMLET)]
        source = [sys.executable, str(HERE / "gateway.py")]
        web_in_use = f"port {port} is in use on 127.0.0.1; pick another with --port"
        telnet_in_use = (f"port {port} is in use on 127.0.0.1; "
                         "pick another with --telnet [HOST:]PORT")
        cases = [  # name, command, arguments, exit code, the last line of error
            ("help, installed", AS_INSTALLED, ["--help"], 0, None),
            ("web port in use, installed", AS_INSTALLED, [*door, "--port", port, art, "9600"],
             1, f"kromlet-web: {web_in_use}"),
            ("web port in use, source", source, [*door, "--port", port, art, "9600"],
             1, f"gateway.py: {web_in_use}, or KROMLET_WEB_PORT=PORT scripts/demo web"),
            ("telnet port in use, installed", AS_INSTALLED,
             [*door, "--port", "0", "--telnet", f"127.0.0.1:{port}", art, "9600"],
             1, f"kromlet-web: {telnet_in_use}"),
            ("telnet port in use, source", source,
             [*door, "--port", "0", "--telnet", f"127.0.0.1:{port}", art, "9600"],
             1, f"gateway.py: {telnet_in_use}, or KROMLET_TELNET_PORT=PORT scripts/demo telnet"),
            ("missing door, installed", AS_INSTALLED, ["--kromlet", "/nonexistent", art, "9600"],
             2, "kromlet-web: error: no door program at /nonexistent"),
            ("missing door, source", source, ["--kromlet", "/nonexistent", art, "9600"],
             2, "gateway.py: error: no door program at /nonexistent "
                "(build it with scripts/build native)"),
            ("bad telnet address", AS_INSTALLED, ["--telnet", "host:port", art, "9600"],
             2, "kromlet-web: error: argument --telnet: not [HOST:]PORT: 'host:port'"),
        ]
        for name, command, argv, want_code, want_line in cases:
            with self.subTest(name):
                p = subprocess.run([*command, *argv], capture_output=True, text=True,
                                   timeout=LIMIT)
                self.assertEqual(p.returncode, want_code, p.stderr)
                out = p.stdout + p.stderr
                if command is AS_INSTALLED:
                    self.assertNotIn("scripts/", out)
                    self.assertNotIn("gateway.py", out)
                if want_line is None:
                    self.assertTrue(p.stdout.startswith("usage: kromlet-web "), p.stdout)
                    self.assertIn("(default /usr/bin/kromlet)", " ".join(p.stdout.split()))
                else:
                    self.assertEqual(p.stderr.strip().splitlines()[-1], want_line)


if __name__ == "__main__":
    names = [a for a in sys.argv[1:] if a != "-v"]
    loader = unittest.defaultTestLoader
    classes = (TelnetClientTest, TerminalTest, RawCallerTest, IdleWatchTest, AddressTest,
               VoiceTest)
    suite = (loader.loadTestsFromNames(names, sys.modules[__name__]) if names else
             unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in classes))
    result = unittest.TextTestRunner(verbosity=2 if "-v" in sys.argv else 1).run(suite)
    failed = len({getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors})
    passed = result.testsRun - failed - len(result.skipped)
    line = f"telnet front door: {passed} passed, {failed} failed"
    if result.skipped:
        line += f", {len(result.skipped)} skipped"
    print(line)
    sys.exit(1 if failed or not result.testsRun else 0)
