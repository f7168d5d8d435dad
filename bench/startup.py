#!/usr/bin/env python3
"""The CPU a door's start costs: every caller starts a door, so this is paid per
call. Measures, interleaved in the same rounds, the CPU (user + system, from
wait4) of

  a minimal C program (bench/minimal.c, built here: it returns at once), the
  anchor;
  the door's whole session on a one-byte art at baud 0 over an inherited
  loopback socket, as a Linux BBS runs it: DOOR32.SYS in the working
  directory, the negotiation, the art, the prompt, a key, the farewell and the
  session log;
  `kromlet --help`;

and the same two for another build of the door given with --before (the one
before a change). A round runs each program once, in turn, the order reversed
every other round, after one round that is not counted; the figures are the
medians of the rounds. Every program is started with posix_spawn, so no time
of this script's is counted as the child's.

Usage: bench/startup.py PROGRAM [--runs 30] [--before OTHER_PROGRAM]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile

from playback import machine

PROMPT_END = b"Hit any key\r\n"
FAREWELL_END = b"Returning to the BBS...\r\n"
GUARD = 30  # s: a door that hangs fails the bench instead of stalling it
# The target: the door's session against the minimal C program's run.
TARGET_SESSION_OVER_MINIMAL = 1.5

HERE = os.path.dirname(os.path.abspath(__file__))


def spawn(argv, cwd):
    """Starts argv in cwd with its output thrown away; the pid."""
    here = os.getcwd()
    os.chdir(cwd)  # posix_spawn has no directory of its own to give
    try:
        return os.posix_spawn(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    finally:
        os.chdir(here)


def reap(pid, name, codes=(0,)):
    """Waits for pid; its CPU in seconds, user and system."""
    _, status, usage = os.wait4(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code not in codes:
        raise RuntimeError(f"{name} ended with {code}")
    return usage.ru_utime + usage.ru_stime


def read_until(caller, want):
    got = b""
    while want not in got:
        chunk = caller.recv(65536)
        if not chunk:
            raise RuntimeError(f"the door closed the connection before {want!r}; got {got[-200:]!r}")
        got += chunk
    return got


class Bench:
    def __init__(self, workdir):
        self.workdir = workdir
        self.minimal = os.path.join(workdir, "minimal")
        subprocess.run(["cc", "-O2", "-o", self.minimal, os.path.join(HERE, "minimal.c")],
                       check=True)
        self.art = os.path.join(workdir, "one.ans")
        with open(self.art, "wb") as f:
            f.write(b"A")
        # One connection for every session, as a BBS keeps its caller's: each door leaves
        # it open behind it.
        with socket.create_server(("127.0.0.1", 0)) as lst:
            self.caller = socket.create_connection(lst.getsockname())
            self.bbs, _ = lst.accept()
        self.caller.settimeout(GUARD)
        os.set_inheritable(self.bbs.fileno(), True)
        self.node = os.path.join(workdir, "node1")
        os.mkdir(self.node)
        with open(os.path.join(self.node, "door32.sys"), "w") as f:
            f.write(f"2\n{self.bbs.fileno()}\n38400\nBench BBS\n\n\n\n\n\n\n1\n")

    def run_minimal(self):
        return reap(spawn([self.minimal], self.workdir), "the minimal program")

    def session(self, program):
        pid = spawn([program, self.art, "0"], self.node)
        try:
            if b"A" not in read_until(self.caller, PROMPT_END):
                raise RuntimeError("the art did not arrive")
            self.caller.sendall(b"x")
            read_until(self.caller, FAREWELL_END)
        except BaseException:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            raise
        return reap(pid, "the door")

    def help(self, program):
        # The usage on standard error, exit code 2, as for any command-line mistake.
        return reap(spawn([program, "--help"], self.workdir), "kromlet --help", codes=(2,))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--before", help="another build of the door, measured in the same rounds")
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    print(f"machine: {machine()}")
    with tempfile.TemporaryDirectory() as workdir:
        b = Bench(workdir)
        kinds = {
            "minimal": b.run_minimal,
            "session": lambda: b.session(program),
            "help": lambda: b.help(program),
        }
        if args.before:
            before = os.path.abspath(args.before)
            kinds["before session"] = lambda: b.session(before)
            kinds["before help"] = lambda: b.help(before)
        cpu = {k: [] for k in kinds}
        order = list(kinds)
        for round_ in range(args.runs + 1):
            for kind in order if round_ % 2 else reversed(order):
                t = kinds[kind]()
                if round_ > 0:  # the first round warms the caches
                    cpu[kind].append(t)
        b.caller.close()
        b.bbs.close()

    ms = {k: statistics.median(v) * 1000 for k, v in cpu.items()}
    base = ms["minimal"]
    print(f"start-up CPU (user + system, wait4), medians of {args.runs} interleaved rounds:")
    rows = [("minimal C program", "minimal"),
            ("door session, one-byte art, baud 0", "session"),
            ("kromlet --help", "help")]
    if args.before:
        rows += [(f"before ({args.before}): door session", "before session"),
                 (f"before ({args.before}): --help", "before help")]
    for label, kind in rows:
        line = f"  {label:<48} {ms[kind]:7.2f} ms"
        if kind != "minimal":
            line += f"  {ms[kind] / base:5.2f} x the minimal program"
        print(line)
    ok = ms["session"] / base <= TARGET_SESSION_OVER_MINIMAL
    print(f"door session over the minimal program: {ms['session'] / base:.2f} "
          f"(target <= {TARGET_SESSION_OVER_MINIMAL}): {'met' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
