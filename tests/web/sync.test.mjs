// Sync, tap tempo and the beat grid: tempo matching with half/double choices and range widening,
// beat-phase alignment measured on the rendered clicks of two decks, the two toasts, taps and
// BPM halving/doubling stored in the per-track memory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDeckPage, near } from './deck-fixtures.mjs';
import { makeSynth } from './audio-fixtures.mjs';

const c = useDeckPage();

const TEMPO = [
  // [this bpm, this nudge, range before, other bpm, other pitch, pitch after, range after]
  [120, 0, 0.08, 140, 0, 140 / 120 - 1, 0.5], // +16.67 % passes ±16 %
  [70, 0, 0.08, 140, 0, 0, 0.08], // half-tempo match
  [140, 0, 0.08, 70, 0, 0, 0.08], // double-tempo match
  [128, 0, 0.08, 124, 0, 124 / 128 - 1, 0.08],
  [120, 0, 0.08, 135, 0, 0.125, 0.16],
  [120, 0, 0.08, 120, 0.05, 0.05, 0.08], // the tempo heard on the other deck
  [120, 0.02, 0.08, 126, 0, 1.05 / 1.02 - 1, 0.08], // the nudge in force is kept
  [100, 0, 0.08, 250, 0, 0.25, 0.5], // half of 2.5
  [60, 0, 0.08, 200, 0, 0.08, 0.08], // +66.7 % is out of every range: clamped, range unchanged
  [120, 0, 0.5, 123, 0, 0.025, 0.5], // never narrowed
];

test('sync matches the tempo heard on the other deck, at half or double where closer, widening the range', async () => {
  const rows = await c.page.evaluate(async (table) => {
    const out = [];
    for (const [bpm, nudge, range, obpm, opitch] of table) {
      const rig = await Rig.offline({ seconds: 0.5, decks: 2 });
      const [d, o] = rig.decks;
      await d.loadTrack(Rig.track(Rig.buffer(1, () => 0), { bpm, offset: 0, cam: '8A' }));
      await o.loadTrack(Rig.track(Rig.buffer(1, () => 0), { bpm: obpm, offset: 0, cam: '8A' }));
      d.setRange(range);
      d.setNudge(nudge);
      o.setRange(0.5);
      o.setPitch(opitch);
      let pitchEvents = 0;
      d.on('pitch', () => pitchEvents++);
      d.sync(o);
      out.push([d.pitch, d.range, pitchEvents >= 1, d.position()]);
    }
    return out;
  }, TEMPO);
  for (const [i, [pitch, range, emitted, pos]] of rows.entries()) {
    const [bpm, , , obpm, , wantPitch, wantRange] = TEMPO[i];
    near(pitch, wantPitch, 1e-9, `${bpm} → ${obpm}: pitch`);
    assert.equal(range, wantRange, `${bpm} → ${obpm}: range`);
    assert.equal(emitted, true);
    assert.equal(pos, 0, 'stopped decks are not moved');
  }
});

test('sync while both play aligns the beats within 1 ms, as heard', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 6, decks: 2 });
    const [o, d] = rig.decks; // deck B follows deck A
    await o.loadTrack(Rig.track(Rig.clicks(124, 20, 0.05), { bpm: 124, offset: 0.05, cam: '8A' }));
    await d.loadTrack(Rig.track(Rig.clicks(120, 20, 0.2), { bpm: 120, offset: 0.2, cam: '8A' }));
    o.seek(3.0);
    d.seek(7.37);
    o.play();
    d.play();
    const ts = await rig.at(1.0);
    d.sync(o);
    // The jump sounds a moment after the call: compare the models once it has.
    await rig.at(ts + 0.05);
    const phase = (x) => { const v = (x.position() - x.gridOffset) / x.beatLen; return v - Math.floor(v); };
    const phases = [phase(o), phase(d)];
    const ch = await rig.finish();
    return { ts, phases, a: Rig.onsets(ch[2], ts + 0.05, 6), b: Rig.onsets(ch[3], ts + 0.05, 6), pitch: d.pitch, aBefore: Rig.onsets(ch[2], 0.1, 0.95), bBefore: Rig.onsets(ch[3], 0.1, 0.95) };
  });
  near(r.pitch, 124 / 120 - 1, 1e-9, 'tempo');
  near(r.phases[0], r.phases[1], 1e-9, 'beat phases');
  assert.ok(r.a.length >= 9 && r.b.length === r.a.length, `${r.a.length} and ${r.b.length} beats`);
  const worst = Math.max(...r.b.map((t, i) => Math.abs(t - r.a[i])));
  assert.ok(worst < 0.001, `beats ${(worst * 1000).toFixed(3)} ms apart`);
  // Before the sync they were far apart: the test would notice a sync that did nothing.
  const apart = Math.min(...r.aBefore.map((t) => Math.abs(t - r.bBefore[0])));
  assert.ok(apart > 0.05, `${apart} s apart before`);
});

// The jump is read off the model once it has sounded: the position minus where the deck would
// have been without it.
test('beat phase: jumps less than half a beat, and not at all within half a millisecond', async () => {
  const r = await c.page.evaluate(async () => {
    const cases = [[0.9, 0.1], [0.3, 0.295], [0.1, 0.9], [0.75, 0.2], [0.3, 0.2991], [0.3, 0.3009], [0.3, 0.2988]];
    const out = [];
    for (const [po, pd] of cases) {
      const rig = await Rig.offline({ seconds: 0.5, decks: 2 });
      const [d, o] = rig.decks;
      await d.loadTrack(Rig.track(Rig.buffer(20, () => 0), { bpm: 120, offset: 0, cam: '8A' }));
      await o.loadTrack(Rig.track(Rig.buffer(20, () => 0), { bpm: 120, offset: 0, cam: '8A' }));
      o.seek(4 + po * 0.5);
      d.seek(6 + pd * 0.5);
      o.play();
      d.play();
      const t0 = await rig.at(0.05);
      const before = d.position();
      d.sync(o);
      const later = await rig.at(0.1);
      out.push((d.position() - before - (later - t0)) / 0.5);
      await rig.finish();
    }
    return out;
  });
  near(r[0], -0.2, 1e-9, 'phases 0.9 / 0.1');
  near(r[1], 0.005, 1e-9, 'phases 0.3 / 0.295: 2.5 ms off is corrected');
  near(r[2], 0.2, 1e-9, 'phases 0.1 / 0.9');
  near(r[3], -0.45, 1e-9, 'phases 0.75 / 0.2');
  near(r[4], 0, 1e-9, '0.45 ms behind: left alone');
  near(r[5], 0, 1e-9, '0.45 ms ahead: left alone');
  near(r[6], 0.0012, 1e-9, '0.6 ms behind: corrected');
});

test('beat phase near the track start: a backward jump past 0 becomes a forward one to the next beat', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 0.5, decks: 2 });
    const [d, o] = rig.decks;
    await d.loadTrack(Rig.track(Rig.buffer(20, () => 0), { bpm: 120, offset: 0, cam: '8A' }));
    await o.loadTrack(Rig.track(Rig.buffer(20, () => 0), { bpm: 120, offset: 0, cam: '8A' }));
    o.seek(4 + 0.8 * 0.5); // other at phase 0.8, this one at 0.05 s, phase 0.1: d = -0.3
    d.seek(0.05);
    o.play();
    d.play(); // both sound from d.lead on, where the sync compares them
    d.sync(o);
    const later = await rig.at(0.1) - d.lead;
    const phase = (x) => { const v = (x.position() - x.gridOffset) / x.beatLen; return v - Math.floor(v); };
    return { pos: d.position() - later, phases: [phase(o), phase(d)] };
  });
  near(r.pos, 0.05 + 0.7 * 0.5, 1e-6, 'jumped forward by 0.7 beat');
  near(r.phases[0], r.phases[1], 1e-6, 'in phase');
});

test('sync without two tracks or without tempos says so and changes nothing', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 0.5, decks: 2 });
    const [d, o] = rig.decks;
    const toastText = () => document.getElementById('toast').textContent;
    await d.loadTrack(Rig.track(Rig.buffer(1, () => 0), { bpm: 120, offset: 0, cam: '8A' }));
    d.setPitch(0.01);
    d.sync(o);
    const noTrack = [toastText(), d.pitch, d.range];
    await o.loadTrack(Rig.track(Rig.buffer(1, () => 0), { bpm: 0, offset: 0, cam: '' }));
    d.sync(o);
    const noTempo = [toastText(), d.pitch, d.range];
    return { noTrack, noTempo };
  });
  assert.deepEqual(r.noTrack, ['Charge un morceau sur les deux platines', 0.01, 0.08]);
  assert.deepEqual(r.noTempo, ['BPM inconnu — utilise TAP', 0.01, 0.08]);
});

test('tap tempo: four taps set tempo and grid, divided by the rate; a pause over 2 s starts again', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 0.5 });
    const d = rig.decks[0];
    const real = performance.now;
    let clock = 10000;
    performance.now = () => clock;
    const tapAt = (ms) => { clock = ms; d.tap(); };
    try {
      d.tap(); // no track: recorded, nothing computed
      const empty = [d.bpm, d.taps.length];
      const t = Rig.track(Rig.buffer(10, () => 0), { bpm: 0, offset: 0, cam: '' });
      await d.loadTrack(t);
      let bpmEvents = 0;
      d.on('bpm', () => bpmEvents++);
      d.taps.length = 0;
      d.seek(3.3);
      [20000, 20500, 21000].forEach(tapAt);
      const three = d.bpm;
      tapAt(21500);
      const four = [d.bpm, d.gridOffset, Store.get(t.key).bpm, Store.get(t.key).offset, t.bpm, bpmEvents];
      d.setPitch(0.05);
      [30000, 30500, 31000, 31500].forEach(tapAt); // over 2 s since the last: a new series
      const atRate = [d.bpm, d.taps.length];
      for (let i = 1; i <= 6; i++) tapAt(31500 + 500 * i);
      const kept = d.taps.length;
      return { empty, three, four, atRate, kept };
    } finally {
      performance.now = real;
    }
  });
  assert.deepEqual(r.empty, [0, 1]);
  assert.equal(r.three, 0);
  assert.deepEqual(r.four.slice(0, 1), [120]);
  near(r.four[1], 3.3 % 0.5, 1e-9, 'the tap is a beat');
  assert.deepEqual(r.four.slice(2), [120, r.four[1], 120, 1]);
  assert.deepEqual(r.atRate, [114.29, 4]);
  assert.equal(r.kept, 8);
});

test('BPM×2 and BPM/2 keep the grid on old beats and store it', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 0.5 });
    const d = rig.decks[0];
    const t = Rig.track(Rig.buffer(5, () => 0), { bpm: 87, offset: 0.5, cam: '8A' });
    await d.loadTrack(t);
    d.scaleBpm(2);
    const doubled = [d.bpm, d.gridOffset, Store.get(t.key).bpm, Store.get(t.key).offset, t.bpm];
    d.bpm = 126.5;
    d.gridOffset = 0.3;
    d.scaleBpm(0.5);
    const halved = [d.bpm, d.gridOffset, Store.get(t.key).bpm];
    d.bpm = 0;
    d.scaleBpm(2);
    return { doubled, halved, none: d.bpm };
  });
  assert.equal(r.doubled[0], 174);
  near(r.doubled[1], 0.5 - 60 / 174, 1e-9, 'offset reduced into one new beat');
  assert.deepEqual(r.doubled.slice(2), [174, r.doubled[1], 174]);
  assert.deepEqual(r.halved, [63.25, 0.3, 63.25]);
  assert.equal(r.none, 0);
});

// Tempo pairs played from random phases, click and drum tracks, both tempos analysed right; after
// SYNC every beat heard on the slower deck meets one heard on the faster deck within 1 ms (from
// the rendered sound), including half- and double-tempo matches.
const PAIRS = [
  // [kind, this bpm, other bpm, other pitch]
  ['clicks', 120, 130, 0],
  ['clicks', 67, 130, 0], // half tempo: phases compared on the faster deck's beat
  ['clicks', 130, 67, 0], // double tempo
  ['drums', 64.5, 126, 0.03],
  ['drums', 128, 62, -0.02],
  ['drums', 70, 70, 0.045], // 1 % of a 70 BPM beat is 8.6 ms: no dead band of that size
  ['drums', 124, 121, 0],
];

test('sync from random phases: the nearest beats as heard meet within 1 ms, at 2 : 1 and 1 : 2 too', async () => {
  await c.page.addScriptTag({ content: `window.Synth = (${makeSynth.toString()})();` });
  const rows = await c.page.evaluate(async (pairs) => {
    const rnd = Synth.rng(21);
    const make = (kind, bpm, first) => {
      if (kind === 'clicks') return Rig.clicks(bpm, 40, first);
      const t = Synth.drums({ bpm, seconds: 40, sr: Rig.SR, first });
      const b = new AudioBuffer({ numberOfChannels: 2, length: t.chans[0].length, sampleRate: Rig.SR });
      t.chans.forEach((ch, i) => b.copyToChannel(ch, i));
      return b;
    };
    const out = [];
    for (const [kind, bpm, obpm, opitch] of pairs) {
      const rig = await Rig.offline({ seconds: 6, decks: 2 });
      const [o, d] = rig.decks;
      const first = [0.05 + 0.3 * rnd(), 0.05 + 0.3 * rnd()];
      await o.loadTrack(Rig.track(make(kind, obpm, first[0]), { bpm: obpm, offset: first[0], cam: '8A' }));
      await d.loadTrack(Rig.track(make(kind, bpm, first[1]), { bpm, offset: first[1], cam: '8A' }));
      o.setRange(0.08);
      o.setPitch(opitch);
      o.seek(2 + 20 * rnd());
      d.seek(2 + 20 * rnd());
      o.play();
      d.play();
      const ts = await rig.at(1.0);
      d.sync(o);
      const ch = await rig.finish();
      // Kicks and clicks only: the hats stay below the threshold.
      const beats = (x, t0, t1) => Rig.onsets(x, t0, t1, 0.2, 0.1);
      out.push({ a: beats(ch[2], ts + 0.1, 5.9), b: beats(ch[3], ts + 0.1, 5.9), a0: beats(ch[2], 0.1, 0.99), b0: beats(ch[3], 0.1, 0.99), heard: [o.effBpm, d.effBpm] });
    }
    return out;
  }, PAIRS);
  let apartBefore = 0;
  for (const [i, r] of rows.entries()) {
    const [kind, bpm, obpm] = PAIRS[i];
    const name = `${kind} ${bpm} → ${obpm}`;
    const [fast, slow] = r.heard[0] >= r.heard[1] ? [r.a, r.b] : [r.b, r.a];
    assert.ok(slow.length >= 4, `${name}: ${slow.length} beats heard`);
    const worst = Math.max(...slow.map((t) => Math.min(...fast.map((u) => Math.abs(u - t)))));
    assert.ok(worst < 0.001, `${name}: beats ${(worst * 1000).toFixed(3)} ms apart after SYNC`);
    const off = Math.max(...r.b0.map((t) => Math.min(...r.a0.map((u) => Math.abs(u - t)))));
    if (off > 0.005) apartBefore++;
  }
  // Random phases: most pairs started audibly apart, so the sync had work to do.
  assert.ok(apartBefore >= PAIRS.length - 2, `${apartBefore} pairs apart before`);
});
