// The independent client of the WebSocket benchmark: the npm package ws sends
// a file as one binary message to a server's /drain path and prints the
// seconds from sending to the server's word that all bytes arrived.
// Usage: node ws_client.js URL_BASE FILE   (NODE_PATH finds ws)
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [base, file] = process.argv.slice(2);
const data = fs.readFileSync(file);
const ws = new WebSocket(`${base}/drain?bytes=${data.length}`,
                         { perMessageDeflate: false, rejectUnauthorized: false });
let start;
ws.on('open', () => {
  start = process.hrtime.bigint();
  ws.send(data, { binary: true });
});
ws.on('message', (msg) => {
  if (msg.toString().startsWith('done')) {
    console.log((Number(process.hrtime.bigint() - start) / 1e9).toFixed(3));
    ws.close(1000);
  }
});
ws.on('error', (e) => { console.error(e.message); process.exit(1); });
