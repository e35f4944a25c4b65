// Decoding real files made by lame, flac and ffmpeg with the page's decoder, then analysing them as
// the library does; a corrupt file rejects.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { basename, join } from 'node:path';
import { openAudioPage, musicFile, corruptFile, FORMATS, AWKWARD } from './audio-fixtures.mjs';
import { ffmpegFixture } from './fixtures.mjs';

const SECONDS = 12;
let ap, files;
before(async () => {
  files = Object.fromEntries(Object.keys(FORMATS).map((f) => [f, basename(musicFile(f, { seconds: SECONDS }))]));
  files.corrupt = basename(corruptFile());
  ap = await openAudioPage();
});
after(async () => {
  if (ap) assert.deepEqual(ap.errors, []);
  await ap?.close();
});

const decodeIn = (page, name) => page.evaluate(async (name) => {
  const blob = await (await fetch(`/__fx/${name}`)).blob();
  const file = new File([blob], name);
  try {
    const b = await Engine.decode(file);
    const d = b.getChannelData(0);
    let e = 0;
    for (let i = 0; i < d.length; i++) e += d[i] * d[i];
    const t = Engine.analyzeBPM(b), k = Keys.analyze(b);
    return { ok: true, sr: b.sampleRate, ctxSr: Engine.ctx.sampleRate, ch: b.numberOfChannels, dur: b.duration, rms: Math.sqrt(e / d.length), bpm: t && t.bpm, key: k && k.cam };
  } catch (err) {
    return { ok: false, error: String(err && err.name) };
  }
}, name);

test('MP3 (44.1 and 48 kHz), FLAC, WAV, OGG and M4A decode at the context rate and analyse', async () => {
  for (const format of Object.keys(FORMATS)) {
    const r = await decodeIn(ap.page, files[format]);
    assert.ok(r.ok, `${format}: ${r.error}`);
    assert.equal(r.sr, r.ctxSr, `${format} is resampled to the context rate`);
    assert.equal(r.ch, 2, format);
    assert.ok(Math.abs(r.dur - SECONDS) < 0.12, `${format} duration ${r.dur}`);
    assert.ok(r.rms > 0.05, `${format} rms ${r.rms}`);
    assert.ok(Math.abs(r.bpm - 124) <= 0.25, `${format} tempo ${r.bpm}`);
    assert.equal(r.key, '8A', `${format} key`);
  }
});


test('mono, 22 and 96 kHz, 24-bit and float, cover art, surround, very short, silent and long files decode and analyse', async () => {
  for (const f of AWKWARD) {
    const name = basename(ffmpegFixture(`an-awkward-${f.name}`, f.args));
    const r = await ap.page.evaluate(async (name) => {
      const blob = await (await fetch(`/__fx/${name}`)).blob();
      const b = await Engine.decode(new File([blob], name));
      const p = Engine.computePeaks(b), t = Engine.analyzeBPM(b), k = Keys.analyze(b);
      let mx = 0, ordered = true;
      for (let i = 0; i < p.full.length; i++) {
        if (p.full[i] > mx) mx = p.full[i];
        if (!(p.low[i] <= p.mid[i] && p.mid[i] <= p.full[i])) ordered = false;
      }
      const rev = Engine.makeReversed(b);
      return {
        ch: b.numberOfChannels, dur: b.duration, sr: b.sampleRate, ctxSr: Engine.ctx.sampleRate, len: b.length,
        bins: p.full.length, mx, ordered, t, key: k && k.cam, revLen: rev.length,
      };
    }, name);
    const label = `${f.name}: ${JSON.stringify(r)}`;
    assert.equal(r.ch, f.ch, label);
    assert.equal(r.sr, r.ctxSr, label);
    assert.ok(Math.abs(r.dur - f.dur) < 0.12, label);
    assert.equal(r.bins, Math.ceil(r.len / (r.sr / 400)), label);
    assert.equal(r.mx, f.silent ? 0 : 1, label);
    assert.ok(r.ordered, label);
    assert.equal(r.revLen, r.len, label);
    if (f.bpm === null) assert.equal(r.t, null, label);
    else {
      assert.ok(Math.abs(r.t.bpm - f.bpm) <= 0.25, label);
      assert.ok(r.t.offset >= 0 && r.t.offset < 60 / r.t.bpm, label);
    }
    assert.equal(r.key, f.key, label);
  }
});

test('a corrupt file rejects decode', async () => {
  const r = await decodeIn(ap.page, files.corrupt);
  assert.equal(r.ok, false);
  assert.equal(r.error, 'EncodingError');
});

// MP3, WAV and AIFF are decoded in a worker (reporting their progress), the rest by the browser;
// either way the samples are the browser decoder's: same length, same alignment, and only the
// resampler's rounding apart where the file's rate is not the context's. The browser has no AIFF
// decoder: an AIFF file is compared with the WAV it was made from.
test('the worker decode matches the browser decoder, sample for sample in time', async () => {
  const aiff = basename(ffmpegFixture('an-aiff-16.aiff', ['-i', musicFile('wav', { seconds: SECONDS }), '-c:a', 'pcm_s16be']));
  const pick = ['mono-48k.mp3', 'mono-22k.mp3', 'tiny.mp3', 'cover-art.mp3', 'hires-24bit-96k.wav', 'float.wav'];
  const cases = [
    // file, what the browser decodes for comparison, worst error allowed (dB under the signal)
    [files['mp3-44k'], files['mp3-44k'], -90],
    [files['mp3-48k'], files['mp3-48k'], -40],
    [files.wav, files.wav, -30],
    [files.flac, files.flac, -90],
    [aiff, files.wav, -30],
    ...AWKWARD.filter((f) => pick.includes(f.name)).map((f) => basename(ffmpegFixture(`an-awkward-${f.name}`, f.args)))
      .map((n) => [n, n, /48k|22k|96k/.test(n) ? -30 : -90]),
  ];
  for (const [name, ref, worst] of cases) {
    const r = await ap.page.evaluate(async ([name, ref]) => {
      const blob = await (await fetch(`/__fx/${name}`)).blob();
      let steps = 0;
      const a = await Engine.decode(new File([blob], name), () => steps++);
      const b = await Engine.ctx.decodeAudioData(await (await fetch(`/__fx/${ref}`)).arrayBuffer());
      // alignment: the lag (within ±64 samples) that best matches the two, and the error left
      const x = a.getChannelData(0), y = b.getChannelData(0), n = Math.min(x.length, y.length);
      let best = 0, bestE = Infinity, energy = 0;
      for (let i = 0; i < n; i++) energy += y[i] * y[i];
      for (let lag = -64; lag <= 64; lag++) {
        let e = 0;
        for (let i = Math.max(0, -lag); i < n && i + lag < n; i++) { const d = x[i + lag] - y[i]; e += d * d; }
        if (e < bestE) { bestE = e; best = lag; }
      }
      return { steps, ch: [a.numberOfChannels, b.numberOfChannels], len: [a.length, b.length], sr: a.sampleRate, lag: best, err: energy && bestE ? 10 * Math.log10(bestE / energy) : -200 };
    }, [name, ref]);
    const label = `${name}: ${JSON.stringify(r)}`;
    assert.equal(r.steps > 0, /\.(mp3|wav|aiff)$/.test(name), label);
    assert.equal(r.ch[0], r.ch[1], label);
    assert.ok(Math.abs(r.len[0] - r.len[1]) <= 2, label);
    assert.equal(r.lag, 0, label);
    assert.ok(r.err < worst, label);
  }
});
