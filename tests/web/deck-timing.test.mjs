// The position model against the sound on the page's real-time audio context: a deck plays a ramp
// (each sample value tells the track position it came from) into a recorder on the audio thread
// that stamps every sample with its frame. After starts, seeks, hot-cue jumps and loop wraps, and
// along a ride of quick pitch changes, the sound at chosen frames must be where position() said.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDeckPage } from './deck-fixtures.mjs';

const c = useDeckPage();

// Self-contained: runs in the page. Builds a deck on the real context, its sound recorded.
async function realtimeRig(D) {
  const ctx = Engine.ctx;
  // The recorder counts its own quanta, one per call: the scope's currentFrame is moved on only when
  // the audio thread takes the graph, so while the page thread holds it (a busy machine) currentFrame
  // stands still for several quanta. It never runs ahead: the largest currentFrame less the quanta
  // counted is the frame of the first call, and a quantum whose currentFrame is its own is one where
  // the audio thread took the graph (and with it the nodes connected since).
  const code = `registerProcessor('test-rec', class extends AudioWorkletProcessor {
    constructor() { super(); this.buf = new Float32Array(sampleRate * 30); this.cf = new Float64Array(this.buf.length / 128);
      this.f0 = -Infinity; this.n = 0;
      this.port.onmessage = () => {
        const took = new Uint8Array(this.n);
        for (let i = 0; i < this.n; i++) took[i] = this.cf[i] - 128 * i === this.f0 ? 1 : 0;
        this.port.postMessage({ f0: this.f0, buf: this.buf, took });
      }; }
    process(ins) { const x = ins[0] && ins[0][0], o = 128 * this.n; if (this.n < this.cf.length) this.cf[this.n] = currentFrame;
      this.n++; this.f0 = Math.max(this.f0, currentFrame - o);
      if (x && o + x.length <= this.buf.length) this.buf.set(x, o); return true; } });`;
  await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
  const sink = ctx.createGain();
  const E = Object.assign({}, Engine, { musicBus: sink, cueBus: sink, echo: { in: sink }, rev: { in: sink } });
  const d = new Deck(0, E);
  await E.klReady;
  await null;
  const rec = new AudioWorkletNode(ctx, 'test-rec', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
  const mute = ctx.createGain();
  mute.gain.value = 0;
  d.trim.connect(rec);
  rec.connect(mute);
  mute.connect(ctx.destination);
  await d.loadTrack(Rig.track(Rig.ramp(D), { bpm: 120, offset: 0, cam: '8A' }));
  const q = 128 / ctx.sampleRate;
  const waitUntil = async (t) => { while (ctx.currentTime < t) await Rig.sleep(4); };
  const dump = () => new Promise((res) => { rec.port.onmessage = (e) => res(e.data); rec.port.postMessage(0); });
  // Whether the audio thread took the graph in a quantum that starts after the one at t0 (which may be
  // rendering already, the graph taken) and ends by t1.
  const tookBetween = ({ f0, took }, t0, t1) => {
    const SR = ctx.sampleRate;
    for (let i = Math.max(0, Math.ceil((t0 * SR - f0) / 128) + 1); (i + 1) * 128 + f0 <= t1 * SR && i < took.length; i++) if (took[i]) return true;
    return false;
  };
  // A command is surely in time when the audio thread has not reached two quanta before it.
  const inTime = (at) => ctx.currentTime + 2 * q <= at;
  const stop = () => { d.stopAll(); rec.disconnect(); d.trim.disconnect(); };
  return { ctx, d, q, waitUntil, dump, tookBetween, inTime, stop };
}

const realtimeRigSrc = realtimeRig.toString();

test('real time: after 50 starts, seeks, hot-cue jumps and loop wraps the sound is where the model says, within a sample', async () => {
  const r = await c.page.evaluate(async (rigSrc) => {
    const D = 30;
    const { ctx, d, waitUntil, dump, tookBetween, inTime, stop } = await (0, eval)(`(${rigSrc})`)(D);
    const SR = ctx.sampleRate;
    let seed = 5;
    const rnd = () => { seed = (seed * 16807) % 2147483647; return seed / 2147483647; };
    const cmds = [];
    d.hot[0] = 4.25;
    d.hot[1] = 17.0101;
    const ops = ['play', 'seek', 'hot', 'loop', 'seek', 'pitch', 'pause', 'play', 'hot', 'exit'];
    for (let k = 0; k < 50; k++) {
      const op = ops[k % ops.length];
      const before = d.loop && { ...d.loop };
      if (op === 'play') { if (!d.playing) d.play(); else d.seek(1 + 20 * rnd()); }
      else if (op === 'pause') d.pause();
      else if (op === 'seek') d.seek(1 + 20 * rnd());
      else if (op === 'hot') d.hotCue(k & 1);
      else if (op === 'loop') d.setLoop(k % 20 < 10 ? 1 : 2); // wraps every 0.5 or 1 s of track
      else if (op === 'exit') d.exitLoop();
      else if (op === 'pitch') d.setPitch(0.06 * (rnd() * 2 - 1));
      const placed = ctx.currentTime;
      // Loops change the running source at once; everything else is placed ahead of the clock.
      const now = op === 'loop' || op === 'exit', at = now ? placed + d.lead : d.startTime;
      // A loop set or left at once reaches the audio thread a moment later: when the loop's end (the new
      // one, or the one left) comes sooner than a command could be placed, the sound may wrap late.
      const L = op === 'loop' ? d.loop : op === 'exit' ? before : null;
      const wrapAt = L && d.playing ? placed + (L.end - d.position()) / d.rate : Infinity;
      const late = (!now && !inTime(at)) || (now && !inTime(wrapAt - d.lead));
      const probes = [];
      if (d.playing) {
        // Past the 6 ms crossfade, before the next command; not within a millisecond of a loop's ends.
        for (let j = 0; j < 4; j++) {
          const f = Math.round(at * SR) + 360 + 290 * j, t = f / SR, p = d.position(t);
          const L = d.loop;
          if (L && (Math.abs(p - L.start) < 0.001 || Math.abs(p - L.end) < 0.001)) continue;
          probes.push([k, op, f, p]);
        }
      }
      cmds.push({ k, op, now, placed, at, late, probes });
      await waitUntil(at + 0.04 + (op === 'loop' ? 0.6 : 0)); // a loop is left to wrap at least once
    }
    await waitUntil(ctx.currentTime + 0.05);
    const rec = await dump();
    stop();
    // A jump's new source is heard once the audio thread has taken the graph after it was connected:
    // a page thread that held the graph from the placing to the command's time made it land late.
    // A command that landed late leaves the sound off the model by that much, until a jump placed in time.
    const late = [], probes = [];
    let off = false;
    for (const m of cmds) {
      if (m.late || (!m.now && !tookBetween(rec, m.placed, m.at))) { late.push(m.k); off = true; }
      else if (m.op === 'play' || m.op === 'seek' || m.op === 'hot') off = false;
      if (!off) probes.push(...m.probes);
    }
    const { f0, buf } = rec;
    const rows = probes.map(([k, op, f, p]) => [k, op, p, Rig.rampPos(buf[f - f0], D), f - f0]);
    return { rows, late, SR, stats: ctx.playbackStats ? ctx.playbackStats.underrunEvents : null };
  }, realtimeRigSrc);
  assert.ok(r.late.length <= 10, `${r.late.length} of 50 commands could not be placed ahead of the audio thread`);
  assert.ok(r.rows.length >= 80, `${r.rows.length} probes`);
  for (const [k, op, model, heard, f] of r.rows) {
    assert.ok(f > 0, `probe ${k} recorded`);
    assert.ok(Math.abs(model - heard) <= 1 / r.SR, `${op} #${k}: heard ${heard.toFixed(6)}, model ${model.toFixed(6)} (${((heard - model) * r.SR).toFixed(2)} samples)`);
  }
});

test('real time: over 2,000 quick pitch changes the sound stays on the model, within a sample', async () => {
  const r = await c.page.evaluate(async (rigSrc) => {
    const D = 30;
    const { ctx, d, waitUntil, dump, tookBetween, inTime, stop } = await (0, eval)(`(${rigSrc})`)(D);
    const SR = ctx.sampleRate;
    const yieldNow = () => new Promise((res) => { const ch = new MessageChannel(); ch.port1.onmessage = res; ch.port2.postMessage(0); });
    d.seek(2);
    d.play();
    await waitUntil(d.startTime + 0.02);
    const batches = [];
    let pitch = 0, off = false;
    for (let batch = 0; batch < 20; batch++) {
      // A change that landed late left the sound off the model by that much: a jump placed in time
      // puts it back on.
      let anchor = null;
      if (off) {
        d.seek(d.position());
        anchor = { placed: ctx.currentTime, at: d.startTime };
        off = !inTime(anchor.at);
        await waitUntil(anchor.at + 0.02);
      }
      let ok = !off, at = 0;
      for (let i = 0; i < 100; i++) {
        // A pitch ride: small steps as from a fader, now and then a wide one.
        pitch = Math.max(-0.08, Math.min(0.08, pitch + (i % 17 === 0 ? 0.03 : 0.002) * (Math.random() * 2 - 1)));
        d.setPitch(pitch);
        at = d.startTime;
        if (!inTime(at)) ok = false;
        if (i % 3 === 0) await yieldNow();
      }
      // The last change is in force from `at`: read the sound there and a little later.
      const probes = [];
      if (ok) for (let j = 0; j < 4; j++) { const f = Math.round(at * SR) + 50 + 300 * j; probes.push([batch, f, d.position(f / SR)]); }
      else off = true;
      batches.push({ ok, anchor, probes });
      await waitUntil(at + 0.04);
    }
    await waitUntil(ctx.currentTime + 0.05);
    const rec = await dump();
    stop();
    // A putting back whose new source the audio thread only took after its time landed late too.
    const probes = [];
    let skipped = 0;
    off = false;
    for (const b of batches) {
      if (b.anchor) off = !tookBetween(rec, b.anchor.placed, b.anchor.at);
      if (b.ok && !off) probes.push(...b.probes);
      else { skipped++; off = true; }
    }
    const { f0, buf } = rec;
    return { rows: probes.map(([b, f, p]) => [b, p, Rig.rampPos(buf[f - f0], D)]), skipped, SR };
  }, realtimeRigSrc);
  assert.ok(r.skipped <= 4, `${r.skipped} of 20 batches had a change that could not be placed ahead of the audio thread`);
  for (const [b, model, heard] of r.rows) {
    assert.ok(Math.abs(model - heard) <= 1 / r.SR, `after ${(b + 1) * 100} changes: heard ${heard.toFixed(6)}, model ${model.toFixed(6)} (${((heard - model) * r.SR).toFixed(2)} samples)`);
  }
});
