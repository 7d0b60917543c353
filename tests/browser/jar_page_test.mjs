// The jar page in headless Chromium against the test build of pimlet (host made of doubles, whose
// conversation answers every typed line with a one-chunk tone), opened from the address in its URL file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { missing, until, startTestHost, launchChromium } from './test_host.mjs';

let host;
let browser;
let address;
let wav;

before(async () => {
  if (missing) return;
  host = await startTestHost('pimlet-page-');
  address = host.address;

  wav = join(host.root, 'speech.wav');
  execFileSync('espeak-ng', ['-w', wav, 'The little dog in the jar listens to every word you say.']);
  browser = await launchChromium([
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`,
    '--autoplay-policy=no-user-gesture-required',
  ]);
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// Opens the jar and records the voice socket's traffic in order, with arrival times.
async function openJar() {
  const page = await browser.newPage();
  const frames = [];
  page.on('websocket', (socket) => {
    socket.on('framesent', ({ payload }) => frames.push({ dir: 'out', payload, at: Date.now() }));
    socket.on('framereceived', ({ payload }) => frames.push({ dir: 'in', payload, at: Date.now() }));
  });
  await page.goto(address);
  const texts = (dir) => frames.filter((f) => f.dir === dir && typeof f.payload === 'string').map((f) => JSON.parse(f.payload));
  await until('hello', () => texts('in').some((m) => m.type === 'hello'));
  return { page, frames, texts };
}

function envelope(samples) {
  const out = [];
  for (let at = 0; at + 320 <= samples.length; at += 320) {
    let sum = 0;
    for (let i = at; i < at + 320; i += 1) sum += samples[i] * samples[i];
    out.push(Math.sqrt(sum / 320));
  }
  return out;
}

function pearson(a, b) {
  const n = a.length;
  const mean = (v) => v.reduce((s, x) => s + x, 0) / n;
  const ma = mean(a);
  const mb = mean(b);
  let ab = 0;
  let aa = 0;
  let bb = 0;
  for (let i = 0; i < n; i += 1) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) ** 2;
    bb += (b[i] - mb) ** 2;
  }
  return aa > 0 && bb > 0 ? ab / Math.sqrt(aa * bb) : 0;
}

test('typed line, reply and its speech', { skip: missing ?? false }, async (t) => {
  const { page, frames, texts } = await openJar();
  try {
    assert.ok(!page.url().includes('token'), `the token left the address: ${page.url()}`);
    const opening = texts('out').slice(0, 3);
    assert.deepEqual(opening.map((m) => m.type), ['mode', 'presence', 'world']);
    assert.equal(opening[0].mode, 'jar');
    assert.equal(typeof opening[2].block, 'string');
    assert.equal(typeof opening[2].emotions.trust, 'number');

    await page.evaluate(() => window.__setTextInput(true));
    await page.fill('#text', 'hello');
    await page.press('#text', 'Enter');
    await until('the typed line', () => frames.some((f) => f.payload === '{"type":"text_message","text":"hello"}'));
    assert.ok(texts('out').some((m) => m.type === 'human_typing' && m.text === 'hello'));
    await page.waitForFunction(() => document.getElementById('transcript').textContent.includes('Woof! You said: hello'));
    const lines = await page.$$eval('#transcript p', (ps) => ps.map((p) => [p.className, p.textContent]));
    assert.deepEqual(lines, [['you', 'hello'], ['him', 'Woof! You said: hello']]);

    // The tone is one frame of 24,000 samples: played whole, then reported finished.
    await until('playback_finished', () => texts('out').some((m) => m.type === 'playback_finished'));
    const playback = texts('out').filter((m) => m.type.startsWith('playback_'));
    assert.deepEqual(playback, [
      { type: 'playback_state', playing: true, requestId: 'native:1' },
      { type: 'playback_state', playing: false, requestId: 'native:1' },
      { type: 'playback_finished', requestId: 'native:1' },
    ]);
    assert.equal((await page.evaluate(() => window.__client.stats())).playedSamples, 24000);
  } finally {
    await page.close();
  }
});

test('microphone packets follow the spoken sentence', { skip: missing ?? false }, async (t) => {
  const { page, frames } = await openJar();
  try {
    const from = frames.length;
    await page.evaluate(() => window.__client.setMicrophoneEnabled(true));
    await until('four seconds of packets', () => frames.filter((f) => f.dir === 'out' && typeof f.payload !== 'string').length >= 200, 20000);
    await page.evaluate(() => window.__client.setMicrophoneEnabled(false));
    await until('stop_audio', () => frames.some((f) => f.payload === '{"type":"stop_audio"}'));

    const sent = frames.slice(from).filter((f) => f.dir === 'out');
    assert.equal(sent[0].payload, '{"type":"start_audio"}');
    const packets = sent.filter((f) => typeof f.payload !== 'string');
    for (const packet of packets) assert.equal(packet.payload.length, 656);
    packets.forEach((packet, i) => {
      assert.equal(packet.payload.readUInt32LE(0), i);
      assert.equal(packet.payload.readBigUInt64LE(4), BigInt(i * 320));
      assert.equal(packet.payload.readUInt32LE(12), 320);
    });
    // Packets travel in bursts of the audio callbacks; the rate over the whole run is what counts.
    const seconds = (packets.at(-1).at - packets[0].at) / 1000;
    const rate = (packets.length - 1) / seconds;
    assert.ok(rate > 40 && rate < 60, `${rate.toFixed(1)} packets per second`);

    const captured = [];
    for (const packet of packets) {
      for (let i = 0; i < 320; i += 1) captured.push(packet.payload.readInt16LE(16 + i * 2) / 32768);
    }
    const raw = execFileSync('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', '-']);
    const reference = [];
    for (let i = 0; i + 1 < raw.length; i += 2) reference.push(raw.readInt16LE(i) / 32768);
    const want = envelope(reference);
    // The fake device repeats the file; skip the start-up and compare one file's length at every lag.
    const got = envelope(captured).slice(10);
    const length = Math.min(got.length, want.length);
    let best = -1;
    for (let lag = 0; lag < want.length; lag += 1) {
      const shifted = Array.from({ length }, (_, i) => want[(i + lag) % want.length]);
      best = Math.max(best, pearson(got.slice(0, length), shifted));
    }
    t.diagnostic(`${rate.toFixed(1)} packets per second, envelope correlation ${best.toFixed(3)}`);
    assert.ok(best >= 0.8, `envelope correlation ${best.toFixed(3)}`);
  } finally {
    await page.close();
  }
});
