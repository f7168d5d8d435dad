// The caller's page: an 80x25 xterm.js terminal linked to one door run
// through the gateway's WebSocket.
import { Terminal } from '/xterm/xterm.mjs';
import { WebglAddon } from '/xterm/addon-webgl.mjs';
import { CallerStream, keyBytes } from '/caller_stream.js';

const COLS = 80;
const ROWS = 25;
const FONT = 'DejaVu Sans Mono';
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
  await document.fonts.ready;
  const term = new Terminal({
    cols: COLS,
    rows: ROWS,
    fontFamily: `"${FONT}", monospace`,
    fontSize: 16,
    lineHeight: 1,
    letterSpacing: 0,
    customGlyphs: true,
    minimumContrastRatio: 1,
    drawBoldTextInBrightColors: false,
    scrollback: 500,
    theme: { ...VGA, foreground: VGA.white, background: VGA.black, cursor: VGA.white },
  });
  page.term = term;
  term.open(document.getElementById('terminal'));
  page.renderer = loadWebgl(term);
  showRenderer();
  fitFont(term);
  window.addEventListener('resize', () => fitFont(term));
  term.focus();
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

// The grid stays 80x25; the font size scales it to the window.
function fitFont(term) {
  const screen = term.element.querySelector('.xterm-screen');
  const width = () => screen.getBoundingClientRect().width;
  const height = () => screen.getBoundingClientRect().height;
  const roomW = window.innerWidth - 16;
  const roomH = window.innerHeight - document.getElementById('bar').getBoundingClientRect().height - 32;
  const now = term.options.fontSize;
  let size = Math.floor(now * Math.min(roomW / width(), roomH / height()));
  size = Math.max(8, Math.min(40, size));
  term.options.fontSize = size;
  while (size > 8 && (width() > roomW || height() > roomH)) term.options.fontSize = --size;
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
      page.exitCode = msg.code;
      const how = page.state === 'connected' ? 'The door has ended' : 'The door ended before it connected';
      const more = [msg.message, msg.reason].filter(Boolean).map((t) => ' ' + t).join('');
      setStatus('ended', `${how} (exit code ${msg.code}).${more}`);
    }
  }

  ws.onclose = (event) => {
    if (page.state !== 'ended') {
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
