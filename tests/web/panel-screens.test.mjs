// Screenshots of the console with two loaded, playing decks at the two usual window sizes and a large screen, saved
// under build/screens for a person to look at; the test checks the deck colours on the screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, openConsole } from './harness.mjs';
import { clickMp3, loadByDrop, sleep } from './panel-fixtures.mjs';

const SCREENS = join(ROOT, 'build', 'screens');
const mp3 = clickMp3(60); // long enough that no deck is in its last 30 s

// Colour of the screen pixel just inside an element's top left corner (clear of its text), read from a screenshot clip.
async function colourAt(page, sel) {
  const r = await page.evaluate((sel) => {
    const b = document.querySelector(sel).getBoundingClientRect();
    return { x: Math.round(b.left + 6), y: Math.round(b.top + 6) };
  }, sel);
  return page.evaluate(async ({ png }) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + png;
    await img.decode();
    const cv = document.createElement('canvas');
    cv.width = 1; cv.height = 1;
    const c = cv.getContext('2d');
    c.drawImage(img, 0, 0);
    return [...c.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  }, { png: (await page.screenshot({ clip: { x: r.x, y: r.y, width: 1, height: 1 } })).toString('base64') });
}

for (const [width, height] of [[1400, 800], [1920, 1080], [2560, 1440]]) {
  test(`console with two loaded decks at ${width} × ${height}`, async () => {
    const c = await openConsole({ viewport: { width, height } });
    try {
      const page = c.page;
      await loadByDrop(page, 0, mp3, 'Kelmaro Sound - Riddim Un.mp3');
      await loadByDrop(page, 1, mp3, 'Dub Session - Version Deux.mp3');
      await page.evaluate(() => {
        decks[0].seek(6.2); decks[0].hotCue(0); decks[0].play(); decks[0].setLoop(4);
        decks[1].seek(11); decks[1].hotCue(1); decks[1].seek(9); decks[1].play();
        decks[1].ui.pitchSlider.set(0.3);
        xfSlider.set(-0.3);
      });
      await sleep(1200);
      mkdirSync(SCREENS, { recursive: true });
      await page.screenshot({ path: join(SCREENS, `console-${width}x${height}.png`) });
      // Every part of both decks and the mixer is on the screen, inside the window.
      const boxes = await page.evaluate(() => ['#deck0', '#mixer', '#deck1'].map((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return [Math.round(r.left), Math.round(r.right), Math.round(r.bottom)];
      }));
      for (const [l, r, b] of boxes) assert.ok(l >= 0 && r <= width && b <= height, `panel at ${l}..${r}, bottom ${b}`);
      assert.deepEqual(await colourAt(page, '#deck0 .deck-letter'), [0x22, 0xa6, 0x50]);
      assert.deepEqual(await colourAt(page, '#deck1 .deck-letter'), [0xe5, 0x3b, 0x2c]);
      const titles = await page.evaluate(() => [$('#deck0 .deck-title').textContent, $('#deck1 .deck-title').textContent]);
      assert.deepEqual(titles, ['Riddim Un', 'Version Deux']);
      // A large screen shows the console larger, its labels readable and its waveforms drawn for the
      // pixels they cover, not stretched.
      const big = await page.evaluate(() => {
        const cv = document.querySelector('#deck0 canvas.zoom');
        return { title: document.querySelector('#deck0 .deck-title').getBoundingClientRect().height, canvas: cv.width / cv.getBoundingClientRect().width };
      });
      if (width >= 2560) assert.ok(big.title >= 21, `deck title ${big.title} px high`);
      assert.ok(big.canvas > 0.9, `waveform drawn at ${big.canvas} pixel per screen pixel`);
      assert.deepEqual(c.errors, []);
    } finally {
      await c.close();
    }
  });
}
