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
    this.buf = [new Float32Array(KL_SIZE), new Float32Array(KL_SIZE)];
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
    let w = this.w, phase = this.phase;
    for (let i = 0; i < n; i++) {
      bL[w] = inL ? inL[i] : 0;
      bR[w] = inR ? inR[i] : 0;
      phase += step; // |step| < 1 for every ratio in range: one wrap is enough
      if (phase < 0) { phase += 1; if (phase >= 1) phase = 0; } else if (phase >= 1) phase -= 1;
      let ph2 = phase + 0.5;
      if (ph2 >= 1) ph2 -= 1;
      const u1 = phase * KL_STEPS, k1 = u1 | 0, u2 = ph2 * KL_STEPS, k2 = u2 | 0;
      const g1 = KL_SIN[k1] + (KL_SIN[k1 + 1] - KL_SIN[k1]) * (u1 - k1);
      const g2 = KL_SIN[k2] + (KL_SIN[k2 + 1] - KL_SIN[k2]) * (u2 - k2);
      let x1 = w - (KL_MIN_DELAY + phase * G);
      if (x1 < 0) x1 += KL_SIZE;
      let x2 = w - (KL_MIN_DELAY + ph2 * G);
      if (x2 < 0) x2 += KL_SIZE;
      const a1 = x1 | 0, f1 = x1 - a1, b1 = (a1 + 1) & KL_MASK;
      const a2 = x2 | 0, f2 = x2 - a2, b2 = (a2 + 1) & KL_MASK;
      oL[i] = (bL[a1] + (bL[b1] - bL[a1]) * f1) * g1 + (bL[a2] + (bL[b2] - bL[a2]) * f2) * g2;
      if (oR) oR[i] = (bR[a1] + (bR[b1] - bR[a1]) * f1) * g1 + (bR[a2] + (bR[b2] - bR[a2]) * f2) * g2;
      w = (w + 1) & KL_MASK;
    }
    this.w = w;
    this.phase = phase;
    return true;
  }
}

registerProcessor('keylock', KeyLockProcessor);
