// Key lock: a pitch shifter by `ratio`. One read head moves through a delay line at `ratio` frames
// per frame. When its delay reaches the end of its span it hands over to a second head, placed one
// jump (12 to 40 ms) away where the waveform best matches what the first head is about to play: a
// normalised correlation over a 12 ms window, coarse then to the frame, then to a fraction of one.
// The two are crossfaded over that window with gains summing to one; joined in phase, no partial
// cancels or swells, and between joins a single head plays the signal untouched. Reads interpolate
// over four points. Runs on the audio thread and allocates nothing while processing.

const KL_SIZE = 16384;
const KL_MASK = KL_SIZE - 1;
const KL_GUARD = 8;      // frames kept between a read and the newest written frame
const KL_WINDOW = 0.012; // s: crossfade and match window
const KL_JUMP = 0.012;   // s: shortest jump
const KL_SPAN = 0.028;   // s: jump range above the shortest, one period of 36 Hz
const KL_COARSE = 4;     // frames between the jumps tried first, over every KL_STRIDE-th frame
const KL_STRIDE = 3;
const KL_REFINE = 3;     // frames tried either side of the best coarse jump

class KeyLockProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    return [{ name: 'ratio', defaultValue: 1, minValue: 0.25, maxValue: 4, automationRate: 'k-rate' }];
  }

  constructor() {
    super();
    this.size = KL_SIZE;
    // Three guard samples past the end mirror the first three, so four-point reads never wrap.
    this.buf = [new Float32Array(KL_SIZE + 3), new Float32Array(KL_SIZE + 3)];
    this.mono = new Float32Array(KL_SIZE); // left + right: what the search compares
    this.w = 0;
    const X = Math.round(sampleRate * KL_WINDOW);
    this.xlen = X;
    this.jlo = Math.round(sampleRate * KL_JUMP);
    this.jhi = this.jlo + Math.round(sampleRate * KL_SPAN);
    this.dmin = X + KL_GUARD; // a new head's window must be written already
    this.delay = this.dmin + this.jlo;
    this.delay2 = 0;
    this.fade = -1; // frames into the crossfade to the second head, -1 when none runs
    // Raised cosine from 0 to 1: the new head's gain; the old one's is its complement.
    this.ramp = new Float32Array(X + 1);
    for (let k = 0; k <= X; k++) this.ramp[k] = 0.5 - 0.5 * Math.cos(Math.PI * k / X);
    this.ref = new Float32Array(X);
    this.scores = new Float64Array(2 * KL_REFINE + 1);
  }

  process(inputs, outputs, parameters) {
    const out = outputs[0];
    const input = inputs[0];
    const chs = Math.min(2, out.length);
    if (!chs) return true;
    const ratio = parameters.ratio[0];
    const step = 1 - ratio;
    const inL = input && input.length ? input[0] : null;
    const inR = input && input.length > 1 ? input[1] : inL;
    const bL = this.buf[0], bR = this.buf[1], mono = this.mono;
    const oL = out[0], oR = chs > 1 ? out[1] : null;
    const n = oL.length;
    // Every read lags the write head by at least KL_GUARD frames, so writing the whole quantum
    // first reads exactly the samples a frame-by-frame write would have left there.
    let w = this.w;
    ringWrite(bL, inL, w, n);
    ringWrite(bR, inR, w, n);
    for (let i = 0, j = w; i < n; i++, j = (j + 1) & KL_MASK) mono[j] = bL[j] + bR[j];
    const X = this.xlen, ramp = this.ramp;
    // Where a head must hand over: reading slower than the input, at the far end of the span;
    // faster, near the write head, early enough for the old head to last through the crossfade.
    const dHigh = this.dmin + this.jhi;
    const dLow = KL_GUARD + X * (ratio > 2 ? ratio - 1 : 1);
    let d = this.delay, d2 = this.delay2, fade = this.fade;
    for (let i = 0; i < n; i++) {
      const wi = w + i + KL_SIZE; // kept positive; reads are masked into the ring
      if (fade < 0 && ((step > 0 && d >= dHigh) || (step < 0 && d <= dLow))) {
        d2 = this.splice(wi, d, ratio);
        fade = 0;
      }
      // Four-point Lagrange interpolation at the head's position (always positive here).
      let x = wi - d, k0 = x | 0, t = x - k0;
      let p = t * (t - 1), q = (t + 1) * (t - 2);
      let cm = -p * (t - 2) / 6, c0 = q * (t - 1) / 2, c1 = -q * t / 2, c2 = p * (t + 1) / 6;
      const a = (k0 - 1) & KL_MASK;
      if (fade >= 0) {
        const g = ramp[fade], h = 1 - g;
        cm *= h; c0 *= h; c1 *= h; c2 *= h;
        x = wi - d2;
        const e0 = x | 0, u = x - e0, b = (e0 - 1) & KL_MASK;
        p = u * (u - 1) * g;
        q = (u + 1) * (u - 2) * g;
        const em = -p * (u - 2) / 6, ea = q * (u - 1) / 2, eb = -q * u / 2, ec = p * (u + 1) / 6;
        oL[i] = bL[a] * cm + bL[a + 1] * c0 + bL[a + 2] * c1 + bL[a + 3] * c2 + bL[b] * em + bL[b + 1] * ea + bL[b + 2] * eb + bL[b + 3] * ec;
        if (oR !== null) oR[i] = bR[a] * cm + bR[a + 1] * c0 + bR[a + 2] * c1 + bR[a + 3] * c2 + bR[b] * em + bR[b + 1] * ea + bR[b + 2] * eb + bR[b + 3] * ec;
        if (++fade > X) { d = d2; fade = -1; }
        d2 += step;
        if (d2 < 3) d2 = 3;
      } else {
        oL[i] = bL[a] * cm + bL[a + 1] * c0 + bL[a + 2] * c1 + bL[a + 3] * c2;
        if (oR !== null) oR[i] = bR[a] * cm + bR[a + 1] * c0 + bR[a + 2] * c1 + bR[a + 3] * c2;
      }
      d += step;
      // Ratios far from 1 changed mid-crossfade can push a head off its span: keep it readable.
      if (d < 3) d = 3;
    }
    const dMax = KL_SIZE - 2 * X;
    if (d > dMax) d = dMax;
    if (d2 > dMax) d2 = dMax;
    this.w = (w + n) & KL_MASK;
    this.delay = d;
    this.delay2 = d2;
    this.fade = fade;
    return true;
  }

  // The delay for the next head: one jump from the head at delay d (towards the input when
  // reading slower than it, away from it when faster), where the next window matches best.
  splice(wi, d, ratio) {
    const mono = this.mono, ref = this.ref, sc = this.scores, X = this.xlen;
    const fwd = ratio < 1;
    const r0 = Math.floor(wi - d);
    for (let k = 0; k < X; k++) ref[k] = mono[(r0 + k) & KL_MASK];
    let lo = this.jlo, hi = this.jhi;
    if (fwd && hi > d - this.dmin) hi = Math.max(lo, Math.floor(d - this.dmin));
    const dir = fwd ? 1 : -1;
    // Coarse: every KL_COARSE-th jump over every other frame of the window.
    let best = lo, bestScore = -Infinity;
    for (let J = lo; J <= hi; J += KL_COARSE) {
      const c = r0 + dir * J;
      let cross = 0, en = 1e-9;
      for (let k = 0; k < X; k += KL_STRIDE) {
        const v = mono[(c + k) & KL_MASK];
        cross += ref[k] * v;
        en += v * v;
      }
      const s = cross / Math.sqrt(en);
      if (s > bestScore) { bestScore = s; best = J; }
    }
    // Fine: every jump near the coarse best over the whole window, then the parabola's peak.
    let fine = best, fineScore = -Infinity, fi = KL_REFINE;
    for (let m = -KL_REFINE; m <= KL_REFINE; m++) {
      const J = best + m;
      if (J < lo || J > hi) { sc[m + KL_REFINE] = -Infinity; continue; }
      const c = r0 + dir * J;
      let cross = 0, en = 1e-9;
      for (let k = 0; k < X; k++) {
        const v = mono[(c + k) & KL_MASK];
        cross += ref[k] * v;
        en += v * v;
      }
      const s = cross / Math.sqrt(en);
      sc[m + KL_REFINE] = s;
      if (s > fineScore) { fineScore = s; fine = J; fi = m + KL_REFINE; }
    }
    let frac = 0;
    if (fi > 0 && fi < 2 * KL_REFINE) {
      const a = sc[fi - 1], b = sc[fi], c = sc[fi + 1];
      const den = a - 2 * b + c;
      if (a > -Infinity && c > -Infinity && den < 0) frac = Math.max(-0.5, Math.min(0.5, 0.5 * (a - c) / den));
    }
    return d - dir * (fine + frac);
  }
}

// Writes n frames of src (silence when null) into ring b from index w, then refreshes the guard.
function ringWrite(b, src, w, n) {
  const m = KL_SIZE - w < n ? KL_SIZE - w : n;
  if (!src) {
    b.fill(0, w, w + m);
    if (m < n) b.fill(0, 0, n - m);
  } else if (m === n && src.length === n) {
    b.set(src, w);
  } else {
    for (let i = 0; i < m; i++) b[w + i] = src[i];
    for (let i = m; i < n; i++) b[i - m] = src[i];
  }
  b[KL_SIZE] = b[0];
  b[KL_SIZE + 1] = b[1];
  b[KL_SIZE + 2] = b[2];
}

registerProcessor('keylock', KeyLockProcessor);
