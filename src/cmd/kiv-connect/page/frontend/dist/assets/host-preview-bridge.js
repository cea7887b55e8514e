// The page's bridge to the program: one command of the host manager catalog per call, sent
// through the window shell's call transport, answered with the reply document's "result".

export const METHOD_IDS = Object.freeze({
  snapshot: 0xc3080001,
  check: 0xc3080002,
  start: 0xc3080003,
  stop: 0xc3080004,
  reveal: 0xc3080005,
  settings: 0xc3080006,
  devices: 0xc3080007,
  'remove-device': 0xc3080008,
  'repair-devices': 0xc3080009,
  phones: 0xc308000a,
  'remove-phone': 0xc308000b,
  autostart: 0xc308000c,
  'updates-status': 0xc3080010,
  'updates-command': 0xc3080011,
});

function toBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

function fromBase64(b64) {
  const binary = atob(b64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

const documentError = () => new Error('document');

// native: the page bootstrap's global; getTransport: the shell runtime's transport getter;
// documentRoot: the root of the shell's local page origin; uuid: a random UUID maker.
export function createHostPreviewRequest(native, { getTransport, documentRoot, uuid = () => crypto.randomUUID() } = {}) {
  return async function request(name, generation, extra = {}) {
    if (!native || typeof native.pins !== 'function') throw documentError();
    const pins = native.pins();
    if (!pins || typeof documentRoot !== 'function' || pins.documentURL !== documentRoot()) throw documentError();
    const transport = typeof getTransport === 'function' ? getTransport() : undefined;
    if (!transport) throw documentError();
    const methodID = METHOD_IDS[name];
    if (methodID === undefined) throw new Error(`unknown host command ${name}`);
    const id = uuid();
    const doc = {
      v: 2,
      messageType: 'command',
      opId: id,
      command: `host.${name}`,
      request: {
        requestNonce: id,
        contextId: pins.contextId,
        contextGeneration: pins.contextGeneration,
        generation,
        mode: '',
        pair: false,
        secret: '',
        ...extra,
      },
    };
    const answer = await transport.call(0, 0, undefined, { args: [toBase64(JSON.stringify(doc))], 'call-id': id, methodID });
    const carrier = JSON.parse(answer);
    const reply = JSON.parse(fromBase64(carrier.payloadBase64));
    return reply.result;
  };
}
