// Library browser on the real page: names, identity keys, search, every sort column, key colours
// against the reference key, play queue, history and its clipboard text, row drag data, loading
// from the table, and long lists. The records are synthetic files whose analysis is already in
// the per-track memory, so nothing here needs decoding.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole } from './harness.mjs';
import { storedMemory, written } from './library-fixtures.mjs';

// artist - title.ext, bpm, cam, dur
const TRACKS = [
  ['Dub Plate - Roots.mp3', 120, '8A', 200],
  ['King Dubby - Steppers.mp3', 100, '8B', 180],
  ['Émile - Été.mp3', 90, '9A', 240],
  ['zion - Ekho.flac', 0, '', 0],
  ['Abyssinians - Satta.wav', 128, '12B', 300],
  ['track_one.ogg', 110, '1B', 150],
  ['Aswad - Warrior.m4a', 87.5, '7A', 210],
  ['Mikey Dread - Dubby Bass.mp3', 140, '1A', 120],
];

// A page timer due after the library's 30 ms coalesced redraw runs after it.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 80)));
const titles = (page) => page.$$eval('#libBody tr[data-id] .c-title', (l) => l.map((td) => td.textContent));
const toastText = (page) => page.$eval('#toast', (el) => el.textContent);

async function addSynthetic(page, list, base = 100) {
  return page.evaluate(([list, base]) => {
    const files = list.map(([name, bpm, cam, dur], i) => {
      const size = base + i;
      // as the current analysis stores it (an entry of an earlier one would be analysed again)
      const m = { cam, dur, offset: 0, tempoRev: Library.TEMPO_REV };
      if (bpm) m.bpm = bpm;
      Store.set(name + '|' + size, m);
      return new File([new Uint8Array(size)], name, { type: 'audio/mpeg', lastModified: 1000 });
    });
    return Library.add(files, true).length;
  }, [list, base]);
}

describe('library browser', () => {
  let c; let page;
  before(async () => {
    c = await openConsole();
    page = c.page;
    await c.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: c.server.url });
    // The records are not real audio: keep the analysis loop out of the way.
    await page.evaluate(() => { Library.busy = true; Library.onLoad = (t, i) => (window.__loads ||= []).push([t.title, i]); });
    assert.equal(await addSynthetic(page, TRACKS), TRACKS.length);
    await settle(page);
  });
  after(async () => { await c?.close(); });

  it('splits file names into artist, title and type', async () => {
    const cases = [
      ['Artist - Title.mp3', 'Artist', 'Title', 'MP3'],
      ['A - B - C.mp3', 'A', 'B - C', 'MP3'],
      ['my_track.wav', '', 'my track', 'WAV'],
      ['Artist-Title.mp3', '', 'Artist-Title', 'MP3'],
      ['Artist – Title.flac', 'Artist', 'Title', 'FLAC'],
      ['  Spaced  -  Out  .ogg', 'Spaced', 'Out', 'OGG'],
      ['noext', '', 'noext', ''],
    ];
    for (const [name, artist, title, ext] of cases) {
      assert.deepEqual(await page.evaluate((n) => Library.parseName(n), name), { artist, title, ext }, name);
    }
  });

  it('recognises audio files by extension or audio type', async () => {
    const cases = [
      ['a.MP3', '', true], ['a.aiff', '', true], ['a.opus', '', true], ['a', 'audio/mpeg', true],
      ['a.xyz', 'audio/x-foo', true], ['a.wma', 'audio/x-ms-wma', false], ['a.txt', '', false], ['a.mp3.txt', 'text/plain', false],
    ];
    for (const [name, type, want] of cases) {
      assert.equal(await page.evaluate(([n, t]) => isAudioFile(new File([], n, { type: t })), [name, type]), want, name);
    }
  });

  it('keeps same-name files apart by modification time and merges memory entries', async () => {
    const r = await page.evaluate(() => {
      const before = Library.tracks.length;
      const f = (lm) => new File([new Uint8Array(7)], 'Twin - Same.mp3', { type: 'audio/mpeg', lastModified: lm });
      const a = Library.add([f(1), f(2), f(2), f(1)], true);
      const noExt = Library.add([new File([new Uint8Array(9)], 'Untyped', { type: 'audio/wav' })], true)[0];
      Store.set('merge|1', { bpm: 100, offset: 0.1 });
      Store.set('merge|1', { cue: 3 });
      const out = { keys: a.map((t) => t.key), ids: a.map((t) => t.id), added: Library.tracks.length - before,
        noExtType: noExt.ext, merged: Store.get('merge|1') };
      // Leave the browser data set as it was.
      Library.tracks.splice(before);
      Library.render();
      return out;
    });
    assert.deepEqual(r.keys, ['Twin - Same.mp3|7', 'Twin - Same.mp3|7|2', 'Twin - Same.mp3|7|2', 'Twin - Same.mp3|7']);
    assert.equal(r.ids[0], r.ids[3]);
    assert.equal(r.ids[1], r.ids[2]);
    assert.equal(r.added, 3);
    assert.equal(r.noExtType, '');
    assert.deepEqual(r.merged, { bpm: 100, offset: 0.1, cue: 3 });
    await written(page);
    assert.deepEqual((await storedMemory(page))['merge|1'], { bpm: 100, offset: 0.1, cue: 3 });
  });

  it('searches artist and title, ignoring case but not accents', async () => {
    const cases = [
      ['dub', ['Roots', 'Steppers', 'Dubby Bass']],
      ['DUB', ['Roots', 'Steppers', 'Dubby Bass']],
      ['ete', []],
      ['été', ['Été']],
      ['dread dub', ['Dubby Bass']],
      ['', TRACKS.map((t) => t[0].replace(/^.* - |\.\w+$/g, '').replace('track_one', 'track one'))],
    ];
    for (const [q, want] of cases) {
      await page.fill('#libSearch', q);
      await settle(page);
      assert.deepEqual(await titles(page), want, `search "${q}"`);
    }
    await page.fill('#libSearch', 'xyz');
    await settle(page);
    assert.equal(await page.textContent('#libCount'), '0 / 8 morceaux');
    assert.equal(await page.isVisible('#libEmpty'), false);
    await page.fill('#libSearch', '');
    await settle(page);
    assert.equal(await page.textContent('#libCount'), '8 / 8 morceaux');
  });

  it('sorts by every column in both directions, equal values in library order', async () => {
    const asc = {
      idx: ['Roots', 'Steppers', 'Été', 'Ekho', 'Satta', 'track one', 'Warrior', 'Dubby Bass'],
      artist: ['track one', 'Satta', 'Warrior', 'Roots', 'Été', 'Steppers', 'Dubby Bass', 'Ekho'],
      title: ['Dubby Bass', 'Ekho', 'Été', 'Roots', 'Satta', 'Steppers', 'track one', 'Warrior'],
      bpm: ['Ekho', 'Warrior', 'Été', 'Steppers', 'track one', 'Roots', 'Satta', 'Dubby Bass'],
      cam: ['Dubby Bass', 'track one', 'Warrior', 'Roots', 'Steppers', 'Été', 'Satta', 'Ekho'],
      dur: ['Ekho', 'Dubby Bass', 'track one', 'Steppers', 'Roots', 'Warrior', 'Été', 'Satta'],
      ext: ['Ekho', 'Warrior', 'Roots', 'Steppers', 'Été', 'Dubby Bass', 'track one', 'Satta'],
    };
    const desc = {
      ext: ['Satta', 'track one', 'Roots', 'Steppers', 'Été', 'Dubby Bass', 'Warrior', 'Ekho'],
    };
    for (const k of ['artist', 'title', 'bpm', 'cam', 'dur', 'ext', 'idx']) {
      const want = [asc[k], desc[k] || [...asc[k]].reverse()];
      // From another column the first click sorts ascending, the second descending, the third ascending again.
      for (const [n, order, mark] of [[1, want[0], '▲'], [2, want[1], '▼'], [3, want[0], '▲']]) {
        if (k === 'idx' && n === 1) { await page.click('th[data-k="title"]'); await settle(page); }
        await page.click(`th[data-k="${k}"]`);
        await settle(page);
        assert.deepEqual(await titles(page), order, `${k} click ${n}`);
        const head = await page.$$eval('th[data-k]', (l) => l.map((th) => [th.dataset.k, th.classList.contains('sorted'), th.dataset.dir]));
        assert.deepEqual(head.filter((x) => x[1]).map((x) => x[0]), [k]);
        assert.ok(head.every((x) => x[2] === mark));
      }
    }
  });

  it('keeps the sort right when records change in place or are added', async () => {
    // Each change comes after the table was drawn in that order, as a tag read, a deck's analysis
    // or an import would come while the user looks at it.
    const cases = [
      ['title from tags', 'title', 1, () => { Library.tracks.find((t) => t.title === 'Warrior').title = 'Armagideon'; },
        ['Armagideon', 'Dubby Bass', 'Ekho', 'Été', 'Roots', 'Satta', 'Steppers', 'track one']],
      ['tempo found', 'bpm', 1, () => { Library.tracks.find((t) => t.title === 'Ekho').bpm = 125; },
        ['Warrior', 'Été', 'Steppers', 'track one', 'Roots', 'Ekho', 'Satta', 'Dubby Bass']],
      ['tempo equal to another, descending', 'bpm', -1, () => { Library.tracks.find((t) => t.title === 'Ekho').bpm = 120; },
        ['Dubby Bass', 'Satta', 'Roots', 'Ekho', 'track one', 'Steppers', 'Été', 'Warrior']],
      ['records added', 'artist', 1, 'add',
        ['track one', 'Satta', 'Warrior', 'Rainbow', 'Marcus', 'Roots', 'Été', 'Steppers', 'Dubby Bass', 'Ekho']],
    ];
    for (const [what, key, dir, change, want] of cases) {
      await page.evaluate(([key, dir]) => { Library.sort = { key, dir }; Library._renderNow(); }, [key, dir]);
      if (change === 'add') await addSynthetic(page, [['Burning Spear - Marcus.mp3', 0, '', 0], ['aswad - Rainbow.mp3', 0, '', 0]], 500);
      else await page.evaluate(change);
      // The changes' own redraw: the coalesced one.
      await page.evaluate(() => Library.render());
      await settle(page);
      assert.deepEqual(await titles(page), want, what);
      // Leave the browser data set as it was.
      await page.evaluate((n) => {
        for (const t of Library.tracks) { if (t.title === 'Armagideon') t.title = 'Warrior'; if (t.title === 'Ekho') t.bpm = 0; }
        Library.tracks.splice(n);
        Library.sort = { key: 'idx', dir: 1 };
        Library._renderNow();
      }, TRACKS.length);
    }
  });

  it('colours keys against the reference key', async () => {
    const table = [
      ['8A', { Roots: 'cam2', Steppers: 'cam1', 'Été': 'cam1', Warrior: 'cam1', Satta: 'cam0', 'track one': 'cam0', 'Dubby Bass': 'cam0', Ekho: null }],
      ['12B', { Roots: 'cam0', Steppers: 'cam0', 'Été': 'cam0', Warrior: 'cam0', Satta: 'cam2', 'track one': 'cam1', 'Dubby Bass': 'cam0', Ekho: null }],
      ['', { Roots: 'cam-1', Steppers: 'cam-1', 'Été': 'cam-1', Warrior: 'cam-1', Satta: 'cam-1', 'track one': 'cam-1', 'Dubby Bass': 'cam-1', Ekho: null }],
    ];
    for (const [ref, want] of table) {
      // Set, drawn and read in one step: the 500 ms tick keeps the reference key on the heard deck's
      // key (none here) and must not come in between.
      const got = await page.evaluate((r) => {
        Library.refCam = r;
        Library._render();
        return Object.fromEntries([...document.querySelectorAll('#libBody tr[data-id]')].map((tr) => {
          const b = tr.querySelector('.c-key .cam');
          return [tr.querySelector('.c-title').textContent, b ? [...b.classList].filter((x) => x !== 'cam').join(' ') + '|' + b.textContent : null];
        }));
      }, ref);
      const cams = Object.fromEntries(TRACKS.map(([n, , cam]) => [n.replace(/^.* - |\.\w+$/g, '').replace('track_one', 'track one'), cam]));
      for (const [title, cls] of Object.entries(want)) {
        assert.equal(got[title], cls && cls + '|' + cams[title], `ref ${ref || '-'}: ${title}`);
      }
    }
  });

  it('loads from the buttons and a double-click, selects one row at a time', async () => {
    await page.evaluate(() => { window.__loads = []; });
    const id = (t) => page.evaluate((t) => Library.tracks.find((r) => r.title === t).id, t);
    const roots = await id('Roots');
    const satta = await id('Satta');
    await page.click(`#libBody tr[data-id="${roots}"] button[data-a="a"]`);
    await page.click(`#libBody tr[data-id="${satta}"] button[data-a="b"]`);
    await page.dblclick(`#libBody tr[data-id="${satta}"] .c-artist`);
    assert.deepEqual(await page.evaluate(() => window.__loads), [['Roots', 0], ['Satta', 1], ['Satta', undefined]]);
    await page.click(`#libBody tr[data-id="${roots}"] .c-artist`);
    await page.click(`#libBody tr[data-id="${satta}"] .c-artist`);
    assert.deepEqual(await page.$$eval('#libBody tr.sel', (l) => l.map((tr) => Number(tr.dataset.id))), [satta]);
    // The selection survives a redraw.
    await page.evaluate(() => Library.render());
    await settle(page);
    assert.deepEqual(await page.$$eval('#libBody tr.sel', (l) => l.map((tr) => Number(tr.dataset.id))), [satta]);
  });

  it('puts the track id in the drag data of a row', async () => {
    const r = await page.evaluate(async () => {
      const tr = document.querySelector('#libBody tr[data-id]');
      const dt = new DataTransfer();
      tr.dispatchEvent(new DragEvent('dragstart', { dataTransfer: dt, bubbles: true }));
      const during = { data: dt.getData('text/x-track'), global: window.__dragTrack, id: tr.dataset.id, draggable: tr.draggable };
      tr.dispatchEvent(new DragEvent('dragend', { dataTransfer: dt, bubbles: true }));
      const right = window.__dragTrack;
      await new Promise((res) => setTimeout(res, 80));
      return { ...during, right, later: window.__dragTrack };
    });
    assert.deepEqual(r, { data: r.id, global: r.id, id: r.id, draggable: true, right: r.id, later: null });
  });

  it('keeps a play queue: add, refuse twice, move up, remove, take next, empty', async () => {
    const id = (t) => page.evaluate((t) => Library.tracks.find((r) => r.title === t).id, t);
    const [roots, satta, ekho] = [await id('Roots'), await id('Satta'), await id('Ekho')];
    await page.click(`#libBody tr[data-id="${roots}"] button[data-a="q"]`);
    assert.equal(await toastText(page), "File d'attente : Roots (1)");
    await page.click(`#libBody tr[data-id="${roots}"] button[data-a="q"]`);
    assert.equal(await toastText(page), 'Déjà dans la file');
    await page.click(`#libBody tr[data-id="${satta}"] button[data-a="q"]`);
    await page.click(`#libBody tr[data-id="${ekho}"] button[data-a="q"]`);
    assert.equal(await toastText(page), "File d'attente : Ekho (3)");
    await settle(page);
    // Queued rows carry the hourglass mark; the table stays in library order.
    assert.deepEqual(await page.$$eval('#libBody tr.inq .c-title', (l) => l.map((x) => x.textContent)), ['Roots', 'Ekho', 'Satta']);
    await page.click('.lib-tab[data-v="queue"]');
    await settle(page);
    const queueRows = () => page.$$eval('#libBody tr', (l) => l.map((tr) => [tr.className, tr.draggable, ...[...tr.children].slice(0, 3).map((td) => td.textContent)]));
    assert.deepEqual(await queueRows(), [['queued', false, '1', 'Dub Plate', 'Roots'], ['queued', false, '2', 'Abyssinians', 'Satta'], ['queued', false, '3', 'zion', 'Ekho']]);
    assert.equal(await page.textContent('.lib-tab[data-v="queue"]'), 'File (3)');
    assert.equal(await page.textContent('#libCount'), '3 en attente');
    assert.equal(await page.textContent('#libAction'), '✕ Vider la file');
    assert.equal(await page.isVisible('#libAction'), true);
    assert.equal(await page.isVisible('#libEmpty'), false);
    assert.deepEqual(await page.$$eval('#libBody tr:first-child button', (l) => l.map((b) => [b.textContent, b.title])),
      [['↑', 'Monter'], ['✕', 'Retirer'], ['A', 'Charger sur la platine A'], ['B', 'Charger sur la platine B']]);
    const q = () => page.evaluate(() => Library.playQueue.map((i) => Library.byId(i).title));
    await page.click(`#libBody tr[data-id="${roots}"] button[data-a="up"]`);
    await settle(page);
    assert.deepEqual(await q(), ['Roots', 'Satta', 'Ekho']);
    await page.click(`#libBody tr[data-id="${ekho}"] button[data-a="up"]`);
    await settle(page);
    assert.deepEqual(await q(), ['Roots', 'Ekho', 'Satta']);
    await page.click(`#libBody tr[data-id="${roots}"] button[data-a="rm"]`);
    await settle(page);
    assert.deepEqual(await q(), ['Ekho', 'Satta']);
    assert.deepEqual((await queueRows()).map((r) => r[2] + r[4]), ['1Ekho', '2Satta']);
    // Ids whose record has gone are skipped by the view and by the next-track lookup.
    const next = await page.evaluate(() => { Library.playQueue.unshift(9999); return [Library.visible().length, Library.nextInQueue().title, Library.nextInQueue().title, Library.nextInQueue()]; });
    assert.deepEqual(next, [2, 'Ekho', 'Satta', undefined]);
    await page.evaluate((ids) => ids.forEach((i) => Library.enqueue(Library.byId(i))), [roots, satta]);
    await settle(page);
    await page.click('#libAction');
    await settle(page);
    assert.deepEqual(await page.evaluate(() => Library.playQueue), []);
    assert.equal(await page.textContent('#libBody'), "File vide. Dans « Tout », clique sur ＋ pour ajouter des morceaux, puis active SELECTOR AUTO pour qu'ils s'enchaînent tout seuls.");
    assert.equal(await page.textContent('#libCount'), '');
    await page.click('.lib-tab[data-v="lib"]');
    await settle(page);
    assert.equal(await page.isVisible('#libAction'), false);
  });

  it('logs plays once per ten minutes, keeps 300 and copies them as text', async () => {
    await page.evaluate(() => { Library.history = []; localStorage.removeItem('kelmaro.history'); });
    await page.click('.lib-tab[data-v="hist"]');
    await settle(page);
    assert.equal(await page.textContent('#libBody'), "Les morceaux que tu joues s'afficheront ici avec l'heure.");
    assert.equal(await page.textContent('#libCount'), '');
    assert.equal(await page.textContent('#libAction'), '📋 Copier la liste');
    await page.click('#libAction');
    assert.equal(await toastText(page), 'Historique vide');
    const logged = await page.evaluate(() => {
      const t = (x) => Library.tracks.find((r) => r.title === x);
      Library.logPlay(t('Roots'), 'A');
      Library.logPlay(t('Roots'), 'A');
      Library.logPlay(t('track one'), 'B');
      Library.logPlay(t('Roots'), 'A');
      Library.logPlay(null, 'A');
      return JSON.parse(localStorage.getItem('kelmaro.history'));
    });
    assert.deepEqual(logged.map((r) => [r.title, r.artist, r.deck, r.bpm, r.cam, typeof r.at, r.key]), [
      ['Roots', 'Dub Plate', 'A', 120, '8A', 'number', 'Dub Plate - Roots.mp3|100'],
      ['track one', '', 'B', 110, '1B', 'number', 'track_one.ogg|105'],
      ['Roots', 'Dub Plate', 'A', 120, '8A', 'number', 'Dub Plate - Roots.mp3|100'],
    ]);
    await settle(page);
    const hh = (ms) => { const d = new Date(ms); return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0'); };
    const rowsNow = await page.$$eval('#libBody tr', (l) => l.map((tr) => [tr.className, tr.dataset.id ?? null, ...[...tr.children].map((td) => td.textContent)]));
    assert.deepEqual(rowsNow, [...logged].reverse().map((r) => ['hist', null, hh(r.at), r.artist, r.title, r.bpm.toFixed(1), r.cam, '', r.deck, '']));
    assert.equal(await page.textContent('#libCount'), '3 joués');
    const text = logged.map((r) => hh(r.at) + '  ' + (r.artist ? r.artist + ' - ' : '') + r.title).join('\n');
    assert.equal(await page.evaluate(() => Library.historyText()), text);
    await page.click('#libAction');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Liste'));
    assert.equal(await toastText(page), 'Liste copiée — colle-la sur tes réseaux');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
    // A refused clipboard says so.
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new DOMException('no', 'NotAllowedError')); });
    await page.click('#libAction');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Copie'));
    assert.equal(await toastText(page), 'Copie refusée par le navigateur');
    // Ten minutes later the same track counts again; the 301st record drops the oldest.
    const cap = await page.evaluate(() => {
      const t = Library.tracks.find((r) => r.title === 'Satta');
      Library.history = [{ at: Date.now() - 600001, key: t.key, artist: t.artist, title: t.title, bpm: 0, cam: '', deck: 'A' }];
      Library.logPlay(t, 'B');
      const again = Library.history.length;
      Library.history = Array.from({ length: 300 }, (_, i) => ({ at: Date.now() - 1e7 + i, key: 'k' + i, artist: '', title: 'old' + i, bpm: 0, cam: '', deck: 'A' }));
      Library.logPlay(t, 'B');
      return [again, Library.history.length, Library.history[0].title, JSON.parse(localStorage.getItem('kelmaro.history')).length];
    });
    assert.deepEqual(cap, [2, 300, 'old1', 300]);
    await settle(page);
    assert.equal(await page.$$eval('#libBody tr.hist', (l) => l.length), 300);
    assert.equal(await page.textContent('#libBody tr.hist .c-title'), 'Satta');
    await page.click('.lib-tab[data-v="lib"]');
  });

  it('shows markup from file names as text in every view', async () => {
    const name = '<img src=x onerror="window.pwned=1">"&amp; - <b>bold</b>.mp3';
    await addSynthetic(page, [[name, 99, '5A', 60]], 500);
    await page.evaluate(() => { const t = Library.tracks[Library.tracks.length - 1]; Library.enqueue(t); Library.logPlay(t, 'A'); });
    for (const v of ['lib', 'queue', 'hist']) {
      await page.click(`.lib-tab[data-v="${v}"]`);
      await settle(page);
      const r = await page.evaluate(() => ({
        html: document.querySelectorAll('#libBody img, #libBody b, #toast img').length,
        artists: [...document.querySelectorAll('#libBody .c-artist')].map((td) => td.textContent),
        titles: [...document.querySelectorAll('#libBody .c-title')].map((td) => td.textContent),
        pwned: window.pwned,
      }));
      assert.equal(r.html, 0, v);
      assert.equal(r.pwned, undefined);
      assert.ok(r.artists.includes('<img src=x onerror="window.pwned=1">"&amp;'), v);
      assert.ok(r.titles.includes('<b>bold</b>'), v);
    }
    await page.click('.lib-tab[data-v="lib"]');
  });

  it('draws long lists as a band of rows that follows the scroll', async () => {
    const n = 3000;
    await page.evaluate((n) => {
      const files = [];
      for (let i = 0; i < n; i++) {
        const name = `Artist ${String(i).padStart(4, '0')} - Title ${i}.mp3`;
        Store.set(name + '|' + (1000 + i), { bpm: 80 + (i % 60), cam: (1 + (i % 12)) + 'A', dur: 100 + i, tempoRev: Library.TEMPO_REV });
        files.push(new File([new Uint8Array(1000 + i)], name, { type: 'audio/mpeg' }));
      }
      Library.add(files, true);
      document.querySelector('.lib-scroll').scrollTop = 0;
    }, n);
    await settle(page);
    const band = () => page.evaluate(() => {
      const sc = document.querySelector('.lib-scroll');
      const trs = [...document.querySelectorAll('#libBody tr[data-id]')];
      const box = sc.getBoundingClientRect();
      const seen = trs.filter((tr) => { const r = tr.getBoundingClientRect(); return r.bottom > box.top + 30 && r.top < box.bottom; });
      const vis = Library.visible();
      const at = vis.findIndex((t) => t.id === Number(trs[0].dataset.id));
      return {
        drawn: trs.length, height: sc.scrollHeight, total: vis.length,
        inOrder: trs.every((tr, i) => vis[at + i].id === Number(tr.dataset.id)),
        seen: seen.map((tr) => tr.querySelector('.c-title').textContent),
      };
    });
    const top = await band();
    assert.ok(top.drawn <= 300, `drawn ${top.drawn}`);
    assert.ok(top.inOrder);
    assert.equal(top.seen[0], 'Roots');
    assert.equal(top.total, TRACKS.length + 1 + n);
    for (const frac of [0.5, 1]) {
      await page.evaluate((f) => { const sc = document.querySelector('.lib-scroll'); sc.scrollTop = (sc.scrollHeight - sc.clientHeight) * f; }, frac);
      // The scroll event (and the redraw it starts) comes with the next frame, however slow frames are.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const b = await band();
      assert.ok(b.inOrder && b.seen.length > 0, JSON.stringify(b));
      assert.ok(Math.abs(b.height - top.height) < 30, `height ${b.height} vs ${top.height}`);
      if (frac === 1) assert.equal(b.seen[b.seen.length - 1], `Title ${n - 1}`);
    }
    // The idle warm-up ranks a column in slices, with its own merge sort: the same ranks as at once.
    const alike = await page.evaluate(() => {
      const run = (steps) => { let r; do r = steps.next(); while (!r.done); return r.value; };
      return [...document.querySelectorAll('th[data-k]')].map((th) => th.dataset.k).filter((k) => {
        const a = run(Library._rankSteps(k, true)), b = run(Library._rankSteps(k, false));
        return a.size !== b.size || a.rank.some((v, i) => v !== b.rank[i]);
      });
    });
    assert.deepEqual(alike, []);
    // A sort by title descending shows its first rows at the top.
    await page.evaluate(() => { document.querySelector('.lib-scroll').scrollTop = 0; });
    await page.click('th[data-k="title"]');
    await page.click('th[data-k="title"]');
    await settle(page);
    assert.equal((await band()).seen[0], 'Warrior');
  });

  it('starts with an empty memory and history when their documents are unreadable', async () => {
    // Earlier writes committed first: one still pending at the reload would come back from the
    // page's journal, as it should.
    await written(page);
    await page.evaluate(() => new Promise((resolve, reject) => {
      localStorage.setItem('sonovertex.tracks.v1', '{oops');
      localStorage.setItem('kelmaro.history', 'nope');
      const req = indexedDB.open('sonovertex.tracks');
      req.onsuccess = () => {
        const tx = req.result.transaction('buckets', 'readwrite'), os = tx.objectStore('buckets');
        for (let n = 0; n < 256; n++) os.put(n % 2 ? '{oops' : '[1,2]', n);
        os.put('{"stray":{"bpm":1}}', 'not a bucket');
        tx.oncomplete = () => { req.result.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
    }));
    await page.reload();
    await page.waitForLoadState('load');
    assert.deepEqual(await page.evaluate(() => Store.ready.then(() => [Store.get('Dub Plate - Roots.mp3|100'), Store.get('stray'), Library.history.length])),
      [undefined, undefined, 0]);
  });

  it('raised no page error', () => {
    assert.deepEqual(c.errors, []);
  });
});
