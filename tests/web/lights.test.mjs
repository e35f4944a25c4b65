// Light strip on the real page: the beat level from a real 60 Hz tone through the master chain,
// written on the glowing elements only; the mode cycle, the dark strip when off (while the banner
// keeps drawing), both settings across a reload, stored values out of range, the row rate, and
// no redrawing of a still picture in silence.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole } from './harness.mjs';
import { toneTrack } from './fixtures.mjs';
import { loadByDrop, sleep } from './panel-fixtures.mjs';

const SETTINGS = 'sonovertex.settings.v1';
const frames = (page, n) => page.evaluate((n) => new Promise((r) => { let k = 0; const f = () => (++k >= n ? r() : requestAnimationFrame(f)); requestAnimationFrame(f); }), n);
// Share of a canvas's pixels that are not transparent.
const inked = (page, sel) => page.evaluate((sel) => {
  const cv = document.querySelector(sel), px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
  let n = 0;
  for (let i = 3; i < px.length; i += 4) if (px[i]) n++;
  return n / (px.length / 4);
}, sel);
const label = (page) => page.$eval('#lightMode', (el) => el.textContent);

describe('light strip', () => {
  let c; let page;
  before(async () => {
    c = await openConsole();
    page = c.page;
    // The strip shows where the track view is not (the view is shown on a first start).
    await page.evaluate(() => TrackView.setMode(false));
  });
  after(async () => { await c?.close(); });

  it('in silence the banner keeps its still picture without redrawing it; the strip\'s curves keep moving', async () => {
    // The spectrum history (34 rows) empties.
    const rows = await page.evaluate(() => Lights.rows);
    await page.waitForFunction((n) => Lights.rows > n + 34, rows, { timeout: 60000 });
    const r = await page.evaluate(() => new Promise((resolve) => {
      const count = { top: 0, strip: 0 };
      for (const [name, sel] of [['top', '#topShow canvas'], ['strip', '#lightCanvas']]) {
        const c = document.querySelector(sel).getContext('2d'), clear = c.clearRect.bind(c);
        c.clearRect = (...a) => { count[name]++; return clear(...a); };
      }
      let k = 0;
      const f = () => (++k < 30 ? requestAnimationFrame(f) : resolve(count));
      requestAnimationFrame(f);
    }));
    assert.equal(r.top, 0);
    assert.ok(r.strip >= 25, `strip drawn ${r.strip} times in 30 frames`);
    assert.ok(await inked(page, '#topShow canvas') > 0, 'the still picture stays');
  });

  it('a 60 Hz tone raises --beat on the glowing elements; silence brings it back to 0 within a few frames', async () => {
    await loadByDrop(page, 0, toneTrack({ freq: 60, seconds: 12 }), 'Basse - Soixante.wav');
    await page.evaluate(() => decks[0].play());
    await page.waitForFunction(() => Lights.beat > 0.3, null, { timeout: 30000 });
    const on = await page.evaluate(() => ({
      strip: Number(document.querySelector('.light-strip').style.getPropertyValue('--beat')),
      banner: Number(document.getElementById('topShow').style.getPropertyValue('--beat')),
      body: document.body.style.getPropertyValue('--beat'),
      beat: Lights.beat,
      // the deck's glow follows the beat, while the deck's contents are not restyled with it
      deckGlow: Number(getComputedStyle(document.getElementById('deck0'), '::after').opacity),
      inside: getComputedStyle(document.querySelector('#deck0 .deck-title')).getPropertyValue('--beat').trim(),
    }));
    assert.ok(on.deckGlow > 0.3 && Math.abs(on.deckGlow - on.beat) < 0.1, `deck glow ${on.deckGlow}`);
    assert.equal(on.inside, '0');
    assert.ok(on.strip > 0.3 && Math.abs(on.strip - on.beat) < 0.1, `strip --beat ${on.strip}`);
    assert.ok(on.banner > 0.3, `banner --beat ${on.banner}`);
    assert.equal(on.body, '', 'the whole page is not restyled every frame');
    // Frames until the beat is 0 after the deck stops. The analyser's own smoothing (0.8) makes the
    // bass fall by about 2 dB a frame, so a loud bass takes 15 to 20 frames. They are counted once the
    // analyser's window holds only silence on the audio clock (the pause lands a command lead later),
    // so a late audio thread does not count as slow lights.
    const n = await page.evaluate(async () => {
      decks[0].togglePlay();
      await __audioWait(0.03 + Engine.anSpec.fftSize / Engine.ctx.sampleRate + 0.01);
      return new Promise((resolve) => {
        let k = 0;
        const f = () => {
          k++;
          if (Lights.beat === 0 && document.querySelector('.light-strip').style.getPropertyValue('--beat') === '0.000') resolve(k);
          else if (k > 200) resolve(k);
          else requestAnimationFrame(f);
        };
        requestAnimationFrame(f);
      });
    });
    assert.ok(n <= 30, `beat back to 0 after ${n} frames`);
  });

  it('cycles through the four pictures and off; off leaves the strip dark while the banner still draws', async () => {
    await page.evaluate(() => decks[0].play());
    await frames(page, 10);
    const seen = [await label(page)];
    for (let i = 0; i < 5; i++) {
      await page.click('.light-strip', { position: { x: 300, y: 20 } });
      seen.push(await label(page));
    }
    assert.deepEqual(seen, ['COURBES', 'SPECTRE', 'ONDE', 'MONTAGNES 3D', 'ÉTEINT', 'COURBES']);
    await frames(page, 5);
    assert.ok(await inked(page, '#lightCanvas') > 0, 'lights on: the strip draws');
    await page.click('.light-strip', { position: { x: 300, y: 20 } });
    await page.click('.light-strip', { position: { x: 300, y: 20 } });
    await page.click('.light-strip', { position: { x: 300, y: 20 } });
    await page.click('.light-strip', { position: { x: 300, y: 20 } });
    assert.equal(await label(page), 'ÉTEINT');
    await frames(page, 5);
    assert.equal(await inked(page, '#lightCanvas'), 0);
    assert.ok(await inked(page, '#topShow canvas') > 0.05, 'the banner keeps its picture');
    const off = await page.evaluate(() => ({
      cls: document.querySelector('.light-strip').classList.contains('off'),
      beat: document.querySelector('.light-strip').style.getPropertyValue('--beat'), on: Lights.on,
    }));
    assert.deepEqual(off, { cls: true, beat: '0.000', on: false });
    await page.evaluate(() => decks[0].togglePlay());
  });

  it('comes back after a reload as it was left', async () => {
    for (const want of ['COURBES', 'SPECTRE']) {
      while (await label(page) !== want) await page.click('.light-strip', { position: { x: 300, y: 20 } });
      await sleep(500); // the settings are written 300 ms after the last change
      await page.reload();
      await page.waitForLoadState('load');
      await frames(page, 2);
      assert.equal(await label(page), want);
    }
    while (await label(page) !== 'ÉTEINT') await page.click('.light-strip', { position: { x: 300, y: 20 } });
    await sleep(500);
    await page.reload();
    await page.waitForLoadState('load');
    await frames(page, 2);
    assert.equal(await label(page), 'ÉTEINT');
    assert.equal(await page.evaluate(() => document.querySelector('.light-strip').classList.contains('off')), true);
  });

  it('starts in the default modes when the stored ones are not integers in range', async () => {
    // stored lightMode / topMode, expected strip label and banner mode
    const cases = [
      [7, 'COURBES', 3], [4, 'COURBES', 3], [-1, 'COURBES', 3], [1.5, 'COURBES', 3], ['2', 'COURBES', 3],
      [null, 'COURBES', 3], [true, 'COURBES', 3], [{}, 'COURBES', 3], [2, 'ONDE', 2], [0, 'COURBES', 0],
    ];
    for (const [v, want, top] of cases) {
      await page.evaluate(({ key, v }) => {
        localStorage.setItem(key, JSON.stringify({ lightMode: v, lightsOn: true, topMode: v }));
      }, { key: SETTINGS, v });
      await page.reload();
      await page.waitForLoadState('load');
      await frames(page, 2);
      const got = await page.evaluate(() => ({ label: document.getElementById('lightMode').textContent, mode: Lights.mode, top: TopShow.mode }));
      assert.equal(got.label, want, JSON.stringify(v));
      assert.equal(got.top, top, JSON.stringify(v));
    }
    await page.evaluate((key) => localStorage.removeItem(key), SETTINGS);
    assert.deepEqual(c.errors, []);
  });

  it('adds 20 spectrum rows a second at any frame rate', async () => {
    const rows = await page.evaluate(() => {
      const out = {};
      for (const hz of [144, 120, 60, 50, 30, 10]) {
        const r0 = Lights.rows;
        for (let i = 0; i < hz * 2; i++) Lights.frame(1 / hz);
        out[hz] = Lights.rows - r0;
      }
      return out;
    });
    for (const [hz, n] of Object.entries(rows)) assert.ok(Math.abs(n - 40) <= 1, `${hz} Hz: ${n} rows in 2 s`);
    assert.deepEqual(c.errors, []);
  });
});
