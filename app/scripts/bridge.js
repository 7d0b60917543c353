// The page bridge: the page's one way to the host (window.webkit.messageHandlers.pimlet), filtered
// so that the busy, host-irrelevant traffic (speech, bare hearing levels, pointer moves) stays in the page.
(function (ORIGIN, VOICE_URL, FLAGS) {
  'use strict';
  if (window.top !== window || location.origin !== ORIGIN) return;
  // The native handler has a private name; the page only ever sees the filtered one below.
  const webkit = window.webkit;
  const handlers = webkit && webkit.messageHandlers;
  const native = handlers && handlers.pimletNativeBridge;
  if (!native || typeof native.postMessage !== 'function') return;
  const send = (m) => native.postMessage(m);

  const key = Symbol.for('pimlet.host');
  const hook = window[key] || (window[key] = {});
  const stats = { forwarded: 0, levelOnly: 0, speaking: 0, pointer: 0, over: false, top: false };
  if (FLAGS.automation) hook.shimStats = stats;

  const isFlag = (v) => typeof v === 'number' || typeof v === 'boolean';
  const callHook = (name, value) => {
    try {
      if (typeof hook[name] === 'function') hook[name](value);
    } catch (e) {
      // the overlay's display must never stop a message
    }
  };

  function postMessage(m) {
    const type = m !== null && typeof m === 'object' ? m.type : undefined;
    if (type === 'speaking') {
      stats.speaking++;
      return;
    }
    if (type === 'microphone' && typeof m.state === 'string') callHook('microphone', m.state);
    if (type === 'hearing') {
      callHook('hearing', m);
      if (!isFlag(m.muted) && !isFlag(m.active) && typeof m.text !== 'string') {
        stats.levelOnly++;
        return;
      }
    }
    stats.forwarded++;
    send(m);
  }

  // Pointer transitions only: the host shows its caption bar while the pointer is near the top.
  let over = false;
  let top = false;
  const report = (o, t) => {
    if (o === over && t === top) return;
    over = o;
    top = t;
    stats.over = o;
    stats.top = t;
    stats.pointer++;
    send({ type: '__host_pointer', over: o, top: t });
  };
  addEventListener('pointermove', (e) => report(true, e.clientY < 44), true);
  addEventListener('pointerover', (e) => { if (!e.relatedTarget) report(true, e.clientY < 44); }, true);
  addEventListener('pointerout', (e) => { if (!e.relatedTarget) report(false, false); }, true);

  // WebKit's window.webkit can be neither replaced nor redefined, and its messageHandlers come from
  // a getter on its prototype. The filtered handlers shadow that getter on the object, which is then
  // frozen, and the getter goes, so the page cannot reach the native handler around the filter.
  Object.defineProperty(webkit, 'messageHandlers', {
    value: Object.freeze({ pimlet: Object.freeze({ postMessage }) }),
    writable: false, configurable: false, enumerable: true,
  });
  Object.freeze(webkit);
  const proto = Object.getPrototypeOf(webkit);
  const getter = proto && Object.getOwnPropertyDescriptor(proto, 'messageHandlers');
  if (getter && getter.configurable) delete proto.messageHandlers;
  window.__nativeVoiceURL = VOICE_URL;
})
