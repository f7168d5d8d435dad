"""A TLS echo server for the TLS client tests, on 127.0.0.1.

Usage: tls_peer.py --control PORT --cert PEM --key KEY

It first connects to the test's control port on 127.0.0.1 and says "port N" for its own
listening port. Then it serves one connection after another: what the client sends comes back.
Events go to the control connection as lines: "handshake ok", "handshake failed: REASON",
"close_notify" (the client's), "eof" (the connection ended without one). Commands come from it:
  record N A B   make one record of N bytes ("0123456789" repeated) and split it at A and B
  piece          send the next part of that record; answered "sent"
  close-notify   send our close_notify and keep the connection open; answered "sent"
It exits when the control connection closes, or after 120 s without one.
"""

import argparse
import select
import socket
import ssl
import sys

IDLE_SECONDS = 120


class Control:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buf = b""

    def say(self, line):
        try:
            self.sock.sendall(line.encode() + b"\n")
        except OSError:
            sys.exit(0)  # the test is gone

    def lines(self):
        try:
            data = self.sock.recv(4096)
        except OSError:
            data = b""
        if not data:
            sys.exit(0)
        self.buf += data
        out = []
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            out.append(line.decode().strip())
        return out


class Session:
    """One client connection, driven by hand through memory BIOs so that records can be cut."""

    def __init__(self, ctx, sock, control):
        self.sock = sock
        self.control = control
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.pieces = []
        self.out = b""  # records waiting to be sent
        self.handshaken = False
        self.done = False

    def collect(self):
        self.out += self.outgoing.read()

    def on_data(self, data):
        if not data:
            if not self.done:
                self.control.say("eof")
            self.done = True
            return
        self.incoming.write(data)
        try:
            if not self.handshaken:
                self.tls.do_handshake()
                self.handshaken = True
                self.control.say("handshake ok")
            while True:
                chunk = self.tls.read(65536)
                if not chunk:  # the client's close_notify
                    self.control.say("close_notify")
                    self.done = True
                    break
                self.tls.write(chunk)
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLZeroReturnError:
            self.control.say("close_notify")
            self.done = True
        except ssl.SSLError as e:
            self.control.say(("handshake failed: " if not self.handshaken else "error: ")
                             + str(e.reason or e))
            self.done = True
        self.collect()

    def send_now(self, data):
        """Sends data after what is waiting, before answering the test."""
        self.out += data
        while self.out:
            select.select([], [self.sock], [], IDLE_SECONDS)
            try:
                sent = self.sock.send(self.out)
                self.out = self.out[sent:]
            except BlockingIOError:
                pass

    def on_command(self, words):
        if words[0] == "record":
            n, a, b = (int(w) for w in words[1:4])
            payload = (b"0123456789" * (n // 10 + 1))[:n]
            self.tls.write(payload)
            record = self.outgoing.read()
            self.pieces = [record[:a], record[a:b], record[b:]]
            self.control.say("ready %d" % len(record))
        elif words[0] == "piece":
            self.send_now(self.pieces.pop(0))
            self.control.say("sent")
        elif words[0] == "close-notify":
            try:
                self.tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            self.send_now(self.outgoing.read())
            self.control.say("sent")
        else:
            self.control.say("unknown command " + words[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--control", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()

    control = Control(args.control)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    control.say("port %d" % listener.getsockname()[1])

    session = None
    while True:
        watched = [control.sock, listener]
        if session is not None and not session.done:
            watched.append(session.sock)
        writable = [session.sock] if session is not None and session.out else []
        r, w, _ = select.select(watched, writable, [], IDLE_SECONDS)
        if not r and not w:
            return
        if control.sock in r:
            for line in control.lines():
                if not line:
                    continue
                if session is None:
                    control.say("no connection")
                else:
                    session.on_command(line.split())
        if listener in r:
            conn, _ = listener.accept()
            # Never blocked in a send while the client is still sending: what it writes is
            # read and echoed as the socket takes it.
            conn.setblocking(False)
            if session is not None:
                session.sock.close()
            session = Session(ctx, conn, control)
            continue
        if session is not None and session.sock in w:
            try:
                sent = session.sock.send(session.out)
                session.out = session.out[sent:]
            except BlockingIOError:
                pass
            except ConnectionError:
                session.done = True
                session.out = b""
        if session is not None and session.sock in r:
            try:
                data = session.sock.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionError:
                data = b""
            session.on_data(data)


if __name__ == "__main__":
    main()
