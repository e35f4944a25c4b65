// Library dock: floating by its button, moved by its toolbar and kept reachable, remembered across
// a reload, docked back without leftovers; the separate window with the panel, its look, the
// forwarded keys, its return home and its size over several openings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, waitStarted } from './harness.mjs';

let c, page;
before(async () => { c = await openConsole(); page = c.page; });
after(async () => { await c?.close(); });

const rect = () => page.evaluate(() => {
  const b = document.getElementById('library').getBoundingClientRect();
  return { x: Math.round(b.left), y: Math.round(b.top), w: Math.round(b.width), h: Math.round(b.height) };
});
const state = () => page.evaluate(() => {
  const p = document.getElementById('library');
  let homes = 0;
  const it = document.createNodeIterator(document, NodeFilter.SHOW_COMMENT);
  for (let n = it.nextNode(); n; n = it.nextNode()) if (n.data === 'place de la bibliothèque') homes++;
  return {
    mode: LibDock.mode, panels: document.querySelectorAll('#library').length, homes,
    home: !!p.previousSibling && p.previousSibling.data === 'place de la bibliothèque', floating: p.classList.contains('floating'),
    floatBtn: [$('#libFloatBtn').textContent, $('#libFloatBtn').classList.contains('on'), $('#libFloatBtn').hidden],
    winBtn: [$('#libWinBtn').textContent, $('#libWinBtn').classList.contains('on')],
    libMode: Persist.get('libMode'), inline: p.getAttribute('style') || '',
  };
});

test('floating starts beside the docked place, moves by its toolbar, stays reachable and comes back after a reload', async () => {
  // The click scrolls the button into view first (the console is taller than the window with the
  // track view shown), so the docked place is read where the click will find it.
  await page.locator('#libFloatBtn').scrollIntoViewIfNeeded();
  const docked = await rect();
  await page.click('#libFloatBtn');
  const s = await state();
  assert.deepEqual([s.mode, s.floating, s.floatBtn, s.winBtn, s.libMode], ['float', true, ['⇲ RATTACHER', true, false], ['⧉ ÉCRAN À PART', false], 'float']);
  const vp = page.viewportSize();
  const r = await rect();
  assert.deepEqual(r, {
    x: Math.min(docked.x + 30, vp.width - 120), y: Math.max(20, Math.min(docked.y - 260, vp.height - 340)),
    w: Math.round(Math.min(vp.width, Math.max(620, 0.7 * docked.w))), h: 340,
  });

  // Dragged by its title far to the left: 120 px stay in sight.
  const title = await page.locator('#library .lib-title').boundingBox();
  await page.mouse.move(title.x + 5, title.y + 5);
  await page.mouse.down();
  await page.mouse.move(-3000, 200, { steps: 4 });
  await page.mouse.up();
  const moved = await rect();
  assert.equal(moved.x, -moved.w + 120);
  assert.deepEqual(await page.evaluate(() => Persist.get('libFloat')), moved);
  await page.waitForTimeout(700);
  await page.reload();
  await waitStarted(page);
  const again = await state();
  assert.deepEqual([again.mode, again.floating], ['float', true]);
  assert.equal((await rect()).x, 0);

  await page.click('#libFloatBtn');
  const back = await state();
  assert.deepEqual([back.mode, back.home, back.floating, back.inline, back.libMode, back.floatBtn[0]], ['dock', true, false, '', 'dock', '⇱ FLOTTANTE']);
});

test('a stored floating rectangle is fitted to the viewport; fifty float and dock cycles leave one panel and one home', async () => {
  const vp = page.viewportSize();
  for (const [stored, want] of [
    [{ x: 50, y: 60, w: 9000, h: 9000 }, { x: 50, y: 60, w: vp.width, h: vp.height }],
    [{ x: 50, y: 60, w: 10, h: 10 }, { x: 50, y: 60, w: 380, h: 180 }],
    [{ x: -500, y: -50, w: 700, h: 300 }, { x: 0, y: 0, w: 700, h: 300 }],
  ]) {
    await page.evaluate((r) => { Persist.set('libFloat', r); LibDock.float(); }, stored);
    assert.deepEqual(await rect(), want, JSON.stringify(stored));
    await page.evaluate(() => LibDock.dock());
  }
  await page.evaluate(() => { for (let i = 0; i < 50; i++) { $('#libFloatBtn').click(); $('#libFloatBtn').click(); } });
  const s = await state();
  assert.deepEqual([s.mode, s.panels, s.homes, s.home], ['dock', 1, 1, true]);
  // One click handler: one click floats, the next docks.
  await page.evaluate(() => $('#libFloatBtn').click());
  assert.equal((await state()).mode, 'float');
  await page.evaluate(() => $('#libFloatBtn').click());
  assert.equal((await state()).mode, 'dock');
});

// The library's toolbar as laid out: whether its keys stand in one row inside the panel, whether the search
// field shows its whole placeholder, and whether the keys and texts of the panel's foot keep clear of each other.
const toolbarFit = (p) => p.evaluate(async () => {
  // A window's style sheets may still be on their way when its page has loaded.
  while ([...document.querySelectorAll('link[rel="stylesheet"]')].some((l) => !l.sheet)) await new Promise((r) => setTimeout(r, 20));
  const lib = document.getElementById('library'), box = lib.getBoundingClientRect();
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const inFoot = (e) => { for (let x = e; !x.classList.contains('lib-toolbar'); x = x.parentElement) if (getComputedStyle(x).position === 'absolute') return true; return false; };
  const inRow = [...lib.querySelectorAll('.lib-toolbar > *, .lib-toolbar > * > *')]
    .filter((e) => shown(e) && !inFoot(e) && getComputedStyle(e).display !== 'contents' && e.getBoundingClientRect().width > 0);
  const mids = inRow.map((e) => { const r = e.getBoundingClientRect(); return (r.top + r.bottom) / 2; });
  const s = document.getElementById('libSearch'), cs = getComputedStyle(s);
  const g = document.createElement('canvas').getContext('2d');
  g.font = cs.font;
  const need = g.measureText(s.placeholder).width + parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight);
  const foot = [...lib.querySelectorAll('.lib-count, .lib-hint, .lib-manage')].filter((e) => shown(e) && getComputedStyle(e).position === 'absolute' && e.textContent.trim())
    .map((e) => e.getBoundingClientRect());
  const overlap = foot.some((a, i) => foot.some((b, j) => j > i && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom));
  const outside = [...inRow.map((e) => e.getBoundingClientRect()), ...foot].some((r) => r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.bottom > box.bottom + 0.5);
  return { oneRow: Math.max(...mids) - Math.min(...mids) < 4, placeholder: !shown(s) || s.clientWidth >= need, overlap, outside };
});
const FITS = { oneRow: true, placeholder: true, overlap: false, outside: false };

test('the toolbar keeps one row with the whole search placeholder, docked and floating at its first size, in every view', async () => {
  for (const [width, height, where, view] of [
    [1400, 800, 'dock', 'lib'], [1400, 800, 'dock', 'hist'], [1400, 800, 'float', 'lib'], [1400, 800, 'float', 'queue'],
    [1400, 800, 'float', 'hist'], [1366, 768, 'dock', 'lib'], [1366, 768, 'float', 'lib'], [1920, 1080, 'float', 'queue'],
    [2560, 1440, 'float', 'lib'],
  ]) {
    await page.setViewportSize({ width, height });
    const docked = await page.evaluate(([where, view]) => {
      LibDock.dock();
      Persist.set('libFloat', null); // floating at its first size, from the docked place at this size
      const b = document.getElementById('library').getBoundingClientRect();
      if (where === 'float') LibDock.float();
      document.querySelector(`.lib-tab[data-v="${view}"]`).click();
      return { x: Math.round(b.left), y: Math.round(b.top), w: Math.round(b.width) };
    }, [where, view]);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await toolbarFit(page), FITS, `${width} × ${height} ${where} / ${view}`);
    // On the screen where it was asked for, also when the console is zoomed on a large screen.
    if (where === 'float') {
      const r = await rect();
      assert.ok(Math.abs(r.x - Math.min(docked.x + 30, width - 120)) <= 1 && Math.abs(r.y - Math.max(20, Math.min(docked.y - 260, height - 340))) <= 1 &&
        Math.abs(r.w - Math.min(width, Math.max(620, 0.7 * docked.w))) <= 1 && Math.abs(r.h - 340) <= 1, `${width} × ${height}: ${JSON.stringify([docked, r])}`);
    }
  }
  await page.setViewportSize({ width: 1400, height: 800 });
  await page.evaluate(() => { document.querySelector('.lib-tab[data-v="lib"]').click(); LibDock.dock(); Persist.set('libFloat', null); });
});

test('a refused window leaves the panel docked with the toast', async () => {
  const r = await page.evaluate(() => {
    const open = window.open;
    window.open = () => null;
    try { $('#libWinBtn').click(); } finally { window.open = open; }
    return [LibDock.mode, document.getElementById('toast').textContent];
  });
  assert.deepEqual(r, ['dock', 'La fenêtre a été bloquée — autorise les fenêtres pop-up pour Kelmaro Sound']);
  assert.equal((await state()).home, true);
});

test('the separate window takes the panel, its look and the keys, and gives it back at the same size', async () => {
  await page.evaluate(() => { document.body.dataset.theme = 'neon'; document.getElementById('soundName').textContent = 'Jah <b>&Sound'; });
  const sizes = [];
  for (let round = 0; round < 3; round++) {
    const [popup] = await Promise.all([c.context.waitForEvent('page'), page.click('#libWinBtn')]);
    await popup.waitForLoadState();
    const inWin = await page.evaluate(() => ({
      mode: LibDock.mode, found: $('#libSearch') && $('#libSearch').ownerDocument === window.__libWin.document,
      inMain: document.querySelectorAll('#library').length, winBtn: $('#libWinBtn').textContent, floatHidden: $('#libFloatBtn').hidden,
    }));
    assert.deepEqual(inWin, { mode: 'win', found: true, inMain: 0, winBtn: '⇲ RATTACHER', floatHidden: true });
    const look = await popup.evaluate(() => ({
      title: document.title, theme: document.body.dataset.theme, win: document.body.classList.contains('lib-window'),
      sheets: document.querySelectorAll('link[rel="stylesheet"]').length, icon: document.querySelector('link[rel="icon"]').href,
      size: [innerWidth, innerHeight],
    }));
    assert.equal(look.title, 'Bibliothèque — Jah b>Sound');
    assert.deepEqual([look.theme, look.win, look.sheets, look.icon.endsWith('/icon.png')], ['neon', true, 3, true]);
    if (round === 0) assert.deepEqual(await toolbarFit(popup), FITS, 'in its window');
    sizes.push(look.size);

    if (round === 0) {
      // Space and the arrows reach the console and do not scroll the library; typing in the search field stays there.
      await page.evaluate(() => {
        window.__keys = [];
        window.addEventListener('keydown', (e) => window.__keys.push(['down', e.key, e.code]));
        window.addEventListener('keyup', (e) => window.__keys.push(['up', e.key, e.code]));
      });
      await popup.evaluate(() => {
        window.__prevented = [];
        window.addEventListener('keydown', (e) => window.__prevented.push([e.key, e.defaultPrevented]));
      });
      await popup.keyboard.down(' ');
      // Space held in the library window sounds the siren in the console.
      assert.equal(await page.evaluate(() => sirenBtn.classList.contains('held')), true);
      await popup.keyboard.press('ArrowLeft');
      await popup.focus('#libSearch');
      await popup.keyboard.type('zi');
      // Leaving the window with Space still down releases it on the console.
      await popup.evaluate(() => window.dispatchEvent(new Event('blur')));
      assert.equal(await page.evaluate(() => sirenBtn.classList.contains('held')), false);
      const keys = await page.evaluate(() => window.__keys);
      assert.deepEqual(keys, [['down', ' ', 'Space'], ['down', 'ArrowLeft', 'ArrowLeft'], ['up', 'ArrowLeft', 'ArrowLeft'], ['up', ' ', 'Space']]);
      assert.equal(await popup.evaluate(() => document.getElementById('libSearch').value), 'zi');
      assert.deepEqual(await popup.evaluate(() => window.__prevented), [[' ', true], ['ArrowLeft', true], ['z', false], ['i', false]]);
      await popup.evaluate(() => { const s = document.getElementById('libSearch'); s.value = ''; s.dispatchEvent(new Event('input', { bubbles: true })); });
    }

    // Closed by its own close button: home again, place and size kept.
    await popup.close();
    await page.waitForFunction(() => LibDock.mode === 'dock', null, { timeout: 30000 });
    const s = await state();
    assert.deepEqual([s.home, s.winBtn[0], s.floatBtn[2]], [true, '⧉ ÉCRAN À PART', false]);
    const stored = await page.evaluate(() => Persist.get('libWin'));
    assert.ok(stored.w > 0 && stored.h > 0, JSON.stringify(stored));
  }
  assert.deepEqual(sizes[1], sizes[0]);
  assert.deepEqual(sizes[2], sizes[0]);
  assert.equal(await page.evaluate(() => window.__libWin), null);
  assert.deepEqual(c.errors, []);
});

test('a load confirmation opens above the floating panel, and in the library window when the click was there', async () => {
  const { clickMp3, loadByDrop } = await import('./panel-fixtures.mjs');
  await loadByDrop(page, 0, clickMp3(20), 'a.mp3');
  await page.evaluate(async () => {
    if (Engine.ctx.state !== 'running') await Engine.ctx.resume();
    Library.add([decks[0].track.file]);
    Library.render();
  });
  const rowBtn = '#library tbody tr[data-id] button[data-a="a"]';
  const play = () => page.evaluate(() => { if (!decks[0].playing) decks[0].togglePlay(); return decks[0].playing; });
  // Where the dialog opened, and whether its "Annuler" is what a click at its centre reaches.
  const dialog = (p) => p.evaluate(() => {
    const ov = document.querySelector('.confirm-ov');
    if (!ov) return null;
    const no = ov.querySelector('.c-no'), b = no.getBoundingClientRect();
    return { text: ov.querySelector('.c-msg').textContent, onTop: document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) === no };
  });
  const MSG = 'La platine A est en lecture. Charger quand même ?';

  await page.evaluate(() => LibDock.float());
  assert.equal(await play(), true);
  await page.click(rowBtn);
  await page.waitForSelector('.confirm-ov');
  assert.deepEqual(await dialog(page), { text: MSG, onTop: true });
  await page.click('.confirm-ov .c-no');
  assert.deepEqual(await page.evaluate(() => [!!document.querySelector('.confirm-ov'), decks[0].playing]), [false, true]);
  await page.evaluate(() => LibDock.dock());

  const [popup] = await Promise.all([c.context.waitForEvent('page'), page.click('#libWinBtn')]);
  await popup.waitForLoadState();
  await popup.click(rowBtn);
  await popup.waitForSelector('.confirm-ov');
  assert.deepEqual([await dialog(popup), await dialog(page)], [{ text: MSG, onTop: true }, null], 'asked on the screen the click came from');
  const seq = await page.evaluate(() => decks[0]._loadSeq);
  await popup.click('.confirm-ov .c-yes');
  await page.waitForFunction((s) => decks[0]._loadSeq > s, seq);
  assert.equal(await popup.evaluate(() => !!document.querySelector('.confirm-ov')), false);
  await popup.close();
  await page.waitForFunction(() => LibDock.mode === 'dock', null, { timeout: 2000 });
  await page.evaluate(() => { if (decks[0].playing) decks[0].togglePlay(); });
  assert.deepEqual(c.errors, []);
});
