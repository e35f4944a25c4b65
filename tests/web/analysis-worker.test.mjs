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
    // the longest wait of a chain of page tasks is the longest time the page was held
    const probe = () => {
      let last = performance.now(), longest = 0, on = true;
      const ch = new MessageChannel();
      ch.port1.onmessage = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (on) ch.port2.postMessage(0);
      };
      ch.port2.postMessage(0);
      return () => { on = false; return longest; };
    };
    await Engine.analyzeTrack(b, { peaks: 400, tempo: true, key: true }); // worker started and warm
    let stop = probe();
    const t0 = performance.now();
    Engine.computePeaks(b, 400); Engine.analyzeBPM(b); Keys.analyze(b);
    const here = performance.now() - t0;
    await new Promise((r) => setTimeout(r, 50));
    stop();
    stop = probe();
    const there = await Engine.analyzeTrack(b, { peaks: 400, tempo: true, key: true });
    const held = stop();
    return { here, held, bpm: there.tempo && there.tempo.bpm };
  });
  assert.ok(Math.abs(got.bpm - 124) <= 0.2, `tempo ${got.bpm}`);
  // On the page the analysis holds it for its whole length; through the worker only slices of
  // copying remain (about a millisecond each; generous for a loaded machine).
  assert.ok(got.here > 80, `analysis on the page took ${got.here} ms`);
  assert.ok(got.held < Math.min(40, got.here / 3), `page held ${got.held.toFixed(1)} ms by the background analysis (page analysis ${got.here.toFixed(0)} ms)`);
});
