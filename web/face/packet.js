// The microphone packet the voice socket expects: 20 ms of 16 kHz mono audio in 656 bytes.
export const PACKET_SAMPLES = 320;
export const PACKET_BYTES = 16 + PACKET_SAMPLES * 2;

// Float sample to signed 16-bit: clipped to [-1, 1], so -1 gives -32768 and nothing wraps.
export function toInt16(value) {
  if (!(value === value)) return 0; // NaN
  const clipped = Math.max(-1, Math.min(1, value));
  return clipped < 0 ? Math.round(clipped * 32768) : Math.round(clipped * 32767);
}

// Header word: the packet number; header value: the position of the first sample.
export function buildPacket(samples, packetNumber, position) {
  if (samples.length !== PACKET_SAMPLES) {
    throw new RangeError(`a packet holds ${PACKET_SAMPLES} samples, not ${samples.length}`);
  }
  const buffer = new ArrayBuffer(PACKET_BYTES);
  const view = new DataView(buffer);
  view.setUint32(0, packetNumber >>> 0, true);
  view.setBigUint64(4, BigInt.asUintN(64, BigInt(Math.max(0, Math.floor(position)))), true);
  view.setUint32(12, PACKET_SAMPLES, true);
  for (let i = 0; i < PACKET_SAMPLES; i += 1) view.setInt16(16 + i * 2, toInt16(samples[i]), true);
  return buffer;
}
