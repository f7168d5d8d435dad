"""Tests of the gateway's choice of the art's encoding. Run: python3 -m unittest gateway_test"""

import unittest
from pathlib import Path

import tempfile

import telnet
from launcher import caller_of
from gateway import (ENCODING_READ, Link, Listener, art_encoding, detect_encoding, host_name,
                     is_loopback, parse_head, strip_sauce)

HERE = Path(__file__).resolve().parent


def sauce(comments=0):
    record = bytearray(b"SAUCE00".ljust(128, b" "))
    record[104] = comments
    record[90:94] = (0xCA08).to_bytes(4, "little")  # a file size: not UTF-8
    return bytes(record)


class StripSauceTest(unittest.TestCase):
    def test_cases(self):
        comment = b"COMNT" + b"c" * 64
        cases = [
            ("no record", b"art", b"art"),
            ("end-of-file mark", b"art\x1a", b"art"),
            ("only the last mark", b"art\x1a\x1a", b"art\x1a"),
            ("record", b"art\x1a" + sauce(), b"art"),
            ("record and comment", b"art\x1a" + comment + sauce(1), b"art"),
            ("comment count past the start", b"x" + sauce(9), b"x"),
            ("short file", b"SAUCE00", b"SAUCE00"),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(strip_sauce(data), want)


class DetectEncodingTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("UTF-8 art", "█▓▒░ hello".encode(), "utf-8"),
            ("UTF-8 art whose record is not UTF-8", "█▓".encode() + b"\x1a" + sauce(), "utf-8"),
            ("CP437 art", b"\xc9\xcd\xbb", "cp437"),
            ("plain ASCII", b"\x1b[1;31mhello\r\n", "cp437"),
            ("CP437 bytes that happen to be valid UTF-8 pairs and more", b"\xc3\xa9\xdb", "cp437"),
            ("empty", b"", "cp437"),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(detect_encoding(data), want)

    def test_start_of_a_file(self):
        cases = [
            ("UTF-8 cut inside a character", "█▓".encode()[:-1], "utf-8"),
            ("CP437", b"\xc9\xcd", "cp437"),
            ("ASCII so far", b"hello", "cp437"),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(detect_encoding(data, whole=False), want)

    def test_read_bounded(self):
        cases = [  # name, file, encoding
            ("UTF-8 past the read, cut there inside a character",
             b"a" * (ENCODING_READ - 1) + "█".encode() * 10, "utf-8"),
            ("CP437 only past the read: what was read decides",
             "█".encode() + b"a" * ENCODING_READ + b"\xc9", "utf-8"),
            ("whole file with a record", "█".encode() + b"\x1a" + sauce(), "utf-8"),
        ]
        for name, data, want in cases:
            with self.subTest(name), tempfile.NamedTemporaryFile() as f:
                f.write(data)
                f.flush()
                self.assertEqual(art_encoding(f.name), want)

    def test_example_arts(self):
        self.assertEqual(detect_encoding((HERE.parent / "examples" / "welcome.ans").read_bytes()), "utf-8")
        self.assertEqual(detect_encoding((HERE / "testdata/cp437_boxes.ans").read_bytes()), "cp437")


class HostTest(unittest.TestCase):
    def test_host_names(self):
        cases = [("127.0.0.1:8023", "127.0.0.1"), ("LocalHost", "localhost"),
                 ("[::1]:8023", "[::1]"), ("[::1]", "[::1]"), ("bbs.example", "bbs.example"),
                 ("", ""), ("localhost:", "localhost"),
                 ("[::1]evil.example", None), ("[::1]evil.example:8023", None),
                 ("127.0.0.1:80:80", None), ("localhost:80x", None), ("[::1", None)]
        for header, want in cases:
            with self.subTest(header):
                self.assertEqual(host_name(header), want)

    def test_loopback_addresses(self):
        cases = [("127.0.0.1", True), ("127.1.2.3", True), ("::1", True), ("localhost", True),
                 ("0.0.0.0", False), ("::", False), ("192.0.2.1", False), ("bbs.example", False)]
        for host, want in cases:
            with self.subTest(host):
                self.assertEqual(is_loopback(host), want)


class NegotiationTest(unittest.TestCase):
    """What the telnet front takes of a caller's first bytes while it negotiates."""

    def test_cases(self):
        agreed = b"\xff\xfd\x01\xff\xfd\x03\xff\xfb\x03\xff\xfd\x00\xff\xfb\x00"
        cases = [  # name, bytes, (taken, replies, the rest is the door's), offers left
            ("every offer agreed", agreed, (15, b"", False), 0),
            ("refused, and a data byte after", b"\xff\xfe\x01\xff\xfc\x03x", (6, b"", True), 3),
            ("a request of the caller's first", b"\xff\xfb\x1f\xff\xfd\x01",
             (6, b"\xff\xfe\x1f", False), 4),
            ("requests the door agrees to", b"\xff\xfd\x18\xff\xfb\x00",
             (6, b"\xff\xfc\x18", False), 4),
            ("a command of two bytes", b"\xff\xf1\xff\xfd\x01", (5, b"", False), 4),
            ("half an answer", b"\xff\xfd\x01\xff\xfd", (3, b"", False), 4),
            ("IAC alone", b"\xff", (0, b"", False), 5),
            ("a key", b"x\xff\xfd\x01", (0, b"", True), 5),
            ("a 0xFF typed", b"\xff\xff", (0, b"", True), 5),
            ("a subnegotiation", b"\xff\xfa\x18\x00\xff\xf0", (0, b"", True), 5),
        ]
        for name, data, want, left in cases:
            with self.subTest(name):
                offers = set(telnet.OFFERS)
                self.assertEqual(telnet.take_negotiation(data, offers), want)
                self.assertEqual(len(offers), left)


if __name__ == "__main__":
    unittest.main()


class CallerOfTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("IPv4", "192.0.2.7", "192.0.2.7"),
            ("IPv4-mapped IPv6", "::ffff:192.0.2.7", "192.0.2.7"),
            ("IPv6: its /64", "2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"),
            ("another host of the same /64", "2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"),
            ("IPv6 with a zone", "fe80::1%eth0", "fe80::/64"),
            ("loopback", "::1", "::/64"),
            ("not an address", "bbs.example.org", None),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(caller_of(text), want)


class ListenerCountsTest(unittest.TestCase):
    """What the listener counts for each address comes back to nothing when
    the connections end, in every order of events."""

    def test_orders_of_events(self):
        head = (b"GET /ws HTTP/1.1\r\nHost: localhost\r\n"
                b"X-Forwarded-For: 198.51.100.7, 2001:db8::1\r\n\r\n")
        cases = [  # name, events of one connection from the proxy
            ("head, forwarded, closed", ["head", "forward", "close"]),
            ("closed while in its head", ["close"]),
            ("closed, then its head looked at", ["close", "head", "forward"]),
            ("forwarded twice", ["head", "forward", "forward", "close"]),
        ]
        for name, events in cases:
            with self.subTest(name):
                listener = Listener(None, max_connections=64, max_heads=16, proxies=["127.0.0.1"])
                others = [Link(None, "2001:db8::2"), Link(None, "::ffff:192.0.2.1")]
                link = Link(None, "127.0.0.1")
                for each in [*others, link]:
                    listener._opened(each)
                request = parse_head(head)
                for event in events:
                    if event == "head":
                        listener._head_done(link)
                    elif event == "forward":
                        self.assertTrue(listener._forward(link, request))
                    else:
                        listener._closed(link)
                # The others: an IPv6 caller by its /64, an IPv4-mapped one as IPv4.
                self.assertEqual(dict(listener.held), {"2001:db8::/64": 1, "192.0.2.1": 1})
                for each in others:
                    listener._closed(each)
                self.assertEqual((dict(listener.held), dict(listener.heading), listener.heads,
                                  listener.links), ({}, {}, {}, set()))
