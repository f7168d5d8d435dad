// A WebSocket server for kromlet's tests and benchmark: the npm package ws,
// found through NODE_PATH (scripts/node-peers installs it into build/node).
// It listens on 127.0.0.1 on a port of the system's choosing, prints
// "port N pid P" once it listens, and stops by itself after an hour, or after
// ten minutes without a connection. With --wss NAME=CERT:KEY (repeatable) it
// also serves over TLS, as ws_peer.py does. Its paths do what ws_peer.py's do (see
// there); it also picks the subprotocol the client offers, where the python
// peer picks none.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const LIFETIME = 3600e3;
const IDLE = 600e3;
const started = Date.now();
let lastActivity = Date.now();

function pattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 7 + Math.floor(i / 251)) & 0xff;
  return b;
}

function textPattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = 97 + ((i * 7 + Math.floor(i / 251)) % 26);
  return b.toString('latin1');
}

const message = (kind, n) => (kind === 'text' ? textPattern(n) : pattern(n));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const records = new Map();
function record(id) {
  if (!records.has(id)) {
    let done;
    const finished = new Promise((resolve) => { done = resolve; });
    records.set(id, { close: null, messages: [], pongs: 0, finished, done });
  }
  return records.get(id);
}
const recordText = (r) => `close=${r.close} messages=${r.messages.join(',')} pongs=${r.pongs}`;

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocketServer({ noServer: true, maxPayload: 256 * 1024 * 1024 });

function upgrade(req, socket, head) {
  lastActivity = Date.now();
  const url = new URL(req.url, 'http://peer');
  if (url.pathname === '/silent') {
    socket.setTimeout(30000, () => socket.destroy());
    socket.on('error', () => {});
    return;
  }
  if (url.pathname === '/status403') {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n' +
               'Connection: close\r\n\r\nforbidden\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => behave(ws, url).catch((e) => {
    console.error(e);
    ws.terminate();
  }));
}
server.on('upgrade', upgrade);

async function behave(ws, url) {
  const arg = (name, dflt = '') => (url.searchParams.has(name) ? url.searchParams.get(name) : dflt);
  ws.on('error', () => {});
  if (url.pathname === '/report') {
    const r = record(arg('id'));
    await Promise.race([r.finished, sleep(10000)]);
    ws.send(recordText(r));
    ws.close(1000);
    return;
  }
  const rec = record(arg('id'));
  ws.on('close', (code) => { rec.close = code; rec.done(); });
  ws.on('pong', () => { rec.pongs++; });
  switch (url.pathname) {
    case '/send':
      for (const n of arg('sizes').split(',')) ws.send(message(arg('type', 'binary'), Number(n)));
      break;
    case '/fragments': {
      const frags = Number(arg('frags'));
      const size = Number(arg('size'));
      const kind = arg('type', 'binary');
      const whole = Buffer.from(message(kind, frags * size), 'latin1');
      for (let i = 0; i < frags; i++) {
        if (i > 0) ws.ping(`f${i}`);
        ws.send(whole.subarray(i * size, (i + 1) * size), { binary: kind !== 'text', fin: i === frags - 1 });
      }
      break;
    }
    case '/ping': {
      const payload = arg('payload');
      const got = new Promise((resolve) => {
        ws.on('pong', (data) => { if (data.toString() === payload) resolve(true); });
      });
      ws.ping(payload);
      ws.send((await Promise.race([got, sleep(5000)])) ? `pong ok:${payload}` : 'no pong');
      break;
    }
    case '/close':
      ws.send('hi');
      ws.close(Number(arg('code', '1000')), arg('reason'));
      break;
    case '/slow': {
      const size = Number(arg('size'));
      let header;
      if (size <= 125) {
        header = Buffer.from([0x82, size]);
      } else if (size <= 0xffff) {
        header = Buffer.from([0x82, 126, size >> 8, size & 0xff]);
      } else {
        header = Buffer.alloc(10);
        header[0] = 0x82;
        header[1] = 127;
        header.writeBigUInt64BE(BigInt(size), 2);
      }
      const frame = Buffer.concat([header, pattern(size)]);
      const cuts = arg('cuts').split(',').map(Number).concat([frame.length]);
      let start = 0;
      for (let i = 0; i < cuts.length; i++) {
        if (i > 0) await sleep(Number(arg('delay', '300')));
        ws._socket.write(frame.subarray(start, cuts[i]));
        start = cuts[i];
      }
      break;
    }
    case '/echo':
      ws.on('message', (data, isBinary) => {
        rec.messages.push(`${isBinary ? 'binary' : 'text'}:${data.length}`);
        ws.send(data, { binary: isBinary });
      });
      break;
    case '/drain': {
      const want = Number(arg('bytes'));
      let got = 0;
      ws.on('message', (data) => {
        got += data.length;
        if (got >= want) ws.send(`done ${got}`);
      });
      break;
    }
    default:
      ws.close(1008, 'unknown path');
  }
}

// The same paths over TLS, one port per --wss NAME=CERT:KEY, announced as "wss NAME port N"
// before the "port" line that tells the starter that all are listening.
const tlsServers = [];
process.argv.forEach((a, i) => {
  if (a !== '--wss' || i + 1 >= process.argv.length) return;
  const [name, files] = process.argv[i + 1].split(/=(.*)/s);
  const [cert, key] = files.split(/:(.*)/s);
  const s = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) },
    (req, res) => { res.writeHead(404); res.end(); });
  s.on('upgrade', upgrade);
  tlsServers.push({ name, s });
});

function listen(i) {
  if (i < tlsServers.length) {
    const { name, s } = tlsServers[i];
    s.listen(0, '127.0.0.1', () => {
      console.log(`wss ${name} port ${s.address().port}`);
      listen(i + 1);
    });
    return;
  }
  server.listen(0, '127.0.0.1', () => {
    console.log(`port ${server.address().port} pid ${process.pid}`);
  });
}
listen(0);

setInterval(() => {
  const now = Date.now();
  if (now - started > LIFETIME || now - lastActivity > IDLE) process.exit(0);
}, 1000).unref();
