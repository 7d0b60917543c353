// The jar page's client: the voice socket, the host bridge, typed lines, the microphone and speech.
import { buildPacket } from './packet.js';
import { parseFrame, parseTtsAudio } from './frames.js';
import { Player } from './player.js';

// The page's own view of the companion, sent as its "world" when the socket opens.
const STATE_BLOCK = 'mood=awake\nt1=in the jar, looking out';
const RESTORE_RETRY_FIRST_MS = 1000;
const RESTORE_RETRY_MAX_MS = 30000;
// The tab keeps its voice token here, out of the address bar, so a reload can talk again.
const TOKEN_KEY = 'pimlet.token';
// A reloaded page may knock before the host has seen its old socket close: it is refused as a
// second tab. It knocks again a few times before saying so.
const HELD_RETRIES = 4;
const HELD_RETRY_MS = 500;
// Why a line could not be sent, or why the socket is down.
const NO_ADDRESS = 'no voice address: open the page from Pimlet';
const NOT_RUNNING = 'Pimlet is not running';
const HELD = 'another tab holds the jar';
const OUT_OF_DATE = 'this address is out of date: open the one Pimlet gives now';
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
    this.down = null; // why the voice socket is not open, once known
    this.heldRetries = HELD_RETRIES;
    this.replyFailed = false;
    this.onMicrophoneState = () => {};
  }

  postHost(message) {
    if (this.bridge) this.bridge.postMessage(message);
  }

  // Whether the message went out.
  send(message) {
    if (this.socket?.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify(message));
    return true;
  }

  status(text) {
    this.el.status.textContent = text;
  }

  // The host's voice address, or the one this page was opened with (the "#token=" fragment).
  voiceURL() {
    if (typeof window.__nativeVoiceURL === 'string' && window.__nativeVoiceURL) return window.__nativeVoiceURL;
    return this.fragmentURL ?? null;
  }

  // The token of the address ("#token=…"), else the one this tab kept from it.
  takeFragmentToken() {
    let token = new URLSearchParams(location.hash.slice(1)).get('token');
    if (token !== null) {
      // The token stays out of the address bar and the history.
      history.replaceState(null, '', location.pathname + location.search);
      try {
        sessionStorage.setItem(TOKEN_KEY, token);
      } catch {
        // Storage refused: this load still talks, a reload does not.
      }
    } else {
      try {
        token = sessionStorage.getItem(TOKEN_KEY);
      } catch {
        token = null;
      }
    }
    if (!token) return false;
    this.fragmentURL = `ws://${location.host}/ws/pimlet?token=${encodeURIComponent(token)}`;
    return true;
  }

  // Why a socket that never opened was refused: the page cannot read the refusal itself, so it asks
  // the host whether it is up and whether the token is still good; what is left is another tab.
  async refusal(url) {
    const address = new URL(url);
    const origin = `http://${address.host}`;
    try {
      await fetch(`${origin}/health`, { cache: 'no-store' });
      const proof = await fetch(`${origin}/face/?token=${encodeURIComponent(address.searchParams.get('token') ?? '')}`,
        { cache: 'no-store', redirect: 'manual' });
      return proof.status === 403 ? OUT_OF_DATE : HELD;
    } catch {
      return NOT_RUNNING;
    }
  }

  async lost() {
    try {
      await fetch(`http://${new URL(this.voiceURL()).host}/health`, { cache: 'no-store' });
      return 'disconnected';
    } catch {
      return NOT_RUNNING;
    }
  }

  // Why a typed line cannot go now.
  whyNotSent() {
    if (!this.voiceURL()) return NO_ADDRESS;
    if (this.socket?.readyState === WebSocket.CONNECTING) return 'still connecting';
    return this.down ?? 'disconnected';
  }

  // Opens the voice socket once; later calls get the same promise.
  connect() {
    if (this.connecting) return this.connecting;
    const url = this.voiceURL();
    if (!url) {
      this.down = NO_ADDRESS;
      this.status(NO_ADDRESS);
      return Promise.reject(new Error('no voice address'));
    }
    this.connecting = new Promise((resolve, reject) => {
      const socket = new WebSocket(url);
      socket.binaryType = 'arraybuffer';
      this.socket = socket;
      let opened = false;
      socket.onopen = () => {
        opened = true;
        this.down = null;
        this.heldRetries = HELD_RETRIES;
        this.status('connected');
        this.introduce();
        resolve();
      };
      socket.onerror = () => reject(new Error('voice socket failed'));
      socket.onclose = async () => {
        this.stopRestoreRetry();
        this.stopMicrophone();
        this.player.stop();
        this.connecting = null;
        this.down = null;
        this.status('disconnected');
        const why = opened ? await this.lost() : await this.refusal(url);
        if (this.socket !== socket) return; // a newer socket speaks for the page now
        if (why === HELD && this.heldRetries > 0) {
          this.heldRetries -= 1;
          setTimeout(() => {
            if (this.socket === socket) this.connect().catch(() => {});
          }, HELD_RETRY_MS);
          return;
        }
        this.down = why;
        this.status(why);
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
      case 'assistant_error':
        this.replyFailedLine(message.requestId, message.message);
        break;
      case 'game_session':
        this.onGameSession(message);
        break;
      case 'user_message':
        this.showUserLine(message.text);
        break;
      case 'assistant_start':
        if (this.replyFailed) this.status('listening');
        this.replyFailed = false;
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

  // A failed reply's pending line (or a new one, when it failed before it started) says so.
  replyFailedLine(requestId, why) {
    const text = `(no reply: ${typeof why === 'string' && why ? why : 'it failed'})`;
    const line = this.lines.get(requestId);
    if (line && line.textContent === '…') {
      line.textContent = text;
      line.classList.add('failed');
    } else {
      this.addLine('him failed', text);
    }
    this.lines.delete(requestId);
    this.replyFailed = true;
    this.status('the reply failed');
  }

  // A typed line is shown once it is sent; its echo from the conversation is not shown twice.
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
    if (!this.send({ type: 'text_message', text })) {
      this.status(`not sent: ${this.whyNotSent()}`);
      return false;
    }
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
      this.onMicrophoneState(true);
    } catch (error) {
      // The button shows the microphone, not the wish: the next press asks again.
      this.microphoneWanted = false;
      this.postHost({ type: 'microphone', state: 'off' });
      this.onMicrophoneState(false);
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
    this.onMicrophoneState(false);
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
