// Key lock: the processor rendered offline and its output frequency measured, alone and inside a
// deck; the direct path near rate 1, mono input, a missing processor, and the key heard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { WEB } from './harness.mjs';
import { useDeckPage, near } from './deck-fixtures.mjs';
import { pageMeasure, TONES, PITCHES } from './keylock-measure.mjs';

const c = useDeckPage();

// Far from ratio 1 the heads sweep fast; the two large ratios use tones whose period divides the
// heads' spacing (35 ms), where the two reads add up instead of beating against each other.
const SHIFTS = [
  // [input Hz, ratio, channels in]
  [440 * 1.08, 1 / 1.08, 2],
  [440 * 0.94, 1 / 0.94, 2],
  [10 / 0.035, 2, 2],
  [600, 0.5, 1],
  [440 * 1.5, 1 / 1.5, 1],
];

test('the processor shifts a tone by its ratio on both output channels', async () => {
  const rows = await c.page.evaluate(async (cases) => {
    const out = [];
    for (const [f, ratio, chans] of cases) {
      const ctx = new OfflineAudioContext(2, Rig.SR * 3, Rig.SR);
      await ctx.audioWorklet.addModule('js/keylock-worklet.js');
      const src = ctx.createBufferSource();
      src.buffer = Rig.tone(f, 3, 0.5, chans);
      const kl = new AudioWorkletNode(ctx, 'keylock', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2] });
      kl.parameters.get('ratio').value = ratio;
      src.connect(kl);
      kl.connect(ctx.destination);
      src.start();
      const b = await ctx.startRendering();
      const L = b.getChannelData(0), R = b.getChannelData(1);
      let same = true;
      for (let i = 0; i < L.length; i++) if (L[i] !== R[i]) { same = false; break; }
      out.push({ fL: Rig.freq(L, 0.5, 2.8), fR: Rig.freq(R, 0.5, 2.8), rms: Rig.rms(L, 0.5, 2.8), same });
    }
    return out;
  }, SHIFTS);
  for (const [i, r] of rows.entries()) {
    const [f, ratio, chans] = SHIFTS[i];
    const want = f * ratio;
    near(r.fL, want, want * 0.01, `${f.toFixed(1)} Hz × ${ratio.toFixed(4)} left`);
    near(r.fR, want, want * 0.01, `${f.toFixed(1)} Hz × ${ratio.toFixed(4)} right`);
    assert.ok(r.rms > 0.15, `level ${r.rms}`);
    // Both channels carry the same tone here; a mono input is copied to both.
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

test('process() and the join search it calls allocate nothing', () => {
  const src = readFileSync(join(WEB, 'js', 'keylock-worklet.js'), 'utf8');
  for (const name of ['process(', 'splice(']) {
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
  await c.page.addScriptTag({ content: `(${pageMeasure.toString()})();` });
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
  assert.ok(r.out < 1e-6, `output once the filters have forgotten: ${r.out}`);
});
