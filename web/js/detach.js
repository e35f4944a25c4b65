// Detach module: the library panel docked in place, floating above the console, or in a window of
// its own for a second screen. The same panel element moves each time, with all its handlers.

const LibDock = (() => {
  const MIN_W = 380, MIN_H = 180; // smallest floating panel
  const KEEP_X = 120, KEEP_Y = 40; // what must stay on screen of a floating panel
  const POLL_MS = 800, RESIZE_STORE_MS = 300;
  const WIN_NAME = 'kelmaro_bibliotheque';
  const WIN_DEFAULT = { w: 1000, h: 640, dx: 40, dy: 40 };
  const T = {
    float: '⇱ FLOTTANTE', win: '⧉ ÉCRAN À PART', back: '⇲ RATTACHER',
    floatTip: 'Détacher la bibliothèque : déplace-la par sa barre et redimensionne-la par le coin',
    winTip: 'Ouvrir la bibliothèque dans sa propre fenêtre, à glisser sur un autre écran',
    blocked: 'La fenêtre a été bloquée — autorise les fenêtres pop-up pour Kelmaro Sound',
    notHere: 'Impossible d\'ouvrir la fenêtre ici — essaie le mode FLOTTANTE',
    opened: 'Bibliothèque dans sa fenêtre : glisse-la sur ton autre écran',
  };

  const panel = document.getElementById('library');
  let mode = 'dock';
  let home = null, floatBtn = null, winBtn = null;
  let win = null, poll = 0, resizeTimer = 0, drag = null;
  // Keys pressed in the library window and not yet released there: released for it when it goes.
  const heldInWin = new Map();

  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  function storedRect(key) {
    const r = Persist.get(key, null);
    if (!r || typeof r !== 'object') return null;
    const out = { x: num(r.x), y: num(r.y), w: num(r.w), h: num(r.h) };
    return out.x === null || out.y === null || !(out.w > 0) || !(out.h > 0) ? null : out;
  }

  // ---- floating
  function fit(r) {
    const vw = innerWidth, vh = innerHeight;
    return {
      w: clamp(r.w, MIN_W, Math.max(MIN_W, vw)), h: clamp(r.h, MIN_H, Math.max(MIN_H, vh)),
      x: clamp(r.x, 0, Math.max(0, vw - KEEP_X)), y: clamp(r.y, 0, Math.max(0, vh - KEEP_Y)),
    };
  }
  // Rectangles are kept in screen pixels; a panel zoomed with the console on a large screen is placed in its own.
  const zoom = () => panel.currentCSSZoom || 1;
  function applyRect(r) {
    const f = fit(r), z = zoom();
    Object.assign(panel.style, { left: f.x / z + 'px', top: f.y / z + 'px', width: f.w / z + 'px', height: f.h / z + 'px' });
  }
  function currentRect() {
    const b = panel.getBoundingClientRect();
    return { x: Math.round(b.left), y: Math.round(b.top), w: Math.round(b.width), h: Math.round(b.height) };
  }
  function storeFloat() {
    const r = currentRect();
    if (r.w > 0 && r.h > 0) Persist.set('libFloat', r);
  }
  function clearFloating() {
    panel.classList.remove('floating', 'moving');
    for (const p of ['left', 'top', 'width', 'height']) panel.style.removeProperty(p);
    drag = null;
  }
  function putHome() {
    if (home && home.parentNode) home.parentNode.insertBefore(document.adoptNode(panel), home.nextSibling);
  }

  function float() {
    if (mode === 'float') return;
    if (mode === 'win') closeWin();
    const docked = currentRect();
    mode = 'float';
    document.body.appendChild(panel);
    panel.classList.add('floating');
    // A first floating panel rises from its docked place, whole inside the window (its foot and corner in reach).
    const h = 340;
    applyRect(storedRect('libFloat') || {
      x: docked.x + 30, y: Math.max(20, Math.min(docked.y - 260, innerHeight - h)), w: Math.max(620, 0.7 * docked.w), h,
    });
    update();
    Persist.set('libMode', 'float');
  }

  function dock() {
    if (mode === 'win') { closeWin(); return; }
    if (mode === 'float') storeFloat();
    mode = 'dock';
    clearFloating();
    putHome();
    update();
    Persist.set('libMode', 'dock');
  }

  // ---- moving a floating panel by its toolbar
  const NOT_HANDLES = 'button, input, select, textarea, label, .lib-tabs';
  function onDown(e) {
    if (mode !== 'float' || e.button !== 0 || e.target.closest(NOT_HANDLES)) return;
    const b = panel.getBoundingClientRect();
    drag = { id: e.pointerId, dx: e.clientX - b.left, dy: e.clientY - b.top };
    panel.classList.add('moving');
    try { e.currentTarget.setPointerCapture(e.pointerId); } catch (err) { /* still follows the moves */ }
    e.preventDefault();
  }
  function onMove(e) {
    if (!drag || e.pointerId !== drag.id) return;
    const w = panel.getBoundingClientRect().width, z = zoom();
    panel.style.left = clamp(e.clientX - drag.dx, -w + KEEP_X, innerWidth - KEEP_X) / z + 'px';
    panel.style.top = clamp(e.clientY - drag.dy, 0, innerHeight - KEEP_Y) / z + 'px';
  }
  function onUp(e) {
    if (!drag || e.pointerId !== drag.id) return;
    drag = null;
    panel.classList.remove('moving');
    if (mode === 'float') storeFloat();
  }

  // ---- the separate window
  function winRect() {
    const s = storedRect('libWin');
    const sx = screen.availLeft || 0, sy = screen.availTop || 0;
    const sw = screen.availWidth || WIN_DEFAULT.w, sh = screen.availHeight || WIN_DEFAULT.h;
    const r = s || { x: sx + WIN_DEFAULT.dx, y: sy + WIN_DEFAULT.dy, w: WIN_DEFAULT.w, h: WIN_DEFAULT.h };
    // Kept on the screen and no smaller than a usable panel, whatever was stored.
    const w = clamp(r.w, MIN_W, Math.max(MIN_W, sw)), h = clamp(r.h, MIN_H, Math.max(MIN_H, sh));
    return { w, h, x: clamp(r.x, sx, sx + Math.max(0, sw - w)), y: clamp(r.y, sy, sy + Math.max(0, sh - h)) };
  }
  // The content size is stored and reused as such: the outer size would grow the window at every opening.
  function storeWin(w) {
    try {
      const r = { x: w.screenX, y: w.screenY, w: w.innerWidth, h: w.innerHeight };
      if (r.w > 0 && r.h > 0 && Number.isFinite(r.x) && Number.isFinite(r.y)) Persist.set('libWin', r);
    } catch (e) { /* a window already gone has no place to keep */ }
  }

  function soundName() {
    const el = document.getElementById('soundName');
    const t = el ? el.textContent.trim() : '';
    return (t || 'Kelmaro Sound').replace(/[<&]/g, '');
  }

  function copyLook(w) {
    const d = w.document;
    for (const l of document.querySelectorAll('link[rel="stylesheet"]')) {
      const c = d.createElement('link');
      c.rel = 'stylesheet';
      c.href = l.href;
      d.head.appendChild(c);
    }
    for (const s of document.querySelectorAll('style')) d.head.appendChild(d.importNode(s, true));
    const icon = d.createElement('link');
    icon.rel = 'icon';
    icon.href = new URL('icon.png', location.href).href;
    d.head.appendChild(icon);
    for (const a of document.documentElement.attributes) d.documentElement.setAttribute(a.name, a.value);
    for (const a of document.body.attributes) d.body.setAttribute(a.name, a.value);
    d.body.classList.add('lib-window');
  }

  // Shortcuts work from the library window: its keys are replayed on the console's window.
  function forward(e) {
    const t = e.target;
    if (t && t.closest && t.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]')) return;
    if (e.key === ' ' || e.key.startsWith('Arrow')) e.preventDefault();
    if (e.type === 'keydown') heldInWin.set(e.code || e.key, e);
    else heldInWin.delete(e.code || e.key);
    replay(e.type, e);
  }
  function replay(type, e) {
    window.dispatchEvent(new KeyboardEvent(type, {
      key: e.key, code: e.code, repeat: type === 'keydown' && e.repeat, bubbles: true, cancelable: true,
      shiftKey: e.shiftKey, ctrlKey: e.ctrlKey, altKey: e.altKey, metaKey: e.metaKey,
    }));
  }
  // A window left with a key down (siren, cue preview) must not leave the console holding it.
  function releaseHeld() {
    for (const e of heldInWin.values()) replay('keyup', e);
    heldInWin.clear();
  }

  function openWin() {
    if (win && !win.closed) { win.focus(); return; }
    const r = winRect();
    let w = null;
    try {
      w = window.open('', WIN_NAME, `popup=yes,width=${Math.round(r.w)},height=${Math.round(r.h)},left=${Math.round(r.x)},top=${Math.round(r.y)}`);
    } catch (e) { w = null; }
    if (!w) { toast(T.blocked, 4500); return; }
    try {
      w.document.open();
      w.document.write('<!DOCTYPE html><html><head><meta charset="UTF-8"><title></title></head><body></body></html>');
      w.document.close();
      w.document.title = 'Bibliothèque — ' + soundName();
    } catch (e) {
      try { w.close(); } catch (err) { /* nothing left to close */ }
      toast(T.notHere, 4500);
      return;
    }
    copyLook(w);
    if (mode === 'float') { storeFloat(); clearFloating(); }
    mode = 'win';
    win = w;
    window.__libWin = w;
    w.document.body.appendChild(w.document.adoptNode(panel));
    update();
    UI.watchInput(w);
    w.addEventListener('keydown', forward, true);
    w.addEventListener('keyup', forward, true);
    w.addEventListener('blur', releaseHeld);
    w.addEventListener('pointerdown', () => {
      if (Engine.ctx.state !== 'running') Engine.ctx.resume().catch(() => {});
    }, true);
    w.addEventListener('pagehide', () => gone(w));
    clearInterval(poll);
    poll = setInterval(() => { if (w.closed) gone(w); }, POLL_MS);
    toast(T.opened);
  }

  // The window went by itself (its close button, or its page ending).
  function gone(w) {
    if (w !== win) return;
    storeWin(w);
    forget();
    putHome();
    update();
  }

  function forget() {
    releaseHeld();
    win = null;
    window.__libWin = null;
    clearInterval(poll);
    poll = 0;
    mode = 'dock';
  }

  function closeWin() {
    const w = win;
    if (!w) return;
    storeWin(w);
    forget();
    putHome();
    update();
    try { w.close(); } catch (e) { /* already closing */ }
  }

  function update() {
    if (!floatBtn) return;
    UI.label(floatBtn, mode === 'float' ? T.back : T.float);
    floatBtn.classList.toggle('on', mode === 'float');
    floatBtn.hidden = mode === 'win';
    UI.label(winBtn, mode === 'win' ? T.back : T.win);
    winBtn.classList.toggle('on', mode === 'win');
  }

  function init() {
    if (!panel || home) return;
    home = document.createComment('place de la bibliothèque');
    panel.parentNode.insertBefore(home, panel);
    const bar = panel.querySelector('.lib-toolbar');
    const title = bar && bar.querySelector('.lib-title');
    floatBtn = h('button', 'btn lib-dock-btn');
    floatBtn.id = 'libFloatBtn';
    floatBtn.title = T.floatTip;
    floatBtn.addEventListener('click', () => (mode === 'float' ? dock() : float()));
    winBtn = h('button', 'btn lib-dock-btn');
    winBtn.id = 'libWinBtn';
    winBtn.title = T.winTip;
    winBtn.addEventListener('click', () => (mode === 'win' ? closeWin() : openWin()));
    if (title) title.after(floatBtn, winBtn);
    else if (bar) bar.prepend(floatBtn, winBtn);
    if (bar) {
      bar.addEventListener('pointerdown', onDown);
      bar.addEventListener('pointermove', onMove);
      bar.addEventListener('pointerup', onUp);
      bar.addEventListener('pointercancel', onUp);
      bar.addEventListener('lostpointercapture', onUp);
    }
    // Resized by its corner: remembered once the resize settles.
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => {
        if (mode !== 'float' || drag) return;
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(() => { if (mode === 'float') storeFloat(); }, RESIZE_STORE_MS);
      }).observe(panel);
    }
    addEventListener('resize', () => { if (mode === 'float') applyRect(storedRect('libFloat') || currentRect()); });
    // The console going takes its library window along.
    addEventListener('pagehide', (e) => { if (!e.persisted && win) { const w = win; forget(); try { w.close(); } catch (err) { /* gone */ } } });
    update();
    if (Persist.get('libMode') === 'float') float();
  }

  init();
  return {
    float, dock, openWin, closeWin,
    get mode() { return mode; },
  };
})();
