#!/usr/bin/python3
"""A WebSocket server for kromlet's tests and benchmark: Debian's
python3-websockets 10.4 through its legacy serve API (run it with
/usr/bin/python3). It listens on 127.0.0.1 on a port of the system's choosing,
prints "port N pid P" once it listens, and stops by itself after an hour, or
after ten minutes without a connection. With --wss NAME=CERT:KEY (repeatable)
it also serves the same paths over TLS with that certificate, on a port of its
own announced as "wss NAME port N" before the "port" line.

What a connection gets depends on its path (queries in brackets):
  /send[type,sizes,id]      messages of the given sizes (type "binary" or "text")
  /fragments[type,frags,size,id]  one message in frags fragments, a ping between
                            each two; the pongs received are reported
  /ping[payload]            a ping, then the text "pong ok:PAYLOAD" once the
                            matching pong came, else "no pong"
  /close[code,reason,id]    the text "hi", then the closing handshake
  /slow[size,cuts,delay,id] one binary frame written raw in pieces, cut at the
                            given offsets, with delay ms between pieces
  /echo[id]                 each message sent back as it came
  /drain[bytes]             counts what arrives; "done N" once N bytes came
  /silent                   never answers the handshake
  /status403                answers the handshake with 403 Forbidden
  /report[id]               the text record of connection id, once it ended:
                            "close=CODE messages=TYPE:LEN,... pongs=N"
Message bytes follow pattern() (binary) and text_pattern() (text).
"""
import asyncio
import http
import os
import ssl
import struct
import sys
import time
import urllib.parse

import websockets

LIFETIME = 3600
IDLE = 600

records = {}
last_activity = time.monotonic()


def pattern(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


def text_pattern(n):
    return "".join(chr(97 + (i * 7 + i // 251) % 26) for i in range(n))


class Record:
    def __init__(self):
        self.close = None
        self.messages = []
        self.pongs = 0
        self.done = asyncio.Event()

    def text(self):
        return "close=%s messages=%s pongs=%d" % (self.close, ",".join(self.messages), self.pongs)


def record(query):
    key = query.get("id", [""])[0]
    if key not in records:
        records[key] = Record()
    return records[key]


def message(kind, n):
    return text_pattern(n) if kind == "text" else pattern(n)


async def finish(ws, rec):
    """Reads until the client closes and records its close code."""
    try:
        async for msg in ws:
            rec.messages.append(("text:%d" % len(msg.encode())) if isinstance(msg, str)
                                else "binary:%d" % len(msg))
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    rec.close = ws.close_code
    rec.done.set()


async def handler(ws, path):
    global last_activity
    last_activity = time.monotonic()
    url = urllib.parse.urlsplit(ws.path)
    q = urllib.parse.parse_qs(url.query, keep_blank_values=True)
    arg = lambda name, default="": q.get(name, [default])[0]
    if url.path == "/report":
        rec = record(q)
        try:
            await asyncio.wait_for(rec.done.wait(), 10)
        except asyncio.TimeoutError:
            pass
        await ws.send(rec.text())
        await ws.close()
        return
    rec = record(q)
    if url.path == "/send":
        for n in arg("sizes").split(","):
            await ws.send(message(arg("type", "binary"), int(n)))
    elif url.path == "/fragments":
        frags, size, kind = int(arg("frags")), int(arg("size")), arg("type", "binary")
        whole = message(kind, frags * size)
        waiters = []

        async def pieces():
            for i in range(frags):
                if i > 0:
                    waiters.append(await ws.ping(b"f%d" % i))
                yield whole[i * size:(i + 1) * size]

        await ws.send(pieces())
        for w in waiters:
            try:
                await asyncio.wait_for(w, 5)
                rec.pongs += 1
            except asyncio.TimeoutError:
                pass
    elif url.path == "/ping":
        payload = arg("payload")
        waiter = await ws.ping(payload.encode())
        try:
            await asyncio.wait_for(waiter, 5)
            await ws.send("pong ok:" + payload)
        except asyncio.TimeoutError:
            await ws.send("no pong")
    elif url.path == "/close":
        await ws.send("hi")
        await ws.close(int(arg("code", "1000")), arg("reason"))
    elif url.path == "/slow":
        size = int(arg("size"))
        data = pattern(size)
        header = b"\x82" + (bytes([size]) if size <= 125 else
                            b"\x7e" + struct.pack("!H", size) if size <= 0xFFFF else
                            b"\x7f" + struct.pack("!Q", size))
        frame = header + data
        cuts = [int(c) for c in arg("cuts").split(",")] + [len(frame)]
        start = 0
        for i, cut in enumerate(cuts):
            if i > 0:
                await asyncio.sleep(int(arg("delay", "300")) / 1000)
            ws.transport.write(frame[start:cut])
            start = cut
    elif url.path == "/echo":
        try:
            async for msg in ws:
                rec.messages.append(("text:%d" % len(msg.encode())) if isinstance(msg, str)
                                    else "binary:%d" % len(msg))
                await ws.send(msg)
        except websockets.ConnectionClosed:
            pass
    elif url.path == "/drain":
        want, got = int(arg("bytes")), 0
        async for msg in ws:
            got += len(msg)
            if got >= want:
                await ws.send("done %d" % got)
    await finish(ws, rec)


async def process_request(path, headers):
    url = urllib.parse.urlsplit(path)
    if url.path == "/silent":
        await asyncio.sleep(30)
        return http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"too late\n"
    if url.path == "/status403":
        return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"forbidden\n"
    return None


def tls_contexts():
    """The TLS listeners asked for with --wss NAME=CERT:KEY (repeatable)."""
    contexts = {}
    args = sys.argv[1:]
    for i, a in enumerate(args):
        if a == "--wss" and i + 1 < len(args):
            name, files = args[i + 1].split("=", 1)
            cert, key = files.split(":", 1)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            contexts[name] = ctx
    return contexts


async def main():
    options = dict(process_request=process_request, compression=None, ping_interval=None,
                   max_size=None, max_queue=None)
    server = await websockets.serve(handler, "127.0.0.1", 0, **options)
    servers = [server]
    # The same paths over TLS, one port per certificate: "wss NAME port N", before the
    # "port" line that tells the starter that all are listening.
    for name, ctx in tls_contexts().items():
        tls_server = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, **options)
        servers.append(tls_server)
        print("wss %s port %d" % (name, tls_server.sockets[0].getsockname()[1]), flush=True)
    port = server.sockets[0].getsockname()[1]
    print("port %d pid %d" % (port, os.getpid()), flush=True)
    started = time.monotonic()
    while time.monotonic() - started < LIFETIME and time.monotonic() - last_activity < IDLE:
        await asyncio.sleep(1)
    for srv in servers:
        srv.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
