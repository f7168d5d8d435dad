#!/usr/bin/env python3
"""Plays art through the built door over an inherited loopback socket and
measures the pacing, the largest gap between chunks and the CPU it costs; then
compares unpaced output of a large file with cat pushing it into a socket.

Usage: bench/playback.py PROGRAM [--size BYTES] [--bauds 300,2400,9600,38400] [--big-mb 50]
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

NEGOTIATION = 15
PROMPT_END = b"Hit any key\r\n"
FAREWELL_END = b"Returning to the BBS...\r\n"


def pair():
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    caller = socket.create_connection(lst.getsockname())
    bbs, _ = lst.accept()
    lst.close()
    os.set_inheritable(bbs.fileno(), True)
    return bbs, caller


def pacing(baud):
    cps = max(baud // 10, 1)
    chunk = max(cps // 60, 1)
    return chunk, chunk * 1_000_000_000 // cps


def run_door(program, art, baud, workdir):
    """Returns (arrival times and sizes of art reads, rusage, wall seconds)."""
    bbs, caller = pair()
    start = time.monotonic()
    proc = subprocess.Popen([program, "-H", str(bbs.fileno()), art, str(baud)],
                            cwd=workdir, pass_fds=[bbs.fileno()],
                            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bbs.close()
    art_len = os.path.getsize(art)
    received = 0
    arrivals = []
    tail = b""
    while True:
        data = caller.recv(1 << 20)
        now = time.monotonic()
        if not data:
            break
        before = received
        received += len(data)
        art_lo, art_hi = max(before, NEGOTIATION), min(received, NEGOTIATION + art_len)
        if art_hi > art_lo:
            arrivals.append((now, art_hi - art_lo))
        tail = (tail + data)[-64:]
        if PROMPT_END in tail:
            caller.sendall(b"k")
            tail = b""
        if FAREWELL_END in tail:
            break
    _, status, usage = os.wait4(proc.pid, 0)
    caller.close()
    return arrivals, usage, time.monotonic() - start


def paced(program, baud, size, workdir):
    art = os.path.join(workdir, f"art-{baud}.ans")
    with open(art, "wb") as f:
        f.write(bytes((i % 94) + 32 for i in range(size)))
    arrivals, usage, _ = run_door(program, art, baud, workdir)
    chunk, interval = pacing(baud)
    chunks = -(-size // chunk)
    ideal = (chunks - 1) * interval / 1e9
    measured = arrivals[-1][0] - arrivals[0][0]
    gaps = [b[0] - a[0] for a, b in zip(arrivals, arrivals[1:])]
    cpu = usage.ru_utime + usage.ru_stime
    ratio = measured / ideal if ideal > 0 else float("nan")
    print(f"{baud:>6} baud  {size} bytes in {chunks} chunks of {chunk}: "
          f"measured/ideal {ratio:.4f} ({measured:.3f} s / {ideal:.3f} s), "
          f"largest gap {max(gaps) * 1000:.1f} ms (interval {interval / 1e6:.1f} ms), "
          f"CPU {100 * cpu / measured:.2f}% of one core")
    return ratio, cpu / measured


def unpaced(program, megabytes, workdir):
    big = os.path.join(workdir, "big.ans")
    block = bytes(i % 255 for i in range(1 << 20))  # no 0xFF: nothing to escape
    with open(big, "wb") as f:
        for _ in range(megabytes):
            f.write(block)
    size = megabytes << 20

    t0 = time.monotonic()
    arrivals, _, _ = run_door(program, big, 0, workdir)
    door = time.monotonic() - t0
    assert sum(n for _, n in arrivals) == size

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
    proc.wait()
    cat = time.monotonic() - t0
    caller.close()
    print(f"     0 baud  {megabytes} MB: door {door:.3f} s, cat {cat:.3f} s, ratio {door / cat:.2f}")
    return door / cat


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--bauds", default="300,2400,9600,38400")
    ap.add_argument("--big-mb", type=int, default=50)
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    with tempfile.TemporaryDirectory() as workdir:
        results = {}
        for baud in [int(b) for b in args.bauds.split(",") if b]:
            results[baud] = paced(program, baud, args.size, workdir)
        ratio0 = unpaced(program, args.big_mb, workdir) if args.big_mb > 0 else None
    ok = all(abs(r - 1) <= 0.01 for r, _ in results.values())
    ok = ok and (9600 not in results or results[9600][1] < 0.02)
    ok = ok and (ratio0 is None or ratio0 < 1.5)
    print("targets met" if ok else "targets NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
