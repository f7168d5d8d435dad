"""Tests of the gateway's choice of the art's encoding. Run: python3 -m unittest gateway_test"""

import asyncio
import contextlib
import io
import sys
import unittest
from pathlib import Path
from unittest import mock

import tempfile

import launcher
import telnet
from launcher import caller_of
from gateway import (ENCODING_READ, Link, Listener, art_encoding, detect_encoding, host_name,
                     is_loopback, parse_args, parse_head, strip_sauce)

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


class LookTest(unittest.TestCase):
    """What the telnet front takes of what a caller sends after it has asked
    where the terminal's cursor is."""

    def test_cases(self):
        cases = [  # name, bytes, (taken, replies, column, over)
            ("a UTF-8 terminal", b"\x1b[24;2R", (7, b"", 2, True)),
            ("a CP437 terminal", b"\x1b[1;3R", (6, b"", 3, True)),
            ("keys typed after the answer are the door's", b"\x1b[5;2Rxy", (6, b"", 2, True)),
            ("a late answer to an offer first", b"\xff\xfd\x01\x1b[5;2R", (9, b"", 2, True)),
            ("a request first", b"\xff\xfb\x1f\x1b[5;3R", (9, b"\xff\xfe\x1f", 3, True)),
            ("half an answer", b"\x1b[24;", (0, b"", None, False)),
            ("ESC alone", b"\x1b", (0, b"", None, False)),
            ("only commands so far", b"\xff\xfd\x01", (3, b"", None, False)),
            ("garbage", b"hello", (0, b"", None, True)),
            ("not a position", b"\x1b[24;R", (0, b"", None, True)),
            ("another sequence", b"\x1b[?1;2c", (0, b"", None, True)),
            ("a subnegotiation", b"\xff\xfa\x18\x00\xff\xf0", (0, b"", None, True)),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(telnet.take_answer(data, {(telnet.WILL, telnet.ECHO)}), want)


class LauncherBoundsTest(unittest.TestCase):
    """What one caller may have of the launcher's places and door starts."""

    def launcher(self, max_runs=8, *more):
        return launcher.Launcher("kromlet", "art.ans", 9600, tempfile.gettempdir(), max_runs, 60,
                                 *more)

    def test_share_set_by_the_sysop(self):
        cases = [  # --max-runs, --caller-runs, the share
            (8, 4, 4),
            (8, 8, 7),  # never every place
            (18, 16, 16),
            (1, 5, 1),
        ]
        for max_runs, caller_runs, share in cases:
            with self.subTest(max_runs=max_runs, caller_runs=caller_runs):
                self.assertEqual(self.launcher(max_runs, caller_runs).address_runs, share)

    def admit(self, la, caller, log):
        with contextlib.redirect_stdout(log):
            return la.admit(caller)

    def test_share_of_the_places(self):
        for max_runs in (1, 2, 3, 8, 20):
            with self.subTest(max_runs=max_runs):
                la, log = self.launcher(max_runs), io.StringIO()
                share = la.address_runs
                # One caller never holds every place, unless there is only one.
                self.assertEqual(share, 1 if max_runs < 3 else launcher.ADDRESS_RUNS)
                held = [self.admit(la, "192.0.2.1", log) for _ in range(share)]
                self.assertNotIn(None, held)
                self.assertIsNone(self.admit(la, "192.0.2.1", log))
                if max_runs > 1:
                    self.assertIsNotNone(self.admit(la, "2001:db8::/64", log))
                asyncio.run(held[0].close())  # a place of its own frees: it may have it
                self.assertIsNotNone(self.admit(la, "192.0.2.1", log))
                why = ("every place is taken" if max_runs == 1 else
                       f"it holds {share} of the places, its share")
                self.assertIn(f"no run for caller 192.0.2.1: {why}\n", log.getvalue())

    def test_refusals_logged_once_until_a_place_frees(self):
        la, log = self.launcher(max_runs=2), io.StringIO()
        first, second = self.admit(la, "192.0.2.1", log), self.admit(la, "192.0.2.2", log)
        for _ in range(5):
            self.assertIsNone(self.admit(la, "192.0.2.3", log))
            self.assertIsNone(self.admit(la, "192.0.2.1", log))
        self.assertEqual(log.getvalue(), "no run for caller 192.0.2.3: every place is taken\n"
                         "no run for caller 192.0.2.1: every place is taken\n")
        asyncio.run(second.close())
        self.assertIsNone(self.admit(la, "192.0.2.1", log))
        self.assertEqual(log.getvalue().splitlines()[-1],
                         "no run for caller 192.0.2.1: it holds 1 of the places, its share")
        asyncio.run(first.close())

    def test_starts_over_time(self):
        now = [1000.0]
        with mock.patch("launcher.time.monotonic", lambda: now[0]):
            la, log = self.launcher(), io.StringIO()

            def start(caller):
                run = self.admit(la, caller, log)
                if run is not None:
                    asyncio.run(run.close())  # its door is done: the place is free again
                return run is not None

            burst = [start("192.0.2.1") for _ in range(launcher.ADDRESS_STARTS)]
            self.assertEqual(burst, [True] * launcher.ADDRESS_STARTS)
            self.assertFalse(start("192.0.2.1"))
            self.assertTrue(start("192.0.2.2"))  # others are not held back
            now[0] += launcher.START_INTERVAL  # one more start paid for
            self.assertEqual([start("192.0.2.1"), start("192.0.2.1")], [True, False])
            now[0] += launcher.ADDRESS_STARTS * launcher.START_INTERVAL  # rested
            self.assertEqual(sum(start("192.0.2.1") for _ in range(launcher.ADDRESS_STARTS + 5)),
                             launcher.ADDRESS_STARTS)
            self.assertEqual(log.getvalue().count(
                f"no run for caller 192.0.2.1: it started {launcher.ADDRESS_STARTS} runs lately"),
                3)  # each time a start comes after refusals


class ParseArgsTest(unittest.TestCase):
    def test_numbers_out_of_range(self):
        art = str(HERE / "testdata" / "cp437_boxes.ans")
        door = ["--kromlet", sys.executable]  # any file will do: it is not started
        cases = [  # name, arguments, the error or None
            ("port 0", ["--port", "0", art, "9600"], None),
            ("port 65535", ["--port", "65535", art, "9600"], None),
            ("port 70000", ["--port", "70000", art, "9600"],
             "--port must be from 0 to 65535, not 70000"),
            ("port -1", ["--port", "-1", art, "9600"], "--port must be from 0 to 65535, not -1"),
            ("baud 0", [art, "0"], None),
            ("baud 2147483647", [art, "2147483647"], None),
            ("baud -5", [art, "-5"], "the baud rate must be from 0 to 2147483647, not -5"),
            ("baud 2147483648", [art, "2147483648"],
             "the baud rate must be from 0 to 2147483647, not 2147483648"),
            ("caller runs 0", ["--caller-runs", "0", art, "9600"],
             "--caller-runs must be 1 or more"),
        ]
        for name, argv, error in cases:
            with self.subTest(name):
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr):
                    if error is None:
                        parse_args([*door, *argv])
                        continue
                    with self.assertRaises(SystemExit) as e:
                        parse_args([*door, *argv])
                self.assertEqual(e.exception.code, 2)
                self.assertEqual(stderr.getvalue().splitlines()[-1], f"gateway.py: error: {error}")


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
