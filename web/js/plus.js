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
// Appended after the base cards; every caller reaches this one through the global name.
{
  const baseRender = renderSettings;
  renderSettings = async function renderPlusSettings() {
    // Only the call that wrote the grid adds to it (an overlapping older call writes nothing).
    if (!(await baseRender())) return;
    const body = document.getElementById('settingsBody');
    const c = h('div', 'set-card');
    const hd = c.appendChild(h('h3'));
    hd.append(h('span', 'dot dot-yellow'), document.createTextNode('Mixage'));
    const b = c.appendChild(h('button', 'btn' + (PitchReturn.on ? ' on' : '')));
    b.textContent = 'Pitch revient à 0 après le mix : ' + (PitchReturn.on ? 'OUI' : 'NON');
    b.addEventListener('click', () => { PitchReturn.set(!PitchReturn.on); renderSettings(); });
    const n = c.appendChild(h('div', 'set-note'));
    n.textContent = 'Quand l\'autre platine est arrêtée, le pitch de celle qui joue revient doucement à 0 (environ 8 s pour 4 %). Si tu touches le pitch pendant ce temps, il s\'arrête et te laisse la main.';
    body.append(c);
  };
}
