#!/usr/bin/python3
"""Plays an art with the built door on the console, as a sysop tries it, through a
pseudo-terminal: a key answers the prompt. Checks the exit code 0, that every visible
character of the art arrived in order, the prompt and the farewell, and the session
log's architecture and outcome.

Usage: tests/console_pty.py [--wine LOADER] PROGRAM ART BAUD ARCH

Under wine the console is wine's, which redraws what the program writes (escape
sequences cut by its line wrapping, spaces as cursor moves): the art is compared by
its visible characters, which must all arrive in order.
"""
import argparse
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

PROMPT, FAREWELL = "Hit any key", "Returning to the BBS..."


def visible(text):
    """The characters a screen shows, without line ends, escape sequences or blanks."""
    text = re.sub(r"[\r\n]", "", text)
    # Until none is left: wine's console puts sequences of its own inside the program's.
    while (shorter := re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)) != text:
        text = shorter
    return "".join(text.split())


def in_order(want, got):
    """How many of want's characters appear in got in order."""
    i = 0
    for c in got:
        if i < len(want) and c == want[i]:
            i += 1
    return i


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", default="")
    ap.add_argument("program")
    ap.add_argument("art")
    ap.add_argument("baud")
    ap.add_argument("arch")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kromlet-console-")
    try:
        program = shutil.copy(a.program, work)
        art = shutil.copy(a.art, work)
        with open(art, "rb") as f:
            content = f.read()
        # The art as it plays: without its SAUCE record and the end-of-file mark before it.
        content = content.split(b"\x1a")[0]
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        cmd = ([a.wine] if a.wine else []) + [program, "--local", os.path.basename(art), a.baud]
        p = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, cwd=work,
                             start_new_session=True)
        os.close(slave)
        got, sent = bytearray(), False
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if select.select([master], [], [], 0.5)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's other end is closed
                    break
                if not chunk:
                    break
                got += chunk
                if not sent and PROMPT.encode() in got:
                    sent = True
                    os.write(master, b"k")
            elif p.poll() is not None:
                break
        try:
            code = p.wait(30)
        except subprocess.TimeoutExpired:  # said as a failure below; none outlives the check
            os.killpg(p.pid, signal.SIGKILL)
            code = p.wait()
        os.close(master)
        shown = got.decode("utf-8", "replace")
        try:
            with open(os.path.join(work, "kromlet.log"), encoding="utf-8") as f:
                log = f.read().splitlines()
        except OSError:
            log = []
        want = visible(content.decode("utf-8", "replace"))
        arrived = in_order(want, visible(shown))
        problems = []
        if code == -signal.SIGKILL:
            problems.append("no exit within 30 s of the end of its output")
        elif code != 0:
            problems.append("exit code %d" % code)
        if arrived != len(want):
            problems.append("the art's visible characters arrived up to %d of %d, then %r" %
                            (arrived, len(want), want[arrived:arrived + 20]))
        if PROMPT not in shown or FAREWELL not in shown.split(PROMPT)[-1]:
            problems.append("no prompt, or no farewell after it")
        for line in ("arch=%s os=windows" % a.arch if a.wine else "arch=" + a.arch,
                     "attach=local-console", "exit=ok"):
            if not any(l.startswith(line) for l in log):
                problems.append("kromlet.log has no line %r" % line)
        if problems:
            print("console at %s baud: %s" % (a.baud, "; ".join(problems)))
            print("the terminal showed: %r" % shown[-600:])
            sys.exit(1)
        print("console at %s baud through a pseudo-terminal: the art (%d visible characters), "
              "the prompt, the farewell, exit 0, %s and exit=ok in kromlet.log" %
              (a.baud, len(want), [l for l in log if l.startswith("arch=")][0]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
