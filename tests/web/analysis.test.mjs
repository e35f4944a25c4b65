// Track analysis on buffers synthesised in the page: tempo and first beat (click and drum tracks,
// a sweep of tempos), waveform peaks and the reversed copy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openAudioPage } from './audio-fixtures.mjs';

let ap;
before(async () => { ap = await openAudioPage(); });
after(async () => {
  if (ap) assert.deepEqual(ap.errors, []);
  await ap?.close();
});

// Each result must be the tempo, its half or its double (never 2/3 or 4/3 of it).
const octaveOf = (bpm, got, tol) => [bpm, bpm / 2, bpm * 2].some((v) => Math.abs(got - v) <= tol);

test('tempo sweep 55 to 180 BPM on click and drum tracks, at 44.1 and 48 kHz', async () => {
  const plans = [
    { kind: 'click', sr: 44100, step: 0.5 },
    { kind: 'drums', sr: 44100, step: 1.5 },
    { kind: 'click', sr: 48000, step: 1.25 },
    { kind: 'drums', sr: 48000, step: 2.5 },
  ];
  const misses = [];
  let count = 0;
  for (const p of plans) {
    // in slices, so that the page never holds many seconds of audio at once
    for (let lo = 55; lo <= 180; lo += 30) {
      const rows = await ap.page.evaluate(({ kind, sr, step, lo }) => {
        const seconds = 12, out = [];
        const buf = new AudioBuffer({ numberOfChannels: 2, length: seconds * sr, sampleRate: sr });
        for (let bpm = lo; bpm < lo + 30 && bpm <= 180; bpm += step) {
          const t = Synth[kind]({ bpm, seconds, sr, first: 0.21 });
          buf.copyToChannel(t.chans[0], 0);
          buf.copyToChannel(t.chans[1], 1);
          const r = Engine.analyzeBPM(buf);
          out.push({ bpm, got: r && r.bpm, offset: r && r.offset });
        }
        return out;
      }, { ...p, lo });
      for (const r of rows) {
        count++;
        const ok = r.got !== null && r.got >= 63.5 && r.got <= 136.5 && octaveOf(r.bpm, r.got, 0.25)
          && r.offset >= 0 && r.offset < 60 / r.got;
        if (!ok) misses.push(`${p.kind}@${p.sr} ${r.bpm} -> ${r.got}`);
      }
    }
  }
  assert.ok(count > 450, `sweep size ${count}`);
  assert.deepEqual(misses, []);
});

// Grooves of every common shape from 55 to 200 BPM: the tempo must come out folded into the range
// (a power of two times the true one), never 2/3 or 3/2 of it, and the grid must land on a beat.
test('tempo sweep 55 to 200 BPM over varied grooves, at 44.1 and 48 kHz', async () => {
  const patterns = {
    kick: { kick: 'all' },
    'kick/snare': { kick: 'alt' },
    'eighth hats': { kick: 'alt', hats: 8 },
    'sixteenth hats': { kick: 'alt', hats: 16 },
    'bass line': { kick: 'alt', hats: 8, bass: true },
    swing: { kick: 'alt', hats: 8, swing: 2 / 3 },
    'accent every 3': { kick: 'none', accent: 3 },
    'accent every 4': { kick: 'none', accent: 4 },
    'intro without drums': { kick: 'all', hats: 16, intro: 4 },
  };
  const misses = [];
  let count = 0;
  for (const sr of [44100, 48000]) {
    for (const [name, pattern] of Object.entries(patterns)) {
      const rows = await ap.page.evaluate(({ sr, pattern, step }) => {
        const seconds = 12, out = [];
        const buf = new AudioBuffer({ numberOfChannels: 2, length: seconds * sr, sampleRate: sr });
        for (let bpm = 55; bpm <= 200; bpm += step) {
          const first = 0.05 + (bpm * 7.31 % 1) * 0.4;
          const t = Synth.groove({ ...pattern, bpm, seconds, sr, first });
          buf.copyToChannel(t.chans[0], 0);
          buf.copyToChannel(t.chans[1], 1);
          out.push({ bpm, first, r: Engine.analyzeBPM(buf) });
        }
        return out;
      }, { sr, pattern, step: sr === 44100 ? 3.3 : 4.1 });
      for (const { bpm, first, r } of rows) {
        count++;
        const label = `${name}@${sr} ${bpm.toFixed(1)}`;
        if (!r || !(r.bpm >= 63.5 && r.bpm <= 136.5) || !octaveOf(bpm, r.bpm, 0.3) && !octaveOf(bpm / 2, r.bpm, 0.3) && !octaveOf(bpm * 2, r.bpm, 0.3)) {
          misses.push(`${label} -> ${r && r.bpm}`);
          continue;
        }
        // the grid lines fall on beats: within 8 ms of one (a grid at half the tempo may take either)
        const m = Math.min(60 / r.bpm, 60 / bpm);
        let e = ((first - r.offset) % m + m) % m;
        if (e > m / 2) e -= m;
        if (!(r.offset >= 0 && r.offset < 60 / r.bpm) || Math.abs(e) > 0.008) misses.push(`${label}: grid ${(e * 1000).toFixed(1)} ms early`);
      }
    }
  }
  assert.ok(count > 600, `sweep size ${count}`);
  assert.deepEqual(misses, []);
});

// Swing and shuffle whose off-beat eighth is the loudest thing after a quiet moment: the bass on
// the swung eighth (long-short, as in boogie), or chords comped on it louder than the drums (swing
// ratios of 2/3 and a lighter 0.62). Neither may pull the grid onto the triplet's last third.
test('shuffle and swing with the bass or comped chords on the swung eighths: the grid on the beat, with its confidences', async () => {
  const grooves = [
    { name: 'bass on the swung eighths', bpms: [120, 144, 148, 152], groove: { swing: 2 / 3, bass: true } },
    { name: 'comped chords, walking bass', bpms: [120, 132, 148], groove: { swing: 2 / 3, comp: 0.3, bass: true, walk: true } },
    { name: 'comped chords, light swing', bpms: [120, 132, 148], groove: { swing: 0.62, comp: 0.3, bass: true } },
  ];
  const rows = await ap.page.evaluate((grooves) => {
    const out = [];
    for (const { name, bpms, groove } of grooves) {
      for (const sr of [44100, 48000]) {
        for (const bpm of bpms) {
          const first = 0.13;
          const t = Synth.groove({ bpm, seconds: 20, sr, first, kick: 'alt', hats: 8, ...groove });
          const buf = new AudioBuffer({ numberOfChannels: 2, length: t.chans[0].length, sampleRate: sr });
          buf.copyToChannel(t.chans[0], 0);
          buf.copyToChannel(t.chans[1], 1);
          out.push({ name, sr, bpm, first, r: Engine.analyzeBPM(buf) });
        }
      }
    }
    return out;
  }, grooves);
  const misses = [];
  for (const { name, sr, bpm, first, r } of rows) {
    const label = `${name} ${bpm}@${sr}`;
    if (!r || !octaveOf(bpm, r.bpm, 0.3)) { misses.push(`${label} -> ${r && r.bpm}`); continue; }
    const m = Math.min(60 / r.bpm, 60 / bpm);
    let e = ((first - r.offset) % m + m) % m;
    if (e > m / 2) e -= m;
    if (Math.abs(e) > 0.008) misses.push(`${label}: grid ${(e * 1000).toFixed(1)} ms from the beat`);
    for (const k of ['bpmConf', 'gridConf']) if (!(r[k] >= 0 && r[k] <= 1)) misses.push(`${label}: ${k} ${r[k]}`);
  }
  assert.deepEqual(misses, []);
});

test('tempo examples, lengths, silence, mono and hostile signals', async () => {
  const got = await ap.page.evaluate(() => {
    const bpm = (t) => { const r = Engine.analyzeBPM(toBuffer(t)); return r && r.bpm; };
    const examples = [60, 100, 140, 174].map((b) => [b, bpm(Synth.click({ bpm: b, seconds: 16 })), bpm(Synth.drums({ bpm: b, seconds: 16, sr: 48000 }))]);
    const lengths = [4, 5].map((s) => bpm(Synth.click({ bpm: 120, seconds: s })));
    const silent = [44100, 48000].map((sr) => Engine.analyzeBPM(new AudioBuffer({ numberOfChannels: 2, length: 10 * sr, sampleRate: sr })));
    // one channel analyses like that channel on both sides
    const t = Synth.drums({ bpm: 97, seconds: 12, first: 0.3 });
    t.chans[1] = t.chans[0];
    const mono = [Engine.analyzeBPM(toBuffer(t, 1)), Engine.analyzeBPM(toBuffer(t, 2))];
    // signals whose autocorrelation has no clean peak: the analysis ends, with null or a folded tempo
    const r = Synth.rng(112), sr = 44100, n = 6 * sr;
    const hostile = [
      (d) => { for (let j = 0; j < 12; j++) { const i = Math.floor(r() * (n - 600)); for (let q = 0; q < 500; q++) d[i + q] = (r() * 2 - 1) * 0.8; } },
      (d) => { for (let i = 0; i < n; i++) d[i] = r() < 0.0005 ? 1 : 0; },
      (d) => { for (let i = 0; i < n; i++) d[i] = (i % (512 * 55)) < 40 ? 0.5 : 0; },
      (d) => { d[n >> 1] = 1; },
      (d) => { d.fill(0.5, n >> 1); },
      (d) => { for (let i = 0; i < n; i++) d[i] = r() * 2 - 1; },
      (d) => { for (let i = 0; i < n; i++) d[i] = Math.sin(2 * Math.PI * i / (512 * 61.3)) > 0.9 ? r() : 0; },
    ].map((fill) => {
      const b = new AudioBuffer({ numberOfChannels: 1, length: n, sampleRate: sr });
      fill(b.getChannelData(0));
      return { res: Engine.analyzeBPM(b) };
    });
    return { examples, lengths, silent, mono, hostile };
  });
  for (const [b, click, drums] of got.examples) {
    const want = { 60: 120, 100: 100, 140: 70, 174: 87 }[b];
    assert.ok(Math.abs(click - want) <= 0.2, `click ${b} -> ${click}, want ${want}`);
    assert.ok(Math.abs(drums - want) <= 0.2, `drums ${b} -> ${drums}, want ${want}`);
  }
  assert.equal(got.lengths[0], null, '4 s is too short');
  assert.ok(Math.abs(got.lengths[1] - 120) <= 0.3, `5 s analysed: ${got.lengths[1]}`);
  assert.deepEqual(got.silent, [null, null]);
  assert.deepEqual(got.mono[0], got.mono[1]);
  assert.ok(Math.abs(got.mono[0].bpm - 97) <= 0.2);
  for (const [i, h] of got.hostile.entries()) {
    const { res } = h;
    assert.ok(res === null || (res.bpm >= 63.5 && res.bpm <= 136.5 && res.offset >= 0 && res.offset < 60 / res.bpm && Number.isFinite(res.offset)),
      `hostile ${i}: ${JSON.stringify(res)}`);
  }
});

test('first beat within one analysis frame, also in the middle window of a long track', async () => {
  const rows = await ap.page.evaluate(() => {
    const out = [];
    for (const [kind, bpm, first, seconds, sr] of [
      ['click', 120, 0.137, 20, 44100], ['click', 90, 0.3, 150, 44100], ['drums', 128, 0.05, 20, 48000],
      ['drums', 174, 0.333, 30, 44100], ['click', 100, 0.41, 20, 48000], ['drums', 90, 0.3, 150, 48000],
      ['click', 67, 0.8, 25, 44100],
      // the tempo rounds up to 129.20, and the phase found lies within the last 3 µs of the unrounded beat
      ['click', 64.57511, 60 / 64.57511 - 0.001, 8, 44100],
    ]) {
      const r = Engine.analyzeBPM(toBuffer(Synth[kind]({ bpm, seconds, sr, first })));
      out.push({ kind, bpm, first, seconds, sr, r });
    }
    return out;
  });
  for (const { kind, bpm, first, seconds, sr, r } of rows) {
    const label = `${kind} ${bpm} BPM, first beat ${first} s, ${seconds} s at ${sr}`;
    assert.ok(r && octaveOf(bpm, r.bpm, 0.2), `${label}: ${JSON.stringify(r)}`);
    const beat = 60 / r.bpm;
    assert.ok(r.offset >= 0 && r.offset < beat, `${label}: offset ${r.offset} outside the beat`);
    // The grid may sit up to one frame (512 samples) early. Past 120 s the phase found in the middle
    // window is carried back to the track start with a tempo on a 0.01 BPM grid, which may add a few
    // milliseconds; an offset measured from the wrong origin would be off by half a beat here.
    // Compared on the shorter of the grid's and the track's beat, as a grid at half or double the
    // tempo lines up with every other beat or adds one between them.
    const m = Math.min(beat, 60 / bpm);
    let early = ((first - r.offset) % m + m) % m;
    if (early > m / 2) early -= m;
    const slack = seconds > 120 ? 0.01 : 0.001;
    assert.ok(early >= -slack && early <= 512 / sr + slack, `${label}: grid ${(early * 1000).toFixed(2)} ms early`);
  }
});

test('computePeaks: layers ordered, loudest bin exactly 1, bin count and spans, silence', async () => {
  const got = await ap.page.evaluate(() => {
    const out = {};
    // stereo noise and tones: the literal double-precision normalisation misses exactly 1 on these
    out.layers = [1, 2, 3, 4, 5, 6].map((seed) => {
      const r = Synth.rng(seed), sr = seed % 2 ? 44100 : 48000, n = sr * 3 + seed * 17;
      const b = new AudioBuffer({ numberOfChannels: 2, length: n, sampleRate: sr });
      const L = b.getChannelData(0), R = b.getChannelData(1);
      for (let i = 0; i < n; i++) {
        const bass = 0.7 * Math.sin(2 * Math.PI * 60 * i / sr);
        L[i] = bass + 0.3 * (r() * 2 - 1) * r();
        R[i] = bass * (0.5 + seed / 10) + 0.2 * Math.sin(2 * Math.PI * 5000 * i / sr);
      }
      const p = Engine.computePeaks(b);
      let bad = 0, mx = 0, inRange = true;
      for (let k = 0; k < p.full.length; k++) {
        if (!(p.low[k] <= p.mid[k] && p.mid[k] <= p.full[k])) bad++;
        if (p.full[k] > mx) mx = p.full[k];
        if (p.low[k] < 0 || p.full[k] > 1) inRange = false;
      }
      const lowCapped = p.low.filter((v, k) => v === p.mid[k]).length;
      return { sr, n, bins: p.full.length, R: p.R, bad, mx, inRange, lowCapped, types: [p.full, p.mid, p.low].every((a) => a instanceof Float32Array) };
    });
    // a loudest stereo sample whose mono mix is not a single-precision number
    const hot = new AudioBuffer({ numberOfChannels: 2, length: 4410, sampleRate: 44100 });
    hot.getChannelData(0).fill(0.1);
    hot.getChannelData(0)[1000] = 0.5180224776268005;
    hot.getChannelData(1)[1000] = 0.9677168130874634;
    out.hot = Math.max(...Engine.computePeaks(hot).full);
    // bin spans: an impulse on the first and on the last sample of a bin lights that bin only
    out.spans = [44100, 48000].flatMap((sr) => [0, 1, 3, 399, 1234].flatMap((bin) => {
      const s0 = Math.floor(bin * sr / 400), s1 = Math.floor((bin + 1) * sr / 400) - 1;
      return [s0, s1].map((at) => {
        const b = new AudioBuffer({ numberOfChannels: 1, length: sr * 4, sampleRate: sr });
        b.getChannelData(0)[at] = 0.5;
        const p = Engine.computePeaks(b);
        const lit = [];
        p.full.forEach((v, k) => { if (v > 0) lit.push(k); });
        return { sr, bin, at, lit, v: p.full[bin] };
      });
    }));
    const silent = Engine.computePeaks(new AudioBuffer({ numberOfChannels: 2, length: 44100, sampleRate: 44100 }));
    out.silent = [silent.full.length, [silent.full, silent.mid, silent.low].every((a) => a.every((v) => v === 0))];
    // one channel gives the same peaks as that channel on both sides
    const t = Synth.drums({ bpm: 120, seconds: 3 });
    t.chans[1] = t.chans[0];
    const a = Engine.computePeaks(toBuffer(t, 1)), b = Engine.computePeaks(toBuffer(t, 2));
    out.mono = ['full', 'mid', 'low'].every((k) => a[k].every((v, i) => v === b[k][i]));
    out.R200 = Engine.computePeaks(toBuffer(t, 2), 200).full.length;
    return out;
  });
  for (const l of got.layers) {
    assert.equal(l.R, 400);
    assert.equal(l.bins, Math.ceil(l.n / (l.sr / 400)), `bins at ${l.sr}`);
    assert.equal(l.bad, 0, 'low <= mid <= full in every bin');
    assert.equal(l.mx, 1, 'loudest bin exactly 1');
    assert.ok(l.inRange && l.types);
    assert.ok(l.lowCapped > 0, 'the 1.3 bass boost is capped by mid somewhere');
  }
  for (const s of got.spans) {
    assert.deepEqual(s.lit, [s.bin], `impulse at sample ${s.at} (${s.sr} Hz) lights bin ${s.bin} only`);
    assert.equal(s.v, 1);
  }
  assert.equal(got.hot, 1, 'a mono mix between two single-precision values still normalises to 1');
  assert.deepEqual(got.silent, [400, true]);
  assert.equal(got.mono, true);
  assert.equal(got.R200, 600);
});

test('makeReversed mirrors every channel and twice gives back the input', async () => {
  const got = await ap.page.evaluate(() => {
    const t = Synth.drums({ bpm: 120, seconds: 2, sr: 48000 });
    const b = toBuffer(t);
    const r = Engine.makeReversed(b), rr = Engine.makeReversed(r);
    const n = b.length;
    let mirror = true, back = true;
    for (let c = 0; c < 2; c++) {
      const x = b.getChannelData(c), y = r.getChannelData(c), z = rr.getChannelData(c);
      for (let i = 0; i < n; i++) {
        if (y[i] !== x[n - 1 - i]) mirror = false;
        if (z[i] !== x[i]) back = false;
      }
    }
    const m = Engine.makeReversed(toBuffer(t, 1));
    return { shape: [r.numberOfChannels, r.length, r.sampleRate, m.numberOfChannels], mirror, back, distinct: r !== b };
  });
  assert.deepEqual(got, { shape: [2, 96000, 48000, 1], mirror: true, back: true, distinct: true });
});
