// Latency of the spoken road, from the end of the spoken sentence to the first speech audio at the
// jar page, split by stage: the same road as tests/e2e (the real program on the set-up's generated
// models, the jar page in headless Chromium with a fake microphone), run N times on one program.
// Usage: node bench/e2e/road_bench.mjs [build dir] [runs] [--real-ear]
// Needs the release build's pimlet_e2e_host and pimlet_e2e_models and the set-up cache. With
// --real-ear the random-weight ear decodes every job for real before its text is scripted.
//
// Each stage is timed on this process's clock at the page's voice socket:
//   endpoint      last loud microphone packet sent -> "turn_close_pending" received
//   transcription "turn_close_pending" -> "final"
//   brain         "final" -> first "assistant_delta" (the commit, the request and the first text)
//   speech        first "assistant_delta" -> the host's first audio ("turn_timing"), on the host clock
//   transport     the host's first audio -> the first audio frame received; the host clock is mapped
//                 onto ours by the smallest (arrival - host time) over the run's messages
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const source = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const build = resolve(args[0] ?? join(source, 'build', 'release'));
const runs = Number(args[1] ?? 10);
const realEar = process.argv.includes('--real-ear');
const cache = process.env.PIMLET_CACHE ?? join(process.env.XDG_CACHE_HOME ?? join(homedir(), '.cache'), 'pimlet');
const paths = Object.fromEntries(readFileSync(join(cache, 'paths.env'), 'utf8').split('\n').filter(Boolean).map((l) => l.split('=')));
process.env.PIMLET_E2E_PROGRAM = join(build, 'tests', 'e2e-host', 'pimlet');
process.env.PIMLET_E2E_LAYOUT = join(build, 'tests', 'pimlet_e2e_models');
process.env.PIMLET_E2E_BUNDLE = build;
process.env.PIMLET_TEST_MODELS = paths.PIMLET_MODELS_DIR;
process.env.PIMLET_NODE_MODULES = join(cache, 'node', 'node_modules');
if (realEar) process.env.PIMLET_E2E_EAR_DECODE = '1';
const { makeBundle, start, removeBundle, browserWith, openJar, until } = await import('../../tests/e2e/road.mjs');

const models = paths.PIMLET_MODELS_DIR;
const sentence = readFileSync(join(models, 'speech-en-1.txt'), 'utf8').trim();
const loud = (payload) => {
  let peak = 0;
  for (let i = 16; i + 1 < payload.length; i += 2) peak = Math.max(peak, Math.abs(payload.readInt16LE(i)));
  return peak;
};

// One spoken turn on a fresh page: the stage times in ms, or null when the turn did not come.
async function oneRun(browser, address) {
  const { page, frames, texts } = await openJar(browser, address);
  try {
    await page.evaluate(() => window.__client.setMicrophoneEnabled(true));
    const heard = await until('a committed turn', () => texts('in').find((m) => m.type === 'user_message' && m.source === 'voice'), 60000);
    await page.evaluate(() => window.__client.setMicrophoneEnabled(false));
    const firstAudio = await until('the first audio', () => frames.find((f) => f.dir === 'in' && typeof f.payload !== 'string'), 60000);
    const timing = await until('the turn timing', () => texts('in').find((m) => m.type === 'turn_timing'), 10000);
    const turn = heard.turnId;
    const endpoint = texts('in').find((m) => m.type === 'turn_close_pending' && m.turnId === turn);
    const final = texts('in').find((m) => m.type === 'final' && m.turnId === turn);
    const delta = texts('in').find((m) => m.type === 'assistant_delta');
    const endpointIndex = frames.findIndex((f) => f.dir === 'in' && typeof f.payload === 'string' && f.at === endpoint.at && f.payload.includes('turn_close_pending'));
    const lastLoud = frames.findLast((f, i) => i < endpointIndex && f.dir === 'out' && typeof f.payload !== 'string' && loud(f.payload) > 3000);
    const offset = Math.min(...texts('in').filter((m) => typeof m.hostAt === 'number').map((m) => m.at - m.hostAt));
    const hostAudio = timing.hostAt + offset;
    return {
      endpoint: endpoint.at - lastLoud.at,
      transcription: final.at - endpoint.at,
      brain: delta.at - final.at,
      speech: timing.hostAt - delta.hostAt,
      transport: firstAudio.at - hostAudio,
      total: firstAudio.at - lastLoud.at,
      hostCloseToAudio: timing.closeToAudioMs,
    };
  } finally {
    await page.close();
  }
}

const root = makeBundle('pimlet-e2e-bench-');
const wav = join(root, 'sentence.wav');
execFileSync('sox', ['-D', join(models, 'speech-en-1.wav'), wav, 'pad', '0.3', '3']);
const host = await start(root, sentence);
const browser = await browserWith(wav);
const results = [];
try {
  await oneRun(browser, host.address); // warm-up, not counted
  for (let i = 0; i < runs; i += 1) {
    const r = await oneRun(browser, host.address);
    results.push(r);
    process.stderr.write(`run ${i + 1}: ${Object.entries(r).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', ')}\n`);
  }
} finally {
  await browser.close();
  await host.stop();
  removeBundle(root);
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
console.log(`spoken road, ${results.length} runs${realEar ? ' (real ear decode)' : ' (scripted ear)'}: ms from the end of the sentence`);
console.log('| stage | median | worst |');
console.log('|---|---:|---:|');
for (const stage of ['endpoint', 'transcription', 'brain', 'speech', 'transport', 'total', 'hostCloseToAudio']) {
  const values = results.map((r) => r[stage]);
  console.log(`| ${stage} | ${median(values).toFixed(1)} | ${Math.max(...values).toFixed(1)} |`);
}
