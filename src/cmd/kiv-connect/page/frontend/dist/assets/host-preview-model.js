// The host manager page's state and what the user's actions do with it. The page shows the
// controller's snapshot, fetched again and again; every action is one "host." command whose
// reply carries the current snapshot. Nothing here outlives the page.
import { errorMessage, languageOf, t } from './host-preview-texts.js';

export const INITIAL_SNAPSHOT = Object.freeze({
  paired: false, locale: 'en', generation: 0, mode: '', phase: 'stopped', localReady: false, registered: false,
  clientConnected: false, codeAvailable: false, expiry: 0, hostId: '', certificateSHA256: '', errorCode: '', route: '',
  buildId: '',
});

export const POLL_PAUSE_MS = 750;
export const CLOCK_TICK_MS = 250;

export const isSharing = (phase) => phase !== 'stopped' && phase !== 'failed' && phase !== 'cleanup_failed';
const PAIRING_PHASES = new Set(['waiting-for-pairing', 'ready']);

const DEVICE_ERRORS = {
  'management-session': 'devManagementSession',
  'access-disabled': 'devAccessDisabled',
  'enrollment-pending': 'devEnrollmentPending',
};

// request(name, generation, extra) → result; clock: now() in ms, setTimeout, clearTimeout.
export function createHostPreviewModel({ request, clock, focused = true }) {
  const s = {
    snapshot: { ...INITIAL_SNAPSHOT },
    code: '',
    busy: false,
    language: 'en',
    focused,
    errorText: '',
    focusAlert: false,
    operation: 0,
    revealEpoch: 0,
    running: true,
    deviceOption: false,
    phones: [],
    phonesShown: false,
    phoneToRemove: null,
    devices: [],
    cursor: '',
    more: false,
    deviceToRemove: null,
    deviceMessage: '',
    autostart: false,
    autostartError: false,
    now: clock.now(),
    aboutOpen: false,
  };
  const listeners = new Set();
  let pollTimer = null;
  let tickTimer = null;
  const changed = () => {
    for (const fn of listeners) fn();
  };
  const msg = (code) => errorMessage(s.language, code);

  function dropCode() {
    s.revealEpoch += 1;
    s.code = '';
  }

  // Every reply's snapshot goes through here.
  function applySnapshot(next) {
    if (!next || !s.running || next.generation < s.snapshot.generation) return false;
    const prev = s.snapshot;
    const generationChanged = next.generation !== prev.generation;
    const sharing = isSharing(next.phase);
    if (generationChanged || next.clientConnected || (next.machineService ? sharing : !sharing)) {
      s.devices = [];
      s.deviceToRemove = null;
    }
    if (next.mode !== prev.mode) {
      s.phonesShown = false;
      s.phones = [];
      s.phoneToRemove = null;
    }
    const keep = !generationChanged && sharing && next.phase !== 'stopping' && next.codeAvailable;
    if (!keep) s.code = '';
    if (generationChanged || next.phase === 'stopping' || !sharing) s.revealEpoch += 1;
    s.snapshot = { ...next };
    s.language = languageOf(next.locale);
    s.errorText = next.errorCode ? msg(next.errorCode) : '';
    if (s.errorText) s.focusAlert = true;
    return true;
  }

  function failDocument() {
    s.errorText = msg('document-invalid');
    s.focusAlert = true;
  }

  async function sharingAction(name, mode = s.snapshot.mode, pair = false) {
    const op = ++s.operation;
    if (name === 'stop') {
      dropCode();
      s.snapshot = { ...s.snapshot, phase: 'stopping' };
    }
    s.busy = true;
    s.errorText = '';
    changed();
    let extra = {};
    if (name === 'check') extra = { mode, pair: false };
    if (name === 'start') extra = pair ? { mode, pair: true } : { mode, pair: false, accessDevices: s.deviceOption };
    try {
      const result = await request(name, s.snapshot.generation, extra);
      if (op === s.operation) applySnapshot(result && result.snapshot);
    } catch {
      failDocument();
    } finally {
      s.busy = false;
      changed();
    }
  }

  async function reveal() {
    const epoch = s.revealEpoch;
    const generation = s.snapshot.generation;
    try {
      const result = await request('reveal', generation, { secret: 'code' });
      const snap = s.snapshot;
      if (!s.running || epoch !== s.revealEpoch || generation !== snap.generation || !isSharing(snap.phase) ||
          snap.phase === 'stopping') {
        return;
      }
      s.code = snap.codeAvailable && clock.now() < snap.expiry * 1000 ? String((result && result.value) || '') : '';
    } catch {
      s.code = '';
    }
    changed();
  }

  async function newCode() {
    const snap = s.snapshot;
    dropCode();
    if (snap.machineService && PAIRING_PHASES.has(snap.phase)) {
      await sharingAction('start', snap.mode, true);
      return;
    }
    const mode = snap.mode;
    await sharingAction('stop');
    await sharingAction('start', mode, true);
  }

  async function pollOnce() {
    pollTimer = null;
    if (!s.running) return;
    s.now = clock.now();
    if (!s.busy) {
      const op = s.operation;
      try {
        const result = await request('snapshot', s.snapshot.generation);
        if (op === s.operation && s.running) {
          applySnapshot(result && result.snapshot);
          s.autostart = !!(result && result.autostart);
          s.autostartError = !!(result && result.autostartError);
          if (s.focused && s.snapshot.codeAvailable && !s.code) reveal();
        }
      } catch {
        if (s.running) {
          dropCode();
          failDocument();
        }
      }
    }
    changed();
    if (s.running) pollTimer = clock.setTimeout(pollOnce, POLL_PAUSE_MS);
  }

  function tick() {
    tickTimer = null;
    if (!s.running) return;
    s.now = clock.now();
    if (s.snapshot.expiry && s.now >= s.snapshot.expiry * 1000) s.code = '';
    changed();
    tickTimer = clock.setTimeout(tick, CLOCK_TICK_MS);
  }

  function stopTimers() {
    if (pollTimer !== null) clock.clearTimeout(pollTimer);
    if (tickTimer !== null) clock.clearTimeout(tickTimer);
    pollTimer = null;
    tickTimer = null;
  }

  async function deviceAction(name, extra, removal = false) {
    const generation = s.snapshot.generation;
    s.busy = true;
    s.deviceMessage = '';
    s.devices = [];
    s.deviceToRemove = null;
    changed();
    try {
      const result = await request(name, generation, extra);
      if (!s.running || generation !== s.snapshot.generation) return;
      applySnapshot(result && result.snapshot);
      const d = result && result.devices;
      if (d && d.error) {
        if (d.error === 'sync-pending') s.deviceMessage = t(s.language, removal ? 'devSyncPendingRemoval' : 'devSyncPending');
        else s.deviceMessage = t(s.language, DEVICE_ERRORS[d.error] || 'devFailed');
      } else if (d && name === 'devices') {
        s.devices = Array.isArray(d.devices) ? d.devices : [];
        s.cursor = d.cursor || '';
        s.more = !!d.more;
      } else if (d && removal) {
        s.deviceMessage = t(s.language, 'devRemoved');
      }
    } catch {
      s.deviceMessage = t(s.language, 'devAccessDisabled');
    } finally {
      s.busy = false;
      changed();
    }
  }

  const model = {
    state: s,
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    applySnapshot(next) {
      const applied = applySnapshot(next);
      changed();
      return applied;
    },
    mount() {
      pollOnce();
      tickTimer = clock.setTimeout(tick, CLOCK_TICK_MS);
    },
    destroy() {
      stopTimers();
      listeners.clear();
    },
    // Derived values.
    get sharing() {
      return isSharing(s.snapshot.phase);
    },
    get startable() {
      const snap = s.snapshot;
      return (snap.phase === 'stopped' || snap.phase === 'failed') && !!snap.mode && !!snap.localReady && !snap.errorCode;
    },
    get pairingAllowedNow() {
      const snap = s.snapshot;
      return !!snap.machineService && PAIRING_PHASES.has(snap.phase) && !!snap.pairingAllowed;
    },
    get offeredModes() {
      const modes = s.snapshot.machineService ? ['windows-rdp', 'console', 'vnc'] : ['console', 'windows-rdp'];
      return s.snapshot.nativeRDPUnsupported ? modes.filter((m) => m !== 'windows-rdp') : modes;
    },
    get remainingSeconds() {
      return Math.max(0, Math.ceil(s.snapshot.expiry - s.now / 1000));
    },
    get remainingTimeText() {
      const secs = this.remainingSeconds;
      const nf = new Intl.NumberFormat(s.language, { minimumIntegerDigits: 2, useGrouping: false });
      return `${nf.format(Math.floor(secs / 60))}:${nf.format(secs % 60)}`;
    },
    get codeExpired() {
      return s.snapshot.expiry !== 0 && this.remainingSeconds === 0;
    },
    get devicesFenced() {
      const snap = s.snapshot;
      return !!snap.clientConnected || (!!snap.machineService && isSharing(snap.phase)) || snap.phase === 'cleanup_failed';
    },
    get devicePanelShown() {
      return (s.deviceOption || !!s.snapshot.machineService) && s.snapshot.phase !== 'pairing';
    },
    get startReason() {
      const snap = s.snapshot;
      if (s.busy) return t(s.language, 'reasonBusy');
      if (snap.phase === 'cleanup_failed') return t(s.language, 'phase_cleanup_failed');
      if (snap.errorCode) return msg(snap.errorCode);
      if (snap.mode) return this.startable ? '' : t(s.language, 'reasonNotReady');
      return t(s.language, 'reasonNoMode');
    },
    // Actions.
    chooseMode: (mode) => sharingAction('check', mode),
    checkAgain: () => sharingAction('check'),
    start: () => sharingAction('start'),
    pair: () => sharingAction('start', s.snapshot.mode, true),
    stop: () => sharingAction('stop'),
    newCode,
    reveal,
    async openSettings() {
      try {
        const result = await request('settings', s.snapshot.generation);
        applySnapshot(result && result.snapshot);
      } catch {
        failDocument();
      }
      changed();
    },
    setDeviceOption(on) {
      s.deviceOption = !!on;
      changed();
    },
    async managePhones() {
      try {
        const result = await request('phones', s.snapshot.generation);
        applySnapshot(result && result.snapshot);
        s.phones = (result && result.phones) || [];
        s.phonesShown = true;
      } catch {
        s.errorText = msg('state-unsafe');
        s.focusAlert = true;
      }
      changed();
    },
    askRemovePhone(phone) {
      s.phoneToRemove = phone;
      changed();
    },
    cancelRemovePhone() {
      s.phoneToRemove = null;
      changed();
    },
    async confirmRemovePhone() {
      const phone = s.phoneToRemove;
      s.phoneToRemove = null;
      changed();
      if (!phone) return;
      try {
        const result = await request('remove-phone', s.snapshot.generation,
          { principal: phone.principal, fingerprint: phone.fingerprint, mode: phone.mode });
        s.phones = (result && result.phones) || [];
        applySnapshot(result && result.snapshot);
      } catch {
        s.errorText = msg('state-unsafe');
        s.focusAlert = true;
      }
      changed();
    },
    async toggleAutostart() {
      try {
        const result = await request('autostart', s.snapshot.generation, { autostart: !s.autostart });
        s.autostart = !!(result && result.autostart);
        s.autostartError = !!(result && result.autostartError);
        applySnapshot(result && result.snapshot);
      } catch {
        s.autostartError = true;
      }
      changed();
    },
    refreshDevices: () => deviceAction('devices', { cursor: '' }),
    nextDevices: () => deviceAction('devices', { cursor: s.cursor }),
    repairDevices: () => deviceAction('repair-devices', {}),
    askRemoveDevice(device) {
      s.deviceToRemove = device;
      changed();
    },
    cancelRemoveDevice() {
      s.deviceToRemove = null;
      changed();
    },
    confirmRemoveDevice() {
      const d = s.deviceToRemove;
      if (!d) return Promise.resolve();
      return deviceAction('remove-device',
        { principal: d.principal, deviceId: d.deviceId, enrollmentId: d.enrollmentId, confirmFingerprint: d.fingerprint }, true);
    },
    openAbout() {
      s.aboutOpen = true;
      changed();
    },
    closeAbout() {
      s.aboutOpen = false;
      changed();
    },
    // Focus and visibility.
    focus() {
      s.focused = true;
      changed();
    },
    blur() {
      s.focused = false;
      dropCode();
      changed();
    },
    visibilityChanged() {
      model.blur();
    },
    pagehide() {
      dropCode();
      s.running = false;
      stopTimers();
      changed();
    },
  };
  return model;
}
