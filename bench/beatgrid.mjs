// Beat grid and tempo against exactly known beats: the tempo analysis as the console runs it
// (Engine.analyzeBPM on the page) and, in the same run, the algorithm it replaced (a frozen copy
// kept in this script only), over the pieces of bench/beatset.mjs.
//
//   node bench/beatgrid.mjs [-v]        (-v: one line per piece)
//
// Per piece the grid error is the median, over the true beats of the whole piece, of the distance
// from the beat to the nearest grid line (the grid at the found tempo and offset; compared on the
// shorter of the found and the true beat, so a grid at double or half the tempo counts where its
// lines fall on beats). Figures: share of pieces with the grid within 10 and 25 ms; share where the
// grid sits on the off-beat while the tempo is right; tempo Accuracy1 (within 4 % of the true tempo
// folded into the analysis range) and Accuracy2 (also 2, 1/2, 3 or 1/3 times it); analysis time as
// a multiple of real time. Targets: grid within 10 ms on >= 90 %, never off-beat with a right
// tempo, Accuracy2 >= 90 %, no piece right before that is worse now, >= 300 x real time.
import { readFileSync, existsSync } from 'node:fs';
import { basename } from 'node:path';
import { launcherPath } from '../tests/web/harness.mjs';
import { openAudioPage } from '../tests/web/audio-fixtures.mjs';
import { beatSet } from './beatset.mjs';

if (!process.env.KELMARO_TEST_STATIC && !existsSync(launcherPath())) process.env.KELMARO_TEST_STATIC = '1';
const VERBOSE = process.argv.includes('-v');

function legacyAnalyzeBPM(buffer) {
  const HOP = 512;
  const lowpassCoef = (f, sr) => 1 - Math.exp(-2 * Math.PI * f / sr);
  const L = buffer.getChannelData(0), Rt = buffer.numberOfChannels > 1 ? buffer.getChannelData(1) : L;
  const sr = buffer.sampleRate, n = buffer.length;
  const winLen = Math.min(n, Math.floor(sr * 120));
  const start = Math.max(0, Math.floor((n - winLen) / 2));
  const frames = Math.floor(winLen / HOP);
  if (frames < 400) return null;

  // Onset envelope: rise of bass energy, plus 0.6 × rise of full-band energy, per hop.
  const onset = new Float64Array(frames);
  const a = lowpassCoef(150, sr), b = 1 - a;
  let y = 0, prevL = 0, prevF = 0;
  for (let f = 0; f < frames; f++) {
    let sl = 0, sf = 0;
    const i0 = start + f * HOP, i1 = i0 + HOP;
    for (let i = i0; i < i1; i++) {
      const x = (L[i] + Rt[i]) * 0.5;
      y = b * y + a * x;
      sl += y * y;
      sf += x * x;
    }
    const eL = Math.log(sl / HOP + 0.000001), eF = Math.log(sf / HOP + 0.000001);
    if (f > 0) onset[f] = Math.max(0, eL - prevL) + 0.6 * Math.max(0, eF - prevF);
    prevL = eL;
    prevF = eF;
  }

  // Local mean removal over 17 frames (shortened at the ends).
  const csum = new Float64Array(frames + 1);
  for (let f = 0; f < frames; f++) csum[f + 1] = csum[f] + onset[f];
  const oc = new Float64Array(frames);
  for (let f = 0; f < frames; f++) {
    const lo = Math.max(0, f - 8), hi = Math.min(frames - 1, f + 8);
    const v = onset[f] - (csum[hi + 1] - csum[lo]) / (hi - lo + 1);
    oc[f] = v > 0 ? v : 0;
  }

  // Autocorrelation over lags for 55 to 180 BPM, and up to twice the slowest.
  const fps = sr / HOP;
  const minLag = Math.floor(fps * 60 / 180), maxLag = Math.ceil(fps * 60 / 55);
  const acLen = 2 * maxLag + 3;
  const ac = new Float64Array(acLen);
  const lastLag = Math.min(2 * maxLag + 2, frames - 1);
  for (let lag = minLag; lag <= lastLag; lag++) {
    let s = 0;
    for (let i = 0, e = frames - lag; i < e; i++) s += oc[i] * oc[i + lag];
    ac[lag] = s / (frames - lag);
  }

  // Coarse lag. A beat period between two whole lags splits its peak over both entries, so each
  // lag is scored with the mass of its peak (entry plus larger neighbour), and among near-equal
  // scores the fastest real peak wins; otherwise a three-beat lag landing on one entry can win.
  const at = (i) => (i >= 0 && i < acLen ? ac[i] : 0);
  const mass = (lag) => at(lag) + Math.max(at(lag - 1), at(lag + 1));
  const isPeak = (lag) => at(lag) > 0 && at(lag) >= at(lag - 1) && at(lag) >= at(lag + 1);
  const score = (lag) => mass(lag) + 0.5 * mass(2 * lag);
  let best = -1, bestScore = -1;
  for (let lag = minLag; lag <= maxLag; lag++) {
    const s = score(lag);
    if (s > bestScore) { bestScore = s; best = lag; }
  }
  if (!(bestScore > 0)) return null;
  for (let lag = minLag; lag <= maxLag; lag++) {
    if (isPeak(lag) && score(lag) >= 0.97 * bestScore) { best = lag; break; }
  }

  // Sub-frame peak, only at a real peak and by at most half a lag.
  let refined = best;
  const y0 = at(best - 1), y1 = at(best), y2 = at(best + 1), den = y0 - 2 * y1 + y2;
  if (den < 0 && isPeak(best)) {
    const d = 0.5 * (y0 - y2) / den;
    refined = best + (d > 0.5 ? 0.5 : d < -0.5 ? -0.5 : d);
  }
  let coarse = 60 * fps / refined;
  if (!Number.isFinite(coarse) || coarse <= 0) return null;
  while (coarse < 65) coarse *= 2;
  while (coarse >= 135) coarse /= 2;

  // Comb refinement of tempo and phase on the centred onset, read between frames.
  const lastPos = frames - 1;
  let bestT = coarse, bestPh = 0, bestComb = -1;
  for (let k = 0; k <= 150; k++) {
    const tempo = coarse - 1.5 + 0.02 * k;
    const period = 60 * fps / tempo;
    for (let ph = 0; ph < period; ph++) {
      let s = 0, cnt = 0;
      for (let pos = ph; pos < lastPos; pos = ph + (++cnt) * period) {
        const i = pos | 0, fr = pos - i;
        s += oc[i] + (oc[i + 1] - oc[i]) * fr;
      }
      if (cnt === 0) continue;
      const m = s / cnt;
      if (m > bestComb) { bestComb = m; bestT = tempo; bestPh = ph; }
    }
  }

  const beat = 60 / bestT;
  let offset = ((start + bestPh * HOP) / sr) % beat;
  if (offset < 0) offset += beat;
  const bpm = Math.floor(bestT * 100 + 0.5) / 100;
  // Rounding the tempo up shortens the reported beat a little: an offset in that sliver is the
  // next grid line, so callers always get an offset within one reported beat.
  if (offset >= 60 / bpm) offset -= 60 / bpm;
  return { bpm, offset };
}
const set = beatSet({ log: (m) => console.log(m) });
const ap = await openAudioPage();
const { page, context } = ap;
const byName = new Map(set.map((p) => [basename(p.file), p.file]));
await context.route('**/__beat/*', (route) => {
  const file = byName.get(decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop()));
  return file ? route.fulfill({ body: readFileSync(file), contentType: 'audio/wav' }) : route.fulfill({ status: 404, body: '' });
});
await page.addScriptTag({ content: legacyAnalyzeBPM.toString() });

const rows = [];
for (const p of set) {
  const r = await page.evaluate(async ({ name, sr }) => {
    const bytes = await (await fetch(`/__beat/${name}`)).arrayBuffer();
    // decoded at the file's own rate, as a context at that rate would
    const buf = await new OfflineAudioContext(2, 1, sr).decodeAudioData(bytes);
    const time = (fn) => { fn(buf); const t0 = performance.now(); const v = fn(buf); return [v, performance.now() - t0]; };
    const [after, ms] = time(Engine.analyzeBPM);
    const [before, msBefore] = time(legacyAnalyzeBPM);
    return { after, before, ms, msBefore, duration: buf.duration };
  }, { name: basename(p.file), sr: p.sr });
  rows.push({ ...p, ...r });
}
await ap.close();

const RATIOS2 = [1, 2, 0.5, 3, 1 / 3];
const fold = (bpm) => { let b = bpm; while (b < 65) b *= 2; while (b >= 135) b /= 2; return b; };
function judge(p, r) {
  if (!r) return { acc1: false, acc2: false, err: Infinity, off: false, label: 'none' };
  const acc1 = Math.abs(r.bpm - fold(p.bpm)) <= 0.04 * fold(p.bpm);
  const ratio = RATIOS2.find((k) => Math.abs(r.bpm - k * p.bpm) <= 0.04 * k * p.bpm);
  const acc2 = ratio !== undefined;
  const m = Math.min(60 / r.bpm, 60 / p.bpm);
  const errs = [];
  let cx = 0, cy = 0;
  for (const b of p.beats) {
    let e = ((b - r.offset) % m + m) % m;
    if (e > m / 2) e -= m;
    errs.push(Math.abs(e));
    cx += Math.cos(2 * Math.PI * e / m); cy += Math.sin(2 * Math.PI * e / m);
  }
  const signed = [];
  for (const b of p.beats) { let e = ((b - r.offset) % m + m) % m; if (e > m / 2) e -= m; signed.push(e); }
  signed.sort((a, b) => a - b);
  errs.sort((a, b) => a - b);
  const err = errs[errs.length >> 1];
  // a consistent phase near half the compared beat
  const phase = Math.abs(Math.atan2(cy, cx) / (2 * Math.PI)), steady = Math.hypot(cx, cy) / p.beats.length;
  const off = acc2 && phase > 0.375 && steady > 0.5;
  return { acc1, acc2, err, off, early: signed[signed.length >> 1], label: acc2 ? `x${ratio === 1 / 3 ? '1/3' : ratio}` : `x${(r.bpm / p.bpm).toFixed(3)}` };
}

const sum = { before: { g10: 0, g25: 0, off: 0, acc1: 0, acc2: 0 }, after: { g10: 0, g25: 0, off: 0, acc1: 0, acc2: 0 } };
const worse = [];
let audio = 0, ms = 0, msBefore = 0;
const ok = (j) => j.acc2 && j.err <= 0.010;
if (VERBOSE) console.log('piece                 true BPM |   before: BPM   ratio   grid ms |    after: BPM   ratio   grid ms');
for (const r of rows) {
  const jb = judge(r, r.before), ja = judge(r, r.after);
  for (const [k, j] of [['before', jb], ['after', ja]]) {
    sum[k].g10 += j.acc2 && j.err <= 0.010;
    sum[k].g25 += j.acc2 && j.err <= 0.025;
    sum[k].off += j.off;
    sum[k].acc1 += j.acc1;
    sum[k].acc2 += j.acc2;
  }
  if ((jb.acc2 && !ja.acc2) || (ok(jb) && !ok(ja)) || (jb.acc1 && !ja.acc1)) worse.push(r.name);
  audio += r.duration; ms += r.ms; msBefore += r.msBefore;
  if (VERBOSE) {
    const cell = (res, j) => `${res ? res.bpm.toFixed(2).padStart(7) : '   none'} ${j.label.padStart(7)} ${Number.isFinite(j.err) ? (j.err * 1000).toFixed(1).padStart(8) + (j.early * 1000).toFixed(1).padStart(7) : '       -'}${j.off ? ' OFF' : '    '}`;
    console.log(`${r.name.padEnd(20)} ${r.bpm.toFixed(2).padStart(8)} | ${cell(r.before, jb)} | ${cell(r.after, ja)}`);
  }
}
const n = rows.length, pc = (v) => `${(100 * v / n).toFixed(0).padStart(4)} %`;
console.log(`beat grid benchmark: ${n} pieces (${rows.filter((r) => r.kind === 'midi').length} rendered from MIDI, ${rows.filter((r) => r.kind !== 'midi').length} synthetic), ${(audio / 60).toFixed(1)} min of audio, ${process.env.KELMARO_TEST_STATIC === '1' ? 'static server' : 'launcher'}`);
console.log('                         before     after');
for (const [label, k] of [['grid within 10 ms', 'g10'], ['grid within 25 ms', 'g25'], ['grid on the off-beat', 'off'], ['tempo Accuracy1', 'acc1'], ['tempo Accuracy2', 'acc2']]) {
  console.log(`${label.padEnd(22)} ${pc(sum.before[k])}    ${pc(sum.after[k])}`);
}
console.log(`${'x real time'.padEnd(22)} ${String(Math.round(audio * 1000 / msBefore)).padStart(6)}    ${String(Math.round(audio * 1000 / ms)).padStart(6)}`);
console.log(`right before, worse after: ${worse.length ? worse.join(', ') : 'none'}`);
const met = sum.after.g10 >= 0.9 * n && sum.after.off === 0 && sum.after.acc2 >= 0.9 * n && !worse.length && audio * 1000 / ms >= 300;
console.log(`targets (grid within 10 ms >= 90 %, never off-beat, Accuracy2 >= 90 %, nothing worse, >= 300 x real time): ${met ? 'met' : 'MISSED'}`);
