// Key-lock benchmark, the processor as it is against the one of BASE (fed the deck's sound, with
// its latency uncompensated) in the same run:
// - quality: envelope ripple, pitch error and THD+N per tone and pitch and a chord, and a kick's
//   attack at ±8 % (how late it is heard and how much slower it rises than the source's);
// - heard against model: where the key-locked sound came from in the track against where the
//   deck's model says it is (pink noise, cross-correlation), over 10 minutes of pitch rides with
//   loops, rolls, hot cues and jumps, rendered offline one minute at a time;
// - SYNC + KEY: pairs of kick tracks at other tempos, both key-locked, one synced to the other:
//   how far apart their kicks are heard;
// - cost per second of audio of one processor.
//
//   node bench/keylock.mjs [rounds] [minutes]   (cost rounds, 5 by default; BASE=<commit> for another baseline; KELMARO_TEST_STATIC=1 without a launcher)
import { execFileSync } from 'node:child_process';
import { loadavg } from 'node:os';
import { openDeckPage } from '../tests/web/deck-fixtures.mjs';
import { pageMeasure, TONES, PITCHES } from '../tests/web/keylock-measure.mjs';

const ROUNDS = Math.max(1, Number(process.argv[2]) || 5);
const MINUTES = Math.max(1, Number(process.argv[3]) || 10);
const BASE = process.env.BASE || '0b89b32';
const TARGET = { ripple: 1.5, cents: 3, thdn: -45, cost: 2, heard: 0.001, rise: 0.002 };
const old = execFileSync('git', ['show', `${BASE}:web/js/keylock-worklet.js`], { encoding: 'utf8' })
  .replace("registerProcessor('keylock'", "registerProcessor('keylock-old'");
// Tempo pairs for SYNC: [tempo of A, pitch of A, tempo of B, pitch of B before the sync].
const SYNC_PAIRS = [[124, 0.04, 120, 0], [128, -0.06, 126, 0.02], [120, 0.08, 122, -0.05], [100, -0.03, 104, 0.05], [126, 0.12, 118, 0]];

const load0 = loadavg();
const c = await openDeckPage();
const f1 = (v) => v.toFixed(1).padStart(6), f2 = (v) => v.toFixed(2).padStart(6), ms = (v) => (v * 1000).toFixed(2);
try {
  await c.page.addScriptTag({ content: `(${pageMeasure.toString()})();` });
  const oldUrl = await c.page.evaluate((src) => URL.createObjectURL(new Blob([src], { type: 'text/javascript' })), old);
  const kinds = [['new', 'keylock', 'js/keylock-worklet.js', false], ['old', 'keylock-old', oldUrl, true]];

  // ---- quality
  const q = await c.page.evaluate(async ({ tones, pitches, kinds }) => {
    const table = [];
    const cases = [...tones.map((f) => [`${f} Hz`, [[f, 0.5]]]), ['chord', KLMeasure.CHORD]];
    for (const [label, partials] of cases) {
      for (const p of pitches) {
        const row = { label, pitch: p };
        for (const [k, name, module, input] of kinds) {
          const m = await KLMeasure.measure(partials, p, { name, module, input });
          row[k] = { ripple: m.ripple, cents: m.cents, thdn: m.thdn };
        }
        table.push(row);
      }
    }
    // Kicks: each attack against the source's, at the time the model gives.
    const kb = KLMeasure.kicks(14), src = KLMeasure.attack(kb.getChannelData(0), 1.25);
    const kicks = [];
    for (const p of [-0.08, 0.08]) {
      const row = { pitch: p, srcRise: src.rise };
      for (const [k, name, module, input] of kinds) {
        const y = await KLMeasure.play(kb, 1 + p, 10, { name, module, input });
        const late = [], rise = [];
        for (let j = 1; (0.25 + j * 0.5) / (1 + p) < 9.8; j++) {
          const when = (0.25 + j * 0.5) / (1 + p), a = KLMeasure.attack(y, when, 0.09);
          late.push(a.t - when - (src.t - 1.25));
          rise.push(a.rise - src.rise);
        }
        const worst = (v) => v.reduce((m, x) => (Math.abs(x) > Math.abs(m) ? x : m), 0);
        const med = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
        row[k] = { late: med(late), lateMax: worst(late), rise: med(rise), riseMax: worst(rise), n: late.length };
      }
      kicks.push(row);
    }
    return { table, kicks };
  }, { tones: TONES, pitches: PITCHES, kinds });

  console.log(`key lock quality at 44100 Hz (now | before, from ${BASE}); targets: ripple ≤ ${TARGET.ripple} dB, pitch within ${TARGET.cents} cents, THD+N ≤ ${TARGET.thdn} dB`);
  console.log('signal       pitch   ripple dB now | before   pitch ¢ now | before   THD+N dB now | before   met');
  let met = 0;
  for (const row of q.table) {
    const ok = row.new.ripple <= TARGET.ripple && Math.abs(row.new.cents) <= TARGET.cents && row.new.thdn <= TARGET.thdn;
    met += ok;
    console.log(`${row.label.padEnd(11)} ${(row.pitch * 100).toFixed(0).padStart(3)} %   ${f2(row.new.ripple)} | ${f2(row.old.ripple)}        ${f2(row.new.cents)} | ${f2(row.old.cents)}      ${f1(row.new.thdn)} | ${f1(row.old.thdn)}     ${ok ? 'yes' : 'NO'}`);
  }
  console.log(`${met} of ${q.table.length} rows meet every target`);
  console.log(`kick attacks (source rise ${ms(q.kicks[0].srcRise)} ms, 10 to 90 % of the 1 ms envelope); target: rise within ${ms(TARGET.rise)} ms of the source's`);
  for (const k of q.kicks) {
    const ok = Math.abs(k.new.riseMax) <= TARGET.rise;
    console.log(`  ${(k.pitch * 100).toFixed(0).padStart(3)} %, ${k.new.n} kicks: heard late by median ${ms(k.new.late)} ms (worst ${ms(k.new.lateMax)}) | before ${ms(k.old.late)} ms (worst ${ms(k.old.lateMax)}); rise longer by median ${ms(k.new.rise)} ms (worst ${ms(k.new.riseMax)}) | before ${ms(k.old.rise)} ms (worst ${ms(k.old.riseMax)})   ${ok ? 'met' : 'NOT met'}`);
  }

  // ---- heard against model over pitch rides, one minute of audio per render
  const minutes = [];
  for (let m = 0; m < MINUTES; m++) {
    minutes.push(await c.page.evaluate(async (seed) => {
      let s = seed * 7919 + 1;
      const rnd = () => { s = (Math.imul(s, 48271) >>> 0) % 2147483647; return s / 2147483647; };
      const SECONDS = 60, STEP = 0.05, range = seed % 2 ? 0.16 : 0.08;
      const b = KLMeasure.pink(100, seed + 11);
      const rig = await Rig.offline({ seconds: SECONDS });
      const d = rig.decks[0];
      await d.loadTrack(Rig.track(b, { bpm: 120, offset: 0, cam: '8A' }));
      d.setRange(range);
      d.setKeyLock(true);
      d.seek(5 + 10 * rnd());
      d.hotCue(0);
      d.seek(20 + 10 * rnd());
      await rig.at(0.05);
      d.play();
      const model = KLMeasure.modelLog(d);
      model.note();
      const cuts = [d.startTime];
      const events = { loop: 0, roll: 0, hot: 0, seek: 0, wraps: 0 };
      let until = 0, held = null;
      // The pitch rides two slow waves across the range; every 2 to 5 s something happens.
      const w1 = 0.05 + 0.1 * rnd(), w2 = 0.3 + 0.4 * rnd();
      let next = 1 + 2 * rnd();
      for (let t = 0.1; t < SECONDS - 0.2; t += STEP) {
        await rig.at(t);
        const now = rig.ctx.currentTime;
        d.setPitch(range * (0.7 * Math.sin(2 * Math.PI * w1 * now) + 0.3 * Math.sin(2 * Math.PI * w2 * now + 1)));
        model.note();
        if (held && now >= until) {
          if (held === 'roll') { d.rollEnd(); cuts.push(d.startTime); } else d.exitLoop();
          model.note();
          held = null;
          next = now + 1 + 3 * rnd();
        } else if (!held && now >= next) {
          const what = rnd();
          if (what < 0.35) {
            const beats = [1, 2, 4][Math.floor(3 * rnd())];
            d.setLoop(beats);
            if (d.loop) { held = 'loop'; events.loop++; until = now + 2 + 3 * rnd(); events.wraps += Math.floor((until - now) * d.rate / (beats * 0.5)); }
          } else if (what < 0.55) {
            d.rollStart([0.5, 0.25, 0.125][Math.floor(3 * rnd())]);
            held = 'roll'; events.roll++; until = now + 0.5 + rnd();
          } else if (what < 0.8) {
            d.hotCue(0); events.hot++; cuts.push(d.startTime);
          } else {
            d.seek(10 + 70 * rnd()); events.seek++; cuts.push(d.startTime);
          }
          model.note();
          if (!held) next = now + 2 + 3 * rnd();
        }
        if (!held && d.position() > 85) { d.seek(10 + 20 * rnd()); events.seek++; cuts.push(d.startTime); model.note(); }
      }
      const ch = await rig.finish();
      // Windows holding a jump's crossfade (two positions sound there by design) are left out.
      const errs = KLMeasure.heard(ch[2], b.getChannelData(0), model.posAt, 0.1, SECONDS - 0.2, { hop: 0.25, loopAt: model.loopAt })
        .filter((e) => !cuts.some((t) => e.t < t + 0.006 && e.t + 0.1 > t));
      return { errs: errs.map((e) => e.err), events, range };
    }, m));
    process.stdout.write(`\rheard against model: minute ${m + 1} of ${MINUTES} rendered`);
  }
  process.stdout.write('\n');
  const all = minutes.flatMap((x) => x.errs).map(Math.abs).sort((a, b) => a - b);
  const ev = minutes.reduce((a, x) => { for (const k in x.events) a[k] = (a[k] || 0) + x.events[k]; return a; }, {});
  const within = all.filter((v) => v <= TARGET.heard).length;
  console.log(`heard against model over ${MINUTES} min of pitch rides (ranges ±8 and ±16 %, pitch moved every 50 ms; ${ev.loop} loops with about ${ev.wraps} wraps, ${ev.roll} rolls, ${ev.hot} hot cues, ${ev.seek} seeks), ${all.length} windows of 100 ms: median ${ms(all[all.length >> 1])} ms, 99th percentile ${ms(all[Math.floor(all.length * 0.99)])} ms, max ${ms(all[all.length - 1])} ms; ${within} of ${all.length} within ${ms(TARGET.heard)} ms (target: all: ${within === all.length ? 'met' : 'NOT met'})`);

  // The earlier processor on the same noise, for comparison: its lag, uncompensated.
  const before = await c.page.evaluate(async ({ oldUrl }) => {
    const out = [];
    const b = KLMeasure.pink(12, 3);
    for (const p of [-0.08, -0.04, 0.04, 0.08]) {
      const y = await KLMeasure.play(b, 1 + p, 6, { name: 'keylock-old', module: oldUrl, input: true });
      const errs = KLMeasure.heard(y, b.getChannelData(0), (t) => t * (1 + p), 0.3, 5.8, { hop: 0.1, range: 0.1 });
      const e = errs.map((x) => x.err).sort((u, v) => u - v);
      out.push({ p, median: e[e.length >> 1], min: e[0], max: e[e.length - 1] });
    }
    return out;
  }, { oldUrl });
  console.log('  before, the same measure on the earlier processor (negative: heard late): ' + before.map((r) => `${(r.p * 100).toFixed(0)} % median ${ms(r.median)} ms (${ms(r.min)} to ${ms(r.max)})`).join(', '));

  // ---- SYNC + KEY: kicks of two decks heard together
  const sync = await c.page.evaluate(async (pairs) => {
    const out = [];
    for (const [bpmA, pA, bpmB, pB] of pairs) {
      const row = { bpmA, pA, bpmB, pB };
      for (const keyLock of [true, false]) {
        const rig = await Rig.offline({ seconds: 8, decks: 2 });
        const [A, B] = rig.decks;
        const first = 0.1;
        await A.loadTrack(Rig.track(KLMeasure.kicks(20, 60 / bpmA, first), { bpm: bpmA, offset: first, cam: '8A' }));
        await B.loadTrack(Rig.track(KLMeasure.kicks(20, 60 / bpmB, first), { bpm: bpmB, offset: first, cam: '8A' }));
        A.setRange(0.16); B.setRange(0.16);
        A.setPitch(pA); B.setPitch(pB);
        A.setKeyLock(keyLock); B.setKeyLock(keyLock);
        B.seek(1.37);
        await rig.at(0.1);
        A.play(); B.play();
        await rig.at(1.5);
        B.sync(A);
        const t0 = B.startTime;
        const ch = await rig.finish();
        // Kick onsets of each deck after the sync, paired with the nearest of the other deck.
        const on = (y) => Rig.onsets(y, t0 + 0.3, 7.8, 0.3, 0.15).map((t) => KLMeasure.attack(y, t - 0.005).t);
        const a = on(ch[2]), b = on(ch[3]);
        const d = b.map((t) => a.reduce((m, u) => (Math.abs(t - u) < Math.abs(m) ? t - u : m), Infinity));
        const abs = d.map(Math.abs).sort((u, v) => u - v);
        row[keyLock ? 'kl' : 'direct'] = { n: d.length, median: abs[abs.length >> 1], max: abs[abs.length - 1] };
      }
      out.push(row);
    }
    return out;
  }, SYNC_PAIRS);
  console.log(`SYNC + KEY: B synced to A while both play, kicks heard after the sync (pairs of tempos, each deck's pitch; target within ${ms(TARGET.heard)} ms):`);
  for (const r of sync) {
    const ok = r.kl.max <= TARGET.heard;
    console.log(`  A ${r.bpmA} BPM at ${(r.pA * 100).toFixed(0)} %, B ${r.bpmB} BPM from ${(r.pB * 100).toFixed(0)} %: ${r.kl.n} kicks apart by median ${ms(r.kl.median)} ms, max ${ms(r.kl.max)} ms with key lock on both | ${ms(r.direct.median)} / ${ms(r.direct.max)} ms without   ${ok ? 'met' : 'NOT met'}`);
  }

  // ---- cost: 30 s of a busy track through one processor at rate 1.06, less the same render
  // without it; rounds interleaved, medians and minima.
  const r = await c.page.evaluate(async ({ oldUrl, rounds }) => {
    const SR = KLMeasure.SR, secs = 30, n = SR * secs, rate = 1.06;
    const music = new AudioBuffer({ numberOfChannels: 2, length: Math.ceil(n * rate) + SR, sampleRate: SR });
    for (let ch = 0; ch < 2; ch++) {
      const d = music.getChannelData(ch);
      for (let i = 0; i < d.length; i++) {
        const t = i / SR, m = t % (60 / 124);
        d[i] = 0.15 * (Math.sin(2 * Math.PI * 110 * t) + Math.sin(2 * Math.PI * 277 * t + ch) + Math.sin(2 * Math.PI * 660 * t)) + (m < 0.01 ? 0.5 * Math.sin(2 * Math.PI * 1000 * m) : 0);
      }
    }
    const noise = KLMeasure.pink(secs * rate + 1, 9);
    async function time(kind, track) {
      const ctx = new OfflineAudioContext(2, n, SR);
      const src = new AudioBufferSourceNode(ctx, { buffer: track, playbackRate: rate });
      if (kind === 'new') {
        // As a deck gives it its track: moved through the port, not copied in the render.
        await ctx.audioWorklet.addModule('js/keylock-worklet.js');
        const channels = [0, 1].map((ch) => track.getChannelData(ch).slice());
        const kl = new AudioWorkletNode(ctx, 'keylock', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
        kl.port.postMessage({ id: 1, channels }, channels.map((a) => a.buffer));
        for (const [k, v] of [['track', 4 + 2 + 1], ['ratio', 1 / rate], ['position', 0], ['piece', -1]]) kl.parameters.get(k).setValueAtTime(v, 0);
        kl.connect(ctx.destination);
        src.connect(ctx.destination); // the deck's source plays on beside it
        await new Promise((r) => setTimeout(r, 50)); // the track is in before the clock starts
      } else if (kind === 'old') {
        await ctx.audioWorklet.addModule(oldUrl);
        const kl = new AudioWorkletNode(ctx, 'keylock-old', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2] });
        kl.parameters.get('ratio').value = 1 / rate;
        src.connect(kl);
        kl.connect(ctx.destination);
      } else {
        src.connect(ctx.destination);
      }
      src.start();
      const t0 = performance.now();
      await ctx.startRendering();
      return (performance.now() - t0) / 1000;
    }
    const out = {};
    for (const [label, track] of [['music', music], ['noise', noise]]) {
      const times = { none: [], old: [], new: [] };
      for (let i = 0; i < rounds; i++) for (const k of Object.keys(times)) times[k].push(await time(k, track));
      out[label] = times;
    }
    return { secs, out };
  }, { oldUrl, rounds: ROUNDS });
  const med = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
  for (const [label, times] of Object.entries(r.out)) {
    for (const [what, f] of [['median', med], ['minimum', (a) => Math.min(...a)]]) {
      const per = (k) => ((f(times[k]) - f(times.none)) / r.secs * 1000);
      const ratio = per('new') / per('old');
      console.log(`cost per second of audio, one processor, ${label === 'music' ? 'tones and clicks' : 'pink noise'} (render less the same without it, ${what} of ${ROUNDS}): now ${per('new').toFixed(2)} ms, before ${per('old').toFixed(2)} ms: ${ratio.toFixed(2)} × (target ≤ ${TARGET.cost} ×: ${ratio <= TARGET.cost ? 'met' : 'NOT met'})`);
    }
  }
  const load1 = loadavg();
  console.log(`load average ${load0[0].toFixed(2)} before, ${load1[0].toFixed(2)} after; render times (s): ${JSON.stringify(r.out)}`);
  console.log('underruns with both decks key-locked, echo, reverb and two inserts: see the real-time run of node bench/deck.mjs');
  if (c.errors.length) console.log('page errors:', c.errors);
} finally {
  await c.close();
}
