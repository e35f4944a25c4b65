// Musical key of a decoded track, and keys in Camelot notation (number on the wheel of fifths,
// A = minor, B = major): parsing, transposition by a pitch change, and mixing compatibility.
const Keys = (() => {
  const NOTES = ['C', 'C#', 'D', 'Eb', 'E', 'F', 'F#', 'G', 'Ab', 'A', 'Bb', 'B'];
  // Krumhansl-Kessler key profiles, by interval above the tonic.
  const MAJ = [6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88];
  const MIN = [6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17];
  // Camelot numbers by tonic pitch class.
  const CAM_MAJ = [8, 3, 10, 5, 12, 7, 2, 9, 4, 11, 6, 1];
  const CAM_MIN = [5, 12, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10];

  const N = 4096;          // Goertzel block length at the working rate
  const BANDS = 60;        // semitones from A1 (55 Hz) upwards
  const HANN = new Float64Array(N);
  for (let i = 0; i < N; i++) HANN[i] = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / (N - 1));

  function info(tonic, minor) {
    return {
      tonic, minor,
      cam: (minor ? CAM_MIN[tonic] : CAM_MAJ[tonic]) + (minor ? 'A' : 'B'),
      name: NOTES[tonic] + (minor ? 'm' : ''),
    };
  }

  function corr(x, y) {
    let mx = 0, my = 0;
    for (let i = 0; i < 12; i++) { mx += x[i]; my += y[i]; }
    mx /= 12;
    my /= 12;
    let sxy = 0, sxx = 0, syy = 0;
    for (let i = 0; i < 12; i++) {
      const a = x[i] - mx, b = y[i] - my;
      sxy += a * b;
      sxx += a * a;
      syy += b * b;
    }
    const d = Math.sqrt(sxx * syy);
    return sxy / (d === 0 ? 1 : d);
  }

  // Best of the 24 keys for a 12-value chroma; ties keep the earlier candidate.
  function keyOfChroma(chroma) {
    const rot = new Float64Array(12);
    let best = -2, tonic = 0, minor = false;
    for (let t = 0; t < 12; t++) {
      for (let i = 0; i < 12; i++) rot[i] = chroma[(i + t) % 12];
      const cMaj = corr(rot, MAJ);
      if (cMaj > best) { best = cMaj; tonic = t; minor = false; }
      const cMin = corr(rot, MIN);
      if (cMin > best) { best = cMin; tonic = t; minor = true; }
    }
    return info(tonic, minor);
  }

  // Band m (A1 = 0) falls on pitch class (m + 9) mod 12, so that A is 9 and C is 0.
  function addBand(frame, m, power) {
    frame[(m + 9) % 12] += power > 0 ? Math.sqrt(power) : 0;
  }

  function analyze(buffer) {
    const sr = buffer.sampleRate, len = buffer.length;
    const factor = Math.max(1, Math.floor(sr / 5500));
    const fs = sr / factor;
    const L = buffer.getChannelData(0);
    const R = buffer.numberOfChannels > 1 ? buffer.getChannelData(1) : L;
    const exStart = Math.floor(0.15 * len);
    const exLen = Math.min(Math.floor(sr * 70), len - exStart);
    const n = Math.floor(exLen / factor);
    if (n < 8 * fs) return null;

    // Block averaging is the only low-pass before the coarse working rate.
    const x = new Float32Array(n);
    const norm = 1 / (2 * factor);
    for (let i = 0, p = exStart; i < n; i++) {
      let s = 0;
      for (let j = 0; j < factor; j++, p++) s += L[p] + R[p];
      x[i] = s * norm;
    }

    const coef = new Float64Array(BANDS);
    for (let m = 0; m < BANDS; m++) coef[m] = 2 * Math.cos(2 * Math.PI * 55 * Math.pow(2, m / 12) / fs);

    const chroma = new Float64Array(12);
    const frame = new Float64Array(12);
    const w = new Float64Array(N);
    const frames = Math.floor(n / N);
    for (let f = 0; f < frames; f++) {
      const o = f * N;
      for (let i = 0; i < N; i++) w[i] = x[o + i] * HANN[i];
      frame.fill(0);
      // Four recursions side by side: each is a serial chain, so running them together keeps the
      // processor busy (the results are those of one band at a time).
      for (let m = 0; m < BANDS; m += 4) {
        const c0 = coef[m], c1 = coef[m + 1], c2 = coef[m + 2], c3 = coef[m + 3];
        let a1 = 0, a2 = 0, b1 = 0, b2 = 0, d1 = 0, d2 = 0, e1 = 0, e2 = 0;
        for (let i = 0; i < N; i++) {
          const v = w[i];
          const a0 = v + c0 * a1 - a2, b0 = v + c1 * b1 - b2, d0 = v + c2 * d1 - d2, e0 = v + c3 * e1 - e2;
          a2 = a1; a1 = a0; b2 = b1; b1 = b0; d2 = d1; d1 = d0; e2 = e1; e1 = e0;
        }
        addBand(frame, m, a1 * a1 + a2 * a2 - c0 * a1 * a2);
        addBand(frame, m + 1, b1 * b1 + b2 * b2 - c1 * b1 * b2);
        addBand(frame, m + 2, d1 * d1 + d2 * d2 - c2 * d1 * d2);
        addBand(frame, m + 3, e1 * e1 + e2 * e2 - c3 * e1 * e2);
      }
      let mx = 0;
      for (let k = 0; k < 12; k++) if (frame[k] > mx) mx = frame[k];
      const d = mx > 0 ? mx : 1;
      for (let k = 0; k < 12; k++) chroma[k] += frame[k] / d;
    }
    return keyOfChroma(chroma);
  }

  function parse(text) {
    if (typeof text !== 'string') return null;
    const m = /^(\d{1,2})([AB])$/.exec(text);
    return m ? { n: parseInt(m[1], 10), l: m[2] } : null;
  }

  // One semitone is seven steps around the wheel; the letter stays.
  function shift(key, semitones) {
    const k = parse(key);
    if (!k || !Number.isFinite(semitones)) return key;
    const s = Math.floor(semitones + 0.5);
    if (s === 0) return key;
    return (((k.n - 1 + 7 * s) % 12 + 12) % 12 + 1) + k.l;
  }

  function compat(a, b) {
    const x = parse(a), y = parse(b);
    if (!x || !y) return -1;
    if (x.n === y.n) return x.l === y.l ? 2 : 1;
    const d = Math.abs(x.n - y.n);
    return x.l === y.l && (d === 1 || d === 11) ? 1 : 0;
  }

  return { NOTES, MAJ, MIN, CAM_MAJ, CAM_MIN, analyze, parse, shift, compat, corr, info, keyOfChroma };
})();
