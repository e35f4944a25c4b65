// Remembered folders and files across a reload and a full browser restart on the same profile and
// port: the tracks come back from the stored handles with their stored analysis (no decoding), the
// history is back, and a handle whose permission is pending waits for the reconnect button.
// The pickers are stood in for by handles of the browser's private file system, which are real
// File System Access handles that survive in IndexedDB like chosen ones.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { rmSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { startServer, launchBrowser, watchErrors, waitStarted, freePort } from './harness.mjs';
import { libraryFolder, LIB_FILES, BROKEN, TEXT, countDecodes, idle, pageFiles } from './library-fixtures.mjs';

const toastText = (page) => page.$eval('#toast', (el) => el.textContent);

// Writes files into a folder of the private file system.
async function opfsFolder(page, name, paths) {
  await pageFiles(page, paths);
  await page.evaluate(async (name) => {
    const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(name, { create: true });
    for (const f of window.__files) {
      const w = await (await dir.getFileHandle(f.name, { create: true })).createWritable();
      await w.write(f);
      await w.close();
    }
  }, name);
}

const MUSIC = [LIB_FILES[0].name, LIB_FILES[1].name, LIB_FILES[2].name, BROKEN, TEXT];
const LOOSE = LIB_FILES[4].name;

describe('library restore', () => {
  const port = { value: 0 };
  let dir; let server; let context; let page; let errors = [];

  async function open(initScripts = []) {
    ({ context } = await launchBrowser({ userDataDir: dir }));
    await context.addInitScript(countDecodes);
    for (const s of initScripts) await context.addInitScript(s);
    page = context.pages()[0] ?? await context.newPage();
    const errs = watchErrors(page);
    page.__errs = errs;
    await page.goto(server.url);
    await waitStarted(page);
  }
  async function shut() {
    errors.push(...(page?.__errs || []));
    await context?.close();
    context = null;
  }
  const tracks = () => page.evaluate(() => Library.tracks.map((t) => [t.title, t.bpm, t.cam, t.error]).sort());

  before(async () => {
    libraryFolder();
    port.value = await freePort();
    server = await startServer({ port: port.value });
    dir = mkdtempSync(join(tmpdir(), 'kelmaro-lib-'));
    await open();
  });
  after(async () => {
    await shut();
    await server?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('remembers a chosen folder and chosen files, once each', async () => {
    await opfsFolder(page, 'music', MUSIC.map((n) => join(libraryFolder(), n)));
    await opfsFolder(page, 'loose', [join(libraryFolder(), LOOSE)]);
    await page.evaluate(async (name) => {
      const root = await navigator.storage.getDirectory();
      const music = await root.getDirectoryHandle('music');
      const loose = await (await root.getDirectoryHandle('loose')).getFileHandle(name);
      window.showDirectoryPicker = async () => music;
      window.showOpenFilePicker = async () => [loose];
    }, LOOSE);
    await page.click('#addFolder');
    await page.waitForFunction(() => Library.tracks.length === 4);
    assert.equal(await toastText(page), '4 morceau(x) dans la bibliothèque');
    await page.click('#addFolder');
    await page.waitForFunction(() => document.getElementById('toast').textContent === '4 morceau(x) dans la bibliothèque');
    await page.click('#addFiles');
    await page.waitForFunction(() => Library.tracks.length === 5);
    assert.equal(await toastText(page), '1 morceau(x) dans la bibliothèque');
    await idle(page);
    assert.equal(await page.evaluate(() => window.__decodes), 5);
    const stored = await page.evaluate(async () => (await Persist.idbGet('libHandles')).map((h) => h.kind + ':' + h.name));
    assert.deepEqual(stored, ['directory:music', 'file:' + LOOSE]);
    await page.evaluate(() => {
      Library.logPlay(Library.tracks[0], 'A');
      Library.logPlay(Library.tracks[1], 'B');
    });
  });

  let expected;
  it('brings tracks, analysis and history back after a reload without decoding them', async () => {
    expected = await tracks();
    assert.equal(expected.filter((t) => t[1] > 0 && t[2]).length, 4);
    await page.reload();
    await waitStarted(page);
    await page.waitForFunction(() => Library.tracks.length === 5 && Library.tracks.every((t) => t.file));
    await idle(page);
    assert.deepEqual(await tracks(), expected);
    // Only the corrupt file, which has no memory, is tried again.
    assert.equal(await page.evaluate(() => window.__decodes), 1);
    assert.equal(await page.evaluate(() => Library.history.map((r) => r.deck).join('')), 'AB');
    assert.equal(await page.isVisible('#libReconnect'), false);
  });

  it('gives the same library whether the restore adds its files one by one or all at once', async () => {
    const again = (first, ms) => page.evaluate(async ([first, ms]) => {
      // Without their places in the memory every file is listed as a new one, as at a first start.
      for (const t of Library.tracks) Store.set(t.key, { lib: 0 });
      Object.assign(Library, { tracks: [], _ids: new Map(), nextId: 1, firstBatch: first, batchMs: ms });
      Library._ver++;
      const add = Library.add;
      const sizes = [];
      Library.add = function (files, silent) { sizes.push(files.length); return add.call(this, files, silent); };
      let atDone = -1;
      await new Promise((res) => Library.restore(() => { atDone = Library.tracks.length; res(); }));
      Library.add = add;
      const recs = Library.tracks.map((t) => [t.id, t.idx, t.key, t.bpm, t.cam]);
      return { sizes, atDone, recs, rows: document.querySelectorAll('#libBody tr[data-id]').length };
    }, [first, ms]);
    const decodes = await page.evaluate(() => window.__decodes);
    const whole = await again(Infinity, Infinity);
    const each = await again(1, 0);
    assert.deepEqual(whole.sizes, [5]);
    assert.deepEqual(each.sizes, [1, 1, 1, 1, 1]);
    assert.deepEqual(each.recs, whole.recs);
    // The completion step (the decks' reload) sees the complete library, drawn.
    assert.equal(each.atDone, 5);
    assert.equal(each.rows, 5);
    // Only the corrupt file, which has no memory, is tried again, once per restore.
    await idle(page);
    assert.equal(await page.evaluate(() => window.__decodes), decodes + 2);
  });

  it('brings them back after closing the browser and starting it again', async () => {
    await shut();
    await server.stop();
    server = await startServer({ port: port.value });
    await open();
    await page.waitForFunction(() => Library.tracks.length === 5 && Library.tracks.every((t) => t.file));
    await idle(page);
    assert.deepEqual(await tracks(), expected);
    assert.equal(await page.evaluate(() => window.__decodes), 1);
    await page.click('.lib-tab[data-v="hist"]');
    await page.waitForTimeout(80);
    assert.equal(await page.$$eval('#libBody tr.hist', (r) => r.length), 2);
    assert.equal(await page.textContent('#libCount'), '2 joués');
  });

  it('waits for the reconnect button for a handle without permission, then reloads the deck', async () => {
    // Leave the loose file on deck A, so the start-up reloads it once the library is complete.
    await page.evaluate(() => Library.onLoad(Library.tracks.find((t) => t.title === 'Ariwa'), 0));
    await page.waitForFunction(() => decks[0].buffer && Persist.get('deck0'));
    await page.waitForTimeout(400);
    await shut();
    await open([() => {
      const p = FileSystemHandle.prototype;
      p.queryPermission = async function () { return this.kind === 'file' ? 'prompt' : 'granted'; };
      p.requestPermission = async function () { return 'granted'; };
    }]);
    await page.waitForSelector('#libReconnect:not([hidden])');
    assert.equal(await page.textContent('#libReconnect'), '↻ Retrouver ma sélection (1 dossier)');
    // The file behind the refused permission is listed from the memory, waiting for its file.
    const waiting = () => page.evaluate(() => Library.tracks.filter((t) => !t.file).map((t) => [t.title, !!t.missing]));
    assert.equal(await page.evaluate(() => Library.tracks.length), 5);
    assert.deepEqual(await waiting(), [['Ariwa', false]]);
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(() => !!decks[0].buffer), false);
    await page.click('#libReconnect');
    await page.waitForFunction(() => Library.tracks.every((t) => t.file));
    assert.equal(await page.evaluate(() => Library.tracks.length), 5);
    assert.equal(await toastText(page), '1 morceau(x) dans la bibliothèque');
    assert.equal(await page.isVisible('#libReconnect'), false);
    await page.waitForFunction(() => decks[0].buffer && decks[0].track && decks[0].track.title === 'Ariwa', null, { timeout: 60000 });
  });

  it('handles a failing, a cancelled and an empty picker', async () => {
    await page.evaluate(() => {
      window.showDirectoryPicker = async () => { throw new DOMException('non', 'SecurityError'); };
    });
    const chooser = page.waitForEvent('filechooser');
    await page.click('#addFolder');
    const fc = await chooser;
    assert.equal(await toastText(page), 'Ce dossier ne peut pas être mémorisé — choisis-le dans la fenêtre suivante');
    assert.equal(await fc.element().getAttribute('id'), 'libFolder');
    await page.evaluate(async () => {
      window.showOpenFilePicker = async () => { throw new DOMException('annulé', 'AbortError'); };
      document.getElementById('toast').textContent = '';
    });
    await page.click('#addFiles');
    await page.waitForTimeout(100);
    assert.equal(await toastText(page), '');
    await page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const empty = await root.getDirectoryHandle('empty', { create: true });
      window.showDirectoryPicker = async () => empty;
    });
    await page.click('#addFolder');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Aucun'));
    assert.equal(await toastText(page), 'Aucun fichier audio trouvé ici (MP3, WAV, FLAC, OGG, M4A…)');
  });

  it('imports dropped folders through their handles, else through their entries', async () => {
    await opfsFolder(page, 'dropped', [join(libraryFolder(), LIB_FILES[3].name)]);
    await pageFiles(page, [join(libraryFolder(), LIB_FILES[5].name), join(libraryFolder(), LIB_FILES[4].name)]);
    const r = await page.evaluate(async () => {
      const before = Library.tracks.length;
      const dropped = await (await navigator.storage.getDirectory()).getDirectoryHandle('dropped');
      const viaHandle = await Library.fromDrop({ dataTransfer: { files: [], items: [
        { kind: 'file', getAsFileSystemHandle: async () => dropped, webkitGetAsEntry: () => null },
      ] } });
      const t1 = document.getElementById('toast').textContent;
      const names = (await Persist.idbGet('libHandles')).map((h) => h.name);
      // Older entries: a folder read in batches, a sub-folder whose read fails, a file that cannot be opened.
      const [a, b] = window.__files;
      const file = (f) => ({ isFile: true, name: f.name, file: (res) => res(f) });
      const bad = { isFile: true, name: 'cloud.mp3', file: (res, rej) => rej(new Error('gone')) };
      const reader = (batches) => ({ readEntries: (res, rej) => { const x = batches.shift(); if (x instanceof Error) rej(x); else res(x || []); } });
      const sub = { isDirectory: true, name: 'sub', createReader: () => reader([new Error('refused')]) };
      const top = { isDirectory: true, name: 'top', createReader: () => reader([[file(a), sub], [bad, file(b)], []]) };
      const viaEntries = await Library.fromDrop({ dataTransfer: { files: [], items: [
        { kind: 'file', webkitGetAsEntry: () => top },
      ] } });
      return { added: Library.tracks.length - before, viaHandle: viaHandle.map((t) => t.title), t1, names,
        viaEntries: viaEntries.map((t) => t.title), t2: document.getElementById('toast').textContent };
    });
    assert.deepEqual(r.viaHandle, ['Night Bus']);
    assert.equal(r.t1, '1 morceau(x) dans la bibliothèque');
    assert.ok(r.names.includes('dropped'), JSON.stringify(r.names));
    // The M4A has the name and size of the remembered one but another modification time: a record of its own.
    assert.deepEqual(r.viaEntries, ['<img src=x onerror=alert(1)>', 'Ariwa']);
    assert.equal(r.t2, '2 morceau(x) dans la bibliothèque · Ignorés : 1 fichier(s) illisible(s) (dans le cloud ou protégés) · 1 dossier(s) inaccessible(s)');
    assert.equal(r.added, 3);
  });

  it('reports what a drop could not read, once, when no record comes of it', async () => {
    const r = await page.evaluate(async () => {
      const refused = () => ({ readEntries: (res, rej) => rej(new DOMException('non', 'NotReadableError')) });
      const entry = { isDirectory: true, name: 'locked', createReader: refused };
      const handle = { kind: 'directory', name: 'locked', values() { throw new DOMException('non', 'NotAllowedError'); } };
      const wma = new File(['x'], 'Roots.wma');
      const wmaHandle = { kind: 'file', name: 'Roots.wma', getFile: async () => wma };
      const rows = {
        // A folder without File System Access: only its older entry.
        'entry': { files: [], items: [{ kind: 'file', webkitGetAsEntry: () => entry }] },
        // The same folder read through its handle, then again through its entry.
        'handle, then entry': { files: [], items: [{ kind: 'file', getAsFileSystemHandle: async () => handle, webkitGetAsEntry: () => entry }] },
        // A format the browser cannot decode, seen through its handle and again as a plain file.
        'handle, then file': { files: [wma], items: [{ kind: 'file', getAsFileSystemHandle: async () => wmaHandle, webkitGetAsEntry: () => null }] },
      };
      // The stand-in handles cannot be stored: they are not remembered here.
      const keep = { handles: Library.handles.slice(), warn: console.warn, idbSet: Persist.idbSet };
      const warned = [];
      console.warn = (label) => warned.push(label);
      Persist.idbSet = async () => {};
      const out = {};
      try {
        for (const [name, dataTransfer] of Object.entries(rows)) {
          document.getElementById('toast').textContent = '';
          const recs = await Library.fromDrop({ dataTransfer });
          out[name] = [recs.length, document.getElementById('toast').textContent, warned.splice(0)];
        }
      } finally {
        console.warn = keep.warn;
        Persist.idbSet = keep.idbSet;
        Library.handles = keep.handles;
        Library._saveHandles();
      }
      return out;
    });
    const folder = [0, '0 morceau(x) dans la bibliothèque · Ignorés : 1 dossier(s) inaccessible(s)', ['Import Kelmaro Sound :']];
    assert.deepEqual(r, {
      'entry': folder,
      'handle, then entry': folder,
      // Nothing unreadable, only a format the browser does not decode: no audio, as for any other file.
      'handle, then file': [0, 'Aucun fichier audio reconnu (MP3, WAV, FLAC, OGG, M4A…)', []],
    });
  });

  it('reports a folder that cannot be listed and goes on with the others', async () => {
    const r = await page.evaluate(async () => {
      const music = await (await navigator.storage.getDirectory()).getDirectoryHandle('music');
      const locked = { kind: 'directory', name: 'locked', values() { throw new DOMException('non', 'NotAllowedError'); } };
      const recs = await Library.addHandles([locked, music], false);
      // Keep only real handles remembered.
      Library.handles = Library.handles.filter((h) => h !== locked);
      Library._saveHandles();
      return { n: recs.length, toast: document.getElementById('toast').textContent };
    });
    assert.equal(r.n, 4);
    assert.equal(r.toast, '4 morceau(x) dans la bibliothèque · Ignorés : 1 dossier(s) inaccessible(s)');
  });

  it('reports what the reconnect button could not read, and counts pending folders in the plural', async () => {
    await page.evaluate(() => {
      window.__keep = { handles: Library.handles, idbGet: Persist.idbGet };
      const pending = { queryPermission: async () => 'prompt', requestPermission: async () => 'granted' };
      const locked = { ...pending, kind: 'directory', name: 'locked', values() { throw new DOMException('non', 'NotAllowedError'); } };
      const cloud = { ...pending, kind: 'file', name: 'cloud.mp3', getFile: async () => { throw new DOMException('non', 'NotReadableError'); } };
      Persist.idbGet = async (k) => (k === 'libHandles' ? [locked, cloud] : window.__keep.idbGet.call(Persist, k));
      window.__done = 0;
      Library.restore(() => { window.__done++; });
    });
    await page.waitForSelector('#libReconnect:not([hidden])');
    assert.equal(await page.textContent('#libReconnect'), '↻ Retrouver ma sélection (2 dossiers)');
    assert.equal(await page.evaluate(() => window.__done), 0);
    // The longer text can run past the toolbar's end at this window width: click it in the page.
    await page.evaluate(() => document.getElementById('libReconnect').click());
    await page.waitForFunction(() => window.__done === 1);
    assert.equal(await toastText(page), '0 morceau(x) dans la bibliothèque · Ignorés : '
      + '1 fichier(s) illisible(s) (dans le cloud ou protégés) · 1 dossier(s) inaccessible(s)');
    assert.equal(await page.isVisible('#libReconnect'), false);
    await page.evaluate(() => { Persist.idbGet = window.__keep.idbGet; Library.handles = window.__keep.handles; });
  });

  it('a failed read of the stored folders is reported, not taken for none: nothing is marked missing and the list is not overwritten', async () => {
    const r = await page.evaluate(async () => {
      // The one storage helper: a database that cannot be opened rejects the read.
      const open = indexedDB.open;
      indexedDB.open = () => {
        const req = {};
        setTimeout(() => { req.error = new DOMException('refused', 'UnknownError'); req.onerror(); }, 0);
        return req;
      };
      let helper = 'resolved';
      try { await UI.idbStore('kelmaro.test.refused', 's')('readonly', (os) => os.get('k')); } catch (e) { helper = 'rejected'; }
      indexedDB.open = open;
      const keep = { handles: Library.handles, idbGet: Persist.idbGet, idbSet: Persist.idbSet };
      const writes = [];
      Persist.idbGet = async (k) => { if (k === 'libHandles') throw new DOMException('refused', 'UnknownError'); return keep.idbGet.call(Persist, k); };
      Persist.idbSet = async (k, v) => { writes.push(k); };
      const missing0 = Library.tracks.filter((t) => t.missing).length;
      let done = 0;
      await Library.restore(() => { done++; });
      Library.handles = [];
      Library._saveHandles();
      const out = { helper, done, missing: Library.tracks.filter((t) => t.missing).length - missing0, writes: writes.slice() };
      Object.assign(Persist, { idbGet: keep.idbGet, idbSet: keep.idbSet });
      Library.handles = keep.handles;
      Library._handlesUnread = false;
      return out;
    });
    assert.deepEqual(r, { helper: 'rejected', done: 1, missing: 0, writes: [] });
  });

  it('shows the remembered library from the memory before listing its folders, then adds, updates, marks missing and moves no row', async () => {
    // While the console is closed one file leaves the music folder, another comes in and a third
    // grows (re-tagged, say).
    await opfsFolder(page, 'music', [join(libraryFolder(), LIB_FILES[5].name)]);
    const grown = await page.evaluate(async ([gone, changed]) => {
      const music = await (await navigator.storage.getDirectory()).getDirectoryHandle('music');
      await music.removeEntry(gone);
      const h = await music.getFileHandle(changed);
      const w = await h.createWritable({ keepExistingData: true });
      await w.seek((await h.getFile()).size);
      await w.write(new Uint8Array(4096));
      await w.close();
      return changed + '|' + (await h.getFile()).size;
    }, [LIB_FILES[1].name, LIB_FILES[0].name]);
    // (what the analysis found, and the places, committed before the browser goes)
    await idle(page);
    await page.evaluate(() => Store.flush());
    const remembered = await page.evaluate(() => Library.tracks.filter((t) => (Store.get(t.key) || {}).lib > 0)
      .map((t) => [t.title, t.artist, t.bpm, t.cam, t.dur]));
    await shut();
    // The folders are listed only once the test lets them.
    await open([() => {
      const p = FileSystemDirectoryHandle.prototype, values = p.values;
      window.__listed = new Promise((res) => { window.__list = res; });
      p.values = async function* () { await window.__listed; yield* values.call(this); };
    }]);
    const table = () => page.evaluate(() => ({
      rows: [...document.querySelectorAll('#libBody tr[data-id]')].map((r) => [r.querySelector('.c-title').textContent, r.classList.contains('missing')]),
      recs: Library.tracks.map((t) => [t.title, t.artist, t.bpm, t.cam, t.dur]),
      files: Library.tracks.filter((t) => t.file).length,
    }));
    await page.waitForFunction((n) => document.querySelectorAll('#libBody tr[data-id]').length === n, remembered.length);
    const early = await table();
    assert.deepEqual(early.recs, remembered);
    assert.equal(early.files, 0);
    await page.evaluate(() => window.__list());
    await page.waitForFunction(() => !Library._filling && Library.tracks.every((t) => t.file || t.missing) && Library.tracks.length > 6);
    await idle(page);
    const late = await table();
    // the same rows in the same places, the gone file marked, the new one at the end
    assert.deepEqual(late.rows.slice(0, early.rows.length).map((r) => r[0]), early.rows.map((r) => r[0]));
    assert.deepEqual(late.rows.filter((r) => r[1]).map((r) => r[0]), ['Steppers']);
    assert.deepEqual(late.rows.slice(early.rows.length).map((r) => r[0]), ['<img src=x onerror=alert(1)>']);
    // the grown file keeps its row, under its new identity, and is analysed again
    const renewed = await page.evaluate((key) => Library.tracks.filter((t) => t.key === key)
      .map((t) => [t.title, !!t.file, !!t.missing, t.bpm > 0, (Store.get(t.key) || {}).lib === t.idx]), grown);
    assert.deepEqual(renewed, [['Roots Rock', true, false, true, true]]);
    // the new file's names from the tags came from the memory, as did every other tempo: nothing
    // decoded but the corrupt file, the grown one and deck A's track, reloaded
    const tagged = await page.evaluate(() => { const t = Library.tracks[Library.tracks.length - 1]; return [t.title, typeof (Store.get(t.key) || {}).tagTitle]; });
    assert.deepEqual(tagged, ['<img src=x onerror=alert(1)>', 'string']);
    await page.waitForFunction(() => decks[0].buffer);
    assert.equal(await page.evaluate(() => window.__decodes), 3);
    // A gone file's record is not shown again at the next start; the names read from the tags are
    // shown from the memory before the listing, and the tags are not read again.
    const kept = late.rows.filter((r) => !r[1]).map((r) => r[0]);
    await page.reload();
    await waitStarted(page);
    await page.waitForFunction((n) => document.querySelectorAll('#libBody tr[data-id]').length === n, kept.length);
    assert.deepEqual((await table()).rows.map((r) => r[0]), kept);
    await page.evaluate(() => {
      const reader = Library._tagReader, names = reader.names;
      window.__tagReads = 0;
      reader.names = function (...a) { window.__tagReads++; return names.apply(this, a); };
      window.__list();
    });
    await page.waitForFunction(() => !Library._filling && Library.tracks.length > 0 && Library.tracks.every((t) => t.file || t.missing));
    await idle(page);
    assert.deepEqual((await table()).rows.map((r) => r[0]), kept);
    assert.equal(await page.evaluate(() => window.__tagReads), 0);
  });

  it('raised no page error', async () => {
    errors.push(...(page?.__errs || []));
    page.__errs = [];
    assert.deepEqual(errors, []);
  });
});
