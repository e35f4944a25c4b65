// Main module: builds the console, runs the display loop and the clock, then brings back the previous state.
// Its own state and helpers stay inside closures or `Main`: the script scope is shared by every module.

const DPR = () => window.devicePixelRatio || 1;
// Deck accent colours, written only by `Main.setAccent` (the colour themes call it).
const ACCENT = ['#22a650', '#e53b2c'];
const decks = [new Deck(0), new Deck(1)];
// The main module's own facts and state, out of the shared scope; the start-up tables join it at the end.
const Main = {
  NAME_KEY: 'sonovertex.name', // the sound system's name, kept apart from the settings (a reset keeps it)
  NAME_DEFAULT: 'KELMARO DUDOD', // the name shown when none is given
  events: UI.emitter(), // 'accent' once the deck accents have changed
  // The name in the header, or the default one.
  soundName() {
    const field = document.getElementById('soundName');
    return (field && field.textContent.trim()) || Main.NAME_DEFAULT;
  },
  // New deck accents [A, B], two colours "#rrggbb"; the panels that carry them redraw from the event.
  setAccent(acc) {
    if (!Array.isArray(acc) || acc.length !== 2 || !acc.every((c) => /^#[0-9a-f]{6}$/i.test(c))) return;
    ACCENT[0] = acc[0];
    ACCENT[1] = acc[1];
    Main.events.emit('accent');
  },
  lastFrame: performance.now(), // the display loop's previous frame
  LEVEL_TC: 0.02, // a level knob glides to its value with this time constant (s), so turning it never clicks
  FILTER_TC: 0.03, // the same for a tone knob's filter frequency
  // A knob's parameter approaches its new value on the audio clock.
  glide(param, v, tc = Main.LEVEL_TC) { param.setTargetAtTime(v, Engine.ctx.currentTime, tc); },
};
const siren = (() => {
  // An instrument whose module did not load is reported; the console starts without it.
  try { return new Siren(); } catch (e) { console.error('siren', e); return null; }
})();

// ---- deck panels and waveforms
// Tone-arm geometry in the turntable's own units (224 × 176 plate, y downward).
const ARM = { px: 196, py: 32, cx: 84, cy: 88, L: Math.hypot(5, 122) };
// The arm follows the groove by steps it can show: 0.2° moves the stylus, 122 units out, by less than a
// device pixel at pixel ratio 2. Steps up to ARM_SNAP (about one unit at the stylus) are set at once;
// larger moves (a load, a seek) take the style's 0.7 s swing. Restarting that swing for every small step
// kept the arm animating, and the turntable repainting, on every frame.
const ARM_STEP = 0.2, ARM_SNAP = 0.5, ARM_SWING_MS = 700;
const HC_COLORS = ['#e53b2c', '#f7c51e', '#22a650', '#4fb3ff'];
const LAYERS = [['full', '#2fd072'], ['mid', '#fcc419'], ['low', '#ef4134']];
const vuState = new Map();
const _layerCache = {};

function mixHex(a, b, t) {
  let out = '#';
  for (let i = 1; i < 7; i += 2) {
    const x = parseInt(a.slice(i, i + 2), 16), y = parseInt(b.slice(i, i + 2), 16);
    // Halves round up; the epsilon keeps 108.5 from landing on 108.49999.
    out += Math.round(x + (y - x) * t + 1e-9).toString(16).padStart(2, '0');
  }
  return out;
}

function deckLayers(idx) {
  const acc = ACCENT[idx];
  return _layerCache[acc] || (_layerCache[acc] = [
    ['full', mixHex(acc, '#ffffff', 0.62)], ['mid', mixHex(acc, '#ffffff', 0.28)], ['low', mixHex(acc, '#000000', 0.12)],
  ]);
}

// observed: the frame loop's own canvases take their size from the observer; any other canvas is measured now.
const fitCanvas = (() => {
  // Displayed sizes of the canvases redrawn every frame, kept up to date by the layout itself:
  // reading them back in the frame loop would force a layout in the middle of the frame.
  const sizes = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => {
    // Read right after layout, so this costs no extra layout; same measure as an unobserved canvas.
    for (const e of entries) {
      const cv = e.target;
      cv._css = [cv.clientWidth, cv.clientHeight];
      cv._zoom = [cv.currentCSSZoom || 1, zoomAge];
    }
  }) : null;
  // The console's zoom follows the window's size alone: an observed canvas reads it again after a
  // resize only, since reading it forces a style update, twice a frame once the loop has written styles.
  let zoomAge = 0;
  addEventListener('resize', () => { zoomAge++; });
  const zoomOf = (cv, observed) => {
    if (!observed || !sizes) return cv.currentCSSZoom || 1;
    if (!cv._zoom || cv._zoom[1] !== zoomAge) cv._zoom = [cv.currentCSSZoom || 1, zoomAge];
    return cv._zoom[0];
  };
  return function fitCanvas(cv, observed) {
    // in a zoomed console a CSS pixel covers more of the screen
    const dpr = DPR() * zoomOf(cv, observed);
    let css = observed && sizes ? cv._css : null;
    if (!css) {
      css = [cv.clientWidth, cv.clientHeight];
      if (observed && sizes) { cv._css = css; sizes.observe(cv); }
    }
    const w = Math.max(10, Math.round(css[0] * dpr)), ht = Math.max(10, Math.round(css[1] * dpr));
    if (cv.width === w && cv.height === ht) return false;
    cv.width = w;
    cv.height = ht;
    cv._font = ''; // a resized canvas has its context state reset, font included
    return true;
  };
})();

// Setting a font costs a font lookup every time, even the same one: only a change is set.
function canvasFont(c, f) {
  if (c.canvas._font !== f) { c.font = f; c.canvas._font = f; }
}

// Three filled contours of the peaks record, full then mid then low on top.
const drawColumns = (() => {
  // Column buffers grow to the widest canvas and are reused; one lighter shade per layer colour.
  let colBuf = new Float32Array(0), smBuf = new Float32Array(0);
  const lighter = new Map();
  // One gradient per canvas, colour and height, made once instead of at every frame.
  const shades = new WeakMap();
  function shade(c, colour, yMid, scale) {
    let own = shades.get(c);
    if (!own) shades.set(c, own = new Map());
    const key = colour + '|' + yMid + '|' + scale;
    let g = own.get(key);
    if (g) return g;
    g = c.createLinearGradient(0, yMid - scale, 0, yMid + scale);
    let light = lighter.get(colour);
    if (!light) lighter.set(colour, light = mixHex(colour, '#ffffff', 0.22));
    g.addColorStop(0, colour);
    g.addColorStop(0.5, light);
    g.addColorStop(1, colour);
    if (own.size > 16) own.clear(); // heights and accents seen before a resize or theme change
    own.set(key, g);
    return g;
  }
  return function drawColumns(P, c, W, t0, pps, yMid, scale, layers = LAYERS) {
    // Many bins to a pixel (an overview): the wide layers give the same loudest values from far fewer reads.
    const wide = P.wide && P.R / pps >= 4 * P.wide.k ? P.wide : null;
    const R = wide ? P.R / wide.k : P.R, n = Math.ceil(W) + 1, step = R / pps;
    if (colBuf.length < n) { colBuf = new Float32Array(n); smBuf = new Float32Array(n); }
    const col = colBuf, s = smBuf;
    for (const [name, colour] of layers) {
      const a = (wide || P)[name], N = a.length;
      for (let x = 0; x < n; x++) {
        const fb = (t0 + x / pps) * R;
        let v = 0;
        if (fb >= 0 && fb < N) {
          const i = Math.floor(fb);
          if (step <= 1) {
            const j = i + 1 < N ? i + 1 : i;
            v = a[i] + (a[j] - a[i]) * (fb - i);
          } else {
            const e = Math.min(N, Math.ceil(fb + step));
            v = a[i];
            for (let k = i + 1; k < e; k++) if (a[k] > v) v = a[k];
          }
        }
        col[x] = v;
      }
      for (let x = 0; x < n; x++) {
        const l = x > 0 ? col[x - 1] : col[x], r = x < n - 1 ? col[x + 1] : col[x];
        s[x] = (l + 2 * col[x] + r) / 4 * scale;
      }
      c.beginPath();
      c.moveTo(0, yMid - s[0]);
      for (let x = 1; x < n; x++) c.lineTo(x, yMid - s[x]);
      for (let x = n - 1; x >= 0; x--) c.lineTo(x, yMid + s[x]);
      c.closePath();
      c.fillStyle = shade(c, colour, yMid, scale);
      c.fill();
    }
  };
})();

// A canvas off the page for pictures drawn once and copied.
const offCanvas = (w, ht) => (typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(w, ht) : Object.assign(document.createElement('canvas'), { width: w, height: ht }));

// A hot cue's tag (its number on its colour), drawn once per colour and pixel ratio: text drawn on a
// canvas of the page brings the page's styles up to date first, in the middle of the frame.
const cueTag = (() => {
  const tags = new Map();
  return function cueTag(label, colour, dpr) {
    const key = label + colour + dpr;
    let tag = tags.get(key);
    if (tag) return tag;
    const side = 14 * dpr, n = Math.ceil(side);
    tag = offCanvas(n, n);
    const c = tag.getContext('2d');
    c.fillStyle = colour;
    c.fillRect(0, 0, side, side);
    c.fillStyle = '#000';
    c.font = `bold ${11 * dpr}px Bahnschrift, Segoe UI, sans-serif`;
    c.fillText(label, 4 * dpr, 11 * dpr);
    tags.set(key, tag);
    return tag;
  };
})();

// A line of text drawn once per font and colour, for the canvases redrawn every frame (as cueTag):
// `draw` puts it with its baseline at y. Kept to a few hundred lines (bar numbers keep coming).
const textTag = (() => {
  const TAGS_MAX = 256;
  const tags = new Map();
  const measure = offCanvas(1, 1).getContext('2d');
  function make(text, font, colour) {
    measure.font = font;
    const m = measure.measureText(text);
    const up = Math.ceil(m.fontBoundingBoxAscent || m.actualBoundingBoxAscent || 0), down = Math.ceil(m.fontBoundingBoxDescent || m.actualBoundingBoxDescent || 0);
    const img = offCanvas(Math.max(1, Math.ceil(m.width) + 1), Math.max(1, up + down));
    const c = img.getContext('2d');
    c.font = font;
    c.fillStyle = colour;
    c.fillText(text, 0, up);
    return { img, up };
  }
  return {
    draw(c, text, font, colour, x, y) {
      const key = font + '|' + colour + '|' + text;
      let tag = tags.get(key);
      if (!tag) {
        if (tags.size >= TAGS_MAX) tags.clear();
        tag = make(text, font, colour);
        tags.set(key, tag);
      }
      c.drawImage(tag.img, Math.round(x), Math.round(y - tag.up));
    },
  };
})();

// What scrolls in the zoom view (background, loop, beat grid, waveform) drawn across W pixels from track time t0.
function zoomScroll(c, d, W, H, t0, pps, dpr) {
  const mid = H / 2;
  c.fillStyle = '#0a0b08';
  c.fillRect(0, 0, W, H);
  c.fillStyle = 'rgba(255,255,255,0.06)';
  c.fillRect(0, Math.round(mid), W, 1);
  const P = d.peaks;
  if (!P) return;
  if (d.loop) {
    const x0 = (d.loop.start - t0) * pps, x1 = (d.loop.end - t0) * pps;
    c.fillStyle = 'rgba(247,197,30,0.16)';
    c.fillRect(x0, 0, x1 - x0, H);
    c.fillStyle = '#f7c51e';
    c.fillRect(x0, 0, 2 * dpr, H);
    c.fillRect(x1 - 2 * dpr, 0, 2 * dpr, H);
  }
  const b = d.beatLen;
  if (d.bpm && b > 0) {
    const off = d.gridOffset || 0;
    let k = Math.ceil((t0 - off) / b);
    const bars = new Path2D(), beats = new Path2D();
    for (let i = 0; i < 400; i++, k++) {
      const x = (off + k * b - t0) * pps;
      if (x > W) break;
      if (((k % 4) + 4) % 4 === 0) bars.rect(Math.round(x), 0, 2 * dpr, H);
      else beats.rect(Math.round(x), 0, dpr, H);
    }
    c.fillStyle = 'rgba(255,255,255,0.10)';
    c.fill(beats);
    c.fillStyle = 'rgba(255,255,255,0.30)';
    c.fill(bars);
  }
  drawColumns(P, c, W, t0, pps, mid, 0.92 * mid, deckLayers(d.idx));
}

// The scrolling part of a deck's zoom view, drawn into a strip wider than the view on whole pixels of
// track time and copied at the play position: rasterising three waveform contours at every frame is most
// of a frame's canvas work in a software renderer. The strip is drawn again when the view reaches its
// edge (every ZOOM_MARGIN views of play) or when what it shows changes.
const zoomStrip = (() => {
  const ZOOM_MARGIN = 0.5; // share of the view's width drawn beyond each of its sides
  return function zoomStrip(d, W, H, pps, t0, dpr) {
    const u = d.ui, X0 = Math.round(t0 * pps);
    const L = d.loop, key = [W, H, pps, dpr, L ? L.start : '', L ? L.end : '', d.bpm, d.beatLen, d.gridOffset || 0, ACCENT[d.idx]].join('|');
    let s = u.zoomStrip;
    if (!s) s = u.zoomStrip = { cv: document.createElement('canvas'), x: 0, key: '', peaks: null };
    const margin = Math.ceil(W * ZOOM_MARGIN);
    if (s.key !== key || s.peaks !== d.peaks || X0 < s.x || X0 + W > s.x + s.cv.width) {
      if (s.cv.width !== W + 2 * margin || s.cv.height !== H) { s.cv.width = W + 2 * margin; s.cv.height = H; }
      s.x = X0 - margin;
      zoomScroll(s.cv.getContext('2d'), d, s.cv.width, H, s.x / pps, pps, dpr);
      s.key = key;
      s.peaks = d.peaks;
    }
    return s;
  };
})();

function drawZoom(d) {
  const u = d.ui, cv = u.zoom;
  fitCanvas(cv, true);
  const c = u.zctx || (u.zctx = cv.getContext('2d'));
  const W = cv.width, H = cv.height, dpr = DPR();
  const P = d.peaks;
  if (!P) { zoomScroll(c, d, W, H, 0, 1, dpr); return; }
  const pos = d.position(), z = d.zoom, pps = W / z, t0 = pos - z / 2;
  const s = zoomStrip(d, W, H, pps, t0, dpr);
  c.drawImage(s.cv, Math.round(t0 * pps) - s.x, 0, W, H, 0, 0, W, H);
  c.fillStyle = 'rgba(10,11,8,0.42)';
  c.fillRect(0, 0, W / 2, H);
  const marker = (t, colour, label) => {
    const x = (t - t0) * pps;
    if (x < -20 || x > W + 20) return null;
    c.fillStyle = colour;
    c.fillRect(Math.round(x), 0, 2 * dpr, H);
    if (label) c.drawImage(cueTag(label, colour, dpr), x, 0);
    return x;
  };
  const cx = marker(d.cue, '#ffffff');
  if (cx !== null) {
    c.beginPath();
    c.moveTo(cx - 6 * dpr, H);
    c.lineTo(cx + 6 * dpr, H);
    c.lineTo(cx, H - 8 * dpr);
    c.closePath();
    c.fill();
  }
  for (let i = 0; i < 4; i++) if (d.hot[i] != null) marker(d.hot[i], HC_COLORS[i], String(i + 1));
  c.fillStyle = '#ffffff';
  c.fillRect(Math.round(W / 2) - dpr, 0, 2 * dpr, H);
  c.fillStyle = ACCENT[d.idx];
  c.beginPath();
  c.moveTo(W / 2 - 7 * dpr, 0);
  c.lineTo(W / 2 + 7 * dpr, 0);
  c.lineTo(W / 2, 8 * dpr);
  c.closePath();
  c.fill();
}

function drawOverview(d) {
  const u = d.ui, cv = u.ov;
  const resized = fitCanvas(cv, true);
  const c = u.octx || (u.octx = cv.getContext('2d'));
  const W = cv.width, H = cv.height, P = d.peaks;
  if (!P) {
    c.fillStyle = '#0a0b08';
    c.fillRect(0, 0, W, H);
    u.root.classList.remove('ending');
    return;
  }
  const dur = d.duration || 1, acc = ACCENT[d.idx];
  let img = u.ovCache;
  // One image per track, size and accent: a theme change redraws it even if nobody dropped it.
  if (!img || resized || img.width !== W || img._acc !== acc) {
    img = document.createElement('canvas');
    img.width = W;
    img.height = H;
    const ic = img.getContext('2d');
    ic.fillStyle = '#0a0b08';
    ic.fillRect(0, 0, W, H);
    drawColumns(P, ic, W, 0, W / dur, H / 2, 0.9 * H / 2, deckLayers(d.idx));
    img._acc = acc;
    u.ovCache = img;
  }
  c.drawImage(img, 0, 0);
  const pos = d.position(), x = pos / dur * W;
  c.fillStyle = 'rgba(10,11,8,0.55)';
  c.fillRect(0, 0, x, H);
  if (d.loop) {
    c.fillStyle = 'rgba(247,197,30,0.35)';
    c.fillRect(d.loop.start / dur * W, 0, Math.max(2, (d.loop.end - d.loop.start) / dur * W), H);
  }
  for (let i = 0; i < 4; i++) {
    if (d.hot[i] == null) continue;
    c.fillStyle = HC_COLORS[i];
    c.fillRect(Math.round(d.hot[i] / dur * W), 0, 2, H);
  }
  c.fillStyle = '#fff';
  c.fillRect(Math.round(d.cue / dur * W), 0, 1, H);
  c.fillRect(Math.round(x) - 1, 0, 3, H);
  const ending = d.playing && d.duration - pos < 30 && Math.floor(performance.now() / 400) % 2 === 0;
  u.root.classList.toggle('ending', ending);
}

function armAngle(d) {
  if (!d.buffer) return 0;
  const prog = clamp(d.position() / (d.duration || 1), 0, 1), r = 64 - 34 * prog;
  const dx = ARM.cx - ARM.px, dy = ARM.cy - ARM.py, dist = Math.hypot(dx, dy);
  const a = (ARM.L * ARM.L - r * r + dist * dist) / (2 * dist);
  const hh = Math.sqrt(Math.max(0, ARM.L * ARM.L - a * a));
  const ux = dx / dist, uy = dy / dist;
  const sx = a * ux + hh * uy, sy = a * uy - hh * ux;
  return (Math.atan2(sy, sx) - Math.atan2(122, -5)) * 180 / Math.PI;
}

// Writes the arm's angle (two decimals) once it has moved by a visible step; see ARM_STEP.
function setArm(el, angle) {
  const shown = el._deg;
  const move = shown == null ? Infinity : Math.abs(angle - shown);
  if (move < ARM_STEP && (angle === 0) === (shown === 0)) return;
  const now = performance.now();
  // a small step during a swing joins it rather than cutting it short
  const swing = move > ARM_SNAP || now < (el._swingEnd || 0);
  if (swing && move > ARM_SNAP) el._swingEnd = now + ARM_SWING_MS;
  el._deg = angle;
  el.style.transition = swing ? '' : 'none';
  el.style.transform = `rotate(${angle.toFixed(2)}deg)`;
}

function setVu(el, peak, horiz) {
  if (!el) return;
  const v = Math.max(Engine.levelOf(peak), 0.9 * (vuState.get(el) || 0));
  vuState.set(el, v);
  const m = el.firstElementChild;
  if (!m) return;
  // The mask is scaled, not resized: a transform of its own layer needs no layout and no repaint.
  const s = `${horiz ? 'scaleX' : 'scaleY'}(${Number((1 - v).toFixed(3))})`;
  if (m._vu === s) return;
  m._vu = s;
  m.style.transform = s;
}

async function loadOnDeck(track, idx) {
  if (!track) return false;
  if (idx !== 0 && idx !== 1) idx = !decks[0].playing ? 0 : !decks[1].playing ? 1 : 0;
  const ok = await decks[idx].loadTrack(track);
  if (ok) Library.render();
  return ok;
}

// Builds one deck panel into its section and wires it to the deck.
const bindDeck = (() => {
  const TT_TIP = 'Centre du disque : SCRATCH (tourne-le à la main). Bord : jog pour pousser/freiner (en lecture) ou se déplacer (à l\'arrêt)';

  // Hot-cue keys are underlined, and filled once set, in these colours.
  const HC_KEYS = ['#ef4134', '#fcc419', '#22b35e', '#4fb3ff'];
  const { setText } = UI;

  function deckMarkup(L) {
    return `
  <div class="deck-head">
    <div class="deck-letter">${L}</div>
    <div class="deck-info"><div class="deck-title">Aucun morceau</div><div class="deck-artist">Glisse un morceau ici · ou double-clic dans la bibliothèque</div></div>
    <div class="deck-times"><div class="t-elapsed">0:00.0</div><div class="t-remain">-0:00.0</div></div>
    <div class="tempo-box"><div class="bpm-val">---</div><div class="tempo-sub"><span class="pitch-r">+0.00%</span><span class="key-r"></span></div></div>
  </div>
  <div class="wave-zoom"><canvas class="zoom"></canvas><div class="drop-hint">Lâche pour charger sur ${L}</div></div>
  <canvas class="overview"></canvas>
  <div class="deck-body">
    <div class="tt">
      <svg class="tt-plate" viewBox="0 0 224 176" width="224" height="176" aria-hidden="true">
        <rect x="1" y="1" width="222" height="174" rx="10" class="tt-plinth"/>
        <circle cx="84" cy="88" r="79" class="tt-well"/>
        <circle cx="196" cy="32" r="15" class="tt-armbase"/>
        <rect x="206" y="58" width="8" height="70" rx="3" class="tt-rest"/>
      </svg>
      <div class="platter" title="${TT_TIP}">
        <div class="vinyl"><div class="grooves"></div><div class="label"><img src="kelmaro-logo.png" alt=""></div></div>
        <div class="sheen"></div><div class="spindle"></div>
      </div>
      <svg class="tt-over" viewBox="0 0 224 176" width="224" height="176" aria-hidden="true">
        <g class="arm">
          <rect x="190" y="4" width="12" height="14" rx="2" class="arm-weight"/>
          <path d="M196 20 L196 138 L191 150" class="arm-tube"/>
          <g transform="rotate(22 190 154)">
            <rect x="184" y="148" width="12" height="15" rx="2" class="arm-head"/>
            <rect x="184" y="150" width="12" height="3" class="arm-stripe"/>
          </g>
          <circle cx="191" cy="154" r="1.6" class="arm-stylus"/>
        </g>
        <circle cx="196" cy="32" r="6" class="arm-pivot"/>
      </svg>
      <div class="strobe" title="Stroboscope"></div>
      <div class="tt-brand">KELMARO</div>
      <button class="startstop" title="Start / Stop">START<br>STOP</button>
    </div>
    <div class="deck-ctl">
      <div class="row transport"><button class="btn cue">CUE</button><button class="btn play"><span class="i-play">▶</span><span class="i-pause">❚❚</span></button><button class="btn sync">SYNC</button></div>
      <div class="row hots"></div>
      <div class="row loops"><span class="row-label">LOOP</span></div>
      <div class="row motions"><button class="btn rew" title="Pull up ! Rewind et retour au CUE">◀◀ REWIND</button><button class="btn brake" title="Arrêt façon platine vinyle">BRAKE</button><button class="btn nud" title="Ralentir (maintenir)">−</button><button class="btn nud" title="Accélérer (maintenir)">+</button></div>
      <div class="row tempo"><button class="btn tap" title="Taper le tempo (4 fois ou plus)">TAP</button><button class="btn half" title="BPM divisé par 2">BPM/2</button><button class="btn dbl" title="BPM multiplié par 2">BPMx2</button><button class="btn range" title="Plage du pitch">±8%</button><button class="btn eject" title="Charger un fichier sur cette platine">⏏</button></div>
    </div>
    <div class="pitch-col">
      <div class="col-label">PITCH</div>
      <div class="pitch-host"></div>
      <button class="btn key" title="KEY LOCK : change le tempo sans changer la hauteur (la voix ne devient ni aiguë ni grave)">KEY</button>
      <button class="btn zero" title="Pitch à 0">0</button>
    </div>
  </div>
  <input type="file" class="file-in" multiple hidden accept="${Library.accept}">`;
  }

  function bindWaveGestures(d) {
    const u = d.ui;
    let ovDrag = null;
    const ovSeek = (e) => {
      const r = u.ov.getBoundingClientRect();
      d.seek(clamp((e.clientX - r.left) / (r.width || 1), 0, 1) * d.duration);
    };
    u.ov.addEventListener('pointerdown', (e) => {
      if (!d.buffer || e.button !== 0) return;
      e.preventDefault();
      try { u.ov.setPointerCapture(e.pointerId); } catch { /* synthetic pointer */ }
      ovDrag = e.pointerId;
      ovSeek(e);
    });
    u.ov.addEventListener('pointermove', (e) => { if (ovDrag === e.pointerId) ovSeek(e); });
    const ovEnd = (e) => { if (ovDrag === e.pointerId) ovDrag = null; };
    u.ov.addEventListener('pointerup', ovEnd);
    u.ov.addEventListener('pointercancel', ovEnd);

    u.zoom.addEventListener('wheel', (e) => {
      e.preventDefault();
      if (!e.deltaY) return;
      d.setZoom(e.deltaY > 0 ? d.zoom * 1.15 : d.zoom / 1.15);
    }, { passive: false });
    let zd = null;
    u.zoom.addEventListener('pointerdown', (e) => {
      if (!d.buffer || d.playing || d.special || e.button !== 0) return;
      e.preventDefault();
      try { u.zoom.setPointerCapture(e.pointerId); } catch { /* synthetic pointer */ }
      zd = { id: e.pointerId, p0: d.position(), x0: e.clientX, w: u.zoom.clientWidth * (u.zoom.currentCSSZoom || 1) || 1 };
    });
    u.zoom.addEventListener('pointermove', (e) => {
      if (!zd || zd.id !== e.pointerId || d.playing) return;
      d.seek(zd.p0 - ((e.clientX - zd.x0) / zd.w) * d.zoom);
    });
    const zEnd = (e) => { if (zd && zd.id === e.pointerId) zd = null; };
    u.zoom.addEventListener('pointerup', zEnd);
    u.zoom.addEventListener('pointercancel', zEnd);
  }

  // Platter: the centre scratches (one turn = 1.8 s of track), the rim jogs.
  function bindPlatter(d, pl) {
    let g = null;
    const angle = (e) => Math.atan2(e.clientY - g.cy, e.clientX - g.cx);
    pl._jog = (steps) => d.jog(steps);
    pl.addEventListener('pointerdown', (e) => {
      if (!d.buffer || e.button !== 0) return;
      e.preventDefault();
      try { pl.setPointerCapture(e.pointerId); } catch { /* synthetic pointer */ }
      const r = pl.getBoundingClientRect();
      g = { id: e.pointerId, cx: r.left + r.width / 2, cy: r.top + r.height / 2, acc: 0, pos: d.position() };
      g.scratch = Math.hypot(e.clientX - g.cx, e.clientY - g.cy) <= 0.8 * (r.width / 2);
      g.last = angle(e);
      if (g.scratch) { d.scratchStart(); pl.classList.add('scratching'); }
    });
    pl.addEventListener('pointermove', (e) => {
      if (!g || g.id !== e.pointerId) return;
      const a = angle(e);
      let da = a - g.last;
      g.last = a;
      while (da > Math.PI) da -= 2 * Math.PI;
      while (da <= -Math.PI) da += 2 * Math.PI;
      if (g.scratch) { d.scratchMove(da / (2 * Math.PI) * 1.8); return; }
      g.acc += da;
      if (d.playing) d.setNudge(clamp(g.acc / Math.PI * 0.25, -0.5, 0.5));
      else d.seek(g.pos + g.acc / (2 * Math.PI) * 1.8);
    });
    const end = (e) => {
      if (!g || g.id !== e.pointerId) return;
      if (g.scratch) { d.scratchEnd(); pl.classList.remove('scratching'); }
      else if (d.nudge !== 0) d.setNudge(0);
      g = null;
    };
    pl.addEventListener('pointerup', end);
    pl.addEventListener('pointercancel', end);
  }

  // A deck claims what is dropped on it, so the page-wide drop leaves it alone.
  function bindDeckDrop(d, root) {
    root.addEventListener('dragover', (e) => {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
      root.classList.add('drop');
    });
    root.addEventListener('dragleave', (e) => {
      if (!e.relatedTarget || !root.contains(e.relatedTarget)) root.classList.remove('drop');
    });
    root.addEventListener('drop', async (e) => {
      e.preventDefault();
      root.classList.remove('drop');
      const dt = e.dataTransfer;
      const hasFiles = !!(dt && dt.files && dt.files.length);
      let id = dt ? dt.getData('text/x-track') : '';
      if (!id && !hasFiles && window.__dragTrack != null) id = String(window.__dragTrack);
      window.__dragTrack = null;
      if (id) {
        const t = (Library.tracks || []).find((r) => String(r.id) === id);
        if (t) loadOnDeck(t, d.idx);
      } else if (hasFiles) {
        const recs = await Library.fromDrop(e);
        if (recs && recs.length) loadOnDeck(recs[0], d.idx);
      }
    });
  }

  // Per-frame update of one deck panel (waveforms are drawn just before).
  function deckFrame(d) {
    const u = d.ui;
    if (!u || !u.root) return;
    const p = d.position();
    setText(u.elapsed, fmtTime(p));
    setText(u.remain, '-' + fmtTime(d.duration - p));
    setText(u.bpm, d.bpm ? d.effBpm.toFixed(1) : '---');
    const unsure = !!(d.bpm && d.tempoUnsure);
    if (u.bpm._unsure !== unsure) {
      u.bpm._unsure = unsure;
      u.bpm.classList.toggle('unsure', unsure);
      u.bpm.title = unsure ? Library.UNSURE_TITLE : '';
    }
    const pr = (d.rate - 1) * 100;
    setText(u.pitchR, (pr >= 0 ? '+' : '') + pr.toFixed(2) + '%');
    const key = d.camNow || '', keyTag = key + (d.keyLock ? '|kl' : '');
    if (u.keyR._k !== keyTag) {
      u.keyR._k = keyTag;
      u.keyR.textContent = key;
      if (key) u.keyR.title = 'Tonalité : ' + key + (d.keyLock ? ' (key lock)' : '');
      else u.keyR.removeAttribute('title');
    }
    u.vinyl.style.transform = `rotate(${((p * 200) % 360).toFixed(2)}deg)`;
    setArm(u.arm, armAngle(d));
    u.play.classList.toggle('on', d.playing && !d.cuePreview);
    u.cue.classList.toggle('on', !d.playing && !d.special && !!d.buffer && Math.abs(p - d.cue) <= 0.02);
    u.root.classList.toggle('playing', d.playing);
    for (let i = 0; i < 4; i++) u.hc[i].classList.toggle('set', d.hot[i] != null);
    const lb = d.loop ? d.loop.beats : 0;
    u.loops.forEach((b, i) => b.classList.toggle('on', lb === Deck.LOOP_BEATS[i]));
    if (u.vu && d.analyser) setVu(u.vu, Engine.peak(d.analyser), false);
  }

  const TITLE_MIN_PX = 12; // smallest type a deck title takes before its ellipsis
  return function bindDeck(d) {
    const root = $('#deck' + d.idx), q = (s) => root.querySelector(s);
    root.style.setProperty('--acc', ACCENT[d.idx]);
    root.innerHTML = deckMarkup(d.letter);
    const hots = q('.hots'), loopsRow = q('.loops');
    const hc = [1, 2, 3, 4].map((n, i) => {
      const b = h('button', 'btn hot', String(n));
      b.style.setProperty('--hc', HC_KEYS[i]);
      hots.appendChild(b);
      return b;
    });
    const loops = Deck.LOOP_BEATS.map((n) => loopsRow.appendChild(h('button', 'btn loop', String(n))));
    const off = loopsRow.appendChild(h('button', 'btn loop-off', 'OFF'));
    off.title = 'Sortir de la boucle';
    d.attachUi({
      root, title: q('.deck-title'), artist: q('.deck-artist'), elapsed: q('.t-elapsed'), remain: q('.t-remain'),
      bpm: q('.bpm-val'), pitchR: q('.pitch-r'), keyR: q('.key-r'), zoom: q('.zoom'), ov: q('.overview'),
      vinyl: q('.vinyl'), play: q('.play'), cue: q('.cue'), sync: q('.sync'), hc, loops, range: q('.range'),
      arm: q('.arm'), ovCache: null,
    });
    const u = d.ui;
    const other = () => decks[1 - d.idx];
    const on = (el, ev, fn, opt) => el.addEventListener(ev, fn, opt);

    // Transport and tempo buttons.
    on(q('.startstop'), 'click', () => d.togglePlay());
    on(u.play, 'click', () => d.togglePlay());
    holdButton(u.cue, () => d.cueDown(), () => d.cueUp());
    on(u.sync, 'click', () => { d.sync(other()); u.pitchSlider.set(d.pitch / d.range, true); });
    hc.forEach((b, i) => {
      on(b, 'click', (e) => (e.shiftKey ? d.clearHot(i) : d.hotCue(i)));
      on(b, 'contextmenu', (e) => { e.preventDefault(); d.clearHot(i); });
    });
    loops.forEach((b, i) => on(b, 'click', () => d.setLoop(Deck.LOOP_BEATS[i])));
    on(off, 'click', () => d.exitLoop());
    on(q('.rew'), 'click', () => d.rewind());
    on(q('.brake'), 'click', () => d.brake());
    const [slow, fast] = root.querySelectorAll('.nud');
    holdButton(slow, () => d.setNudge(-0.04), () => d.setNudge(0));
    holdButton(fast, () => d.setNudge(0.04), () => d.setNudge(0));
    on(q('.tap'), 'click', () => d.tap());
    on(q('.half'), 'click', () => d.scaleBpm(0.5));
    on(q('.dbl'), 'click', () => d.scaleBpm(2));
    on(u.range, 'click', () => d.setRange(Deck.RANGES[(Deck.RANGES.indexOf(d.range) + 1) % Deck.RANGES.length]));
    const fileIn = q('.file-in');
    on(q('.eject'), 'click', () => fileIn.click());
    on(fileIn, 'change', async () => {
      const files = [...fileIn.files];
      fileIn.value = '';
      if (!files.length) return;
      const recs = await Library.add(files);
      if (recs && recs.length) loadOnDeck(recs[0], d.idx);
    });

    // Pitch column: −1 at the top (slower) to 1 at the bottom (faster).
    d.attachUi({ pitchSlider: new Slider(q('.pitch-host'), {
      orient: 'v', invert: true, min: -1, max: 1, value: 0, cls: 'pitch',
      title: 'Pitch — haut = plus lent, bas = plus rapide · Maj = précis · double-clic = 0',
      onChange: (v) => d.setPitch(v * d.range),
    }) });
    on(q('.zero'), 'click', () => u.pitchSlider.set(0));
    const keyBtn = q('.key');
    on(keyBtn, 'click', () => {
      d.setKeyLock(!d.keyLock);
      keyBtn.classList.toggle('on', !!d.keyLock);
      toast('Key lock ' + d.letter + ' : ' + (d.keyLock ? 'activé' : 'coupé'));
    });

    d.on('pitch', () => {
      u.pitchSlider.set(d.pitch / d.range, true);
      u.range.textContent = '±' + Math.round(100 * d.range) + '%';
    });
    // a grid set by hand (TAP, BPM/2, BPMx2, the track view) shows in the library's tempo cell at once
    d.on('bpm', () => Library.render());
    // New accents: the panel's colour, and the overview drawn again in them.
    Main.events.on('accent', () => {
      root.style.setProperty('--acc', ACCENT[d.idx]);
      u.ovCache = null;
    });
    // A real-length title takes a smaller type, then a second line; the tooltip holds it whole in any case.
    const fitTitle = () => {
      u.title.classList.remove('two-lines');
      u.title.style.fontSize = '';
      if (!UI.fitText(u.title, TITLE_MIN_PX)) u.title.classList.add('two-lines');
    };
    d.on('load', () => {
      u.title.textContent = d.track ? (d.track.title || '') : 'Aucun morceau';
      u.artist.textContent = d.track ? (d.track.artist || '—') : '';
      u.title.title = d.track ? u.title.textContent + (d.track.artist ? ' — ' + d.track.artist : '') : '';
      fitTitle();
      u.ovCache = null;
      root.classList.toggle('loaded', !!d.buffer);
    });
    if (typeof ResizeObserver === 'function') new ResizeObserver(fitTitle).observe(u.title.parentElement);

    bindWaveGestures(d);
    bindPlatter(d, q('.platter'));
    bindDeckDrop(d, root);
    // The panel's per-frame update, called by the display loop once the waveforms are drawn.
    d.attachUi({ frame: () => deckFrame(d) });
  };
})();

// ---- mixer
let xfValue = 0;
let xfCurve = Persist.get('xfCurve', 'smooth') === 'cut' ? 'cut' : 'smooth';
let xfSlider = null;

function applyXf() {
  // Crossfader gains of deck A and deck B for a position x in [−1, 1].
  const gains = (x, curve) => {
    if (curve === 'cut') {
      return [x <= 0.85 ? 1 : Math.max(0, (1 - x) / 0.15), x >= -0.85 ? 1 : Math.max(0, (x + 1) / 0.15)];
    }
    const p = (x + 1) / 2;
    return [Math.cos(p * Math.PI / 2), Math.sin(p * Math.PI / 2)];
  };
  const [a, b] = gains(xfValue, xfCurve);
  if (decks[0]) decks[0].setXf(a);
  if (decks[1]) decks[1].setXf(b);
}

// The tempo the synced effects follow: the loudest deck that is heard, else the first with a tempo.
function masterBpm() {
  // A stored tempo that is not a positive number counts as none.
  const timed = (d) => Number.isFinite(d.effBpm) && d.effBpm > 0;
  let best = null;
  for (const d of decks) {
    if (!timed(d) || !(d.playing || d.special)) continue;
    if (!best || d.audible > best.audible) best = d;
  }
  if (!best) best = decks.find(timed) || null;
  return best ? best.effBpm : Deck.DEFAULT_BPM;
}

function buildChannel(d) {
  const L = d.letter, yellow = 'var(--yellow)';
  const ch = h('div', 'channel ch-' + L.toLowerCase());
  const accent = () => ch.style.setProperty('--acc', ACCENT[d.idx]);
  accent();
  Main.events.on('accent', accent);
  const head = h('div', 'ch-head'), letter = h('div', 'ch-letter', L);
  const pfl = h('button', 'btn pfl', 'CUE 🎧');
  pfl.title = 'Pré-écoute au casque de la platine ' + L;
  pfl.addEventListener('click', () => {
    if (HP.mode === 'off') toast('Choisis d\'abord ta sortie casque dans ⚙ Réglages');
    d.setPfl(!d.pflOn);
    pfl.classList.toggle('on', !!d.pflOn);
  });
  if (d.idx === 0) head.append(letter, pfl); else head.append(pfl, letter);

  const body = h('div', 'ch-body'), c1 = h('div', 'ch-col ch-eq'), c2 = h('div', 'ch-col ch-fx'), cf = h('div', 'ch-fader');
  if (d.idx === 0) body.append(c1, c2, cf); else body.append(cf, c2, c1);

  new Knob(c1, { min: -12, max: 12, value: 0, label: 'GAIN', format: fmtDb, bipolar: true, color: 'var(--text)', onChange: (v) => d.setTrim(v) });
  for (const [label, band] of [['HI', 'high'], ['MID', 'mid'], ['LOW', 'low']]) {
    const k = new Knob(c1, { min: -26, max: 8, value: 0, label, format: fmtDb, bipolar: true, color: 'var(--acc)', onChange: (v) => d.setEq(band, v) });
    const kill = h('button', 'kill', 'K');
    kill.title = 'Kill ' + label + ' (coupe la bande)';
    kill.addEventListener('click', () => kill.classList.toggle('on', !!d.toggleKill(band)));
    k.root.appendChild(kill);
  }
  new Knob(c2, {
    min: -1, max: 1, value: 0, label: 'FILTER', tip: 'Filtre : gauche = passe-bas, droite = passe-haut', bipolar: true, color: yellow,
    format: (v) => (Math.abs(v) < 0.02 ? 'OFF' : (v < 0 ? 'LP ' : 'HP ') + Math.round(Math.abs(v) * 100)),
    onChange: (v) => d.setFilter(v),
  });
  new Knob(c2, { label: 'ECHO', tip: 'Envoi vers le dub echo', format: fmtPct, color: yellow, onChange: (v) => d.setEchoSend(v) });
  const thr = c2.appendChild(h('button', 'btn throw', 'THROW'));
  thr.title = 'Maintenir : envoie la platine à fond dans l\'écho';
  holdButton(thr, () => d.throw(true), () => d.throw(false));
  new Knob(c2, { label: 'REVERB', format: fmtPct, color: yellow, onChange: (v) => d.setRevSend(v) });

  const vu = h('div', 'vu v', '<div class="vu-mask"></div>');
  const fh = h('div', 'fader-host');
  if (d.idx === 0) cf.append(vu, fh); else cf.append(fh, vu);
  new Slider(fh, { orient: 'v', min: 0, max: 1, value: 1, cls: 'fader', title: 'Volume ' + L, onChange: (v) => d.setFader(v) });
  d.attachUi({ vu, throwBtn: thr });
  ch.append(head, body);
  return ch;
}

function buildMixer() {
  const mx = $('#mixer');
  mx.appendChild(h('div', 'ptitle', 'MIXER'));
  const strips = mx.appendChild(h('div', 'strips'));
  for (const d of decks) strips.appendChild(buildChannel(d));

  const xr = mx.appendChild(h('div', 'xf-row'));
  xr.appendChild(h('span', 'xf-tag', 'A'));
  const xh = xr.appendChild(h('div', 'xf-host'));
  xr.appendChild(h('span', 'xf-tag', 'B'));
  xfSlider = new Slider(xh, {
    orient: 'h', min: -1, max: 1, value: 0, cls: 'xfader', title: 'Crossfader · double-clic = centre',
    onChange: (v) => { xfValue = v; applyXf(); },
  });

  const bot = mx.appendChild(h('div', 'mix-bottom'));
  const left = bot.appendChild(h('div', 'mb-left'));
  new Knob(left, {
    label: 'CUE/MIX', tip: 'Casque : pré-écoute (gauche) ↔ master (droite)', color: 'var(--blue)',
    format: (v) => (v < 0.03 ? 'CUE' : v > 0.97 ? 'MASTER' : Math.round(v * 100) + '%'),
    onChange: (v) => Engine.setCueMix(v),
  });
  const midCol = bot.appendChild(h('div', 'mb-mid'));
  const curveLabel = () => 'COURBE : ' + (xfCurve === 'cut' ? 'CUT' : 'DOUCE');
  const curve = midCol.appendChild(h('button', 'btn curve', curveLabel()));
  curve.title = 'Courbe du crossfader';
  curve.addEventListener('click', () => {
    xfCurve = xfCurve === 'cut' ? 'smooth' : 'cut';
    Persist.set('xfCurve', xfCurve);
    curve.textContent = curveLabel();
    applyXf();
  });
  const line = midCol.appendChild(h('div', 'auto-line'));
  const lens = AutoMix.LENGTHS.map((n) => {
    const b = line.appendChild(h('button', 'btn len', String(n)));
    b.title = 'Durée de la transition : ' + n + ' temps';
    return b;
  });
  const lightLens = () => lens.forEach((b, i) => b.classList.toggle('on', AutoMix.LENGTHS[i] === AutoMix.beats));
  lens.forEach((b, i) => b.addEventListener('click', () => AutoMix.setBeats(AutoMix.LENGTHS[i])));
  lightLens();
  AutoMix.events.on('change', lightLens);
  const auto = line.appendChild(h('button', 'btn auto', 'AUTO ⇄'));
  auto.dataset.name = 'automix';
  auto.title = 'AUTO-MIX (touche X) : lance l\'autre platine, la cale sur le tempo et fait glisser le crossfader. Touche le crossfader pour reprendre la main.';
  auto.addEventListener('click', () => AutoMix.toggle());
  AutoMix.attach(auto);
  const right = bot.appendChild(h('div', 'mb-right'));
  new Knob(right, {
    max: 1.5, value: 1, label: 'CASQUE', tip: 'Volume du casque', format: fmtPct, color: 'var(--blue)',
    onChange: (v) => Main.glide(Engine.hpVol.gain, v),
  });
}

// ---- dub echo and reverb panels
const ECHO_DIVS = [['1/16', 0.25], ['1/8', 0.5], ['1/8•', 0.75], ['1/4', 1], ['1/4•', 1.5], ['1/2', 2]];
// A stored division that is not one of the table's falls back to the dotted eighth.
let echoDiv = (() => {
  const DOTTED_EIGHTH = 0.75, v = Persist.get('echoDiv', DOTTED_EIGHTH);
  return ECHO_DIVS.some(([, b]) => b === v) ? v : DOTTED_EIGHTH;
})();
let echoSpin = false;
let lastDelay = 0;
let spinBtn = null;

// The delay glides to the tempo's division; rescheduled only on a change above half a millisecond.
function updateEchoTime() {
  let bpm = masterBpm();
  if (!(Number.isFinite(bpm) && bpm > 0)) bpm = Deck.DEFAULT_BPM;
  const t = clamp((60 / bpm) * echoDiv, 0.02, 5.5);
  if (Math.abs(t - lastDelay) <= 0.0005) return;
  Engine.echo.setTime(t);
  lastDelay = t;
  const info = $('#echoInfo');
  if (info) info.textContent = Math.round(t * 1000) + ' ms · ' + bpm.toFixed(1) + ' BPM';
}

function setSpin(on) {
  echoSpin = !!on;
  Engine.echo.spin(echoSpin);
  if (spinBtn) spinBtn.classList.toggle('held', echoSpin);
}

function buildEcho() {
  const p = $('#echoPanel'), E = Engine.echo, yellow = 'var(--yellow)';
  p.style.setProperty('--acc', yellow);
  const head = p.appendChild(h('div', 'ptitle fx-head'));
  head.append(document.createTextNode('DUB ECHO'));
  const info = head.appendChild(h('span', 'fx-info'));
  info.id = 'echoInfo';
  const divs = p.appendChild(h('div', 'echo-divs'));
  const divBtns = ECHO_DIVS.map(([label, beats]) => {
    const b = divs.appendChild(h('button', 'btn echo-div'));
    b.textContent = label;
    b.title = 'Temps de l\'écho calé sur le BPM';
    b.addEventListener('click', () => {
      echoDiv = beats;
      Persist.set('echoDiv', beats);
      lightDiv();
      lastDelay = 0;
      updateEchoTime();
    });
    return b;
  });
  const lightDiv = () => divBtns.forEach((b, i) => b.classList.toggle('on', ECHO_DIVS[i][1] === echoDiv));
  lightDiv();
  const body = p.appendChild(h('div', 'fx-body'));
  const knobs = body.appendChild(h('div', 'fx-knobs'));
  const hz = (v) => Math.round(v) + ' Hz';
  new Knob(knobs, { max: 0.95, value: 0.55, label: 'FEEDBACK', format: fmtPct, color: yellow, onChange: (v) => E.setFeedback(v) });
  new Knob(knobs, { value: 0.55, label: 'TONE', format: (v) => hz(600 * 20 ** v), color: yellow, onChange: (v) => Main.glide(E.lp.frequency, 600 * 20 ** v, Main.FILTER_TC) });
  new Knob(knobs, { value: 0.45, label: 'BASS CUT', format: (v) => hz(30 * 50 ** v), color: yellow, onChange: (v) => Main.glide(E.hp.frequency, 30 * 50 ** v, Main.FILTER_TC) });
  new Knob(knobs, { max: 1.5, value: 1, label: 'VOLUME', format: fmtPct, color: yellow, onChange: (v) => E.setVolume(v) });
  const col = body.appendChild(h('div', 'fx-btns'));
  spinBtn = col.appendChild(h('button', 'btn spin', 'SPIN'));
  spinBtn.title = 'Maintenir : l\'écho tourne à l\'infini (touche S)';
  holdButton(spinBtn, () => setSpin(true), () => setSpin(false));
  const stop = col.appendChild(h('button', 'btn stop', 'STOP'));
  stop.title = 'Coupe net les répétitions';
  stop.addEventListener('click', () => E.stop()); // reopens at the VOLUME level the unit holds
}

function buildReverb() {
  const p = $('#reverbPanel'), R = Engine.rev, green = 'var(--green)';
  p.style.setProperty('--acc', green);
  p.appendChild(h('div', 'ptitle', 'REVERB'));
  const knobs = p.appendChild(h('div', 'fx-knobs'));
  new Knob(knobs, { min: 0.4, max: 6, value: 2.5, label: 'TAILLE', format: (v) => v.toFixed(1) + ' s', color: green, onChange: (v) => Engine.setReverbSize(v) });
  new Knob(knobs, { max: 0.2, value: 0.02, label: 'PRÉ-DÉLAI', format: (v) => Math.round(v * 1000) + ' ms', color: green, onChange: (v) => Main.glide(R.pre.delayTime, v) });
  new Knob(knobs, { value: 0.6, label: 'TONE', format: (v) => Math.round(800 * 20 ** v) + ' Hz', color: green, onChange: (v) => Main.glide(R.lp.frequency, 800 * 20 ** v, Main.FILTER_TC) });
  new Knob(knobs, { max: 1.5, value: 0.8, label: 'VOLUME', format: fmtPct, color: green, onChange: (v) => Main.glide(R.out.gain, v) });
}

// Insert effects of both decks: effect buttons, held beat rolls and the DOSAGE knob per deck.
function buildFx() {
  const p = $('#fxPanel');
  const head = p.appendChild(h('div', 'ptitle fx-head'));
  head.append(document.createTextNode('EFFETS'));
  head.appendChild(h('span', 'fx-info', 'ROLL = maintenir'));
  const ROLLS = [['1/2', 0.5], ['1/4', 0.25], ['1/8', 0.125]];
  for (const d of decks) {
    const row = p.appendChild(h('div', 'fx-deck'));
    const accent = () => row.style.setProperty('--acc', ACCENT[d.idx]);
    accent();
    Main.events.on('accent', accent);
    row.appendChild(h('div', 'fx-letter', d.letter));
    const col = row.appendChild(h('div', 'fx-col'));
    const types = col.appendChild(h('div', 'fx-types'));
    const btns = Object.keys(FX_TYPES).map((type) => {
      const b = types.appendChild(h('button', 'btn fx-type'));
      b.textContent = FX_TYPES[type].label;
      b.addEventListener('click', () => {
        const now = d.fx.set(type);
        btns.forEach((o) => o.classList.toggle('on', o === b && now === type));
        dosage.render();
        dosage.showValue();
        dosage.hideSoon();
      });
      return b;
    });
    const rolls = col.appendChild(h('div', 'fx-rolls'));
    for (const [label, frac] of ROLLS) {
      const b = rolls.appendChild(h('button', 'btn fx-roll'));
      b.textContent = label;
      b.title = 'Beat roll ' + label + ' de temps (maintenir) — reprend en place au relâchement';
      holdButton(b, () => d.rollStart(frac), () => d.rollEnd());
    }
    const dosage = new Knob(row, {
      value: 0.5, label: 'DOSAGE', color: 'var(--acc)',
      format: (v) => (d.fx.unit && d.fx.unit.label ? d.fx.unit.label() : Math.round(100 * v) + '%'),
      onChange: (v) => d.fx.setAmount(v),
    });
  }
}

// ---- display loop
let vuMic = null;
const vuML = document.getElementById('vuML'), vuMR = document.getElementById('vuMR');

function frame() {
  try {
    const now = performance.now();
    const dt = Math.min(0.1, (now - Main.lastFrame) / 1000);
    Main.lastFrame = now;
    Lights.frame(dt);
    for (const d of decks) {
      if (d.ui && d.ui.frame) {
        drawZoom(d);
        drawOverview(d);
        d.ui.frame();
      }
      if (d.fx) d.fx.tick(d.effBpm || masterBpm());
    }
    const peak = Mic.tick();
    if (vuMic) setVu(vuMic, Mic.on ? peak : 0, true);
    setVu(vuML, Engine.peak(Engine.anL), true);
    setVu(vuMR, Engine.peak(Engine.anR), true);
    updateEchoTime();
    recTick();
  } finally {
    // An error in one display step must not freeze every display.
    requestAnimationFrame(frame);
  }
}

// ---- siren and pads panels
let sirenBtn = null;
let padEls = [];

// "SIRÈNE DUB": the big hold button, LATCH and DROP, five knobs, the two wave rows and the presets.
// Each part sends its changes to the siren (`set`) and shows what the siren holds; every change,
// whoever made it (a party preset too), redraws them all from the siren's 'change' event.
const buildSiren = (() => {
  const WAVE_TEXT = [['sine', 'SIN', 'SIN'], ['triangle', 'TRI', 'TRI'], ['square', 'CARRÉ', 'CAR'], ['sawtooth', 'SCIE', 'SCI']];
  const TECHNO_TIP = 'Le bouton SIREN joue « Techno de nuit » : maintenir = joue, relâcher = arrête (reprend où il s\'était arrêté). PITCH = vitesse, PROFOND. = coupures, DROP = arrêt façon platine.';
  const SHAPE = ['wave', 'lfo', 'drop', 'sample']; // what the settings remember besides the knobs
  const PRESET_FIELDS = ['pitch', 'rate', 'depth', 'wave', 'lfo', 'sample'];
  const pick = (o, keys) => Object.fromEntries(keys.filter((k) => Object.prototype.hasOwnProperty.call(o, k)).map((k) => [k, o[k]]));
  // Knob travel 0…1 ↔ frequency, logarithmic between the range's ends.
  const logKnob = ([lo, hi]) => ({ pos: (hz) => Math.log(hz / lo) / Math.log(hi / lo), hz: (v) => clamp(lo * (hi / lo) ** v, lo, hi) });
  const red = 'var(--red)', yellow = 'var(--yellow)';

  // The big button (SIREN, or TECHNO in sample mode) with LATCH and DROP under it.
  function buttons(main) {
    const p = siren.p;
    let latched = false;
    const left = main.appendChild(h('div', 'sir-left'));
    const big = sirenBtn = left.appendChild(h('button', 'siren-big'));
    // One control name in both modes, so a knob or MIDI assignment stays on this button.
    big.dataset.name = 'SIREN';
    big.title = 'Maintenir pour la sirène (ou barre Espace)';
    holdButton(big, () => { if (!latched) siren.start(); }, () => { if (!latched) siren.stop(); });
    const small = left.appendChild(h('div', 'sir-small'));
    const latch = small.appendChild(h('button', 'btn sir-latch', 'LATCH'));
    latch.title = 'Sirène en continu';
    latch.addEventListener('click', () => {
      latched = !latched;
      latch.classList.toggle('on', latched);
      big.classList.toggle('latched', latched);
      if (latched) siren.start(); else siren.stop();
    });
    const drop = small.appendChild(h('button', 'btn sir-drop', 'DROP'));
    drop.title = 'Chute de la note au relâchement';
    drop.addEventListener('click', () => siren.set({ drop: !p.drop }));
    return () => {
      big.textContent = p.sample ? 'TECHNO' : 'SIREN';
      big.classList.toggle('techno', !!p.sample);
      drop.classList.toggle('on', p.drop);
    };
  }

  // PITCH, VITESSE and PROFOND. act on the siren's parameters; VOLUME and ECHO on its two gains.
  function knobs(main) {
    const p = siren.p, row = main.appendChild(h('div', 'sir-knobs'));
    const pitchK = logKnob(Siren.PITCH_RANGE), rateK = logKnob(Siren.RATE_RANGE), depthK = { pos: (v) => v, hz: (v) => v };
    const made = [['pitch', 'PITCH', pitchK, (v) => Math.round(pitchK.hz(v)) + ' Hz'], ['rate', 'VITESSE', rateK, (v) => rateK.hz(v).toFixed(1) + ' Hz'],
      ['depth', 'PROFOND.', depthK, fmtPct]].map(([field, label, map, format]) => [field, map, new Knob(row, {
      value: map.pos(p[field]), label, color: red, format, onChange: (v) => siren.set({ [field]: map.hz(v) }),
    })]);
    new Knob(row, { value: 0.5, label: 'VOLUME', color: red, format: fmtPct, onChange: (v) => Main.glide(siren.out.gain, v) });
    new Knob(row, {
      value: 0.5, label: 'ECHO', tip: 'Envoi de la sirène vers le dub echo', color: yellow, format: fmtPct,
      onChange: (v) => Main.glide(siren.echoSend.gain, v),
    });
    // Moved without their handlers: a knob's own turn is already where the siren is.
    return () => {
      for (const [field, map, k] of made) if (Math.abs(k.v - map.pos(p[field])) > 1e-9) k.set(map.pos(p[field]), true);
    };
  }

  // ONDE or LFO: four buttons setting `field`, the current wave lit.
  function waveRow(main, label, field, col) {
    const waves = main.appendChild(h('div', 'sir-waves'));
    waves.appendChild(h('span', 'sir-label', label));
    const btns = WAVE_TEXT.map(([w, ...texts]) => {
      const b = waves.appendChild(h('button', 'btn sir-wave', texts[col]));
      b.addEventListener('click', () => siren.set({ [field]: w }));
      return b;
    });
    return () => btns.forEach((b, i) => b.classList.toggle('on', WAVE_TEXT[i][0] === siren.p[field]));
  }

  // One button per preset; a change of mode while the siren sounds silences it first.
  function presetRow(root) {
    const p = siren.p, row = root.appendChild(h('div', 'sir-presets'));
    row.appendChild(h('span', 'sir-label', 'PRESET'));
    const btns = SIREN_PRESETS.map((pr) => {
      const b = row.appendChild(h('button', 'btn sir-preset' + (pr.sample ? ' techno' : ''), pr.name));
      if (pr.sample) b.title = TECHNO_TIP;
      b.addEventListener('click', () => {
        if (siren.sounding && !!pr.sample !== !!p.sample) siren.stop();
        siren.set(pick(pr, PRESET_FIELDS));
      });
      return b;
    });
    return () => btns.forEach((b, i) => b.classList.toggle('on', !!SIREN_PRESETS[i].sample && !!p.sample));
  }

  return function buildSiren() {
    const root = $('#sirenPanel');
    if (!root) return;
    const p = siren.p;
    // The remembered shape is outside input: the siren takes only the four waves and real booleans.
    const shape = Persist.get('sirenShape', {});
    if (shape && typeof shape === 'object') siren.set(pick(shape, SHAPE));
    const saveShape = () => Persist.set('sirenShape', { wave: p.wave, lfo: p.lfo, drop: p.drop, sample: !!p.sample });

    const head = root.appendChild(h('div', 'ptitle', 'SIRÈNE DUB'));
    head.appendChild(h('span', 'muted', 'Espace = maintenir'));
    const main = root.appendChild(h('div', 'sir-main'));
    const views = [buttons(main), knobs(main), waveRow(main, 'ONDE', 'wave', 0), waveRow(main, 'LFO', 'lfo', 1), presetRow(root)];
    const show = () => { for (const v of views) v(); };
    show();
    siren.events.on('change', (changed) => {
      show();
      if (changed.some((k) => SHAPE.includes(k))) saveShape();
    });
  };
})();

// Pads 1-4 from the bank, 5-8 the user's own sounds (file chooser, right click, drop), in a 4 × 2 grid.
const DEFAULT_USER_PADS = [
  ['sounds/kelmaro-sound-2.mp3', 'Kelmaro Sound 2.mp3', 'defPad5v1'],
  ['sounds/scratch.mp3', 'Scratch.mp3', 'defPad6v1'],
  ['sounds/scratch-2.mp3', 'Scratch 2.mp3', 'defPad7v1'],
  ['sounds/coeur.mp3', 'Battement de coeur.mp3', 'defPad8v1'],
];

function buildPads() {
  const root = $('#padsPanel');
  if (!root) return;
  const EMPTY_TIP = 'Clic = charger ton son (jingle, dubplate, voix…) · clic droit = changer';
  // A file the user chose or dropped: loaded, remembered under "pad<slot>", confirmed.
  async function padFile(slot, file) {
    let ok;
    try { ok = await setUserPad(slot, file); } catch { toast('Impossible de lire ce son'); return; }
    if (!ok) return; // a later choice for this pad took its place
    await Persist.idbSet('pad' + slot, { name: file.name, blob: file });
    toast('Pad ' + (slot + 5) + ' : ' + Pads.user[slot].name + ' (mémorisé)');
  }
  const head = root.appendChild(h('div', 'ptitle', 'PADS'));
  head.appendChild(h('span', 'muted', 'touches 1 – 8'));
  const body = root.appendChild(h('div', 'pads-body'));
  const grid = body.appendChild(h('div', 'pad-grid'));
  const chooser = root.appendChild(h('input'));
  chooser.type = 'file';
  chooser.accept = Library.accept;
  chooser.hidden = true;
  let pending = null;
  const choose = (slot) => { pending = slot; chooser.click(); };

  padEls = [];
  for (let i = 0; i < 8; i++) {
    const el = grid.appendChild(h('button', 'pad'));
    el.dataset.name = 'pad' + (i + 1);
    el.append(h('span', 'pad-num'), h('span', 'pad-name'));
    el.firstChild.textContent = String(i + 1);
    if (i >= 4) {
      el.classList.add('user', 'empty', 'pad-u' + (i + 1));
      el.lastChild.textContent = '+ ton son';
      el.title = EMPTY_TIP;
    }
    el.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      if (!triggerPad(i) && i >= 4) choose(i - 4);
    });
    el.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      if (i >= 4) choose(i - 4);
    });
    if (i >= 4) {
      // A sound file dropped on a user pad goes into that pad, not into the library.
      el.addEventListener('dragover', (e) => { e.preventDefault(); el.classList.add('drop'); });
      el.addEventListener('dragleave', () => el.classList.remove('drop'));
      el.addEventListener('drop', (e) => {
        e.preventDefault();
        el.classList.remove('drop');
        const f = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
        if (f) padFile(i - 4, f);
      });
    }
    padEls.push(el);
  }
  setPadBank();
  chooser.addEventListener('change', () => {
    const f = chooser.files && chooser.files[0];
    chooser.value = '';
    const slot = pending;
    pending = null;
    if (f && slot !== null) padFile(slot, f);
  });

  const knobs = body.appendChild(h('div', 'pad-knobs'));
  new Knob(knobs, {
    max: 1.2, value: 0.7, label: 'VOLUME', color: 'var(--green)', format: fmtPct,
    onChange: (v) => Main.glide(Pads.out.gain, v),
  });
  new Knob(knobs, {
    value: 0.35, label: 'ECHO', tip: 'Envoi des pads vers le dub echo', color: 'var(--yellow)', format: fmtPct,
    onChange: (v) => Main.glide(Pads.echoSend.gain, v),
  });
}

function triggerPad(i) {
  const ok = Pads.trigger(i);
  const el = padEls[i];
  if (ok && el) {
    el.classList.remove('hit');
    void el.offsetWidth; // restart the animation even on quick repeats
    el.classList.add('hit');
  }
  return ok;
}

// Loads a file into a user slot and relabels its pad; false when a later load took the slot.
async function setUserPad(slot, file) {
  const ok = await Pads.loadUser(slot, file);
  const el = padEls[slot + 4];
  if (ok && el) {
    el.classList.remove('empty');
    el.lastChild.textContent = Pads.user[slot].name;
    el.title = Pads.user[slot].name + ' · clic droit = changer';
  }
  return ok;
}

// Pads 1-4 from the one bank (an old `padBank` value is ignored).
function setPadBank() {
  Pads.synthBank().forEach((b, i) => {
    const el = padEls[i];
    if (!el) return;
    el.classList.remove('c-red', 'c-yellow', 'c-green');
    el.classList.add('c-' + b.color);
    el.lastChild.textContent = b.name;
    el.title = b.name;
  });
}

// User sounds from the key-value store first; then the default sounds, each once and only into a
// slot that holds nothing: a sound of the user's is never replaced by a default (the flags are
// settings and go with a settings reset; the sounds stay). The stored records are read here; their
// decoding and the defaults go on in the background, so the library and the decks do not wait for them.
async function restorePads() {
  // A slot whose record cannot be read may hold the user's sound: it gets no default this time.
  const UNREAD = {};
  const recs = await Promise.all([0, 1, 2, 3].map((slot) => Persist.idbGet('pad' + slot).catch((e) => {
    console.warn('pad mémorisé illisible', slot + 5, e);
    return UNREAD;
  })));
  const stored = recs.map((rec) => !!rec && rec.blob instanceof Blob);
  (async () => {
    // Decoding four stored sounds took half a second at every start: it goes on here, slot after
    // slot, while the outputs, MIDI and the library come back.
    for (let slot = 0; slot < 4; slot++) {
      if (!stored[slot]) continue;
      const rec = recs[slot];
      const name = typeof rec.name === 'string' && rec.name ? rec.name : 'son';
      try {
        await setUserPad(slot, new File([rec.blob], name, { type: rec.blob.type }));
      } catch (e) {
        console.warn('pad mémorisé illisible', slot + 5, e); // the pad stays empty
      }
    }
    for (const [slot, [url, name, flag]] of DEFAULT_USER_PADS.entries()) {
      if (Persist.get(flag) === true || recs[slot] === UNREAD) continue;
      if (stored[slot] || Pads.user[slot]) { Persist.set(flag, true); continue; }
      try {
        const r = await fetch(url);
        if (!r.ok) throw new Error('HTTP ' + r.status);
        const file = new File([await r.blob()], name, { type: 'audio/mpeg' });
        if (Pads.user[slot]) { Persist.set(flag, true); continue; } // filled meanwhile (a dubplate, a choice)
        if (Pads.busy(slot)) continue; // the user's own sound is on its way: never race it (tried again next start)
        if (!(await setUserPad(slot, file))) continue;
        await Persist.idbSet('pad' + slot, { name, blob: file });
        Persist.set(flag, true);
      } catch (e) {
        console.warn('pad par défaut', e);
      }
    }
  })();
}

// ---- clock
setInterval(() => { $('#clock').textContent = UI.clock(new Date()); }, 1000);

// ---- microphone panel and recorder
let micBtn = null;

// "MICRO MC": the head with RETOUR and the meter, the button row (MIC, TALK, ÉCHO, DUB) and the knobs.
// The buttons send commands to `Mic` and are lit from its 'change' event.
const buildMic = (() => {
  const button = (parent, cls, text, name, title) => {
    const b = parent.appendChild(h('button', 'btn ' + cls));
    b.textContent = text;
    b.dataset.name = name;
    b.title = title;
    return b;
  };

  function head(root) {
    const el = root.appendChild(h('div', 'mic-head'));
    el.appendChild(h('div', 'ptitle', 'MICRO MC'));
    const ret = button(el, 'mic-ret', '', 'micmonitor', 'RETOUR : ta voix dans les enceintes / le son du PC.\n' +
      'Coupé = pas d\'écho quand tu parles (tu t\'entends par ta carte son), la voix reste dans le REC.\n' +
      'Pour TikTok sans retour : ajoute ton micro comme source dans TikTok LIVE Studio.');
    const vu = el.appendChild(h('div', 'vu h mic-vu', '<div class="vu-mask"></div>'));
    vu.id = 'vuMic';
    ret.addEventListener('click', () => {
      Mic.setMonitor(!Mic.monitor);
      toast(Mic.monitor ? 'Retour micro allumé : ta voix sort par le PC' : 'Retour micro coupé : plus d\'écho, ta voix reste dans le REC');
    });
    return () => {
      ret.textContent = Mic.monitor ? '🎧 RETOUR' : '🎧 OFF';
      ret.classList.toggle('on', Mic.monitor);
      ret.classList.toggle('off', !Mic.monitor);
    };
  }

  // MIC opens or closes the input; a device that goes away (unplugged) closes it as MIC would.
  function micButton(row) {
    micBtn = button(row, 'mic-on', '🎤 MIC', 'mic', 'Allumer / couper le micro (touche M). Éloigne le micro des enceintes pour éviter le larsen.');
    let opening = false;
    const close = () => { Mic.stop(); toast('Micro coupé'); };
    micBtn.addEventListener('click', async () => {
      if (opening) return; // the input is still opening: this click changes nothing
      if (Mic.on) { close(); return; }
      opening = true;
      micBtn.textContent = '…';
      const ok = await Mic.start();
      opening = false;
      micBtn.textContent = '🎤 MIC';
      micBtn.classList.toggle('on', ok && Mic.on);
      if (!ok) return;
      toast('Micro allumé' + (Mic.name ? ' : ' + Mic.name : ''));
      const stream = Mic.stream;
      for (const tr of stream.getAudioTracks()) tr.addEventListener('ended', () => { if (Mic.stream === stream) close(); });
    });
    // Lit only once the opening has ended (it shows "…" meanwhile).
    return () => { if (!opening) micBtn.classList.toggle('on', Mic.on); };
  }

  // DUB held: the voice is recorded, then put into the first free user pad (the last one when none is).
  function dubButton(row) {
    const dub = button(row, 'mic-dub', '● DUB', 'dubplate', 'DUBPLATE : maintiens pour enregistrer ta voix (jingle, special), elle va dans un pad libre (5 à 8)');
    let dubTimer = 0;
    const dubEnd = async () => {
      clearTimeout(dubTimer);
      if (!Mic.rec) return; // a press with the mic off, or a take already ended by its length bound
      dub.classList.remove('rec');
      const data = await Mic.recStop();
      if (!data || data.size < 2000) { toast('Dubplate trop court — maintiens le bouton pendant que tu parles'); return; }
      // A slot whose stored sound is still being restored is not free.
      let slot = [0, 1, 2, 3].find((i) => !Pads.user[i] && !Pads.busy(i));
      if (slot === undefined) slot = 3;
      const name = 'Dubplate ' + UI.clock(new Date()) + '.webm';
      const file = new File([data], name, { type: data.type || 'audio/webm' });
      let ok;
      try {
        ok = await setUserPad(slot, file);
      } catch {
        toast('Impossible de lire l\'enregistrement');
        return;
      }
      if (!ok) return; // a later sound for this pad took its place
      await Persist.idbSet('pad' + slot, { name, blob: file });
      toast('Dubplate enregistré dans le pad ' + (slot + 5));
    };
    holdButton(dub, () => {
      if (!Mic.on) { toast('Allume le micro d\'abord (🎤 MIC)'); return; }
      if (!Mic.recStart()) return;
      dub.classList.add('rec');
      // A take has a length bound: what was recorded up to it is kept, the later release does nothing.
      dubTimer = setTimeout(dubEnd, Mic.dubMaxMs);
    }, dubEnd);
  }

  function buttons(root) {
    const row = root.appendChild(h('div', 'mic-btns'));
    const showMic = micButton(row);
    const talk = button(row, 'mic-talk', 'TALK', 'talkover', 'TALKOVER : la musique baisse toute seule quand tu parles');
    talk.addEventListener('click', () => Mic.setTalkover(!Mic.talkover));
    const echo = button(row, 'mic-echo', 'ÉCHO', 'autoecho', 'ÉCHO AUTO : à la fin de chaque phrase, ta voix part dans le dub echo');
    echo.addEventListener('click', () => Mic.setAutoEcho(!Mic.autoEcho));
    dubButton(row);
    return () => {
      showMic();
      talk.classList.toggle('on', Mic.talkover);
      talk.classList.toggle('ducked', Mic.ducked);
      echo.classList.toggle('on', Mic.autoEcho);
    };
  }

  // Knob ranges and the double-click values come from the channel's own table.
  function knobs(root) {
    const row = root.appendChild(h('div', 'mic-knobs'));
    const dB = (sign) => (v) => sign + Math.round(v) + ' dB';
    const knob = (field, o) => {
      const [, def, min, max] = Mic.LIMITS[field];
      new Knob(row, { min, max, value: Mic[field], def, ...o });
    };
    knob('gainDb', { label: 'GAIN', color: 'var(--red)', format: dB('+'),
      tip: 'GAIN MICRO : monte si ta voix est trop faible (sur TikTok ou dans la salle)', onChange: (v) => Mic.setGainDb(v) });
    knob('level', { label: 'VOLUME', color: 'var(--blue)', format: fmtPct, onChange: (v) => Mic.setLevel(v) });
    knob('echoLevel', { label: 'ECHO', color: 'var(--yellow)', format: fmtPct,
      tip: 'Envoi du micro vers le dub echo (0 = voix sans écho)', onChange: (v) => Mic.setEcho(v) });
    knob('rev', { label: 'REVERB', color: 'var(--green)', format: fmtPct,
      tip: 'Reverb sur la voix (0 = voix sèche)', onChange: (v) => Mic.setRev(v) });
    knob('duckDb', { label: 'BAISSE', color: 'var(--blue)', format: dB('-'),
      tip: 'De combien la musique baisse en TALKOVER', onChange: (v) => Mic.setDuckDb(v) });
  }

  return function buildMic() {
    const root = $('#micPanel');
    if (!root) return;
    const views = [head(root), buttons(root)];
    knobs(root);
    const show = () => { for (const v of views) v(); };
    show();
    Mic.events.on('change', show);
  };
})();

// Mix recorder of the header's REC button: records the recording tap into a file written to the
// origin's private storage as it comes (WebM from the media recorder, or WAV from a tap on the audio
// thread), hands it over as a download once stopped, with its tracklist, and hands over at the next
// start what a crash or a closed window left behind.
Main.recorder = (() => {
  const TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg'];
  const FORMATS = [
    { id: 'webm', name: 'WebM/Opus', ext: '.webm' },
    { id: 'wav16', name: 'WAV 16 bits', ext: '.wav', bits: 16 },
    { id: 'wav24', name: 'WAV 24 bits', ext: '.wav', bits: 24 },
  ];
  const FORMAT_KEY = 'recFormat';
  const DIR = 'mixes';                   // folder of the recordings in the origin's private storage
  const FREE_AFTER_MS = 10 * 60 * 1000;  // a handed-over file stays this long, for its download to read it
  const TRACK_POLL_MS = 500;             // the tracklist follows the history's half-second count
  const TAP_FRAMES = 4096;               // frames per piece from the audio thread (about 85 ms)
  const TAP_NAME = 'kelmaro-mix-tap';
  const btn = $('#recBtn'), label = $('#recLabel');
  const { pad2 } = UI;
  const formatOf = (id) => FORMATS.find((f) => f.id === id) || FORMATS[0];
  // A stored value is outside input: anything but a known format id gives the default.
  let format = formatOf(Persist.get(FORMAT_KEY, FORMATS[0].id));
  let rec = null, recStart = 0;

  const fileName = (d, ext) => 'mix-' + d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) +
    '-' + pad2(d.getHours()) + 'h' + pad2(d.getMinutes()) + ext;
  const idle = () => {
    if (btn) btn.classList.remove('on');
    if (label) UI.setText(label, 'REC');
  };
  const showFormat = () => { if (btn) btn.title = 'Enregistrer le mix (fichier ' + format.ext + ' dans Téléchargements)'; };
  showFormat();

  // The recording's file formats, pure and self-contained: this body also becomes the writer
  // worker's source. WebM: the header the media recorder writes has no duration, no seeking index
  // and sizes left open; `WebmHead` makes room for both as the header goes by, and `repairWebm`
  // fills them in from what the file holds (after a normal stop and after a crash alike).
  function recFormats() {
    const ID = {
      EBML: 0x1A45DFA3, SEGMENT: 0x18538067, SEEKHEAD: 0x114D9B74, SEEK: 0x4DBB, SEEKID: 0x53AB, SEEKPOS: 0x53AC,
      INFO: 0x1549A966, SCALE: 0x2AD7B1, DURATION: 0x4489, TRACKS: 0x1654AE6B, CLUSTER: 0x1F43B675,
      TIMECODE: 0xE7, SIMPLEBLOCK: 0xA3, BLOCKGROUP: 0xA0, BLOCK: 0xA1, CUES: 0x1C53BB6B, CUEPOINT: 0xBB,
      CUETIME: 0xB3, CUEPOS: 0xB7, CUETRACK: 0xF7, CUECLUSTER: 0xF1, VOID: 0xEC,
    };
    // Elements that may follow a cluster at the segment's level: where a cluster of open size ends.
    const SEGMENT_LEVEL = new Set([ID.CLUSTER, ID.CUES, ID.INFO, ID.TRACKS, ID.SEEKHEAD, 0x1254C367, 0x1941A469, 0x1043A770]);
    const OPEN_SIZE8 = 2 ** 56 - 1; // the open size as the recorder writes it, on eight bytes
    // Our seek index (three entries with eight-byte positions) and duration have fixed lengths, so
    // the room kept for them is known in advance.
    const SEEKHEAD_LEN = 68, DURATION_LEN = 11;

    // ---- reading: id and size of the element at p in a byte source `at(p)` (a byte, or -1 past the end)
    function vint(at, p, keepMarker) {
      const b = at(p);
      if (b <= 0) return null;
      let len = 1;
      while (len <= 8 && !(b & (0x100 >> len))) len++;
      if (len > 8) return null;
      let v = keepMarker ? b : b & (0xFF >> len);
      let all = v === (0xFF >> len);
      for (let i = 1; i < len; i++) {
        const x = at(p + i);
        if (x < 0) return null;
        v = v * 256 + x;
        if (x !== 0xFF) all = false;
      }
      return { v, len, open: !keepMarker && all };
    }
    function header(at, p) {
      const id = vint(at, p, true);
      if (!id || id.len > 4) return null;
      const size = vint(at, p + id.len);
      if (!size) return null;
      return { id: id.v, at: p, data: p + id.len + size.len, sizeAt: p + id.len, sizeLen: size.len, size: size.open ? -1 : size.v };
    }
    const uintOf = (at, p, n) => { let v = 0; for (let i = 0; i < n; i++) v = v * 256 + at(p + i); return v; };

    // ---- writing
    const idBytes = (id) => { const out = []; for (let v = id; v > 0; v = Math.floor(v / 256)) out.unshift(v % 256); return out; };
    function sizeBytes(n, len) {
      if (!len) { len = 1; while (n >= 2 ** (7 * len) - 1) len++; }
      const out = new Array(len);
      let v = n;
      for (let i = len - 1; i >= 0; i--) { out[i] = v % 256; v = Math.floor(v / 256); }
      out[0] |= 0x100 >> len;
      return out;
    }
    const uintBytes = (n, len) => {
      const out = [];
      for (let v = n; v > 0 || !out.length; v = Math.floor(v / 256)) out.unshift(v % 256);
      while (len && out.length < len) out.unshift(0);
      return out;
    };
    const el = (id, payload) => [...idBytes(id), ...sizeBytes(payload.length), ...payload];
    const floatBytes = (x) => { const b = new Uint8Array(8); new DataView(b.buffer).setFloat64(0, x); return [...b]; };
    const voidOf = (len) => [ID.VOID, 0x80 | (len - 2), ...new Array(len - 2).fill(0)];

    // Rewrites the recorder's first bytes as they come: the same header with room for the seek index
    // right after the segment's start and for the duration inside the segment information.
    // push(bytes) gives the bytes to write (possibly none yet); the header is held back until whole.
    function WebmHead() {
      let held = new Uint8Array(0), done = false;
      const at = (p) => (p < held.length ? held[p] : -1);
      function rewrite() {
        const ebml = header(at, 0);
        if (!ebml || ebml.id !== ID.EBML) return held; // not ours to rewrite: written as it is
        const seg = header(at, ebml.data + ebml.size);
        if (!seg || seg.id !== ID.SEGMENT) return held;
        const out = [...held.subarray(0, seg.sizeAt)];
        out.push(...sizeBytes(OPEN_SIZE8, 8), ...voidOf(SEEKHEAD_LEN));
        let p = seg.data;
        for (;;) {
          const e = header(at, p);
          if (!e) return null;
          if (e.id === ID.CLUSTER || e.size < 0) break;
          const end = e.data + e.size;
          if (end > held.length) return null;
          if (e.id === ID.INFO) {
            const body = [...held.subarray(e.data, end)];
            let hasDur = false;
            for (let q = e.data; q < end;) {
              const c = header(at, q);
              if (!c || c.size < 0) break;
              if (c.id === ID.DURATION) hasDur = true;
              q = c.data + c.size;
            }
            out.push(...el(ID.INFO, hasDur ? body : [...body, ...voidOf(DURATION_LEN)]));
          } else out.push(...held.subarray(e.at, end));
          p = end;
        }
        out.push(...held.subarray(p));
        return Uint8Array.from(out);
      }
      return {
        push(bytes) {
          if (done) return bytes;
          const all = new Uint8Array(held.length + bytes.length);
          all.set(held);
          all.set(bytes, held.length);
          held = all;
          const out = rewrite();
          // A header that never completes within its first megabyte is not one we know.
          if (!out && held.length < (1 << 20)) return new Uint8Array(0);
          done = true;
          const r = out || held;
          held = null;
          return r;
        },
        // What is still held when the recording ends before its header was whole.
        rest() { return done ? new Uint8Array(0) : held; },
      };
    }

    // Opus packet length in 48 kHz samples, from its first byte (the table of its frame sizes).
    function opusSamples(toc, next) {
      const cfg = toc >> 3;
      const frame = cfg < 12 ? [480, 960, 1920, 2880][cfg & 3] : cfg < 16 ? [480, 960][cfg & 1] : [120, 240, 480, 960][cfg & 3];
      const c = toc & 3;
      return frame * (c === 0 ? 1 : c < 3 ? 2 : (next & 0x3F));
    }

    // The edits that make a recorded WebM whole: `end` (where the file is cut: after the last whole
    // block), `patches` ({ at, bytes }) and `append` (the seeking index, written at `end`; left out
    // when `cues` is false, for a disk with no room left), and the duration in seconds. `at(p)` reads
    // the file; `size` is its length. Null when it is not a WebM.
    function repairWebm(at, size, cues = true) {
      const ebml = header(at, 0);
      if (!ebml || ebml.id !== ID.EBML || ebml.size < 0) return null;
      const seg = header(at, ebml.data + ebml.size);
      if (!seg || seg.id !== ID.SEGMENT) return null;
      const base = seg.data;
      let scale = 1e6, seekSpot = -1, durSpot = -1, track = 1, trackSeen = false;
      let tracksAt = -1, infoAt = -1, end = base, last = -1, lastLen = 0;
      const clusters = [];
      const known = (e) => e && e.size >= 0 && e.data + e.size <= size;
      for (let p = base; p < size;) {
        const e = header(at, p);
        if (!e) break;
        if (e.id === ID.CLUSTER) {
          const cl = { at: e.at, sizeAt: e.sizeAt, sizeLen: e.sizeLen, size: e.size, time: -1, end: e.data };
          const limit = e.size >= 0 ? Math.min(size, e.data + e.size) : size;
          let q = e.data, next = null;
          while (q < limit) {
            const c = header(at, q);
            if (c && SEGMENT_LEVEL.has(c.id)) { next = c; break; }
            if (!c || c.size < 0 || c.data + c.size > limit) break;
            if (c.id === ID.TIMECODE) cl.time = uintOf(at, c.data, c.size);
            let blk = c.id === ID.SIMPLEBLOCK ? c.data : -1;
            if (c.id === ID.BLOCKGROUP) {
              const b = header(at, c.data);
              if (b && b.id === ID.BLOCK) blk = b.data;
            }
            const tn = blk >= 0 && cl.time >= 0 ? vint(at, blk) : null;
            if (tn) {
              if (!trackSeen) { track = tn.v; trackSeen = true; }
              let rel = uintOf(at, blk + tn.len, 2);
              if (rel >= 0x8000) rel -= 0x10000;
              last = cl.time + rel;
              const toc = blk + tn.len + 3;
              lastLen = toc + 1 < c.data + c.size ? opusSamples(at(toc), at(toc + 1)) / 48 : 0;
            }
            q = c.data + c.size;
            cl.end = q;
          }
          if (cl.time >= 0) { clusters.push(cl); end = cl.end; }
          // Whole, or of open size and followed by the segment's next element: go on; else the file is cut here.
          const whole = e.size >= 0 ? q === e.data + e.size : !!next;
          if (!whole) break;
          p = q;
          continue;
        }
        if (!known(e)) break;
        if (e.id === ID.CUES) break; // an earlier index: replaced by a fresh one
        if (e.id === ID.VOID && seekSpot < 0 && p === base && e.data + e.size - e.at === SEEKHEAD_LEN) seekSpot = e.at;
        if (e.id === ID.INFO) {
          infoAt = e.at;
          for (let q = e.data; q < e.data + e.size;) {
            const c = header(at, q);
            if (!known(c)) break;
            if (c.id === ID.SCALE) scale = uintOf(at, c.data, c.size) || scale;
            if ((c.id === ID.DURATION && c.size === 8) || (c.id === ID.VOID && c.data + c.size - c.at === DURATION_LEN)) durSpot = c.at;
            q = c.data + c.size;
          }
        }
        if (e.id === ID.TRACKS) tracksAt = e.at;
        p = e.data + e.size;
        if (!clusters.length) end = p;
      }
      if (!clusters.length) return { end, patches: [], append: new Uint8Array(0), seconds: 0 };
      const seconds = Math.max(0, (last * scale / 1e6 + lastLen) / 1000);
      const points = [];
      for (const cl of cues ? clusters : []) {
        points.push(...el(ID.CUEPOINT, [
          ...el(ID.CUETIME, uintBytes(cl.time)),
          ...el(ID.CUEPOS, [...el(ID.CUETRACK, uintBytes(track)), ...el(ID.CUECLUSTER, uintBytes(cl.at - base))]),
        ]));
      }
      const append = Uint8Array.from(cues ? el(ID.CUES, points) : []);
      const patches = [];
      const put = (p, bytes) => patches.push({ at: p, bytes: Uint8Array.from(bytes) });
      // Open sizes on eight bytes take their real value in place; the last cluster ends at `end`.
      // A size left open, or stated for more than the file holds, takes its real value in place when it fits.
      for (const cl of clusters) {
        const real = cl.end - (cl.sizeAt + cl.sizeLen);
        if (real !== cl.size && real < 2 ** (7 * cl.sizeLen) - 1) put(cl.sizeAt, sizeBytes(real, cl.sizeLen));
      }
      if (seg.sizeLen === 8) put(seg.sizeAt, sizeBytes(end + append.length - base, 8));
      if (durSpot >= 0) put(durSpot, [...idBytes(ID.DURATION), 0x88, ...floatBytes(seconds * 1e9 / scale)]);
      if (seekSpot >= 0) {
        const seek = (id, pos) => el(ID.SEEK, [...el(ID.SEEKID, idBytes(id)), ...el(ID.SEEKPOS, uintBytes(pos, 8))]);
        const entries = [];
        if (infoAt >= 0) entries.push(seek(ID.INFO, infoAt - base));
        if (tracksAt >= 0) entries.push(seek(ID.TRACKS, tracksAt - base));
        if (cues) entries.push(seek(ID.CUES, end - base));
        const body = [].concat(...entries);
        const sh = el(ID.SEEKHEAD, body);
        put(seekSpot, sh.length <= SEEKHEAD_LEN - 2 ? [...sh, ...voidOf(SEEKHEAD_LEN - sh.length)] : sh.length === SEEKHEAD_LEN ? sh : voidOf(SEEKHEAD_LEN));
      }
      return { end, patches, append, seconds };
    }

    // ---- WAV: PCM of 16 or 24 bits, stereo, little-endian; the sizes are those of `dataBytes`.
    const WAV_HEAD = 44;
    function wavHeader(rate, bits, dataBytes) {
      const b = new Uint8Array(WAV_HEAD), v = new DataView(b.buffer);
      const block = 2 * bits / 8;
      const txt = (p, s) => { for (let i = 0; i < 4; i++) b[p + i] = s.charCodeAt(i); };
      txt(0, 'RIFF'); v.setUint32(4, 36 + dataBytes, true); txt(8, 'WAVE');
      txt(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 2, true);
      v.setUint32(24, rate, true); v.setUint32(28, rate * block, true); v.setUint16(32, block, true); v.setUint16(34, bits, true);
      txt(36, 'data'); v.setUint32(40, dataBytes, true);
      return b;
    }
    // Rate and sample size of a header we wrote, or null.
    function wavInfo(h) {
      if (h.length < WAV_HEAD) return null;
      const v = new DataView(h.buffer, h.byteOffset, h.length);
      const tag = (p) => String.fromCharCode(h[p], h[p + 1], h[p + 2], h[p + 3]);
      if (tag(0) !== 'RIFF' || tag(8) !== 'WAVE' || tag(12) !== 'fmt ' || tag(36) !== 'data') return null;
      const bits = v.getUint16(34, true), rate = v.getUint32(24, true);
      return (bits === 16 || bits === 24) && rate > 0 ? { rate, bits } : null;
    }
    // Interleaved float samples into PCM bytes (clipped, rounded).
    function pcm(src, n, bits, out) {
      const bytes = bits / 8;
      for (let i = 0, o = 0; i < n; i++, o += bytes) {
        const x = src[i] < -1 ? -1 : src[i] > 1 ? 1 : src[i];
        if (bits === 16) {
          const s = Math.round(x * 32767);
          out[o] = s & 0xFF; out[o + 1] = (s >> 8) & 0xFF;
        } else {
          const s = Math.round(x * 8388607);
          out[o] = s & 0xFF; out[o + 1] = (s >> 8) & 0xFF; out[o + 2] = (s >> 16) & 0xFF;
        }
      }
      return n * bytes;
    }
    const WAV_MAX = 0xFFFFFFFF - 36; // the largest data size a RIFF header can state

    return { WebmHead, repairWebm, wavHeader, wavInfo, pcm, WAV_HEAD, WAV_MAX };
  }

  // ---- the writer: a worker that owns the files, so a write never waits on the page and a piece is
  // on disk a moment after it came. Requests answer by id; `full` and `failed` come by themselves.
  function writerBody(DIR, F) {
    const files = new Map(); // storage name → open recording
    let root = null;
    const dir = () => root || (root = navigator.storage.getDirectory().then((r) => r.getDirectoryHandle(DIR, { create: true })));
    const FLUSH_MS = 1000;
    const side = (name) => name + '.json';

    async function writeJson(name, obj) {
      const fh = await (await dir()).getFileHandle(side(name), { create: true });
      const h = await fh.createSyncAccessHandle();
      try {
        const b = new TextEncoder().encode(JSON.stringify(obj));
        h.truncate(0);
        h.write(b, { at: 0 });
        h.flush();
      } finally { h.close(); }
    }
    async function readJson(d, name) {
      try { return JSON.parse(await (await (await d.getFileHandle(side(name))).getFile()).text()); } catch { return null; }
    }
    // A byte reader over a sync handle, one window at a time.
    function reader(h, size) {
      const W = 1 << 20, buf = new Uint8Array(W);
      let from = 0, len = 0;
      return (p) => {
        if (p < 0 || p >= size) return -1;
        if (p < from || p >= from + len) { from = p; len = h.read(buf, { at: p }); }
        return p - from < len ? buf[p - from] : -1;
      };
    }
    // Makes the file whole: WAV sizes from its length, WebM header from its content. Seconds held, or
    // null for a file of another kind (written as the media recorder gave it).
    function repair(h, kind) {
      const size = h.getSize();
      if (kind === 'wav') {
        const head = new Uint8Array(F.WAV_HEAD);
        h.read(head, { at: 0 });
        const info = F.wavInfo(head);
        if (!info) return 0;
        const block = 2 * info.bits / 8;
        const data = Math.min(F.WAV_MAX, Math.floor(Math.max(0, size - F.WAV_HEAD) / block) * block);
        h.truncate(F.WAV_HEAD + data);
        h.write(F.wavHeader(info.rate, info.bits, data), { at: 0 });
        h.flush();
        return data / block / info.rate;
      }
      let fix = F.repairWebm(reader(h, size), size);
      if (!fix) return null;
      h.truncate(fix.end);
      try {
        if (h.write(fix.append, { at: fix.end }) < fix.append.length) throw new Error('short write');
      } catch {
        // No room for the seeking index: the file is made whole without it.
        h.truncate(fix.end);
        fix = F.repairWebm(reader(h, fix.end), fix.end, false);
      }
      for (const p of fix.patches) h.write(p.bytes, { at: p.at });
      h.flush();
      return fix.seconds;
    }

    function append(r, bytes, n = bytes.length) {
      if (r.stopped || !n) return;
      try {
        if (r.kind === 'wav' && r.size + n > F.WAV_HEAD + F.WAV_MAX) {
          r.stopped = true;
          postMessage({ ev: 'limit', name: r.name });
          return;
        }
        const wrote = r.h.write(n === bytes.length ? bytes : bytes.subarray(0, n), { at: r.size });
        r.size += wrote;
        if (wrote < n) throw new DOMException('short write', 'QuotaExceededError');
        const now = Date.now();
        if (now - r.flushed >= FLUSH_MS) {
          r.flushed = now;
          if (r.kind === 'wav') r.h.write(F.wavHeader(r.rate, r.bits, r.size - F.WAV_HEAD), { at: 0 });
          r.h.flush();
        }
      } catch (e) {
        // What is written stays; the page stops the recording and hands it over.
        r.stopped = true;
        postMessage({ ev: e && e.name === 'QuotaExceededError' ? 'full' : 'failed', name: r.name, error: String(e) });
      }
    }

    const ops = {
      async begin({ name, kind, bits, rate, meta }) {
        const d = await dir();
        const fh = await d.getFileHandle(name, { create: true });
        const h = await fh.createSyncAccessHandle();
        const r = { name, kind, bits, rate, h, size: 0, flushed: Date.now(), stopped: false, head: kind === 'webm' ? F.WebmHead() : null };
        h.truncate(0);
        if (kind === 'wav') r.size = h.write(F.wavHeader(rate, bits, 0), { at: 0 });
        files.set(name, r);
        await writeJson(name, meta);
        return true;
      },
      // A WebM piece from the media recorder.
      piece({ name, buf }) {
        const r = files.get(name);
        if (r) append(r, r.head.push(new Uint8Array(buf)));
      },
      // Float pieces from the audio thread come on a port of their own; each buffer goes back to be used again.
      tap({ name, port }) {
        const r = files.get(name);
        if (!r) return;
        let out = new Uint8Array(0);
        r.ended = new Promise((resolve) => {
          port.onmessage = (e) => {
            const m = e.data;
            if (m.end) { port.close(); resolve(); return; }
            const need = m.n * r.bits / 8;
            if (out.length < need) out = new Uint8Array(need);
            append(r, out, F.pcm(m.buf, m.n, r.bits, out));
            port.postMessage(m.buf, [m.buf.buffer]);
          };
        });
      },
      async meta({ name, meta }) { if (files.has(name)) await writeJson(name, meta); },
      async finish({ name }) {
        const r = files.get(name);
        if (!r) return null;
        // The tap's last piece may still be on its way; an audio thread that no longer runs sends nothing.
        if (r.ended) await Promise.race([r.ended, new Promise((res) => setTimeout(res, 2000))]);
        if (r.head) append(r, r.head.rest());
        r.stopped = true;
        files.delete(name);
        try {
          return { seconds: repair(r.h, r.kind), bytes: r.h.getSize() };
        } finally { r.h.close(); }
      },
      // Recordings left open by a crash, made whole; handed-over ones freed. A file still open
      // (recorded by another page of this console) is locked and left alone.
      async recover() {
        const d = await dir();
        const found = [];
        const names = [];
        let locked = 0;
        for await (const [n, handle] of d.entries()) if (handle.kind === 'file' && n.endsWith('.json')) names.push(n.slice(0, -5));
        for (const name of names) {
          if (files.has(name)) continue; // being recorded now
          const meta = await readJson(d, name);
          const kind = meta && (meta.kind === 'wav' || meta.kind === 'webm') ? meta.kind : null;
          if (!kind || meta.done) { await ops.free({ name }); continue; }
          // One recording that cannot be read must not keep the others from being found.
          try {
            let fh;
            try { fh = await d.getFileHandle(name); } catch { await ops.free({ name }); continue; }
            const last = (await fh.getFile()).lastModified;
            let h;
            try { h = await fh.createSyncAccessHandle(); } catch { locked++; continue; }
            let seconds = 0, bytes = 0;
            try { seconds = repair(h, kind); bytes = h.getSize(); } finally { h.close(); }
            found.push({ name, meta, seconds, bytes, last });
          } catch (e) { console.warn('enregistreur : récupération de ' + name, e); }
        }
        return { found, locked };
      },
      async done({ name }) {
        const d = await dir();
        const meta = (await readJson(d, name)) || {};
        await writeJson(name, { ...meta, done: true });
      },
      async free({ name }) {
        const d = await dir();
        for (const n of [name, side(name)]) { try { await d.removeEntry(n); } catch { /* already gone */ } }
      },
    };
    let queue = Promise.resolve();
    onmessage = (e) => {
      const { id, op, args } = e.data;
      queue = queue.then(() => ops[op](args)).then(
        (value) => { if (id) postMessage({ id, ok: true, value }); },
        (err) => { if (id) postMessage({ id, ok: false, error: String(err && err.name || err) }); });
    };
  }

  let worker = null, seq = 0;
  const calls = new Map();
  // The writer, or null where the browser has no private storage or no workers.
  function writer() {
    if (worker !== null) return worker || null;
    worker = false;
    if (!navigator.storage || typeof navigator.storage.getDirectory !== 'function' || typeof Worker !== 'function') return null;
    try {
      const src = `(${writerBody.toString()})(${JSON.stringify(DIR)}, (${recFormats.toString()})());`;
      const url = URL.createObjectURL(new Blob([src], { type: 'text/javascript' }));
      worker = new Worker(url);
      URL.revokeObjectURL(url);
      worker.onmessage = (e) => {
        const m = e.data;
        if (m.ev) { event(m); return; }
        const c = calls.get(m.id);
        if (!c) return;
        calls.delete(m.id);
        if (m.ok) c.resolve(m.value); else c.reject(new Error(m.error));
      };
      worker.onerror = (e) => {
        if (e && e.preventDefault) e.preventDefault();
        console.warn('enregistreur : écriture impossible', e && e.message);
        for (const c of calls.values()) c.reject(new Error('writer'));
        calls.clear();
        worker = false;
        if (rec) event({ ev: 'failed', name: rec.name });
      };
    } catch (e) {
      worker = false;
    }
    return worker || null;
  }
  function call(op, args, transfer = []) {
    const w = writer();
    if (!w) return Promise.reject(new Error('writer'));
    const id = ++seq;
    return new Promise((resolve, reject) => {
      calls.set(id, { resolve, reject });
      w.postMessage({ id, op, args }, transfer);
    });
  }
  const send = (op, args, transfer = []) => { const w = writer(); if (w) w.postMessage({ op, args }, transfer); };

  // A full disk, a WAV at its largest size or a failing write ends the recording; what was written is handed over.
  function event(m) {
    const r = rec;
    if (!r || r.name !== m.name || r.ended) return;
    r.ended = m.ev;
    stop();
  }

  // ---- the tap on the audio thread for WAV: the recording point's samples, interleaved, in pieces.
  const TAP_SRC = `class MixTap extends AudioWorkletProcessor {
  constructor(o) {
    super();
    this.frames = o.processorOptions.frames;
    this.pool = [];
    this.buf = new Float32Array(2 * this.frames);
    this.n = 0;
    this.out = null;
    this.on = true;
    this.port.onmessage = (e) => {
      const m = e.data;
      if (m.port) {
        this.out = m.port;
        this.out.onmessage = (r) => { this.pool.push(r.data); };
      }
      if (m.stop && this.out) {
        this.send();
        this.out.postMessage({ end: true });
        this.on = false;
        this.port.postMessage('ended');
      }
    };
  }
  send() {
    if (!this.n) return;
    const b = this.buf;
    this.out.postMessage({ buf: b, n: 2 * this.n }, [b.buffer]);
    this.buf = this.pool.pop() || new Float32Array(2 * this.frames);
    this.n = 0;
  }
  process(inputs) {
    if (!this.on) return false;
    if (!this.out) return true;
    const inp = inputs[0], L = inp[0], R = inp[1] || inp[0], b = this.buf, n = this.n;
    const len = L ? L.length : 128;
    for (let i = 0; i < len; i++) {
      b[2 * (n + i)] = L ? L[i] : 0;
      b[2 * (n + i) + 1] = R ? R[i] : 0;
    }
    this.n += len;
    if (this.n + len > this.frames) this.send();
    return true;
  }
}
registerProcessor('${TAP_NAME}', MixTap);`;
  let tapModule = null;
  function tapReady() {
    const ctx = Engine.ctx;
    if (!tapModule) {
      if (!ctx.audioWorklet) return Promise.reject(new Error('audioWorklet'));
      const url = URL.createObjectURL(new Blob([TAP_SRC], { type: 'text/javascript' }));
      tapModule = ctx.audioWorklet.addModule(url).finally(() => URL.revokeObjectURL(url));
      tapModule.catch(() => { tapModule = null; });
    }
    return tapModule;
  }

  // ---- tracklist: the tracks the history counts as heard (each deck keeps `_logged`, and `_audFrom` and
  // `_heardAt`, when its loaded track was first and last heard), heard while this recording ran.
  function pollTracks(r) {
    let added = false;
    for (const d of decks) {
      if (!d.track || !d._logged || !(d._heardAt >= r.t0) || !d.buffer || r.seen.has(d.buffer)) continue;
      r.seen.add(d.buffer);
      const t = Math.max(0, ((d._audFrom || r.t0) - r.t0) / 1000);
      r.tracks.push({ t, artist: String(d.track.artist || ''), title: String(d.track.title || '') });
      added = true;
    }
    if (!added) return;
    r.tracks.sort((a, b) => a.t - b.t);
    if (r.disk) send('meta', { name: r.name, meta: metaOf(r) });
  }
  const metaOf = (r) => ({ v: 1, kind: r.kind, bits: r.bits || 0, started: r.started, tracks: r.tracks });
  // Stored tracks are outside input: only well-formed entries are kept.
  const cleanTracks = (list) => (Array.isArray(list) ? list : [])
    .filter((x) => x && Number.isFinite(x.t) && typeof x.artist === 'string' && typeof x.title === 'string')
    .map((x) => ({ t: Math.max(0, x.t), artist: x.artist, title: x.title }));
  // One line per entry; tag text loses its line breaks and, in the sheet, its quotes.
  const oneLine = (s) => String(s).replace(/[\u0000-\u001f\u007f]+/g, ' ').trim();
  const lineOf = (x) => fmtTime(x.t, false) + '  ' + (oneLine(x.artist) ? oneLine(x.artist) + ' - ' : '') + oneLine(x.title);
  function cueSheet(file, tracks) {
    const q = (s) => '"' + oneLine(s).replace(/"/g, '\'') + '"';
    const idx = (t) => { const f = Math.round(t * 75); return pad2(Math.floor(f / 4500)) + ':' + pad2(Math.floor(f / 75) % 60) + ':' + pad2(f % 75); };
    const out = ['FILE ' + q(file) + ' WAVE'];
    tracks.forEach((x, i) => {
      out.push('  TRACK ' + pad2(i + 1) + ' AUDIO', '    TITLE ' + q(x.title || '—'));
      if (oneLine(x.artist)) out.push('    PERFORMER ' + q(x.artist));
      out.push('    INDEX 01 ' + idx(x.t));
    });
    return out.join('\r\n') + '\r\n';
  }
  function saveTracklist(name, kind, tracks) {
    if (!tracks.length) return;
    const base = name.replace(/\.[^.]+$/, '');
    saveMix(new Blob([tracks.map(lineOf).join('\n') + '\n'], { type: 'text/plain;charset=utf-8' }), base + '.txt', true);
    if (kind === 'wav') saveMix(new Blob([cueSheet(name, tracks)], { type: 'application/x-cue' }), base + '.cue', true);
  }

  // The recorded file of a storage name, as a download, freed once the download had time to read it.
  async function handOver(store, name, type) {
    const fh = await (await (await navigator.storage.getDirectory()).getDirectoryHandle(DIR)).getFileHandle(store);
    const file = await fh.getFile();
    saveMix(new Blob([file], { type }), name, true);
    call('done', { name: store }).catch(() => {});
    setTimeout(() => { call('free', { name: store }).catch(() => {}); }, FREE_AFTER_MS);
  }
  const typeOf = (kind) => (kind === 'wav' ? 'audio/wav' : 'audio/webm');

  // ---- start and stop
  async function start() {
    const fmt = format;
    const kind = fmt.bits ? 'wav' : 'webm';
    let mime = null, MR = null;
    if (kind === 'webm') {
      MR = window.MediaRecorder;
      mime = typeof MR === 'function' && typeof MR.isTypeSupported === 'function' ? TYPES.find((t) => MR.isTypeSupported(t)) : null;
      if (!mime) { toast('Enregistrement non disponible'); return; }
    }
    const started = Date.now();
    const r = {
      kind, bits: fmt.bits || 0, ext: fmt.ext, mime: mime || 'audio/wav', name: 'rec-' + started + fmt.ext, started,
      t0: performance.now(), tracks: [], seen: new WeakSet(), disk: false, ended: null, chunks: [], failed: false,
    };
    rec = r;
    recStart = r.t0;
    if (btn) btn.classList.add('on');
    r.poll = setInterval(() => pollTracks(r), TRACK_POLL_MS);
    const fail = (msg) => {
      clearInterval(r.poll);
      if (rec === r) { rec = null; idle(); }
      if (r.disk) call('finish', { name: r.name }).then(() => call('free', { name: r.name })).catch(() => {});
      toast(msg, 4500);
    };
    try {
      await call('begin', { name: r.name, kind, bits: r.bits, rate: Engine.ctx.sampleRate, meta: metaOf(r) });
      r.disk = true;
    } catch (e) {
      if (kind === 'wav') { fail('Enregistrement WAV non disponible : le navigateur refuse le stockage'); return; }
      console.warn('enregistreur : mix gardé en mémoire', e);
    }
    if (rec !== r) { finish(r, 0); return; } // stopped while its file was being opened: nothing recorded
    if (kind === 'wav') {
      try {
        await tapReady();
        const node = new AudioWorkletNode(Engine.ctx, TAP_NAME, {
          numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], channelCount: 2, channelCountMode: 'explicit',
          channelInterpretation: 'speakers', processorOptions: { frames: TAP_FRAMES },
        });
        const ch = new MessageChannel();
        node.port.postMessage({ port: ch.port1 }, [ch.port1]);
        send('tap', { name: r.name, port: ch.port2 }, [ch.port2]);
        Engine.recBus.connect(node);
        node.connect(Engine.ctx.destination); // silent: keeps the node rendered
        r.tap = node;
      } catch (e) {
        console.warn('enregistreur : tap', e);
        fail('Enregistrement non disponible');
        return;
      }
      if (rec !== r) stopTap(r);
      return;
    }
    startMedia(r, MR, fail);
  }

  function startMedia(r, MR, fail) {
    let m;
    try {
      m = new MR(Engine.recDest.stream, { mimeType: r.mime, audioBitsPerSecond: 256000 });
    } catch {
      fail('Enregistrement non disponible');
      return;
    }
    // Pieces go to the writer in order, each as soon as its bytes are read.
    let chain = Promise.resolve(), pieces = 0;
    m.ondataavailable = (e) => {
      if (!e.data || !(e.data.size > 0)) return;
      pieces++;
      if (!r.disk) { r.chunks.push(e.data); return; }
      const blob = e.data;
      chain = chain.then(() => blob.arrayBuffer()).then((buf) => send('piece', { name: r.name, buf }, [buf])).catch(() => {});
    };
    m.onerror = () => {
      r.failed = true;
      if (rec === r) { rec = null; idle(); clearInterval(r.poll); }
    };
    m.onstop = () => { chain.then(() => finish(r, pieces)); };
    try {
      m.start(1000);
    } catch {
      fail('Enregistrement non disponible');
      return;
    }
    r.media = m;
  }

  // The tap is let go once its last piece is sent: cut earlier, it would record a moment of silence.
  function stopTap(r) {
    const node = r.tap;
    node.port.onmessage = () => {
      try { Engine.recBus.disconnect(node); node.disconnect(); } catch { /* already disconnected */ }
    };
    node.port.postMessage({ stop: true });
    finish(r, 1);
  }

  function stop() {
    const r = rec;
    rec = null;
    idle();
    pollTracks(r);
    clearInterval(r.poll);
    if (r.tap) stopTap(r);
    else if (r.media) { try { r.media.stop(); } catch { /* already stopped by an error: its handlers report it */ } }
    // else: still opening its file; start() ends it
  }

  async function finish(r, pieces) {
    const name = fileName(new Date(), r.ext);
    let seconds = null, bytes = 0;
    if (r.disk) {
      try { ({ seconds, bytes } = (await call('finish', { name: r.name })) || {}); } catch (e) { console.warn('enregistreur : fin', e); }
    } else bytes = r.chunks.reduce((n, c) => n + c.size, 0);
    const why = r.failed || r.ended === 'failed' ? 'failed' : r.ended || '';
    if (!pieces || !(bytes > (r.kind === 'wav' ? 44 : 0))) {
      toast(why === 'failed' ? 'Erreur d\'enregistrement : rien n\'a été enregistré' : why === 'full'
        ? 'Disque plein : rien n\'a pu être enregistré' : 'Mix vide : rien n\'a été enregistré', 4500);
      if (r.disk) call('free', { name: r.name }).catch(() => {});
      return;
    }
    try {
      if (r.disk) await handOver(r.name, name, typeOf(r.kind));
      else saveMix(new Blob(r.chunks, { type: r.mime }), name, true);
    } catch (e) {
      console.warn('enregistreur : remise du fichier', e);
      toast('Erreur d\'enregistrement : fichier illisible', 4500);
      return;
    }
    saveTracklist(name, r.kind, r.tracks);
    if (why === 'failed') toast('Erreur d\'enregistrement : mix incomplet (' + name + ')', 4500);
    else if (why) {
      const upTo = fmtTime(seconds ?? (performance.now() - r.t0) / 1000, false) + ' (' + name + ')';
      toast(why === 'full' ? 'Disque plein : enregistrement arrêté, mix gardé jusqu\'à ' + upTo
        : 'Taille maximale d\'un WAV (4 Go) atteinte : enregistrement arrêté, mix gardé jusqu\'à ' + upTo, 6000);
    }
    else toast('Mix enregistré : ' + name);
  }

  // At start-up: what an interrupted recording left is made whole and handed over. A file still locked
  // is being recorded by another page, or by the page this one replaced (a reload), whose writer may
  // take a moment to go: it is looked at once more a little later.
  const RELOCK_MS = 5000;
  async function recover(again = true) {
    if (!writer()) return;
    const { found, locked } = await call('recover', {});
    if (locked && again) setTimeout(() => { recover(false).catch((e) => console.warn('enregistreur : récupération', e)); }, RELOCK_MS);
    for (const f of found) {
      const kind = f.meta.kind, ext = kind === 'wav' ? '.wav' : '.webm';
      // Less than a second is nothing worth handing over; a file of unknown kind is handed over as it is.
      if (f.seconds === null ? !(f.bytes > 0) : !(f.seconds >= 1)) { call('free', { name: f.name }).catch(() => {}); continue; }
      const when = Number.isFinite(f.last) && f.last > 0 ? new Date(f.last) : new Date();
      const name = fileName(when, ext);
      await handOver(f.name, name, typeOf(kind));
      saveTracklist(name, kind, cleanTracks(f.meta.tracks).filter((x) => f.seconds === null || x.t < f.seconds));
      toast('Mix récupéré : ' + name + ' (' + fmtTime(f.seconds || 0, false) + ')', 6000);
    }
  }

  // The settings card: the format of the next recording.
  function card({ card: makeCard, note, button }) {
    const c = makeCard('Enregistrement', 'red');
    const row = c.appendChild(h('div', 'set-row set-choices'));
    for (const f of FORMATS) {
      const b = button(row, f.name, () => {
        format = f;
        Persist.set(FORMAT_KEY, f.id);
        showFormat();
        for (const x of row.children) x.classList.toggle('on', x === b);
      }, f === format);
    }
    const rate = Engine.ctx.sampleRate, mb = (bits) => Math.round(rate * 2 * bits / 8 * 60 / 1e6);
    note(c, 'WebM/Opus : fichier compact. WAV : sans perte, ' + (rate / 1000).toLocaleString('fr-FR') + ' kHz stéréo, environ ' + mb(16) +
      ' Mo par minute en 16 bits, ' + mb(24) + ' Mo en 24 bits, avec une feuille .cue. Le mix s\'écrit sur le disque pendant l\'enregistrement : ' +
      'après une coupure, tu le retrouves au démarrage suivant. La liste des morceaux joués vient avec (.txt).');
    return c;
  }

  if (btn) btn.addEventListener('click', () => (rec ? stop() : start()));

  return {
    tick() { if (rec && label) UI.setText(label, fmtTime((performance.now() - recStart) / 1000, false)); },
    // `call` reaches the writer directly (the benchmark feeds it faster than real time).
    recover, card, call,
  };
})();

function recTick() { Main.recorder.tick(); }

// Hands a finished recording to the browser's downloads. quiet: the caller reports it itself.
function saveMix(blob, filename, quiet) {
  // The object address holds the whole recording in memory; it is let go once the download has
  // had time to start reading it.
  const KEEP_MS = 4000;
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  a.hidden = true;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), KEEP_MS);
  if (!quiet) toast('Mix enregistré : ' + filename);
}

// ---- page-wide drop: files dropped outside the decks and the library go to the library
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => {
  if (e.defaultPrevented) return;
  e.preventDefault();
  if (e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files.length) Library.fromDrop(e);
});

// ---- header, keyboard and overlays
// Keys whose hold action is engaged, so that a key-up (or a lost focus) releases exactly what was pressed.
const held = new Set();

function buildHeader() {
  const NAME_KEY = Main.NAME_KEY, NAME_DEFAULT = Main.NAME_DEFAULT, NAME_MAX = 40;
  // Stored values are outside input: the wrong type or range gives the default.
  const storedSub = Persist.get('subDb', 0);
  const subDb = typeof storedSub === 'number' && storedSub >= 0 && storedSub <= 10 ? storedSub : 0;
  const storedMono = Persist.get('mono', false);
  const storedView = Persist.get('view3d', true);

  // Sound system name: plain text only, at most 40 characters, Enter ends the editing.
  const field = $('#soundName');
  if (field) {
    try {
      const stored = localStorage.getItem(NAME_KEY);
      if (typeof stored === 'string' && stored.trim()) field.textContent = stored.trim().slice(0, NAME_MAX);
    } catch { /* storage refused: the page's name stays */ }
    document.title = field.textContent.trim() || 'Sono Vertex';
    // A long name takes a smaller type, down to a floor, then a second line (an ellipsis only past that): it is
    // read from its start.
    const NAME_PX = { oneLine: 14, twoLines: 12 };
    const fitName = () => {
      field.classList.remove('two-lines');
      field.style.fontSize = '';
      if (!UI.fitText(field, NAME_PX.oneLine)) {
        field.classList.add('two-lines');
        UI.fitText(field, NAME_PX.twoLines, (e) => e.scrollHeight > e.clientHeight + 1);
      }
      field.scrollLeft = 0;
    };
    fitName();
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => { if (document.activeElement !== field) fitName(); }).observe(field.closest('.topbar') || field);
    try { field.contentEditable = 'plaintext-only'; } catch { /* older engines keep "true"; paste is filtered below */ }
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); field.blur(); }
    });
    field.addEventListener('paste', (e) => {
      e.preventDefault();
      const text = ((e.clipboardData && e.clipboardData.getData('text/plain')) || '').replace(/\s+/g, ' ');
      document.execCommand('insertText', false, text);
    });
    field.addEventListener('blur', () => {
      const name = field.textContent.replace(/\s+/g, ' ').trim().slice(0, NAME_MAX) || NAME_DEFAULT;
      field.textContent = name;
      fitName();
      document.title = name;
      try { localStorage.setItem(NAME_KEY, name); } catch { /* the name lasts until the next reload */ }
    });
  }

  // Master section. The master volume is not remembered: every start is at 100 %.
  new Knob($('#masterKnob'), {
    max: 1.5, value: 1, label: 'MASTER', format: fmtPct, color: 'var(--yellow)',
    onChange: (v) => Main.glide(Engine.masterVol.gain, v),
  });
  let built = false;
  new Knob($('#subKnob'), {
    min: 0, max: 10, value: subDb, def: 0, label: 'SUB BASS', tip: 'Renfort des très basses (75 Hz) façon sound system',
    format: (v) => '+' + v.toFixed(1) + ' dB', color: 'var(--red)',
    onChange: (v) => {
      Engine.setSub(v);
      if (built) Persist.set('subDb', v);
    },
  });

  const monoBtn = $('#monoBtn');
  const setMono = (on, store = true) => {
    Engine.setMono(on);
    monoBtn.classList.toggle('on', !!on);
    monoBtn.textContent = on ? 'MONO' : 'STÉRÉO';
    if (store) Persist.set('mono', !!on);
  };
  setMono(storedMono === true, false);
  monoBtn.addEventListener('click', () => setMono(!Engine.mono));

  const viewBtn = $('#viewBtn');
  const setView = (on, store = true) => {
    document.body.classList.toggle('view3d', !!on);
    viewBtn.classList.toggle('on', !!on);
    if (store) Persist.set('view3d', !!on);
  };
  setView(storedView !== false, false);
  viewBtn.addEventListener('click', () => setView(!document.body.classList.contains('view3d')));

  $('#midiBtn').addEventListener('click', async () => {
    if (Midi.learn) { Midi.setLearn(false); return; }
    if (await Midi.init()) Midi.setLearn(true);
  });

  // Overlays: a click on the dimmed backdrop (the overlay itself, not its box) closes it too.
  const settings = $('#settings'), help = $('#help');
  $('#setBtn').addEventListener('click', () => {
    renderSettings();
    settings.classList.remove('hidden');
  });
  $('#helpBtn').addEventListener('click', () => help.classList.remove('hidden'));
  for (const [ov, close] of [[settings, '.close-set'], [help, '.close-help']]) {
    ov.querySelector(close).addEventListener('click', () => ov.classList.add('hidden'));
    ov.addEventListener('click', (e) => { if (e.target === ov) ov.classList.add('hidden'); });
  }
  built = true;
}

// Rebuilds the settings cards from the current state; only the latest of overlapping calls writes the grid
// (true when this call wrote it). Other modules add their cards after these through `renderSettings.add`.
const renderSettings = (() => {
  let latest = 0;
  const more = []; // functions giving the added cards, in the order they were added
  // Card parts, shared with the cards the plus module adds.
  const card = (title, dot, cls) => {
    const c = h('div', 'set-card' + (cls ? ' ' + cls : ''));
    const hd = c.appendChild(h('h3'));
    hd.append(h('span', 'dot dot-' + dot), document.createTextNode(title));
    return c;
  };
  const note = (parent, text, cls = 'set-note') => { const n = parent.appendChild(h('div', cls)); n.textContent = text; return n; };
  const button = (parent, text, onClick, on) => {
    const b = parent.appendChild(h('button', 'btn' + (on ? ' on' : '')));
    if (text) b.textContent = text;
    b.addEventListener('click', onClick);
    return b;
  };
  const render = async function renderBaseSettings() {
    const body = document.getElementById('settingsBody');
    if (!body) return false;
    const seq = ++latest;
    let outs = [];
    try { outs = await HP.outputs(); } catch (e) { console.warn('sorties audio', e); }
    if (seq !== latest) return false;

    const cards = [];

    const out = card('Sorties audio', 'green');
    HP.fillCard(out, outs);
    cards.push(out);

    const midi = card('Contrôleur MIDI', 'yellow');
    const open = !!Midi.access;
    note(midi, open ? (Midi.devices.length ? '🟢 ' + Midi.devices.join(', ') : '⚪ Aucun contrôleur branché') : '⚪ MIDI pas encore activé', 'set-status');
    const row = midi.appendChild(h('div', 'set-row'));
    button(row, open ? 'MIDI activé ✓' : 'Activer le MIDI', async () => {
      await Midi.init();
      renderSettings();
    }, open);
    button(row, 'MIDI LEARN', async () => {
      if (await Midi.init()) {
        document.getElementById('settings').classList.add('hidden');
        Midi.setLearn(true);
      }
    });
    button(row, 'Effacer (' + Object.keys(Midi.maps).length + ')', async () => {
      if (!(await askConfirm('Effacer toutes les assignations MIDI ?', 'Effacer'))) return;
      Midi.clear();
      renderSettings();
    });
    note(midi, 'MIDI LEARN : clique sur un bouton, potard ou fader de l\'écran, puis bouge la commande de ton contrôleur. Clic droit = effacer une assignation. Les jog wheels s\'assignent en cliquant sur la platine.');
    cards.push(midi);

    cards.push(Main.recorder.card({ card, note, button }));

    const mem = card('Mémoire', 'red');
    note(mem, 'Ta bibliothèque, tes pads perso, les morceaux chargés, les réglages des potards, de l\'écho, de la sirène et tes assignations MIDI sont retrouvés automatiquement au prochain démarrage.');
    button(mem, 'Remettre les réglages à zéro', async () => {
      if (!(await askConfirm('Remettre tous les réglages à zéro ? La bibliothèque est conservée.', 'Remettre à zéro'))) return;
      let name = null;
      try { name = localStorage.getItem(Main.NAME_KEY); } catch { /* no name to keep */ }
      await Persist.reset();
      if (name) { try { localStorage.setItem(Main.NAME_KEY, name); } catch { /* refused: nothing to keep */ } }
      location.reload();
    });
    cards.push(mem);

    body.replaceChildren(...cards);
    for (const add of more) body.append(...add());
    return true;
  };
  render.parts = { card, note, button };
  render.add = (cards) => { more.push(cards); };
  return render;
})();

// Keyboard. Digits and the space bar go by physical key (an AZERTY row gives "&é\"'..." without Shift);
// letters go by the character the layout gives.
(() => {
  const press = (btn, on) => { if (btn) btn.classList.toggle('held', on); };
  const pitchShown = (d) => { if (d.ui && d.ui.pitchSlider) d.ui.pitchSlider.set(d.pitch / d.range, true); };
  const spin = (on) => { setSpin(on); press(spinBtn, on); };
  const sirenOn = (on) => {
    if (on) siren.start(); else siren.stop();
    press(sirenBtn, on);
  };
  const throwOn = (d, on) => { d.throw(on); press(d.ui && d.ui.throwBtn, on); };
  // name → [key-down, key-up when held]
  const KEYS = {
    a: [() => decks[0].togglePlay()],
    z: [() => decks[0].cueDown(), () => decks[0].cueUp()],
    e: [() => { decks[0].sync(decks[1]); pitchShown(decks[0]); }],
    r: [() => decks[0].rewind()],
    d: [() => throwOn(decks[0], true), () => throwOn(decks[0], false)],
    p: [() => decks[1].togglePlay()],
    o: [() => decks[1].cueDown(), () => decks[1].cueUp()],
    i: [() => { decks[1].sync(decks[0]); pitchShown(decks[1]); }],
    u: [() => decks[1].rewind()],
    k: [() => throwOn(decks[1], true), () => throwOn(decks[1], false)],
    s: [() => spin(true), () => spin(false)],
    x: [() => AutoMix.toggle()],
    f: [() => Party.toggle()],
    m: [() => { if (micBtn) micBtn.click(); }],
    space: [() => sirenOn(true), () => sirenOn(false)],
  };
  const XF_STEP = 0.1;
  const ARROWS = {
    ArrowLeft: () => xfSlider.set(xfSlider.v - XF_STEP),
    ArrowRight: () => xfSlider.set(xfSlider.v + XF_STEP),
    ArrowDown: () => xfSlider.set(0),
    ArrowUp: () => {},
  };
  const digit = (code) => {
    const m = /^(?:Digit|Numpad)([1-8])$/.exec(code || '');
    return m ? Number(m[1]) - 1 : -1;
  };
  const nameOf = (e) => (e.code === 'Space' ? 'space' : (e.key || '').toLowerCase());
  // Keys typed into a form control (a search field, an output choice) or an editable text belong to it.
  const typing = (t) => !!t && t.nodeType === 1 && (/^(INPUT|SELECT|TEXTAREA)$/.test(t.tagName) || t.isContentEditable);

  window.addEventListener('keydown', (e) => {
    if (typing(e.target)) return;
    if (e.key === 'Escape') { const hp = document.getElementById('help'); if (hp) hp.classList.add('hidden'); return; }
    if (e.code === 'Space' || ARROWS[e.key]) e.preventDefault();
    if (e.repeat) return;
    const pad = digit(e.code);
    if (pad >= 0) { triggerPad(pad); return; }
    if (ARROWS[e.key]) { ARROWS[e.key](); return; }
    const name = nameOf(e);
    const act = KEYS[name];
    if (!act || held.has(name)) return;
    act[0]();
    if (act[1]) held.add(name);
  });
  const release = (name) => {
    if (!held.delete(name)) return;
    KEYS[name][1]();
  };
  window.addEventListener('keyup', (e) => release(nameOf(e)));
  // A window that loses the focus never sees the key-ups: let go of everything held.
  const releaseAll = () => { for (const name of [...held]) release(name); };
  window.addEventListener('blur', releaseAll);
  window.addEventListener('pagehide', releaseAll);
  document.addEventListener('visibilitychange', () => { if (document.hidden) releaseAll(); });
})();

// ---- start-up: the builders in their order, then the restore of the previous state
Object.assign(Main, {
  BUILD: [
    ['bindDeck A', () => bindDeck(decks[0])],
    ['bindDeck B', () => bindDeck(decks[1])],
    ['buildMixer', () => buildMixer()],
    ['buildEcho', () => buildEcho()],
    ['buildReverb', () => buildReverb()],
    ['buildSiren', () => buildSiren()],
    ['buildPads', () => buildPads()],
    ['buildMic', () => { buildMic(); vuMic = $('#vuMic'); }],
    ['buildFx', () => buildFx()],
    ['buildHeader', () => buildHeader()],
    ['Lights.init', () => Lights.init()],
    ['Library.init', () => Library.init(loadOnDeck)],
    ['Controls', () => { Controls.assign(); Controls.restore(); }],
    ['applyXf', () => applyXf()],
    ['frame', () => requestAnimationFrame(frame)],
    ['restore', () => { Main.restore(); }],
  ],

  // Each step waits for the one before and stands on its own: a pad sound, an output or MIDI failing
  // must not keep the library from coming back.
  RESTORE: [
    // Not waited for: a recording left by a crash is handed over while the rest comes back.
    ['mix', () => { Main.recorder.recover().catch((e) => console.warn('enregistreur : récupération', e)); }],
    ['pads', () => restorePads()],
    ['outputs', () => HP.init()],
    ['midi', () => (Persist.get('midiEnabled') === true ? Midi.init(true) : null)],
    ['midi marks', () => Midi.markMapped()],
    ['library', () => Library.restore(() => Main.restoreDecks().catch((e) => console.warn('deck restore', e)))],
  ],

  // Runs on while the console is already usable.
  // A page that reloads onto a newer settings copy restores nothing: the page after it does.
  async restore() { if (await Persist.ready) return UI.runStepsInTurn('restore', Main.RESTORE); },

  // The library's completion step: each deck gets back the track it last held.
  async restoreDecks() {
    for (const d of decks) {
      const key = Persist.get('deck' + d.idx);
      // A deck the user has loaded (or is loading) meanwhile keeps the user's track.
      if (!key || d.buffer || d._loadSeq) continue;
      const t = (Library.tracks || []).find((r) => r.key === key);
      if (!t) continue;
      // One deck failing must not keep the other deck from coming back.
      try { await d.loadTrack(t); } catch (e) { console.warn('deck restore', e); }
    }
    Library.render();
  },
});

UI.runSteps('start-up', Main.BUILD);
