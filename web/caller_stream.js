// The caller's side of the door's byte stream, without the DOM: the telnet
// layer, CP437 and UTF-8 decoding, the SGR rewriting for ANSI art, and the
// bytes a key sends. Every piece keeps its state between messages, because
// the door sends its output in small pieces that split commands, escape
// sequences and UTF-8 characters anywhere. The page and the node tests both
// import this file.

export const IAC = 255;
export const DONT = 254;
export const DO = 253;
export const WONT = 252;
export const WILL = 251;
export const SB = 250;
export const SE = 240;
export const OPT_BINARY = 0;
export const OPT_ECHO = 1;
export const OPT_SGA = 3;

// Options the door may enable on its side (we answer DO) and on ours (we
// answer WILL). We never echo, so DO ECHO is refused.
const REMOTE_OK = new Set([OPT_BINARY, OPT_ECHO, OPT_SGA]);
const LOCAL_OK = new Set([OPT_BINARY, OPT_SGA]);

const S_DATA = 0;
const S_IAC = 1;
const S_NEG = 2;
const S_SB = 3;
const S_SB_IAC = 4;

// A telnet client's side of option negotiation. It keeps each option's
// state and answers only a request that changes it (or refuses one it does
// not support): the door answers every request it gets, so a layer that
// acknowledged every acknowledgement would loop for ever.
export class TelnetLayer {
  constructor() {
    this.state = S_DATA;
    this.cmd = 0;
    this.remote = new Set(); // options enabled on the door's side
    this.local = new Set(); // options enabled on our side
  }

  // Returns the data bytes and the replies to send back, both Uint8Array.
  feed(bytes) {
    const data = [];
    const reply = [];
    for (const b of bytes) {
      switch (this.state) {
        case S_DATA:
          if (b === IAC) this.state = S_IAC;
          else data.push(b);
          break;
        case S_IAC:
          // The door doubles every 0xFF of its data, so IAC IAC is one data
          // byte 255 and any other IAC starts a command.
          if (b === IAC) {
            data.push(IAC);
            this.state = S_DATA;
          } else if (b >= WILL) {
            this.cmd = b;
            this.state = S_NEG;
          } else if (b === SB) {
            this.state = S_SB;
          } else {
            // SE, NOP, GA and the other commands: nothing to show. A byte
            // below 0xF0 names no command; it is dropped with its IAC, as
            // the door drops one.
            this.state = S_DATA;
          }
          break;
        case S_NEG:
          this.state = S_DATA;
          this.negotiate(this.cmd, b, reply);
          break;
        case S_SB:
          if (b === IAC) this.state = S_SB_IAC;
          break;
        case S_SB_IAC:
          if (b === SE) this.state = S_DATA;
          else if (b !== IAC) this.state = S_SB;
          break;
      }
    }
    return { data: Uint8Array.from(data), reply: Uint8Array.from(reply) };
  }

  negotiate(cmd, opt, reply) {
    switch (cmd) {
      case WILL:
        if (!REMOTE_OK.has(opt)) reply.push(IAC, DONT, opt);
        else if (!this.remote.has(opt)) {
          this.remote.add(opt);
          reply.push(IAC, DO, opt);
        }
        break;
      case WONT:
        if (this.remote.delete(opt)) reply.push(IAC, DONT, opt);
        break;
      case DO:
        if (!LOCAL_OK.has(opt)) reply.push(IAC, WONT, opt);
        else if (!this.local.has(opt)) {
          this.local.add(opt);
          reply.push(IAC, WILL, opt);
        }
        break;
      case DONT:
        if (this.local.delete(opt)) reply.push(IAC, WONT, opt);
        break;
    }
  }
}

// Code page 437 from 0x80 to 0xFF, 16 a row. Bytes below 0x80 stay as they
// are here, so escape sequences stay whole; the glyphs of the control range
// are put in later, outside the sequences (controlGlyphs).
const CP437_HIGH =
  'ÇüéâäàåçêëèïîìÄÅ' +
  'ÉæÆôöòûùÿÖÜ¢£¥₧ƒ' +
  'áíóúñÑªº¿⌐¬½¼¡«»' +
  '░▒▓│┤╡╢╖╕╣║╗╝╜╛┐' +
  '└┴┬├─┼╞╟╚╔╩╦╠═╬╧' +
  '╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀' +
  'αßΓπΣσµτΦΘΩδ∞φε∩' +
  '≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0';

const CP437_BACK = new Map([...CP437_HIGH].map((ch, i) => [ch, 0x80 + i]));

export function decodeCp437(bytes) {
  let out = '';
  for (const b of bytes) out += b < 0x80 ? String.fromCharCode(b) : CP437_HIGH[b - 0x80];
  return out;
}

// The glyphs a PC draws for 0x01-0x1F and 0x7F (0x00 is blank).
const CP437_LOW = '\0☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼';

// Control codes a PC's ANSI driver acts on rather than draws: BEL (which
// rings nothing here), BS, TAB, LF, CR, SUB and ESC. NUL draws nothing.
const ACTED_ON = new Set([0x00, 0x07, 0x08, 0x09, 0x0a, 0x0d, 0x1a, 0x1b]);

// Text outside escape sequences as a PC shows it: the other control codes
// and DEL become their glyphs, and BEL is dropped.
export function controlGlyphs(text) {
  return text.replace(/[\x00-\x1f\x7f]/g, (c) => {
    const b = c.charCodeAt(0);
    if (b === 0x07) return '';
    if (ACTED_ON.has(b)) return c;
    return b === 0x7f ? '⌂' : CP437_LOW[b];
  });
}

// CP437 bytes for typed text; characters the code page lacks become '?'.
export function encodeCp437(text) {
  const out = [];
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c < 0x80) out.push(c);
    else out.push(CP437_BACK.get(ch) ?? 0x3f);
  }
  return Uint8Array.from(out);
}

// Turns data bytes into text in the art's encoding. A UTF-8 character split
// between two messages is held until its last byte arrives; one that the
// next byte does not continue is dropped, as the door cuts the art anywhere
// when the caller skips it.
export class ArtDecoder {
  constructor(encoding) {
    if (encoding !== 'cp437' && encoding !== 'utf-8') throw new Error(`unknown encoding ${encoding}`);
    this.encoding = encoding;
    this.utf8 = encoding === 'utf-8' ? new TextDecoder('utf-8') : null;
    this.held = []; // the start of a character, waiting for the rest
  }

  decode(bytes) {
    return this.utf8 ? this.utf8.decode(this.whole(bytes)) : decodeCp437(bytes);
  }

  // The bytes with every character complete: an unfinished one at the end
  // is held back, and one that a byte other than a continuation follows is
  // left out. Bytes that start no character go on to the decoder, which
  // shows them as replacement characters.
  whole(bytes) {
    const out = [];
    for (const b of bytes) {
      if (this.held.length) {
        if ((b & 0xc0) === 0x80) {
          this.held.push(b);
          if (this.held.length === utf8Length(this.held[0])) {
            out.push(...this.held);
            this.held = [];
          }
          continue;
        }
        this.held = [];
      }
      if (utf8Length(b) > 1) this.held.push(b);
      else out.push(b);
    }
    return Uint8Array.from(out);
  }
}

// The length of the UTF-8 character that a lead byte starts; 1 for any
// other byte.
function utf8Length(b) {
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 1;
}

// The bytes a key sends, as a telnet client sends them: Enter as CR NUL,
// a data byte 0xFF doubled.
export function keyBytes(text, encoding) {
  const raw = encoding === 'utf-8' ? new TextEncoder().encode(text) : encodeCp437(text);
  const out = [];
  for (const b of raw) {
    out.push(b);
    if (b === 13) out.push(0);
    else if (b === IAC) out.push(IAC);
  }
  return Uint8Array.from(out);
}

const MAX_SEQUENCE = 256; // longer "sequences" are passed on as they are

// ANSI art expects the PC's colours: bold on a normal or default foreground
// is the bright colour, blink on a background is the bright background (iCE
// colours). Terminals do neither reliably, so SGR sequences are rewritten to
// say it outright (90-97, 100-107) and bold and blink are dropped. The
// state lasts across calls: a bold set once brightens the colours set after
// it.
export class SgrRewriter {
  // plain maps the text between sequences (the CP437 control glyphs).
  constructor(plain = (text) => text) {
    this.pending = ''; // an escape sequence not yet complete
    this.plain = plain;
    this.reset();
  }

  reset() {
    this.bold = false;
    this.blink = false;
    this.fg = -1; // -1 default, 0-7 a normal colour, 8 any other (bright or extended)
    this.bg = -1;
  }

  write(text) {
    let s = this.pending + text;
    this.pending = '';
    let out = '';
    let i = 0;
    while (i < s.length) {
      const esc = s.indexOf('\x1b', i);
      if (esc < 0) {
        out += this.plain(s.slice(i));
        break;
      }
      out += this.plain(s.slice(i, esc));
      const end = sequenceEnd(s, esc);
      if (end < 0) {
        if (s.length - esc < MAX_SEQUENCE) {
          this.pending = s.slice(esc);
          return out;
        }
        out += s.slice(esc);
        break;
      }
      out += this.rewrite(s.slice(esc, end));
      i = end;
    }
    return out;
  }

  rewrite(seq) {
    if (seq === '\x1bc') {
      this.reset();
      return seq;
    }
    // Only a plain CSI ... m is an SGR: private ones (ESC [ ? ... m) are not.
    if (seq.length < 3 || seq[1] !== '[' || !seq.endsWith('m') || !/^[0-9;:]*$/.test(seq.slice(2, -1))) {
      return seq;
    }
    const params = seq.slice(2, -1).split(';');
    const out = [];
    let fgDirty = false;
    let bgDirty = false;
    for (let k = 0; k < params.length; k++) {
      const p = params[k];
      if (p.includes(':')) {
        // Sub-parameters (38:2::r:g:b, 4:3): passed on, colours marked as other.
        if (p.startsWith('38:')) (this.fg = 8), (fgDirty = false);
        if (p.startsWith('48:')) (this.bg = 8), (bgDirty = false);
        out.push(p);
        continue;
      }
      const n = p === '' ? 0 : Number(p);
      if (n === 0) {
        this.reset();
        fgDirty = bgDirty = false;
        out.push('0');
      } else if (n === 1) {
        this.bold = true;
        fgDirty = true;
      } else if (n === 22) {
        this.bold = false;
        fgDirty = true;
        out.push('22'); // also ends faint, which passes through
      } else if (n === 5 || n === 6) {
        this.blink = true;
        bgDirty = true;
      } else if (n === 25) {
        this.blink = false;
        bgDirty = true;
      } else if ((n >= 30 && n <= 37) || n === 39) {
        this.fg = n === 39 ? -1 : n - 30;
        fgDirty = true;
      } else if ((n >= 40 && n <= 47) || n === 49) {
        this.bg = n === 49 ? -1 : n - 40;
        bgDirty = true;
      } else if (n === 38 || n === 48) {
        // 38;5;n or 38;2;r;g;b: taken whole, the colour is no longer ours to brighten.
        const len = params[k + 1] === '5' ? 3 : params[k + 1] === '2' ? 5 : 1;
        out.push(...params.slice(k, k + len));
        k += len - 1;
        if (n === 38) (this.fg = 8), (fgDirty = false);
        else (this.bg = 8), (bgDirty = false);
      } else if ((n >= 90 && n <= 97) || (n >= 100 && n <= 107)) {
        if (n < 100) (this.fg = 8), (fgDirty = false);
        else (this.bg = 8), (bgDirty = false);
        out.push(p);
      } else {
        out.push(p);
      }
    }
    if (fgDirty && this.fg !== 8) out.push(String(this.fgCode()));
    if (bgDirty && this.bg !== 8) out.push(String(this.bgCode()));
    return out.length ? `\x1b[${out.join(';')}m` : '';
  }

  fgCode() {
    const c = this.fg < 0 ? 7 : this.fg;
    if (this.bold) return 90 + c;
    return this.fg < 0 ? 39 : 30 + c;
  }

  bgCode() {
    const c = this.bg < 0 ? 0 : this.bg;
    if (this.blink) return 100 + c;
    return this.bg < 0 ? 49 : 40 + c;
  }
}

// The index just past the escape sequence that starts at i, or -1 when the
// text ends before it does. CSI runs to a final byte 0x40-0x7E; OSC, DCS and
// the other strings run to BEL or ESC \; ESC and one more byte otherwise
// (ESC ( B and the like take two).
function sequenceEnd(s, i) {
  if (i + 1 >= s.length) return -1;
  const c = s[i + 1];
  if (c === '[') {
    for (let j = i + 2; j < s.length; j++) {
      const code = s.charCodeAt(j);
      if (code >= 0x40 && code <= 0x7e) return j + 1;
      if (code < 0x20 || code > 0x3f) return j; // broken: end it before the odd byte
    }
    return -1;
  }
  if (c === ']' || c === 'P' || c === '_' || c === '^' || c === 'X') {
    for (let j = i + 2; j < s.length; j++) {
      if (s[j] === '\x07') return j + 1;
      if (s[j] === '\x1b') return j + 1 < s.length ? (s[j + 1] === '\\' ? j + 2 : j) : -1;
    }
    return -1;
  }
  if (c >= ' ' && c <= '/') return i + 2 < s.length ? i + 3 : -1;
  if (c === '\x1b') return i + 1; // a lone ESC; the next one may start a sequence
  return i + 2;
}

// The whole receiving side: door bytes in, text for the terminal and telnet
// replies for the door out.
export class CallerStream {
  constructor(encoding) {
    this.telnet = new TelnetLayer();
    this.decoder = new ArtDecoder(encoding);
    this.sgr = new SgrRewriter(encoding === 'cp437' ? controlGlyphs : undefined);
  }

  receive(bytes) {
    const { data, reply } = this.telnet.feed(bytes);
    return { text: this.sgr.write(this.decoder.decode(data)), reply };
  }
}
