// A game page in headless Chromium against the test build of pimlet, whose game host is the real one
// over doubles: the brain's answers and the jar's restore reach it only on the jar conversation's tick,
// so the jar page is open beside the game page throughout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, cpSync, copyFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { missing, source, until, startTestHost, launchChromium } from './test_host.mjs';

const here = dirname(fileURLToPath(import.meta.url));

let host;
let browser;
let address;

before(async () => {
  if (missing) return;
  // The jar page and, beside it, the game page, both served by the program from one web root.
  host = await startTestHost('pimlet-game-page-', (root) => {
    const web = join(root, 'web');
    cpSync(join(source, 'web'), web, { recursive: true });
    mkdirSync(join(web, 'game-check'));
    copyFileSync(join(here, 'game_page.html'), join(web, 'game-check', 'index.html'));
    return web;
  });
  address = host.address;
  browser = await launchChromium(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required']);
});

after(async () => {
  await browser?.close();
  await host?.stop();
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

    // The jar page proved the token with its voice socket: its picture requests pass the run cookie's
    // gate (this host keeps no pictures, so they end at its own answer, never at 403).
    assert.notEqual(await jar.evaluate(() => fetch('/api/images').then((reply) => reply.status)), 403);

    // A game page opened without the token has no run cookie: its socket is refused.
    const stranger = await browser.newPage();
    try {
      await stranger.goto(new URL('/game-check/', address).href);
      await until('the refused game socket', () => stranger.evaluate(() => window.__game.closed !== null));
      assert.equal(await stranger.evaluate(() => fetch('/api/images').then((reply) => reply.status)), 403);
      assert.equal((await gameState()).state, 'dormant');
    } finally {
      await stranger.close();
    }

    // Opened with the token, as the jar opens its games: the token leaves the address for a cookie.
    game = await browser.newPage();
    const token = new URL(address).hash.slice('#token='.length);
    await game.goto(new URL(`/game-check/?token=${token}`, address).href);
    assert.equal(game.url(), new URL('/game-check/', address).href);
    const sessionId = await until('game_ready', () => game.evaluate(() => window.__game.sessionId));
    assert.match(sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const ready = (await game.evaluate(() => window.__game.messages)).find((m) => m.type === 'game_ready');
    assert.equal(ready.appConnected, true);
    assert.equal((await gameState()).state, 'connected');
    await until('the jar copy of game_ready', () => jarIn.some((m) => m.type === 'game_ready' && m.gameSession === sessionId));

    assert.equal(await game.evaluate(() => window.__socketOpen()), true);
    assert.equal(await game.evaluate(() => window.__leave()), true, 'the beacon was queued');
    await until('the return line', () => host.err().includes('Game host: returning: page exit\n'));
    const dormant = await until('dormant', async () => {
      const state = await gameState();
      return state.state === 'dormant' ? state : null;
    });
    assert.equal(dormant.game, null);
    // The state can be read before the host's stderr reaches us.
    await until('the dormant line', () => host.err().includes('Game host: dormant'));
    const log = host.err().split('\n').filter((line) => line.startsWith('Game host: '));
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
