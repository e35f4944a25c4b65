// Mic module: the MC microphone channel (Mic) and the automatic transition (AutoMix).

// ---- microphone channel
// The voice chain is built once on the engine's context; the input joins it only while the mic is on.
const Mic = ((E) => {
  const ctx = E.ctx;
  const VOICE_PEAK = 0.06;      // analyser peak above which the MC is speaking
  const PHRASE_GAP_MS = 300;    // silence that ends a phrase
  const PHRASE_MIN_MS = 250;    // voiced length a phrase needs for the automatic echo
  const DUCK_HOLD_MS = 450;     // the music stays down this long after the last voice peak
  const TC = 0.02;              // every gain move of the voice path
  const OFF_TC = 0.01, DUCK_TC = 0.03, RELEASE_TC = 0.25;
  const CLEANUP_MS = 80;        // the input is let go once its volume has faded out

  // The one table of the channel's settings: field → [settings key (null: not remembered), default, lowest, highest].
  const LIMITS = {
    gainDb: ['micGainDb', 12, 0, 24],
    level: ['micVol', 0.9, 0, 1.6],
    echoLevel: ['micEcho', 0, 0, 1],
    rev: ['micRev', 0, 0, 1],
    duckDb: [null, 12, 3, 24],
  };
  // Stored values are outside input: anything not a finite number in range is the default.
  const stored = (field) => {
    const [key, def, lo, hi] = LIMITS[field], v = key ? Persist.get(key, def) : def;
    return typeof v === 'number' && Number.isFinite(v) && v >= lo && v <= hi ? v : def;
  };
  const dbGain = (db) => Math.pow(10, db / 20);
  const move = (param, v, tc) => param.setTargetAtTime(v, ctx.currentTime, tc);

  const storedMonitor = Persist.get('micMonitor', true);
  const M = {
    LIMITS,
    on: false, stream: null, src: null, name: '',
    talkover: false, duckDb: stored('duckDb'), ducked: false, lastVoice: 0,
    gainDb: stored('gainDb'),
    level: stored('level'),
    echoLevel: stored('echoLevel'),
    rev: stored('rev'),
    monitor: typeof storedMonitor === 'boolean' ? storedMonitor : true,
    autoEcho: false, voiceOn: false, voiceSince: 0,
    rec: null, chunks: [],
    dubMaxMs: 60000,            // a held DUB stops recording by itself after this long
    // 'change' with the field's name whenever a switch of the channel (`on`, `monitor`, `talkover`,
    // `autoEcho`, `ducked`) changes, so the panel shows it.
    events: UI.emitter(),
  };

  // Chain, in signal order.
  const gain = (v) => { const g = ctx.createGain(); g.gain.value = v; return g; };
  const pre = gain(dbGain(M.gainDb));
  const hp = ctx.createBiquadFilter();
  hp.type = 'highpass'; hp.frequency.value = 110; hp.Q.value = 0.7;
  const presence = ctx.createBiquadFilter();
  presence.type = 'peaking'; presence.frequency.value = 3200; presence.Q.value = 0.9; presence.gain.value = 3;
  const comp = ctx.createDynamicsCompressor();
  comp.threshold.value = -30; comp.ratio.value = 6; comp.knee.value = 6; comp.attack.value = 0.004; comp.release.value = 0.12;
  const makeup = gain(2);
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 1024;
  const vol = gain(0);
  const out = gain(M.monitor ? 1 : 0);
  const echoSend = gain(M.echoLevel);
  const revSend = gain(M.rev);
  const aeDelay = ctx.createDelay(1);
  aeDelay.delayTime.value = 0.65;
  const aeGain = gain(0);
  const recTap = gain(M.monitor ? 0 : 1);
  const dubTap = ctx.createMediaStreamDestination();

  pre.connect(hp); hp.connect(presence); presence.connect(comp); comp.connect(makeup);
  makeup.connect(analyser); makeup.connect(vol); makeup.connect(dubTap);
  vol.connect(out); vol.connect(recTap);
  out.connect(E.master); out.connect(echoSend); out.connect(revSend); out.connect(aeDelay);
  if (E.echo && E.echo.in) echoSend.connect(E.echo.in);
  if (E.rev && E.rev.in) revSend.connect(E.rev.in);
  aeDelay.connect(aeGain);
  if (E.echo && E.echo.in) aeGain.connect(E.echo.in);
  recTap.connect(E.recBus);
  Object.assign(M, { pre, hp, presence, comp, makeup, analyser, vol, out, echoSend, revSend, aeDelay, aeGain, recTap, dubTap });

  let opening = null;

  async function open() {
    const md = navigator.mediaDevices;
    if (!md || typeof md.getUserMedia !== 'function') { toast('Micro non disponible dans ce navigateur', 4500); return false; }
    let stream;
    try {
      stream = await md.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, latency: 0 },
      });
    } catch (e) {
      let framed = true;
      try { framed = window.self !== window.top; } catch { /* a foreign parent page */ }
      if (e && e.name === 'NotAllowedError') {
        toast(framed ? 'Micro bloqué dans cet aperçu — ouvre Kelmaro Sound dans sa propre fenêtre (Chrome/Edge) pour utiliser le micro'
          : 'Micro refusé — autorise le micro dans ton navigateur', 4500);
      } else toast('Aucun micro trouvé', 4500);
      return false;
    }
    if (ctx.state !== 'running') ctx.resume().catch(() => {});
    const src = ctx.createMediaStreamSource(stream);
    src.connect(pre);
    M.stream = stream;
    M.src = src;
    M.on = true;
    M.voiceOn = false;
    move(vol.gain, M.level, TC);
    const track = stream.getAudioTracks()[0];
    M.name = (track && track.label) || '';
    M.events.emit('change', 'on');
    return true;
  }

  M.start = () => {
    if (M.on) return Promise.resolve(true);
    // A second request while the first is still opening waits for that one: one input at most.
    if (!opening) opening = open().finally(() => { opening = null; });
    return opening;
  };

  M.stop = () => {
    if (!M.on) return;
    move(vol.gain, 0, OFF_TC);
    // The clean-up holds its own input: a quick restart's new stream is never touched.
    const { src, stream } = M;
    setTimeout(() => {
      try { src.disconnect(); } catch { /* already gone */ }
      for (const t of stream.getTracks()) t.stop();
    }, CLEANUP_MS);
    M.on = false;
    M.src = null;
    M.stream = null;
    M.voiceOn = false;
    M.setDuck(false);
    M.events.emit('change', 'on');
  };

  // A switch of the channel set to `on`; tells the panel when it changed.
  const flip = (field, on) => {
    on = !!on;
    if (M[field] === on) return false;
    M[field] = on;
    M.events.emit('change', field);
    return true;
  };
  M.setMonitor = (on) => {
    flip('monitor', on);
    Persist.set('micMonitor', M.monitor);
    move(out.gain, M.monitor ? 1 : 0, TC);
    move(recTap.gain, M.monitor ? 0 : 1, TC);
  };
  M.setTalkover = (on) => { flip('talkover', on); };
  M.setAutoEcho = (on) => { flip('autoEcho', on); };
  // Callers hand any number; a non-finite one is ignored (the audio clock refuses it), the others are
  // held inside the table's range. A remembered setting is stored only when it changes: the knobs hand
  // their first value at start-up, and a first start writes nothing.
  const keep = (field, v) => {
    if (!Number.isFinite(v)) return false;
    const [key, , lo, hi] = LIMITS[field];
    v = clamp(v, lo, hi);
    if (M[field] !== v) {
      M[field] = v;
      if (key) Persist.set(key, v);
    }
    return true;
  };
  M.setGainDb = (db) => { if (keep('gainDb', db)) move(pre.gain, dbGain(M.gainDb), TC); };
  M.setLevel = (v) => { if (keep('level', v) && M.on) move(vol.gain, M.level, TC); };
  M.setEcho = (v) => { if (keep('echoLevel', v)) move(echoSend.gain, M.echoLevel, TC); };
  M.setRev = (v) => { if (keep('rev', v)) move(revSend.gain, M.rev, TC); };
  M.setDuckDb = (db) => { if (keep('duckDb', db) && M.ducked) move(E.musicBus.gain, dbGain(-M.duckDb), DUCK_TC); };
  M.setDuck = (on) => {
    if (!flip('ducked', on)) return;
    if (M.ducked) move(E.musicBus.gain, dbGain(-M.duckDb), DUCK_TC);
    else move(E.musicBus.gain, 1, RELEASE_TC);
  };

  // Opens the gate on the delayed voice for the last moments of the phrase. The gate is always shut
  // again by then: the next phrase end comes at least 250 + 300 ms later, the gate closes at 370 ms.
  function throwEcho() {
    const g = aeGain.gain, t = ctx.currentTime;
    g.cancelScheduledValues(t);
    g.setValueAtTime(0, t);
    g.linearRampToValueAtTime(1.1, t + 0.02);
    g.setValueAtTime(1.1, t + 0.33);
    g.linearRampToValueAtTime(0, t + 0.37);
  }

  M.tick = () => {
    if (!M.on) {
      if (M.ducked) M.setDuck(false);
      return 0;
    }
    const p = E.peak(analyser), now = performance.now();
    if (p > VOICE_PEAK) M.lastVoice = now;
    const quiet = M.lastVoice ? now - M.lastVoice : Infinity;
    const speaking = quiet < PHRASE_GAP_MS;
    if (speaking && !M.voiceOn) {
      M.voiceOn = true;
      M.voiceSince = now;
    } else if (!speaking && M.voiceOn) {
      M.voiceOn = false;
      // Voiced length, from the phrase's start to its last loud moment: a short blip throws nothing.
      if (M.autoEcho && M.lastVoice - M.voiceSince > PHRASE_MIN_MS) throwEcho();
    }
    if (M.talkover) M.setDuck(quiet < DUCK_HOLD_MS);
    else if (M.ducked) M.setDuck(false);
    return p;
  };

  // Dubplate recorder on the tap before the volume. Each recording keeps its own pieces, so a new
  // press right after a release never mixes into the previous take.
  let take = null;
  M.recStart = () => {
    if (M.rec) return true;
    if (typeof window.MediaRecorder !== 'function') { toast('Enregistrement impossible dans ce navigateur'); return false; }
    let r;
    try { r = new MediaRecorder(dubTap.stream); } catch { toast('Enregistrement impossible'); return false; }
    const chunks = [];
    const done = new Promise((resolve) => {
      r.ondataavailable = (e) => { if (e.data && e.data.size > 0) chunks.push(e.data); };
      r.onstop = () => resolve(chunks.length ? new Blob(chunks, { type: r.mimeType || 'audio/webm' }) : null);
      r.onerror = () => resolve(null);
    });
    try { r.start(); } catch { toast('Enregistrement impossible'); return false; }
    M.rec = r;
    M.chunks = chunks;
    take = done;
    return true;
  };
  M.recStop = () => {
    const r = M.rec, done = take;
    if (!r) return Promise.resolve(null);
    M.rec = null;
    take = null;
    try { r.stop(); } catch { return Promise.resolve(null); }
    return done;
  };

  return M;
})(Engine);


// AUTO-MIX: starts the deck that is not heard, syncs it and glides the crossfader over to it.
const AutoMix = (() => {
  const LENGTHS = [8, 16, 32], DEFAULT_BEATS = 16;
  const MAX_PULL = 0.1;      // the largest tempo change a transition gives a deck, whatever its pitch range
  const FAR_TOAST_MS = 4000;
  const stored = Number(Persist.get('autoBeats', DEFAULT_BEATS));
  const A = {
    LENGTHS, // the transition lengths offered, in beats
    MAX_PULL,
    beats: LENGTHS.includes(stored) ? stored : DEFAULT_BEATS,
    run: null,
    btn: null,
    events: UI.emitter(), // 'change' with 'beats' when the transition length changes
    // The transition length, one of LENGTHS; remembered.
    setBeats(n) {
      if (!LENGTHS.includes(n)) return;
      Persist.set('autoBeats', n);
      if (A.beats === n) return;
      A.beats = n;
      A.events.emit('change', 'beats');
    },
    // The mixer hands over its AUTO button, which the transition lights and fills with its progress.
    attach(btn) { A.btn = btn; },
    toggle() {
      if (A.run) A.cancel('Auto-mix arrêté');
      else A.start();
    },
    start() {
      const x = xfSlider.v, toB = x <= 0;
      const from = decks[toB ? 0 : 1], to = decks[toB ? 1 : 0];
      if (!to.buffer) { toast('Charge un morceau sur la platine ' + to.letter); return; }
      const plan = A.plan(from, to);
      // A deck that cannot be matched comes in at its own tempo, not at the rate an earlier mix left it.
      if (plan.far && !to.playing) {
        to.setPitch(0);
        showPitch(to);
      }
      if (!to.playing) to.play();
      if (plan.sync) {
        to.sync(from);
        showPitch(to);
      }
      const tempo = (from.playing && from.bpm ? from.effBpm : to.effBpm) || Deck.DEFAULT_BPM;
      const run = { t0: performance.now(), dur: 60 / tempo * A.beats * 1000, v0: x, v1: toB ? 1 : -1, last: x };
      A.run = run;
      if (A.btn) A.btn.classList.add('on', 'running');
      if (plan.far) toast('Tempos trop éloignés (' + from.effBpm.toFixed(1) + ' / ' + to.effBpm.toFixed(1) + ' BPM) : fondu sans synchro', FAR_TOAST_MS);
      else toast('Auto-mix vers ' + to.letter + ' · ' + A.beats + ' temps');
      requestAnimationFrame(() => step(run));
    },
    // How `to` comes in under the playing `from`: synced (its tempo as it is, halved or doubled) where
    // that pulls it no further than its pitch range and MAX_PULL allow; where none does (`far`), a
    // plain crossfade at its own tempo rather than music sliding apart over the glide; without a
    // tempo on either side, a plain crossfade as it stands. `pitch` is the pitch `to` will play at.
    plan(from, to) {
      if (!(from.playing && from.bpm && to.bpm)) return { sync: false, far: false, pitch: to.pitch };
      const p = to.syncPitch(from);
      if (Math.abs(p) <= Math.min(to.range, MAX_PULL) + 1e-9) return { sync: true, far: false, pitch: p };
      return { sync: false, far: true, pitch: to.playing ? to.pitch : 0 };
    },
    finish() {
      A.run = null;
      if (A.btn) {
        A.btn.classList.remove('on', 'running');
        A.btn.style.removeProperty('--prog');
      }
    },
    cancel(msg) {
      A.finish();
      if (msg) toast(msg);
    },
  };

  function showPitch(d) { if (d.ui.pitchSlider) d.ui.pitchSlider.set(d.pitch / d.range, true); }

  function step(run) {
    if (A.run !== run) return;
    if (Math.abs(xfSlider.v - run.last) > 0.001) { A.cancel('Auto-mix arrêté (crossfader touché)'); return; }
    const f = clamp((performance.now() - run.t0) / run.dur, 0, 1);
    const e = f < 0.5 ? 2 * f * f : 1 - (2 - 2 * f) ** 2 / 2;
    xfSlider.set(run.v0 + (run.v1 - run.v0) * e);
    run.last = xfSlider.v;
    if (A.btn) A.btn.style.setProperty('--prog', (f * 100).toFixed(1) + '%');
    if (f >= 1) A.finish();
    else requestAnimationFrame(() => step(run));
  }

  return A;
})();
