// The host's overlay over the jar page: the binding label while the host is still waking, the
// hearing display, and the drag bar with the caption buttons. Click-through except for the bar.
(function (ORIGIN, VOICE_URL, FLAGS) {
  'use strict';
  const placeholder = location.protocol === 'about:' || location.protocol === 'data:';
  if (window.top !== window) return;
  if (!(location.origin === ORIGIN || (FLAGS.binding && placeholder))) return;
  if (window.__pimletHost) return;  // not twice

  const key = Symbol.for('pimlet.host');
  const hook = window[key] || (window[key] = {});
  const post = (m) => window.webkit?.messageHandlers?.pimlet?.postMessage(m);

  const host = document.createElement('pimlet-host-overlay');
  host.style.cssText = 'position:fixed;inset:0;z-index:2147483647;pointer-events:none;display:block';
  const root = host.attachShadow({ mode: 'closed' });
  root.innerHTML = `<style>
    .label{position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);color:#d8c8c0;
      font:16px system-ui,sans-serif;letter-spacing:.04em;display:none}
    .hearing{position:absolute;left:50%;bottom:24px;transform:translateX(-50%);min-width:120px;
      padding:6px 14px;border-radius:999px;background:rgba(20,16,16,.78);color:#eee;
      font:13px system-ui,sans-serif;display:flex;gap:8px;align-items:center;opacity:0;transition:opacity .3s}
    .dot{width:10px;height:10px;border-radius:50%;background:rgb(250,92,51);transform:scale(.4)}
    .bar{position:absolute;left:0;right:0;top:0;height:30px;-webkit-app-region:drag;app-region:drag;
      pointer-events:auto;display:flex;justify-content:flex-end;opacity:0;transition:opacity .15s}
    .bar.shown{opacity:1}
    .bar button{width:46px;height:30px;border:0;background:transparent;color:#ddd;font:14px system-ui;
      -webkit-app-region:no-drag;app-region:no-drag}
    .bar button.hot{background:rgba(255,255,255,.12)}
    .bar button.close.hot{background:#C42B1C;color:#fff}
  </style>
  <div class="label"></div>
  <div class="hearing"><span class="dot"></span><span class="text"></span></div>
  <div class="bar"><button class="min">&#x2013;</button><button class="max">&#x25A1;</button><button class="close">&#x2715;</button></div>`;
  const label = root.querySelector('.label');
  const hearing = root.querySelector('.hearing');
  const dot = root.querySelector('.dot');
  const hearingText = root.querySelector('.text');
  const bar = root.querySelector('.bar');
  const buttons = [...bar.querySelectorAll('button')];
  const actions = ['minimize', 'maximize', 'close'];
  buttons.forEach((b, i) => b.addEventListener('click', () => post({ type: '__host_caption', action: actions[i] })));
  bar.addEventListener('pointerenter', () => { hovered = true; paintBar(); });
  bar.addEventListener('pointerleave', () => { hovered = false; paintBar(); });

  // The binding label counts from the moment the host started, not from this document.
  let binding = false;
  let timer = 0;
  const labelText = () => {
    const seconds = (Date.now() - FLAGS.since) / 1000;
    return seconds < 5 ? 'the beast is being bound\u2026' : 'waking the voice and the brain\u2026 ' + Math.floor(seconds) + 's';
  };
  const tick = () => {
    label.textContent = labelText();
    if (!binding) return;
    const wait = 1000 - ((Date.now() - FLAGS.since) % 1000);
    timer = setTimeout(tick, wait > 0 ? wait : 1000);
  };
  const setBinding = (on) => {
    binding = !!on;
    clearTimeout(timer);
    label.style.display = binding ? 'block' : 'none';
    if (binding) tick();
  };

  let microphone = 'off';
  let hearingMuted = false;
  let hearingActive = false;
  let fadeTimer = 0;
  const paintHearing = (text) => {
    const show = microphone === 'on';
    let words = '';
    if (hearingMuted) words = 'ear closed';
    else if (typeof text === 'string' && text) words = text;
    else if (hearingActive) words = 'listening';
    hearingText.textContent = words;
    hearing.style.opacity = show && words ? '1' : '0';
  };
  hook.microphone = (state) => {
    microphone = state;
    paintHearing();
  };
  hook.hearing = (m) => {
    if (typeof m.muted === 'boolean' || typeof m.muted === 'number') hearingMuted = !!m.muted;
    if (typeof m.active === 'boolean' || typeof m.active === 'number') hearingActive = !!m.active;
    if (typeof m.level === 'number') dot.style.transform = 'scale(' + (0.4 + Math.min(1, Math.max(0, m.level)) * 0.8) + ')';
    clearTimeout(fadeTimer);
    paintHearing(m.text);
    if (typeof m.text === 'string' && !hearingActive) fadeTimer = setTimeout(() => paintHearing(), 2800);
  };

  let hovered = false;
  let barState = { shown: false, hot: -1, pressed: -1, maximized: false };
  function paintBar() {
    bar.classList.toggle('shown', hovered || !!barState.shown);
    buttons.forEach((b, i) => b.classList.toggle('hot', barState.hot === i || barState.pressed === i));
    buttons[1].innerHTML = barState.maximized ? '&#x2750;' : '&#x25A1;';
  }

  const api = {
    binding: setBinding,
    bar(state) {
      barState = { ...barState, ...(state || {}) };
      paintBar();
    },
  };
  if (FLAGS.automation) {
    hook.state = () => ({ binding, label: label.textContent, microphone, hearingMuted, hearingActive,
      hearingText: hearingText.textContent, bar: { ...barState } });
    api.state = hook.state;
  }
  Object.defineProperty(window, '__pimletHost', { value: Object.freeze(api), writable: false, configurable: false, enumerable: false });

  // The overlay sits outside the body, so a page that replaces its body keeps it.
  const mount = () => document.documentElement.appendChild(host);
  if (document.documentElement) mount();
  else new MutationObserver((_, o) => { if (document.documentElement) { o.disconnect(); mount(); } }).observe(document, { childList: true });
  if (FLAGS.binding && placeholder) setBinding(true);
})
