#!/usr/bin/python3
"""Web callers beside telnet callers, through one web/gateway.py with the
built door and its telnet front (--telnet).

CPU: N callers of one kind at a time (web: a browser's WebSocket; telnet: a
silent telnet client), each reading all the output, at one baud rate; the
CPU time of the gateway and of the doors over a window of steady playback,
as a share of one core per caller. Both kinds play in the same gateway, one
window after the other.

Scale: W web callers and T telnet callers at once (each from a loopback
address of its own, a pair of them, one of each kind, every 4 ms), the art
played to its prompt: every art byte checked,
and for each kind the time from connecting to the first art byte and from
the first art byte to the prompt, median and longest.

Usage: bench/gateway.py PROGRAM [--seconds 20] [--cases 9600x50,38400x8]
                                 [--scale 9600x500x500] [--no-scale]
"""

import argparse
import asyncio
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TICKS = os.sysconf("SC_CLK_TCK")
WARM_UP = 3  # s after the last caller connected, before the window
LIMIT = 300  # s any scale caller may take in all (past it, its art counts as not exact)
PROMPT = b"Hit any key"
# s between two callers' connections in the scale case, for each kind: 500 at once would
# overflow the listeners' queues (64 and 128), whose dropped handshakes leave callers waiting
SPREAD = 0.004
ISSUE = {"web": 0.05}  # goal: the gateway's % of a core per web caller


def cpu_seconds(pid):
    """User and system time of a process, in seconds (0 once it has gone)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICKS


def doors(gateway_pid):
    """The gateway's door processes, by kind: web (--ws-upgraded) or telnet."""
    found = {"web": [], "telnet": []}
    for entry in Path("/proc").iterdir():
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            if int(fields[1]) != gateway_pid:
                continue
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except (OSError, ValueError, IndexError):
            continue
        found["web" if b"--ws-upgraded" in argv else "telnet"].append(int(entry.name))
    return found


def address(kind, n):
    """A loopback address of its own for caller n of a kind."""
    return f"127.{1 if kind == 'web' else 2}.{n // 250}.{n % 250 + 2}"


class Caller:
    """One caller's connection and what it read: (time, bytes so far) at
    each arrival."""

    def __init__(self, kind, n):
        self.kind, self.n = kind, n
        self.output, self.arrivals, self.connected = bytearray(), [], 0.0

    async def call(self, port, origin, stop, until_prompt=False, delay=0.0):
        loop = asyncio.get_running_loop()
        await asyncio.sleep(delay)
        sock = socket.socket()
        sock.bind((address(self.kind, self.n), 0))
        sock.setblocking(False)
        self.connected = time.monotonic()
        await loop.sock_connect(sock, ("127.0.0.1", port))
        try:
            if self.kind == "web":
                await loop.sock_sendall(sock, (
                    f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    f"Sec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n").encode())
            frames = WebFrames() if self.kind == "web" else None
            while not stop.done():
                reading = asyncio.ensure_future(loop.sock_recv(sock, 65536))
                await asyncio.wait({reading, stop}, return_when=asyncio.FIRST_COMPLETED)
                if not reading.done():
                    reading.cancel()
                    break
                data = reading.result()
                if not data:
                    break
                payload = frames.take(data) if frames else data
                if payload:
                    self.output += payload
                    self.arrivals.append((time.monotonic(), len(self.output)))
                if until_prompt and PROMPT in self.output[-len(PROMPT) - len(payload):]:
                    break
        finally:
            sock.close()

    def when(self, index):
        """When the byte at index arrived."""
        return next(t for t, n in self.arrivals if n > index)


class WebFrames:
    """The door's frames, after the 101 and the gateway's text messages:
    binary payloads only."""

    def __init__(self):
        self.data, self.head_done = b"", False

    def take(self, chunk):
        self.data += chunk
        if not self.head_done:
            if b"\r\n\r\n" not in self.data:
                return b""
            self.data = self.data.split(b"\r\n\r\n", 1)[1]
            self.head_done = True
        out = bytearray()
        while len(self.data) >= 2:
            n, at = self.data[1] & 0x7F, 2
            if n >= 126:
                at = 4 if n == 126 else 10
                if len(self.data) < at:
                    break
                n = int.from_bytes(self.data[2:at], "big")
            if len(self.data) < at + n:
                break
            if self.data[0] & 0x0F in (0, 2):
                out += self.data[at:at + n]
            self.data = self.data[at + n:]
        return bytes(out)


def start_gateway(program, art, baud, max_runs, idle=600):
    gw = subprocess.Popen(
        [sys.executable, str(ROOT / "web" / "gateway.py"), "--port", "0", "--kromlet", program,
         "--telnet", "127.0.0.1:0", "--max-runs", str(max_runs), "--idle", str(idle),
         str(art), str(baud)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    ports = {}
    for line in gw.stdout:
        m = re.search(r"telnet front door on \S+:(\d+) ", line)
        if m:
            ports["telnet"] = int(m.group(1))
        m = re.search(r"on http://127\.0\.0\.1:(\d+)/", line)
        if m:
            ports["web"] = int(m.group(1))
            break
    threading.Thread(target=gw.stdout.read, daemon=True).start()  # never a full pipe
    if len(ports) != 2:
        gw.kill()
        sys.exit("the gateway did not start")
    return gw, ports


def stop_gateway(gw):
    gw.terminate()
    try:
        gw.wait(60)
    except subprocess.TimeoutExpired:
        gw.kill()
        gw.wait()


def make_art(baud, seconds):
    """Art that plays for `seconds` at `baud`: no 0xFF, so that both kinds
    carry it byte for byte."""
    art = Path(tempfile.mkdtemp(prefix="kromlet-bench-gw-")) / "art.ans"
    line = b"\x1b[1;36m" + b"kromlet " * 9 + b"\r\n"
    art.write_bytes(line * max(1, baud // 10 * seconds // len(line)))
    return art


async def cpu_window(ports, kind, callers, seconds, gateway_pid):
    origin = f"http://127.0.0.1:{ports['web']}"
    stop = asyncio.get_running_loop().create_future()
    tasks = [asyncio.ensure_future(Caller(kind, n).call(ports[kind], origin, stop))
             for n in range(callers)]
    while len(doors(gateway_pid)[kind]) < callers:
        await asyncio.sleep(0.2)
    await asyncio.sleep(WARM_UP)
    pids = doors(gateway_pid)[kind]
    start = time.monotonic()
    gw0, doors0 = cpu_seconds(gateway_pid), sum(cpu_seconds(d) for d in pids)
    await asyncio.sleep(seconds)
    gw1, doors1 = cpu_seconds(gateway_pid), sum(cpu_seconds(d) for d in pids)
    wall = time.monotonic() - start
    stop.set_result(None)
    await asyncio.gather(*tasks, return_exceptions=True)
    while doors(gateway_pid)[kind]:
        await asyncio.sleep(0.2)
    return (gw1 - gw0) / wall / callers, (doors1 - doors0) / wall / callers


def cpu_case(program, baud, callers, seconds):
    art = make_art(baud, seconds + WARM_UP + 60)
    gw, ports = start_gateway(program, art, baud, 2 * callers)  # no wait for freed places
    try:
        return {kind: asyncio.run(cpu_window(ports, kind, callers, seconds, gw.pid))
                for kind in ("web", "telnet")}
    finally:
        stop_gateway(gw)
        art.unlink()
        art.parent.rmdir()


async def scale_run(ports, web, telnet):
    origin = f"http://127.0.0.1:{ports['web']}"
    callers = [Caller("web", n) for n in range(web)] + [Caller("telnet", n) for n in range(telnet)]
    never = asyncio.get_running_loop().create_future()  # they end at the prompt
    await asyncio.gather(
        *(asyncio.wait_for(c.call(ports[c.kind], origin, never, until_prompt=True,
                                  delay=c.n * SPREAD), LIMIT + c.n * SPREAD)
          for c in callers), return_exceptions=True)
    return callers


def scale_case(program, baud, web, telnet, seconds=10):
    art_file = make_art(baud, seconds)
    art = art_file.read_bytes()
    gw, ports = start_gateway(program, art_file, baud, web + telnet)
    load = os.getloadavg()[0]
    try:
        callers = asyncio.run(scale_run(ports, web, telnet))
    finally:
        stop_gateway(gw)
        art_file.unlink()
        art_file.parent.rmdir()
    figures = {}
    for kind in ("web", "telnet"):
        first, play, bad = [], [], 0
        for c in (c for c in callers if c.kind == kind):
            at = bytes(c.output).find(art)
            prompt = bytes(c.output).find(PROMPT, max(at, 0) + len(art))
            if at < 0 or prompt < 0:
                bad += 1
                continue
            start = c.when(at)
            first.append(start - c.connected)
            play.append(c.when(prompt + len(PROMPT) - 1) - start)
        figures[kind] = first, play, bad
    return figures, load


def spread(values):
    return (f"{statistics.median(values):6.2f} / {max(values):6.2f} s" if values
            else "      -")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("program")
    p.add_argument("--seconds", type=int, default=20)
    p.add_argument("--cases", default="9600x50,38400x8", help="BAUDxCALLERS,...")
    p.add_argument("--scale", default="9600x500x500", help="BAUDxWEBxTELNET")
    p.add_argument("--no-scale", action="store_true")
    args = p.parse_args()
    print("CPU per caller (% of one core): the gateway and the door, web callers and telnet "
          f"callers; load average {os.getloadavg()[0]:.1f} at the start")
    print(f"{'baud':>6} {'callers':>8}  {'kind':<7} {'gateway':>8} {'door':>7} {'in all':>7}")
    for case in args.cases.split(","):
        baud, callers = (int(x) for x in case.split("x"))
        result = cpu_case(args.program, baud, callers, args.seconds)
        for kind, (gateway, door) in result.items():
            print(f"{baud:>6} {callers:>8}  {kind:<7} {gateway * 100:>7.3f}% {door * 100:>6.3f}% "
                  f"{(gateway + door) * 100:>6.3f}%")
        web, telnet = (sum(result[k]) for k in ("web", "telnet"))
        print(f"{'':>17}web over telnet in all: {web / telnet:.2f} (goal <= 1.2); gateway per "
              f"web caller goal <= {ISSUE['web']}%")
    if args.no_scale:
        return
    baud, web, telnet = (int(x) for x in args.scale.split("x"))
    figures, load = scale_case(args.program, baud, web, telnet)
    print(f"\nscale: {web} web and {telnet} telnet callers at once at {baud} baud, 10 s of art "
          f"each (load average {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end)")
    print(f"{'kind':<7} {'exact':>9} {'connect to first byte':>24} {'first byte to prompt':>22}"
          "   (median / longest)")
    for kind, (first, play, bad) in figures.items():
        n = web if kind == "web" else telnet
        print(f"{kind:<7} {n - bad:>4}/{n:<4} {spread(first):>24} {spread(play):>22}")
    (wf, wp, _), (tf, tp, _) = figures["web"], figures["telnet"]
    if wf and tf:
        print("web over telnet (median, longest): connect to first byte "
              f"{statistics.median(wf) / statistics.median(tf):.2f}, {max(wf) / max(tf):.2f}; "
              f"first byte to prompt {statistics.median(wp) / statistics.median(tp):.2f}, "
              f"{max(wp) / max(tp):.2f} (goal <= 1.05)")


if __name__ == "__main__":
    main()
