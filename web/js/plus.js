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
// Appended after the base cards; every caller reaches this one through the global name. The facade, theme
// and preset cards appear once their tables and operations exist.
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
    if (typeof FACADES === 'undefined' || typeof setFacade !== 'function') return null;
    const c = card('Façade', 'green', 'wide');
    choices(c, FACADES, document.body.dataset.facade || 'metal', setFacade, (b, r) => {
      b.append(h('span', 'fv fv-' + r.id), document.createTextNode(r.name));
    });
    note(c, 'Change la matière de toute la console. Se combine avec le thème de couleur.');
    return c;
  };
  const themeCard = () => {
    if (typeof THEMES === 'undefined' || typeof setTheme !== 'function') return null;
    const c = card('Thème', 'yellow');
    choices(c, THEMES, document.body.dataset.theme || 'rasta', setTheme, (b, r) => {
      for (const col of [r.a, r.b]) {
        const d = b.appendChild(h('span', 'th-dot'));
        d.style.background = col;
      }
      b.append(document.createTextNode(r.name));
    });
    return c;
  };
  const presetCard = () => {
    if (typeof Presets === 'undefined') return null;
    const c = card('Pré-réglages de soirée', 'green');
    note(c, 'Enregistre tous tes potards (écho, reverb, sirène, EQ, effets, pads, micro) et le thème, puis rappelle-les en un clic.');
    for (let i = 0; i < 4; i++) {
      const row = c.appendChild(h('div', 'set-row set-slot'));
      const p = Persist.get('preset' + i, null);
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
    body.append(...[facadeCard(), themeCard(), presetCard(), mixCard()].filter(Boolean));
    return true;
  };
}
