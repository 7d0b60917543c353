// The real pimlet started headless on the set-up's generated models (laid out by pimlet_e2e_models in
// a fresh temporary folder, the "fake:" brain), and the jar page opened in headless Chromium with a
// fake microphone playing a WAV file. Shared by the end-to-end test and its benchmark.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { chmodSync, copyFileSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { source, until, launchChromium } from '../browser/test_host.mjs';

export { until, sleep } from '../browser/test_host.mjs';
const program = process.env.PIMLET_E2E_PROGRAM;
const layout = process.env.PIMLET_E2E_LAYOUT;
// The folder of the program as the build leaves it: its resources folder is used as it is.
const built = process.env.PIMLET_E2E_BUNDLE;
export const models = process.env.PIMLET_TEST_MODELS;
export const missing = !program || !layout || !built || !models || !process.env.PIMLET_NODE_MODULES
  ? 'PIMLET_E2E_PROGRAM, PIMLET_E2E_LAYOUT, PIMLET_E2E_BUNDLE, PIMLET_TEST_MODELS and PIMLET_NODE_MODULES are not set: run through ctest'
  : null;

// Lays out a bundle (the build's own resources folder) and its models under a fresh folder;
// the program is started by `start()`.
export function makeBundle(prefix = 'pimlet-e2e-') {
  const root = mkdtempSync(join(tmpdir(), prefix));
  execFileSync(layout, [root], { stdio: ['ignore', 'ignore', 'inherit'] });
  mkdirSync(join(root, 'bundle'));
  symlinkSync(join(built, 'resources'), join(root, 'bundle', 'resources'));
  copyFileSync(program, join(root, 'bundle', 'pimlet'));
  chmodSync(join(root, 'bundle', 'pimlet'), 0o755);
  mkdirSync(join(root, 'run'), { mode: 0o700 });
  mkdirSync(join(root, 'data'));
  return root;
}

// Starts the program of `root` (the ear's text scripted as `transcript`); the result's `err()` is its standard error so far, `stop()` ends it
// (SIGTERM) and resolves with its exit code.
export async function start(root, transcript) {
  const run = join(root, 'run');
  const host = { root, address: '', program: null, blocker: createServer() };
  let err = '';
  host.err = () => err;
  // A port held open here keeps the program off the real default port.
  await new Promise((resolve) => host.blocker.listen(0, '127.0.0.1', resolve));
  const env = { ...process.env };
  const earDecode = env.PIMLET_E2E_EAR_DECODE;
  for (const name of Object.keys(env)) if (name.startsWith('PIMLET_')) delete env[name];
  if (earDecode) env.PIMLET_E2E_EAR_DECODE = earDecode;
  Object.assign(env, {
    PIMLET_DATA_DIR: join(root, 'data'),
    PIMLET_MODELS: join(root, 'models'),
    PIMLET_HEADLESS: '1',
    PIMLET_WEB_ROOT: join(source, 'web'),
    PIMLET_NATIVE_PORT: String(host.blocker.address().port),
    XDG_RUNTIME_DIR: run,
    PIMLET_E2E_TRANSCRIPT: transcript,
  });
  const gemma = join(root, 'models', 'gemma');
  host.program = spawn(join(root, 'bundle', 'pimlet'),
    ['--gemma', `fake:${gemma}`, '--tokenizer', join(gemma, 'tokenizer.json')],
    { env, stdio: ['ignore', 'ignore', 'pipe'] });
  host.program.stderr.on('data', (chunk) => { err += chunk; });
  host.stop = async () => {
    const { program: child } = host;
    let code = child.exitCode;
    if (code === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once('exit', (c) => resolve(c)));
      child.kill('SIGTERM');
      code = await ended;
    }
    host.blocker.close();
    return code;
  };
  await until('the serving line', () => err.includes('Native preview: serving ') || host.program.exitCode !== null, 90000);
  assert.equal(host.program.exitCode, null, err);
  const urlFile = await until('the URL file', () => readdirSync(run).find((name) => name.endsWith('.url')));
  host.address = readFileSync(join(run, urlFile), 'utf8').trim();
  return host;
}

export function removeBundle(root) {
  rmSync(root, { recursive: true, force: true });
}

// Chromium whose microphone plays `wav` (16 kHz mono) over and over.
export function browserWith(wav) {
  return launchChromium([
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`,
    '--autoplay-policy=no-user-gesture-required',
  ]);
}

// Opens the jar; every voice-socket frame is recorded in order with its arrival time (performance
// clock of this process, milliseconds).
// `init` runs in the page before its own scripts.
export async function openJar(browser, address, init = null) {
  const page = await browser.newPage();
  if (init) await page.addInitScript(init);
  const frames = [];
  const now = () => performance.now();
  page.on('websocket', (socket) => {
    socket.on('framesent', ({ payload }) => frames.push({ dir: 'out', payload, at: now() }));
    socket.on('framereceived', ({ payload }) => frames.push({ dir: 'in', payload, at: now() }));
  });
  await page.goto(address);
  // Each message with its arrival time as "at"; the host's own time stamp, when it has one, as "hostAt".
  const texts = (dir) => frames.filter((f) => f.dir === dir && typeof f.payload === 'string').map((f) => {
    const message = JSON.parse(f.payload);
    return { ...message, hostAt: message.at, at: f.at };
  });
  await until('hello', () => texts('in').some((m) => m.type === 'hello'));
  return { page, frames, texts };
}

// A WAV made at set-up (16 kHz mono 16-bit): its length, and where its speech ends (the last 20 ms
// window above a small level), in milliseconds.
export function speechTimes(wav) {
  const bytes = readFileSync(wav);
  let at = 12;
  let data = null;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'data') { data = bytes.subarray(at + 8, at + 8 + size); break; }
    at += 8 + size + (size & 1);
  }
  assert.ok(data, `${wav} has no data chunk`);
  const samples = data.length / 2;
  let last = 0;
  for (let w = 0; w + 320 <= samples; w += 320) {
    let sum = 0;
    for (let i = w; i < w + 320; i += 1) sum += data.readInt16LE(i * 2) ** 2;
    if (Math.sqrt(sum / 320) > 300) last = w + 320;
  }
  return { lengthMs: (samples / 16000) * 1000, speechEndMs: (last / 16000) * 1000 };
}
