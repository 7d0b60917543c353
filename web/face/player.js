// Plays the companion's speech gap-free at 24 kHz and reports playback per request id.
export class Player {
  // report(message) sends a playback message over the voice socket.
  constructor(report) {
    this.report = report;
    this.context = null;
    this.gain = null;
    this.muted = false;
    this.requests = new Map(); // audio serial -> request id, from "assistant_start"
    this.sources = new Set();
    this.nextTime = 0;
    this.current = null; // request id being played
    this.completed = new Set(); // request ids whose reply has ended
    this.playing = false;
    this.playedSamples = 0;
  }

  ensureContext() {
    if (!this.context) {
      this.context = new AudioContext({ sampleRate: 24000 });
      this.gain = this.context.createGain();
      this.gain.gain.value = this.muted ? 0 : 1;
      this.gain.connect(this.context.destination);
    }
    if (this.context.state === 'suspended') this.context.resume().catch(() => {});
    return this.context;
  }

  setMuted(muted) {
    this.muted = Boolean(muted);
    if (this.gain) this.gain.gain.value = this.muted ? 0 : 1;
  }

  // "assistant_start": ties the reply's audio serial to its request id.
  startRequest(message) {
    if (typeof message.audioSerial === 'number') {
      this.requests.set(message.audioSerial >>> 0, message.requestId);
      // Only recent replies can still send audio.
      while (this.requests.size > 32) this.requests.delete(this.requests.keys().next().value);
    }
  }

  // "assistant_complete" or "assistant_done": the reply sends no more audio.
  completeRequest(requestId) {
    this.completed.add(requestId);
    if (this.completed.size > 64) this.completed.delete(this.completed.values().next().value);
    if (this.current === requestId && this.sources.size === 0) this.finish();
  }

  requestFor(serial) {
    return this.requests.get(serial >>> 0);
  }

  // chunk: {replace, samples (Float32Array), sampleRate}, with the request id it belongs to.
  play(chunk, requestId) {
    if (chunk.replace) this.stop();
    if (chunk.samples.length === 0) return;
    const context = this.ensureContext();
    const buffer = context.createBuffer(1, chunk.samples.length, chunk.sampleRate || 24000);
    buffer.copyToChannel(chunk.samples, 0);
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.gain);
    this.nextTime = Math.max(this.nextTime, context.currentTime);
    source.start(this.nextTime);
    this.nextTime += buffer.duration;
    this.sources.add(source);
    if (this.current !== requestId) {
      this.current = requestId;
      this.playing = false;
    }
    if (!this.playing) {
      this.playing = true;
      this.report({ type: 'playback_state', playing: true, requestId });
    }
    source.onended = () => {
      if (!this.sources.delete(source)) return; // stopped
      this.playedSamples += chunk.samples.length;
      if (this.sources.size > 0) return;
      if (this.completed.has(this.current)) {
        this.finish();
      } else if (this.playing) {
        // Out of audio before the reply ended: the host waits for this to end the reply.
        this.playing = false;
        this.report({ type: 'playback_state', playing: false, requestId: this.current });
      }
    };
  }

  finish() {
    const requestId = this.current;
    if (this.playing) this.report({ type: 'playback_state', playing: false, requestId });
    this.playing = false;
    this.current = null;
    this.report({ type: 'playback_finished', requestId });
  }

  // Cuts off whatever is playing or queued.
  stop() {
    for (const source of this.sources) {
      source.onended = null;
      try {
        source.stop();
      } catch {
        // not started yet
      }
    }
    const wasPlaying = this.sources.size > 0;
    this.sources.clear();
    if (this.context) this.nextTime = this.context.currentTime;
    if (wasPlaying || this.playing) {
      this.playing = false;
      this.report({ type: 'playback_state', playing: false, requestId: this.current });
    }
    this.current = null;
  }
}
