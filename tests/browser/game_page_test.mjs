// A game page in headless Chromium against the test build of pimlet, whose game host is the real one
// over doubles: the brain's answers and the jar's restore reach it only on the jar conversation's tick,
// so the jar page is open beside the game page throughout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, readdirSync, readFileSync, rmSync, cpSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, '..', '..');
const binary = process.env.PIMLET_TEST_HOST;
const nodeModules = process.env.PIMLET_NODE_MODULES;
const chromiumPath = process.env.PIMLET_CHROMIUM || '/usr/bin/chromium';
const missing = !binary || !nodeModules ? 'PIMLET_TEST_HOST and PIMLET_NODE_MODULES are not set: run through ctest' : null;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

let root;
let program;
let programErr = '';
let blocker;
let browser;
let address;

before(async () => {
  if (missing) return;
  root = mkdtempSync(join(tmpdir(), 'pimlet-game-page-'));
  const run = join(root, 'run');
  mkdirSync(run, { mode: 0o700 });
  for (const entry of ['gemma/tokenizer.json', 'asr/decoder.gguf', 'smart-turn.onnx', 'pocket/models/m.onnx', 'pocket/voices/v.wav']) {
    mkdirSync(dirname(join(root, 'models', entry)), { recursive: true });
    writeFileSync(join(root, 'models', entry), '');
  }
  // The jar page and, beside it, the game page, both served by the program from one web root.
  const web = join(root, 'web');
  cpSync(join(source, 'web'), web, { recursive: true });
  mkdirSync(join(web, 'game-check'));
  copyFileSync(join(here, 'game_page.html'), join(web, 'game-check', 'index.html'));
  // A port held open here keeps the program off the real default port.
  blocker = createServer();
  await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (name.startsWith('PIMLET_')) delete env[name];
  Object.assign(env, {
    PIMLET_DATA_DIR: join(root, 'data'),
    PIMLET_MODELS: join(root, 'models'),
    PIMLET_HEADLESS: '1',
    PIMLET_WEB_ROOT: web,
    PIMLET_NATIVE_PORT: String(blocker.address().port),
    XDG_RUNTIME_DIR: run,
  });
  program = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  program.stderr.on('data', (chunk) => { programErr += chunk; });
  await until('the serving line', () => programErr.includes('Native preview: serving ') || program.exitCode !== null, 30000);
  assert.equal(program.exitCode, null, programErr);
  const urlFile = await until('the URL file', () => readdirSync(run).find((name) => name.endsWith('.url')));
  address = readFileSync(join(run, urlFile), 'utf8').trim();
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/face\/#token=./);

  const { chromium } = createRequire(join(nodeModules, 'index.js'))('playwright-core');
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  });
});

after(async () => {
  await browser?.close();
  if (program && program.exitCode === null) {
    const ended = new Promise((resolve) => program.once('exit', resolve));
    program.kill('SIGTERM');
    await ended;
  }
  blocker?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

async function gameState() {
  const reply = await fetch(new URL('/api/game', address));
  assert.equal(reply.status, 200);
  return reply.json();
}

test('a game page admitted beside the jar leaves by beacon', { skip: missing ?? false }, async () => {
  const jar = await browser.newPage();
  const jarIn = [];
  let jarClosed = false;
  jar.on('websocket', (socket) => {
    socket.on('close', () => { jarClosed = true; });
    socket.on('framereceived', ({ payload }) => {
      if (typeof payload === 'string') jarIn.push(JSON.parse(payload));
    });
  });
  let game;
  try {
    await jar.goto(address);
    await until('the jar hello', () => jarIn.some((m) => m.type === 'hello'));
    assert.deepEqual(await gameState(), {
      protocol: 'pimlet-game/1', state: 'dormant', game: null, audioOwner: 'app', appConnected: true,
    });

    game = await browser.newPage();
    await game.goto(new URL('/game-check/', address).href);
    const sessionId = await until('game_ready', () => game.evaluate(() => window.__game.sessionId));
    assert.match(sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const ready = (await game.evaluate(() => window.__game.messages)).find((m) => m.type === 'game_ready');
    assert.equal(ready.appConnected, true);
    assert.equal((await gameState()).state, 'connected');
    await until('the jar copy of game_ready', () => jarIn.some((m) => m.type === 'game_ready' && m.gameSession === sessionId));

    assert.equal(await game.evaluate(() => window.__socketOpen()), true);
    assert.equal(await game.evaluate(() => window.__leave()), true, 'the beacon was queued');
    await until('the return line', () => programErr.includes('Game host: returning: page exit\n'));
    const dormant = await until('dormant', async () => {
      const state = await gameState();
      return state.state === 'dormant' ? state : null;
    });
    assert.equal(dormant.game, null);
    const log = programErr.split('\n').filter((line) => line.startsWith('Game host: '));
    const returning = log.indexOf('Game host: returning: page exit');
    assert.ok(returning >= 0 && returning < log.indexOf('Game host: dormant'), log.join('\n'));

    // The host closed the game socket; the jar page heard the session end and kept its own.
    await until('the game socket closed', () => game.evaluate(() => window.__game.closed !== null));
    await until('the end of the session on the jar page',
      () => jarIn.some((m) => m.type === 'game_session' && m.active === false && m.sessionId === sessionId));
    assert.equal(jarClosed, false);
  } finally {
    await game?.close();
    await jar.close();
  }
});
