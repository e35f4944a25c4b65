// Key-lock benchmark: the quality table (envelope ripple, pitch error, THD+N per tone and pitch,
// and a chord) and the processor's cost per second of audio, for the processor as it is now and,
// in the same run, as it was before the heads were joined in phase (taken from git at BASE).
//
//   node bench/keylock.mjs [rounds]     (BASE=<commit> for another baseline; KELMARO_TEST_STATIC=1 without a launcher)
import { execFileSync } from 'node:child_process';
import { loadavg } from 'node:os';
import { openDeckPage } from '../tests/web/deck-fixtures.mjs';
import { pageMeasure, TONES, PITCHES } from '../tests/web/keylock-measure.mjs';

const ROUNDS = Math.max(1, Number(process.argv[2]) || 3);
const BASE = process.env.BASE || '0d37bb2';
const TARGET = { ripple: 1.5, cents: 3, thdn: -45, cost: 2 };
const old = execFileSync('git', ['show', `${BASE}:web/js/keylock-worklet.js`], { encoding: 'utf8' })
  .replace("registerProcessor('keylock'", "registerProcessor('keylock-old'");

const load0 = loadavg();
const c = await openDeckPage();
try {
  await c.page.addScriptTag({ content: `(${pageMeasure.toString()})();` });
  const r = await c.page.evaluate(async ({ tones, pitches, oldSrc, rounds }) => {
    const oldUrl = URL.createObjectURL(new Blob([oldSrc], { type: 'text/javascript' }));
    const kinds = [['new', 'keylock', 'js/keylock-worklet.js'], ['old', 'keylock-old', oldUrl]];
    const table = [];
    const cases = [...tones.map((f) => [`${f} Hz`, [[f, 0.5]]]), ['chord', KLMeasure.CHORD]];
    for (const [label, partials] of cases) {
      for (const p of pitches) {
        const row = { label, pitch: p };
        for (const [k, name, module] of kinds) {
          const m = await KLMeasure.measure(partials, p, { name, module });
          row[k] = { ripple: m.ripple, cents: m.cents, thdn: m.thdn };
        }
        table.push(row);
      }
    }
    // Cost: 30 s of a busy signal through one processor at rate 1.06, less the same render
    // without it; rounds interleaved, medians.
    const SR = KLMeasure.SR, secs = 30, n = SR * secs;
    const music = new AudioBuffer({ numberOfChannels: 2, length: n, sampleRate: SR });
    for (let ch = 0; ch < 2; ch++) {
      const d = music.getChannelData(ch);
      for (let i = 0; i < n; i++) {
        const t = i / SR, m = t % (60 / 124);
        d[i] = 0.15 * (Math.sin(2 * Math.PI * 110 * t) + Math.sin(2 * Math.PI * 277 * t + ch) + Math.sin(2 * Math.PI * 660 * t)) + (m < 0.01 ? 0.5 * Math.sin(2 * Math.PI * 1000 * m) : 0);
      }
    }
    async function time(kind) {
      const ctx = new OfflineAudioContext(2, n, SR);
      const src = new AudioBufferSourceNode(ctx, { buffer: music, playbackRate: 1.06 });
      let tail = src;
      if (kind !== 'none') {
        const [, name, module] = kinds.find(([k]) => k === kind);
        await ctx.audioWorklet.addModule(module);
        const kl = new AudioWorkletNode(ctx, name, { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2] });
        kl.parameters.get('ratio').value = 1 / 1.06;
        src.connect(kl);
        tail = kl;
      }
      tail.connect(ctx.destination);
      src.start();
      const t0 = performance.now();
      await ctx.startRendering();
      return (performance.now() - t0) / 1000;
    }
    const times = { none: [], old: [], new: [] };
    for (let i = 0; i < rounds; i++) for (const k of Object.keys(times)) times[k].push(await time(k));
    const med = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
    const min = (a) => Math.min(...a);
    return { table, secs, cost: { none: med(times.none), old: med(times.old), new: med(times.new) }, least: { none: min(times.none), old: min(times.old), new: min(times.new) }, times };
  }, { tones: TONES, pitches: PITCHES, oldSrc: old, rounds: ROUNDS });

  const f1 = (v) => v.toFixed(1).padStart(6), f2 = (v) => v.toFixed(2).padStart(6);
  console.log(`key lock quality at 44100 Hz (now | before, from ${BASE}); targets: ripple ≤ ${TARGET.ripple} dB, pitch within ${TARGET.cents} cents, THD+N ≤ ${TARGET.thdn} dB`);
  console.log('signal       pitch   ripple dB now | before   pitch ¢ now | before   THD+N dB now | before   met');
  let met = 0;
  for (const row of r.table) {
    const ok = row.new.ripple <= TARGET.ripple && Math.abs(row.new.cents) <= TARGET.cents && row.new.thdn <= TARGET.thdn;
    met += ok;
    console.log(`${row.label.padEnd(11)} ${(row.pitch * 100).toFixed(0).padStart(3)} %   ${f2(row.new.ripple)} | ${f2(row.old.ripple)}        ${f2(row.new.cents)} | ${f2(row.old.cents)}      ${f1(row.new.thdn)} | ${f1(row.old.thdn)}     ${ok ? 'yes' : 'NO'}`);
  }
  console.log(`${met} of ${r.table.length} rows meet every target`);
  // On a shared machine the least disturbed round (the minimum) is the steadier figure.
  for (const [label, k] of [['median', 'cost'], ['minimum', 'least']]) {
    const per = (t) => ((t - r[k].none) / r.secs * 1000);
    const ratio = per(r[k].new) / per(r[k].old);
    console.log(`cost per second of audio, one processor (render less the same without it, ${label} of ${ROUNDS}): now ${per(r[k].new).toFixed(2)} ms, before ${per(r[k].old).toFixed(2)} ms: ${ratio.toFixed(2)} × (target ≤ ${TARGET.cost} ×: ${ratio <= TARGET.cost ? 'met' : 'NOT met'})`);
  }
  const load1 = loadavg();
  console.log(`load average ${load0[0].toFixed(2)} before, ${load1[0].toFixed(2)} after; render times (s): ${JSON.stringify(r.times)}`);
  if (c.errors.length) console.log('page errors:', c.errors);
} finally {
  await c.close();
}
