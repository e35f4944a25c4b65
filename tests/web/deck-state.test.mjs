// Deck position model and state table, on decks rendered offline: every operation runs at a known
// audio time, and the rendered sound (a ramp whose sample values tell the track position) must
// agree with what position() says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDeckPage, near } from './deck-fixtures.mjs';

const c = useDeckPage();

test('the position model follows the audio: rate, seek, loops, wrapping', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 9 });
    const d = rig.decks[0];
    const D = 20;
    await d.loadTrack(Rig.track(Rig.ramp(D), { bpm: 120, offset: 0, cam: '8A' }));
    const probes = [];
    const probe = async (t) => { const now = await rig.at(t); probes.push([now, d.position()]); };
    const out = {};
    await rig.at(0.5);
    d.setPitch(0.08);
    d.setNudge(0.04);
    out.rate = d.rate;
    d.play();
    const t0 = rig.ctx.currentTime + d.lead; // sources start a little ahead of the clock
    await probe(1.0);
    await probe(1.9);
    out.linear = [d.position(), (rig.ctx.currentTime - t0) * 1.1232];
    await rig.at(2.0);
    d.seek(5);
    await probe(2.4);
    d.setNudge(0); // rebased: the position stays exact across the change of rate
    await probe(3.0);
    // A 1-beat loop from the beat under the play position; it wraps every 0.5 s of track.
    await rig.at(3.2);
    const before = d.position();
    d.setLoop(1);
    out.loop = { ...d.loop, before };
    for (let t = 3.3; t < 5.0; t += 0.137) await probe(t);
    d.exitLoop();
    out.afterExit = d.loop;
    await probe(5.5);
    await probe(6.2);
    const ch = await rig.finish();
    out.rows = probes.map(([t, p]) => [t, p, Rig.rampPos(ch[2][Math.round(t * Rig.SR)], D)]);
    return out;
  });
  near(r.rate, 1.1232, 1e-12, 'rate of pitch 0.08 and nudge 0.04');
  near(r.linear[0], r.linear[1], 1e-9, 'linear position while playing');
  // From about 6.3 s the nearest beat (6.5) lies ahead, so the loop takes the beat before.
  assert.ok(r.loop.before > 6.29 && r.loop.before < 6.32, `position before the loop: ${r.loop.before}`);
  assert.equal(r.loop.start, 6.0);
  assert.equal(r.loop.end, 6.5);
  assert.equal(r.loop.beats, 1);
  assert.equal(r.afterExit, null);
  let inLoop = 0;
  for (const [t, model, heard] of r.rows) {
    near(model, heard, 1e-4, `position at ${t.toFixed(3)} s`);
    if (t > 3.3 && t < 5.0) { assert.ok(model >= 6.0 && model < 6.5, `inside the loop at ${t}: ${model}`); inLoop++; }
  }
  assert.ok(inLoop >= 10);
});

test('play, pause and the end of the track', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 4 });
    const d = rig.decks[0];
    const events = [];
    d.on('state', () => events.push(['state', d.playing, +d.position().toFixed(4)]));
    await d.loadTrack(Rig.track(Rig.ramp(3), { bpm: 120, offset: 0, cam: '8A' }));
    const out = {};
    d.seek(d.duration - 0.03);
    d.play(); // parked within 0.05 s of the end: starts from 0
    out.nearEnd = [d.playing, d.position()];
    await rig.at(0.5);
    d.pause();
    out.paused = [d.playing, d.position()];
    d.pause(); // ignored while stopped
    d.seek(2.5);
    d.play();
    await rig.at(1.5); // the track ran out at 1.0 s
    for (let i = 0; i < 3000 && d.playing; i++) await Rig.sleep(20); // the end notice comes as a task
    out.ended = [d.playing, d.position(), d.source];
    d.togglePlay();
    out.toggled = [d.playing, d.position()];
    await rig.finish();
    out.events = events;
    return out;
  });
  assert.deepEqual(r.nearEnd, [true, 0]);
  assert.equal(r.paused[0], false);
  near(r.paused[1], 0.5, 0.003, 'paused where it was');
  assert.deepEqual(r.ended, [false, 3, null]);
  assert.deepEqual(r.toggled, [true, 0]);
  assert.deepEqual(r.events.map((e) => e[0] + ':' + e[1]), ['state:true', 'state:false', 'state:true', 'state:false', 'state:true']);
});

test('loops: set, resize, exit, shorten behind the play position, past the end, seeks', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 6 });
    const d = rig.decks[0];
    const D = 12;
    let loopEvents = 0;
    d.on('loop', () => loopEvents++);
    await d.loadTrack(Rig.track(Rig.ramp(D), { bpm: 120, offset: 0, cam: '8A' }));
    const snap = () => (d.loop ? [d.loop.start, d.loop.end, d.loop.beats] : null);
    const out = {};
    d.seek(1.3);
    d.setLoop(4); // the nearest beat (1.5) lies ahead: the loop starts one beat earlier
    out.set = snap();
    d.setLoop(2);
    out.resized = snap();
    d.setLoop(2);
    out.exited = snap();
    // Shortening an 8-beat loop while in its fifth beat restarts at the loop start.
    d.seek(1.0);
    d.setLoop(8);
    d.play();
    await rig.at(3.0); // position 4.0 + a little: in the fifth beat of the loop 1.0..5.0
    out.fifth = d.position();
    d.setLoop(1);
    out.shortened = [snap(), d.position()];
    const probes = [];
    for (let t = 3.1; t < 4.6; t += 0.11) { const now = await rig.at(t); probes.push([now, d.position()]); }
    // Seeks inside the loop keep it; before its start (by more than 1 ms) or at its end drop it.
    d.seek(1.2);
    out.seekInside = snap();
    d.seek(1.0 - 0.0005);
    out.seekJustBefore = snap();
    d.seek(0.5);
    out.seekBefore = snap();
    d.setLoop(1); // start 0.5
    d.seek(1.0);
    out.seekAtEnd = snap();
    // Past the end of the track: ignored without any change.
    d.pause();
    d.seek(D - 1.2);
    const ev = loopEvents;
    d.setLoop(4);
    out.pastEnd = [snap(), loopEvents - ev, d.position(), d.playing];
    const ch = await rig.finish();
    out.rows = probes.map(([t, p]) => [t, p, Rig.rampPos(ch[2][Math.round(t * Rig.SR)], D)]);
    return out;
  });
  assert.deepEqual(r.set, [1, 3, 4]);
  assert.deepEqual(r.resized, [1, 2, 2]);
  assert.equal(r.exited, null);
  assert.ok(r.fifth >= 3.5 && r.fifth < 4.5, `fifth beat: ${r.fifth}`);
  assert.deepEqual(r.shortened, [[1, 1.5, 1], 1]);
  for (const [t, model, heard] of r.rows) {
    assert.ok(model >= 1 && model < 1.5, `looping one beat at ${t}: ${model}`);
    near(model, heard, 1e-4, `heard position at ${t}`);
  }
  assert.deepEqual(r.seekInside, [1, 1.5, 1]);
  assert.deepEqual(r.seekJustBefore, [1, 1.5, 1]);
  assert.equal(r.seekBefore, null);
  assert.equal(r.seekAtEnd, null);
  assert.deepEqual(r.pastEnd, [null, 0, 12 - 1.2, false]);
});

test('CUE in the manner of a CD player', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 4 });
    const d = rig.decks[0];
    const t = Rig.track(Rig.ramp(12), { bpm: 120, offset: 0, cam: '8A', cue: 2 });
    await d.loadTrack(t);
    const out = { parked: [d.cue, d.position(), d.playing] };
    d.seek(4);
    d.play();
    await rig.at(0.5);
    d.cueDown(); // playing: stops at the CUE point
    out.whilePlaying = [d.playing, d.position(), d.cuePreview];
    d.cueUp(); // no preview: ignored
    out.upIgnored = [d.playing, d.position()];
    d.cueDown(); // stopped at the CUE point: previews from it
    out.preview = [d.playing, d.cuePreview, d.cue];
    await rig.at(1.0);
    out.previewPos = d.position();
    d.cueUp();
    out.released = [d.playing, d.position(), d.cuePreview];
    d.seek(7); // stopped 5 s after the CUE point: the CUE point moves there, is saved, previews
    d.cueDown();
    out.moved = [d.cue, d.playing, d.cuePreview, Store.get(t.key).cue];
    await rig.at(1.3);
    d.togglePlay(); // toggling during a preview pauses where it is; the release then does nothing
    const p = d.position();
    d.cueUp();
    out.toggled = [d.playing, d.cuePreview, d.position() === p, p > 7];
    await rig.finish();
    out.lead = d.lead;
    return out;
  });
  assert.deepEqual(r.parked, [2, 2, false]);
  assert.deepEqual(r.whilePlaying, [false, 2, false]);
  assert.deepEqual(r.upIgnored, [false, 2]);
  assert.deepEqual(r.preview, [true, true, 2]);
  near(r.previewPos, 2.5 - r.lead, 0.004, 'preview plays from the CUE point');
  assert.deepEqual(r.released, [false, 2, false]);
  assert.deepEqual(r.moved, [7, true, true, 7]);
  assert.deepEqual(r.toggled, [false, false, true, true]);
});

test('hot cues record the exact position and jump there; rolls resume where the track would be', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 12 });
    const d = rig.decks[0];
    const D = 20;
    const t = Rig.track(Rig.ramp(D), { bpm: 120, offset: 0, cam: '8A' });
    let cues = 0;
    d.on('cues', () => cues++);
    await d.loadTrack(t);
    const out = {};
    d.seek(1.2345);
    d.hotCue(0); // empty: records the position, not snapped to the grid
    out.recorded = [d.hot[0], Store.get(t.key).hot, d.playing];
    d.seek(6);
    d.hotCue(0); // set: jumps there and plays
    out.jumped = [d.playing, d.position()];
    d.clearHot(0);
    out.cleared = [d.hot[0], Store.get(t.key).hot[0], cues];

    // 1/4-beat roll at rate 1 held for 2 s: the track resumes 2 s after where the roll began.
    await rig.at(0.5);
    const p0 = d.position();
    d.rollStart(0.25);
    out.roll = [d.loop.start, d.loop.end, d.loop.roll, p0];
    const probes = [];
    for (let x = 0.6; x < 2.45; x += 0.093) { const now = await rig.at(x); probes.push([now, d.position()]); }
    const tEnd = await rig.at(2.5);
    d.rollEnd();
    out.resume = [d.loop, d.playing];
    // The roll is heard until the jump back sounds, a moment later; read the model after that.
    let now = await rig.at(2.6);
    out.resume.unshift(d.position(), p0 + 2 + (now - tEnd));
    // The same at rate 1.05: the track moved on 2.1 s meanwhile.
    d.setPitch(0.05);
    await rig.at(3.0);
    const p1 = d.position();
    d.rollStart(0.5);
    await rig.at(5.0);
    d.rollEnd();
    now = await rig.at(5.1);
    out.resumeRate = [d.position(), p1 + (now - 3.0) * 1.05];
    // Without a tempo the roll repeats 1/4 of a 0.5 s beat from the position itself.
    d.bpm = 0;
    d.setPitch(0);
    await rig.at(5.5);
    const p2 = d.position();
    d.rollStart(0.25);
    out.noTempo = [d.loop.start, d.loop.end, p2];
    await rig.at(6.0);
    d.rollEnd();
    const ch = await rig.finish();
    out.rows = probes.map(([tt, p]) => [tt, p, Rig.rampPos(ch[2][Math.round(tt * Rig.SR)], D)]);
    return out;
  });
  assert.deepEqual(r.recorded, [1.2345, [1.2345, null, null, null], false]);
  assert.deepEqual(r.jumped, [true, 1.2345]);
  assert.deepEqual(r.cleared, [null, null, 3]);
  const [start, end, roll, p0] = r.roll;
  assert.equal(roll, true);
  near(end - start, 0.125, 1e-12, 'roll length');
  assert.ok(start <= p0 && p0 < end && Math.abs(start / 0.125 - Math.round(start / 0.125)) < 1e-9, `grid slot ${start}..${end} holds ${p0}`);
  for (const [t, model, heard] of r.rows) {
    assert.ok(model >= start && model < end, `rolling at ${t}: ${model}`);
    near(model, heard, 1e-4, `heard roll position at ${t}`);
  }
  near(r.resume[0], r.resume[1], 0.003, 'resume after the roll');
  assert.equal(r.resume[2], null);
  assert.equal(r.resume[3], true);
  near(r.resumeRate[0], r.resumeRate[1], 0.003, 'resume after the roll at rate 1.05');
  near(r.noTempo[0], r.noTempo[2], 1e-9, 'roll start without tempo');
  near(r.noTempo[1] - r.noTempo[0], 0.125, 1e-9, 'roll length without tempo');
});

test('tempo range, snap and empty-deck operations', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 1 });
    const d = rig.decks[0];
    let pitchEv = 0;
    d.on('pitch', () => pitchEv++);
    const out = {};
    // An empty deck ignores every track operation.
    d.play(); d.seek(3); d.cueDown(); d.hotCue(1); d.setLoop(4); d.rollStart(0.5); d.brake(); d.rewind(); d.jog(3); d.scratchStart();
    out.empty = [d.playing, d.position(), d.loop, d.hot[1], d.special, d.scratch, d.cue];
    d.setPitch(0.12);
    d.setRange(0.08);
    out.clamped = [d.pitch, d.range, pitchEv];
    d.setRange(0.5);
    out.widened = [d.pitch, pitchEv];
    await d.loadTrack(Rig.track(Rig.ramp(8), { bpm: 120, offset: 0.1, cam: '8A' }));
    out.snap = [1.34, 1.35, 1.36, 0.0].map((x) => +d.snap(x).toFixed(6));
    d.bpm = 0;
    out.snapNoTempo = d.snap(1.37);
    out.derived = [d.beatLen, d.effBpm];
    d.bpm = 100;
    d.setPitch(0.1);
    out.derived2 = [d.beatLen, d.effBpm];
    d.setFader(0.5);
    d.setXf(0.8);
    out.audible = d.audible;
    return out;
  });
  assert.deepEqual(r.empty, [false, 0, null, null, null, null, 0]);
  assert.deepEqual(r.clamped, [0.08, 0.08, 1]);
  assert.deepEqual(r.widened, [0.08, 2]);
  assert.deepEqual(r.snap, [1.1, 1.6, 1.6, 0.1]); // an exact half rounds forward
  assert.equal(r.snapNoTempo, 1.37);
  assert.deepEqual(r.derived, [0, 0]);
  near(r.derived2[0], 0.6, 1e-12, 'beat length ignores the rate');
  near(r.derived2[1], 110, 1e-9, 'heard tempo');
  near(r.audible, 0.2, 1e-12, 'square-law fader times crossfader');
});
