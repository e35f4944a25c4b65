// Helpers of the deck-panel, mixer and auto-mix tests: a real MP3 made by ffmpeg, dropped onto the
// page the way a file manager drops it, and small waits on the page's own state.
import { readFileSync } from 'node:fs';
import { clickTrack } from './fixtures.mjs';

// A 120 BPM click track encoded as MP3 (the decks decode it as they would a user's file).
export function clickMp3(seconds = 30) {
  return clickTrack({ bpm: 120, seconds, ext: 'mp3', codec: ['-c:a', 'libmp3lame', '-b:a', '192k'] });
}

// Dispatches dragover + drop of one file (or of typed drag data) on the element that matches sel.
export async function dropOn(page, sel, { file, name = 'track.mp3', data } = {}) {
  const b64 = file ? readFileSync(file).toString('base64') : null;
  await page.evaluate(({ sel, b64, name, data }) => {
    const dt = new DataTransfer();
    if (b64) {
      const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
      dt.items.add(new File([bytes], name, { type: 'audio/mpeg' }));
    }
    for (const [type, value] of Object.entries(data || {})) dt.setData(type, value);
    const el = document.querySelector(sel);
    el.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, { sel, b64, name, data });
}

// Drops the file on deck idx and waits until that deck holds it.
export async function loadByDrop(page, idx, file, name) {
  await dropOn(page, `#deck${idx} .deck-ctl`, { file, name });
  await page.waitForFunction((i) => decks[i].buffer && document.querySelector('#deck' + i).classList.contains('loaded'), idx, { timeout: 60000 });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Centre of an element in page coordinates.
export async function centreOf(page, sel) {
  return page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height };
  }, sel);
}

// Moves the held mouse along an arc around (cx, cy) at radius r, from angle a0 by da (radians, clockwise positive).
export async function arc(page, cx, cy, r, a0, da, steps = 32) {
  for (let i = 1; i <= steps; i++) {
    const a = a0 + (da * i) / steps;
    await page.mouse.move(cx + r * Math.cos(a), cy + r * Math.sin(a));
  }
}
