// The host manager page's entry: mounts the view and the updates panel, only inside the host
// manager window (where the page bootstrap defines the native bridge).
import { createHostPreviewRequest } from './host-preview-bridge.js';
import { createHostPreviewModel } from './host-preview-model.js';
import { HostPreviewScreen, render } from './host-preview-view.js';

const systemClock = { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) };

// Starts the page in `win`; the runtime module gives the shell's call transport. Gives nothing
// when the page is opened outside the host manager window.
export async function startHostPreview(win, { runtime, clock = systemClock, loadUpdates } = {}) {
  const native = win.__KIV_C3_V2_NATIVE__;
  if (!native) return null;
  const doc = win.document;
  const request = createHostPreviewRequest(native, {
    getTransport: () => (runtime && typeof runtime.getTransport === 'function' ? runtime.getTransport() : undefined),
    documentRoot: () => new URL('/', win.location.href).href,
  });
  const model = createHostPreviewModel({ request, clock, focused: doc.hasFocus() });
  const root = doc.getElementById('host-preview');
  const draw = () => {
    render(HostPreviewScreen(model), root, doc);
    doc.documentElement.lang = model.state.language;
    if (model.state.focusAlert) {
      model.state.focusAlert = false;
      const alert = doc.getElementById('hp-alert');
      if (alert) alert.focus();
    }
  };
  model.subscribe(draw);
  const onFocus = () => model.focus();
  const onBlur = () => model.blur();
  const onVisibility = () => model.visibilityChanged();
  const onPagehide = () => model.pagehide();
  win.addEventListener('focus', onFocus);
  win.addEventListener('blur', onBlur);
  doc.addEventListener('visibilitychange', onVisibility);
  win.addEventListener('pagehide', onPagehide);
  draw();
  model.mount();
  const updates = await (loadUpdates ? loadUpdates() : import('./host-updates.js'));
  const panel = updates.mountHostUpdates(doc.getElementById('host-updates'), request, { clock });
  const leave = () => {
    win.removeEventListener('focus', onFocus);
    win.removeEventListener('blur', onBlur);
    doc.removeEventListener('visibilitychange', onVisibility);
    win.removeEventListener('pagehide', onPagehide);
    model.destroy();
    panel.unmount();
  };
  win.addEventListener('unload', leave, { once: true });
  return { model, panel, leave };
}
