// Tempo in the per-track memory: entries of the earlier analysis are analysed again once in the
// background (grids set by hand, cues, loops and keys kept), the confidences are stored, and a
// tempo the analysis was not sure of reads as uncertain in the library and on the deck until the
// DJ sets the grid by hand.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { statSync } from 'node:fs';
import { openConsole } from './harness.mjs';
import { libraryFolder, LIB_FILES, idle, pageFiles } from './library-fixtures.mjs';

const keyOf = (name) => `${name}|${statSync(join(libraryFolder(), name)).size}`;
const CLICKS = LIB_FILES[0];                 // clicks at 120 BPM
const HAND = LIB_FILES[1], HOSTILE = LIB_FILES[2], UNSURE = LIB_FILES[3];

describe('tempo memory', () => {
  let c; let page;
  before(async () => {
    c = await openConsole();
    page = c.page;
    await page.evaluate(() => Store.ready);
  });
  after(async () => { await c?.close(); });

  it('redoes earlier analyses once, keeps hand-set grids, cues, loops and keys; stored values checked', async () => {
    const keys = { old: keyOf(CLICKS.name), hand: keyOf(HAND.name), hostile: keyOf(HOSTILE.name) };
    await page.evaluate((k) => {
      // earlier analysis: a wrong tempo, with the DJ's cue, hot cues and key
      Store.set(k.old, { bpm: 77.7, offset: 0.123, dur: 12, cam: '8A', cue: 3.5, hot: [1, null, 2, null] });
      Store.set(k.hand, { bpm: 99.9, offset: 0.2, dur: 12, cam: '5B', gridHand: true, cue: 1 });
      Store.set(k.hostile, { bpm: 91, offset: 0.1, dur: 12, cam: '3A', gridHand: 'yes', bpmConf: 'haut', gridConf: 7, tempoRev: '2' });
    }, keys);
    await pageFiles(page, [CLICKS, HAND, HOSTILE].map((f) => join(libraryFolder(), f.name)));
    await page.evaluate(() => Library.add(window.__files, true));
    await idle(page);
    const after1 = await page.evaluate((k) => ({ old: Store.get(k.old), hand: Store.get(k.hand), hostile: Store.get(k.hostile) }), keys);
    assert.ok(Math.abs(after1.old.bpm - 120) < 1, `re-analysed tempo ${after1.old.bpm}`);
    assert.equal(after1.old.tempoRev, await page.evaluate(() => Library.TEMPO_REV));
    for (const f of ['bpmConf', 'gridConf']) assert.ok(after1.old[f] >= 0 && after1.old[f] <= 1, `${f} ${after1.old[f]}`);
    assert.deepEqual([after1.old.cam, after1.old.cue, after1.old.hot], ['8A', 3.5, [1, null, 2, null]]);
    assert.deepEqual(after1.hand, { bpm: 99.9, offset: 0.2, dur: 12, cam: '5B', gridHand: true, cue: 1 });
    // a mark that is not `true` is no mark: analysed again like the others
    assert.ok(Math.abs(after1.hostile.bpm - HOSTILE.bpm) < 1, `hostile entry ${after1.hostile.bpm}`);
    assert.equal(after1.hostile.cam, '3A');
    // once: an entry of this analysis is not redone, even queued again
    await page.evaluate((k) => {
      Store.set(k.old, { bpm: 60.5 });
      Library.queue.push(...Library.tracks);
      Library.pump();
    }, keys);
    await idle(page);
    assert.equal(await page.evaluate((k) => Store.get(k.old).bpm, keys), 60.5);
  });

  it('a tempo of low confidence reads as uncertain until the grid is set by hand', async () => {
    const key = keyOf(UNSURE.name);
    await page.evaluate(({ key, bpm }) => Store.set(key, { bpm, offset: 0.01, dur: 12, cam: '1A', tempoRev: Library.TEMPO_REV, bpmConf: 0.9, gridConf: 0.1 }), { key, bpm: UNSURE.bpm });
    await pageFiles(page, [join(libraryFolder(), UNSURE.name)]);
    const id = await page.evaluate(() => Library.add(window.__files, true)[0].id);
    await idle(page);
    const cell = `#libBody tr[data-id="${id}"] .c-bpm`;
    await page.waitForSelector(`${cell}.unsure`);
    assert.match(await page.getAttribute(cell, 'title'), /TAP/);
    // the stored confidences reach the deck
    await page.evaluate((id) => decks[0].loadTrack(Library.byId(id)), id);
    await page.waitForSelector('#deck0 .bpm-val.unsure');
    assert.match(await page.getAttribute('#deck0 .bpm-val', 'title'), /vérifie la grille/);
    // BPMx2 is a hand correction: marked in the memory, no longer uncertain anywhere
    await page.click('#deck0 .dbl');
    await page.waitForSelector('#deck0 .bpm-val:not(.unsure)');
    const m = await page.evaluate((key) => Store.get(key), key);
    assert.equal(m.gridHand, true);
    assert.equal(m.bpm, UNSURE.bpm * 2);
    // and the library's cell follows at once, with the corrected tempo
    await page.waitForSelector(`${cell}:not(.unsure)`);
    assert.equal(Number(await page.textContent(cell)), UNSURE.bpm * 2);
  });
});
