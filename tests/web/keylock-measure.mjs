// Key-lock quality measured on offline renders of the real worklet, shared by the key-lock tests
// and the key-lock benchmark: a tone or a chord is played as a deck at a pitch would give it, the
// processor brings it back by 1 / rate, and each expected partial is followed through the output:
// its envelope ripple (Blackman-windowed demodulation, 80 ms windows every 5 ms), its pitch error
// (slope of the demodulated phase), and the energy found outside every partial's band (THD+N, from
// one Blackman-Harris spectrum of the steady part).

// Self-contained: stringified into the page, where it defines `KLMeasure`.
export function pageMeasure() {
  const SR = 44100;
  // Partials [Hz, amplitude] of the chord: a dominant seventh on A with a bass, two harmonics
  // each, every partial at least 50 Hz from the next so the 80 ms windows keep them apart.
  const CHORD = [[110, 0.16], [220, 0.06], [277.18, 0.08], [554.37, 0.03], [329.63, 0.08], [659.26, 0.03], [392, 0.08], [784, 0.03]];

  // Renders `partials` (output frequencies) as heard at `rate` through processor `name` with
  // ratio 1 / rate; returns the left output channel.
  async function render(partials, rate, seconds, name = 'keylock', module = 'js/keylock-worklet.js') {
    const n = Math.round(seconds * SR);
    const ctx = new OfflineAudioContext(2, n, SR);
    await ctx.audioWorklet.addModule(module);
    const b = new AudioBuffer({ numberOfChannels: 2, length: n, sampleRate: SR });
    const L = b.getChannelData(0);
    for (const [f, a] of partials) {
      const w = 2 * Math.PI * f * rate / SR, ph = f * 0.37;
      for (let i = 0; i < n; i++) L[i] += a * Math.sin(w * i + ph);
    }
    b.copyToChannel(L, 1);
    const src = new AudioBufferSourceNode(ctx, { buffer: b });
    const kl = new AudioWorkletNode(ctx, name, { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2] });
    kl.parameters.get('ratio').value = 1 / rate;
    src.connect(kl);
    kl.connect(ctx.destination);
    src.start();
    const out = await ctx.startRendering();
    return out.getChannelData(0);
  }

  // Complex amplitude of frequency f in x around sample c, Blackman window of m samples.
  function demod(x, f, c, m) {
    let re = 0, im = 0, ws = 0;
    const w = 2 * Math.PI * f / SR, a = c - (m >> 1);
    for (let k = 0; k < m; k++) {
      const u = k / (m - 1), win = 0.42 - 0.5 * Math.cos(2 * Math.PI * u) + 0.08 * Math.cos(4 * Math.PI * u);
      const v = x[a + k] * win, p = w * (a + k);
      re += v * Math.cos(p);
      im -= v * Math.sin(p);
      ws += win;
    }
    return [2 * re / ws, 2 * im / ws];
  }

  // Ripple (dB, max over min of the envelope) and pitch error (cents) of partial f in [t0, t1].
  function follow(x, f, t0, t1) {
    const m = Math.round(0.08 * SR), hop = Math.round(0.005 * SR);
    let lo = Infinity, hi = 0, prev = null, unwrap = 0;
    const ts = [], ps = [];
    for (let c = Math.round(t0 * SR) + m; c < Math.round(t1 * SR) - m; c += hop) {
      const [re, im] = demod(x, f, c, m);
      const a = Math.hypot(re, im);
      lo = Math.min(lo, a);
      hi = Math.max(hi, a);
      let p = Math.atan2(im, re);
      if (prev !== null) { while (p + unwrap - prev > Math.PI) unwrap -= 2 * Math.PI; while (p + unwrap - prev < -Math.PI) unwrap += 2 * Math.PI; }
      prev = p + unwrap;
      ts.push(c / SR);
      ps.push(prev);
    }
    // Least-squares slope of the phase: the frequency offset in rad/s.
    const N = ts.length, mt = ts.reduce((s, v) => s + v, 0) / N, mp = ps.reduce((s, v) => s + v, 0) / N;
    let num = 0, den = 0;
    for (let k = 0; k < N; k++) { num += (ts[k] - mt) * (ps[k] - mp); den += (ts[k] - mt) ** 2; }
    const df = num / den / (2 * Math.PI);
    return { ripple: 20 * Math.log10(hi / lo), cents: 1200 * Math.log2((f + df) / f), level: hi };
  }

  function fft(re, im) {
    const n = re.length;
    for (let i = 1, j = 0; i < n; i++) {
      let bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
    }
    for (let len = 2; len <= n; len <<= 1) {
      const a = -2 * Math.PI / len, wr = Math.cos(a), wi = Math.sin(a);
      for (let i = 0; i < n; i += len) {
        let cr = 1, ci = 0;
        for (let k = 0; k < len / 2; k++) {
          const p = i + k, q = p + len / 2;
          const tr = re[q] * cr - im[q] * ci, ti = re[q] * ci + im[q] * cr;
          re[q] = re[p] - tr; im[q] = im[p] - ti; re[p] += tr; im[p] += ti;
          const nr = cr * wr - ci * wi; ci = cr * wi + ci * wr; cr = nr;
        }
      }
    }
  }

  // Energy outside the bands of the partials, relative to all of it (dB). A band is the
  // partial ± max(2 Hz, 1 %): the window's main lobe, and a sixth of a semitone.
  function thdn(x, freqs, t0) {
    const n = 1 << 17, a = Math.round(t0 * SR);
    const re = new Float64Array(n), im = new Float64Array(n);
    for (let k = 0; k < n; k++) {
      const u = 2 * Math.PI * k / n;
      re[k] = x[a + k] * (0.35875 - 0.48829 * Math.cos(u) + 0.14128 * Math.cos(2 * u) - 0.01168 * Math.cos(3 * u));
    }
    fft(re, im);
    let all = 0, out = 0;
    for (let k = 1; k < n / 2; k++) {
      const e = re[k] * re[k] + im[k] * im[k], hz = k * SR / n;
      all += e;
      if (!freqs.some((f) => Math.abs(hz - f) <= Math.max(2, 0.01 * f))) out += e;
    }
    return 10 * Math.log10(out / all + 1e-30);
  }

  // One row of the quality table: partials (output Hz, amplitude) at a pitch.
  async function measure(partials, pitch, opts = {}) {
    const seconds = opts.seconds || 4.2;
    const x = await render(partials, 1 + pitch, seconds, opts.name, opts.module);
    const t0 = 0.5, t1 = seconds - 0.05;
    const rows = partials.map(([f]) => follow(x, f, t0, t1));
    return {
      ripple: Math.max(...rows.map((r) => r.ripple)),
      cents: rows.reduce((m, r) => (Math.abs(r.cents) > Math.abs(m) ? r.cents : m), 0),
      thdn: thdn(x, partials.map(([f]) => f), t0),
      rows,
    };
  }

  window.KLMeasure = { SR, CHORD, render, follow, thdn, measure };
}

export const TONES = [40, 64.8, 110, 220, 436.5, 440, 1000, 2500, 4000];
export const PITCHES = [-0.08, 0.04, 0.08];
