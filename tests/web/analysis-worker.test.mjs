// Track analysis off the page thread: the worker gives exactly the results of Engine.computePeaks,
// Engine.analyzeBPM and Keys.analyze run on the page, on real files and synthesised buffers, and a
// long track analysed this way never holds the page for long.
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
  const got = await ap.page.evaluate(async () => {
    const t = Synth.music({ bpm: 124, seconds: 240, sr: 48000 });
    const b = toBuffer(t);
    // long tasks of the page (50 ms and more), as the browser itself reports them
    const longest = () => new Promise((resolve) => {
      let worst = 0;
      const obs = new PerformanceObserver((l) => { for (const e of l.getEntries()) worst = Math.max(worst, e.duration); });
      obs.observe({ type: 'longtask' });
      resolve(() => new Promise((done) => setTimeout(() => {
        for (const e of obs.takeRecords()) worst = Math.max(worst, e.duration);
        obs.disconnect();
        done(worst);
      }, 100)));
    });
    await Engine.analyzeTrack(b, { peaks: 400, tempo: true, key: true }); // worker started and warm
    let stop = await longest();
    const t0 = performance.now();
    Engine.computePeaks(b, 400); Engine.analyzeBPM(b); Keys.analyze(b);
    const here = performance.now() - t0;
    const hereTask = await stop();
    stop = await longest();
    const there = await Engine.analyzeTrack(b, { peaks: 400, tempo: true, key: true });
    const thereTask = await stop();
    return { here, hereTask, thereTask, bpm: there.tempo && there.tempo.bpm };
  });
  assert.ok(Math.abs(got.bpm - 124) <= 0.2, `tempo ${got.bpm}`);
  // On the page the analysis is one long task of its whole length; through the worker only slices
  // of copying remain, about a millisecond each.
  assert.ok(got.here > 80 && got.hereTask >= 0.9 * got.here, `analysis on the page: ${got.here.toFixed(0)} ms, long task ${got.hereTask} ms`);
  assert.ok(got.thereTask < 50, `long task of ${got.thereTask} ms during the background analysis`);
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
