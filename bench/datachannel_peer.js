// One peer of the reference data channel of bench_datachannel: a peer connection of libwebrtc (npm
// @roamhq/wrtc) alone in this process, as each of the project's agents is alone on its loop
// thread. The benchmark starts two of these, a sender and a receiver, joined by a socket at
// descriptor 3 that carries their signalling and the receiver's progress as JSON lines:
//   {"sdp": {...}}, {"candidate": {...}}   offer, answer and trickled candidates
//   {"ready": true}                        receiver to sender: its channel is open and read
//   {"go": true}                           sender to receiver: the transfer starts now
//   {"read": n}                            receiver to sender: n bytes read so far, sent each time
//                                          another 256 KiB has been read and at the end (the
//                                          project's peer reports alike)
// The sender offers one ordered, reliable channel and sends `total` bytes in messages of `size`,
// never more than `ceiling` bytes sent and not yet read by the receiver (as the benchmark's own
// sender does; the binding's bufferedAmount is read stale inside a burst of sends, so it cannot
// serve as the ceiling). Each prints one line once the receiver has read everything: the sender
// "sender <seconds> <cpu seconds> <voluntary> <involuntary>", the receiver "receiver <cpu seconds>
// <voluntary> <involuntary>", where the seconds run from the start of the transfer to its end, the
// CPU time is this whole process's (every thread) over that span and the last two are its context
// switches over it (the waits it woke from, the times it was put off a processor).
// Usage: node datachannel_peer.js sender|receiver TOTAL CEILING SIZE
'use strict';
const net = require('net');
const {RTCPeerConnection} = require('@roamhq/wrtc');

const [role, ...rest] = process.argv.slice(2);
const [total, ceiling, size] = rest.map(Number);
const kProgressBytes = 256 * 1024;  // the receiver reports its reads this coarsely

const link = new net.Socket({fd: 3, readable: true, writable: true});
const send = (obj) => link.write(JSON.stringify(obj) + '\n');
const handlers = [];
let pending = '';
link.on('data', (chunk) => {
  pending += chunk.toString();
  let at;
  while ((at = pending.indexOf('\n')) >= 0) {
    const msg = JSON.parse(pending.slice(0, at));
    pending = pending.slice(at + 1);
    for (const h of handlers) h(msg);
  }
});

function fail(e) {
  console.error(e);
  process.exit(1);
}

const cpuSeconds = (since) => {
  const u = process.cpuUsage(since);
  return (u.user + u.system) / 1e6;
};
const switches = () => {
  const r = process.resourceUsage();
  return [r.voluntaryContextSwitches, r.involuntaryContextSwitches];
};
const switchesSince = (since) => {
  const [v, i] = switches();
  return `${v - since[0]} ${i - since[1]}`;
};

const pc = new RTCPeerConnection({iceServers: []});
pc.onicecandidate = (e) => e.candidate && send({candidate: e.candidate});
handlers.push((msg) => {
  if (msg.candidate) pc.addIceCandidate(msg.candidate).catch(fail);
});

if (role === 'sender') {
  const tx = pc.createDataChannel('kiv', {ordered: true});
  tx.binaryType = 'arraybuffer';
  let open = false, ready = false, started = false;
  let sent = 0, received = 0, start = 0n, cpu0 = null, switched0 = null;
  const message = new Uint8Array(size).fill(0x5a);
  const pump = () => {
    while (sent < total) {
      const n = Math.min(size, total - sent);
      if (sent - received + n > ceiling) return;
      tx.send(n === size ? message : message.subarray(0, n));
      sent += n;
    }
  };
  const begin = () => {
    if (!open || !ready || started) return;
    started = true;
    send({go: true});
    cpu0 = process.cpuUsage();
    switched0 = switches();
    start = process.hrtime.bigint();
    pump();
  };
  tx.onopen = () => {
    open = true;
    begin();
  };
  tx.onclose = () => received < total && fail(new Error('the channel closed'));
  handlers.push((msg) => {
    if (msg.sdp) pc.setRemoteDescription(msg.sdp).catch(fail);
    if (msg.ready) {
      ready = true;
      begin();
    }
    if (msg.read !== undefined) {
      received = msg.read;
      if (received >= total) {
        const seconds = Number(process.hrtime.bigint() - start) / 1e9;
        console.log(`sender ${seconds} ${cpuSeconds(cpu0)} ${switchesSince(switched0)}`);
        pc.close();
        link.end();
        process.exit(0);
      }
      pump();
    }
  });
  (async () => {
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    send({sdp: {type: offer.type, sdp: offer.sdp}});
  })().catch(fail);
} else {
  let received = 0, reported = 0, cpu0 = null, switched0 = null;
  const started = () => {
    if (cpu0 !== null) return;
    cpu0 = process.cpuUsage();
    switched0 = switches();
  };
  pc.ondatachannel = (e) => {
    const rx = e.channel;
    rx.binaryType = 'arraybuffer';
    rx.onmessage = (m) => {
      started();  // the data came before the word to start
      received += m.data.byteLength;
      if (received - reported >= kProgressBytes || received >= total) {
        reported = received;
        send({read: received});
      }
      if (received >= total) {
        console.log(`receiver ${cpuSeconds(cpu0)} ${switchesSince(switched0)}`);
        link.end();
      }
    };
    send({ready: true});
  };
  handlers.push((msg) => {
    if (msg.go) started();
    if (msg.sdp) {
      (async () => {
        await pc.setRemoteDescription(msg.sdp);
        const answer = await pc.createAnswer();
        await pc.setLocalDescription(answer);
        send({sdp: {type: answer.type, sdp: answer.sdp}});
      })().catch(fail);
    }
  });
  link.on('end', () => {
    pc.close();
    process.exit(received >= total ? 0 : 1);
  });
}
