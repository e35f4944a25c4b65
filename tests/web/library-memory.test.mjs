// Per-track memory at the size of a working DJ's library: 200,000 entries kept across a reload with
// the settings still written, the earlier single document carried over once without losing an
// entry, and a change made just before a reload or a close kept.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, waitStarted } from './harness.mjs';
import { storedMemory } from './library-fixtures.mjs';

const reload = async (page) => { await page.reload(); await waitStarted(page); };
const ready = (page) => page.evaluate(() => Store.ready.then(() => Store.loaded));

describe('per-track memory', () => {
  let c, page;
  before(async () => { c = await openConsole(); page = c.page; });
  after(async () => { await c?.close(); });

  it('carries the earlier document over once, under what is already kept, and frees its room', async () => {
    assert.equal(await ready(page), true);
    await page.evaluate(() => Store.set('both|1', { bpm: 128, cue: 4 }));
    await page.waitForTimeout(600);
    await page.evaluate(() => localStorage.setItem('sonovertex.tracks.v1', JSON.stringify({
      'old|1': { bpm: 90.5, offset: 0.25, cam: '8A', hot: [1, null, null, 2] },
      'both|1': { bpm: 100, offset: 0.1, cue: 1 },
      'bad|1': 'not an entry',
    })));
    await reload(page);
    const r = await page.evaluate(() => Store.ready.then(() => [Store.get('old|1'), Store.get('both|1'), Store.get('bad|1'),
      localStorage.getItem('sonovertex.tracks.v1')]));
    assert.deepEqual(r, [{ bpm: 90.5, offset: 0.25, cam: '8A', hot: [1, null, null, 2] }, { bpm: 128, offset: 0.1, cue: 4 }, undefined, null]);
    const mem = await storedMemory(page);
    assert.deepEqual([mem['old|1']?.bpm, mem['both|1']], [90.5, { bpm: 128, offset: 0.1, cue: 4 }]);
  });

  it('keeps a change made just before a reload or a close', async () => {
    await page.evaluate(() => { Store.set('quick|1', { cue: 7.25 }); Persist.set('quick', 'oui'); });
    await reload(page);
    assert.deepEqual(await page.evaluate(() => Store.ready.then(() => [Store.get('quick|1'), Persist.get('quick')])), [{ cue: 7.25 }, 'oui']);
    await page.evaluate(() => { Store.set('quick|1', { hot: [3, null, null, null] }); Persist.set('quick', 'fermé'); });
    await page.close({ runBeforeUnload: true });
    page = await c.context.newPage();
    await page.goto(c.server.url);
    await waitStarted(page);
    assert.deepEqual(await page.evaluate(() => Store.ready.then(() => [Store.get('quick|1'), Persist.get('quick')])),
      [{ cue: 7.25, hot: [3, null, null, null] }, 'fermé']);
  });

  it('keeps 200,000 entries across a reload, and the settings are still written at that size', async () => {
    const N = 200000;
    await page.evaluate((n) => {
      for (let i = 0; i < n; i++) {
        Store.set(`Artist ${i % 997} - Title ${i}.mp3|${1000000 + i}`, { bpm: 70 + (i % 1300) / 10, offset: (i % 97) / 200, dur: 100 + (i % 400), cam: (1 + (i % 12)) + (i % 2 ? 'A' : 'B'), cue: i % 5 });
      }
    }, N);
    await page.evaluate(() => Store.flush()); // committed, however long 200,000 entries take on a busy machine
    await reload(page);
    const r = await page.evaluate((n) => Store.ready.then(() => {
      let ok = 0;
      for (let i = 0; i < n; i++) {
        const e = Store.get(`Artist ${i % 997} - Title ${i}.mp3|${1000000 + i}`);
        if (e && e.bpm === 70 + (i % 1300) / 10 && e.cam === (1 + (i % 12)) + (i % 2 ? 'A' : 'B') && e.cue === i % 5) ok++;
      }
      Persist.set('theme', 'neon');
      return [ok, Store.get('old|1').bpm];
    }), N);
    assert.deepEqual(r, [N, 90.5]);
    await page.waitForTimeout(400);
    await reload(page);
    assert.equal(await page.evaluate(() => Persist.get('theme')), 'neon');
    assert.deepEqual(c.errors, []);
  });
});
