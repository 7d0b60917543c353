// The headless jar as a newcomer meets it: the real pimlet as the build leaves it, on the set-up's small
// model set (random weights), its address found through the ".url" file the log names, and the page in
// headless Chromium: a reload talks again, a line that cannot go stays in the box and the status says
// why, and a reply that fails says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { until, startTestHost, launchChromium } from './test_host.mjs';

const program = process.env.PIMLET_PROGRAM;
const smallSet = process.env.PIMLET_TEST_MODELS ? join(process.env.PIMLET_TEST_MODELS, 'small-set') : '';
const missing = !program || !process.env.PIMLET_NODE_MODULES ? 'PIMLET_PROGRAM and PIMLET_NODE_MODULES are not set: run through ctest'
  : !existsSync(smallSet) ? `no small model set at ${smallSet}: run scripts/setup` : null;
// Generous: random-weight models on a loaded machine; the bounds the page itself must keep are 5 s.
const LONG = 60000;
const BOUND = 5000;

let host;
let browser;
let token;

before(async () => {
  if (missing) return;
  host = await startTestHost('pimlet-address-', undefined, { program, models: smallSet });
  token = new URL(host.address).hash.slice('#token='.length);
  browser = await launchChromium([]);
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

const status = (page) => page.textContent('#status');
const lines = (page) => page.$$eval('#transcript p', (ps) => ps.map((p) => [p.className, p.textContent]));

async function type(page, text) {
  await page.evaluate(() => window.__setTextInput(true));
  await page.fill('#text', text);
  await page.press('#text', 'Enter');
}

async function openPage(address = host.address, init = null) {
  const page = await browser.newPage();
  if (init) await page.addInitScript(init);
  // Every address the tab shows, from the first load on.
  const shown = [];
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) shown.push(frame.url()); });
  await page.goto(address);
  return { page, shown };
}

test('the log and a second launch name the address file, never the token', { skip: missing ?? false }, () => {
  assert.ok(token.length > 0);
  assert.ok(!host.err().includes(token), 'the token reached the log');
  const second = spawnSync(program, [], { env: host.env, encoding: 'utf8', timeout: 30000 });
  assert.equal(second.status, 0, second.stderr);
  assert.match(second.stderr, /showing its jar/);
  assert.ok(second.stderr.includes(`the address with its voice token is in ${host.urlFile}`), second.stderr);
  assert.ok(!second.stderr.includes(token));
  assert.equal(readFileSync(host.urlFile, 'utf8').trim(), host.address);
});

test('the jar page: reload, typed reply, a second tab, a failed reply, no address, a failed microphone', { skip: missing ?? false, timeout: 240000 }, async (t) => {
  const { page, shown } = await openPage();
  try {
    await until('listening', async () => (await status(page)) === 'listening', LONG);
    assert.ok(!page.url().includes('token'), page.url());
    let from = Date.now();
    await page.reload();
    await until('listening after the reload', async () => (await status(page)) === 'listening', BOUND);
    t.diagnostic(`listening ${Date.now() - from} ms after the reload`);
    assert.ok(!page.url().includes('token'), page.url());

    await type(page, 'hello there');
    await until('the typed reply', async () => {
      const got = await lines(page);
      return got.length >= 2 && got[0][0] === 'you' && got[0][1] === 'hello there' && got[1][0] === 'him' && got[1][1] !== '…';
    }, LONG);
    assert.equal(await page.inputValue('#text'), '');

    // A second tab is refused the voice socket while this one holds it.
    const second = await openPage();
    try {
      await until('the second tab names the cause', async () => (await status(second.page)).includes('another tab holds the jar'), 15000);
      await type(second.page, 'from the second tab');
      assert.deepEqual(await lines(second.page), []);
      assert.equal(await second.page.inputValue('#text'), 'from the second tab');
      assert.equal(await status(second.page), 'not sent: another tab holds the jar');
    } finally {
      await second.page.close();
    }

    // One 60,000-character word: more than the brain's context holds. The failure shows, and wraps.
    const before = (await lines(page)).length;
    from = Date.now();
    await type(page, 'w'.repeat(60000));
    await until('the failure line', async () => (await lines(page)).slice(before).some(([who]) => who.includes('failed')), BOUND);
    t.diagnostic(`the failure showed ${Date.now() - from} ms after the line; ${JSON.stringify((await lines(page)).slice(before).map(([who, text]) => [who, text.slice(0, 80)]))}`);
    assert.notEqual(await status(page), 'listening');
    const overflow = await page.$eval('#jar', (jar) => jar.scrollWidth - jar.clientWidth);
    assert.ok(overflow <= 0, `the long word runs ${overflow} px off the page`);
  } finally {
    await page.close();
  }
  // Only the address it was opened with carried the token.
  assert.ok(shown.length >= 2);
  for (const url of shown.slice(1)) assert.ok(!url.includes('token'), `the address bar showed ${url}`);

  // Opened without the token (and no tab memory of it), the page says it has no voice address.
  const bare = await openPage(host.address.slice(0, host.address.indexOf('#')));
  try {
    await until('no voice address', async () => (await status(bare.page)).startsWith('no voice address'), BOUND);
    await type(bare.page, 'anyone there');
    assert.deepEqual(await lines(bare.page), []);
    assert.equal(await bare.page.inputValue('#text'), 'anyone there');
    assert.match(await status(bare.page), /^not sent: no voice address/);
  } finally {
    await bare.page.close();
  }

  // A microphone that fails leaves its button not pressed.
  const deaf = await openPage(host.address, () => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new Error('no device'));
  });
  try {
    await until('listening', async () => (await status(deaf.page)) === 'listening', LONG);
    await deaf.page.click('#mic-toggle');
    await until('the microphone failure', async () => (await status(deaf.page)).startsWith('microphone unavailable'), BOUND);
    assert.equal(await deaf.page.getAttribute('#mic-toggle', 'aria-pressed'), 'false');
  } finally {
    await deaf.page.close();
  }
});

test('with the program stopped a typed line stays in the box', { skip: missing ?? false, timeout: 120000 }, async () => {
  const { page } = await openPage();
  try {
    await until('listening', async () => (await status(page)) === 'listening', LONG);
    const program = host.program;
    const ended = new Promise((resolve) => program.once('exit', resolve));
    program.kill('SIGTERM');
    await ended;
    await until('the page sees the program gone', async () => (await status(page)) === 'Pimlet is not running', BOUND);
    await type(page, 'are you there');
    assert.deepEqual(await lines(page), []);
    assert.equal(await page.inputValue('#text'), 'are you there');
    assert.equal(await status(page), 'not sent: Pimlet is not running');
  } finally {
    await page.close();
  }
});
