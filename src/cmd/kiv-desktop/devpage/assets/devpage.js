// The developer page of kiv-desktop: it shows the vault's state (and creates or unlocks it through
// the program's secure dialog), lists the library's SSH connections and the vault's credentials,
// adds an SSH connection whose password or private key the program's own dialog asks for, and
// opens a connection with its terminal in xterm.js. Every step goes through the desktop commands
// the product page uses; their method numbers are in devpage-ids.js.
import { desktopWire, sleep } from './desktop-wire.js';
import { IDS } from './devpage-ids.js';

const $ = (id) => document.getElementById(id);
const wire = desktopWire(IDS, 'dev');
const { command } = wire;
let generation = 0;
let library = { revision: 0, profiles: [] };

function say(text, failed = false) {
  $('status').textContent = text;
  $('status').className = failed ? 'failed' : '';
}

// A change in the page's context generation.
const mutate = (name, action) => wire.mutate(name, action, generation);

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
  // assets/xterm.mjs is a link to the copy scripts/install-deps installs in /opt/kiv-test-peers.
  const { Terminal } = await import('./xterm.mjs').catch((e) => {
    throw new Error('xterm.js did not load from the page folder (assets/xterm.mjs, which scripts/install-deps '
                    + `provides): ${e && e.message}`);
  });
  say(`Connecting to ${profile.name}…`);
  $('session-state').textContent = `Connecting to ${profile.host}:${profile.port}…`;
  const connected = await mutate('sessions.connect',
                                 { kind: 'initial', profileId: profile.id, expectedLibraryRevision: library.revision });
  const ticket = await wire.terminalTicket(connected.session.sessionId);
  if (!ticket || !ticket.wsUrl) throw new Error('the session gave no terminal');
  if (socket) socket.close();
  if (terminal) terminal.dispose();
  // The terminal's text is kept in the page too, for screen readers and a copy of the page's text.
  terminal = new Terminal({ cols: 100, rows: 24, screenReaderMode: true });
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
  generation = await wire.bootstrap();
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
