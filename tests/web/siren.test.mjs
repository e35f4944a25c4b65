// The dub siren: its voice rendered offline and measured (sweep, release with and without drop,
// no voice left behind after many presses), and in the console page the panel (LATCH, presets,
// remembered shape, a fixed control id for the big button) and the TECHNO sample mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openDeckPage } from './deck-fixtures.mjs';

const c = {};
after(async () => {
  assert.deepEqual(c.errors, []);
  await c.close();
});

// Self-contained, put into the page: a siren on its own offline context, with the operations run
// at given audio times and the master and echo send rendered on channels 0 and 1.
function sirenRig() {
  window.SirenRig = {
    async render({ seconds, shape = {}, ops, watch }) {
      const SR = Rig.SR, ctx = new OfflineAudioContext(2, Math.ceil(seconds * SR), SR);
      const merger = ctx.createChannelMerger(2);
      merger.connect(ctx.destination);
      const master = ctx.createGain(), echoIn = ctx.createGain();
      master.connect(merger, 0, 0);
      echoIn.connect(merger, 0, 1);
      if (watch) watch(ctx);
      const s = new Siren({ ctx, master, echo: { in: echoIn } });
      Object.assign(s.p, shape);
      for (const [t, op] of ops) ctx.suspend(t).then(() => { op(s); ctx.resume(); });
      const b = await ctx.startRendering();
      return { s, ch: [b.getChannelData(0), b.getChannelData(1)] };
    },
    // Instantaneous frequency from the spacing of rising zero crossings: [time, Hz] pairs.
    track(d, t0, t1) {
      const SR = Rig.SR, out = [];
      let prev = -1;
      for (let i = Math.round(t0 * SR) + 1, e = Math.round(t1 * SR); i < e; i++) {
        if (d[i - 1] < 0 && d[i] >= 0) {
          const x = i - 1 + d[i - 1] / (d[i - 1] - d[i]);
          if (prev >= 0) out.push([(x + prev) / 2 / SR, SR / (x - prev)]);
          prev = x;
        }
      }
      return out;
    },
  };
}

before(async () => {
  Object.assign(c, await openDeckPage());
  await c.page.addScriptTag({ content: `(${sirenRig.toString()})();` });
});

test('Classique sweeps between about 286 and 754 Hz at the LFO rate, the echo send carrying the same', async () => {
  const r = await c.page.evaluate(async () => {
    const { ch } = await SirenRig.render({ seconds: 1.6, ops: [[0, (s) => s.start()]] });
    const f = SirenRig.track(ch[0], 0.3, 1.55).map(([, hz]) => hz).sort((a, b) => a - b);
    const pick = (q) => f[Math.floor(q * (f.length - 1))];
    // Upward passes of the centre frequency over exactly one second: one per LFO cycle.
    const tr = SirenRig.track(ch[0], 0.3, 1.3);
    let ups = 0;
    for (let i = 1; i < tr.length; i++) if (tr[i - 1][1] < 520 && tr[i][1] >= 520) ups++;
    return { lo: pick(0.01), hi: pick(0.99), ups, send: Rig.rms(ch[1], 0.3, 1.5) / Rig.rms(ch[0], 0.3, 1.5) };
  });
  assert.ok(Math.abs(r.lo - 286) < 15, `lowest ${r.lo}`);
  assert.ok(Math.abs(r.hi - 754) < 25, `highest ${r.hi}`);
  assert.ok(r.ups >= 3 && r.ups <= 5, `4 sweeps a second, counted ${r.ups}`);
  assert.ok(Math.abs(r.send - 0.5) < 0.01, `echo send at half the output: ${r.send}`);
});

test('release: without drop silent (< -40 dB) 0.12 s later; with drop the note falls to 0.22 × pitch over 0.6 s', async () => {
  const r = await c.page.evaluate(async () => {
    const plain = (await SirenRig.render({ seconds: 1, shape: { drop: false }, ops: [[0, (s) => s.start()], [0.5, (s) => s.stop()]] })).ch[0];
    const dropped = (await SirenRig.render({ seconds: 1.5, ops: [[0, (s) => s.start()], [0.25, (s) => s.stop()]] })).ch[0];
    // Pressed again 0.2 s after a release: a fresh voice at once, the released one still falling under it.
    const again = (await SirenRig.render({ seconds: 1, ops: [[0, (s) => s.start()], [0.3, (s) => s.stop()], [0.5, (s) => s.start()]] })).ch[0];
    const held = Rig.rms(plain, 0.2, 0.5);
    const mean = (d, t0, t1) => { const tr = SirenRig.track(d, t0, t1); return tr.length / (tr[tr.length - 1][0] - tr[0][0]); };
    return {
      after: Rig.db(Rig.rms(plain, 0.615, 0.625)) - Rig.db(held),
      early: Rig.db(Rig.rms(plain, 0.5, 0.51)) - Rig.db(held),
      tail: Rig.rms(plain, 0.9, 1),
      // Mean frequency over whole LFO cycles (4 Hz): before the release, halfway, once fallen.
      before: mean(dropped, 0, 0.25), mid: mean(dropped, 0.4, 0.65), low: mean(dropped, 0.85, 1.35),
      again: Rig.db(Rig.rms(again, 0.55, 0.75)) - Rig.db(Rig.rms(again, 0.1, 0.3)),
      dropLevel: Rig.db(Rig.rms(dropped, 0.85, 0.95)) - Rig.db(Rig.rms(dropped, 0.05, 0.25)),
    };
  });
  assert.ok(r.after < -40, `0.12 s after the release: ${r.after.toFixed(1)} dB`);
  assert.ok(r.early > -12, `the release fades, it does not cut: ${r.early.toFixed(1)} dB in its first 10 ms`);
  assert.ok(r.tail < 1e-4, `nothing left after a second: ${r.tail}`);
  assert.ok(Math.abs(r.before - 520) < 15, `held around the pitch: ${r.before}`);
  assert.ok(r.mid < r.before && r.mid > r.low, `falling: ${r.before} → ${r.mid} → ${r.low}`);
  assert.ok(Math.abs(r.low - 114.4) < 12, `fallen to 0.22 × 520 Hz: ${r.low}`);
  assert.ok(r.again > -1.5, `a new press sounds at once at full level: ${r.again.toFixed(1)} dB`);
  assert.ok(r.dropLevel > -40 && r.dropLevel < -6, `the fall is heard while it fades slowly: ${r.dropLevel.toFixed(1)} dB`);
});

test('TECHNO stop, with and without DROP: the level runs smoothly to exactly 0, with no step at its end', async () => {
  const rows = await c.page.evaluate(async () => {
    const SR = Rig.SR, out = [];
    for (const drop of [true, false]) {
      const ctx = new OfflineAudioContext(1, SR, SR);
      const dc = ctx.createConstantSource(), g = ctx.createGain();
      dc.connect(g).connect(ctx.destination);
      dc.start();
      let end = 0, t0 = 0;
      ctx.suspend(0.2).then(() => { t0 = ctx.currentTime; end = Siren.sampleFall(g.gain, t0, drop); ctx.resume(); });
      const d = (await ctx.startRendering()).getChannelData(0);
      const at = (x) => d[Math.round(x * SR)];
      let silentFrom = d.length;
      while (silentFrom > 0 && d[silentFrom - 1] === 0) silentFrom--;
      out.push({ drop, end: end - t0, step: Rig.maxStep(d, 0.2, 1), before: at(0.199), silentAt: silentFrom / SR - t0, late: at(end - 0.025) });
    }
    return out;
  });
  for (const r of rows) {
    const want = r.drop ? 0.6 : 0.145;
    assert.ok(Math.abs(r.end - want) < 1e-6, `ends ${want} s after the release: ${r.end}`);
    assert.equal(r.before, 1);
    assert.ok(r.step < 0.002, `DROP ${r.drop}: largest step ${r.step} (a cut leaves one of several %)`);
    assert.ok(Math.abs(r.silentAt - want) < 0.003, `DROP ${r.drop}: silent from ${r.silentAt} s`);
    assert.ok(r.late > 0, `still fading 25 ms before the end: ${r.late}`);
  }
});

test('100 press/release cycles leave no oscillator running and no node attached', async () => {
  const r = await c.page.evaluate(async () => {
    const edges = new Map(), oscs = [];
    let ctxOf = null;
    const proto = AudioNode.prototype, connect = proto.connect, disconnect = proto.disconnect;
    proto.connect = function (dest, ...rest) {
      if (this.context === ctxOf) {
        if (!edges.has(this)) edges.set(this, new Set());
        edges.get(this).add(dest);
      }
      return connect.call(this, dest, ...rest);
    };
    proto.disconnect = function (...args) {
      if (this.context === ctxOf) { if (args.length) edges.get(this)?.delete(args[0]); else edges.delete(this); }
      return disconnect.apply(this, args);
    };
    const count = () => [...edges.values()].reduce((n, s) => n + s.size, 0);
    let base = 0, peak = 0;
    try {
      const ops = [[0.01, () => { base = count(); }]];
      for (let i = 0; i < 100; i++) {
        ops.push([0.02 + i * 0.05, (s) => s.start()]);
        ops.push([0.045 + i * 0.05, (s) => { s.stop(); peak = Math.max(peak, count()); }]);
      }
      const { ch } = await SirenRig.render({
        seconds: 7.2, ops,
        watch(ctx) {
          ctxOf = ctx;
          const make = ctx.createOscillator.bind(ctx);
          ctx.createOscillator = () => { const o = make(); o.ended = false; o.addEventListener('ended', () => { o.ended = true; }); oscs.push(o); return o; };
        },
      });
      // the last ended events come as tasks after the render
      for (let i = 0; i < 3000 && oscs.some((o) => !o.ended); i++) await new Promise((res) => setTimeout(res, 10));
      return { base, peak, left: count(), oscs: oscs.length, running: oscs.filter((o) => !o.ended).length, tail: Rig.rms(ch[0], 6.9, 7.2) };
    } finally {
      proto.connect = connect;
      proto.disconnect = disconnect;
    }
  });
  assert.equal(r.oscs, 200);
  assert.equal(r.running, 0, 'every oscillator has ended');
  assert.equal(r.left, r.base, `edges back to the output stage alone (${r.base}), peak ${r.peak}`);
  assert.ok(r.peak < r.base + 6 * 30, `released voices are let go while pressing on: peak ${r.peak}`);
  assert.ok(r.tail < 1e-5, `silent at the end: ${r.tail}`);
});

test('a stored shape is taken field by field: waves outside the four and non-booleans fall back', async () => {
  const CASES = [
    // [stored sirenShape, expected wave, lfo, drop, sample]
    [{ wave: 'sine', lfo: 'square', drop: false, sample: false }, 'sine', 'square', false, false],
    [{ wave: 'custom', lfo: 5, drop: 'yes', sample: 'true' }, 'square', 'triangle', true, false],
    [{ wave: null, lfo: 'sawtooth', drop: 0, sample: true }, 'square', 'sawtooth', true, true],
    ['not a record', 'square', 'triangle', true, false],
  ];
  const { page } = c;
  for (const [shape, wave, lfo, drop, sample] of CASES) {
    await page.evaluate((shape) => {
      Persist.reset();
      localStorage.setItem('sonovertex.settings.v1', JSON.stringify({ sirenShape: shape, 'v:sirenPanel|k|PITCH|1': 'x' }));
    }, shape);
    await page.reload();
    await page.waitForFunction(() => typeof siren !== 'undefined' && !!sirenBtn);
    const r = await page.evaluate(() => {
      siren.start();
      const ok = siren.sounding;
      siren.stop();
      return {
        p: [siren.p.wave, siren.p.lfo, siren.p.drop, !!siren.p.sample],
        ok, text: sirenBtn.textContent, ctl: sirenBtn.dataset.ctl,
        lit: [...document.querySelectorAll('#sirenPanel .sir-wave.on')].map((b) => b.textContent),
      };
    });
    const label = JSON.stringify(shape);
    assert.deepEqual(r.p, [wave, lfo, drop, sample], label);
    assert.equal(r.ok, true, `${label}: the siren still starts`);
    assert.equal(r.text, sample ? 'TECHNO' : 'SIREN', label);
    assert.equal(r.ctl, 'sirenPanel|b|SIREN|1', `${label}: the big button keeps its control id in both modes`);
    const WAVE = { sine: 'SIN', triangle: 'TRI', square: 'CARRÉ', sawtooth: 'SCIE' }, LFO = { sine: 'SIN', triangle: 'TRI', square: 'CAR', sawtooth: 'SCI' };
    assert.deepEqual(r.lit, [WAVE[wave], LFO[lfo]], label);
  }
  await page.evaluate(() => { Persist.reset(); });
  await page.reload();
  await page.waitForFunction(() => typeof siren !== 'undefined' && !!sirenBtn);
  await c.page.addScriptTag({ content: `(${sirenRig.toString()})();` });
});

test('panel: LATCH holds without a press, the big button is ignored meanwhile; a preset of the other mode stops the sound and LATCH stays lit', async () => {
  const { page } = c;
  const q = (sel) => page.locator('#sirenPanel ' + sel);
  await q('.sir-preset:text-is("Classique")').click();
  await q('.sir-latch').click();
  await page.waitForTimeout(250);
  const box = await q('.siren-big').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.waitForTimeout(100);
  const held = await page.evaluate(() => ({ voice: !!siren.voice, latched: sirenBtn.classList.contains('latched') }));
  assert.deepEqual(held, { voice: true, latched: true });
  // Wobble: same mode, changed on the fly; the knobs follow the preset without firing.
  await q('.sir-preset:text-is("Wobble")').click();
  const wob = await page.evaluate(() => ({ voice: !!siren.voice, pitch: siren.p.pitch, knob: document.querySelector('#sirenPanel .knob')._ctl.v }));
  assert.equal(wob.voice, true);
  assert.equal(wob.pitch, 300);
  assert.ok(Math.abs(wob.knob - Math.log(300 / 80) / Math.log(25)) < 1e-9, `PITCH knob at 300 Hz: ${wob.knob}`);
  await q('.sir-preset:text-is("TECHNO")').click();
  const other = await page.evaluate(() => ({
    sounding: siren.sounding, latch: document.querySelector('#sirenPanel .sir-latch').classList.contains('on'),
    text: sirenBtn.textContent, lit: [...document.querySelectorAll('#sirenPanel .sir-preset.on')].map((b) => b.textContent),
  }));
  assert.deepEqual(other, { sounding: false, latch: true, text: 'TECHNO', lit: ['TECHNO'] });
  await q('.sir-latch').click();
  await q('.sir-preset:text-is("Classique")').click();
  assert.equal(await page.evaluate(() => siren.sounding), false);
});

test('TECHNO: speed at the PITCH knob ends, turntable stop over 0.6 s landing silent, the next press resumes there', async () => {
  const { page } = c;
  const r = await page.evaluate(async () => {
    const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
    if (Engine.ctx.state !== 'running') await Engine.ctx.resume();
    const btn = [...document.querySelectorAll('#sirenPanel .sir-preset')].find((b) => b.textContent === 'TECHNO');
    btn.click();
    const pitch = document.querySelector('#sirenPanel .knob')._ctl;
    siren.p.drop = true;
    siren.start();
    const a = siren.media.a;
    if (a.readyState < 3) await new Promise((res) => a.addEventListener('canplay', res, { once: true }));
    const rates = [];
    for (const v of [1, 0, 0.5815]) { pitch.set(v); rates.push(a.playbackRate); }
    await sleep(700);
    // The stop: when the element pauses, how long after the release and how loud the envelope still is.
    let paused = null;
    const pause = a.pause.bind(a);
    a.pause = () => { paused = { ms: performance.now() - t0, env: siren.media.fall.gain.value, pos: a.currentTime }; pause(); };
    const t0 = performance.now();
    siren.stop();
    const rateDuring = [];
    for (let i = 0; i < 8 && !paused; i++) { await sleep(60); if (!paused) rateDuring.push(a.playbackRate); }
    while (!paused && performance.now() - t0 < 30000) await sleep(10);
    delete a.pause;
    await sleep(300);
    const still = a.currentTime;
    siren.start();
    const s0 = performance.now();
    while (a.currentTime < still + 0.2 && performance.now() - s0 < 30000) await sleep(10);
    const resumed = a.currentTime, playedFor = (performance.now() - s0) / 1000;
    // Without drop: a short fade, then the pause.
    siren.p.drop = false;
    let paused2 = null;
    const t1 = performance.now();
    a.pause = () => { paused2 = { ms: performance.now() - t1, env: siren.media.fall.gain.value }; pause(); };
    siren.stop();
    while (!paused2 && performance.now() - t1 < 30000) await sleep(10);
    delete a.pause;
    siren.p.drop = true;
    return { rates, paused, rateDuring, still, resumed, playedFor, paused2, speedAfter: a.playbackRate };
  });
  assert.ok(Math.abs(r.rates[0] - 2000 / 520) < 0.01, `PITCH at the top: ${r.rates[0]}`);
  assert.equal(r.rates[1], 0.25, 'PITCH at the bottom: held at a quarter');
  assert.ok(Math.abs(r.rates[2] - 1) < 0.01, `PITCH at its start: ${r.rates[2]}`);
  assert.ok(r.paused, 'the turntable stop pauses the track');
  // The run-down is timed by page timers: never shorter than 0.6 s, longer on a busy machine.
  assert.ok(r.paused.ms >= 590, `lands after the 0.6 s run-down: ${r.paused.ms.toFixed(0)} ms`);
  assert.ok(r.paused.env <= 0.001, `silent (below -60 dB) when it pauses: ${r.paused.env}`);
  assert.ok(r.rateDuring.length > 2 && r.rateDuring.every((x, i) => i === 0 || x <= r.rateDuring[i - 1]), `the rate runs down: ${r.rateDuring}`);
  assert.ok(Math.abs(r.still - r.paused.pos) < 0.05, `position kept while paused: ${r.still} vs ${r.paused.pos}`);
  assert.ok(r.resumed >= r.still + 0.2 && r.resumed < r.still + r.playedFor + 0.1, `resumes where it stopped: ${r.still} → ${r.resumed} in ${r.playedFor} s`);
  assert.ok(r.paused2 && r.paused2.ms >= 140, `without drop the pause follows the fade: ${r.paused2 && r.paused2.ms}`);
  assert.ok(r.paused2.env <= 0.001, `silent when it pauses: ${r.paused2.env}`);
  assert.ok(Math.abs(r.speedAfter - 1) < 0.01, `speed set back after the stop: ${r.speedAfter}`);
});
