// The desktop commands as a page inside kiv-desktop sends them: each command a JSON document,
// base64 in its carrier, through the page's transport to the program by its method number; a
// change through an intent the program prepares first; and a session's terminal ticket. The
// developer page and the road test's page both speak it.
import * as runtime from '/dravo/runtime.js';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const b64 = (text) => {
  let s = '';
  for (const b of new TextEncoder().encode(text)) s += String.fromCharCode(b);
  return btoa(s);
};
const unb64 = (s) => new TextDecoder().decode(Uint8Array.from(atob(s), (c) => c.charCodeAt(0)));

// One page's wire: `ids` the method numbers by command, `prefix` the first word of its nonces,
// `onCommand` told before each command goes out.
export function desktopWire(ids, prefix, onCommand = () => {}) {
  let nonces = 0;
  const nonce = () => `${prefix}-${++nonces}-${Date.now()}`;

  async function call(methodID, wire) {
    const transport = runtime.getTransport();
    if (!transport) throw new Error('the page has no transport to the program');
    const answer = await transport.call(0, 0, undefined, { args: [wire], 'call-id': nonce(), methodID });
    return typeof answer === 'string' ? JSON.parse(answer) : answer;
  }

  async function command(name, request) {
    onCommand(name);
    const doc = { v: 3, messageType: 'command', opId: nonce(), command: name,
                  request: { requestNonce: nonce(), ...request } };
    const carrier = await call(ids[name], b64(JSON.stringify(doc)));
    const reply = carrier && carrier.payloadBase64 !== undefined ? JSON.parse(unb64(carrier.payloadBase64)) : carrier;
    if (!reply || reply.ok !== true) {
      const why = reply && reply.result ? JSON.stringify(reply.result) : JSON.stringify(reply);
      throw new Error(`${name} was refused: ${why}`);
    }
    return reply.result;
  }

  // A change goes through an intent the program prepares first.
  async function mutate(name, action, generation) {
    const prepared = await command('desktop.intent.prepare',
                                   { contextGeneration: generation, requestedCommand: name, action });
    return command(name, { contextGeneration: generation, intentRef: prepared.intentRef, action });
  }

  // Once the program's bridge and transport are in the page, the bootstrap: the context generation
  // every later command names.
  async function bootstrap() {
    for (let i = 0; i < 200 && !window.__KIV_C3_V2_NATIVE__; i++) await sleep(50);
    const native = window.__KIV_C3_V2_NATIVE__;
    if (!native) throw new Error('the page is not inside kiv-desktop (no native bridge)');
    for (let i = 0; i < 200 && !runtime.getTransport(); i++) await sleep(50);
    const pins = native.pins();
    await command('desktop.bootstrap', { catalogDigest: pins.catalogDigest });
    return pins.contextGeneration;
  }

  // The terminal ticket of a connected session, asked for again every 250 ms while the session
  // has none yet (a minute at most); null when it never gave one.
  async function terminalTicket(session) {
    let ticket = null;
    for (let i = 0; i < 240 && !ticket; i++) {
      try {
        ticket = await call(ids['terminal.attach'], session);
      } catch (e) {
        await sleep(250);
      }
    }
    return ticket;
  }

  return { command, mutate, bootstrap, terminalTicket };
}
