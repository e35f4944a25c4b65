// Sfx module: the dub siren (`Siren`, with its TECHNO sample mode) and the sound pads (`Pads`).
// Both play into their own output stage on the master (the talk-over ducking leaves them alone)
// with a send into the dub echo.

const SIREN_PRESETS = [
  { name: 'Classique', pitch: 520, rate: 4, depth: 0.45, wave: 'square', lfo: 'triangle', sample: false },
  { name: 'Alarme', pitch: 700, rate: 1.3, depth: 0.6, wave: 'sawtooth', lfo: 'sawtooth', sample: false },
  { name: 'Laser', pitch: 1300, rate: 9, depth: 0.8, wave: 'square', lfo: 'sawtooth', sample: false },
  { name: 'Wobble', pitch: 300, rate: 7, depth: 0.3, wave: 'triangle', lfo: 'sine', sample: false },
  { name: 'Police', pitch: 650, rate: 0.7, depth: 0.35, wave: 'triangle', lfo: 'square', sample: false },
  { name: 'TECHNO', pitch: 520, rate: 4, depth: 0, wave: 'square', lfo: 'triangle', sample: true },
];

class Siren {
  // `engine` is the page's Engine; an offline render passes a view of it on its own context.
  constructor(engine = Engine) {
    this.engine = engine;
    this.ctx = engine.ctx;
    this.out = this.ctx.createGain();
    this.out.gain.value = 0.5;
    this.out.connect(engine.master);
    this.echoSend = this.ctx.createGain();
    this.echoSend.gain.value = 0.5;
    this.out.connect(this.echoSend);
    this.echoSend.connect(engine.echo.in);
    this.p = Siren.defaults();
    this.events = UI.emitter(); // 'change', with the names of the parameters that changed
    this.voice = null;
    this.media = null;
    this.sampleOn = false;
    this.stopTimer = 0;
  }

  static defaults() { return { pitch: 520, rate: 4, depth: 0.45, wave: 'square', lfo: 'triangle', drop: true }; }

  // Whether v is a value the parameter `field` may hold, by the one table `Siren.FIELDS`.
  static valid(field, v) {
    const f = Siren.FIELDS[field];
    if (!f) return false;
    if (f.range) return typeof v === 'number' && v >= f.range[0] && v <= f.range[1];
    if (f.list) return f.list.includes(v);
    return typeof v === 'boolean';
  }

  // Writes the parameters of `changes` (the panel, presets, storage) that the table allows, leaves
  // the others as they are, applies them to the sound and tells the panels. Gives the names changed.
  set(changes) {
    const changed = [];
    if (!changes || typeof changes !== 'object') return changed;
    for (const k of Object.keys(Siren.FIELDS)) {
      if (!Object.prototype.hasOwnProperty.call(changes, k)) continue;
      const v = changes[k];
      if (!Siren.valid(k, v) || this.p[k] === v) continue;
      this.p[k] = v;
      changed.push(k);
    }
    if (changed.length) {
      this.update();
      this.events.emit('change', changed);
    }
    return changed;
  }

  // The record may also have been written as a whole (an offline render's shape): anything an
  // oscillator would refuse ('custom' throws, NaN frequencies throw) falls back to its default, and
  // numbers are held inside their range.
  sanitize() {
    const p = this.p, d = Siren.defaults();
    for (const [k, f] of Object.entries(Siren.FIELDS)) {
      if (k === 'sample' && p.sample === undefined) continue;
      if (f.range) {
        p[k] = typeof p[k] === 'number' && Number.isFinite(p[k]) ? clamp(p[k], f.range[0], f.range[1]) : d[k];
      } else if (!Siren.valid(k, p[k])) p[k] = k === 'sample' ? false : d[k];
    }
    return p;
  }

  get sounding() { return this.sampleOn || !!this.voice; }

  start() {
    const p = this.sanitize();
    if (p.sample) { this.startSample(); return; }
    if (this.voice) return;
    const c = this.ctx, t = c.currentTime;
    const o = c.createOscillator(), l = c.createOscillator(), lg = c.createGain();
    const f = c.createBiquadFilter(), env = c.createGain();
    o.type = p.wave;
    o.frequency.value = p.pitch;
    l.type = p.lfo;
    l.frequency.value = p.rate;
    lg.gain.value = p.pitch * p.depth;
    f.type = 'lowpass';
    f.frequency.value = 4200;
    env.gain.setValueAtTime(0, t);
    env.gain.setTargetAtTime(0.55, t, 0.008);
    l.connect(lg);
    lg.connect(o.frequency);
    o.connect(f);
    f.connect(env);
    env.connect(this.out);
    // Once the voice has stopped, nothing of it stays attached to the graph.
    o.onended = () => { for (const n of [o, l, lg, f, env]) n.disconnect(); };
    o.start(t);
    l.start(t);
    this.voice = { o, l, lg, f, env };
  }

  stop() {
    if (this.sampleOn) this.stopSample();
    const v = this.voice;
    if (!v) return;
    this.voice = null; // a new start may begin at once while this one fades
    const p = this.p, t = this.ctx.currentTime;
    Siren.hold(v.env.gain, t);
    if (p.drop) {
      const fall = Math.max(30, p.pitch * 0.22) / p.pitch;
      Siren.hold(v.o.frequency, t);
      v.o.frequency.exponentialRampToValueAtTime(Math.max(30, p.pitch * 0.22), t + 0.6);
      // The sweep falls with the note: a sweep wider than the note would swing through 0 Hz.
      if (p.depth > 0) {
        Siren.hold(v.lg.gain, t);
        v.lg.gain.exponentialRampToValueAtTime(p.pitch * p.depth * fall, t + 0.6);
      }
      v.env.gain.setTargetAtTime(0, t, 0.2);
    } else {
      v.env.gain.setTargetAtTime(0, t, 0.025);
    }
    // The envelope reaches exactly 0 before the oscillators stop, so the stop itself is silent.
    Siren.hold(v.env.gain, t + 1.3);
    v.env.gain.linearRampToValueAtTime(0, t + 1.38);
    v.o.stop(t + 1.4);
    v.l.stop(t + 1.4);
  }

  update() {
    const p = this.sanitize();
    if (!p.sample && this.sampleOn) this.stopSample();
    this.updateSample();
    const v = this.voice;
    if (!v) return;
    const t = this.ctx.currentTime;
    v.o.type = p.wave;
    v.l.type = p.lfo;
    v.o.frequency.setTargetAtTime(p.pitch, t, 0.02);
    v.l.frequency.setTargetAtTime(p.rate, t, 0.02);
    v.lg.gain.setTargetAtTime(p.pitch * p.depth, t, 0.02);
  }

  // ---- sample mode: "Techno de nuit" looped through an envelope and a tremolo

  speed() { return clamp(this.p.pitch / 520, 0.25, 4); }

  mediaChain() {
    if (this.media) return this.media;
    const c = this.ctx;
    const a = new Audio();
    a.preload = 'auto';
    a.loop = true;
    a.preservesPitch = false;
    a.src = 'sounds/techno-de-nuit.mp3';
    const src = c.createMediaElementSource(a);
    const env = c.createGain(), fall = c.createGain(), trem = c.createGain(), lfo = c.createOscillator(), lg = c.createGain();
    env.gain.value = 0;
    lg.gain.value = 0;
    trem.gain.value = 1;
    lfo.type = 'sine';
    lfo.frequency.value = this.p.rate;
    src.connect(env);
    env.connect(fall);
    fall.connect(trem);
    trem.connect(this.out);
    lfo.connect(lg);
    lg.connect(trem.gain);
    lfo.start();
    this.media = { a, src, env, fall, trem, lfo, lg };
    return this.media;
  }

  startSample() {
    const m = this.mediaChain(), t = this.ctx.currentTime;
    clearTimeout(this.stopTimer);
    clearInterval(this.stopTimer);
    this.stopTimer = 0;
    m.a.playbackRate = this.speed();
    this.sampleOn = true;
    this.updateSample();
    Siren.hold(m.env.gain, t);
    m.env.gain.setTargetAtTime(1.4, t, 0.01);
    Siren.hold(m.fall.gain, t);
    m.fall.gain.setTargetAtTime(1, t, 0.01);
    let played;
    try { played = m.a.play(); } catch (e) { played = Promise.reject(e); }
    Promise.resolve(played).catch((e) => {
      // A press released before playback began interrupts it: that is no failure.
      if (!e || e.name !== 'AbortError') toast('Lecture impossible — clique d\'abord dans la page');
    });
  }

  stopSample() {
    if (!this.sampleOn) return;
    this.sampleOn = false;
    const m = this.media, a = m.a, c = this.ctx, t = c.currentTime;
    clearTimeout(this.stopTimer);
    clearInterval(this.stopTimer);
    const end = Siren.sampleFall(m.fall.gain, t, this.p.drop);
    if (this.p.drop) {
      // Turntable stop: the rate runs down over the fall while the level goes to silence.
      const r0 = a.playbackRate, p0 = performance.now(), ms = (end - t) * 1000;
      this.stopTimer = setInterval(() => {
        const f = (performance.now() - p0) / ms;
        if (f < 1) { a.playbackRate = Math.max(0.0625, r0 * (1 - f)); return; }
        if (c.currentTime < end) return; // the audio clock has not rendered the silence yet
        clearInterval(this.stopTimer);
        this.stopTimer = 0;
        a.pause();
        a.playbackRate = this.speed();
      }, 30);
    } else {
      const pauseWhenSilent = () => {
        if (this.sampleOn) return;
        if (c.currentTime < end) { this.stopTimer = setTimeout(pauseWhenSilent, 10); return; }
        this.stopTimer = 0;
        a.pause();
      };
      this.stopTimer = setTimeout(pauseWhenSilent, 150);
    }
  }

  updateSample() {
    const m = this.media;
    if (!m) return;
    const p = this.p, t = this.ctx.currentTime;
    if (this.sampleOn) m.a.playbackRate = this.speed();
    m.lfo.frequency.setTargetAtTime(p.rate, t, 0.02);
    m.lg.gain.setTargetAtTime(p.depth * 0.5, t, 0.02);
    m.trem.gain.setTargetAtTime(1 - p.depth * 0.5, t, 0.02);
  }

  // The sample's fall to silence on a gain that stands at 1, scheduled from `t` as one curve: the level
  // falls exponentially, and its last 20 ms run straight to exactly 0. (Holding a falling target at a later
  // time to ramp from there is not rendered reliably: the level can drop to 0 at once.) Gives the end time.
  static sampleFall(param, t, drop) {
    const [wait, tc, fade] = drop ? Siren.FALL_DROP : Siren.FALL_PLAIN;
    const n = Siren.FALL_POINTS, curve = new Float32Array(n);
    const tail = fade - Siren.FALL_LAST, atTail = Math.exp(-tail / tc);
    for (let i = 0; i < n; i++) {
      const x = fade * i / (n - 1);
      curve[i] = x < tail ? Math.exp(-x / tc) : atTail * (fade - x) / Siren.FALL_LAST;
    }
    curve[n - 1] = 0;
    // Later events only: a start's rise still running reaches 1 before a turntable fall begins.
    param.cancelScheduledValues(t);
    param.setValueCurveAtTime(curve, t + wait, fade);
    return t + wait + fade;
  }

  // Drops the scheduled changes after `at` and holds the value the parameter has there.
  static hold(param, at) {
    if (param.cancelAndHoldAtTime) param.cancelAndHoldAtTime(at);
    else { param.cancelScheduledValues(at); param.setValueAtTime(param.value, at); }
  }
}
Siren.WAVES = ['sine', 'triangle', 'square', 'sawtooth'];
// What the panel's PITCH and VITESSE knobs reach (Hz), on a logarithmic travel; every other source stays inside too.
Siren.PITCH_RANGE = [80, 2000];
Siren.RATE_RANGE = [0.2, 20];
// The one table of what each parameter may hold.
Siren.FIELDS = {
  pitch: { range: Siren.PITCH_RANGE },
  rate: { range: Siren.RATE_RANGE },
  depth: { range: [0, 1] },
  wave: { list: Siren.WAVES },
  lfo: { list: Siren.WAVES },
  drop: {},
  sample: {},
};
// The sample's stop: [wait before the fall, its time constant, the fall's length] (s), with and without DROP.
Siren.FALL_DROP = [0.35, 0.08, 0.25];
Siren.FALL_PLAIN = [0, 0.03, 0.145];
Siren.FALL_LAST = 0.02; // the straight run to 0 at the end of the fall
Siren.FALL_POINTS = 256;

// ---- sound pads: four fixed samples (pads 1-4) and four user slots (pads 5-8)
const Pads = (() => {
  const BANK = [
    ['SIRÈNE GUERRE', 'red', 'sounds/sirene-guerre.mp3', 'Sirène de guerre'],
    ['PISTOLET LASER', 'yellow', 'sounds/pistolet-laser.mp3', 'Pistolet laser'],
    ['RIRE MONSTRE', 'green', 'sounds/rire-monstre.mp3', 'Rire de monstre'],
    ['KELMARO DUDOD', 'yellow', 'sounds/kelmaro-sound.mp3', 'Jingle Kelmaro Sound'],
  ];
  const FADE_ONE_SHOT = 0.15; // a second press on pads 1-4 fades the sound out
  const FADE_RESTART = 0.006; // a restarted user pad crossfades instead of cutting

  // One pad player on `engine` (the page's Engine, or an offline view of it in tests).
  function make(engine) {
    const c = engine.ctx;
    const out = c.createGain();
    out.gain.value = 0.7;
    out.connect(engine.master);
    const echoSend = c.createGain();
    echoSend.gain.value = 0.35;
    out.connect(echoSend);
    echoSend.connect(engine.echo.in);

    // A buffer source through its own gain into `out`; the pair is let go once it ends.
    function voice(buffer, onEnd) {
      const src = c.createBufferSource(), g = c.createGain();
      src.buffer = buffer;
      src.connect(g);
      g.connect(out);
      src.fade = g;
      src.onended = () => { src.disconnect(); g.disconnect(); onEnd(); };
      src.start(c.currentTime);
      return src;
    }
    function fadeOut(src, seconds) {
      const t = c.currentTime, g = src.fade.gain;
      Siren.hold(g, t);
      g.linearRampToValueAtTime(0, t + seconds);
      src.stop(t + seconds + 0.01);
    }

    // The four samples are decoded one after the other, so that start-up never decodes them all at once.
    let decoding = Promise.resolve();
    function samplePad(url, label) {
      let buffer = null, cur = null;
      const bytes = fetch(url).then((r) => { if (!r.ok) throw new Error('HTTP ' + r.status); return r.arrayBuffer(); });
      const loaded = decoding = decoding.then(() => bytes)
        .then((b) => c.decodeAudioData(b))
        .then((b) => { buffer = b; }, (e) => { console.warn(label, e); });
      return {
        loaded,
        get playing() { return !!cur; },
        trigger() {
          if (cur) { fadeOut(cur, FADE_ONE_SHOT); cur = null; return true; }
          if (!buffer) { toast(label + ' en cours de chargement…'); return true; }
          const src = voice(buffer, () => { if (cur === src) cur = null; });
          cur = src;
          return true;
        },
      };
    }

    const bank = BANK.map(([name, color, url, label]) => ({ name, color, url, label, pad: samplePad(url, label) }));
    const user = [null, null, null, null];
    const playing = [null, null, null, null];
    const loadSeq = [0, 0, 0, 0], inFlight = [0, 0, 0, 0];

    return {
      out, echoSend, user, playing,
      ready: Promise.all(bank.map((b) => b.pad.loaded)),
      synthBank() { return bank.map(({ name, color, label, pad }) => ({ name, color, label, trigger: () => pad.trigger() })); },
      trigger(i) {
        if (i >= 0 && i < 4) return bank[i].pad.trigger();
        const slot = i - 4;
        if (!(slot >= 0 && slot < 4) || !user[slot]) return false;
        if (playing[slot]) fadeOut(playing[slot], FADE_RESTART);
        const src = voice(user[slot].buffer, () => { if (playing[slot] === src) playing[slot] = null; });
        playing[slot] = src;
        return true;
      },
      // Resolves true once the slot holds the file's sound, false when a later load into the same
      // slot was asked for meanwhile (the last one asked for wins, whatever order decoding ends in);
      // rejects when the file cannot be decoded, leaving the slot as it was.
      async loadUser(slot, file) {
        const seq = ++loadSeq[slot];
        inFlight[slot]++;
        let buffer;
        try { buffer = await engine.decode(file); } finally { inFlight[slot]--; }
        if (seq !== loadSeq[slot]) return false;
        user[slot] = { name: String(file.name || '').replace(/\.[^.]*$/, ''), buffer };
        return true;
      },
      // True while a sound is being decoded for the slot.
      busy(slot) { return inFlight[slot] > 0; },
      make,
    };
  }

  return make(Engine);
})();
