// The automation interface of the jar page: requests to the host with promised replies, and the
// overlay's and the bridge's state for a test driver.
(function (ORIGIN, VOICE_URL, FLAGS) {
  'use strict';
  if (!FLAGS.automation || window.top !== window || location.origin !== ORIGIN) return;
  if (window.__pimletAutomation) return;
  const key = Symbol.for('pimlet.host');
  const hook = window[key] || (window[key] = {});
  const pending = new Map();
  let next = 1;
  const api = Object.freeze({
    request(action, extra) {
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        window.webkit?.messageHandlers?.pimlet?.postMessage({ ...(extra || {}), type: '__automation', id, action });
      });
    },
    _reply(id, value) {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (value !== null && typeof value === 'object' && typeof value.error === 'string') {
        entry.reject(new Error(value.error));
      } else {
        entry.resolve(value);
      }
    },
    get overlay() { return typeof hook.state === 'function' ? hook.state() : null; },
    get shim() { return hook.shimStats || null; },
  });
  Object.defineProperty(window, '__pimletAutomation', { value: api, writable: false, configurable: false, enumerable: false });
})
