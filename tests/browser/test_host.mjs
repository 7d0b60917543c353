// The test build of pimlet started headless for the browser tests (private data, empty model files, a
// held port), its page address read from the URL file its serving line names, and headless Chromium
// to open it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const source = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary = process.env.PIMLET_TEST_HOST;
const nodeModules = process.env.PIMLET_NODE_MODULES;
const chromiumPath = process.env.PIMLET_CHROMIUM || '/usr/bin/chromium';
export const missing = !binary || !nodeModules ? 'PIMLET_TEST_HOST and PIMLET_NODE_MODULES are not set: run through ctest' : null;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The ".url" file the serving line names, or null.
export function namedURLFile(err) {
  return /Native preview: serving http:\/\/\S+ \(the address with its voice token is in (.+\.url)\)\n/.exec(err)?.[1] ?? null;
}

// Starts the program in a fresh temporary folder; `webRoot(root)` may lay out its own web root there.
// `program` and `models` put another program (such as the real one) on a real model set in place of
// the test build and its empty model files.
// The result's `err()` is the program's standard error so far; `env` is the program's environment;
// `stop()` ends it and removes the folder.
export async function startTestHost(prefix, webRoot = () => join(source, 'web'), { program = binary, models = null } = {}) {
  const host = { root: mkdtempSync(join(tmpdir(), prefix)), program: null, address: '', blocker: null };
  let err = '';
  host.err = () => err;
  host.stop = async () => {
    const { program } = host;
    if (program && program.exitCode === null) {
      const ended = new Promise((resolve) => program.once('exit', resolve));
      program.kill('SIGTERM');
      await ended;
    }
    host.blocker?.close();
    rmSync(host.root, { recursive: true, force: true });
  };
  const run = join(host.root, 'run');
  mkdirSync(run, { mode: 0o700 });
  for (const entry of models ? [] : ['gemma/tokenizer.json', 'asr/decoder.gguf', 'smart-turn.onnx', 'pocket/models/m.onnx', 'pocket/voices/v.wav',
    'a1.dat', 'a2.dat', 'spec.json']) {
    mkdirSync(dirname(join(host.root, 'models', entry)), { recursive: true });
    writeFileSync(join(host.root, 'models', entry), '');
  }
  // A port held open here keeps the program off the real default port.
  host.blocker = createServer();
  await new Promise((resolve) => host.blocker.listen(0, '127.0.0.1', resolve));
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (name.startsWith('PIMLET_')) delete env[name];
  Object.assign(env, {
    PIMLET_DATA_DIR: join(host.root, 'data'),
    PIMLET_MODELS: models ?? join(host.root, 'models'),
    PIMLET_HEADLESS: '1',
    PIMLET_WEB_ROOT: webRoot(host.root),
    PIMLET_NATIVE_PORT: String(host.blocker.address().port),
    XDG_RUNTIME_DIR: run,
  });
  host.env = env;
  host.program = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  host.program.stderr.on('data', (chunk) => { err += chunk; });
  await until('the serving line', () => err.includes('Native preview: serving ') || host.program.exitCode !== null, 60000);
  assert.equal(host.program.exitCode, null, err);
  host.urlFile = await until('the serving line to end', () => namedURLFile(err));
  assert.equal(dirname(host.urlFile), run, err);
  host.address = readFileSync(host.urlFile, 'utf8').trim();
  assert.match(host.address, /^http:\/\/127\.0\.0\.1:\d+\/face\/#token=./);
  return host;
}

export function launchChromium(args) {
  const { chromium } = createRequire(join(nodeModules, 'index.js'))('playwright-core');
  return chromium.launch({ executablePath: chromiumPath, args });
}
