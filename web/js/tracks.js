// Tracks module: the PISTES view, the two tracks in large lanes at one time scale with a phase
// meter between them, for beat-matching by eye and correcting by hand.

const TrackView = (() => {
  const WIN_MIN = 2, WIN_MAX = 30, WIN_DEF = 8, WIN_STEP = 1.15;
  const NUDGE = 0.04, GRID_STEP = 0.005;
  const CALE_MS = 12, NEAR_MS = 40;
  const MAX_LINES = 600;
  const FONT = 'Bahnschrift, Segoe UI, sans-serif';

  const storedWin = Persist.get('tvWin', WIN_DEF);
  const V = {
    win: typeof storedWin === 'number' && Number.isFinite(storedWin) ? clamp(storedWin, WIN_MIN, WIN_MAX) : WIN_DEF,
    lanes: [],
    meter: null, needle: null, tempoEl: null, phaseEl: null,
    shown: false,
    built: false,

    build() {
      const root = document.getElementById('trackView');
      if (!root || V.built) return;
      V.built = true;
      root.textContent = '';
      const laneA = makeLane(decks[0]);
      const mid = h('div', 'tv-mid');
      // CALER: one deck takes the other's tempo and lands on its beats.
      const caler = (d, ref) => {
        const b = h('button', 'btn tv-cale');
        b.textContent = 'CALER ' + d.letter + ' SUR ' + ref.letter;
        b.title = d.letter + ' prend le tempo de ' + ref.letter + ' et se cale sur ses coups';
        b.addEventListener('click', () => V.calage(d, ref));
        return b;
      };
      const caleA = caler(decks[0], decks[1]);
      const meter = h('div', 'tv-meter');
      meter.title = 'Calage des coups : l\'aiguille au centre = calé';
      for (let i = 0; i < 5; i++) {
        const t = h('i', 'tv-tick' + (i === 2 ? ' mid' : ''));
        t.style.left = (i * 25) + '%';
        meter.appendChild(t);
      }
      meter.appendChild(h('span', 'tv-zone'));
      const needle = h('b', 'tv-needle');
      meter.appendChild(needle);
      const info = h('div', 'tv-info');
      const tempoEl = h('div', 'tv-tempo');
      tempoEl.textContent = 'Charge deux morceaux';
      const phaseEl = h('div', 'tv-phase');
      info.append(tempoEl, phaseEl);
      const caleB = caler(decks[1], decks[0]);
      const lights = h('button', 'btn tv-lights');
      lights.textContent = 'LUMIÈRES';
      lights.title = 'Revenir aux courbes lumineuses';
      lights.addEventListener('click', () => V.setMode(false));
      mid.append(caleA, meter, info, caleB, lights);
      const laneB = makeLane(decks[1]);
      root.append(laneA.el, mid, laneB.el);
      V.lanes = [laneA, laneB];
      Object.assign(V, { meter, needle, tempoEl, phaseEl });

      root.addEventListener('wheel', (e) => {
        e.preventDefault();
        const notches = e.deltaMode === 1 ? e.deltaY / 3 : e.deltaMode === 2 ? e.deltaY : e.deltaY / 100;
        if (!notches) return;
        V.win = clamp(V.win * Math.pow(WIN_STEP, notches), WIN_MIN, WIN_MAX);
        Persist.set('tvWin', V.win);
      }, { passive: false });

      const to = document.getElementById('toTracks');
      if (to) to.addEventListener('click', (e) => { e.stopPropagation(); V.setMode(true); });

      V.setMode(Persist.get('viewTracks', true) !== false, true);
      requestAnimationFrame(loop);
    },

    setMode(on, quiet) {
      V.shown = !!on;
      document.body.classList.toggle('show-tracks', V.shown);
      if (!quiet) Persist.set('viewTracks', V.shown);
    },

    // One deck onto the other: tempo, range and (both playing) beat phase.
    calage(d, other) {
      d.sync(other);
      if (d.ui.pitchSlider) d.ui.pitchSlider.set(d.pitch / d.range, true);
      if (d.bpm && other.bpm) toast(d.letter + ' calé sur ' + other.letter + ' : ' + other.effBpm.toFixed(1) + ' BPM');
    },

    // Beat phase of B minus that of A, in −0.5 … +0.5 beat, or null. At a 2:1 tempo ratio both are
    // read on the faster deck's beat, so a pair whose kicks fall together reads as aligned.
    phaseOffset() {
      const [a, b] = decks;
      if (!a.track || !b.track || !a.bpm || !b.bpm || !a.buffer || !b.buffer) return null;
      const mult = tempoMult();
      const phase = (d, div) => {
        const x = (d.position() - d.gridOffset) / (d.beatLen / div);
        return x - Math.floor(x);
      };
      let off = phase(b, mult < 1 ? 1 / mult : 1) - phase(a, mult > 1 ? mult : 1);
      off -= Math.floor(off + 0.5);
      return off;
    },

    drawLane,
    loop,
  };

  // 2 when B runs at about twice A's tempo, 0.5 at about half, else 1.
  function tempoMult() {
    const r = decks[1].effBpm / decks[0].effBpm;
    return [0.5, 2].reduce((m, c) => (Math.abs(Math.log(r / c)) < Math.abs(Math.log(r / m)) ? c : m), 1);
  }

  function makeLane(d) {
    const L = d.letter;
    const el = h('div', 'tv-lane tv-lane-' + L.toLowerCase());
    const cv = h('canvas', 'tv-canvas');
    const side = h('div', 'tv-side');
    const letter = h('b', 'tv-letter');
    letter.textContent = L;
    const bpm = h('span', 'tv-bpm');
    bpm.textContent = '---';
    const key = h('span', 'tv-key');
    side.append(letter, bpm, key);
    const ctl = h('div', 'tv-ctl');
    const btn = (text, title, cls) => {
      const b = h('button', 'btn tv-btn' + (cls ? ' ' + cls : ''));
      UI.label(b, text);
      b.title = title;
      ctl.appendChild(b);
      return b;
    };
    const back = btn('◀', 'Freiner ' + L + ' (maintenir) : recule le morceau pour le caler', 'tv-brake');
    const fwd = btn('▶', 'Pousser ' + L + ' (maintenir) : avance le morceau pour le caler', 'tv-push');
    ctl.appendChild(h('span', 'tv-sep'));
    const left = btn('◁', 'Décaler la grille de ' + L + ' vers la gauche (si les traits ne tombent pas sur les coups)', 'tv-gl');
    const one = btn('⌖ 1', 'Le temps 1 est ici : place la grille de ' + L + ' sur la tête de lecture', 'tv-g1');
    const right = btn('▷', 'Décaler la grille de ' + L + ' vers la droite', 'tv-gr');
    holdButton(back, () => d.setNudge(-NUDGE), () => d.setNudge(0));
    holdButton(fwd, () => d.setNudge(NUDGE), () => d.setNudge(0));
    const shift = (dt) => d.moveGrid(d.gridOffset + dt);
    left.addEventListener('click', () => shift(-GRID_STEP));
    right.addEventListener('click', () => shift(GRID_STEP));
    one.addEventListener('click', () => {
      if (!d.bpm) { toast('BPM inconnu — utilise TAP'); return; }
      d.moveGrid(d.position());
      toast('Grille ' + L + ' : temps 1 placé ici');
    });
    el.append(cv, side, ctl);

    // The drag lives on the canvas alone, so a press on a lane button never starts it.
    let drag = null;
    cv.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || !d.buffer || d.playing || d.special) return;
      e.preventDefault();
      try { cv.setPointerCapture(e.pointerId); } catch { /* synthetic press */ }
      drag = { x: e.clientX, pos: d.position(), w: cv.clientWidth * (cv.currentCSSZoom || 1) || 1, id: e.pointerId };
    });
    cv.addEventListener('pointermove', (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      if (d.playing || d.special) { drag = null; return; }
      d.seek(drag.pos - (e.clientX - drag.x) / drag.w * V.win * d.rate);
    });
    const end = (e) => { if (drag && e.pointerId === drag.id) drag = null; };
    cv.addEventListener('pointerup', end);
    cv.addEventListener('pointercancel', end);
    return { el, deck: d, cv, bpm, key, ctx: null, txt: { bpm: '---', key: '' }, lit: false, acc: '' };
  }

  function drawLane(lane) {
    const d = lane.deck, cv = lane.cv;
    fitCanvas(cv, true);
    const c = lane.ctx || (lane.ctx = cv.getContext('2d'));
    const W = cv.width, H = cv.height, mid = H / 2, dpr = DPR();
    const acc = ACCENT[d.idx];
    c.fillStyle = mixHex(acc, '#07080a', 0.9);
    c.fillRect(0, 0, W, H);
    c.fillStyle = 'rgba(255,255,255,0.05)';
    c.fillRect(0, Math.round(mid), W, dpr);
    if (!d.buffer || !d.peaks) {
      // (at least 4.5 : 1 over the lane of either accent)
      textTag.draw(c, 'Platine ' + d.letter + ' : aucun morceau', `${12 * dpr}px ${FONT}`, 'rgba(255,255,255,0.6)', 70 * dpr, mid + 4 * dpr);
      return;
    }
    const pos = d.position(), tw = V.win * d.rate, pps = W / tw, t0 = pos - tw / 2;
    const b = d.beatLen, off = d.gridOffset || 0;
    // Beat positions shared by the grid and the ticks: [x, k].
    const beats = [];
    if (d.bpm && b > 0) {
      let k = Math.ceil((t0 - off) / b);
      for (let i = 0; i < MAX_LINES; i++, k++) {
        const x = (off + k * b - t0) * pps;
        if (x > W) break;
        beats.push([Math.round(x), k]);
      }
      const isBar = (k) => ((k % 4) + 4) % 4 === 0;
      const spacing = pps * b;
      c.fillStyle = 'rgba(255,255,255,0.12)';
      for (const [x, k] of beats) if (!isBar(k)) c.fillRect(x, 0, dpr, H);
      c.fillStyle = 'rgba(255,255,255,0.38)';
      for (const [x, k] of beats) if (isBar(k)) c.fillRect(x, 0, 2 * dpr, H);
      if (spacing > 14 * dpr) {
        const f = `bold ${9 * dpr}px ${FONT}`;
        for (const [x, k] of beats) if (isBar(k)) textTag.draw(c, String(Math.floor(k / 4) + 1), f, 'rgba(255,255,255,0.45)', x + 3 * dpr, 10 * dpr);
      }
    }
    if (d.loop) {
      c.fillStyle = 'rgba(247,197,30,0.16)';
      c.fillRect((d.loop.start - t0) * pps, 0, (d.loop.end - d.loop.start) * pps, H);
    }
    drawColumns(d.peaks, c, W, t0, pps, mid, 0.9 * mid, deckLayers(d.idx));
    c.fillStyle = 'rgba(7,8,10,0.38)';
    c.fillRect(0, 0, W / 2, H);
    if (beats.length) {
      const barW = 3 * dpr, barL = 16.8 * dpr, beatW = 1.5 * dpr, beatL = 12 * dpr;
      for (const [x, k] of beats) {
        const bar = ((k % 4) + 4) % 4 === 0, w = bar ? barW : beatW, l = bar ? barL : beatL;
        c.fillStyle = bar ? '#ffffff' : 'rgba(255,255,255,0.6)';
        c.fillRect(x - w / 2, 0, w, l);
        c.fillRect(x - w / 2, H - l, w, l);
      }
    }
    const mark = (t, colour) => {
      const x = (t - t0) * pps;
      if (x < 0 || x > W) return;
      c.fillStyle = colour;
      c.fillRect(Math.round(x), 0, 2 * dpr, H);
    };
    mark(d.cue, '#ffffff');
    for (let i = 0; i < 4; i++) if (d.hot[i] != null) mark(d.hot[i], HC_COLORS[i]);
    c.fillStyle = '#ffffff';
    c.fillRect(Math.round(W / 2) - dpr, 0, 2 * dpr, H);
    c.fillStyle = acc;
    const tw2 = 7 * dpr, th = 8 * dpr;
    c.beginPath();
    c.moveTo(W / 2 - tw2, 0); c.lineTo(W / 2 + tw2, 0); c.lineTo(W / 2, th); c.closePath();
    c.moveTo(W / 2 - tw2, H); c.lineTo(W / 2 + tw2, H); c.lineTo(W / 2, H - th); c.closePath();
    c.fill();
  }

  const setTxt = (el, cache, k, s) => { if (cache[k] !== s) { cache[k] = s; el.textContent = s; } };
  const last = { tempo: null, phase: null, cls: null };
  function setInfo(tempo, phase, needleCls, needlePct, same) {
    if (last.tempo !== tempo) { last.tempo = tempo; V.tempoEl.textContent = tempo; V.tempoEl.classList.toggle('same', !!same); }
    if (last.phase !== phase) { last.phase = phase; V.phaseEl.textContent = phase; }
    if (last.cls !== needleCls) { last.cls = needleCls; V.needle.className = 'tv-needle' + (needleCls ? ' ' + needleCls : ''); }
    const left = needlePct.toFixed(2) + '%';
    if (V.needle.style.left !== left) V.needle.style.left = left;
  }

  function frame() {
    for (const lane of V.lanes) {
      const d = lane.deck;
      drawLane(lane);
      const acc = ACCENT[d.idx];
      if (lane.acc !== acc) { lane.acc = acc; lane.el.style.setProperty('--acc', acc); }
      setTxt(lane.bpm, lane.txt, 'bpm', d.bpm ? d.effBpm.toFixed(1) : '---');
      setTxt(lane.key, lane.txt, 'key', d.buffer ? d.camNow || '' : '');
      if (lane.lit !== d.playing) { lane.lit = d.playing; lane.el.classList.toggle('on', d.playing); }
    }
    const [a, b] = decks;
    let tempo = 'Charge un morceau sur chaque platine', same = false;
    if (a.track && b.track && a.bpm && b.bpm) {
      const ea = a.effBpm, eb = b.effBpm;
      const diff = [eb, eb * 2, eb / 2].map((x) => x - ea).reduce((p, q) => (Math.abs(q) < Math.abs(p) ? q : p));
      if (Math.abs(diff) < 0.05) { tempo = 'Tempo identique ✓'; same = true; } else {
        tempo = 'Tempo : B ' + (diff > 0 ? '+' : '') + diff.toFixed(1) + ' BPM ' + (diff > 0 ? '(plus rapide)' : '(plus lent)');
      }
    }
    const off = V.phaseOffset();
    if (off === null || !(a.playing && b.playing)) {
      setInfo(tempo, off === null ? '' : 'Lance les deux platines pour voir le calage', '', 50, same);
      return;
    }
    // Milliseconds on the beat the offset was read on (the faster deck's at 2:1).
    const beatMs = 60000 / (tempoMult() === 1 ? a.effBpm : Math.max(a.effBpm, b.effBpm));
    const ms = Math.abs(off) * beatMs;
    let cls = '', phase;
    if (ms <= CALE_MS) { cls = 'ok'; phase = 'Calé ✓'; } else {
      if (ms <= NEAR_MS) cls = 'near';
      const act = Selector.activeDeck();
      const prep = act ? decks[1 - act.idx] : b;
      const ahead = prep.idx === 1 ? off > 0 : off < 0;
      phase = prep.letter + ' ' + (ahead ? 'en avance' : 'en retard') + ' de ' + Math.round(ms) + ' ms → ' +
        (ahead ? '◀ freine ' : '▶ pousse ') + prep.letter;
    }
    setInfo(tempo, phase, cls, 50 + off * 100, same);
  }

  // Runs for the page's whole life; a failing frame is reported once and the next one runs anyway.
  let failed = false;
  function loop() {
    try {
      if (V.shown) frame();
    } catch (e) {
      if (!failed) { failed = true; console.warn('vue pistes', e); }
    }
    requestAnimationFrame(loop);
  }

  return V;
})();

TrackView.build();
