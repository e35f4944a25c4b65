// Where key lock plays the true beats of real music: the key-lock processor (web/js/keylock-worklet.js,
// run here as plain code with the few names of the audio thread it uses) plays each piece of the
// real set as a deck at each rate would, for a stretch of it, and every true beat of that stretch is
// looked for in its output by matched filtering (the piece's own samples over -10…+50 ms around the
// beat, both differenced, against the output near where the model plays the beat, lags within
// ±30 ms). The current processor against the one of a baseline revision, on the same pieces.
//
//   node bench/keylock-beats.mjs [--set DIR] [--half held-out|dev|all] [--rates 0.97,1.03]
//                                [--seconds S] [--baseline REV] [-v]
//   (defaults: the real set of bench/realset.mjs, held-out half, 12 s from 20 s into each piece,
//   baseline 421127e, the processor before its attack finder weighed the steps between frames;
//   -v: a line per piece and rate, development half only)
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { DEFAULT_OUT } from './realset.mjs';

const arg = (name, dflt) => { const i = process.argv.indexOf(name); return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : dflt; };
const SET = arg('--set', DEFAULT_OUT);
const HALF = arg('--half', 'held-out');
const RATES = arg('--rates', '0.97,1.03').split(',').map(Number).filter((r) => r > 0);
const SECONDS = Number(arg('--seconds', '12'));
const BASE = arg('--baseline', '421127e');
const VERBOSE = process.argv.includes('-v') && HALF === 'dev';
const SR = 44100;
const FROM = 20;                  // s into each piece where the deck starts
const SEG = [-0.01, 0.05];        // s of the piece around each beat matched
const REACH = 0.03;               // s either side of the model where a beat is looked for
const EDGE = 0.2;                 // s at either end of the stretch left out
const LIMITS = [2, 5];            // ms

// A processor class from its source: the audio thread's names given as plain values.
function processorClass(src) {
  let cls = null;
  const scope = { sampleRate: SR, currentFrame: 0 };
  class AudioWorkletProcessor { constructor() { this.port = { postMessage() {}, onmessage: null }; } }
  new Function('AudioWorkletProcessor', 'registerProcessor', 'scope', `with (scope) { ${src} }`)(AudioWorkletProcessor, (n, c) => { cls = c; }, scope);
  return { cls, scope };
}
const KINDS = [
  ['baseline', processorClass(execFileSync('git', ['show', `${BASE}:web/js/keylock-worklet.js`], { encoding: 'utf8' }))],
  ['current', processorClass(readFileSync(new URL('../web/js/keylock-worklet.js', import.meta.url), 'utf8'))],
];

function decode(path) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', path, '-f', 'f32le', '-ac', '2', '-ar', String(SR), '-'], { maxBuffer: 1 << 30 });
  const all = new Float32Array(raw.buffer, raw.byteOffset, raw.length >> 2), n = all.length >> 1;
  const L = new Float32Array(n), R = new Float32Array(n);
  for (let i = 0; i < n; i++) { L[i] = all[2 * i]; R[i] = all[2 * i + 1]; }
  return [L, R];
}

// The left output of the processor playing [L, R] from FROM s as a deck at `rate` with key lock on.
function play({ cls, scope }, L, R, rate) {
  const p = new cls({ processorOptions: { channels: [L, R], id: 1 } });
  const par = { ratio: [1 / rate], piece: [-1], position: [FROM], loopStart: [0], loopEnd: [0], track: [4 + 2 + 1] };
  const out = [new Float32Array(128), new Float32Array(128)], Y = new Float32Array(Math.round(SECONDS * SR));
  for (let q = 0; q * 128 < Y.length; q++) {
    scope.currentFrame = q * 128;
    p.process([], [out], par);
    Y.set(out[0].subarray(0, Math.min(128, Y.length - q * 128)), q * 128);
  }
  return Y;
}

// ms from the model at which each true beat of the stretch sounds in Y.
function beatErrors(L, Y, beats, rate) {
  const k0 = Math.round(SEG[0] * SR), K = Math.round((SEG[1] - SEG[0]) * SR), W = Math.round(REACH * SR), errs = [];
  for (const b of beats) {
    const tb = (b - FROM) / rate;
    if (tb < EDGE || tb > SECONDS - EDGE) continue;
    const u0 = Math.round(b * SR) + k0, v0 = Math.round(tb * SR) + k0;
    let xx = 0;
    for (let k = 0; k < K; k++) { const a = L[u0 + k] - L[u0 + k - 1]; xx += a * a; }
    if (!(xx > 0)) continue;
    let best = -Infinity, at = 0;
    for (let l = -W; l <= W; l++) {
      let xy = 0, yy = 0;
      for (let k = 0; k < K; k++) {
        const a = L[u0 + k] - L[u0 + k - 1], c = Y[v0 + l + k] - Y[v0 + l + k - 1];
        xy += a * c; yy += c * c;
      }
      const s = yy > 0 ? xy / Math.sqrt(xx * yy) : 0;
      if (s > best) { best = s; at = l; }
    }
    errs.push(at / SR * 1000);
  }
  return errs;
}

const truthFile = join(SET, 'truth.json');
if (!existsSync(truthFile)) { console.log(`no real set in ${SET} (node bench/realset.mjs makes it)`); process.exit(1); }
const pieces = JSON.parse(readFileSync(truthFile, 'utf8')).pieces.filter((p) => (HALF === 'all' || (HALF === 'dev' ? !p.heldOut : p.heldOut)) &&
  existsSync(join(SET, p.file)) && p.beats.some((b) => b > FROM + 1) && p.beats.at(-1) > FROM + SECONDS);
console.log(`key lock, true beats as played: ${pieces.length} pieces (${HALF} half) at rates ${RATES.join(', ')}, ${SECONDS} s from ${FROM} s each; baseline ${BASE}`);
const totals = KINDS.map(() => ({ n: 0, within: LIMITS.map(() => 0), worst: 0 }));
for (const p of pieces) {
  const [L, R] = decode(join(SET, p.file));
  for (const rate of RATES) {
    const line = [];
    KINDS.forEach(([name, kind], i) => {
      const e = beatErrors(L, play(kind, L, R, rate), p.beats, rate).map(Math.abs), t = totals[i];
      t.n += e.length;
      LIMITS.forEach((ms, j) => { t.within[j] += e.filter((x) => x <= ms).length; });
      t.worst = Math.max(t.worst, ...e);
      line.push(`${name} ${LIMITS.map((ms) => e.filter((x) => x <= ms).length).join('/')} of ${e.length}, worst ${Math.max(0, ...e).toFixed(1)} ms`);
    });
    if (VERBOSE) console.log(`  ${p.file} at ${rate}: ${line.join('; ')}`);
  }
}
const pct = (k, n) => (n ? (100 * k / n).toFixed(1) : '—');
KINDS.forEach(([name], i) => {
  const t = totals[i];
  console.log(`${name.padEnd(8)}: ${t.n} beats, within ${LIMITS.map((ms, j) => `${ms} ms ${pct(t.within[j], t.n)} %`).join(', within ')}, worst ${t.worst.toFixed(1)} ms`);
});
console.log(`current / baseline, beats within ${LIMITS[0]} ms: ${(totals[1].within[0] / Math.max(1, totals[0].within[0])).toFixed(2)}`);
