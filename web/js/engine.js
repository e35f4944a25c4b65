// Audio engine: the page's one audio context, the master chain and headphone/split outputs that
// every part connects to, a few shared signal helpers, and the track analyses (peaks, reversed
// copy, tempo and first beat).

// The shared graph and its units. Each unit takes the context and the node it plays into, so a
// test renders it on its own offline context; `buildMasterGraph` builds them all in signal order.
const buildMasterGraph = (() => {
  function makeGain(ctx, value, opts) {
    const g = ctx.createGain();
    g.gain.value = value;
    if (opts) Object.assign(g, opts);
    return g;
  }
  // Starts a ramp from where a parameter is now. (The platform's cancel-and-hold after an
  // exponential approach holds a wrong value, which would step.)
  const holdNow = (p, now) => {
    p.cancelScheduledValues(now);
    p.setValueAtTime(p.value, now);
  };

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

  // Dub echo: delay → high-pass → low-pass → saturator → feedback into the delay; the return
  // is taken after the saturator, so even the first repeat is filtered and the unit passes no dry.
  // A delay inside a feedback loop repeats one render quantum late on this platform: the loop's
  // delay is one quantum short, and `align` gives the first pass that quantum back outside the loop.
  function echoUnit(ctx, dest) {
    const gain = (v, o) => makeGain(ctx, v, o);
    const loopLag = (ctx.renderQuantumSize || 128) / ctx.sampleRate;
    const butterworth = (type, f) => {
      const b = ctx.createBiquadFilter();
      b.type = type;
      b.frequency.value = f;
      b.Q.value = -3.01; // in dB here: 1/√2, no resonance peak to build up in the loop
      return b;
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
    echo.out.connect(dest);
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
    return echo;
  }

  // Reverb: pre-delay → convolver with a generated noise response → low-pass
  // Gives the unit with `makeIR` and `setReverbSize`.
  function reverbUnit(ctx, dest) {
    const gain = (v, o) => makeGain(ctx, v, o);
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
    rev.out.connect(dest);
    rev.setResponse(makeIR(2.5));
    // One regeneration once the size has rested for 120 ms, not one per knob step.
    let revTimer = 0;
    function setReverbSize(seconds) {
      clearTimeout(revTimer);
      if (!Number.isFinite(seconds) || seconds <= 0) return;
      revTimer = setTimeout(() => rev.setResponse(makeIR(seconds)), 120);
    }
    return { rev, makeIR, setReverbSize };
  }

  // Builds the whole shared graph on any context (the live one, or an offline one in tests) and
  // returns its nodes and the setters that act on them. Stages are listed in signal order.
  return Object.assign(function buildMasterGraph(ctx) {
    const gain = (value, opts) => makeGain(ctx, value, opts);
    const MONO = { channelCount: 1, channelCountMode: 'explicit', channelInterpretation: 'speakers' };
    // Offline contexts have no stream destinations; plain gains stand in so the taps stay measurable.
    const streamDest = () => (ctx.createMediaStreamDestination ? ctx.createMediaStreamDestination()
      : gain(1, { channelCount: 2, channelCountMode: 'explicit' }));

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
    // The recording point: the master after the limiter, plus whatever is recorded without being heard
    // (the dry microphone); it feeds the media recorder's stream and the WAV tap alike.
    const recBus = gain(1);
    const recDest = streamDest();
    limiter.connect(splitter);
    splitter.connect(anL, 0);
    splitter.connect(anR, 1);
    limiter.connect(anSpec);
    limiter.connect(recBus);
    recBus.connect(recDest);

    const echo = echoUnit(ctx, master);
    const { rev, makeIR, setReverbSize } = reverbUnit(ctx, master);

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
      splitter, anL, anR, anSpec, recBus, recDest, echo, rev, makeIR, setReverbSize, noise, softCurve, unityCurve,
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
  }, { echoUnit, reverbUnit });
})();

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

  // ---- decoding off the page thread
  // The browser's own decoder hands its whole result to the page thread in one piece: for a long
  // track that is a stop of a tenth of a second and more, and the longest files fail without a
  // word. MP3, WAV and AIFF are taken apart here instead and decoded in a worker (MP3 frames by
  // WebCodecs), resampled to the context's rate there, and reach the page in slices that it lays
  // into the track's buffer a few at a time. The length is known from the headers before anything
  // is decoded. Other formats, and any file these steps cannot take, go to the browser's decoder.
  // Self-contained: this is the body of the decoding worker.
  const trackDecoding = () => {
    const SLICE = 1 << 17;          // frames per slice sent to the page
    const TAPS = 16;                // resampler taps on each side of a sample
    const PHASES_MAX = 2048;        // a rate pair needing more filter phases is interpolated
    const KAISER_BETA = 8.6;
    const QUEUE = 256;              // MP3 frames queued in the decoder at most (refilled from half)

    // ---- MP3: frame headers, the encoder's delay and padding
    const MP3_RATES = [[11025, 12000, 8000], null, [22050, 24000, 16000], [44100, 48000, 32000]];
    const MP3_KBPS = {
      1: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
      2: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
    };
    const DECODER_DELAY = 529;      // samples every MPEG layer III decoder adds in front
    function mp3Header(u, p) {
      if (p + 4 > u.length || u[p] !== 0xff || (u[p + 1] & 0xe0) !== 0xe0) return null;
      const ver = (u[p + 1] >> 3) & 3, layer = (u[p + 1] >> 1) & 3;
      const bi = u[p + 2] >> 4, si = (u[p + 2] >> 2) & 3, pad = (u[p + 2] >> 1) & 1;
      if (ver === 1 || layer !== 1 || bi === 0 || bi === 15 || si === 3) return null;
      const mpeg1 = ver === 3, sr = MP3_RATES[ver][si], kbps = MP3_KBPS[mpeg1 ? 1 : 2][bi];
      const len = Math.floor((mpeg1 ? 144000 : 72000) * kbps / sr) + pad;
      return { ver, sr, len, spf: mpeg1 ? 1152 : 576, ch: (u[p + 3] >> 6) === 3 ? 1 : 2, kbps };
    }
    const same = (a, b) => a && b && a.ver === b.ver && a.sr === b.sr;
    function mp3Frames(u) {
      let p = 0;
      while (p + 10 <= u.length && u[p] === 0x49 && u[p + 1] === 0x44 && u[p + 2] === 0x33) {
        p += 10 + (((u[p + 6] & 0x7f) << 21) | ((u[p + 7] & 0x7f) << 14) | ((u[p + 8] & 0x7f) << 7) | (u[p + 9] & 0x7f))
          + (u[p + 5] & 0x10 ? 10 : 0);
      }
      // A frame counts only when the next one follows where its length says (no false sync).
      const sync = (from) => {
        for (let q = from; q + 4 <= u.length; q++) {
          const h = mp3Header(u, q);
          if (h && (q + h.len >= u.length - 4 || same(h, mp3Header(u, q + h.len)))) return q;
        }
        return -1;
      };
      p = sync(p);
      if (p < 0) return null;
      const first = mp3Header(u, p);
      const offs = [], lens = [];
      while (p >= 0 && p + 4 <= u.length) {
        const h = mp3Header(u, p);
        if (!same(h, first) || p + h.len > u.length) {
          if (u[p] === 0x54 && u[p + 1] === 0x41 && u[p + 2] === 0x47) break; // the closing tag
          p = sync(p + 1);
          continue;
        }
        if (h.ch !== first.ch) return null;
        offs.push(p); lens.push(h.len);
        p += h.len;
      }
      if (!offs.length) return null;
      // The first frame may be the encoder's information frame: no audio, and the delay and padding.
      let skip = 0, trim = 0;
      const side = first.ver === 3 ? (first.ch === 1 ? 17 : 32) : (first.ch === 1 ? 9 : 17);
      const x = offs[0] + 4 + side, tag = String.fromCharCode(u[x], u[x + 1], u[x + 2], u[x + 3]);
      if (tag === 'Xing' || tag === 'Info') {
        const fl = (u[x + 4] << 24) | (u[x + 5] << 16) | (u[x + 6] << 8) | u[x + 7];
        const l = x + 8 + (fl & 1 ? 4 : 0) + (fl & 2 ? 4 : 0) + (fl & 4 ? 100 : 0) + (fl & 8 ? 4 : 0);
        if (l + 24 <= u.length && /^[A-Za-z]{4}$/.test(String.fromCharCode(u[l], u[l + 1], u[l + 2], u[l + 3]))) {
          skip = (u[l + 21] << 4) | (u[l + 22] >> 4);
          trim = ((u[l + 22] & 15) << 8) | u[l + 23];
        }
        offs.shift(); lens.shift();
        skip += DECODER_DELAY;
        trim = Math.max(0, trim - DECODER_DELAY);
      }
      const total = offs.length * first.spf;
      skip = Math.min(skip, total);
      return { ...first, offs, lens, skip, frames: Math.max(0, total - skip - trim) };
    }

    // ---- WAV and AIFF: integer and float samples
    const tag4 = (u, p) => String.fromCharCode(u[p], u[p + 1], u[p + 2], u[p + 3]);
    function wavInfo(u, dv) {
      if (u.length < 12 || tag4(u, 0) !== 'RIFF' || tag4(u, 8) !== 'WAVE') return null;
      let p = 12, fmt = null;
      while (p + 8 <= u.length) {
        const id = tag4(u, p), size = dv.getUint32(p + 4, true);
        if (id === 'fmt ' && size >= 16) {
          let code = dv.getUint16(p + 8, true);
          if (code === 0xfffe && size >= 40) code = dv.getUint16(p + 32, true);
          fmt = { code, ch: dv.getUint16(p + 10, true), sr: dv.getUint32(p + 12, true), bits: dv.getUint16(p + 22, true) };
        } else if (id === 'data' && fmt) {
          const bytes = Math.min(size, u.length - p - 8);
          const kind = fmt.code === 1 ? 'int' : fmt.code === 3 ? 'float' : null;
          return kind && pcmLayout({ ...fmt, kind, little: true, at: p + 8, bytes });
        }
        p += 8 + size + (size & 1);
      }
      return null;
    }
    function aiffInfo(u, dv) {
      if (u.length < 12 || tag4(u, 0) !== 'FORM' || !/^AIF[FC]$/.test(tag4(u, 8))) return null;
      let p = 12, fmt = null;
      while (p + 8 <= u.length) {
        const id = tag4(u, p), size = dv.getUint32(p + 4);
        if (id === 'COMM' && size >= 18) {
          // 80-bit extended sample rate
          const e = dv.getUint16(p + 16) & 0x7fff, m = dv.getUint32(p + 18);
          const sr = Math.round(m * Math.pow(2, e - 16383 - 31));
          const comp = size >= 22 ? tag4(u, p + 26) : 'NONE';
          const kind = comp === 'NONE' || comp === 'twos' ? 'int' : comp === 'sowt' ? 'int' : /^fl32$/i.test(comp) ? 'float' : null;
          fmt = kind && { ch: dv.getUint16(p + 8), sr, bits: /^fl32$/i.test(comp) ? 32 : dv.getUint16(p + 14), kind, little: comp === 'sowt' };
        } else if (id === 'SSND' && fmt) {
          const at = p + 16 + dv.getUint32(p + 8);
          return pcmLayout({ ...fmt, at, bytes: Math.min(size - 8, u.length - at) });
        }
        p += 8 + size + (size & 1);
      }
      return null;
    }
    function pcmLayout(f) {
      const width = Math.ceil(f.bits / 8);
      const ok = f.ch >= 1 && f.sr >= 3000 && f.sr <= 768000 &&
        (f.kind === 'int' ? width >= 1 && width <= 4 : width === 4 || width === 8);
      return ok ? { ...f, width, frames: Math.floor(f.bytes / (width * f.ch)) } : null;
    }
    // Samples of frames [from, to) of one channel, as the browser's decoder scales them.
    function pcmRead(dv, f, c, from, to) {
      const out = new Float32Array(to - from), step = f.width * f.ch, le = f.little;
      let p = f.at + from * step + c * f.width;
      if (f.kind === 'float') {
        for (let i = 0; i < out.length; i++, p += step) out[i] = f.width === 4 ? dv.getFloat32(p, le) : dv.getFloat64(p, le);
      } else if (f.width === 1) {
        // 8-bit WAV is unsigned, 8-bit AIFF signed
        for (let i = 0; i < out.length; i++, p += step) out[i] = (f.little ? dv.getUint8(p) - 128 : dv.getInt8(p)) / 128;
      } else if (f.width === 2) {
        for (let i = 0; i < out.length; i++, p += step) out[i] = dv.getInt16(p, le) / 32768;
      } else if (f.width === 3) {
        for (let i = 0; i < out.length; i++, p += step) {
          const v = le ? dv.getUint8(p) | (dv.getUint8(p + 1) << 8) | (dv.getInt8(p + 2) << 16)
            : (dv.getInt8(p) << 16) | (dv.getUint8(p + 1) << 8) | dv.getUint8(p + 2);
          out[i] = v / 8388608;
        }
      } else {
        for (let i = 0; i < out.length; i++, p += step) out[i] = dv.getInt32(p, le) / 2147483648;
      }
      return out;
    }

    // ---- resampling: windowed sinc, one filter per output phase
    const gcd = (a, b) => (b ? gcd(b, a % b) : a);
    function bessel0(x) {
      let s = 1, t = 1;
      for (let k = 1; k < 30; k++) { t *= (x / (2 * k)) * (x / (2 * k)); s += t; }
      return s;
    }
    // Output sample j sits at input position j·inRate/outRate, on the same time line as the input.
    function resampler(inRate, outRate) {
      const g = gcd(inRate, outRate), up = outRate / g, down = inRate / g;
      const phases = Math.min(up, PHASES_MAX), cut = Math.min(1, outRate / inRate) * 0.97;
      const w = 2 * TAPS, table = new Float32Array((phases + 1) * w), norm = bessel0(KAISER_BETA);
      for (let ph = 0; ph <= phases; ph++) {
        const frac = ph / phases;
        let sum = 0;
        for (let k = 0; k < w; k++) {
          const x = k - TAPS + 1 - frac, r = x / TAPS;
          const win = Math.abs(r) >= 1 ? 0 : bessel0(KAISER_BETA * Math.sqrt(1 - r * r)) / norm;
          const v = (x === 0 ? cut : Math.sin(Math.PI * cut * x) / (Math.PI * x)) * win;
          table[ph * w + k] = v;
          sum += v;
        }
        for (let k = 0; k < w; k++) table[ph * w + k] /= sum;
      }
      const exact = phases === up;
      const first = (j) => Math.floor(j * down / up) - TAPS + 1;   // first input sample of output j
      // Output samples j0 … j0 + out.length − 1 from `src`, which holds input samples from s0 on
      // (zero outside it, and past input sample n − 1).
      function run(src, s0, n, out, j0) {
        for (let i = 0; i < out.length; i++) {
          const j = j0 + i, num = j * down, base = Math.floor(num / up);
          let ph, mix = 0;
          if (exact) ph = num - base * up;
          else { const f = (num - base * up) / up * phases; ph = Math.floor(f); mix = f - ph; }
          const o = ph * w, a = base - TAPS + 1 - s0;
          let acc = 0, acc2 = 0;
          for (let k = 0; k < w; k++) {
            const s = a + k;
            if (s < 0 || s + s0 >= n || s >= src.length) continue;
            const x = src[s];
            acc += x * table[o + k];
            if (mix) acc2 += x * table[o + w + k];
          }
          out[i] = mix ? acc + (acc2 - acc) * mix : acc;
        }
      }
      return { outLength: (n) => Math.ceil(n * up / down), first, run };
    }

    // Takes the decoded channels at the file's rate as they come, and sends the page slices at the
    // context's rate as soon as the input they need is in; input no longer needed is let go, so a
    // long track is never held twice here.
    function sink(id, ch, n, inRate, outRate, base) {
      const rs = inRate === outRate ? null : resampler(inRate, outRate);
      const total = rs ? rs.outLength(n) : n;
      const ins = Array.from({ length: ch }, () => []);   // input slices of SLICE frames
      let avail = 0, next = 0;
      const send = (data, len) => {
        postMessage({ type: 'slice', id, off: next, data, done: base + (1 - base) * (next + len) / total }, data.map((d) => d.buffer));
        next += len;
      };
      const window = (c, from, to) => {
        const out = new Float32Array(to - from);
        for (let k = Math.max(0, Math.floor(from / SLICE)); k * SLICE < to && k < ins[c].length; k++) {
          const sl = ins[c][k];
          if (!sl) continue;
          const a = Math.max(from, k * SLICE), b = Math.min(to, k * SLICE + SLICE);
          out.set(sl.subarray(a - k * SLICE, b - k * SLICE), a - from);
        }
        return out;
      };
      function flush(final) {
        while (next < total) {
          const len = Math.min(SLICE, total - next);
          if (!rs) {
            if (avail < next + len) return;
            send(ins.map((l) => { const s = l[next / SLICE]; l[next / SLICE] = null; return s.length === len ? s : s.subarray(0, len); }), len);
            continue;
          }
          const from = rs.first(next), to = Math.min(n, rs.first(next + len - 1) + 2 * TAPS);
          if (avail < to && !final) return;
          send(ins.map((l, c) => { const out = new Float32Array(len); rs.run(window(c, from, to), from, n, out, next); return out; }), len);
          const keep = Math.floor(rs.first(next) / SLICE);
          for (const l of ins) for (let k = 0; k < keep; k++) l[k] = null;
        }
      }
      return {
        total,
        // frames [avail, avail + count) of every channel; sources hand at most one slice boundary's worth at a time
        push(parts, from, count) {
          let done = 0;
          while (done < count) {
            const k = Math.floor(avail / SLICE), at = avail - k * SLICE, len = Math.min(SLICE - at, count - done);
            for (let c = 0; c < ch; c++) {
              if (!ins[c][k]) ins[c][k] = new Float32Array(Math.min(SLICE, n - k * SLICE));
              ins[c][k].set(parts[Math.min(c, parts.length - 1)].subarray(from + done, from + done + len), at);
            }
            avail += len;
            done += len;
          }
          flush(false);
        },
        end() { flush(true); },
      };
    }

    // MP3 frames through WebCodecs; each decoded block goes to `take` (planes, first frame, count)
    // once the encoder's delay is dropped, and decoding stops at the track's last frame.
    async function decodeMp3(u, m, take) {
      let at = -m.skip, failed = null, wake = null;
      const resume = () => { if (wake) { const w = wake; wake = null; w(); } };
      // (the sink copies each block at once: one set of planes serves every frame)
      const planes = [];
      const dec = new AudioDecoder({
        output: (ad) => {
          try {
            const n = ad.numberOfFrames, from = Math.max(0, -at), to = Math.min(n, m.frames - at);
            if (to > from && !failed) {
              const count = Math.min(m.ch, ad.numberOfChannels);
              for (let c = 0; c < count; c++) {
                if (!planes[c] || planes[c].length < n) planes[c] = new Float32Array(n);
                ad.copyTo(planes[c].subarray(0, n), { planeIndex: c, format: 'f32-planar' });
              }
              take(planes.slice(0, count), from, to - from);
            }
            at += n;
          } catch (e) { failed = e; } finally { ad.close(); }
        },
        error: (e) => { failed = e; resume(); },
      });
      dec.configure({ codec: 'mp3', sampleRate: m.sr, numberOfChannels: m.ch });
      dec.addEventListener('dequeue', () => { if (dec.decodeQueueSize <= QUEUE / 2) resume(); });
      for (let i = 0; i < m.offs.length && !failed; i++) {
        dec.decode(new EncodedAudioChunk({ type: 'key', timestamp: Math.round(i * m.spf * 1e6 / m.sr), data: u.subarray(m.offs[i], m.offs[i] + m.lens[i]) }));
        if (dec.decodeQueueSize >= QUEUE) await new Promise((r) => { wake = r; });
      }
      if (!failed) await dec.flush().catch((e) => { failed = e; });
      if (dec.state !== 'closed') dec.close();
      if (failed) throw failed;
      if (at < m.frames) throw new Error('MP3 shorter than its frames');
    }

    // What the file holds, from its headers alone: null when none of ours can take it.
    function inspect(u) {
      const dv = new DataView(u.buffer, u.byteOffset, u.byteLength);
      const pcm = wavInfo(u, dv) || aiffInfo(u, dv);
      if (pcm) return { kind: 'pcm', ch: pcm.ch, sr: pcm.sr, frames: pcm.frames, pcm, dv };
      if (typeof AudioDecoder !== 'function') return null;
      const m = mp3Frames(u);
      return m && m.frames > 0 ? { kind: 'mp3', ch: m.ch, sr: m.sr, frames: m.frames, mp3: m } : null;
    }

    onmessage = async (e) => {
      const { id, file, rate, maxBytes } = e.data;
      try {
        const u = new Uint8Array(await file.arrayBuffer());
        const info = inspect(u);
        if (!info) { postMessage({ type: 'other', id }); return; }
        const seconds = info.frames / info.sr;
        if (seconds * rate * info.ch * 4 > maxBytes) { postMessage({ type: 'long', id, seconds, channels: info.ch }); return; }
        const length = info.sr === rate ? info.frames : Math.ceil(info.frames * rate / info.sr);
        postMessage({ type: 'info', id, channels: info.ch, length, seconds });
        // Reading the samples is most of an MP3's time, and little of a WAV's.
        const out = sink(id, info.ch, info.frames, info.sr, rate, info.kind === 'mp3' ? 0.8 : 0);
        if (info.kind === 'pcm') {
          for (let from = 0; from < info.frames; from += SLICE) {
            const to = Math.min(info.frames, from + SLICE), parts = [];
            for (let c = 0; c < info.ch; c++) parts.push(pcmRead(info.dv, info.pcm, c, from, to));
            out.push(parts, 0, to - from);
          }
        } else {
          let shown = 0, got = 0;
          await decodeMp3(u, info.mp3, (planes, from, count) => {
            out.push(planes, from, count);
            got += count;
            if (got / info.frames - shown >= 0.02) { shown = got / info.frames; postMessage({ type: 'progress', id, done: 0.8 * shown }); }
          });
        }
        out.end();
        postMessage({ type: 'end', id });
      } catch (err) {
        postMessage({ type: 'other', id, error: String((err && err.message) || err) });
      }
    };
  };

  // The page side: a worker per page, one job per decode; slices are laid into the track's buffer
  // as they come, each message a short task of its own.
  const DECODED_MAX_BYTES = 2 ** 31;  // a decoded track is kept to 2 GiB (a 90-minute stereo track fits)
  let decoder = null, decoderFailed = false, decodeSeq = 0;
  const decodeJobs = new Map();
  function decodingWorker() {
    if (decoder || decoderFailed) return decoder;
    try {
      const url = URL.createObjectURL(new Blob([`(${trackDecoding.toString()})();`], { type: 'text/javascript' }));
      decoder = new Worker(url);
      URL.revokeObjectURL(url);
      decoder.onmessage = (e) => {
        const job = decodeJobs.get(e.data.id);
        if (job) job.on(e.data);
      };
      // A worker that cannot start (or dies) leaves every decode to the browser's decoder.
      decoder.onerror = (e) => {
        if (e && e.preventDefault) e.preventDefault();
        decoderFailed = true;
        decoder = null;
        for (const job of decodeJobs.values()) job.on({ type: 'other' });
      };
    } catch (e) {
      decoderFailed = true;
      decoder = null;
    }
    return decoder;
  }

  // Longest track, in seconds, whose decoded audio keeps within the bound.
  const maxSeconds = (channels) => DECODED_MAX_BYTES / (ctx.sampleRate * Math.max(1, channels) * 4);
  const hm = (s) => { const m = Math.floor(s / 60); return m >= 60 ? Math.floor(m / 60) + ' h ' + String(m % 60).padStart(2, '0') + ' min' : m + ' min'; };
  function tooLong(seconds, channels) {
    const err = new Error('Morceau trop long : ' + hm(seconds) + ' (une platine en prend au plus ' + hm(maxSeconds(channels)) + ')');
    err.name = 'TrackTooLong';
    return err;
  }

  // Resolves to the decoded buffer, or null when the worker cannot take the file.
  // Decoded audio kept as the worker's slices, for what is only analysed: a whole-track buffer
  // costs the page thread tens of milliseconds when it is let go, slices do not.
  class SlicedAudio {
    constructor(channels, length) {
      this.numberOfChannels = channels;
      this.length = length;
      this.sampleRate = ctx.sampleRate;
      this.slices = [];            // { off, data: one array per channel }
      this._whole = [];
    }
    get duration() { return this.length / this.sampleRate; }
    // The whole channel in one array (made on first need only).
    getChannelData(c) {
      if (!this._whole[c]) {
        const out = new Float32Array(this.length);
        for (const s of this.slices) out.set(s.data[c], s.off);
        this._whole[c] = out;
      }
      return this._whole[c];
    }
  }
  const PLAYABLE_SLICES = 2;       // slices laid into a buffer per page task (well under a millisecond)
  const PLAYABLE_PIECE = 1 << 17;  // frames per slice laid in from a kept copy (as the decoder's slices)

  // A buffer the decks can play, from what `decode` gave. The slices go into it and then on, moved,
  // to the analysis of the buffer (a deck's load analyses at once), so a long track is not held
  // twice on the page and the page copies nothing for the analysis.
  async function playable(audio) {
    if (!(audio instanceof SlicedAudio)) return audio;
    if (!audio.filling) {
      audio.filling = (async () => {
        const b = ctx.createBuffer(audio.numberOfChannels, Math.max(1, audio.length), ctx.sampleRate);
        const kept = audio.kept, n = audio.length;
        if (kept && kept.length === audio.numberOfChannels && kept.every((a) => a.length === n)) {
          // The copy the worker kept from the library's analysis holds the same samples: the slices
          // go at once (a long track is not held three times), and it serves the deck's analysis.
          audio.slices = [];
          for (let off = 0, k = 1; off < n; off += PLAYABLE_PIECE, k++) {
            for (let c = 0; c < kept.length; c++) b.copyToChannel(kept[c].subarray(off, Math.min(n, off + PLAYABLE_PIECE)), c, off);
            if (k % PLAYABLE_SLICES === 0) await pageTask();
          }
        } else {
          const slices = audio.slices, feed = analysisFeed(audio.numberOfChannels, n);
          for (let i = 0; i < slices.length; i++) {
            const s = slices[i];
            for (let c = 0; c < s.data.length; c++) b.copyToChannel(s.data[c], c, s.off);
            if (feed) feed.slice(s.off, s.data);
            slices[i] = null;
            if (i % PLAYABLE_SLICES === PLAYABLE_SLICES - 1) await pageTask();
          }
          if (feed) feed.into(b);
        }
        audio.buffer = b;
        audio.slices = [];
        audio._whole = [];
        for (let c = 0; c < b.numberOfChannels; c++) audio._whole[c] = b.getChannelData(c);
        return b;
      })();
    }
    return audio.filling;
  }

  function decodeThere(w, file, onProgress, sliced) {
    return new Promise((resolve, reject) => {
      const id = ++decodeSeq;
      let out = null, feed = null;
      const end = (fn, v) => { decodeJobs.delete(id); if (feed && v !== out) feed.drop(); fn(v); };
      decodeJobs.set(id, {
        on(m) {
          try {
            if (m.type === 'info') {
              out = sliced ? new SlicedAudio(m.channels, m.length) : ctx.createBuffer(m.channels, Math.max(1, m.length), ctx.sampleRate);
              if (!sliced) feed = analysisFeed(m.channels, m.length);
            } else if (m.type === 'slice') {
              if (sliced) out.slices.push({ off: m.off, data: m.data });
              else {
                for (let c = 0; c < m.data.length; c++) out.copyToChannel(m.data[c], c, m.off);
                if (feed) feed.slice(m.off, m.data);
              }
              if (onProgress) onProgress(m.done);
            } else if (m.type === 'progress') {
              if (onProgress) onProgress(m.done);
            } else if (m.type === 'long') {
              end(reject, tooLong(m.seconds, m.channels));
            } else if (m.type === 'end') {
              if (feed) feed.into(out);
              end(resolve, out);
            } else {
              end(resolve, null);
            }
          } catch (e) {
            end(resolve, null);
          }
        },
      });
      w.postMessage({ id, file, rate: ctx.sampleRate, maxBytes: DECODED_MAX_BYTES });
    });
  }

  // Reads and decodes a whole file at the context's rate: into a buffer, or, with `sliced`, into
  // slices that `playable` turns into one when a deck needs it. `onProgress` hears the part done
  // (0 to 1) where it is known. Rejects when the file cannot be decoded, and with a `TrackTooLong`
  // error, whose message says the length and the limit, before decoding a file too long to keep.
  async function decode(file, onProgress, sliced = false) {
    const w = decodingWorker();
    const buf = w ? await decodeThere(w, file, onProgress, sliced) : null;
    if (buf) return buf;
    const bytes = await file.arrayBuffer();
    return ctx.decodeAudioData(bytes);
  }

  // ---- track analysis (pure: works on a buffer from any context) ----

  // Self-contained, as it is also the body of the analysis worker below.
  const trackAnalysis = () => {
    // One-pole low-pass y += a·(x − y), written below as y = (1 − a)·y + a·x for a shorter serial chain.
    const lowpassCoef = (f, sr) => 1 - Math.exp(-2 * Math.PI * f / sr);
    const max = (a, b) => 0.5 * (a + b + Math.abs(a - b));
    const WIDE = 64;   // bins per value of the peaks' wide layers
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
      // The same layers with each value the loudest of WIDE bins: a display that draws minutes in a
      // few pixels (the overview of a long mix) reads these instead of every bin.
      const wb = Math.ceil(bins / WIDE), wide = { k: WIDE };
      for (const [name, a] of [['full', full], ['mid', mid], ['low', low]]) {
        const w = new Float32Array(wb);
        for (let b = 0; b < bins; b++) { const j = (b / WIDE) | 0; if (a[b] > w[j]) w[j] = a[b]; }
        wide[name] = w;
      }
      return { R, full, mid, low, wide };
    }

    const HOP = 512;
    const SUB = 4;               // sub-hops per hop for the phase: 128 samples, 2.9 ms at 44.1 kHz
    const FOLD_LO = 65, FOLD_HI = 135;
    const BPM_SLOW = 55, BPM_FAST = 180;
    const WINDOW_S = 120;        // s of the track's middle that are analysed
    const MIN_FRAMES = 400;
    // Onset bands, split by two-pole low-passes: bass (kick, bass line), low mids, mids, highs.
    const BAND_SPLITS = [150, 600, 2500];
    const BANDS = BAND_SPLITS.length + 1;
    const FLOOR = 0.001;         // energy floor of each band's log, relative to the band's mean
    const MEAN_HALF = 8;         // hops each side of the local mean taken off the onset strength
    const MULTIPLES = 6;         // beat multiples a tempo candidate is scored on (up to a bar of 4 or two of 3)
    const THIRDS_WEIGHT = 0.25;  // say of the multiples' lead over the lags between them in a tempo's confidence
    // The cues of the beat among its onsets, with their votes: the amplitude rise of all bands; the
    // bass's (kick and bass mark the beat: it counts double); a backbeat (every other line carrying
    // a hit above the bass, the snare on 2 and 4); that backbeat's alternation (a part played on
    // every off-beat, a comped chord or a hat, has none); the change of the sound across the line
    // (chords and bass notes change on beats); the drum pattern (kick on one line, snare on the
    // next, in either order).
    const CUE_WEIGHTS = { hit: 1, bass: 2, backbeat: 1, alternation: 1, change: 1, pattern: 1, tone: 1 };
    const PEAK_PARTS = 8;         // onsets closer than this part of a beat are one candidate for the beat
    const PEAK_SHARE = 0.2;       // share of the strongest onset an onset needs to be a candidate
    const LEVEL_KEEP = 0.8;      // a faster metrical level this close to the best one is the beat
    const ONSET_HALF = 0.5;      // share of the peak rise where an onset is taken to start
    const START_EDGE = 0.002;    // s: a first line this close before the file's start is the start

    // Band energies of the mono mix per sub-hop (band-major), from cascades of one-pole low-passes
    // (12 dB/octave), with each band's log floor.
    function bandEnergies(L, Rt, sr, start, fines, q) {
      const E = new Float64Array(BANDS * fines);
      const [c0, c1, c2] = BAND_SPLITS.map((f) => lowpassCoef(f, sr));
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
      const floors = new Float64Array(BANDS);
      for (let b = 0; b < BANDS; b++) {
        let s = 0;
        for (let w = 0; w < fines; w++) s += E[b * fines + w];
        floors[b] = FLOOR * s / fines / q + 1e-12;
      }
      return { E, floors, fines, q };
    }

    // Onset strength per hop: the rise of each band's log energy, summed over the bands (spectral
    // flux on log bands).
    function hopOnset({ E, floors, fines }, frames) {
      const onset = new Float64Array(frames);
      for (let b = 0; b < BANDS; b++) {
        let prev = 0;
        for (let f = 0; f < frames; f++) {
          const o = b * fines + f * SUB;
          const e = Math.log((E[o] + E[o + 1] + E[o + 2] + E[o + 3]) / HOP + floors[b]);
          if (f > 0 && e > prev) onset[f] += e - prev;
          prev = e;
        }
      }
      return onset;
    }

    // The same at each sub-hop, against the hop just before it: largest where the attack starts.
    // `fine` sums the log rises of all bands; `hit` the amplitude rises, each band relative to its
    // own mean level (so a loud note weighs more than a soft one after a rest); `kick` the bass
    // band's amplitude rise; `snare` what rises above the bass (mids and highs).
    function subHopOnsets({ E, floors, fines, q }) {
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
      return { fine, hit, kick, snare };
    }

    // Local mean removal over 2·half + 1 entries (shortened at the ends), negative parts cut.
    function centred(env, half) {
      const len = env.length, csum = new Float64Array(len + 1), out = new Float64Array(len);
      for (let f = 0; f < len; f++) csum[f + 1] = csum[f] + env[f];
      for (let f = 0; f < len; f++) {
        const lo = Math.max(0, f - half), hi = Math.min(len - 1, f + half);
        const v = env[f] - (csum[hi + 1] - csum[lo]) / (hi - lo + 1);
        out[f] = v > 0 ? v : 0;
      }
      return out;
    }

    // The periodicity of the onset strength: its autocorrelation up to several of the slowest
    // beats, `pulse(lag)`, the salience of a beat period across the metrical levels above it, and
    // `clarity(lag)`, that salience with the period's lead over the lags between its multiples.
    function periodicity(oc, minLag, maxLag) {
      const frames = oc.length;
      const acLen = Math.min(frames - 1, Math.ceil(MULTIPLES * maxLag) + 3);
      const ac = new Float64Array(acLen + 1);
      for (let lag = 1; lag <= acLen; lag++) {
        let s = 0;
        for (let i = 0, e = frames - lag; i < e; i++) s += oc[i] * oc[i + lag];
        ac[lag] = s / (frames - lag);
      }
      // Peaks above the autocorrelation's local level (dense music lifts every lag alike).
      const acH = new Float64Array(acLen + 1);
      for (let i = 1; i <= acLen; i++) {
        const lo = Math.max(1, i - 8), hi = Math.min(acLen, i + 8);
        let m = 0;
        for (let j = lo; j <= hi; j++) m += ac[j];
        acH[i] = Math.max(0, ac[i] - m / (hi - lo + 1));
      }
      // A period between two whole lags splits its peak over both entries: each entry counts with
      // its larger neighbour (the mass of its peak), the best within a frame of the lag.
      const at = (i) => (i >= 1 && i <= acLen ? acH[i] : 0);
      const mass = (i) => at(i) + Math.max(at(i - 1), at(i + 1));
      const peakAt = (x) => {
        const i = Math.round(x);
        return Math.max(mass(i - 1), mass(i), mass(i + 1));
      };
      // A beat period is scored on the pulse it predicts at one to six beats: the true beat finds
      // onsets at all of them, while 2/3 or 3/2 of it (the usual error on swing, shuffle and
      // eighth-note bass lines) meets the music only at every second or third.
      const onMultiples = (lag) => {
        let s = 0, k = 0;
        for (let m = 1; m <= MULTIPLES && m * lag <= acLen; m++) { s += peakAt(m * lag); k++; }
        return k ? s / k : 0;
      };
      // How clearly a period is the beat: its multiples also stand out from the lags a third and
      // two thirds between them, where 3/2 of the beat finds the beat itself. (Choosing the beat
      // by it too costs swing, whose true beat holds the swung eighth at two thirds.)
      const a = (x) => { const i = Math.round(x); return i >= 1 && i <= acLen ? ac[i] : 0; };
      const overThirds = (lag) => {
        let s = 0, k = 0;
        for (let m = 1; m <= MULTIPLES && m * lag <= acLen; m++) {
          s += Math.max(0, a(m * lag) - 0.5 * (a((m - 1 / 3) * lag) + a((m - 2 / 3) * lag)));
          k++;
        }
        return k ? s / k : 0;
      };
      // both on one scale: each relative to its best over the periods searched (at whole lags)
      let topM = 0, topT = 0;
      for (let lag = Math.max(2, Math.round(minLag / 2)); lag <= maxLag; lag++) {
        topM = Math.max(topM, onMultiples(lag));
        topT = Math.max(topT, overThirds(lag));
      }
      const clarity = (lag) => (topM > 0 ? onMultiples(lag) / topM : 0) + (topT > 0 ? THIRDS_WEIGHT * overThirds(lag) / topT : 0);
      return { ac, acLen, pulse: onMultiples, clarity };
    }

    // The beat period in hops: the best scored period, brought down to the fastest metrical level
    // the music is built on, then made precise on the autocorrelation; with its confidence.
    function beatPeriod({ ac, acLen, pulse, clarity }, minLag, maxLag) {
      let bestLag = 0, bestPulse = 0;
      for (let lag = Math.max(2, minLag); lag <= maxLag; lag += 0.25) {
        const v = pulse(lag);
        if (v > bestPulse) { bestPulse = v; bestLag = lag; }
      }
      if (!(bestPulse > 0)) return null;
      // Where the best period is a bar or a half bar, its half, third or quarter scoring nearly as
      // well is taken instead (folding a triple bar by two would give 2/3 of the beat), down to
      // beats twice as fast as the lags searched (folded afterwards).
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
      return { lag: bestLag, conf: tempoConfidence(clarity, bestLag, minLag, maxLag) };
    }

    // How much the chosen period stands out from periods that are not its multiples or divisions
    // (a flat pulse gives 0, a clear one close to 1).
    function tempoConfidence(clarity, beatLag, minLag, maxLag) {
      let rival = 0;
      for (let lag = Math.max(2, minLag); lag <= maxLag; lag += 0.25) {
        let r = lag / beatLag;
        if (r < 1) r = 1 / r;
        if (!(Math.abs(r - Math.round(r)) < 0.06 * Math.round(r))) rival = Math.max(rival, clarity(lag));
      }
      const own = clarity(beatLag);
      return own > 0 ? Math.max(0, Math.min(1, 2 * (1 - rival / own))) : 0;
    }

    const foldTempo = (t) => {
      while (t < FOLD_LO) t *= 2;
      while (t >= FOLD_HI) t /= 2;
      return t;
    };

    // Mean of an envelope at the lines of a grid (phase taken modulo the period, lines rounded).
    function combOf(env, period, ph, from = 0, to = env.length - 1) {
      const p0 = ((ph % period) + period) % period, k0 = Math.max(0, Math.ceil((from - p0) / period));
      let s = 0, cnt = 0;
      for (let pos = p0 + k0 * period; pos < to; pos = p0 + (k0 + ++cnt) * period) s += env[Math.round(pos)];
      return cnt ? s / cnt : 0;
    }

    // Comb refinement of the folded tempo and its phase: first on the hop envelope, read between
    // frames, over a few BPM; then on the sub-hop envelope near what was found (the hop alone leaves
    // the tempo a few hundredths off, which moves the grid by milliseconds over a track). Gives the
    // tempo and the phase in sub-hops.
    function combTempo(oc, fineC, coarse, fps, fineRate) {
      const lastPos = oc.length - 1;
      let bestT = coarse, bestPh = 0, bestComb = -1;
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
          if (m > bestComb) { bestComb = m; bestT = tempo; bestPh = ph; }
        }
      }
      const t0 = bestT, ph0 = bestPh * SUB;
      let bv = -1, phase = ph0;
      for (let k = -20; k <= 20; k++) {
        const tempo = t0 + 0.005 * k, period = 60 * fineRate / tempo;
        if (tempo < FOLD_LO - 1.5 || tempo > FOLD_HI + 1.5) continue;
        for (let ph = Math.max(0, ph0 - SUB); ph <= ph0 + SUB; ph++) {
          const v = combOf(fineC, period, ph);
          if (v > bv) { bv = v; bestT = tempo; phase = ph; }
        }
      }
      return { tempo: bestT, phase };
    }

    // The comb's best phase within `reach` of `centre`.
    function combPeak(env, period, centre, reach) {
      let bp = centre, bv = -Infinity;
      for (let ph = Math.round(centre - reach); ph <= Math.round(centre + reach); ph++) {
        const v = combOf(env, period, ph);
        if (v > bv) { bv = v; bp = ph; }
      }
      return bp;
    }

    // Which onset of the beat is the beat. The log rises favour whatever starts after a quiet
    // moment (a swung or off-beat hat, a bass note after a rest, chords comped on the swung
    // eighth), so every onset the beat holds (straight, swung or triplet, wherever it lies)
    // competes on the cues of CUE_WEIGHTS. Gives the winner and the grid's confidence (the
    // winner's lead over the next candidate).
    function beatOnset(env, fineC, bands, period, phase, tone) {
      const { hit, kick, snare } = env, len = hit.length;
      const combAt = (e, centre, p, [a, b]) => {
        let bv = 0;
        for (let ph = Math.round(centre) - 2 * SUB; ph <= Math.round(centre) + 2 * SUB; ph++) bv = Math.max(bv, combOf(e, p, ph, a, b));
        return bv;
      };
      const backbeat = (c, r) => Math.max(combAt(snare, c, 2 * period, r), combAt(snare, c + period, 2 * period, r));
      const alternation = (c, r) => Math.abs(combAt(snare, c, 2 * period, r) - combAt(snare, c + period, 2 * period, r));
      const novelty = soundChange(bands, period);
      const pattern = (c, r) => {
        const k0 = combAt(kick, c, 2 * period, r), k1 = combAt(kick, c + period, 2 * period, r);
        const s0 = combAt(snare, c, 2 * period, r), s1 = combAt(snare, c + period, 2 * period, r);
        return Math.max(k0 + s1, k1 + s0);
      };
      const cues = { hit: (c, r) => combAt(hit, c, period, r), bass: (c, r) => combAt(kick, c, period, r), backbeat, alternation, change: (c, r) => combAt(novelty, c, period, r), pattern, tone };
      // Each cue votes with its value relative to its best among the candidates, as far as it
      // holds across the track: its preferences in the two halves are compared (a cue that is
      // noise on this track prefers other candidates in each half and loses its vote).
      const cands = onsetPeaks(fineC, period, phase);
      const votes = cands.map(() => 0), plain = cands.map(() => 0);
      const whole = [0, len - 1], halves = [[0, len >> 1], [len >> 1, len - 1]];
      for (const [name, cue] of Object.entries(cues)) {
        const v = cands.map((c) => cue(c, whole)), top = Math.max(...v);
        if (!(top > 0)) continue;
        const trust = cands.length > 1 ? agreement(...halves.map((r) => cands.map((c) => cue(c, r)))) : 1;
        v.forEach((x, i) => { votes[i] += trust * CUE_WEIGHTS[name] * x / top; plain[i] += CUE_WEIGHTS[name] * x / top; });
      }
      // The confidence is the winner's lead in both counts, with and without the weighting by
      // agreement: where the cues' plain votes prefer another onset, the choice is doubtful.
      let win = 0;
      votes.forEach((v, i) => { if (v > votes[win]) win = i; });
      const leadIn = (vs) => {
        const rival = Math.max(0, ...vs.filter((_, i) => i !== win));
        return vs[win] > 0 ? 1 - rival / vs[win] : 0;
      };
      const lead = cands.length > 1 ? Math.min(leadIn(votes), leadIn(plain)) : 1;
      return { phase: cands[win], conf: Math.max(0, Math.min(1, 2.5 * lead)) };
    }

    // How far two sets of a cue's values over the same candidates rank them alike: their
    // correlation, 0 when they disagree or either is flat.
    function agreement(x, y) {
      const n = x.length, mx = x.reduce((a, b) => a + b, 0) / n, my = y.reduce((a, b) => a + b, 0) / n;
      let sxy = 0, sxx = 0, syy = 0;
      for (let i = 0; i < n; i++) { const dx = x[i] - mx, dy = y[i] - my; sxy += dx * dy; sxx += dx * dx; syy += dy * dy; }
      return sxx > 0 && syy > 0 ? Math.max(0, sxy / Math.sqrt(sxx * syy)) : 0;
    }

    // The onsets within the beat, as candidates for the beat: the grid comb's peaks over the
    // period's phases, each the best within an eighth of a beat.
    function onsetPeaks(env, period, phase) {
      const steps = Math.ceil(period), prof = new Float64Array(steps);
      for (let i = 0; i < steps; i++) prof[i] = combOf(env, period, phase + i);
      const reach = Math.max(SUB, Math.round(period / PEAK_PARTS));
      const top = Math.max(...prof), peaks = [];
      for (let i = 0; i < steps; i++) {
        if (prof[i] < PEAK_SHARE * top) continue;
        let isPeak = true;
        for (let d = 1; d <= reach && isPeak; d++) {
          if (prof[(i + d) % steps] > prof[i] || prof[(i - d + steps) % steps] >= prof[i]) isPeak = false;
        }
        if (isPeak) peaks.push(i);
      }
      return peaks.length ? peaks.map((i) => phase + i) : [phase];
    }

    // Spectra either side of a grid line: TONE_N points at a working rate near TONE_RATE (the track
    // decimated by a power of two: 46 ms, 21.5 Hz apart at 44.1 kHz), bins from TONE_LO to TONE_HI
    // Hz (bass notes, chords, melody; above that hats and cymbals mostly).
    const TONE_N = 512, TONE_RATE = 11025, TONE_LO = 60, TONE_HI = 2000;
    const TONE_LINES = 32;       // grid lines sampled per candidate

    // Radix-2 transform of TONE_N points in place (re, im), with its tables made once.
    const fftTables = (() => {
      let t = null;
      return () => {
        if (t) return t;
        const N = TONE_N, bits = Math.log2(N), rev = new Uint32Array(N), cos = new Float64Array(N / 2), sin = new Float64Array(N / 2), win = new Float64Array(N);
        for (let i = 0; i < N; i++) { let r = 0; for (let b = 0; b < bits; b++) r |= ((i >> b) & 1) << (bits - 1 - b); rev[i] = r; }
        for (let i = 0; i < N / 2; i++) { cos[i] = Math.cos(2 * Math.PI * i / N); sin[i] = -Math.sin(2 * Math.PI * i / N); }
        for (let i = 0; i < N; i++) win[i] = 0.5 - 0.5 * Math.cos(2 * Math.PI * (i + 0.5) / N);
        return (t = { rev, cos, sin, win });
      };
    })();
    function fft(re, im) {
      const { cos, sin } = fftTables(), N = re.length;
      for (let size = 2; size <= N; size <<= 1) {
        const half = size >> 1, step = N / size;
        for (let i = 0; i < N; i += size) {
          for (let j = 0, k = 0; j < half; j++, k += step) {
            const a = i + j, b = a + half;
            const tr = re[b] * cos[k] - im[b] * sin[k], ti = re[b] * sin[k] + im[b] * cos[k];
            re[b] = re[a] - tr; im[b] = im[a] - ti; re[a] += tr; im[a] += ti;
          }
        }
      }
    }

    // How much the tone (the spectrum's shape, whatever its level) changes across the lines of a
    // grid: 1 − the cosine similarity of the magnitude spectra just before and just after each
    // line, averaged over the lines. Notes and chords change on beats; a hat, a skank or a comped
    // chord on the off-beat repeats the sound that is already there.
    function toneChange(L, Rt, sr, start, q, frames, period) {
      const { rev, win } = fftTables(), N = TONE_N;
      // decimation by D with a triangular kernel (two running means: the highs folded into the bins
      // kept come back 25 dB down or more)
      const D = 2 ** Math.max(0, Math.floor(Math.log2(sr / TONE_RATE))), rate = sr / D, span = 2 * N * D;
      const lo = Math.max(1, Math.round(TONE_LO * N / rate)), hi = Math.min(N / 2 - 1, Math.round(TONE_HI * N / rate));
      const re = new Float64Array(N), im = new Float64Array(N), before = new Float64Array(hi - lo + 1);
      const raw = new Float64Array(span + 2 * D), box = new Float64Array(span + D + 1), frame = new Float64Array(2 * N);
      // Both spectra of a line from one transform: the frame before it as the real part, the one
      // after it as the imaginary part, parted again by the symmetry of real signals' spectra (of
      // the channels' sum: the cosine does not depend on the scale).
      const spectra = (at) => {
        const from = at - N * D - D;
        if (from >= 0 && from + raw.length <= L.length) for (let i = 0; i < raw.length; i++) raw[i] = L[from + i] + Rt[from + i];
        else for (let i = 0; i < raw.length; i++) { const x = from + i; raw[i] = x >= 0 && x < L.length ? L[x] + Rt[x] : 0; }
        let acc = 0;
        for (let i = 0; i < D; i++) acc += raw[i];
        box[0] = acc;
        for (let i = 1; i + D <= raw.length; i++) { acc += raw[i + D - 1] - raw[i - 1]; box[i] = acc; }
        for (let m = 0; m < 2 * N; m++) {
          let v = 0;
          for (let j = 1 + m * D, e = j + D; j < e; j++) v += box[j];
          frame[m] = v;
        }
        for (let i = 0; i < N; i++) { const j = rev[i]; re[i] = frame[j] * win[j]; im[i] = frame[N + j] * win[j]; }
        fft(re, im);
        for (let k = lo; k <= hi; k++) {
          const ar = re[k] + re[N - k], ai = im[k] - im[N - k], br = im[k] + im[N - k], bi = re[k] - re[N - k];
          before[k - lo] = 0.5 * Math.sqrt(ar * ar + ai * ai);
          after[k - lo] = 0.5 * Math.sqrt(br * br + bi * bi);
        }
      };
      const after = new Float64Array(hi - lo + 1), end = frames * SUB, seen = new Map();
      // the distance at each sampled line of a candidate's grid, kept for the parts of the track
      const linesOf = (c) => {
        const p0 = ((c % period) + period) % period;
        if (seen.has(p0)) return seen.get(p0);
        const count = Math.floor((end - 1 - p0) / period) + 1, step = Math.max(1, count / TONE_LINES), got = [];
        for (let x = 0; x < count; x += step) {
          const pos = p0 + Math.floor(x) * period, at = start + Math.round(pos * q);
          spectra(at);
          let ab = 0, aa = 0, bb = 0;
          for (let k = 0; k < before.length; k++) { ab += before[k] * after[k]; aa += before[k] * before[k]; bb += after[k] * after[k]; }
          if (aa > 0 && bb > 0) got.push([pos, 1 - ab / Math.sqrt(aa * bb)]);
        }
        seen.set(p0, got);
        return got;
      };
      return (c, [a, b]) => {
        let s = 0, cnt = 0;
        for (const [pos, d] of linesOf(c)) if (pos >= a && pos < b) { s += d; cnt++; }
        return cnt ? s / cnt : 0;
      };
    }

    // The change of the sound across each sub-hop: log band levels over the half beat after it
    // against the half beat before it.
    function soundChange({ E, floors, fines, q }, period) {
      const novelty = new Float64Array(fines);
      const W = Math.max(2, Math.round(period / 2));
      for (let b = 0; b < BANDS; b++) {
        const o = b * fines, cs = new Float64Array(fines + 1);
        for (let w = 0; w < fines; w++) cs[w + 1] = cs[w] + Math.log(E[o + w] / q + floors[b]);
        for (let w = W; w + W <= fines; w++) novelty[w] += Math.abs((cs[w + W] - cs[w]) - (cs[w] - cs[w - W])) / W;
      }
      return novelty;
    }

    // The beat starts where the rise begins, not where it peaks (slow attacks, several instruments
    // a few milliseconds apart): the earliest sub-hop before the peak, up to two hops back, whose
    // comb keeps half of the peak's.
    function onsetStart(env, period, phase) {
      const top = combOf(env, period, phase), from = phase;
      while (phase > from - 2 * SUB && combOf(env, period, phase - 1) >= ONSET_HALF * top) phase--;
      return phase < 0 ? phase + period : phase;
    }

    // The result from the tempo and the grid's phase (sample `at` of the track).
    function gridResult(tempo, at, sr, bpmConf, gridConf) {
      const beat = 60 / tempo;
      let offset = (at / sr) % beat;
      if (offset < 0) offset += beat;
      const bpm = Math.floor(tempo * 100 + 0.5) / 100;
      // Rounding the tempo up shortens the reported beat a little: an offset in that sliver is the
      // next grid line, so callers always get an offset within one reported beat.
      if (offset >= 60 / bpm) offset -= 60 / bpm;
      // Music that starts on a beat right at the file's start: its rise begins a hair before, and
      // wrapped into the beat that line would put the grid's origin (and its phrases) a beat late.
      if (60 / bpm - offset < START_EDGE) offset = 0;
      const round2 = (v) => Math.round(Math.max(0, Math.min(1, v)) * 100) / 100;
      return { bpm, offset, bpmConf: round2(bpmConf), gridConf: round2(gridConf) };
    }

    function analyzeBPM(buffer) {
      const sr = buffer.sampleRate, n = buffer.length;
      const [L, Rt] = channels(buffer);
      const winLen = Math.min(n, Math.floor(sr * WINDOW_S));
      const start = Math.max(0, Math.floor((n - winLen) / 2));
      const frames = Math.floor(winLen / HOP);
      if (frames < MIN_FRAMES) return null;
      const q = HOP / SUB, fps = sr / HOP, fineRate = sr / q;

      const bands = bandEnergies(L, Rt, sr, start, frames * SUB, q);
      const oc = centred(hopOnset(bands, frames), MEAN_HALF);
      const env = subHopOnsets(bands);
      const fineC = centred(env.fine, MEAN_HALF * SUB);

      const minLag = fps * 60 / BPM_FAST, maxLag = fps * 60 / BPM_SLOW;
      const beatLag = beatPeriod(periodicity(oc, minLag, maxLag), minLag, maxLag);
      if (!beatLag) return null;
      const { tempo, phase: combPhase } = combTempo(oc, fineC, foldTempo(60 * fps / beatLag.lag), fps, fineRate);
      const period = 60 * fineRate / tempo;

      const pick = beatOnset(env, fineC, bands, period, combPhase, toneChange(L, Rt, sr, start, q, frames, period));
      const phase = onsetStart(fineC, period, combPeak(fineC, period, pick.phase, SUB));
      return gridResult(tempo, start + phase * q, sr, beatLag.conf, pick.conf);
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
    // (a copy kept from an earlier analysis of the same audio comes whole, moved)
    const chans = m.chans || [];
    for (let c = chans.length; c < m.channels; c++) chans.push(new Float32Array(m.length));
    pending.set(m.id, { ...m, chans });
    return;
  }
  const job = pending.get(m.id);
  if (!job) return;
  if (m.type === 'slice') { job.chans[m.c].set(m.data, m.off); return; }
  pending.delete(m.id);
  if (m.type === 'drop') return;
  const { id, sampleRate, length, chans } = job, want = m.want;
  const buffer = { sampleRate, length, numberOfChannels: chans.length, getChannelData: (c) => chans[c] };
  const out = { id, ...analysis.analyzeAll(buffer, want, Keys) };
  const moved = out.peaks ? [out.peaks.full, out.peaks.mid, out.peaks.low, out.peaks.wide.full, out.peaks.wide.mid, out.peaks.wide.low].map((a) => a.buffer) : [];
  // The copy made here goes back, moved, not copied, for a deck's key-lock processor to keep, or
  // for the next analysis of the same audio (letting go of a long track's copy here stalls the page).
  if (want.samples || want.keep) { out.samples = chans; for (const a of chans) moved.push(a.buffer); }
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

  // A job opened in the analysis worker while a track is decoded: each slice goes on to it, moved,
  // as it is laid into the track's buffer, so the page neither copies the track for its analysis
  // nor holds it twice. The buffer's first analysis runs the job; a buffer let go without one
  // drops it.
  const fedJobs = new WeakMap();
  const unfed = new FinalizationRegistry((id) => { if (worker) worker.postMessage({ type: 'drop', id }); });
  function analysisFeed(channels, length) {
    const w = analysisWorker();
    if (!w) return null;
    const id = ++jobSeq, count = Math.min(2, channels);
    w.postMessage({ type: 'begin', id, sampleRate: ctx.sampleRate, length, channels: count });
    return {
      slice(off, data) {
        for (let c = 0; c < count; c++) w.postMessage({ type: 'slice', id, c, off, data: data[c] }, [data[c].buffer]);
      },
      drop() { w.postMessage({ type: 'drop', id }); },
      into(buffer) { fedJobs.set(buffer, id); unfed.register(buffer, id, buffer); },
    };
  }

  const analyzeHere = (buffer, want) => analyzeAll(buffer, want, Keys);

  // want: { peaks: bins per second (or 0), tempo: bool, key: bool, samples: bool, keep: bool }. Resolves to
  // { peaks, tempo, key } (only those asked for; null where there is none or the analysis failed)
  // and, when an analysis threw, `failed` with its error text under its name; never rejects. With
  // `samples`, the worker's copy of the channels analysed (two at most) comes back as `samples`
  // where a worker ran: the whole track once more at no cost to the page thread. With `keep`, on
  // sliced audio, that copy stays with the audio and serves its next analysis instead of a new one.
  async function analyzeTrack(buffer, want) {
    const w = analysisWorker();
    const sliced = buffer instanceof SlicedAudio ? buffer : null;
    const kept = sliced && sliced.kept;
    if (sliced) sliced.kept = null;
    if (sliced && sliced.buffer) buffer = sliced.buffer;
    // (a worker that failed took the fed job with it)
    const fed = fedJobs.get(buffer);
    if (fed !== undefined) { fedJobs.delete(buffer); unfed.unregister(buffer); }
    if (!w) return analyzeHere(buffer, want);
    const n = buffer.length, count = Math.min(2, buffer.numberOfChannels);
    const id = fed !== undefined ? fed : ++jobSeq;
    const reply = new Promise((resolve) => jobs.set(id, { resolve }));
    try {
      // (a fed job has its samples in already; a kept copy goes back whole)
      if (fed === undefined && kept && kept.length === count && kept.every((a) => a.length === n)) {
        w.postMessage({ type: 'begin', id, sampleRate: buffer.sampleRate, length: n, channels: count, chans: kept }, kept.map((a) => a.buffer));
      } else if (fed === undefined) {
        w.postMessage({ type: 'begin', id, sampleRate: buffer.sampleRate, length: n, channels: count });
        if (buffer instanceof SlicedAudio) {
          // (copies: the slices may still be made into a deck's buffer)
          for (let i = 0; i < buffer.slices.length; i++) {
            const s = buffer.slices[i];
            for (let c = 0; c < count; c++) {
              const data = s.data[c].slice();
              w.postMessage({ type: 'slice', id, c, off: s.off, data }, [data.buffer]);
            }
            if (i % PLAYABLE_SLICES === PLAYABLE_SLICES - 1) await pageTask();
          }
        } else {
          for (let c = 0; c < count; c++) {
            const src = buffer.getChannelData(c);
            for (let off = 0; off < n; off += COPY_CHUNK) {
              const data = src.slice(off, Math.min(n, off + COPY_CHUNK));
              w.postMessage({ type: 'slice', id, c, off, data }, [data.buffer]);
              await pageTask();
            }
          }
        }
      }
      w.postMessage({ type: 'run', id, want });
    } catch (e) {
      // (a worker that failed meanwhile has already answered null)
      const job = jobs.get(id);
      if (job) { jobs.delete(id); job.resolve(null); }
    }
    const answer = await reply;
    if (!answer) return analyzeHere(buffer, want);
    // `keep`: the worker's copy stays with the sliced audio for its next analysis (a deck's load).
    if (want.keep && !want.samples && sliced && answer.samples) sliced.kept = answer.samples;
    const out = {};
    for (const k of ['peaks', 'tempo', 'key']) if (want[k]) out[k] = answer[k] || null;
    if (answer.failed) out.failed = answer.failed;
    if (want.samples && answer.samples) out.samples = answer.samples;
    return out;
  }

  return {
    ctx: g.ctx, master: g.master, musicBus: g.musicBus,
    setSub: g.setSub, setMono: g.setMono, get mono() { return g.mono; },
    masterVol: g.masterVol, limiter: g.limiter, anL: g.anL, anR: g.anR, anSpec: g.anSpec,
    klReady, recBus: g.recBus, recDest: g.recDest,
    echo: g.echo, rev: g.rev, setReverbSize: g.setReverbSize,
    cueBus: g.cueBus, hpVol: g.hpVol, hpDest: g.hpDest,
    setSplit: g.setSplit, setCueMix: g.setCueMix,
    noise: g.noise, softCurve: g.softCurve, peak, levelOf, decode, playable,
    makeReversed, computePeaks, analyzeBPM,
    analyzeTrack,
  };
})();
