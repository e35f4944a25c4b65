// The unattended set: a queue of synthetic tracks (kick, bass, chords; 118–132 BPM; 60–90 s; some
// with a drumless intro) imported into the console, queued, and played by SELECTOR AUTO alone, in
// real time, to the end. An audio worklet on the master (after the limiter, where the recording tap
// sits) and on each deck's fader output measures, sample by sample:
// - gaps: the master below −60 dB for more than 50 ms while the set runs;
// - clicks: sample-to-sample steps of the master larger than the material's own largest step
//   (each track's largest step, scaled by its rate and audible gain, summed over the decks heard,
//   times the master chain's small-signal gain);
// - kick onsets of each deck, from which the phase error between the two decks at the midpoint of
//   every transition is read off the audio; the same error from the decks' grids is read at the
//   same moment, and the grids' own error against the synthesis shows what bounds it.
// Also: the order the tracks were played in, and the audio platform's underruns (playbackStats).
//
//   node bench/set.mjs [tracks]      (default 12; KELMARO_BIN=... for another launcher, KELMARO_TEST_STATIC=1 without one)
import { mkdirSync, existsSync, writeFileSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { loadavg } from 'node:os';
import { openConsole } from '../tests/web/harness.mjs';
import { FIXTURES } from '../tests/web/fixtures.mjs';
import { wavBytes } from '../tests/web/audio-fixtures.mjs';
import { pageFiles } from '../tests/web/library-fixtures.mjs';

const SR = 44100;
const N = Math.max(2, Math.min(12, Number(process.argv[2]) || 12));
const TARGET_MS = 5;
const FILTER_TOL = 1.03;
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
].slice(0, N);

// ---- the tracks, made here: kick on every beat after the intro, an off-beat bass, a chord per bar
function synth([, bpm, seconds, intro, key, minor]) {
  const n = Math.round(seconds * SR), L = new Float32Array(n), R = new Float32Array(n);
  const beat = 60 / bpm, hz = (m) => 440 * Math.pow(2, (m - 69) / 12);
  const add = (t0, len, fn, gl = 1, gr = 1) => {
    const i0 = Math.round(t0 * SR), m = Math.min(n - i0, Math.round(len * SR));
    for (let i = 0; i < m; i++) { const v = fn(i / SR, len); L[i0 + i] += gl * v; R[i0 + i] += gr * v; }
  };
  // Soft edges so that no note starts or stops with a step.
  const env = (d, len, a = 0.01, r = 0.02) => Math.min(1, d / a, (len - d) / r);
  const kicks = [];
  for (let k = intro; k * beat < seconds - 0.4; k++) {
    kicks.push(k * beat);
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
  // A short fade in and a one-second fade out, as a finished track has (the kicks of the outgoing
  // track stay measurable until the glide is over).
  for (let i = 0; i < n; i++) {
    const g = Math.min(1, i / (0.05 * SR), (n - i) / SR);
    L[i] *= g; R[i] *= g;
  }
  let step = 0;
  for (const c of [L, R]) for (let i = 1; i < n; i++) { const s = Math.abs(c[i] - c[i - 1]); if (s > step) step = s; }
  return { chans: [L, R], kicks, step };
}

const dir = join(FIXTURES, 'set-v2'); // a new name whenever the synthesis changes
mkdirSync(dir, { recursive: true });
const tracks = SET.map((t) => {
  const file = join(dir, t[0] + '.wav');
  const s = synth(t);
  if (!existsSync(file)) { writeFileSync(file + '.tmp', wavBytes({ sr: SR, chans: s.chans })); renameSync(file + '.tmp', file); }
  return { name: t[0], title: t[0].split(' - ')[1], bpm: t[1], dur: t[2], intro: t[3], first: s.kicks[0], step: s.step, file };
});

// ---- the measuring worklet: input 0 the master, inputs 1 and 2 the decks' fader outputs
const TAP = `
class SetTap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.prev = [0, 0]; this.quiet = 0; this.quietAt = 0; this.acc = { step: 0, at: 0, n: 0 };
    this.det = [0, 1].map(() => ({ y: 0, py: 0, hold: 0 }));
    this.a = 1 - Math.exp(-2 * Math.PI * 200 / sampleRate);
  }
  process(inputs) {
    const f0 = currentFrame, m = inputs[0];
    let ss = 0, step = this.acc.step, at = this.acc.at;
    for (let c = 0; c < 2; c++) {
      const x = m[c] || m[0];
      if (!x) { this.prev[c] = 0; continue; }
      let p = this.prev[c];
      for (let i = 0; i < x.length; i++) {
        const v = x[i], d = v > p ? v - p : p - v;
        if (d > step) { step = d; at = f0 + i; }
        ss += v * v; p = v;
      }
      this.prev[c] = p;
    }
    const rms = Math.sqrt(ss / 256);
    if (rms < 0.001) { if (!this.quiet) this.quietAt = f0; this.quiet += 128; }
    else { if (this.quiet > 0.05 * sampleRate) this.port.postMessage({ gap: [this.quietAt, this.quiet] }); this.quiet = 0; }
    this.acc.step = step; this.acc.at = at;
    if (++this.acc.n === 8) { this.port.postMessage({ f: f0, step, at }); this.acc = { step: 0, at: 0, n: 0 }; }
    for (let k = 0; k < 2; k++) {
      const inp = inputs[k + 1], D = this.det[k];
      const l = inp && inp[0], r = inp && (inp[1] || inp[0]);
      for (let i = 0; i < 128; i++) {
        const v = l ? (l[i] + r[i]) * 0.5 : 0;
        D.y += this.a * (v - D.y);
        const y = D.y < 0 ? -D.y : D.y;
        if (D.hold > 0) D.hold--;
        else if (y >= 0.4 && D.py < 0.4) {
          // Kick onset: the low band's level crossing 0.4, placed between samples.
          this.port.postMessage({ onset: k, t: (f0 + i - 1 + (0.4 - D.py) / (y - D.py)) / sampleRate });
          D.hold = Math.round(0.25 * sampleRate);
        }
        D.py = y;
      }
    }
    return true;
  }
}
registerProcessor('set-tap', SetTap);
`;

const load0 = loadavg();
const c = await openConsole();
const page = c.page;
try {
  await pageFiles(page, tracks.map((t) => t.file));
  await page.evaluate(async ({ tap, meta }) => {
    const ctx = Engine.ctx;
    await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([tap], { type: 'text/javascript' })));
    const node = new AudioWorkletNode(ctx, 'set-tap', { numberOfInputs: 3, numberOfOutputs: 1, outputChannelCount: [1] });
    Engine.limiter.connect(node, 0, 0);
    decks[0].fader.connect(node, 0, 1);
    decks[1].fader.connect(node, 0, 2);
    const sink = ctx.createGain();
    sink.gain.value = 0;
    node.connect(sink);
    sink.connect(ctx.destination);
    const R = window.__set = { chunks: [], gaps: [], onsets: [[], []], states: [], mids: [], starts: [], plays: [], meta, node };
    node.port.onmessage = (e) => {
      const m = e.data;
      if (m.gap) R.gaps.push(m.gap);
      else if (m.onset !== undefined) R.onsets[m.onset].push(m.t);
      else R.chunks.push([m.f, m.step, m.at]);
    };
    // The material's largest step, from the very samples each deck plays.
    R.steps = {};
    for (const d of decks) d.on('load', () => {
      if (!d.buffer || R.steps[d.track.title]) return;
      let step = 0;
      for (let c = 0; c < d.buffer.numberOfChannels; c++) {
        const x = d.buffer.getChannelData(c);
        for (let i = 1; i < x.length; i++) { const v = Math.abs(x[i] - x[i - 1]); if (v > step) step = v; }
      }
      R.steps[d.track.title] = step;
    });
    Library.add(window.__files, true);
  }, { tap: TAP, meta: tracks.map((t) => ({ title: t.title, step: t.step, first: t.first, bpm: t.bpm })) });
  // The library analyses every track first, as it would have done long before a set.
  await page.waitForFunction(() => !Library.busy && !Library.queue.length && !Library.tracks.some((t) => t.analyzing), null, { timeout: 600000, polling: 500 });

  await page.evaluate(() => {
    const R = window.__set, ctx = Engine.ctx;
    for (const t of Library.tracks) Library.enqueue(t);
    R.stats0 = ctx.playbackStats ? { ev: ctx.playbackStats.underrunEvents, dur: ctx.playbackStats.underrunDuration } : null;
    const phase = (d, pos) => { const x = (pos - d.gridOffset) / d.beatLen; return x - Math.floor(x); };
    const truth = (d, pos) => {
      const m = R.meta.find((x) => x.title === d.track.title), b = 60 / m.bpm, x = (pos - m.first) / b;
      return x - Math.floor(x);
    };
    const wrap = (x) => x - Math.floor(x + 0.5);
    const start = AutoMix.start;
    AutoMix.start = function () {
      const from = decks[xfSlider.v > 0 ? 1 : 0];
      R.starts.push({ t: ctx.currentTime, from: from.idx, left: (from.duration - from.position()) / from.rate });
      return start.apply(this, arguments);
    };
    let seen = null;
    const was = [false, false];
    const frame = () => {
      const run = AutoMix.run, now = performance.now();
      if (run && seen !== run && now - run.t0 >= run.dur / 2) {
        seen = run;
        const t = ctx.currentTime, [a, b] = decks, pa = a.position(), pb = b.position();
        const [from, to] = run.v1 > 0 ? [a, b] : [b, a];
        const pf = from === a ? pa : pb, pt = to === a ? pa : pb;
        const beatMs = 60000 / from.effBpm;
        R.mids.push({
          t, from: from.idx, titles: [from.track.title, to.track.title], bpm: [from.effBpm, to.effBpm],
          // Milliseconds the incoming deck's beat falls after the outgoing one's (negative: before).
          grid: -wrap(phase(to, pt) - phase(from, pf)) * beatMs,
          model: -wrap(truth(to, pt) - truth(from, pf)) * beatMs,
          gridVsTruth: [from, to].map((d, i) => wrap(phase(d, i ? pt : pf) - truth(d, i ? pt : pf)) * 60000 / d.effBpm),
          beatMs,
        });
      }
      for (const d of decks) {
        if (d.playing && !was[d.idx]) R.plays.push({ t: ctx.currentTime, deck: d.idx, title: d.track.title });
        was[d.idx] = d.playing;
      }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    R.timer = setInterval(() => {
      R.states.push([ctx.currentTime, decks.map((d) => (d.playing ? [d.audible, d.rate, d.track.title] : null))]);
    }, 50);
  });
  const wall0 = Date.now();
  await page.click('#autoSel');
  const total = tracks.reduce((s, t) => s + t.dur, 0);
  console.log(`set of ${N} tracks, ${Math.round(total)} s of music; playing in real time…`);
  await page.waitForFunction(() => !Selector.on, null, { timeout: (total + 120) * 1000, polling: 500 });
  const R = await page.evaluate(() => {
    const R = window.__set, ctx = Engine.ctx;
    clearInterval(R.timer);
    const s = ctx.playbackStats;
    return {
      chunks: R.chunks, gaps: R.gaps, steps: R.steps, onsets: R.onsets, states: R.states, mids: R.mids, starts: R.starts, plays: R.plays,
      stats: s && R.stats0 ? { ev: s.underrunEvents - R.stats0.ev, dur: s.underrunDuration - R.stats0.dur } : null,
      end: ctx.currentTime, sr: ctx.sampleRate, masterVol: Engine.masterVol.gain.value,
      lim: { th: Engine.limiter.threshold.value, ratio: Engine.limiter.ratio.value }, hist: Library.history.map((h) => h.title),
    };
  });
  const wall = (Date.now() - wall0) / 1000;
  const load1 = loadavg();

  // ---- figures
  const sr = R.sr, tStart = R.plays.length ? R.plays[0].t : 0;
  // The set runs from the first start to the moment the last deck stopped.
  const lastPlay = [...R.states].reverse().find((s) => s[1].some(Boolean));
  const tEnd = lastPlay ? lastPlay[0] : R.end;
  const order = [];
  for (const p of R.plays) if (order.at(-1) !== p.title) order.push(p.title);
  const want = tracks.map((t) => t.title);
  const inOrder = order.length === want.length && order.every((t, i) => t === want[i]);

  const gaps = R.gaps.map(([f, n]) => [f / sr, n / sr]).filter(([t, d]) => t + d > tStart + 0.05 && t < tEnd - 0.05);

  writeFileSync(join(dir, 'last-run.json'), JSON.stringify(R));
  // The chain after the decks: master volume, the sub shelf (flat unless turned up), then the limiter, which only ever lowers
  // the level below its make-up gain (the browser's compressor adds (1 / full-range gain)^0.6).
  const fullRangeDb = R.lim.th - R.lim.th / R.lim.ratio;
  const makeup = Math.pow(1 / Math.pow(10, fullRangeDb / 20), 0.6);
  const G = R.masterVol * makeup;
  // The decks' flat filters (EQ at 0 dB, the open high- and low-pass) and the limiter's ballistics
  // shape a waveform a little: FILTER_TOL allows for that; a click is a step many times larger.
  const stepOf = { ...Object.fromEntries(tracks.map((t) => [t.title, t.step])), ...R.steps };
  let si = 0;
  const limitAt = (t) => {
    // Largest allowance over the states within 0.1 s of t (states are sampled every 50 ms).
    while (si < R.states.length - 1 && R.states[si + 1][0] < t - 0.1) si++;
    let lim = 0;
    for (let j = si; j < R.states.length && R.states[j][0] <= t + 0.1; j++) {
      let s = 0;
      for (const d of R.states[j][1]) if (d) s += d[0] * d[1] * stepOf[d[2]];
      lim = Math.max(lim, s);
    }
    return G * FILTER_TOL * lim;
  };
  const clicks = [];
  let worst = 0;
  for (const [f, step, at] of R.chunks) {
    const t = at / sr;
    if (t < tStart || t > tEnd) continue;
    const lim = limitAt(t);
    if (lim > 0) worst = Math.max(worst, step / lim);
    if (step > lim) clicks.push({ t: t - tStart, step, lim });
  }

  // Phase at each glide's midpoint from the kick onsets: for the onsets of the outgoing deck
  // within ±4 beats of the midpoint (or the first ones after it, when the incoming track's drums
  // come in later), the nearest onset of the incoming deck, wrapped to a beat; median of those.
  const audio = R.mids.map((m) => {
    const from = R.onsets[m.from], to = R.onsets[1 - m.from], beat = m.beatMs / 1000;
    const pairs = [];
    const near = (arr, t) => arr.reduce((b, x) => (Math.abs(x - t) < Math.abs(b - t) ? x : b), Infinity);
    const cands = from.filter((t) => t > m.t - 4 * beat && t < m.t + 12 * beat);
    for (const t of cands) {
      const u = near(to, t);
      if (Math.abs(u - t) < beat / 2) pairs.push({ t, e: (u - t) * 1000 });
    }
    pairs.sort((a, b) => Math.abs(a.t - m.t) - Math.abs(b.t - m.t));
    const use = pairs.slice(0, 8).map((p) => p.e).sort((a, b) => a - b);
    return { e: use.length ? use[use.length >> 1] : NaN, n: use.length, at: pairs.length ? (pairs[0].t - m.t) / beat : NaN };
  });

  const f1 = (x) => (Number.isFinite(x) ? (x >= 0 ? '+' : '') + x.toFixed(1) : '  —');
  console.log(`machine load average ${load0[0].toFixed(2)} before, ${load1[0].toFixed(2)} after; ${wall.toFixed(0)} s wall, set ran ${(tEnd - tStart).toFixed(1)} s of audio clock`);
  console.log(`tracks played: ${order.length} of ${want.length}, ${inOrder ? 'in queue order' : 'NOT in queue order: ' + order.join(' → ')}; history: ${R.hist.length} entries`);
  console.log(`gaps (master < −60 dB for > 50 ms): ${gaps.length}${gaps.length ? '  at ' + gaps.map(([t, d]) => `${(t - tStart).toFixed(2)} s (${(d * 1000).toFixed(0)} ms)`).join(', ') : ''}`);
  console.log(`clicks (step > the material's own largest step): ${clicks.length}; largest step / allowance over the set ${worst.toFixed(2)}` +
    `  (material: ${Math.min(...Object.values(stepOf)).toFixed(4)}–${Math.max(...Object.values(stepOf)).toFixed(4)} per sample, chain gain ${G.toFixed(3)} × ${FILTER_TOL} for the filters)`);
  for (const k of clicks.slice(0, 10)) console.log(`  click at ${k.t.toFixed(3)} s: step ${k.step.toFixed(4)} > ${k.lim.toFixed(4)}`);
  console.log(`underruns (playbackStats): ${R.stats ? `${R.stats.ev} events, ${(R.stats.dur * 1000).toFixed(1)} ms` : 'not reported by this browser'}`);
  console.log('phase at each midpoint, in ms the incoming beat falls after the outgoing one: audio = kick onsets of the two decks\' own output;');
  console.log('model = the decks\' positions against the synthesised kicks (what the audio would be if every source started exactly when');
  console.log('scheduled); grid = the decks\' grids (what sync aligns); grid − synthesis = each grid\'s own error (the analysis)');
  console.log('transition                                   start left  BPM from→to     audio                         model   grid   (grid − synthesis: from, to)');
  R.mids.forEach((m, i) => {
    const st = R.starts[i];
    const a = audio[i];
    console.log(`${(i + 1 + '. ' + m.titles.join(' → ')).padEnd(44)} ${st ? st.left.toFixed(2).padStart(6) + ' s' : '       '}  ${m.bpm[0].toFixed(1)}→${m.bpm[1].toFixed(1)}` +
      `   ${f1(a.e).padStart(6)} ${(a.n ? `(${a.n} kicks from beat ${Math.round(a.at) || 0})` : '(no kicks)').padEnd(23)} ${f1(m.model).padStart(6)} ${f1(m.grid).padStart(6)}   (${m.gridVsTruth.map(f1).join(', ')})`);
  });
  const errs = audio.map((a) => Math.abs(a.e));
  const grids = R.mids.map((m) => Math.abs(m.grid));
  const within = (a) => a.length && a.every((x) => Number.isFinite(x) && x <= TARGET_MS);
  const maxOf = (a) => (a.length ? Math.max(...a.filter(Number.isFinite)) : NaN);
  console.log(`transitions: ${R.mids.length} of ${Math.max(0, want.length - 1)}; largest phase error: audio ${maxOf(errs).toFixed(1)} ms, grid ${maxOf(grids).toFixed(1)} ms`);
  const ok = inOrder && !gaps.length && !clicks.length && within(errs) && R.mids.length === want.length - 1;
  console.log(`target (every track in order, 0 gaps, 0 clicks, every transition within ${TARGET_MS} ms by the audio): ${ok ? 'met' : 'NOT met'}`);
  if (c.errors.length) console.log('page errors:', c.errors);
} finally {
  await c.close();
}
