// A browser killed soon after a change (a crash, a power cut, a frozen laptop) keeps it: the browser's
// main process gets SIGKILL 500, 1,000 or 3,000 ms after a settings change, a hot cue and an import,
// and a new browser on the same profile finds all three, with the track last loaded on deck A.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, rmSync, mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startServer, launchBrowser, watchErrors, waitSettled } from './harness.mjs';
import { libraryFolder, LIB_FILES, pageFiles } from './library-fixtures.mjs';
import { sleep } from './panel-fixtures.mjs';

const DELAYS = [500, 1000, 3000];
const FIRST = LIB_FILES[0].name, SECOND = LIB_FILES[2].name;

// The processes of the browser running on a profile; the main one is the only one without a --type.
function browserProcesses(dir) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let args;
    try { args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0'); } catch { continue; }
    if (args.includes(`--user-data-dir=${dir}`)) out.push({ pid: Number(pid), main: !args.some((a) => a.startsWith('--type=')) });
  }
  return out;
}

// Kills the main process at once, then waits for its helpers to notice and end (any left are killed too).
async function killBrowser(dir) {
  const main = browserProcesses(dir).filter((p) => p.main);
  assert.equal(main.length, 1, 'one main browser process');
  process.kill(main[0].pid, 'SIGKILL');
  for (let i = 0; i < 150 && browserProcesses(dir).length; i++) await sleep(100);
  for (const p of browserProcesses(dir)) { try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ } }
}

let server;
before(async () => {
  libraryFolder();
  server = await startServer();
});
after(async () => { await server?.stop(); });

async function open(dir) {
  const { context } = await launchBrowser({ userDataDir: dir });
  const page = context.pages()[0] ?? await context.newPage();
  const errors = watchErrors(page);
  await page.goto(server.url);
  await waitSettled(page);
  return { context, page, errors };
}

for (const delay of DELAYS) {
  test(`everything changed ${delay} ms before the browser is killed is there at the next start`, async (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'kelmaro-crash-'));
    let { context, page } = await open(dir);
    t.after(async () => {
      await context.close().catch(() => {});
      rmSync(dir, { recursive: true, force: true, maxRetries: 10 });
    });

    // Two folders of the browser's private file system stand in for the picker's choices.
    await pageFiles(page, [join(libraryFolder(), FIRST), join(libraryFolder(), SECOND)]);
    await page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const dirs = [];
      for (const f of window.__files) {
        const d = await root.getDirectoryHandle('d' + dirs.length, { create: true });
        const w = await (await d.getFileHandle(f.name, { create: true })).createWritable();
        await w.write(f);
        await w.close();
        dirs.push(d);
      }
      window.__pick = dirs;
      window.showDirectoryPicker = async () => window.__pick.shift();
      await Persist.ready;
      $('#addFolder').click();
      await new Promise((r) => { const k = setInterval(() => { if (Library.tracks.length === 1) { clearInterval(k); r(); } }, 20); });
      await decks[0].loadTrack(Library.tracks[0]);
    });

    // The three changes, then the kill.
    const before = await page.evaluate(async () => {
      $('#addFolder').click();
      await new Promise((r) => { const k = setInterval(() => { if (Library.tracks.length === 2) { clearInterval(k); r(); } }, 5); });
      $('#monoBtn').click();
      decks[0].seek(2.5);
      decks[0].hotCue(1);
      return { key: decks[0].track.key, hot: decks[0].hot[1] };
    });
    await sleep(delay);
    await killBrowser(dir);
    await context.close().catch(() => {});

    let errors;
    ({ context, page, errors } = await open(dir));
    // (the remembered rows come first, their files once the folder is listed again)
    await page.waitForFunction(() => Library.tracks.length === 2 && Store.loaded && Library.tracks.every((t) => t.file), null, { timeout: 20000 }).catch(() => {});
    const after = await page.evaluate((key) => ({
      mono: [Persist.get('mono', false), Engine.mono, $('#monoBtn').classList.contains('on')],
      deck0: Persist.get('deck0', null),
      hot: (Store.get(key) || {}).hot?.[1] ?? null,
      tracks: Library.tracks.map((t) => t.file && t.file.name).sort(),
    }), before.key);
    assert.deepEqual(after, {
      mono: [true, true, true], deck0: before.key, hot: before.hot, tracks: [FIRST, SECOND].sort(),
    });
    assert.deepEqual(errors, []);
  });
}
