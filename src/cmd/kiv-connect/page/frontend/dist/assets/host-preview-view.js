// The host manager page's view: a tree of plain element records built from the model's state,
// and a small renderer that turns it into the document's elements.
import { t, phaseText } from './host-preview-texts.js';

// An element record: tag, attributes and handlers ("on" + event name), children (records,
// texts; false, null and undefined are left out).
export function h(tag, props, ...children) {
  return { tag, props: props || {}, children: children.flat(Infinity).filter((c) => c !== false && c !== null && c !== undefined && c !== '') };
}

const MODE_TITLE = { console: 'modeConsole', 'windows-rdp': 'modeRdp', vnc: 'modeVnc' };
const MODE_BODY = { console: 'modeConsoleBody', 'windows-rdp': 'modeRdpBody', vnc: 'modeVncBody' };

export function modeTitle(language, mode) {
  return MODE_TITLE[mode] ? t(language, MODE_TITLE[mode]) : '';
}

function header(m, L) {
  return h('header', { class: 'hp-header' },
    h('img', { class: 'hp-symbol', src: 'assets/kiv-host.svg', alt: '' }),
    h('h1', {}, t(L, 'title')),
    h('span', { class: 'hp-badge' }, t(L, 'badge')),
    h('button', { type: 'button', onclick: () => m.openAbout() }, t(L, 'about')));
}

function chooser(m, L) {
  const s = m.state;
  const snap = s.snapshot;
  const locked = s.busy || snap.phase === 'cleanup_failed';
  const machine = !!snap.machineService;
  const cards = m.offeredModes.map((mode) => h('label', { class: 'hp-card' },
    h('input', { type: 'radio', name: 'hp-mode', value: mode, checked: snap.mode === mode, disabled: locked, onchange: () => m.chooseMode(mode) }),
    h('strong', {}, t(L, MODE_TITLE[mode])),
    h('span', {}, t(L, MODE_BODY[mode]))));
  const phones = !machine && h('section', { class: 'hp-phones' },
    h('button', { type: 'button', disabled: s.busy || !snap.mode || snap.phase === 'cleanup_failed', onclick: () => m.managePhones() }, t(L, 'managePhones')),
    s.phonesShown && (s.phones.length === 0 ? h('p', {}, t(L, 'noPhones')) : h('ul', {}, s.phones.map((p) => h('li', {},
      `${p.label || t(L, 'device')} · ${String(p.fingerprint || '').slice(0, 16)} · ${p.principal}`,
      h('button', { type: 'button', onclick: () => m.askRemovePhone(p) }, t(L, 'removeDevice')))))),
    s.phoneToRemove && h('div', { role: 'dialog', 'aria-modal': 'true', class: 'hp-modal' },
      h('p', {}, t(L, 'removePhoneQuestion', { label: s.phoneToRemove.label || String(s.phoneToRemove.fingerprint || '').slice(0, 12) || t(L, 'device') })),
      h('button', { type: 'button', onclick: () => m.cancelRemovePhone() }, t(L, 'cancel')),
      h('button', { type: 'button', onclick: () => m.confirmRemovePhone() }, t(L, 'removeDevice'))));
  return h('section', { class: 'hp-chooser' },
    h('p', {}, t(L, 'chooserIntro')),
    h('fieldset', { disabled: locked }, h('legend', {}, t(L, 'selectedMode')), cards),
    snap.mode === 'console' && h('p', {}, t(L, machine ? 'consoleMachine' : 'consolePreview')),
    snap.nativeRDPUnsupported && h('p', {}, t(L, 'check_rdp_unsupported_edition')),
    snap.mode === 'windows-rdp' && !snap.nativeRDPUnsupported && [
      h('p', {}, `${t(L, 'rdpRequires')} ${t(L, 'rdpChecks')} ${t(L, 'rdpAccount')}`),
      h('button', { type: 'button', onclick: () => m.openSettings() }, t(L, 'openRdpSettings')),
      h('p', {}, t(L, 'rdpFirewall'))],
    h('p', {}, t(L, 'ownPairing')),
    !machine && h('label', {}, h('input', { type: 'checkbox', checked: s.deviceOption, disabled: s.busy, onchange: (e) => m.setDeviceOption(e && e.target ? e.target.checked : !s.deviceOption) }), t(L, 'deviceOption')),
    phones,
    snap.expiry !== 0 && snap.errorCode && h('button', { type: 'button', disabled: locked, onclick: () => m.newCode() }, t(L, 'newCode')),
    (machine || snap.paired) && snap.mode && h('button', { type: 'button', disabled: locked, onclick: () => m.pair() }, t(L, snap.paired ? 'pairAgain' : 'pairDevice')));
}

function sharingPanel(m, L) {
  const s = m.state;
  const snap = s.snapshot;
  const machine = !!snap.machineService;
  const pairPhase = machine && (snap.phase === 'waiting-for-pairing' || snap.phase === 'ready');
  const parts = [h('h2', {}, modeTitle(L, snap.mode))];
  const pairDisabled = s.busy || !s.focused || !m.pairingAllowedNow;
  if (pairPhase && !snap.codeAvailable && !m.codeExpired) {
    parts.push(h('button', { type: 'button', disabled: pairDisabled, onclick: () => m.pair() }, t(L, 'pairDevice')));
    if (!m.pairingAllowedNow) parts.push(h('p', {}, t(L, 'pairingNeedsOwner')));
  }
  if (snap.phase === 'pairing' || (snap.phase === 'waiting-for-pairing' && (snap.codeAvailable || m.codeExpired))) {
    parts.push(h('section', { class: 'hp-pairing' },
      h('h3', {}, t(L, 'pairYourDevice')),
      h('p', {}, t(L, 'pairInstructions')),
      s.code && m.remainingSeconds > 0 && [h('output', { class: 'hp-code' }, s.code), h('p', {}, t(L, 'codeExpiresIn', { time: m.remainingTimeText }))],
      m.codeExpired && [h('p', {}, t(L, 'codeExpired')),
        machine ? h('button', { type: 'button', disabled: pairDisabled, onclick: () => m.newCode() }, t(L, 'pairDevice'))
                : h('button', { type: 'button', disabled: s.busy, onclick: () => m.newCode() }, t(L, 'newCode'))]));
  } else {
    const line = (ok, label, value) => h('li', {}, `${ok ? '✓' : '○'} ${label}: ${value}`);
    parts.push(h('section', { class: 'hp-readiness' },
      snap.phase !== 'status-unknown' && h('ul', {},
        line(snap.localReady, t(L, 'localDesktop'), t(L, snap.localReady ? 'ready' : 'checkingValue')),
        line(snap.registered, t(L, 'ruriRegistration'), t(L, snap.registered ? 'ready' : snap.phase === 'waiting-for-pairing' ? 'readyToPair' : 'notConnected')),
        line(snap.clientConnected, t(L, 'deviceConnection'), t(L, snap.clientConnected ? 'ready' : 'notConnected'))),
      snap.phase === 'degraded' && snap.clientConnected && h('p', {}, t(L, 'degradedContinue')),
      snap.mode === 'windows-rdp' && h('p', {}, t(L, 'rdpCredentials')),
      h('p', {}, snap.certificateSHA256 ? `${t(L, 'compareCertificate')} ${snap.certificateSHA256}` : t(L, 'noCertificate')),
      h('p', {}, t(L, 'windowMayShow'))));
  }
  parts.push(h('section', { class: 'hp-details' },
    h('h3', {}, t(L, 'connectionDetails')),
    h('dl', {},
      h('dt', {}, t(L, 'publicHostId')), h('dd', {}, snap.hostId || '—'),
      h('dt', {}, t(L, 'selectedMode')), h('dd', {}, modeTitle(L, snap.mode)),
      h('dt', {}, t(L, 'packageVersion')), h('dd', {}, snap.buildId),
      snap.route && [h('dt', {}, t(L, 'observedRoute')), h('dd', {}, snap.route === 'relay' ? t(L, 'relay') : snap.route)])));
  return h('section', { class: 'hp-sharing' }, parts);
}

function deviceState(L, d) {
  const state = d.state === 'active' ? 'stateActive' : d.state === 'revoked' ? 'stateRevoked' : 'statePending';
  return t(L, state) + (d.pendingSync ? ` ${t(L, 'syncPendingMark')}` : '');
}

function devicePanel(m, L) {
  const s = m.state;
  const fenced = m.devicesFenced;
  const off = s.busy || fenced;
  return h('section', { class: 'hp-devices' },
    h('h2', {}, t(L, 'accessDevices')),
    fenced && h('p', {}, t(L, s.snapshot.machineService ? 'fencedMachine' : 'fencedPreview')),
    s.deviceMessage && h('p', { role: 'status' }, s.deviceMessage),
    h('button', { type: 'button', disabled: off, onclick: () => m.refreshDevices() }, t(L, 'refresh')),
    h('button', { type: 'button', disabled: off, onclick: () => m.repairDevices() }, t(L, 'synchronize')),
    h('ul', {}, s.devices.map((d) => h('li', {},
      `${d.label || '—'} ${d.fingerprint} ${d.enrolledAt || t(L, 'unknownEnrollment')} · ${deviceState(L, d)}`,
      d.canRemove && h('button', { type: 'button', disabled: off, onclick: () => m.askRemoveDevice(d) }, t(L, 'removeAccess'))))),
    s.deviceToRemove && h('div', { class: 'hp-confirm' },
      h('p', {}, t(L, 'confirmRemoval')), h('code', {}, s.deviceToRemove.fingerprint),
      h('button', { type: 'button', disabled: off, onclick: () => m.confirmRemoveDevice() }, t(L, 'removeAccess')),
      h('button', { type: 'button', onclick: () => m.cancelRemoveDevice() }, t(L, 'cancel'))),
    s.more && s.devices.length > 0 && h('button', { type: 'button', disabled: off, onclick: () => m.nextDevices() }, t(L, 'nextPage')));
}

function aboutDialog(m, L) {
  const s = m.state;
  return h('div', { role: 'dialog', 'aria-modal': 'true', class: 'hp-modal' },
    h('h2', {}, `${t(L, 'title')} ${s.snapshot.productVersion || '…'}`),
    h('span', { class: 'hp-badge' }, t(L, 'badge')),
    h('p', {}, t(L, 'aboutBody')),
    h('p', {}, `${t(L, 'aboutUpdates')} `, h('em', {}, t(L, 'comingSoon'))),
    h('button', { type: 'button', onclick: () => m.closeAbout() }, t(L, 'close')));
}

// HostPreviewScreen: the whole view for the model's state.
export function HostPreviewScreen(m) {
  const s = m.state;
  const L = s.language;
  const snap = s.snapshot;
  const machine = !!snap.machineService;
  return h('main', { class: 'hp', lang: L },
    header(m, L),
    h('aside', { class: 'hp-notice' }, h('strong', {}, t(L, 'attendedTitle')), h('p', {}, t(L, 'attendedBody')),
      h('p', { class: 'hp-hint' }, t(L, machine ? 'unattendedMachine' : 'unattendedPreview'))),
    h('p', { class: 'hp-status', role: 'status' }, phaseText(L, snap.phase)),
    s.errorText && h('p', { id: 'hp-alert', class: 'hp-alert', role: 'alert', tabindex: '-1' }, s.errorText),
    m.sharing ? sharingPanel(m, L) : chooser(m, L),
    m.devicePanelShown && devicePanel(m, L),
    h('section', { class: 'hp-startup' },
      h('p', {}, t(L, 'closingStops')),
      h('label', {}, h('input', { type: 'checkbox', checked: s.autostart, onchange: () => m.toggleAutostart() }), t(L, 'autostart')),
      h('p', {}, t(L, 'autostartNote')),
      s.autostartError && h('p', { class: 'hp-alert' }, t(L, 'autostartError'))),
    h('section', { class: 'hp-actions' },
      m.sharing
        ? h('button', { type: 'button', disabled: snap.phase === 'stopping', onclick: () => m.stop() }, t(L, 'stopSharing'))
        : [h('button', { type: 'button', disabled: s.busy || !snap.mode || snap.phase === 'cleanup_failed', onclick: () => m.checkAgain() }, t(L, 'checkAgain')),
          h('button', { type: 'button', class: 'hp-primary', disabled: s.busy || !m.startable, onclick: () => m.start() }, t(L, 'start')),
          h('p', { class: 'hp-reason' }, m.startReason)]),
    snap.productVersion && h('button', { type: 'button', class: 'hp-version', onclick: () => m.openAbout() }, t(L, 'versionButton', { version: snap.productVersion })),
    s.aboutOpen && aboutDialog(m, L));
}

// The tree without its handlers, as text: two trees that print the same render the same.
export function shapeOf(node) {
  return JSON.stringify(node, (key, value) => (typeof value === 'function' ? 1 : value));
}

// What identifies a control across drawings: its tag, its value attribute and its text.
function signatureOf(el) {
  const text = (node) => (node.tag === '#text' || node.nodeType === 3 ? node.text ?? node.nodeValue : Array.prototype.map.call(node.childNodes || [], text).join(''));
  const value = el.getAttribute ? el.getAttribute('value') : el.attrs && el.attrs.value;
  return `${el.tagName || el.tag}|${value ?? ''}|${text(el)}`;
}

function findSignature(node, signature) {
  if (node.childNodes === undefined) return null;
  for (const child of node.childNodes) {
    if (child.nodeType !== 3 && child.tag !== '#text' && signatureOf(child) === signature) return child;
    const found = findSignature(child, signature);
    if (found) return found;
  }
  return null;
}

// The tree as the document's elements, replacing the container's children. A tree that prints
// as the last one did is not drawn again, and the control that had the focus keeps it when the
// drawing still has a control of the same tag, value and text.
export function render(tree, container, doc = container.ownerDocument) {
  const shape = shapeOf(tree);
  if (container.__hpShape === shape) return;
  container.__hpShape = shape;
  const active = doc.activeElement;
  let inside = false;
  for (let node = active; node; node = node.parentNode) inside = inside || node === container;
  const focused = inside && active !== container ? signatureOf(active) : null;
  const build = (node) => {
    if (typeof node === 'string' || typeof node === 'number') return doc.createTextNode(String(node));
    const el = doc.createElement(node.tag);
    for (const [key, value] of Object.entries(node.props)) {
      if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
      else if (typeof value === 'boolean') {
        if (value) el.setAttribute(key, '');
        if (key === 'checked' || key === 'disabled') el[key] = value;
      } else el.setAttribute(key, String(value));
    }
    for (const child of node.children) el.appendChild(build(child));
    return el;
  };
  container.replaceChildren(build(tree));
  if (focused) {
    const again = findSignature(container, focused);
    if (again && typeof again.focus === 'function') again.focus();
  }
}

// The tree's text, children joined by blanks (tests and the accessibility checks read it).
export function textOf(node) {
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  return node.children.map(textOf).join(' ');
}
