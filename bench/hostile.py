#!/usr/bin/env python3
"""Runs the built door against hostile and unlucky callers over an inherited
loopback socket left at its default buffer sizes, as a Linux BBS leaves it,
and prints:

  stall: callers who stop reading: seconds from the door's start to its end
  (the write limit is 30 s after the last byte the caller's side took), for
  a large art at baud 0 with every buffer at its default; for 200 KB at the
  paced baud to a caller whose receive buffer is 4 KiB (its system takes
  nothing more once that is full); and for the large art over a dialled
  link whose peer stops reading (the close must not wait again): -S tcp:,
  and a ws:// and a wss:// server that stop after the handshake (wss needs
  the build's throwaway certificates, tls-certs beside PROGRAM); and for a
  socket whose send queue is already full when the door gets it (a caller
  who took nothing of what the BBS sent before);

  steady: a caller who reads steadily at 90% of the paced rate, over a Unix
  stream socket pair and over loopback TCP: whether the art plays to the
  prompt (the caller takes bytes all along, so the write limit never ends
  the run) and how long the run took;

  flood: art at a paced baud while the caller sends IAC NOP, or IAC DO ECHO
  (each of which the door answers), without pause, 64 KB at a time: the
  art's first to last byte against its ideal duration and the door's CPU
  seconds over its whole run, beside the same run without the flood. A door
  that the flood holds is let go (the flood stops) after three times the
  ideal and 10 s, and the art it showed by then is printed. With --strace,
  each flood runs once more under strace -c -f for the door's sendto and
  recvfrom counts over its run (its CPU is then not the door's alone).

Usage: bench/hostile.py PROGRAM [--stall-mb 50] [--flood-bytes 6000]
                               [--baud 9600] [--runs 1] [--skip-stall] [--strace]
                               [--certs DIR] [--match TEXT]

--match runs only the stall and steady cases whose label holds TEXT, and no flood.
"""
import argparse
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

from playback import accept_door, pair, strace_counts  # as the playback bench has them

NEGOTIATION = 15
PROMPT_END = b"Hit any key\r\n"
# What a flooding caller sends, 64 KB at a time.
FLOODS = {
    "IAC NOP flood    ": b"\xff\xf1" * (32 << 10),
    "IAC DO ECHO flood": b"\xff\xfd\x01" * 21845,
}
# A stalled run still going after this long is ended and reported as such.
STALL_CAP = 150
# The bytes of the door's answers (IAC WILL ECHO), which the caller skips.
ANSWER_BYTES = b"\xff\xfb\x01"



def door_end(proc, began, caller, art):
    """The seconds from `began` until the door exited (None: still running at
    STALL_CAP, then killed) and its last line on standard error; the caller's
    socket and the art go."""
    try:
        proc.wait(timeout=STALL_CAP)
        took = time.monotonic() - began
    except subprocess.TimeoutExpired:  # a door that never gives up on the caller
        proc.kill()
        proc.wait()
        took = None
    err = proc.stderr.read().decode(errors="replace").strip().splitlines()
    caller.close()
    os.remove(art)
    return took, err[-1] if err else ""

def start(program, art, baud, bbs, wrapper=()):
    return subprocess.Popen([*wrapper, program, "-H", str(bbs.fileno()), art, str(baud)],
                            pass_fds=[bbs.fileno()], stderr=subprocess.PIPE,
                            cwd=os.path.dirname(art))


def cpu_of(proc):
    """Waits for proc; its user plus system CPU seconds."""
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    return usage.ru_utime + usage.ru_stime


def fill_send_queue(sock):
    """Sends on sock until its send queue takes no more: what a BBS leaves
    behind when its caller stopped reading. The bytes queued."""
    sock.setblocking(False)
    queued = 0
    block = b"q" * 65536
    try:
        while True:
            queued += sock.send(block)
    except BlockingIOError:
        pass
    sock.setblocking(True)
    return queued


def stall(program, workdir, size, baud, caller_rcvbuf=0, dialled=None, certs="", full=False):
    """A caller who reads the negotiation and nothing more (with full, the
    socket's send queue is full when the door gets it, and the caller reads
    nothing at all): (seconds from the door's start to its end, its last line
    on standard error). dialled is None (an inherited socket), "tcp", "ws"
    or "wss"."""
    art = os.path.join(workdir, "BIG.ANS")
    with open(art, "wb") as f:
        f.write(b"Z" * size)
    began = time.monotonic()
    if dialled:
        lst = socket.socket()
        if caller_rcvbuf:
            lst.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, caller_rcvbuf)
        lst.bind(("127.0.0.1", 0))
        lst.listen(1)
        port = lst.getsockname()[1]
        where = (["-S", f"tcp:127.0.0.1:{port}", "--ws", " "] if dialled == "tcp"
                 else ["--ws", f"{dialled}://localhost:{port}/door"])
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(certs, "ca.pem"))
        proc = subprocess.Popen([program, *where, art, str(baud)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, cwd=workdir, env=env)
        if dialled == "tcp":
            caller, _ = lst.accept()
            lst.close()
        else:
            caller, _ = accept_door(lst, dialled, certs)
    else:
        bbs, caller = pair(caller_rcvbuf)
        if full:
            fill_send_queue(bbs)
            began = time.monotonic()
        proc = start(program, art, baud, bbs)
        bbs.close()
    got = b"" if not full else b"x" * NEGOTIATION
    while len(got) < NEGOTIATION:  # over WebSocket, a frame head and most of the negotiation
        got += caller.recv(NEGOTIATION - len(got))
    return door_end(proc, began, caller, art)


def steady(program, workdir, size, baud, family, share=0.9):
    """A caller who reads at share of the paced rate from the start, over a
    Unix stream socket pair (family "unix") or loopback TCP ("tcp"), and
    presses a key at the prompt: (seconds from the door's start to its end,
    whether the prompt came, the door's last line on standard error)."""
    art = os.path.join(workdir, "STEADY.ANS")
    with open(art, "wb") as f:
        f.write(bytes((i % 94) + 32 for i in range(size)))
    if family == "unix":
        bbs, caller = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        os.set_inheritable(bbs.fileno(), True)
    else:
        bbs, caller = pair()
    began = time.monotonic()
    proc = start(program, art, baud, bbs)
    bbs.close()
    rate = max(baud // 10, 1) * share
    caller.setblocking(False)
    got = b""
    prompt = False
    while True:
        allowed = int((time.monotonic() - began) * rate) - len(got)
        if allowed > 0:
            try:
                data = caller.recv(min(allowed, 65536))
            except BlockingIOError:
                data = None
            except OSError:
                break
            if data == b"":
                break
            if data:
                got += data
                if PROMPT_END in got[-64:]:
                    prompt = True
                    caller.sendall(b"k")
                    break
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    caller.setblocking(True)
    took, last = door_end(proc, began, caller, art)
    return took, prompt, last


def played(program, workdir, size, baud, flood, wrapper=()):
    """One paced run with the flood's bytes (or none): (first to last art
    byte, ideal, door CPU seconds)."""
    art = os.path.join(workdir, "ART.ANS")
    with open(art, "wb") as f:
        f.write(bytes((i % 94) + 32 for i in range(size)))
    bbs, caller = pair()
    began = time.monotonic()
    proc = start(program, art, baud, bbs, wrapper)
    bbs.close()
    stop = threading.Event()

    def flooder():
        block = flood
        try:
            while not stop.is_set():
                caller.sendall(block)
        except OSError:
            pass

    got = b""
    first = last = None
    sel = selectors.DefaultSelector()
    sel.register(caller, selectors.EVENT_READ)
    thread = None
    chunk = max(max(baud // 10, 1) // 60, 1)
    cps = max(baud // 10, 1)
    ideal = ((size + chunk - 1) // chunk - 1) * chunk / cps
    # A door that the flood holds is let go after this long, and the art it
    # showed by then is reported.
    give_up = time.monotonic() + 3 * ideal + 10
    shown_at_limit = None
    while PROMPT_END not in got:
        if not sel.select(1):
            if time.monotonic() > give_up and not stop.is_set():
                shown_at_limit = len(got) - NEGOTIATION
                stop.set()
            continue
        data = caller.recv(65536)
        if not data:
            break
        now = time.monotonic()
        if thread:
            # The door's answers, cut anywhere by the reads: the art is
            # printable and the prompt holds none of their bytes.
            data = data.translate(None, ANSWER_BYTES)
        before = len(got)
        got += data
        if first is None and len(got) > NEGOTIATION:
            first = now
            if flood:
                thread = threading.Thread(target=flooder, daemon=True)
                thread.start()
        if before < NEGOTIATION + size <= len(got):
            last = now
    stop.set()
    caller.sendall(b"k")
    cpu = cpu_of(proc)
    cpu = f"{cpu:.2f} s in {time.monotonic() - began:.1f} s"
    caller.close()
    if thread:
        thread.join()
    if shown_at_limit is not None:
        return (f"held: {shown_at_limit} of {size} bytes in {give_up - first:.1f} s",
                ideal, cpu)
    return f"{last - first:.2f} s", ideal, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--stall-mb", type=int, default=50)
    ap.add_argument("--flood-bytes", type=int, default=6000)
    ap.add_argument("--baud", type=int, default=9600)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--skip-stall", action="store_true")
    ap.add_argument("--strace", action="store_true")
    ap.add_argument("--match", help="only the stall and steady cases whose label holds this, "
                    "and no flood")
    ap.add_argument("--certs", help="throwaway CA and server certificates for the wss case "
                    "(default: tls-certs beside PROGRAM)")
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    certs = args.certs or os.path.join(os.path.dirname(program), "tls-certs")
    with tempfile.TemporaryDirectory() as workdir:
        for _ in range(args.runs):
            if not args.skip_stall:
                big = args.stall_mb << 20
                cases = [
                    (f"{args.stall_mb} MB at baud 0", big, 0, 0, None),
                    (f"200 KB at {args.baud} baud, send queue full at hand-over, caller's "
                     "receive buffer 4 KiB", 200_000, args.baud, 4096, "full"),
                    (f"200 KB at {args.baud} baud, caller's receive buffer 4 KiB",
                     200_000, args.baud, 4096, None),
                    *((f"{args.stall_mb} MB at baud 0 over a dialled {how} link", big, 0, 0, kind)
                      for how, kind in [("-S tcp:", "tcp"), ("ws://", "ws"), ("wss://", "wss")]),
                ]
                for label, size, baud, rcvbuf, dialled in cases:
                    if args.match and args.match not in label:
                        continue
                    if dialled == "wss" and not os.path.exists(os.path.join(certs, "ca.pem")):
                        print(f"stall: {label}: not run (no certificates in {certs})")
                        continue
                    full = dialled == "full"
                    took, why = stall(program, workdir, size, baud, rcvbuf,
                                      None if full else dialled, certs, full)
                    ended = (f"still running after {STALL_CAP} s, ended by the bench"
                             if took is None else f"ended after {took:.1f} s ({why})")
                    print(f"stall: {label}, caller stops reading: {ended}")
                # 40 s of art at the paced rate; at 90% the caller takes 44 s.
                size = max(args.baud // 10, 1) * 40
                for family in ["unix", "tcp"]:
                    label = f"{size} bytes at {args.baud} baud over a {family} pair"
                    if args.match and args.match not in label:
                        continue
                    took, prompt, why = steady(program, workdir, size, args.baud, family)
                    ended = ("still running after the bench's limit" if took is None else
                             f"{'played to the prompt' if prompt else 'cut off'}, "
                             f"run ended after {took:.1f} s ({why})")
                    print(f"steady: {label}, caller reads at 90% of the rate: {ended}")
            if args.match:
                continue
            for label, flood in [("no flood         ", b""), *FLOODS.items()]:
                dur, ideal, cpu = played(program, workdir, args.flood_bytes, args.baud, flood)
                print(f"{label}: {args.flood_bytes} bytes at {args.baud} baud: {dur} "
                      f"(ideal {ideal:.2f} s), door CPU {cpu}")
                if args.strace and flood:
                    out = os.path.join(workdir, "strace.txt")
                    played(program, workdir, args.flood_bytes, args.baud, flood,
                           ("strace", "-c", "-f", "-o", out))
                    counts, _ = strace_counts(out)
                    print(f"{label}: under strace: sendto {counts.get('sendto', 0)}, "
                          f"recvfrom {counts.get('recvfrom', 0)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
