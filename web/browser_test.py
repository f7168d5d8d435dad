"""The door through the web terminal in a real browser: headless Chromium,
the gateway, and the built program in WebSocket mode.

    /usr/bin/python3 web/browser_test.py [-v]

Needs Debian's chromium, chromium-driver, python3-selenium and
python3-websockets, `npm ci` in web and build/native/kromlet
(KROMLET_PROGRAM names another build of it). Writes build/web/screenshot.png
and build/web/screenshot.txt (which renderer drew it).

Every wait polls the terminal's buffer, the page's state or the gateway's
log until what is awaited is there; nothing waits a fixed time.
"""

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

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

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


def start_chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=1100,760"):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not KROMLET.is_file():
            raise unittest.SkipTest(f"no door program at {KROMLET}")
        OUT.mkdir(parents=True, exist_ok=True)
        cls.profile = tempfile.mkdtemp(prefix="kromlet-chromium-")
        cls.driver = start_chromium(cls.profile)
        cls.gateways = []

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        for g in cls.gateways:
            g.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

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

    def open_page(self, gateway):
        self.driver.get(gateway.url)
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
        """A key ends the run: the page says so and the door exits 0 with exit=ok."""
        self.press(Keys.ENTER)
        self.wait("the page to say the door ended", lambda: self.page_state()["state"] == "ended")
        state = self.page_state()
        self.assertIn("has ended (exit code 0)", state["status"])
        self.assertEqual(self.wait("the door's exit", lambda: gateway.exit_code(run) is not None
                                   and [gateway.exit_code(run)]), [0])
        self.assertEqual(self.session_log(gateway, run)[-1], "exit=ok")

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
        self.assertRegex(self.session_log(gateway, run)[-1], r"^exit=")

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
