// The page shell: structure, load order, layout as a console, scrolling, clock, life signal, page-wide drop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, openConsole, startServer, launchBrowser, watchErrors, flatConsole, waitSettled, until } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

// The page as served, before any module has touched it.
async function servedDocument(page) {
  return page.evaluate(async () => {
    const d = new DOMParser().parseFromString(await (await fetch('/')).text(), 'text/html');
    const q = (s) => d.querySelector(s);
    const info = (s) => { const e = q(s); return e && { tag: e.tagName.toLowerCase(), cls: e.className, text: e.textContent.trim(), title: e.title }; };
    return {
      lang: d.documentElement.lang,
      charset: q('meta[charset]')?.getAttribute('charset'),
      viewport: q('meta[name=viewport]')?.content,
      title: d.title,
      icon: [q('link[rel=icon]')?.getAttribute('href'), q('link[rel=icon]')?.type],
      sheets: [...d.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
      inlineStyles: d.head.querySelectorAll('style').length,
      scripts: [...d.querySelectorAll('script')].map((s) => s.getAttribute('src')),
      scriptsAtEnd: [...d.querySelectorAll('script')].every((s) => s.parentElement === d.body),
      order: [...d.querySelectorAll('.app-scroll > *, #app > *, .console > *, .console-tilt > *, .stage > *, .fx-row > *, .bottom-row > *')]
        .map((e) => e.id || e.className || e.tagName.toLowerCase()),
      parents: Object.fromEntries(['settings', 'help', 'toast', 'app'].map((id) => [id, d.getElementById(id)?.parentElement.className])),
      els: Object.fromEntries([
        '.bg-art', '.topbar', '#soundName', '.brand img', '#recBtn', '#recLabel', '#clock', '#vuML', '#vuMR', '#subKnob', '#monoBtn',
        '#masterKnob', '#partyBtn', '#viewBtn', '#midiBtn', '#setBtn', '#helpBtn', '.light-strip', '#lightCanvas', '#lightMode',
        '#toTracks', '#trackView', '#library', '#micPanel', '#settings', '#help', '#settingsBody', '.close-set', '.close-help',
        '#deck0', '#deck1', '#mixer', '.console', '.console-tilt', '.stage', '.master-vu', '.top-btns',
      ].map((s) => [s, info(s)])),
      bgHidden: q('.bg-art')?.getAttribute('aria-hidden'),
      logo: [q('.brand img')?.getAttribute('src'), q('.brand img')?.alt],
      tag: d.querySelector('.topbar').textContent.includes('Darod Urorad Oded'),
      meters: ['#vuML', '#vuMR'].map((s) => [q(s).className, q(s).children.length, q(s).parentElement.textContent.trim()]),
      recDot: q('#recBtn').children.length,
      lightLabel: q('.light-strip').textContent.replace(/\s+/g, ' ').trim(),
      headings: ['#settings h2', '#help h2'].map((s) => [...d.querySelectorAll(s)].map((e) => e.textContent)),
      helpCards: [...d.querySelectorAll('#help h3')].map((e) => e.textContent),
      helpKeys: d.querySelectorAll('#help kbd').length,
      tips: d.querySelectorAll('#help li').length,
      editable: q('#soundName').isContentEditable || q('#soundName').getAttribute('contenteditable'),
    };
  });
}

test('the served page: head, regions, texts, tooltips and the fourteen scripts in order', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const d = await servedDocument(c.page);
  assert.equal(d.lang, 'fr');
  assert.equal(d.charset.toUpperCase(), 'UTF-8');
  assert.equal(d.viewport, 'width=device-width,initial-scale=1');
  assert.equal(d.title, 'KELMARO DUDOD');
  assert.deepEqual(d.icon, ['icon.png', 'image/png']);
  assert.deepEqual(d.sheets, ['style.css?v=lib1', 'facade3d.css?v=pads58', 'facades.css?v=pads58']);
  assert.equal(d.inlineStyles, 1);
  assert.deepEqual(d.scripts, [
    'js/ui.js?v=lib1', 'js/engine.js', 'js/keys.js', 'js/library.js?v=lib1', 'js/deck.js', 'js/sfx.js', 'js/extras.js?v=hp1',
    'js/mic.js?v=ret1', 'js/lights.js', 'js/main.js?v=hp1', 'js/alive.js', 'js/plus.js', 'js/tracks.js', 'js/detach.js',
  ]);
  assert.equal(d.scriptsAtEnd, true);
  assert.deepEqual(d.order, [
    'bg-art', 'app', 'topbar', 'console', 'console-tilt', 'stage', 'deck0', 'mixer', 'deck1', 'light-strip', 'trackView',
    'fx-row', 'echoPanel', 'reverbPanel', 'fxPanel', 'sirenPanel', 'padsPanel', 'bottom-row', 'library', 'micPanel',
    'settings', 'help', 'toast',
  ]);
  assert.deepEqual(d.parents, { settings: 'app-scroll', help: 'app-scroll', toast: 'app-scroll', app: 'app-scroll' });
  const e = d.els;
  for (const [sel, v] of Object.entries(e)) assert.ok(v, `${sel} exists`);
  const rows = [
    ['#soundName', 'text', 'KELMARO DUDOD'], ['#soundName', 'title', 'Clique pour mettre le nom de ton sound'],
    ['#recBtn', 'title', 'Enregistrer le mix (fichier .webm dans Téléchargements)'], ['#recLabel', 'text', 'REC'],
    ['#clock', 'text', '00:00'], ['.master-vu', 'title', 'Niveau master'],
    ['#monoBtn', 'text', 'STÉRÉO'], ['#monoBtn', 'title', 'Sortie master en stéréo ou en mono (sono mono)'],
    ['#partyBtn', 'text', 'SOIRÉE'], ['#partyBtn', 'title', 'Mode SOIRÉE plein écran : lumières, BPM et morceaux en grand (touche F)'],
    ['#viewBtn', 'text', '3D'], ['#viewBtn', 'title', 'Vue 3D : incline la console comme une vraie table de mixage'],
    ['#midiBtn', 'text', 'MIDI'], ['#midiBtn', 'title', 'MIDI LEARN : assigner ton contrôleur'],
    ['#setBtn', 'text', '⚙ RÉGLAGES'], ['#setBtn', 'title', 'Réglages : sorties audio, casque, MIDI, mémoire'],
    ['#helpBtn', 'text', '?'], ['#helpBtn', 'title', 'Raccourcis clavier'],
    ['.light-strip', 'title', 'Courbes lumineuses · clic = changer (courbes, spectre, onde, éteint)'],
    ['#toTracks', 'text', 'PISTES'], ['#toTracks', 'title', 'Voir les deux pistes en grand pour les caler'],
    ['#lightCanvas', 'tag', 'canvas'], ['#lightMode', 'tag', 'b'], ['.topbar', 'tag', 'header'], ['.stage', 'tag', 'main'],
    ['#deck0', 'cls', 'deck deck-a'], ['#deck1', 'cls', 'deck deck-b'], ['#mixer', 'cls', 'mixer'], ['#deck0', 'tag', 'section'],
    ['#mixer', 'tag', 'section'], ['#library', 'cls', 'library panel'], ['#library', 'tag', 'section'], ['#micPanel', 'tag', 'section'],
    ['#trackView', 'tag', 'section'], ['.light-strip', 'tag', 'section'],
    ['#settings', 'cls', 'overlay hidden'], ['#help', 'cls', 'overlay hidden'],
    ['.close-set', 'text', '✕'], ['.close-help', 'text', '✕'], ['.top-btns', 'cls', 'top-btns'],
  ];
  for (const [sel, key, want] of rows) assert.equal(e[sel][key], want, `${sel} ${key}`);
  assert.equal(d.bgHidden, 'true');
  assert.deepEqual(d.logo, ['kelmaro-logo.png', 'Kelmaro']);
  assert.equal(d.tag, true);
  assert.deepEqual(d.meters, [['vu h', 1, 'L'], ['vu h', 1, 'R']]);
  assert.equal(d.recDot, 2);
  assert.equal(d.lightLabel, 'LUMIÈRES · PISTES');
  assert.deepEqual(d.headings, [['Réglages'], ['Raccourcis clavier', 'Astuces']]);
  assert.deepEqual(d.helpCards, ['Platine A', 'Platine B', 'Sound system']);
  assert.equal(d.tips, 16);
  assert.ok(d.helpKeys >= 20);
  assert.ok(d.editable === true || d.editable === 'true');
  assert.deepEqual(c.errors, []);
});

test('start-up: the globals, zero console errors, and every module ran to its end', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const r = await c.page.evaluate(() => ({
    dpr: DPR(), accent: [...ACCENT], decks: Array.isArray(decks), frame: typeof frame,
    hidden: getComputedStyle(document.querySelector('[hidden]') || document.body).display,
    rootBg: getComputedStyle(document.documentElement).backgroundColor,
    bodyFont: [getComputedStyle(document.body).fontSize, getComputedStyle(document.body).margin, getComputedStyle(document.body).overflow],
  }));
  assert.equal(r.dpr, 1);
  assert.deepEqual(r.accent, ['#22a650', '#e53b2c']);
  assert.equal(r.decks, true);
  assert.equal(r.frame, 'function');
  assert.equal(r.rootBg, 'rgb(7, 8, 10)');
  assert.deepEqual(r.bodyFont, ['14px', '0px', 'hidden']);
  // Something with the hidden attribute is never displayed, whatever its own display rule says.
  const hid = await c.page.evaluate(() => {
    const el = h('div', 'knob');
    el.hidden = true;
    document.body.append(el);
    const d = getComputedStyle(el).display;
    el.remove();
    return d;
  });
  assert.equal(hid, 'none');
  assert.deepEqual(c.errors, []);
});

test('display loop: runs every frame and caps the elapsed time at 0.1 s after a stall', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const dts = await c.page.evaluate(() => new Promise((resolve) => {
    const L = typeof Lights !== 'undefined' ? Lights : (window.Lights = {});
    const orig = L.frame;
    const seen = [];
    L.frame = (dt) => { seen.push(dt); if (orig) orig.call(L, dt); };
    const nextFrames = (n, then) => requestAnimationFrame(() => (n > 1 ? nextFrames(n - 1, then) : then()));
    nextFrames(5, () => {
      const mark = seen.length;
      const until = performance.now() + 400;
      while (performance.now() < until) { /* the page is busy: no frame for 0.4 s */ }
      nextFrames(3, () => { L.frame = orig; resolve({ before: seen.slice(0, mark), after: seen.slice(mark) }); });
    });
  }));
  assert.ok(dts.before.length >= 4, `frames ran: ${dts.before.length}`);
  // A loaded machine may stall a frame before the test's own stall too: the cap holds for every frame.
  assert.ok(dts.before.every((d) => d > 0 && d <= 0.1), dts.before.join(' '));
  assert.equal(Math.max(...dts.after), 0.1, dts.after.join(' '));
  assert.deepEqual(c.errors, []);
});

test('laid out as a console at 1400 x 800: two equal decks around a 312 px mixer, rows in order', async (t) => {
  const c = await openConsole({ server, viewport: { width: 1400, height: 800 } });
  t.after(() => c.close());
  const { page } = c;
  await flatConsole(page); // boxes measured untilted
  await page.waitForTimeout(300);
  const dir = join(ROOT, 'build', 'screens');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, 'shell-1400x800.png') });
  const box = (s) => page.locator(s).first().boundingBox();
  const [top, d0, mx, d1, tv, fx, lib, mic] = await Promise.all(
    ['.topbar', '#deck0', '#mixer', '#deck1', '#trackView', '.fx-row', '#library', '#micPanel'].map(box));
  assert.equal(Math.round(mx.width), 312);
  assert.ok(Math.abs(d0.width - d1.width) < 1, `decks ${d0.width} / ${d1.width}`);
  assert.ok(d0.width > 400, 'decks take the room left by the mixer');
  assert.ok(d0.x < mx.x && mx.x + mx.width <= d1.x, 'A, mixer, B from left to right');
  assert.ok(Math.abs(d0.y - mx.y) < 1 && Math.abs(d1.y - mx.y) < 1, 'one row');
  assert.ok(top.y + top.height <= d0.y, 'header above the stage');
  // The track view is shown on a first start, in the light strip's place; LUMIÈRES brings the strip back there.
  assert.equal(await page.locator('.light-strip').isVisible(), false);
  assert.ok(d0.y + d0.height <= tv.y && tv.y + tv.height <= fx.y && fx.y + fx.height <= lib.y, 'stage, track view, effects, bottom row');
  await page.click('.tv-lights');
  const [strip, fx2] = await Promise.all(['.light-strip', '.fx-row'].map(box));
  assert.ok(d0.y + d0.height <= strip.y && strip.y + strip.height <= fx2.y, 'stage, lights, effects');
  assert.equal(Math.round(strip.height), 54);
  assert.ok(Math.abs(lib.y - mic.y) < 1 && lib.x + lib.width <= mic.x, 'library beside the microphone');
  const panels = await Promise.all(['#echoPanel', '#reverbPanel', '#fxPanel', '#sirenPanel', '#padsPanel'].map(box));
  for (let i = 1; i < panels.length; i++) {
    assert.ok(panels[i - 1].x + panels[i - 1].width <= panels[i].x && Math.abs(panels[i].y - panels[0].y) < 1, `fx panel ${i} in the row`);
  }
  const noScrollX = await page.evaluate(() => { const s = document.querySelector('.app-scroll'); return s.scrollWidth <= s.clientWidth; });
  assert.equal(noScrollX, true, 'no sideways scrolling at 1400 px');
  // Every library toolbar button stays inside the library panel, even with the longest ones shown.
  const outside = await page.evaluate(() => {
    const b = document.getElementById('libReconnect');
    b.textContent = '↻ Retrouver ma sélection (12 dossiers)';
    b.hidden = false;
    const lib = document.getElementById('library').getBoundingClientRect();
    const out = [...document.querySelectorAll('.lib-toolbar > *')].filter((e) => {
      const r = e.getBoundingClientRect();
      return r.width && (r.right > lib.right + 0.5 || r.left < lib.left - 0.5);
    }).map((e) => e.id || e.className);
    b.hidden = true;
    return out;
  });
  assert.deepEqual(outside, []);
  // The dark console palette is in place.
  const look = await page.evaluate(() => {
    const cs = (s, p) => getComputedStyle(document.querySelector(s)).getPropertyValue(p).trim();
    return [cs(':root', '--panel-a'), cs(':root', '--yellow'), cs(':root', '--acc'), cs('#mixer', 'border-radius')];
  });
  assert.deepEqual(look, ['#17191c', '#fcc419', '#fcc419', '14px']);
  assert.deepEqual(c.errors, []);
});

test('a window under 1260 x 720 scrolls the console instead of squeezing it', async (t) => {
  const c = await openConsole({ server, viewport: { width: 1000, height: 600 } });
  t.after(() => c.close());
  await flatConsole(c.page);
  const r = await c.page.evaluate(() => {
    const s = document.querySelector('.app-scroll');
    const app = document.getElementById('app').getBoundingClientRect();
    s.scrollTo(10000, 10000);
    return { w: app.width, h: app.height, sx: s.scrollLeft, sy: s.scrollTop, mixer: document.getElementById('mixer').getBoundingClientRect().width,
      page: [document.documentElement.scrollWidth <= innerWidth, document.documentElement.scrollHeight <= innerHeight] };
  });
  assert.ok(r.w >= 1260 && r.h >= 720, `console ${r.w} x ${r.h}`);
  assert.ok(r.sx > 0 && r.sy > 0, 'the scroll container scrolls both ways');
  assert.equal(Math.round(r.mixer), 312);
  assert.deepEqual(r.page, [true, true], 'the page itself does not scroll, only its container');
  assert.deepEqual(c.errors, []);
});

test('the texts a first evening starts with read whole at the usual screen sizes: empty decks\' hints, pad names, facade swatches, then real-length titles; signs fonts may lack drawn', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const { page } = c;
  const { clickMp3, loadByDrop } = await import('./panel-fixtures.mjs');
  // [what is on the decks, how to get there, the texts that must read whole]
  const STATES = [
    ['empty decks', async () => {}, '.deck .deck-artist, #padsPanel .pad-name'],
    ['two loaded decks', async () => {
      await loadByDrop(page, 0, clickMp3(20), 'Kelmaro Sound System feat. Jah Wobble - Midnight Dub Session (Extended Version).mp3');
      await loadByDrop(page, 1, clickMp3(20), 'Lee Scratch Perry & The Upsetters - Roots Rock Reggae Dubplate Special.mp3');
    }, '.deck :is(.deck-title, .deck-artist), #topShow .ts-line'],
  ];
  for (const [state, reach, texts] of STATES) {
    await reach();
    for (const [width, height] of [[1366, 768], [1400, 800], [1920, 1080], [2560, 1440]]) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => { $('#setBtn').click(); });
      await page.waitForFunction(() => document.querySelectorAll('#settingsBody .fv').length === 5);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const cut = await page.evaluate((texts) => {
        const whole = (e) => e.scrollWidth <= e.clientWidth + 1 && e.scrollHeight <= e.clientHeight + 1;
        const out = [...document.querySelectorAll(texts)].filter((e) => !whole(e)).map((e) => e.textContent);
        for (const e of document.querySelectorAll('#settingsBody .fv')) if (e.getBoundingClientRect().width < 40) out.push('swatch ' + e.className);
        return out;
      }, texts);
      await page.evaluate(() => $('#settings').classList.add('hidden'));
      assert.deepEqual(cut, [], `${state}, ${width} × ${height}`);
    }
  }
  // Signs that many system fonts lack are drawn by the style sheet wherever they stand, the help's tips included.
  const bare = await page.evaluate(() => {
    const out = [];
    const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      if (n.parentElement.closest('.glyph, script')) continue;
      for (const ch of Object.keys(UI.DRAWN)) if (n.data.includes(ch)) out.push(ch + ' in ' + n.parentElement.tagName + ': ' + n.data.trim().slice(0, 40));
    }
    return out;
  });
  assert.deepEqual(bare, []);
  assert.deepEqual(c.errors, []);
});

test('clock shows the local time as HH:MM; life signal: one POST at load, then every 10 s', async (t) => {
  const { context, userDataDir } = await launchBrowser();
  t.after(async () => { await context.close(); rmSync(userDataDir, { recursive: true, force: true }); });
  const page = context.pages()[0] ?? await context.newPage();
  const errors = watchErrors(page);
  const beats = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/alive') beats.push([r.method(), r.postData() ?? '']); });
  // The page's time stands still between the steps, however long a busy machine takes over them.
  const t0 = new Date(2026, 5, 21, 9, 5, 30);
  await page.clock.install({ time: t0 });
  await page.clock.pauseAt(t0);
  await page.goto(server.url);
  await page.waitForLoadState('load');
  assert.equal(await page.textContent('#clock'), '00:00', 'before the first tick');
  await until(() => beats.length >= 1);
  assert.deepEqual(beats, [['POST', '']]);
  await page.clock.runFor(1000);
  assert.equal(await page.textContent('#clock'), '09:05');
  await page.clock.runFor(9000);
  await page.clock.runFor(60000);
  assert.equal(await page.textContent('#clock'), '09:06');
  await until(() => beats.length >= 8);
  assert.equal(beats.length, 8, `beats at 0, 10 … 70 s: ${beats.length}`);
  assert.deepEqual(errors, []);

  // A launcher that does not answer: the failures stay silent (no uncaught rejection).
  await page.route('**/api/alive', (r) => r.abort());
  await page.clock.runFor(20000);
  await page.waitForTimeout(200);
  assert.equal(errors.filter((e) => !/Failed to load resource|ERR_FAILED/.test(e)).length, 0, errors.join('\n'));
});

test('page-wide drop: files dropped outside the decks and the library reach the library; claimed drops do not', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const r = await c.page.evaluate(() => {
    const got = [];
    const lib = typeof Library !== 'undefined' ? Library : (window.Library = {});
    const real = lib.fromDrop;
    lib.fromDrop = (e) => { got.push(e.dataTransfer.files[0].name); };
    const withFile = () => { const dt = new DataTransfer(); dt.items.add(new File(['x'], 'riddim.mp3', { type: 'audio/mpeg' })); return dt; };
    const fire = (el, type, dt) => { const e = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }); el.dispatchEvent(e); return e.defaultPrevented; };
    const strip = document.querySelector('.fx-row');
    const out = {};
    out.over = fire(strip, 'dragover', withFile());
    out.dropFile = fire(strip, 'drop', withFile());
    out.dropText = (() => { const dt = new DataTransfer(); dt.setData('text/plain', 'x'); return fire(strip, 'drop', dt); })();
    // A panel that claims the drop keeps it for itself.
    const claim = h('div');
    document.querySelector('.bottom-row').append(claim);
    claim.addEventListener('drop', (e) => e.preventDefault());
    out.claimed = fire(claim, 'drop', withFile());
    claim.remove();
    lib.fromDrop = real;
    out.got = got;
    return out;
  });
  assert.deepEqual(r, { over: true, dropFile: true, dropText: true, claimed: true, got: ['riddim.mp3'] });
  assert.deepEqual(c.errors, []);
});

test('restore of the decks: remembered tracks come back; a deck the user loads meanwhile keeps it; one failure stops nothing', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const cases = await c.page.evaluate(async () => {
    const real = { tracks: Library.tracks, render: Library.render, load: decks.map((d) => d.loadTrack), seq: decks.map((d) => d._loadSeq) };
    const run = async ({ stored, inLib, busy = [], fail = [] }) => {
      const asked = [];
      let rendered = 0;
      Library.tracks = inLib.map((key) => ({ key }));
      Library.render = () => { rendered++; };
      decks.forEach((d, i) => {
        d._loadSeq = busy.includes(i) ? 1 : 0;
        d.loadTrack = async (tr) => { asked.push([i, tr.key]); if (fail.includes(i)) throw new Error('boom'); return true; };
      });
      Persist.set('deck0', stored[0]);
      Persist.set('deck1', stored[1]);
      await Main.restoreDecks();
      return { asked, rendered };
    };
    const out = [
      await run({ stored: ['kA', 'kB'], inLib: ['kA', 'kB'] }),
      await run({ stored: ['kA', 'kB'], inLib: ['kB'] }),
      await run({ stored: ['kA', 'kB'], inLib: ['kA', 'kB'], busy: [0] }),
      await run({ stored: ['kA', 'kB'], inLib: ['kA', 'kB'], fail: [0] }),
      await run({ stored: [undefined, 'kB'], inLib: ['kA', 'kB'] }),
    ];
    Library.tracks = real.tracks;
    Library.render = real.render;
    decks.forEach((d, i) => { delete d.loadTrack; if (d.loadTrack !== real.load[i]) d.loadTrack = real.load[i]; d._loadSeq = real.seq[i]; });
    return out;
  });
  assert.deepEqual(cases, [
    { asked: [[0, 'kA'], [1, 'kB']], rendered: 1 },
    { asked: [[1, 'kB']], rendered: 1 }, // gone from the library: the deck stays empty
    { asked: [[1, 'kB']], rendered: 1 }, // the user's load on A wins
    { asked: [[0, 'kA'], [1, 'kB']], rendered: 1 },
    { asked: [[1, 'kB']], rendered: 1 },
  ]);
  assert.deepEqual(c.errors, []);
});

test('restore sequence: pads, outputs, MIDI (quiet, only once granted), marks, library, each after the previous; a failing step stops nothing', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const runs = await c.page.evaluate(async () => {
    const g = globalThis;
    // The page's own restore must be over first, or its later steps would land in these logs: it
    // ends by calling Library.restore (waited for here, at most 1.5 s should it be over already).
    await new Promise((res) => {
      const own = Library.restore;
      const timer = setTimeout(() => { Library.restore = own; res(); }, 1500);
      Library.restore = async function (...a) { Library.restore = own; clearTimeout(timer); try { return await own.apply(this, a); } finally { res(); } };
    });
    const hp = HP, midi = Midi;
    const real = { pads: g.restorePads, hp: hp.init, init: midi.init, marks: midi.markMapped, lib: Library.restore, midiOn: Persist.get('midiEnabled') };
    const run = async (midiEnabled, failing) => {
      const log = [];
      // Each step ends a little later, so a step that did not wait for the one before shows up out of order.
      const step = (name, ...args) => async () => {
        log.push('>' + name + args.join(''));
        await new Promise((r) => setTimeout(r, 20));
        log.push('<' + name);
        if (failing) throw new Error(name);
      };
      g.restorePads = step('pads');
      hp.init = step('hp');
      midi.init = (quiet) => step('midi', quiet)();
      midi.markMapped = step('marks');
      Library.restore = async (onDone) => { log.push('lib ' + typeof onDone); };
      Persist.set('midiEnabled', midiEnabled);
      await Main.restore();
      return log;
    };
    const out = [await run(true, true), await run(false, false)];
    g.restorePads = real.pads; hp.init = real.hp; midi.init = real.init; midi.markMapped = real.marks; Library.restore = real.lib;
    Persist.set('midiEnabled', real.midiOn);
    return out;
  });
  assert.deepEqual(runs, [
    ['>pads', '<pads', '>hp', '<hp', '>midi' + 'true', '<midi', '>marks', '<marks', 'lib function'],
    ['>pads', '<pads', '>hp', '<hp', '>marks', '<marks', 'lib function'],
  ]);
  assert.deepEqual(c.errors, []);
});

test('start-up: a builder that throws, or whose module is missing, is reported in the console and the rest of the console starts', async () => {
  const rows = [
    // [name, how the served module is changed, reports expected]
    ['light show that fails', ['lights.js', (body) => body + '\nLights.init = () => { throw new Error("panne"); };'], ['start-up : Lights.init']],
    ['siren and pads module missing', ['sfx.js', null], ['start-up : buildSiren', 'start-up : buildPads']],
  ];
  const { context } = await launchBrowser();
  try {
    for (const [name, [file, change], reports] of rows) {
      const page = await context.newPage();
      const errors = watchErrors(page);
      await page.route('**/js/' + file + '*', async (route) => {
        if (!change) { await route.fulfill({ status: 404, body: '' }); return; }
        const res = await route.fetch();
        await route.fulfill({ response: res, body: change(await res.text()) });
      });
      await page.goto(server.url);
      // The page before it may have closed with its last change in the committed copy only.
      await waitSettled(page);
      const started = await page.evaluate(async () => {
        const before = Main.lastFrame;
        // the display loop asked for its frame first: two frames later it has run, if it runs
        for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
        return {
          decks: document.querySelectorAll('#deck0 .platter, #deck1 .platter').length,
          mixer: !!document.querySelector('#mixer .xfader'),
          fx: document.querySelectorAll('#fxPanel .fx-deck').length,
          header: !!document.querySelector('#masterKnob .knob'),
          library: Library.onLoad === loadOnDeck,
          plus: document.body.dataset.theme,
          loop: Main.lastFrame > before,
        };
      });
      assert.deepEqual(started, { decks: 2, mixer: true, fx: 2, header: true, library: true, plus: 'rasta', loop: true }, name);
      for (const r of reports) assert.ok(errors.some((e) => e.startsWith('console: ' + r)), name + ': ' + r + ' in ' + errors.join(' | '));
      await page.close();
    }
  } finally {
    await context.close();
  }
});
