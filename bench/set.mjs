// The unattended set, measured as a listener hears it. A folder of tracks with a truth file (true
// beat times per piece) is imported into the console, queued, and played by SELECTOR AUTO alone, in
// real time, until the queue ends or the time is up. An audio worklet reads the master after the
// limiter (where the recording tap sits), timestamped in frames of the audio clock, and measures:
// - the phase of every transition as heard: at the crossfader's midpoint the master is captured
//   (±3.5 s) and, for each of the two tracks, every true beat near the midpoint is found in it by
//   matched filtering: the track's own decoded samples around that beat (read at the deck's rate,
//   or at their own speed where key lock plays them) are slid along the master and the lag of the
//   best normalised correlation (both signals differenced, so the match rests on the attack and
//   not on the bass, interpolated to a fraction of a sample) gives when that beat was heard. The
//   model only says which stretch of each track to look for; when it sounds is read off the audio
//   (chain latency, key-lock delay and late starts included). The other track, uncorrelated with
//   it, is noise to the match. The error is the incoming beats against the nearest outgoing ones.
// - gaps: the master below −60 dB for more than 50 ms where the tracks themselves, at the decks'
//   positions and gains, are not that quiet;
// - clicks: sample-to-sample steps of the master larger than the material's own (each deck's
//   largest step within 0.1 s of its position, scaled by its rate and gain, summed over the decks
//   heard, times the master chain's small-signal gain);
// - underruns (playbackStats), the order played, the history, the largest pull of any deck against
//   the guard (its pitch range and 10 %), and the page's memory (JS heap after a collection, and the
//   renderer's resident size less the decks' audio) when the first transition starts and at the end.
//
// Truth file: {"pieces":[{"file","source","bpm","beatsPerBar","beats":[s...],"heldOut"}]}.
// Without --dir: 12 synthetic tracks (kick, bass, chords; 118–132 BPM) made here, with their truth.
//
//   node bench/set.mjs [--dir FOLDER] [--held-out | --half dev|all] [--tracks N (≤ 60)] [--minutes M]
//                      [--keylock on|off] [--order tempo|file] [--pick spread|first] [--skip K] [--out FILE.json]
//   node bench/set.mjs --check 0,7,20 [--dir ... as above]: no console; the measurement itself is
//   checked where the answer is known. Each pair of neighbours in the queue is mixed here, sample by
//   sample, the incoming track placed so that its true beats fall the given ms after the outgoing
//   one's, both read at rates the beats call for and heard a chain delay late; the measurement must
//   read that offset back.
//   --offset-ms 0,7,20: a synced incoming deck is set back by these ms in turn, through its model,
//   once it is in: the measurement as heard must follow the model's figure by as much.
//   --read FILE.json: the figures of a run's out file, also of one still going or cut short ("partial").
//   --snapshots PREFIX: heap snapshots of the page at the first transition and at the end
//   (PREFIX-start.heapsnapshot, PREFIX-end.heapsnapshot), to see what a growing heap holds.
//   (defaults: synthetic set, 8 tracks, 10 minutes, key lock off, tempo order. More tracks than pieces
//   repeat them up and down the tempo order, under other names. KELMARO_BIN=... for another
//   launcher, KELMARO_TEST_STATIC=1 without one)
import { mkdirSync, existsSync, writeFileSync, renameSync, readFileSync, symlinkSync, readdirSync, statSync } from 'node:fs';
import { join, basename, extname, resolve } from 'node:path';
import { loadavg } from 'node:os';
import { execFileSync } from 'node:child_process';
import { parseArgs } from 'node:util';
import { openConsole } from '../tests/web/harness.mjs';
import { FIXTURES } from '../tests/web/fixtures.mjs';
import { wavBytes } from '../tests/web/audio-fixtures.mjs';
import { pageFiles } from '../tests/web/library-fixtures.mjs';

const { values: opt } = parseArgs({
  options: {
    dir: { type: 'string' }, half: { type: 'string' }, 'held-out': { type: 'boolean' }, tracks: { type: 'string' },
    minutes: { type: 'string' }, keylock: { type: 'string', default: 'off' }, order: { type: 'string', default: 'tempo' },
    out: { type: 'string' }, pick: { type: 'string', default: 'spread' }, check: { type: 'string' },
    'offset-ms': { type: 'string' }, read: { type: 'string' }, skip: { type: 'string' }, snapshots: { type: 'string' },
  },
});
// ---- --read: a run's out file summed up, whether the run has ended or not
if (opt.read) {
  const d = JSON.parse(readFileSync(opt.read, 'utf8'));
  const plan = (r) => (d.starts.find((s) => s.names[0] === r.names[0] && s.names[1] === r.names[1]) || {}).plan || {};
  const synced = d.results.filter((r) => plan(r).sync), e = synced.map((r) => Math.abs(r.heard ? r.heard.e : NaN));
  const within = (ms) => e.filter((x) => x <= ms).length;
  const mb = (x) => (x / 1048576).toFixed(2);
  console.log(`${d.partial ? 'partial (run going or cut short)' : 'final'}: key lock ${d.keylock ? 'on' : 'off'}, ${d.results.length} transitions measured, ${synced.length} synced:` +
    ` within 5 ms ${within(5)}, within 10 ms ${within(10)}, beyond 20 ms ${e.filter((x) => x > 20).length}, unmeasured ${e.filter((x) => !Number.isFinite(x)).length}` +
    `; played ${d.order.length} of ${d.queue.length}, ${d.order.every((n, i) => n === d.queue[i]) ? 'in queue order' : 'NOT in queue order'}; underruns ${d.stats ? d.stats.ev : '?'}` +
    `; JS heap ${d.mem0 ? mb(d.mem0.heap) : '?'} MB at the first transition${(d.mems || []).map((m) => `, ${mb(m.heap)} at ${m.min.toFixed(0)} min`).join('')}${d.mem1 ? `, ${mb(d.mem1.heap)} at the end` : ''}` +
    (d.partial ? '' : `; gaps ${d.gaps.length}, clicks ${d.clicks.length}, largest pull ${(100 * d.pullMax).toFixed(2)} %`));
  for (const r of d.results) console.log(`  ${r.names.join(' → ')}: ${plan(r).sync ? 'sync' : 'FADE'} heard ${r.heard && Number.isFinite(r.heard.e) ? r.heard.e.toFixed(1) : '—'} ms, model ${Number.isFinite(r.model) ? r.model.toFixed(1) : '—'} ms`);
  process.exit(0);
}
const MAX_TRACKS = 60;
const HALF = opt['held-out'] ? 'held-out' : opt.half || (opt.dir ? 'held-out' : 'all');
const MINUTES = Number(opt.minutes) > 0 ? Number(opt.minutes) : 10;
const KEYLOCK = opt.keylock === 'on';
const CAP = 3.5;                   // s of master captured either side of a transition's midpoint
const NEAR_BEATS = 4;              // beats either side of the midpoint that are compared
const NEAR_MAX = 3;                // s, at most
// s of a track around each true beat matched against the master: long where the deck plays its
// samples straight (music rendered from notes repeats itself exactly over shorter stretches), short
// through key lock, whose read head jumps every few tens of milliseconds.
const SEG = [-0.02, 0.2];
const KL_SEG = [-0.01, 0.05];
const LAGS = [-0.02, 0.075];       // s: where a beat may be heard against where the model plays it (key lock's delay included)
const NEAR_REACH = 0.002;          // s around the deck's lag where a beat's own peak is looked for, without key lock
const KL_REACH = 0.035;            // and with it (its delay moves by up to a jump)
const MIN_FOUND = 3;               // beats of a deck found, at least, for its lag to be its own
const MIN_MATCH = 0.25;            // normalised correlation below which a beat is not taken as found
// A deck played straight has one lag for all its beats; music that repeats itself (a riff, a quiet
// track under a loud one) can give a second, near-equal peak of the summed match elsewhere in the
// window. Its lag is taken as its own only where the peak beats the best one further than
// LAG_APART from it by this factor, and at least half its beats are found there; else the other
// deck's (the same chain) or none: a beat unmeasured, not misread.
const LAG_MARGIN = 1.5;
const LAG_APART = 0.003;           // s
const LIMITS = [5, 10, 20];        // ms
const QUIET = 0.001;               // −60 dB
const SOURCE_QUIET = 0.002;        // a track this quiet at its position explains a quiet master
const GAP_EDGE = 0.015;            // s trimmed from either end of a quiet run before asking the tracks
const DRY_LAGS = [0.006];          // s from a deck's model to the master: the limiter's look-ahead
const KL_LAGS = [0.006, 0.016, 0.026, 0.036, 0.046, 0.056, 0.066]; // and through key lock, whose delay wanders
// A step below −60 dB is no click, whatever the material: a tail dying out to silence has none of
// its own, yet the chain's filters and the key lock leave steps of a few millionths there.
const CLICK_FLOOR = QUIET;
const FILTER_TOL = 1.1;           // the decks' flat filters and the limiter reshape a waveform a little; a click is a step many times larger
const ENV_BLOCK = 0.01;            // s of track per level and step summary block
const MIN_BYTES = 16384;
const OFFSETS = (opt['offset-ms'] || '').split(',').filter((x) => x !== '').map(Number).filter(Number.isFinite);
const OFFSET_LEAD = 0.25;          // s after the start at which the known offset is set
const MEM_EVERY = 600;             // s between memory readings during a run

// ---- the synthetic set, with its truth: kick on every beat after the intro, an off-beat bass, a chord per bar
const SR = 44100;
// name, tempo, length (s), drumless intro (beats), key (semitones above A), minor
const SET = [
  ['Kelmaro Riddim - Ouverture', 124, 72, 0, 0, true],
  ['Sound Bwoy - Lève-toi', 120, 64, 8, 3, false],
  ['Dub Station - Rue Haute', 128, 88, 0, 5, true],
  ['Basse Fréquence - Nuit', 118, 60, 16, 7, true],
  ['Ital Steppers - Marche', 126, 80, 0, 2, false],
  ['Rockers Crew - Vite', 132, 68, 8, 10, true],
  ['Roots Massive - Lent', 122, 90, 0, 8, false],
  ['Kelmaro Riddim - Sirène', 130, 76, 0, 1, true],
  ['Deep Culture - Fond', 119, 62, 16, 4, true],
  ['Mystic Sound - Vapeur', 127, 84, 0, 9, false],
  ['Dubwise Unit - Écho', 123, 70, 8, 6, true],
  ['Sound Bwoy - Final', 131, 78, 0, 11, false],
];

function synth([, bpm, seconds, intro, key, minor]) {
  const n = Math.round(seconds * SR), L = new Float32Array(n), R = new Float32Array(n);
  const beat = 60 / bpm, hz = (m) => 440 * Math.pow(2, (m - 69) / 12);
  const add = (t0, len, fn, gl = 1, gr = 1) => {
    const i0 = Math.round(t0 * SR), m = Math.min(n - i0, Math.round(len * SR));
    for (let i = 0; i < m; i++) { const v = fn(i / SR, len); L[i0 + i] += gl * v; R[i0 + i] += gr * v; }
  };
  // Soft edges so that no note starts or stops with a step.
  const env = (d, len, a = 0.01, r = 0.02) => Math.min(1, d / a, (len - d) / r);
  for (let k = intro; k * beat < seconds - 0.4; k++) {
    add(k * beat, 0.35, (d) => 0.8 * Math.sin(2 * Math.PI * (45 * d + 75 * (1 - Math.exp(-d * 30)) / 30)) * Math.exp(-d * 12) * Math.min(1, (0.35 - d) / 0.02));
  }
  const prog = minor ? [[0, 3, 7], [5, 8, 12], [7, 11, 14], [0, 3, 7]] : [[0, 4, 7], [5, 9, 12], [7, 11, 14], [0, 4, 7]];
  for (let b = 0; b * 4 * beat < seconds; b++) {
    const ch = prog[b % 4], t0 = b * 4 * beat, len = Math.min(4 * beat, seconds - t0);
    for (const s of ch) {
      const f = hz(57 + key + s);
      add(t0, len, (d, l) => 0.05 * env(d, l, 0.02, 0.05) * (Math.sin(2 * Math.PI * f * d) + 0.3 * Math.sin(4 * Math.PI * f * d)), 0.9, 1);
    }
    const fb = hz(33 + key + ch[0]);
    for (let k = 0; k < 4; k++) {
      const tb = t0 + (k + 0.5) * beat;
      if (tb + beat / 2 < seconds) add(tb, beat * 0.45, (d, l) => 0.12 * env(d, l, 0.01, 0.03) * Math.sin(2 * Math.PI * fb * d));
    }
  }
  // A short fade in and a one-second fade out, as a finished track has.
  for (let i = 0; i < n; i++) {
    const g = Math.min(1, i / (0.05 * SR), (n - i) / SR);
    L[i] *= g; R[i] *= g;
  }
  return [L, R];
}

function syntheticFolder() {
  const dir = join(FIXTURES, 'set-v3'); // a new name whenever the synthesis changes
  mkdirSync(dir, { recursive: true });
  const pieces = SET.map((t) => {
    const file = t[0] + '.wav', path = join(dir, file);
    if (!existsSync(path)) { const tmp = `${path}.${process.pid}.tmp`; writeFileSync(tmp, wavBytes({ sr: SR, chans: synth(t) })); renameSync(tmp, path); }
    const beat = 60 / t[1], beats = [];
    for (let k = 0; k * beat < t[2] - 0.4; k++) beats.push(Math.round(k * beat * 1e6) / 1e6);
    return { file, source: 'synthetic', bpm: t[1], beatsPerBar: 4, beats, heldOut: true };
  });
  writeFileSync(join(dir, 'truth.json'), JSON.stringify({ pieces }));
  return dir;
}

// ---- the queue: the chosen pieces in tempo order, up and down again when more tracks are asked for
const DIR = resolve(opt.dir || syntheticFolder());
const truth = JSON.parse(readFileSync(join(DIR, 'truth.json'), 'utf8'));
let pieces = truth.pieces.filter((p) => (HALF === 'all' || (HALF === 'dev' ? !p.heldOut : p.heldOut)) &&
  Array.isArray(p.beats) && p.beats.length > 8 && existsSync(join(DIR, p.file)));
// A file too small to hold its music would only be dropped by the selector.
const tooSmall = pieces.filter((p) => statSync(join(DIR, p.file)).size < MIN_BYTES);
pieces = pieces.filter((p) => !tooSmall.includes(p));
if (opt.order === 'tempo') pieces.sort((a, b) => a.bpm - b.bpm);
if (!pieces.length) { console.log(`no pieces with beats in ${DIR} (${HALF})`); process.exit(1); }
const N = Math.max(2, Math.min(MAX_TRACKS, Number(opt.tracks) || (opt.dir ? pieces.length : 8)));
// Fewer tracks than pieces: spread over the whole list (the whole tempo range), in its order, or its first ones.
if (N < pieces.length && opt.pick === 'first') pieces = pieces.slice(0, N);
else if (N < pieces.length) pieces = Array.from({ length: N }, (_, i) => pieces[Math.round(i * (pieces.length - 1) / (N - 1))]);
// --skip K: the set starts K pieces into that list (a short run on another part of the tempo range).
if (Number(opt.skip) > 0) pieces = pieces.slice(Math.min(pieces.length - 2, Number(opt.skip)));
const copies = join(FIXTURES, 'set-copies', basename(DIR));
mkdirSync(copies, { recursive: true });
const seen = new Map();
const queue = [];
for (let k = 0; queue.length < N; k++) {
  const n = pieces.length, period = Math.max(1, 2 * n - 2), j = k % period, p = pieces[j < n ? j : period - j];
  const count = (seen.get(p.file) || 0) + 1;
  seen.set(p.file, count);
  let path = join(DIR, p.file);
  if (count > 1) {
    const name = basename(p.file, extname(p.file)) + ' ~' + count + extname(p.file);
    path = join(copies, name);
    if (!existsSync(path)) symlinkSync(join(DIR, p.file), path);
  }
  queue.push({ name: basename(path), path, piece: p });
}
const byName = new Map(queue.map((q) => [q.name, q]));

// ---- the measuring worklet on the master: steps, quiet runs, and a ring of the last 21 s for captures
const TAP = `
const RING = 1 << 20, MASK = RING - 1;
class SetTap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.ring = new Float32Array(RING);
    this.prev = [0, 0]; this.quiet = 0; this.quietAt = 0; this.step = 0; this.at = 0; this.n = 0;
    // Frames counted here, a quantum per call: the scope's currentFrame stands still while the page
    // holds the audio graph (a busy machine) and never runs ahead, so the first call's frame is the
    // largest currentFrame less the quanta counted.
    this.calls = 0; this.base = -Infinity;
    this.want = [];
    this.port.onmessage = (e) => this.want.push(e.data);
  }
  process(inputs) {
    this.base = Math.max(this.base, currentFrame - 128 * this.calls);
    const f0 = this.base + 128 * this.calls++, m = inputs[0], l = m && m[0], r = m && (m[1] || m[0]), ring = this.ring;
    let ss = 0, step = this.step, at = this.at;
    if (l) {
      for (let c = 0; c < 2; c++) {
        const x = c ? r : l;
        let p = this.prev[c];
        for (let i = 0; i < x.length; i++) {
          const v = x[i], d = v > p ? v - p : p - v;
          if (d > step) { step = d; at = f0 + i; }
          ss += v * v; p = v;
        }
        this.prev[c] = p;
      }
      for (let i = 0; i < 128; i++) ring[(f0 + i) & MASK] = 0.5 * (l[i] + r[i]);
    } else {
      this.prev[0] = this.prev[1] = 0;
      for (let i = 0; i < 128; i++) ring[(f0 + i) & MASK] = 0;
    }
    if (Math.sqrt(ss / 256) < ${QUIET}) { if (!this.quiet) this.quietAt = f0; this.quiet += 128; }
    else { if (this.quiet > 0.05 * sampleRate) this.port.postMessage({ gap: [this.quietAt, this.quiet] }); this.quiet = 0; }
    if (++this.n === 8) { this.port.postMessage({ f: f0, step, at }); step = 0; at = 0; this.n = 0; }
    this.step = step; this.at = at;
    for (let k = this.want.length - 1; k >= 0; k--) {
      const w = this.want[k];
      if (f0 + 128 < w.from + w.n) continue;
      const out = new Float32Array(w.buf);
      const ok = w.from >= f0 + 128 - RING;
      if (ok) for (let i = 0; i < w.n; i++) out[i] = ring[(w.from + i) & MASK];
      this.port.postMessage({ cap: w.id, ok, buf: w.buf }, [w.buf]);
      this.want.splice(k, 1);
    }
    return true;
  }
}
registerProcessor('set-tap', SetTap);
`;

// ---- page side: everything the page keeps is drained every few seconds, so it does not grow
function instrument({ tap, cap, envBlock, keylock, offsets, offsetLead }) {
  const ctx = Engine.ctx, sr = ctx.sampleRate;
  const b64 = (f32) => {
    const u = new Uint8Array(f32.buffer, f32.byteOffset, f32.byteLength);
    let s = '';
    for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const R = window.__set = { chunks: [], gaps: [], states: [], plays: [], starts: [], caps: [], envs: [], log: [[], []], pending: new Map(), id: 0, offsetCount: 0, loads: [] };
  return ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([tap], { type: 'text/javascript' }))).then(() => {
    const node = new AudioWorkletNode(ctx, 'set-tap', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
    Engine.limiter.connect(node);
    const sink = ctx.createGain();
    sink.gain.value = 0;
    node.connect(sink);
    sink.connect(ctx.destination);
    for (const d of decks) d.setKeyLock(keylock);
    // Each track's level and largest step per block of its own time, from the very samples the deck plays.
    const envSeen = new Set();
    for (const d of decks) d.on('load', () => {
      const name = d.track && d.track.file.name;
      R.loads.push([ctx.currentTime, d.idx, name]);
      if (!d.buffer || envSeen.has(name)) return;
      envSeen.add(name);
      const B = Math.round(envBlock * d.buffer.sampleRate), n = Math.ceil(d.buffer.length / B);
      const out = new Float32Array(2 * n);
      for (let c = 0; c < d.buffer.numberOfChannels; c++) {
        const x = d.buffer.getChannelData(c);
        for (let k = 0; k < n; k++) {
          let ss = out[k] * out[k] * B * c, st = out[n + k];
          for (let i = k * B, e = Math.min(x.length, i + B); i < e; i++) {
            const v = x[i]; ss += v * v;
            if (i) { const s = Math.abs(v - x[i - 1]); if (s > st) st = s; }
          }
          out[k] = Math.sqrt(ss / (B * (c + 1)));
          out[n + k] = st;
        }
      }
      R.envs.push({ name, n, data: b64(out) });
    });
    node.port.onmessage = (e) => {
      const m = e.data;
      if (m.gap) R.gaps.push(m.gap);
      else if (m.cap !== undefined) finishCapture(m);
      else R.chunks.push(m.f, m.step, m.at);
    };
    const start = AutoMix.start;
    AutoMix.start = function () {
      const from = decks[xfSlider.v > 0 ? 1 : 0], to = decks[1 - from.idx];
      R.starts.push({
        t: ctx.currentTime, from: from.idx, left: (from.duration - from.position()) / from.rate, plan: to.buffer ? AutoMix.plan(from, to) : null,
        bpm: [from.effBpm, to.bpm], names: [from.track && from.track.file.name, to.track && to.track.file.name],
      });
      const r = start.apply(this, arguments), st = R.starts.at(-1);
      if (offsets.length && st.plan && st.plan.sync) {
        const ms = offsets[R.offsetCount++ % offsets.length], at = ctx.currentTime + offsetLead;
        to.seek(to.position(at) - ms / 1000 * to.rate, at);
        st.offset = ms;
      }
      return r;
    };
    const phase = (d, pos) => { const x = (pos - d.gridOffset) / d.beatLen; return x - Math.floor(x); };
    const wrap = (x) => x - Math.floor(x + 0.5);
    function finishCapture(m) {
      const p = R.pending.get(m.cap);
      R.pending.delete(m.cap);
      if (!p || !m.ok) { R.caps.push({ ...(p ? p.info : {}), lost: true }); return; }
      const lo = p.tMid - cap - 0.5, hi = p.tMid + cap + 0.5;
      const deckPart = (d) => {
        const log = R.log[d.idx].filter((x) => x[0] >= lo && x[0] <= hi && x[3]);
        if (!log.length || !d.buffer) return null;
        const b = d.buffer, bsr = b.sampleRate;
        const p0 = Math.max(0, Math.min(...log.map((x) => x[1])) - 0.3), p1 = Math.min(d.duration, Math.max(...log.map((x) => x[1])) + 0.3);
        const i0 = Math.floor(p0 * bsr), i1 = Math.ceil(p1 * bsr), ref = new Float32Array(i1 - i0);
        for (let c = 0; c < b.numberOfChannels; c++) {
          const x = b.getChannelData(c);
          for (let i = i0; i < i1; i++) ref[i - i0] += x[i] / b.numberOfChannels;
        }
        return { log: log.map((x) => [x[0], x[1], x[2]]), refFrom: i0 / bsr, bsr, ref: b64(ref), kl: d.keyLock && !!d.kl, name: d.track.file.name };
      };
      R.caps.push({ ...p.info, from: p.from, sr, master: b64(new Float32Array(m.buf)), decks: [deckPart(p.fromDeck), deckPart(p.toDeck)] });
    }
    let seenRun = null;
    const was = [false, false];
    const frame = () => {
      const t = ctx.currentTime, run = AutoMix.run;
      for (const d of decks) {
        const L = R.log[d.idx];
        L.push([t, d.position(t), d.rate, d.playing && !d.special]);
        while (L.length && L[0][0] < t - 2 * cap - 10) L.shift();
        if (d.playing && !was[d.idx]) R.plays.push({ t, deck: d.idx, name: d.track.file.name });
        was[d.idx] = d.playing;
      }
      if (run && seenRun !== run && performance.now() - run.t0 >= run.dur / 2) {
        seenRun = run;
        const [a, b] = decks, [from, to] = run.v1 > 0 ? [a, b] : [b, a];
        const id = ++R.id, f = Math.round((t - cap) * sr), n = Math.round(2 * cap * sr), buf = new ArrayBuffer(4 * n);
        const beatMs = 60000 / (from.effBpm || 120);
        const grid = from.bpm && to.bpm ? -wrap(phase(to, to.position(t)) - phase(from, from.position(t))) * beatMs : NaN;
        R.pending.set(id, { tMid: t, from: f, fromDeck: from, toDeck: to, info: { id, tMid: t, grid, beatMs, names: [from.track.file.name, to.track.file.name], effBpm: [from.effBpm, to.effBpm] } });
        node.port.postMessage({ id, from: f, n, buf }, [buf]);
      }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    R.unders = []; R.underLast = 0;
    R.timer = setInterval(() => {
      const ps = ctx.playbackStats;
      if (ps && ps.underrunEvents !== R.underLast) { R.unders.push([ctx.currentTime, ps.underrunEvents - R.underLast]); R.underLast = ps.underrunEvents; }
      R.states.push([ctx.currentTime, decks.map((d) => (d.playing ? [d.audible, d.rate, d.position(), d.track.file.name, d.pitch, d.range, d.keyLock && !!d.kl && Math.abs(d.rate - 1) > 0.0005] : null))]);
    }, 50);
    R.drain = () => {
      const out = { chunks: R.chunks, gaps: R.gaps, states: R.states, plays: R.plays, starts: R.starts, caps: R.caps, envs: R.envs, now: ctx.currentTime, on: Selector.on, stats: ctx.playbackStats && R.stats0 ? { ev: ctx.playbackStats.underrunEvents - R.stats0.ev, dur: ctx.playbackStats.underrunDuration - R.stats0.dur } : null, hist: Library.history.length, unders: R.unders, loads: R.loads };
      R.unders = []; R.loads = [];
      R.chunks = []; R.gaps = []; R.states = []; R.plays = []; R.starts = []; R.caps = []; R.envs = [];
      return out;
    };
  });
}

// ---- as heard: when each true beat near the midpoint sounds in the captured master
const f32 = (s) => { if (s instanceof Float32Array) return s; const b = Buffer.from(s, 'base64'); return new Float32Array(b.buffer, b.byteOffset, b.length / 4); };
function heardTransition(cap) {
  const M = f32(cap.master), sr = cap.sr, F = cap.from;
  const dM = new Float32Array(M.length);
  for (let i = 1; i < M.length; i++) dM[i] = M[i] - M[i - 1];
  const e2 = new Float64Array(M.length + 1);
  for (let i = 0; i < M.length; i++) e2[i + 1] = e2[i] + dM[i] * dM[i];
  const beatS = cap.beatMs / 1000, near = Math.min(NEAR_MAX, NEAR_BEATS * beatS);
  const side = (part) => {
    if (!part) return [];
    const q = byName.get(part.name), beats = q ? q.piece.beats : [];
    const ref = f32(part.ref), bsr = part.bsr, log = part.log;
    const at = (pos) => { // the model's time for a track position (its pieces are linear), and the rate there
      let j = 0;
      while (j < log.length - 1 && log[j + 1][1] <= pos) j++;
      return [log[j][0] + (pos - log[j][1]) / log[j][2], log[j][2]];
    };
    const src = (pos) => {
      const x = (pos - part.refFrom) * bsr, i = Math.floor(x);
      if (i < 0 || i + 1 >= ref.length) return NaN;
      return ref[i] + (x - i) * (ref[i + 1] - ref[i]);
    };
    const curves = [];
    const l0 = Math.round(LAGS[0] * sr), l1 = Math.round(LAGS[1] * sr);
    for (const b of beats) {
      const [tb, rate] = at(b);
      if (!(Math.abs(tb - cap.tMid) <= near)) continue;
      const speed = part.kl && Math.abs(rate - 1) > 0.0005 ? 1 : rate;
      const seg = speed === 1 && rate !== 1 ? KL_SEG : SEG;
      const k0 = Math.round(seg[0] * sr), k1 = Math.round(seg[1] * sr), K = k1 - k0;
      const R = new Float32Array(K);
      let prev = src(b + speed * (k0 - 1) / sr), bad = !Number.isFinite(prev), rr = 0;
      for (let k = 0; k < K; k++) {
        const v = src(b + speed * (k0 + k) / sr);
        if (!Number.isFinite(v)) { bad = true; break; }
        R[k] = v - prev; prev = v; rr += R[k] * R[k];
      }
      const base = Math.round(tb * sr) - F + k0;
      if (bad || rr === 0 || base + l0 < 1 || base + l1 + K >= M.length) continue;
      const ncc = new Float64Array(l1 - l0 + 1);
      for (let l = l0; l <= l1; l++) {
        const s0 = base + l;
        let xy = 0;
        for (let k = 0; k < K; k++) xy += dM[s0 + k] * R[k];
        const mm = e2[s0 + K] - e2[s0];
        ncc[l - l0] = mm > 0 ? xy / Math.sqrt(mm * rr) : 0;
      }
      curves.push({ b, tb, ncc, kl: speed === 1 && rate !== 1 });
    }
    // The deck's lag over all its beats first (one chain delay without key lock), then each beat's
    // own peak near it: within a few samples without key lock, within the key lock's delay range with it.
    const sum = new Float64Array(l1 - l0 + 1);
    for (const c of curves) for (let i = 0; i < sum.length; i++) sum[i] += c.ncc[i];
    let g = 0;
    for (let i = 1; i < sum.length; i++) if (sum[i] > sum[g]) g = i;
    const apart = Math.round(LAG_APART * sr);
    let second = 0;
    for (let i = 0; i < sum.length; i++) if (Math.abs(i - g) > apart && sum[i] > second) second = sum[i];
    const out = [];
    out.margin = second > 0 ? sum[g] / second : Infinity;
    const peak = (ncc, reach) => {
      const w = Math.round(reach * sr);
      let bi = Math.max(0, g - w);
      for (let i = bi; i <= Math.min(ncc.length - 1, g + w); i++) if (ncc[i] > ncc[bi]) bi = i;
      return bi;
    };
    for (const c of curves) {
      const ncc = c.ncc;
      let bi = peak(ncc, NEAR_REACH);
      // Through key lock a beat may sound off its deck's lag (a read head between joins), but it is
      // taken there only on a clearly better match: the other deck's drums (one kit in many
      // tracks) or a held chord a period away match nearly as well as the beat itself.
      if (c.kl) { const far = peak(ncc, KL_REACH); if (!(ncc[bi] > 0) || ncc[far] >= LAG_MARGIN * ncc[bi]) bi = far; }
      const best = ncc[bi];
      let frac = 0;
      if (bi > 0 && bi < ncc.length - 1) {
        const a = ncc[bi - 1], d = ncc[bi + 1], den = a - 2 * best + d;
        if (den < 0) frac = 0.5 * (a - d) / den;
      }
      // The sample of the master where track position b sounds.
      out.push({ b: c.b, model: c.tb, heard: (Math.round(c.tb * sr) + l0 + bi + frac) / sr, match: best });
    }
    return out;
  };
  const [A, B] = cap.decks.map(side);
  // Key lock switched on but not engaged (the deck at rate 1) leaves the samples played straight.
  const straight = cap.decks.map((p) => !!p && !(p.kl && p.log.some((x) => Math.abs(x[2] - 1) > 0.0005)));
  const median = (v) => { const x = [...v].sort((p, q) => p - q), n = x.length; return n ? (n % 2 ? x[n >> 1] : (x[n / 2 - 1] + x[n / 2]) / 2) : NaN; };
  // A deck's lag rests on MIN_FOUND of its beats at least; with fewer (a track fading out) the few
  // peaks may be repeats of the music, so a deck played straight takes the other one's (the same
  // chain), and one through key lock stays unmeasured.
  const found = (S, i) => {
    const k = S.filter((x) => x.match >= MIN_MATCH).length;
    return k >= MIN_FOUND && (!straight[i] || (2 * k >= S.length && S.margin >= LAG_MARGIN));
  };
  const own = (S) => median(S.filter((x) => x.match >= MIN_MATCH).map((x) => (x.heard - x.model) * 1000));
  const lag = (S) => {
    const i = S === A ? 0 : 1, other = i ? A : B;
    if (found(S, i)) return own(S);
    return straight[0] && straight[1] && found(other, 1 - i) ? own(other) : NaN;
  };
  // The incoming beats against the nearest outgoing ones, each beat heard where it was found, else
  // where its deck's other beats say it sounds (its model time plus the deck's lag), so that the
  // same beats are compared as heard and as modelled.
  const pairErr = (key) => {
    const times = (S) => {
      const L = lag(S) / 1000;
      return S.map((x) => (key === 'model' ? x.model : x.match >= MIN_MATCH && found(S, S === A ? 0 : 1) ? x.heard : x.model + L)).filter(Number.isFinite);
    };
    const a = times(A), b = times(B), pairs = [];
    for (const y of b) {
      let n = NaN;
      for (const x of a) if (!(Math.abs(x - y) >= Math.abs(n - y))) n = x;
      if (Number.isFinite(n)) pairs.push({ t: y, e: (y - n) * 1000 });
    }
    pairs.sort((p, q) => Math.abs(p.t - cap.tMid) - Math.abs(q.t - cap.tMid));
    const use = pairs.slice(0, 2 * NEAR_BEATS).map((p) => p.e);
    return { e: median(use), n: use.length, spread: use.length ? Math.max(...use) - Math.min(...use) : NaN };
  };
  const beats = [A, B].map((S) => S.map((x) => [x.b, +((x.heard - x.model) * 1000).toFixed(2), +x.match.toFixed(2), +x.model.toFixed(4)]));
  return { heard: pairErr('heard'), model: pairErr('model').e, lag: [lag(A), lag(B)], beats, found: [A, B].map((S) => `${S.filter((x) => x.match >= MIN_MATCH).length}/${S.length}`), margin: [A.margin, B.margin] };
}

async function snapshot(cdp, file) {
  const parts = [];
  const onChunk = (m) => parts.push(m.chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
  writeFileSync(file, parts.join(''));
}

// ---- page memory: JS heap after a collection, and the renderer's resident size less the decks' audio
// The underruns counted while the reading's forced collection runs are the bench's own, and said so.
const underrunsNow = (c) => c.page.evaluate(() => (Engine.ctx.playbackStats ? Engine.ctx.playbackStats.underrunEvents : 0));
let benchUnderruns = 0;
async function memory(c, cdp) {
  const u0 = await underrunsNow(c);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  await new Promise((r) => setTimeout(r, 200));
  benchUnderruns += (await underrunsNow(c)) - u0;
  const audio = await c.page.evaluate(() => decks.reduce((s, d) => s + [d.buffer, d.revBuffer].reduce((t, b) => t + (b ? b.length * b.numberOfChannels * 4 : 0), 0), 0));
  // The renderers among the processes of this profile's browser.
  const procs = [];
  for (const pid of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8'), st = readFileSync(`/proc/${pid}/status`, 'utf8');
      procs.push({ pid, cmd, ppid: st.match(/PPid:\s+(\d+)/)[1], rss: Number((st.match(/VmRSS:\s+(\d+) kB/) || [0, 0])[1]) * 1024 });
    } catch { /* gone */ }
  }
  const ours = new Set(procs.filter((p) => p.cmd.includes(c.userDataDir) && !p.cmd.includes('--type=')).map((p) => p.pid));
  for (let grew = true; grew;) {
    grew = false;
    for (const p of procs) if (!ours.has(p.pid) && ours.has(p.ppid)) { ours.add(p.pid); grew = true; }
  }
  const rss = procs.filter((p) => ours.has(p.pid) && p.cmd.includes('--type=renderer')).reduce((s, p) => s + p.rss, 0);
  return { heap, rss, audio, net: rss - audio, benchUnderruns };
}

// ---- the measurement checked where the answer is known (--check): no console, neighbours mixed here
const CHECK_SR = 48000;
const CHECK_LAG = 0.006;           // s: a chain delay both decks share, as the limiter's look-ahead
const CHECK_GAIN = 0.7;            // each deck's gain at the crossfader's midpoint
const CHECK_TOL = 1;               // ms the measurement may be off
function decodeMono(path) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', path, '-f', 'f32le', '-ac', '1', '-ar', String(CHECK_SR), '-'], { maxBuffer: 1 << 30 });
  return new Float32Array(raw.buffer, raw.byteOffset, raw.length >> 2).slice();
}
function checkMeasurement(offsets) {
  const audio = new Map(), get = (q) => {
    if (!audio.has(q.piece.file)) audio.set(q.piece.file, decodeMono(q.path));
    return audio.get(q.piece.file);
  };
  const sr = CHECK_SR, tMid = 200, F = Math.round((tMid - CAP) * sr), n = Math.round(2 * CAP * sr);
  const lerp = (x, pos) => { const u = pos * sr, i = Math.floor(u); return i < 0 || i + 1 >= x.length ? 0 : x[i] + (u - i) * (x[i + 1] - x[i]); };
  const local = (beats, i) => (beats[Math.min(beats.length - 1, i + 4)] - beats[Math.max(0, i - 4)]) / (Math.min(beats.length - 1, i + 4) - Math.max(0, i - 4));
  const rows = [];
  for (let i = 0; i + 1 < queue.length; i++) {
    const qa = queue[i], qb = queue[i + 1], a = qa.piece.beats, b = qb.piece.beats;
    // Where a transition plays them: the outgoing track some 12 s before its last beat, the incoming one some 8 s in.
    let ia = a.length - 1; while (ia > 0 && a[ia] > a.at(-1) - 12) ia--;
    let ib = 0; while (ib < b.length - 1 && b[ib] < 8) ib++;
    const IA = local(a, ia), IB = local(b, ib);
    let rB = NaN;
    for (const m of [1, 2, 0.5]) { const r = IB / (IA * m); if (!(Math.abs(rB - 1) <= Math.abs(r - 1))) rB = r; }
    if (Math.abs(rB - 1) > 0.1) { rows.push({ pair: [qa.name, qb.name], skipped: `rate ${rB.toFixed(3)}` }); continue; }
    const A = get(qa), B = get(qb), rA = 1;
    for (const X of offsets) {
      const pA = (t) => a[ia] + (t - tMid) * rA, pB = (t) => b[ib] + (t - tMid - X / 1000) * rB;
      const M = new Float32Array(n);
      for (let k = 0; k < n; k++) {
        const t = (F + k) / sr - CHECK_LAG;
        M[k] = CHECK_GAIN * (lerp(A, pA(t)) + lerp(B, pB(t)));
      }
      const part = (q, x, p, r) => {
        const t0 = tMid - CAP - 0.5, t1 = tMid + CAP + 0.5, i0 = Math.max(0, Math.floor((Math.max(0, p(t0)) - 0.3) * sr)), i1 = Math.min(x.length, Math.ceil((p(t1) + 0.3) * sr));
        return { log: [[t0, p(t0), r], [t1, p(t1), r]], refFrom: i0 / sr, bsr: sr, ref: x.subarray(i0, i1), kl: false, name: q.name };
      };
      const r = heardTransition({ master: M, sr, from: F, tMid, beatMs: 1000 * IA / rA, decks: [part(qa, A, pA, rA), part(qb, B, pB, rB)] });
      const e = r.heard.e;
      rows.push({ pair: [qa.name, qb.name], X, heard: e, model: r.model, n: r.heard.n, spread: r.heard.spread, found: r.found, lag: r.lag, beats: r.beats, ok: Math.abs(e - X) <= CHECK_TOL });
      console.log(`${String(i + 1).padStart(2)}. ${(qa.name + ' → ' + qb.name).padEnd(64)} rate ${rB.toFixed(3)}  set ${String(X).padStart(3)} ms  read ${Number.isFinite(e) ? e.toFixed(2).padStart(7) : 'unmeasured'}` +
        `  (model ${r.model.toFixed(2)}, ${r.heard.n} beats, spread ${Number.isFinite(r.heard.spread) ? r.heard.spread.toFixed(1) : '—'}, found ${r.found.join(' ')}, margin ${r.margin.map((x) => x.toFixed(2)).join(' ')}, lag ${r.lag.map((x) => x.toFixed(2)).join(' / ')})${Math.abs(e - X) <= CHECK_TOL ? '' : '  OFF'}`);
    }
  }
  const done = rows.filter((r) => !r.skipped), meas = done.filter((r) => Number.isFinite(r.heard));
  const worst = Math.max(0, ...meas.map((r) => Math.abs(r.heard - r.X)));
  console.log(`check: ${done.length} mixes (${rows.length - done.length} pairs skipped, beyond the guard), ${meas.filter((r) => r.ok).length} read back within ${CHECK_TOL} ms, ${meas.length - meas.filter((r) => r.ok).length} misread, ${done.length - meas.length} unmeasured; worst error ${worst.toFixed(2)} ms`);
  if (opt.out) writeFileSync(opt.out, JSON.stringify({ dir: DIR, half: HALF, offsets, rows }, null, 1));
}
if (opt.check !== undefined) {
  checkMeasurement(opt.check.split(',').map(Number).filter(Number.isFinite));
  process.exit(0);
}

const load0 = loadavg();
console.log(`set: ${N} tracks from ${DIR} (${HALF}, ${pieces.length} pieces, ${opt.order} order), key lock ${KEYLOCK ? 'on' : 'off'} on both decks, at most ${MINUTES} min` +
  (tooSmall.length ? `; left out, too small to be music: ${tooSmall.map((p) => p.file).join(', ')}` : ''));
const c = await openConsole({ args: ['--enable-precise-memory-info'] });
const page = c.page;
const acc = { loads: [], unders: [], chunks: [], gaps: [], states: [], plays: [], starts: [], envs: new Map(), results: [] };
try {
  const cdp = await c.context.newCDPSession(page);
  await pageFiles(page, queue.map((q) => q.path));
  await page.evaluate(instrument, { tap: TAP, cap: CAP, envBlock: ENV_BLOCK, keylock: KEYLOCK, offsets: OFFSETS, offsetLead: OFFSET_LEAD });
  await page.evaluate(async () => {
    const recs = await Library.add(window.__files, true);
    window.__recs = recs;
  });
  // The library analyses every track first, as it would have done long before a set.
  await page.waitForFunction(() => !Library.busy && !Library.queue.length && !Library.tracks.some((t) => t.analyzing), null, { timeout: 3600000, polling: 1000 });
  await page.evaluate((names) => {
    const by = new Map(window.__recs.map((r) => [r.file.name, r]));
    for (const n of names) Library.enqueue(by.get(n));
    window.__files = null;
    const s = Engine.ctx.playbackStats;
    window.__set.stats0 = s ? { ev: s.underrunEvents, dur: s.underrunDuration } : null;
  }, queue.map((q) => q.name));
  const limitS = MINUTES * 60;
  let mem0 = null, t0 = null, done = false, why = 'queue ended';
  const wall0 = Date.now();
  await page.click('#autoSel');
  const drain = async () => {
    const d = await page.evaluate(() => window.__set.drain());
    for (let i = 0; i < d.chunks.length; i++) acc.chunks.push(d.chunks[i]);
    acc.gaps.push(...d.gaps); acc.states.push(...d.states); acc.plays.push(...d.plays); acc.starts.push(...d.starts); acc.unders.push(...d.unders); acc.loads.push(...d.loads);
    for (const e of d.envs) { const x = f32(e.data); acc.envs.set(e.name, { rms: x.subarray(0, e.n), step: x.subarray(e.n) }); }
    for (const cap of d.caps) {
      const r = cap.lost ? { lost: true } : heardTransition(cap);
      acc.results.push({ id: cap.id, tMid: cap.tMid, names: cap.names, effBpm: cap.effBpm, grid: cap.grid, beatMs: cap.beatMs, ...r });
      // A line per transition as it is measured, so a long run shows where it stands.
      console.log(`  … ${acc.results.length}. ${cap.names ? cap.names.join(' → ') : '?'}: heard ${r.heard ? r.heard.e.toFixed(1) : 'lost'} ms, model ${Number.isFinite(r.model) ? r.model.toFixed(1) : '—'} ms, lag ${(r.lag || []).map((x) => (Number.isFinite(x) ? x.toFixed(1) : '—')).join(' / ')}`);
    }
    if (t0 === null && acc.plays.length) t0 = acc.plays[0].t;
    return d;
  };
  // What a run cut short leaves: the transitions measured so far, the order, underruns and the
  // memory now and then, rewritten as they come (the full figures replace it at the end).
  const outFile = opt.out || join(FIXTURES, 'set-last-run.json');
  const mems = [];
  let memAt = Date.now();
  const partial = (d) => {
    const order = [];
    for (const p of acc.plays) if (order.at(-1) !== p.name) order.push(p.name);
    writeFileSync(outFile + '.tmp', JSON.stringify({ partial: true, dir: DIR, half: HALF, keylock: KEYLOCK, queue: queue.map((q) => q.name), order, results: acc.results, starts: acc.starts, quietRuns: acc.gaps.length, stats: d.stats, benchUnderruns, unders: acc.unders, hist: d.hist, mem0, mems, audioMin: t0 === null ? 0 : (d.now - t0) / 60, errors: c.errors }));
    renameSync(outFile + '.tmp', outFile);
  };
  for (;;) {
    await new Promise((r) => setTimeout(r, 5000));
    const d = await drain();
    if (!mem0 && acc.starts.length) {
      mem0 = await memory(c, cdp);
      if (opt.snapshots) await snapshot(cdp, opt.snapshots + '-start.heapsnapshot');
    }
    if (mem0 && Date.now() - memAt > MEM_EVERY * 1000) { memAt = Date.now(); mems.push({ min: (d.now - t0) / 60, ...(await memory(c, cdp)) }); }
    partial(d);
    if (!d.on) break;
    if (t0 !== null && d.now - t0 > limitS) { why = `${MINUTES} min reached`; break; }
    if ((Date.now() - wall0) / 1000 > limitS + 600) { why = 'wall-clock limit'; break; }
  }
  // The last capture may still be on its way.
  await new Promise((r) => setTimeout(r, 1000 * (CAP + 1)));
  const ownUnderruns = benchUnderruns;
  const end = await page.evaluate(() => {
    const R = window.__set, ctx = Engine.ctx, s = ctx.playbackStats;
    Selector.set(false);
    clearInterval(R.timer);
    return {
      stats: s && R.stats0 ? { ev: s.underrunEvents - R.stats0.ev, dur: s.underrunDuration - R.stats0.dur } : null,
      end: ctx.currentTime, sr: ctx.sampleRate, masterVol: Engine.masterVol.gain.value,
      lim: { th: Engine.limiter.threshold.value, ratio: Engine.limiter.ratio.value },
      hist: Library.history.map((h) => h.title), playing: decks.map((d) => d.playing),
    };
  });
  await drain();
  const mem1 = await memory(c, cdp);
  if (opt.snapshots) await snapshot(cdp, opt.snapshots + '-end.heapsnapshot');
  done = true;
  const wall = (Date.now() - wall0) / 1000;
  const load1 = loadavg();

  // ---- figures
  const sr = end.sr, tStart = t0 ?? 0;
  const lastPlay = [...acc.states].reverse().find((s) => s[1].some(Boolean));
  const tEnd = why === 'queue ended' && lastPlay ? lastPlay[0] : end.end;
  const order = [];
  for (const p of acc.plays) if (order.at(-1) !== p.name) order.push(p.name);
  const want = queue.map((q) => q.name);
  const inOrder = order.every((n, i) => n === want[i]);
  const allPlayed = order.length === want.length;
  const title = (n) => n.replace(/\.[^.]+$/, '');

  const fullRangeDb = end.lim.th - end.lim.th / end.lim.ratio;
  const G = end.masterVol * Math.pow(1 / Math.pow(10, fullRangeDb / 20), 0.6);
  const S = acc.states;
  // The states from a before t to b after it, and always the last one before and the first one
  // after that span: a busy page thread may take longer than its 50 ms between two.
  const statesNear = (t, a, b) => {
    let lo = 0, hi = S.length;
    while (lo < hi) { const m = (lo + hi) >> 1; if (S[m][0] < t - a) lo = m + 1; else hi = m; }
    const out = [];
    let j = Math.max(0, lo - 1);
    for (; j < S.length && S[j][0] <= t + b; j++) out.push(S[j]);
    if (j < S.length) out.push(S[j]);
    return out;
  };
  // Gaps the tracks do not explain: the loudest 10 ms of the tracks heard over the inside of the
  // quiet run, at the chain's delay (or at any of the key lock's), against −60 dB less a margin.
  const blocksMax = (arr, p0, p1) => {
    let m = 0;
    for (let k = Math.max(0, Math.floor(p0 / ENV_BLOCK)), e = Math.min(arr.length - 1, Math.floor(Math.max(p0, p1) / ENV_BLOCK)); k <= e; k++) if (arr[k] > m) m = arr[k];
    return m;
  };
  const stateAt = (t) => {
    let lo = 0, hi = S.length;
    while (lo < hi) { const m = (lo + hi) >> 1; if (S[m][0] <= t) lo = m + 1; else hi = m; }
    return lo - 1;
  };
  const sourceLevel = (t, d) => {
    let lvl = 0;
    for (let j = Math.max(0, stateAt(t)); j < S.length && S[j][0] <= t + d; j++) {
      let ss = 0;
      for (const x of S[j][1]) if (x) {
        const e = acc.envs.get(x[3]);
        if (!e) return Infinity;
        let q = Infinity;
        for (const L of x[6] ? KL_LAGS : DRY_LAGS) {
          const at = (u) => x[2] + (u - L - S[j][0]) * x[1];
          q = Math.min(q, blocksMax(e.rms, at(t + GAP_EDGE), at(t + d - GAP_EDGE)));
        }
        ss += (x[0] * q) ** 2;
      }
      lvl = Math.max(lvl, Math.sqrt(ss) * G);
    }
    return lvl;
  };
  const gaps = [], quietSource = [];
  for (const [f, n] of acc.gaps) {
    const t = f / sr, d = n / sr;
    if (t + d <= tStart + 0.05 || t >= tEnd - 0.05) continue;
    const lvl = sourceLevel(t, d);
    (lvl < SOURCE_QUIET ? quietSource : gaps).push([t, d, lvl]);
  }
  const clicks = [];
  let worst = 0;
  for (let i = 0; i < acc.chunks.length; i += 3) {
    const step = acc.chunks[i + 1], t = acc.chunks[i + 2] / sr;
    if (t < tStart || t > tEnd || !step) continue;
    let lim = 0;
    for (const s of statesNear(t, 0.1, 0.1)) {
      let v = 0;
      // A deck heard through key lock plays its samples at their own speed, so their own steps.
      for (const x of s[1]) if (x) { const e = acc.envs.get(x[3]); v += x[0] * (x[6] ? 1 : x[1]) * (e ? blocksMax(e.step, x[2] - 0.1, x[2] + 0.1) : Infinity); }
      lim = Math.max(lim, v);
    }
    lim *= G * FILTER_TOL;
    if (lim > 0 && Number.isFinite(lim)) worst = Math.max(worst, step / lim);
    if (step > lim && step > CLICK_FLOOR) clicks.push({ t: t - tStart, step, lim });
  }
  // Pulls against the guard: every deck's pitch within its range and 10 %.
  let pullMax = 0, pullOver = 0;
  for (const s of S) for (const x of s[1]) if (x) {
    pullMax = Math.max(pullMax, Math.abs(x[4]));
    if (Math.abs(x[4]) > Math.min(x[5], 0.1) + 1e-6) pullOver++;
  }

  const f1 = (x) => (Number.isFinite(x) ? (x >= 0 ? '+' : '') + x.toFixed(1) : '—');
  const starts = acc.starts;
  console.log(`machine load average ${load0[0].toFixed(2)} before, ${load1[0].toFixed(2)} after; ${wall.toFixed(0)} s wall, set ran ${((tEnd - tStart) / 60).toFixed(1)} min of audio clock (${why})`);
  console.log('transition (phase in ms the incoming beat falls after the outgoing one: heard = true beats found in the master; model = true');
  console.log('beats where the decks\' models play them; grid = the decks\' grids; lag = heard − model per deck, ms)');
  const rows = acc.results.map((r, i) => {
    const st = starts.find((s) => s.names[0] === r.names[0] && s.names[1] === r.names[1] && s.t <= r.tMid) || starts[i] || {};
    const synced = !!(st.plan && st.plan.sync);
    const h = r.heard || {};
    console.log(`${String(i + 1).padStart(2)}. ${(title(r.names[0]) + ' → ' + title(r.names[1])).padEnd(48)} ${(r.effBpm || []).map((x) => x.toFixed(1)).join('→').padEnd(12)}` +
      ` ${synced ? 'sync ' : 'FADE '}${st.offset !== undefined ? `set +${st.offset} ms ` : ''}left ${st.left !== undefined ? st.left.toFixed(1).padStart(5) : '   — '} s` +
      `  heard ${r.lost ? 'lost' : f1(h.e).padStart(6)} (${h.n ?? 0} beats, spread ${Number.isFinite(h.spread) ? h.spread.toFixed(1) : '—'}; found ${r.found ? r.found.join(' ') : '—'})` +
      `  model ${f1(r.model).padStart(6)}  grid ${f1(r.grid).padStart(6)}  lag ${(r.lag || []).map(f1).join(' / ')}`);
    return { synced, e: h.e };
  });
  const share = (list, ms) => list.filter((x) => Math.abs(x.e) <= ms).length;
  const synced = rows.filter((r) => r.synced);
  const pct = (k, n) => (n ? (100 * k / n).toFixed(0) + ' %' : '—');
  const fades = starts.filter((s) => s.plan && s.plan.far);
  console.log(`transitions: ${rows.length} of ${Math.max(0, order.length - 1)} (${synced.length} synced, ${fades.length} plain crossfades by the guard${fades.length ? ': ' + fades.map((s) => s.bpm.map((x) => x.toFixed(1)).join(' / ')).join(', ') : ''})`);
  for (const [label, list] of [['synced', synced], ['all', rows]]) {
    const n = list.length, lim = LIMITS.map((ms) => share(list, ms));
    console.log(`  as heard, ${label}: within 5 ms ${lim[0]}/${n} (${pct(lim[0], n)}), within 10 ms ${lim[1]}/${n} (${pct(lim[1], n)}), beyond 20 ms ${n - lim[2]}; unmeasured ${list.filter((x) => !Number.isFinite(x.e)).length}`);
  }
  console.log(`largest pull of a deck: ${(pullMax * 100).toFixed(2)} %; samples beyond the guard (pitch range, 10 %): ${pullOver}`);
  console.log(`tracks played: ${order.length} of ${want.length}, ${inOrder ? 'in queue order' : 'NOT in queue order: ' + order.map(title).join(' → ')}; history: ${end.hist.length} entries${end.hist.length === order.length ? '' : ' (' + end.hist.join(', ') + ')'}`);
  console.log(`gaps (master < −60 dB for > 50 ms, the tracks not that quiet): ${gaps.length}${gaps.length ? '  at ' + gaps.slice(0, 10).map(([t, d]) => `${(t - tStart).toFixed(2)} s (${(d * 1000).toFixed(0)} ms)`).join(', ') : ''}; quiet runs the tracks themselves have: ${quietSource.length}`);
  console.log(`clicks (step > the material's own largest step near its position): ${clicks.length}; largest step / allowance ${worst.toFixed(2)} (chain gain ${G.toFixed(3)} × ${FILTER_TOL})`);
  // Where each click falls against the last track load (the other deck being prepared) and transition start.
  const since = (list, t) => { const x = list.filter((u) => u <= t).at(-1); return x === undefined ? '—' : (t - x).toFixed(2) + ' s'; };
  for (const k of clicks.slice(0, 10)) {
    console.log(`  click at ${k.t.toFixed(3)} s: step ${k.step.toFixed(4)} > ${k.lim.toFixed(4)}; after the last load ${since(acc.loads.map((l) => l[0] - tStart), k.t)}, the last transition start ${since(starts.map((x) => x.t - tStart), k.t)}`);
  }
  console.log(`underruns (playbackStats): ${end.stats ? `${end.stats.ev} events, ${(end.stats.dur * 1000).toFixed(1)} ms` : 'not reported by this browser'}` +
    `; of which during the bench's own forced collections for the memory readings: ${ownUnderruns}` +
    (acc.unders.length ? `; seen at ${acc.unders.slice(0, 12).map(([t, n]) => `${(t - tStart).toFixed(1)} s (${n})`).join(', ')} of the set` : ''));
  const mb = (x) => (x / 1048576).toFixed(1);
  // A leak is growth: memory given back by the end is no fault.
  const memOk = mem0 && mem1.heap <= 1.1 * mem0.heap && mem1.net <= 1.1 * mem0.net;
  if (mem0) console.log(`page memory at the first transition → end: JS heap ${mb(mem0.heap)} → ${mb(mem1.heap)} MB (${f1(100 * (mem1.heap / mem0.heap - 1))} %), renderer ${mb(mem0.rss)} → ${mb(mem1.rss)} MB, less the decks' audio ${mb(mem0.net)} → ${mb(mem1.net)} MB (${f1(100 * (mem1.net / mem0.net - 1))} %)`);
  const n = synced.length, l = LIMITS.map((ms) => share(synced, ms));
  const targets = [
    ['≥ 95 % of synced transitions within 10 ms as heard', n > 0 && l[1] >= 0.95 * n],
    ['≥ 80 % within 5 ms', n > 0 && l[0] >= 0.8 * n],
    ['none beyond 20 ms', n > 0 && l[2] === n],
    ['no pull beyond the guard', pullOver === 0],
    ['0 gaps', !gaps.length], ['0 clicks', !clicks.length], ['0 underruns', !!end.stats && end.stats.ev === 0],
    [`all ${want.length} played in order`, allPlayed && inOrder], ['memory at the end no more than 10 % above the start', !!memOk],
  ];
  console.log('targets: ' + targets.map(([t, ok]) => `${t}: ${ok ? 'met' : 'NOT met'}`).join('; '));
  if (c.errors.length) console.log('page errors:', c.errors.slice(0, 20));
  writeFileSync(outFile, JSON.stringify({ partial: false, mems, dir: DIR, half: HALF, keylock: KEYLOCK, queue: want, order, results: acc.results, starts, gaps, quietSource, clicks: clicks.slice(0, 100), stats: end.stats, benchUnderruns: ownUnderruns, unders: acc.unders, loads: acc.loads, mem0, mem1, pullMax, pullOver, hist: end.hist, errors: c.errors }, null, 1));
  if (!done) process.exitCode = 1;
} finally {
  await c.close();
}
