// Every text of the console, in every facade and colour theme, read against what is really drawn under
// it: the page is shot once with all text made invisible, and each text's colour (with its opacity) is
// compared with the pixels under its own lines. The least readable quarter of those pixels must still
// give 4.5 : 1. Measured on the console with two loaded decks, the track view and the library, the
// settings and help overlays, a confirmation and party mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, waitStill, waitDefaultPads } from './harness.mjs';
import { clickMp3, loadByDrop } from './panel-fixtures.mjs';

const MIN_RATIO = 4.5;
const VIEW = { width: 1400, height: 1900 }; // the whole console in one shot, without scrolling

let c, page;
before(async () => {
  c = await openConsole({ viewport: VIEW });
  page = c.page;
  await waitDefaultPads(page); // pads 5-8 read with their sounds' names and colours, not mid-relabel
  await loadByDrop(page, 0, clickMp3(20), 'Midnight Dub Session - Kelmaro Sound System.mp3');
  await loadByDrop(page, 1, clickMp3(20), 'Roots Rock Reggae (Original Mix).mp3');
  await page.evaluate(() => { Library.add([decks[0].track.file, decks[1].track.file]); Library.render(); });
  await page.addScriptTag({ content: `(${contrastRig.toString()})();` });
});
after(async () => { await c?.close(); });

// Put into the page: lists the texts of a region with their colours and line boxes, and reads them
// against a shot of the same view without text.
function contrastRig() {
  // Computed colours come as rgb()/rgba() or, for mixed colours, as color(srgb r g b / a) in 0..1.
  const parse = (s) => {
    let m = /rgba?\(([^)]+)\)/.exec(s);
    if (m) {
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    }
    m = /color\(srgb ([^)]+)\)/.exec(s);
    if (!m) throw new Error('colour not read: ' + s);
    const [r, g, b, a = 1] = m[1].split(/[ /]+/).filter(Boolean).map(Number);
    return { r: r * 255, g: g * 255, b: b * 255, a };
  };
  const lin = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  const lum = (r, g, b) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  const opacityOf = (el) => { let o = 1; for (let e = el; e && e.nodeType === 1; e = e.parentElement) o *= Number(getComputedStyle(e).opacity); return o; };
  const name = (el) => {
    const id = el.id ? '#' + el.id : '';
    const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
    return el.tagName.toLowerCase() + id + cls;
  };
  window.ContrastRig = {
    // Texts inside `root` that are shown: their colour, opacity and the boxes of their lines.
    texts(rootSel) {
      const root = document.querySelector(rootSel);
      const out = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      const seen = new Map();
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const el = n.parentElement;
        if (!n.data.trim() || !el) continue;
        // Not texts a reader has to read: disabled keys, the drawn signs' hidden letters, form fields, hidden parts.
        if (el.closest('button:disabled, .glyph, input, select, textarea, script, style, svg, [hidden]')) continue;
        if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
        const cs = getComputedStyle(el);
        const col = parse(cs.webkitTextFillColor || cs.color);
        if (!col || col.a === 0) continue; // text painted by its background (the party name's stripe)
        const range = document.createRange();
        range.selectNodeContents(n);
        const rects = [...range.getClientRects()].filter((r) => r.width >= 2 && r.height >= 4 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth);
        // Parts cut away by a box that hides its overflow are not on screen.
        let clip = { l: 0, t: 0, r: innerWidth, b: innerHeight };
        for (let e = el; e && e !== document.body; e = e.parentElement) {
          const s = getComputedStyle(e);
          if (s.overflowX !== 'visible' || s.overflowY !== 'visible') {
            const b = e.getBoundingClientRect();
            clip = { l: Math.max(clip.l, b.left), t: Math.max(clip.t, b.top), r: Math.min(clip.r, b.right), b: Math.min(clip.b, b.bottom) };
          }
        }
        const boxes = rects.map((r) => ({ l: Math.max(r.left, clip.l), t: Math.max(r.top, clip.t), r: Math.min(r.right, clip.r), b: Math.min(r.bottom, clip.b) }))
          .filter((r) => r.r - r.l >= 2 && r.b - r.t >= 4);
        if (!boxes.length) continue;
        const item = seen.get(el) || { el, name: name(el), text: '', color: col, alpha: col.a * opacityOf(el), boxes: [] };
        item.text += n.data.trim().slice(0, 30);
        item.boxes.push(...boxes);
        seen.set(el, item);
      }
      for (const it of seen.values()) out.push(it);
      this.items = out;
      return out.length;
    },
    hideText(on) {
      let s = document.getElementById('__noText');
      if (on && !s) {
        s = document.createElement('style');
        s.id = '__noText';
        s.textContent = '*, *::before, *::after { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; caret-color: transparent !important; }';
        document.head.appendChild(s);
      } else if (!on && s) s.remove();
    },
    // The shot (a PNG of the view without text) read back, each text against its own pixels.
    async judge(png, min) {
      const img = new Image();
      img.src = 'data:image/png;base64,' + png;
      await img.decode();
      const cv = document.createElement('canvas');
      cv.width = img.width; cv.height = img.height;
      const g = cv.getContext('2d', { willReadFrequently: true });
      g.drawImage(img, 0, 0);
      const px = g.getImageData(0, 0, cv.width, cv.height).data, W = cv.width, H = cv.height;
      const bad = [];
      for (const it of this.items) {
        const { r, g: gg, b } = it.color, a = it.alpha;
        const ratios = [];
        for (const box of it.boxes) {
          for (let y = Math.ceil(box.t); y < box.b && y < H; y += 2) {
            for (let x = Math.ceil(box.l); x < box.r && x < W; x += 2) {
              const i = (y * W + x) * 4;
              const br = px[i], bg = px[i + 1], bb = px[i + 2];
              const lt = lum(r * a + br * (1 - a), gg * a + bg * (1 - a), b * a + bb * (1 - a)), lb = lum(br, bg, bb);
              ratios.push((Math.max(lt, lb) + 0.05) / (Math.min(lt, lb) + 0.05));
            }
          }
        }
        if (!ratios.length) continue;
        ratios.sort((p, q) => p - q);
        const q = ratios[Math.floor(ratios.length / 4)];
        if (q < min) bad.push(it.name + ' "' + it.text + '" ' + q.toFixed(2));
      }
      return bad;
    },
  };
}

const FACADES = ['metal', 'bois', 'carbone', 'blanc', 'ampli'];
const THEMES = ['rasta', 'rouge', 'neon', 'or'];
// [name, how to show it, the region whose texts are read, how to leave it]
const VIEWS = [
  ['console', () => {}, '#app', () => {}],
  ['settings', async () => { $('#setBtn').click(); await new Promise((r) => setTimeout(r, 150)); }, '#settings .modal', () => $('#settings').classList.add('hidden')],
  ['help', () => $('#helpBtn').click(), '#help .modal', () => $('#help').classList.add('hidden')],
  ['confirm', () => { window.__ask = askConfirm('La platine A est en lecture. Charger quand même ?', 'Charger'); }, '.confirm-ov', () => document.querySelector('.confirm-ov .c-no').click()],
  ['party', () => Party.toggle(), '#party', () => Party.toggle()],
];

test('every text reads at 4.5 : 1 or more against what is drawn under it, in every facade and theme', { timeout: 600000 }, async () => {
  const bad = [];
  let counted = 0;
  for (const facade of FACADES) {
    for (const theme of THEMES) {
      await page.evaluate(([f, t]) => { setFacade(f); setTheme(t); }, [facade, theme]);
      for (const [view, show, region, leave] of VIEWS) {
        await page.evaluate(show);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await waitStill(page); // colours read and drawn once the lit keys' and cards' transitions are over
        counted += await page.evaluate((sel) => ContrastRig.texts(sel), region);
        await page.evaluate(() => ContrastRig.hideText(true));
        const png = (await page.screenshot({ animations: 'disabled' })).toString('base64');
        await page.evaluate(() => ContrastRig.hideText(false));
        for (const b of await page.evaluate(([p, m]) => ContrastRig.judge(p, m), [png, MIN_RATIO])) bad.push(`${facade}/${theme}/${view}: ${b}`);
        await page.evaluate(leave);
      }
    }
  }
  if (process.env.CONTRAST_LOG) console.log(bad.join('\n')); // the whole list, when the assertion's diff is cut short
  assert.ok(counted > 2000, `texts read: ${counted}`);
  assert.deepEqual(bad, []);
  assert.deepEqual(c.errors, []);
});
