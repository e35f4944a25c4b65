// Vinyl motions of the deck, rendered offline: the brake's and the rewind's position laws against
// what is heard, their ends on page timers, the rewind's noise, scratch voices following the hand,
// and the MIDI jog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDeckPage, near } from './deck-fixtures.mjs';

const c = useDeckPage();

for (const pitch of [0, 0.08]) {
  test(`brake at rate ${1 + pitch}: slows to rest at pos + 0.6 × rate, heard as the law says, ends after 1.26 s`, async () => {
    const r = await c.page.evaluate(async (pitch) => {
      const rig = await Rig.offline({ seconds: 3 });
      const d = rig.decks[0];
      const D = 20;
      await d.loadTrack(Rig.track(Rig.ramp(D), { bpm: 120, offset: 0, cam: '8A' }));
      d.setPitch(pitch);
      d.seek(6);
      d.play();
      const t0 = await rig.at(0.2);
      // The brake takes over on the command lead, from where the record is then.
      const L = d.lead, pos = d.position(t0 + L), r0 = d.rate;
      let ended = 0;
      const tb = performance.now();
      d.on('state', () => { if (!d.special) ended = performance.now() - tb; });
      d.brake();
      const out = { pos, r0, L, rest: d.startPos, special: !!d.special, playing: d.playing, loop: d.loop };
      const probes = [];
      for (const x of [0.1, 0.3, 0.6, 0.9, 1.1]) { const now = await rig.at(t0 + x); probes.push([now - t0, d.position()]); }
      await rig.at(t0 + 1.5);
      out.atRest = d.position();
      const ch = await rig.finish();
      for (let i = 0; !ended && i < 3000; i++) await Rig.sleep(20);
      out.ended = ended;
      out.after = [d.special, d.playing, d.position()];
      out.rows = probes.map(([x, p]) => [x, p, Rig.rampPos(ch[2][Math.round((t0 + x) * Rig.SR)], D)]);
      out.silent = Rig.rms(ch[2], t0 + L + 1.23, t0 + 1.5);
      // The record comes to rest on one sample value: its stop must not step from there to 0.
      out.endStep = Rig.maxStep(ch[2], t0 + L + 1.1, t0 + L + 1.3);
      return out;
    }, pitch);
    near(r.r0, 1 + pitch, 1e-12, 'rate');
    near(r.rest, r.pos + r.r0 * 0.6, 1e-9, 'resting position');
    assert.deepEqual([r.special, r.playing, r.loop], [true, false, null]);
    for (const [x, model, heard] of r.rows) {
      const b = Math.min(x - r.L, 1.2), law = r.pos + r.r0 * (b - b * b / 2.4);
      near(model, law, 1e-9, `law at +${x.toFixed(2)} s`);
      near(heard, model, 0.002, `heard at +${x.toFixed(2)} s`);
    }
    near(r.atRest, r.rest, 1e-9, 'after 1.2 s');
    assert.ok(r.ended >= 1255, `ended after ${r.ended} ms`); // its end notice is a page timer: never early, late when busy
    assert.deepEqual(r.after, [null, false, r.rest]);
    assert.ok(r.silent < 1e-6);
    assert.ok(r.endStep < 0.002, `step of ${r.endStep} at rest`);
  });
}

test('brake with key lock: heard on the direct path with its falling pitch, key lock back afterwards; play resumes mid-brake', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 4 });
    const d = rig.decks[0];
    await d.loadTrack(Rig.track(Rig.tone(440, 10, 0.5), { bpm: 120, offset: 0, cam: '8A' }));
    d.setPitch(0.08);
    d.setKeyLock(true);
    d.play();
    const t0 = await rig.at(0.5);
    d.brake();
    let ended = false;
    d.on('state', () => { if (!d.special) ended = true; });
    await rig.at(t0 + 1.3);
    for (let i = 0; !ended && i < 3000; i++) await Rig.sleep(20);
    const t1 = await rig.at(t0 + 1.5);
    d.play(); // key lock engaged again: the deck's own pitch
    // Play during a brake resumes from the brake's position at the deck's rate.
    const t2 = await rig.at(t1 + 0.8);
    d.brake();
    await rig.at(t2 + 0.3);
    const law = d.position(rig.ctx.currentTime + d.lead); // where the brake is when play sounds
    d.play();
    const resumed = [d.playing, d.special, d.position() === law];
    await rig.at(t2 + 0.8);
    const after = d.position();
    const ch = await rig.finish();
    // The level across the brake's start, in 5 ms steps, against the level before it.
    let low = Infinity;
    for (let a = t0 + d.lead - 0.01; a < t0 + d.lead + 0.06; a += 0.005) low = Math.min(low, Rig.rms(ch[2], a, a + 0.005) / Rig.rms(ch[2], 0.2, 0.5));
    return {
      low,
      before: Rig.freq(ch[2], 0.2, 0.5),
      mid: Rig.freq(ch[2], t0 + 0.55, t0 + 0.65),
      back: Rig.freq(ch[2], t1 + 0.2, t1 + 0.8),
      resumed, advance: after - law, lead: d.lead,
    };
  });
  near(r.before, 440, 4.4, 'key lock before the brake');
  assert.ok(r.low > 0.7, `level across the switch to the direct path down to ${r.low.toFixed(2)} of the level before`);
  // Half way through the ramp (it starts on the command lead) the record turns at about half
  // speed: 475.2 × 0.5 on the direct path (220 with the pitch held).
  near(r.mid, 475.2 * (1 - (0.6 - r.lead) / 1.2), 5, 'direct path during the brake');
  near(r.back, 440, 4.4, 'key lock after the brake');
  assert.deepEqual(r.resumed, [true, null, true]);
  near(r.advance, (0.5 - r.lead) * 1.08, 0.004, 'played on at the rate after the brake');
});

test('rewind runs back 3.465 s in 1.1 s as heard, then rests at the CUE point after about 1.16 s', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 3 });
    rig.E.noise = null; // the ramp alone, so the heard position can be read
    const d = rig.decks[0];
    const D = 20;
    await d.loadTrack(Rig.track(Rig.ramp(D), { bpm: 120, offset: 0, cam: '8A', cue: 2 }));
    d.seek(10);
    d.play();
    const t0 = await rig.at(0.3);
    // The rewind takes over on the command lead, from where the record is then.
    const L = d.lead, pos = d.position(t0 + L);
    let ended = 0;
    const tb = performance.now();
    d.on('state', () => { if (!d.special) ended = performance.now() - tb; });
    d.rewind();
    const out = { pos, L, rest: d.startPos, special: !!d.special, playing: d.playing, rev: !!d.revBuffer };
    const probes = [];
    for (const x of [0.1, 0.3, 0.5, 0.64]) { const now = await rig.at(t0 + L + x); probes.push([now - t0 - L, d.position()]); }
    await rig.at(t0 + L + 1.11);
    out.end = d.position();
    const ch = await rig.finish();
    for (let i = 0; !ended && i < 3000; i++) await Rig.sleep(20);
    out.ended = ended;
    out.after = [d.special, d.playing, d.position()];
    out.rows = probes.map(([x, p]) => [x, p, Rig.rampPos(ch[2][Math.round((t0 + L + x) * Rig.SR)], D)]);
    // The envelope: the heard sample over the ramp's value at the law's position.
    const env = (x) => ch[2][Math.round((t0 + L + x) * Rig.SR)] / (-0.8 + 1.6 * (pos - (1.3 * x + 3.7 / 2.2 * x * x)) / D);
    out.env = [0.3, 0.6, 0.77, 0.88, 0.99].map((x) => [x, env(x)]);
    return out;
  });
  assert.deepEqual([r.rest, r.special, r.playing, r.rev], [2, true, false, true]);
  const k = (5 - 1.3) / 2.2;
  for (const [x, model, heard] of r.rows) {
    near(model, r.pos - (1.3 * x + k * x * x), 1e-9, `law at +${x.toFixed(2)} s`);
    // The platform steps the playback rate once per render quantum, a few ms behind the ramp.
    near(heard, model, 0.005, `heard at +${x.toFixed(2)} s`);
  }
  near(r.end, r.pos - 3.465, 1e-3, 'end of the run back');
  for (const [x, e] of r.env) near(e, x < 0.66 ? 1 : 1 - (x - 0.66) / 0.44, 0.02, `envelope at +${x} s`);
  assert.ok(r.ended >= 1155, `ended after ${r.ended} ms`); // never early, late when busy
  assert.deepEqual(r.after, [null, false, 2]);
});

test('rewind from 2 s stops at 0 until it ends; its vinyl noise sweeps up through the deck', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 2 });
    const d = rig.decks[0];
    await d.loadTrack(Rig.track(Rig.buffer(10, () => 0), { bpm: 120, offset: 0, cam: '8A', cue: 5 }));
    d.seek(2);
    const t0 = await rig.at(0.2);
    // Crackles all at the very end, so the hiss alone is measured before.
    const random = Math.random;
    Math.random = () => 0.999;
    try { d.rewind(); } finally { Math.random = random; }
    const L = d.lead; // the rewind starts on the command lead
    const pos = [];
    for (const x of [0.5, 0.8, 1.05]) { await rig.at(t0 + L + x); pos.push(d.position()); }
    const ch = await rig.finish();
    const win = (a, b) => ({ level: Rig.rms(ch[0], t0 + L + a, t0 + L + b), zc: Rig.freq(ch[0], t0 + L + a, t0 + L + b) });
    return { pos, before: Rig.rms(ch[0], 0, t0), early: win(0.1, 0.3), late: win(0.5, 0.65), crackles: Rig.rms(ch[0], t0 + L + 1.09, t0 + L + 1.11), after: Rig.rms(ch[0], t0 + L + 1.2, t0 + L + 1.6) };
  });
  near(r.pos[0], 2 - (1.3 * 0.5 + 3.7 / 2.2 * 0.25), 0.01, 'running back'); // at +0.5 s within a render quantum
  assert.deepEqual(r.pos.slice(1), [0, 0]);
  assert.equal(r.before, 0);
  assert.ok(r.early.level > 0.02 && r.late.level > 0.02, `hiss ${r.early.level} ${r.late.level}`);
  assert.ok(r.late.zc > r.early.zc * 1.25, `band rises: ${r.early.zc} → ${r.late.zc}`);
  assert.ok(r.crackles > r.late.level, `crackles: ${r.crackles}`);
  assert.ok(r.after < 1e-3, `quiet after: ${r.after}`); // only the filters ringing out
});

test('scratch: the sound follows the hand forward and backward at most 8 × speed, still is silent, release resumes', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 3 });
    const d = rig.decks[0];
    const D = 20;
    await d.loadTrack(Rig.track(Rig.ramp(D), { bpm: 120, offset: 0, cam: '8A' }));
    const speeds = [];
    const voice = d._scratchVoice.bind(d);
    d._scratchVoice = (v) => { speeds.push(v); voice(v); };
    const frames = (n) => new Promise((res) => { const f = () => (--n ? requestAnimationFrame(f) : res()); requestAnimationFrame(f); });
    const until = async (cond) => { for (let i = 0; i < 200 && !cond(); i++) await frames(1); return cond(); };
    d.seek(8);
    d.play();
    const t0 = await rig.at(0.2);
    const states = [];
    d.on('state', () => states.push(d.playing));
    d.scratchStart();
    const out = { start: [d.playing, !!d.special, !!d.scratch, !!d.revBuffer, d.position()] };
    await frames(4);
    out.still = [d.scratch.dir, d.scratch.src];
    d.scratchMove(3); // a quick push forward
    await until(() => d.scratch.dir === 1);
    out.fwd = [d.scratch.src.buffer === d.buffer, Math.max(...speeds)];
    const tf = await rig.at(rig.ctx.currentTime + 0.1); // hear the forward voice for 0.1 s
    out.fwdPos = d.position();
    d.scratchMove(-6);
    await until(() => d.scratch.dir === -1);
    out.back = [d.scratch.src.buffer === d.revBuffer, Math.min(...speeds)];
    const tb = await rig.at(rig.ctx.currentTime + 0.1);
    out.settled = await until(() => d.scratch.dir === 0 && !d.scratch.src); // caught up with the hand
    const p = d.position();
    out.target = [p, d.scratch.tpos];
    d.scratchEnd();
    out.released = [d.playing, d.special, d.scratch, d.position() === p];
    // A scratch begun while stopped leaves the deck stopped where the sound was.
    d.pause();
    d.scratchStart();
    d.scratchMove(0.4);
    await until(() => Math.abs(d.scratch.apos - d.scratch.tpos) < 0.001);
    const q = d.position();
    d.scratchEnd();
    out.stopped = [d.playing, d.position() === q];
    const ch = await rig.finish();
    // Heard positions during each voice: how fast and which way the record went.
    const heard = (t) => Rig.rampPos(ch[2][Math.round(t * Rig.SR)], D);
    out.fwdSpeed = (heard(tf - 0.02) - heard(tf - 0.07)) / 0.05;
    out.backSpeed = (heard(tb - 0.02) - heard(tb - 0.07)) / 0.05;
    out.states = states;
    out.t0 = t0;
    return out;
  });
  assert.deepEqual(r.start.slice(0, 4), [false, true, true, true]);
  assert.deepEqual(r.still, [0, null]);
  assert.equal(r.fwd[0], true);
  assert.equal(r.fwd[1], 8);
  assert.equal(r.back[0], true);
  assert.equal(r.back[1], -8);
  assert.ok(r.fwdSpeed > 6 && r.fwdSpeed <= 8.05, `forward voice speed ${r.fwdSpeed}`);
  assert.ok(r.backSpeed < -6 && r.backSpeed >= -8.05, `backward voice speed ${r.backSpeed}`);
  assert.equal(r.settled, true);
  near(r.target[0], r.target[1], 0.002, 'the sound caught up with the hand');
  assert.deepEqual(r.released, [true, null, null, true]);
  assert.deepEqual(r.stopped, [false, true]);
  assert.deepEqual(r.states, [false, true, false, false, false]);
});

test('a motion cut short by seek, play, stopAll or a load leaves no trace when its timer or tick comes', async () => {
  const rows = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 1, decks: 0 });
    const a = Rig.track(Rig.ramp(12), { bpm: 120, offset: 0, cam: '8A', cue: 1 });
    const b = Rig.track(Rig.ramp(9), { bpm: 100, offset: 0, cam: '2B', cue: 2 });
    const snap = (d) => [d.special, d.scratch, d.playing, +d.position().toFixed(6), d.duration];
    const runs = [];
    for (const motion of ['brake', 'rewind', 'scratchStart']) {
      for (const cut of ['seek', 'play', 'stopAll', 'load']) {
        const d = new Deck(0, rig.E);
        const run = { motion, cut, d, states: 0 };
        d.on('state', () => run.states++);
        await d.loadTrack(a);
        d.seek(5);
        d.play();
        d[motion]();
        if (cut === 'seek') d.seek(7);
        else if (cut === 'play') d.play();
        else if (cut === 'stopAll') d.stopAll();
        else await d.loadTrack(b);
        run.right = snap(d);
        run.n = run.states;
        runs.push(run);
      }
    }
    await Rig.sleep(1350); // past the brake's and the rewind's end timers
    return { rows: runs.map((r) => [r.motion, r.cut, r.right, snap(r.d), r.states - r.n]) };
  });
  const rest = { brake: 5.6, rewind: 1, scratchStart: 5 };
  // Play resumes from where the motion is when the new source sounds: the motion, begun on the
  // same command lead as the start of playback, has not moved yet.
  const resume = { brake: 5, rewind: 5, scratchStart: 5 };
  for (const [motion, cut, right, later, events] of rows.rows) {
    const want = { seek: [null, null, false, 7, 12], play: [null, null, true, +resume[motion].toFixed(6), 12], stopAll: [null, null, false, rest[motion], 12], load: [null, null, false, 2, 9] }[cut];
    assert.deepEqual(right, want, `${motion} then ${cut}`);
    assert.deepEqual(later, want, `${motion} then ${cut}, later`);
    assert.equal(events, 0, `${motion} then ${cut}: no late state event`);
  }
});

test('MIDI jog: nudges while playing for 90 ms after the last step, moves 15 ms per step while stopped', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 1 });
    const d = rig.decks[0];
    await d.loadTrack(Rig.track(Rig.ramp(10), { bpm: 120, offset: 0, cam: '8A' }));
    const out = {};
    d.seek(3);
    d.jog(10);
    out.stoppedMove = d.position();
    d.jog(-4);
    out.stoppedBack = d.position();
    d.jog(0);
    out.zero = d.position();
    d.play();
    d.jog(3);
    out.push = d.nudge;
    // A stream of steps keeps the push; it ends 90 ms after the last one. Page timers run in the
    // order they are due, so a reading due 40 or 50 ms after a step comes before the release due at
    // 90 ms, however late a loaded machine runs both.
    const t = performance.now();
    const seen = [];
    while (performance.now() - t < 300) {
      d.jog(3);
      const at = performance.now();
      await Rig.sleep(40);
      seen.push([performance.now() - at, d.nudge]);
    }
    d.jog(3);
    const last = performance.now();
    await Rig.sleep(50);
    out.stillPushed = [performance.now() - last, d.nudge];
    await Rig.sleep(100);
    out.released = d.nudge;
    out.seen = seen;
    d.jog(-20);
    out.limit = d.nudge;
    return out;
  });
  near(r.stoppedMove, 3.15, 1e-9, '+10 steps');
  near(r.stoppedBack, 3.09, 1e-9, '-4 steps');
  near(r.zero, 3.09, 1e-9, 'no step');
  near(r.push, 0.09, 1e-12, 'nudge of +3');
  assert.ok(r.seen.length >= 1);
  for (const [after, n] of [...r.seen, r.stillPushed]) near(n, 0.09, 1e-12, `read ${after.toFixed(0)} ms after a step`);
  assert.equal(r.released, 0);
  assert.equal(r.limit, -0.5);
});
