#!/usr/bin/python3
"""A short soak of the web gateway: callers at the run limit for a while,
each coming back as soon as its run ends, comparing every byte the door sent
with the art. Prints the runs, those lost (refused, cut short, not closed by
the door after the key) or corrupt, the gateway's memory and open descriptors at the start,
middle and end, and the processes and directories left once it has stopped.

    /usr/bin/python3 web/soak.py [--seconds 60] [--callers 8] [--baud 0]

Needs build/native/kromlet (KROMLET_PROGRAM names another build). Exits 1
when a run was lost or corrupt, when the gateway holds more descriptors once
its runs are over than before them, or anything was left behind.
"""

import argparse
import asyncio
import ipaddress
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

from gateway import strip_sauce

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from websockets.exceptions import ConnectionClosed
    from websockets.legacy.client import connect

HERE = Path(__file__).resolve().parent
KROMLET = Path(os.environ.get("KROMLET_PROGRAM", HERE.parent / "build" / "native" / "kromlet"))
ART = HERE / "testdata" / "cp437_table.ans"
NEGOTIATION = 15  # bytes of telnet options before the art
PROMPT = b"Hit any key\r\n"
LIMIT = 60  # s any one step of a run may take
SETTLE = 10  # s for the last runs' clean-up


def sample(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))
    return rss / 1024, len(os.listdir(f"/proc/{pid}/fd"))


def doors_in(runs):
    """Door processes whose working directory lies in runs."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and os.readlink(entry / "cwd").startswith(str(runs)):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def dial(port, n):
    """A connection to the gateway from the nth loopback address after
    127.0.0.1 (127.0.0.2, ..., 127.0.1.0, ...: all of 127/8): the gateway
    bounds what one address holds and how many doors it starts a minute, and
    these are callers apart."""
    s = socket.socket()
    s.bind((str(ipaddress.IPv4Address("127.0.0.2") + n % 0xFFFFFD), 0))
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


async def caller(port, origin, art, until, counts):
    url = f"ws://127.0.0.1:{port}/ws"
    while time.monotonic() < until:
        counts["runs"] += 1
        try:
            # Each run from the next address: one address starts only so many doors a minute.
            async with connect(url, sock=dial(port, counts["runs"]), origin=origin,
                               subprotocols=["binary"],
                               open_timeout=LIMIT, close_timeout=LIMIT) as ws:
                output, keyed = b"", False
                try:
                    while True:
                        message = await asyncio.wait_for(ws.recv(), LIMIT)
                        if isinstance(message, str):
                            continue  # the gateway's hello
                        output += message
                        if not keyed and PROMPT in output[NEGOTIATION + len(art):]:
                            await ws.send(b"\r")
                            keyed = True
                except ConnectionClosed:
                    pass  # the door's close, after the key
            if ws.close_code == 1013:
                counts["refused"] += 1
            elif output[NEGOTIATION:NEGOTIATION + len(art)] != art:
                counts["corrupt"] += 1
            elif ws.close_code != 1000 or not keyed:
                counts["lost"] += 1
        except ConnectionClosed as e:
            counts["refused" if e.code == 1013 else "lost"] += 1
        except (OSError, asyncio.TimeoutError):
            counts["lost"] += 1


async def soak(port, args, art, gateway_pid, figures):
    until = time.monotonic() + args.seconds
    counts = {"runs": 0, "lost": 0, "corrupt": 0, "refused": 0}
    origin = f"http://127.0.0.1:{port}"
    callers = asyncio.gather(*(caller(port, origin, art, until, counts)
                               for _ in range(args.callers)))
    await asyncio.sleep(args.seconds / 2)
    figures.append(("middle", *sample(gateway_pid)))
    await callers
    return counts


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--callers", type=int, default=8)
    p.add_argument("--baud", type=int, default=0)
    args = p.parse_args()
    art = strip_sauce(ART.read_bytes())
    runs = Path(tempfile.mkdtemp(prefix="kromlet-soak-"))
    gw = subprocess.Popen(
        [sys.executable, str(HERE / "gateway.py"), "--port", "0", "--runs", str(runs),
         "--kromlet", str(KROMLET), "--max-runs", str(args.callers), str(ART), str(args.baud)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        line = gw.stdout.readline()
        port = int(re.search(r"on http://127\.0\.0\.1:(\d+)/", line).group(1))
        # Its log is read all along, so that it never waits on a full pipe.
        log = []
        threading.Thread(target=lambda: log.extend(gw.stdout), daemon=True).start()
        figures = [("start", *sample(gw.pid))]
        counts = asyncio.run(soak(port, args, art, gw.pid, figures))
        end = time.monotonic() + SETTLE
        while sample(gw.pid)[1] > figures[0][2] and time.monotonic() < end:
            time.sleep(0.1)  # the last runs' clean-up
        figures.append(("end", *sample(gw.pid)))
    finally:
        gw.send_signal(signal.SIGTERM)
        gw.wait(LIMIT)
    left_procs, left_dirs = doors_in(runs), list(runs.iterdir())
    shutil.rmtree(runs, ignore_errors=True)
    print(f"soak: {args.seconds} s, {args.callers} callers at baud {args.baud}, "
          f"{len(art)} bytes of art each")
    print(f"  runs {counts['runs']}, lost {counts['lost']}, corrupt {counts['corrupt']}, "
          f"refused (1013) {counts['refused']}")
    for when, rss, fds in figures:
        print(f"  gateway at the {when}: RSS {rss:.1f} MB, {fds} open descriptors")
    print(f"  left once it stopped: {len(left_procs)} door processes, "
          f"{len(left_dirs)} run directories; gateway exit code {gw.returncode}")
    kept = figures[-1][2] - figures[0][2]
    if kept > 0:
        print(f"  the gateway kept {kept} descriptors more than before its runs")
    bad = (counts["lost"] + counts["corrupt"] + counts["refused"] + len(left_procs)
           + len(left_dirs) + max(0, kept))
    sys.exit(1 if bad or gw.returncode != 0 or counts["runs"] == 0 else 0)


if __name__ == "__main__":
    main()
