// Library import on the real page: hidden file inputs, folder input, drops on the library and on
// the page, background analysis of real MP3/FLAC/WAV/OGG/M4A files, the corrupt file marked in
// error, names from files shown as text, duplicates, clearing and re-importing without analysis.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openConsole } from './harness.mjs';
import { libraryFolder, topFiles, LIB_FILES, BROKEN, countDecodes, idle, pageFiles, storedMemory, written } from './library-fixtures.mjs';

const REPORT_WMA = ' · Ignorés : 1 WMA (format non lu par le navigateur — convertis en MP3)';

// A page timer due after the library's 30 ms coalesced redraw runs after it.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 80)));
const rows = (page) => page.$$eval('#libBody tr[data-id]', (trs) => trs.map((tr) => ({
  id: Number(tr.dataset.id), cls: tr.className.trim(),
  cells: [...tr.children].map((td) => td.textContent),
  errTip: tr.querySelector('.c-bpm span') ? tr.querySelector('.c-bpm span').title : '',
})));
const toastText = (page) => page.$eval('#toast', (el) => el.textContent);
const decodes = (page) => page.evaluate(() => window.__decodes);

async function clearLibrary(page) {
  await page.click('#libClear');
  await page.waitForSelector('.confirm-box');
  assert.match(await page.textContent('.confirm-box'), /Vider la bibliothèque \? Tes fichiers ne sont pas supprimés de ton PC\./);
  await page.click('.confirm-box .c-yes');
  await page.waitForFunction(() => Library.tracks.length === 0);
  await settle(page);
}

describe('library import', () => {
  let c; let page; const dialogs = [];
  before(async () => {
    libraryFolder();
    c = await openConsole();
    page = c.page;
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    await c.context.addInitScript(countDecodes);
    await page.reload();
    await page.waitForLoadState('load');
  });
  after(async () => { await c?.close(); });

  it('starts empty with the empty-library panel', async () => {
    await settle(page);
    assert.equal(await page.isVisible('#libEmpty'), true);
    assert.equal(await page.textContent('#libCount'), '');
    assert.equal(await page.$$eval('#libBody tr', (t) => t.length), 0);
  });

  it('every file chooser offers exactly the extensions the library takes, and none it rejects', async () => {
    const r = await page.evaluate(async () => {
      const keep = window.showOpenFilePicker;
      let asked = null;
      window.showOpenFilePicker = async (o) => { asked = o; throw new DOMException('annulé', 'AbortError'); };
      try { await Library.pick(false); } finally { window.showOpenFilePicker = keep; }
      const list = (a) => a.split(',');
      return {
        table: [...AUDIO_EXT].map((e) => '.' + e).sort(), nope: [...AUDIO_NOPE].map((e) => '.' + e),
        choosers: {
          'deck A': list($('#deck0 .file-in').accept), 'deck B': list($('#deck1 .file-in').accept),
          'library': list($('#libFiles').accept), 'pads': list($('#padsPanel input[type=file]').accept),
          'library picker': Object.entries(asked.types[0].accept).flatMap(([mime, ext]) => [mime, ...ext]),
        },
      };
    });
    assert.ok(['.aiff', '.webm', '.m4b'].every((e) => r.table.includes(e)), r.table.join());
    for (const [name, got] of Object.entries(r.choosers)) {
      assert.deepEqual(got.filter((x) => x.startsWith('.')).sort(), r.table, name);
      assert.deepEqual(got.filter((x) => !x.startsWith('.')), ['audio/*'], name);
      assert.deepEqual(got.filter((x) => r.nope.includes(x)), [], name);
    }
  });

  it('imports through the hidden input and analyses in the background', async () => {
    await page.setInputFiles('#libFiles', topFiles());
    // 6 playable files and the corrupt MP3 are records; the text file is dropped, the WMA reported.
    assert.equal(await toastText(page), '7 morceau(x) dans la bibliothèque' + REPORT_WMA);
    assert.equal(await page.evaluate(() => Library.tracks.length), 7);
    assert.equal(await page.inputValue('#libFiles'), '');
    await page.waitForFunction(() => [...document.querySelectorAll('#libBody .c-bpm')].some((td) => td.textContent === '…'));
    await idle(page);
    await settle(page);
    assert.equal(await decodes(page), 7);
    assert.equal(await page.isVisible('#libEmpty'), false);
    assert.equal(await page.textContent('#libCount'), '7 / 7 morceaux');
    const got = await rows(page);
    assert.equal(got.length, 7);
    const byTitle = Object.fromEntries(got.map((r) => [r.cells[2], r]));
    const expect = [
      ['Dub Plate', 'Roots Rock', 120, 'MP3'],
      ['King Dubby', 'Steppers', 100, 'FLAC'],
      ['Sista Ka', 'Echo Chamber', 90, 'WAV'],
      ['Iration', 'Night Bus', 110, 'OGG'],
      ['Mad Professor', 'Ariwa', 128, 'M4A'],
      ['', '<img src=x onerror=alert(1)>', 96, 'MP3'],
    ];
    for (const [artist, title, bpm, ext] of expect) {
      const r = byTitle[title];
      assert.ok(r, `row for ${title}`);
      assert.equal(r.cells[1], artist);
      assert.ok(Math.abs(Number(r.cells[3]) - bpm) < 1, `${title}: tempo ${r.cells[3]} near ${bpm}`);
      assert.match(r.cells[4], /^\d{1,2}[AB]$/, `${title}: key`);
      assert.equal(r.cells[5], '0:12');
      assert.equal(r.cells[6], ext);
      assert.ok(!r.cls.includes('err'), `${title} not in error`);
    }
    const broken = byTitle.Corrupt;
    assert.ok(broken.cls.split(' ').includes('err'));
    assert.equal(broken.cells[3], '⚠');
    assert.equal(broken.errTip, "Ce fichier n'a pas pu être lu (abîmé ou format non supporté). Essaie de le convertir en MP3.");
    assert.equal(broken.cells[4], '');
    // The markup name is text: no element came out of it, nothing ran.
    assert.equal(await page.$$eval('#libBody img, #toast img', (l) => l.length), 0);
    assert.deepEqual(dialogs, []);
  });

  it('stores the analysis in the per-track memory and never the error', async () => {
    await written(page);
    const mem = await storedMemory(page);
    for (const f of LIB_FILES) {
      const e = Object.entries(mem).find(([k]) => k.startsWith(f.name + '|'));
      assert.ok(e, `memory for ${f.name}`);
      const [, v] = e;
      assert.ok(v.bpm > 0 && v.offset >= 0 && v.offset < 60 / v.bpm && Math.abs(v.dur - 12) < 0.1 && /^\d{1,2}[AB]$/.test(v.cam), JSON.stringify(v));
    }
    assert.equal(Object.keys(mem).some((k) => k.startsWith(BROKEN + '|')), false);
    // Files from the classic dialogs are not remembered for the next start.
    assert.equal(await page.evaluate(() => Persist.idbGet('libHandles')), undefined);
  });

  it('counts a second import of the same files as duplicates', async () => {
    const before = await decodes(page);
    await page.setInputFiles('#libFiles', topFiles().slice(0, 2));
    assert.equal(await toastText(page), '2 morceau(x) dans la bibliothèque');
    assert.equal(await page.evaluate(() => Library.tracks.length), 7);
    await idle(page);
    assert.equal(await decodes(page), before);
  });

  it('shows the no-audio message for an input of only non-audio files', async () => {
    await page.setInputFiles('#libFiles', [join(libraryFolder(), 'notes.txt')]);
    assert.equal(await toastText(page), 'Aucun fichier audio reconnu (MP3, WAV, FLAC, OGG, M4A…)');
  });

  it('clears after confirmation and brings tempo and key back at once on a drop', async () => {
    await clearLibrary(page);
    assert.equal(await page.isVisible('#libEmpty'), true);
    assert.equal(await page.textContent('#libCount'), '');
    const before = await decodes(page);
    await pageFiles(page, topFiles());
    const marks = await page.evaluate(() => {
      const lib = document.getElementById('library');
      const dt = new DataTransfer();
      for (const f of window.__files) dt.items.add(f);
      const fire = (type) => lib.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
      fire('dragenter'); fire('dragover');
      const during = lib.classList.contains('drop');
      const claimed = !fire('drop');
      return { during, after: lib.classList.contains('drop'), claimed };
    });
    assert.deepEqual(marks, { during: true, after: false, claimed: true });
    await page.waitForFunction(() => Library.tracks.length === 7);
    assert.equal(await toastText(page), '7 morceau(x) dans la bibliothèque' + REPORT_WMA);
    // Known tracks are back with their analysis, only the corrupt one is tried again.
    const now = await page.evaluate(() => Library.tracks.filter((t) => t.bpm > 0 && t.cam).length);
    assert.equal(now, 6);
    await idle(page);
    assert.equal(await decodes(page) - before, 1);
  });

  it('takes files dropped anywhere on the page', async () => {
    await clearLibrary(page);
    await pageFiles(page, [join(libraryFolder(), LIB_FILES[0].name), join(libraryFolder(), 'notes.txt')]);
    await page.evaluate(() => {
      const dt = new DataTransfer();
      for (const f of window.__files) dt.items.add(f);
      document.querySelector('.light-strip').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => Library.tracks.length === 1);
    assert.equal(await toastText(page), '1 morceau(x) dans la bibliothèque');
    // A drop without any audio says so.
    await pageFiles(page, [join(libraryFolder(), 'notes.txt')]);
    await page.evaluate(() => {
      const dt = new DataTransfer();
      for (const f of window.__files) dt.items.add(f);
      document.getElementById('library').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Aucun'));
    assert.equal(await toastText(page), 'Aucun fichier audio reconnu (MP3, WAV, FLAC, OGG, M4A…)');
  });

  it('imports a whole folder with its sub-folder through the folder input', async () => {
    await clearLibrary(page);
    await page.setInputFiles('#libFolder', libraryFolder());
    await page.waitForFunction(() => Library.tracks.length === 8);
    assert.equal(await toastText(page), '8 morceau(x) dans la bibliothèque' + REPORT_WMA);
    await idle(page);
    await settle(page);
    const nested = (await rows(page)).find((r) => r.cells[2] === 'Nested Riddim');
    assert.ok(nested && Math.abs(Number(nested.cells[3]) - 115) < 1, JSON.stringify(nested));
  });

  it('loads a double-clicked row on a free deck and marks it played', async () => {
    const id = await page.evaluate(() => Library.tracks.find((t) => t.title === 'Roots Rock').id);
    await page.dblclick(`#libBody tr[data-id="${id}"] .c-title`);
    await page.waitForFunction(() => decks[0].buffer && Library.tracks.find((t) => t.title === 'Roots Rock').played, null, { timeout: 60000 });
    await settle(page);
    const r = (await rows(page)).find((x) => x.id === id);
    assert.equal(r.cells[0], '✓');
    assert.ok(r.cls.split(' ').includes('played'));
  });

  it('raised no page error', () => {
    assert.deepEqual(c.errors, []);
  });
});

