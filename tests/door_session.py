#!/usr/bin/python3
"""One door session as a Linux BBS runs it: a loopback TCP connection whose
descriptor the door inherits, named by a DOOR32.SYS in the node directory the
door starts in, and this script as the caller. Checks the art, the prompt, the
farewell, the exit code and the session log in the node directory.

Usage: tests/door_session.py PROGRAM ART
Exits 0 when the session went as a caller expects, else prints why and exits 1.
"""
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

PROMPT = b"Hit any key\r\n"
FAREWELL = b"  Returning to the BBS...\r\n"
GUARD = 60  # s: a door that hangs fails the session instead of the whole test run


def read_until(conn, data, want, deadline):
    while want not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([conn], [], [], left)[0]:
            raise RuntimeError(f"no {want!r} from the door; got {data[-200:]!r}")
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError(f"the door closed the connection before {want!r}")
        data += chunk
    return data


def main(program, art):
    with open(art, "rb") as f:
        picture = f.read()
    picture = picture.split(b"\x1a")[0]  # what the door sends: the art before its EOF mark
    with tempfile.TemporaryDirectory(prefix="kromlet-session-") as node, \
            socket.create_server(("127.0.0.1", 0)) as server:
        caller = socket.create_connection(server.getsockname())
        bbs_side, _ = server.accept()
        with open(os.path.join(node, "door32.sys"), "w") as f:
            f.write(f"2\n{bbs_side.fileno()}\n38400\nTest BBS\n\n\n\n\n\n\n1\n")
        door = subprocess.Popen([program, art, "0"], cwd=node, pass_fds=[bbs_side.fileno()],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + GUARD
            data = read_until(caller, b"", PROMPT, deadline)
            # The art's bytes arrive whole (none is 0xFF, so nothing is doubled).
            if picture not in data:
                raise RuntimeError("the art did not arrive whole")
            caller.sendall(b"x")
            read_until(caller, data, FAREWELL, deadline)
            _, err = door.communicate(timeout=GUARD)
        finally:
            if door.poll() is None:
                door.kill()
                door.wait()
        # The BBS keeps the connection: the caller's side is still open.
        bbs_side.sendall(b"back at the BBS")
        read_until(caller, b"", b"back at the BBS", time.monotonic() + GUARD)
        if door.returncode != 0:
            raise RuntimeError(f"exit code {door.returncode}: {err.decode(errors='replace')}")
        if f"kromlet: SOCKET {bbs_side.fileno()} from".encode() not in err:
            raise RuntimeError(f"no description line: {err!r}")
        with open(os.path.join(node, "kromlet.log")) as f:
            log = f.read().splitlines()
        for want in ("attach=ok", "exit=ok"):
            if want not in log:
                raise RuntimeError(f"no {want} in the session log: {log}")
        caller.close()
        bbs_side.close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    try:
        main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        print(f"door session: {e}", file=sys.stderr)
        sys.exit(1)
    print("door session: ok")
