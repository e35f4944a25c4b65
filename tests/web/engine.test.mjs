// The engine's shared graph, rendered for real: the master chain's laws measured on the very graph
// builder the page uses (in an OfflineAudioContext), the live context's members, taps and helpers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openAudioPage, TEST_PAGE } from './audio-fixtures.mjs';
import { openConsole, startServer, launchBrowser, watchErrors } from './harness.mjs';
import { rmSync } from 'node:fs';

let server, ap;
before(async () => {
  server = await startServer();
  ap = await openAudioPage({ server });
});
after(async () => {
  await ap?.close();
  await server?.stop();
});

// Renders the master graph offline with DC inputs and returns the settled values of the main output
// (L, R), the recording tap (L, R) and the headphone mix (L, R). `music` is [L, R] into musicBus,
// `cue` a mono level into cueBus, `echo` and `rev` levels into the two effect return gains; `set` runs the setters.
async function render(inputs) {
  return ap.page.evaluate(async ({ music = [0, 0], cue = 0, echo = 0, rev = 0, set = {}, sr = 44100 }) => {
    const oc = new OfflineAudioContext(8, sr / 2, sr);
    const g = buildMasterGraph(oc);
    const dc = (v) => { const s = new ConstantSourceNode(oc, { offset: v }); s.start(); return s; };
    const pair = oc.createChannelMerger(2);
    dc(music[0]).connect(pair, 0, 0);
    dc(music[1]).connect(pair, 0, 1);
    pair.connect(g.musicBus);
    dc(cue).connect(g.cueBus);
    dc(echo).connect(g.echo.out);
    dc(rev).connect(g.rev.out);
    if ('mono' in set) g.setMono(set.mono);
    if ('split' in set) g.setSplit(set.split);
    if ('cueMix' in set) g.setCueMix(set.cueMix);
    if ('sub' in set) g.setSub(set.sub);
    // taps into channels 2-5 of the rendered output (0-1 are the context destination's stereo)
    const taps = oc.createChannelMerger(8);
    for (const [node, ch] of [[g.recDest, 2], [g.hpDest, 4]]) {
      const sp = oc.createChannelSplitter(2);
      node.connect(sp);
      sp.connect(taps, 0, ch);
      sp.connect(taps, 1, ch + 1);
    }
    taps.connect(oc.destination);
    const out = await oc.startRendering();
    const last = (c) => out.getChannelData(c)[out.length - 1];
    return { main: [last(0), last(1)], rec: [last(2), last(3)], hp: [last(4), last(5)], mono: g.mono };
  }, inputs);
}

const close = (a, b, tol = 1e-3) => Math.abs(a - b) <= tol * Math.max(1, Math.abs(b));

test('mono law: left-only signal at 0.705 on both sides, a centred one 1.41 times louder', async () => {
  const base = await render({ music: [0.2, 0] });
  // the platform limiter adds a constant make-up below its threshold: measure everything against it
  const k = base.main[0] / 0.2;
  assert.ok(k > 0.9 && k < 1.3, `limiter gain below threshold ${k}`);
  assert.ok(Math.abs(base.main[1]) < 1e-6, 'stereo keeps the right side silent');
  const rows = [
    { music: [0.2, 0], mono: true, want: [0.705 * 0.2, 0.705 * 0.2] },
    { music: [0.2, 0.2], mono: true, want: [1.41 * 0.2, 1.41 * 0.2] },
    { music: [0.2, 0.2], mono: false, want: [0.2, 0.2] },
    { music: [0.1, -0.05], mono: true, want: [0.705 * 0.05, 0.705 * 0.05] },
    { music: [0.1, -0.05], mono: false, want: [0.1, -0.05] },
  ];
  for (const r of rows) {
    const got = await render({ music: r.music, set: { mono: r.mono } });
    assert.equal(got.mono, r.mono);
    for (let c = 0; c < 2; c++) assert.ok(close(got.main[c] / k, r.want[c]), `${JSON.stringify(r)} ch${c}: ${got.main[c] / k}`);
    // the recording tap follows the limited master, mono or stereo
    for (let c = 0; c < 2; c++) assert.ok(close(got.rec[c], got.main[c]), `rec ch${c}`);
  }
});

test('split output, headphone cue mix, sub shelf and send returns', async () => {
  const k = (await render({ music: [0.2, 0] })).main[0] / 0.2;
  const c = Math.SQRT1_2;
  const rows = [
    // split on: left = headphone mix (cue only at mix 0), right = master; recording still stereo
    { set: { split: true }, main: [0.1, (0.2 + 0.05) / 2 * k], rec: [0.2 * k, 0.05 * k], hp: [0.1, 0.1] },
    { set: { split: false }, main: [0.2 * k, 0.05 * k], rec: [0.2 * k, 0.05 * k], hp: [0.1, 0.1] },
    { set: { cueMix: 0 }, hp: [0.1, 0.1] },
    { set: { cueMix: 0.5 }, hp: [c * 0.1 + c * 0.2 * k, c * 0.1 + c * 0.05 * k] },
    { set: { cueMix: 1 }, hp: [0.2 * k, 0.05 * k] },
    { set: { split: true, cueMix: 1 }, main: [(0.2 + 0.05) / 2 * k, (0.2 + 0.05) / 2 * k], rec: [0.2 * k, 0.05 * k] },
  ];
  for (const r of rows) {
    const got = await render({ music: [0.2, 0.05], cue: 0.1, set: r.set });
    for (const tap of ['main', 'rec', 'hp']) {
      if (!r[tap]) continue;
      for (let ch = 0; ch < 2; ch++) assert.ok(close(got[tap][ch], r[tap][ch]), `${JSON.stringify(r.set)} ${tap}${ch}: ${got[tap][ch]} vs ${r[tap][ch]}`);
    }
  }
  // the 75 Hz low shelf: +6 dB at DC, flat at start
  const sub = await render({ music: [0.1, 0.1], set: { sub: 6 } });
  assert.ok(close(sub.main[0] / k, 0.1 * 10 ** (6 / 20)), `sub ${sub.main[0] / k}`);
  // echo and reverb returns reach the whole master chain, the mono switch included
  const sends = await render({ echo: 0.1, rev: 0.05, set: { mono: true } });
  assert.ok(close(sends.main[0] / k, 1.41 * 0.15) && close(sends.main[1] / k, 1.41 * 0.15), `sends ${sends.main}`);
  assert.equal(ap.errors.length, 0, ap.errors.join('\n'));
});

test('limiter settings hold a hot signal under full scale', async () => {
  const got = await ap.page.evaluate(async () => {
    const sr = 44100, oc = new OfflineAudioContext(2, sr, sr);
    const g = buildMasterGraph(oc);
    const o = new OscillatorNode(oc, { frequency: 1000 });
    const hot = new GainNode(oc, { gain: 2 }); // +6 dBFS
    o.connect(hot).connect(g.musicBus);
    o.start();
    const out = await oc.startRendering();
    let p = 0;
    const d = out.getChannelData(0);
    for (let i = sr / 2; i < sr; i++) p = Math.max(p, Math.abs(d[i]));
    const l = Engine.limiter;
    return { p, t: l.threshold.value, knee: l.knee.value, ratio: l.ratio.value, a: l.attack.value, r: l.release.value };
  });
  assert.ok(Math.abs(got.t + 1.5) < 1e-6 && got.knee === 0 && got.ratio === 20, JSON.stringify(got));
  assert.ok(Math.abs(got.a - 0.002) < 1e-6 && Math.abs(got.r - 0.15) < 1e-6, JSON.stringify(got));
  assert.ok(got.p < 1.05 && got.p > 0.8, `limited peak ${got.p}`);
});

test('curves, peak, levelOf and the shared noise', async () => {
  const got = await ap.page.evaluate(async () => {
    const s = Engine.softCurve(3.5), u = buildMasterGraph(new OfflineAudioContext(1, 128, 44100)).unityCurve(1.2);
    const an = Engine.ctx.createAnalyser();
    an.fftSize = 1024;
    const src = new ConstantSourceNode(Engine.ctx, { offset: -0.8 });
    const silent = Engine.ctx.createAnalyser();
    silent.fftSize = 1024;
    src.connect(an);
    src.start();
    await __audioWait(0.3); // the analyser's window filled on the audio clock
    const peaks = [Engine.peak(an), Engine.peak(silent), Engine.peak(Engine.anL)];
    src.stop();
    const nz = Engine.noise.getChannelData(0);
    let lo = 1, hi = -1, sum = 0;
    for (const v of nz) { lo = Math.min(lo, v); hi = Math.max(hi, v); sum += v; }
    const levels = [0, 1, 2, 10 ** (-45 / 20), 10 ** (-22.5 / 20), 0.001, 10 ** (-9 / 20)].map(Engine.levelOf);
    return {
      s: [s.length, s[0], s[s.length - 1], s[1024] + s[1023]], u: [u.length, u[2048], u[0], u[4096], (u[2049] - u[2047]) / (4 / 4096)],
      peaks, levels, noise: [Engine.noise.numberOfChannels, Engine.noise.length, Engine.noise.sampleRate, Engine.ctx.sampleRate, lo, hi, sum / nz.length],
    };
  });
  assert.deepEqual(got.s.slice(0, 3), [2048, -1, 1]);
  assert.ok(Math.abs(got.s[3]) < 1e-6, 'softCurve is odd');
  const end = Math.fround(Math.tanh(1.2) / 1.2);
  assert.deepEqual(got.u.slice(0, 4), [4097, 0, -end, end]);
  assert.ok(Math.abs(got.u[4] - 1) < 1e-3, `unityCurve slope at zero ${got.u[4]}`);
  assert.ok(Math.abs(got.peaks[0] - 0.8) < 1e-6, `peak ${got.peaks[0]}`);
  assert.equal(got.peaks[1], 0);
  assert.equal(got.peaks[2], 0, 'the idle master is silent');
  const want = [0, 1, 1, 0, 0.5, 0, 0.8];
  got.levels.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < 1e-4, `levelOf row ${i}: ${v}`));
  const [nc, len, nsr, csr, lo, hi, mean] = got.noise;
  assert.equal(nc, 1);
  assert.equal(nsr, csr);
  assert.equal(len, csr * 3);
  assert.ok(lo >= -1 && lo < -0.99 && hi < 1 && hi > 0.99 && Math.abs(mean) < 0.01, JSON.stringify(got.noise));
});

test('the live engine on the console page: exact members, taps, key-lock module and gesture resumption', async () => {
  const c = await openConsole({ server });
  try {
    const got = await c.page.evaluate(async () => ({
      keys: Object.keys(Object.getOwnPropertyDescriptors(Engine)).sort(),
      live: Engine.ctx instanceof AudioContext,
      kl: await Engine.klReady,
      an: [Engine.anL.fftSize, Engine.anR.fftSize, Engine.anSpec.fftSize, Engine.anSpec.smoothingTimeConstant],
      dests: [Engine.hpDest instanceof MediaStreamAudioDestinationNode, Engine.recDest instanceof MediaStreamAudioDestinationNode],
      recTracks: Engine.recDest.stream.getAudioTracks().length,
      sends: [Engine.echo.in instanceof GainNode, Engine.echo.out instanceof GainNode, Engine.rev.in instanceof GainNode, Engine.rev.out instanceof GainNode, Engine.setReverbSize(2.5)],
      mono: [Engine.mono, (Engine.setMono(true), Engine.mono), (Engine.setMono(0), Engine.mono)],
      buses: [Engine.musicBus.gain.value, Engine.master.channelCount, Engine.master.channelCountMode, Engine.masterVol.gain.value, Engine.hpVol.gain.value, Engine.cueBus.gain.value],
    }));
    assert.deepEqual(got.keys, ['anL', 'anR', 'anSpec', 'analyzeBPM', 'analyzeTrack', 'computePeaks', 'ctx', 'cueBus', 'decode', 'echo', 'hpDest', 'hpVol',
      'klReady', 'levelOf', 'limiter', 'makeReversed', 'master', 'masterVol', 'mono', 'musicBus', 'noise', 'peak', 'playable', 'recBus', 'recDest', 'rev',
      'setCueMix', 'setMono', 'setReverbSize', 'setSplit', 'setSub', 'softCurve']);
    assert.equal(got.live, true);
    assert.equal(got.kl, true, 'the key-lock module is served next to the page');
    assert.deepEqual(got.an, [1024, 1024, 2048, 0.8]);
    assert.deepEqual(got.dests, [true, true]);
    assert.equal(got.recTracks, 1);
    assert.deepEqual(got.sends, [true, true, true, true, undefined]);
    assert.deepEqual(got.mono, [false, true, false]);
    assert.deepEqual(got.buses, [1, 2, 'explicit', 1, 1, 1]);
    // a suspended context resumes at the next key press or pointer press
    for (const press of [() => c.page.keyboard.press('Shift'), () => c.page.mouse.click(5, 5)]) {
      await c.page.evaluate(() => Engine.ctx.suspend());
      assert.equal(await c.page.evaluate(() => Engine.ctx.state), 'suspended');
      await press();
      await c.page.waitForFunction(() => Engine.ctx.state === 'running', null, { timeout: 30000 });
    }
    assert.deepEqual(c.errors, []);
  } finally {
    await c.close();
  }
});

// klReady never rejects: no worklet facility, or a module that fails, gives false and a warning.
test('klReady falls back to false without a worklet facility or with a failing module', async () => {
  const cases = [
    { name: 'no facility', init: () => Object.defineProperty(BaseAudioContext.prototype, 'audioWorklet', { get: () => undefined }) },
    { name: 'module fails', warn: true, init: () => { AudioWorklet.prototype.addModule = () => Promise.reject(new DOMException('refusé', 'AbortError')); } },
  ];
  for (const cs of cases) {
    const { context, userDataDir } = await launchBrowser();
    try {
      if (cs.init) await context.addInitScript(cs.init);
      await context.route(`**/${TEST_PAGE}`, (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html><script src="js/engine.js"></script>' }));
      const page = context.pages()[0] ?? await context.newPage();
      const errors = watchErrors(page);
      const warnings = [];
      page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
      await page.goto(server.url + TEST_PAGE);
      const got = await page.evaluate(async () => [await Engine.klReady, Engine.levelOf(1), Engine.noise.length > 0]);
      assert.deepEqual(got, [false, 1, true], cs.name);
      if (cs.warn) assert.ok(warnings.some((w) => w.includes('key lock')), `${cs.name}: ${warnings}`);
      assert.deepEqual(errors, [], cs.name);
    } finally {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    }
  }
});

// The largest and smallest draws the platform can make still give noise inside [-1, 1).
test('the shared noise stays inside [-1, 1) for extreme random draws', async () => {
  const { context, userDataDir } = await launchBrowser();
  try {
    await context.addInitScript(() => {
      let k = 0;
      Math.random = () => [1 - 2 ** -53, 0, 0.5, 1 - 2 ** -30][k++ % 4];
    });
    await context.route(`**/${TEST_PAGE}`, (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html><script src="js/engine.js"></script>' }));
    const page = context.pages()[0] ?? await context.newPage();
    const errors = watchErrors(page);
    await page.goto(server.url + TEST_PAGE);
    const got = await page.evaluate(() => Array.from(Engine.noise.getChannelData(0).slice(0, 4)));
    assert.ok(got.every((v) => v >= -1 && v < 1), JSON.stringify(got));
    assert.deepEqual(got.slice(1, 3), [-1, 0]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    rmSync(userDataDir, { recursive: true, force: true });
  }
});
