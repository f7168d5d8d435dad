// Tests of the page's receiving side: telnet layer, decoding, SGR rewriting,
// and the whole stream fed split at every byte. Run: node --test caller_stream_test.js
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  CallerStream, SgrRewriter, TelnetLayer, decodeCp437, encodeCp437, keyBytes, ArtDecoder, controlGlyphs,
  IAC, WILL, WONT, DO, DONT, SB, SE,
} from './caller_stream.js';

const here = new URL('.', import.meta.url);
const bytes = (...parts) => Uint8Array.from(parts.flat());
const ascii = (s) => [...Buffer.from(s, 'latin1')];

// The door's opening negotiation: WILL ECHO, WILL SGA, DO SGA, WILL BINARY, DO BINARY.
const OPENING = [IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 0, IAC, DO, 0];
const PROMPT = ascii('\r\n\x1b[0m' + ' '.repeat(34) + 'Hit any key\r\n');
const FAREWELL = ascii('\x1b[?7h\x1b[0m\x1b[2J\x1b[H\x1b[?25h  Returning to the BBS...\r\n');

test('telnet layer: commands, data and replies', async (t) => {
  const cases = [
    { name: 'plain data', in: ascii('Hi\r\n'), data: ascii('Hi\r\n'), reply: [] },
    // The door doubles every 0xFF in its data: IAC IAC is one byte 255.
    { name: 'IAC IAC is one data byte 255', in: [65, IAC, IAC, 66], data: [65, 255, 66], reply: [] },
    { name: 'two doubled 0xFF are two bytes 255', in: [IAC, IAC, IAC, IAC, 66], data: [255, 255, 66], reply: [] },
    { name: 'IAC IAC then a negotiation', in: [IAC, IAC, IAC, WILL, 1], data: [255], reply: [IAC, DO, 1] },
    { name: 'a doubled 0xFF before a command byte is data', in: [IAC, IAC, WILL, 1], data: [255, WILL, 1], reply: [] },
    { name: 'a doubled 0xFF before SB is data', in: [IAC, IAC, SB, 66], data: [255, SB, 66], reply: [] },
    { name: '0xFF before 0xF1 is a command', in: [65, IAC, 0xf1, 66], data: [65, 66], reply: [] },
    { name: 'NOP and GA are dropped', in: [65, IAC, 241, IAC, 249, 66], data: [65, 66], reply: [] },
    { name: 'subnegotiation is dropped', in: [IAC, SB, 24, 1, IAC, SE, 67], data: [67], reply: [] },
    { name: 'IAC IAC inside a subnegotiation does not end it', in: [IAC, SB, 24, IAC, IAC, 65, IAC, SE, 66], data: [66], reply: [] },
    { name: 'IAC IAC SE ends a subnegotiation', in: [IAC, SB, 24, IAC, IAC, SE, 66], data: [66], reply: [] },
    { name: 'WILL ECHO is agreed to', in: [IAC, WILL, 1], data: [], reply: [IAC, DO, 1] },
    { name: 'WILL of an unknown option is refused', in: [IAC, WILL, 31], data: [], reply: [IAC, DONT, 31] },
    { name: 'DO SGA is agreed to', in: [IAC, DO, 3], data: [], reply: [IAC, WILL, 3] },
    { name: 'DO ECHO is refused: the page never echoes', in: [IAC, DO, 1], data: [], reply: [IAC, WONT, 1] },
    { name: 'DO TERMINAL-TYPE is refused', in: [IAC, DO, 24], data: [], reply: [IAC, WONT, 24] },
    { name: 'a repeated WILL is not answered again', in: [IAC, WILL, 0, IAC, WILL, 0], data: [], reply: [IAC, DO, 0] },
    { name: 'a repeated DO is not answered again', in: [IAC, DO, 0, IAC, DO, 0], data: [], reply: [IAC, WILL, 0] },
    { name: 'WONT for an option that is off is not answered', in: [IAC, WONT, 1], data: [], reply: [] },
    { name: 'WONT turns an option off, once', in: [IAC, WILL, 1, IAC, WONT, 1, IAC, WONT, 1], data: [], reply: [IAC, DO, 1, IAC, DONT, 1] },
    { name: 'DONT turns an option off, once', in: [IAC, DO, 3, IAC, DONT, 3, IAC, DONT, 3], data: [], reply: [IAC, WILL, 3, IAC, WONT, 3] },
    { name: 'an option can be turned on again', in: [IAC, WILL, 3, IAC, WONT, 3, IAC, WILL, 3], data: [], reply: [IAC, DO, 3, IAC, DONT, 3, IAC, DO, 3] },
    // Not telnet: a byte below 0xF0 after IAC names no command, and goes
    // with its IAC.
    { name: 'IAC before a byte that is no command', in: [65, IAC, 66, 67], data: [65, 67], reply: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      for (const pieces of everySplit(bytes(c.in))) {
        const layer = new TelnetLayer();
        const out = pieces.map((p) => layer.feed(p));
        assert.deepEqual(concat(out.map((o) => o.data)), bytes(c.data));
        assert.deepEqual(concat(out.map((o) => o.reply)), bytes(c.reply));
      }
    });
  }
});

// The door answers every WILL and DO it receives by a fixed table, with no
// state of its own.
function doorAnswers(reply) {
  const out = [];
  for (let i = 0; i + 2 < reply.length; i += 3) {
    const [cmd, opt] = [reply[i + 1], reply[i + 2]];
    if (cmd === WILL) out.push(IAC, opt === 0 || opt === 3 ? DO : DONT, opt);
    if (cmd === DO) out.push(IAC, opt === 0 || opt === 1 || opt === 3 ? WILL : WONT, opt);
  }
  return bytes(out);
}

test('negotiation with a door that answers every request comes to rest', () => {
  const layer = new TelnetLayer();
  let { reply } = layer.feed(bytes(OPENING));
  assert.deepEqual(reply, bytes([IAC, DO, 1, IAC, DO, 3, IAC, WILL, 3, IAC, DO, 0, IAC, WILL, 0]));
  let rounds = 0;
  while (reply.length && rounds < 10) {
    reply = layer.feed(doorAnswers(reply)).reply;
    rounds++;
  }
  assert.equal(reply.length, 0, 'the page and the door answer each other for ever');
  assert.deepEqual([...layer.remote].sort(), [0, 1, 3]);
  assert.deepEqual([...layer.local].sort(), [0, 3]);
});

test('CP437: one character per byte, control codes unchanged', () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  const text = decodeCp437(all);
  assert.equal(text.length, 256);
  for (let i = 0; i < 0x80; i++) assert.equal(text.charCodeAt(i), i);
  const known = {
    0x80: 'Ç', 0x9b: '¢', 0x9e: '₧', 0xa9: '⌐', 0xb0: '░', 0xb1: '▒', 0xb2: '▓', 0xb3: '│',
    0xba: '║', 0xbb: '╗', 0xbc: '╝', 0xc4: '─', 0xc5: '┼', 0xc8: '╚', 0xc9: '╔', 0xcd: '═',
    0xce: '╬', 0xd9: '┘', 0xda: '┌', 0xdb: '█', 0xdc: '▄', 0xdd: '▌', 0xde: '▐', 0xdf: '▀',
    0xe1: 'ß', 0xe3: 'π', 0xe6: 'µ', 0xf8: '°', 0xf9: '∙', 0xfa: '·', 0xfb: '√', 0xfe: '■',
    0xff: '\u00a0',
  };
  for (const [b, ch] of Object.entries(known)) assert.equal(text[b], ch, `byte 0x${Number(b).toString(16)}`);
  assert.equal(new Set(text).size, 256, 'two bytes share a character');
  assert.deepEqual(encodeCp437(text), all);
  assert.deepEqual(encodeCp437('a€b'), bytes(ascii('a?b')));
});

test('UTF-8: a character split between messages is kept whole', () => {
  const block = [...Buffer.from('a█b𝄞c', 'utf8')];
  for (const pieces of everySplit(bytes(block))) {
    const d = new ArtDecoder('utf-8');
    assert.equal(pieces.map((p) => d.decode(p)).join(''), 'a█b𝄞c');
  }
  assert.throws(() => new ArtDecoder('latin1'), /unknown encoding/);
});

test('UTF-8: an unfinished character is dropped, not shown', async (t) => {
  const utf8 = (s) => [...Buffer.from(s, 'utf8')];
  const cases = [
    // The space bar cuts the art inside a character; the prompt follows.
    ['cut after one byte of three', [...utf8('a'), 0xe2, ...utf8('\r\nHit')], 'a\r\nHit'],
    ['cut after two bytes of three', [...utf8('a'), 0xe2, 0x96, ...utf8('\r\n')], 'a\r\n'],
    ['cut after three bytes of four', [0xf0, 0x9d, 0x84, ...utf8('\x1b[0m')], '\x1b[0m'],
    ['an unfinished character before a whole one', [0xe2, 0x96, ...utf8('█')], '█'],
    ['a two-byte character cut', [0xc3, ...utf8('x')], 'x'],
    // Bytes that start nothing are the art's own fault: shown as such.
    ['a stray continuation byte', [0x41, 0x96, 0x42], 'A\ufffdB'],
    ['a byte that is never UTF-8', [0x41, 0xff, 0x42], 'A\ufffdB'],
  ];
  for (const [name, input, want] of cases) {
    await t.test(name, () => {
      for (const pieces of everySplit(bytes(input))) {
        const d = new ArtDecoder('utf-8');
        assert.equal(pieces.map((p) => d.decode(p)).join(''), want);
      }
    });
  }
});

test('CP437: control codes a PC draws become glyphs', async (t) => {
  const low = '\0☺☻♥♦♣♠\x07\x08\x09\x0a♂♀\x0d♫☼►◄↕‼¶§▬↨↑↓\x1a\x1b∟↔▲▼';
  for (let b = 0; b < 0x20; b++) {
    const want = b === 7 ? '' : low[b];
    assert.equal(controlGlyphs(String.fromCharCode(b)), want, `byte 0x${b.toString(16)}`);
  }
  assert.equal(controlGlyphs('\x7f'), '⌂');
  assert.equal(controlGlyphs(' A~'), ' A~');
  const cases = [
    // Through the whole stream: sequences stay whole, the glyphs land outside them.
    ['glyphs between sequences', [0x01, 27, ...ascii('[1;31m'), 0x03, 0x7f, 0x0b], '☺\x1b[91m♥⌂♂'],
    ['BEL is dropped, BS, TAB, CR and LF act', ascii('a\x07b\x08\tc\r\n'), 'ab\x08\tc\r\n'],
    ['SUB and a cursor move pass', ascii('\x1a\x1b[2;5Hx'), '\x1a\x1b[2;5Hx'],
    ['a control code ends a broken sequence and is drawn', ascii('\x1b[1\x02x'), '\x1b[1☻x'],
  ];
  for (const [name, input, want] of cases) {
    await t.test(name, () => {
      for (const pieces of everySplit(bytes(input))) {
        const s = new CallerStream('cp437');
        assert.equal(pieces.map((p) => s.receive(p).text).join(''), want);
      }
    });
  }
  await t.test('UTF-8 art keeps its control codes', () => {
    assert.equal(new CallerStream('utf-8').receive(bytes([0x01, 0x41, 0x7f])).text, '\x01A\x7f');
  });
});

test('keys: Enter as CR NUL, 0xFF doubled', async (t) => {
  const cases = [
    ['space', ' ', 'cp437', [32]],
    ['Enter', '\r', 'cp437', [13, 0]],
    ['up arrow', '\x1b[A', 'cp437', [27, 91, 65]],
    ['backspace', '\x7f', 'cp437', [127]],
    ['CP437 0xFF (no-break space) doubled', '\u00a0', 'cp437', [255, 255]],
    ['CP437 letter', 'é', 'cp437', [0x82]],
    ['UTF-8 letter', 'é', 'utf-8', [0xc3, 0xa9]],
    ['pasted line', 'ab\rc', 'utf-8', [97, 98, 13, 0, 99]],
  ];
  for (const [name, text, encoding, want] of cases) {
    await t.test(name, () => assert.deepEqual(keyBytes(text, encoding), bytes(want)));
  }
});

test('SGR rewriting for ANSI art', async (t) => {
  const cases = [
    ['bold on the default colour is bright white', ['\x1b[1mX'], '\x1b[97mX'],
    ['bold red is bright red', ['\x1b[1;31mX'], '\x1b[91mX'],
    ['a bold set once brightens the colours set after it', ['\x1b[1m', 'A\x1b[34mB'], '\x1b[97mA\x1b[94mB'],
    ['bold off goes back to the normal colour', ['\x1b[1;32mA\x1b[22mB'], '\x1b[92mA\x1b[22;32mB'],
    ['normal red stays normal', ['\x1b[31mX'], '\x1b[31mX'],
    ['reset drops bold', ['\x1b[1m\x1b[0m\x1b[33mX'], '\x1b[97m\x1b[0m\x1b[33mX'],
    ['empty SGR is a reset', ['\x1b[1m\x1b[m\x1b[33mX'], '\x1b[97m\x1b[0m\x1b[33mX'],
    ['blink on a background is the bright background', ['\x1b[5;44mX'], '\x1b[104mX'],
    ['blink on the default background is bright black', ['\x1b[5mX'], '\x1b[100mX'],
    ['blink set once brightens backgrounds set after it', ['\x1b[5m\x1b[41mX'], '\x1b[100m\x1b[101mX'],
    ['blink off', ['\x1b[5;46mA\x1b[25mB'], '\x1b[106mA\x1b[46mB'],
    ['colour then reset in one sequence', ['\x1b[1;31;0mX'], '\x1b[0mX'],
    ['reset, bold, blink and colours in one sequence', ['\x1b[0;1;5;33;44mX'], '\x1b[0;93;104mX'],
    ['other attributes pass through', ['\x1b[4;7;1;36mX'], '\x1b[4;7;96mX'],
    ['explicit bright colours are kept, bold adds nothing', ['\x1b[93m\x1b[1mX'], '\x1b[93mX'],
    ['256 colours are left alone', ['\x1b[1;38;5;123;48;5;4mX'], '\x1b[38;5;123;48;5;4mX'],
    ['true colour is left alone', ['\x1b[38;2;1;2;3;1mX'], '\x1b[38;2;1;2;3mX'],
    ['sub-parameters are left alone', ['\x1b[1;38:2::9:8:7mX'], '\x1b[38:2::9:8:7mX'],
    ['a later colour wins over an extended one', ['\x1b[1;38;5;9;31mX'], '\x1b[38;5;9;91mX'],
    ['other sequences pass unchanged', ['\x1b[2J\x1b[10;20H\x1b[?25h\x1b[?7hX'], '\x1b[2J\x1b[10;20H\x1b[?25h\x1b[?7hX'],
    ['private SGR-like sequences pass unchanged', ['\x1b[?1mX'], '\x1b[?1mX'],
    ['OSC passes unchanged', ['\x1b]0;title\x07\x1b[1mX'], '\x1b]0;title\x07\x1b[97mX'],
    ['ESC c resets the state', ['\x1b[1m\x1bc\x1b[31mX'], '\x1b[97m\x1bc\x1b[31mX'],
    ['a lone ESC before a sequence', ['\x1b\x1b[1mX'], '\x1b\x1b[97mX'],
  ];
  for (const [name, input, want] of cases) {
    await t.test(name, () => {
      // The same result whichever way the text arrives.
      const whole = input.join('');
      for (let cut = 0; cut <= whole.length; cut++) {
        const r = new SgrRewriter();
        assert.equal(r.write(whole.slice(0, cut)) + r.write(whole.slice(cut)), want, `cut at ${cut}`);
      }
      const r = new SgrRewriter();
      assert.equal(input.map((s) => r.write(s)).join(''), want);
    });
  }
});

// The bytes the door sends for one run: negotiation, art (0xFF doubled),
// prompt, farewell.
function doorOutput(file) {
  return doorSends([...readFileSync(new URL(file, here))]);
}

function doorSends(art) {
  return bytes(OPENING, art.flatMap((b) => (b === IAC ? [IAC, IAC] : [b])), PROMPT, FAREWELL);
}

// Art whose 0xFF bytes stand before every byte a telnet command could
// start with, and before another 0xFF: every byte of it arrives, at every
// split, and the prompt and the farewell after it.
test('art holding 0xFF before command bytes arrives whole', () => {
  const art = [0x41];
  for (let b = 0xf0; b <= 0xff; b++) art.push(IAC, b, 0x2e);
  art.push(IAC, IAC, 0x0d, 0x0a);
  const input = doorSends(art);
  const want = bytes(art, PROMPT, FAREWELL);
  for (const split of everySplit(input)) {
    const layer = new TelnetLayer();
    const out = split.map((p) => layer.feed(p));
    assert.deepEqual(concat(out.map((o) => o.data)), want);
    assert.deepEqual(concat(out.map((o) => o.reply)), bytes([IAC, DO, 1, IAC, DO, 3, IAC, WILL, 3, IAC, DO, 0, IAC, WILL, 0]));
  }
  // Shown as CP437: each 0xFF is a no-break space, in its place.
  const text = new CallerStream('cp437').receive(input).text;
  assert.ok(text.includes('A\u00a0\u2261.\u00a0\u00b1.'), JSON.stringify(text.slice(0, 40)));
  assert.ok(text.includes('\u00a0\u00a0.\u00a0\u00a0\r\n'));
  assert.ok(text.endsWith('  Returning to the BBS...\r\n'));
});

const stripEscapes = (s) => s.replace(/\x1b\[[0-9;:?]*[A-Za-z]/g, '');

const arts = [
  {
    name: 'CP437 art made for the tests',
    file: 'testdata/cp437_boxes.ans',
    encoding: 'cp437',
    texts: ['╔══════════╗', '║░▒▓█▄▀▌▐  ║', '╚══════════╝', 'ßπ°√■ ¢ «»', ' '.repeat(34) + 'Hit any key'],
    sequences: ['\x1b[96m╔', '\x1b[97mBold', '\x1b[91mRed', '\x1b[31mDim', '\x1b[104mBlink', '\x1b[100mDark'],
  },
  {
    name: 'the UTF-8 welcome art',
    file: '../examples/welcome.ans',
    encoding: 'utf-8',
    texts: ['█▓▒░█▓▒░', 'a door for EleBBS, at the speed of a modem', ' '.repeat(34) + 'Hit any key'],
    sequences: ['\x1b[91m█▓▒░'],
  },
];

test('whole door output, split at every byte', async (t) => {
  for (const art of arts) {
    await t.test(art.name, () => {
      const input = doorOutput(art.file);
      const run = (pieces) => {
        const s = new CallerStream(art.encoding);
        const out = pieces.map((p) => s.receive(p));
        return { text: out.map((o) => o.text).join(''), reply: concat(out.map((o) => o.reply)) };
      };
      const whole = run([input]);
      const plain = stripEscapes(whole.text);
      for (const want of art.texts) assert.ok(plain.includes(want), `missing ${JSON.stringify(want)}`);
      for (const want of art.sequences) assert.ok(whole.text.includes(want), `missing ${JSON.stringify(want)}`);
      assert.deepEqual(boldOrBlink(whole.text), [], 'bold or blink reached the terminal');
      assert.deepEqual(whole.reply, bytes([IAC, DO, 1, IAC, DO, 3, IAC, WILL, 3, IAC, DO, 0, IAC, WILL, 0]));

      for (let cut = 1; cut < input.length; cut++) {
        const got = run([input.subarray(0, cut), input.subarray(cut)]);
        if (got.text !== whole.text) assert.fail(`cut at byte ${cut} changes the text`);
        assert.deepEqual(got.reply, whole.reply);
      }
      for (const size of [1, 2, 3, 16]) {
        assert.deepEqual(run(pieces(input, size)), whole, `${size}-byte pieces`);
      }
    });
  }
});

// SGR sequences that still set bold or blink.
function boldOrBlink(text) {
  return [...text.matchAll(/\x1b\[([0-9;]*)m/g)]
    .filter((m) => m[1].split(';').some((p) => p === '1' || p === '5'))
    .map((m) => m[0]);
}

function pieces(data, size) {
  const out = [];
  for (let i = 0; i < data.length; i += size) out.push(data.subarray(i, i + size));
  return out;
}

// Every way to cut the data into two pieces, and into single bytes.
function everySplit(data) {
  const out = [[data], pieces(data, 1)];
  for (let cut = 1; cut < data.length; cut++) out.push([data.subarray(0, cut), data.subarray(cut)]);
  return out;
}

function concat(arrays) {
  return Uint8Array.from(arrays.flatMap((a) => [...a]));
}
