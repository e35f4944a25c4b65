// Page helpers and the two control widgets (Knob, Slider) from which every knob and fader is made.

// ---- queries that also reach the separate library window

function libDoc() {
  try {
    const w = globalThis.__libWin;
    return w && !w.closed ? w.document : null;
  } catch { return null; }
}

function $(sel, root) {
  if (root) return root.querySelector(sel);
  const el = document.querySelector(sel);
  if (el) return el;
  const d = libDoc();
  return d ? d.querySelector(sel) : null;
}

function $$(sel, root) {
  if (root) return [...root.querySelectorAll(sel)];
  const d = libDoc();
  return [...document.querySelectorAll(sel), ...(d ? d.querySelectorAll(sel) : [])];
}

// Inner markup is only ever fixed program text; names from files go in through textContent.
function h(tag, cls, html) {
  const el = document.createElement(tag);
  if (cls) el.className = cls;
  if (html !== undefined && html !== null) el.innerHTML = html;
  return el;
}

function clamp(v, a, b) { return v < a ? a : v > b ? b : v; }

// ---- page-wide helpers that no widget owns, kept in one object so no later module can collide with them

const UI = {
  // One restartable write timer: a control being turned costs one write, and a close or reload inside
  // the delay still writes, since the page gets no other chance before it goes.
  writeBehind(ms, write) {
    let timer = 0;
    const flush = () => {
      if (!timer) return;
      clearTimeout(timer);
      timer = 0;
      write();
    };
    addEventListener('pagehide', flush);
    return {
      touch() {
        clearTimeout(timer);
        timer = setTimeout(flush, ms);
      },
      flush,
      cancel() { clearTimeout(timer); timer = 0; },
      get pending() { return timer !== 0; },
    };
  },

  // One IndexedDB database holding one store, opened on first use (the opening, worked or failed,
  // is shared by every later call). Gives `run(mode, act)`: one transaction, in which `act` gets the
  // store and returns its requests (or anything holding them); resolves with that once the
  // transaction has committed. The one rule for every caller: any failure (no database, a refused
  // open, an aborted transaction) rejects, so a read that failed is never taken for "nothing stored".
  idbStore(name, store) {
    let opening = null;
    const open = () => {
      if (!opening) {
        opening = new Promise((resolve, reject) => {
          const req = indexedDB.open(name, 1);
          req.onupgradeneeded = () => req.result.createObjectStore(store);
          req.onsuccess = () => resolve(req.result);
          req.onerror = () => reject(req.error);
          req.onblocked = () => reject(new Error('indexedDB blocked'));
        });
        opening.catch(() => {}); // each call reports it
      }
      return opening;
    };
    return async (mode, act) => {
      const db = await open();
      return new Promise((resolve, reject) => {
        const tx = db.transaction(store, mode);
        const out = act(tx.objectStore(store));
        tx.oncomplete = () => resolve(out);
        tx.onerror = tx.onabort = () => reject(tx.error || new Error('indexedDB transaction aborted'));
      });
    };
  },

  // Resolves in a task of its own, right after the tasks already waiting: long work cut into
  // slices lets the page answer in between, without the 4 ms that nested timers wait.
  nextTask() {
    return new Promise((resolve) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { ch.port1.close(); resolve(); };
      ch.port2.postMessage(0);
    });
  },

  // Two digits, and a time of day as HH:MM (clocks, history, file names).
  pad2(n) { return String(n).padStart(2, '0'); },
  // Named events for an owner of state: `on(t, fn)` adds a listener, `emit(t, ...args)` calls each in turn.
  emitter() {
    const lists = {};
    return {
      on(t, fn) { (lists[t] || (lists[t] = [])).push(fn); },
      emit(t, ...args) { for (const fn of lists[t] || []) fn(...args); },
    };
  },
  clock(d) { return UI.pad2(d.getHours()) + ':' + UI.pad2(d.getMinutes()); },

  // The window of the user's last press, key or drop (the console's, or the library's own): a dialog
  // opens where they are looking. Replayed keys and MIDI presses are synthetic and do not count.
  watchInput(w) {
    for (const type of ['pointerdown', 'keydown', 'drop']) {
      w.addEventListener(type, (e) => { if (e.isTrusted) UI.inputWin = w; }, true);
    }
  },
  inputWin: window,
  inputDoc() {
    let w = UI.inputWin;
    try { if (w !== window && (w.closed || !w.document.body)) w = UI.inputWin = window; } catch { w = UI.inputWin = window; }
    return w.document;
  },

  // A label that starts with a sign: the sign and the words each in their own element, so a narrow
  // toolbar can show the sign alone; signs that many system fonts lack are drawn by the style sheet
  // (class `glyph`, named by `data-g`). The text itself is unchanged (tooltips, tests, screen readers).
  DRAWN: { '⧉': 'win', '⌖': 'aim' },
  label(el, text) {
    const m = /^(\S) (.+)$/u.exec(text);
    if (!m || /[\p{L}\p{N}]/u.test(m[1])) { el.textContent = text; return; }
    const g = UI.DRAWN[m[1]];
    const mark = h('span', g ? 'glyph' : 'sign');
    if (g) mark.dataset.g = g;
    mark.textContent = m[1];
    const words = h('span', 'lbl');
    words.textContent = m[2];
    el.replaceChildren(mark, ' ', words);
  },

  // Steps a text's type down one pixel at a time from its present size, to no less than `floor`, while it
  // overflows its box (its width by default); true once it fits. For names and titles of unknown length.
  fitText(el, floor, overflows = (e) => e.scrollWidth > e.clientWidth) {
    let px = Math.round(parseFloat(getComputedStyle(el).fontSize));
    while (px > floor && overflows(el)) el.style.fontSize = --px + 'px';
    return !overflows(el);
  },

  // Writes a text only when it changed: the counters are read every frame but mostly stand still.
  setText(el, s) {
    if (el._t !== s) { el._t = s; el.textContent = s; }
  },

  // Runs an ordered table of [name, step] once. A step that names a missing module (a script that did
  // not load) or throws is reported in the console, and the steps after it still run.
  runSteps(label, steps) {
    for (const [name, step] of steps) {
      try { step(); } catch (e) { console.error(label + ' : ' + name, e); }
    }
  },

  // The same for steps that each wait for the one before. Their failures come from outside (an output
  // that is gone, MIDI refused, a file that cannot be read): a warning, and the next step runs.
  async runStepsInTurn(label, steps) {
    for (const [name, step] of steps) {
      try { await step(); } catch (e) { console.warn(label + ' : ' + name, e); }
    }
  },
};

UI.watchInput(window);

// ---- formats

function fmtTime(s, tenths = true) {
  if (!Number.isFinite(s) || s < 0) s = 0;
  if (!tenths) {
    const whole = Math.floor(s);
    return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
  }
  // Whole tenths first, so 65.37 cuts to 65.3 without float residue (the epsilon absorbs 0.3 * 10 = 2.999…).
  const t = Math.floor(s * 10 + 1e-6);
  return Math.floor(t / 600) + ':' + ((t % 600) / 10).toFixed(1).padStart(4, '0');
}

function fmtDb(v) { return (v > 0 ? '+' : '') + v.toFixed(1) + ' dB'; }

function fmtPct(v) { return Math.round(v * 100) + '%'; }

// ---- messages and dialogs

// Shown in the console's window, and also in the library's own window when the user acts there.
function toast(msg, ms = 2400) {
  const main = document.getElementById('toast');
  const here = UI.inputDoc();
  let other = null;
  if (here !== document) {
    other = here.getElementById('toast');
    if (!other && main) {
      other = here.body.appendChild(here.importNode(main, false));
      other.classList.remove('show');
    }
  }
  for (const el of [main, other]) {
    if (!el) continue;
    el.textContent = msg;
    el.classList.add('show');
    clearTimeout(el._hideT);
    el._hideT = setTimeout(() => el.classList.remove('show'), ms);
  }
}

function askConfirm(msg, yes = 'Oui') {
  return new Promise((resolve) => {
    const ov = h('div', 'overlay confirm-ov');
    const box = h('div', 'modal confirm-box');
    const text = h('div', 'c-msg');
    text.textContent = msg;
    const row = h('div', 'c-btns');
    const no = h('button', 'c-no');
    no.textContent = 'Annuler';
    const ok = h('button', 'c-yes on');
    ok.textContent = yes;
    row.append(no, ok);
    box.append(text, row);
    ov.append(box);
    const doc = UI.inputDoc();
    const done = (answer) => {
      doc.removeEventListener('keydown', onKey, true);
      ov.remove();
      resolve(answer);
    };
    // Capture phase: the console's shortcuts must not see the Enter or Escape that answers.
    const onKey = (e) => {
      if (e.key !== 'Enter' && e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      done(e.key === 'Enter');
    };
    no.addEventListener('click', () => done(false));
    ok.addEventListener('click', () => done(true));
    ov.addEventListener('click', (e) => { if (e.target === ov) done(false); });
    doc.addEventListener('keydown', onKey, true);
    doc.body.append(ov);
    ok.focus();
  });
}

function holdButton(btn, onDown, onUp) {
  btn.dataset.hold = '1';
  btn.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    try { btn.setPointerCapture(e.pointerId); } catch { /* synthetic presses have no pointer to capture */ }
    btn.classList.add('held');
    if (onDown) onDown(e);
  });
  const release = (e) => {
    if (!btn.classList.contains('held')) return;
    btn.classList.remove('held');
    if (onUp) onUp(e);
  };
  btn.addEventListener('pointerup', release);
  btn.addEventListener('pointercancel', release);
}

// ---- drawing helpers (knob drawing space: 40 x 40, centre 20,20, 0 deg up, clockwise)

function polar(angle, r) {
  const a = angle * Math.PI / 180;
  return { x: 20 + r * Math.sin(a), y: 20 - r * Math.cos(a) };
}

function arc(a0, a1, r = 16) {
  if (a1 < a0 + 0.6) a1 = a0 + 0.6;
  const p0 = polar(a0, r), p1 = polar(a1, r);
  const large = a1 - a0 > 180 ? 1 : 0;
  return 'M' + p0.x.toFixed(2) + ' ' + p0.y.toFixed(2) + ' A' + r + ' ' + r + ' 0 ' + large + ' 1 ' +
    p1.x.toFixed(2) + ' ' + p1.y.toFixed(2);
}

// The knob and fader widgets with their drawing helpers; only the two classes are shared.
const { Knob, Slider } = (() => {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  function svgEl(tag, attrs) {
    const el = document.createElementNS(SVG_NS, tag);
    for (const k in attrs) el.setAttribute(k, attrs[k]);
    return el;
  }

  // Shared gradients for the knobs' skirts, caps and shine, referenced by the style sheets.
  (function knobGradients() {
    const G = [
      ['kSkirt', 0.5, 0.35, 0.7, [[0, '#5a5d63'], [0.7, '#26282c'], [1, '#0c0d0e']]],
      ['kCap', 0.38, 0.3, 0.85, [[0, '#e6e7e2'], [0.35, '#9c9e99'], [0.75, '#4d4f4c'], [1, '#2a2b29']]],
      ['kCapCream', 0.38, 0.3, 0.85, [[0, '#fffbe9'], [0.45, '#e8dcb5'], [0.85, '#9c8a5c'], [1, '#5a4c2c']]],
      ['kCapBlack', 0.38, 0.3, 0.85, [[0, '#4a4d55'], [0.4, '#1c1e22'], [1, '#050506']]],
      ['kCapWhite', 0.38, 0.3, 0.85, [[0, '#ffffff'], [0.55, '#e3e5ea'], [1, '#9ea2ab']]],
      ['kSkirtGold', 0.5, 0.35, 0.7, [[0, '#f3d27a'], [0.7, '#9b7426'], [1, '#4a3510']]],
      ['kShine', 0.35, 0.22, 0.6, [[0, '#fff', 0.55], [0.5, '#fff', 0.08], [1, '#fff', 0]]],
    ];
    const svg = svgEl('svg', { width: 0, height: 0, 'aria-hidden': 'true' });
    svg.style.position = 'absolute';
    const defs = svgEl('defs', {});
    for (const [id, cx, cy, r, stops] of G) {
      const g = svgEl('radialGradient', { id, cx, cy, r });
      for (const [offset, color, opacity] of stops) {
        const s = svgEl('stop', { offset, 'stop-color': color });
        if (opacity !== undefined) s.setAttribute('stop-opacity', opacity);
        g.append(s);
      }
      defs.append(g);
    }
    svg.append(defs);
    document.body.prepend(svg);
  })();

  // ---- widgets

  function wheelDelta(e) {
    // Chromium turns Shift + wheel into a horizontal scroll; the fine step must still work.
    return e.deltaY || (e.shiftKey ? e.deltaX : 0);
  }

  // Every widget value change goes through here: clamped, drawn, its handler, then the global hook.
  function setControl(w, v, silent) {
    if (!Number.isFinite(v)) return;
    w.v = clamp(v, w.o.min, w.o.max);
    w.render();
    if (!silent && w.o.onChange) w.o.onChange(w.v);
    onCtlChange(w);
  }

  class Knob {
    constructor(parent, opts) {
      this.o = Object.assign({ min: 0, max: 1, value: 0, label: '', format: (v) => v.toFixed(2), bipolar: false }, opts);
      if (this.o.def === undefined) this.o.def = this.o.value;
      this.v = clamp(this.o.value, this.o.min, this.o.max);
      this.dragging = false;
      this._hideT = 0;

      const root = this.root = h('div', 'knob');
      root._ctl = this;
      if (this.o.color) root.style.setProperty('--kc', this.o.color);
      root.title = (this.o.tip || this.o.label) + ' — glisser haut/bas · Maj = précis · double-clic = reset';
      const svg = this.svg = svgEl('svg', { viewBox: '0 0 40 40' });
      svg.append(svgEl('path', { class: 'k-track', d: arc(-135, 135, 16) }));
      this.valArc = svgEl('path', { class: 'k-val' });
      svg.append(this.valArc);
      this.rot = svgEl('g', { class: 'k-rot' });
      this.rot.append(
        svgEl('circle', { class: 'k-skirt', cx: 20, cy: 20, r: 13 }),
        svgEl('circle', { class: 'k-knurl', cx: 20, cy: 20, r: 12.2 }),
        svgEl('circle', { class: 'k-cap', cx: 20, cy: 20, r: 9.6 }),
        svgEl('line', { class: 'k-ptr', x1: 20, y1: 17.5, x2: 20, y2: 8.6 }),
      );
      svg.append(this.rot, svgEl('circle', { class: 'k-shine', cx: 20, cy: 20, r: 9.6 }));
      this.labelEl = h('div', 'k-label');
      this.labelEl.textContent = this.o.label;
      root.append(svg, this.labelEl);
      this._bind();
      parent.append(root);
      this.render();
      if (this.o.onChange) this.o.onChange(this.v);
    }

    _bind() {
      const svg = this.svg, o = this.o;
      let y0 = 0, v0 = 0;
      svg.addEventListener('pointerdown', (e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        try { svg.setPointerCapture(e.pointerId); } catch { /* no pointer to capture */ }
        y0 = e.clientY; v0 = this.v;
        this.dragging = true;
        this.showValue();
      });
      svg.addEventListener('pointermove', (e) => {
        if (!this.dragging) return;
        this.set(v0 + ((y0 - e.clientY) / 160) * (o.max - o.min) * (e.shiftKey ? 0.2 : 1));
        this.showValue();
      });
      const end = () => { if (!this.dragging) return; this.dragging = false; this.hideSoon(); };
      svg.addEventListener('pointerup', end);
      svg.addEventListener('pointercancel', end);
      svg.addEventListener('dblclick', () => { this.set(o.def); this.showValue(); this.hideSoon(); });
      svg.addEventListener('wheel', (e) => {
        e.preventDefault();
        const dy = wheelDelta(e);
        if (dy) this.set(this.v - Math.sign(dy) * (o.max - o.min) * (e.shiftKey ? 0.005 : 0.025));
        this.showValue();
        this.hideSoon();
      }, { passive: false });
    }

    showValue() {
      clearTimeout(this._hideT);
      this.labelEl.textContent = this.o.format(this.v);
      this.labelEl.classList.add('val');
    }

    hideSoon() {
      clearTimeout(this._hideT);
      this._hideT = setTimeout(() => {
        this.labelEl.textContent = this.o.label;
        this.labelEl.classList.remove('val');
      }, 900);
    }

    set(v, silent = false) { setControl(this, v, silent); }

    angleOf(v) {
      const span = this.o.max - this.o.min;
      return -135 + 270 * (span ? (v - this.o.min) / span : 0);
    }

    render() {
      const a = this.angleOf(this.v);
      const origin = this.o.bipolar ? this.angleOf(clamp(this.o.def, this.o.min, this.o.max)) : -135;
      this.valArc.setAttribute('d', arc(Math.min(a, origin), Math.max(a, origin), 16));
      this.valArc.style.opacity = Math.abs(a - origin) < 1 ? 0 : 1;
      this.rot.setAttribute('transform', 'rotate(' + a.toFixed(1) + ' 20 20)');
    }
  }

  class Slider {
    constructor(parent, opts) {
      this.o = Object.assign({ min: 0, max: 1, value: 0, orient: 'v', invert: false, cls: '' }, opts);
      if (this.o.def === undefined) this.o.def = this.o.value;
      this.v = clamp(this.o.value, this.o.min, this.o.max);
      this.drag = null;
      const vert = this.o.orient !== 'h';
      const root = this.root = h('div', 'slider ' + (vert ? 'slider-v' : 'slider-h') + (this.o.cls ? ' ' + this.o.cls : ''));
      root._ctl = this;
      if (this.o.title) root.title = this.o.title;
      const track = h('div', 's-track');
      this.fill = h('div', 's-fill');
      track.append(this.fill);
      this.thumb = h('div', 's-thumb');
      root.append(track, h('div', 's-center'), this.thumb);
      this._bind();
      parent.append(root);
      this.render();
      if (this.o.onChange) this.o.onChange(this.v);
    }

    thumbLen() {
      const th = parseFloat(getComputedStyle(this.root).getPropertyValue('--th'));
      if (Number.isFinite(th)) return th;
      return this.o.orient !== 'h' ? this.thumb.offsetHeight : this.thumb.offsetWidth;
    }

    _bind() {
      const root = this.root, o = this.o, vert = o.orient !== 'h';
      const pos = (e) => (vert ? e.clientY : e.clientX);
      root.addEventListener('pointerdown', (e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        try { root.setPointerCapture(e.pointerId); } catch { /* no pointer to capture */ }
        this.drag = { p0: pos(e), v0: this.v };
      });
      root.addEventListener('pointermove', (e) => {
        if (!this.drag) return;
        const travel = (vert ? root.clientHeight : root.clientWidth) - this.thumbLen();
        // pointer positions are on the screen, the travel in the slider's own (possibly zoomed) pixels
        let d = (pos(e) - this.drag.p0) / (root.currentCSSZoom || 1) / Math.max(20, travel);
        if (vert) d = -d;
        if (o.invert) d = -d;
        this.set(this.drag.v0 + d * (o.max - o.min) * (e.shiftKey ? 0.15 : 1));
      });
      const end = () => { this.drag = null; };
      root.addEventListener('pointerup', end);
      root.addEventListener('pointercancel', end);
      root.addEventListener('dblclick', () => this.set(o.def));
      root.addEventListener('wheel', (e) => {
        e.preventDefault();
        const dy = wheelDelta(e);
        if (!dy) return;
        let d = -Math.sign(dy) * (o.max - o.min) * (e.shiftKey ? 0.004 : 0.02);
        if (o.invert) d = -d;
        this.set(this.v + d);
      }, { passive: false });
    }

    set(v, silent = false) { setControl(this, v, silent); }

    render() {
      const span = this.o.max - this.o.min;
      let f = span ? (this.v - this.o.min) / span : 0;
      if (this.o.invert) f = 1 - f;
      const at = 'calc((100% - var(--th, 16px)) * ' + f.toFixed(5) + ')';
      const size = 'calc((100% - var(--th, 16px)) * ' + f.toFixed(5) + ' + var(--th, 16px) / 2)';
      if (this.o.orient !== 'h') { this.thumb.style.bottom = at; this.fill.style.height = size; }
      else { this.thumb.style.left = at; this.fill.style.width = size; }
    }
  }

  return { Knob, Slider };
})();
