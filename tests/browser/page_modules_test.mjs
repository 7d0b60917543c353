// The jar page's pure modules: the microphone packet, the speech frame parser and the 16 kHz framer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const face = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'face');
const { buildPacket, PACKET_BYTES } = await import(join(face, 'packet.js'));
const { parseFrame, parseTtsAudio } = await import(join(face, 'frames.js'));
const { FrameCutter } = await import(join(face, 'framer.js'));

test('microphone packet', async (t) => {
  await t.test('layout: 656 bytes, packet number, first sample position, count 320', () => {
    const packet = buildPacket(new Float32Array(320), 7, 2 ** 40 + 320);
    assert.equal(packet.byteLength, PACKET_BYTES);
    assert.equal(PACKET_BYTES, 656);
    const view = new DataView(packet);
    assert.equal(view.getUint32(0, true), 7);
    assert.equal(view.getBigUint64(4, true), 2n ** 40n + 320n);
    assert.deepEqual([...new Uint8Array(packet, 12, 4)], [0x40, 0x01, 0, 0]);
  });

  await t.test('samples are clipped s16le', () => {
    const cases = [
      [0, 0x0000],
      [-1.0, 0x8000],
      [1.0, 0x7fff],
      [1.5, 0x7fff],
      [-3, 0x8000],
      [Infinity, 0x7fff],
      [-Infinity, 0x8000],
      [NaN, 0x0000],
      [0.5, 0x4000],
      [-0.5, 0xc000],
    ];
    const samples = new Float32Array(320);
    cases.forEach(([value], i) => { samples[i] = value; });
    const view = new DataView(buildPacket(samples, 0, 0));
    cases.forEach(([value, word], i) => {
      assert.equal(view.getUint16(16 + i * 2, true), word, `sample ${value}`);
    });
  });

  await t.test('a wrong sample count is refused', () => {
    for (const length of [0, 319, 321]) {
      assert.throws(() => buildPacket(new Float32Array(length), 0, 0), RangeError);
    }
  });
});

function frameBytes(flags, serial, segment, samples, extra = 0) {
  const bytes = new Uint8Array(16 + samples.length * 2 + extra);
  const view = new DataView(bytes.buffer);
  view.setUint8(0, 1);
  view.setUint8(1, flags);
  view.setUint32(4, serial, true);
  view.setUint32(8, segment, true);
  view.setUint32(12, 24000, true);
  samples.forEach((s, i) => view.setInt16(16 + i * 2, s, true));
  return bytes;
}

test('speech frame', async (t) => {
  await t.test('a replacing first chunk, then an appended one', () => {
    const first = parseFrame(frameBytes(2, 0xfffffffe, 3, [-32768, 32767, 0]).buffer);
    assert.deepEqual(
      { append: first.append, replace: first.replace, serial: first.serial, segment: first.segment, rate: first.sampleRate },
      { append: false, replace: true, serial: 0xfffffffe, segment: 3, rate: 24000 },
    );
    assert.deepEqual([...first.samples], [-1, 32767 / 32768, 0]);
    const second = parseFrame(frameBytes(1, 5, 0, [1]));
    assert.equal(second.append, true);
    assert.equal(second.replace, false);
  });

  await t.test('a malformed frame is refused', () => {
    const odd = frameBytes(1, 1, 0, [1, 2], 1);
    const wrongKind = frameBytes(1, 1, 0, [1]);
    wrongKind[0] = 2;
    for (const [name, bytes] of [['odd sample bytes', odd], ['short header', new Uint8Array(15)], ['kind', wrongKind]]) {
      assert.throws(() => parseFrame(bytes.buffer), RangeError, name);
    }
    assert.equal(parseFrame(new Uint8Array(frameBytes(0, 1, 0, []))).samples.length, 0);
  });

  await t.test('tts_audio carries the same samples as base64', () => {
    const bytes = new Uint8Array([0x00, 0x80, 0xff, 0x7f]);
    const chunk = parseTtsAudio({
      type: 'tts_audio', encoding: 'pcm_s16le', sampleRate: 24000, requestId: 'native:4', segment: 0,
      append: false, replacePlayback: true, audio: Buffer.from(bytes).toString('base64'),
    });
    assert.deepEqual([...chunk.samples], [-1, 32767 / 32768]);
    assert.equal(chunk.replace, true);
    assert.equal(chunk.append, false);
    assert.throws(() => parseTtsAudio({ audio: Buffer.from([1, 2, 3]).toString('base64') }), RangeError);
    assert.throws(() => parseTtsAudio({ encoding: 'opus', audio: '' }), RangeError);
    assert.throws(() => parseTtsAudio({ audio: '!!not base64!!' }));
    assert.equal(parseTtsAudio({}).samples.length, 0);
  });
});

test('16 kHz framer', async (t) => {
  await t.test('input rates give 320-sample frames at 16 kHz, whatever the block size', () => {
    for (const [rate, block] of [[48000, 128], [44100, 128], [16000, 100], [22050, 1], [8000, 333]]) {
      const cutter = new FrameCutter(rate);
      const seconds = 2;
      const frames = [];
      // A ramp in input time: resampled values must follow it.
      for (let start = 0; start < rate * seconds; start += block) {
        const chunk = new Float32Array(Math.min(block, rate * seconds - start));
        for (let i = 0; i < chunk.length; i += 1) chunk[i] = ((start + i) / rate) % 1;
        frames.push(...cutter.push(chunk));
      }
      assert.ok(Math.abs(frames.length - 100) <= 1, `${rate}: ${frames.length} frames`);
      for (const frame of frames) assert.equal(frame.length, 320);
      // Output sample n lies at input time n / 16000.
      const n = 16000 + 17;
      const value = frames[Math.floor(n / 320)][n % 320];
      assert.ok(Math.abs(value - ((n / 16000) % 1)) < 2 / rate + 1e-6, `${rate}: ${value}`);
    }
  });

  await t.test('bad rates are refused', () => {
    for (const rate of [0, -48000, NaN]) assert.throws(() => new FrameCutter(rate), RangeError);
  });
});

// A stand-in audio context whose sources end when the test says so.
class StubContext {
  constructor() {
    this.currentTime = 0;
    this.state = 'running';
    this.destination = {};
    this.started = [];
  }
  createGain() {
    return { gain: { value: 1 }, connect() {} };
  }
  createBuffer(channels, length, rate) {
    return { length, duration: length / rate, copyToChannel() {} };
  }
  createBufferSource() {
    const source = {
      connect() {},
      start: (at) => { source.at = at; this.started.push(source); },
      stop: () => { source.stopped = true; },
    };
    return source;
  }
}

test('speech playback', async (t) => {
  const { Player } = await import(join(face, 'player.js'));
  const setup = () => {
    const reports = [];
    const player = new Player((m) => reports.push(m));
    const context = new StubContext();
    globalThis.AudioContext = class { constructor() { return context; } };
    player.startRequest({ requestId: 'native:1', audioSerial: 1 });
    return { player, context, reports };
  };
  const chunk = (n, replace = false) => ({ replace, sampleRate: 24000, samples: new Float32Array(n) });

  await t.test('chunks play back to back; finished only after the reply completes and the audio ends', () => {
    const { player, context, reports } = setup();
    player.play(chunk(2400), player.requestFor(1));
    player.play(chunk(4800), player.requestFor(1));
    assert.deepEqual(context.started.map((s) => s.at), [0, 0.1]);
    context.started[0].onended();
    player.completeRequest('native:1');
    assert.deepEqual(reports, [{ type: 'playback_state', playing: true, requestId: 'native:1' }]);
    context.started[1].onended();
    assert.equal(player.playedSamples, 7200);
    assert.deepEqual(reports.slice(1), [
      { type: 'playback_state', playing: false, requestId: 'native:1' },
      { type: 'playback_finished', requestId: 'native:1' },
    ]);
  });

  await t.test('a replacing chunk or a stop cuts what is queued, without a finished report', () => {
    const { player, context, reports } = setup();
    player.startRequest({ requestId: 'native:2', audioSerial: 2 });
    player.play(chunk(2400), 'native:1');
    player.play(chunk(2400, true), 'native:2');
    assert.equal(context.started[0].stopped, true);
    context.started[0].onended?.();
    assert.equal(player.playedSamples, 0);
    player.stop();
    assert.equal(context.started[1].stopped, true);
    assert.deepEqual(reports.map((m) => `${m.type} ${m.playing ?? ''} ${m.requestId}`), [
      'playback_state true native:1',
      'playback_state false native:1',
      'playback_state true native:2',
      'playback_state false native:2',
    ]);
    player.completeRequest('native:2');
    assert.equal(reports.length, 4);
  });

  await t.test('muted audio still plays (silently) and counts', () => {
    const { player, context } = setup();
    player.setMuted(true);
    player.play(chunk(24000), 'native:1');
    assert.equal(player.gain.gain.value, 0);
    context.started[0].onended();
    assert.equal(player.playedSamples, 24000);
    player.setMuted(false);
    assert.equal(player.gain.gain.value, 1);
  });

  await t.test('only the 32 newest serials are remembered', () => {
    const { player } = setup();
    for (let serial = 2; serial <= 40; serial += 1) player.startRequest({ requestId: `native:${serial}`, audioSerial: serial });
    assert.equal(player.requestFor(8), undefined);
    assert.equal(player.requestFor(9), 'native:9');
    assert.equal(player.requestFor(40), 'native:40');
    player.startRequest({ requestId: 'native:x', audioSerial: 'text' });
    assert.equal(player.requestFor(41), undefined);
  });
});
