// plus module: selector, covers, party mode, top banner, themes and presets join here; for now the
// pitch return and the module's own display loop.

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
  if (autoSel && typeof Selector !== 'undefined') autoSel.addEventListener('click', () => Selector.set(!Selector.on));
  const partyBtn = document.getElementById('partyBtn');
  if (partyBtn && typeof Party !== 'undefined') {
    partyBtn.addEventListener('click', () => Party.toggle());
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && Party.open) Party.close(); });
  }
  if (typeof plusTick === 'function') setInterval(plusTick, 500);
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

// ---- settings cards of the plus module
// Appended after the base cards; every caller reaches this one through the global name.
{
  const baseRender = renderSettings;
  const { card, note, button } = baseRender.parts;
  // One lit button among a row of choices.
  const choices = (parent, rows, current, apply, fill) => {
    const row = parent.appendChild(h('div', 'set-row set-choices'));
    for (const r of rows) {
      const b = button(row, '', () => {
        apply(r.id);
        for (const x of row.children) x.classList.toggle('on', x === b);
      }, r.id === current);
      fill(b, r);
    }
  };

  const facadeCard = () => {
    const c = card('Façade', 'green', 'wide');
    choices(c, FACADES, document.body.dataset.facade || 'metal', setFacade, (b, r) => {
      b.append(h('span', 'fv fv-' + r.id), document.createTextNode(r.name));
    });
    note(c, 'Change la matière de toute la console. Se combine avec le thème de couleur.');
    return c;
  };
  const themeCard = () => {
    const c = card('Thème', 'yellow');
    choices(c, THEMES, document.body.dataset.theme || 'rasta', setTheme, (b, r) => {
      for (const col of r.acc) {
        const d = b.appendChild(h('span', 'th-dot'));
        d.style.background = col;
      }
      b.append(document.createTextNode(r.name));
    });
    return c;
  };
  const presetCard = () => {
    const c = card('Pré-réglages de soirée', 'green');
    note(c, 'Enregistre tous tes potards (écho, reverb, sirène, EQ, effets, pads, micro) et le thème, puis rappelle-les en un clic.');
    for (let i = 0; i < Presets.slots; i++) {
      const row = c.appendChild(h('div', 'set-row set-slot'));
      const p = Presets.stored(i);
      const when = p && Number.isFinite(p.at) ? new Date(p.at).toLocaleDateString('fr-FR') : 'vide';
      const label = row.appendChild(h('span', 'slot-label'));
      label.textContent = (i + 1) + ' · ' + when;
      button(row, 'Sauver', () => { Presets.save(i); renderSettings(); });
      button(row, 'Rappeler', () => Presets.load(i));
    }
    return c;
  };
  const mixCard = () => {
    const c = card('Mixage', 'yellow');
    button(c, 'Pitch revient à 0 après le mix : ' + (PitchReturn.on ? 'OUI' : 'NON'), () => {
      PitchReturn.set(!PitchReturn.on);
      renderSettings();
    }, PitchReturn.on);
    note(c, 'Quand l\'autre platine est arrêtée, le pitch de celle qui joue revient doucement à 0 (environ 8 s pour 4 %). Si tu touches le pitch pendant ce temps, il s\'arrête et te laisse la main.');
    return c;
  };

  renderSettings = async function renderPlusSettings() {
    // Only the call that wrote the grid adds to it (an overlapping older call writes nothing).
    if (!(await baseRender())) return false;
    const body = document.getElementById('settingsBody');
    body.append(facadeCard(), themeCard(), presetCard(), mixCard());
    return true;
  };
}
