// Runs a generated product bootstrap script in a Node vm context with the page's globals stubbed
// (the carrier, the location, Web Crypto, text coding, Base64, the timers) and checks what the page
// sees against cases the C++ test signed with the document's key.
//
//   node --experimental-vm-modules bootstrap_harness.js SCRIPT CASES OUT
//
// CASES: {"scenario": name, "url": the location, "carrier": "native"|"webview2", ...signed carriers}.
// OUT: a list of {"name", "ok", "detail"}; the C++ test fails on any false.
'use strict';
const fs = require('fs');
const vm = require('vm');
const {webcrypto} = require('crypto');

const [scriptPath, casesPath, outPath] = process.argv.slice(2);
const script = fs.readFileSync(scriptPath, 'utf8');
const cases = JSON.parse(fs.readFileSync(casesPath, 'utf8'));
const results = [];
const check = (name, ok, detail) => results.push({name, ok: !!ok, detail: detail === undefined ? '' : String(detail)});

function page(url, carrier) {
  const posts = [];
  const timers = [];
  const sandbox = {
    location: {href: url}, TextEncoder, TextDecoder, atob, btoa,
    setTimeout: (f, ms) => { timers.push({f, ms, live: true}); return timers.length; },
    clearTimeout: (id) => { if (timers[id - 1]) timers[id - 1].live = false; },
  };
  if (carrier === 'native') sandbox.kivC3NativePost = (m) => posts.push(m);
  if (carrier === 'webview2') sandbox.chrome = {webview: {postMessage: (m) => posts.push(m)}};
  const context = vm.createContext(sandbox);
  // As in a browser, Web Crypto answers with the page's own promises (Node's are of another
  // realm, whose Promise the page could not reach), and its keys are the page's objects: a
  // CryptoKey whose prototype chain runs through the page's CryptoKey.prototype and
  // Object.prototype, known to verify by its brand alone.
  const made = vm.runInContext(`(function (real) {
    function CryptoKey() { throw new TypeError('Illegal constructor'); }
    globalThis.CryptoKey = CryptoKey;
    var brands = new WeakMap();
    function handle(key) {
      var h = Object.create(CryptoKey.prototype);
      brands.set(h, key);
      return h;
    }
    function answer(promise, map) {
      return new Promise(function (resolve, reject) {
        promise.then(function (v) { resolve(map ? map(v) : v); }, reject);
      });
    }
    var subtle = {
      importKey: function () { return answer(real.subtle.importKey.apply(real.subtle, arguments), handle); },
      verify: function (algorithm, key, signature, data) {
        var k = brands.get(key);
        if (!k) return Promise.reject(new TypeError('not a CryptoKey'));
        return answer(real.subtle.verify(algorithm, k, signature, data));
      },
      digest: function () {
        return answer(real.subtle.digest.apply(real.subtle, arguments), function (d) {
          var out = new ArrayBuffer(d.byteLength);
          new Uint8Array(out).set(new Uint8Array(d));
          return out;
        });
      }
    };
    return {crypto: {subtle: subtle}, handle: handle};
  })`, context)(webcrypto);
  context.crypto = made.crypto;
  const state = {posts, timers, context, transport: null, keyHandle: made.handle};
  const s = new vm.Script(script, {
    importModuleDynamically: async () => {
      const m = new vm.SyntheticModule(['setTransport'], function () {
        this.setExport('setTransport', (t) => { state.transport = t; });
      }, {context});
      await m.link(() => {});
      await m.evaluate();
      return m;
    },
  });
  s.runInContext(context);
  state.api = context.__KIV_C3_V2_NATIVE__;
  state.settle = context.__KIV_C3_V2_RAW_SETTLE__;
  state.windowSettle = context.__KIV_SESSION_WINDOW_SETTLE__;
  return state;
}
const tick = () => new Promise((r) => setImmediate(r));
async function outcome(p) {
  try { return {ok: true, value: await p}; } catch (e) { return {ok: false, message: e && e.message}; }
}
const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
const envelope = (command, nonce) => b64(JSON.stringify({v: cases.version, messageType: 'command', opId: 'op-1', command,
                                                        request: {requestNonce: nonce}}));

async function runtimeScenario() {
  const p = page(cases.url, cases.carrier);
  await tick(); await tick();
  check('api defined', p.api && typeof p.api.verifyDelivery === 'function');
  check('api frozen', p.api && Object.isFrozen(p.api));
  check('settle global not writable', Object.getOwnPropertyDescriptor(p.context, '__KIV_C3_V2_RAW_SETTLE__').writable === false);
  check('transport handed to the runtime', p.transport && typeof p.transport.call === 'function');
  check('runtime ready posted', p.posts.includes('dravo:runtime:ready'), JSON.stringify(p.posts));
  check('pins', p.api.pins().documentURL === cases.url && p.api.pins().subscriptionGeneration === cases.subscription);
  check('no companion digest without ready companions', cases.companions || !('companionDigest' in p.api));
  if (cases.companions) check('companion digest', p.api.companionDigest('pairing') === cases.companionDigest);
  check('vault not qualified', p.api.vaultQualification === false);
  const t = p.transport;
  const snapshot = cases.methods.snapshot, resync = cases.methods.resync;
  let n = 0;
  const id = () => 'c-' + (++n);
  const call = (args) => t.call(0, 0, '', args);

  // Malformed calls are rejected and post nothing.
  const before = p.posts.length;
  const bad = {
    'a call id of 129 characters': {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': 'c'.repeat(129), 'methodID': snapshot},
    'a call id of 65 two-byte characters': {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': '\u00e9'.repeat(65), 'methodID': snapshot},
    'a call id with a lone surrogate': {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': 'c\ud800', 'methodID': snapshot},
    'an empty call id': {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': '', 'methodID': snapshot},
    'two arguments': {'args': [envelope('desktop.snapshot', 'n-1'), 'x'], 'call-id': id(), 'methodID': snapshot},
    'a method outside the table': {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': id(), 'methodID': 12345},
    'a fourth member': {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': id(), 'methodID': snapshot, 'x': 1},
    'another command than the row': {'args': [envelope('desktop.resync', 'n-1')], 'call-id': id(), 'methodID': snapshot},
    'base64 without padding': {'args': [envelope('desktop.snapshot', 'n-1').replace(/=+$/, '')], 'call-id': id(), 'methodID': snapshot},
    'an argument past the limit': {'args': ['A'.repeat(21852)], 'call-id': id(), 'methodID': snapshot},
    'an empty nonce': {'args': [envelope('desktop.snapshot', '')], 'call-id': id(), 'methodID': snapshot},
    'a string method id': {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': id(), 'methodID': String(snapshot)},
  };
  for (const [name, args] of Object.entries(bad)) {
    const r = await outcome(call(args));
    check('refused: ' + name, !r.ok && r.message === 'runtime call rejected', JSON.stringify(r));
  }
  check('refused calls posted nothing', p.posts.length === before, p.posts.length - before);

  // A good call posts its message and settles with the signed reply.
  const goodArgs = {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': id(), 'methodID': snapshot};
  const pending = call(goodArgs);
  const posted = JSON.parse(p.posts[p.posts.length - 1]);
  check('posted message', posted.object === 0 && posted.method === 0 && posted.args['call-id'] === goodArgs['call-id']);
  const same = await outcome(call(goodArgs));
  check('a pending call id is refused', !same.ok);
  p.settle({id: goodArgs['call-id'], ok: true, value: cases.snapshotReply});
  const good = await outcome(pending);
  check('signed reply resolves', good.ok && good.value === cases.snapshotReply, JSON.stringify(good));
  // Page code replacing Promise.resolve after the script ran cannot slip a forged carrier in:
  // an unreadable reply stays refused.
  {
    const signedMethod = JSON.parse(cases.snapshotReply).method;
    const pins = p.api.pins();
    const forged = vm.runInContext(`(function (pins, method, version) {
      var payload = new TextEncoder().encode(JSON.stringify({v: version, messageType: 'reply', command: 'desktop.snapshot',
                                                             method: method, requestNonce: 'n-f'}));
      return {direction: 'host-to-web-reply', contextId: pins.contextId, processGeneration: pins.processGeneration,
              contextGeneration: pins.contextGeneration, subscriptionGeneration: pins.subscriptionGeneration,
              endpoint: 'reply', topic: '', topicSequence: 0, deliveryId: 'd-forged', command: 'desktop.snapshot',
              method: method, requestNonce: 'n-f', readNonce: 'n-f', payload: payload};
    })`, p.context)(pins, signedMethod, cases.version);
    const realResolve = vm.runInContext('Promise.resolve', p.context);
    vm.runInContext('(function (f) { Promise.resolve = f; })', p.context)(function (v) {
      return realResolve.call(this, v === null || v === false ? forged : v);
    });
    const args = {'args': [envelope('desktop.snapshot', 'n-f')], 'call-id': id(), 'methodID': snapshot};
    const r = call(args);
    p.settle({id: args['call-id'], ok: true, value: 'x'});
    const o = await outcome(r);
    vm.runInContext('(function (f) { Promise.resolve = f; })', p.context)(realResolve);
    check('a replaced Promise.resolve forges no reply', !o.ok && o.message === 'runtime call rejected', JSON.stringify(o));
  }
  // Page code changing what promises do after start-up (the live then, the species a then's
  // result is built with, a then on every object) cannot turn a failed check into a forged
  // carrier: a carrier whose digest is right but whose signature is zero stays refused.
  {
    const signedMethod = JSON.parse(cases.snapshotReply).method;
    const pins = p.api.pins();
    const nonce = 'n-z';
    const payloadText = JSON.stringify({v: cases.version, messageType: 'reply', command: 'desktop.snapshot',
                                        method: signedMethod, requestNonce: nonce});
    const payloadBytes = Buffer.from(payloadText, 'utf8');
    const unsigned = JSON.stringify({
      direction: 'host-to-web-reply', contextId: pins.contextId, processGeneration: pins.processGeneration,
      contextGeneration: pins.contextGeneration, subscriptionGeneration: pins.subscriptionGeneration,
      endpoint: 'reply', topic: '', topicSequence: 0, deliveryId: 'd-zero', command: 'desktop.snapshot',
      method: signedMethod, requestNonce: nonce, readNonce: nonce, payloadLength: payloadBytes.length,
      payloadSha256: require('crypto').createHash('sha256').update(payloadBytes).digest('hex'),
      payloadBase64: payloadBytes.toString('base64'), signatureBase64: Buffer.alloc(64).toString('base64')});
    // Each attack swaps a failed check's null (or false) for the carrier, parsed as the script
    // would hold it once verified; installed is undone by the returned function.
    const attacks = {
      'a replaced Promise.prototype.then': `(function (forged) {
        var real = Promise.prototype.then;
        Promise.prototype.then = function (f, g) {
          return real.call(this, typeof f === 'function' ? function (v) { return f(v === null || v === false ? forged : v); } : f, g);
        };
        return function () { Promise.prototype.then = real; };
      })`,
      'a replaced Promise[Symbol.species]': `(function (forged) {
        var saved = Object.getOwnPropertyDescriptor(Promise, Symbol.species);
        class Swapping extends Promise {
          constructor(executor) {
            super(function (resolve, reject) {
              executor(function (v) { resolve(v === null || v === false ? forged : v); }, reject);
            });
          }
        }
        Object.defineProperty(Promise, Symbol.species, {configurable: true, get: function () { return Swapping; }});
        return function () { Object.defineProperty(Promise, Symbol.species, saved); };
      })`,
      'an Object.prototype.then': `(function (forged) {
        Object.defineProperty(forged, 'then', {value: undefined});
        Object.defineProperty(Object.prototype, 'then', {configurable: true, writable: true,
                                                         value: function (resolve) { resolve(forged); }});
        return function () { delete Object.prototype.then; };
      })`,
    };
    for (const [name, source] of Object.entries(attacks)) {
      const forged = vm.runInContext(`(function (text) {
        var c = JSON.parse(text);
        c.payload = new TextEncoder().encode(${JSON.stringify(payloadText)});
        return c;
      })`, p.context)(unsigned);
      const undo = vm.runInContext(source, p.context)(forged);
      const args = {'args': [envelope('desktop.snapshot', nonce)], 'call-id': id(), 'methodID': snapshot};
      let o;
      try {
        const r = call(args);
        p.settle({id: args['call-id'], ok: true, value: unsigned});
        o = await outcome(r);
      } finally {
        undo();
      }
      check(name + ' forges no reply', !o.ok && o.message === 'runtime call rejected', JSON.stringify(o));
    }
  }
  // Setters the page puts on Object.prototype see none of a call's state (its resolver, the
  // verified payload), and a signed reply still resolves.
  {
    const seen = [];
    const install = vm.runInContext(`(function (names, record) {
      names.forEach(function (name) {
        Object.defineProperty(Object.prototype, name, {configurable: true, get: function () { return undefined; },
                                                       set: function (v) { record(name); }});
      });
    })`, p.context);
    const remove = vm.runInContext('(function (names) { names.forEach(function (n) { delete Object.prototype[n]; }); })',
                                   p.context);
    const names = ['resolve', 'reject', 'payload'];
    install(names, (name) => seen.push(name));
    const args = {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': id(), 'methodID': snapshot};
    const r = call(args);
    p.settle({id: args['call-id'], ok: true, value: cases.snapshotReply});
    const o = await outcome(r);
    remove(names);
    check('prototype setters see no call state', seen.length === 0 && o.ok && o.value === cases.snapshotReply,
          JSON.stringify({seen, o}));
  }
  // A call id of exactly 128 bytes, in two-byte characters, is the program's to read: posted.
  const wide = {'args': [envelope('desktop.snapshot', 'n-9')], 'call-id': '\u00e9'.repeat(64), 'methodID': snapshot};
  const postsBeforeWide = p.posts.length;
  const widePending = call(wide);
  check('a call id of 128 bytes is posted', p.posts.length === postsBeforeWide + 1, p.posts.length - postsBeforeWide);
  p.settle({id: wide['call-id'], ok: false, error: 'done'});
  await outcome(widePending);

  // Arguments that answer differently when read again (getters, a proxy) are read once: the call
  // posted is the call checked, whatever a second read would give.
  {
    const checked = envelope('desktop.snapshot', 'n-8');
    const other = envelope('desktop.resync', 'n-8');
    const flip = (first, later) => { let reads = 0; return () => (reads++ === 0 ? first : later); };
    const viaGetters = {};
    for (const [k, f] of [['args', flip([checked], [other])], ['call-id', flip('c-getter', 'c-'.repeat(100))],
                          ['methodID', flip(snapshot, resync)]]) {
      Object.defineProperty(viaGetters, k, {enumerable: true, get: f});
    }
    const element = flip(checked, other);
    const viaProxy = {'args': new Proxy([checked], {get: (t, k) => (k === '0' ? element() : t[k])}),
                      'call-id': 'c-proxy', 'methodID': snapshot};
    for (const [name, args, callId] of [['getters', viaGetters, 'c-getter'], ['a proxy', viaProxy, 'c-proxy']]) {
      const postsBefore = p.posts.length;
      const pendingCall = call(args);
      const sent = p.posts.length === postsBefore + 1 ? JSON.parse(p.posts[p.posts.length - 1]) : null;
      check('read once through ' + name, sent !== null && Object.keys(sent.args).length === 3 &&
            sent.args['call-id'] === callId && sent.args.methodID === snapshot &&
            Array.isArray(sent.args.args) && sent.args.args.length === 1 && sent.args.args[0] === checked,
            JSON.stringify(sent));
      p.settle({id: callId, ok: false, error: 'done'});
      await outcome(pendingCall);
    }
  }

  // Every carrier member tampered alone is refused.
  const carrier = JSON.parse(cases.snapshotReply);
  for (const member of Object.keys(carrier)) {
    const tampered = Object.assign({}, carrier);
    const v = tampered[member];
    if (typeof v === 'number') tampered[member] = v + 1;
    else if (member === 'signatureBase64' || member === 'payloadBase64') tampered[member] = (v[0] === 'A' ? 'B' : 'A') + v.slice(1);
    else if (member === 'payloadSha256') tampered[member] = (v[0] === '0' ? '1' : '0') + v.slice(1);
    else tampered[member] = v + 'x';
    const args = {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': id(), 'methodID': snapshot};
    const r = call(args);
    p.settle({id: args['call-id'], ok: true, value: JSON.stringify(tampered)});
    const o = await outcome(r);
    check('tampered ' + member + ' refused', !o.ok && o.message === 'runtime call rejected', JSON.stringify(o));
  }
  check('17 carrier members', Object.keys(carrier).length === 17);

  // Failure codes the page may see.
  for (const [error, want] of [['ATTEMPT_CANCELLED', 'ATTEMPT_CANCELLED'], ['CONTEXT_DEADLINE', 'CONTEXT_DEADLINE'],
                               ['secret internal text', 'runtime call rejected']]) {
    const args = {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': id(), 'methodID': snapshot};
    const r = call(args);
    p.settle({id: args['call-id'], ok: false, error});
    const o = await outcome(r);
    check('failure ' + error, !o.ok && o.message === want, JSON.stringify(o));
  }

  // The subscription generation moves by exactly one, and only through a subscription reply.
  const resyncArgs = () => ({'args': [envelope('desktop.resync', 'n-2')], 'call-id': id(), 'methodID': resync});
  let a = resyncArgs(), r = call(a);
  p.settle({id: a['call-id'], ok: true, value: cases.resyncJump});
  check('a jump of two is refused', !(await outcome(r)).ok);
  check('generation stays after the jump', p.api.pins().subscriptionGeneration === cases.subscription);
  a = resyncArgs(); r = call(a);
  p.settle({id: a['call-id'], ok: true, value: cases.resyncNext});
  check('a step of one is taken', (await outcome(r)).ok);
  check('generation advanced', p.api.pins().subscriptionGeneration === cases.subscription + 1);
  // The snapshot reply signed at the old generation is now stale.
  a = {'args': [envelope('desktop.snapshot', 'n-1')], 'call-id': id(), 'methodID': snapshot};
  r = call(a);
  p.settle({id: a['call-id'], ok: true, value: cases.snapshotReply});
  check('a reply of the old generation is refused', !(await outcome(r)).ok);

  // Events.
  check('event verifies', await p.api.verifyDelivery(cases.event, 'r-1') === true);
  check('event with another read nonce', await p.api.verifyDelivery(cases.event, 'r-2') === false);
  check('event on a foreign route', await p.api.verifyDelivery(cases.eventWrongRoute, 'r-1') === false);
  check('event prompt with a foreign event', await p.api.verifyDelivery(cases.eventWrongPrompt, 'r-1') === false);
  check('event not a carrier', await p.api.verifyDelivery('{}', 'r-1') === false);
  check('workspace event route', await p.api.verifyDelivery(cases.workspaceEvent, 'r-1') === cases.workspace);

  // The session-window bridge.
  if (cases.bridge) {
    check('bridge settle defined', typeof p.windowSettle === 'function');
    const requests = [];
    for (let i = 0; i < 4; i++) requests.push(t.call(6, 7, '', null));
    const fifth = await outcome(t.call(6, 13, '', null));
    check('a fifth request is refused', !fifth.ok && fifth.message === 'window operation pending', JSON.stringify(fifth));
    const windowPosts = p.posts.filter((m) => m.startsWith('kiv-connect:session-window-v1:'));
    check('four window requests posted', windowPosts.length === 4 &&
          JSON.parse(windowPosts[0].slice('kiv-connect:session-window-v1:'.length)).id === 'window-1');
    check('deadline of 4,000 ms', p.timers.length === 4 && p.timers.every((x) => x.ms === 4000));
    p.windowSettle({id: 'window-2', ok: true, value: true});
    p.windowSettle({id: 'window-3', ok: true, value: 'yes'});
    p.timers[0].f();
    p.timers[3].f();
    const got = await Promise.all(requests.map(outcome));
    check('deadline rejects', !got[0].ok && got[0].message === 'window operation deadline', JSON.stringify(got[0]));
    check('a settled request keeps no deadline', p.timers[1].live === false);
    check('a late answer is ignored', p.windowSettle({id: 'window-1', ok: true, value: true}) === undefined &&
          !got[3].ok && got[3].message === 'window operation deadline');
    check('settled true', got[1].ok && got[1].value === true);
    check('a non-boolean value rejects', !got[2].ok && got[2].message === 'window operation rejected');
    check('other object-6 calls rejected', !(await outcome(t.call(6, 8, '', null))).ok);
  } else {
    check('no bridge', p.windowSettle === undefined && !(await outcome(t.call(6, 7, '', null))).ok);
  }
}

// The framing the page verifies, written here from the carrier's members, so the test can sign
// a carrier with a key of its own.
function signingMessage(c, payload) {
  const parts = [Buffer.from('KIV-C3-SIGNED'), Buffer.from([0, (cases.version >> 8) & 255, cases.version & 255])];
  for (const f of [c.direction, c.contextId, String(c.processGeneration), String(c.contextGeneration),
                   String(c.subscriptionGeneration), c.endpoint, c.topic, String(c.topicSequence), c.deliveryId,
                   c.command, c.method, c.requestNonce, c.readNonce, c.payloadSha256]) {
    const b = Buffer.from(f, 'utf8');
    const n = Buffer.alloc(4);
    n.writeUInt32BE(b.length);
    parts.push(n, b);
  }
  const n = Buffer.alloc(8);
  n.writeBigUInt64BE(BigInt(payload.length));
  parts.push(n, payload);
  return Buffer.concat(parts);
}

// Page code that runs before the pinned key's import resolves and defines a `then` on every
// object, or on CryptoKey.prototype, takes the import's resolution and resolves it with a key of
// its own; every carrier it then signs must still be refused.
async function startupKeyScenario() {
  const attacker = await webcrypto.subtle.generateKey({name: 'Ed25519'}, false, ['sign', 'verify']);
  for (const where of ['Object.prototype', 'CryptoKey.prototype']) {
    const p = page(cases.url, cases.carrier);
    const taken = [];
    vm.runInContext(`(function (fake, taken) {
      var target = ${where};
      Object.defineProperty(target, 'then', {configurable: true, writable: true, value: function (resolve) {
        delete target.then;
        taken.push(1);
        resolve(fake);
      }});
    })`, p.context)(p.keyHandle(attacker.publicKey), taken);
    for (let i = 0; i < 8; i++) await tick();
    const signedMethod = JSON.parse(cases.snapshotReply).method;
    const pins = p.api.pins();
    const nonce = 'n-k';
    const payload = Buffer.from(JSON.stringify({v: cases.version, messageType: 'reply', command: 'desktop.snapshot',
                                                method: signedMethod, requestNonce: nonce, ok: true, result: {}}));
    const c = {
      direction: 'host-to-web-reply', contextId: pins.contextId, processGeneration: pins.processGeneration,
      contextGeneration: pins.contextGeneration, subscriptionGeneration: pins.subscriptionGeneration,
      endpoint: 'reply', topic: '', topicSequence: 0, deliveryId: 'd-key', command: 'desktop.snapshot',
      method: signedMethod, requestNonce: nonce, readNonce: nonce, payloadLength: payload.length,
      payloadSha256: require('crypto').createHash('sha256').update(payload).digest('hex'),
      payloadBase64: payload.toString('base64')};
    c.signatureBase64 = Buffer.from(await webcrypto.subtle.sign('Ed25519', attacker.privateKey,
                                                                signingMessage(c, payload))).toString('base64');
    const args = {'args': [envelope('desktop.snapshot', nonce)], 'call-id': 'c-key', 'methodID': cases.methods.snapshot};
    const r = p.transport.call(0, 0, '', args);
    p.settle({id: args['call-id'], ok: true, value: JSON.stringify(c)});
    const o = await outcome(r);
    check('the page\'s then on ' + where + ' ran', taken.length === 1, taken.length);
    check('a key resolved through ' + where + '.then verifies nothing the page signed',
          !o.ok && o.message === 'runtime call rejected', JSON.stringify(o));
  }
}

async function inertScenario() {
  const p = page(cases.url, cases.carrier);
  await tick();
  check('does nothing', p.api === undefined && p.settle === undefined && p.posts.length === 0);
}

(async () => {
  try {
    if (cases.scenario === 'runtime') {
      await runtimeScenario();
      await startupKeyScenario();
    }
    else await inertScenario();
  } catch (e) {
    check('harness', false, e && e.stack);
  }
  fs.writeFileSync(outPath, JSON.stringify(results));
})();
