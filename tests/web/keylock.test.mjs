// Key lock: the processor rendered offline and its output frequency measured, alone and inside a
// deck; where it is heard against the deck's position model (pitches, toggles, loops, hot cues,
// attacks); joins after a held note; the direct path near rate 1, mono input, a missing
// processor, and the key heard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { WEB } from './harness.mjs';
import { useDeckPage, near } from './deck-fixtures.mjs';
import { pageMeasure, TONES, PITCHES } from './keylock-measure.mjs';

const c = useDeckPage();

// The measuring helpers (`KLMeasure`), put into the page once.
let measuring = null;
const measure = () => (measuring ||= c.page.addScriptTag({ content: `(${pageMeasure.toString()})();` }));

// The processor plays its track at the track's own pitch while following the model at 1 / ratio:
// [track Hz, rate, channels of the track].
const SPEEDS = [
  [440, 1.08, 2],
  [440, 0.94, 2],
  [300, 1.5, 2],
  [600, 1.06, 1],
  [500, 0.6, 2],
];

test('the processor plays its track at its own pitch on both output channels, following a model at any rate', async () => {
  await measure();
  const rows = await c.page.evaluate(async (cases) => {
    const out = [];
    for (const [f, rate, chans] of cases) {
      const ctx = new OfflineAudioContext(2, Rig.SR * 3, Rig.SR);
      await ctx.audioWorklet.addModule('js/keylock-worklet.js');
      KLMeasure.trackNode(ctx, Rig.tone(f, 5, 0.5, chans), rate).connect(ctx.destination);
      const b = await ctx.startRendering();
      const L = b.getChannelData(0), R = b.getChannelData(1);
      let same = true;
      for (let i = 0; i < L.length; i++) if (L[i] !== R[i]) { same = false; break; }
      out.push({ fL: Rig.freq(L, 0.5, 2.8), fR: Rig.freq(R, 0.5, 2.8), rms: Rig.rms(L, 0.5, 2.8), same });
    }
    return out;
  }, SPEEDS);
  for (const [i, r] of rows.entries()) {
    const [f, rate, chans] = SPEEDS[i];
    near(r.fL, f, f * 0.002, `${f} Hz at rate ${rate}, left`);
    near(r.fR, f, f * 0.002, `${f} Hz at rate ${rate}, right`);
    assert.ok(r.rms > 0.3, `level ${r.rms}`);
    // Both channels carry the same tone here; a one-channel track is played on both.
    assert.equal(r.same, true, `${chans} channel(s) in: both outputs equal`);
  }
});

test('a deck at +8 % keeps 440 Hz with key lock (within about 45 ms) and plays 475 Hz without', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 3.2 });
    const d = rig.decks[0];
    await d.loadTrack(Rig.track(Rig.tone(440, 10, 0.5), { bpm: 120, offset: 0, cam: '8A' }));
    d.setPitch(0.08);
    d.play();
    const t1 = await rig.at(1.0);
    d.setKeyLock(true);
    const t2 = await rig.at(2.0);
    d.setKeyLock(false);
    const ch = await rig.finish();
    return {
      off: Rig.freq(ch[0], 0.1, 0.95), on: Rig.freq(ch[0], t1 + 0.06, t1 + 0.95),
      soon: Rig.freq(ch[0], t1 + 0.06, t1 + 0.16), offAgain: Rig.freq(ch[0], t2 + 0.1, 3.1),
      level: Rig.rms(ch[0], t1 + 0.1, t1 + 0.9) / Rig.rms(ch[0], 0.1, 0.95),
    };
  });
  near(r.off, 475.2, 4.75, 'without key lock');
  near(r.on, 440, 4.4, 'with key lock');
  near(r.soon, 440, 4.4, '60 to 160 ms after switching on');
  near(r.offAgain, 475.2, 4.75, 'switched off again');
  assert.ok(r.level > 0.6 && r.level < 1.42, `level through the shifter: ${r.level}`);
});

test('rate 1.0004 stays on the direct path; a mono track plays on both channels through key lock', async () => {
  const r = await c.page.evaluate(async () => {
    const render = async (keyLock, pitch, channels) => {
      const rig = await Rig.offline({ seconds: 1 });
      const d = rig.decks[0];
      await d.loadTrack(Rig.track(Rig.tone(440, 2, 0.5, channels), { bpm: 120, offset: 0, cam: '8A' }));
      d.setPitch(pitch);
      d.setKeyLock(keyLock);
      d.play();
      return rig.finish();
    };
    const direct = await render(false, 0.0004, 2), locked = await render(true, 0.0004, 2);
    let diff = 0;
    for (let i = 0; i < direct[0].length; i++) diff = Math.max(diff, Math.abs(direct[0][i] - locked[0][i]));
    const mono = await render(true, 0.06, 1);
    let same = true;
    for (let i = 0; i < mono[0].length; i++) if (mono[0][i] !== mono[1][i]) { same = false; break; }
    return { diff, mono: [Rig.freq(mono[0], 0.2, 0.95), Rig.freq(mono[1], 0.2, 0.95), same] };
  });
  assert.ok(r.diff < 1e-6, `key lock requested at 1.0004 changes the output by ${r.diff}`);
  near(r.mono[0], 440, 4.4, 'mono track, left');
  near(r.mono[1], 440, 4.4, 'mono track, right');
  assert.equal(r.mono[2], true);
});

// A long track reaches the processor piece by piece: heard near its end, key lock plays what is
// there (660 Hz after 30 s of 440 Hz), not silence or another part of the track.
test('a long track reaches the processor, moved from the load\'s analysis or sent in pieces, and is played where the model is, near its end', async () => {
  const rows = await c.page.evaluate(async () => {
    const out = [];
    for (const way of ['moved', 'pieces']) {
      const rig = await Rig.offline({ seconds: 1 });
      const d = rig.decks[0], sr = Rig.SR, n = Math.round(40 * sr);
      // (without the analysis's copy the deck sends the track from its buffer, piece by piece)
      if (way === 'pieces') {
        const real = d.engine.analyzeTrack;
        d.engine.analyzeTrack = async (b, want) => { const a = await real(b, want); delete a.samples; return a; };
      }
      let sent = null;
      const post = d.kl.port.postMessage.bind(d.kl.port);
      d.kl.port.postMessage = (m, t) => { if (m && (m.channels || m.data) && !sent) sent = m.filling ? 'pieces' : 'moved'; return post(m, t); };
      const b = new AudioBuffer({ numberOfChannels: 2, length: n, sampleRate: sr });
      for (let c = 0; c < 2; c++) {
        const x = b.getChannelData(c);
        for (let i = 0; i < n; i++) x[i] = 0.5 * Math.sin(2 * Math.PI * (i < 30 * sr ? 440 : 660) * i / sr);
      }
      await d.loadTrack(Rig.track(b, { bpm: 120, offset: 0, cam: '8A' }));
      for (let i = 0; i < 400 && !d._klFull; i++) await Rig.sleep(10);
      d.seek(35);
      d.setPitch(0.06);
      d.setKeyLock(true);
      d.play();
      const ch = await rig.finish();
      out.push({ way, sent, full: d._klFull, f: Rig.freq(ch[2], 0.2, 0.95) });
    }
    return out;
  });
  for (const r of rows) {
    assert.deepEqual([r.sent, r.full], [r.way, true], r.way);
    near(r.f, 660, 6.6, `key-locked near the end of a long track (${r.way})`);
  }
});

test('without a processor the deck plays on the direct path and still records the request', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 1 });
    const E = Object.assign(Object.create(rig.E), { klReady: Promise.resolve(false) });
    const d = new Deck(1, E);
    await null;
    await d.loadTrack(Rig.track(Rig.tone(440, 2, 0.5), { bpm: 120, offset: 0, cam: '8A' }));
    let keyEvents = 0;
    d.on('key', () => keyEvents++);
    d.setPitch(0.08);
    d.setKeyLock(true);
    d.play();
    const ch = await rig.finish();
    return { kl: d.kl, keyLock: d.keyLock, keyEvents, cam: d.camNow, f: Rig.freq(ch[0], 0.1, 0.95) };
  });
  assert.deepEqual([r.kl, r.keyLock, r.keyEvents, r.cam], [null, true, 1, '8A']);
  near(r.f, 475.2, 4.75, 'direct path');
});

test('the key heard follows the rate unless key lock is on', async () => {
  const rows = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 0.2 });
    const d = rig.decks[0];
    await d.loadTrack(Rig.track(Rig.buffer(1, () => 0), { bpm: 120, offset: 0, cam: '8A' }));
    const out = [];
    for (const [pitch, lock] of [[0.08, false], [0.08, true], [-0.06, false], [0.02, false], [0.5, false], [0, false]]) {
      d.setPitch(pitch);
      d.setKeyLock(lock);
      out.push([pitch, lock, d.camNow]);
    }
    d.cam = '';
    out.push(['none', false, d.camNow]);
    return out;
  });
  assert.deepEqual(rows, [
    [0.08, false, '3A'], [0.08, true, '8A'], [-0.06, false, '1A'], [0.02, false, '8A'], [0.5, false, '9A'], [0, false, '8A'], ['none', false, ''],
  ]);
});

test('process() and everything it calls allocate nothing', () => {
  const src = readFileSync(join(WEB, 'js', 'keylock-worklet.js'), 'utf8');
  for (const name of ['process(', 'render(', 'newPiece(', 'unloop(', 'setLoop(', 'fadeAll(', 'placeHead(', 'join(', 'mono(', 'search(', 'resetFinder(', 'findAttack(', 'anchor(']) {
    const start = src.indexOf('\n  ' + name);
    assert.ok(start > 0, name);
    let depth = 0, i = src.indexOf('{', start), end = -1;
    for (; i < src.length; i++) {
      if (src[i] === '{') depth++;
      else if (src[i] === '}' && --depth === 0) { end = i; break; }
    }
    const body = src.slice(start, end).replace(/\/\/.*$/gm, '');
    for (const bad of [/\bnew\b/, /\[\s*\]/, /=\s*\{/, /=>/, /\bfunction\b/, /\.(slice|map|concat|subarray|from|filter)\(/, /\.\.\./]) {
      assert.doesNotMatch(body, bad, `${name}) must not allocate (${bad})`);
    }
  }
});

// Held tones from 40 Hz to 4 kHz (436.5 Hz once nearly cancelled between the heads, 64.8 Hz drifted
// by 25 cents) and a chord, as a deck at each pitch plays them, brought back by the processor.
test('key lock keeps every partial steady, in tune and clean: ripple, pitch error and THD+N per tone and pitch', async () => {
  await measure();
  const rows = await c.page.evaluate(async ({ tones, pitches }) => {
    const out = [];
    const cases = [...tones.map((f) => [`${f} Hz`, [[f, 0.5]]]), ['chord', KLMeasure.CHORD]];
    for (const [label, partials] of cases) {
      for (const p of pitches) {
        const m = await KLMeasure.measure(partials, p);
        out.push({ label, p, ripple: m.ripple, cents: m.cents, thdn: m.thdn, level: Math.min(...m.rows.map((r) => r.level / partials.find(([f]) => f === partials[m.rows.indexOf(r)][0])[1])) });
      }
    }
    return out;
  }, { tones: TONES, pitches: PITCHES });
  const bad = rows.filter((r) => !(r.ripple <= 1.5 && Math.abs(r.cents) <= 3 && r.thdn <= -45 && r.level > 0.8));
  assert.deepEqual(bad.map((r) => `${r.label} at ${r.p * 100} %: ripple ${r.ripple.toFixed(2)} dB, ${r.cents.toFixed(2)} cents, THD+N ${r.thdn.toFixed(1)} dB, level ${r.level.toFixed(2)}`), []);
});

test('key lock off: the deck sounds bit for bit as without the processor', async () => {
  const r = await c.page.evaluate(async () => {
    const render = async (keyLock) => {
      const rig = await Rig.offline({ seconds: 1.5, keyLock });
      const d = rig.decks[0];
      await d.loadTrack(Rig.track(Rig.buffer(3, (t, ch) => 0.3 * Math.sin(2 * Math.PI * 220 * t + ch) + 0.2 * Math.sin(2 * Math.PI * 3300 * t)), { bpm: 120, offset: 0, cam: '8A' }));
      d.setPitch(0.08);
      d.play();
      await rig.at(0.5);
      d.setKeyLock(true); // on and off again: once faded out the shifted path adds exactly nothing
      await rig.at(0.7);
      d.setKeyLock(false);
      const ch = await rig.finish();
      // The output, and the tap right after the key-lock paths (the filters after it remember
      // what passed while key lock was on, for a while).
      return [Array.from(ch[0].subarray(0, 22050)), Array.from(ch[2].subarray(Math.round(1.1 * Rig.SR))), Array.from(ch[0].subarray(Math.round(1.3 * Rig.SR)))];
    };
    const [withKL, without] = [await render(true), await render(false)];
    const same = (a, b) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));
    const diff = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));
    return { before: same(withKL[0], without[0]), after: same(withKL[1], without[1]), n: withKL[1].length, out: diff(withKL[2], without[2]) };
  });
  assert.equal(r.before, true, 'before key lock is switched on');
  assert.equal(r.after, true, 'once it is off again');
  assert.ok(r.n > 10000);
  // The filters after the tap keep a faint trace of the crossfades for seconds (measured at about
  // -80 dB of the track's level, with any timing of the switch); the processor leaves none there
  // (the tap above is exact).
  assert.ok(r.out < 5e-5, `output once the filters have forgotten: ${r.out}`);
});

// Heard against model, on pink noise: every 50 ms, where the key-locked sound of each deck came
// from in its track, against where the deck's model says it is. [pitch of A, pitch of B or null
// for one deck]; both decks key-locked when there are two.
const HEARD = [[-0.08, null], [-0.04, null], [0.04, null], [0.08, null], [-0.16, null], [0.16, null], [0.04, -0.08], [0.16, -0.16], [-0.04, 0.08]];

test('the key-locked sound is heard where the model says, within 1 ms, at every pitch of the ranges, on one deck and on both', async () => {
  await measure();
  const rows = await c.page.evaluate(async (cases) => {
    const out = [];
    for (const pitches of cases) {
      const both = pitches[1] !== null;
      const rig = await Rig.offline({ seconds: 2.2, decks: both ? 2 : 1 });
      const tracks = rig.decks.map((d, i) => KLMeasure.pink(6, 7 + i));
      const logs = [];
      for (const [i, d] of rig.decks.entries()) {
        await d.loadTrack(Rig.track(tracks[i], { bpm: 120, offset: 0, cam: '8A' }));
        d.setRange(0.16);
        d.setPitch(pitches[i]);
        d.setKeyLock(true);
        d.seek(0.5 + i);
      }
      await rig.at(0.1);
      for (const d of rig.decks) { d.play(); const m = KLMeasure.modelLog(d); m.note(); logs.push(m); }
      const ch = await rig.finish();
      out.push(rig.decks.map((d, i) => ({ wet: d.klWet.gain.value, ...KLMeasure.spread(KLMeasure.heard(ch[2 + i], tracks[i].getChannelData(0), logs[i].posAt, d.startTime + 0.006, 2.2)) })));
    }
    return out;
  }, HEARD);
  for (const [i, per] of rows.entries()) {
    for (const [k, r] of per.entries()) {
      const what = `deck ${k ? 'B' : 'A'} at ${HEARD[i][k] * 100} %${HEARD[i][1] === null ? '' : ' (both key-locked)'}`;
      assert.equal(r.wet, 1, `${what}: on the shifted path`);
      assert.ok(r.n >= 30, `${what}: ${r.n} windows`);
      assert.ok(r.max <= 0.001, `${what}: heard ${(r.max * 1000).toFixed(2)} ms from the model at most (median ${(r.median * 1000).toFixed(2)} ms)`);
    }
  }
});

test('KEY switched on and off while playing moves nothing: heard within 1 ms of the model throughout, no gap, no click', async () => {
  await measure();
  const r = await c.page.evaluate(async () => {
    const render = async (b) => {
      const rig = await Rig.offline({ seconds: 2.4 });
      const d = rig.decks[0];
      await d.loadTrack(Rig.track(b, { bpm: 120, offset: 0, cam: '8A' }));
      d.setPitch(0.08);
      d.play();
      const m = KLMeasure.modelLog(d);
      m.note();
      const t1 = await rig.at(0.8);
      d.setKeyLock(true);
      const t2 = await rig.at(1.6);
      d.setKeyLock(false);
      return { ch: await rig.finish(), posAt: m.posAt, t0: d.startTime, t1, t2 };
    };
    const noise = KLMeasure.pink(5, 3);
    const n = await render(noise);
    const errs = KLMeasure.heard(n.ch[2], noise.getChannelData(0), n.posAt, n.t0 + 0.006, 2.4, { hop: 0.02 });
    // Level in 5 ms steps across each switch, against the level before it.
    const steady = Rig.rms(n.ch[2], 0.3, 0.75);
    let low = Infinity;
    for (const t of [n.t1, n.t2]) for (let a = t - 0.02; a < t + 0.12; a += 0.005) low = Math.min(low, Rig.rms(n.ch[2], a, a + 0.005) / steady);
    // A tone: the largest step between samples across the switches, against the steady sound's.
    const tone = await render(Rig.tone(440, 5, 0.5));
    const y = tone.ch[2];
    const base = Rig.maxStep(y, 0.3, 0.75);
    const step = Math.max(Rig.maxStep(y, tone.t1 - 0.02, tone.t1 + 0.2), Rig.maxStep(y, tone.t2 - 0.02, tone.t2 + 0.2));
    return { ...KLMeasure.spread(errs), low, step: step / base, f: [Rig.freq(y, 0.3, 0.75), Rig.freq(y, 1.0, 1.55), Rig.freq(y, 1.8, 2.35)] };
  });
  assert.ok(r.n >= 100, `${r.n} windows`);
  assert.ok(r.max <= 0.001, `heard ${(r.max * 1000).toFixed(2)} ms from the model at most (median ${(r.median * 1000).toFixed(2)} ms)`);
  assert.ok(r.low > 0.6, `level across the switches down to ${r.low.toFixed(2)} of the steady level`);
  assert.ok(r.step < 1.15, `largest sample step across the switches ${r.step.toFixed(2)} × the steady sound's`);
  near(r.f[0], 475.2, 4.75, 'before');
  near(r.f[1], 440, 4.4, 'key lock on');
  near(r.f[2], 475.2, 4.75, 'off again');
});

test('with KEY on and the pitch moving, loop wraps, a loop exit, a roll and a hot cue are heard where the model says, right after each', async () => {
  await measure();
  const r = await c.page.evaluate(async () => {
    const b = KLMeasure.pink(8, 5);
    const rig = await Rig.offline({ seconds: 3.4 });
    const d = rig.decks[0];
    await d.loadTrack(Rig.track(b, { bpm: 120, offset: 0, cam: '8A' }));
    d.setPitch(0.06);
    d.setKeyLock(true);
    d.seek(1);
    d.hotCue(0); // stored at 1 s
    d.seek(2.1);
    await rig.at(0.05);
    d.play();
    const m = KLMeasure.modelLog(d);
    m.note();
    const cuts = [d.startTime];
    // Every 50 ms the pitch moves; the actions come at their times.
    const actions = {
      0.3: () => d.setLoop(1), // half a second of track: about three wraps
      1.6: () => d.exitLoop(),
      1.9: () => d.rollStart(0.25),
      2.2: () => { d.rollEnd(); cuts.push(d.startTime); },
      2.5: () => { d.hotCue(0); cuts.push(d.startTime); },
    };
    for (let k = 2; k < 66; k++) {
      const t = k * 0.05;
      await rig.at(t);
      d.setPitch(0.06 + 0.05 * Math.sin(3 * t));
      m.note();
      const act = actions[Math.round(t * 100) / 100];
      if (act) { act(); m.note(); }
    }
    const ch = await rig.finish();
    // Windows holding a jump's crossfade (two positions sound there by design) are left out.
    const errs = KLMeasure.heard(ch[2], b.getChannelData(0), m.posAt, cuts[0] + 0.006, 3.4, { hop: 0.02, loopAt: m.loopAt })
      .filter((e) => !cuts.slice(1).some((t) => e.t < t + 0.006 && e.t + 0.1 > t));
    const after = cuts.slice(1).map((t) => { const e = errs.find((x) => x.t >= t + 0.006); return e && [e.t - t, e.err]; });
    let wraps = 0;
    for (let t = 0.3; t < 1.6; t += 0.005) if (m.posAt(t + 0.005) < m.posAt(t)) wraps++;
    return { ...KLMeasure.spread(errs), after, wraps };
  });
  assert.ok(r.n >= 100, `${r.n} windows`);
  assert.ok(r.wraps >= 2, `${r.wraps} loop wraps`);
  assert.ok(r.max <= 0.001, `heard ${(r.max * 1000).toFixed(2)} ms from the model at most (median ${(r.median * 1000).toFixed(2)} ms)`);
  for (const [i, a] of r.after.entries()) {
    assert.ok(a && a[0] < 0.03 && Math.abs(a[1]) <= 0.001, `first window after the ${i ? 'hot cue' : 'end of the roll'}: ${JSON.stringify(a)}`);
  }
});

// A jump given a time of its own (sync, a caller's `seek(t, at)`), on a quantum boundary or
// anywhere inside a quantum: [s into the render, share of a quantum past the boundary].
const JUMPS = [[0.9, 0], [0.9, 0.3], [0.9, 0.75]];
test('a jump to a time inside a quantum is heard through key lock where the model says, as on a boundary', async () => {
  await measure();
  const rows = await c.page.evaluate(async (jumps) => {
    const out = [];
    for (const [t, share] of jumps) {
      const b = KLMeasure.pink(6, 9);
      const rig = await Rig.offline({ seconds: 2 });
      const d = rig.decks[0];
      await d.loadTrack(Rig.track(b, { bpm: 120, offset: 0, cam: '8A' }));
      d.setPitch(0.05);
      d.setKeyLock(true);
      d.seek(1);
      await rig.at(0.05);
      d.play();
      const m = KLMeasure.modelLog(d);
      m.note();
      const now = await rig.at(t), q = 128 / Rig.SR, at = now + 8 * q + share * q;
      d.seek(d.position(at) - 0.007 * d.rate, at);
      m.note();
      const ch = await rig.finish();
      const errs = KLMeasure.heard(ch[2], b.getChannelData(0), m.posAt, at + 0.02, 2, { hop: 0.02 });
      out.push({ t, share, ...KLMeasure.spread(errs) });
    }
    return out;
  }, JUMPS);
  for (const r of rows) {
    assert.ok(r.n >= 20, `${r.share} of a quantum: ${r.n} windows`);
    assert.ok(r.max <= 0.001, `${r.share} of a quantum past the boundary: heard ${(r.max * 1000).toFixed(2)} ms from the model at most (median ${(r.median * 1000).toFixed(2)} ms)`);
  }
});

test('a kick through key lock at ±8 % keeps its attack where the model puts it and as sharp as the source', async () => {
  await measure();
  const rows = await c.page.evaluate(async () => {
    const b = KLMeasure.kicks(12), src = KLMeasure.attack(b.getChannelData(0), 1.25);
    const out = [];
    for (const p of [-0.08, 0.08]) {
      const rig = await Rig.offline({ seconds: 5 });
      const d = rig.decks[0];
      await d.loadTrack(Rig.track(b, { bpm: 120, offset: 0.25, cam: '8A' }));
      d.setPitch(p);
      d.setKeyLock(true);
      await rig.at(0.1);
      d.play();
      const t0 = d.startTime, rate = d.rate;
      const ch = await rig.finish();
      for (let k = 1; 0.25 + k * 0.5 < 4.8 * rate; k++) {
        const when = t0 + (0.25 + k * 0.5) / rate, a = KLMeasure.attack(ch[2], when);
        out.push({ p, k, late: a.t - when - (src.t - 1.25), rise: a.rise - src.rise, srcRise: src.rise });
      }
    }
    return out;
  });
  assert.ok(rows.length >= 14, `${rows.length} kicks`);
  const bad = rows.filter((r) => !(Math.abs(r.late) <= 0.001 && Math.abs(r.rise) <= 0.002));
  assert.deepEqual(bad.map((r) => `${r.p * 100} % kick ${r.k}: ${(r.late * 1000).toFixed(2)} ms late, rise ${(r.rise * 1000).toFixed(2)} ms longer than the source's ${(r.srcRise * 1000).toFixed(2)} ms`), []);
});

// A join that hands over far from the model (after a held note's long one) and finds no match
// must still jump to the model's other side, or the next head lands beside it with no room to
// crossfade: a one-frame switch. [tone Hz, pitch]
const HANDOVERS = [[45, -0.069], [60, -0.069], [138, -0.069], [110, -0.08], [110, 0.05]];

// A hi-hat over a held bass and chord: its attack adds little to the level, only to the steps
// between samples. [pitch]
const HATS = [-0.08, -0.03, 0.03, 0.08];
test('a hi-hat over a held bass and chord keeps its attack where the model puts it through key lock', async () => {
  await measure();
  const rows = await c.page.evaluate(async (pitches) => {
    const SR = Rig.SR, seconds = 8, first = 0.25, period = 0.5;
    const b = new AudioBuffer({ numberOfChannels: 2, length: seconds * SR, sampleRate: SR });
    const L = b.getChannelData(0);
    for (let i = 0; i < L.length; i++) {
      const t = i / SR, u = (t - first) % period;
      L[i] = 0.4 * Math.sin(2 * Math.PI * 110 * t) + [220, 277.18, 329.63].reduce((a, f) => a + 0.06 * Math.sin(2 * Math.PI * f * t), 0) +
        (t >= first ? 0.25 * Math.min(1, u / 0.0002) * Math.exp(-u / 0.01) * Math.sin(2 * Math.PI * 6000 * u) : 0);
    }
    b.copyToChannel(L, 1);
    // The attack looked for in the steps, where the bass and chord hardly show.
    const steps = (y) => { const d = new Float32Array(y.length); for (let i = 1; i < y.length; i++) d[i] = y[i] - y[i - 1]; return d; };
    const src = KLMeasure.attack(steps(L), first + 2 * period);
    const out = [];
    for (const p of pitches) {
      const rig = await Rig.offline({ seconds: 6 });
      const d = rig.decks[0];
      await d.loadTrack(Rig.track(b, { bpm: 120, offset: first, cam: '8A' }));
      d.setPitch(p);
      d.setKeyLock(true);
      await rig.at(0.1);
      d.play();
      const t0 = d.startTime, rate = d.rate;
      const y = steps((await rig.finish())[2]);
      for (let k = 1; first + k * period < 5.8 * rate; k++) {
        const when = t0 + (first + k * period) / rate, a = KLMeasure.attack(y, when);
        out.push({ p, k, late: a.t - when - (src.t - first - 2 * period) });
      }
    }
    return out;
  }, HATS);
  assert.ok(rows.length >= 40, `${rows.length} hi-hats`);
  const bad = rows.filter((r) => !(Math.abs(r.late) <= 0.001));
  assert.deepEqual(bad.map((r) => `${r.p * 100} % hi-hat ${r.k}: ${(r.late * 1000).toFixed(2)} ms late`), []);
});

test('a held low note giving way to noise joins without a step larger than the track\'s own', async () => {
  await measure();
  const rows = await c.page.evaluate(async (cases) => {
    const out = [];
    for (const [f0, p] of cases) {
      const b = KLMeasure.toneAndNoise(f0, 12);
      const y = await KLMeasure.play(b, 1 + p, 10);
      const x = b.getChannelData(0);
      out.push({ f0, p, step: Rig.maxStep(y, 0.05, 9.9) / Rig.maxStep(x, 0.05, 11.9) });
    }
    return out;
  }, HANDOVERS);
  const bad = rows.filter((r) => !(r.step < 1.15));
  assert.deepEqual(bad.map((r) => `${r.f0} Hz at ${r.p * 100} %: largest step ${r.step.toFixed(2)} × the track's`), []);
});
