#!/usr/bin/python3
"""The web gateway's CPU per web caller, beside the door's own: web/gateway.py
with the built door, N callers (WebSocket clients that read all output) at
one baud rate, the CPU time of the gateway and of its doors over a window
of steady playback, as a share of one core per caller.

Usage: bench/gateway.py PROGRAM [--seconds 20] [--cases 9600x50,38400x8]
"""

import argparse
import asyncio
import re
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from websockets.legacy.client import connect

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "web"))
from gateway_live_test import doors_of  # noqa: E402
from soak import dial  # noqa: E402
TICKS = __import__("os").sysconf("SC_CLK_TCK")
WARM_UP = 3  # s after the last caller connected, before the window
ISSUE = {(9600, 50): 0.84, (38400, 8): 1.5}  # % of a core per caller, before


def cpu_seconds(pid):
    """User and system time of a process, in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


async def caller(port, n, origin, stop):
    async with connect(f"ws://127.0.0.1:{port}/ws", sock=dial(port, n), origin=origin,
                       subprotocols=["binary"], open_timeout=60) as ws:
        async def read_all():
            while True:
                await ws.recv()

        reading = asyncio.ensure_future(read_all())
        await asyncio.wait({reading, stop}, return_when=asyncio.FIRST_COMPLETED)
        reading.cancel()


async def measure(port, callers, seconds, gateway_pid):
    origin = f"http://127.0.0.1:{port}"
    stop = asyncio.get_running_loop().create_future()
    tasks = [asyncio.ensure_future(caller(port, n, origin, stop)) for n in range(callers)]
    while len(doors_of(gateway_pid)) < callers:
        await asyncio.sleep(0.2)
    await asyncio.sleep(WARM_UP)
    doors = doors_of(gateway_pid)
    start = time.monotonic()
    gw0, doors0 = cpu_seconds(gateway_pid), sum(cpu_seconds(d) for d in doors)
    await asyncio.sleep(seconds)
    gw1, doors1 = cpu_seconds(gateway_pid), sum(cpu_seconds(d) for d in doors)
    wall = time.monotonic() - start
    stop.set_result(None)
    await asyncio.gather(*tasks, return_exceptions=True)
    return (gw1 - gw0) / wall / callers, (doors1 - doors0) / wall / callers


def run_case(program, baud, callers, seconds):
    art = Path(tempfile.mkdtemp(prefix="kromlet-bench-gw-")) / "art.ans"
    line = b"\x1b[1;36m" + b"kromlet " * 9 + b"\r\n"  # output all along the window
    art.write_bytes(line * (baud // 10 * (seconds + WARM_UP + 60) // len(line) + 1))
    gw = subprocess.Popen(
        [sys.executable, str(ROOT / "web" / "gateway.py"), "--port", "0", "--kromlet", program,
         "--max-runs", str(callers), str(art), str(baud)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        port = int(re.search(r"on http://127\.0\.0\.1:(\d+)/", gw.stdout.readline()).group(1))
        __import__("threading").Thread(target=gw.stdout.read, daemon=True).start()
        return asyncio.run(measure(port, callers, seconds, gw.pid))
    finally:
        gw.terminate()
        gw.wait(60)
        art.unlink()
        art.parent.rmdir()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("program")
    p.add_argument("--seconds", type=int, default=20)
    p.add_argument("--cases", default="9600x50,38400x8", help="BAUDxCALLERS,...")
    args = p.parse_args()
    print("web gateway: CPU per web caller (% of one core), gateway and door")
    print(f"{'baud':>6} {'callers':>8} {'gateway':>9} {'door':>7}   gateway before the "
          "socket pairs")
    for case in args.cases.split(","):
        baud, callers = (int(x) for x in case.split("x"))
        gateway, door = run_case(args.program, baud, callers, args.seconds)
        before = ISSUE.get((baud, callers))
        print(f"{baud:>6} {callers:>8} {gateway * 100:>8.2f}% {door * 100:>6.2f}%   "
              + (f"{before:.2f}%" if before else "-"))


if __name__ == "__main__":
    main()
