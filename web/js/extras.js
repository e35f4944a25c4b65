// Settings memory (localStorage document + IndexedDB key-value store) and the control registry.

const Persist = (() => {
  const KEY = 'sonovertex.settings.v1';
  // When the document above was last written (ms, always rising). The browser keeps localStorage in
  // memory for seconds before it reaches the disk, so a crash can leave an older document there; the
  // same document also goes to a database of its own in a committed transaction (its own, so that it
  // never waits behind the sound files of the key-value store), and at the next start the copy with
  // the later stamp wins.
  const STAMP_KEY = 'sonovertex.settings.at';
  const COPY_DB = 'sonovertex.settings', COPY_KEY = 'doc';
  const CHECK_LIMIT = 3000; // ms: a copy that cannot be read or written by then is not waited for

  // Stored values are outside input: a document is a plain object, a stamp a positive whole number
  // (written as text in localStorage, as a number in the copy).
  const readDoc = (text) => {
    try {
      const o = JSON.parse(text || '{}');
      return o && typeof o === 'object' && !Array.isArray(o) ? o : null;
    } catch { return null; }
  };
  const readStamp = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);

  let doc = {}, stamp = 0;
  try {
    doc = readDoc(localStorage.getItem(KEY)) || {};
    stamp = readStamp(Number(localStorage.getItem(STAMP_KEY)));
  } catch { /* unreadable or refused: start empty */ }

  // Each store's transactions resolve with their request; its result is read once committed.
  const store = (name, storeName) => {
    const run = UI.idbStore(name, storeName);
    return async (mode, act) => (await run(mode, act)).result;
  };
  const kv = store('sonovertex', 'kv'), copies = store(COPY_DB, 'doc');
  const inTime = (p) => Promise.race([p, new Promise((r) => setTimeout(r, CHECK_LIMIT))]);
  // Quiet on failure: localStorage still holds the document.
  const putCopy = (at, text) => copies('readwrite', (os) => os.put({ at, doc: text }, COPY_KEY)).catch(() => {});

  // Until the stored copy has been compared, nothing is written: a stale document must not overwrite
  // the newer copy. `state`: 'checking', then 'ready', or 'adopting' while the page reloads onto the copy.
  let state = 'checking', held = false;
  let version = 0, copied = 0; // changes made, and the last of them in the committed copy
  const nextStamp = () => (stamp = Math.max(Date.now(), stamp + 1));
  function commit(text) {
    copied = version;
    putCopy(nextStamp(), text);
  }
  function write() {
    if (state !== 'ready') { held = state === 'checking'; return; }
    const text = JSON.stringify(doc);
    commit(text);
    try {
      localStorage.setItem(KEY, text);
      localStorage.setItem(STAMP_KEY, String(stamp)); // after the document: a stamp never outruns it
    } catch { /* full or refused: the copy still keeps it */ }
  }
  // One write of the whole document, 300 ms after the last change.
  const writer = UI.writeBehind(300, write);
  // The copy goes sooner: a page under load runs its timers late, and localStorage may need seconds
  // more. The first change after a quiet spell (a click, the start of a knob turn) is committed once
  // the task that made it is over, the last one 100 ms after a stream of changes ends.
  const copyNow = () => { if (state === 'ready' && copied !== version) commit(JSON.stringify(doc)); };
  const copier = UI.writeBehind(100, copyNow);

  // A newer copy means the last changes never reached localStorage: it is put there and the page
  // starts again on it (the modules read their settings while they load).
  function adopt(copy) {
    try {
      localStorage.setItem(KEY, copy.doc);
      localStorage.setItem(STAMP_KEY, String(copy.at));
      if (localStorage.getItem(STAMP_KEY) !== String(copy.at)) return false;
    } catch { return false; }
    state = 'adopting';
    location.reload();
    return true;
  }
  // Another console page alive in this browser (a second window, a frame) commits its changes before
  // its localStorage write: a newer copy then means no crash, and that page's own write follows. Each
  // page holds a shared lock for its life, which the browser lets go of when the page is gone.
  const LOCK = 'sonovertex.page';
  async function othersAlive() {
    try {
      return ((await navigator.locks.query()).held || []).some((l) => l.name === LOCK);
    } catch { return false; } finally {
      try { navigator.locks.request(LOCK, { mode: 'shared' }, () => new Promise(() => {})).catch(() => {}); } catch { /* no locks */ }
    }
  }
  const ready = inTime(Promise.all([copies('readonly', (os) => os.get(COPY_KEY)).catch((e) => { console.warn('settings copy unreadable', e); return null; }), othersAlive()])).then((found) => {
    const [copy, others] = found || [];
    const valid = copy && typeof copy === 'object' && typeof copy.doc === 'string' && readDoc(copy.doc) && readStamp(copy.at);
    if (valid && copy.at > stamp && !others && adopt(copy)) return false;
    if (valid) stamp = Math.max(stamp, copy.at);
    state = 'ready';
    if (held) write();
    else copyNow();
    return true;
  });

  return {
    // True once the stored copies are compared and the page goes on with this document.
    ready,
    get(key, def) { return Object.prototype.hasOwnProperty.call(doc, key) ? doc[key] : def; },
    set(key, value) {
      doc[key] = value;
      version++;
      if (!copier.pending) queueMicrotask(copyNow);
      copier.touch();
      writer.touch();
    },
    // Settles once the emptied document is committed too, so that a reload right after finds it.
    reset() {
      writer.cancel();
      copier.cancel();
      held = false;
      doc = {};
      copied = ++version;
      nextStamp();
      try {
        localStorage.removeItem(KEY);
        localStorage.setItem(STAMP_KEY, String(stamp));
      } catch { /* refused: nothing to remove */ }
      return inTime(putCopy(stamp, '{}'));
    },
    // The stored value, undefined when none is stored; rejects when it cannot be read, so that a
    // caller never mistakes a failed read for an empty slot.
    idbGet(key) { return kv('readonly', (os) => os.get(key)); },
    async idbSet(key, value) {
      try { await kv('readwrite', (os) => os.put(value, key)); } catch (e) { console.warn('idbSet', key, e); }
    },
  };
})();

const Controls = {
  map: new Map(),
  sections: ['deck0', 'deck1', 'mixer', 'echoPanel', 'reverbPanel', 'sirenPanel', 'padsPanel', 'fxPanel', 'micPanel'],

  // Kind letter and text of a control element, or null when it is not a control.
  describe(el) {
    if (el._ctl) {
      if (el.classList.contains('knob')) return ['k', el._ctl.o.label];
      return ['s', el._ctl.o.cls || el._ctl.o.orient];
    }
    if (el.classList.contains('platter')) return ['j', 'jog'];
    if (el.tagName === 'BUTTON') return ['b', (el.dataset.name || el.textContent).trim().slice(0, 24)];
    return null;
  },

  assign() {
    for (const sec of this.sections) {
      const root = document.getElementById(sec);
      if (!root) continue;
      const counts = new Map();
      for (const el of root.querySelectorAll('*')) {
        const kt = this.describe(el);
        if (!kt) continue;
        const base = sec + '|' + kt[0] + '|' + kt[1];
        const n = (counts.get(base) || 0) + 1;
        counts.set(base, n);
        const id = base + '|' + n;
        el.dataset.ctl = id;
        this.map.set(id, el);
      }
    }
  },

  get(id) { return this.map.get(id) || null; },

  restore() {
    for (const [id, el] of this.map) {
      const w = el._ctl;
      if (!w || this.noSave(w)) continue;
      const v = Persist.get('v:' + id);
      if (typeof v === 'number' && Number.isFinite(v)) w.set(v);
    }
  },

  noSave(w) {
    const cls = (w && w.o && w.o.cls) || '';
    return cls.includes('pitch') || cls.includes('xfader');
  },
};

// ---- deck insert effects
// One slot per deck between its filter and its fader: a dry path plus at most one effect unit,
// switched with crossfades. Every unit is built fresh on the deck's own context and thrown away
// when switched off. Each build sets its modulators' first values from the amount (and tempo), so
// no oscillator starts from the platform's default frequency and sweeps from there.
const FX_TYPES = (() => {
  const AMOUNT_TC = 0.05;
  const gain = (c, v) => { const g = c.createGain(); g.gain.value = v; return g; };
  const filter = (c, type, f, q) => {
    const b = c.createBiquadFilter();
    b.type = type;
    b.frequency.value = f;
    if (q !== undefined) b.Q.value = q;
    return b;
  };
  const lfo = (c, f, type = 'sine') => {
    const o = c.createOscillator();
    o.type = type;
    o.frequency.value = f;
    o.start();
    return o;
  };
  const glide = (c, param, v, tc = AMOUNT_TC) => param.setTargetAtTime(v, c.currentTime, tc);

  const flangerRate = (a) => 0.05 + 3 * a * a;
  const flangerFb = (a) => 0.3 + 0.55 * a;
  const phaserRate = (a) => 0.08 + 4 * a * a;
  const PHASER_STAGES = [900, 1050, 1200, 1350, 1500, 1650];
  const crushBits = (a) => Math.round(8 - 6 * a);
  // 4096-point staircase over [-1, 1] with 2L + 1 levels, L = 2^(bits - 1); halves round up.
  const staircase = (bits) => {
    const L = 2 ** (bits - 1), n = 4096, c = new Float32Array(n);
    for (let i = 0; i < n; i++) c[i] = Math.round((2 * i / (n - 1) - 1) * L) / L;
    return c;
  };
  const GATE_DIVS = [1, 0.5, 0.25, 0.125];
  const gateDiv = (a) => GATE_DIVS[Math.min(3, Math.floor(4 * a))];
  const gateHz = (bpm, div) => (bpm || 120) / 60 / div;

  return {
    flanger: {
      label: 'FLANGER',
      build(c, a) {
        const input = gain(c, 1), output = gain(c, 0.85), delay = c.createDelay(0.05), fb = gain(c, flangerFb(a));
        delay.delayTime.value = 0.004;
        const mod = lfo(c, flangerRate(a)), depth = gain(c, 0.003); // sweeps 1 to 7 ms
        input.connect(delay);
        delay.connect(output);
        delay.connect(fb);
        fb.connect(delay);
        mod.connect(depth);
        depth.connect(delay.delayTime);
        return {
          input, output, dry: 1,
          setAmount(a) { glide(c, mod.frequency, flangerRate(a)); glide(c, fb.gain, flangerFb(a)); },
          stop() { mod.stop(); },
        };
      },
    },
    phaser: {
      label: 'PHASER',
      build(c, a) {
        const input = gain(c, 1), output = gain(c, 1);
        const mod = lfo(c, phaserRate(a)), depth = gain(c, 750);
        mod.connect(depth);
        let tail = input;
        for (const f of PHASER_STAGES) {
          const ap = filter(c, 'allpass', f, 0.6);
          depth.connect(ap.frequency);
          tail.connect(ap);
          tail = ap;
        }
        tail.connect(output);
        return {
          input, output, dry: 1,
          setAmount(a) { glide(c, mod.frequency, phaserRate(a)); },
          stop() { mod.stop(); },
        };
      },
    },
    crush: {
      label: 'CRUSH',
      build(c, a) {
        const input = gain(c, 1), output = gain(c, 1), shaper = c.createWaveShaper();
        let bits = crushBits(a);
        shaper.curve = staircase(bits);
        const lp = filter(c, 'lowpass', 9000 - 6000 * a);
        input.connect(shaper);
        shaper.connect(lp);
        lp.connect(output);
        return {
          input, output, dry: 0,
          // The curve is rebuilt only when the bit depth changes.
          setAmount(a) {
            const b = crushBits(a);
            if (b === bits) return;
            bits = b;
            shaper.curve = staircase(bits);
            glide(c, lp.frequency, 9000 - 6000 * a);
          },
        };
      },
    },
    spring: {
      label: 'SPRING',
      build(c, a) {
        const input = gain(c, 1), output = gain(c, 0.2 + 1.4 * a), hp = filter(c, 'highpass', 280), conv = c.createConvolver();
        conv.buffer = springIR(c);
        input.connect(hp);
        hp.connect(conv);
        conv.connect(output);
        return { input, output, dry: 1, setAmount(a) { glide(c, output.gain, 0.2 + 1.4 * a); } };
      },
    },
    gate: {
      label: 'GATE',
      build(c, a, bpm) {
        const input = gain(c, 1), output = gain(c, 1), g = gain(c, 0.5);
        let div = gateDiv(a), hz = gateHz(bpm, div);
        const mod = lfo(c, hz, 'square'), soft = filter(c, 'lowpass', 80), depth = gain(c, 0.5); // g swings 0 … 1
        input.connect(g);
        g.connect(output);
        mod.connect(soft);
        soft.connect(depth);
        depth.connect(g.gain);
        let lastBpm = bpm;
        const retime = () => {
          const f = gateHz(lastBpm, div);
          if (Math.abs(f - hz) > 1e-6 * f) { hz = f; glide(c, mod.frequency, f, 0.02); }
        };
        return {
          input, output, dry: 0,
          setAmount(a) { div = gateDiv(a); retime(); },
          tick(bpm) { lastBpm = bpm; retime(); },
          label() { return '1/' + Math.round(4 / div); },
          stop() { mod.stop(); },
        };
      },
    },
  };
})();

// The spring's response: per channel a train of falling chirps at the spring's echo gap, under a
// decaying noise bed. Made once per sample rate and shared by both decks.
let SPRING_IR = null;
function springIR(ctx) {
  const sr = ctx.sampleRate;
  if (SPRING_IR && SPRING_IR.sampleRate === sr) return SPRING_IR;
  const len = Math.floor(2.6 * sr), ir = new AudioBuffer({ numberOfChannels: 2, length: len, sampleRate: sr });
  const CHIRP = 0.035, F0 = 3800, F1 = 160;
  [0.041, 0.047].forEach((gap, ch) => {
    const d = ir.getChannelData(ch), n = Math.floor(CHIRP * sr);
    for (let k = 0; k < 60; k++) {
      const amp = 0.6 * 0.8 ** k;
      if (amp < 0.002) break;
      const i0 = Math.floor((0.006 + k * gap) * sr);
      let phase = 0;
      for (let i = 0; i < n && i0 + i < len; i++) {
        const f = F0 * (F1 / F0) ** (i / sr / CHIRP);
        phase += 2 * Math.PI * f / sr;
        d[i0 + i] += amp * Math.sin(Math.PI * i / n) * Math.sin(phase);
      }
    }
    for (let i = 0; i < len; i++) d[i] += (Math.random() * 2 - 1) * 0.05 * Math.exp(-2.2 * i / sr);
  });
  SPRING_IR = ir;
  return ir;
}

class DeckFX {
  static FADE = 0.015;   // time constant of every wet and dry move
  static DISPOSE = 0.15; // a switched-off unit is disconnected this long after its fade starts

  constructor(deck) {
    this.deck = deck;
    const c = this.ctx = deck.ctx;
    const gain = () => { const g = c.createGain(); g.gain.value = 1; return g; };
    this.input = gain();
    this.output = gain();
    this.dry = gain();
    this.input.connect(this.dry);
    this.dry.connect(this.output);
    this.type = null;
    this.unit = null;
    this.amount = 0.5;
    this.bpm = 0;
  }

  set(type) {
    if (type === this.type || !Object.prototype.hasOwnProperty.call(FX_TYPES, type)) type = null;
    const c = this.ctx, now = c.currentTime;
    const old = this.unit;
    if (old) {
      old.wetG.gain.setTargetAtTime(0, now, DeckFX.FADE);
      // On the audio clock too: a page timer alone can run ahead of a suspended or slow context.
      const until = now + DeckFX.DISPOSE;
      const drop = () => {
        if (c.currentTime < until && c.state !== 'closed') { setTimeout(drop, 40); return; }
        try {
          this.input.disconnect(old.input);
          old.wetG.disconnect();
          if (old.stop) old.stop();
        } catch { /* already gone */ }
      };
      setTimeout(drop, DeckFX.DISPOSE * 1000);
    }
    this.type = type;
    this.unit = null;
    if (!type) {
      this.dry.gain.setTargetAtTime(1, now, DeckFX.FADE);
      return null;
    }
    const unit = FX_TYPES[type].build(c, this.amount, this.bpm);
    unit.wetG = c.createGain();
    unit.wetG.gain.value = 0;
    this.input.connect(unit.input);
    unit.output.connect(unit.wetG);
    unit.wetG.connect(this.output);
    unit.setAmount(this.amount);
    unit.wetG.gain.setTargetAtTime(1, now, DeckFX.FADE);
    this.dry.gain.setTargetAtTime(unit.dry, now, DeckFX.FADE);
    this.unit = unit;
    return type;
  }

  setAmount(a) {
    if (!Number.isFinite(a)) return;
    this.amount = clamp(a, 0, 1);
    if (this.unit) this.unit.setAmount(this.amount);
  }

  // A tempo that is not a positive number (an unchecked stored value) counts as none: the master
  // tempo then, or the units' own default.
  tick(bpm) {
    const ok = (b) => Number.isFinite(b) && b > 0;
    if (!ok(bpm)) {
      const m = masterBpm();
      bpm = ok(m) ? m : 0;
    }
    this.bpm = bpm;
    if (this.unit && this.unit.tick) this.unit.tick(bpm);
  }
}

function onCtlChange(w) {
  const id = w && w.root && w.root.dataset.ctl;
  if (id && !Controls.noSave(w)) Persist.set('v:' + id, w.v);
}

// ---- audio outputs
// The master on the context's own output, the headphones on a second device through an audio element
// (or both on one device in split mode); never both on the same sound card.
const HP = (() => {
  const SAME_CARD = 'Casque = même sortie que les enceintes : la pré-écoute partirait chez le public et sur TikTok. Branche ton casque sur une autre sortie (ex. prise casque du PC) et choisis-la ici.';
  const SPLIT_WARN = '⚠ Split : désactive « Audio mono » dans les paramètres son de Windows, sinon la pré-écoute sort aussi dans les enceintes. En live TikTok, la pré-écoute s\'entend aussi à gauche : préfère une 2e sortie pour le casque.';
  const text = (v, def) => (typeof v === 'string' ? v : def);
  let modeSeq = 0, masterSeq = 0;

  const hp = {
    audio: null,
    mode: 'off',
    master: '',
    get supported() { return !!(navigator.mediaDevices && navigator.mediaDevices.enumerateDevices); },

    async init() {
      audioEl();
      const sink = text(Persist.get('masterSink', ''), '');
      if (sink) await hp.setMaster(sink, true);
      await hp.setMode(text(Persist.get('hpMode', 'off'), 'off') || 'off', true);
    },

    async outputs() {
      if (!hp.supported) return [];
      try {
        const list = await navigator.mediaDevices.enumerateDevices();
        return list.filter((d) => d.kind === 'audiooutput' && d.deviceId);
      } catch { return []; }
    },

    async askNames() {
      try {
        const s = await navigator.mediaDevices.getUserMedia({ audio: true });
        s.getTracks().forEach((t) => t.stop());
        return true;
      } catch {
        toast('Autorisation refusée : les noms des sorties restent cachés');
        return false;
      }
    },

    async setMaster(id, quiet = false) {
      id = text(id, '');
      const seq = ++masterSeq;
      hp.master = id;
      if (Persist.get('masterSink', '') !== id) Persist.set('masterSink', id);
      const ctx = Engine.ctx;
      if (typeof ctx.setSinkId !== 'function') {
        if (!quiet) toast('Changement de sortie non supporté par ce navigateur');
        return;
      }
      try {
        await ctx.setSinkId(id);
      } catch {
        if (seq !== masterSeq) return;
        if (!quiet) toast('Impossible d\'utiliser cette sortie');
        // The context may still play on the previous device: follow what is really in use.
        hp.master = inUse();
      }
    },

    async sameAsMaster(mode) {
      if (mode === 'off' || mode === 'split' || !hp.supported) return false;
      try {
        const outs = await hp.outputs();
        const phones = outs.find((d) => d.deviceId === mode);
        const used = inUse();
        const master = outs.find((d) => d.deviceId === (used || 'default'));
        if (!phones || !master) return false;
        return phones.deviceId === master.deviceId || (!!phones.groupId && phones.groupId === master.groupId);
      } catch { return false; }
    },

    async setMode(mode, quiet = false) {
      mode = text(mode, 'off') || 'off';
      const seq = ++modeSeq;
      if (await hp.sameAsMaster(mode)) {
        toast(SAME_CARD, 7000);
        mode = 'off';
      }
      // A later change has been asked for meanwhile: it decides.
      if (seq !== modeSeq) return;
      apply(mode);
      const a = audioEl();
      if (mode === 'off' || mode === 'split') {
        try { a.pause(); } catch { /* nothing playing */ }
        return;
      }
      try {
        if (typeof a.setSinkId !== 'function') throw new Error('no output choice');
        await a.setSinkId(mode);
        if (seq !== modeSeq) return;
        await a.play();
      } catch (e) {
        // A play() interrupted by a later pause is that later change's business, not a failure.
        if (seq !== modeSeq || (e && e.name === 'AbortError')) return;
        if (!quiet) toast('Sortie casque indisponible');
        apply('off');
      }
    },

    // The "Sorties audio" card of the settings overlay, from a fresh list of outputs.
    fillCard(card, outs) {
      const redraw = () => renderSettings();
      const shown = outs.filter((d) => d.deviceId !== 'default');
      const label = (d, i) => d.label || 'Sortie audio ' + (i + 1);
      const select = (id, entries, value) => {
        const s = h('select', 'set-select');
        s.id = id;
        for (const [v, t] of entries) {
          const o = s.appendChild(h('option'));
          o.value = v;
          o.textContent = t;
        }
        s.value = entries.some(([v]) => v === value) ? value : entries[0][0];
        return s;
      };
      const lab = (t) => { const l = h('label', 'set-label'); l.textContent = t; return l; };
      const selMaster = select('selMaster', [['', 'Sortie par défaut de Windows'], ...shown.map((d, i) => [d.deviceId, label(d, i)])], hp.master);
      const selHp = select('selHp', [['off', 'Désactivé'], ['split', 'Split : casque à GAUCHE / public à DROITE (1 seule sortie)'],
        ...shown.map((d, i) => [d.deviceId, '🎧 ' + label(d, i)])], hp.mode);
      selHp.addEventListener('change', async () => { await hp.setMode(selHp.value); redraw(); });
      selMaster.addEventListener('change', async () => {
        await hp.setMaster(selMaster.value);
        if (await hp.sameAsMaster(hp.mode)) await hp.setMode(hp.mode);
        redraw();
      });
      card.append(lab('Enceintes (le public)'), selMaster, lab('Casque (pré-écoute)'), selHp);
      if (!outs.some((d) => d.label)) {
        const b = card.appendChild(h('button', 'btn set-names'));
        b.id = 'askNames';
        b.textContent = 'Afficher les noms des sorties audio';
        b.addEventListener('click', async () => { if (await hp.askNames()) redraw(); });
      }
      if (hp.mode === 'split') {
        const w = card.appendChild(h('div', 'set-warn'));
        w.textContent = SPLIT_WARN;
      }
      const n = card.appendChild(h('div', 'set-note'));
      const bold = (t) => { const b = h('b'); b.textContent = t; return b; };
      n.append('Le casque doit être sur une ', bold('autre sortie'), ' que les enceintes (ex. enceintes / TikTok sur ta carte son, casque sur la prise casque du PC), sinon la pré-écoute part chez le public. Avec une carte son DJ ou un casque USB/Bluetooth, choisis-le comme casque. Sans 2e sortie, le mode ',
        bold('Split'), ' + un câble séparateur jack te donne le casque à gauche et le public à droite. Appuie ensuite sur ', bold('CUE 🎧'), ' dans le mixer.');
    },
  };

  function audioEl() {
    if (!hp.audio) {
      hp.audio = new Audio();
      hp.audio.srcObject = Engine.hpDest.stream;
    }
    return hp.audio;
  }
  // The device the context really plays on ("" = the system's default).
  function inUse() {
    const s = Engine.ctx.sinkId;
    return typeof s === 'string' ? s : hp.master;
  }
  function apply(mode) {
    hp.mode = mode;
    if (Persist.get('hpMode', 'off') !== mode) Persist.set('hpMode', mode);
    Engine.setSplit(mode === 'split');
  }
  return hp;
})();
// ---- end of audio outputs

// ---- MIDI
// Any controller, assigned by MIDI Learn: message key ("c:0:7", "n:9:36", "p:2:0") → control id.
const Midi = (() => {
  const KEY_RE = /^[ncp]:(?:[0-9]|1[0-5]):(?:[0-9]|[1-9][0-9]|1[01][0-9]|12[0-7])$/;
  // A stored map is outside input: only well-formed entries are kept.
  const readMaps = () => {
    const m = Persist.get('midiMaps', {});
    const out = {};
    if (m && typeof m === 'object' && !Array.isArray(m)) {
      for (const [k, v] of Object.entries(m)) if (KEY_RE.test(k) && typeof v === 'string') out[k] = v;
    }
    return out;
  };
  let opening = null;
  // Buttons held down from a controller, each with the input port that pressed it (null when unknown).
  const held = new Map();
  const release = (el) => {
    held.delete(el);
    el.dispatchEvent(new PointerEvent('pointerup', { button: 0, pointerId: 1, bubbles: true }));
  };
  // The controller's centre detent: CC 64, and the pitch bend's 8192 on the same 0..127 scale.
  const CENTRE = { c: 64, p: 8192 / 16383 * 127 };
  // A knob whose neutral value is off its travel's middle (an EQ cut deeper than its boost) is mapped in two
  // straight halves meeting at that value, so the controller's centre click is neutral; others stay linear.
  function ctlValue(o, kind, value) {
    const { min, max, def } = o;
    const off = def > min && def < max && Math.abs(def - (min + max) / 2) > 1e-9 * (max - min);
    if (!off) return min + (max - min) * value / 127;
    const c = CENTRE[kind];
    return value <= c ? min + (def - min) * value / c : def + (max - def) * (value - c) / (127 - c);
  }

  const M = {
    access: null,
    learn: false,
    sel: null,
    devices: [],
    maps: readMaps(),

    // Two calls at once share one request for access.
    init(quiet = false) {
      if (M.access) return Promise.resolve(true);
      if (!opening) opening = open(quiet).finally(() => { opening = null; });
      return opening;
    },

    bind(announce) {
      if (!M.access) return;
      const before = M.devices.join(',');
      // Rebuilt from empty: a state change lists each port once.
      M.devices = [];
      const live = new Set();
      for (const input of M.access.inputs.values()) {
        input.onmidimessage = M.onMsg;
        if (input.state !== 'disconnected') { live.add(input); M.devices.push(String(input.name || '')); }
      }
      // A controller unplugged with a button down never sends its release: let go of what it held.
      for (const [el, from] of [...held]) if (from && !live.has(from)) release(el);
      if (announce !== false && M.devices.length && M.devices.join(',') !== before) toast('MIDI connecté : ' + M.devices.join(', '));
      M.markMapped();
      renderSettings();
    },

    setLearn(on) {
      M.learn = !!on;
      document.body.classList.toggle('midi-learn', M.learn);
      const btn = document.getElementById('midiBtn');
      if (btn) btn.classList.toggle('on', M.learn);
      M.select(null);
      if (M.learn) toast('MIDI LEARN : clique une commande, puis bouge un bouton de ton contrôleur', 4000);
    },

    select(el) {
      if (M.sel) M.sel.classList.remove('learn-sel');
      M.sel = el || null;
      if (M.sel) M.sel.classList.add('learn-sel');
    },

    unmap(el) {
      const id = el && el.dataset.ctl;
      for (const [k, v] of Object.entries(M.maps)) if (v === id) delete M.maps[k];
      store();
      M.markMapped();
      toast('Assignation supprimée');
    },

    clear() {
      M.maps = {};
      store();
      M.markMapped();
    },

    markMapped() {
      const used = new Set(Object.values(M.maps));
      for (const [id, el] of Controls.map) el.classList.toggle('midi-mapped', used.has(id));
    },

    onMsg(e) {
      const data = e && e.data;
      if (!data || !data.length) return;
      const st = data[0], d1 = data[1] || 0, d2 = data[2] || 0;
      const type = st & 0xf0, ch = st & 0x0f;
      let kind, value;
      if (type === 0x90 && d2 > 0) { kind = 'n'; value = d2; }
      else if (type === 0x80 || type === 0x90) { kind = 'n'; value = 0; }
      else if (type === 0xb0) { kind = 'c'; value = d2; }
      else if (type === 0xe0) { kind = 'p'; value = ((d2 * 128 + d1) / 16383) * 127; }
      else return;
      const key = kind + ':' + ch + ':' + (kind === 'p' ? 0 : d1);
      if (M.learn) {
        if (!M.sel || (kind === 'n' && value === 0)) return;
        M.maps[key] = M.sel.dataset.ctl;
        store();
        M.select(null);
        M.markMapped();
        toast('Assigné ✓');
        return;
      }
      const id = M.maps[key];
      const el = id && Controls.get(id);
      if (el) M.drive(el, kind, value, e.currentTarget || e.target || null);
    },

    drive(el, kind, value, from = null) {
      if (el.classList.contains('platter')) {
        if (kind !== 'c' || !value) return;
        // Relative encoder: 1..63 forward, 64..127 back (-64..-1).
        const step = value < 64 ? value : value - 128;
        if (el._jog) el._jog(step);
        return;
      }
      const w = el._ctl;
      if (w) {
        if (kind === 'n') return;
        w.set(ctlValue(w.o, kind, value));
        return;
      }
      // A button presses on the way up from 0 and releases on the way back, however many values come between.
      if (value > 0) {
        if (held.has(el)) return;
        held.set(el, from);
        el.dispatchEvent(new PointerEvent('pointerdown', { button: 0, pointerId: 1, bubbles: true }));
        if (el.dataset.hold !== '1') el.click();
      } else if (held.has(el)) {
        release(el);
      }
    },
  };

  async function open(quiet) {
    if (!navigator.requestMIDIAccess) {
      if (!quiet) toast('MIDI non disponible ici');
      return false;
    }
    let access;
    try {
      access = await navigator.requestMIDIAccess({ sysex: false });
    } catch {
      if (!quiet) toast('Accès MIDI refusé');
      return false;
    }
    M.access = access;
    if (Persist.get('midiEnabled') !== true) Persist.set('midiEnabled', true);
    access.onstatechange = () => M.bind(true);
    // Controllers present at the opening are announced, whoever opened it.
    M.bind(true);
    return true;
  }

  function store() { Persist.set('midiMaps', Object.assign({}, M.maps)); }

  // MIDI Learn: a press on a registered control selects it (right button: unmaps it) instead of acting.
  const target = (e) => (M.learn && e.target && e.target.closest ? e.target.closest('[data-ctl]') : null);
  document.addEventListener('pointerdown', (e) => {
    const el = target(e);
    if (!el) return;
    e.stopPropagation();
    e.preventDefault();
    if (e.button === 2) M.unmap(el);
    else M.select(el);
  }, true);
  for (const type of ['click', 'dblclick', 'contextmenu']) {
    document.addEventListener(type, (e) => {
      if (!target(e)) return;
      e.stopPropagation();
      e.preventDefault();
    }, true);
  }
  return M;
})();
// ---- end of MIDI
