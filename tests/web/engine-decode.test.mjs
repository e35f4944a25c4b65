// Decoding real files made by lame, flac and ffmpeg with the page's decoder, then analysing them as
// the library does; a corrupt file rejects.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { basename } from 'node:path';
import { openAudioPage, musicFile, corruptFile, FORMATS } from './audio-fixtures.mjs';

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

test('a corrupt file rejects decode', async () => {
  const r = await decodeIn(ap.page, files.corrupt);
  assert.equal(r.ok, false);
  assert.equal(r.error, 'EncodingError');
});
