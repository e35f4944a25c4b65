// What a deck sounds like, rendered offline and measured: jumps crossfade, the channel strip's
// gains, EQ kills and the filter law, the sends and the pre-fader listen, and the time constants.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDeckPage } from './deck-fixtures.mjs';

const c = useDeckPage();

test('play, seeks, pause and hot-cue jumps never step further than the signal itself', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 3 });
    const d = rig.decks[0];
    const f = 440, amp = 0.5;
    await d.loadTrack(Rig.track(Rig.tone(f, 10, amp), { bpm: 120, offset: 0, cam: '8A' }));
    d.hot[0] = 7.3331;
    const jumps = [];
    await rig.at(0.1);
    d.play();
    const ops = [() => d.seek(3.1234), () => d.seek(0.5011), () => d.hotCue(0), () => d.seek(8.8888), () => d.setLoop(1), () => d.pause()];
    let t = 0.3;
    for (const op of ops) { await rig.at(t); jumps.push(rig.ctx.currentTime); op(); t += 0.27; }
    const ch = await rig.finish();
    const own = 2 * Math.PI * f / Rig.SR * amp;
    // The jump a cut would make: the old and the new signal differ by up to twice the amplitude there.
    return {
      own,
      steps: jumps.map((j) => Rig.maxStep(ch[0], j - 0.01, j + 0.02)),
      startStep: Rig.maxStep(ch[0], 0.09, 0.12),
      level: Rig.rms(ch[0], 0.2, 0.29) / (amp / Math.SQRT2),
      quietAfterPause: Rig.rms(ch[2], jumps[5] + d.lead + 0.01, 2.9), // before the filters, which ring a little
    };
  });
  for (const [i, s] of r.steps.entries()) assert.ok(s <= r.own * 1.2, `jump ${i}: step ${s} vs the tone's own ${r.own}`);
  assert.ok(r.startStep <= r.own * 1.2, `start: ${r.startStep}`);
  assert.ok(Math.abs(r.level - 1) < 0.01, `unity gain through the flat chain: ${r.level}`);
  assert.ok(r.quietAfterPause < 1e-6, `after the pause: ${r.quietAfterPause}`);
});

// One deck, one tone, one change at 0.5 s; the level is compared before and after.
const STRIP = [
  // [name, tone Hz, change, expected dB change, tolerance dB]
  ['filter fully left at 1 kHz', 1000, 'd.setFilter(-1)', -30, 'max'],
  ['filter fully right at 1 kHz', 1000, 'd.setFilter(1)', -25, 'max'],
  ['filter dead zone is transparent', 1000, 'd.setFilter(0.015)', 0, 0.05],
  ['filter halfway left keeps the lows', 200, 'd.setFilter(-0.51)', 0, 1],
  ['low kill at 50 Hz', 50, "d.toggleKill('low')", -45, 3],
  ['mid kill at 1 kHz', 1000, "d.toggleKill('mid')", -45, 0.5],
  ['high kill at 14 kHz', 14000, "d.toggleKill('high')", -45, 3],
  ['mid EQ -6 dB at 1 kHz', 1000, "d.setEq('mid', -6)", -6, 0.2],
  ['trim +6 dB', 1000, 'd.setTrim(6)', 6, 0.05],
  ['fader at half travel, square law', 1000, 'd.setFader(0.5)', -12.04, 0.05],
  ['crossfader gain 0.5', 1000, 'd.setXf(0.5)', -6.02, 0.05],
];

test('channel strip: filter law, kills, EQ, trim, fader and crossfader levels', async () => {
  const rows = await c.page.evaluate(async (cases) => {
    const out = [];
    for (const [name, f, change] of cases) {
      const rig = await Rig.offline({ seconds: 1.2 });
      const d = rig.decks[0];
      await d.loadTrack(Rig.track(Rig.tone(f, 2, 0.25), { bpm: 120, offset: 0, cam: '8A' }));
      d.play();
      await rig.at(0.5);
      new Function('d', change)(d);
      const ch = await rig.finish();
      out.push([name, Rig.db(Rig.rms(ch[0], 0.9, 1.2)) - Rig.db(Rig.rms(ch[0], 0.2, 0.5))]);
    }
    return out;
  }, STRIP);
  for (const [i, [name, dbChange]] of rows.entries()) {
    const [, , , want, tol] = STRIP[i];
    if (tol === 'max') assert.ok(dbChange <= want, `${name}: ${dbChange.toFixed(2)} dB, wanted at most ${want}`);
    else assert.ok(Math.abs(dbChange - want) <= tol, `${name}: ${dbChange.toFixed(2)} dB, wanted ${want} ± ${tol}`);
  }
});

test('a kill undone and the filter back at the centre restore the level', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 1.5 });
    const d = rig.decks[0];
    await d.loadTrack(Rig.track(Rig.tone(1000, 2, 0.25), { bpm: 120, offset: 0, cam: '8A' }));
    d.play();
    await rig.at(0.3);
    const k1 = d.toggleKill('mid');
    d.setFilter(-1);
    await rig.at(0.7);
    const k2 = d.toggleKill('mid');
    d.setFilter(0);
    const ch = await rig.finish();
    return { k: [k1, k2], kill: d.kill.mid, change: Rig.db(Rig.rms(ch[0], 1.1, 1.5)) - Rig.db(Rig.rms(ch[0], 0.1, 0.3)) };
  });
  assert.deepEqual(r.k, [true, false]);
  assert.equal(r.kill, false);
  assert.ok(Math.abs(r.change) < 0.05, `${r.change} dB`);
});

test('sends follow the fader and crossfader, throw opens the echo send; pre-fader listen feeds the cue bus', async () => {
  const r = await c.page.evaluate(async () => {
    const measure = async (wire, steps) => {
      const rig = await Rig.offline({ seconds: 0.3 * steps.length + 0.1 });
      const d = rig.decks[0];
      wire(rig, d);
      await d.loadTrack(Rig.track(Rig.tone(1000, 3, 0.25), { bpm: 120, offset: 0, cam: '8A' }));
      d.play();
      for (const [i, step] of steps.entries()) { await rig.at(0.3 * i + 0.01); step(d); }
      const ch = await rig.finish();
      return steps.map((_, i) => Rig.rms(ch[3], 0.3 * i + 0.15, 0.3 * i + 0.3) / (0.25 / Math.SQRT2));
    };
    const echo = await measure((rig) => rig.E.echo.in.connect(rig.merger, 0, 3), [
      () => {}, (d) => d.setEchoSend(0.5), (d) => d.throw(true), (d) => d.throw(false), (d) => d.setFader(0), (d) => { d.setFader(1); d.setXf(0); },
    ]);
    const rev = await measure((rig) => rig.E.rev.in.connect(rig.merger, 0, 3), [() => {}, (d) => d.setRevSend(0.7)]);
    const pfl = await measure((rig) => rig.E.cueBus.connect(rig.merger, 0, 3), [
      () => {}, (d) => d.setPfl(true), (d) => d.setFader(0), (d) => d.setPfl(false),
    ]);
    return { echo, rev, pfl };
  });
  const close = (got, want, what) => got.forEach((g, i) => assert.ok(Math.abs(g - want[i]) < 0.01, `${what} step ${i}: ${g} vs ${want[i]}`));
  close(r.echo, [0, 0.5, 1, 0.5, 0, 0], 'echo send');
  close(r.rev, [0, 0.7], 'reverb send');
  close(r.pfl, [0, 1, 1, 0], 'pre-fader listen'); // the fader does not close the headphone cue
});

test('gain changes approach their target with the strip time constants', async () => {
  // The envelope of a 1 kHz tone, one cycle at a time, after the fader goes from 1 to 0.
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 0.8 });
    const d = rig.decks[0];
    await d.loadTrack(Rig.track(Rig.tone(1000, 2, 0.5), { bpm: 120, offset: 0, cam: '8A' }));
    d.play();
    const t0 = await rig.at(0.5);
    d.setFader(0);
    const ch = await rig.finish();
    const env = (t) => { let m = 0; for (let i = Math.round(t * Rig.SR), e = i + Math.round(Rig.SR / 1000); i < e; i++) m = Math.max(m, Math.abs(ch[0][i])); return m / 0.5; };
    return [0.004, 0.008, 0.016, 0.024, 0.05].map((dt) => [dt, env(t0 + dt - 0.0005)]);
  });
  for (const [dt, level] of r) {
    const want = Math.exp(-dt / 0.008);
    assert.ok(Math.abs(level - want) < 0.07, `after ${dt * 1000} ms: ${level.toFixed(3)} vs ${want.toFixed(3)}`);
  }
});
