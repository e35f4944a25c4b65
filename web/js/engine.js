// Audio engine: the page's one audio context, the master chain and headphone/split outputs that
// every part connects to, a few shared signal helpers, and the track analyses (peaks, reversed
// copy, tempo and first beat).

// Builds the whole shared graph on any context (the live one, or an offline one in tests) and
// returns its nodes and the setters that act on them. Stages are listed in signal order.
function buildMasterGraph(ctx) {
  const gain = (value, opts) => {
    const g = ctx.createGain();
    g.gain.value = value;
    if (opts) Object.assign(g, opts);
    return g;
  };
  const MONO = { channelCount: 1, channelCountMode: 'explicit', channelInterpretation: 'speakers' };
  // Offline contexts have no stream destinations; plain gains stand in so the taps stay measurable.
  const streamDest = () => (ctx.createMediaStreamDestination ? ctx.createMediaStreamDestination()
    : gain(1, { channelCount: 2, channelCountMode: 'explicit' }));

  // Saturation curves for wave shapers; x runs evenly over [-1, 1].
  function softCurve(amount) {
    const n = 2048, c = new Float32Array(n), t = Math.tanh(amount);
    for (let i = 0; i < n; i++) c[i] = Math.tanh(amount * (2 * i / (n - 1) - 1)) / t;
    c[0] = -1;
    c[n - 1] = 1;
    return c;
  }
  // Slope 1 at zero: it never adds gain to small signals, so the echo's feedback loop, which it
  // saturates, cannot grow by itself.
  function unityCurve(amount) {
    const n = 4097, c = new Float32Array(n);
    for (let i = 0; i < n; i++) c[i] = Math.tanh(amount * (2 * i / (n - 1) - 1)) / amount;
    c[2048] = 0;
    return c;
  }

  const musicBus = gain(1);
  const master = gain(1, { channelCount: 2, channelCountMode: 'explicit' });
  const masterVol = gain(1);
  const sub = ctx.createBiquadFilter();
  sub.type = 'lowshelf';
  sub.frequency.value = 75;
  sub.gain.value = 0;
  const stGain = gain(1);
  const monoDown = gain(1, MONO);
  const monoGain = gain(0);
  const limiter = ctx.createDynamicsCompressor();
  limiter.threshold.value = -1.5;
  limiter.knee.value = 0;
  limiter.ratio.value = 20;
  limiter.attack.value = 0.002;
  limiter.release.value = 0.15;
  const mainOut = gain(1);

  musicBus.connect(master);
  master.connect(masterVol);
  masterVol.connect(sub);
  sub.connect(stGain);
  sub.connect(monoDown);
  monoDown.connect(monoGain);
  stGain.connect(limiter);
  monoGain.connect(limiter); // mono output is spread to both limiter channels
  limiter.connect(mainOut);
  mainOut.connect(ctx.destination);

  // Headphone side and split output (headphones left, audience right).
  const cueBus = gain(1);
  const hpCue = gain(1);
  const hpMaster = gain(0);
  const hpVol = gain(1);
  const hpDest = streamDest();
  const splitL = gain(1, MONO);
  const splitR = gain(1, MONO);
  const merger = ctx.createChannelMerger(2);
  const splitOut = gain(0);
  cueBus.connect(hpCue);
  hpCue.connect(hpVol);
  limiter.connect(hpMaster);
  hpMaster.connect(hpVol);
  hpVol.connect(hpDest);
  hpVol.connect(splitL);
  limiter.connect(splitR);
  splitL.connect(merger, 0, 0);
  splitR.connect(merger, 0, 1);
  merger.connect(splitOut);
  splitOut.connect(ctx.destination);

  // Measurement and recording taps, after the limiter and independent of the split switch.
  const splitter = ctx.createChannelSplitter(2);
  const anL = ctx.createAnalyser();
  const anR = ctx.createAnalyser();
  anL.fftSize = 1024;
  anR.fftSize = 1024;
  const anSpec = ctx.createAnalyser();
  anSpec.fftSize = 2048;
  anSpec.smoothingTimeConstant = 0.8;
  const recDest = streamDest();
  limiter.connect(splitter);
  splitter.connect(anL, 0);
  splitter.connect(anR, 1);
  limiter.connect(anSpec);
  limiter.connect(recDest);

  // ---- dub echo: delay → high-pass → low-pass → saturator → feedback into the delay; the return
  // is taken after the saturator, so even the first repeat is filtered and the unit passes no dry.
  // A delay inside a feedback loop repeats one render quantum late on this platform: the loop's
  // delay is one quantum short, and `align` gives the first pass that quantum back outside the loop.
  const loopLag = (ctx.renderQuantumSize || 128) / ctx.sampleRate;
  const butterworth = (type, f) => {
    const b = ctx.createBiquadFilter();
    b.type = type;
    b.frequency.value = f;
    b.Q.value = -3.01; // in dB here: 1/√2, no resonance peak to build up in the loop
    return b;
  };
  // Starts a ramp from where a parameter is now. (The platform's cancel-and-hold after an
  // exponential approach holds a wrong value, which would step.)
  const holdNow = (p, now) => {
    p.cancelScheduledValues(now);
    p.setValueAtTime(p.value, now);
  };
  // The output of the cut must not click: a ramp this long (s) instead of a step.
  const ECHO_CUT = 0.003;
  const echo = {
    in: gain(1),
    align: ctx.createDelay(1),
    delay: ctx.createDelay(6),
    hp: butterworth('highpass', 250),
    lp: butterworth('lowpass', 3200),
    sat: ctx.createWaveShaper(),
    fb: gain(0.55),
    out: gain(1),
    fbValue: 0.55,
    volume: 1,
    time: 0.6,
    spinning: false,
  };
  echo.align.delayTime.value = loopLag;
  echo.delay.delayTime.value = echo.time - loopLag;
  echo.sat.curve = unityCurve(1.2);
  echo.sat.oversample = 'none';
  echo.in.connect(echo.align);
  echo.align.connect(echo.delay);
  echo.delay.connect(echo.hp);
  echo.hp.connect(echo.lp);
  echo.lp.connect(echo.sat);
  echo.sat.connect(echo.fb);
  echo.fb.connect(echo.delay);
  echo.sat.connect(echo.out);
  echo.out.connect(master);
  // STOP pauses: every press reopens feedback and output at the end of its own pause, at the values
  // they hold then. A knob turned during a pause changes those values, not the moment.
  const ECHO_REOPEN_TC = 0.01;
  let reopens = [];
  const reopenTo = new Map(); // param → the value it reopens at
  const scheduleReopens = (now) => {
    reopens = reopens.filter((t) => t > now);
    if (!reopens.length) return;
    for (const [param, value] of reopenTo) {
      param.cancelScheduledValues(reopens[0]);
      for (const t of reopens) param.setTargetAtTime(value, t, ECHO_REOPEN_TC);
    }
  };
  const echoAim = (param, value, tc) => {
    const now = ctx.currentTime;
    if (reopens.some((t) => t > now)) {
      reopenTo.set(param, value);
      scheduleReopens(now);
    } else {
      param.setTargetAtTime(value, now, tc);
    }
  };
  Object.assign(echo, {
    // Repeat spacing t seconds; glides, never jumps.
    setTime(t) {
      if (!Number.isFinite(t)) return;
      echo.time = Math.min(5.5, Math.max(0.02, t));
      echo.delay.delayTime.setTargetAtTime(echo.time - loopLag, ctx.currentTime, 0.06);
    },
    setFeedback(v) {
      if (!Number.isFinite(v)) return;
      echo.fbValue = v;
      if (!echo.spinning) echoAim(echo.fb.gain, v, 0.02);
    },
    setVolume(v) {
      if (!Number.isFinite(v)) return;
      echo.volume = v;
      echoAim(echo.out.gain, v, 0.02);
    },
    // Above unity the repeats grow until the saturator caps them: they sustain while held.
    spin(on) {
      echo.spinning = !!on;
      echoAim(echo.fb.gain, echo.spinning ? 1.04 : echo.fbValue, echo.spinning ? 0.01 : 0.05);
    },
    // Cuts the repeats now; reopens once the delay line has emptied silently, at least 300 ms later.
    // The feedback reopens at FEEDBACK even while SPIN is held.
    stop() {
      const now = ctx.currentTime;
      for (const p of [echo.fb.gain, echo.out.gain]) {
        holdNow(p, now); // also drops the reopenings already scheduled: they are put back below
        p.linearRampToValueAtTime(0, now + ECHO_CUT);
      }
      reopens = reopens.filter((t) => t > now + ECHO_CUT); // one due during the cut gives way to it
      reopens.push(now + Math.max(0.3, echo.time + 0.05));
      reopenTo.set(echo.fb.gain, echo.fbValue);
      reopenTo.set(echo.out.gain, echo.volume);
      scheduleReopens(now);
    },
  });

  // ---- reverb: pre-delay → convolver with a generated noise response → low-pass
  // Power-law decay of uncorrelated noise per channel: a wide tail that ends at exactly 0.
  function makeIR(seconds) {
    const len = Math.max(1, Math.floor(ctx.sampleRate * seconds));
    const ir = ctx.createBuffer(2, len, ctx.sampleRate);
    const env = new Float32Array(len);
    for (let i = 0; i < len; i++) env[i] = (1 - i / len) ** 3.2;
    for (let c = 0; c < 2; c++) {
      const d = ir.getChannelData(c);
      for (let i = 0; i < len; i++) d[i] = (Math.random() * 2 - 1) * env[i];
    }
    return ir;
  }
  // A new response goes into a fresh convolver (a buffer swapped on a sounding one glitches); the
  // input crossfades to it while the old one rings out its tail, so the level holds without a step.
  const REV_XFADE = 0.05;
  const rev = {
    in: gain(1),
    pre: ctx.createDelay(1),
    conv: null,
    lp: ctx.createBiquadFilter(),
    out: gain(1),
    feed: null,
    setResponse(ir) {
      const now = ctx.currentTime, old = { feed: rev.feed, conv: rev.conv };
      const feed = gain(old.conv ? 0 : 1), conv = ctx.createConvolver();
      conv.buffer = ir;
      rev.pre.connect(feed);
      feed.connect(conv);
      conv.connect(rev.lp);
      rev.feed = feed;
      rev.conv = conv;
      if (!old.conv) return;
      feed.gain.setValueAtTime(0, now);
      feed.gain.linearRampToValueAtTime(1, now + REV_XFADE);
      const p = old.feed.gain;
      holdNow(p, now);
      p.linearRampToValueAtTime(0, now + REV_XFADE);
      // Disconnected once its tail has rung out on the audio clock (a page timer alone runs ahead
      // of a suspended or slow context).
      const until = now + REV_XFADE + old.conv.buffer.duration + 0.05;
      const drop = () => {
        if (ctx.currentTime < until && ctx.state !== 'closed') { setTimeout(drop, 250); return; }
        try { rev.pre.disconnect(old.feed); old.feed.disconnect(); old.conv.disconnect(); } catch { /* already gone */ }
      };
      setTimeout(drop, (until - now) * 1000);
    },
  };
  rev.pre.delayTime.value = 0.02;
  rev.lp.type = 'lowpass';
  rev.lp.frequency.value = 6000;
  rev.in.connect(rev.pre);
  rev.lp.connect(rev.out);
  rev.out.connect(master);
  rev.setResponse(makeIR(2.5));
  // One regeneration once the size has rested for 120 ms, not one per knob step.
  let revTimer = 0;
  function setReverbSize(seconds) {
    clearTimeout(revTimer);
    if (!Number.isFinite(seconds) || seconds <= 0) return;
    revTimer = setTimeout(() => rev.setResponse(makeIR(seconds)), 120);
  }

  const noise = ctx.createBuffer(1, ctx.sampleRate * 3, ctx.sampleRate);
  const nd = noise.getChannelData(0);
  // On a 2^-23 grid: every value is a single-precision number in [-1, 1) (a draw just under 1 would
  // otherwise round up to exactly 1 when stored).
  for (let i = 0; i < nd.length; i++) nd[i] = Math.floor(Math.random() * 16777216) / 8388608 - 1;

  let monoOn = false;
  const approach = (param, value, tc) => param.setTargetAtTime(value, ctx.currentTime, tc);

  return {
    ctx, musicBus, master, masterVol, sub, stGain, monoDown, monoGain, limiter, mainOut,
    cueBus, hpCue, hpMaster, hpVol, hpDest, splitL, splitR, merger, splitOut,
    splitter, anL, anR, anSpec, recDest, echo, rev, makeIR, setReverbSize, noise, softCurve, unityCurve,
    get mono() { return monoOn; },
    setSub(db) { approach(sub.gain, db, 0.03); },
    setMono(on) {
      monoOn = !!on;
      approach(stGain.gain, monoOn ? 0 : 1, 0.01);
      approach(monoGain.gain, monoOn ? 1.41 : 0, 0.01); // fixed make-up for the (L+R)/2 average
    },
    setSplit(on) {
      approach(mainOut.gain, on ? 0 : 1, 0.01);
      approach(splitOut.gain, on ? 1 : 0, 0.01);
    },
    setCueMix(m) {
      approach(hpCue.gain, Math.cos(m * Math.PI / 2), 0.02);
      approach(hpMaster.gain, Math.sin(m * Math.PI / 2), 0.02);
    },
  };
}

const Engine = (() => {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  const ctx = new Ctx({ latencyHint: 'interactive' });
  const g = buildMasterGraph(ctx);

  // Browsers start the context suspended until a user gesture.
  const resume = () => { if (ctx.state !== 'running') ctx.resume().catch(() => {}); };
  window.addEventListener('pointerdown', resume, true);
  window.addEventListener('keydown', resume, true);

  const klReady = (async () => {
    if (!ctx.audioWorklet || typeof ctx.audioWorklet.addModule !== 'function') return false;
    try {
      await ctx.audioWorklet.addModule('js/keylock-worklet.js');
      return true;
    } catch (e) {
      console.warn('key lock : module non chargé', e);
      return false;
    }
  })();

  // ---- signal helpers ----

  const scratch = new Float32Array(1024);
  function peak(an) {
    an.getFloatTimeDomainData(scratch);
    let p = 0;
    for (let i = 0; i < 1024; i++) {
      const v = scratch[i] < 0 ? -scratch[i] : scratch[i];
      if (v > p) p = v;
    }
    return p;
  }

  function levelOf(p) {
    const v = (20 * Math.log10(p + 0.000001) + 45) / 45;
    return v < 0 ? 0 : v > 1 ? 1 : v;
  }

  async function decode(file) {
    const bytes = await file.arrayBuffer();
    return ctx.decodeAudioData(bytes);
  }

  // ---- track analysis (pure: works on a buffer from any context) ----

  // Self-contained, as it is also the body of the analysis worker below.
  const trackAnalysis = () => {
    // One-pole low-pass y += a·(x − y), written below as y = (1 − a)·y + a·x for a shorter serial chain.
    const lowpassCoef = (f, sr) => 1 - Math.exp(-2 * Math.PI * f / sr);
    const max = (a, b) => 0.5 * (a + b + Math.abs(a - b));
    const channels = (buffer) => {
      const L = buffer.getChannelData(0);
      return [L, buffer.numberOfChannels > 1 ? buffer.getChannelData(1) : L];
    };

    function computePeaks(buffer, R = 400) {
      const sr = buffer.sampleRate, n = buffer.length;
      const [L, Rt] = channels(buffer);
      const bins = Math.ceil(n * R / sr);
      const full = new Float32Array(bins), mid = new Float32Array(bins), low = new Float32Array(bins);
      const al = lowpassCoef(180, sr), am = lowpassCoef(2200, sr), bl = 1 - al, bm = 1 - am;
      let yl = 0, ym = 0, mx = 0;
      for (let b = 0; b < bins; b++) {
        const s0 = Math.floor(b * sr / R);
        const s1 = Math.min(n, Math.floor((b + 1) * sr / R));
        // Two samples per step and max(a, b) = (a + b + |a - b|) / 2: the running maxima then have no
        // data-dependent branch (music mispredicts them) and half the serial dependency.
        let pf = 0, pm = 0, pl = 0, i = s0;
        for (; i + 1 < s1; i += 2) {
          const x0 = (L[i] + Rt[i]) * 0.5, x1 = (L[i + 1] + Rt[i + 1]) * 0.5;
          const l0 = bl * yl + al * x0, m0 = bm * ym + am * x0;
          yl = bl * l0 + al * x1;
          ym = bm * m0 + am * x1;
          pf = max(pf, max(Math.abs(x0), Math.abs(x1)));
          pm = max(pm, max(Math.abs(m0), Math.abs(ym)));
          pl = max(pl, max(Math.abs(l0), Math.abs(yl)));
        }
        if (i < s1) {
          const x = (L[i] + Rt[i]) * 0.5;
          yl = bl * yl + al * x;
          ym = bm * ym + am * x;
          pf = max(pf, Math.abs(x));
          pm = max(pm, Math.abs(ym));
          pl = max(pl, Math.abs(yl));
        }
        full[b] = pf;
        mid[b] = pm;
        low[b] = pl * 1.3;
        if (full[b] > mx) mx = full[b];
      }
      // Divide by the stored (single-precision) maximum so the loudest bin comes out exactly 1.
      const d = mx > 0 ? mx : 1;
      for (let b = 0; b < bins; b++) {
        full[b] = full[b] / d;
        const m = mid[b] / d;
        mid[b] = m < full[b] ? m : full[b];
        const l = low[b] / d;
        low[b] = l < mid[b] ? l : mid[b];
      }
      return { R, full, mid, low };
    }

    const HOP = 512;
    const SUB = 4;               // sub-hops per hop for the phase: 128 samples, 2.9 ms at 44.1 kHz
    const FOLD_LO = 65, FOLD_HI = 135;
    const BPM_SLOW = 55, BPM_FAST = 180;
    // Onset bands, split by two-pole low-passes: bass (kick, bass line), low mids, mids, highs.
    const BAND_SPLITS = [150, 600, 2500];
    const BANDS = BAND_SPLITS.length + 1;
    const FLOOR = 0.001;         // energy floor of each band's log, relative to the band's mean
    const MULTIPLES = 6;         // beat multiples a tempo candidate is scored on (up to a bar of 4 or two of 3)
    const PHASE_PARTS = [1 / 4, 1 / 3, 1 / 2, 2 / 3, 3 / 4];
    const LEVEL_KEEP = 0.8;      // a faster metrical level this close to the best one is the beat
    const ONSET_HALF = 0.5;      // share of the peak rise where an onset is taken to start

    function analyzeBPM(buffer) {
      const sr = buffer.sampleRate, n = buffer.length;
      const [L, Rt] = channels(buffer);
      const winLen = Math.min(n, Math.floor(sr * 120));
      const start = Math.max(0, Math.floor((n - winLen) / 2));
      const frames = Math.floor(winLen / HOP);
      if (frames < 400) return null;
      const q = HOP / SUB, fines = frames * SUB;

      // Band energies per sub-hop (band-major), from cascades of one-pole low-passes (12 dB/octave).
      const E = new Float64Array(BANDS * fines);
      {
        const c = BAND_SPLITS.map((f) => lowpassCoef(f, sr));
        const [c0, c1, c2] = c;
        let a0 = 0, b0 = 0, a1 = 0, b1 = 0, a2 = 0, b2 = 0;
        for (let w = 0; w < fines; w++) {
          let e0 = 0, e1 = 0, e2 = 0, e3 = 0;
          const i0 = start + w * q, i1 = i0 + q;
          for (let i = i0; i < i1; i++) {
            const x = (L[i] + Rt[i]) * 0.5;
            a0 += c0 * (x - a0); b0 += c0 * (a0 - b0);
            a1 += c1 * (x - a1); b1 += c1 * (a1 - b1);
            a2 += c2 * (x - a2); b2 += c2 * (a2 - b2);
            const v1 = b1 - b0, v2 = b2 - b1, v3 = x - b2;
            e0 += b0 * b0; e1 += v1 * v1; e2 += v2 * v2; e3 += v3 * v3;
          }
          E[w] = e0; E[fines + w] = e1; E[2 * fines + w] = e2; E[3 * fines + w] = e3;
        }
      }
      const floors = new Float64Array(BANDS);
      for (let b = 0; b < BANDS; b++) {
        let s = 0;
        for (let w = 0; w < fines; w++) s += E[b * fines + w];
        floors[b] = FLOOR * s / fines / q + 1e-12;
      }

      // Onset strength per hop: the rise of each band's log energy, summed over the bands (spectral
      // flux on log bands); the bass band's alone as well.
      const onset = new Float64Array(frames), lowOn = new Float64Array(frames);
      for (let b = 0; b < BANDS; b++) {
        let prev = 0;
        for (let f = 0; f < frames; f++) {
          const o = b * fines + f * SUB;
          const e = Math.log((E[o] + E[o + 1] + E[o + 2] + E[o + 3]) / HOP + floors[b]);
          if (f > 0 && e > prev) { onset[f] += e - prev; if (b === 0) lowOn[f] = e - prev; }
          prev = e;
        }
      }
      // The same at each sub-hop, against the hop just before it: largest where the attack starts.
      // `fine` sums the log rises of all bands; `hit` the amplitude rises, each band relative to
      // its own mean level (so a loud note weighs more than a soft one after a rest); `kick` the
      // bass band's amplitude rise; `snare` what rises above the bass (mids and highs).
      const fine = new Float64Array(fines), hit = new Float64Array(fines);
      const kick = new Float64Array(fines), snare = new Float64Array(fines);
      for (let b = 0; b < BANDS; b++) {
        const o = b * fines;
        let mean = 0;
        for (let w = 0; w < fines; w++) mean += Math.sqrt(E[o + w] / q);
        const k = mean > 0 ? fines / mean : 0;
        let h = 0;
        for (let w = 0; w < fines; w++) {
          if (w >= SUB) {
            const now = E[o + w] / q, before = h / HOP;
            const r = Math.log(now + floors[b]) - Math.log(before + floors[b]);
            if (r > 0) fine[w] += r;
            const a = (Math.sqrt(now) - Math.sqrt(before)) * k;
            if (a > 0) { hit[w] += a; if (b === 0) kick[w] = a; else snare[w] += a / (BANDS - 1); }
            h -= E[o + w - SUB];
          }
          h += E[o + w];
          if (h < 0) h = 0;
        }
      }
      for (let w = 0; w < fines; w++) snare[w] = Math.max(0, snare[w] - kick[w]);

      // Local mean removal over 17 frames (shortened at the ends).
      const centred = (env, half) => {
        const len = env.length, csum = new Float64Array(len + 1), out = new Float64Array(len);
        for (let f = 0; f < len; f++) csum[f + 1] = csum[f] + env[f];
        for (let f = 0; f < len; f++) {
          const lo = Math.max(0, f - half), hi = Math.min(len - 1, f + half);
          const v = env[f] - (csum[hi + 1] - csum[lo]) / (hi - lo + 1);
          out[f] = v > 0 ? v : 0;
        }
        return out;
      };
      const oc = centred(onset, 8);
      const fineC = centred(fine, 8 * SUB);

      // Autocorrelation of the onset strength up to four of the slowest beats.
      const fps = sr / HOP;
      const minLag = fps * 60 / BPM_FAST, maxLag = fps * 60 / BPM_SLOW;
      const acLen = Math.min(frames - 1, Math.ceil(MULTIPLES * maxLag) + 3);
      const ac = new Float64Array(acLen + 1);
      for (let lag = 1; lag <= acLen; lag++) {
        let s = 0;
        for (let i = 0, e = frames - lag; i < e; i++) s += oc[i] * oc[i + lag];
        ac[lag] = s / (frames - lag);
      }
      // A period between two whole lags splits its peak over both entries: each entry counts with
      // its larger neighbour (the mass of its peak), the best within a frame of the lag.
      // Peaks above the autocorrelation's local level (dense music lifts every lag alike).
      const acH = new Float64Array(acLen + 1);
      for (let i = 1; i <= acLen; i++) {
        const lo = Math.max(1, i - 8), hi = Math.min(acLen, i + 8);
        let m = 0;
        for (let j = lo; j <= hi; j++) m += ac[j];
        acH[i] = Math.max(0, ac[i] - m / (hi - lo + 1));
      }
      const at = (i) => (i >= 1 && i <= acLen ? acH[i] : 0);
      const mass = (i) => at(i) + Math.max(at(i - 1), at(i + 1));
      const peakAt = (x) => {
        const i = Math.round(x);
        return Math.max(mass(i - 1), mass(i), mass(i + 1));
      };
      // A beat period is scored on the pulse it predicts at one to four beats: the true beat finds
      // onsets at all of them, while 2/3 or 3/2 of it (the usual error on swing, shuffle and
      // eighth-note bass lines) meets the music only at every second or third.
      const pulse = (lag) => {
        let s = 0, k = 0;
        for (let m = 1; m <= MULTIPLES && m * lag <= acLen; m++) { s += peakAt(m * lag); k++; }
        return k ? s / k : 0;
      };
      let bestLag = 0, bestPulse = 0;
      for (let lag = Math.max(2, minLag); lag <= maxLag; lag += 0.25) {
        const v = pulse(lag);
        if (v > bestPulse) { bestPulse = v; bestLag = lag; }
      }
      if (!(bestPulse > 0)) return null;
      // The beat is the fastest level the music is built on: where the best period is a bar or a
      // half bar, its half, third or quarter scoring nearly as well is taken instead (folding a
      // triple bar by two would give 2/3 of the beat), down to beats twice as fast as the lags
      // searched (folded afterwards).
      for (const d of [4, 3, 2]) {
        const lag = bestLag / d;
        if (lag >= minLag / 2 && pulse(lag) >= LEVEL_KEEP * bestPulse) { bestLag = lag; break; }
      }
      // The period, precisely: the autocorrelation's peak (between entries) near the furthest
      // multiple of it that was computed, divided back.
      {
        const k = Math.max(1, Math.min(8, Math.floor((acLen - 2) / bestLag)));
        const reach = Math.max(1, Math.round(0.02 * k * bestLag));
        let bi = Math.round(k * bestLag), bv = -1;
        for (let i = Math.max(2, bi - reach), e = Math.min(acLen - 1, bi + reach); i <= e; i++) if (ac[i] > bv) { bv = ac[i]; bi = i; }
        const y0 = ac[bi - 1], y1 = ac[bi], y2 = bi + 1 <= acLen ? ac[bi + 1] : 0, den = y0 - 2 * y1 + y2;
        const d = den < 0 ? Math.max(-0.5, Math.min(0.5, 0.5 * (y0 - y2) / den)) : 0;
        bestLag = (bi + d) / k;
      }
      const beatLag = bestLag;
      let coarse = 60 * fps / bestLag;
      while (coarse < FOLD_LO) coarse *= 2;
      while (coarse >= FOLD_HI) coarse /= 2;
      // Tempo confidence: how much the chosen period stands out from periods that are not its
      // multiples or divisions (a flat pulse gives 0, a clear one close to 1).
      let rival = 0;
      {
        for (let lag = Math.max(2, minLag); lag <= maxLag; lag += 0.25) {
          let r = lag / beatLag;
          if (r < 1) r = 1 / r;
          const near = Math.abs(r - Math.round(r)) < 0.06 * Math.round(r);
          if (!near) rival = Math.max(rival, pulse(lag));
        }
      }
      const tempoPulse = pulse(beatLag);
      const bpmConf = tempoPulse > 0 ? Math.max(0, Math.min(1, 2 * (1 - rival / tempoPulse))) : 0;

      // Comb refinement of tempo and phase on the centred onset, read between frames.
      const lastPos = frames - 1;
      let bestT = coarse, bestFramePh = 0, bestComb = -1;
      const span = Math.max(1.5, coarse * 0.025);
      for (let k = 0, steps = Math.round(span / 0.01); k <= steps; k++) {
        // (a candidate past an edge of the folded range is taken folded: near the edge, the true
        // tempo may lie on the other side)
        let tempo = coarse - span + 0.02 * k;
        if (tempo >= FOLD_HI) tempo /= 2; else if (tempo < FOLD_LO) tempo *= 2;
        const period = 60 * fps / tempo;
        for (let ph = 0; ph < period; ph++) {
          let s = 0, cnt = 0;
          for (let pos = ph; pos < lastPos; pos = ph + (++cnt) * period) {
            const i = pos | 0, fr = pos - i;
            s += oc[i] + (oc[i + 1] - oc[i]) * fr;
          }
          if (cnt === 0) continue;
          const m = s / cnt;
          if (m > bestComb) { bestComb = m; bestT = tempo; bestFramePh = ph; }
        }
      }

      // Mean of a sub-hop envelope at the lines of a grid (phase taken modulo the period).
      const combOf = (env, period, ph) => {
        const p0 = ((ph % period) + period) % period;
        let s = 0, cnt = 0;
        for (let pos = p0; pos < fines - 1; pos = p0 + (++cnt) * period) s += env[Math.round(pos)];
        return cnt ? s / cnt : 0;
      };
      // Tempo and phase again on the sub-hop envelope, near those found above: the hop alone
      // leaves the tempo a few hundredths off, which moves the grid by milliseconds over a track.
      {
        const t0 = bestT, ph0 = bestFramePh * SUB;
        let bv = -1;
        for (let k = -20; k <= 20; k++) {
          const tempo = t0 + 0.005 * k, period = 60 * sr / (q * tempo);
          if (tempo < FOLD_LO - 1.5 || tempo > FOLD_HI + 1.5) continue;
          for (let ph = Math.max(0, ph0 - SUB); ph <= ph0 + SUB; ph++) {
            const v = combOf(fineC, period, ph);
            if (v > bv) { bv = v; bestT = tempo; bestFramePh = ph / SUB; }
          }
        }
      }
      const fperiod = 60 * sr / (q * bestT);
      const comb = (ph) => combOf(fineC, fperiod, ph);
      const peakNear = (centre, reach) => {
        let bp = centre, bv = -Infinity;
        for (let ph = Math.round(centre - reach); ph <= Math.round(centre + reach); ph++) {
          const v = comb(ph);
          if (v > bv) { bv = v; bp = ph; }
        }
        return [bp, bv];
      };
      let [bestPh] = peakNear(bestFramePh * SUB, SUB);

      // Which onset of the beat is the beat. The log rises favour whatever starts after a quiet
      // moment (a swung or off-beat hat, a bass note after a rest), so the lines at a quarter, a
      // third, a half, two thirds and three quarters of a beat away compete on four cues: the
      // amplitude rise of all bands, the bass's (kick and bass mark the beat), a backbeat (every
      // other line carrying a hit above the bass, the snare on 2 and 4), and the change of the
      // sound across the line (chords and bass notes change on beats).
      const combAt = (env, centre, period) => {
        let bv = 0;
        for (let ph = Math.round(centre) - 2 * SUB; ph <= Math.round(centre) + 2 * SUB; ph++) bv = Math.max(bv, combOf(env, period, ph));
        return bv;
      };
      const backbeat = (c) => Math.max(combAt(snare, c, 2 * fperiod), combAt(snare, c + fperiod, 2 * fperiod));
      // the change: log band levels over the half beat after a line against the half beat before
      const novelty = new Float64Array(fines);
      {
        const W = Math.max(2, Math.round(fperiod / 2));
        for (let b = 0; b < BANDS; b++) {
          const o = b * fines, cs = new Float64Array(fines + 1);
          for (let w = 0; w < fines; w++) cs[w + 1] = cs[w] + Math.log(E[o + w] / q + floors[b]);
          for (let w = W; w + W <= fines; w++) novelty[w] += Math.abs((cs[w + W] - cs[w]) - (cs[w] - cs[w - W])) / W;
        }
      }
      const cues = [(c) => combAt(hit, c, fperiod), (c) => combAt(kick, c, fperiod), backbeat, (c) => combAt(novelty, c, fperiod)];
      // Each cue votes with its value relative to its best among the candidates.
      const cands = [bestPh, ...PHASE_PARTS.map((part) => bestPh + part * fperiod)];
      const votes = cands.map(() => 0);
      for (const cue of cues) {
        const v = cands.map(cue), top = Math.max(...v);
        if (top > 0) v.forEach((x, i) => { votes[i] += x / top; });
      }
      const scored = cands.map((c, i) => [c, votes[i]]);
      scored.sort((a, b) => b[1] - a[1]);
      let moved = scored[0][0];
      if (moved !== bestPh) bestPh = peakNear(moved, SUB)[0];
      // The beat starts where the rise begins, not where it peaks (slow attacks, several
      // instruments a few milliseconds apart): the earliest sub-hop before the peak, up to two
      // hops back, whose comb keeps half of the peak's.
      {
        const top = comb(bestPh), from = bestPh;
        while (bestPh > from - 2 * SUB && comb(bestPh - 1) >= ONSET_HALF * top) bestPh--;
      }
      if (bestPh < 0) bestPh += fperiod;
      // Grid confidence: the winner's lead (votes) over the next candidate.
      const lead = scored.length > 1 && scored[0][1] > 0 ? 1 - scored[1][1] / scored[0][1] : 1;
      const gridConf = Math.max(0, Math.min(1, 2.5 * lead));

      const beat = 60 / bestT;
      let offset = ((start + bestPh * q) / sr) % beat;
      if (offset < 0) offset += beat;
      const bpm = Math.floor(bestT * 100 + 0.5) / 100;
      // Rounding the tempo up shortens the reported beat a little: an offset in that sliver is the
      // next grid line, so callers always get an offset within one reported beat.
      if (offset >= 60 / bpm) offset -= 60 / bpm;
      const round2 = (v) => Math.round(v * 100) / 100;
      return { bpm, offset, bpmConf: round2(Math.min(1, bpmConf)), gridConf: round2(gridConf) };
    }

    // Each analysis asked for in `want`, on its own: one that throws gives null, and its error text
    // under its name in `failed`, so that the caller can tell a failure from "nothing found".
    function analyzeAll(buffer, want, keys) {
      const out = {};
      const run = (name, fn) => {
        if (!want[name]) return;
        try { out[name] = fn(); } catch (err) {
          out[name] = null;
          (out.failed || (out.failed = {}))[name] = String((err && err.message) || err);
        }
      };
      run('peaks', () => computePeaks(buffer, want.peaks));
      run('tempo', () => analyzeBPM(buffer));
      run('key', () => keys.analyze(buffer));
      return out;
    }

    return { computePeaks, analyzeBPM, analyzeAll };
  };
  const { computePeaks, analyzeBPM, analyzeAll } = trackAnalysis();

  function makeReversed(buf) {
    const n = buf.length, out = ctx.createBuffer(buf.numberOfChannels, n, buf.sampleRate);
    for (let c = 0; c < buf.numberOfChannels; c++) {
      const src = buf.getChannelData(c), dst = out.getChannelData(c);
      for (let i = 0; i < n; i++) dst[i] = src[n - 1 - i];
    }
    return out;
  }

  // ---- analysis off the page thread ----
  // Tempo, key and peaks of a whole track take 100 ms and more: run on the page they freeze the
  // displays and every control. A worker runs the same code (this section and the key module) on
  // copies of the samples, so the results are those of the functions above, bit for bit.
  const COPY_CHUNK = 1 << 20;   // samples copied per page task (about a millisecond)
  let worker = null, workerFailed = false, jobSeq = 0;
  const jobs = new Map();
  const pageTask = () => new Promise((res) => setTimeout(res, 0));

  function analysisWorker() {
    if (worker || workerFailed) return worker;
    try {
      const keysUrl = new URL('js/keys.js', document.baseURI).href;
      // The samples come in slices (so that no page task allocates or copies a whole track), are
      // put together here, and the job runs when its last slice is in.
      const src = `importScripts(${JSON.stringify(keysUrl)});
const analysis = (${trackAnalysis.toString()})();
const pending = new Map();
onmessage = (e) => {
  const m = e.data;
  if (m.type === 'begin') {
    const chans = [];
    for (let c = 0; c < m.channels; c++) chans.push(new Float32Array(m.length));
    pending.set(m.id, { ...m, chans });
    return;
  }
  const job = pending.get(m.id);
  if (!job) return;
  if (m.type === 'slice') { job.chans[m.c].set(m.data, m.off); return; }
  pending.delete(m.id);
  const { id, sampleRate, length, chans, want } = job;
  const buffer = { sampleRate, length, numberOfChannels: chans.length, getChannelData: (c) => chans[c] };
  const out = { id, ...analysis.analyzeAll(buffer, want, Keys) };
  const moved = out.peaks ? [out.peaks.full.buffer, out.peaks.mid.buffer, out.peaks.low.buffer] : [];
  postMessage(out, moved);
};`;
      const url = URL.createObjectURL(new Blob([src], { type: 'text/javascript' }));
      worker = new Worker(url);
      URL.revokeObjectURL(url);
      worker.onmessage = (e) => {
        const job = jobs.get(e.data.id);
        if (!job) return;
        jobs.delete(e.data.id);
        job.resolve(e.data);
      };
      // A worker that cannot start (or dies) hands its jobs back to the page thread.
      worker.onerror = (e) => {
        if (e && e.preventDefault) e.preventDefault();
        workerFailed = true;
        worker = null;
        for (const job of jobs.values()) job.resolve(null);
        jobs.clear();
      };
    } catch (e) {
      workerFailed = true;
      worker = null;
    }
    return worker;
  }

  const analyzeHere = (buffer, want) => analyzeAll(buffer, want, Keys);

  // want: { peaks: bins per second (or 0), tempo: bool, key: bool }. Resolves to { peaks, tempo,
  // key } (only those asked for; null where there is none or the analysis failed) and, when an
  // analysis threw, `failed` with its error text under its name; never rejects.
  async function analyzeTrack(buffer, want) {
    const w = analysisWorker();
    if (!w) return analyzeHere(buffer, want);
    const n = buffer.length, count = Math.min(2, buffer.numberOfChannels);
    const id = ++jobSeq;
    const reply = new Promise((resolve) => jobs.set(id, { resolve }));
    try {
      w.postMessage({ type: 'begin', id, sampleRate: buffer.sampleRate, length: n, channels: count, want });
      for (let c = 0; c < count; c++) {
        const src = buffer.getChannelData(c);
        for (let off = 0; off < n; off += COPY_CHUNK) {
          const data = src.slice(off, Math.min(n, off + COPY_CHUNK));
          w.postMessage({ type: 'slice', id, c, off, data }, [data.buffer]);
          await pageTask();
        }
      }
      w.postMessage({ type: 'run', id });
    } catch (e) {
      // (a worker that failed meanwhile has already answered null)
      const job = jobs.get(id);
      if (job) { jobs.delete(id); job.resolve(null); }
    }
    const answer = await reply;
    if (!answer) return analyzeHere(buffer, want);
    const out = {};
    for (const k of ['peaks', 'tempo', 'key']) if (want[k]) out[k] = answer[k] || null;
    if (answer.failed) out.failed = answer.failed;
    return out;
  }

  return {
    ctx: g.ctx, master: g.master, musicBus: g.musicBus,
    setSub: g.setSub, setMono: g.setMono, get mono() { return g.mono; },
    masterVol: g.masterVol, limiter: g.limiter, anL: g.anL, anR: g.anR, anSpec: g.anSpec,
    klReady, recDest: g.recDest,
    echo: g.echo, rev: g.rev, setReverbSize: g.setReverbSize,
    cueBus: g.cueBus, hpVol: g.hpVol, hpDest: g.hpDest,
    setSplit: g.setSplit, setCueMix: g.setCueMix,
    noise: g.noise, softCurve: g.softCurve, peak, levelOf, decode,
    makeReversed, computePeaks, analyzeBPM,
    analyzeTrack,
  };
})();
