// Wires the page to its client and gives the host the names it calls.
import { Client } from './client.js';

const $ = (id) => document.getElementById(id);
const client = new Client({ transcript: $('transcript'), status: $('status') });
const form = $('typing');
const input = $('text');

function setTextInput(enabled) {
  form.hidden = !enabled;
  $('text-toggle').setAttribute('aria-pressed', String(Boolean(enabled)));
  if (enabled) input.focus();
}

input.addEventListener('input', () => client.typing(input.value));
form.addEventListener('submit', (event) => {
  event.preventDefault();
  if (client.submitText(input.value)) input.value = '';
});
$('text-toggle').addEventListener('click', () => {
  const enabled = form.hidden;
  setTextInput(enabled);
  client.postHost({ type: 'text_input', enabled });
});
$('mic-toggle').addEventListener('click', () => {
  const enabled = !client.microphoneWanted;
  $('mic-toggle').setAttribute('aria-pressed', String(enabled));
  client.postHost({ type: 'microphone_setting', enabled });
  client.setMicrophoneEnabled(enabled);
});

window.__client = {
  connect: () => client.connect(),
  setMicrophoneEnabled: (enabled) => {
    $('mic-toggle').setAttribute('aria-pressed', String(Boolean(enabled)));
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
} else if (client.takeFragmentToken()) {
  client.connect().catch(() => client.status('the voice socket did not open'));
} else {
  client.status('no voice address: open the page from Pimlet');
}
