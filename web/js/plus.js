// plus module: selector, covers, party mode, top banner, themes and presets join here; for now the
// pitch return and the module's own display loop.

// ---- automatic selector
// Plays the play queue by itself: starts the first queued track from silence, prepares the next one
// on the other deck and starts the automatic transition in time for it to end before the track does.
const Selector = {
  on: false,
  busy: false,
  NO_TEMPO_BPM: 90,    // beat length assumed for a track without tempo
  MARGIN: 1.5,         // seconds of track left once the glide is over
  HEARD: 0.3,          // audibility above which a deck counts as heard
  LOG_AFTER: 20,       // seconds heard before a track enters the history

  set(on) {
    this.on = !!on;
    const b = $('#autoSel');
    if (b) b.classList.toggle('on', this.on);
    if (this.on && !Library.playQueue.length && !decks.some((d) => d.playing)) {
      toast('Ajoute des morceaux à la file (bouton ＋) pour que le selector auto les enchaîne', 4500);
    } else toast(this.on ? 'SELECTOR AUTO activé' : 'SELECTOR AUTO coupé');
  },

  // The playing deck on the crossfader's side, else the first playing deck, else none.
  activeDeck() {
    const side = decks[xfSlider && xfSlider.v > 0 ? 1 : 0];
    if (side.playing) return side;
    return decks.find((d) => d.playing) || null;
  },

  // "Used" belongs to the loaded track itself (its decoded buffer), so a track loaded by hand
  // afterwards is never taken for the one the selector already played.
  used(d) { return !!d.buffer && d._selUsed === d.buffer; },
  markUsed(d) { d._selUsed = d.buffer; },

  // Real seconds left before the transition must start on deck d.
  lead(d) {
    const beat = 60 / (d.effBpm || this.NO_TEMPO_BPM);
    return (d.duration - d.position()) / d.rate - (beat * AutoMix.beats + this.MARGIN);
  },

  // Loads t on d; plays it when `play` and nothing changed meanwhile. The busy mark always ends.
  async load(d, t, play) {
    this.busy = true;
    try {
      const ok = await d.loadTrack(t);
      if (!ok || d.track !== t) return;
      if (play) {
        if (!this.on || d.playing) return;
        this.markUsed(d);
        d.play();
      } else d._selUsed = null;
    } catch (e) {
      console.warn('selector : chargement impossible', e);
    } finally {
      this.busy = false;
    }
  },

  async tick() {
    if (!this.on || this.busy) return;
    const act = this.activeDeck();
    if (!act) {
      if (AutoMix.run) return;
      const t = Library.nextInQueue();
      if (!t) {
        this.on = false;
        const b = $('#autoSel');
        if (b) b.classList.remove('on');
        toast('File d\'attente terminée — SELECTOR AUTO coupé');
        return;
      }
      await this.load(decks[xfSlider.v > 0 ? 1 : 0], t, true);
      return;
    }
    const other = decks[1 - act.idx];
    if (other.playing) return;
    if ((!other.buffer || this.used(other)) && Library.playQueue.length) {
      const t = Library.nextInQueue();
      if (t) await this.load(other, t, false);
      return;
    }
    if (!other.buffer || this.used(other) || AutoMix.run || !act.buffer) return;
    if (this.lead(act) > 0) return;
    if (act.idx === 0 ? xfSlider.v > 0 : xfSlider.v <= 0) xfSlider.set(act.idx === 0 ? -1 : 1);
    this.markUsed(act);
    this.markUsed(other);
    AutoMix.start();
  },

  // History counters start again with every new load (a failed load keeps the playing track's count).
  watch(d) {
    d.on('load', () => {
      if (d._audBuf === d.buffer) return;
      d._audBuf = d.buffer;
      d._audT = 0;
      d._logged = false;
    });
  },
};

// Every 500 ms: the play history, the library's reference key, one selector step.
function plusTick() {
  for (const d of decks) {
    if (!(d.playing && d.track && d.audible > Selector.HEARD)) continue;
    d._audT = (d._audT || 0) + 0.5;
    if (d._audT >= Selector.LOG_AFTER && !d._logged) {
      d._logged = true;
      Library.logPlay(d.track, d.letter);
    }
  }
  const a = Selector.activeDeck();
  const cam = a ? a.camNow : '';
  if (cam !== Library.refCam) {
    Library.refCam = cam;
    Library.render();
  }
  Selector.tick().catch((e) => console.warn('selector', e));
}
// ---- end of automatic selector

// ---- pitch return
// Once the mix is over (the other deck stopped), the playing deck's pitch glides back to 0 slowly enough not to be heard.
const PitchReturn = {
  on: Persist.get('pitchReturn', true) !== false,
  speed: 0.005,
  set(on) {
    this.on = !!on;
    Persist.set('pitchReturn', this.on);
  },
  frame(dt) {
    if (typeof decks === 'undefined') return;
    for (const d of decks) {
      const s = d.ui && d.ui.pitchSlider;
      if (!s) continue;
      const other = decks[1 - d.idx];
      const eligible = this.on && d.playing && !other.playing && !d.special &&
        !(typeof AutoMix !== 'undefined' && AutoMix.run) && Math.abs(d.pitch) > 0.00005 && d.audible > 0.2;
      if (!eligible) {
        d._prIdle = 0;
        d._prLast = null;
        if (other.playing) d._prHold = false;
        continue;
      }
      if (d._prHold) continue;
      d._prIdle = (d._prIdle || 0) + dt;
      if (d._prIdle < 2) continue;
      if (d._prLast != null && Math.abs(s.v - d._prLast) > 0.0005) {
        d._prHold = true;
        d._prLast = null;
        toast('Pitch ' + d.letter + ' : retour à 0 annulé');
        continue;
      }
      if (d._prLast == null) toast('Pitch ' + d.letter + ' revient doucement à 0');
      const step = this.speed * dt;
      const np = Math.abs(d.pitch) <= step ? 0 : d.pitch - Math.sign(d.pitch) * step;
      s.set(np / d.range);
      d._prLast = s.v;
      if (np === 0) {
        d._prLast = null;
        toast('Pitch ' + d.letter + ' à 0 ✓');
      }
    }
  },
};
// ---- end of pitch return

// ---- themes, facades and party presets
// Colour themes: the two deck accents and, in the style sheets, the palette keyed on the body's theme.
const THEMES = [
  { id: 'rasta', name: 'Rasta', acc: ['#22a650', '#e53b2c'] },
  { id: 'rouge', name: 'Rouge KELMARO', acc: ['#ff3b30', '#e9e9ee'] },
  { id: 'neon', name: 'Néon bleu', acc: ['#00d9ff', '#ff2bd6'] },
  { id: 'or', name: 'Or', acc: ['#f5c542', '#d98e2b'] },
];
// Facades: the material of the whole console; metal is the default look, with no body attribute.
const FACADES = [
  { id: 'metal', name: 'Métal brossé' },
  { id: 'bois', name: 'Bois vintage' },
  { id: 'carbone', name: 'Carbone néon' },
  { id: 'blanc', name: 'Blanc studio' },
  { id: 'ampli', name: 'Ampli à lampes' },
];

// Applying a look; each is stored when it changes what is kept (the default with nothing kept yet writes nothing).
const { setTheme, setFacade } = (() => {
  function remember(key, id, def) {
    const cur = Persist.get(key);
    if (cur !== id && !(cur === undefined && id === def)) Persist.set(key, id);
  }

  function setTheme(id) {
    const t = THEMES.find((x) => x.id === id) || THEMES[0];
    document.body.dataset.theme = t.id;
    ACCENT[0] = t.acc[0];
    ACCENT[1] = t.acc[1];
    for (const d of decks) {
      if (!d.ui || !d.ui.root) continue;
      d.ui.root.style.setProperty('--acc', ACCENT[d.idx]);
      d.ui.ovCache = null; // the overview is drawn again in the new colours
    }
    for (const cls of ['channel', 'fx-deck']) {
      document.querySelectorAll('.' + cls).forEach((el, i) => el.style.setProperty('--acc', ACCENT[i % 2]));
    }
    remember('theme', t.id, THEMES[0].id);
  }

  function setFacade(id) {
    const f = FACADES.find((x) => x.id === id) || FACADES[0];
    if (f.id === 'metal') delete document.body.dataset.facade;
    else document.body.dataset.facade = f.id;
    remember('facade', f.id, FACADES[0].id);
  }

  return { setTheme, setFacade };
})();

// The siren the presets act on; an inert stand-in where the page has none.
const sirenObj = (typeof siren !== 'undefined' && siren) || { p: {}, update() {} };

const Presets = (() => {
  const SLOTS = 4;
  const WAVES = ['sine', 'triangle', 'square', 'sawtooth'];
  // What a recalled preset may write into the siren's parameters, field by field.
  const SIREN_FIELDS = {
    pitch: (v) => Number.isFinite(v) && v >= 80 && v <= 2000,
    rate: (v) => Number.isFinite(v) && v >= 0.2 && v <= 20,
    depth: (v) => Number.isFinite(v) && v >= 0 && v <= 1,
    wave: (v) => WAVES.includes(v),
    lfo: (v) => WAVES.includes(v),
    drop: (v) => typeof v === 'boolean',
    sample: (v) => typeof v === 'boolean',
  };
  const isRecord = (o) => !!o && typeof o === 'object' && !Array.isArray(o);
  const key = (slot) => 'preset' + slot;
  const valid = (slot) => Number.isInteger(slot) && slot >= 0 && slot < SLOTS;
  const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  function stored(slot) {
    const r = valid(slot) ? Persist.get(key(slot), null) : null;
    return isRecord(r) ? r : null;
  }

  return {
    slots: SLOTS,
    stored,
    snapshot() {
      const values = {};
      for (const [id, el] of Controls.map) {
        const w = el._ctl;
        if (w && !Controls.noSave(w) && Number.isFinite(w.v)) values[id] = w.v;
      }
      return {
        at: Date.now(), values, siren: { ...sirenObj.p },
        theme: document.body.dataset.theme || 'rasta', facade: document.body.dataset.facade || 'metal',
      };
    },
    save(slot) {
      if (!valid(slot)) return;
      Persist.set(key(slot), this.snapshot());
      toast('Pré-réglage ' + (slot + 1) + ' enregistré');
    },
    load(slot) {
      const r = stored(slot);
      if (!r) { toast('Pré-réglage ' + (slot + 1) + ' vide'); return; }
      if (isRecord(r.values)) {
        for (const id of Object.keys(r.values)) {
          const el = Controls.get(id), v = r.values[id];
          const w = el && el._ctl;
          // Only remembered widgets of this console: never the pitch faders nor the crossfader.
          if (!w || Controls.noSave(w) || !Number.isFinite(v)) continue;
          w.set(v);
        }
      }
      if (isRecord(r.siren)) {
        let changed = false;
        for (const f of Object.keys(SIREN_FIELDS)) {
          if (own(r.siren, f) && SIREN_FIELDS[f](r.siren[f])) { sirenObj.p[f] = r.siren[f]; changed = true; }
        }
        if (changed) {
          sirenObj.update();
          if (typeof sirenObj.refreshPanel === 'function') sirenObj.refreshPanel();
        }
      }
      if (typeof r.theme === 'string') setTheme(r.theme);
      if (typeof r.facade === 'string') setFacade(r.facade);
      toast('Pré-réglage ' + (slot + 1) + ' rappelé');
    },
  };
})();
// ---- end of themes, facades and party presets

// ---- start-up
// Steps whose modules are not built yet are skipped, so the page runs the same at every stage.
function plusInit() {
  if (typeof bindCovers === 'function') bindCovers();
  if (typeof setTheme === 'function') setTheme(Persist.get('theme', 'rasta'));
  if (typeof setFacade === 'function') setFacade(Persist.get('facade', 'metal'));
  if (typeof setPadBank === 'function') setPadBank(Persist.get('padBank', 0));
  if (typeof TopShow !== 'undefined') TopShow.build();
  const autoSel = document.getElementById('autoSel');
  if (autoSel) autoSel.addEventListener('click', () => Selector.set(!Selector.on));
  decks.forEach((d) => Selector.watch(d));
  const partyBtn = document.getElementById('partyBtn');
  if (partyBtn && typeof Party !== 'undefined') {
    partyBtn.addEventListener('click', () => Party.toggle());
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && Party.open) Party.close(); });
  }
  setInterval(plusTick, 500);
  let last = performance.now();
  const loop = (now) => {
    const dt = Math.min(0.2, Math.max(0, (now - last) / 1000));
    last = now;
    try {
      if (typeof Party !== 'undefined') Party.frame(dt);
      if (typeof TopShow !== 'undefined') TopShow.frame(dt);
      PitchReturn.frame(dt);
    } finally {
      requestAnimationFrame(loop);
    }
  };
  requestAnimationFrame(loop);
}

plusInit();
