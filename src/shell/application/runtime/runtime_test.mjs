// The page stream client run in a vm context with fake timers and a scripted fetch.
import test from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import fs from 'node:fs';

const SCRIPT = fs.readFileSync(new URL('./runtime.js', import.meta.url), 'utf8');

const settle = () => new Promise((resolve) => setImmediate(resolve));
async function settleMany(n = 20) {
  for (let i = 0; i < n; i++) await settle();
}

// A page: its timers move only by advance(); every fetch is recorded and answered by `answer`
// (a response, or undefined to leave it pending for the test).
async function makePage({ answer = () => undefined, timeOrigin = 1_700_000_000_000, name = '', storage = new Map() } = {}) {
  let now = 0;
  let nextTimer = 1;
  const timers = new Map();
  const requests = [];
  const page = { requests, answer, storage };
  function setTimeout(fn, ms) {
    const id = nextTimer++;
    timers.set(id, { at: now + Math.max(0, ms || 0), fn, id });
    return id;
  }
  function clearTimeout(id) {
    timers.delete(id);
  }
  function fetch(url, init) {
    return new Promise((resolve, reject) => {
      const headers = {};
      for (const [k, v] of Object.entries(init.headers || {})) headers[k.toLowerCase()] = v;
      const raw = init.body;
      const body = raw ? new Uint8Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.byteLength)) : new Uint8Array(0);
      const req = { url, method: init.method, headers, body, done: false, at: now };
      req.respond = ({ status = 204, headers: h = {}, body: b = null }) => {
        if (req.done) return;
        req.done = true;
        resolve(new Response(status === 204 ? null : b, { status, headers: h }));
      };
      req.fail = (e) => {
        if (req.done) return;
        req.done = true;
        reject(e || new TypeError('network failure'));
      };
      if (init.signal) {
        if (init.signal.aborted) return req.fail(new DOMException('aborted', 'AbortError'));
        init.signal.addEventListener('abort', () => {
          req.aborted = true;
          req.fail(new DOMException('aborted', 'AbortError'));
        });
      }
      requests.push(req);
      const r = page.answer(req);
      if (r) req.respond(r);
    });
  }
  const sessionStorage = {
    getItem: (k) => (storage.has(k) ? storage.get(k) : null),
    setItem: (k, v) => storage.set(k, String(v)),
  };
  const ctx = vm.createContext({
    setTimeout, clearTimeout, fetch, EventTarget, Event, AbortController, TextEncoder, TextDecoder, DOMException, Blob,
    crypto: globalThis.crypto, performance: { timeOrigin }, sessionStorage, name, location: { origin: 'dravo://localhost' }, document: {},
  });
  // The runtime is a module: evaluated as the page's import of it.
  const mod = new vm.SourceTextModule(SCRIPT, { context: ctx, identifier: 'dravo://localhost/dravo/runtime.js' });
  await mod.link(() => {
    throw new Error('the runtime imports nothing');
  });
  await mod.evaluate();
  page.module = mod.namespace;
  page.ctx = ctx;
  page.dravo = ctx._dravo;
  page.run = (code) => vm.runInContext(code, ctx);
  page.now = () => now;
  // Moves the page's time forward, running due timers in order, settling promises after each.
  page.advance = async (ms) => {
    const end = now + ms;
    await settleMany();
    for (;;) {
      let next = null;
      for (const t of timers.values()) if (t.at <= end && (next === null || t.at < next.at || (t.at === next.at && t.id < next.id))) next = t;
      if (next === null) break;
      timers.delete(next.id);
      now = next.at;
      next.fn();
      await settleMany();
    }
    now = end;
    await settleMany();
  };
  page.sends = () => requests.filter((r) => r.url === '/dravo/stream/send');
  page.polls = () => requests.filter((r) => r.url === '/dravo/stream/poll');
  page.pendingPoll = () => page.polls().find((r) => !r.done);
  return page;
}

function pollBody(frames, more = 0) {
  let size = 9;
  for (const f of frames) size += 9 + f.payload.length;
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  out.set([0x44, 0x53, 0x31, 0, more]);
  view.setUint32(5, frames.length);
  let at = 9;
  for (const f of frames) {
    view.setUint32(at, f.id);
    out[at + 4] = f.kind;
    view.setUint32(at + 5, f.payload.length);
    out.set(f.payload, at + 9);
    at += 9 + f.payload.length;
  }
  return out;
}

const bytes = (text) => new TextEncoder().encode(text);

// Opens connection 1 on "chat" and delivers its acknowledgement.
async function openSocket(page, expose = 'socket') {
  page.run(`var ${expose} = _dravo.Stream('chat'); var events = []; ['open','message','error','close'].forEach(function (t) {
    ${expose}.addEventListener(t, function (e) { events.push({ type: t, data: e.data, code: e.code, reason: e.reason, wasClean: e.wasClean }); }); });`);
  await settleMany();
  page.pendingPoll().respond({ status: 200, body: pollBody([{ id: 1, kind: 1, payload: new Uint8Array(0) }]) });
  await settleMany();
  assert.equal(page.run(`${expose}.readyState`), 1);
}

const ok = (req) => (req.url === '/dravo/stream/send' ? { status: 204 } : undefined);

test('the open request carries the session, generation, connection, kind and name', async () => {
  const page = await makePage({ answer: ok });
  page.run(`var s = _dravo.Stream('chat');`);
  await settleMany();
  const [open] = page.sends();
  assert.equal(open.headers['x-dravo-stream-kind'], '1');
  assert.equal(open.headers['x-dravo-stream-conn'], '1');
  assert.equal(open.headers['x-dravo-stream-name'], 'chat');
  assert.equal(open.headers['content-type'], 'application/octet-stream');
  assert.match(open.headers['x-dravo-stream-session'], /^[A-Za-z0-9_-]{21}$/);
  assert.equal(open.body.length, 0);
  const poll = page.pendingPoll();
  assert.equal(poll.method, 'GET');
  assert.equal(poll.headers['x-dravo-stream-session'], open.headers['x-dravo-stream-session']);
  assert.equal(poll.headers['x-dravo-stream-generation'], String(1_700_000_000_000 * 1000));
  assert.throws(() => page.run(`s.send('x')`), (e) => e.name === 'InvalidStateError' && e.message === 'Still in CONNECTING state.');
});

test('a reload gets a higher generation, even within the same microsecond', async () => {
  const storage = new Map();
  const first = await makePage({ storage });
  first.run(`_dravo.Stream('a')`);
  const g1 = Number(first.dravo.__stream.generation);
  const second = await makePage({ storage, name: first.ctx.name });
  second.run(`_dravo.Stream('a')`);
  assert.equal(second.dravo.__stream.generation, g1 + 1);
  assert.ok(second.ctx.name.endsWith('\u001f__dravo_stream_generation__:' + (g1 + 1)));
  assert.equal(second.ctx.name.split('\u001f').length, 2, 'the earlier marker is replaced');
  // The window's name alone (no storage) still fences.
  const third = await makePage({ name: second.ctx.name });
  third.run(`_dravo.Stream('a')`);
  assert.equal(third.dravo.__stream.generation, g1 + 2);
});

test('three 200,000-byte sends go as a batch of two and one frame alone', async () => {
  const page = await makePage({ answer: ok });
  await openSocket(page);
  page.run(`var big = 'x'.repeat(200000); socket.send(big); socket.send(big); socket.send(big);`);
  assert.equal(page.run('socket.bufferedAmount'), 600000);
  await settleMany(40);
  const data = page.sends().filter((r) => r.headers['x-dravo-stream-kind'] === '0');
  assert.equal(data.length, 2);
  assert.equal(data[0].headers['x-dravo-stream-batch'], '2');
  assert.equal(data[0].body.length, 400012);
  assert.equal(new DataView(data[0].body.buffer).getUint32(0), 2);
  assert.equal(data[1].headers['x-dravo-stream-batch'], undefined);
  assert.equal(data[1].body.length, 200000);
  assert.equal(page.run('socket.bufferedAmount'), 0);
});

test('a 1,200,000-byte send goes as three chunks of one id', async () => {
  const page = await makePage({ answer: ok });
  await openSocket(page);
  page.run(`var u = new Uint8Array(1200000); for (var i = 0; i < u.length; i++) u[i] = i % 251; socket.send(u);`);
  await settleMany(40);
  const chunks = page.sends().filter((r) => r.headers['x-dravo-stream-chunk']);
  assert.deepEqual(chunks.map((r) => r.body.length), [524288, 524288, 151424]);
  assert.deepEqual(chunks.map((r) => r.headers['x-dravo-stream-chunk-index']), ['0', '1', '2']);
  assert.ok(chunks.every((r) => r.headers['x-dravo-stream-chunk-total'] === '3'));
  assert.equal(new Set(chunks.map((r) => r.headers['x-dravo-stream-chunk'])).size, 1);
  assert.equal(chunks[2].body[151423], (1199999) % 251);
});

test('a batch answered 429 with two taken is resent without them, after 1 ms then 2 ms', async () => {
  let refusals = 0;
  const page = await makePage({
    answer: (req) => {
      if (req.url !== '/dravo/stream/send') return undefined;
      if (req.headers['x-dravo-stream-batch'] && refusals < 2) {
        refusals++;
        return { status: 429, headers: { 'x-dravo-stream-batch': refusals === 1 ? '2' : '0', 'Retry-After': '0' }, body: 'receiver is behind' };
      }
      return { status: 204 };
    },
  });
  await openSocket(page);
  page.run(`['a','b','c','d','e'].forEach(function (t) { socket.send(t); });`);
  await settleMany();
  let batches = page.sends().filter((r) => r.headers['x-dravo-stream-batch']);
  assert.equal(batches.length, 1);
  await page.advance(0);
  assert.equal(page.sends().filter((r) => r.headers['x-dravo-stream-batch']).length, 1, 'waits 1 ms first');
  await page.advance(1);
  batches = page.sends().filter((r) => r.headers['x-dravo-stream-batch']);
  assert.equal(batches.length, 2);
  assert.equal(batches[1].headers['x-dravo-stream-batch'], '3');
  assert.equal(new TextDecoder().decode(batches[1].body.subarray(8, 9)), 'c');
  await page.advance(1);
  assert.equal(page.sends().filter((r) => r.headers['x-dravo-stream-batch']).length, 2, 'the second wait is 2 ms');
  await page.advance(1);
  batches = page.sends().filter((r) => r.headers['x-dravo-stream-batch']);
  assert.equal(batches.length, 3);
  assert.equal(batches[2].headers['x-dravo-stream-batch'], '3', 'a 0 acknowledgement resends all');
  assert.equal(page.run('events.filter(function (e) { return e.type === "close"; }).length'), 0);
});

test('a bad batch acknowledgement fails the connection', async () => {
  const page = await makePage({
    answer: (req) => {
      if (req.url !== '/dravo/stream/send') return undefined;
      if (req.headers['x-dravo-stream-batch']) return { status: 429, headers: { 'x-dravo-stream-batch': '2' }, body: 'x' };
      return { status: 204 };
    },
  });
  await openSocket(page);
  page.run(`socket.send('a'); socket.send('b');`);
  await settleMany(40);
  const close = page.run('events.filter(function (e) { return e.type === "close"; })[0]');
  assert.equal(close.code, 1006);
  assert.equal(close.reason, 'invalid stream batch acknowledgement');
});

test('poll failures back off from 250 ms doubling to 5 s; a success resets it', async () => {
  const page = await makePage({ answer: ok });
  page.run(`var s = _dravo.Stream('chat');`);
  await settleMany();
  const gaps = [];
  let last = page.now();
  for (let i = 0; i < 7; i++) {
    page.pendingPoll().respond({ status: 503, body: 'busy' });
    await settleMany();
    const before = page.polls().length;
    let waited = 0;
    while (page.polls().length === before && waited < 10000) {
      await page.advance(50);
      waited += 50;
    }
    gaps.push(page.now() - last);
    last = page.now();
  }
  assert.deepEqual(gaps, [250, 500, 1000, 2000, 4000, 5000, 5000]);
  page.pendingPoll().respond({ status: 204 });
  await settleMany();
  page.pendingPoll().fail();
  await settleMany();
  const before = page.polls().length;
  await page.advance(249);
  assert.equal(page.polls().length, before);
  await page.advance(1);
  assert.equal(page.polls().length, before + 1, 'back to 250 ms after a success');
});

test('poll answers that end the connections', async () => {
  const cases = [
    { what: '410', respond: { status: 410, body: 'session closed' }, code: 1001, reason: 'session closed', error: false },
    { what: '404', respond: { status: 404, body: 'x' }, code: 1006, reason: 'stream poll failed: 404', error: true },
    { what: 'bad magic', respond: { status: 200, body: new Uint8Array([0x44, 0x53, 0x32, 0, 0, 0, 0, 0, 0]) }, code: 1002, reason: 'unrecognised stream framing', error: false },
    { what: 'trailing byte', respond: { status: 200, body: new Uint8Array([...pollBody([{ id: 1, kind: 0, payload: bytes('a') }]), 0]) }, code: 1002, reason: 'unrecognised stream framing', error: false },
    { what: 'error frame', respond: { status: 200, body: pollBody([{ id: 1, kind: 3, payload: bytes('no handler registered for stream chat') }]) }, code: 1006, reason: 'no handler registered for stream chat', error: true },
    { what: 'close frame', respond: { status: 200, body: pollBody([{ id: 1, kind: 2, payload: new Uint8Array(0) }]) }, code: 1000, reason: '', error: false },
  ];
  for (const c of cases) {
    const page = await makePage({ answer: ok });
    await openSocket(page);
    page.pendingPoll().respond(c.respond);
    await settleMany();
    const events = page.run('events');
    const close = events.find((e) => e.type === 'close');
    assert.ok(close, c.what);
    assert.equal(close.code, c.code, c.what);
    assert.equal(close.reason, c.reason, c.what);
    assert.equal(close.wasClean, c.code === 1000, c.what);
    assert.equal(events.some((e) => e.type === 'error'), c.error, c.what);
    assert.equal(page.run('socket.readyState'), 3, c.what);
  }
});

test('frames are delivered in order; one for an unknown connection is dropped', async () => {
  const page = await makePage({ answer: ok });
  await openSocket(page);
  page.pendingPoll().respond({
    status: 200,
    body: pollBody([{ id: 1, kind: 0, payload: bytes('one') }, { id: 9, kind: 0, payload: bytes('lost') }, { id: 1, kind: 0, payload: bytes('two') }], 1),
  });
  await settleMany();
  const got = page.run('events.filter(function (e) { return e.type === "message"; }).map(function (e) { return new TextDecoder().decode(e.data); })');
  assert.deepEqual(Array.from(got), ['one', 'two']);
  assert.ok(page.pendingPoll(), 'polls again at once');
});

test('closing the last connection cancels the poll; a new one polls with the same session', async () => {
  const page = await makePage({ answer: ok });
  await openSocket(page);
  const poll = page.pendingPoll();
  const session = poll.headers['x-dravo-stream-session'];
  page.run(`socket.close(4000, 'bye'); socket.send('ignored');`);
  await settleMany();
  assert.ok(poll.aborted);
  const close = page.run('events.filter(function (e) { return e.type === "close"; })[0]');
  assert.equal(close.code, 4000);
  assert.equal(close.reason, 'bye');
  assert.equal(close.wasClean, true);
  const closeFrames = page.sends().filter((r) => r.headers['x-dravo-stream-kind'] === '2');
  assert.equal(closeFrames.length, 1);
  assert.equal(page.sends().filter((r) => r.headers['x-dravo-stream-kind'] === '0').length, 0);
  page.run(`var again = _dravo.Stream('chat');`);
  await settleMany();
  const next = page.pendingPoll();
  assert.ok(next && next !== poll);
  assert.equal(next.headers['x-dravo-stream-session'], session);
  assert.equal(page.sends().at(-1).headers['x-dravo-stream-conn'], '2');
});

test('a send refused other than 429 fails the connection with the answer text', async () => {
  const page = await makePage({
    answer: (req) => (req.url !== '/dravo/stream/send' ? undefined : req.headers['x-dravo-stream-kind'] === '0' ? { status: 410, body: 'connection closed\n' } : { status: 204 }),
  });
  await openSocket(page);
  page.run(`socket.send('x')`);
  await settleMany(40);
  const events = page.run('events');
  assert.ok(events.some((e) => e.type === 'error'));
  const close = events.find((e) => e.type === 'close');
  assert.equal(close.code, 1006);
  assert.equal(close.reason, 'connection closed\n');
});

test('JSONStream sends JSON text and decodes received values; a bad one is an error event', async () => {
  const page = await makePage({ answer: ok });
  page.run(`var j = _dravo.JSONStream('chat'); var got = []; var errors = 0; j.onmessage = function (e) { got.push(e.data); };
    j.onerror = function () { errors++; };`);
  await settleMany();
  page.pendingPoll().respond({
    status: 200,
    body: pollBody([{ id: 1, kind: 1, payload: new Uint8Array(0) }, { id: 1, kind: 0, payload: bytes('{"a":[1,2]}') }, { id: 1, kind: 0, payload: bytes('{bad') }]),
  });
  await settleMany();
  assert.deepEqual(JSON.parse(JSON.stringify(page.run('got'))), [{ a: [1, 2] }]);
  assert.equal(page.run('errors'), 1);
  assert.equal(page.run('j.readyState'), 1, 'a bad payload does not end the connection');
  page.run(`j.send({ b: true })`);
  await settleMany(40);
  const data = page.sends().filter((r) => r.headers['x-dravo-stream-kind'] === '0');
  assert.equal(new TextDecoder().decode(data[0].body), '{"b":true}');
  // Setting the property again replaces the listener rather than adding one.
  page.run(`var second = []; j.onmessage = function (e) { second.push(e.data); };`);
  page.pendingPoll().respond({ status: 200, body: pollBody([{ id: 1, kind: 0, payload: bytes('3') }]) });
  await settleMany();
  assert.deepEqual(Array.from(page.run('second')), [3]);
  assert.equal(page.run('got.length'), 1);
});

test('the module holds one call transport and exports the streams it installs', async () => {
  const page = await makePage();
  assert.equal(page.module.getTransport(), undefined, 'none until the bootstrap installs one');
  const calls = [];
  const first = { call: (...a) => (calls.push(a), Promise.resolve('{}')) };
  page.module.setTransport(first);
  assert.equal(page.module.getTransport(), first);
  const second = { call: () => Promise.resolve('') };
  page.module.setTransport(second);
  assert.equal(page.module.getTransport(), second, 'a later install replaces the first');
  assert.equal(page.module.Stream, page.dravo.Stream);
  assert.equal(page.module.JSONStream, page.dravo.JSONStream);
  assert.equal(page.module.DravoSocket, page.dravo.DravoSocket);
  assert.equal(typeof page.module.Stream, 'function');
  assert.equal(page.run('typeof setTransport'), 'undefined', 'the transport is the module\'s, not a page global');
});
