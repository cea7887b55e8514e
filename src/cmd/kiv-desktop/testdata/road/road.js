// The road test's page: it unlocks the vault, saves an SSH profile, finds it in the projection's
// library, connects it, attaches a terminal with xterm.js and shows how far it got in the status
// square: yellow while it waits for the vault, orange once the terminal is attached and focused
// (the test types then), green when the remote shell's answer is on the screen, blue on a
// failure (its green twice the number of commands sent so far).
import * as runtime from '/dravo/runtime.js';
import { Terminal } from './xterm.mjs';
import { CREDENTIAL, IDS, SSH_PORT } from './road-config.js';

const status = document.getElementById('status');
const paint = (colour) => { status.style.background = colour; };
let nonces = 0;
let step = 0;  // how far the road got, in the failure colour's low bits
const nonce = () => `road-${++nonces}-${Date.now()}`;

const b64 = (text) => {
  let s = '';
  for (const b of new TextEncoder().encode(text)) s += String.fromCharCode(b);
  return btoa(s);
};
const unb64 = (s) => new TextDecoder().decode(Uint8Array.from(atob(s), (c) => c.charCodeAt(0)));

async function call(methodID, wire) {
  const transport = runtime.getTransport();
  if (!transport) throw new Error('no transport');
  const answer = await transport.call(0, 0, undefined, { args: [wire], 'call-id': nonce(), methodID });
  return typeof answer === 'string' ? JSON.parse(answer) : answer;
}

async function command(name, request) {
  step++;
  const doc = { v: 3, messageType: 'command', opId: nonce(), command: name,
                request: { requestNonce: nonce(), ...request } };
  const carrier = await call(IDS[name], b64(JSON.stringify(doc)));
  const reply = carrier && carrier.payloadBase64 !== undefined ? JSON.parse(unb64(carrier.payloadBase64)) : carrier;
  if (!reply || reply.ok !== true) throw new Error(`${name}: ${JSON.stringify(reply)}`);
  return reply.result;
}

async function mutate(name, action, generation) {
  const prepared = await command('desktop.intent.prepare',
                                 { contextGeneration: generation, requestedCommand: name, action });
  return command(name, { contextGeneration: generation, intentRef: prepared.intentRef, action });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function road() {
  for (let i = 0; i < 200 && !window.__KIV_C3_V2_NATIVE__; i++) await sleep(50);
  const native = window.__KIV_C3_V2_NATIVE__;
  if (!native) throw new Error('no native bridge');
  for (let i = 0; i < 200 && !runtime.getTransport(); i++) await sleep(50);
  const pins = native.pins();
  await command('desktop.bootstrap', { catalogDigest: pins.catalogDigest });
  const generation = pins.contextGeneration;
  paint('#e0e000');
  // The test declines the automatic unlock the program offers after the unlock, which answers
  // "cancelled"; the vault is open either way, and its status shows the automatic unlock.
  const unlocked = await mutate('native.interaction.request', { kind: 'vault.unlock' }, generation);
  if (unlocked.outcome !== 'cancelled' || unlocked.vault.state !== 'unlocked') {
    throw new Error(`unlock: ${JSON.stringify(unlocked)}`);
  }
  // The page saves a profile for the server with the credential of the data folder, and the
  // projection lists it on a later pass.
  const before = await command('desktop.snapshot', { contextGeneration: generation });
  if (!before.vault.autoUnlock || before.vault.autoUnlock.state !== 'manual') {
    throw new Error(`vault: ${JSON.stringify(before.vault)}`);
  }
  const saved = await mutate('library.sshProfile.save', {
    mode: 'create', expectedLibraryRevision: before.library.revision,
    draft: { name: 'Loopback', host: '127.0.0.1', port: SSH_PORT, credentialId: CREDENTIAL, hostKeyPolicy: 'acceptNew',
             knownHostsScope: 'app' },
  }, generation);
  const profile = saved.profile.id;
  let library = null;
  for (let i = 0; i < 100 && !(library && library.profiles.some((p) => p.id === profile)); i++) {
    if (i > 0) await sleep(100);
    library = (await command('desktop.snapshot', { contextGeneration: generation })).library;
  }
  if (!library.profiles.some((p) => p.id === profile)) throw new Error(`library: ${JSON.stringify(library)}`);
  step = 100;
  const connected = await mutate('sessions.connect',
                                 { kind: 'initial', profileId: profile, expectedLibraryRevision: library.revision },
                                 generation);
  step = 110;
  const session = connected.session.sessionId;
  let ticket = null;
  for (let i = 0; i < 240 && !ticket; i++) {
    try {
      ticket = await call(IDS['terminal.attach'], session);
    } catch (e) {
      await sleep(250);
    }
  }
  step = 120;
  if (!ticket || !ticket.wsUrl) throw new Error('no terminal ticket');
  step = 125;
  const term = new Terminal({ cols: 80, rows: 20 });
  term.open(document.getElementById('terminal'));
  const socket = new WebSocket(ticket.wsUrl, 'kiv-terminal-v1');
  socket.binaryType = 'arraybuffer';
  const encoder = new TextEncoder();
  socket.onopen = () => {
    socket.send(JSON.stringify({ v: 1, type: 'auth', token: ticket.token }));
    term.onData((d) => socket.send(encoder.encode(d)));
    term.focus();
    paint('#ff8000');
  };
  socket.onmessage = (ev) => {
    if (typeof ev.data === 'string') return;
    term.write(new Uint8Array(ev.data), () => {
      const buffer = term.buffer.active;
      for (let y = 0; y < buffer.length; y++) {
        const line = buffer.getLine(y);
        if (line && line.translateToString(true).includes('sum=42')) paint('#12ab34');
      }
    });
  };
  socket.onclose = () => { if (status.style.background !== 'rgb(18, 171, 52)') paint('#0000c0'); };
}

road().catch((e) => {
  console.error(`road: ${e && e.message}`);
  paint(`rgb(0, ${2 * Math.min(step, 127)}, 255)`);
});
