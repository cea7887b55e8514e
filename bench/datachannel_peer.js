// The reference data channel of bench_datachannel: two peer connections of libwebrtc (npm
// @roamhq/wrtc) in this one process, one ordered, reliable channel between them. For each message
// size it sends `total` bytes in messages of that size, never more than `ceiling` bytes sent and
// not yet read by the receiver (as the benchmark's own sender does; the binding's bufferedAmount
// is read stale inside a burst of sends, so it cannot serve as the ceiling), and prints
// "mbps <size> <megabytes per second>" for the best of `rounds` runs, each on a new connection.
// Usage: node datachannel_peer.js TOTAL CEILING ROUNDS SIZE...
'use strict';
const {RTCPeerConnection} = require('@roamhq/wrtc');

const [total, ceiling, rounds, ...sizes] = process.argv.slice(2).map(Number);

function connect() {
  return new Promise((resolve, reject) => {
    const a = new RTCPeerConnection({iceServers: []});
    const b = new RTCPeerConnection({iceServers: []});
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate).catch(reject);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate).catch(reject);
    const tx = a.createDataChannel('kiv', {ordered: true});
    tx.binaryType = 'arraybuffer';
    b.ondatachannel = (e) => {
      const rx = e.channel;
      rx.binaryType = 'arraybuffer';
      const ready = () => resolve({a, b, tx, rx});
      if (tx.readyState === 'open') ready();
      else tx.onopen = ready;
    };
    (async () => {
      const offer = await a.createOffer();
      await a.setLocalDescription(offer);
      await b.setRemoteDescription(offer);
      const answer = await b.createAnswer();
      await b.setLocalDescription(answer);
      await a.setRemoteDescription(answer);
    })().catch(reject);
  });
}

function run({tx, rx}, size) {
  return new Promise((resolve, reject) => {
    const message = new Uint8Array(size).fill(0x5a);
    let sent = 0;
    let received = 0;
    const pump = () => {
      while (sent < total) {
        const n = Math.min(size, total - sent);
        if (sent - received + n > ceiling) return;
        tx.send(n === size ? message : message.subarray(0, n));
        sent += n;
      }
    };
    const start = process.hrtime.bigint();
    rx.onmessage = (m) => {
      received += m.data.byteLength;
      if (received >= total) {
        const seconds = Number(process.hrtime.bigint() - start) / 1e9;
        resolve(total / seconds / 1e6);
        return;
      }
      pump();
    };
    tx.onclose = () => reject(new Error('the channel closed'));
    pump();
  });
}

(async () => {
  for (const size of sizes) {
    let best = 0;
    for (let r = 0; r < rounds; ++r) {
      const pc = await connect();
      best = Math.max(best, await run(pc, size));
      pc.a.close();
      pc.b.close();
    }
    console.log(`mbps ${size} ${best.toFixed(1)}`);
  }
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
