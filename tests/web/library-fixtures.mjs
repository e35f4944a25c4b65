// Library fixtures: one small folder of real audio files in every format the table shows
// (made by ffmpeg, lame and flac), plus a corrupt file, a non-audio file, an undecodable format
// and a file whose name is markup. Cached under build/fixtures/library.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync, renameSync, rmSync, copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { FIXTURES } from './fixtures.mjs';

export const LIB_DIR = join(FIXTURES, 'library');
export const MARKUP_NAME = '<img src=x onerror=alert(1)>.mp3';

// name, tempo of the clicks, encoder
export const LIB_FILES = [
  { name: 'Dub Plate - Roots Rock.mp3', bpm: 120, enc: 'lame' },
  { name: 'King Dubby - Steppers.flac', bpm: 100, enc: 'flac' },
  { name: 'Sista_Ka - Echo Chamber.wav', bpm: 90, enc: 'wav' },
  { name: 'Iration - Night Bus.ogg', bpm: 110, enc: 'ogg' },
  { name: 'Mad Professor - Ariwa.m4a', bpm: 128, enc: 'm4a' },
  { name: MARKUP_NAME, bpm: 96, enc: 'lame' },
];
export const BROKEN = 'Broken - Corrupt.mp3';
export const TEXT = 'notes.txt';
export const WMA = 'Old - Song.wma';

function run(cmd, args) { execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] }); }

// Clicks on every beat over a steady A, 12 s: long enough for a key, short enough to analyse fast.
function source(wav, bpm, seconds) {
  const p = 60 / bpm;
  const expr = `0.5*sin(2*PI*1000*t)*exp(-60*mod(t\\,${p}))+0.12*sin(2*PI*220*t)`;
  run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `aevalsrc=${expr}:s=44100:d=${seconds}`,
    '-ac', '2', '-c:a', 'pcm_s16le', wav]);
}

function make(dir, { name, bpm, enc }, seconds = 12) {
  const out = join(dir, name);
  const wav = join(dir, `.src-${bpm}.wav`);
  source(wav, bpm, seconds);
  if (enc === 'wav') copyFileSync(wav, out);
  else if (enc === 'lame') run('lame', ['--quiet', '-b', '128', wav, out]);
  else if (enc === 'flac') run('flac', ['--silent', '-f', '-o', out, wav]);
  else if (enc === 'ogg') run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', wav, '-c:a', 'libvorbis', '-q:a', '3', '-f', 'ogg', out]);
  else if (enc === 'm4a') run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', wav, '-c:a', 'aac', '-b:a', '128k', '-f', 'mp4', out]);
  rmSync(wav, { force: true });
}

// Builds the folder once (under a temporary name, so parallel test files never see half of it).
export function libraryFolder() {
  if (existsSync(join(LIB_DIR, '.done'))) return LIB_DIR;
  const tmp = `${LIB_DIR}.${process.pid}`;
  rmSync(tmp, { recursive: true, force: true });
  mkdirSync(join(tmp, 'sub'), { recursive: true });
  for (const f of LIB_FILES) make(tmp, f);
  // A nested folder: the folder import walks into it.
  make(join(tmp, 'sub'), { name: 'Deep - Nested Riddim.mp3', bpm: 115, enc: 'lame' });
  const junk = Buffer.alloc(20000);
  for (let i = 0; i < junk.length; i++) junk[i] = (i * 7919 + 13) & 0xff;
  writeFileSync(join(tmp, BROKEN), junk);
  writeFileSync(join(tmp, TEXT), 'pas de la musique\n');
  writeFileSync(join(tmp, WMA), junk.subarray(0, 5000));
  writeFileSync(join(tmp, '.done'), '');
  if (existsSync(join(LIB_DIR, '.done'))) { rmSync(tmp, { recursive: true, force: true }); return LIB_DIR; }
  rmSync(LIB_DIR, { recursive: true, force: true });
  renameSync(tmp, LIB_DIR);
  return LIB_DIR;
}

export const topFiles = () => [...LIB_FILES.map((f) => f.name), BROKEN, TEXT, WMA].map((n) => join(libraryFolder(), n));

// Every decode of the page goes to the decoding worker (with the file), or, for the formats it
// leaves to the browser and when it cannot start, through decodeAudioData: counting both proves
// what was analysed again. A file the worker handed back is read and decoded by the browser, which
// counts once. The pads decode their own sounds at every start (called from the sfx module,
// directly or through an awaited chain): those are not the library's and are left out. Runs in
// the page (addInitScript).
export function countDecodes() {
  const p = BaseAudioContext.prototype;
  const real = p.decodeAudioData, post = Worker.prototype.postMessage, read = Blob.prototype.arrayBuffer;
  const sent = new WeakSet(), again = new WeakSet();
  const fromPads = () => /\/js\/sfx\.js/.test(new Error().stack || '');
  window.__decodes = 0;
  Worker.prototype.postMessage = function (m, ...a) {
    if (m && m.file instanceof Blob) {
      sent.add(m.file);
      if (!fromPads()) window.__decodes++;
    }
    return post.call(this, m, ...a);
  };
  Blob.prototype.arrayBuffer = function () {
    const bytes = read.call(this);
    return sent.has(this) ? bytes.then((b) => { again.add(b); return b; }) : bytes;
  };
  p.decodeAudioData = function (...a) {
    if (!again.has(a[0]) && !fromPads()) window.__decodes++;
    return real.apply(this, a);
  };
}

// The background analysis has nothing left to do.
export const idle = (page) => page.waitForFunction(
  () => !Library.busy && !Library.queue.length && !Library.tracks.some((t) => t.analyzing), null, { timeout: 30000 });

// Files handed to the page through a throwaway input (as window.__files), so a test can build drops from them.
export async function pageFiles(page, paths) {
  await page.evaluate(() => {
    const i = document.createElement('input');
    i.type = 'file'; i.multiple = true; i.id = 'tmpFiles'; i.hidden = true;
    document.body.appendChild(i);
  });
  await page.setInputFiles('#tmpFiles', paths);
  await page.evaluate(() => { window.__files = [...document.getElementById('tmpFiles').files]; document.getElementById('tmpFiles').remove(); });
}

// Waits past the per-track memory's 400 ms write-behind on a page timer (due after it, so it runs
// after it however busy the machine), then for that write's commit.
export const written = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 450)).then(() => Store.flush()));

// The per-track memory as written (every bucket merged), read straight from IndexedDB once the page has opened it.
export function storedMemory(page) {
  return page.evaluate(() => Store.ready.then(() => new Promise((resolve, reject) => {
    const req = indexedDB.open('sonovertex.tracks');
    req.onerror = () => reject(req.error);
    req.onsuccess = () => {
      const db = req.result, q = db.transaction('buckets').objectStore('buckets').getAll();
      q.onerror = () => reject(q.error);
      q.onsuccess = () => { db.close(); resolve(Object.assign({}, ...q.result.map((t) => JSON.parse(t)))); };
    };
  })));
}
