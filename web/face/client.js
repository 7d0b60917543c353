// The jar page's client: the voice socket, the host bridge, typed lines, the microphone and speech.
import { buildPacket } from './packet.js';
import { parseFrame, parseTtsAudio } from './frames.js';
import { Player } from './player.js';

// The page's own view of the companion, sent as its "world" when the socket opens.
const STATE_BLOCK = 'mood=awake\nt1=in the jar, looking out';
const RESTORE_RETRY_FIRST_MS = 1000;
const RESTORE_RETRY_MAX_MS = 30000;
const EMOTIONS = {
  fear: 0.05, irritation: 0.05, pride: 0.3, curiosity: 0.6, playfulness: 0.55,
  sadness: 0.05, affection: 0.5, awe: 0.2, trust: 0.5,
};

export class Client {
  constructor(elements) {
    this.el = elements;
    this.bridge = window.webkit?.messageHandlers?.pimlet ?? null;
    this.socket = null;
    this.connecting = null;
    this.visible = !document.hidden;
    this.player = new Player((message) => this.send(message));
    this.microphone = null; // {stream, context, node}
    this.microphoneWanted = false;
    this.microphoneStarting = null;
    this.audioStarted = false;
    this.packetNumber = 0;
    this.samplePosition = 0;
    this.lines = new Map(); // request id -> transcript line
    this.typedPending = [];
    this.restoreRetry = null; // the timer of the next "game_restore_retry"
    this.restoreDelay = 0;
  }

  postHost(message) {
    if (this.bridge) this.bridge.postMessage(message);
  }

  send(message) {
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(message));
  }

  status(text) {
    this.el.status.textContent = text;
  }

  // The host's voice address, or the one this page was opened with (the "#token=" fragment).
  voiceURL() {
    if (typeof window.__nativeVoiceURL === 'string' && window.__nativeVoiceURL) return window.__nativeVoiceURL;
    return this.fragmentURL ?? null;
  }

  takeFragmentToken() {
    const fragment = new URLSearchParams(location.hash.slice(1));
    const token = fragment.get('token');
    if (token === null) return false;
    // The token stays out of the address bar and the history.
    history.replaceState(null, '', location.pathname + location.search);
    this.fragmentURL = `ws://${location.host}/ws/pimlet?token=${encodeURIComponent(token)}`;
    return true;
  }

  // Opens the voice socket once; later calls get the same promise.
  connect() {
    if (this.connecting) return this.connecting;
    const url = this.voiceURL();
    if (!url) {
      this.status('no voice address: open the page from Pimlet');
      return Promise.reject(new Error('no voice address'));
    }
    this.connecting = new Promise((resolve, reject) => {
      const socket = new WebSocket(url);
      socket.binaryType = 'arraybuffer';
      this.socket = socket;
      socket.onopen = () => {
        this.status('connected');
        this.introduce();
        resolve();
      };
      socket.onerror = () => reject(new Error('voice socket failed'));
      socket.onclose = () => {
        this.stopRestoreRetry();
        this.status('disconnected');
        this.stopMicrophone();
        this.player.stop();
      };
      socket.onmessage = (event) => {
        try {
          if (typeof event.data === 'string') this.onText(event.data);
          else this.onAudioFrame(event.data);
        } catch (error) {
          console.warn('voice socket message dropped:', error);
        }
      };
    });
    return this.connecting;
  }

  // The page's mode, presence and world. While a game holds the companion they go to the game host,
  // which keeps none of them, so the page says them again when the jar has him back.
  introduce() {
    this.send({ type: 'mode', mode: 'jar' });
    this.send({ type: 'presence', visible: this.visible });
    this.send({ type: 'world', block: STATE_BLOCK, emotions: EMOTIONS });
  }

  onGameSession(message) {
    if (message.active === false) {
      const waited = this.restoreDelay > 0;
      this.stopRestoreRetry();
      this.introduce();
      if (waited) this.status('listening');
      return;
    }
    if (message.restoreError !== true || this.restoreRetry !== null) return;
    // The jar could not take its brain back from the game: ask again, less often each time, until
    // the session ends.
    this.status('coming back from the game…');
    this.restoreDelay = Math.min((this.restoreDelay || RESTORE_RETRY_FIRST_MS / 2) * 2, RESTORE_RETRY_MAX_MS);
    this.restoreRetry = setTimeout(() => {
      this.restoreRetry = null;
      this.send({ type: 'game_restore_retry' });
    }, this.restoreDelay);
  }

  stopRestoreRetry() {
    if (this.restoreRetry !== null) clearTimeout(this.restoreRetry);
    this.restoreRetry = null;
    this.restoreDelay = 0;
  }

  onText(text) {
    const message = JSON.parse(text);
    if (message === null || typeof message !== 'object') return;
    switch (message.type) {
      case 'hello':
        this.status('listening');
        break;
      case 'game_session':
        this.onGameSession(message);
        break;
      case 'user_message':
        this.showUserLine(message.text);
        break;
      case 'assistant_start':
        this.player.startRequest(message);
        this.replyLine(message.requestId);
        break;
      case 'assistant_delta':
      case 'assistant_done':
        if (typeof message.text === 'string' && message.text) this.replyLine(message.requestId).textContent = message.text;
        break;
      case 'assistant_complete':
        this.player.completeRequest(message.requestId);
        break;
      case 'assistant_abort':
        if (message.keepPlayback !== true) this.player.stop();
        this.player.completeRequest(message.requestId);
        break;
      case 'playback_stop':
        if (message.keepPlayback !== true) this.player.stop();
        break;
      case 'tts_audio': {
        const chunk = parseTtsAudio(message);
        this.player.play(chunk, message.requestId);
        break;
      }
      default:
        break;
    }
  }

  onAudioFrame(data) {
    const frame = parseFrame(data);
    this.player.play(frame, this.player.requestFor(frame.serial));
  }

  addLine(who, text) {
    const line = document.createElement('p');
    line.className = who;
    line.textContent = text;
    this.el.transcript.appendChild(line);
    line.scrollIntoView({ block: 'end' });
    return line;
  }

  replyLine(requestId) {
    let line = this.lines.get(requestId);
    if (!line) {
      line = this.addLine('him', '…');
      this.lines.set(requestId, line);
      if (this.lines.size > 64) this.lines.delete(this.lines.keys().next().value);
    }
    return line;
  }

  // A typed line is shown at once; its echo from the conversation is not shown twice.
  showUserLine(text) {
    if (typeof text !== 'string' || !text) return;
    const at = this.typedPending.indexOf(text);
    if (at >= 0) {
      this.typedPending.splice(at, 1);
      return;
    }
    this.addLine('you', text);
  }

  typing(text) {
    this.send({ type: 'human_typing', text });
  }

  submitText(text) {
    if (!text.trim()) return false;
    this.send({ type: 'text_message', text });
    this.addLine('you', text);
    this.typedPending.push(text);
    if (this.typedPending.length > 8) this.typedPending.shift();
    return true;
  }

  setMicrophoneEnabled(enabled) {
    this.microphoneWanted = Boolean(enabled);
    if (this.microphoneWanted) return this.startMicrophone();
    this.stopMicrophone();
    return Promise.resolve();
  }

  // One start at a time: a second call while the first waits for permission shares its promise.
  startMicrophone() {
    if (this.microphone) return Promise.resolve();
    if (!this.microphoneStarting) {
      this.microphoneStarting = this.openMicrophone().finally(() => { this.microphoneStarting = null; });
    }
    return this.microphoneStarting;
  }

  async openMicrophone() {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, autoGainControl: false, noiseSuppression: false },
        video: false,
      });
      const context = new AudioContext();
      await context.audioWorklet.addModule(new URL('./mic-worklet.js', import.meta.url));
      const node = new AudioWorkletNode(context, 'pimlet-microphone', { numberOfInputs: 1, numberOfOutputs: 0 });
      if (!this.microphoneWanted) {
        stream.getTracks().forEach((track) => track.stop());
        context.close();
        return;
      }
      context.createMediaStreamSource(stream).connect(node);
      node.port.onmessage = (event) => this.onMicrophoneFrame(event.data);
      this.microphone = { stream, context, node };
      this.postHost({ type: 'microphone', state: 'on' });
    } catch (error) {
      this.postHost({ type: 'microphone', state: 'off' });
      this.status(`microphone unavailable: ${error.message}`);
    }
  }

  onMicrophoneFrame(samples) {
    if (this.socket?.readyState !== WebSocket.OPEN) return;
    if (!this.audioStarted) {
      this.send({ type: 'start_audio' });
      this.audioStarted = true;
    }
    this.socket.send(buildPacket(samples, this.packetNumber, this.samplePosition));
    this.packetNumber = (this.packetNumber + 1) >>> 0;
    this.samplePosition += samples.length;
  }

  stopMicrophone() {
    const microphone = this.microphone;
    this.microphone = null;
    if (microphone) {
      microphone.node.port.onmessage = null;
      microphone.stream.getTracks().forEach((track) => track.stop());
      microphone.context.close();
      this.postHost({ type: 'microphone', state: 'off' });
    }
    if (this.audioStarted) {
      this.send({ type: 'stop_audio' });
      this.audioStarted = false;
    }
  }

  setVisible(visible) {
    this.visible = Boolean(visible);
    this.send({ type: 'presence', visible: this.visible });
  }

  beginAgain() {
    this.player.stop();
    this.lines.clear();
    this.el.transcript.replaceChildren();
    this.send({ type: 'begin_again' });
  }
}
