// The spoken road end to end: the jar page in headless Chromium speaks a sentence (espeak-ng, made at
// set-up) through its fake microphone into the real pimlet on generated models, and the reply comes
// back as speech the page plays. Each stage is checked to have run and handed on, in order; the words
// are the random-weight models' noise, except the transcript, which the ear's stand-in scripts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
  missing, models, makeBundle, start, removeBundle, browserWith, openJar, until, speechTimes,
} from './road.mjs';

const SENTENCE = readFileSync(join(models ?? '', 'speech-en-1.txt'), { encoding: 'utf8', flag: 'r' }).trim();
// Generous: a loaded two-core machine runs the browser, the program and its models side by side.
const LONG = 45000;

let root;
let host;
let browser;
let wav;

before(async () => {
  if (missing) return;
  root = makeBundle();
  // The sentence, then 3 s of silence: the fake microphone repeats the file, so the next sentence
  // comes while the reply still plays.
  wav = join(root, 'sentence.wav');
  execFileSync('sox', ['-D', join(models, 'speech-en-1.wav'), wav, 'pad', '0.3', '3']);
  host = await start(root, SENTENCE);
  browser = await browserWith(wav);
});

after(async () => {
  await browser?.close();
  if (host) await host.stop();
  if (root) removeBundle(root);
});

const binaries = (frames, dir) => frames.filter((f) => f.dir === dir && typeof f.payload !== 'string');
const loud = (packet) => {
  let peak = 0;
  for (let i = 16; i + 1 < packet.length; i += 2) peak = Math.max(peak, Math.abs(packet.readInt16LE(i)));
  return peak;
};
// A speech frame from the host: kind 1, serial, sample rate, 16-bit samples.
const audioFrame = (payload) => ({
  kind: payload.readUInt8(0),
  serial: payload.readUInt32LE(4),
  rate: payload.readUInt32LE(12),
  peak: loud(payload),
  samples: (payload.length - 16) / 2,
});

function indexOf(frames, dir, match) {
  return frames.findIndex((f) => f.dir === dir && typeof f.payload === 'string' && match(JSON.parse(f.payload)));
}

test('a spoken sentence in, a spoken reply out', { skip: missing ?? false, timeout: 100000 }, async (t) => {
  const { page, frames, texts } = await openJar(browser, host.address);
  try {
    // 1. The voice socket opened with the token of the address (the hello proves it was accepted).
    const token = new URL(host.address).hash.slice('#token='.length);
    assert.ok(token.length > 0);
    assert.equal(texts('in').filter((m) => m.type === 'hello').length, 1);
    // Without it the socket does not open.
    const refused = await page.evaluate((url) => new Promise((resolve) => {
      const socket = new WebSocket(url);
      socket.onopen = () => resolve('opened');
      socket.onerror = () => resolve('refused');
    }), `ws://${new URL(host.address).host}/ws/pimlet?token=${'0'.repeat(token.length)}`);
    assert.equal(refused, 'refused');

    await page.evaluate(() => window.__client.setMicrophoneEnabled(true));
    const heard = await until('a committed voice turn', () => texts('in').find((m) => m.type === 'user_message' && m.source === 'voice'), LONG);
    // No further sentence: the reply plays out and the turn closes.
    await page.evaluate(() => window.__client.setMicrophoneEnabled(false));
    const turn = heard.turnId;
    const reply = await until('the reply to it', () => texts('in').find((m) => m.type === 'assistant_start' && m.source === 'voice'), LONG);
    const id = reply.requestId;
    await until('the reply complete', () => texts('in').some((m) => m.type === 'assistant_complete' && m.requestId === id), LONG);
    await until('the playback finished', () => texts('out').some((m) => m.type === 'playback_finished' && m.requestId === id), LONG);

    // 2. Audio packets flowed from the microphone, numbered in order, and carried the sentence.
    const packets = binaries(frames, 'out');
    assert.ok(packets.length >= 25, `${packets.length} packets`);
    packets.forEach((p, i) => assert.equal(p.payload.readUInt32LE(0), i));
    assert.ok(packets.some((p) => loud(p.payload) > 3000), 'the packets hold the spoken sentence');

    // 3 to 8, in this order on the socket.
    const at = {
      open: indexOf(frames, 'in', (m) => m.type === 'turn_open' && m.turnId === turn),
      endpoint: indexOf(frames, 'in', (m) => m.type === 'turn_close_pending' && m.turnId === turn),
      transcript: indexOf(frames, 'in', (m) => m.type === 'final' && m.turnId === turn),
      committed: indexOf(frames, 'in', (m) => m.type === 'turn_close' && m.turnId === turn),
      message: indexOf(frames, 'in', (m) => m.type === 'user_message' && m.turnId === turn),
      start: indexOf(frames, 'in', (m) => m.type === 'assistant_start' && m.requestId === id),
      delta: indexOf(frames, 'in', (m) => m.type === 'assistant_delta' && m.requestId === id),
      done: indexOf(frames, 'in', (m) => m.type === 'assistant_done' && m.requestId === id),
      audio: frames.findIndex((f) => f.dir === 'in' && typeof f.payload !== 'string' && audioFrame(f.payload).serial === reply.audioSerial),
      playing: indexOf(frames, 'out', (m) => m.type === 'playback_state' && m.playing === true && m.requestId === id),
      complete: indexOf(frames, 'in', (m) => m.type === 'assistant_complete' && m.requestId === id),
      finished: indexOf(frames, 'out', (m) => m.type === 'playback_finished' && m.requestId === id),
    };
    t.diagnostic(JSON.stringify(at));
    for (const [name, index] of Object.entries(at)) assert.ok(index >= 0, `no ${name} event`);
    const order = ['open', 'endpoint', 'transcript', 'message', 'start', 'delta', 'audio', 'playing', 'complete', 'finished'];
    for (let i = 1; i < order.length; i += 1) {
      assert.ok(at[order[i - 1]] < at[order[i]], `${order[i - 1]} (${at[order[i - 1]]}) before ${order[i]} (${at[order[i]]})`);
    }
    assert.ok(at.endpoint < at.committed && at.committed < at.start);
    // Speech started after the first packets and ended (the endpoint) after the last loud packet of the sentence.
    const lastLoud = frames.findLastIndex((f, i) => i < at.endpoint && f.dir === 'out' && typeof f.payload !== 'string' && loud(f.payload) > 3000);
    const firstPacket = frames.findIndex((f) => f.dir === 'out' && typeof f.payload !== 'string');
    assert.ok(firstPacket < at.open && at.open < lastLoud && lastLoud < at.endpoint);

    // The transcript reached the page and its line; the reply streamed into the page's line.
    const message = JSON.parse(frames[at.message].payload);
    assert.equal(message.text, SENTENCE);
    const done = JSON.parse(frames[at.done].payload);
    assert.ok(done.text.length > 0);
    const lines = await page.$$eval('#transcript p', (ps) => ps.map((p) => [p.className, p.textContent]));
    assert.deepEqual(lines, [['you', SENTENCE], ['him', done.text]]);

    // Non-silent speech at 24 kHz for this reply, played by the page whole.
    const speech = binaries(frames, 'in').map((f) => audioFrame(f.payload)).filter((a) => a.serial === reply.audioSerial);
    const samples = speech.reduce((sum, a) => sum + a.samples, 0);
    assert.ok(speech.every((a) => a.kind === 1 && a.rate === 24000));
    assert.ok(Math.max(...speech.map((a) => a.peak)) > 1000, 'the speech is not silent');
    const stats = await page.evaluate(() => window.__client.stats());
    assert.equal(stats.playedSamples, samples);
    assert.equal(stats.playing, false);
    t.diagnostic(`${speech.length} speech frames, ${samples} samples; reply "${done.text.slice(0, 40)}…"`);
  } finally {
    await page.close();
  }
});

test('a second sentence during the reply stops it', { skip: missing ?? false, timeout: 100000 }, async () => {
  const { page, frames, texts } = await openJar(browser, host.address);
  try {
    await page.evaluate(() => window.__client.setMicrophoneEnabled(true));
    // The file repeats: some sentence comes while the page plays the reply to the one before it.
    const { barge, abort } = await until('a sentence over the playing reply', () => {
      const ins = texts('in');
      for (const abort of ins.filter((m) => m.type === 'assistant_abort' && m.reason === 'barge_in')) {
        const barge = ins.filter((m) => m.type === 'barge_in' && m.at <= abort.at).at(-1);
        const playing = barge && texts('out').some((m) => m.type === 'playback_state' && m.playing && m.requestId === abort.requestId && m.at < barge.at);
        if (playing) return { barge, abort };
      }
      return null;
    }, LONG);
    await page.evaluate(() => window.__client.setMicrophoneEnabled(false));
    const id = abort.requestId;
    const started = texts('in').find((m) => m.type === 'assistant_start' && m.requestId === id);
    assert.ok(started, 'the stopped reply had started');
    // The host stops it at once, and the page stops playing it. The mic going off ends the new
    // sentence at once, so its own reply may already be playing.
    assert.ok(abort.at - barge.at < 1000, `the abort came ${(abort.at - barge.at).toFixed(0)} ms after the barge-in`);
    await until('playback_stop', () => texts('in').some((m) => m.type === 'playback_stop' && m.reason === 'barge_in' && m.at >= abort.at), 3000);
    await until('the stopped reply quiet', async () => {
      const last = texts('out').filter((m) => m.type === 'playback_state' && m.requestId === id).at(-1);
      const stats = await page.evaluate(() => window.__client.stats());
      return last && !last.playing && !(stats.playing && stats.requestId === id);
    }, 3000);
    // None of its speech came after the abort.
    const aborted = indexOf(frames, 'in', (m) => m.type === 'assistant_abort' && m.requestId === id);
    const late = binaries(frames.slice(aborted), 'in').filter((f) => audioFrame(f.payload).serial === started.audioSerial);
    assert.equal(late.length, 0, 'speech of the stopped reply after its abort');
    // What the page had played of it, and no reply marked complete: the brain keeps only the heard part.
    assert.ok(!texts('in').some((m) => m.type === 'assistant_complete' && m.requestId === id));
    assert.ok(frames.some((f) => f.dir === 'in' && typeof f.payload !== 'string' && audioFrame(f.payload).serial === started.audioSerial));
  } finally {
    await page.close();
  }
});

// The data folder's state files, each parsed: a file that vanished or no longer parses was lost.
function stateFiles() {
  const data = join(root, 'data');
  const files = {};
  for (const name of readdirSync(data)) {
    if (!name.endsWith('.json') || !statSync(join(data, name)).isFile()) continue;
    files[name] = JSON.parse(readFileSync(join(data, name), 'utf8'));
  }
  return files;
}

test('malformed packets and a page closed mid-reply leave the next page served', { skip: missing ?? false, timeout: 100000 }, async () => {
  const before = stateFiles();
  assert.ok(Object.keys(before).length > 0, 'the first turns wrote state');

  // A page sends its voice socket what no page should.
  const bad = await openJar(browser, host.address, () => {
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.__voiceSocket = this;
      }
    };
  });
  const outcome = await bad.page.evaluate(async () => {
    const socket = window.__voiceSocket;
    const packet = (bytes) => socket.send(new Uint8Array(bytes));
    socket.send(JSON.stringify({ type: 'start_audio' }));
    packet([1, 2, 3]); // shorter than a header
    const header = new DataView(new ArrayBuffer(16));
    header.setUint32(12, 320, true); // says 320 samples, carries none
    packet(new Uint8Array(header.buffer));
    const huge = new DataView(new ArrayBuffer(656));
    huge.setUint32(0, 0xffffffff, true);
    huge.setUint32(12, 0xffffffff, true); // a count far past the packet
    packet(new Uint8Array(huge.buffer));
    packet(new Uint8Array(70000)); // far more than a packet
    for (const text of ['{', 'null', '[]', '{"type":7}', `{"type":"start_audio","extra":${'['.repeat(5000)}}`, '\u0000']) socket.send(text);
    socket.send(JSON.stringify({ type: 'stop_audio' }));
    if (socket.readyState !== WebSocket.OPEN) return socket.readyState;
    return new Promise((resolve) => {
      socket.addEventListener('close', () => resolve(WebSocket.CLOSED));
      setTimeout(() => resolve(socket.readyState), 1000);
    });
  });
  assert.equal(typeof outcome, 'number');
  await bad.page.close();
  assert.equal(host.program.exitCode, null, host.err().slice(-2000));

  // A page closes while its reply streams.
  const leaving = await openJar(browser, host.address);
  await leaving.page.evaluate(() => window.__client.setMicrophoneEnabled(true));
  await until('reply audio', () => binaries(leaving.frames, 'in').length > 0, LONG);
  await leaving.page.close();

  // The next page is served: its sentence is heard and answered with speech.
  const next = await openJar(browser, host.address);
  try {
    await next.page.evaluate(() => window.__client.setMicrophoneEnabled(true));
    const heard = await until('the next page heard', () => next.texts('in').find((m) => m.type === 'user_message' && m.source === 'voice'), LONG);
    assert.equal(heard.text, SENTENCE);
    await until('the next page answered with speech', () => binaries(next.frames, 'in').length > 0, LONG);
    await next.page.evaluate(() => window.__client.setMicrophoneEnabled(false));
  } finally {
    await next.page.close();
  }

  // Nothing lost from the state files once the program has ended as asked.
  const code = await host.stop();
  host = null;
  assert.equal(code, 0);
  const afterwards = stateFiles();
  for (const name of Object.keys(before)) assert.ok(name in afterwards, `${name} was lost`);
});

test('the sentence file ends its speech before its silence', { skip: missing ?? false }, () => {
  const { lengthMs, speechEndMs } = speechTimes(wav);
  assert.ok(speechEndMs > 1000 && lengthMs - speechEndMs > 2500, `${speechEndMs} of ${lengthMs} ms`);
});
