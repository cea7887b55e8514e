// The road test's page: it unlocks the vault (or, when the program's start-up opens it through
// automatic unlock, waits for that), checks the automatic-unlock status the vault reports, saves
// an SSH profile, finds it in the projection's library, connects it, attaches a terminal with
// xterm.js and shows how far it got in the status square: yellow while it waits for the vault,
// orange once the terminal is attached and focused (the test types then), green when the remote
// shell's answer is on the screen, blue on a failure (its green twice the number of commands sent
// so far).
import { desktopWire, sleep } from './desktop-wire.js';
import { Terminal } from './xterm.mjs';
import { AUTO_UNLOCK, CREDENTIAL, IDS, SSH_PORT, START } from './road-config.js';

const status = document.getElementById('status');
const paint = (colour) => { status.style.background = colour; };
let step = 0;  // how far the road got, in the failure colour's low bits
const { command, mutate, bootstrap, terminalTicket } = desktopWire(IDS, 'road', () => { step++; });

async function road() {
  const generation = await bootstrap();
  paint('#e0e000');
  let vault = null;
  if (START === 'automatic') {
    // The start-up attempt opens the vault with no dialog; its status settles within 10 s.
    for (let i = 0; i < 100 && !(vault && vault.state === 'unlocked' && vault.autoUnlock &&
                                 vault.autoUnlock.state !== 'pending'); i++) {
      if (i > 0) await sleep(100);
      vault = (await command('desktop.snapshot', { contextGeneration: generation })).vault;
    }
    if (vault.state !== 'unlocked') throw new Error(`start-up: ${JSON.stringify(vault)}`);
  } else {
    const unlocked = await mutate('native.interaction.request', { kind: 'vault.unlock' }, generation);
    if (unlocked.outcome !== 'completed') throw new Error(`unlock: ${JSON.stringify(unlocked)}`);
    vault = unlocked.vault;
  }
  const auto = vault.autoUnlock || {};
  if (auto.state !== AUTO_UNLOCK.state || auto.mechanism !== AUTO_UNLOCK.mechanism ||
      auto.reason !== AUTO_UNLOCK.reason) {
    throw new Error(`autoUnlock: ${JSON.stringify(vault)}`);
  }
  // The page saves a profile for the server with the credential of the data folder, and the
  // projection lists it on a later pass.
  const before = await command('desktop.snapshot', { contextGeneration: generation });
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
  const ticket = await terminalTicket(connected.session.sessionId);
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
