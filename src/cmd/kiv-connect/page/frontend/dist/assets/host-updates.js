// The host manager page's updates panel: reads the host update state every 2 s after the last
// read finished, and sends the user's update commands. Its texts are in English only.
import { UPDATE_TEXTS as U } from './host-preview-texts.js';
import { h, render } from './host-preview-view.js';

export const UPDATES_PAUSE_MS = 2000;
const CANDIDATE = /^[0-9a-f]{64}$/;

// A status the panel takes: "verified" a bool, "settings" present and, when verified, a
// candidate id of 64 lower-case hexadecimal characters.
export function validUpdateStatus(u) {
  return !!u && typeof u === 'object' && typeof u.verified === 'boolean' && !!u.settings &&
    (!u.verified || (typeof u.candidateId === 'string' && CANDIDATE.test(u.candidateId)));
}

export function createHostUpdatesModel({ request, clock }) {
  const s = { status: null, failure: false, busy: false, running: true };
  const listeners = new Set();
  let timer = null;
  const changed = () => {
    for (const fn of listeners) fn();
  };

  function take(result) {
    const u = result && result.updates;
    if (validUpdateStatus(u)) {
      s.status = u;
      s.failure = false;
    } else {
      s.failure = true;
    }
  }

  async function read() {
    timer = null;
    if (!s.running) return;
    if (!s.busy) {
      s.busy = true;
      try {
        take(await request('updates-status', 0));
      } catch {
        s.failure = true;
      } finally {
        s.busy = false;
      }
      changed();
    }
    if (s.running) timer = clock.setTimeout(read, UPDATES_PAUSE_MS);
  }

  async function change(action, settings) {
    if (s.busy || !s.status) return;
    const install = action === 'install' || action === 'install-now';
    if (install && !s.status.verified) return;
    s.busy = true;
    changed();
    try {
      const current = await request('snapshot', 0);
      const generation = current && current.snapshot ? current.snapshot.generation : 0;
      const update = { action, candidateId: install ? s.status.candidateId : '' };
      if (action === 'settings') update.settings = settings;
      take(await request('updates-command', generation, { update }));
    } catch {
      s.failure = true;
    } finally {
      s.busy = false;
      changed();
    }
  }

  return {
    state: s,
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    start: () => read(),
    stop() {
      s.running = false;
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
      listeners.clear();
    },
    setting(flag, on) {
      if (!s.status) return Promise.resolve();
      return change('settings', { ...s.status.settings, [flag]: !!on });
    },
    check: () => change('check'),
    download: () => change('download'),
    install() {
      return change(s.status && s.status.liveSessions ? 'install-now' : 'install');
    },
  };
}

const spaced = (text) => String(text || '').replace(/-/g, ' ');

export function HostUpdatesPanel(m) {
  const s = m.state;
  const u = s.status;
  const settings = (u && u.settings) || {};
  const box = (flag, label) => h('label', {},
    h('input', { type: 'checkbox', checked: !!settings[flag], disabled: !u, onchange: (e) => m.setting(flag, e && e.target ? e.target.checked : !settings[flag]) }), label);
  const live = !!(u && u.liveSessions);
  return h('section', { class: 'hp-updates' },
    h('p', {}, U.product),
    h('h2', {}, U.heading), h('span', { class: 'hp-badge' }, U.badge),
    h('dl', {}, h('dt', {}, U.installed), h('dd', {}, (u && u.installedVersion) || U.unavailable)),
    h('h3', {}, u ? spaced(u.phase) : U.loading),
    u && u.candidateVersion && h('p', {}, `${U.available}${u.candidateVersion} · ${u.verified ? U.verified : U.unverified}`),
    u && u.phase === 'waiting-idle' && h('p', {}, U.waitingIdle),
    u && u.phase === 'notice' && h('p', {}, `${U.noticeBefore}${u.noticeUntil ? new Date(u.noticeUntil).toLocaleTimeString() : ''}.`),
    u && u.reason && h('p', {}, spaced(u.reason)),
    u && u.totalBytes ? h('progress', { value: String(u.downloadedBytes || 0), max: String(u.totalBytes) }) : null,
    h('p', {}, `${U.lastCheck} `, u && u.lastCheck ? new Date(u.lastCheck).toLocaleString() : U.noCheck),
    s.failure && h('p', { role: 'alert', class: 'hp-alert' }, U.failure),
    h('fieldset', { disabled: !u }, h('legend', {}, U.automatic),
      box('autoCheck', U.autoCheck), box('autoDownload', U.autoDownload), box('automaticInstall', U.automaticInstall),
      h('p', {}, U.automaticNote)),
    h('button', { type: 'button', onclick: () => m.check() }, U.check),
    h('button', { type: 'button', disabled: !u || !u.candidateVersion || !!u.verified, onclick: () => m.download() }, U.download),
    h('button', { type: 'button', disabled: !u || !u.verified || !!u.suspended, onclick: () => m.install() }, live ? U.installNow : U.install),
    h('p', {}, U.footer));
}

// Mounts the panel into the container; gives the model and the function that unmounts it.
export function mountHostUpdates(container, request, { clock } = {}) {
  const c = clock || { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) };
  const model = createHostUpdatesModel({ request, clock: c });
  const draw = () => render(HostUpdatesPanel(model), container);
  model.subscribe(draw);
  draw();
  model.start();
  return { model, unmount: () => model.stop() };
}
