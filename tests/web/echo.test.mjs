// Dub echo and reverb: the units rendered offline on the engine's own graph builder (repeat
// spacing, bounded runaway, STOP, response swaps, both returns on the master), and their panels on
// the real page (tempo-synced time and its readout, stored division, SPIN, one response per turn).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openConsole, startServer, audioWait } from './harness.mjs';

// Self-contained: stringified into the page. The master graph on an offline context with the
// limited master on channels 0-1 and the echo and reverb returns tapped on channels 2 and 3.
function pageEchoRig() {
  async function graph(seconds, sr = 48000) {
    const ctx = new OfflineAudioContext(4, Math.ceil(seconds * sr), sr);
    const g = buildMasterGraph(ctx);
    const m = ctx.createChannelMerger(4);
    const sp = ctx.createChannelSplitter(2);
    g.mainOut.disconnect();
    g.mainOut.connect(sp);
    sp.connect(m, 0, 0);
    sp.connect(m, 1, 1);
    g.echo.out.connect(m, 0, 2);
    g.rev.out.connect(m, 0, 3);
    m.connect(ctx.destination);
    let rendering = null;
    const go = () => (rendering ? ctx.resume() : (rendering = ctx.startRendering()));
    return {
      ctx, g, sr,
      async at(t) { const p = ctx.suspend(t); go(); await p; return ctx.currentTime; },
      async finish() { go(); const b = await rendering; return [0, 1, 2, 3].map((c) => b.getChannelData(c)); },
      impulse(into, t, amp = 0.5) {
        const b = ctx.createBuffer(1, 1, sr);
        b.getChannelData(0)[0] = amp;
        const s = new AudioBufferSourceNode(ctx, { buffer: b });
        s.connect(into);
        s.start(t);
      },
      tone(into, t, freq = 440, amp = 0.1) {
        const o = new OscillatorNode(ctx, { frequency: freq });
        const a = new GainNode(ctx, { gain: amp });
        o.connect(a).connect(into);
        o.start(t);
      },
      noise(into, t0, t1, amp = 0.3) {
        const s = new AudioBufferSourceNode(ctx, { buffer: g.noise, loop: true });
        const a = new GainNode(ctx, { gain: amp });
        s.connect(a).connect(into);
        s.start(t0);
        if (t1) s.stop(t1);
      },
    };
  }
  const i = (sr, t) => Math.round(t * sr);
  function rms(d, sr, t0, t1) {
    let s = 0;
    for (let k = i(sr, t0), e = i(sr, t1); k < e; k++) s += d[k] * d[k];
    return Math.sqrt(s / Math.max(1, i(sr, t1) - i(sr, t0)));
  }
  function maxAbs(d, sr, t0, t1) {
    let m = 0;
    for (let k = i(sr, t0), e = i(sr, t1); k < e; k++) m = Math.max(m, Math.abs(d[k]));
    return m;
  }
  function maxStep(d, sr, t0, t1) {
    let m = 0;
    for (let k = i(sr, t0) + 1, e = i(sr, t1); k < e; k++) m = Math.max(m, Math.abs(d[k] - d[k - 1]));
    return m;
  }
  // Time of the largest |sample| in [t0, t1], refined by a parabola through its neighbours.
  function peakAt(d, sr, t0, t1) {
    let best = i(sr, t0);
    for (let k = best, e = i(sr, t1); k < e; k++) if (Math.abs(d[k]) > Math.abs(d[best])) best = k;
    const a = Math.abs(d[best - 1]), b = Math.abs(d[best]), c = Math.abs(d[best + 1]);
    const den = a - 2 * b + c;
    return (best + (den ? 0.5 * (a - c) / den : 0)) / sr;
  }
  // First time in [t0, t1] where |sample| exceeds thr, or -1.
  function firstAbove(d, sr, t0, t1, thr) {
    for (let k = i(sr, t0), e = i(sr, t1); k < e; k++) if (Math.abs(d[k]) > thr) return k / sr;
    return -1;
  }
  window.EchoRig = { graph, rms, maxAbs, maxStep, peakAt, firstAbove };
}

let server, c;
const profile = mkdtempSync(join(tmpdir(), 'kelmaro-echo-'));
before(async () => {
  server = await startServer();
  c = await openConsole({ server, userDataDir: profile, keepProfile: true });
  await c.page.addScriptTag({ content: `(${pageEchoRig.toString()})();` });
});
after(async () => {
  await c?.close();
  await server?.stop();
  rmSync(profile, { recursive: true, force: true });
});

const near = (a, b, eps, msg) => assert.ok(Math.abs(a - b) <= eps, `${msg}: ${a} vs ${b}`);

test('repeats of an impulse come exactly one delay time apart, at any rate and delay, on the master while the music bus is ducked', async () => {
  const rows = [
    { sr: 48000, t: 0.6 }, { sr: 44100, t: 0.6 }, { sr: 48000, t: 0.125 }, { sr: 44100, t: 1.0 },
  ];
  for (const row of rows) {
    const r = await c.page.evaluate(async ({ sr, t }) => {
      const T0 = 1, n = 8;
      const rig = await EchoRig.graph(T0 + (n + 0.5) * t, sr);
      const { g } = rig;
      // Wide loop filters so the filters' own group delay stays far below the tolerance.
      g.echo.lp.frequency.value = 12000;
      g.echo.hp.frequency.value = 30;
      g.musicBus.gain.value = 0; // the talk-over ducking closes the decks' bus only
      g.echo.setTime(t);          // glides: the impulse comes once the time has settled
      rig.impulse(g.echo.in, T0);
      const ch = await rig.finish();
      const peaks = [];
      for (let k = 1; k <= n; k++) peaks.push(EchoRig.peakAt(ch[2], sr, T0 + k * t - Math.min(0.05, t / 3), T0 + k * t + Math.min(0.05, t / 3)) - T0);
      const onMaster = EchoRig.rms(ch[0], sr, T0 + 0.5 * t, T0 + n * t) / EchoRig.rms(ch[2], sr, T0 + 0.5 * t, T0 + n * t);
      return { peaks, onMaster };
    }, row);
    r.peaks.forEach((p, k) => {
      near(p, (k + 1) * row.t, 0.0005, `${JSON.stringify(row)} repeat ${k + 1}`);
      if (k) near(p - r.peaks[k - 1], row.t, 0.0005, `${JSON.stringify(row)} spacing ${k}`);
    });
    assert.ok(r.onMaster > 0.5, `echo return on the ducked master: ${r.onMaster}`);
  }
});

test('the reverb return reaches the master while the music bus is ducked; swapping the response keeps the level without a step', async () => {
  for (const size of [2.5, 6]) {
    const r = await c.page.evaluate(async (size) => {
      const rig = await EchoRig.graph(5.5);
      const { g, sr } = rig;
      g.musicBus.gain.value = 0;
      rig.noise(g.rev.in, 0);
      const T = await rig.at(3);
      const before = g.rev.conv;
      g.rev.setResponse(g.makeIR(size));
      const swapped = g.rev.conv !== before && g.rev.conv.buffer.length === Math.floor(sr * size);
      const ch = await rig.finish();
      const ref = EchoRig.rms(ch[3], sr, T - 0.5, T);
      const windows = [];
      for (let t = T - 0.5; t < T + 2; t += 0.05) windows.push(EchoRig.rms(ch[3], sr, t, t + 0.05) / ref);
      return {
        swapped, windows, onMaster: EchoRig.rms(ch[0], sr, T - 0.5, T) / ref,
        stepAt: EchoRig.maxStep(ch[3], sr, T - 0.02, T + 0.08), stepBefore: EchoRig.maxStep(ch[3], sr, T - 0.6, T - 0.5),
      };
    }, size);
    assert.ok(r.swapped, 'a fresh convolver holds the new response');
    assert.ok(r.onMaster > 0.5, `reverb return on the ducked master: ${r.onMaster}`);
    const lo = Math.min(...r.windows), hi = Math.max(...r.windows);
    const db = (x) => 20 * Math.log10(x);
    // A longer response at the platform's normalisation is a little louder once it has built up.
    assert.ok(db(lo) > -1.5 && db(hi) < (size > 2.5 ? 6 : 1.5), `size ${size}: window levels ${db(lo).toFixed(2)} … ${db(hi).toFixed(2)} dB`);
    assert.ok(r.stepAt < 1.5 * r.stepBefore, `size ${size}: step at the swap ${r.stepAt} vs ${r.stepBefore} before`);
  }
});

test('full feedback or SPIN held: the level stays under the saturator cap times VOLUME and dies away after release', async () => {
  const cap = Math.tanh(1.2) / 1.2;
  // `fade`: the most the level may keep of its reference 5 s later (from [1, 2] s without SPIN, from
  // the last held second with it).
  for (const row of [{ fb: 0.95, spin: false, fade: 0.7 }, { fb: 0.95, spin: true, fade: 0.9 }, { fb: 0.55, spin: true, fade: 0.05 }, { fb: 0, spin: true, fade: 0.001 }]) {
    const r = await c.page.evaluate(async ({ fb, spin }) => {
      const rig = await EchoRig.graph(12);
      const { g, sr } = rig;
      g.echo.setFeedback(fb);
      g.echo.setVolume(1.5);
      rig.noise(g.echo.in, 0.1, 0.4, 1);
      if (spin) { await rig.at(0.5); g.echo.spin(true); await rig.at(6); g.echo.spin(false); }
      const ch = await rig.finish();
      const e = ch[2];
      return { peak: EchoRig.maxAbs(e, sr, 0, 12), early: EchoRig.rms(e, sr, 1, 2), held: EchoRig.rms(e, sr, 5, 6), end: EchoRig.rms(e, sr, spin ? 11 : 6, spin ? 12 : 7) };
    }, row);
    assert.ok(r.peak <= cap * 1.5 + 1e-5, `${JSON.stringify(row)}: peak ${r.peak}`);
    if (row.spin) assert.ok(r.held > 0.3 * r.early && r.held > 0.01, `${JSON.stringify(row)}: sustains while held ${r.held} vs ${r.early}`);
    const from = row.spin ? r.held : r.early;
    assert.ok(r.end < row.fade * from, `${JSON.stringify(row)}: dies away ${r.end} vs ${from}`);
  }
});

test('STOP cuts below -60 dB within 10 ms without a click and reopens after max(300 ms, delay + 50 ms) at the VOLUME level', async () => {
  const rows = [
    { t: 0.6, presses: [4], reopen: 4.65 },
    { t: 0.125, presses: [4], reopen: 4.3 },
    // a second press: the output reopens when the first pause ends, and again at the end of the second
    { t: 0.6, presses: [4, 4.2], reopen: 4.65 },
    { t: 0.125, presses: [4, 4.2], reopen: 4.3 },
    // VOLUME turned during the pause moves the level it reopens at, not the moment
    { t: 0.6, presses: [4], volumeAt: [4.2, 0.35], reopen: 4.65 },
    // STOP while SPIN is held: after the pause the feedback is back at FEEDBACK (checked by the decay)
    { t: 0.6, presses: [4], spinFrom: 2, reopen: 4.65 },
  ];
  for (const row of rows) {
    const r = await c.page.evaluate(async ({ t, presses, volumeAt, spinFrom, reopen }) => {
      const rig = await EchoRig.graph(reopen + 1.5);
      const { g, sr } = rig;
      const VOL = 0.7;
      g.echo.setVolume(VOL);
      g.echo.setTime(t);
      rig.tone(g.echo.in, 1);
      if (spinFrom) { await rig.at(spinFrom); g.echo.spin(true); }
      for (const p of presses) {
        if (volumeAt && volumeAt[0] < p) { await rig.at(volumeAt[0]); g.echo.setVolume(volumeAt[1]); }
        await rig.at(p);
        g.echo.stop();
      }
      if (volumeAt && volumeAt[0] > presses.at(-1)) { await rig.at(volumeAt[0]); g.echo.setVolume(volumeAt[1]); }
      const ch = await rig.finish();
      const e = ch[2], T = presses[0], last = presses.at(-1);
      // One pass of the tone, before the first repeat joins it: the level the output reopens to.
      const win = Math.min(0.5, t - 0.04);
      const ref = EchoRig.rms(e, sr, 1 + t + 0.03, 1 + t + 0.03 + win);
      return {
        ref,
        before: EchoRig.maxAbs(e, sr, T - 0.5, T),
        closed: EchoRig.maxAbs(e, sr, T + 0.01, reopen - 0.003),
        openedAt: EchoRig.firstAbove(e, sr, last + 0.01, reopen + 0.5, 1e-3 * EchoRig.maxAbs(e, sr, T - 0.5, T)),
        after: EchoRig.rms(e, sr, reopen + 0.03, reopen + 0.03 + win),
        stepCut: EchoRig.maxStep(e, sr, T - 0.001, T + 0.01),
        stepPlay: EchoRig.maxStep(e, sr, T - 0.1, T - 0.001),
        vol: VOL,
        fbEnd: g.echo.fb.gain.value,
      };
    }, row);
    const what = JSON.stringify(row);
    assert.ok(r.closed < 1e-3 * r.before, `${what}: ${r.closed} left of ${r.before}`);
    assert.ok(r.stepCut <= 1.5 * r.stepPlay, `${what}: the cut steps by ${r.stepCut} (playing: ${r.stepPlay})`);
    near(r.openedAt, row.reopen, 0.005, `${what}: reopening`);
    const want = (row.volumeAt ? row.volumeAt[1] : r.vol) / r.vol;
    near(r.after / r.ref, want, 0.03 * want, `${what}: level after reopening`);
    if (row.spinFrom) near(r.fbEnd, 0.55, 0.01, `${what}: feedback back at its setting`);
  }
});

test('echo panel: 600 ms · 75.0 BPM with no track; divisions follow the master tempo, are remembered, and bad stored values fall back', async () => {
  const page = c.page;
  const first = await page.evaluate(() => ({
    info: $('#echoInfo').textContent, lit: $$('#echoPanel .echo-div.on').map((b) => b.textContent), time: Engine.echo.time,
    labels: $$('#echoPanel .echo-div').map((b) => b.textContent), title: $('#echoPanel .echo-div').title,
  }));
  near(first.time, 0.6, 1e-9, 'echo time');
  delete first.time;
  assert.deepEqual(first, { info: '600 ms · 75.0 BPM', lit: ['1/8•'], labels: ['1/16', '1/8', '1/8•', '1/4', '1/4•', '1/2'], title: 'Temps de l\'écho calé sur le BPM' });
  const rows = [['1/16', 125], ['1/4', 500], ['1/2', 1000], ['1/8•', 375]];
  for (const [label, ms] of rows) {
    const r = await page.evaluate(async (label) => {
      decks[0].bpm = 120;
      [...$$('#echoPanel .echo-div')].find((b) => b.textContent === label).click();
      const info = $('#echoInfo').textContent;
      await __audioWait(0.5); // the delay line glides on the audio clock
      const loopLag = 128 / Engine.ctx.sampleRate;
      return { info, time: Engine.echo.time, param: Engine.echo.delay.delayTime.value + loopLag, lit: $$('#echoPanel .echo-div.on').map((b) => b.textContent), stored: Persist.get('echoDiv') };
    }, label);
    assert.equal(r.info, `${ms} ms · 120.0 BPM`);
    near(r.time, ms / 1000, 1e-9, label);
    near(r.param, ms / 1000, 0.0005, `${label}: delay line glided to its time`);
    assert.deepEqual(r.lit, [label]);
    assert.equal(r.stored, ms / 500 / 1);
  }
  // A tempo that is not a positive number counts as none; nothing throws in the frame loop.
  for (const bad of ['abc', -120, Infinity, null]) {
    const r = await page.evaluate(async (bad) => {
      decks[0].bpm = bad === null ? NaN : bad;
      for (let i = 0; i < 3; i++) await new Promise((res) => requestAnimationFrame(res)); // frames run with it
      return [$('#echoInfo').textContent, Number.isFinite(Engine.echo.delay.delayTime.value), masterBpm()];
    }, bad);
    assert.deepEqual(r, ['600 ms · 75.0 BPM', true, 75], `tempo ${bad}`);
  }
  await page.evaluate(() => { decks[0].bpm = 0; });
  // Stored divisions from an earlier start: only a division of the table is taken.
  for (const [stored, lit] of [[2, '1/2'], ['2', '1/8•'], [0.3, '1/8•'], [null, '1/8•']]) {
    await page.evaluate((v) => { Persist.set('echoDiv', v); }, stored);
    await page.waitForTimeout(400);
    await page.reload();
    await page.waitForLoadState('load');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const r = await page.evaluate(() => [$$('#echoPanel .echo-div.on').map((b) => b.textContent), $('#echoInfo').textContent]);
    assert.deepEqual(r[0], [lit], `stored ${JSON.stringify(stored)}`);
    assert.equal(r[1], lit === '1/2' ? '1600 ms · 75.0 BPM' : '600 ms · 75.0 BPM');
  }
  // Remembered knob positions act through the same handlers; a broken one leaves its default.
  await page.evaluate(() => {
    Persist.set('v:echoPanel|k|FEEDBACK|1', 0.8);
    Persist.set('v:echoPanel|k|VOLUME|1', 'loud');
    Persist.set('v:reverbPanel|k|TAILLE|1', null);
    Persist.set('v:reverbPanel|k|VOLUME|1', 1.2);
  });
  await page.reload();
  await page.waitForLoadState('load');
  await audioWait(page, 0.3); // the VOLUME glides to its value
  const restored = await page.evaluate(() => [Engine.echo.fbValue, Engine.echo.volume, Controls.get('reverbPanel|k|TAILLE|1')._ctl.v,
    Engine.rev.conv.buffer.length / Engine.ctx.sampleRate, Engine.rev.out.gain.value]);
  near(restored[0], 0.8, 1e-9, 'FEEDBACK restored');
  assert.deepEqual(restored.slice(1, 4), [1, 2.5, 2.5]);
  near(restored[4], 1.2, 0.01, 'reverb VOLUME restored');
  await page.evaluate(() => { for (const k of ['v:echoPanel|k|FEEDBACK|1', 'v:echoPanel|k|VOLUME|1', 'v:reverbPanel|k|TAILLE|1', 'v:reverbPanel|k|VOLUME|1']) Persist.set(k, undefined); });
  await page.reload();
  await page.waitForLoadState('load');
  await page.addScriptTag({ content: `(${pageEchoRig.toString()})();` });
  assert.deepEqual(c.errors, []);
});

test('SPIN holds while pressed, whoever presses it; knobs set the loop filters; every panel control is registered', async () => {
  const page = c.page;
  const box = await page.evaluate(() => {
    spinBtn.scrollIntoView({ block: 'center' });
    const r = spinBtn.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  const held = await page.evaluate(() => [echoSpin, Engine.echo.spinning, spinBtn.classList.contains('held')]);
  await page.mouse.up();
  const released = await page.evaluate(() => [echoSpin, Engine.echo.spinning, spinBtn.classList.contains('held')]);
  assert.deepEqual([held, released], [[true, true, true], [false, false, false]]);
  const keyed = await page.evaluate(() => { setSpin(true); const on = spinBtn.classList.contains('held'); setSpin(false); return [on, spinBtn.classList.contains('held')]; });
  assert.deepEqual(keyed, [true, false]);

  const r = await page.evaluate(async () => {
    const k = (id) => Controls.get(id)._ctl;
    const E = Engine.echo, R = Engine.rev;
    const start = [E.lp.frequency.value, E.hp.frequency.value, R.lp.frequency.value, R.pre.delayTime.value];
    k('echoPanel|k|TONE|1').set(1);
    k('echoPanel|k|BASS CUT|1').set(0);
    k('echoPanel|k|FEEDBACK|1').set(0.2);
    k('reverbPanel|k|PRÉ-DÉLAI|1').set(0.1);
    k('reverbPanel|k|VOLUME|1').set(0.5);
    await __audioWait(0.4); // the knobs glide on the audio clock
    const moved = [E.lp.frequency.value, E.hp.frequency.value, E.fbValue, E.fb.gain.value, R.pre.delayTime.value, R.out.gain.value];
    const labels = ['FEEDBACK', 'TONE', 'BASS CUT', 'VOLUME'].map((l) => k('echoPanel|k|' + l + '|1').o.format(k('echoPanel|k|' + l + '|1').v));
    for (const id of ['echoPanel|k|TONE|1', 'echoPanel|k|BASS CUT|1', 'echoPanel|k|FEEDBACK|1', 'reverbPanel|k|PRÉ-DÉLAI|1', 'reverbPanel|k|VOLUME|1']) k(id).set(k(id).o.def);
    return { start, moved, labels, stop: Controls.get('echoPanel|b|STOP|1').title, spin: Controls.get('echoPanel|b|SPIN|1') === spinBtn };
  });
  near(r.start[0], 600 * 20 ** 0.55, 15, 'TONE at its default');
  near(r.start[1], 30 * 50 ** 0.45, 1, 'BASS CUT at its default');
  near(r.start[2], 800 * 20 ** 0.6, 25, 'reverb TONE at its default');
  near(r.start[3], 0.02, 1e-6, 'pre-delay');
  const want = [12000, 30, 0.2, 0.2, 0.1, 0.5];
  r.moved.forEach((v, i) => near(v, want[i], want[i] * 0.01, `moved ${i}`));
  assert.deepEqual(r.labels, ['20%', '12000 Hz', '30 Hz', '100%']);
  assert.equal(r.stop, 'Coupe net les répétitions');
  assert.equal(r.spin, true);
  assert.deepEqual(c.errors, []);
});

test('turning TAILLE for two seconds builds one response, 120 ms after the last movement, at the final size', async () => {
  const r = await c.page.evaluate(async () => {
    const k = Controls.get('reverbPanel|k|TAILLE|1')._ctl;
    const changes = [];
    let conv = Engine.rev.conv;
    const poll = setInterval(() => {
      if (Engine.rev.conv !== conv) { conv = Engine.rev.conv; changes.push([performance.now(), conv.buffer.length]); }
    }, 4);
    const t0 = performance.now();
    let last = 0, v = 0.4;
    while (performance.now() - t0 < 2000) {
      v = 0.4 + ((performance.now() - t0) / 2000) * 5;
      k.set(v);
      last = performance.now();
      await new Promise((res) => setTimeout(res, 30));
    }
    k.set(4.5);
    last = performance.now();
    // Page timers run in the order they are due: each step (due 30 ms on) comes before the build it
    // holds off (due 120 ms on), however late a busy machine runs them. Then, once built, a moment more.
    for (let i = 0; i < 3000 && !changes.length; i++) await new Promise((res) => setTimeout(res, 10));
    await new Promise((res) => setTimeout(res, 300));
    clearInterval(poll);
    return { changes: changes.map(([t, len]) => [t - last, len]), want: Math.floor(Engine.ctx.sampleRate * 4.5), label: k.o.format(k.v) };
  });
  assert.equal(r.changes.length, 1, JSON.stringify(r.changes));
  const [dt, len] = r.changes[0];
  assert.ok(dt >= 118, `built ${dt} ms after the last movement`); // a page timer: never early, late when busy
  assert.equal(len, r.want);
  assert.equal(r.label, '4.5 s');
  assert.deepEqual(c.errors, []);
});
