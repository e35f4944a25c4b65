// Key lock: a pitch shifter by `ratio`. A read head moves through a delay line at `ratio` frames
// per frame. When its delay reaches the end of its span the next head is placed one jump (5 to
// 33 ms) away, where the waveform best matches what the current head is about to play: a
// normalised correlation over a 12 ms window, coarse, then to the frame. The two are crossfaded with gains summing to one: over the new head's whole run where the
// windows match closely (held notes glide into phase instead of stepping), over one window where
// they do not (a drum hit is not heard twice). Joined in phase, no partial cancels or swells.
// Reads interpolate over four points. Runs on the audio thread and allocates nothing while
// processing.

const KL_SIZE = 16384;
const KL_MASK = KL_SIZE - 1;
const KL_SIXTH = 1 / 6;
const KL_GUARD = 8;      // frames kept between a read and the newest written frame
const KL_WINDOW = 0.012; // s: crossfade and match window
const KL_JUMP = 0.005;   // s: shortest jump
const KL_SPAN = 0.028;   // s: jump range above the shortest, one period of 36 Hz
const KL_COARSE = 4;     // frames between the jumps tried first, over every KL_STRIDE-th frame
const KL_STRIDE = 3;
const KL_REFINE = 3;     // frames tried either side of the best coarse jump
const KL_SHARE = 1;      // share of a head's run spent crossfading into it, for a tonal join
const KL_EARLY = 0.7;    // share of the longest jump left before the write head when reading faster
const KL_LONGEST = 1.5;  // s: longest crossfade, for ratios very near 1
const KL_LOOSE = 0.8;    // normalised match below which a join is crossfaded over one window
const KL_CLOSE = 0.95;   // and above which over the whole run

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
    this.offset = 0; // frames from the current head to the next one during a crossfade
    this.fade = -1; // the new head's gain during a crossfade (the old one's is 1 - fade), -1 when none runs
    this.fadeStep = 0;
    this.match = 0; // normalised correlation of the last join's two windows
    this.ref = new Float32Array(X);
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
    const X = this.xlen;
    // Where a head hands over: reading slower than the input, at the far end of its span; faster,
    // early enough for the old head to last through a crossfade over the next one's whole run.
    const dHigh = this.dmin + this.jhi;
    const dLow = X + KL_GUARD + KL_EARLY * this.jhi;
    // The old head is cut short (faded out within one window) before it would leave the ring.
    const safeLow = KL_GUARD - step * X, safeHigh = KL_SIZE - 3 * X;
    let d = this.delay, off = this.offset, fade = this.fade, fadeStep = this.fadeStep;
    for (let i = 0; i < n; i++) {
      const wi = w + i + KL_SIZE; // kept positive; reads are masked into the ring
      if (fade < 0 && ((step > 0 && d >= dHigh) || (step < 0 && d <= dLow))) {
        off = this.splice(wi, d, ratio);
        // Where the two windows match closely (held tones), linear gains over the next head's run:
        // a partial that the join leaves slightly out of phase glides to its next phase instead of
        // stepping to it. Where they do not (drums, noise), one window, so a hit is not heard twice.
        // Reading faster, the old head must fade out before it reaches the newest input.
        let run = Math.abs(off) / Math.abs(step), m = this.match;
        if (step < 0) run = Math.min(run, (d - X - KL_GUARD) / -step / KL_SHARE);
        const tonal = m <= KL_LOOSE ? 0 : m >= KL_CLOSE ? 1 : (m - KL_LOOSE) / (KL_CLOSE - KL_LOOSE);
        fadeStep = 1 / Math.max(X, X + tonal * (Math.min(KL_SHARE * run, KL_LONGEST * sampleRate) - X));
        fade = 0;
      }
      // Four-point Lagrange interpolation at the head's position (always positive here).
      let x = wi - d, k0 = x | 0, t = x - k0;
      let p = t * (t - 1) * KL_SIXTH, q = (t + 1) * (t - 2) * 0.5;
      let cm = -p * (t - 2), c0 = q * (t - 1), c1 = -q * t, c2 = p * (t + 1);
      const a = (k0 - 1) & KL_MASK;
      if (fade >= 0) {
        // The next head lies a whole number of frames away: same interpolation weights.
        const g = fade, h = 1 - g, b = (k0 - 1 + off) & KL_MASK;
        const em = cm * g, ea = c0 * g, eb = c1 * g, ec = c2 * g;
        cm *= h; c0 *= h; c1 *= h; c2 *= h;
        oL[i] = bL[a] * cm + bL[a + 1] * c0 + bL[a + 2] * c1 + bL[a + 3] * c2 + bL[b] * em + bL[b + 1] * ea + bL[b + 2] * eb + bL[b + 3] * ec;
        if (oR !== null) oR[i] = bR[a] * cm + bR[a + 1] * c0 + bR[a + 2] * c1 + bR[a + 3] * c2 + bR[b] * em + bR[b + 1] * ea + bR[b + 2] * eb + bR[b + 3] * ec;
        if (d < safeLow || d > safeHigh) fadeStep = Math.max(fadeStep, 1 / X);
        fade += fadeStep;
        if (fade >= 1) { d -= off; fade = -1; }
      } else {
        oL[i] = bL[a] * cm + bL[a + 1] * c0 + bL[a + 2] * c1 + bL[a + 3] * c2;
        if (oR !== null) oR[i] = bR[a] * cm + bR[a + 1] * c0 + bR[a + 2] * c1 + bR[a + 3] * c2;
      }
      d += step;
      // Ratios far from 1 changed mid-crossfade can push a head off its span: keep it readable.
      if (d < 3 || (fade >= 0 && d - off < 3)) d = Math.max(3, 3 + off);
    }
    const dMax = KL_SIZE - 2 * X;
    if (d > dMax) d = dMax;
    this.w = (w + n) & KL_MASK;
    this.delay = d;
    this.offset = off;
    this.fade = fade;
    this.fadeStep = fadeStep;
    return true;
  }

  // The offset in whole frames from the head at delay d to the next head: one jump (towards the
  // input when reading slower than it, away from it when faster) where the next window matches
  // best. Whole frames keep both heads on the same interpolation weights.
  splice(wi, d, ratio) {
    const mono = this.mono, ref = this.ref, X = this.xlen;
    const fwd = ratio < 1;
    const r0 = Math.floor(wi - d);
    let eRef = 1e-9;
    for (let k = 0; k < X; k++) { const v = mono[(r0 + k) & KL_MASK]; ref[k] = v; eRef += v * v; }
    let lo = this.jlo, hi = this.jhi;
    if (fwd && hi > d - this.dmin) hi = Math.max(lo, Math.floor(d - this.dmin));
    const dir = fwd ? 1 : -1;
    // Coarse: every KL_COARSE-th jump over every KL_STRIDE-th frame of the window.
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
    // Fine: every jump near the coarse best over the whole window.
    let fine = best, fineScore = -Infinity;
    for (let m = -KL_REFINE; m <= KL_REFINE; m++) {
      const J = best + m;
      if (J < lo || J > hi) continue;
      const c = r0 + dir * J;
      let cross = 0, en = 1e-9;
      for (let k = 0; k < X; k++) {
        const v = mono[(c + k) & KL_MASK];
        cross += ref[k] * v;
        en += v * v;
      }
      const s = cross / Math.sqrt(en);
      if (s > fineScore) { fineScore = s; fine = J; }
    }
    this.match = fineScore / Math.sqrt(eRef);
    return dir * fine;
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
