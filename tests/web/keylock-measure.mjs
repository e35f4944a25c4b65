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

  // A processor node on ctx that plays `buffer` (a track) as a deck at `rate` from position 0 with
  // key lock on would have it play, from the start of the render.
  function trackNode(ctx, buffer, rate, name = 'keylock') {
    const channels = [];
    for (let c = 0; c < buffer.numberOfChannels; c++) channels.push(buffer.getChannelData(c).slice());
    const kl = new AudioWorkletNode(ctx, name, { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2], processorOptions: { channels, id: 1 } });
    const set = (k, v) => kl.parameters.get(k).setValueAtTime(v, 0);
    set('track', 4 + 2 + 1); set('ratio', 1 / rate); set('position', 0); set('piece', -1);
    return kl;
  }

  // Plays track b as a deck at `rate` with key lock on would, for `seconds`; returns the left
  // output channel. The processor as it is plays the track itself; `input` processors (the earlier
  // one) take what the deck's source plays at that rate (or `fed`, a track already played at it)
  // and shift it by 1 / rate.
  async function play(b, rate, seconds, { name = 'keylock', module = 'js/keylock-worklet.js', input = false, fed = null } = {}) {
    const n = Math.round(seconds * SR);
    const ctx = new OfflineAudioContext(2, n, SR);
    await ctx.audioWorklet.addModule(module);
    let kl;
    if (input) {
      const src = new AudioBufferSourceNode(ctx, { buffer: fed || b, playbackRate: fed ? 1 : rate });
      kl = new AudioWorkletNode(ctx, name, { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2] });
      kl.parameters.get('ratio').value = 1 / rate;
      src.connect(kl);
      src.start();
    } else {
      kl = trackNode(ctx, b, rate, name);
    }
    kl.connect(ctx.destination);
    const out = await ctx.startRendering();
    return out.getChannelData(0);
  }

  // Partials [Hz, amplitude] at `speed` times their frequency, n frames, both channels.
  function partialsBuffer(partials, speed, n) {
    const b = new AudioBuffer({ numberOfChannels: 2, length: n, sampleRate: SR });
    const L = b.getChannelData(0);
    for (const [f, a] of partials) {
      const w = 2 * Math.PI * f * speed / SR, ph = f * 0.37;
      for (let i = 0; i < n; i++) L[i] += a * Math.sin(w * i + ph);
    }
    b.copyToChannel(L, 1);
    return b;
  }

  // Renders `partials` (output frequencies) as heard at `rate` with key lock; returns the left
  // output channel. An input processor is fed the partials synthesised at the deck's speed.
  function render(partials, rate, seconds, name = 'keylock', module = 'js/keylock-worklet.js', input = false) {
    const n = Math.round(seconds * SR);
    const track = partialsBuffer(partials, 1, Math.ceil(n * rate) + SR);
    return play(track, rate, seconds, { name, module, input, fed: input ? partialsBuffer(partials, rate, n) : null });
  }

  // Heard against model: how far (s, + ahead) the sound y is from track x read where `posAt`
  // (output time to track position, s) says, in windows of `win` s from t0 to t1. Per window, the
  // cross-correlation of the output with the track at the model's position plus each lag (up to
  // `range` s) is taken sample by sample, so it counts where the sound came from while the model
  // moves; its peak, refined between lags, is the window's error. With `loopAt` (output time to
  // the loop in force, [start, end, whether it has come round already], or null), lags are read
  // round the loop as the deck plays it.
  function heard(y, x, posAt, t0, t1, { win = 0.1, hop = 0.05, range = 0.01, smooth = 0.0005, loopAt = null } = {}) {
    const M = Math.round(range * SR), W = Math.round(win * SR), S = Math.round(smooth * SR);
    const C = new Float64Array(2 * M + 1), D = new Float64Array(2 * M + 1), errs = [];
    for (let t = t0; t + win <= t1; t += hop) {
      C.fill(0);
      const a = Math.round(t * SR);
      for (let i = a; i < a + W; i++) {
        const v = y[i], j = Math.round(posAt(i / SR) * SR) - M;
        if (v === 0 || j < 0 || j + 2 * M >= x.length) continue;
        const lp = loopAt && loopAt(i / SR);
        if (lp && (j + 2 * M >= lp[1] * SR || (lp[2] && j < lp[0] * SR))) {
          const ls = lp[0] * SR, le = lp[1] * SR, span = Math.round(le - ls);
          for (let L = 0; L <= 2 * M; L++) {
            let k = j + L;
            if (k >= le) k -= span; else if (lp[2] && k < ls) k += span;
            C[L] += v * x[k];
          }
        } else {
          for (let L = 0; L <= 2 * M; L++) C[L] += v * x[j + L];
        }
      }
      // Smoothed over a few lags, so that white noise, which only matches itself at the very
      // sample, shows where most of the window came from.
      for (let L = 0, acc = 0; L <= 2 * M + S; L++) {
        acc += L <= 2 * M ? C[L] : 0;
        if (L > 2 * S) acc -= C[L - 2 * S - 1];
        if (L >= S) D[L - S] = acc;
      }
      C.set(D);
      let k = 0;
      for (let L = 1; L <= 2 * M; L++) if (C[L] > C[k]) k = L;
      let f = 0;
      if (k > 0 && k < 2 * M) { const d = C[k - 1] - 2 * C[k] + C[k + 1]; if (d < 0) f = 0.5 * (C[k - 1] - C[k + 1]) / d; }
      errs.push({ t, err: (k - M + f) / SR, peak: C[k] });
    }
    return errs;
  }

  // The position model of deck d as it ran, noted after each command (the deck itself only keeps
  // the pieces still to come): posAt(t) is where the model put the deck at output time t.
  function modelLog(d) {
    const log = [];
    const note = (t = d.startTime) => {
      const e = { t, p: d.startPos, r: d.playing ? d.rate : 0, L: d.loop ? [d.loop.start, d.loop.end] : null };
      while (log.length && log[log.length - 1].t >= e.t) log.pop();
      log.push(e);
    };
    let at = 0; // the piece found last: times are mostly asked in order
    const posAt = (t) => {
      if (at >= log.length || log[at].t > t) at = 0;
      while (at + 1 < log.length && log[at + 1].t <= t) at++;
      const e = log[at];
      let p = e.p + Math.max(0, t - e.t) * e.r;
      if (e.L && p >= e.L[1]) p = e.L[0] + ((p - e.L[0]) % (e.L[1] - e.L[0]));
      return Math.min(p, d.duration);
    };
    // The loop in force at t and whether the deck has come round it since the piece began (or
    // began inside it after an earlier turn: a piece that starts in a loop is counted as round).
    const loopAt = (t) => {
      posAt(t);
      const e = log[at];
      if (!e.L) return null;
      return [e.L[0], e.L[1], e.p + Math.max(0, t - e.t) * e.r >= e.L[1] || e.p > e.L[0] + 0.02];
    };
    return { note, posAt, loopAt, log };
  }

  // Pink noise (-3 dB per octave from about 20 Hz), the same for the same seed.
  function pink(seconds, seed = 1, channels = 2) {
    let s = seed >>> 0, b0 = 0, b1 = 0, b2 = 0;
    const n = Math.round(seconds * SR), b = new AudioBuffer({ numberOfChannels: channels, length: n, sampleRate: SR });
    const L = b.getChannelData(0);
    for (let i = 0; i < n; i++) {
      s = (s + 0x6d2b79f5) >>> 0; // mulberry32
      let z = Math.imul(s ^ (s >>> 15), 1 | s);
      z = (z + Math.imul(z ^ (z >>> 7), 61 | z)) ^ z;
      const w = ((z ^ (z >>> 14)) >>> 0) / 2 ** 32 * 2 - 1;
      b0 = 0.99765 * b0 + w * 0.099046; b1 = 0.963 * b1 + w * 0.2965164; b2 = 0.57 * b2 + w * 1.0526913;
      L[i] = (b0 + b1 + b2 + w * 0.1848) * 0.08;
    }
    for (let c = 1; c < channels; c++) b.copyToChannel(L, c);
    return b;
  }

  // A kick drum every `period` s from `first` on: a sine falling from 145 to 45 Hz, its level
  // rising in 0.5 ms and decaying over 180 ms.
  function kicks(seconds, period = 0.5, first = 0.25) {
    const n = Math.round(seconds * SR), b = new AudioBuffer({ numberOfChannels: 2, length: n, sampleRate: SR });
    const L = b.getChannelData(0);
    for (let i = 0; i < n; i++) {
      const t0 = i / SR - first;
      if (t0 < 0) continue;
      const t = t0 % period;
      const ph = 2 * Math.PI * (45 * t + 100 * 0.03 * (1 - Math.exp(-t / 0.03)));
      L[i] = 0.8 * Math.min(1, t / 0.0005) * Math.exp(-t / 0.18) * Math.sin(ph);
    }
    b.copyToChannel(L, 1);
    return b;
  }

  // Half a second of a low tone, then half a second of noise without much treble (so its own
  // steps stay small), and so on, crossfaded over 20 ms: a held note's long join followed by
  // one on sound that matches nothing.
  function toneAndNoise(f0, seconds) {
    const b = pink(seconds, 7), L = b.getChannelData(0), a = 1 - Math.exp(-2 * Math.PI * 400 / SR), half = SR / 2;
    let l1 = 0, l2 = 0;
    for (let i = 0; i < L.length; i++) {
      l1 += a * (L[i] - l1); l2 += a * (l1 - l2);
      const t = (i % half) / SR, x = Math.floor(i / half) % 2 ? Math.min(1, t / 0.02) : Math.max(0, 1 - t / 0.02); // 1: noise
      L[i] = (1 - x) * 0.3 * Math.sin(2 * Math.PI * f0 * i / SR) + x * 2 * l2;
    }
    b.copyToChannel(L, 1);
    return b;
  }

  // The attack of the sound in y near time t (s): where its envelope (the largest size over the
  // last millisecond) first reaches 10 % of its peak in the next `span` s, and how long it takes
  // from there to 90 %.
  function attack(y, t, span = 0.04) {
    const a = Math.max(0, Math.round((t - 0.01) * SR)), n = Math.round((span + 0.01) * SR), H = Math.round(0.001 * SR);
    const e = new Float32Array(n);
    let pk = 0;
    for (let i = 0; i < n; i++) {
      let m = 0;
      for (let k = Math.max(0, a + i - H); k <= a + i; k++) m = Math.max(m, Math.abs(y[k]));
      e[i] = m;
      pk = Math.max(pk, m);
    }
    let i10 = -1, i90 = -1;
    for (let i = 0; i < n && i90 < 0; i++) {
      if (i10 < 0 && e[i] >= 0.1 * pk) i10 = i;
      if (e[i] >= 0.9 * pk) i90 = i;
    }
    return { t: (a + i10) / SR, rise: (i90 - i10) / SR };
  }

  // Median and largest size of a list of errors.
  function spread(errs) {
    const a = errs.map((e) => Math.abs(e.err)).sort((u, v) => u - v);
    return { median: a[a.length >> 1], max: a[a.length - 1], n: a.length };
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
    const x = await render(partials, 1 + pitch, seconds, opts.name, opts.module, opts.input);
    const t0 = 0.5, t1 = seconds - 0.05;
    const rows = partials.map(([f]) => follow(x, f, t0, t1));
    return {
      ripple: Math.max(...rows.map((r) => r.ripple)),
      cents: rows.reduce((m, r) => (Math.abs(r.cents) > Math.abs(m) ? r.cents : m), 0),
      thdn: thdn(x, partials.map(([f]) => f), t0),
      rows,
    };
  }

  window.KLMeasure = { SR, CHORD, trackNode, play, render, heard, modelLog, pink, kicks, toneAndNoise, attack, spread, follow, thdn, measure };
}

export const TONES = [40, 64.8, 110, 220, 436.5, 440, 1000, 2500, 4000];
export const PITCHES = [-0.08, 0.04, 0.08];
