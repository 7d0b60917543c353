// Resamples microphone audio to 16 kHz (linear interpolation) and cuts it into 320-sample frames.
export class FrameCutter {
  constructor(inputRate, outputRate = 16000, frameSize = 320) {
    if (!(inputRate > 0) || !(outputRate > 0)) throw new RangeError('sample rates must be positive');
    this.step = inputRate / outputRate;
    this.frameSize = frameSize;
    this.frame = new Float32Array(frameSize);
    this.filled = 0;
    this.position = 0; // next output sample, in input samples from the start of the next block
    this.previous = 0; // last input sample of the previous block
  }

  // Returns the frames completed by this block (copies).
  push(block) {
    const frames = [];
    // Index -1 is the previous block's last sample, so interpolation spans block edges.
    const at = (i) => (i < 0 ? this.previous : block[i]);
    while (Math.floor(this.position) + 1 <= block.length - 1) {
      const index = Math.floor(this.position);
      const fraction = this.position - index;
      const left = at(index);
      const right = at(index + 1);
      this.frame[this.filled] = left + (right - left) * fraction;
      this.filled += 1;
      if (this.filled === this.frameSize) {
        frames.push(this.frame.slice());
        this.filled = 0;
      }
      this.position += this.step;
    }
    this.position -= block.length;
    if (block.length > 0) this.previous = block[block.length - 1];
    return frames;
  }
}
