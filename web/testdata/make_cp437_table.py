#!/usr/bin/python3
"""Writes cp437_table.ans, the art the browser tests hold up against ansilove:
every byte from 0x01 to 0xFE, the 16 colours on the 8 backgrounds, bold,
blink and cursor movement. Run it from anywhere; it writes next to itself.

Rows 1-8 are the code page, 32 bytes a row, a space between glyphs. The
bytes a PC acts on rather than draws (BEL, BS, TAB, LF, CR, SUB, ESC) leave a
blank cell there and are used for what they do. Rows 9-24 are colour bars,
80 columns each, written without a line end between them: ansilove wraps at
column 80 at once, a PC when the next glyph comes, and both put that glyph
on the next row. Columns 66-80 of rows 1-8 hold the cursor moves.

ansilove draws BEL and BS as glyphs, ignores a CR without LF and moves TAB 8
columns on: so BEL and BS are written over, CR comes only before LF and TAB
only at a multiple of 8. It ends the art at the first SUB: the file ends with
two, and the door, which drops only the last one as the end-of-file mark,
sends the other, which a PC shows as nothing.
"""

from pathlib import Path

ACTED_ON = {0x07, 0x08, 0x09, 0x0A, 0x0D, 0x1A, 0x1B}


def sgr(fg, bg, blink=False):
    """Colour fg (0-15) on bg (0-7), bright fg by bold, bright bg by blink."""
    parts = ["0"] + (["1"] if fg >= 8 else []) + (["5"] if blink else [])
    return f"\x1b[{';'.join(parts + [str(30 + fg % 8), str(40 + bg)])}m".encode()


def cup(row, col):
    return f"\x1b[{row};{col}H".encode()


def art():
    out = bytearray(b"\x1b[0m\x1b[2J\x1b[H")
    for r in range(8):
        if r < 7:
            out += cup(r + 1, 1)
        for i in range(32):
            b = 32 * r + i
            bg = r
            fg = (i + r) % 16
            if fg == bg:
                fg += 8
            out += sgr(fg, bg)
            out.append(0x20 if b in ACTED_ON or b in (0x00, 0xFF) else b)
            out += b" "
        if r == 6:
            out += b"\r\n"  # row 8 starts after a line end, not a cursor move
    # Cursor moves, in columns 65-80 of rows 1-8.
    out += sgr(14, 1) + cup(1, 66) + b"Up\x1b[2BDn"          # down two
    out += b"\x1b[1A\x1b[4DMd"                                 # up one, back four
    out += sgr(15, 2) + b"\x1b[s" + cup(5, 66) + b"Away\x1b[u<-"  # save, away, restore
    out += sgr(10, 0) + cup(6, 65) + b"\tTab"                   # TAB from column 65 to 73
    out += sgr(12, 4) + cup(7, 66) + b"\x07\x08" + cup(7, 66) + b"BB"  # BEL and BS, then written over
    out += sgr(11, 5, blink=True) + cup(8, 72) + b"\x1b[3CR"    # forward three
    # Colour bars: a row per background, normal then blinking; per
    # foreground a shade, two letters and a half block.
    out += cup(9, 1)
    for blink in (False, True):
        for bg in range(8):
            for fg in range(16):
                out += sgr(fg, bg, blink) + bytes([0xB1, 0x41 + fg, 0x61 + bg, 0xDF, 0xDD])
    return bytes(out + b"\x1b[0m\x1a\x1a")


if __name__ == "__main__":
    data = art()
    missing = set(range(1, 0xFF)) - set(data)
    assert not missing, sorted(missing)
    (Path(__file__).resolve().parent / "cp437_table.ans").write_bytes(data)
