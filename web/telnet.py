"""The gateway's telnet front door: a BBS in miniature, to try the door with
any telnet client.

Each caller's connection goes to a door run as a Linux BBS hands it over: the
run directory gets a DOOR32.SYS of comm type 2 naming the socket's descriptor
and the caller's node, and the door starts there with the socket inherited
(launcher.py). When the door has exited, the BBS's part: a line thanking the
caller (after the reason, when the gateway ended the run), then the
connection is closed.

Before the door starts, the front negotiates as a BBS does when a caller
connects: it offers what the door will offer and waits a moment for the
caller's answers, so that the caller's client has settled before the door's
first byte (a client that is still negotiating can misread art). Then it
looks whether the caller's terminal takes UTF-8: it writes one character
of two bytes in UTF-8 and asks where the cursor is. A UTF-8 terminal has
moved one column, a CP437 one two; the door gets --utf8 for the first.

One caller (one address, see launcher.caller_of) holds a few places at most
and starts only so many doors in a while (launcher.py); a caller refused
reads a line saying so.

The door holds the socket itself, so none of its bytes pass through the gateway. A
run's idle time is read from the kernel's counters for the connection
(TCP_INFO): the bytes of the door's output that the caller's side has
acknowledged, and the bytes the caller has sent (keys, telnet answers). When
neither has moved for the idle limit, the run is ended.
"""

import asyncio
import errno
import re
import socket
import struct

from launcher import GRACE, caller_of, log, seconds

DEFAULT_HOST = "localhost"
BUSY = b"Too many callers, try again later.\r\n"
FAILED = b"The door could not be started.\r\n"
THANKS = b"Thank you for calling. Goodbye!\r\n"
IDLE_POLL = 1  # s between looks at a connection's counters
SEND_LIMIT = 5  # s for the closing lines to leave
DRAIN_LIMIT = 64 * 1024  # bytes of the caller's read after the closing lines, at most
LINGERING = 64  # refused callers read from at once; past it, closed at once
IAC, SB, WILL, WONT, DO, DONT = 255, 250, 251, 252, 253, 254
ECHO, SGA, BINARY = 1, 3, 0
# The door's opening offers, in its order, and the answers to each. A request
# of the caller's gets the door's reply: DO BINARY and SGA, WILL BINARY, ECHO
# and SGA, no to the rest.
OFFERS = [(WILL, ECHO), (WILL, SGA), (DO, SGA), (WILL, BINARY), (DO, BINARY)]
ANSWERS = {(answer, option): (command, option) for command, option in OFFERS
           for answer in ((DO, DONT) if command == WILL else (WILL, WONT))}
NEGOTIATION_LIMIT = 1  # s to wait for the caller's answers before the door starts
# The look at the caller's terminal: CR, "é" in UTF-8 (one column on a UTF-8
# terminal, two on a CP437 one), and a request for the cursor's position;
# then what was drawn is blanked. No answer within LOOK_LIMIT: CP437.
LOOK = b"\r\xc3\xa9\x1b[6n"
LOOK_ERASE = b"\r  \r"
LOOK_LIMIT = 1  # s
UTF8_COLUMN = 2
POSITION = re.compile(rb"\x1b\[(\d{1,4});(\d{1,4})R")
POSITION_START = re.compile(rb"\x1b(\[(\d{1,4}(;\d{0,4})?)?)?")  # an answer so far
# The door's send buffer (the kernel doubles it), and what is added for the
# BBS's closing lines: they find room however much art a caller left unread.
DOOR_SEND_BUFFER = 64 * 1024
FAREWELL_ROOM = 16 * 1024


def parse_address(text):
    """[HOST:]PORT as (host, port); the host is loopback when left out."""
    host, colon, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not colon:
        host = DEFAULT_HOST
    if not host or not port.isdigit() or int(port) > 65535:
        raise ValueError(f"not [HOST:]PORT: {text!r}")
    return host, int(port)


def traffic(sock):
    """(bytes the peer acknowledged, bytes received) on a TCP connection:
    struct tcp_info's tcpi_bytes_acked and tcpi_bytes_received."""
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 136)
    return struct.unpack_from("=QQ", info, 120)


# Connections the kernel queues for accept: a burst of callers waits there
# while the event loop starts doors, and one past a full queue is lost. The
# kernel caps it at net.core.somaxconn (4096 on current kernels).
BACKLOG = 4096


def bind(host, port, backlog=BACKLOG):
    """Listening sockets on every address of `host` (both loopbacks for
    localhost), all on one port; the web listener binds with it too. Raises
    OSError when none can be had, or when the port is in use."""
    socks, error = [], None
    try:
        for family, kind, proto, _, addr in socket.getaddrinfo(
                host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE):
            if socks:  # port 0: the others take the port the first got
                addr = (addr[0], socks[0].getsockname()[1], *addr[2:])
            try:
                s = socket.socket(family, kind, proto)
            except OSError as e:
                error = e
                continue
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind(addr)
                s.listen(backlog)
                s.setblocking(False)
            except OSError as e:
                s.close()
                if e.errno == errno.EADDRINUSE:
                    raise
                error = e  # an address this machine lacks, e.g. ::1 without IPv6
                continue
            socks.append(s)
    except BaseException:
        for s in socks:
            s.close()
        raise
    if not socks:
        raise error or OSError(errno.EADDRNOTAVAIL, f"no address for {host}")
    return socks


class TelnetFront:
    def __init__(self, launcher, idle):
        self.launcher, self.idle = launcher, idle
        self.listeners = []
        self.accepting = []  # a task for each listener
        self.callers = set()  # a task for each caller
        self.lingering = 0  # refused callers still read from
        self.stopping = False

    def listen(self, host, port):
        """Starts taking callers; returns the port and the addresses bound."""
        self.listeners = bind(host, port)
        self.accepting = [asyncio.ensure_future(self._accept(s)) for s in self.listeners]
        return (self.listeners[0].getsockname()[1],
                [s.getsockname()[0] for s in self.listeners])

    def close(self):
        """Takes no more callers; the launcher's stop then ends their doors."""
        self.stopping = True
        for task in self.accepting:
            task.cancel()
        for listener in self.listeners:
            listener.close()

    async def wait_closed(self):
        """Until every caller has been let go."""
        if self.callers:
            await asyncio.wait(self.callers)

    async def _accept(self, listener):
        loop = asyncio.get_running_loop()
        while True:
            try:
                conn, addr = await loop.sock_accept(listener)
            except OSError as e:  # e.g. out of descriptors: wait, and take the next
                log(f"telnet: accept failed: {e}")
                await asyncio.sleep(1)
                continue
            task = asyncio.ensure_future(self._caller(conn, addr))
            self.callers.add(task)
            task.add_done_callback(self.callers.discard)

    async def _caller(self, conn, addr):
        peer = f"[{addr[0]}]:{addr[1]}" if ":" in addr[0] else f"{addr[0]}:{addr[1]}"
        run = self.launcher.admit(caller_of(addr[0]))  # None: it logs why
        if run is None:
            await self._refuse(conn)
            return
        async with run:
            log(f"run {run.id}: telnet caller {peer} on node {run.node}")
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, DOOR_SEND_BUFFER)
            offers = await negotiate(conn)
            options = []
            if not gone(conn):
                found, column = await look(conn, offers)
                log(f"run {run.id}: {found}")
                if column == UTF8_COLUMN:
                    options.append("--utf8")
            if gone(conn):
                log(f"run {run.id}: the caller hung up before its door started")
                conn.close()
                return
            conn.setblocking(True)  # as a BBS hands its sockets over
            try:
                await run.start(conn, drop_file=True, cut=socket.SHUT_RD, options=options)
            except OSError as e:
                log(f"run {run.id}: cannot start {self.launcher.program}: {e}")
                await farewell(conn, FAILED)
                return
            if self.stopping:  # started after the launcher's stop looked
                run.end("the gateway is stopping")
            watch = asyncio.ensure_future(watch_idle(run, conn, self.idle))
            try:
                await run.wait()
            finally:
                watch.cancel()
            text = b""
            if run.why:
                text = b"\x1b[0m\r\n" + f"The gateway ended the run: {run.why}.\r\n".encode()
            await farewell(conn, text + THANKS)

    async def _refuse(self, conn):
        """The busy line; then what the caller sends is read, as after a
        run, so that the line is not lost to a reset. A flood of refused
        callers is not waited on: past LINGERING at once, they are closed
        at once."""
        try:
            if self.lingering >= LINGERING:
                conn.send(BUSY)  # a fresh connection's buffer takes it whole
                return
            self.lingering += 1
            try:
                await farewell(conn, BUSY)
            finally:
                self.lingering -= 1
        except OSError:
            pass  # gone
        finally:
            conn.close()

async def watch_idle(run, sock, idle):
    """Ends the run once its connection has carried nothing for `idle`
    seconds: no byte from the caller, none of the door's acknowledged."""
    loop = asyncio.get_running_loop()
    seen, since = traffic(sock), loop.time()
    while True:
        await asyncio.sleep(IDLE_POLL)
        now = traffic(sock)
        if now != seen:
            seen, since = now, loop.time()
        elif loop.time() - since >= idle:
            why = f"nothing happened for {seconds(idle)}"
            log(f"run {run.id}: {why}")
            run.end(why)
            return


async def negotiate(conn):
    """Offers the door's options and takes what the caller sends back, until
    each offer is answered, data comes, or NEGOTIATION_LIMIT has passed.
    Returns the offers left unanswered."""
    loop = asyncio.get_running_loop()
    offers, stop = set(OFFERS), False
    try:
        async with asyncio.timeout(NEGOTIATION_LIMIT):
            await loop.sock_sendall(conn, bytes(b for offer in OFFERS for b in (IAC, *offer)))
            while offers and not stop:
                await readable(conn)
                data = conn.recv(4096, socket.MSG_PEEK)
                if not data:
                    break  # gone
                n, replies, stop = take_negotiation(data, offers)
                conn.recv(n)
                await loop.sock_sendall(conn, replies)
                if not n and not stop:
                    await asyncio.sleep(0.01)  # part of a command: the rest is on its way
    except (OSError, TimeoutError):
        pass  # no answer in time, or the caller has gone
    return offers


async def look(conn, offers):
    """Asks the caller's terminal where its cursor is after LOOK, and takes
    its answer, and nothing after it: what the caller types next is the
    door's. Late answers to `offers` and the caller's requests on the way
    are taken as in negotiate(). Returns what the log says of it and the
    cursor's column: None when no answer came within LOOK_LIMIT, or
    something else came (left for the door)."""
    loop = asyncio.get_running_loop()
    column, done = None, False
    try:
        async with asyncio.timeout(LOOK_LIMIT):
            await loop.sock_sendall(conn, LOOK)
            while not done:
                await readable(conn)
                data = conn.recv(4096, socket.MSG_PEEK)
                if not data:
                    break  # gone
                n, replies, column, done = take_answer(data, offers)
                if n:
                    conn.recv(n)
                await loop.sock_sendall(conn, replies)
                if not done:
                    await asyncio.sleep(0.01)  # part of it: the rest is on its way
    except (OSError, TimeoutError):
        pass  # no answer in time, or the caller has gone
    try:
        await asyncio.wait_for(loop.sock_sendall(conn, LOOK_ERASE), SEND_LIMIT)
    except (OSError, TimeoutError):
        pass
    if column == UTF8_COLUMN:
        found = "the caller's terminal takes UTF-8 (one character moved the cursor one column)"
    elif column is not None:
        found = f"the caller's terminal takes CP437 (one character moved the cursor {column - 1} columns)"
    elif done:
        found = "the caller's terminal answered something else: CP437"
    else:
        found = f"no answer to where the cursor is within {seconds(LOOK_LIMIT)}: CP437"
    return found, column


def take_answer(data, offers):
    """What the look takes of `data`, what the caller has sent since it
    asked: telnet commands, as take_negotiation(), then the terminal's
    answer, ESC [ row ; column R. Returns (bytes taken, replies, the column
    or None, whether the look is over): over with no column when something
    else came, which is the door's."""
    n, replies, stop = take_negotiation(data, offers)
    if not stop:
        return n, replies, None, False  # nothing but commands so far
    answer = POSITION.match(data, n)
    if answer:
        return answer.end(), replies, int(answer[2]), True
    return n, replies, None, not POSITION_START.fullmatch(data, n)


def gone(conn):
    """Whether the caller has hung up (with nothing left unread)."""
    try:
        return conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


def take_negotiation(data, offers):
    """What the front takes of `data`, the start of what the caller has sent:
    its option commands, up to a data byte or a subnegotiation, which are the
    door's to read. Answers to `offers` are removed from it; the caller's own
    requests get the door's replies. Returns (bytes taken, replies, whether
    the rest is the door's)."""
    n, replies = 0, b""
    while n + 1 < len(data):
        if data[n] != IAC or data[n + 1] in (IAC, SB):
            return n, replies, True
        command = data[n + 1]
        if command not in (WILL, WONT, DO, DONT):
            n += 2  # NOP, GA and the like
            continue
        if n + 2 == len(data):
            break
        option = data[n + 2]
        if (command, option) in ANSWERS:
            offers.discard(ANSWERS[command, option])
        elif command == WILL:
            replies += bytes([IAC, DO if option in (BINARY, SGA) else DONT, option])
        elif command == DO:
            replies += bytes([IAC, WILL if option in (BINARY, ECHO, SGA) else WONT, option])
        n += 3
    return n, replies, n < len(data) and data[n] != IAC


async def readable(conn):
    loop = asyncio.get_running_loop()
    ready = loop.create_future()
    loop.add_reader(conn, lambda: ready.done() or ready.set_result(None))
    try:
        await ready
    finally:
        loop.remove_reader(conn)


async def farewell(conn, text):
    """The BBS's last words, then the connection is closed: after our side's
    end, what the caller still sends is read until it hangs up too (GRACE at
    most), so that no unread byte turns the close into a reset that could
    lose the words (DRAIN_LIMIT bytes at most). The send buffer grows first, so that the words find room
    behind output the caller has not read."""
    loop = asyncio.get_running_loop()
    conn.setblocking(False)
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, DOOR_SEND_BUFFER + FAREWELL_ROOM)
        await asyncio.wait_for(loop.sock_sendall(conn, text), SEND_LIMIT)
        conn.shutdown(socket.SHUT_WR)

        async def drain():
            left = DRAIN_LIMIT
            while left > 0 and (data := await loop.sock_recv(conn, min(left, 4096))):
                left -= len(data)

        await asyncio.wait_for(drain(), GRACE)
    except (OSError, asyncio.TimeoutError):
        pass  # the caller is gone, or takes nothing
