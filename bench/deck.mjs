// Offline render cost of the decks: 60 s of two playing decks with key lock engaged (rate 1.06),
// filters, EQ and echo/reverb sends, through the engine's master chain, rendered by an
// OfflineAudioContext (one audio thread). Same-run baselines: the same graph without the key-lock
// processors, the two tracks played by bare sources straight into the master chain (its own cost
// with signal), and a floor: those bare sources through only the decks' ten filters and two
// key-lock processors (the heavy nodes every deck must have, with the full render's settings).
// Rounds interleave the graphs; prints medians and minima, the real-time factor, the cost of each
// stage, the machine load and a CPU reference loop. Where the browser takes a render-size hint, the
// full graph is also rendered in 1024-frame quanta (not the console's setting: it shows how much of
// the time is the per-quantum cost of every node and of the key-lock processor's calls).
// Effects: the full graph with an insert effect on each deck (spring on A, phaser on B) is the
// console's heaviest usual load (target below); the same graph with the echo's or both returns' inputs
// cut gives the echo's and the reverb's cost, and each insert type alone on the two bare sources
// gives that effect's cost per deck. The offline context runs every stage of a long convolution on
// its one render thread; the live context hands the later stages to background threads.
//
//   node bench/deck.mjs [rounds]       (KELMARO_BIN=... for another launcher, KELMARO_TEST_STATIC=1 without one)
import { loadavg } from 'node:os';
import { openDeckPage } from '../tests/web/deck-fixtures.mjs';

const ROUNDS = Math.max(1, Number(process.argv[2]) || 3);
const SECONDS = 60;
const TARGET = 100;
const FX_TARGET = 40;
const INSERTS = ['flanger', 'phaser', 'crush', 'spring', 'gate'];
const LIVE_SECONDS = 15;

const load0 = loadavg();
const c = await openDeckPage();
try {
  const r = await c.page.evaluate(async ({ rounds, seconds, insertTypes }) => {
    // A busy track: a chord of sines over clicks, so no stage sees silence.
    const music = Rig.buffer(seconds + 4, (t, ch) => {
      const m = t % (60 / 124);
      return 0.15 * (Math.sin(2 * Math.PI * 110 * t) + Math.sin(2 * Math.PI * 277 * t + ch) + Math.sin(2 * Math.PI * 660 * t))
        + (m < 0.01 ? 0.5 * Math.sin(2 * Math.PI * 1000 * m) : 0);
    });
    const tracks = [0, 1].map(() => Rig.track(music, { bpm: 124, offset: 0, cam: '8A' }));

    let lastDecks = null;
    // The rig makes its own context: for the large-quantum render, hand it one with the hint.
    const Base = OfflineAudioContext;
    const BIG = 1024;
    let quantum = 128;
    const big = new Base({ numberOfChannels: 1, length: 128, sampleRate: Rig.SR, renderSizeHint: BIG }).renderQuantumSize === BIG;
    window.OfflineAudioContext = class extends Base {
      constructor(...a) {
        if (quantum !== 128 && typeof a[0] === 'number') super({ numberOfChannels: a[0], length: a[1], sampleRate: a[2], renderSizeHint: quantum });
        else super(...a);
      }
    };
    async function render(kind) {
      quantum = kind === 'fullBig' ? BIG : 128;
      const decks = ['full', 'nokl', 'fullBig', 'fx', 'fxLight', 'noEcho', 'noSends'].includes(kind) ? 2 : 0;
      const insert = kind.startsWith('ins:') ? kind.slice(4) : null;
      const rig = await Rig.offline({ seconds, decks, master: true, keyLock: kind !== 'nokl' && kind !== 'bare' });
      if (!decks) {
        for (let i = 0; i < 2; i++) {
          const s = rig.ctx.createBufferSource();
          s.buffer = music;
          s.playbackRate.value = 1.06;
          let tail = s;
          if (kind === 'floor') {
            // Copies of the last full render's filters, at the values they ended on.
            for (const b of ['low', 'mid', 'high', 'hp', 'lp'].map((k) => lastDecks[i][k])) {
              const f = rig.ctx.createBiquadFilter();
              f.type = b.type;
              for (const p of ['frequency', 'Q', 'gain']) f[p].value = b[p].value;
              tail.connect(f);
              tail = f;
            }
            // The key-lock processor plays the track itself, beside the source, as in a deck.
            const channels = [0, 1].map((ch) => music.getChannelData(ch).slice());
            const kl = new AudioWorkletNode(rig.ctx, 'keylock', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2], processorOptions: { channels, id: 1 } });
            for (const [k, v] of [['track', 4 + 2 + 1], ['ratio', 1 / 1.06], ['piece', -1]]) kl.parameters.get(k).setValueAtTime(v, 0);
            kl.connect(rig.E.musicBus);
          }
          if (insert) {
            const fx = new DeckFX({ ctx: rig.ctx });
            fx.tick(124 * 1.06);
            fx.set(insert);
            tail.connect(fx.input);
            tail = fx.output;
          }
          tail.connect(rig.E.musicBus);
          s.start();
        }
      } else {
        for (const [i, d] of rig.decks.entries()) {
          await d.loadTrack(tracks[i]);
          d.setPitch(0.06);
          d.setKeyLock(true);
          d.setFilter(i ? 0.35 : -0.35);
          d.setEq('low', 3);
          d.setEq('high', -4);
          d.setEchoSend(0.4);
          d.setRevSend(0.3);
          if (kind === 'fx' || kind === 'fxLight') {
            d.fx.tick(d.effBpm);
            d.fx.set(kind === 'fx' ? (i ? 'phaser' : 'spring') : (i ? 'gate' : 'flanger'));
          }
          d.play();
        }
        // The returns then receive silence: what is left is their idle cost.
        if (kind === 'noEcho' || kind === 'noSends') rig.E.echo.in.disconnect();
        if (kind === 'noSends') rig.E.rev.in.disconnect();
      }
      const t0 = performance.now();
      await rig.finish();
      if (kind === 'full') lastDecks = rig.decks;
      return (performance.now() - t0) / 1000;
    }

    const med = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
    const times = { full: [], nokl: [], bare: [], floor: [], fx: [], fxLight: [], noEcho: [], noSends: [] };
    for (const t of insertTypes) times['ins:' + t] = [];
    if (big) times.fullBig = [];
    for (let i = 0; i < rounds; i++) for (const k of Object.keys(times)) times[k].push(await render(k));
    const mins = {};
    for (const k of Object.keys(times)) mins[k] = Math.min(...times[k]);
    // Machine speed: a dependent one-pole filter loop in the page's JavaScript.
    const t0 = performance.now();
    let y = 0;
    for (let i = 0; i < 2e7; i++) y = y * 0.99 + (i & 7) * 0.001;
    const loopNs = (performance.now() - t0) / 2e7 * 1e6;
    window.OfflineAudioContext = Base;
    const meds = {};
    for (const k of Object.keys(times)) meds[k] = med(times[k]);
    return { sr: Rig.SR, ...meds, full: med(times.full), nokl: med(times.nokl), bare: med(times.bare), floor: med(times.floor), fullBig: big ? med(times.fullBig) : 0, mins, times, loopNs, y };
  }, { rounds: ROUNDS, seconds: SECONDS, insertTypes: INSERTS });

  const rtf = (t) => SECONDS / t;
  const pad = (s, n) => String(s).padStart(n);
  const msps = (t) => (t / SECONDS * 1000).toFixed(2);
  const load1 = loadavg();
  console.log(`deck render, ${SECONDS} s at ${r.sr} Hz, ${ROUNDS} interleaved rounds (one audio thread); load average ${load0[0].toFixed(2)} before, ${load1[0].toFixed(2)} after`);
  console.log('graph                                         median s    min s   × real time (median)');
  const row = (label, k) => console.log(`${label.padEnd(46)}${pad(r[k].toFixed(3), 8)} ${pad(r.mins[k].toFixed(3), 8)}   ${pad(rtf(r[k]).toFixed(0), 9)}`);
  row('two decks, key lock at 1.06, filters, sends', 'full');
  row('same without the key-lock processors', 'nokl');
  row('bare sources into the master chain (baseline)', 'bare');
  row('floor: bare + the decks\' filters and key lock', 'floor');
  if (r.fullBig) row('full graph in 1024-frame quanta (reference)', 'fullBig');
  console.log(`cost per second of audio: master chain with its sources ${msps(r.bare)} ms, deck chains without key lock ${msps(r.nokl - r.bare)} ms, two key-lock processors ${msps(r.full - r.nokl)} ms`);
  const share = (r.full - r.nokl) / r.full;
  console.log(`key-lock share of the full render: ${(share * 100).toFixed(1)} %  (${((r.full - r.nokl) / 2 / SECONDS * 1000).toFixed(2)} ms per second of audio per deck)`);
  console.log(`deck chains and key lock cost ${((r.full - r.bare) / r.bare).toFixed(2)} × the master chain's own work`);
  console.log(`the floor leaves ${msps(r.full - r.floor)} ms per second of audio to the other deck nodes; no graph with these nodes beats ${rtf(r.floor).toFixed(0)} × here`);
  row('full graph + an insert per deck (spring, phaser)', 'fx');
  row('same with the light inserts (flanger, gate)', 'fxLight');
  row('full graph, echo input cut', 'noEcho');
  row('full graph, echo and reverb inputs cut', 'noSends');
  for (const t of INSERTS) row(`bare sources + a ${t} insert on each`, 'ins:' + t);
  // Costs from the medians, and from the minima (steadier on a loaded machine).
  for (const [what, v] of [['medians', r], ['minima', r.mins]]) {
    const cost = { echo: v.full - v.noEcho, reverb: v.noEcho - v.noSends, inserts: v.fx - v.full, keyLock: v.full - v.nokl };
    console.log(`from the ${what}, cost per second of audio: echo ${msps(cost.echo)} ms, reverb ${msps(cost.reverb)} ms, the two inserts (spring + phaser) ${msps(cost.inserts)} ms, two key-lock processors ${msps(cost.keyLock)} ms`);
    console.log('  insert effects alone, per deck: ' + INSERTS.map((t) => `${t} ${msps((v['ins:' + t] - v.bare) / 2)} ms`).join(', '));
    const pct = (t) => (t / v.fx * 100).toFixed(1) + ' %';
    console.log(`  shares of the effects graph: key lock ${pct(cost.keyLock)}, echo ${pct(cost.echo)}, reverb ${pct(cost.reverb)}, inserts ${pct(cost.inserts)}, other deck nodes ${pct(v.noSends - v.bare - cost.keyLock)}, master chain and sources ${pct(v.bare)}`);
  }
  console.log(`CPU reference: ${r.loopNs.toFixed(1)} ns per step of a one-pole filter loop in page JavaScript (about 1.5 on a current desktop core)`);
  console.log(`target ≥ ${TARGET} × real time: ${rtf(r.full) >= TARGET ? 'met' : 'NOT met'} (${rtf(r.full).toFixed(0)} ×)`);
  console.log(`effects target ≥ ${FX_TARGET} × real time for the full graph with inserts, echo and reverb: ${rtf(r.fx) >= FX_TARGET ? 'met' : 'NOT met'} (${rtf(r.fx).toFixed(0)} ×)`);

  // The same effects graph played for real on the console's own context: dropouts, if any.
  const live = await c.page.evaluate(async (seconds) => {
    const music = Rig.buffer(seconds + 4, (t, ch) => 0.15 * (Math.sin(2 * Math.PI * 110 * t) + Math.sin(2 * Math.PI * 277 * t + ch) + Math.sin(2 * Math.PI * 660 * t)));
    for (const [i, d] of decks.entries()) {
      await d.loadTrack(Rig.track(music, { bpm: 124, offset: 0, cam: '8A' }));
      d.setPitch(0.06);
      d.setKeyLock(true);
      d.setEchoSend(0.4);
      d.setRevSend(0.3);
      d.fx.set(i ? 'phaser' : 'spring');
    }
    await Engine.ctx.resume();
    const ps = Engine.ctx.playbackStats;
    const snap = () => (ps ? { events: ps.underrunEvents, duration: ps.underrunDuration } : null);
    const before = snap();
    for (const d of decks) d.play();
    await Rig.sleep(seconds * 1000);
    const after = snap();
    for (const d of decks) { d.fx.set(null); if (d.playing) d.pause(); }
    return { before, after, state: Engine.ctx.state, latency: Engine.ctx.baseLatency };
  }, LIVE_SECONDS).catch((e) => ({ error: String(e) }));
  if (live.error || !live.after) console.log(`real-time run: ${live.error || 'no playback statistics on this browser'}`);
  else console.log(`real-time run, ${LIVE_SECONDS} s of the effects graph on the console's context (${live.state}): ${live.after.events - live.before.events} underruns, ${((live.after.duration - live.before.duration) * 1000).toFixed(1)} ms of dropout`);
  if (c.errors.length) console.log('page errors:', c.errors);
} finally {
  await c.close();
}
