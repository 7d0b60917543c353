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
