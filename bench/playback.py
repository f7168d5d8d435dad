#!/usr/bin/env python3
"""Plays art through the built door over an inherited loopback socket, as a
Linux BBS runs it, and prints each figure beside its anchor from the same run:

  chunk lateness against its due time (chunk k due at the first byte plus k
  intervals), p50 / p99 / max, at 2400, 9600 and 38400 baud, beside `pv -qL`
  at the same rate; first to last byte over the ideal duration; CPU per second
  of playback at 9600 baud over the floor's (bench/floor.c, built here: the
  door's schedule and nothing else, one absolute sleep and one send a chunk),
  beside pv, and the same in WebSocket mode (ws and wss, against a server of
  ours on loopback), each program playing alone; 100 doors at once at 9600
  baud, total CPU, beside 100 pv; unpaced 50 MB through the socket over `cat`
  into the same kind of socket; space bar to the first prompt byte at 300
  baud, beside a byte echoed by `cat`; peak memory for the 50 MB file, beside
  the file's size and the door's own with a small file; system calls per
  second of playback at 9600 baud (strace -c -f): the door over the inherited
  socket and in WebSocket mode (ws, wss), the floor and pv; user-space
  instructions per chunk (callgrind) of the same but pv.

CPU figures depend on the machine's load; system-call and instruction counts
do not.

Usage: bench/playback.py PROGRAM [--runs 3] [--size 16384] [--bauds 2400,9600,38400]
                         [--doors 100] [--big-mb 50] [--presses 20] [--strace-seconds 10]
                         [--no-ws] [--no-callgrind]
"""
import argparse
import base64
import hashlib
import os
import platform
import random
import selectors
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

NEGOTIATION = 15
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PROMPT_START = b"\r\n\x1b[0m"
PROMPT_END = b"Hit any key\r\n"
FAREWELL_END = b"Returning to the BBS...\r\n"

# The targets.
TARGET_P99_MS = 1.0
TARGET_MAX_MS = 3.0
TARGET_DURATION = 0.001
TARGET_CPU_9600 = 0.003
TARGET_CPU_100 = 0.10
# CPU against the floor of the schedule in the same run (a minimal program
# with one absolute sleep and one send a chunk), and against pv.
TARGET_CPU_OVER_FLOOR = 1.1
TARGET_WS_CPU_OVER_FLOOR = 1.3
TARGET_CPU_OVER_PV = 1.5
# System calls a second of WebSocket mode at 9600 baud.
TARGET_WS_CALLS = 140
TARGET_WSS_CALLS = 150
TARGET_UNPACED = 1.3
TARGET_SPACE_MEDIAN_MS = 1.0
TARGET_SPACE_MAX_MS = 3.0
TARGET_PEAK_MEMORY = 8 << 20  # whatever the file's size

HERE = os.path.dirname(os.path.abspath(__file__))


def pair(caller_rcvbuf=0):
    """A loopback connection: (the BBS's end, inheritable; the caller's end,
    with the receive buffer given, else the system's default)."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    caller = socket.socket()
    if caller_rcvbuf:  # before connecting, so that the window is sized by it
        caller.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, caller_rcvbuf)
    caller.connect(lst.getsockname())
    bbs, _ = lst.accept()
    lst.close()
    os.set_inheritable(bbs.fileno(), True)
    return bbs, caller


def pacing(baud):
    cps = max(baud // 10, 1)
    chunk = max(cps // 60, 1)
    return chunk, chunk * 1_000_000_000 // cps


def write_art(path, size):
    with open(path, "wb") as f:
        f.write(bytes((i % 94) + 32 for i in range(size)))  # no CR, ESC or 0xFF


class Playback:
    """One paced stream to a caller: the door (which then prompts) or pv."""

    def __init__(self, kind, program, art, size, baud, workdir, wrapper=()):
        self.kind, self.size, self.baud = kind, size, baud
        self.chunk, self.interval = pacing(baud)
        self.received = 0
        self.arrivals = {}  # chunk index -> arrival of its last byte
        self.tail = b""
        self.done = False
        self.usage = None
        self.peak = None
        self.skip = NEGOTIATION if kind in ("door", "ws") else 0
        if kind == "ws":
            return  # WsPlayback starts it
        bbs, self.caller = pair()
        if kind == "door":
            argv = [program, "-H", str(bbs.fileno()), art, str(baud)]
        elif kind == "floor":
            argv = [program, str(bbs.fileno()), art, str(baud)]
        else:
            argv = ["pv", "-qL", str(max(baud // 10, 1)), art]
        argv = list(wrapper) + argv
        self.proc = subprocess.Popen(argv, cwd=workdir, pass_fds=[bbs.fileno()],
                                     stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdout=bbs.fileno() if kind == "pv" else None)
        bbs.close()
        self.caller.setblocking(False)

    def on_readable(self):
        data = self.caller.recv(1 << 20)
        if not data:
            self.finish()
            return
        self.took(data, time.monotonic())

    def send_key(self):
        self.caller.sendall(b"k")

    def took(self, data, now):
        """Accounts for bytes of the stream that arrived at `now`."""
        lo = max(self.received - self.skip, 0)
        self.received += len(data)
        hi = min(self.received - self.skip, self.size)
        if hi > lo:
            # Every chunk whose last byte came in this read.
            first = lo // self.chunk
            for k in range(first, (hi - 1) // self.chunk + 1):
                last = min((k + 1) * self.chunk, self.size) - 1
                if lo <= last < hi:
                    self.arrivals[k] = now
        if self.skip:
            self.tail = (self.tail + data[-64:])[-64:]  # no copy of a large read
            if PROMPT_END in self.tail:
                self.peak = peak_memory(self.proc.pid)
                self.send_key()
                self.tail = b""
            if FAREWELL_END in self.tail:
                self.farewell()

    def farewell(self):
        self.finish()

    def finish(self):
        self.done = True
        _, _, self.usage = os.wait4(self.proc.pid, 0)
        self.caller.close()

    def figures(self):
        ks = sorted(self.arrivals)
        # Chunk k is due k intervals after the start, and none can come before
        # its due time: the start is the earliest that fits every chunk, so
        # that one first byte held up in the reader does not shift the rest.
        start = min(self.arrivals[k] - k * self.interval / 1e9 for k in ks)
        late = [(self.arrivals[k] - start - k * self.interval / 1e9) * 1000 for k in ks]
        measured = self.arrivals[ks[-1]] - self.arrivals[ks[0]]
        ideal = ks[-1] * self.interval / 1e9
        cpu = self.usage.ru_utime + self.usage.ru_stime
        return {
            "p50": percentile(late, 50), "p99": percentile(late, 99), "max": max(late),
            "duration": measured / ideal - 1, "cpu": cpu / measured,
        }


def accept_door(lst, scheme, certs):
    """Accepts the door's connection on lst and answers its opening handshake
    as a WebSocket server would (wss with the throwaway certificates in
    certs): (the connection, what came after the door's request)."""
    conn, _ = lst.accept()
    lst.close()
    conn.settimeout(60)
    if scheme == "wss":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(certs, "good.pem"), os.path.join(certs, "good.key"))
        conn = ctx.wrap_socket(conn, server_side=True)
    request = b""
    while b"\r\n\r\n" not in request:
        more = conn.recv(4096)
        if not more:
            raise RuntimeError("the door left during the opening handshake")
        request += more
    head, rest = request.split(b"\r\n\r\n", 1)
    key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Protocol: binary\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return conn, rest


class WsPlayback(Playback):
    """The door in WebSocket mode, dialling a server of ours on loopback (ws,
    or wss with the tests' throwaway certificates) that plays the caller: it
    answers the opening handshake, takes the door's binary messages and sends
    the key as a binary message."""

    def __init__(self, program, art, size, baud, workdir, scheme, certs, wrapper=()):
        super().__init__("ws", program, art, size, baud, workdir)
        lst = socket.socket()
        lst.bind(("127.0.0.1", 0))
        lst.listen(1)
        lst.settimeout(60)
        env = dict(os.environ)
        if scheme == "wss":
            env["SSL_CERT_FILE"] = os.path.join(certs, "ca.pem")
        url = f"{scheme}://127.0.0.1:{lst.getsockname()[1]}/"
        argv = list(wrapper) + [program, "--ws", url, art, str(baud)]
        self.proc = subprocess.Popen(argv, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        conn, self.rx = accept_door(lst, scheme, certs)
        conn.setblocking(False)
        self.caller = conn
        self.frames(time.monotonic())

    def on_readable(self):
        try:
            while True:  # a TLS socket may hold decrypted bytes beyond one read
                data = self.caller.recv(1 << 20)
                if not data:
                    self.finish()
                    return
                self.rx += data
        except (ssl.SSLWantReadError, BlockingIOError):
            pass
        self.frames(time.monotonic())

    def frames(self, now):
        """Takes the whole frames received so far."""
        while not self.done and len(self.rx) >= 2:
            b = self.rx
            op, n, at = b[0] & 0x0F, b[1] & 0x7F, 2
            if n >= 126:
                width = 2 if n == 126 else 8
                if len(b) < 2 + width:
                    return
                n, at = int.from_bytes(b[2:2 + width], "big"), 2 + width
            mask = b[at:at + 4] if b[1] & 0x80 else b"\0\0\0\0"
            at += 4 if b[1] & 0x80 else 0
            if len(b) < at + n:
                return
            masks = (mask * (n // 4 + 1))[:n]
            payload = (int.from_bytes(b[at:at + n], "big") ^
                       int.from_bytes(masks, "big")).to_bytes(n, "big")
            self.rx = b[at + n:]
            if op == 8:
                self.send(b"\x88\x02\x03\xe8")
                self.finish()
            elif op in (0, 1, 2) and n > 0:
                self.took(payload, now)

    def send(self, frame):
        self.caller.setblocking(True)
        self.caller.sendall(frame)
        self.caller.setblocking(False)

    def send_key(self):
        self.send(b"\x82\x01k")

    def farewell(self):
        pass  # the door's close frame ends the run

    def finish(self):
        # Our end first: the door's close waits for it.
        self.done = True
        self.caller.close()
        _, _, self.usage = os.wait4(self.proc.pid, 0)


def peak_memory(pid):
    """The process's peak resident size in bytes, from its own counters: the
    rusage of a child forked from Python would count Python's pages too."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def drive(streams):
    sel = selectors.DefaultSelector()
    for s in streams:
        sel.register(s.caller, selectors.EVENT_READ, s)
    while any(not s.done for s in streams):
        for key, _ in sel.select():
            s = key.data
            s.on_readable()
            if s.done:
                sel.unregister(key.fileobj)
    sel.close()


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, max(0, round(p / 100 * (len(v) - 1))))]


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def verdict(ok):
    return "met" if ok else "MISSED"


def paced(program, bauds, size, runs, workdir):
    art = os.path.join(workdir, "paced.ans")
    write_art(art, size)
    kinds = ("door", "pv")
    results = {(kind, b): [] for kind in kinds for b in bauds}
    for _ in range(runs):
        streams = [Playback(kind, program, art, size, b, workdir)
                   for b in bauds for kind in kinds]
        drive(streams)
        for s in streams:
            results[(s.kind, s.baud)].append(s.figures())
    ok = True
    print(f"chunk lateness against the due time, ms, median of {runs} runs of {size} bytes "
          f"(target p99 <= {TARGET_P99_MS}, max <= {TARGET_MAX_MS}; "
          f"first to last byte within {TARGET_DURATION:.1%} of ideal)")
    for b in bauds:
        d, p = results[("door", b)], results[("pv", b)]
        good = (median_of(d, "p99") <= TARGET_P99_MS and median_of(d, "max") <= TARGET_MAX_MS
                and abs(median_of(d, "duration")) <= TARGET_DURATION)
        ok = ok and good
        print(f"  {b:>6} baud  door p50 {median_of(d, 'p50'):6.2f}  p99 {median_of(d, 'p99'):6.2f}"
              f"  max {median_of(d, 'max'):6.2f}  duration {median_of(d, 'duration'):+.3%}"
              f"   | pv p50 {median_of(p, 'p50'):7.2f}  p99 {median_of(p, 'p99'):7.2f}"
              f"  max {median_of(p, 'max'):7.2f}  duration {median_of(p, 'duration'):+.3%}"
              f"   {verdict(good)}")
    return ok


def player(kind, program, floor, art, size, workdir, certs, wrapper=()):
    """One program playing the art at 9600 baud: the door over the inherited
    socket ("door"), in WebSocket mode ("ws", "wss"), the floor or pv."""
    if kind in ("ws", "wss"):
        return WsPlayback(program, art, size, 9600, workdir, kind, certs, wrapper=wrapper)
    return Playback(kind, floor if kind == "floor" else program, art, size, 9600, workdir,
                    wrapper=wrapper)


def strace_counts(path):
    """{call: count} and the total from the summary table of strace -c."""
    counts, total = {}, 0
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[0][0].isdigit():
                continue
            calls = int(parts[3])
            if parts[-1] == "total":
                total = calls
            else:
                counts[parts[-1]] = calls
    return counts, total


def strace_rate(make, out):
    """System calls per second of playback and the four commonest, from
    strace -c -f over the whole process (start-up and exit included)."""
    s = make(("strace", "-c", "-f", "-o", out))
    drive([s])
    played = max(s.arrivals.values()) - min(s.arrivals.values())
    counts, total = strace_counts(out)
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:4]
    return total / played, ", ".join(f"{c} {n / played:.0f}" for c, n in top)


def syscalls(program, floor, seconds, runs, workdir, certs):
    """System calls per second of playback at 9600 baud: the door over the
    inherited socket and in WebSocket mode (ws, wss), the floor and pv. Counts
    do not depend on the machine's load, unlike CPU figures. Median of runs."""
    size = 960 * seconds
    art = os.path.join(workdir, "strace.ans")
    write_art(art, size)
    kinds = ("door", "ws", "wss", "floor", "pv")
    rates = {kind: [] for kind in kinds}
    for _ in range(runs):
        for kind in kinds:
            make = (lambda w, kind=kind:
                    player(kind, program, floor, art, size, workdir, certs, wrapper=w))
            rates[kind].append(strace_rate(make, os.path.join(workdir, f"strace-{kind}.txt")))
    med = {kind: sorted(r)[len(r) // 2] for kind, r in rates.items()}
    print(f"system calls per second of playback at 9600 baud ({seconds} s, strace -c -f, "
          f"median of {runs}; does not depend on the load):")
    for kind, label in (("door", "inherited socket"), ("ws", "WebSocket mode, ws"),
                        ("wss", "WebSocket mode, wss"), ("floor", "floor"), ("pv", "pv")):
        target = {"ws": TARGET_WS_CALLS, "wss": TARGET_WSS_CALLS}.get(kind)
        mark = (f"   (target <= {target}) {verdict(med[kind][0] <= target)}" if target else "")
        print(f"  {label:<20} {med[kind][0]:5.0f}  ({med[kind][1]}){mark}")
    return med["ws"][0] <= TARGET_WS_CALLS and med["wss"][0] <= TARGET_WSS_CALLS


def cpu_alone(program, floor, size, runs, workdir, certs, ws):
    """CPU per second of playback at 9600 baud, each program playing alone:
    the door over the inherited socket, in WebSocket mode (ws and wss, against
    our loopback server), the floor and pv. Programs that play at the same
    time tie their wake-ups to each other's and share the cost, which moves
    even two floors 30% apart, so each plays alone. A round runs every
    program once, the order turned each round, and a program's figure over
    the floor's is the median of its rounds' ratios: the machine's state
    drifts between rounds more than within one."""
    art = os.path.join(workdir, "cpu.ans")
    write_art(art, size)
    kinds = ["door", "floor", "pv"] + (["ws", "wss"] if ws else [])
    cpu = {kind: [] for kind in kinds}
    for r in range(runs):
        for kind in (kinds if r % 2 == 0 else kinds[::-1]):
            s = player(kind, program, floor, art, size, workdir, certs)
            drive([s])
            cpu[kind].append(s.figures()["cpu"])

    def over_floor(kind):
        return statistics.median(c / f for c, f in zip(cpu[kind], cpu["floor"]))

    def ms(kind):
        return statistics.median(cpu[kind]) * 1000

    door = over_floor("door")
    ok = ms("door") <= TARGET_CPU_9600 * 1000 and door <= TARGET_CPU_OVER_FLOOR
    print(f"CPU per second of playback at 9600 baud, each program alone (depends on the load; "
          f"median of {runs} rounds of {size} bytes):")
    print(f"  door {ms('door'):.2f} ms, over the floor's {door:.2f} | floor (one absolute sleep "
          f"and one send a chunk) {ms('floor'):.2f} ms | pv {ms('pv'):.2f} ms   (target <= "
          f"{TARGET_CPU_9600 * 1000:.0f} ms and <= {TARGET_CPU_OVER_FLOOR} x the floor's) "
          f"{verdict(ok)}")
    for kind in ("ws", "wss") if ws else ():
        ratio = over_floor(kind)
        good = ratio <= TARGET_WS_CPU_OVER_FLOOR
        ok = ok and good
        print(f"  WebSocket mode, {kind:<3} {ms(kind):.2f} ms, over the floor's {ratio:.2f}   "
              f"(target <= {TARGET_WS_CPU_OVER_FLOOR}) {verdict(good)}")
    return ok


def instructions(program, floor, workdir, certs):
    """User-space instructions per chunk at 9600 baud, counted by callgrind:
    the same for the same binary and art whatever the machine's load, so a
    change to the code's own cost shows here when CPU figures drown it. A
    chunk's count is the difference between a run of 4096 bytes and one of
    16 bytes (start-up and exit cancel out) over the chunks between them."""
    small, big = 16, 4096
    chunk, _ = pacing(9600)
    counts = {}
    for size in (small, big):
        art = os.path.join(workdir, f"count-{size}.ans")
        write_art(art, size)
        for kind in ("door", "ws", "wss", "floor"):
            out = os.path.join(workdir, f"callgrind-{kind}-{size}")
            wrapper = ("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out)
            drive([player(kind, program, floor, art, size, workdir, certs, wrapper)])
            with open(out) as f:
                total = next(int(line.split()[1]) for line in f if line.startswith("summary:"))
            counts[(kind, size)] = total
    chunks = (big - small) / chunk
    print("user-space instructions per chunk at 9600 baud (callgrind; does not depend on the "
          "load): " + ", ".join(
              f"{label} {(counts[(kind, big)] - counts[(kind, small)]) / chunks:.0f}"
              for kind, label in (("door", "inherited socket"), ("ws", "WebSocket mode ws"),
                                  ("wss", "wss"), ("floor", "floor"))))


def many(program, count, size, workdir):
    art = os.path.join(workdir, "many.ans")
    write_art(art, size)
    totals = {}
    for kind in ("door", "pv"):
        streams = [Playback(kind, program, art, size, 9600, workdir) for _ in range(count)]
        drive(streams)
        first = min(min(s.arrivals.values()) for s in streams)
        last = max(max(s.arrivals.values()) for s in streams)
        cpu = sum(s.usage.ru_utime + s.usage.ru_stime for s in streams)
        totals[kind] = cpu / (last - first)
    good = totals["door"] <= TARGET_CPU_100 and totals["door"] <= TARGET_CPU_OVER_PV * totals["pv"]
    print(f"{count} at once at 9600 baud ({size} bytes each), total CPU: door {totals['door']:.1%} "
          f"of a core | pv {totals['pv']:.1%}   (target <= {TARGET_CPU_100:.0%} and <= {TARGET_CPU_OVER_PV} x pv) {verdict(good)}")
    return good


def unpaced(program, megabytes, runs, workdir):
    big = os.path.join(workdir, "big.ans")
    block = bytes(i % 255 for i in range(1 << 20))  # no 0xFF: nothing to escape
    with open(big, "wb") as f:
        for _ in range(megabytes):
            f.write(block)
    size = megabytes << 20
    small = os.path.join(workdir, "small.ans")
    write_art(small, 16384)
    ratios, door_rss, small_rss = [], [], []
    for _ in range(runs):
        t0 = time.monotonic()
        s = Playback("door", program, big, size, 0, workdir)
        s.chunk = size  # one chunk: only the last byte's arrival matters
        drive([s])
        door = s.arrivals[0] - t0
        door_rss.append(s.peak)
        s = Playback("door", program, small, 16384, 0, workdir)
        drive([s])
        small_rss.append(s.peak)

        bbs, caller = pair()
        t0 = time.monotonic()
        proc = subprocess.Popen(["cat", big], stdout=bbs.fileno())
        bbs.close()
        got = 0
        while got < size:
            data = caller.recv(1 << 20)
            if not data:
                break
            got += len(data)
        cat = time.monotonic() - t0
        proc.wait()
        caller.close()
        ratios.append(door / cat)
    ratio = statistics.median(ratios)
    good = ratio <= TARGET_UNPACED
    print(f"unpaced {megabytes} MB, start to last byte over cat's: {ratio:.2f} "
          f"(target <= {TARGET_UNPACED}) {verdict(good)}")
    rss = statistics.median(door_rss)
    good_mem = rss <= TARGET_PEAK_MEMORY
    print(f"peak memory for the {megabytes} MB file: door {rss / 2**20:.1f} MB | file "
          f"{size / 2**20:.1f} MB, door with a 16 KB file {statistics.median(small_rss) / 2**20:.1f}"
          f" MB   (target <= {TARGET_PEAK_MEMORY / 2**20:.0f} MB) {verdict(good_mem)}")
    return good and good_mem


def space_bar(program, presses, workdir):
    art = os.path.join(workdir, "space.ans")
    write_art(art, 600)  # 20 s at 300 baud: never reached
    _, interval = pacing(300)
    delays = []
    for _ in range(presses):
        bbs, caller = pair()
        proc = subprocess.Popen([program, "-H", str(bbs.fileno()), art, "300"], cwd=workdir,
                                pass_fds=[bbs.fileno()], stdin=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        bbs.close()
        got = b""
        while len(got) < NEGOTIATION + 3:
            got += caller.recv(4096)
        # Somewhere between two chunks.
        time.sleep(random.uniform(0, interval / 1e9))
        caller.sendall(b" ")
        sent = time.monotonic()
        got = b""
        while True:
            data = caller.recv(4096)
            if PROMPT_START[:1] in data:
                delays.append((time.monotonic() - sent) * 1000)
                got = data
                break
        while FAREWELL_END not in got:
            if PROMPT_END in got:
                caller.sendall(b"k")
            got = got[-64:] + caller.recv(4096)
        os.wait4(proc.pid, 0)
        caller.close()

    # The anchor: a byte echoed back by cat on the same kind of socket.
    bbs, caller = pair()
    proc = subprocess.Popen(["cat"], stdin=bbs.fileno(), stdout=bbs.fileno())
    bbs.close()
    echoes = []
    for _ in range(presses):
        time.sleep(random.uniform(0, interval / 1e9))
        t = time.monotonic()
        caller.sendall(b" ")
        caller.recv(16)
        echoes.append((time.monotonic() - t) * 1000)
    caller.close()
    proc.wait()
    med, mx = statistics.median(delays), max(delays)
    good = med <= TARGET_SPACE_MEDIAN_MS and mx <= TARGET_SPACE_MAX_MS
    print(f"space bar to the first prompt byte at 300 baud, {presses} presses: median "
          f"{med:.2f} ms, max {mx:.2f} ms | cat echo median {statistics.median(echoes):.2f} ms, "
          f"max {max(echoes):.2f} ms   (target <= {TARGET_SPACE_MEDIAN_MS} / "
          f"{TARGET_SPACE_MAX_MS} ms) {verdict(good)}")
    return good


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"{platform.system()} {platform.release()}, {model}, {os.cpu_count()} cores, load {load}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--size", type=int, default=16384)
    ap.add_argument("--bauds", default="2400,9600,38400")
    ap.add_argument("--doors", type=int, default=100)
    ap.add_argument("--big-mb", type=int, default=50)
    ap.add_argument("--presses", type=int, default=20)
    ap.add_argument("--strace-seconds", type=int, default=10)
    ap.add_argument("--no-callgrind", dest="callgrind", action="store_false",
                    help="leave out the instruction counts (valgrind)")
    ap.add_argument("--no-ws", dest="ws", action="store_false",
                    help="leave out WebSocket mode's CPU figures")
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    print(f"machine: {machine()}")
    ok = True
    with tempfile.TemporaryDirectory() as workdir:
        floor = os.path.join(workdir, "floor")
        subprocess.run(["cc", "-O2", "-o", floor, os.path.join(HERE, "floor.c")], check=True)
        certs = os.path.join(workdir, "certs")
        subprocess.run(["bash", os.path.join(HERE, "..", "tests", "peers", "make_certs.sh"),
                        certs], check=True)
        bauds = [int(b) for b in args.bauds.split(",") if b]
        if bauds:
            ok = paced(program, bauds, args.size, args.runs, workdir) and ok
        if args.runs > 0:
            ok = cpu_alone(program, floor, args.size, args.runs, workdir, certs, args.ws) and ok
        if args.callgrind:
            instructions(program, floor, workdir, certs)
        if args.strace_seconds > 0:
            ok = syscalls(program, floor, args.strace_seconds, args.runs, workdir, certs) and ok
        if args.doors > 0:
            ok = many(program, args.doors, args.size, workdir) and ok
        if args.big_mb > 0:
            ok = unpaced(program, args.big_mb, args.runs, workdir) and ok
        if args.presses > 0:
            ok = space_bar(program, args.presses, workdir) and ok
    print("all targets met" if ok else "some targets MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
