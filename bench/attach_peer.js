// The node processes of bench_attach.
//   node attach_peer.js driver
//     The page and the loopback sink, in one process for both sides of the comparison. Listens on
//     127.0.0.1 for the relay's TCP connection and prints "port <n>". Then reads commands from
//     standard input, one a line, and answers each with "done <nanoseconds>" or "fail <why>":
//       echo <ws-url> <protocol> <origin> <token> <total> <size>
//         sends <total> bytes in binary messages of <size> bytes (at most 4 MiB not yet echoed)
//         and times until the sink has echoed all of them back through the relay;
//       output <ws-url> <protocol> <origin> <token> <total>
//         the sink writes <total> bytes toward the relay; timed until the page has them all.
//   node attach_peer.js relay <sink-port>
//     The same relay written on node's ws: accepts a WebSocket, takes the first message as the
//     authentication, then joins it to a TCP connection to the sink (page messages to the sink,
//     sink bytes to the page in binary messages of at most 32,768 bytes). Prints "port <n>".
'use strict';
const net = require('net');
const readline = require('readline');
const WebSocket = require('ws');

const kWindow = 4 << 20;
const kChunk = 32768;

function driver() {
  let relaySocket = null;
  let onRelay = null;
  const sink = net.createServer((s) => {
    s.setNoDelay(true);
    relaySocket = s;
    if (onRelay) onRelay(s);
  });
  sink.listen(0, '127.0.0.1', () => process.stdout.write(`port ${sink.address().port}\n`));

  const run = (cmd) => new Promise((resolve) => {
    const [kind, url, protocol, origin, token, totalText, sizeText] = cmd.split(' ');
    const total = Number(totalText);
    const size = Number(sizeText || 0);
    relaySocket = null;
    const ws = new WebSocket(url, [protocol], {origin, perMessageDeflate: false, maxPayload: 64 << 20});
    let start = 0n;
    let got = 0;
    let sent = 0;
    const payload = Buffer.alloc(size || 1, 0x5a);
    const finish = (what) => {
      ws.removeAllListeners('close');
      ws.terminate();
      if (relaySocket) relaySocket.destroy();
      resolve(what);
    };
    const pump = () => {
      while (sent < total && sent - got < kWindow && ws.bufferedAmount < kWindow) {
        const n = Math.min(size, total - sent);
        ws.send(n === size ? payload : payload.subarray(0, n), {binary: true});
        sent += n;
      }
      if (sent < total && ws.bufferedAmount >= kWindow) setImmediate(pump);
    };
    onRelay = (s) => {
      onRelay = null;
      if (kind === 'echo') {
        s.on('data', (d) => s.write(d));
        start = process.hrtime.bigint();
        pump();
      } else {
        start = process.hrtime.bigint();
        const block = Buffer.alloc(65536, 0x61);
        let left = total;
        const write = () => {
          while (left > 0) {
            const n = Math.min(left, block.length);
            left -= n;
            if (!s.write(n === block.length ? block : block.subarray(0, n))) {
              s.once('drain', write);
              return;
            }
          }
        };
        write();
      }
    };
    ws.on('open', () => {
      ws.send(JSON.stringify({v: 1, type: 'auth', token}));
      if (relaySocket && onRelay) onRelay(relaySocket);
    });
    ws.on('message', (data) => {
      got += data.length;
      if (kind === 'echo') pump();
      if (got >= total) finish(`done ${process.hrtime.bigint() - start}`);
    });
    ws.on('error', (e) => finish(`fail ${e.message}`));
    ws.on('close', (code) => finish(`fail closed ${code} after ${got}`));
  });

  const rl = readline.createInterface({input: process.stdin});
  let chain = Promise.resolve();
  rl.on('line', (line) => {
    chain = chain.then(() => run(line)).then((r) => process.stdout.write(r + '\n'));
  });
  rl.on('close', () => chain.then(() => process.exit(0)));
}

function relay(sinkPort) {
  const server = new WebSocket.Server({
    host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 1 << 20,
    handleProtocols: (protocols) => (protocols.has('kiv-vnc-v1') ? 'kiv-vnc-v1' :
                                     protocols.has('kiv-terminal-v1') ? 'kiv-terminal-v1' : false),
  });
  server.on('listening', () => process.stdout.write(`port ${server.address().port}\n`));
  server.on('connection', (ws) => {
    let tcp = null;
    ws.once('message', () => {
      tcp = net.connect(sinkPort, '127.0.0.1');
      tcp.setNoDelay(true);
      tcp.on('data', (d) => {
        for (let i = 0; i < d.length; i += kChunk) ws.send(d.subarray(i, Math.min(d.length, i + kChunk)), {binary: true});
        if (ws.bufferedAmount > kWindow) {
          tcp.pause();
          const resume = () => (ws.bufferedAmount > kWindow ? setImmediate(resume) : tcp.resume());
          setImmediate(resume);
        }
      });
      tcp.on('close', () => ws.terminate());
      tcp.on('error', () => ws.terminate());
      ws.on('message', (data) => tcp.write(data));
    });
    ws.on('close', () => { if (tcp) tcp.destroy(); });
  });
}

if (process.argv[2] === 'driver') driver();
else relay(Number(process.argv[3]));
