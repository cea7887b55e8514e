// The developer page of kiv-desktop: it shows the vault's state (and creates or unlocks it through
// the program's secure dialog), lists the library's SSH connections and the vault's credentials,
// adds an SSH connection whose password or private key the program's own dialog asks for, and
// opens a connection with its terminal in xterm.js. Every step goes through the desktop commands
// the product page uses; their method numbers are in devpage-ids.js.
import * as runtime from '/dravo/runtime.js';
import { IDS } from './devpage-ids.js';

const $ = (id) => document.getElementById(id);
let nonces = 0;
const nonce = () => `dev-${++nonces}-${Date.now()}`;
let generation = 0;
let library = { revision: 0, profiles: [] };

function say(text, failed = false) {
  $('status').textContent = text;
  $('status').className = failed ? 'failed' : '';
}

const b64 = (text) => {
  let s = '';
  for (const b of new TextEncoder().encode(text)) s += String.fromCharCode(b);
  return btoa(s);
};
const unb64 = (s) => new TextDecoder().decode(Uint8Array.from(atob(s), (c) => c.charCodeAt(0)));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function call(methodID, wire) {
  const transport = runtime.getTransport();
  if (!transport) throw new Error('the page has no transport to the program');
  const answer = await transport.call(0, 0, undefined, { args: [wire], 'call-id': nonce(), methodID });
  return typeof answer === 'string' ? JSON.parse(answer) : answer;
}

async function command(name, request) {
  const doc = { v: 3, messageType: 'command', opId: nonce(), command: name,
                request: { requestNonce: nonce(), ...request } };
  const carrier = await call(IDS[name], b64(JSON.stringify(doc)));
  const reply = carrier && carrier.payloadBase64 !== undefined ? JSON.parse(unb64(carrier.payloadBase64)) : carrier;
  if (!reply || reply.ok !== true) {
    const why = reply && reply.result ? JSON.stringify(reply.result) : JSON.stringify(reply);
    throw new Error(`${name} was refused: ${why}`);
  }
  return reply.result;
}

// A change goes through an intent the program prepares first.
async function mutate(name, action) {
  const prepared = await command('desktop.intent.prepare',
                                 { contextGeneration: generation, requestedCommand: name, action });
  return command(name, { contextGeneration: generation, intentRef: prepared.intentRef, action });
}

function item(text, button, onClick) {
  const li = document.createElement('li');
  li.textContent = text;
  if (button) {
    const b = document.createElement('button');
    b.textContent = button;
    b.addEventListener('click', onClick);
    li.appendChild(b);
  }
  return li;
}

function showVault(vault) {
  const state = vault ? vault.state : 'unknown';
  $('vault-state').textContent = state + (vault && vault.autoUnlock ? ` (automatic unlock: ${vault.autoUnlock.state})` : '');
  $('vault-create').hidden = state !== 'missing';
  $('vault-unlock').hidden = state !== 'locked';
  $('add').hidden = state !== 'unlocked';
}

async function refresh() {
  const snapshot = await command('desktop.snapshot', { contextGeneration: generation });
  showVault(snapshot.vault);
  library = snapshot.library || library;
  const ssh = (library.profiles || []).filter((p) => p.hostKeyPolicy !== undefined);
  $('profiles').replaceChildren(...(ssh.length ? ssh.map((p) =>
    item(`${p.name} — ${p.username || '?'}@${p.host}:${p.port}`, 'Open', () => open(p).catch(failed)))
    : [item('No SSH connection yet.')]));
  const creds = (snapshot.credentials && snapshot.credentials.credentials) || [];
  $('credentials').replaceChildren(...(creds.length ? creds.map((c) =>
    item(`${c.name} (${c.kind}${c.username ? ', ' + c.username : ''})`)) : [item('None.')]));
  return snapshot;
}

async function interact(kind, extra = {}) {
  const answered = await mutate('native.interaction.request', { kind, ...extra });
  if (answered.outcome !== 'completed') throw new Error(`the dialog ended: ${answered.outcome}`);
  return answered;
}

async function vaultStep(kind) {
  say(kind === 'vault.create' ? 'Creating the vault…' : 'Unlocking the vault…');
  await interact(kind);
  await refresh();
  say('The vault is open.');
}

async function add(form) {
  const data = new FormData(form);
  const name = String(data.get('name')).trim();
  const username = String(data.get('username')).trim();
  const kind = data.get('auth') === 'key' ? 'credential.sshKey.create' : 'credential.password.create';
  say('Asking for the secret in the program\'s dialog…');
  const made = await interact(kind, { name: `${name} credential`, username });
  const before = await refresh();
  const saved = await mutate('library.sshProfile.save', {
    mode: 'create', expectedLibraryRevision: before.library.revision,
    draft: { name, host: String(data.get('host')).trim(), port: Number(data.get('port')),
             credentialId: made.credential.id, hostKeyPolicy: 'acceptNew', knownHostsScope: 'app' },
  });
  // The projection lists the new connection on a later pass.
  for (let i = 0; i < 50; i++) {
    const s = await refresh();
    if (s.library.profiles.some((p) => p.id === saved.profile.id)) break;
    await sleep(100);
  }
  say(`Added ${name}.`);
}

let terminal = null;
let socket = null;

async function open(profile) {
  const { Terminal } = await import('./xterm.mjs').catch(() => {
    throw new Error('xterm.js is missing from the page folder: run scripts/install-deps');
  });
  say(`Connecting to ${profile.name}…`);
  $('session-state').textContent = `Connecting to ${profile.host}:${profile.port}…`;
  const connected = await mutate('sessions.connect',
                                 { kind: 'initial', profileId: profile.id, expectedLibraryRevision: library.revision });
  const session = connected.session.sessionId;
  let ticket = null;
  for (let i = 0; i < 240 && !ticket; i++) {
    try {
      ticket = await call(IDS['terminal.attach'], session);
    } catch (e) {
      await sleep(250);
    }
  }
  if (!ticket || !ticket.wsUrl) throw new Error('the session gave no terminal');
  if (socket) socket.close();
  if (terminal) terminal.dispose();
  terminal = new Terminal({ cols: 100, rows: 24 });
  terminal.open($('terminal'));
  socket = new WebSocket(ticket.wsUrl, 'kiv-terminal-v1');
  socket.binaryType = 'arraybuffer';
  const encoder = new TextEncoder();
  const own = socket;
  socket.onopen = () => {
    own.send(JSON.stringify({ v: 1, type: 'auth', token: ticket.token }));
    terminal.onData((d) => own.send(encoder.encode(d)));
    terminal.focus();
    $('session-state').textContent = `${profile.name}: connected.`;
    say(`Connected to ${profile.name}.`);
  };
  socket.onmessage = (ev) => {
    if (typeof ev.data !== 'string') terminal.write(new Uint8Array(ev.data));
  };
  socket.onclose = () => { $('session-state').textContent = `${profile.name}: the session ended.`; };
}

function failed(e) {
  console.error(`devpage: ${e && e.message}`);
  say(e && e.message ? e.message : String(e), true);
}

async function start() {
  for (let i = 0; i < 200 && !window.__KIV_C3_V2_NATIVE__; i++) await sleep(50);
  const native = window.__KIV_C3_V2_NATIVE__;
  if (!native) throw new Error('the page is not inside kiv-desktop (no native bridge)');
  for (let i = 0; i < 200 && !runtime.getTransport(); i++) await sleep(50);
  const pins = native.pins();
  await command('desktop.bootstrap', { catalogDigest: pins.catalogDigest });
  generation = pins.contextGeneration;
  $('vault-create').addEventListener('click', () => vaultStep('vault.create').catch(failed));
  $('vault-unlock').addEventListener('click', () => vaultStep('vault.unlock').catch(failed));
  $('add-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    add(ev.target).catch(failed);
  });
  // A start-up through automatic unlock opens the vault on its own: the page follows it a while.
  for (let i = 0; i < 30; i++) {
    const s = await refresh();
    if (s.vault.state !== 'locked' || !s.vault.autoUnlock || s.vault.autoUnlock.state !== 'pending') break;
    await sleep(200);
  }
  say('Ready.');
}

start().catch(failed);
