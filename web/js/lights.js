// Light module: the neon strip under the decks, and the same pictures on the show canvases, drawn
// from the master's spectrum; also the beat level that makes the glowing panels pulse.
// Elements that glow with the beat carry the class `beat-pulse` (the decks, the header, the mixer
// and the strip get it at start): `--beat` is written on them only, and the style sheet keeps it
// from being inherited, since restyling whole subtrees every frame costs more than the light itself.
const Lights = (() => {
  const MODES = ['COURBES', 'SPECTRE', 'ONDE', 'MONTAGNES 3D'];
  const OFF_LABEL = 'ÉTEINT';
  const ROWS = 34, BINS = 72;
  const ROW_DT = 0.05;          // one spectrum row every 50 ms, whatever the frame rate
  const F_LO = 32, F_HI = 16000;
  const BASS_HZ = [40, 50, 60, 70, 80, 90, 100, 110, 120];
  const ENERGY_POINTS = 24;
  const CURVE_SEGMENTS = 140;
  // low Hz, high Hz, colour, phase, size
  const BANDS = [[32, 250, '239,65,52', 0, 1], [250, 2500, '252,196,25', 2.1, 0.85], [2500, 14000, '34,179,94', 4.2, 0.75]];
  const RASTA = [[0, '239,65,52'], [0.33, '252,196,25'], [0.66, '34,179,94'], [1, '79,179,255']];
  // [width added, as a share of the blur, and colour] of the glow's strokes, widest first: four steps, so
  // the glow fades out like a blurred shadow instead of ending in a visible band
  const HALO = [[2, 'rgba(255,220,120,.025)'], [1.35, 'rgba(255,220,120,.03)'], [0.85, 'rgba(255,220,120,.035)'], [0.4, 'rgba(255,220,120,.045)']];
  const PULSE = '.deck, .topbar, .mixer, .light-strip';

  const an = Engine.anSpec;
  const freq = new Uint8Array(an.frequencyBinCount), wave = new Uint8Array(an.fftSize);
  const nyquist = Engine.ctx.sampleRate / 2;
  const pulsing = document.getElementsByClassName('beat-pulse');

  // Stored values are outside input: anything but an integer mode in range starts in the default.
  const storedMode = Persist.get('lightMode', 0);
  const S = {
    mode: Number.isInteger(storedMode) && storedMode >= 0 && storedMode < MODES.length ? storedMode : 0,
    on: Persist.get('lightsOn', true) !== false,
    bass: 0, energy: 0, beat: 0, t: 0,
    peakHold: {}, hist: [], rowClock: 0, rows: 0, step: 0,
  };
  let cv = null, label = null, strip = null, beatText = '', dark = false;

  function mag(f) {
    const x = f / nyquist * freq.length, i = Math.floor(x);
    if (i < 0 || i >= freq.length) return 0;
    const a = freq[i], b = i + 1 < freq.length ? freq[i + 1] : 0;
    return (a + (b - a) * (x - i)) / 255;
  }
  const fAt = (x) => F_LO * Math.pow(F_HI / F_LO, x);

  function rasta(c, W, a) {
    const g = c.createLinearGradient(0, 0, W, 0);
    for (const [at, rgb] of RASTA) g.addColorStop(at, `rgba(${rgb},${a})`);
    return g;
  }

  // The glow of a line is drawn as a few wide faint strokes of the glow colour under it, about as wide as a
  // blurred shadow of `blur` px: a shadow blur costs a blur pass over the line's whole bounds at every frame
  // in a software canvas (most of a frame at device pixel ratio 2), a wide stroke only the pixels it covers.
  // Those strokes are soft, so they go to a glow canvas of one pixel per GLOW_PX CSS pixels, laid over the
  // picture once per frame: the wide strokes cover a few times fewer pixels, whatever the pixel ratio.
  const GLOW_PX = 2;
  const glow = { c: null, down: 1, used: false };
  function glowStart(canvas) {
    const down = Math.max(1, Math.round(GLOW_PX * DPR()));
    const g = canvas._glow || (canvas._glow = document.createElement('canvas'));
    const w = Math.ceil(canvas.width / down), ht = Math.ceil(canvas.height / down);
    if (g.width !== w || g.height !== ht) { g.width = w; g.height = ht; }
    glow.c = g._ctx || (g._ctx = g.getContext('2d'));
    glow.c.setTransform(1, 0, 0, 1, 0, 0);
    glow.c.clearRect(0, 0, w, ht);
    glow.c.setTransform(1 / down, 0, 0, 1 / down, 0, 0);
    glow.down = down;
    glow.used = false;
  }
  // Lays the glow drawn since the last call over the picture, in the picture's current blending.
  function glowFlush(c) {
    if (!glow.used) return;
    const g = glow.c.canvas;
    c.drawImage(g, 0, 0, g.width * glow.down, g.height * glow.down);
    glow.c.setTransform(1, 0, 0, 1, 0, 0);
    glow.c.clearRect(0, 0, g.width, g.height);
    glow.c.setTransform(1 / glow.down, 0, 0, 1 / glow.down, 0, 0);
    glow.used = false;
  }
  function tracePath(c, pts, n, closed) {
    c.beginPath();
    c.moveTo(pts[0], pts[1]);
    for (let i = 1; i < n; i++) c.lineTo(pts[2 * i], pts[2 * i + 1]);
    if (closed) c.closePath();
  }
  function halo(pts, n, width, blur, k, alpha = 1, closed = false) {
    const c = glow.c;
    tracePath(c, pts, n, closed);
    c.lineJoin = 'round';
    c.globalAlpha = alpha;
    c.globalCompositeOperation = 'lighter';
    for (const [spread, style] of HALO) {
      c.strokeStyle = style;
      c.lineWidth = (width + blur * spread) * k;
      c.stroke();
    }
    c.globalAlpha = 1;
    glow.used = true;
  }

  function glowLine(c, pts, n, style, width, blur, k) {
    halo(pts, n, width, blur, k);
    tracePath(c, pts, n);
    c.strokeStyle = style;
    c.lineWidth = width * k;
    c.stroke();
  }

  const linePts = new Float32Array(2 * Math.max(CURVE_SEGMENTS + 1, 2048));
  const lowPts = new Float32Array(2 * (CURVE_SEGMENTS + 1));

  function drawCurves(c, W, H, k) {
    const mid = H / 2, n = CURVE_SEGMENTS + 1;
    for (const [lo, hi, rgb, phase, s] of BANDS) {
      let sum = 0;
      for (let i = 0; i < 12; i++) sum += mag(lo * Math.pow(hi / lo, i / 11));
      const lvl = clamp(Math.pow(sum / 12, 1.15) * 2.4, 0, 1.4);
      const amp = (0.08 + lvl * 0.85) * mid * s;
      for (let i = 0; i < n; i++) {
        const u = i / CURVE_SEGMENTS, x = u * W;
        const env = Math.sin(Math.PI * u), spec = mag(fAt(u)) * 0.6 + 0.4;
        const y = Math.sin(9 * u + S.t * (1.6 + s) + phase) * 0.65 + Math.sin(23 * u - 2.3 * S.t + phase) * 0.35;
        const d = y * amp * env * spec;
        linePts[2 * i] = x; linePts[2 * i + 1] = mid - d;
        lowPts[2 * i] = x; lowPts[2 * i + 1] = mid + d * 0.6;
      }
      glowLine(c, linePts, n, `rgba(${rgb},${0.35 + lvl * 0.65})`, 2 + lvl * 2.5, 10 + lvl * 18, k);
      glowLine(c, lowPts, n, `rgba(${rgb},${0.18 + lvl * 0.4})`, 1.2, 6, k);
    }
  }

  function drawSpectrum(c, W, H, k, id) {
    const mid = H / 2, bars = Math.max(16, Math.floor(W / (7 * k))), bw = W / bars;
    let peaks = S.peakHold[id];
    if (!peaks || peaks.length !== bars) peaks = S.peakHold[id] = new Float32Array(bars);
    // All bars and marks in one path: one blurred fill instead of one per rectangle, which in a
    // software canvas costs a blur pass each (hundreds of milliseconds on a full screen).
    c.beginPath();
    for (let i = 0; i < bars; i++) {
      const v = Math.pow(mag(fAt((i + 0.5) / bars)), 1.6);
      const half = Math.max(k, v * mid * 0.95), x = i * bw + k;
      c.rect(x, mid - half, bw - 2 * k, 2 * half);
      peaks[i] = Math.max(v, peaks[i] - 0.012);
      c.rect(x, mid - peaks[i] * mid * 0.95 - 2 * k, bw - 2 * k, 1.5 * k);
    }
    c.fillStyle = rasta(c, W, 0.95);
    c.shadowColor = 'rgba(252,196,25,.8)';
    c.shadowBlur = 8 * k;
    c.fill();
    c.shadowBlur = 0;
  }

  function drawWave(c, W, H, k) {
    const mid = H / 2, N = wave.length, step = Math.max(1, Math.floor(N / 400));
    let n = 0;
    for (let i = 0; i < N; i += step, n++) {
      linePts[2 * n] = i / N * W;
      linePts[2 * n + 1] = mid + (wave[i] - 128) / 128 * mid * 0.9;
    }
    glowLine(c, linePts, n, rasta(c, W, 0.95), 2.2, 16, k);
    for (let i = 0; i < n; i++) linePts[2 * i + 1] = mid - (linePts[2 * i + 1] - mid) * 0.5;
    glowLine(c, linePts, n, rasta(c, W, 0.3), 1, 6, k);
  }

  // The ridges behind the front row go to a layer of their own, in white, and take the rainbow once for
  // the whole layer: a gradient stroke costs a shader pass per span of every ridge, twice a white one and
  // more than the rows' fills. Each row's fill wears the ridges behind it away on that layer as it would
  // cover them on the picture, so adding the layer onto the fills gives the picture drawn row by row;
  // the front row, its glow over everything behind, is then drawn as before.
  // clear: false to go on with the ridges drawn so far.
  function ridgeLayer(canvas, W, H, clear = true) {
    const r = canvas._ridges || (canvas._ridges = document.createElement('canvas'));
    if (r.width !== W || r.height !== H) { r.width = W; r.height = H; }
    // read back (see `earlyRidges`): kept in memory, so the read never waits on a graphics processor
    const rc = r._ctx || (r._ctx = r.getContext('2d', { willReadFrequently: true }));
    if (clear) rc.clearRect(0, 0, W, H);
    rc.strokeStyle = '#fff';
    return rc;
  }
  // The opaque rainbow over a whole canvas, painted once per size: copying it costs less than shading it.
  const rainbows = new Map();
  function rainbow(W, H) {
    const key = W + 'x' + H;
    let r = rainbows.get(key);
    if (r) return r;
    r = document.createElement('canvas');
    r.width = W;
    r.height = H;
    const rc = r.getContext('2d');
    rc.fillStyle = rasta(rc, W, 1);
    rc.fillRect(0, 0, W, H);
    if (rainbows.size > 4) rainbows.clear(); // sizes seen before a resize
    rainbows.set(key, r);
    return r;
  }
  function addRidges(c, rc, W, H) {
    // an opaque picture laid atop the whole layer takes the layer's coverage, as "in" would, without
    // the extra layer that "in" costs
    rc.globalCompositeOperation = 'source-atop';
    rc.drawImage(rainbow(W, H), 0, 0);
    rc.globalCompositeOperation = 'source-over';
    c.globalCompositeOperation = 'lighter';
    c.drawImage(rc.canvas, 0, 0);
    c.globalCompositeOperation = 'source-over';
  }

  // Row r's outline into linePts, from its foot up the ridge and back down to the foot; gives its depth z.
  function rowOutline(r, W, H) {
    const row = S.hist[r], z = r / (ROWS - 1), s = 1 / (1 + 2.6 * z);
    const horizon = 0.08 * H, base = 0.98 * H;
    const y0 = horizon + (base - horizon) * s, half = W / 2 * (0.35 + 0.65 * s) * 1.15, amp = 0.75 * H * s;
    const x0 = W / 2 - half, span = 2 * half;
    linePts[0] = x0; linePts[1] = y0;
    for (let i = 0; i < BINS; i++) { linePts[2 * i + 2] = x0 + span * i / (BINS - 1); linePts[2 * i + 3] = y0 - row[i] * amp; }
    linePts[2 * BINS + 2] = W / 2 + half; linePts[2 * BINS + 3] = y0;
    return z;
  }
  const OUTLINE = BINS + 2;
  const rowFill = (z) => `rgba(6,7,9,${0.92 - 0.3 * z})`;
  const ridgeAlpha = (z) => (1 - z) * 0.9 + 0.08;

  // Ridges from row `from` down to row `to` (both included, `to` ≥ 1) onto the ridge layer, each row's
  // fill first wearing away the ridges behind it.
  function drawRidges(rc, W, H, k, from, to) {
    for (let r = from; r >= to; r--) {
      const z = rowOutline(r, W, H);
      tracePath(rc, linePts, OUTLINE, true);
      rc.globalCompositeOperation = 'destination-out';
      rc.fillStyle = rowFill(z);
      rc.fill();
      rc.globalCompositeOperation = 'source-over';
      rc.globalAlpha = ridgeAlpha(z);
      rc.lineWidth = 1.1 * k;
      rc.stroke();
      rc.globalAlpha = 1;
    }
  }

  // The ridges at the back, about half the work of a picture, can go on the ridge layer at the frame
  // before the picture is shown (`earlyRidges`), so that a new row costs two frames half a picture each
  // (rows come every third frame at 60 Hz); the picture then shows one frame later.
  const EARLY_ROWS = 4;
  function earlyRidges(canvas, W, H, k) {
    const n = S.hist.length;
    // below two frames a row the next frame would bring another row: the picture is drawn at once
    if (n <= EARLY_ROWS || !(S.step > 0 && S.step < ROW_DT / 2)) return false;
    const rc = ridgeLayer(canvas, W, H);
    drawRidges(rc, W, H, k, n - 1, EARLY_ROWS);
    // a canvas out of the page keeps what it is told until it is used: a one-pixel read has it drawn now
    rc.getImageData(0, 0, 1, 1);
    return true;
  }

  // early: `earlyRidges` drew the back of these rows on this canvas's ridge layer.
  function drawMountains(c, W, H, k, early = false) {
    const n = S.hist.length;
    if (!n) return;
    const rc = ridgeLayer(c.canvas, W, H, !early);
    drawRidges(rc, W, H, k, early ? EARLY_ROWS - 1 : n - 1, 1);
    for (let r = n - 1; r >= 0; r--) {
      const z = rowOutline(r, W, H);
      tracePath(c, linePts, OUTLINE, true);
      c.fillStyle = rowFill(z);
      c.fill();
    }
    // the front row (its outline is in linePts): its fill wears the ridges away, its glow and ridge go
    // over everything behind
    tracePath(rc, linePts, OUTLINE, true);
    rc.globalCompositeOperation = 'destination-out';
    rc.fillStyle = rowFill(0);
    rc.fill();
    rc.globalCompositeOperation = 'source-over';
    addRidges(c, rc, W, H);
    const a = ridgeAlpha(0);
    halo(linePts, OUTLINE, 2.2, 14, k, a, true);
    glowFlush(c);
    tracePath(c, linePts, OUTLINE, true);
    c.strokeStyle = rasta(c, W, 1);
    c.globalAlpha = a;
    c.lineWidth = 2.2 * k;
    c.stroke();
    c.globalAlpha = 1;
  }

  // The mountains move on only when a spectrum row comes (every ROW_DT): drawn once per row into a
  // picture of their own, laid over the beat's light at every frame, the ridges at the back a frame early.
  function mountains(canvas, c, W, H, k) {
    const m = canvas._mtn || (canvas._mtn = document.createElement('canvas'));
    const key = S.rows + '|' + k;
    if (m.width !== W || m.height !== H) { m.width = W; m.height = H; m._key = null; m._early = null; }
    if (m._key !== key) {
      // a row that came before the last one was shown is drawn at once
      if (m._key != null && m._early == null && earlyRidges(m, W, H, k)) m._early = key;
      else {
        const mc = m._ctx || (m._ctx = m.getContext('2d'));
        mc.clearRect(0, 0, W, H);
        drawMountains(mc, W, H, k, m._early === key);
        m._key = key;
        m._early = null;
      }
    }
    c.drawImage(m, 0, 0);
  }

  // behind (the mountains only): the beat's light is an element under the canvas (see `glowOpacity`), so
  // the canvas holds the picture alone and the mountains are drawn straight onto it, once per spectrum
  // row. The other pictures add their light onto the beat's, which a layer under them would not do.
  const lightBehind = (mode) => mode === 3;
  // early: the back of the mountains' ridges is already on the canvas's ridge layer.
  function render(canvas, c, W, H, k, mode, id, behind, early) {
    behind = behind && lightBehind(mode);
    glowStart(canvas);
    if (!behind) {
      // Under the pictures drawn in light, the beat's light adds like theirs: it goes on the glow canvas
      // with their glows, a sixteenth of the pixels at pixel ratio 2, since it is as soft as they are.
      const under = mode === 3 ? c : glow.c;
      const g = under.createRadialGradient(W / 2, H / 2, 0, W / 2, H / 2, Math.max(W, H) / 2);
      g.addColorStop(0, `rgba(252,196,25,${glowOpacity(S.beat)})`);
      g.addColorStop(1, 'rgba(252,196,25,0)');
      under.fillStyle = g;
      under.fillRect(0, 0, W, H);
      if (under === glow.c) glow.used = true;
    }
    if (mode === 3 && behind) { drawMountains(c, W, H, k, early); return; }
    if (mode === 3) { mountains(canvas, c, W, H, k); return; }
    c.globalCompositeOperation = 'lighter';
    if (mode === 0) drawCurves(c, W, H, k);
    else if (mode === 1) drawSpectrum(c, W, H, k, id);
    else drawWave(c, W, H, k);
    glowFlush(c);
    c.globalCompositeOperation = 'source-over';
  }

  // Fits, clears and draws one canvas; a canvas that is not displayed costs nothing.
  // In a long silence every picture but the curves stands still: it is drawn once, not every frame.
  let still = false;
  function silent() {
    if (S.beat) return false;
    for (let i = 0; i < freq.length; i++) if (freq[i]) return false;
    for (let i = 0; i < wave.length; i += 4) if (wave[i] !== 128) return false;
    for (const row of S.hist) for (let i = 0; i < BINS; i++) if (row[i]) return false;
    return true;
  }

  function paint(canvas, mode, k, id, behind = false) {
    const resized = fitCanvas(canvas, true);
    const css = canvas._css;
    if (css && (!css[0] || !css[1])) return;
    const drawn = mode + '|' + k;
    // with the light behind, the mountains change only with a new spectrum row
    const rowKey = behind && lightBehind(mode) ? S.rows + '|' + drawn : null;
    if (rowKey && !resized && canvas._row === rowKey) return;
    const peaks = S.peakHold[id];
    const settled = mode !== 1 || !peaks || peaks.every((v) => v === 0);
    if (still && mode !== 0 && settled && !resized && canvas._still === drawn) { canvas._row = rowKey; return; }
    // the back of a new row's ridges a frame before its picture, unless the last row is not shown yet
    const early = !resized && rowKey !== null && canvas._early === rowKey;
    if (!early && !resized && rowKey && canvas._row != null && canvas._early == null && earlyRidges(canvas, canvas.width, canvas.height, k)) {
      canvas._early = rowKey;
      return;
    }
    canvas._row = rowKey;
    canvas._early = null;
    const c = canvas._lctx || (canvas._lctx = canvas.getContext('2d'));
    c.clearRect(0, 0, canvas.width, canvas.height);
    render(canvas, c, canvas.width, canvas.height, k, mode, id, behind, early);
    canvas._still = still ? drawn : null;
  }

  function pushRow() {
    const row = S.hist.length >= ROWS ? S.hist.pop() : new Float32Array(BINS);
    for (let i = 0; i < BINS; i++) row[i] = Math.pow(mag(fAt(i / (BINS - 1))), 1.5);
    S.hist.unshift(row);
    S.rows++;
  }

  // Peak opacity of the beat's light, a centred glow of the lights' yellow fading out to the farthest side.
  const glowOpacity = (beat) => 0.05 + beat * 0.16;

  function setBeat(v) {
    S.beat = v;
    const s = v.toFixed(3);
    if (s === beatText) return;
    beatText = s;
    for (let i = 0; i < pulsing.length; i++) pulsing[i].style.setProperty('--beat', s);
  }

  function showLabel() {
    if (label) label.textContent = S.on ? MODES[S.mode] : OFF_LABEL;
    if (strip) strip.classList.toggle('off', !S.on);
  }

  // off → on (same mode) → next mode …; after the last mode the lights go off and come back on the first.
  function cycle() {
    if (!S.on) S.on = true;
    else if (S.mode < MODES.length - 1) S.mode++;
    else { S.mode = 0; S.on = false; }
    Persist.set('lightMode', S.mode);
    Persist.set('lightsOn', S.on);
    showLabel();
  }

  return {
    MODES,
    get beat() { return S.beat; },
    get on() { return S.on; },
    get mode() { return S.mode; },
    // Spectrum rows made since the page started (the history advances at a fixed rate).
    get rows() { return S.rows; },

    init() {
      cv = document.getElementById('lightCanvas');
      label = document.getElementById('lightMode');
      if (!cv) return;
      for (const el of document.querySelectorAll(PULSE)) el.classList.add('beat-pulse');
      strip = cv.closest('.light-strip');
      if (strip) {
        strip.classList.add('beat-pulse');
        strip.addEventListener('click', cycle);
      }
      showLabel();
    },

    frame(dt) {
      if (!cv) return;
      an.getByteFrequencyData(freq);
      an.getByteTimeDomainData(wave);
      let b = 0;
      for (const f of BASS_HZ) b += mag(f);
      b /= BASS_HZ.length;
      let e = 0;
      for (let i = 0; i < ENERGY_POINTS; i++) e += mag(fAt(i / (ENERGY_POINTS - 1)));
      e /= ENERGY_POINTS;
      S.bass = Math.max(b, S.bass * 0.88);
      S.energy = S.energy * 0.9 + e * 0.1;
      setBeat(S.on ? clamp((S.bass - 0.35) * 1.8, 0, 1) : 0);
      still = silent();
      const step = S.step = Number.isFinite(dt) && dt > 0 ? dt : 0;
      S.t += step * (0.6 + S.energy * 2.5);
      // The remainder carries over, so rows come every 50 ms at 60 Hz, 144 Hz or 30 Hz alike; a slow
      // frame adds the rows it spanned (at most a full history).
      S.rowClock += step;
      if (S.rowClock >= ROW_DT) {
        const n = Math.min(ROWS, Math.floor(S.rowClock / ROW_DT + 1e-9));
        S.rowClock = Math.max(0, S.rowClock - n * ROW_DT);
        for (let i = 0; i < n; i++) pushRow();
      }
      if (S.on) { paint(cv, S.mode, DPR(), 'strip'); dark = false; return; }
      // Off: cleared once (a resize clears the canvas by itself).
      if (fitCanvas(cv, true) || !dark) {
        const c = cv._lctx || (cv._lctx = cv.getContext('2d'));
        c.clearRect(0, 0, cv.width, cv.height);
        dark = true;
      }
    },

    // Draws one picture on another canvas (top banner, party mode), whether the strip is on or not.
    // Whether a canvas drawn with `behind` has its beat's light shown under it in this mode.
    lightBehind,
    // behind: the canvas lies over an element of the class `beat-light`, shown while `lightBehind(mode)`.
    drawOn(canvas, mode, scale = 1.6, id = 'party', behind = false) {
      if (!canvas) return;
      const m = Number.isInteger(mode) && mode >= 0 && mode < MODES.length ? mode : 0;
      paint(canvas, m, DPR() * scale, id, behind);
    },
  };
})();
