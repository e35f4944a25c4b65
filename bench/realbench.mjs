// Tempo and beat grid on music written by others (the set of bench/realset.mjs): the analysis as
// the console runs it, the one it replaced (web/js/engine.js at BASELINE, read from git), and
// established open-source analysers as peers, on the same decoded samples with the same scoring.
//
//   node bench/realbench.mjs [--set DIR] [--jobs N] [--baseline REV] [--no-peers] [--dev] [-v]
//
// Peers (benchmark tools only, never shipped or loaded by the page): aubio (`aubio tempo` for the
// tempo with the grid fitted to `aubio beat`'s beats, and `aubio beat` alone: tempo from its median
// beat interval), essentia.js RhythmExtractor2013 ("degara", "multifeature"; installed by this
// script into ~/.cache/kelmaro/bench-peers when missing). Their results are kept per file in
// DIR/peers.json, as they do not change between runs.
//
// Scoring (as bench/beatgrid.mjs): tempo Accuracy1 = within 4 % of the true tempo folded into the
// analysis range, Accuracy2 = within 4 % of 1, 2, 1/2, 3 or 1/3 times it. Grid error = median over
// the true beats of the distance to the nearest line of the constant grid (found tempo and offset;
// compared on the shorter of the found and the true beat), counted on pieces whose tempo is right
// or at x2, x1/2. A peer's grid is the phase that best fits its own beats at its tempo. Off-beat:
// the grid sits steadily half a beat away; third: a third of a beat away. Speed: audio seconds per
// second of analysis, on this thread (the worker runs the same code). Both halves are reported:
// development (tuning allowed) and held out (never tuned on).
import { execFile, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { DEFAULT_OUT } from './realset.mjs';

const run = promisify(execFile);
const ROOT = fileURLToPath(new URL('..', import.meta.url));
const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : dflt;
};
const VERBOSE = process.argv.includes('-v');
const SET = arg('--set', DEFAULT_OUT);
const JOBS = Math.max(1, Number(arg('--jobs', '2')) || 2);
// The analysis replaced by the current one (--baseline REV: another one from git).
const BASELINE = arg('--baseline', '421127e');
const PEER_DIR = join(process.env.XDG_CACHE_HOME || join(homedir(), '.cache'), 'kelmaro', 'bench-peers');

if (!existsSync(join(SET, 'truth.json'))) {
  console.error(`no set in ${SET}: make it with node bench/realset.mjs --out ${SET}`);
  process.exit(1);
}
const pieces = JSON.parse(readFileSync(join(SET, 'truth.json'), 'utf8')).pieces;

// ---- the console's analysis, now and before, as plain functions

function analysisFrom(source) {
  const a = source.indexOf('const trackAnalysis = () => {');
  const b = source.indexOf('const { computePeaks, analyzeBPM, analyzeAll } = trackAnalysis();');
  if (a < 0 || b < 0) throw new Error('trackAnalysis not found in engine.js');
  return new Function(`${source.slice(a, b)}\nreturn trackAnalysis();`)();
}
const current = analysisFrom(readFileSync(join(ROOT, 'web', 'js', 'engine.js'), 'utf8'));
const previous = analysisFrom(execFileSync('git', ['show', `${BASELINE}:web/js/engine.js`], { cwd: ROOT, encoding: 'utf8' }));

// ---- decoding (ffmpeg, which trims the encoder delay the way the browser's decoder does)

async function decode(file, { rate = 0, mono = false } = {}) {
  let sr = rate;
  if (!sr) {
    const { stdout } = await run('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'stream=sample_rate', '-of', 'csv=p=0', file]);
    sr = Number(stdout.trim());
  }
  const ch = mono ? 1 : 2;
  const { stdout } = await run('ffmpeg', ['-v', 'error', '-i', file, '-f', 'f32le', '-ac', String(ch), '-ar', String(sr), '-'], { encoding: 'buffer', maxBuffer: 1 << 30 });
  const all = new Float32Array(stdout.buffer, stdout.byteOffset, stdout.length >> 2);
  const n = Math.floor(all.length / ch), chans = [];
  for (let c = 0; c < ch; c++) {
    const x = new Float32Array(n);
    for (let i = 0; i < n; i++) x[i] = all[i * ch + c];
    chans.push(x);
  }
  return { sampleRate: sr, length: n, numberOfChannels: ch, duration: n / sr, getChannelData: (c) => chans[c], chans };
}

// ---- peers

// Constant grid through a list of beat times at a given tempo: the phase with the most beats
// within 10 ms, then the median of their phases.
function fitGrid(beats, bpm) {
  if (!beats.length || !(bpm > 0)) return null;
  const P = 60 / bpm, ph = beats.map((t) => ((t % P) + P) % P);
  const dist = (a, b) => { const d = Math.abs(a - b) % P; return Math.min(d, P - d); };
  let best = ph[0], bestN = -1;
  for (const c of ph) {
    const k = ph.filter((x) => dist(x, c) <= 0.010).length;
    if (k > bestN) { bestN = k; best = c; }
  }
  const near = ph.filter((x) => dist(x, best) <= 0.010).map((x) => { let d = x - best; if (d > P / 2) d -= P; if (d < -P / 2) d += P; return d; }).sort((a, b) => a - b);
  const off = best + (near.length ? near[near.length >> 1] : 0);
  return { bpm: Math.round(bpm * 100) / 100, offset: ((off % P) + P) % P };
}
const medianInterval = (beats) => {
  const d = [];
  for (let i = 1; i < beats.length; i++) d.push(beats[i] - beats[i - 1]);
  d.sort((a, b) => a - b);
  return d.length ? d[d.length >> 1] : 0;
};

async function aubioPeer(file) {
  const t0 = performance.now();
  const beat = await run('aubio', ['beat', file], { maxBuffer: 1 << 24 });
  const t1 = performance.now();
  const tempo = await run('aubio', ['tempo', file], { maxBuffer: 1 << 24 });
  const t2 = performance.now();
  const beats = beat.stdout.split('\n').map(Number).filter((v) => Number.isFinite(v) && v > 0);
  const m = tempo.stdout.match(/([\d.]+)\s*bpm/);
  const tbpm = m ? Number(m[1]) : 0;
  const iv = medianInterval(beats);
  return {
    'aubio tempo': { res: fitGrid(beats, tbpm), ms: t2 - t1 },
    'aubio beat': { res: iv > 0 ? fitGrid(beats, 60 / iv) : null, ms: t1 - t0 },
  };
}

let essentia = null;
function essentiaLib() {
  if (essentia) return essentia;
  if (!existsSync(join(PEER_DIR, 'node_modules', 'essentia.js'))) {
    mkdirSync(PEER_DIR, { recursive: true });
    if (!existsSync(join(PEER_DIR, 'package.json'))) writeFileSync(join(PEER_DIR, 'package.json'), '{"name":"bench-peers","private":true}\n');
    console.log(`installing essentia.js into ${PEER_DIR}`);
    execFileSync('npm', ['install', '--no-audit', '--no-fund', '--silent', 'essentia.js'], { cwd: PEER_DIR, stdio: 'inherit' });
  }
  const req = createRequire(join(PEER_DIR, 'package.json'));
  const { EssentiaWASM, Essentia } = req('essentia.js');
  essentia = new Essentia(EssentiaWASM);
  return essentia;
}
async function essentiaPeer(file) {
  const e = essentiaLib();
  const buf = await decode(file, { rate: 44100, mono: true });
  const out = {};
  for (const method of ['degara', 'multifeature']) {
    const v = e.arrayToVector(buf.getChannelData(0));
    const t0 = performance.now();
    let res = null;
    try {
      const r = e.RhythmExtractor2013(v, 208, method, 40);
      res = fitGrid(Array.from(e.vectorToArray(r.ticks)), r.bpm);
    } catch (err) { res = null; }   // (it throws on a track where it finds no beat)
    out[`essentia ${method}`] = { res, ms: performance.now() - t0 };
    v.delete?.();
  }
  return out;
}

// ---- scoring

const RATIOS2 = [1, 2, 0.5, 3, 1 / 3];
const fold = (bpm) => { let b = bpm; while (b < 65) b *= 2; while (b >= 135) b /= 2; return b; };
function judge(p, r) {
  const none = { acc1: false, acc2: false, gridOk: false, err: Infinity, off: false, third: false, label: 'none' };
  if (!r || !(r.bpm > 0)) return none;
  const acc1 = Math.abs(r.bpm - fold(p.bpm)) <= 0.04 * fold(p.bpm);
  const ratio = RATIOS2.find((k) => Math.abs(r.bpm - k * p.bpm) <= 0.04 * k * p.bpm);
  const acc2 = ratio !== undefined;
  // the grid counts where the tempo is right, doubled or halved
  const gridOk = ratio === 1 || ratio === 2 || ratio === 0.5;
  const m = Math.min(60 / r.bpm, 60 / p.bpm);
  const signed = [];
  let cx = 0, cy = 0;
  for (const b of p.beats) {
    let e = ((b - r.offset) % m + m) % m;
    if (e > m / 2) e -= m;
    signed.push(e);
    cx += Math.cos(2 * Math.PI * e / m); cy += Math.sin(2 * Math.PI * e / m);
  }
  const errs = signed.map(Math.abs).sort((a, b) => a - b);
  signed.sort((a, b) => a - b);
  const err = errs[errs.length >> 1];
  const phase = Math.abs(Math.atan2(cy, cx) / (2 * Math.PI)), steady = Math.hypot(cx, cy) / p.beats.length;
  const off = gridOk && phase > 0.4 && steady > 0.5;
  const third = gridOk && phase > 0.27 && phase <= 0.4 && steady > 0.5;
  const label = acc2 ? `x${ratio === 1 / 3 ? '1/3' : ratio}` : `x${(r.bpm / p.bpm).toFixed(3)}`;
  return { acc1, acc2, gridOk, err: gridOk ? err : Infinity, early: signed[signed.length >> 1], off, third, label };
}

// ---- run

const peerCacheFile = join(SET, 'peers.json');
const peerCache = existsSync(peerCacheFile) ? JSON.parse(readFileSync(peerCacheFile, 'utf8')) : {};
const keyOf = (p) => { const s = statSync(join(SET, p.file)); return `${p.file}:${s.size}:${Math.round(s.mtimeMs)}`; };
// --no-peers: only the console's analyses (peers from the kept results where there are some)
const NO_PEERS = process.argv.includes('--no-peers');
const missing = NO_PEERS ? [] : pieces.filter((p) => !peerCache[keyOf(p)]);
if (missing.length) console.log(`peers: analysing ${missing.length} pieces (kept in ${peerCacheFile})`);
let nextPeer = 0, donePeers = 0;
await Promise.all(Array.from({ length: JOBS }, async () => {
  while (nextPeer < missing.length) {
    const p = missing[nextPeer++];
    const file = join(SET, p.file);
    const got = { ...(await aubioPeer(file)), ...(await essentiaPeer(file)) };
    peerCache[keyOf(p)] = got;
    if (++donePeers % 10 === 0) { writeFileSync(peerCacheFile, JSON.stringify(peerCache)); console.log(`peers: ${donePeers}/${missing.length}`); }
  }
}));
if (missing.length) writeFileSync(peerCacheFile, JSON.stringify(peerCache));

const SYSTEMS = ['new', 'previous', 'aubio tempo', 'aubio beat', 'essentia degara', 'essentia multifeature'];
const rows = [];
const ONLY_DEV = process.argv.includes('--dev');   // iterate on the development half alone
for (const p of pieces.filter((x) => !ONLY_DEV || !x.heldOut)) {
  const buf = await decode(join(SET, p.file));
  const time = (fn) => { const t0 = performance.now(); const v = fn(buf); return { res: v, ms: performance.now() - t0 }; };
  const got = { new: time(current.analyzeBPM), previous: time(previous.analyzeBPM), ...peerCache[keyOf(p)] };
  for (const s of SYSTEMS) if (!got[s]) got[s] = { res: null, ms: 0 };
  rows.push({ p, duration: buf.duration, got });
  if (VERBOSE) {
    const cell = (s) => {
      const j = judge(p, got[s].res);
      return `${got[s].res ? got[s].res.bpm.toFixed(1) : 'none'} ${j.label} ${Number.isFinite(j.err) ? (j.early * 1000).toFixed(0) : '-'}${j.off ? ' OFF' : j.third ? ' 3RD' : ''}`.padEnd(22);
    };
    console.log(`${p.heldOut ? 'H' : 'D'} ${p.file.replace(/\.mp3$/, '').padEnd(36)} ${p.bpm.toFixed(1).padStart(6)} | ${SYSTEMS.map(cell).join('|')}`);
  }
}

const pct = (k, n) => `${(100 * k / n).toFixed(1)} %`.padStart(8);
for (const [title, sel] of [['development half', (r) => !r.p.heldOut], ['held-out half', (r) => r.p.heldOut], ['all pieces', () => true]]) {
  const part = rows.filter(sel), n = part.length;
  if (!n) continue;
  const audio = part.reduce((s, r) => s + r.duration, 0);
  console.log(`\n${title}: ${n} pieces, ${(audio / 60).toFixed(1)} min (${[...new Set(part.map((r) => r.p.source))].map((s) => `${s} ${part.filter((r) => r.p.source === s).length}`).join(', ')})`);
  console.log(`${'system'.padEnd(22)}   Acc1     Acc2   grid<=10ms grid<=25ms  off-beat  third  x real time`);
  const figs = {};
  for (const s of SYSTEMS) {
    const js = part.map((r) => judge(r.p, r.got[s] && r.got[s].res));
    const ms = part.reduce((a, r) => a + (r.got[s] ? r.got[s].ms : 0), 0);
    const g = js.filter((j) => j.gridOk).length;
    const f = {
      acc1: js.filter((j) => j.acc1).length, acc2: js.filter((j) => j.acc2).length,
      g10: js.filter((j) => j.err <= 0.010).length, g25: js.filter((j) => j.err <= 0.025).length,
      off: js.filter((j) => j.off).length, third: js.filter((j) => j.third).length, speed: audio * 1000 / ms, graded: g,
    };
    figs[s] = f;
    console.log(`${s.padEnd(22)} ${pct(f.acc1, n)} ${pct(f.acc2, n)} ${pct(f.g10, n)}  ${pct(f.g25, n)}  ${String(f.off).padStart(6)} ${String(f.third).padStart(6)}  ${f.speed.toFixed(0).padStart(9)}`);
  }
  // the confidences of the console's analyses: how many wrong grids they flag, how many right ones
  for (const s of ['new', 'previous']) {
    const SURE = 0.3;   // as the library's TEMPO_SURE
    let wrongN = 0, wrongFlag = 0, rightN = 0, rightFlag = 0;
    for (const r of part) {
      const res = r.got[s].res, j = judge(r.p, res);
      const flag = !!res && (res.bpmConf < SURE || res.gridConf < SURE);
      if (j.err <= 0.025) { rightN++; rightFlag += flag; } else { wrongN++; wrongFlag += flag; }
    }
    console.log(`${s}: confidence below ${SURE}: ${wrongFlag} of ${wrongN} wrong tempos or grids flagged, ${rightFlag} of ${rightN} right ones`);
  }
  // where every peer agrees on the same grid and the truth says otherwise, the truth is suspect
  const suspects = part.filter((r) => {
    const peers = SYSTEMS.slice(2).map((s) => judge(r.p, r.got[s] && r.got[s].res));
    return peers.every((j) => j.gridOk && j.err > 0.025) && peers.every((j) => Math.abs(j.early - peers[0].early) < 0.015);
  });
  if (suspects.length) console.log(`truth to check (all peers agree on another phase): ${suspects.map((r) => r.p.file).join(', ')}`);
  // the same for the tempo: every peer within 2 % of one tempo that is no metrical relative of the truth's
  const tempoSuspects = part.filter((r) => {
    const res = SYSTEMS.slice(2).map((s) => r.got[s] && r.got[s].res);
    if (res.some((x) => !x || !(x.bpm > 0))) return false;
    const f0 = fold(res[0].bpm);
    return res.every((x) => Math.abs(fold(x.bpm) - f0) <= 0.02 * f0) && res.every((x) => !judge(r.p, x).acc2);
  });
  if (tempoSuspects.length) console.log(`tempo to check (all peers agree on another tempo): ${tempoSuspects.map((r) => `${r.p.file} ${r.p.bpm} vs ${fold(r.got['essentia degara'].res.bpm).toFixed(1)}`).join(', ')}`);
  if (title === 'held-out half') {
    const f = figs.new, peers = SYSTEMS.slice(2).map((s) => figs[s]);
    const ahead = peers.every((q) => f.acc1 >= q.acc1 && f.acc2 >= q.acc2 && f.g10 >= q.g10 && f.g25 >= q.g25 && f.off <= q.off && f.third <= q.third);
    const checks = [
      ['Accuracy2 >= 95 %', f.acc2 >= 0.95 * n], ['grid within 10 ms >= 90 %', f.g10 >= 0.9 * n],
      ['none off-beat or a third away', f.off + f.third === 0], ['ahead of every peer on each figure', ahead],
      ['>= 300 x real time', f.speed >= 300],
    ];
    console.log(`targets on the held-out half: ${checks.map(([k, ok]) => `${k}: ${ok ? 'met' : 'MISSED'}`).join('; ')}`);
  }
}
