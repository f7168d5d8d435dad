// The caller's page: an 80x25 xterm.js terminal linked to one door run
// over the WebSocket the gateway hands to it, drawn with the VGA card's 8x16
// glyphs.
// ?renderer=dom asks for the DOM renderer instead of WebGL.
import { Terminal } from '/xterm/xterm.mjs';
import { WebglAddon } from '/xterm/addon-webgl.mjs';
import { CallerStream, keyBytes } from '/caller_stream.js';

const COLS = 80;
const ROWS = 25;
const FONT = 'IBM VGA';
// The VGA glyph cell in device pixels; the grid is drawn at whole multiples
// of it, so that every cell is whole pixels and blocks and lines join.
const CELL_W = 8;
const CELL_H = 16;
const VGA = {
  black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
  blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
  brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55', brightYellow: '#ffff55',
  brightBlue: '#5555ff', brightMagenta: '#ff55ff', brightCyan: '#55ffff', brightWhite: '#ffffff',
};

const statusLine = document.getElementById('status');

// What tests and curious sysops can look at from the console.
const page = { term: null, renderer: 'none', run: '', encoding: '', state: 'loading', exitCode: null };
window.kromlet = page;

function setStatus(state, text) {
  page.state = state;
  statusLine.textContent = text;
}

async function start() {
  // The cell size is measured when the terminal opens: a font that arrives
  // later would leave gaps or overlaps.
  await document.fonts.load(`16px "${FONT}"`);
  await document.fonts.load('16px "DejaVu Sans Mono"');
  await document.fonts.ready;
  const term = new Terminal({
    cols: COLS,
    rows: ROWS,
    // Characters the VGA card lacks (UTF-8 art may hold any) come from DejaVu.
    fontFamily: `"${FONT}", "DejaVu Sans Mono", monospace`,
    fontSize: CELL_H,
    lineHeight: 1,
    letterSpacing: 0,
    // The VGA glyphs of boxes, blocks and shades fill the cell themselves,
    // and are the ones the art was drawn with.
    customGlyphs: false,
    minimumContrastRatio: 1,
    drawBoldTextInBrightColors: false,
    scrollback: 500,
    theme: { ...VGA, foreground: VGA.white, background: VGA.black, cursor: VGA.white },
  });
  page.term = term;
  term.open(document.getElementById('terminal'));
  page.renderer = new URLSearchParams(location.search).get('renderer') === 'dom' ? 'dom' : loadWebgl(term);
  showRenderer();
  fitGrid(term);
  window.addEventListener('resize', () => fitGrid(term));
  keepFocus(term);
  connect(term);
}

function loadWebgl(term) {
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => {
      // Disposing the addon hands drawing back to the DOM renderer.
      webgl.dispose();
      page.renderer = 'dom';
      showRenderer();
      fitGrid(term);
    });
    term.loadAddon(webgl);
    return 'webgl';
  } catch (e) {
    console.warn('WebGL renderer unavailable, using the DOM renderer:', e);
    return 'dom';
  }
}

function showRenderer() {
  document.getElementById('renderer').textContent = page.renderer === 'webgl' ? 'WebGL renderer' : 'DOM renderer';
}

// The grid stays 80x25 and its cells 8x16 device pixels times a whole
// number, the largest that fits the window (one when none does).
function fitGrid(term) {
  const ratio = window.devicePixelRatio || 1;
  const roomW = (window.innerWidth - 16) * ratio;
  const roomH = (window.innerHeight - document.getElementById('bar').getBoundingClientRect().height - 32) * ratio;
  const most = Math.max(1, Math.floor(Math.min(roomW / (COLS * CELL_W), roomH / (ROWS * CELL_H))));
  for (let scale = most; scale >= 1; scale--) {
    if (trySize(term, scale, ratio)) return;
  }
  // No size gives whole cells (a ratio of 1.25 and room for one 8x16 only):
  // the plain size, a pixel off.
  page.scale = most;
  term.options.fontSize = (CELL_H * most) / ratio;
}

// Sets the font size for cells of scale times 8x16 device pixels; false
// when the cells do not come out whole. The terminal rounds the glyph size
// that the browser measures, the width down and the height up, and the
// browser rounds the font's ascent and descent to CSS pixels: at a ratio of
// 1.25 no size gives cells of 8x16, and 16/1.25 px measures a hair narrow.
// So the size grows by steps of 1/16 of a device pixel while the height
// holds. The DOM renderer takes the width unrounded: within 1/100 of a
// pixel is as near as the browser measures.
function trySize(term, scale, ratio) {
  page.scale = scale;
  const want = [CELL_W * scale, CELL_H * scale];
  let size = (CELL_H * scale) / ratio;
  for (let i = 0; i < 16; i++) {
    term.options.fontSize = size;
    const [w, h] = deviceCell(term);
    if (h !== want[1]) return false;
    if (page.renderer === 'dom' ? Math.abs(w - want[0]) < 0.01 : Math.floor(w) === want[0]) return true;
    size += 1 / 16 / ratio;
  }
  return false;
}

// A cell's size in device pixels as the terminal has laid it out (from its
// render service: the version is pinned in package-lock.json).
function deviceCell(term) {
  const cell = term._core._renderService.dimensions.device.cell;
  return [cell.width, cell.height];
}
page.deviceCell = () => deviceCell(page.term);

// The keyboard belongs to the terminal: a click anywhere on the page, or a
// return to the window, gives it back.
function keepFocus(term) {
  document.addEventListener('mousedown', (event) => {
    if (!term.element.contains(event.target)) {
      event.preventDefault();
      term.focus();
    }
  });
  window.addEventListener('focus', () => term.focus());
  term.focus();
}

function connect(term) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(`${scheme}//${location.host}/ws`);
  ws.binaryType = 'arraybuffer';
  let stream = null;
  setStatus('starting', 'Starting the door\u2026');

  ws.onmessage = (event) => {
    if (typeof event.data === 'string') {
      control(JSON.parse(event.data));
      return;
    }
    if (!stream) return;
    const { text, reply } = stream.receive(new Uint8Array(event.data));
    if (reply.length) ws.send(reply);
    if (text) term.write(text);
  };

  function control(msg) {
    if (msg.type === 'hello') {
      page.run = msg.run;
      page.encoding = msg.encoding;
      stream = new CallerStream(msg.encoding);
    } else if (msg.type === 'connected') {
      setStatus('connected', 'Connected to the door.');
    } else if (msg.type === 'ended') {
      // The gateway's word on a run it ended, or whose door said nothing.
      page.exitCode = msg.code;
      const more = [msg.message, msg.reason].filter(Boolean).map((t) => ' ' + t).join('');
      setStatus('ended', `The door has ended (exit code ${msg.code}).${more}`);
    }
  }

  ws.onclose = (event) => {
    if (page.state === 'ended') return;
    if (page.state === 'connected' && event.code === 1000) {
      // The door closed the link itself: its run is over.
      setStatus('ended', `The door has ended${event.reason ? ': ' + event.reason : ''}.`);
    } else {
      setStatus('closed', `The link closed${event.reason ? ': ' + event.reason : ` (code ${event.code})`}.`);
    }
  };

  // A page left for another is kept alive in the back-forward cache, and
  // its link with it: end the run when the page is hidden, and start a new
  // one if the page comes back.
  window.addEventListener('pagehide', () => ws.close(1000, 'page left'));
  window.addEventListener('pageshow', (event) => event.persisted && location.reload());

  term.onData((data) => {
    if (page.state === 'connected' && ws.readyState === WebSocket.OPEN) {
      ws.send(keyBytes(data, page.encoding));
    }
  });
}

start().catch((e) => setStatus('failed', `The terminal could not start: ${e}`));
