// Audio thread: the first input channel, resampled and cut into frames for the page.
import { FrameCutter } from './framer.js';

class PimletMicrophone extends AudioWorkletProcessor {
  constructor() {
    super();
    this.cutter = new FrameCutter(sampleRate);
  }

  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    if (channel) {
      for (const frame of this.cutter.push(channel)) this.port.postMessage(frame, [frame.buffer]);
    }
    return true;
  }
}

registerProcessor('pimlet-microphone', PimletMicrophone);
