"""The door through the web terminal in a real browser: headless Chromium,
the gateway, and the built program in WebSocket mode.

    /usr/bin/python3 web/browser_test.py [-v]

Needs Debian's chromium, chromium-driver, python3-selenium,
python3-h11 (the gateway's), python3-pil, python3-numpy, ansilove and fonts-pc,
`npm ci` in web and build/native/kromlet (KROMLET_PROGRAM names another build
of it). Writes build/web/screenshot.png and build/web/screenshot.txt (which
renderer drew it), and for a drawing that differs from ansilove's both
images under build/web/compare/.

Every wait polls the terminal's buffer, the page's state or the gateway's
log until what is awaited is there; nothing waits a fixed time.
"""

import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

import numpy
from fontTools.pens.pointInsidePen import PointInsidePen
from fontTools.ttLib import TTFont
from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from gateway import detect_encoding, strip_sauce

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
KROMLET = Path(os.environ.get("KROMLET_PROGRAM", ROOT / "build" / "native" / "kromlet"))
OUT = ROOT / "build" / "web"
WELCOME = ROOT / "examples" / "welcome.ans"
# CP437 art made for these tests (testdata/cp437_boxes.ans): a bold cyan box
# of double lines around shades and blocks in brown, a line of bold, red,
# normal red, blink on blue and blink on the default background, a line of
# other CP437 letters, then an end-of-file mark and a SAUCE record.
BOXES = HERE / "testdata" / "cp437_boxes.ans"
# Every byte 0x01-0xFE, all colours, bold, blink and cursor moves
# (testdata/make_cp437_table.py writes it and says how it is laid out).
TABLE = HERE / "testdata" / "cp437_table.ans"
ARTS = sorted((ROOT / "examples").glob("*.ans")) + [BOXES, TABLE]

# The 16 VGA colours, in palette order.
VGA = numpy.array([
    (0x00, 0x00, 0x00), (0xAA, 0x00, 0x00), (0x00, 0xAA, 0x00), (0xAA, 0x55, 0x00),
    (0x00, 0x00, 0xAA), (0xAA, 0x00, 0xAA), (0x00, 0xAA, 0xAA), (0xAA, 0xAA, 0xAA),
    (0x55, 0x55, 0x55), (0xFF, 0x55, 0x55), (0x55, 0xFF, 0x55), (0xFF, 0xFF, 0x55),
    (0x55, 0x55, 0xFF), (0xFF, 0x55, 0xFF), (0x55, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF)])
# Glyphs that ansilove's built-in font and fonts-pc's IBM VGA font draw
# differently (measured with the CP437 table art: a pixel row higher, a
# column narrower, a broken or a solid bar). The page draws fonts-pc's, so
# these cells' shapes are held to that font's own bitmap, and their colours
# to ansilove's.
FONT_DIFFERENCES = set("`fv|~ÇçÅÉæ¢ƒªº½¼αΓΣσµτΦΩφε±⌡÷·ⁿ²■")
VGA_FONT = Path("/usr/share/fonts/pc/Px_IBM_VGA8.ttf")
# Pixels a cell's shape may differ by, out of 8x16: none. Both draw bitmap
# glyphs at whole pixels, so any difference is a fault (a seam, a glyph a
# pixel off, a wrong glyph), not rounding.
SHAPE_LIMIT = 0

LIMIT = 60  # s: the longest any awaited thing may take before the test fails
PROMPT = " " * 34 + "Hit any key"

# The terminal's buffer, read through xterm.js's own API.
JS_ROWS = """
const b = window.kromlet.term.buffer.active;
const rows = [];
for (let y = 0; y < b.length; y++) rows.push(b.getLine(y).translateToString(true));
return rows;
"""
# Characters and colours of screen cells: palette index, -1 for default.
JS_CELLS = """
const b = window.kromlet.term.buffer.active;
return arguments[0].map(([x, y]) => {
  const c = b.getLine(b.baseY + y).getCell(x);
  const colour = (pal, def, v) => (pal ? v : def ? -1 : 'rgb');
  return [c.getChars(), colour(c.isFgPalette(), c.isFgDefault(), c.getFgColor()),
          colour(c.isBgPalette(), c.isBgDefault(), c.getBgColor())];
});
"""

# Scrolls the terminal to its first line and answers once that is drawn.
JS_TOP = """
const done = arguments[arguments.length - 1];
window.kromlet.term.scrollToLine(0);
requestAnimationFrame(() => requestAnimationFrame(() => done(window.kromlet.scale)));
"""
# The characters of the first rows, a string of 80 per row.
JS_CHARS = """
const b = window.kromlet.term.buffer.active;
const rows = [];
for (let y = 0; y < arguments[0]; y++) {
  let row = '';
  for (let x = 0; x < 80; x++) row += b.getLine(y).getCell(x).getChars() || ' ';
  rows.push(row);
}
return rows;
"""


def exit_line(log):
    """The door's exit line among its session log's lines (the WebSocket's
    close follows it)."""
    return next((line for line in log if line.startswith("exit=")), "")


class Gateway:
    """gateway.py on a free loopback port, its log collected as it comes."""

    def __init__(self, art, baud):
        self.runs = Path(tempfile.mkdtemp(prefix="kromlet-web-test-"))
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "gateway.py"), "--port", "0", "--runs", str(self.runs),
             "--kromlet", str(KROMLET), str(art), str(baud)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.ready.wait(LIMIT) or not self.url:
            self.stop()
            raise RuntimeError("gateway did not start: " + "".join(self.lines))

    url = ""

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            m = re.search(r"on (http://127\.0\.0\.1:\d+/)", line)
            if m:
                self.url = m.group(1)
            self.ready.set()
        self.ready.set()

    def exit_code(self, run):
        """The door's exit code once the gateway saw the run end, else None."""
        for line in self.lines:
            m = re.match(rf"run {run}: door exited with code (-?\d+)", line)
            if m:
                return int(m.group(1))
        return None

    def log(self):
        return "".join(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.runs, ignore_errors=True)


def ansilove_cells(art, out):
    """ansilove's drawing of the art as VGA palette indices, a row of cells
    16 pixels high. A UTF-8 art is given to it as CP437, its encoding on a
    PC; iCE colours, as the page shows blink."""
    data = strip_sauce(art.read_bytes())
    if detect_encoding(data) == "utf-8":
        data = data.decode("utf-8").encode("cp437")
    src = out / (art.stem + ".cp437.ans")
    src.write_bytes(data)
    png = out / (art.stem + ".ansilove.png")
    subprocess.run(["ansilove", "-q", "-i", "-o", str(png), str(src)], check=True,
                   stdout=subprocess.DEVNULL)
    return palette(Image.open(png))


def palette(image):
    """Pixels as VGA palette indices; -1 for a colour that is none of them."""
    rgb = numpy.asarray(image.convert("RGB"), dtype=numpy.int32)
    dist = ((rgb[:, :, None, :] - VGA[None, None, :, :]) ** 2).sum(axis=3)
    idx = dist.argmin(axis=2)
    idx[dist.min(axis=2) > 0] = -1
    return idx


def font_bitmaps(chars):
    """fonts-pc's IBM VGA glyphs as 16x8 arrays of booleans: the outlines are
    squares of 100 units on a 1600-unit em, 1200 above the baseline."""
    font = TTFont(str(VGA_FONT))
    glyphs = font.getGlyphSet()
    cmap = font.getBestCmap()
    out = {}
    for ch in chars:
        bitmap = numpy.zeros((16, 8), dtype=bool)
        for y in range(16):
            for x in range(8):
                pen = PointInsidePen(glyphs, ((x + 0.5) * 100, 1200 - (y + 0.5) * 100))
                glyphs[cmap[ord(ch)]].draw(pen)
                bitmap[y, x] = pen.getResult()
        out[ch] = bitmap
    return out


def compare_cells(want, got, chars):
    """Cell by cell over the rows of want and the 80 columns: the colours
    seen in the cell (its background and foreground) and the glyph's shape.
    Returns the faults as text."""
    faults = []
    vga = font_bitmaps(FONT_DIFFERENCES)
    for y in range(want.shape[0] // 16):
        for x in range(80):
            a = want[y * 16:(y + 1) * 16, x * 8:(x + 1) * 8]
            b = got[y * 16:(y + 1) * 16, x * 8:(x + 1) * 8]
            ch = chars[y][x]
            colours_a = sorted(set(a.flat))
            colours_b = sorted(set(b.flat))
            if colours_a != colours_b:
                faults.append(f"row {y + 1} column {x + 1} {ch!r}: colours {colours_b}, ansilove {colours_a}")
                continue
            if ch in vga:
                # The glyph in either colour of the two on the other.
                if not any((numpy.where(vga[ch], fg, bg) == b).all()
                           for fg in colours_a for bg in colours_a):
                    faults.append(f"row {y + 1} column {x + 1} {ch!r}: not fonts-pc's glyph")
                continue
            differ = int((a != b).sum())
            if differ > SHAPE_LIMIT:
                faults.append(f"row {y + 1} column {x + 1} {ch!r}: {differ} pixels differ")
    return faults


def start_chromium(profile, *flags):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    flags = flags or ("--window-size=1100,760",)
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", *flags):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not KROMLET.is_file():
            raise unittest.SkipTest(f"no door program at {KROMLET}")
        OUT.mkdir(parents=True, exist_ok=True)
        cls.profile = tempfile.mkdtemp(prefix="kromlet-chromium-")
        cls.scratch = tempfile.mkdtemp(prefix="kromlet-web-art-")
        cls.driver = start_chromium(cls.profile)
        cls.gateways = []

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        for g in cls.gateways:
            g.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def gateway(cls, art, baud):
        for g in cls.gateways:
            if g.key == (art, baud):
                return g
        g = Gateway(art, baud)
        g.key = (art, baud)
        cls.gateways.append(g)
        return g

    # --- helpers -------------------------------------------------------

    def wait(self, what, check, limit=LIMIT):
        """Polls check() until it gives a true value, which it returns."""
        try:
            return WebDriverWait(self.driver, limit, poll_frequency=0.05).until(lambda _: check())
        except Exception as e:
            page = self.page_state()
            self.fail(f"waiting for {what}: {type(e).__name__}; page: {page}; "
                      f"gateways: {[g.log() for g in self.gateways]}")

    def page_state(self):
        try:
            return self.driver.execute_script(
                "const k = window.kromlet; return k && {state: k.state, run: k.run,"
                " renderer: k.renderer, encoding: k.encoding, exitCode: k.exitCode,"
                " status: document.getElementById('status').textContent};")
        except Exception as e:  # the tab may be gone
            return str(e)

    def rows(self):
        return self.driver.execute_script(JS_ROWS) or []

    def cells(self, points):
        return self.driver.execute_script(JS_CELLS, points)

    def open_page(self, gateway, query=""):
        self.driver.get(gateway.url + query)
        self.wait("the door to connect",
                  lambda: self.page_state()["state"] in ("connected", "ended", "closed", "failed"))
        state = self.page_state()
        self.assertEqual(state["state"], "connected", state["status"])
        return state

    def press(self, keys):
        self.driver.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").send_keys(keys)

    def wait_rows(self, what, predicate):
        return self.wait(what, lambda: (lambda rows: rows if predicate(rows) else None)(self.rows()))

    def prompt_row(self):
        rows = self.wait_rows("the centred prompt", lambda rows: PROMPT in rows)
        return rows.index(PROMPT)

    def end_run(self, gateway, run):
        """A key ends the run: the door closes the link, the page says so and
        the door exits 0 with exit=ok."""
        self.press(Keys.ENTER)
        self.wait("the page to say the door ended", lambda: self.page_state()["state"] == "ended")
        state = self.page_state()
        self.assertRegex(state["status"], r"^The door has ended[.:]")
        self.assertEqual(self.wait("the door's exit", lambda: gateway.exit_code(run) is not None
                                   and [gateway.exit_code(run)]), [0])
        self.assertEqual(exit_line(self.session_log(gateway, run)), "exit=ok")

    def compare_with_ansilove(self, art, renderer, want, out):
        """Plays the art at baud 0 and compares the page's drawing with
        ansilove's; the faults as text."""
        rows = want.shape[0] // 16
        g = self.gateway(art, 0)
        state = self.open_page(g, "?renderer=dom" if renderer == "dom" else "")
        self.assertEqual(state["renderer"], renderer)
        at = self.prompt_row()
        if art == TABLE:
            # The table ends in the last column, then a SUB: the prompt's
            # line end must come straight after, the SUB drawing nothing.
            self.assertEqual(at, rows, "the SUB after the table was drawn")
        scale = self.driver.execute_async_script(JS_TOP)
        cell = self.driver.execute_script("return window.kromlet.deviceCell()")
        if renderer == "dom":
            # The DOM renderer takes the glyph width as the browser measures
            # it, unrounded: whole to a hundredth of a device pixel.
            self.assertTrue(abs(cell[0] - 8 * scale) < 0.01 and cell[1] == 16 * scale, cell)
        else:
            self.assertEqual(cell, [8 * scale, 16 * scale])
        screen = self.driver.find_element(By.CSS_SELECTOR, ".xterm-screen")
        shot = Image.open(io.BytesIO(screen.screenshot_as_png))
        self.assertLessEqual(abs(shot.width - 640 * scale), 2, "the screenshot is not in device pixels")
        # A glyph pixel is scale x scale device pixels: its middle one stands
        # for it (at larger scales the glyphs' edges are smoothed).
        middle = scale // 2 + scale * numpy.arange(640)
        got = palette(Image.fromarray(numpy.asarray(shot.convert("RGB"))[
            middle[:rows * 16]][:, middle]))
        chars = self.driver.execute_script(JS_CHARS, rows)
        faults = compare_cells(want, got, chars)
        if faults:
            ratio = self.driver.execute_script("return devicePixelRatio")
            name = f"{art.stem}.{renderer}.{ratio}.png"
            screen.screenshot(str(out / name))
            faults.append(f"drawings: {out / name}, {out / (art.stem + '.ansilove.png')}")
        self.end_run(g, state["run"])
        return faults[:12] + faults[-1:] if len(faults) > 12 else faults

    def session_log(self, gateway, run):
        # The run's directory is gone; the gateway keeps its log lines.
        prefix = f"run {run}: kromlet.log: "
        return [line[len(prefix):].rstrip("\n") for line in gateway.lines if line.startswith(prefix)]

    # --- cases ---------------------------------------------------------

    def test_space_skips_to_prompt_and_key_ends_run(self):
        g = self.gateway(WELCOME, 300)
        state = self.open_page(g)
        self.assertEqual(state["encoding"], "utf-8")
        self.wait_rows("the art's first row", lambda rows: any("█▓▒░█▓▒░" in r for r in rows))
        self.press(" ")
        at = self.prompt_row()
        rows = self.rows()
        # At 300 baud the art takes over a minute: the prompt came early.
        self.assertFalse(any("28800 baud" in r for r in rows), rows)
        # The skip may cut a character; what there is of it is not shown.
        self.assertFalse(any("\ufffd" in r for r in rows), rows)
        self.assertTrue(all(r == "" for r in rows[at + 1:]), rows)
        self.end_run(g, state["run"])
        self.assertTrue(any("Returning to the BBS..." in r for r in self.rows()))

    def test_two_browsers_that_leave_during_playback(self):
        g = self.gateway(WELCOME, 300)  # the art takes over a minute at 300 baud
        first = self.driver.current_window_handle
        a = self.open_page(g)["run"]
        self.wait_rows("the art's first row", lambda rows: any("█▓▒░" in r for r in rows))
        # A second browser at the same time gets a door of its own.
        self.driver.switch_to.new_window("tab")
        b = self.open_page(g)["run"]
        self.assertNotEqual(a, b)
        self.wait_rows("the art's first row", lambda rows: any("█▓▒░" in r for r in rows))
        self.driver.close()
        self.driver.switch_to.window(first)
        self.assert_door_ended(g, b, "its tab closed")
        self.assertIsNone(g.exit_code(a))  # the first browser's door plays on
        self.driver.get("about:blank")
        self.assert_door_ended(g, a, "its page was left")
        # The gateway serves the next browser.
        c = self.open_page(g)["run"]
        self.assertNotIn(c, (a, b))
        self.wait_rows("the art's first row", lambda rows: any("█▓▒░" in r for r in rows))
        self.press(" ")
        self.prompt_row()
        self.end_run(g, c)

    def assert_door_ended(self, gateway, run, why):
        code = self.wait(f"the door to exit after {why}",
                         lambda: gateway.exit_code(run) is not None and [gateway.exit_code(run)])
        self.assertEqual(code, [0])
        self.assertRegex(exit_line(self.session_log(gateway, run)), r"^exit=")

    def test_cp437_art_glyphs_and_bright_colours(self):
        g = self.gateway(BOXES, 9600)
        state = self.open_page(g)
        self.assertEqual(state["encoding"], "cp437")
        at = self.prompt_row()
        rows = self.rows()
        self.assertEqual(rows[at - 6:at - 1], [
            "╔══════════╗",
            "║░▒▓█▄▀▌▐  ║",
            "╚══════════╝",
            "Bold Red Dim Blink Dark",
            "ßπ°√■ ¢ «»",
        ])
        self.assertFalse(any("SAUCE" in r for r in rows), rows)
        top = at - 6 - self.driver.execute_script(
            "return window.kromlet.term.buffer.active.baseY")
        bright_cyan, brown, bright_white, bright_red, red = 14, 3, 15, 9, 1
        bright_blue, bright_black = 12, 8
        cases = [  # (x, y), character, foreground, background
            ((0, 0), "╔", bright_cyan, -1),
            ((5, 0), "═", bright_cyan, -1),
            ((0, 1), "║", bright_cyan, -1),
            ((1, 1), "░", brown, -1),
            ((4, 1), "█", brown, -1),
            ((5, 1), "▄", brown, -1),
            ((0, 3), "B", bright_white, -1),   # bold on the default colour
            ((5, 3), "R", bright_red, -1),     # bold set in a sequence of its own
            ((9, 3), "D", red, -1),            # no bold: stays normal
            ((13, 3), "B", -1, bright_blue),   # blink on blue
            ((19, 3), "D", -1, bright_black),  # blink on the default background
        ]
        got = self.cells([[x, top + y] for (x, y), *_ in cases])
        self.assertEqual(got, [[ch, fg, bg] for _, ch, fg, bg in cases])
        self.end_run(g, state["run"])

    def test_drawing_matches_ansilove(self):
        out = OUT / "compare"
        out.mkdir(parents=True, exist_ok=True)
        for art in ARTS:
            want = ansilove_cells(art, out)
            rows = want.shape[0] // 16
            self.assertLessEqual(rows, 25, f"{art.name} is compared on one screen")
            for renderer in ("webgl", "dom"):
                with self.subTest(art=art.name, renderer=renderer):
                    self.assertEqual(self.compare_with_ansilove(art, renderer, want, out), [])

    def test_cells_are_whole_device_pixels(self):
        # At other scales and pixel ratios the grid is drawn at a whole
        # multiple of 8x16 device pixels, and the CP437 table is still
        # ansilove's, in either renderer: twice the cell at ratio 1 in a
        # larger window, at 1.5 and at 2. Each ratio needs a browser of its
        # own (emulating one leaves WebGL's canvas out of screenshots).
        out = OUT / "compare"
        out.mkdir(parents=True, exist_ok=True)
        want = ansilove_cells(TABLE, out)
        main = self.driver
        # The DOM renderer places glyphs at the width the browser measures,
        # unrounded: at a ratio of 1.5 that is 15.996 device pixels for 16,
        # and the last columns drift by a pixel. Only WebGL is held to it there.
        both = ("webgl", "dom")
        for ratio, window, renderers in ((1, "1600,1000", both), (1.5, "1100,760", ("webgl",)),
                                         (2, "1100,760", both)):
            profile = tempfile.mkdtemp(prefix="kromlet-chromium-")
            self.driver = start_chromium(profile, f"--force-device-scale-factor={ratio}",
                                         f"--window-size={window}")
            try:
                for renderer in renderers:
                    with self.subTest(ratio=ratio, renderer=renderer):
                        self.assertEqual(self.compare_with_ansilove(TABLE, renderer, want, out), [])
                        # Each window has room for twice the cell, not three times.
                        self.assertEqual(self.driver.execute_script("return window.kromlet.scale"), 2)
            finally:
                self.driver.quit()
                self.driver = main
                shutil.rmtree(profile, ignore_errors=True)

    def test_no_scrollbar_over_the_last_column(self):
        g = self.gateway(BOXES, 0)
        state = self.open_page(g)
        self.prompt_row()
        # More rows than the screen holds, the last ones full of white blocks.
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.kromlet.term.write('\\r\\n'.repeat(40) + '\\x1b[97m' + '\\u2588'.repeat(80 * 4)"
            " + '\\x1b[0m\\r\\n',"
            " () => requestAnimationFrame(() => requestAnimationFrame(done)));")
        self.assertGreater(self.driver.execute_script(
            "return window.kromlet.term.buffer.active.baseY"), 0)
        png = self.driver.find_element(By.CSS_SELECTOR, ".xterm-screen").screenshot_as_png
        idx = palette(Image.open(io.BytesIO(png)))
        blocks = idx[20 * 16:24 * 16, :]
        self.assertEqual(blocks.shape[1], 640)
        self.assertTrue((blocks == 15).all(), f"columns not white: "
                        f"{sorted(set(numpy.nonzero(blocks != 15)[1] // 8 + 1))}")
        self.end_run(g, state["run"])

    def test_focus_stays_on_the_terminal(self):
        g = self.gateway(BOXES, 0)
        state = self.open_page(g)
        self.prompt_row()
        # A click on the page beside the terminal, then typing: the key goes
        # to the door.
        terminal = self.driver.find_element(By.ID, "terminal")
        beside = -(terminal.size["width"] // 2) - 40
        ActionChains(self.driver).move_to_element_with_offset(terminal, beside, 0).click().perform()
        self.assertEqual(self.driver.execute_script(
            "return document.activeElement.className"), "xterm-helper-textarea")
        ActionChains(self.driver).send_keys("x").perform()
        self.wait("the page to say the door ended", lambda: self.page_state()["state"] == "ended")
        self.assertEqual(self.wait("the door's exit", lambda: g.exit_code(state["run"]) is not None
                                   and [g.exit_code(state["run"])]), [0])

    def test_art_bytes_0xff_before_command_bytes_all_arrive(self):
        # 0xFF before each byte a telnet command starts with (0xF0-0xFE), and
        # 0xFF 0xFF: the door doubles each 0xFF, the page takes IAC IAC for
        # one byte. Played at 9600 baud, so that the door's 16-byte chunks cut
        # the pairs in different places on the three lines.
        pairs = b"".join(b"\xff" + bytes([b]) for b in range(0xF0, 0xFF)) + b"\xff\xff"
        lines = [b"." * k + b"[" + pairs + b"]" for k in range(3)]
        art = Path(self.scratch) / "ff.ans"
        art.write_bytes(b"\r\n".join(lines) + b"\r\n")
        g = self.gateway(art, 9600)
        state = self.open_page(g)
        self.assertEqual(state["encoding"], "cp437")
        at = self.prompt_row()
        shown = "".join("\u00a0" + bytes([b]).decode("cp437") for b in range(0xF0, 0xFF))
        want = ["." * k + "[" + shown + "\u00a0\u00a0]" for k in range(3)]
        self.assertEqual(self.rows()[at - 4:at - 1], want)
        self.end_run(g, state["run"])
        self.assertTrue(any("Returning to the BBS..." in r for r in self.rows()), self.rows())

    def test_whole_art_and_screenshot(self):
        g = self.gateway(WELCOME, 9600)
        state = self.open_page(g)
        at = self.prompt_row()
        rows = self.rows()
        for text in ("a door for EleBBS, at the speed of a modem", "300 baud", "28800 baud"):
            self.assertTrue(any(text in r for r in rows[:at]), (text, rows))
        renderer = self.page_state()["renderer"]
        self.driver.find_element(By.ID, "screen").screenshot(str(OUT / "screenshot.png"))
        (OUT / "screenshot.txt").write_text(f"renderer: {renderer}\n")
        print(f"\nscreenshot: {OUT / 'screenshot.png'} drawn by the {renderer} renderer",
              file=sys.stderr)
        self.end_run(g, state["run"])


if __name__ == "__main__":
    runner = unittest.TextTestRunner(verbosity=2 if "-v" in sys.argv else 1)
    result = runner.run(unittest.defaultTestLoader.loadTestsFromTestCase(BrowserTest))
    failed = len(result.failures) + len(result.errors)
    passed = result.testsRun - failed - len(result.skipped)
    line = f"browser: {passed} passed, {failed} failed"
    if result.skipped:
        line += f", {len(result.skipped)} skipped"
    print(line)
    sys.exit(1 if failed or result.skipped or not result.testsRun else 0)
