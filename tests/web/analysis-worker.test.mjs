// Track analysis off the page thread: the worker gives exactly the results of Engine.computePeaks,
// Engine.analyzeBPM and Keys.analyze run on the page, on real files and synthesised buffers, and a
// long track analysed this way leaves the page's thread free while it runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { basename } from 'node:path';
import { openAudioPage, musicFile, FORMATS, AWKWARD } from './audio-fixtures.mjs';
import { ffmpegFixture } from './fixtures.mjs';

let ap, files;
before(async () => {
  files = [
    ...Object.keys(FORMATS).map((f) => basename(musicFile(f, { seconds: 12 }))),
    ...AWKWARD.map((f) => basename(ffmpegFixture(`an-awkward-${f.name}`, f.args))),
  ];
  ap = await openAudioPage();
});
after(async () => {
  if (ap) assert.deepEqual(ap.errors, []);
  await ap?.close();
});

// Runs both ways in the page and compares there (the peaks are long arrays).
const compareIn = (page, source) => page.evaluate(async (source) => {
  let b;
  if (source.file) {
    const blob = await (await fetch(`/__fx/${source.file}`)).blob();
    b = await Engine.decode(new File([blob], source.file));
  } else {
    const t = Synth[source.kind]({ ...source.opts });
    b = toBuffer(t, source.channels || 2);
  }
  const here = { peaks: Engine.computePeaks(b, 400), tempo: Engine.analyzeBPM(b), key: Keys.analyze(b) };
  const there = await Engine.analyzeTrack(b, { peaks: 400, tempo: true, key: true });
  const same = (x, y) => x.length === y.length && x.every((v, i) => Object.is(v, y[i]));
  const peaks = there.peaks && ['full', 'mid', 'low'].every((k) => there.peaks[k] instanceof Float32Array && same(here.peaks[k], there.peaks[k]))
    && there.peaks.R === here.peaks.R;
  // only what was asked for comes back
  const tempoOnly = await Engine.analyzeTrack(b, { tempo: true });
  return {
    peaks, bins: here.peaks.full.length,
    tempo: [here.tempo, there.tempo], key: [here.key && { ...here.key }, there.key && { ...there.key }],
    tempoOnly: [Object.keys(tempoOnly).sort(), tempoOnly.tempo],
  };
}, source);

test('worker results equal the page functions on every test file and on synthesised buffers', async () => {
  const sources = [
    ...files.map((file) => ({ file })),
    { kind: 'music', opts: { bpm: 128, seconds: 30, sr: 48000, tonic: 2, minor: false } },
    { kind: 'groove', opts: { bpm: 174, seconds: 20, kick: 'alt', hats: 8, bass: true, first: 0.2 } },
    { kind: 'drums', opts: { bpm: 97, seconds: 12, first: 0.3 }, channels: 1 },
    { kind: 'click', opts: { bpm: 120, seconds: 4 } },
  ];
  for (const s of sources) {
    const r = await compareIn(ap.page, s);
    const label = s.file || `${s.kind} ${JSON.stringify(s.opts)}`;
    assert.equal(r.peaks, true, `${label}: peaks (${r.bins} bins)`);
    assert.deepEqual(r.tempo[1], r.tempo[0], `${label}: tempo`);
    assert.deepEqual(r.key[1], r.key[0], `${label}: key`);
    assert.deepEqual(r.tempoOnly, [['tempo'], r.tempo[0]], `${label}: tempo alone`);
  }
});

test('a long track analysed in the background leaves the page thread free', async () => {
  // What is asserted is where the work runs, not how long it takes (bench/frame.mjs times it):
  // the page's own analysers are never called, the samples go over in slices (no page task copies
  // a whole track), and the page keeps running tasks while the worker computes.
  const got = await ap.page.evaluate(async () => {
    const t = Synth.music({ bpm: 124, seconds: 240, sr: 48000 });
    const b = toBuffer(t);
    await Engine.analyzeTrack(b, { peaks: 400, tempo: true, key: true }); // worker started and warm
    const own = Keys.analyze;
    let onPage = 0;
    Keys.analyze = function counted(...a) { onPage++; return own.apply(this, a); };
    const post = Worker.prototype.postMessage;
    const slices = []; // samples per slice
    let ticks = 0, runAt = -1, ticking = true;
    const tick = () => { ticks++; if (ticking) setTimeout(tick, 0); };
    Worker.prototype.postMessage = function watched(m, ...rest) {
      if (m && m.type === 'slice') slices.push(m.data.length);
      if (m && m.type === 'run') runAt = ticks;
      return post.call(this, m, ...rest);
    };
    setTimeout(tick, 0);
    let there;
    try {
      there = await Engine.analyzeTrack(b, { peaks: 400, tempo: true, key: true });
    } finally {
      ticking = false;
      Worker.prototype.postMessage = post;
      Keys.analyze = own;
    }
    return {
      bpm: there.tempo && there.tempo.bpm, key: !!there.key, onPage, length: b.length,
      slices: slices.length, biggest: Math.max(...slices),
      // page tasks that ran while the worker computed
      whileRunning: runAt < 0 ? -1 : ticks - runAt,
    };
  });
  assert.ok(Math.abs(got.bpm - 124) <= 0.2, `tempo ${got.bpm}`);
  assert.equal(got.key, true);
  assert.equal(got.onPage, 0, 'the key analysis ran on the page');
  assert.ok(got.slices >= 8 && got.biggest * 4 <= got.length, `${got.slices} slices of at most ${got.biggest} samples`);
  assert.ok(got.whileRunning >= 1, 'the page ran no task while the worker analysed');
});

test('an analysis that throws in the worker comes back as null with its error; the others are unharmed', async () => {
  const r = await ap.page.evaluate(async () => {
    const b = toBuffer(Synth.click({ bpm: 120, seconds: 4 }));
    // A negative bin rate cannot size the peak arrays.
    const out = await Engine.analyzeTrack(b, { peaks: -1, tempo: true });
    return { keys: Object.keys(out).sort(), peaks: out.peaks, failed: out.failed, tempo: [out.tempo, Engine.analyzeBPM(b)] };
  });
  assert.deepEqual(r.keys, ['failed', 'peaks', 'tempo']);
  assert.equal(r.peaks, null);
  assert.deepEqual(Object.keys(r.failed), ['peaks']);
  assert.match(r.failed.peaks, /length/i);
  assert.deepEqual(r.tempo[0], r.tempo[1]);
});
