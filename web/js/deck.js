// Deck: one decoded track, its chain of nodes into the music bus, an exact position model on the
// audio clock, transport, tempo, CUE, hot cues, loops and rolls, the channel strip, the vinyl
// motions, the beat grid, sync and key lock.

class Deck {
  static XFADE = 0.006;          // every jump of playback crossfades over 6 ms
  static STOP_MARGIN = 0.002;    // a faded-out source stops this long after its fade has reached 0
  static LEVEL_TC = 0.008;       // EQ bands, fader and crossfader gain approach their target this fast
  static BRAKE_T = 1.2;
  static BRAKE_FADE = 0.02;      // the record at rest fades out over this long after the brake
  static REWIND_T = 1.1;
  static REWIND_RATES = [1.3, 5]; // the rewind spins back from this rate up to that one
  static REWIND_HOLD = 0.6;      // part of the rewind heard at full level before it fades
  static MOTION_SETTLE = 0.06;   // a brake or a rewind ends this long after its sound
  static RANGES = [0.08, 0.16, 0.5]; // pitch ranges, narrowest first
  static LOOP_BEATS = [1, 2, 4, 8];
  static PEAK_BINS = 400;        // waveform summary bins per second of track
  static DEFAULT_BPM = 75;       // the tempo taken where no deck has one
  static SCRATCH_FOLLOW = 0.035; // the sound catches up with the hand in about 35 ms
  // Starts, jumps and rate changes are placed this far ahead of the clock the page reads: the
  // audio thread may already be rendering past that reading, and a command for a time gone by
  // would sound late while the position model counts from the time asked for.
  static LEAD = 0.01;
  static SYNC_TOLERANCE = 0.0005; // s heard: a smaller beat offset is left alone
  static KL_TC = 0.015;          // key lock on or off crossfades between the two paths this fast
  static ZOOM_RANGE = [1.5, 40]; // seconds of track the zoom waveform may show across
  static KL_PIECE = 1 << 17;     // frames of the track sent to the key-lock processor per message
  static KL_PIECES_PER_TASK = 4; // messages per page task (a few milliseconds of copying)
  static KL_WHOLE = 1 << 20;     // frames of a track short enough to copy in one go (8 MB of stereo)

  // `engine` is the page's Engine; an offline render passes a view of it on its own context.
  constructor(idx, engine = Engine) {
    this.engine = engine;
    this.ctx = engine.ctx;
    this.idx = idx;
    this.letter = idx ? 'B' : 'A';
    this.buffer = null;
    this.revBuffer = null;
    this.peaks = null;
    this.track = null;
    this.source = null;
    this.playing = false;
    this.special = null;
    this.startTime = 0;
    this.startPos = 0;
    // Earlier pieces of the position model still in force before `startTime` ([time, pos, rate],
    // oldest first): a start holds its position until the source sounds, a rate change keeps the
    // old rate until the time it was scheduled for.
    this._prior = [];
    this.pitch = 0;
    this.nudge = 0;
    this.range = Deck.RANGES[0];
    this.cue = 0;
    this.hot = [null, null, null, null];
    this.loop = null;
    this.bpm = 0;
    this.gridOffset = 0;
    this.tempoUnsure = false;   // the analysis was not sure of the tempo or grid
    this.cam = '';
    this.zoom = 6;
    this.taps = [];
    this.listeners = {};
    this.ui = {};
    this.keyLock = false;
    this.kl = null;
    this._klAt = 0;     // time of the last change of the processor's parameters
    this._klPiece = 0;  // pieces of the model told to the processor
    this._klCutAt = -1; // time of the last jump told to it
    this._klId = 0;     // the track it holds
    this._klFull = false; // all of that track's samples with the processor
    this.pflOn = false;
    this.eq = { low: 0, mid: 0, high: 0 };
    this.kill = { low: false, mid: false, high: false };
    this.echoLevel = 0;
    this.faderLevel = 1;
    this.xfLevel = 1;
    this.cuePreview = false;
    this.throwing = false;
    this.rollSlip = null;
    this.scratch = null;
    this._jt = 0;
    this._loadSeq = 0;
    // State other parts of the console keep on the deck, written only through the methods below:
    // the cover shown for the track, the selector's mark, the play history's counters and the
    // pitch return's watch.
    this.coverUrl = null;
    this._selUsed = null;
    this._prIdle = 0;
    this._prLast = null;
    this._prHold = false;
    this._resetHeard();
    this._buildChain();
    const ready = engine.klReady;
    if (ready && ready.then) ready.then((ok) => { if (ok) this._makeKL(); });
  }

  _buildChain() {
    const c = this.ctx, E = this.engine;
    const gain = (v) => { const g = c.createGain(); g.gain.value = v; return g; };
    const biquad = (type, f, q) => {
      const b = c.createBiquadFilter();
      b.type = type; b.frequency.value = f;
      if (q !== undefined) b.Q.value = q;
      if (type !== 'lowpass' && type !== 'highpass') b.gain.value = 0;
      return b;
    };
    this.input = gain(1);
    this.klDry = gain(1);
    this.klWet = gain(0);
    this.trim = gain(1);
    this.low = biquad('lowshelf', 220);
    this.mid = biquad('peaking', 1000, 0.7);
    this.high = biquad('highshelf', 3500);
    this.hp = biquad('highpass', 10, 0);
    this.lp = biquad('lowpass', 22000, 0);
    this.pfl = gain(0);
    this.fader = gain(1);
    this.analyser = c.createAnalyser();
    this.analyser.fftSize = 1024;
    this.xf = gain(1);
    this.echoSend = gain(0);
    this.revSend = gain(0);

    this.input.connect(this.klDry);
    this.klDry.connect(this.trim);
    this.klWet.connect(this.trim);
    this.trim.connect(this.low);
    this.low.connect(this.mid);
    this.mid.connect(this.high);
    this.high.connect(this.hp);
    this.hp.connect(this.lp);
    this.fx = this._makeInsert();
    this.fx.output.connect(this.fader);
    this.fx.output.connect(this.pfl);
    this.pfl.connect(E.cueBus);
    this.fader.connect(this.analyser);
    this.fader.connect(this.xf);
    this.xf.connect(E.musicBus);
    this.xf.connect(this.echoSend);
    this.xf.connect(this.revSend);
    if (E.echo && E.echo.in) this.echoSend.connect(E.echo.in);
    if (E.rev && E.rev.in) this.revSend.connect(E.rev.in);
  }

  // The insert effect unit; should it fail to build, a plain connection keeps the deck playing.
  _makeInsert() {
    try {
      const fx = new DeckFX(this);
      this.lp.connect(fx.input);
      return fx;
    } catch (e) {
      console.warn('effet de platine indisponible', e);
    }
    return { input: this.lp, output: this.lp };
  }

  _makeKL() {
    try {
      // It plays the track itself, from the model, so it needs no input.
      const kl = new AudioWorkletNode(this.ctx, 'keylock', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
      kl.connect(this.klWet);
      // A track sent in pieces is in once the processor says so, not when the page has posted its
      // last piece: a busy audio thread may take them late, and the shifted path would be silent.
      kl.port.onmessage = (e) => {
        if (!e.data || e.data.ready !== this._klId || this._klFull) return;
        this._klFull = true;
        this._applyKL();
      };
      this.kl = kl;
      this._klTrack();
      this._applyKL();
    } catch (e) {
      console.warn('key lock indisponible', e);
    }
  }

  // ---- derived values
  get duration() { return this.buffer ? this.buffer.duration : 0; }
  get rate() { return (1 + this.pitch) * (1 + this.nudge); }
  get effBpm() { return this.bpm ? this.bpm * this.rate : 0; }
  get beatLen() { return this.bpm ? 60 / this.bpm : 0; }
  get audible() { return this.faderLevel * this.xfLevel; }
  get camNow() {
    if (!this.cam) return '';
    if (this.keyLock) return this.cam;
    return Keys.shift(this.cam, 12 * Math.log2(this.rate));
  }

  // ---- events
  on(t, fn) { (this.listeners[t] || (this.listeners[t] = [])).push(fn); }
  emit(t) { for (const fn of this.listeners[t] || []) fn(this); }

  // ---- view and panel
  setZoom(z) {
    if (!Number.isFinite(z)) return;
    this.zoom = clamp(z, Deck.ZOOM_RANGE[0], Deck.ZOOM_RANGE[1]);
  }

  // The panels hand over their element references (the deck panel, the mixer's meter and THROW).
  attachUi(refs) { Object.assign(this.ui, refs); }

  // ---- state kept for other parts
  // The picture of the loaded track (an object URL), or null; the record and the show screens follow it.
  setCover(url) {
    url = typeof url === 'string' && url ? url : null;
    if (url === this.coverUrl) return;
    this.coverUrl = url;
    this.emit('cover');
  }

  // "Used" belongs to the loaded track itself (its decoded buffer), so a track loaded by hand
  // afterwards is never taken for the one the selector already played.
  get selUsed() { return !!this.buffer && this._selUsed === this.buffer; }
  setSelUsed(on) { this._selUsed = on ? this.buffer : null; }

  // Play history: seconds heard of the loaded track, and when it was first and last heard (page
  // clock, for the mix recorder's tracklist). Only a load that succeeds starts them again, so a
  // failed load keeps the playing track's count.
  _resetHeard() {
    this._audT = 0;
    this._logged = false;
    this._audFrom = null;
    this._heardAt = null;
  }
  heard(secs, now) {
    if (!(secs > 0) || !Number.isFinite(now)) return this._audT;
    if (this._audFrom == null) this._audFrom = now;
    this._heardAt = now;
    this._audT += secs;
    return this._audT;
  }
  // True the first time only: the track is entered in the history once per load.
  markLogged() {
    if (this._logged) return false;
    this._logged = true;
    return true;
  }

  // The pitch return's watch: seconds the deck has been eligible, the fader value the return set
  // last (null before its first step), and whether the DJ took the pitch back.
  watchReturn(idle, last, hold) {
    this._prIdle = Number.isFinite(idle) && idle > 0 ? idle : 0;
    this._prLast = Number.isFinite(last) ? last : null;
    this._prHold = !!hold;
  }

  // ---- position model
  // The position at context time `at` (now when omitted) as things stand.
  position(at) {
    const now = at === undefined ? this.ctx.currentTime : at, dur = this.duration;
    if (this.special) return clamp(this.special.posAt(now), 0, dur);
    if (!this.playing) return this.startPos;
    let t0 = this.startTime, p0 = this.startPos, r = this.rate;
    for (let i = this._prior.length - 1; now < t0 && i >= 0; i--) [t0, p0, r] = this._prior[i];
    let p = r ? p0 + (now - t0) * r : p0;
    const L = this.loop;
    if (L && p >= L.end) p = L.start + ((p - L.start) % (L.end - L.start));
    return Math.min(p, dur);
  }

  // How far ahead of the clock commands are placed: at least LEAD and two platform buffers, in
  // whole render quanta (rate changes are taken up once per quantum), less a thousandth of a frame
  // so that rounding never puts a command just after its boundary (it would wait a quantum more).
  get lead() {
    const c = this.ctx, sr = c.sampleRate, q = c.renderQuantumSize || 128;
    return (Math.ceil(Math.min(0.03, Math.max(Deck.LEAD, 2 * (c.baseLatency || 0))) * sr / q - 1e-6) * q - 1e-3) / sr;
  }

  // The time for the next command: the first quantum boundary a lead ahead of the audio clock.
  _at() {
    const c = this.ctx, q = (c.renderQuantumSize || 128) / c.sampleRate;
    return Math.ceil(c.currentTime / q - 1e-6) * q + this.lead;
  }

  // The first quantum boundary at or after t, less a thousandth of a frame as the lead is.
  _onQuantum(t) {
    const c = this.ctx, q = (c.renderQuantumSize || 128) / c.sampleRate;
    return Math.ceil(t / q - 1e-6) * q - 1e-3 / c.sampleRate;
  }

  // Starts a new linear piece of the model at `at` (never before the piece in force).
  _rebase(at) {
    if (!this.playing) return;
    const now = this.ctx.currentTime;
    at = Math.max(at === undefined ? now : at, this.startTime);
    const p = this.position(at);
    const prior = this._prior;
    prior.push([this.startTime, this.startPos, this.rate]);
    // Pieces that ended before now can no longer be asked for.
    while (prior.length > 1 && prior[1][0] <= now) prior.shift();
    this.startPos = p;
    this.startTime = at;
  }

  // A source through its own envelope into `input`; `level(t)` tells the envelope's value at t,
  // so that a kill can fade from there without reading the parameter back.
  _voice(buffer, rate, level) {
    const c = this.ctx, s = c.createBufferSource(), env = c.createGain();
    s.buffer = buffer;
    s.playbackRate.value = rate;
    s.connect(env);
    env.connect(this.input);
    s._env = env;
    s._level = level;
    return s;
  }

  _fadeIn(s, now, len) {
    s._env.gain.value = 0;
    s._env.gain.setValueAtTime(0, now);
    s._env.gain.linearRampToValueAtTime(1, now + len);
    s._level = (t) => clamp((t - now) / len, 0, 1);
  }

  // Starts the track at `pos` at context time `at`. Until then the model holds at `pos`, or, for a
  // jump that keeps time (`moving`), already runs on the new line, so that a deck synced a moment
  // ago reads in phase at once.
  _startSource(pos, at = this._at(), moving = false) {
    const now = at;
    const s = this._voice(this.buffer, this.rate);
    // The first rate change scheduled on a source with no automation yet is taken up a quantum
    // late: an event of its own at the start puts the later ones on time.
    s.playbackRate.setValueAtTime(this.rate, now);
    if (this.loop) { s.loop = true; s.loopStart = this.loop.start; s.loopEnd = this.loop.end; }
    this._fadeIn(s, now, Deck.XFADE);
    s.onended = () => {
      if (this.source !== s) return;
      this.source = null;
      this.playing = false;
      this.startPos = this.duration;
      this._applyKL();
      this.emit('state');
    };
    s.start(now, Math.max(0, pos));
    this.source = s;
    this.startTime = now;
    this.startPos = pos;
    this._prior = moving ? [] : [[-Infinity, pos, 0]];
    this.playing = true;
    this._applyKL(now, true);
  }

  _kill(s, at) {
    if (!s) return;
    s.onended = null;
    const now = at === undefined ? this.ctx.currentTime : at;
    if (s._env) {
      const g = s._env.gain;
      g.cancelScheduledValues(now);
      g.setValueAtTime(s._level ? s._level(now) : 1, now);
      g.linearRampToValueAtTime(0, now + Deck.XFADE);
    }
    try { s.stop(now + Deck.XFADE + Deck.STOP_MARGIN); } catch { /* already stopped */ }
  }

  _stopSource(at) {
    const s = this.source;
    this.source = null;
    this._kill(s, at);
  }

  _setSourceLoop() {
    const s = this.source, L = this.loop;
    if (!s) return;
    if (L) { s.loopStart = L.start; s.loopEnd = L.end; s.loop = true; } else s.loop = false;
  }

  // Ends a running motion (and a held scratch) without touching playback; true when one ran.
  _endMotion(at) {
    const sp = this.special;
    const sc = this.scratch;
    if (sc) {
      cancelAnimationFrame(sc.raf);
      this._kill(sc.src, at);
      this.scratch = null;
    }
    if (!sp) return false;
    this._kill(sp.src, at);
    this.special = null;
    return true;
  }

  // ---- transport
  play() {
    if (!this.buffer) return;
    const at = this._at();
    if (this.special) {
      const p = this.position(at);
      this._endMotion(at);
      this.startPos = p;
      this._applyKL();
    }
    if (this.playing) return;
    const p = this.startPos >= this.duration - 0.05 ? 0 : this.startPos;
    this._startSource(p, at);
    this.emit('state');
  }

  pause() {
    if (!this.playing) return;
    const at = this._at();
    const p = this.position(at);
    this._stopSource(at);
    this.playing = false;
    this.startPos = p;
    this._applyKL(at);
    this.emit('state');
  }

  togglePlay() {
    this.cuePreview = false;
    if (this.playing) this.pause(); else this.play();
  }

  stopAll(at = this._at()) {
    this._endMotion(at);
    if (this.playing) this.startPos = this.position(at);
    this._stopSource(at);
    this.playing = false;
    this._applyKL(at);
  }

  // Jumps to track position t. A playing deck sounds t a little ahead of the clock, or, given `at`,
  // exactly at context time `at` as a deck already moving there would (sync, the end of a roll).
  seek(t, at) {
    if (!this.buffer) return;
    t = clamp(t, 0, this.duration);
    const L = this.loop;
    if (L && (t < L.start - 0.001 || t >= L.end)) this.loop = null;
    if (this._endMotion()) this._applyKL();
    if (this.playing) {
      const moving = at !== undefined;
      if (!moving) at = this._at();
      this._stopSource(at);
      this._startSource(t, at, moving);
    } else {
      this.startPos = t;
    }
  }

  // ---- tempo
  // One time for the model and the source: the new rate takes over at `at` in both.
  setPitch(f, at = this._at()) {
    this._rebase(at);
    this.pitch = f;
    this._applyRate(at);
  }

  setNudge(n, at = this._at()) {
    this._rebase(at);
    this.nudge = n;
    this._applyRate(at);
  }

  _applyRate(at) {
    at = Math.max(at, this.startTime);
    this._applyKL(at);
    if (this.source) this.source.playbackRate.setValueAtTime(this.rate, at);
  }

  setRange(r) {
    this.range = r;
    if (Math.abs(this.pitch) > r) this.setPitch(clamp(this.pitch, -r, r));
    this.emit('pitch');
  }

  // ---- CUE, in the manner of a CD player
  cueDown() {
    if (!this.buffer) return;
    if (this.playing && !this.cuePreview) {
      this.pause();
      this.seek(this.cue);
      return;
    }
    const p = this.position();
    if (Math.abs(p - this.cue) > 0.02) {
      this.cue = p;
      this.saveCues();
    }
    this.cuePreview = true;
    this.play();
  }

  cueUp() {
    if (!this.cuePreview) return;
    this.cuePreview = false;
    this.pause();
    this.seek(this.cue);
  }

  // ---- hot cues
  hotCue(i) {
    if (!this.buffer) return;
    if (this.hot[i] == null) {
      this.hot[i] = this.position();
      this.saveCues();
    } else {
      this.seek(this.hot[i]);
      if (!this.playing) this.play();
    }
    this.emit('cues');
  }

  clearHot(i) {
    if (!this.buffer) return;
    this.hot[i] = null;
    this.saveCues();
    this.emit('cues');
  }

  // A cue is set by one press, never a stream of them: committed at once rather than after the
  // write-behind's delay, so a crash right after the press keeps it.
  saveCues() {
    if (!this.track) return;
    Store.set(this.track.key, { cue: this.cue, hot: this.hot.slice() });
    Store.flush();
  }

  // ---- grid, loops and rolls
  snap(t) {
    if (!this.bpm) return t;
    const b = this.beatLen;
    return this.gridOffset + Math.round((t - this.gridOffset) / b) * b;
  }

  setLoop(beats) {
    if (!this.buffer) return;
    if (this.loop && this.loop.beats === beats) { this.exitLoop(); return; }
    const pos = this.position();
    const beat = this.beatLen || 0.5;
    let start;
    if (this.loop) {
      start = this.loop.start;
    } else {
      start = this.snap(pos);
      if (start > pos + 0.01) start -= beat; // a new loop never jumps forward
    }
    start = Math.max(0, start);
    const end = start + beats * beat;
    if (end > this.duration) return;
    this._rebase();
    const p = this.position();
    this.loop = { start, end, beats };
    if (this.playing) {
      if (p >= end) this.seek(start); else this._setSourceLoop();
    }
    this._applyKL();
    this.emit('loop');
  }

  exitLoop() {
    if (!this.loop) return;
    this._rebase();
    this.loop = null;
    this._setSourceLoop();
    this._applyKL();
    this.emit('loop');
  }

  rollStart(frac) {
    if (!this.buffer || !this.playing || this.rollSlip) return;
    const b = (this.beatLen || 0.5) * frac;
    const pos = this.position();
    const start = Math.max(0, this.bpm ? this.gridOffset + Math.floor((pos - this.gridOffset) / b) * b : pos);
    this.rollSlip = { pos, t: this.ctx.currentTime, prevLoop: this.loop };
    this._rebase();
    this.loop = { start, end: start + b, beats: frac, roll: true };
    this._setSourceLoop();
    this._applyKL();
    this.emit('loop');
  }

  rollEnd() {
    const r = this.rollSlip;
    if (!r) return;
    this.rollSlip = null;
    const at = this._at();
    const target = r.pos + (at - r.t) * this.rate;
    this._rebase();
    this.loop = null;
    this._setSourceLoop();
    if (this.playing) this.seek(clamp(target, 0, this.duration), at); else this._applyKL();
    this.emit('loop');
  }

  // ---- channel strip
  // Approaches v from the current value with time constant tc; after 12 tc (within 6e-6 of the
  // step) the value is set outright, which ends the automation so the platform can stop
  // computing the parameter sample by sample.
  _approach(param, v, tc, now = this.ctx.currentTime) {
    param.cancelScheduledValues(now);
    param.setTargetAtTime(v, now, tc);
    param.setValueAtTime(v, now + 12 * tc);
  }

  setTrim(db) { this._approach(this.trim.gain, Math.pow(10, db / 20), 0.01); }

  setEq(band, db) {
    this.eq[band] = db;
    this._applyBand(band);
  }

  toggleKill(band) {
    this.kill[band] = !this.kill[band];
    this._applyBand(band);
    return this.kill[band];
  }

  _applyBand(band) {
    this._approach(this[band].gain, this.kill[band] ? -45 : this.eq[band], Deck.LEVEL_TC);
  }

  setFilter(v) {
    let lpF = 22000, lpQ = 0, hpF = 10, hpQ = 0;
    if (v < -0.02) {
      const a = (-v - 0.02) / 0.98;
      lpF = 20000 * Math.pow(60 / 20000, a);
      lpQ = 1 + 7 * a;
    } else if (v > 0.02) {
      const a = (v - 0.02) / 0.98;
      hpF = 20 * Math.pow(6000 / 20, a);
      hpQ = 1 + 7 * a;
    }
    this._approach(this.lp.frequency, lpF, 0.015);
    this._approach(this.lp.Q, lpQ, 0.015);
    this._approach(this.hp.frequency, hpF, 0.015);
    this._approach(this.hp.Q, hpQ, 0.015);
  }

  setPfl(on) {
    this.pflOn = !!on;
    this._approach(this.pfl.gain, this.pflOn ? 1 : 0, 0.01);
  }

  setEchoSend(v) {
    this.echoLevel = v;
    if (!this.throwing) this._approach(this.echoSend.gain, v, 0.01);
  }

  throw(on) {
    this.throwing = !!on;
    this._approach(this.echoSend.gain, this.throwing ? 1 : this.echoLevel, this.throwing ? 0.004 : 0.02);
  }

  setRevSend(v) { this._approach(this.revSend.gain, v, 0.01); }

  setFader(v) {
    this.faderLevel = v * v;
    this._approach(this.fader.gain, this.faderLevel, Deck.LEVEL_TC);
  }

  setXf(g) {
    this.xfLevel = g;
    this._approach(this.xf.gain, g, Deck.LEVEL_TC);
  }

  // ---- key lock
  setKeyLock(on) {
    this.keyLock = !!on;
    this._applyKL();
    this.emit('key');
  }

  // Routing and ratio, and the model as it stands from `at` on (a piece the processor plays
  // from; `cut` when the position jumps there), all on the command lead: the shifted path sounds
  // the model's position as the direct path does, so switching between them moves nothing.
  _applyKL(at, cut = false) {
    const kl = this.kl;
    if (!kl) return;
    // Never before a change already scheduled, which would otherwise win from its time on; and on
    // a quantum boundary, where the processor takes its parameters up (a time inside a quantum
    // would start the piece late by the rest of it, with the position of the time given).
    const now = this._onQuantum(Math.max(at === undefined ? this._at() : at, this._klAt)), r = this.rate;
    this._klAt = now;
    if (cut) this._klCutAt = now;
    const on = this.keyLock && this._klFull && !this.special && Math.abs(r - 1) > 0.0005;
    const L = this.loop, param = (name, v) => kl.parameters.get(name).setValueAtTime(v, now);
    // The track's number, whether the deck plays it, whether key lock is engaged.
    param('track', 4 * this._klId + (this.playing ? 2 : 0) + (on ? 1 : 0));
    // A motion is heard on the direct path: the shifted one plays on as it was while it fades out.
    if (!this.special) {
      param('ratio', 1 / r); // also while it fades out after key lock is switched off
      param('position', this.playing ? this.position(now) : this.startPos);
      param('loopStart', L ? L.start : 0);
      param('loopEnd', L ? L.end : 0);
      // A new piece of the model from `now`, negative where the position jumps there.
      param('piece', (this._klCutAt === now ? -1 : 1) * ++this._klPiece);
    }
    // A motion takes over within a jump's crossfade, as the sound it replaces stops.
    const tc = this.special ? Deck.XFADE / 3 : Deck.KL_TC;
    this._approach(this.klWet.gain, on ? 1 : 0, tc, now);
    this._approach(this.klDry.gain, on ? 0 : 1, tc, now);
  }

  // The processor gets its own copy of the track's channels, once per load: empty arrays first
  // (no page task copies a whole track), then the samples piece by piece, a few pieces per page
  // task, so neither the page nor the audio thread spends more than a millisecond or two at once.
  // The shifted path is engaged once the processor says the last piece is in.
  // `samples`, where the load's analysis handed back its copy of the channels: they go whole, moved
  // in one message, and the page copies nothing.
  async _klTrack(samples = null) {
    const kl = this.kl, b = this.buffer;
    if (!kl || !b) return;
    const id = ++this._klId, n = b.length, count = Math.min(2, b.numberOfChannels);
    this._klFull = false;
    if (samples && samples.length === count && samples.every((a) => a.length === n)) {
      kl.port.postMessage({ id, channels: samples }, samples.map((a) => a.buffer));
      this._klFull = true;
      return;
    }
    const channels = [];
    // A short track goes whole, in one message, as it always could.
    if (n <= Deck.KL_WHOLE) {
      for (let c = 0; c < count; c++) channels.push(b.getChannelData(c).slice());
      kl.port.postMessage({ id, channels }, channels.map((a) => a.buffer));
      this._klFull = true;
      return;
    }
    for (let c = 0; c < count; c++) channels.push(new Float32Array(n));
    kl.port.postMessage({ id, channels, filling: true }, channels.map((a) => a.buffer));
    for (let off = 0, k = 0; off < n; off += Deck.KL_PIECE, k++) {
      if (k && k % Deck.KL_PIECES_PER_TASK === 0) {
        await UI.nextTask();
        if (id !== this._klId) return;
      }
      const end = Math.min(n, off + Deck.KL_PIECE), data = [];
      for (let c = 0; c < count; c++) data.push(b.getChannelData(c).slice(off, end));
      kl.port.postMessage({ id, off, data }, data.map((a) => a.buffer));
    }
    kl.port.postMessage({ id, done: true });
  }

  // ---- loading
  _title(text) { if (this.ui.title) this.ui.title.textContent = text; }

  async loadTrack(track) {
    if (!track) return false;
    if (this.playing) {
      const ok = await askConfirm('La platine ' + this.letter + ' est en lecture. Charger quand même ?', 'Charger');
      if (!ok) return false;
    }
    // The load asked for last owns the deck, whatever order the decodes finish in.
    const seq = ++this._loadSeq;
    this._title('Chargement…');
    // A record shown from the library's memory gets its file once its folder is listed.
    if (!track.file) {
      const f = await Library.fileOf(track);
      if (seq !== this._loadSeq) return false;
      if (!f) {
        toast('Fichier introuvable : ' + (track.title || ''));
        this.emit('load');
        return false;
      }
    }
    let buf, an;
    try {
      // The per-track memory is read at start-up: its cues and grid must be in before they are used.
      // The decode is the library's too when it analyses the same file meanwhile.
      await Store.ready;
      [buf, an] = await Library.withDecoded(track.file, async (b) => {
        if (seq !== this._loadSeq) return [b, null];
        // Peaks, and tempo and key where the memory has none, worked out off the page thread while
        // the deck goes on with what it was doing.
        // (playable first: slices of a decode the library began go into the buffer as they are read)
        const play = await this.engine.playable(b);
        return [play, await Library.analyze(track, b, { engine: this.engine, peaks: Deck.PEAK_BINS, samples: !!this.kl })];
      }, this.engine, (f) => { if (seq === this._loadSeq) this._title('Chargement… ' + Math.floor(f * 100) + ' %'); });
    } catch (e) {
      if (seq !== this._loadSeq) return false;
      const name = track.file ? track.file.name : '';
      // A file too long to keep is refused before it is decoded; the message says by how much.
      if (e && e.name === 'TrackTooLong') toast(e.message + ' — ' + name, 8000);
      else toast('Impossible de lire ce fichier : ' + name);
      this.emit('load');
      return false;
    }
    if (seq !== this._loadSeq) return false;

    this.stopAll();
    this.buffer = buf;
    this.revBuffer = null;
    this.track = track;
    this._resetHeard();
    this.loop = null;
    this.rollSlip = null;
    this.cuePreview = false;
    this.startPos = 0;
    this.nudge = 0;
    clearTimeout(this._jt);
    this._klTrack(an.samples);
    this._applyKL();
    this.peaks = an.peaks || this.engine.computePeaks(buf, Deck.PEAK_BINS);
    this.bpm = an.bpm;
    this.gridOffset = an.offset;
    this.tempoUnsure = !!an.unsure;
    this.cam = an.cam;
    track.cam = an.cam;
    const mem = Store.get(track.key) || {};
    this.cue = Number.isFinite(mem.cue) ? mem.cue : 0;
    const hot = Array.isArray(mem.hot) ? mem.hot.slice(0, 4) : [];
    this.hot = [0, 1, 2, 3].map((i) => (Number.isFinite(hot[i]) ? hot[i] : null));
    this.startPos = this.cue;
    track.bpm = this.bpm;
    track.dur = buf.duration;
    track.played = true;
    Persist.set('deck' + this.idx, track.key);
    this.emit('load');
    return true;
  }

  // ---- special motions
  _reversed() {
    if (!this.revBuffer) this.revBuffer = this.engine.makeReversed(this.buffer);
    return this.revBuffer;
  }

  // Ends motion `rec`, whose sound starts at `at` and lasts `T` s, a moment after it unless
  // something else took over meanwhile.
  _endLater(rec, at, T) {
    setTimeout(() => {
      if (this.special !== rec) return;
      this.special = null;
      this._applyKL();
      this.emit('state');
    }, (at - this.ctx.currentTime + T + Deck.MOTION_SETTLE) * 1000);
  }

  // The motions act on the command lead, as every other command: the model's position at `at`
  // is where the sound is when they take over.
  brake() {
    if (!this.buffer || !this.playing) return;
    const now = this._at(), pos = this.position(now), r0 = this.rate;
    const s = this.source;
    this.source = null;
    s.onended = null;
    s.loop = false;
    const pr = s.playbackRate;
    pr.cancelScheduledValues(now);
    pr.setValueAtTime(r0, now);
    pr.linearRampToValueAtTime(0.001, now + Deck.BRAKE_T);
    // At rest the record holds one sample value: fade it out over the last 20 ms so the stop
    // does not click (the sound is already below hearing by then).
    const tail = now + Deck.BRAKE_T, lead = s._level, fade = Deck.BRAKE_FADE;
    s._env.gain.setValueAtTime(1, tail);
    s._env.gain.linearRampToValueAtTime(0, tail + fade);
    s._level = (t) => (lead ? lead(t) : 1) * clamp(1 - (t - tail) / fade, 0, 1);
    try { s.stop(tail + fade); } catch { /* already stopped */ }
    this.playing = false;
    this.loop = null;
    this.startPos = Math.min(this.duration, pos + r0 * Deck.BRAKE_T / 2);
    const rec = {
      src: s,
      // Until the brake takes over the record still runs at its rate.
      posAt: (t) => { const x = Math.min(t - now, Deck.BRAKE_T); return x < 0 ? pos + r0 * x : pos + r0 * (x - x * x / (2 * Deck.BRAKE_T)); },
    };
    this.special = rec;
    this._applyKL(now);
    this.emit('state');
    this._endLater(rec, now, Deck.BRAKE_T);
  }

  scratchStart() {
    if (!this.buffer) return;
    this._reversed();
    const at = this._at(), p0 = this.position(at), wasPlaying = this.playing;
    this._endMotion(at);
    this._stopSource(at);
    this.playing = false;
    this.startPos = p0;
    const sc = { p0, wasPlaying, tpos: p0, apos: p0, dir: 0, src: null, last: performance.now(), raf: 0 };
    const rec = { src: null, posAt: () => sc.apos };
    sc.motion = rec;
    this.scratch = sc;
    this.special = rec;
    this._applyKL(at);
    this.emit('state');
    const tick = () => {
      if (this.scratch !== sc) return;
      if (this.special !== rec) {
        this._kill(sc.src);
        this.scratch = null;
        return;
      }
      const t = performance.now();
      const dt = Math.min(0.05, (t - sc.last) / 1000);
      sc.last = t;
      const v = clamp((sc.tpos - sc.apos) / Deck.SCRATCH_FOLLOW, -8, 8);
      sc.apos = clamp(sc.apos + v * dt, 0, this.duration);
      this._scratchVoice(v);
      sc.raf = requestAnimationFrame(tick);
    };
    sc.raf = requestAnimationFrame(tick);
  }

  scratchMove(dSec) {
    const sc = this.scratch;
    if (!sc) return;
    sc.tpos = clamp(sc.tpos + dSec, 0, this.duration);
  }

  _scratchVoice(v) {
    const sc = this.scratch, s = Math.abs(v), now = this._at();
    const dir = s < 0.03 ? 0 : Math.sign(v);
    const rate = Math.max(0.05, s);
    if (dir !== sc.dir) {
      this._kill(sc.src, now);
      sc.src = null;
      sc.motion.src = null;
      sc.dir = dir;
      if (!dir) return;
      const d = this.duration;
      const src = this._voice(dir > 0 ? this.buffer : this.revBuffer, rate);
      this._fadeIn(src, now, 0.004);
      src.start(now, clamp(dir > 0 ? sc.apos : d - sc.apos, 0, Math.max(0, d - 0.01)));
      sc.src = src;
      sc.motion.src = src;
    } else if (sc.src) {
      sc.src.playbackRate.setTargetAtTime(rate, now, 0.008);
    }
  }

  scratchEnd() {
    const sc = this.scratch;
    if (!sc) return;
    cancelAnimationFrame(sc.raf);
    const at = this._at();
    this._kill(sc.src, at);
    this.scratch = null;
    this.special = null;
    const p = sc.apos;
    this.playing = false;
    this.startPos = p;
    this._applyKL(at);
    if (sc.wasPlaying && p < this.duration - 0.05) this._startSource(p, at);
    this.emit('state');
  }

  rewind() {
    if (!this.buffer) return;
    const now = this._at(), pos = this.position(now);
    this.stopAll(now);
    this.loop = null;
    const rev = this._reversed();
    const T = Deck.REWIND_T, hold = Deck.REWIND_HOLD * T;
    const [r0, r1] = Deck.REWIND_RATES;
    const s = this._voice(rev, r0, (t) => (t < now + hold ? 1 : clamp(1 - (t - now - hold) / (T - hold), 0, 1)));
    const g = s._env.gain;
    g.setValueAtTime(1, now);
    g.setValueAtTime(1, now + hold);
    g.linearRampToValueAtTime(0, now + T);
    s.playbackRate.setValueAtTime(r0, now);
    s.playbackRate.linearRampToValueAtTime(r1, now + T);
    s.start(now, Math.max(0, this.duration - pos));
    s.stop(now + T + 0.02);
    this.playing = false;
    this.startPos = this.cue;
    const k = (r1 - r0) / (2 * T);
    const rec = { src: s, posAt: (t) => { const x = clamp(t - now, 0, T); return pos - (r0 * x + k * x * x); } };
    this.special = rec;
    this._applyKL(now);
    this._vinylNoise(now, T);
    this.emit('state');
    this._endLater(rec, now, T);
  }

  // Hiss sweeping up and a few crackles, into `input` so they pass the deck's strip like the music.
  _vinylNoise(now, T) {
    const c = this.ctx, noise = this.engine.noise;
    if (!noise) return;
    const hiss = c.createBufferSource();
    hiss.buffer = noise;
    const bp = c.createBiquadFilter();
    bp.type = 'bandpass';
    bp.Q.value = 1.4;
    bp.frequency.setValueAtTime(700, now);
    bp.frequency.exponentialRampToValueAtTime(5200, now + T);
    const hg = c.createGain();
    hg.gain.setValueAtTime(0.0001, now);
    hg.gain.exponentialRampToValueAtTime(0.28, now + 0.08);
    hg.gain.setValueAtTime(0.28, now + Deck.REWIND_HOLD * T);
    hg.gain.exponentialRampToValueAtTime(0.0001, now + T);
    hiss.connect(bp);
    bp.connect(hg);
    hg.connect(this.input);
    hiss.start(now, Math.random());
    hiss.stop(now + T + 0.05);
    for (let i = 0; i < 14; i++) {
      const t = now + Math.random() * T;
      const cr = c.createBufferSource();
      cr.buffer = noise;
      const cg = c.createGain();
      cg.gain.setValueAtTime(0.2 + 0.5 * Math.random(), t);
      cg.gain.exponentialRampToValueAtTime(0.0001, t + 0.006);
      cr.connect(cg);
      cg.connect(this.input);
      cr.start(t, Math.random());
      cr.stop(t + 0.01);
    }
  }

  jog(delta) {
    if (!this.buffer || !delta) return;
    if (this.playing) {
      this.setNudge(clamp(0.03 * delta, -0.5, 0.5));
      clearTimeout(this._jt);
      this._jt = setTimeout(() => { this._jt = 0; this.setNudge(0); }, 90);
    } else if (!this.special) {
      this.seek(this.position() + 0.015 * delta);
    }
  }

  // ---- tempo tools
  // The pitch at which this deck's tempo meets the one heard on `other`: as it is, halved or
  // doubled, whichever changes it least (an earlier one winning ties), with the present nudge.
  syncPitch(other) {
    const ratio = other.effBpm / this.bpm;
    let best = ratio;
    for (const c of [ratio * 0.5, ratio * 2]) if (Math.abs(c - 1) < Math.abs(best - 1)) best = c;
    return best / (1 + this.nudge) - 1;
  }

  sync(other) {
    if (!this.buffer || !other || !other.buffer) { toast('Charge un morceau sur les deux platines'); return; }
    if (!this.bpm || !other.bpm) { toast('BPM inconnu — utilise TAP'); return; }
    const p = this.syncPitch(other);
    const want = Deck.RANGES.find((r) => Math.abs(p) <= r);
    if (want && want > this.range) this.setRange(want);
    // One clock reading for the whole match: the new rate and the jump take over together.
    const at = this._at();
    this.setPitch(clamp(p, -this.range, this.range), at);
    if (this.playing && other.playing) {
      // Phases are compared on the shorter of the two beats as heard, each deck's beat cut into
      // the whole number of those it spans (2 at a half-tempo match), so the grids meet line for
      // line whatever the tempo ratio.
      const heard = (d) => d.beatLen / d.rate;
      const S = Math.min(heard(this), heard(other));
      const unit = (d) => d.beatLen / Math.max(1, Math.round(heard(d) / S));
      const phase = (d) => { const x = (d.position(at) - d.gridOffset) / unit(d); return x - Math.floor(x); };
      let d = phase(other) - phase(this);
      d -= Math.floor(d + 0.5);
      const u = unit(this);
      // Anything above half a millisecond as heard is corrected: a flam is audible well below 1 % of a beat.
      if (Math.abs(d) * u / this.rate > Deck.SYNC_TOLERANCE) {
        // Before the track start a backward jump would be clamped to 0 and miss the phase: take the next beat instead.
        const pos = this.position(at);
        this.seek(pos + (pos + d * u < 0 ? d + 1 : d) * u, at);
      }
    }
    this.emit('pitch');
  }

  tap() {
    const t = performance.now(), taps = this.taps;
    if (taps.length && t - taps[taps.length - 1] > 2000) taps.length = 0;
    taps.push(t);
    if (taps.length > 8) taps.shift();
    if (taps.length < 4 || !this.buffer) return;
    const interval = (taps[taps.length - 1] - taps[0]) / (taps.length - 1);
    this.bpm = Math.round(60000 / interval / this.rate * 100) / 100;
    this.gridOffset = this._inBeat(this.position());
    this.saveGrid();
  }

  // t reduced into [0, beatLen).
  _inBeat(t) {
    const b = this.beatLen;
    let x = t % b;
    if (x < 0) x += b;
    return x >= b ? 0 : x;
  }

  scaleBpm(f) {
    if (!this.buffer || !this.bpm) return;
    this.bpm = Math.round(this.bpm * f * 100) / 100;
    this.gridOffset = this._inBeat(this.gridOffset);
    this.saveGrid();
  }

  // The track view's grid corrections: the grid beat placed at `offset` as it is (beat 1 stays
  // where the DJ put it, so the bar lines follow), then remembered.
  moveGrid(offset) {
    if (!this.buffer || !this.bpm || !Number.isFinite(offset)) return;
    this.gridOffset = offset;
    this.saveGrid();
  }

  saveGrid() {
    if (!this.track) return;
    // set by hand: kept as it is by later analyses, and no longer uncertain
    Store.set(this.track.key, { bpm: this.bpm, offset: this.gridOffset, gridHand: true });
    this.tempoUnsure = false;
    this.track.unsure = false;
    this.track.bpm = this.bpm;
    this.emit('bpm');
  }
}
