// The host manager page's logic against a fake bridge: the commands each control sends, the
// snapshot rules, the pairing code's life, the texts in both languages and the updates panel.
import test from 'node:test';
import assert from 'node:assert/strict';

const ASSETS = new URL('./page/frontend/dist/assets/', import.meta.url);
const { createHostPreviewRequest, METHOD_IDS } = await import(new URL('host-preview-bridge.js', ASSETS));
const { createHostPreviewModel, INITIAL_SNAPSHOT } = await import(new URL('host-preview-model.js', ASSETS));
const { HostPreviewScreen, textOf } = await import(new URL('host-preview-view.js', ASSETS));
const { TEXTS, errorMessage, phaseText, t } = await import(new URL('host-preview-texts.js', ASSETS));
const { createHostUpdatesModel, HostUpdatesPanel, validUpdateStatus } = await import(new URL('host-updates.js', ASSETS));
const { startHostPreview } = await import(new URL('host-preview.js', ASSETS));

const ROOT = 'http://dravo.invalid/';
const settle = async (n = 10) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};

// Timers that move only by advance(ms).
function fakeClock(start = 1_700_000_000_000) {
  let now = start;
  let next = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimeout(fn, ms) {
      const id = next++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout: (id) => timers.delete(id),
    pending: () => timers.size,
    async advance(ms) {
      const until = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, x]) => x.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await settle();
      }
      now = until;
      await settle();
    },
  };
}

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
const unb64 = (text) => Buffer.from(text, 'base64').toString('utf8');

// The program's side: decodes each call, records it and answers with handlers[name] (a result
// object, a promise of one, or a thrown error); the default answer is the current snapshot.
function fakeBridge({ snapshot = {}, handlers = {} } = {}) {
  const calls = [];
  const program = { snapshot: { ...INITIAL_SNAPSHOT, ...snapshot }, handlers, calls, hold: null };
  const transport = {
    async call(object, method, win, args) {
      const doc = JSON.parse(unb64(args.args[0]));
      const name = doc.command.slice('host.'.length);
      calls.push({ name, request: doc.request, doc, args, object, method, win });
      if (program.hold && program.hold.name === name) await program.hold.promise;
      const handler = program.handlers[name];
      const result = handler ? await handler(doc.request, program) : { snapshot: program.snapshot };
      const reply = { v: 2, messageType: 'reply', command: doc.command, method: 'M', requestNonce: doc.request.requestNonce, result };
      return JSON.stringify({ payloadBase64: b64(JSON.stringify(reply)) });
    },
  };
  const native = { pins: () => ({ contextId: 'kiv-host-preview', contextGeneration: 3, documentURL: ROOT }) };
  let n = 0;
  const request = createHostPreviewRequest(native, {
    getTransport: () => transport,
    documentRoot: () => ROOT,
    uuid: () => `00000000-0000-4000-8000-${String(++n).padStart(12, '0')}`,
  });
  return { program, request, calls, transport, native };
}

function setup(opts = {}) {
  const clock = fakeClock();
  const bridge = fakeBridge(opts);
  const model = createHostPreviewModel({ request: bridge.request, clock, focused: opts.focused ?? true });
  return { clock, model, ...bridge };
}

// Holds the program's answers to one command until release().
function hold(program, name) {
  let release;
  program.hold = { name, promise: new Promise((r) => (release = r)) };
  return () => {
    program.hold = null;
    release();
  };
}

const screen = (model) => textOf(HostPreviewScreen(model));
function findButton(node, label) {
  if (typeof node === 'string') return null;
  if (node.tag === 'button' && textOf(node) === label) return node;
  for (const c of node.children) {
    const f = findButton(c, label);
    if (f) return f;
  }
  return null;
}

test('the bridge sends the command document the catalog expects and returns the result', async () => {
  const { request, calls } = fakeBridge({ handlers: { check: () => ({ snapshot: { generation: 5 }, extra: 1 }) } });
  const result = await request('check', 4, { mode: 'console', pair: false });
  assert.deepEqual(result, { snapshot: { generation: 5 }, extra: 1 });
  const [call] = calls;
  assert.equal(call.object, 0);
  assert.equal(call.method, 0);
  assert.equal(call.args.methodID, 0xc3080002);
  assert.equal(call.args['call-id'], '00000000-0000-4000-8000-000000000001');
  assert.deepEqual(Object.keys(call.doc), ['v', 'messageType', 'opId', 'command', 'request']);
  assert.deepEqual(call.doc, {
    v: 2, messageType: 'command', opId: call.args['call-id'], command: 'host.check',
    request: { requestNonce: call.args['call-id'], contextId: 'kiv-host-preview', contextGeneration: 3, generation: 4, mode: 'console', pair: false, secret: '' },
  });
  assert.deepEqual(Object.keys(call.doc.request), ['requestNonce', 'contextId', 'contextGeneration', 'generation', 'mode', 'pair', 'secret']);
  assert.equal(Object.keys(METHOD_IDS).length, 14);
});

test('the bridge fails with "document" outside its own document', async () => {
  const transport = { call: async () => assert.fail('sent') };
  const pins = (url) => ({ pins: () => ({ contextId: 'c', contextGeneration: 1, documentURL: url }) });
  const cases = [
    createHostPreviewRequest(undefined, { getTransport: () => transport, documentRoot: () => ROOT }),
    createHostPreviewRequest(pins('http://dravo.invalid/other'), { getTransport: () => transport, documentRoot: () => ROOT }),
    createHostPreviewRequest(pins(ROOT), { getTransport: () => undefined, documentRoot: () => ROOT }),
  ];
  for (const request of cases) await assert.rejects(request('snapshot', 0), { message: 'document' });
});

test('a page whose document URL is not the origin root shows the document-invalid message', async () => {
  const clock = fakeClock();
  const native = { pins: () => ({ contextId: 'c', contextGeneration: 1, documentURL: 'http://elsewhere.invalid/' }) };
  const request = createHostPreviewRequest(native, { getTransport: () => ({ call: async () => assert.fail('sent') }), documentRoot: () => ROOT });
  const model = createHostPreviewModel({ request, clock });
  model.mount();
  await settle();
  assert.equal(model.state.errorText, TEXTS.en.err_document_invalid);
  assert.ok(screen(model).includes(TEXTS.en.err_document_invalid));
  model.destroy();
});

test('every control sends its command with its members', async () => {
  const phone = { mode: 'console', principal: 'p-1', fingerprint: 'f'.repeat(64), label: 'Phone' };
  const device = { principal: 'u', deviceId: 'd'.repeat(64), fingerprint: 'd'.repeat(64), enrollmentId: 'enroll-0000000001', label: 'PC', state: 'active', canRemove: true };
  const { model, calls, program } = setup({
    snapshot: { generation: 7, mode: 'console', localReady: true },
    handlers: {
      phones: (r, p) => ({ snapshot: p.snapshot, phones: [phone] }),
      devices: (r, p) => ({ snapshot: p.snapshot, devices: { devices: [device], cursor: 'c'.repeat(64), more: true, error: '' } }),
    },
  });
  model.applySnapshot(program.snapshot);
  const sent = async (fn) => {
    calls.length = 0;
    await fn();
    await settle();
    return calls.map((c) => {
      const { requestNonce, contextId, contextGeneration, ...rest } = c.request;
      assert.equal(requestNonce, c.args['call-id']);
      assert.equal(c.args.methodID, METHOD_IDS[c.name]);
      return [c.name, rest];
    });
  };
  const base = { generation: 7, mode: '', pair: false, secret: '' };
  assert.deepEqual(await sent(() => model.chooseMode('windows-rdp')), [['check', { ...base, mode: 'windows-rdp' }]]);
  assert.deepEqual(await sent(() => model.checkAgain()), [['check', { ...base, mode: 'console' }]]);
  model.setDeviceOption(true);
  assert.deepEqual(await sent(() => model.start()), [['start', { ...base, mode: 'console', accessDevices: true }]]);
  assert.deepEqual(await sent(() => model.pair()), [['start', { ...base, mode: 'console', pair: true }]]);
  assert.deepEqual(await sent(() => model.stop()), [['stop', base]]);
  assert.deepEqual(await sent(() => model.openSettings()), [['settings', base]]);
  assert.deepEqual(await sent(() => model.reveal()), [['reveal', { ...base, secret: 'code' }]]);
  assert.deepEqual(await sent(() => model.managePhones()), [['phones', base]]);
  model.askRemovePhone(phone);
  assert.deepEqual(await sent(() => model.confirmRemovePhone()),
    [['remove-phone', { ...base, mode: 'console', principal: 'p-1', fingerprint: 'f'.repeat(64) }]]);
  assert.deepEqual(await sent(() => model.toggleAutostart()), [['autostart', { ...base, autostart: true }]]);
  assert.deepEqual(await sent(() => model.refreshDevices()), [['devices', { ...base, cursor: '' }]]);
  assert.deepEqual(await sent(() => model.nextDevices()), [['devices', { ...base, cursor: 'c'.repeat(64) }]]);
  model.askRemoveDevice(device);
  assert.deepEqual(await sent(() => model.confirmRemoveDevice()), [['remove-device',
    { ...base, principal: 'u', deviceId: 'd'.repeat(64), enrollmentId: 'enroll-0000000001', confirmFingerprint: 'd'.repeat(64) }]]);
  assert.deepEqual(await sent(() => model.repairDevices()), [['repair-devices', base]]);
  // The poll sends the snapshot read.
  assert.deepEqual(await sent(() => model.mount()), [['snapshot', base]]);
  model.destroy();
});

test('snapshots apply by generation; older ones are dropped', async () => {
  const { model } = setup();
  model.applySnapshot({ ...INITIAL_SNAPSHOT, generation: 3, mode: 'console', phase: 'ready', codeAvailable: true, expiry: 1_700_000_300 });
  model.state.code = '123456';
  model.state.devices = [{ fingerprint: 'x' }];
  model.state.phonesShown = true;
  const epoch = model.state.revealEpoch;
  assert.equal(model.applySnapshot({ ...INITIAL_SNAPSHOT, generation: 2, phase: 'stopped' }), false);
  assert.equal(model.state.snapshot.generation, 3);
  assert.equal(model.state.code, '123456');
  // Same generation, still sharing with the code available: the code stays, the epoch too.
  model.applySnapshot({ ...model.state.snapshot, registered: true });
  assert.equal(model.state.code, '123456');
  assert.equal(model.state.revealEpoch, epoch);
  // Preview package setting with sharing on keeps the device list.
  assert.equal(model.state.devices.length, 1);
  // A new generation drops the code, raises the epoch and clears the devices.
  model.applySnapshot({ ...model.state.snapshot, generation: 4 });
  assert.equal(model.state.code, '');
  assert.equal(model.state.revealEpoch, epoch + 1);
  assert.deepEqual(model.state.devices, []);
  assert.equal(model.state.phonesShown, true);
  // A mode change hides and empties the phone list.
  model.state.phones = [{ principal: 'p' }];
  model.applySnapshot({ ...model.state.snapshot, mode: 'windows-rdp' });
  assert.equal(model.state.phonesShown, false);
  assert.deepEqual(model.state.phones, []);
  // The code goes while stopping, even with the same generation.
  model.state.code = '654321';
  model.applySnapshot({ ...model.state.snapshot, phase: 'stopping' });
  assert.equal(model.state.code, '');
  // The machine-service setting clears the devices while sharing is on.
  model.state.devices = [{ fingerprint: 'y' }];
  model.applySnapshot({ ...model.state.snapshot, phase: 'ready', machineService: true });
  assert.deepEqual(model.state.devices, []);
  // The locale picks the language and the error text follows it.
  model.applySnapshot({ ...model.state.snapshot, locale: 'pt-PT', errorCode: 'relay-offline' });
  assert.equal(model.state.language, 'pt-PT');
  assert.equal(model.state.errorText, TEXTS['pt-PT'].err_relay_offline);
  assert.equal(model.state.focusAlert, true);
  assert.equal(HostPreviewScreen(model).props.lang, 'pt-PT');
  model.applySnapshot({ ...model.state.snapshot, locale: 'pt-BR', errorCode: '' });
  assert.equal(model.state.language, 'en');
  assert.equal(model.state.errorText, '');
});

test('a poll reply that lands after an action began is dropped', async () => {
  const { model, program, clock } = setup({ snapshot: { generation: 1, mode: 'console', localReady: true } });
  model.applySnapshot(program.snapshot);
  const release = hold(program, 'snapshot');
  model.mount();
  await settle();
  program.snapshot = { ...program.snapshot, generation: 9, phase: 'failed', errorCode: 'local-host-failed' };
  program.handlers.check = () => ({ snapshot: { ...program.snapshot, generation: 2, phase: 'stopped', errorCode: '' } });
  await model.checkAgain();
  assert.equal(model.state.snapshot.generation, 2);
  release();
  await settle();
  assert.equal(model.state.snapshot.generation, 2, 'the stale poll changed nothing');
  // The next poll comes 750 ms after the last one finished.
  await clock.advance(749);
  assert.equal(model.state.snapshot.generation, 2);
  await clock.advance(1);
  assert.equal(model.state.snapshot.generation, 9);
  model.destroy();
});

test('a busy page skips the read but keeps the rhythm; polls never overlap', async () => {
  const { model, program, clock, calls } = setup({ snapshot: { generation: 1 } });
  model.mount();
  await settle();
  assert.equal(calls.filter((c) => c.name === 'snapshot').length, 1);
  const release = hold(program, 'start');
  const action = model.start();
  await clock.advance(750);
  assert.equal(calls.filter((c) => c.name === 'snapshot').length, 1, 'no read while busy');
  release();
  await action;
  await clock.advance(750);
  assert.equal(calls.filter((c) => c.name === 'snapshot').length, 2);
  // A slow poll: no second one starts until it has finished.
  const slow = hold(program, 'snapshot');
  await clock.advance(750);
  await clock.advance(5000);
  assert.equal(calls.filter((c) => c.name === 'snapshot').length, 3);
  slow();
  await settle();
  await clock.advance(750);
  assert.equal(calls.filter((c) => c.name === 'snapshot').length, 4);
  model.destroy();
});

test('Stop shows "Ending sharing…" before the reply comes', async () => {
  const { model, program } = setup({ snapshot: { generation: 2, mode: 'console', phase: 'ready' } });
  model.applySnapshot(program.snapshot);
  model.state.code = '111222';
  const release = hold(program, 'stop');
  program.handlers.stop = () => ({ snapshot: { ...program.snapshot, phase: 'stopped' } });
  const stopping = model.stop();
  await settle();
  assert.equal(model.state.code, '');
  assert.ok(screen(model).includes('Ending sharing…'));
  assert.equal(findButton(HostPreviewScreen(model), 'Stop sharing').props.disabled, true);
  release();
  await stopping;
  assert.ok(screen(model).includes('Sharing is off.'));
  model.destroy();
});

test('a failed action keeps the snapshot and shows the document-invalid message', async () => {
  const { model, program } = setup({ snapshot: { generation: 2, mode: 'console', localReady: true } });
  model.applySnapshot(program.snapshot);
  program.handlers.start = () => {
    throw new Error('runtime call rejected');
  };
  await model.start();
  assert.equal(model.state.errorText, TEXTS.en.err_document_invalid);
  assert.equal(model.state.focusAlert, true);
  assert.equal(model.state.busy, false);
  assert.equal(model.state.snapshot.generation, 2);
});

test('the pairing code shows with the focus, goes without it and at expiry', async () => {
  const clock = fakeClock(1_700_000_000_000);
  const snap = { ...INITIAL_SNAPSHOT, generation: 5, mode: 'console', phase: 'waiting-for-pairing', codeAvailable: true, expiry: 1_700_000_245 };
  const bridge = fakeBridge({ snapshot: snap, handlers: { reveal: () => ({ snapshot: snap, value: '482913' }) } });
  const model = createHostPreviewModel({ request: bridge.request, clock, focused: true });
  model.mount();
  await settle();
  assert.equal(model.state.code, '482913');
  assert.equal(model.remainingTimeText, '04:05');
  assert.ok(screen(model).includes('Code expires in 04:05'));
  // Switching away hides it; the next poll after the focus returns shows it again.
  model.blur();
  assert.equal(model.state.code, '');
  await clock.advance(750);
  assert.equal(model.state.code, '', 'no reveal without the focus');
  model.focus();
  await clock.advance(750);
  assert.equal(model.state.code, '482913');
  // At expiry the code goes within 250 ms and the expired text shows.
  await clock.advance(245_000 - 1500);
  assert.equal(model.state.code, '');
  assert.equal(model.codeExpired, true);
  const text = screen(model);
  assert.ok(text.includes('This code has expired. Select New code and try again.'));
  assert.ok(findButton(HostPreviewScreen(model), 'New code'));
  model.destroy();
});

test('a reveal that returns after the code had to go is dropped', async () => {
  const snap = { ...INITIAL_SNAPSHOT, generation: 5, mode: 'console', phase: 'pairing', codeAvailable: true, expiry: 1_700_000_245 };
  const { model, program } = setup({ snapshot: snap, handlers: { reveal: () => ({ snapshot: snap, value: '999000' }) } });
  model.applySnapshot(snap);
  const release = hold(program, 'reveal');
  const revealing = model.reveal();
  await settle();
  model.visibilityChanged();
  release();
  await revealing;
  assert.equal(model.state.code, '');
  // After pagehide nothing lands and no poll runs.
  model.pagehide();
  assert.equal(model.applySnapshot({ ...snap, generation: 6 }), false);
});

test('new code pairs directly only in the machine-service pairing phases', async () => {
  for (const [snapshot, expected] of [
    [{ machineService: true, phase: 'waiting-for-pairing' }, ['start']],
    [{ machineService: true, phase: 'ready' }, ['start']],
    [{ machineService: true, phase: 'connected' }, ['stop', 'start']],
    [{ machineService: false, phase: 'waiting-for-pairing' }, ['stop', 'start']],
  ]) {
    const { model, program, calls } = setup({ snapshot: { generation: 3, mode: 'vnc', ...snapshot } });
    model.applySnapshot(program.snapshot);
    await model.newCode();
    assert.deepEqual(calls.map((c) => c.name), expected, JSON.stringify(snapshot));
    const last = calls[calls.length - 1].request;
    assert.equal(last.pair, true);
    assert.equal(last.mode, 'vnc');
    assert.equal('accessDevices' in last, false);
  }
});

test('error codes map to their messages by the first rule that applies', () => {
  const en = (code) => errorMessage('en', code);
  assert.equal(en('service-unavailable'), 'The Host service is restarting or unavailable. Retry Start.');
  assert.equal(en('rdp-nla'), TEXTS.en.check_rdp_nla);
  assert.equal(en('console-locked'), TEXTS.en.check_console_locked);
  assert.equal(en('console-lost'), TEXTS.en.err_console_lost);
  assert.equal(en('console-other'), TEXTS.en.err_console_other);
  assert.equal(en('STREAM_CREDENTIAL_UNSUPPORTED'), 'Stream is unavailable in this package.');
  assert.equal(en('mode-invalid'), 'Choose a desktop above, then select Check again.');
  assert.equal(en('pair:pair-signal-dial:timeout'), 'Pairing failed at: pair-signal-dial (timeout). ' + TEXTS.en.err_pair_signal);
  assert.equal(en('pair:pair-approve:denied'), 'Pairing failed at: pair-approve (denied).');
  assert.equal(en('pair:pair-x-y:protocol-unsupported'), 'This device needs an updated KIV Connect.');
  assert.equal(en('pair:pair-Signal:timeout'), TEXTS.en.err_state_unsafe);
  assert.equal(en('pair:pair-signal-dial:timeout:extra'), TEXTS.en.err_state_unsafe);
  assert.equal(en('pair:pair-signal-dial:odd'), TEXTS.en.err_state_unsafe);
  assert.equal(en('helper-exists'), TEXTS.en.err_port_occupied);
  assert.equal(en('event-invalid'), 'The local Host document could not be verified. Close KIV Host and open the approved bundle again.');
  assert.equal(en('no-such-code'), TEXTS.en.err_state_unsafe);
  assert.equal(errorMessage('pt-PT', 'pair:pair-protocol:failed'),
    'O emparelhamento falhou em: pair-protocol (failed). ' + TEXTS['pt-PT'].err_pair_signal);
  assert.equal(phaseText('en', 'weird'), 'Sharing could not start.');
  assert.equal(phaseText('pt-PT', 'weird'), TEXTS['pt-PT'].phase_failed);
});

test('both languages have every text, and the Portuguese ones are their own', () => {
  assert.deepEqual(Object.keys(TEXTS['pt-PT']).sort(), Object.keys(TEXTS.en).sort());
  const same = Object.keys(TEXTS.en).filter((k) => TEXTS.en[k] === TEXTS['pt-PT'][k]);
  assert.deepEqual(same.sort(), ['badge', 'title', 'versionButton']);
  assert.equal(t('pt-PT', 'codeExpiresIn', { time: '01:02' }), 'O código expira dentro de 01:02');
});

test('the view follows the snapshot: modes offered, start reason, panels and texts', () => {
  const { model } = setup();
  const apply = (s) => model.applySnapshot({ ...INITIAL_SNAPSHOT, generation: 1, ...s });
  apply({ nativeRDPUnsupported: true });
  assert.deepEqual(model.offeredModes, ['console']);
  assert.ok(screen(model).includes(TEXTS.en.check_rdp_unsupported_edition));
  apply({ machineService: true });
  assert.deepEqual(model.offeredModes, ['windows-rdp', 'console', 'vnc']);
  apply({});
  assert.deepEqual(model.offeredModes, ['console', 'windows-rdp']);
  assert.equal(model.startReason, 'Choose a desktop above, then select Check again.');
  apply({ mode: 'console' });
  assert.equal(model.startReason, 'This desktop has not passed its readiness check. Select Check again.');
  apply({ mode: 'console', localReady: true });
  assert.equal(model.startable, true);
  assert.equal(model.startReason, '');
  assert.equal(findButton(HostPreviewScreen(model), 'Start').props.disabled, false);
  apply({ mode: 'console', localReady: true, errorCode: 'cohort-denied' });
  assert.equal(model.startable, false);
  assert.equal(model.startReason, TEXTS.en.err_cohort_denied);
  apply({ phase: 'cleanup_failed', mode: 'console' });
  assert.equal(model.startReason, TEXTS.en.phase_cleanup_failed);
  assert.equal(findButton(HostPreviewScreen(model), 'Check again').props.disabled, true);
  apply({ phase: 'ready', mode: 'windows-rdp', certificateSHA256: 'ab12', hostId: 'H-1', buildId: 'b7', route: 'relay', registered: true });
  const text = screen(model);
  for (const s of ['Ready for your paired device.', '✓ KIV Ruri registration: Ready', '○ Local desktop: Checking…',
    'Use your Windows username, optional domain, and password on the device.', 'Compare the certificate on your device ab12',
    'H-1', 'b7', 'Relay', 'Connect through Windows RDP', 'Stop sharing']) {
    assert.ok(text.includes(s), s);
  }
  apply({ phase: 'ready', mode: 'console', machineService: true, pairingAllowed: false });
  assert.ok(screen(model).includes('Pairing requires the original owner at the unlocked console and a visible badge.'));
  assert.equal(findButton(HostPreviewScreen(model), 'Pair a device').props.disabled, true);
  assert.ok(screen(model).includes('Stop sharing before managing devices on this Host.'));
  apply({ phase: 'stopped', mode: 'console', productVersion: 'v1.4' });
  assert.ok(findButton(HostPreviewScreen(model), 'KIV Host v1.4'));
  model.openAbout();
  assert.ok(screen(model).includes('Share this computer securely with your paired devices through KIV Ruri.'));
  assert.ok(screen(model).includes('KIV Host v1.4'));
});

test('access devices: listings, removals, errors and fences', async () => {
  const device = { principal: 'u', deviceId: 'd'.repeat(64), fingerprint: 'd'.repeat(64), enrollmentId: 'e', label: '', enrolledAt: null, state: 'pending', pendingSync: true, canRemove: true };
  let answer = null;
  const { model, program } = setup({ snapshot: { generation: 4, mode: 'console' }, handlers: {
    devices: (r, p) => ({ snapshot: p.snapshot, devices: answer }),
    'remove-device': (r, p) => ({ snapshot: p.snapshot, devices: answer }),
    'repair-devices': () => {
      throw new Error('runtime call rejected');
    },
  } });
  model.applySnapshot(program.snapshot);
  model.setDeviceOption(true);
  answer = { devices: [device], cursor: 'd'.repeat(64), more: true, error: '' };
  await model.refreshDevices();
  assert.equal(model.state.devices.length, 1);
  const text = screen(model);
  assert.ok(text.includes('Access devices'));
  assert.ok(text.includes(`— ${'d'.repeat(64)} Unknown enrollment date · Enrollment pending Synchronization pending`));
  assert.ok(findButton(HostPreviewScreen(model), 'Next page'));
  model.askRemoveDevice(device);
  assert.ok(screen(model).includes('Confirm removal of this fingerprint:'));
  answer = { devices: [], cursor: '', more: false, error: 'sync-pending' };
  await model.confirmRemoveDevice();
  assert.equal(model.state.deviceMessage, 'Blocked on this Host; server synchronization pending');
  await model.refreshDevices();
  assert.equal(model.state.deviceMessage, 'Synchronization pending');
  for (const [error, message] of [['management-session', 'End remote sessions, then manage devices on the Host.'],
    ['access-disabled', 'Device management unavailable'], ['access-store', 'Could not complete the operation'],
    ['enrollment-pending', 'Finish enrollment or wait for its code to expire before managing devices']]) {
    answer = { devices: [], cursor: '', more: false, error };
    await model.refreshDevices();
    assert.equal(model.state.deviceMessage, message);
  }
  answer = { devices: [], cursor: '', more: false, error: '' };
  model.askRemoveDevice(device);
  await model.confirmRemoveDevice();
  assert.equal(model.state.deviceMessage, 'Access removed on this Host.');
  await model.repairDevices();
  assert.equal(model.state.deviceMessage, 'Device management unavailable');
  assert.equal(model.state.busy, false);
  // A reply for a generation that moved on is dropped.
  answer = { devices: [device], cursor: '', more: false, error: '' };
  const release = hold(program, 'devices');
  const listing = model.refreshDevices();
  await settle();
  model.applySnapshot({ ...program.snapshot, generation: 5 });
  release();
  await listing;
  assert.deepEqual(model.state.devices, []);
  // A connected client fences the panel.
  model.applySnapshot({ ...program.snapshot, generation: 5, clientConnected: true, phase: 'connected' });
  assert.equal(model.devicesFenced, true);
  assert.equal(findButton(HostPreviewScreen(model), 'Refresh').props.disabled, true);
});

test('paired phones: listing, the removal question and failures', async () => {
  const phone = { mode: 'console', principal: 'alice', fingerprint: 'abcdef0123456789'.repeat(4), label: '' };
  const { model, program } = setup({ snapshot: { generation: 2, mode: 'console' }, handlers: {
    phones: (r, p) => ({ snapshot: p.snapshot, phones: [phone] }),
    'remove-phone': (r, p) => ({ snapshot: p.snapshot }),
  } });
  model.applySnapshot(program.snapshot);
  await model.managePhones();
  assert.ok(screen(model).includes('Device · abcdef0123456789 · alice'));
  model.askRemovePhone(phone);
  assert.ok(screen(model).includes('Remove abcdef012345 from this desktop mode? This device must pair again before it can connect.'));
  await model.confirmRemovePhone();
  assert.ok(screen(model).includes('No paired devices for this desktop mode.'));
  program.handlers.phones = () => {
    throw new Error('runtime call rejected');
  };
  await model.managePhones();
  assert.equal(model.state.errorText, TEXTS.en.err_state_unsafe);
});

test('start at sign-in takes the setting from the reply; a failure marks it', async () => {
  const { model, program } = setup({ handlers: { autostart: (r) => ({ snapshot: program.snapshot, autostart: r.autostart, autostartError: false }) } });
  await model.toggleAutostart();
  assert.equal(model.state.autostart, true);
  program.handlers.autostart = () => {
    throw new Error('x');
  };
  await model.toggleAutostart();
  assert.equal(model.state.autostartError, true);
  assert.ok(screen(model).includes('Sign-in configuration needs attention.'));
});

test('the updates panel takes only well-formed statuses and sends commands on the current generation', async () => {
  const clock = fakeClock();
  const status = { installedVersion: '1.2.0', candidateId: 'A'.repeat(64), candidateVersion: '1.3.0', phase: 'waiting-idle', reason: 'live-sessions', verified: true, lastCheck: '', downloadedBytes: 5, totalBytes: 10, liveSessions: true, suspended: false, noticeUntil: '', settings: { autoCheck: true, autoDownload: false, automaticInstall: false } };
  let current = status;
  const { request, calls, program } = fakeBridge({ snapshot: { generation: 8 }, handlers: {
    'updates-status': () => ({ snapshot: program.snapshot, updates: current }),
    'updates-command': (r) => ({ snapshot: program.snapshot, updates: { ...current, settings: r.update.settings || current.settings } }),
  } });
  const m = createHostUpdatesModel({ request, clock });
  m.start();
  await settle();
  assert.equal(m.state.status, null, 'an upper-case candidate id is refused');
  assert.equal(m.state.failure, true);
  let text = textOf(HostUpdatesPanel(m));
  assert.ok(text.includes('Could not read or change the service state. Retry when the service is available.'));
  assert.ok(text.includes('Loading service state…'));
  assert.equal(findButton(HostUpdatesPanel(m), 'Install').props.disabled, true);
  assert.equal(validUpdateStatus({ verified: 'yes', settings: {} }), false);
  assert.equal(validUpdateStatus({ verified: false, settings: {}, candidateId: '' }), true);
  current = { ...status, candidateId: 'a'.repeat(64) };
  await clock.advance(1999);
  assert.equal(calls.length, 1);
  await clock.advance(1);
  assert.equal(m.state.failure, false);
  text = textOf(HostUpdatesPanel(m));
  for (const s of ['Installed version 1.2.0', 'waiting idle', 'Available version: 1.3.0 · Verified package',
    'Waiting for live KIV sessions to end.', 'live sessions', 'No successful check yet']) assert.ok(text.includes(s), s);
  assert.equal(findButton(HostUpdatesPanel(m), 'Install now — end sessions after notice').props.disabled, false);
  assert.equal(findButton(HostUpdatesPanel(m), 'Download').props.disabled, true);
  calls.length = 0;
  await m.setting('autoDownload', true);
  assert.deepEqual(calls.map((c) => [c.name, c.request.generation]), [['snapshot', 0], ['updates-command', 8]]);
  assert.deepEqual(calls[1].request.update, { action: 'settings', candidateId: '', settings: { autoCheck: true, autoDownload: true, automaticInstall: false } });
  calls.length = 0;
  await m.install();
  assert.deepEqual(calls[1].request.update, { action: 'install-now', candidateId: 'a'.repeat(64) });
  calls.length = 0;
  await m.check();
  assert.deepEqual(calls[1].request.update, { action: 'check', candidateId: '' });
  // Install is not sent for an unverified status.
  current = { ...status, candidateId: '', verified: false };
  await clock.advance(2000);
  calls.length = 0;
  await m.install();
  assert.deepEqual(calls, []);
  m.stop();
  assert.equal(clock.pending(), 0);
});

test('opened outside the host manager window the page shows nothing and sends nothing', async () => {
  const sent = [];
  const win = { document: { getElementById: () => assert.fail('mounted') } };
  const runtime = { getTransport: () => ({ call: async () => sent.push(1) }) };
  assert.equal(await startHostPreview(win, { runtime }), null);
  assert.deepEqual(sent, []);
});

// A document of just enough elements for the renderer.
function fakeDocument() {
  const doc = { activeElement: null, body: null };
  const make = (tag, text) => {
    const el = {
      tag, text, attrs: {}, childNodes: [], parentNode: null, listeners: {}, ownerDocument: doc,
      setAttribute(k, v) { this.attrs[k] = v; },
      addEventListener(k, fn) { this.listeners[k] = fn; },
      appendChild(c) { c.parentNode = this; this.childNodes.push(c); return c; },
      replaceChildren(...cs) { this.childNodes = []; cs.forEach((c) => this.appendChild(c)); },
      focus() { doc.activeElement = this; },
    };
    return el;
  };
  doc.createElement = (tag) => make(tag);
  doc.createTextNode = (text) => make('#text', text);
  doc.body = make('body');
  return doc;
}

test('the renderer draws a changed tree only, and the focused control keeps the focus', async () => {
  const { render } = await import(new URL('host-preview-view.js', ASSETS));
  const { model, program } = setup({ snapshot: { generation: 1, mode: 'console', localReady: true } });
  model.applySnapshot(program.snapshot);
  const doc = fakeDocument();
  const root = doc.createElement('div');
  render(HostPreviewScreen(model), root, doc);
  const first = root.childNodes[0];
  render(HostPreviewScreen(model), root, doc);
  assert.equal(root.childNodes[0], first, 'an unchanged tree is not drawn again');
  // Focus the Start button, then change the state: the new Start button has the focus.
  const find = (node, label) => {
    if (node.tag === 'button' && node.childNodes.map((c) => c.text).join('') === label) return node;
    for (const c of node.childNodes) {
      const f = find(c, label);
      if (f) return f;
    }
    return null;
  };
  find(root, 'Start').focus();
  model.applySnapshot({ ...program.snapshot, errorCode: 'relay-offline' });  // an alert line comes first
  render(HostPreviewScreen(model), root, doc);
  assert.notEqual(root.childNodes[0], first);
  assert.equal(doc.activeElement, find(root, 'Start'));
  model.applySnapshot({ ...program.snapshot, errorCode: '' });
  render(HostPreviewScreen(model), root, doc);
  find(root, 'Start').listeners.click();
  await settle();
  assert.equal(program.calls.at(-1).name, 'start');
});

test('with the locale pt-PT the whole view speaks Portuguese', () => {
  const { model } = setup();
  model.applySnapshot({ ...INITIAL_SNAPSHOT, generation: 1, locale: 'pt-PT', mode: 'console', phase: 'stopped', errorCode: 'console-locked' });
  const text = screen(model);
  for (const key of ['phase_stopped', 'chooserIntro', 'modeConsole', 'consolePreview', 'check_console_locked', 'start', 'checkAgain', 'autostart']) {
    assert.ok(text.includes(TEXTS['pt-PT'][key]), key);
  }
  assert.ok(!text.includes(TEXTS.en.phase_stopped));
  model.applySnapshot({ ...INITIAL_SNAPSHOT, generation: 2, locale: 'pt-PT', mode: 'console', phase: 'waiting-for-pairing', codeAvailable: true, expiry: 1_700_000_065 });
  model.state.code = '123456';
  assert.ok(screen(model).includes('O código expira dentro de 01:05'));
});
