// The host scripts (bridge, overlay, automation) in headless Chromium, with a stub of the native
// message handler that records what the bridge forwards. The page comes from a small server here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const source = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const nodeModules = process.env.PIMLET_NODE_MODULES;
const chromiumPath = process.env.PIMLET_CHROMIUM || '/usr/bin/chromium';
const skip = nodeModules ? false : 'PIMLET_NODE_MODULES is not set: run through ctest';

const script = (name) => readFileSync(join(source, 'app', 'scripts', name), 'utf8');
// As the host wraps them: the script, a newline, and the call with origin, voice URL and flags.
const wrap = (text, origin, voice, flags) =>
  `${text}\n(${JSON.stringify(flags.binding ? '' : origin)},${JSON.stringify(flags.binding ? '' : voice)},${JSON.stringify(flags)});`;
// Stands in for WebKit's handler under its private name, shaped as WebKit puts it: window.webkit
// fixed in place, its messageHandlers a getter on the prototype. The page never reaches it directly.
const stub = `(() => {
  const handlers = { pimletNativeBridge: { postMessage(m) {
    (window.__native || (window.__native = [])).push(JSON.parse(JSON.stringify(m))); } } };
  class WebKitNamespace {}
  Object.defineProperty(WebKitNamespace.prototype, 'messageHandlers', { get() { return handlers; }, enumerable: true, configurable: true });
  Object.defineProperty(window, 'webkit', { value: new WebKitNamespace(), writable: false, enumerable: true, configurable: false });
})();`;

let server;
let origin;
let browser;

before(async () => {
  if (skip) return;
  server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><html><body style="margin:0;height:100vh"><p>jar</p></body></html>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  const { chromium } = createRequire(join(nodeModules, 'index.js'))('playwright-core');
  browser = await chromium.launch({ executablePath: chromiumPath });
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function openPage(flags) {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  await page.addInitScript(stub);
  for (const name of ['bridge.js', 'overlay.js', 'automation.js']) {
    await page.addInitScript(wrap(script(name), origin, 'ws://voice', flags));
  }
  await page.goto(`${origin}/face/`);
  return page;
}

test('the bridge forwards what the host needs, once', { skip }, async () => {
  const page = await openPage({ automation: true, binding: false, since: Date.now() });
  const posted = await page.evaluate(() => {
    const post = (m) => window.webkit.messageHandlers.pimlet.postMessage(m);
    post({ type: 'speaking', level: 0.3 });
    post({ type: 'hearing', level: 0.4 });
    post({ type: 'hearing', active: true });
    post({ type: 'hearing', text: 'hello' });
    post({ type: 'microphone', state: 'on' });
    post({ type: 'client_ready' });
    return window.__native.splice(0);
  });
  assert.deepEqual(posted.map((m) => m.type), ['hearing', 'hearing', 'microphone', 'client_ready']);
  assert.equal(posted[0].active, true);
  assert.equal(await page.evaluate(() => window.__nativeVoiceURL), 'ws://voice');

  // The pointer is reported on change only: over near the top, then lower down, then gone.
  await page.mouse.move(100, 10);
  await page.mouse.move(120, 20);
  await page.mouse.move(120, 300);
  await page.mouse.move(130, 310);
  const pointer = await page.evaluate(() => window.__native.filter((m) => m.type === '__host_pointer'));
  assert.deepEqual(pointer, [
    { type: '__host_pointer', over: true, top: true },
    { type: '__host_pointer', over: true, top: false },
  ]);
  const shim = await page.evaluate(() => window.__pimletAutomation.shim);
  assert.equal(shim.speaking, 1);
  assert.equal(shim.levelOnly, 1);
  assert.equal(shim.pointer, 2);

  // The page cannot swap the bridge out or reach the native handler.
  const locked = await page.evaluate(() => {
    const before = window.webkit;
    try { window.webkit = {}; } catch (e) { /* strict pages throw */ }
    try { delete window.webkit; } catch (e) { /* likewise */ }
    try { window.webkit.messageHandlers = {}; } catch (e) { /* likewise */ }
    const d = Object.getOwnPropertyDescriptor(window, 'webkit');
    const proto = Object.getPrototypeOf(window.webkit);
    return {
      same: window.webkit === before,
      frozen: Object.isFrozen(window.webkit) && Object.isFrozen(window.webkit.messageHandlers.pimlet),
      configurable: d.configurable, writable: d.writable,
      hidden: window.webkit.messageHandlers.pimletNativeBridge === undefined,
      // the prototype's getter would hand out the unfiltered handlers
      getterGone: Object.getOwnPropertyDescriptor(proto, 'messageHandlers') === undefined,
    };
  });
  assert.deepEqual(locked, { same: true, frozen: true, configurable: false, writable: false, hidden: true, getterGone: true });
  await page.close();
});

test('the automation script settles its requests by reply', { skip }, async () => {
  const page = await openPage({ automation: true, binding: false, since: Date.now() });
  const outcome = await page.evaluate(async () => {
    const first = window.__pimletAutomation.request('state', { extra: 1 });
    const second = window.__pimletAutomation.request('menu', { command: 3 });
    const sent = window.__native.filter((m) => m.type === '__automation');
    window.__pimletAutomation._reply(1, { ok: true });
    window.__pimletAutomation._reply(2, { error: 'no such command' });
    return { sent, first: await first, second: await second.catch((e) => e.message) };
  });
  assert.deepEqual(outcome.sent, [
    { extra: 1, type: '__automation', id: 1, action: 'state' },
    { command: 3, type: '__automation', id: 2, action: 'menu' },
  ]);
  assert.deepEqual(outcome.first, { ok: true });
  assert.equal(outcome.second, 'no such command');
  await page.close();
});

test('nothing runs in a document of another origin', { skip }, async () => {
  const page = await browser.newPage();
  await page.addInitScript(stub);
  for (const name of ['bridge.js', 'overlay.js', 'automation.js']) {
    await page.addInitScript(wrap(script(name), 'http://127.0.0.1:1', 'ws://voice', { automation: true, binding: false, since: 0 }));
  }
  await page.goto(`${origin}/face/`);
  const names = await page.evaluate(() => [typeof window.__pimletHost, typeof window.__pimletAutomation, typeof window.__nativeVoiceURL,
    typeof window.webkit.messageHandlers.pimletNativeBridge]);
  assert.deepEqual(names, ['undefined', 'undefined', 'undefined', 'object']);
  await page.close();
});

test('the binding label counts from when the host started', { skip }, async () => {
  for (const [ago, label] of [[0, 'the beast is being bound\u2026'], [7000, 'waking the voice and the brain\u2026 7s']]) {
    const page = await browser.newPage();
    await page.goto('about:blank');
    const flags = { automation: true, binding: true, since: 0 };
    const state = await page.evaluate(([text, wrapFlags, back]) => {
      wrapFlags.since = Date.now() - back;
      // eslint-disable-next-line no-eval
      (0, eval)(`${text}\n("","",${JSON.stringify(wrapFlags)});`);
      return window.__pimletHost.state();
    }, [script('overlay.js'), flags, ago]);
    assert.equal(state.binding, true);
    assert.equal(state.label, label);
    const overlay = await page.evaluate(() => {
      const el = document.documentElement.querySelector(':scope > pimlet-host-overlay');
      window.__pimletHost.binding(false);
      return { outsideBody: !!el && el.parentElement === document.documentElement, binding: window.__pimletHost.state().binding };
    });
    assert.deepEqual(overlay, { outsideBody: true, binding: false });
    await page.close();
  }
});
