// Speech audio from the voice socket: binary frames and "tts_audio" messages, 16-bit 24 kHz mono.
export const FLAG_APPEND = 1;
export const FLAG_REPLACE = 2;
const HEADER_BYTES = 16;

// A binary frame: kind 1, flags, two zero bytes, serial, segment, sample rate, then s16le samples.
export function parseFrame(buffer) {
  const bytes = buffer instanceof ArrayBuffer ? new Uint8Array(buffer) : new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  if (bytes.length < HEADER_BYTES) throw new RangeError('audio frame shorter than its header');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getUint8(0) !== 1) throw new RangeError(`unknown audio frame kind ${view.getUint8(0)}`);
  const flags = view.getUint8(1);
  const sampleBytes = bytes.length - HEADER_BYTES;
  if (sampleBytes % 2 !== 0) throw new RangeError('audio frame with an odd sample byte count');
  return {
    append: (flags & FLAG_APPEND) !== 0,
    replace: (flags & FLAG_REPLACE) !== 0,
    serial: view.getUint32(4, true),
    segment: view.getUint32(8, true),
    sampleRate: view.getUint32(12, true),
    samples: readSamples(view, HEADER_BYTES, sampleBytes / 2),
  };
}

// The JSON form of the same audio; the samples are base64.
export function parseTtsAudio(message) {
  if (message.encoding !== undefined && message.encoding !== 'pcm_s16le') {
    throw new RangeError(`unknown audio encoding ${message.encoding}`);
  }
  const text = typeof message.audio === 'string' ? message.audio : '';
  const binary = atob(text);
  if (binary.length % 2 !== 0) throw new RangeError('audio message with an odd sample byte count');
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return {
    append: message.append === true,
    replace: message.replacePlayback === true,
    requestId: message.requestId,
    segment: Number(message.segment) || 0,
    sampleRate: Number(message.sampleRate) || 24000,
    samples: readSamples(new DataView(bytes.buffer), 0, bytes.length / 2),
  };
}

function readSamples(view, offset, count) {
  const samples = new Float32Array(count);
  for (let i = 0; i < count; i += 1) samples[i] = view.getInt16(offset + i * 2, true) / 32768;
  return samples;
}
