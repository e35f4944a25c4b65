// Library at 10,000 tracks (BENCH_N=100000 for a large one): start-up restore to the per-track
// memory read, the first rows shown, the complete library and every file found, the longest
// page-thread task from the first rows to every file found (the folder listing, when meters and
// waveforms must keep moving; target: none above 50 ms), search keystroke to redrawn table,
// sort click to redrawn table, the write of one changed entry of the per-track memory, and the
// page's memory. Each figure is measured twice in the same run: with the drawn band of rows (what ships) and with the
// whole table body rebuilt at every redraw (the baseline, bounded to 10,000 rows so that a large
// library does not take the page past several gigabytes), and the ratio is printed. The restore
// is also measured with the scanned files added in one batch at the end, and with the records'
// places in the per-track memory cleared, so that every file waits for the folder listing as at a
// first start (its own baselines).
//
//   node bench/library.mjs            (KELMARO_BIN=... for another launcher, KELMARO_TEST_STATIC=1 without one)
//   BENCH_N=20000 node bench/library.mjs
//   BENCH_BAND_ONLY=1 node bench/library.mjs   (skips the baseline, which takes minutes at 10,000)
//   BENCH_BATCH_MS=500 node bench/library.mjs  (another delay between the restore's later batches)
//
// The records are tiny files in the browser's private file system, remembered as a folder handle,
// with their analysis already in the per-track memory; three real audio files without memory are
// decoded in the background while the figures are taken, as on a real start.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, launchBrowser, freePort } from '../tests/web/harness.mjs';
import { libraryFolder, LIB_FILES } from '../tests/web/library-fixtures.mjs';

const N = Number(process.env.BENCH_N) || 10000;
const FULL_MAX = 10000;   // rows of the full-body baseline
const REAL = LIB_FILES.slice(0, 3).map((f) => join(libraryFolder(), f.name));
const ROUNDS = 3;

const p95 = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)]; };
const med = (a) => { const s = [...a].sort((x, y) => x - y); return s[s.length >> 1]; };
const f1 = (x) => x.toFixed(1).padStart(7);

// Polls from the first script on: when the library module exists, when the first rows are in the
// table, and when the library is complete: all records in, the restore's completion step (the
// decks' reload) reached, and the table drawn from all of them; then when every record has its
// file (or is known gone).
function startWatch(n) {
  const b = window.__bench = { long: [] };
  // Page-thread tasks above 50 ms, to find the longest one during the folder listing.
  try {
    new PerformanceObserver((l) => { for (const e of l.getEntries()) b.long.push([e.startTime, e.duration]); })
      .observe({ type: 'longtask', buffered: true });
  } catch (e) { b.long = null; }
  const t = setInterval(() => {
    if (typeof Library === 'undefined') return;
    if (!b.mod) {
      b.mod = performance.now();
      const mode = localStorage.getItem('bench.mode');
      if (mode === 'full') Library.band = Number(localStorage.getItem('bench.fullMax'));
      if (mode === 'whole') { Library.firstBatch = Infinity; Library.batchMs = Infinity; }
      else if (localStorage.getItem('bench.batchMs')) Library.batchMs = Number(localStorage.getItem('bench.batchMs'));
    }
    // The restore's completion step: the decks' reload, called once the library is complete.
    if (!b.wrapped && typeof Main !== 'undefined' && Main.restoreDecks) {
      b.wrapped = true;
      const reload = Main.restoreDecks;
      Main.restoreDecks = function (...a) { b.done = performance.now(); return reload.apply(this, a); };
    }
    if (!b.store && typeof Store !== 'undefined' && Store.loaded) b.store = performance.now();
    const rows = document.querySelector('#libBody tr[data-id]');
    if (!b.first && rows) b.first = performance.now();
    const count = document.getElementById('libCount');
    if (!b.drawn && b.done && Library.tracks.length >= n && rows && count && count.textContent.startsWith(Library.tracks.length + ' / ')) {
      b.drawn = performance.now();
    }
    // every record with its file (or known gone), checked now and then
    if (b.drawn && !Library._filling && performance.now() - (b.seen || 0) > 20) {
      b.seen = performance.now();
      if (Library.tracks.every((x) => x.file || x.missing)) {
        b.listed = b.seen; clearInterval(t);
        // from the first rows (shown from the memory) to every file found: the listing
        b.longest = b.long ? b.long.filter(([s, d]) => s + d > b.first && s < b.listed).reduce((m, [, d]) => Math.max(m, d), 0) : -1;
        b.longN = b.long ? b.long.filter(([s, d]) => s + d > b.first && s < b.listed).length : -1;
      }
    }
  }, 1);
}

async function seed(page, n) {
  await page.evaluate(() => {
    const i = document.createElement('input');
    i.type = 'file'; i.multiple = true; i.id = 'benchFiles'; i.hidden = true;
    document.body.appendChild(i);
  });
  await page.setInputFiles('#benchFiles', REAL);
  await page.evaluate(async (n) => {
    const root = await navigator.storage.getDirectory();
    const dir = await root.getDirectoryHandle('bench', { create: true });
    await Store.ready;
    const words = ['Dub', 'Roots', 'Rockers', 'Steppers', 'Echo', 'Riddim', 'Version', 'Skank', 'Lion', 'Zion', 'Bass', 'Sound'];
    const names = [];
    for (let i = 0; i < n; i++) {
      const name = `Artist ${i % 997} ${words[i % 12]} - Title ${i} ${words[(i * 7) % 12]}.mp3`;
      names.push(name);
      // as a previous start left them: analysed by the current tempo analysis (none is queued again), and in their places
      Store.set(name + '|' + (1 + (i % 50)), { bpm: 70 + (i % 700) / 10, offset: 0.1, dur: 120 + (i % 300), cam: (1 + (i % 12)) + (i % 2 ? 'A' : 'B'), lib: i + 1, tempoRev: Library.TEMPO_REV });
    }
    for (let i = 0; i < names.length; i += 250) {
      await Promise.all(names.slice(i, i + 250).map(async (name, j) => {
        const w = await (await dir.getFileHandle(name, { create: true })).createWritable();
        await w.write(new Uint8Array(1 + ((i + j) % 50)));
        await w.close();
      }));
    }
    for (const f of document.getElementById('benchFiles').files) {
      const w = await (await dir.getFileHandle(f.name, { create: true })).createWritable();
      await w.write(f);
      await w.close();
    }
    await Store.flush();
    await Persist.idbSet('libHandles', [dir]);
  }, n);
}

async function heap(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  await cdp.detach();
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { heapMB: m.JSHeapUsedSize / 1048576, nodes: m.Nodes };
}

// Time from a change to the redrawn, laid-out table body. Search, sort and tab changes redraw
// synchronously, so the time is taken around the event and a forced layout; a pause between
// steps lets the display loops run as they would between keystrokes.
async function timeRedraws(page, kind, short) {
  return page.evaluate(async ([kind, short]) => {
    const body = document.getElementById('libBody');
    const search = document.getElementById('libSearch');
    const redraw = async (act) => {
      const t0 = performance.now();
      act();
      body.getBoundingClientRect();
      void document.querySelector('.lib-scroll').scrollHeight;
      const dt = performance.now() - t0;
      await new Promise((res) => setTimeout(res, 20));
      return dt;
    };
    const out = [];
    if (kind === 'search') {
      for (const word of short ? ['ar'] : ['artist 12 dub', 'title 99', 'zion bass', 'riddim']) {
        for (let i = 1; i <= word.length; i++) {
          out.push(await redraw(() => { search.value = word.slice(0, i); search.dispatchEvent(new Event('input', { bubbles: true })); }));
        }
        for (let i = word.length - 1; i >= 0; i--) {
          out.push(await redraw(() => { search.value = word.slice(0, i); search.dispatchEvent(new Event('input', { bubbles: true })); }));
        }
      }
    } else {
      const keys = ['title', 'title', 'artist', 'artist', 'bpm', 'bpm', 'cam', 'cam', 'dur', 'dur', 'ext', 'ext', 'idx', 'idx', 'title', 'artist', 'idx'];
      for (const k of short ? ['title', 'bpm'] : keys) {
        out.push(await redraw(() => document.querySelector(`th[data-k="${k}"]`).click()));
      }
    }
    return out;
  }, [kind, short]);
}

async function run(mode, server, dir) {
  const { context } = await launchBrowser({ userDataDir: dir });
  await context.addInitScript(startWatch, N);
  const page = context.pages()[0] ?? await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('crash', () => console.error(mode + ': page crashed'));
  await page.goto(server.url);
  await page.evaluate(([m, ms, full]) => {
    localStorage.setItem('bench.mode', m); localStorage.setItem('bench.batchMs', ms); localStorage.setItem('bench.fullMax', full);
  }, [mode, process.env.BENCH_BATCH_MS || '', String(FULL_MAX)]);
  const starts = [];
  for (let r = 0; r < (mode === 'full' ? 1 : ROUNDS); r++) {
    // (the restore puts the places back each time)
    await page.reload();
    await page.waitForFunction(() => window.__bench && window.__bench.listed, null, { timeout: 120000 }).catch(async (e) => {
      console.error(await page.evaluate(() => JSON.stringify({ b: window.__bench, n: Library.tracks.length, c: document.getElementById('libCount').textContent })));
      throw e;
    });
    starts.push(await page.evaluate(() => {
      const b = window.__bench;
      return { mod: b.mod, store: b.store, first: b.first, drawn: b.drawn, listed: b.listed, longest: b.longest, longN: b.longN };
    }));
  }
  await page.waitForFunction(() => !Library.busy, null, { timeout: 60000 });
  const decoded = await page.evaluate(() => Library.tracks.filter((t) => t.bpm > 0).length);
  const mem = process.env.BENCH_NOHEAP ? { heapMB: 0, nodes: 0 } : await heap(page);
  // The full-body baseline costs seconds per redraw at this size: a shorter sample.
  // One changed entry (a CUE set while playing): the page's own time, then until it is committed.
  const write = await page.evaluate(async () => {
    const out = [];
    for (let i = 0; i < 40; i++) {
      const t = Library.tracks[(i * 7919) % Library.tracks.length];
      const t0 = performance.now();
      Store.set(t.key, { cue: i / 10 });
      const done = Store.flush();
      const t1 = performance.now();
      await done;
      out.push([t1 - t0, performance.now() - t0]);
    }
    return out;
  });
  const search = await timeRedraws(page, 'search', mode === 'full');
  const sort = await timeRedraws(page, 'sort', mode === 'full');
  await context.close();
  if (errors.length) throw new Error(`${mode}: ${errors.join('; ')}`);
  return { starts, search, sort, mem, decoded, write };
}

// The restore measured ROUNDS times in each of `modes`, taking turns in one browser so that each
// round of every mode meets the same machine.
async function restores(server, dir, modes) {
  const { context } = await launchBrowser({ userDataDir: dir });
  await context.addInitScript(startWatch, N);
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(server.url);
  const starts = Object.fromEntries(modes.map((m) => [m, []]));
  for (let r = 0; r < ROUNDS; r++) {
    for (const mode of modes) {
      await page.evaluate(async ([m, ms, full]) => {
        localStorage.setItem('bench.mode', m); localStorage.setItem('bench.batchMs', ms); localStorage.setItem('bench.fullMax', full);
        // (the restore puts the places back each time)
        if (m === 'listing') {
          await Store.ready;
          Store.each((key, e) => { if (e.lib) Store.set(key, { lib: 0 }); });
          await Store.flush();
        }
      }, [mode, process.env.BENCH_BATCH_MS || '', String(FULL_MAX)]);
      await page.reload();
      await page.waitForFunction(() => window.__bench && window.__bench.listed, null, { timeout: 120000 });
      starts[mode].push(await page.evaluate(() => { const b = window.__bench; return { mod: b.mod, store: b.store, first: b.first, drawn: b.drawn, listed: b.listed, longest: b.longest, longN: b.longN }; }));
      await page.waitForFunction(() => !Library.busy && !Library._filling, null, { timeout: 120000 });
      // the places the restore wrote, committed (a reload would otherwise leave them to the journal)
      await page.evaluate(() => Store.flush());
    }
  }
  await context.close();
  return starts;
}

const port = await freePort();
const server = await startServer({ port });
const dir = mkdtempSync(join(tmpdir(), 'kelmaro-bench-'));
try {
  const { context } = await launchBrowser({ userDataDir: dir });
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(server.url);
  const t0 = Date.now();
  await seed(page, N);
  await context.close();
  console.log(`library bench: ${N} stored tracks + ${REAL.length} real files to analyse (seeded in ${((Date.now() - t0) / 1000).toFixed(1)} s)`);
  // BENCH_BAND_ONLY=1 skips the slow full-body baseline (its column then repeats the band figures).
  const band = await run('band', server, dir);
  const full = process.env.BENCH_BAND_ONLY ? band : await run('full', server, dir);
  const turns = await restores(server, dir, ['band', 'whole', 'listing']);
  const [mem, whole, listing] = ['band', 'whole', 'listing'].map((m) => ({ starts: turns[m] }));
  const row = (label, b, f, unit = 'ms') => console.log(`${label.padEnd(42)}${f1(b)} ${unit}${f1(f)} ${unit}   x${(f / b).toFixed(1)}`);
  console.log(`${''.padEnd(42)}   band    full body   full/band   (full body: ${Math.min(N, FULL_MAX)} rows)`);
  const st = (r, f) => med(r.starts.map(f));
  row('library module loaded, from navigation', st(band, (s) => s.mod), st(full, (s) => s.mod));
  row('per-track memory read, from navigation', st(band, (s) => s.store), st(full, (s) => s.store));
  row('first rows shown, from navigation (median)', st(band, (s) => s.first), st(full, (s) => s.first));
  row('first rows shown, from library module', st(band, (s) => s.first - s.mod), st(full, (s) => s.first - s.mod));
  row('library complete + drawn, from navigation', st(band, (s) => s.drawn), st(full, (s) => s.drawn));
  row('library complete + drawn, from library module', st(band, (s) => s.drawn - s.mod), st(full, (s) => s.drawn - s.mod));
  row('every file found, from navigation', st(band, (s) => s.listed), st(full, (s) => s.listed));
  row('longest page-thread task while listing', st(band, (s) => s.longest), st(full, (s) => s.longest));
  row('page-thread tasks > 50 ms while listing', st(band, (s) => s.longN), st(full, (s) => s.longN), '  ');
  console.log(`${''.padEnd(42)}batches  one batch  one/batches   (restore added as it is scanned, or all at the end; the two and the next pair take turns, ${ROUNDS} rounds)`);
  row('first rows shown, from navigation (median)', st(mem, (s) => s.first), st(whole, (s) => s.first));
  row('library complete + drawn, from navigation', st(mem, (s) => s.drawn), st(whole, (s) => s.drawn));
  console.log(`${''.padEnd(42)}  memory    listing  listing/memory   (rows shown from the memory, or only once their folder is listed)`);
  row('first rows shown, from navigation (median)', st(mem, (s) => s.first), st(listing, (s) => s.first));
  row('library complete + drawn, from navigation', st(mem, (s) => s.drawn), st(listing, (s) => s.drawn));
  row('every file found, from navigation', st(mem, (s) => s.listed), st(listing, (s) => s.listed));
  row('longest page-thread task while listing', st(mem, (s) => s.longest), st(listing, (s) => s.longest));
  row(`search keystroke to redraw p95 (n=${band.search.length})`, p95(band.search), p95(full.search));
  row('search keystroke to redraw median', med(band.search), med(full.search));
  row(`sort click to redraw p95 (n=${band.sort.length})`, p95(band.sort), p95(full.sort));
  row('sort click to redraw median', med(band.sort), med(full.sort));
  row('one changed entry: page time p95', p95(band.write.map((w) => w[0])), p95(full.write.map((w) => w[0])));
  row('one changed entry: until committed, median', med(band.write.map((w) => w[1])), med(full.write.map((w) => w[1])));
  row('JS heap after restore', band.mem.heapMB, full.mem.heapMB, 'MB');
  row('DOM nodes after restore', band.mem.nodes, full.mem.nodes, '  ');
  const met = (x) => (x ? 'met' : 'NOT met');
  const completeIn = N >= 100000 ? 3000 : 1000;
  console.log(`targets from navigation: first rows < 1000 ms ${met(st(band, (s) => s.first) < 1000)}, ` +
    `complete library < ${completeIn} ms ${met(st(band, (s) => s.drawn) < completeIn)}; ` +
    `no task > 50 ms while listing ${met(st(band, (s) => s.longest) <= 50)} (longest ${st(band, (s) => s.longest).toFixed(0)} ms); keystroke and sort p95 < 50 ms: ` +
    `${met(p95(band.search) < 50 && p95(band.sort) < 50)}; one changed entry <= 5 ms: ${met(p95(band.write.map((w) => w[0])) <= 5)}; real files analysed in the background: ${band.decoded - N}/${REAL.length}`);
} finally {
  await server.stop();
  try { rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }); } catch { /* a browser still closing */ }
}
