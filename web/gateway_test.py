"""Tests of the gateway's choice of the art's encoding. Run: python3 -m unittest gateway_test"""

import unittest
from pathlib import Path

from gateway import detect_encoding, strip_sauce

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

    def test_example_arts(self):
        self.assertEqual(detect_encoding((HERE.parent / "examples" / "welcome.ans").read_bytes()), "utf-8")
        self.assertEqual(detect_encoding((HERE / "testdata/cp437_boxes.ans").read_bytes()), "cp437")


if __name__ == "__main__":
    unittest.main()
