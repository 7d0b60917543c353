// Wires the page to its client and gives the host the names it calls.
import { Client } from './client.js';

const $ = (id) => document.getElementById(id);
const client = new Client({ transcript: $('transcript'), status: $('status') });
const form = $('typing');
const input = $('text');
const micToggle = $('mic-toggle');
// Pressed at once on a click, then as the microphone really is (not pressed when it failed).
const showMicrophone = (on) => micToggle.setAttribute('aria-pressed', String(Boolean(on)));
client.onMicrophoneState = showMicrophone;

function setTextInput(enabled) {
  form.hidden = !enabled;
  $('text-toggle').setAttribute('aria-pressed', String(Boolean(enabled)));
  if (enabled) input.focus();
}

input.addEventListener('input', () => client.typing(input.value));
form.addEventListener('submit', (event) => {
  event.preventDefault();
  // A line that did not go stays in the box; the status says why.
  if (client.submitText(input.value)) input.value = '';
});
$('text-toggle').addEventListener('click', () => {
  const enabled = form.hidden;
  setTextInput(enabled);
  client.postHost({ type: 'text_input', enabled });
});
micToggle.addEventListener('click', () => {
  const enabled = micToggle.getAttribute('aria-pressed') !== 'true';
  showMicrophone(enabled);
  client.postHost({ type: 'microphone_setting', enabled });
  client.setMicrophoneEnabled(enabled);
});

window.__client = {
  connect: () => client.connect(),
  setMicrophoneEnabled: (enabled) => {
    showMicrophone(enabled);
    return client.setMicrophoneEnabled(enabled);
  },
  stats: () => ({
    playedSamples: client.player.playedSamples,
    playing: client.player.playing,
    requestId: client.player.current,
  }),
};
window.__setVisible = (visible) => client.setVisible(visible);
window.__setTextInput = setTextInput;
window.__setControlsHovered = (hovered) => document.body.classList.toggle('hovered', Boolean(hovered));
window.__setAudioMuted = (muted) => client.player.setMuted(muted);
window.__setQuality = (quality) => {
  document.body.dataset.quality = String(quality);
};
window.__beginAgain = () => client.beginAgain();

document.addEventListener('visibilitychange', () => {
  if (!client.bridge) client.setVisible(!document.hidden);
});

if (client.bridge) {
  // The host answers "client_ready" by calling connect with its own voice address.
  client.postHost({ type: 'controls_ready' });
  client.postHost({ type: 'audio_ready' });
  client.postHost({ type: 'client_ready' });
} else {
  // Without a token connect says there is no voice address; a refused socket says why itself.
  client.takeFragmentToken();
  client.connect().catch(() => {});
}
