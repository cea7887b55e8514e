// A page written on an independent WebSocket library (node's ws) for the attach servers' tests.
// argv[2] is a JSON object: {terminal, vnc (host:port), origin, tokens: {case: [path, token]}}.
// Prints one line per case: "<case> <result>".
'use strict';
const http = require('http');
const WebSocket = require('ws');

const cfg = JSON.parse(process.argv[2]);
const out = (name, result) => process.stdout.write(`${name} ${result}\n`);

// A hand-made upgrade; resolves with the answer's status code.
function rawUpgrade(address, path, headers) {
  const [host, port] = address.split(':');
  return new Promise((resolve) => {
    const base = [
      'Connection', 'Upgrade', 'Upgrade', 'websocket', 'Sec-WebSocket-Version', '13',
      'Sec-WebSocket-Key', 'dGhlIHNhbXBsZSBub25jZQ==',
    ];
    const req = http.request({host, port: Number(port), path, method: 'GET', setHost: false,
                              headers: base.concat(headers)});
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(101); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', (e) => resolve(`error:${e.code}`));
    req.end();
  });
}

// Opens a WebSocket; resolves with {ws} or {status}.
function open(url, protocols, origin) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, protocols, {origin, perMessageDeflate: false});
    ws.on('open', () => resolve({ws}));
    ws.on('unexpected-response', (req, res) => { resolve({status: res.statusCode}); });
    ws.on('error', (e) => resolve({status: `error:${e.message}`}));
  });
}

function closed(ws) {
  return new Promise((resolve) => ws.on('close', (code, reason) => resolve(`${code}:${reason.toString()}`)));
}

async function main() {
  const T = cfg.terminal, V = cfg.vnc, O = cfg.origin;
  const tp = 'kiv-terminal-v1';
  out('term-two-origins', await rawUpgrade(T, '/terminal',
      ['Host', T, 'Origin', O, 'Origin', O, 'Sec-WebSocket-Protocol', tp]));
  out('term-two-protocols', await rawUpgrade(T, '/terminal',
      ['Host', T, 'Origin', O, 'Sec-WebSocket-Protocol', tp, 'Sec-WebSocket-Protocol', tp]));
  out('term-host-localhost', await rawUpgrade(T, '/terminal',
      ['Host', 'localhost:' + T.split(':')[1], 'Origin', O, 'Sec-WebSocket-Protocol', tp]));
  out('term-list', (await open(`ws://${T}/terminal`, [tp, 'chat'], O)).status);
  out('term-good', (await rawUpgrade(T, '/terminal', ['Host', T, 'Origin', O, 'Sec-WebSocket-Protocol', tp])));

  const [vpath, vtoken] = cfg.tokens['vnc-escaped'];
  const escaped = vpath.slice(0, 5) + '%' + vpath.charCodeAt(5).toString(16).toUpperCase() + vpath.slice(6);
  out('vnc-escaped', await rawUpgrade(V, escaped, ['Host', V, 'Origin', O, 'Sec-WebSocket-Protocol', 'kiv-vnc-v1']));
  out('vnc-two-origins', await rawUpgrade(V, vpath,
      ['Host', V, 'Origin', O, 'Origin', O, 'Sec-WebSocket-Protocol', 'kiv-vnc-v1']));
  out('vnc-list', (await open(`ws://${V}${vpath}`, ['kiv-vnc-v1', 'kiv-vnc-cap.' + 'A'.repeat(43)], O)).status);
  {
    // A first message of 257 bytes: the library's message-too-big close.
    const {ws, status} = await open(`ws://${V}${vpath}`, ['kiv-vnc-v1'], O);
    if (!ws) { out('vnc-257', status); } else {
      out('vnc-protocol', ws.protocol);
      const auth = JSON.stringify({v: 1, type: 'auth', token: vtoken});
      const end = closed(ws);
      ws.send(auth.slice(0, -1) + ' '.repeat(257 - auth.length) + '}');
      out('vnc-257', (await end).split(':')[0]);
    }
  }
  {
    // Attached; output arrives; a control text of 4,097 bytes ends the attachment without a
    // close frame of the server's.
    const [, token] = cfg.tokens['term-4097'];
    const {ws, status} = await open(`ws://${T}/terminal`, [tp], O);
    if (!ws) { out('term-4097', status); } else {
      out('term-protocol', ws.protocol);
      const first = new Promise((resolve) => ws.once('message', (data, binary) => resolve(`${binary}:${data}`)));
      const end = closed(ws);
      ws.send(JSON.stringify({v: 1, type: 'auth', token}));
      out('term-output', await first);
      ws.send(' '.repeat(4097));
      out('term-4097', (await end).split(':')[0]);
    }
  }
  {
    // The page reports a stall itself with a 1011 close.
    const [, token] = cfg.tokens['term-1011'];
    const {ws, status} = await open(`ws://${T}/terminal`, [tp], O);
    if (!ws) { out('term-1011', status); } else {
      const first = new Promise((resolve) => ws.once('message', () => resolve()));
      const end = closed(ws);
      ws.send(JSON.stringify({v: 1, type: 'auth', token}));
      await first;
      ws.close(1011, 'terminal output stalled');
      out('term-1011', (await end).split(':')[0]);
    }
  }
}

main().then(() => process.exit(0), (e) => { out('error', String(e)); process.exit(1); });
