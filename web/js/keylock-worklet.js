// Key lock: a pitch shifter by `ratio` with two read heads sweeping a delay line half a sweep
// apart. Each head's gain is sin(pi * phase), zero where it jumps, and the two gains are constant
// power. Runs on the audio thread and allocates nothing while processing.

const KL_SIZE = 16384;
const KL_MASK = KL_SIZE - 1;
const KL_MIN_DELAY = 8;
// sin(pi * x) on [0, 1] in 2048 steps, read with linear interpolation (error below 3e-7): the two
// head gains cost two table reads per frame instead of two sine calls.
const KL_STEPS = 2048;
const KL_SIN = new Float64Array(KL_STEPS + 2);
for (let i = 0; i <= KL_STEPS + 1; i++) KL_SIN[i] = Math.sin(Math.PI * Math.min(i, KL_STEPS) / KL_STEPS);

class KeyLockProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    return [{ name: 'ratio', defaultValue: 1, minValue: 0.25, maxValue: 4, automationRate: 'k-rate' }];
  }

  constructor() {
    super();
    this.size = KL_SIZE;
    // One guard sample past the end mirrors index 0, so the interpolated reads never wrap.
    this.buf = [new Float32Array(KL_SIZE + 1), new Float32Array(KL_SIZE + 1)];
    this.w = 0;
    this.grain = Math.round(sampleRate * 0.07);
    this.phase = 0;
  }

  process(inputs, outputs, parameters) {
    const out = outputs[0];
    const input = inputs[0];
    const chs = Math.min(2, out.length);
    if (!chs) return true;
    const G = this.grain;
    const step = (1 - parameters.ratio[0]) / G;
    const inL = input && input.length ? input[0] : null;
    const inR = input && input.length > 1 ? input[1] : inL;
    const bL = this.buf[0], bR = this.buf[1];
    const oL = out[0], oR = chs > 1 ? out[1] : null;
    const n = oL.length;
    // Every read lags the write head by at least 8 frames, so writing the whole quantum first
    // reads exactly the samples a frame-by-frame write would have left there.
    let w = this.w, phase = this.phase;
    ringWrite(bL, inL, w, n);
    ringWrite(bR, inR, w, n);
    // Read positions are offset by one ring length so they are never negative.
    const back = KL_SIZE - KL_MIN_DELAY;
    for (let i = 0; i < n; i++) {
      phase += step; // |step| < 1 for every ratio in range: one wrap is enough
      if (phase < 0) { phase += 1; if (phase >= 1) phase = 0; } else if (phase >= 1) phase -= 1;
      let ph2 = phase + 0.5;
      if (ph2 >= 1) ph2 -= 1;
      const u1 = phase * KL_STEPS, k1 = u1 | 0, u2 = ph2 * KL_STEPS, k2 = u2 | 0;
      const g1 = KL_SIN[k1] + (KL_SIN[k1 + 1] - KL_SIN[k1]) * (u1 - k1);
      const g2 = KL_SIN[k2] + (KL_SIN[k2 + 1] - KL_SIN[k2]) * (u2 - k2);
      const x1 = w + back - phase * G, x2 = w + back - ph2 * G;
      const i1 = x1 | 0, i2 = x2 | 0, a1 = i1 & KL_MASK, a2 = i2 & KL_MASK;
      // Interpolation weights times head gains, shared by both channels.
      const c1b = (x1 - i1) * g1, c1a = g1 - c1b, c2b = (x2 - i2) * g2, c2a = g2 - c2b;
      oL[i] = bL[a1] * c1a + bL[a1 + 1] * c1b + bL[a2] * c2a + bL[a2 + 1] * c2b;
      if (oR !== null) oR[i] = bR[a1] * c1a + bR[a1 + 1] * c1b + bR[a2] * c2a + bR[a2 + 1] * c2b;
      w = (w + 1) & KL_MASK;
    }
    this.w = w;
    this.phase = phase;
    return true;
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
}

registerProcessor('keylock', KeyLockProcessor);
