"""Door runs for the gateway's fronts (browsers, telnet callers): one launcher.

A run takes a place under the one run limit, gets a working directory of its
own and starts the door there with the caller's connection inherited: `-H FD`
on its command line (or a DOOR32.SYS naming FD, as a Linux BBS writes it),
plus `--ws-upgraded` for a browser whose WebSocket upgrade the gateway has
answered. The launcher ends the door at once when asked (by shutting the
connection's reading side, then a kill), at the whole-run limit, and when the
gateway stops; it frees the place as soon as the door exits and removes the
directory whatever happened.

    run = launcher.admit(caller)    # None: no place for this caller
    async with run:                 # clean-up on every way out
        await run.start(sock, ws_upgraded=True)
        ...
        code = await run.wait()
"""

import asyncio
import collections
import ipaddress
import os
import secrets
import shutil
import socket
import sys
import time
from pathlib import Path

GRACE = 2  # s a door has to exit once its link is cut, before it is killed
# What one caller (caller_of: an IPv4 address, an IPv6 /64) may have: places
# at once, and door starts: ADDRESS_STARTS at once after a rest, then one
# every START_INTERVAL.
ADDRESS_RUNS = 2
ADDRESS_STARTS = 20
START_INTERVAL = 3  # s


def log(text):
    print(text, flush=True)


def caller_of(text):
    """The key one caller's connections and runs are counted under: an IPv4
    address, or the /64 of an IPv6 one (a home or host gets a whole /64, so
    counting single addresses would let one caller take many places); an
    IPv4-mapped address counts as its IPv4 one. None when `text` is not an
    IP address."""
    try:
        address = ipaddress.ip_address(text.split("%", 1)[0])
    except ValueError:
        return None
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    if address.version == 6:
        return str(ipaddress.ip_network(f"{address}/64", strict=False))
    return str(address)


def seconds(n):
    return f"{n // 60} min" if n % 60 == 0 and n >= 60 else f"{n} s"


def door32(handle, baud, minutes, node):
    """A DOOR32.SYS for a caller on the inherited socket `handle` (comm type 2)."""
    return (f"2\r\n{handle}\r\n{baud}\r\nkromlet-web\r\n1\r\nCaller\r\nCaller\r\n10\r\n"
            f"{minutes}\r\n1\r\n{node}\r\n")


def watch_children():
    """Doors' exits watched through pidfds in the running loop. Python
    before 3.12 otherwise starts a thread for each door and waits until it
    runs: as long again as the door's own start, on the one loop every
    caller waits on."""
    if sys.version_info < (3, 12) and hasattr(asyncio, "PidfdChildWatcher"):
        try:
            os.close(os.pidfd_open(os.getpid()))
        except (AttributeError, OSError):
            return  # a kernel before 5.3: the default watcher
        watcher = asyncio.PidfdChildWatcher()
        watcher.attach_loop(asyncio.get_running_loop())
        asyncio.set_child_watcher(watcher)


class Launcher:
    def __init__(self, program, art, baud, runs_dir, max_runs, max_time,
                 caller_runs=ADDRESS_RUNS):
        self.program, self.art, self.baud = program, art, baud
        self.runs_dir = Path(runs_dir)
        self.max_runs, self.max_time = max_runs, max_time
        # All places but one at most, so that one caller never takes them all.
        self.address_runs = max(1, min(caller_runs, max_runs - 1))
        self.places = 0  # runs admitted whose door has not exited
        self.runs = set()  # runs not yet cleaned up
        self.held = collections.Counter()  # places by caller
        self.due = {}  # by caller: when its starts so far are paid for, if still ahead
        self.told = {}  # by caller: the refusal last logged, so a flood logs it once
        self.tidied = time.monotonic()

    def admit(self, caller=None):
        """A new run holding a place, or None (and a line in the log) when
        none may be given: every place is taken, `caller` holds its share
        of them, or it started ADDRESS_STARTS runs lately. `caller` is
        caller_of(the caller's address); None only for a caller no front
        can name, which has no bounds of its own. Counted before anything
        awaits, so no two fronts take the last place."""
        now = time.monotonic()
        if now - self.tidied > ADDRESS_STARTS * START_INTERVAL:
            self.due = {c: t for c, t in self.due.items() if t > now}
            self.told, self.tidied = {}, now
        due = max(self.due.get(caller, now), now)
        why = None
        if self.places >= self.max_runs:
            why = "every place is taken"
        elif caller is not None and self.held[caller] >= self.address_runs:
            why = f"it holds {self.held[caller]} of the places, its share"
        elif caller is not None and due - now > (ADDRESS_STARTS - 1) * START_INTERVAL:
            why = f"it started {ADDRESS_STARTS} runs lately"
        if why:
            if self.told.get(caller) != why:
                self.told[caller] = why
                log(f"no run for caller {caller}: {why}")
            return None
        self.told.pop(caller, None)
        self.places += 1
        run = Run(self, caller)
        if caller is not None:
            self.held[caller] += 1
            self.due[caller] = due + START_INTERVAL
        # Its node: the lowest number no other placed run holds, as BBS nodes go.
        taken = {r.node for r in self.runs if r._placed}
        run.node = min(set(range(1, self.max_runs + 1)) - taken)
        self.runs.add(run)
        return run

    def _freed(self, run):
        self.places -= 1
        if run.caller is not None:
            self.held[run.caller] -= 1
            if self.held[run.caller] <= 0:
                del self.held[run.caller]
        self.told.clear()  # a place is free: the next refusal is news

    async def stop(self, why):
        """Ends every door and waits until each has exited (killed past GRACE)."""
        runs = [r for r in self.runs if r.exited is not None]
        for run in runs:
            run.end(why)
        if runs:
            await asyncio.wait([asyncio.shield(r.exited) for r in runs])


class Run:
    def __init__(self, launcher, caller=None):
        self.launcher, self.caller = launcher, caller
        self.id = secrets.token_hex(8)
        self.dir = launcher.runs_dir / self.id
        self.proc = None
        self.exited = None  # future of the door's exit code, once started
        self.why = ""  # why the gateway ended the run; "" while it has not
        self.node = 0
        self._sock = None
        self._cut = socket.SHUT_RD
        self._placed = True
        self._timers = []

    def _free(self, *_):
        if self._placed:
            self._placed = False
            self.launcher._freed(self)

    async def start(self, sock, *, ws_upgraded=False, drop_file=False, cut=socket.SHUT_RD,
                    options=()):
        """Starts the door in a new directory with the caller's connection
        `sock` inherited; the launcher keeps it until clean-up.

        `ws_upgraded`: the door speaks the server side of a WebSocket whose
        upgrade has been answered. `drop_file`: a DOOR32.SYS names the socket
        instead of `-H`. `cut`: how the socket is shut down to end the door;
        SHUT_RD, its reading only, leaves the front its say to the caller
        afterwards. `options`: more of the door's options, such as --utf8.
        Raises OSError when the door cannot be started."""
        self._sock, self._cut = sock, cut
        handle = sock.fileno()
        self.dir.mkdir()
        args = [self.launcher.program]
        if drop_file:
            minutes = max(1, self.launcher.max_time // 60)
            (self.dir / "door32.sys").write_text(
                door32(handle, self.launcher.baud, minutes, self.node))
        else:
            args += ["-H", str(handle)]
        if ws_upgraded:
            args.append("--ws-upgraded")
        args += [*options, self.launcher.art, str(self.launcher.baud)]
        with open(self.dir / "door.out", "wb") as out:
            self.proc = await asyncio.create_subprocess_exec(
                *args, cwd=self.dir, pass_fds=(handle,),
                stdin=asyncio.subprocess.DEVNULL, stdout=out, stderr=out)
        self.exited = asyncio.ensure_future(self.proc.wait())
        self.exited.add_done_callback(self._free)
        loop = asyncio.get_running_loop()
        limit = self.launcher.max_time
        self._timers.append(loop.call_later(
            limit, self.end, f"the run reached its time limit of {seconds(limit)}"))
        log(f"run {self.id}: started" + (f" with {' '.join(options)}" if options else ""))

    def end(self, why=""):
        """Ends the door at once: its link is cut, so its next read or write
        fails and it exits as after a hang-up; a door still there after
        GRACE is killed. The first reason given is kept."""
        if not self.why:
            self.why = why
        if self.exited is None or self.exited.done():
            return
        try:
            self._sock.shutdown(self._cut)
        except OSError:
            pass  # closed already
        self._timers.append(asyncio.get_running_loop().call_later(GRACE, self._kill))

    def _kill(self):
        if self.proc.returncode is None:
            self.proc.kill()

    async def wait(self):
        """The door's exit code, once it has exited."""
        return await asyncio.shield(self.exited)

    def last_output(self):
        """The last line the door wrote on standard output or error."""
        try:
            lines = (self.dir / "door.out").read_text(errors="replace").strip().splitlines()
        except OSError:
            return ""
        return lines[-1][:200] if lines else ""

    async def close(self):
        """Ends the door if it runs, keeps its logs in ours, removes the
        directory and frees the place."""
        try:
            if self.exited is not None:
                if not self.exited.done():
                    self.end()
                code = await self.wait()
                self.keep_logs()
                log(f"run {self.id}: door exited with code {code}")
        finally:
            for timer in self._timers:
                timer.cancel()
            if self.proc is not None and self.proc.returncode is None:
                self.proc.kill()  # cancelled while it ran: none outlives its run
            if self._sock is not None:
                self._sock.close()
            shutil.rmtree(self.dir, ignore_errors=True)
            self._free()
            self.launcher.runs.discard(self)

    def keep_logs(self):
        """The run's session log and output, kept in ours: its directory goes."""
        for name in ("kromlet.log", "door.out"):
            try:
                lines = (self.dir / name).read_text(errors="replace").splitlines()
            except OSError:
                continue
            for line in lines:
                log(f"run {self.id}: {name}: {line}")

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()
