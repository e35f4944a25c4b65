// Track analysis cost against decoding, in headless Chromium on the real page modules.
//
//   node bench/analysis.mjs [runs]        (default 5 runs per file, after one warm-up)
//
// Makes MP3 files (lame, 192 kbit/s, 44.1 kHz) of 1, 3 and 6 minutes of synthetic music (drums and
// chords) under build/fixtures, decodes each with Engine.decode and times computePeaks, analyzeBPM
// and Keys.analyze on the result. Prints medians in ms, each as a multiple of real time and as a
// ratio to the decode time of the same file, and the longest main-thread block seen (long tasks).
// Targets: peaks + tempo + key <= 0.25 x decode, and > 300 x real time.
// Uses the launcher build when it exists (KELMARO_BIN or build/linux), else a static server over web/.
import { existsSync } from 'node:fs';
import { basename } from 'node:path';
import { launcherPath } from '../tests/web/harness.mjs';
import { openAudioPage, musicFile } from '../tests/web/audio-fixtures.mjs';

if (!process.env.KELMARO_TEST_STATIC && !existsSync(launcherPath())) process.env.KELMARO_TEST_STATIC = '1';
const RUNS = Number(process.argv[2]) || 5;
const LENGTHS = [60, 180, 360];

const files = LENGTHS.map((s) => basename(musicFile('mp3-44k', { seconds: s })));
const ap = await openAudioPage();
const { page } = ap;
await page.evaluate(() => {
  window.__longest = 0;
  new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration); })
    .observe({ type: 'longtask', buffered: true });
});

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[s.length >> 1]; };
const rows = [];
for (const name of files) {
  const r = await page.evaluate(async ({ name, runs }) => {
    const bytes = await (await fetch(`/__fx/${name}`)).arrayBuffer();
    const yieldTask = () => new Promise((res) => setTimeout(res, 0));
    const t = { decode: [], peaks: [], tempo: [], key: [] };
    let duration = 0, longestCall = 0, firstCall = 0, bpm = 0, key = '';
    for (let run = 0; run <= runs; run++) {
      const file = new File([bytes], name);
      let t0 = performance.now();
      const buf = await Engine.decode(file);
      const dec = performance.now() - t0;
      await yieldTask();
      const step = (fn) => {
        const s = performance.now(), v = fn(), d = performance.now() - s;
        if (run === 0) firstCall = Math.max(firstCall, d); else longestCall = Math.max(longestCall, d);
        return [v, d];
      };
      const [, dp] = step(() => Engine.computePeaks(buf));
      await yieldTask();
      const [tempo, dt] = step(() => Engine.analyzeBPM(buf));
      await yieldTask();
      const [k, dk] = step(() => Keys.analyze(buf));
      await yieldTask();
      if (run === 0) continue; // warm-up
      t.decode.push(dec); t.peaks.push(dp); t.tempo.push(dt); t.key.push(dk);
      duration = buf.duration; bpm = tempo && tempo.bpm; key = k && k.cam;
    }
    return { t, duration, longestCall, firstCall, bpm, key, sr: Engine.ctx.sampleRate };
  }, { name, runs: RUNS });
  const m = Object.fromEntries(Object.entries(r.t).map(([k, v]) => [k, median(v)]));
  rows.push({ name, ...r, m });
}
const longTask = await page.evaluate(() => window.__longest);
await ap.close();

const f = (x, d = 1) => x.toFixed(d).padStart(8);
console.log(`analysis benchmark: ${RUNS} runs per file (median), context at ${rows[0].sr} Hz, ${process.env.KELMARO_TEST_STATIC === '1' ? 'static server' : 'launcher'}`);
console.log('file                                   step        ms    x real   / decode');
let allOk = true;
for (const r of rows) {
  const sum = r.m.peaks + r.m.tempo + r.m.key;
  for (const [label, ms] of [['decode', r.m.decode], ['peaks', r.m.peaks], ['tempo', r.m.tempo], ['key', r.m.key], ['analysis', sum]]) {
    console.log(`${r.name.padEnd(38)} ${label.padEnd(8)} ${f(ms)} ${f(r.duration * 1000 / ms, 0)} ${f(ms / r.m.decode, 3)}`);
  }
  const ok = sum <= 0.25 * r.m.decode && r.duration * 1000 / sum > 300;
  allOk &&= ok;
  console.log(`${''.padEnd(38)} -> tempo ${r.bpm}, key ${r.key}, longest call ${r.longestCall.toFixed(1)} ms (first, unoptimised run ${r.firstCall.toFixed(1)} ms), targets ${ok ? 'met' : 'MISSED'}`);
}
console.log(`longest main-thread block (long task): ${longTask.toFixed(1)} ms`);
console.log(`targets (analysis <= 0.25 x decode and > 300 x real time): ${allOk ? 'met on every file' : 'MISSED on at least one file'}`);
