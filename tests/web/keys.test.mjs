// Musical keys: the pure Camelot operations as tables (the module run in a bare script context),
// and key detection in the page on synthesised chord progressions in known keys.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { WEB } from './harness.mjs';
import { openAudioPage } from './audio-fixtures.mjs';

const sandbox = {};
vm.runInNewContext(`${readFileSync(join(WEB, 'js', 'keys.js'), 'utf8')}\nthis.Keys = Keys;`, sandbox);
const { Keys } = sandbox;

test('Camelot numbers and names of all 24 keys', () => {
  const table = [
    ['C', '8B', 'Cm', '5A'], ['C#', '3B', 'C#m', '12A'], ['D', '10B', 'Dm', '7A'], ['Eb', '5B', 'Ebm', '2A'],
    ['E', '12B', 'Em', '9A'], ['F', '7B', 'Fm', '4A'], ['F#', '2B', 'F#m', '11A'], ['G', '9B', 'Gm', '6A'],
    ['Ab', '4B', 'Abm', '1A'], ['A', '11B', 'Am', '8A'], ['Bb', '6B', 'Bbm', '3A'], ['B', '1B', 'Bm', '10A'],
  ];
  table.forEach(([maj, camMaj, min, camMin], tonic) => {
    assert.deepEqual({ ...Keys.info(tonic, false) }, { tonic, minor: false, cam: camMaj, name: maj });
    assert.deepEqual({ ...Keys.info(tonic, true) }, { tonic, minor: true, cam: camMin, name: min });
  });
  const all = new Set(table.flatMap((r) => [r[1], r[3]]));
  assert.equal(all.size, 24);
});

test('parse, shift and compat tables', () => {
  const parse = [
    ['10B', { n: 10, l: 'B' }], ['8A', { n: 8, l: 'A' }], ['1A', { n: 1, l: 'A' }], ['00A', { n: 0, l: 'A' }], ['13B', { n: 13, l: 'B' }],
    ['8b', null], ['123A', null], ['', null], [' 8A', null], ['8A ', null], ['A8', null], ['8', null], [undefined, null], [8, null], [null, null],
  ];
  for (const [text, want] of parse) assert.deepEqual(Keys.parse(text) && { ...Keys.parse(text) }, want, `parse ${JSON.stringify(text)}`);

  const st = (rate) => 12 * Math.log2(rate);
  const shift = [
    ['8B', 1, '3B'], ['8B', -1, '1B'], ['8B', 12, '8B'], ['8B', 0.4, '8B'], ['8B', 0.5, '3B'], ['8B', -0.5, '8B'], ['12A', 1, '7A'],
    ['8A', st(1.08), '3A'], ['8A', st(0.94), '1A'], ['8A', st(1.0293), '8A'], ['8A', st(0.9716), '8A'], ['8A', st(1.0294), '3A'],
    ['1A', -1, '6A'], ['5B', 7, '6B'], ['8A', -12, '8A'], ['8A', 24.4, '8A'],
    // a rate that is not a number (a deck with no tempo) leaves the key as it is
    ['8A', NaN, '8A'], ['8A', Infinity, '8A'], ['8A', -Infinity, '8A'], ['8A', undefined, '8A'],
    ['', 1, ''], ['x', 1, 'x'], [undefined, 1, undefined],
  ];
  for (const [key, s, want] of shift) assert.equal(Keys.shift(key, s), want, `shift ${key} by ${s}`);

  const compat = [
    ['8A', '8A', 2], ['8A', '8B', 1], ['8A', '7A', 1], ['8A', '9A', 1], ['8A', '9B', 0], ['12B', '1B', 1], ['1A', '12A', 1],
    ['8A', '10A', 0], ['3B', '8B', 0], ['8A', '', -1], ['', '8A', -1], ['8a', '8A', -1], [undefined, '8A', -1],
  ];
  for (const [a, b, want] of compat) assert.equal(Keys.compat(a, b), want, `compat ${a} ${b}`);
});

test('chroma to key: a triad and a scale pick the expected key, ties keep the first candidate', () => {
  const pcs = (list) => { const c = new Array(12).fill(0); for (const p of list) c[p] = 1; return c; };
  const rows = [
    [pcs([9, 0, 4]), '8A'],                // A C E
    [pcs([0, 2, 4, 5, 7, 9, 11]), '8B'],   // C major scale, ahead of A minor
    [pcs([]), '8B'],                        // silence: every correlation 0, tonic 0 major
    [pcs([7, 11, 2]), '9B'],                // G B D
  ];
  for (const [chroma, want] of rows) assert.equal(Keys.keyOfChroma(chroma).cam, want, `chroma ${chroma}`);
  assert.equal(Keys.corr([1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], Keys.MAJ), 0);
  assert.ok(Math.abs(Keys.corr(Keys.MAJ, Keys.MAJ) - 1) < 1e-12);
});

let ap;
before(async () => { ap = await openAudioPage(); });
after(async () => {
  if (ap) assert.deepEqual(ap.errors, []);
  await ap?.close();
});

test('detection on chord progressions in all 24 keys, lengths, mono and silence', async () => {
  const got = await ap.page.evaluate(() => {
    const rows = [];
    for (let tonic = 0; tonic < 12; tonic++) for (const minor of [false, true]) {
      const sr = (tonic + (minor ? 1 : 0)) % 3 === 0 ? 48000 : 44100;
      const k = Keys.analyze(toBuffer(Synth.chords({ tonic, minor, seconds: 12, sr })));
      rows.push({ want: Keys.info(tonic, minor).cam, got: k && k.cam, name: k && k.name, sr });
    }
    const t = Synth.chords({ tonic: 2, minor: true, seconds: 12, sr: 96000 });
    const hi = Keys.analyze(toBuffer(t));
    t.chans[1] = t.chans[0];
    const mono = [Keys.analyze(toBuffer(t, 1)), Keys.analyze(toBuffer(t, 2))].map((k) => ({ ...k }));
    const lengths = [9, 10].map((s) => Keys.analyze(toBuffer(Synth.chords({ tonic: 9, minor: true, seconds: s }))));
    const silent = Keys.analyze(new AudioBuffer({ numberOfChannels: 2, length: 44100 * 12, sampleRate: 44100 }));
    return { rows, hi: hi && hi.cam, mono, lengths: lengths.map((k) => k && k.cam), silent: silent && { ...silent } };
  });
  const wrong = got.rows.filter((r) => r.want !== r.got);
  assert.deepEqual(wrong, []);
  assert.ok(got.rows.some((r) => r.sr === 48000));
  assert.equal(got.hi, '7A', 'D minor at 96 kHz');
  assert.deepEqual(got.mono[0], got.mono[1]);
  assert.deepEqual(got.lengths, [null, '8A']);
  assert.deepEqual(got.silent, { tonic: 0, minor: false, cam: '8B', name: 'C' });
});
