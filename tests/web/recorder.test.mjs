// Mix recorder in a real browser: REC records the recording tap into a download that ffmpeg reads
// back, the headphone cue stays out of it, recordings started back to back stay whole, the object
// address is let go, failures are told, and the elapsed-time label under a fake clock.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openConsole, startServer, waitStarted, watchErrors } from './harness.mjs';
import { toneTrack } from './fixtures.mjs';
import { loadByDrop } from './panel-fixtures.mjs';

const RATE = 48000;
const work = mkdtempSync(join(tmpdir(), 'kelmaro-rec-'));
let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); rmSync(work, { recursive: true, force: true }); });

// The file as ffmpeg decodes it: mono samples at RATE.
function decode(file) {
  const raw = execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', file, '-ac', '1', '-ar', String(RATE), '-f', 'f32le', '-'],
    { maxBuffer: 1 << 28 });
  return new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
}

// Amplitude of one frequency over a stretch of samples (Goertzel).
function level(x, freq, from = 0, to = x.length) {
  const w = 2 * Math.PI * freq / RATE, k = 2 * Math.cos(w);
  let s1 = 0, s2 = 0;
  for (let i = from; i < to; i++) { const s = x[i] + k * s1 - s2; s2 = s1; s1 = s; }
  return 2 * Math.sqrt(s1 * s1 + s2 * s2 - k * s1 * s2) / (to - from);
}

async function saved(download) {
  const file = join(work, `${Date.now()}-${Math.random().toString(36).slice(2)}-${download.suggestedFilename()}`);
  await download.saveAs(file);
  return file;
}

const clickRec = (page) => page.evaluate(() => $('#recBtn').click());
const waitToast = (page, re) => page.waitForFunction((src) => new RegExp(src).test($('#toast').textContent), re.source, { timeout: 30000 });

describe('recording the mix', () => {
  let c, page;
  const downloads = [];
  before(async () => {
    c = await openConsole({ server });
    page = c.page;
    page.on('download', (d) => downloads.push(d));
    await loadByDrop(page, 0, toneTrack({ freq: 1000, seconds: 12, rate: RATE }), 'la-1000.wav');
    await loadByDrop(page, 1, toneTrack({ freq: 2500, seconds: 12, rate: RATE }), 'casque-2500.wav');
  });
  after(async () => { await c?.close(); });

  test('3 s of a 1 kHz deck: a download named at the stop minute holding 3 s of 1 kHz, without the headphone cue', async () => {
    await page.evaluate(async () => {
      // Deck B is heard in the headphones only: fader closed, cue on.
      decks[1].setFader(0);
      decks[1].setPfl(true);
      decks[0].play();
      decks[1].play();
      await __audioWait(0.3);
    });
    const got = downloads.length;
    const r = await page.evaluate(async () => {
      const urls = [];
      const make = URL.createObjectURL;
      URL.createObjectURL = (b) => { const u = make.call(URL, b); urls.push(u); return u; };
      window.__urls = urls;
      // 3 s of the audio clock, which the recorded stream follows.
      const a0 = Engine.ctx.currentTime;
      $('#recBtn').click();
      const lit = $('#recBtn').classList.contains('on');
      const labels = new Set();
      while (Engine.ctx.currentTime - a0 < 3) {
        await new Promise((r) => requestAnimationFrame(r));
        labels.add($('#recLabel').textContent);
      }
      const before = new Date();
      $('#recBtn').click();
      const held = Engine.ctx.currentTime - a0;
      const idle = [$('#recBtn').classList.contains('on'), $('#recLabel').textContent];
      return { lit, labels: [...labels], idle, held, before: [before.getFullYear(), before.getMonth() + 1, before.getDate(), before.getHours(), before.getMinutes()] };
    });
    assert.equal(r.lit, true);
    assert.deepEqual(r.labels.slice(0, 3), ['0:00', '0:01', '0:02']);
    assert.deepEqual(r.idle, [false, 'REC']);
    await waitToast(page, /^Mix enregistré : /);
    const after = await page.evaluate(() => { const d = new Date(); return [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes()]; });
    const name = (d) => `mix-${d[0]}-${String(d[1]).padStart(2, '0')}-${String(d[2]).padStart(2, '0')}-${String(d[3]).padStart(2, '0')}h${String(d[4]).padStart(2, '0')}.webm`;
    assert.equal(downloads.length, got + 1);
    const d = downloads[got];
    assert.ok([name(r.before), name(after)].includes(d.suggestedFilename()), d.suggestedFilename());
    assert.equal(await page.evaluate(() => $('#toast').textContent), 'Mix enregistré : ' + d.suggestedFilename());
    const x = decode(await saved(d));
    const seconds = x.length / RATE;
    assert.ok(Math.abs(seconds - r.held) <= 0.3, `file of ${seconds} s, recorded for ${r.held} s`);
    const mid = [Math.floor(0.5 * RATE), Math.floor((seconds - 0.5) * RATE)];
    const a1k = level(x, 1000, ...mid), cue = level(x, 2500, ...mid);
    assert.ok(a1k > 0.05, `1 kHz at ${a1k}`);
    assert.ok(cue < a1k * 0.003, `the headphone-only deck leaks into the file: ${cue} against ${a1k}`);
    // The tone is there from start to end, in every tenth of a second.
    for (let t = 0.2; t < seconds - 0.2; t += 0.1) {
      const i = Math.floor(t * RATE), v = level(x, 1000, i, i + 2400);
      assert.ok(v > a1k * 0.5, `1 kHz missing at ${t.toFixed(1)} s (${v})`);
    }
    // The object address is let go once the download has started.
    const revoked = await page.evaluate(async () => {
      const url = window.__urls[window.__urls.length - 1];
      const t0 = performance.now();
      for (;;) {
        try { await fetch(url); } catch { return [url, performance.now() - t0]; }
        if (performance.now() - t0 > 60000) return [url, null];
        await new Promise((r) => setTimeout(r, 250));
      }
    });
    assert.ok(revoked[1] !== null, 'the download address is never revoked');
    // The probe's own failed fetch is the one expected error.
    for (let i = c.errors.length - 1; i >= 0; i--) if (c.errors[i].includes(revoked[0])) c.errors.splice(i, 1);
    assert.deepEqual(c.errors, []);
  });

  test('stop then start at once: two complete files', async () => {
    const got = downloads.length;
    const held = await page.evaluate(async () => {
      // 1.5 s of the audio clock each, which the recorded stream follows.
      const take = () => __audioWait(1.5);
      if (!decks[0].playing) decks[0].play();
      let a = Engine.ctx.currentTime;
      $('#recBtn').click();
      await take();
      const first = Engine.ctx.currentTime - a;
      $('#recBtn').click();
      a = Engine.ctx.currentTime;
      $('#recBtn').click();
      await take();
      $('#recBtn').click();
      return [first, Engine.ctx.currentTime - a];
    });
    const t0 = Date.now();
    while (downloads.length < got + 2 && Date.now() - t0 < 60000) await new Promise((r) => setTimeout(r, 50));
    assert.equal(downloads.length, got + 2);
    for (const [i, d] of downloads.slice(got).entries()) {
      const x = decode(await saved(d));
      const seconds = x.length / RATE;
      assert.ok(Math.abs(seconds - held[i]) <= 0.3, `${d.suggestedFilename()}: ${seconds} s, recorded for ${held[i]} s`);
      assert.ok(level(x, 1000, Math.floor(0.3 * RATE), Math.floor((seconds - 0.2) * RATE)) > 0.05, 'the tone is in it');
    }
    await page.evaluate(() => { decks[0].pause(); decks[1].pause(); });
    assert.deepEqual(c.errors, []);
  });
});

test('no media recorder, a recorder error and an empty recording are told, never saved', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  let downloads = 0;
  const rows = [
    ['none', () => { window.MediaRecorder = undefined; }, 'Enregistrement non disponible'],
    ['no type', () => { MediaRecorder.isTypeSupported = () => false; }, 'Enregistrement non disponible'],
    // Stand-ins that behave like a failing and an empty recorder.
    ['error', () => {
      window.MediaRecorder = class extends EventTarget {
        static isTypeSupported() { return true; }
        start() { setTimeout(() => { this.onerror?.(new Event('error')); this.onstop?.(); }, 50); }
        stop() {}
      };
    }, 'Erreur d\'enregistrement : rien n\'a été enregistré'],
    ['empty', () => {
      window.MediaRecorder = class extends EventTarget {
        static isTypeSupported() { return true; }
        start() {}
        stop() { setTimeout(() => { this.ondataavailable?.({ data: new Blob([]) }); this.onstop?.(); }, 20); }
      };
    }, 'Mix vide : rien n\'a été enregistré'],
  ];
  for (const [name, stub, message] of rows) {
    // A page of its own for each stand-in, installed before the page's scripts run.
    const page = await c.context.newPage();
    const errors = watchErrors(page);
    page.on('download', () => { downloads++; });
    await page.addInitScript(`(${stub})()`);
    await page.goto(server.url);
    await waitStarted(page);
    const r = await page.evaluate(async () => {
      toast('');
      $('#recBtn').click();
      const lit = $('#recBtn').classList.contains('on');
      await new Promise((r) => setTimeout(r, 150));
      if ($('#recBtn').classList.contains('on')) $('#recBtn').click();
      await new Promise((r) => setTimeout(r, 200));
      return [lit, $('#recBtn').classList.contains('on'), $('#recLabel').textContent, $('#toast').textContent];
    });
    assert.deepEqual(r.slice(1), [false, 'REC', message], name);
    if (name.startsWith('no')) assert.equal(r[0], false, name);
    assert.deepEqual(errors, [], name);
    await page.close();
  }
  assert.equal(downloads, 0);
  assert.deepEqual(c.errors, []);
});

test('elapsed time on the label under a fake clock: minutes, colon, two-digit seconds', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const { page } = c;
  await page.clock.install();
  await page.reload();
  await waitStarted(page);
  await clickRec(page);
  let at = 0;
  for (const [ms, want] of [[7000, '0:07'], [754000, '12:34'], [4503000, '75:03']]) {
    await page.clock.fastForward(ms - at);
    at = ms;
    assert.equal(await page.evaluate(() => { recTick(); return $('#recLabel').textContent; }), want);
  }
  await clickRec(page);
  assert.equal(await page.evaluate(() => $('#recLabel').textContent), 'REC');
  assert.deepEqual(c.errors, []);
});
