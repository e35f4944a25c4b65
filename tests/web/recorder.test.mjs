// Mix recorder in a real browser: REC records the recording tap into a download that ffmpeg reads
// back (WebM with its duration and seeking index, WAV in 16 and 24 bits), the headphone cue stays out
// of it, recordings started back to back stay whole, the object address is let go, failures and a full
// disk are told, the tracklist follows the history, a recording killed with the browser is handed over
// at the next start, and the elapsed-time label under a fake clock.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, chromiumPath, launchBrowser, openConsole, startServer, waitSettled, waitStarted, watchErrors } from './harness.mjs';
import { toneTrack } from './fixtures.mjs';
import { loadByDrop } from './panel-fixtures.mjs';

const RATE = 48000;
const work = mkdtempSync(join(tmpdir(), 'kelmaro-rec-'));
let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); rmSync(work, { recursive: true, force: true }); });

// The file as ffmpeg decodes it: mono samples at RATE (its downmix, or the left channel alone).
function decode(file, left = false) {
  const mono = left ? ['-af', 'pan=mono|c0=c0'] : ['-ac', '1'];
  const raw = execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', file, ...mono, '-ar', String(RATE), '-f', 'f32le', '-'],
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

// Format and stream facts by ffprobe.
function probe(file) {
  const j = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_format', '-show_streams', '-of', 'json', file], { encoding: 'utf8' }));
  const a = j.streams[0];
  return { duration: Number(j.format.duration), codec: a.codec_name, rate: Number(a.sample_rate), channels: a.channels };
}

// Time of the first packet ffprobe reads after seeking to t seconds.
const seekLands = (file, t) => Number(execFileSync('ffprobe', ['-v', 'error', '-read_intervals', `${t}%+0.2`,
  '-show_entries', 'packet=pts_time', '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim().split('\n')[0]);

// The seeking index of a WebM, read on our own: the clusters (offset in the segment, time in ms), the
// cue points and where the seek head says the cues are.
function webmIndex(buf) {
  const vint = (p, id) => {
    const b = buf[p];
    let len = 1;
    while (len <= 8 && !(b & (0x100 >> len))) len++;
    let v = id ? b : b & (0xFF >> len), open = v === (0xFF >> len);
    for (let i = 1; i < len; i++) { v = v * 256 + buf[p + i]; if (buf[p + i] !== 0xFF) open = false; }
    return { v, len, open: !id && open };
  };
  const el = (p) => { const id = vint(p, true), size = vint(p + id.len); return { id: id.v, data: p + id.len + size.len, size: size.open ? -1 : size.v }; };
  const uint = (p, n) => { let v = 0; for (let i = 0; i < n; i++) v = v * 256 + buf[p + i]; return v; };
  const kids = (from, to, fn) => { for (let p = from; p < to;) { const e = el(p); fn(e, p); p = e.data + e.size; } };
  const ebml = el(0), seg = el(ebml.data + ebml.size);
  const out = { segmentSize: seg.size, segmentEnd: seg.data + seg.size, fileSize: buf.length, clusters: [], cues: [], cuesAt: -1, seekCues: -1 };
  kids(seg.data, Math.min(buf.length, seg.data + seg.size), (e, p) => {
    if (e.size < 0) throw new Error(`element ${e.id.toString(16)} of open size at ${p}`);
    if (e.id === 0x1F43B675) kids(e.data, e.data + e.size, (c) => { if (c.id === 0xE7) out.clusters.push({ at: p - seg.data, time: uint(c.data, c.size) }); });
    if (e.id === 0x1C53BB6B) {
      out.cuesAt = p - seg.data;
      kids(e.data, e.data + e.size, (cp) => {
        const q = {};
        kids(cp.data, cp.data + cp.size, (c) => {
          if (c.id === 0xB3) q.time = uint(c.data, c.size);
          if (c.id === 0xB7) kids(c.data, c.data + c.size, (x) => { if (x.id === 0xF1) q.at = uint(x.data, x.size); });
        });
        out.cues.push(q);
      });
    }
    if (e.id === 0x114D9B74) kids(e.data, e.data + e.size, (sk) => {
      let id = 0, pos = -1;
      kids(sk.data, sk.data + sk.size, (c) => { if (c.id === 0x53AB) id = uint(c.data, c.size); if (c.id === 0x53AC) pos = uint(c.data, c.size); });
      if (id === 0x1C53BB6B) out.seekCues = pos;
    });
  });
  return out;
}

// A WebM made whole: every size closed, one cue per cluster, found from the seek head, and a seek lands
// on a cluster at or before the time asked for.
function assertSeekable(file, what) {
  const ix = webmIndex(readFileSync(file));
  assert.equal(ix.segmentEnd, ix.fileSize, `${what}: the segment's size is the file's`);
  assert.ok(ix.clusters.length >= 1, what);
  assert.deepEqual(ix.cues, ix.clusters, `${what}: one cue point per cluster`);
  assert.equal(ix.seekCues, ix.cuesAt, `${what}: the seek head points to the cues`);
  const { duration } = probe(file);
  const t = duration * 0.6, at = seekLands(file, t);
  assert.ok(ix.clusters.some((c) => Math.abs(c.time / 1000 - at) < 0.002) && at <= t + 0.001, `${what}: a seek to ${t} lands at ${at}`);
}

// The tone is there from `from` to `to` seconds, in every tenth of a second, at half its level or more.
function assertTone(x, ref, from, to, what = '') {
  for (let t = from; t < to; t += 0.1) {
    const i = Math.floor(t * RATE), v = level(x, 1000, i, i + 2400);
    assert.ok(v > ref * 0.5, `${what}1 kHz missing at ${t.toFixed(1)} s (${v})`);
  }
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
    // When each media recorder began, on the audio clock: the file is opened first, so a recording
    // starts a moment after its click, longer on a busy machine.
    await page.evaluate(() => {
      window.__began = [];
      const start = MediaRecorder.prototype.start;
      MediaRecorder.prototype.start = function (...a) {
        this.addEventListener('start', () => window.__began.push(Engine.ctx.currentTime), { once: true });
        return start.apply(this, a);
      };
    });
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
      const a0 = Engine.ctx.currentTime, n = window.__began.length;
      $('#recBtn').click();
      const lit = $('#recBtn').classList.contains('on');
      const labels = new Set();
      while (Engine.ctx.currentTime - a0 < 3) {
        await new Promise((r) => requestAnimationFrame(r));
        labels.add($('#recLabel').textContent);
      }
      const before = new Date();
      $('#recBtn').click();
      const held = Engine.ctx.currentTime - (window.__began[n] ?? a0);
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
    const file = await saved(d);
    const x = decode(file);
    const seconds = x.length / RATE;
    assert.ok(Math.abs(seconds - r.held) <= 0.3, `file of ${seconds} s, recorded for ${r.held} s`);
    // The header states the duration and the file can be sought.
    const p = probe(file);
    assert.equal(p.codec, 'opus');
    assert.ok(Math.abs(p.duration - seconds) <= 0.1, `header says ${p.duration} s, the file holds ${seconds} s`);
    assertSeekable(file, d.suggestedFilename());
    const mid = [Math.floor(0.5 * RATE), Math.floor((seconds - 0.5) * RATE)];
    const a1k = level(x, 1000, ...mid), cue = level(x, 2500, ...mid);
    assert.ok(a1k > 0.05, `1 kHz at ${a1k}`);
    assert.ok(cue < a1k * 0.003, `the headphone-only deck leaks into the file: ${cue} against ${a1k}`);
    // The tone is there from start to end, in every tenth of a second.
    assertTone(x, a1k, 0.2, seconds - 0.2);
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
      const n = window.__began.length;
      let a = Engine.ctx.currentTime;
      $('#recBtn').click();
      await take();
      const first = Engine.ctx.currentTime - (window.__began[n] ?? a);
      $('#recBtn').click();
      a = Engine.ctx.currentTime;
      $('#recBtn').click();
      await take();
      $('#recBtn').click();
      return [first, Engine.ctx.currentTime - (window.__began[n + 1] ?? a)];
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
      // The recording's file is opened and closed by the writer: the message comes once it is done.
      for (const t0 = performance.now(); !$('#toast').textContent && performance.now() - t0 < 8000;) await new Promise((r) => setTimeout(r, 50));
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

// Peak of a stretch of samples.
const peakOf = (x, from, to) => { let p = 0; for (let i = from; i < to; i++) p = Math.max(p, Math.abs(x[i])); return p; };
const dB = (r) => 20 * Math.log10(r);
const textOf = async (d) => readFileSync(await saved(d), 'utf8');

// Chooses a recording format in the settings card: [stored key, REC button's title, choice lit].
const pick = (page, name) => page.evaluate((name) => {
  $('#setBtn').click();
  return new Promise((resolve) => {
    const t0 = performance.now();
    const look = () => {
      const b = [...document.querySelectorAll('#settingsBody button')].find((x) => x.textContent === name);
      if (b) {
        b.click();
        document.querySelector('#settings .close-set').click();
        resolve([JSON.parse(localStorage.getItem('sonovertex.settings.v1') || '{}').recFormat ?? null, $('#recBtn').title, b.classList.contains('on')]);
      } else if (performance.now() - t0 > 5000) resolve(null);
      else setTimeout(look, 50);
    };
    look();
  });
}, name);

describe('WAV and the tracklist', () => {
  let c, page;
  const downloads = [];
  const A = 'Roots <i>Radics</i> - Riddim "Un".wav', B = 'Sister Nancy - Bam Bam.wav';
  before(async () => {
    c = await openConsole({ server });
    page = c.page;
    page.on('download', (d) => downloads.push(d));
    await loadByDrop(page, 0, toneTrack({ freq: 1000, seconds: 60, rate: RATE }), A);
    await loadByDrop(page, 1, toneTrack({ freq: 2500, seconds: 60, rate: RATE }), B);
  });
  after(async () => { await c?.close(); });


  test('a 16-bit WAV of the master at the context\'s rate, without the cue-only deck, and its tracklist and cue sheet by the history', async () => {
    assert.deepEqual((await pick(page, 'WAV 16 bits')).slice(1), ['Enregistrer le mix (fichier .wav dans Téléchargements)', true]);
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('sonovertex.settings.v1') || '{}').recFormat === 'wav16', null, { timeout: 5000 });
    // A is heard from before the start; B is in the headphones only, then comes in.
    await page.evaluate(async () => {
      decks[1].setFader(0);
      decks[1].setPfl(true);
      decks[0].play();
      decks[1].play();
      await new Promise((r) => setTimeout(r, 2000));
    });
    const got = downloads.length;
    const r = await page.evaluate(async () => {
      const ctx = Engine.ctx;
      // The file holds the master from the moment the tap takes it, once the writer has opened the
      // file (a while after the click on a busy machine).
      let took = null;
      const connect = Engine.recBus.connect;
      Engine.recBus.connect = function (node, ...rest) {
        if (node instanceof AudioWorkletNode && took === null) took = ctx.currentTime;
        return connect.call(this, node, ...rest);
      };
      $('#recBtn').click();
      const wall = Date.now(), t0 = ctx.currentTime;
      let master = 0;
      while (ctx.currentTime - t0 < 9) {
        await new Promise((r) => requestAnimationFrame(r));
        if (ctx.currentTime - t0 > 1) master = Math.max(master, Engine.peak(Engine.anL));
      }
      decks[1].setPfl(false);
      decks[1].setFader(1);
      const bIn = ctx.currentTime - t0;
      // B must be heard for 20 s to be counted.
      while (!decks[1]._logged || ctx.currentTime - t0 < bIn + 21) await new Promise((r) => setTimeout(r, 100));
      $('#recBtn').click();
      Engine.recBus.connect = connect;
      return { wall, bIn, length: ctx.currentTime - took, master, rate: ctx.sampleRate, history: Library.history.slice(-2) };
    });
    const t0 = Date.now();
    while (downloads.length < got + 3 && Date.now() - t0 < 15000) await new Promise((res) => setTimeout(res, 50));
    const mine = downloads.slice(got);
    const names = mine.map((d) => d.suggestedFilename());
    assert.equal(mine.length, 3, names.join(', '));
    const wav = mine.find((d) => d.suggestedFilename().endsWith('.wav'));
    const base = wav.suggestedFilename().replace(/\.wav$/, '');
    assert.match(wav.suggestedFilename(), /^mix-\d{4}-\d\d-\d\d-\d\dh\d\d\.wav$/);
    assert.deepEqual(names.slice().sort(), [base + '.cue', base + '.txt', base + '.wav']);
    assert.equal(await page.evaluate(() => $('#toast').textContent), 'Mix enregistré : ' + wav.suggestedFilename());

    const file = await saved(wav);
    const p = probe(file);
    assert.deepEqual([p.codec, p.rate, p.channels], ['pcm_s16le', r.rate, 2]);
    assert.ok(Math.abs(p.duration - r.length) <= 0.3, `${p.duration} s recorded in ${r.length} s`);
    const x = decode(file);
    const S = (t) => Math.floor(t * RATE);
    const a1k = level(x, 1000, S(1), S(8)), cue = level(x, 2500, S(1), S(8));
    const pk = peakOf(decode(file, true), S(1), S(8));
    assert.ok(Math.abs(dB(pk / r.master)) < 0.5, `peak ${pk} against the master's ${r.master}`);
    assert.ok(a1k > 0.05, `1 kHz at ${a1k}`);
    assert.ok(cue < a1k * 0.003, `the headphone-only deck leaks into the file: ${cue} against ${a1k}`);
    assert.ok(level(x, 2500, S(r.bIn + 1), S(r.bIn + 5)) > 0.05, 'B is in the file once it comes in');
    assertTone(x, a1k, 0.1, p.duration - 0.2);

    // The tracklist: A from the start (heard before it), B from when it came in; times as the history has them.
    const hist = Object.fromEntries(r.history.map((h) => [h.title, h]));
    const bAt = (hist['Bam Bam'].at - 20000 - r.wall) / 1000;
    assert.ok(Math.abs(bAt - r.bIn) < 1, `B heard from ${bAt} s by the history, ${r.bIn} s in fact`);
    const txt = (await textOf(mine.find((d) => d.suggestedFilename().endsWith('.txt')))).split('\n');
    assert.deepEqual(txt.map((l) => l.replace(/^\d+:\d\d/, 'T')), ['T  Roots <i>Radics</i> - Riddim "Un"', 'T  Sister Nancy - Bam Bam', '']);
    const secs = (s) => { const [m, ss] = s.split(':').map(Number); return m * 60 + ss; };
    assert.equal(txt[0].split(' ')[0], '0:00');
    assert.ok(Math.abs(secs(txt[1].split(' ')[0]) - bAt) <= 1, `${txt[1]} against ${bAt} s`);
    const sheet = await textOf(mine.find((d) => d.suggestedFilename().endsWith('.cue')));
    const rows = sheet.split('\r\n');
    assert.equal(rows[0], `FILE "${base}.wav" WAVE`);
    assert.deepEqual(rows.filter((l) => /TITLE|PERFORMER/.test(l)).map((l) => l.trim()),
      ['TITLE "Riddim \'Un\'"', 'PERFORMER "Roots <i>Radics</i>"', 'TITLE "Bam Bam"', 'PERFORMER "Sister Nancy"']);
    const idx = rows.filter((l) => l.includes('INDEX 01')).map((l) => l.trim().split(' ')[2].split(':').map(Number));
    assert.deepEqual(idx[0], [0, 0, 0]);
    assert.ok(Math.abs(idx[1][0] * 60 + idx[1][1] + idx[1][2] / 75 - bAt) <= 1, sheet);
    assert.deepEqual(c.errors, []);
  });

  test('24 bits, and a stored format that is not one gives WebM', async () => {
    assert.deepEqual((await pick(page, 'WAV 24 bits')).slice(1), ['Enregistrer le mix (fichier .wav dans Téléchargements)', true]);
    const got = downloads.length;
    await page.evaluate(async () => {
      decks[1].setFader(0);
      $('#recBtn').click();
      await new Promise((r) => setTimeout(r, 2500));
      $('#recBtn').click();
    });
    // The mix itself, whichever of it and its tracklist comes first.
    const wav = () => downloads.slice(got).find((d) => d.suggestedFilename().endsWith('.wav'));
    const t0 = Date.now();
    while (!wav() && Date.now() - t0 < 15000) await new Promise((res) => setTimeout(res, 50));
    const file = await saved(wav());
    const p = probe(file);
    assert.deepEqual([p.codec, p.channels], ['pcm_s24le', 2]);
    assert.ok(Math.abs(p.duration - 2.5) < 0.3, `${p.duration} s`);
    const x = decode(file);
    assert.ok(level(x, 1000, Math.floor(0.3 * RATE), Math.floor(2 * RATE)) > 0.05);
    await page.evaluate(() => { decks[0].pause(); decks[1].pause(); });
    for (const stored of [42, '<b>wav</b>', null, 'wav16']) {
      await page.evaluate((v) => localStorage.setItem('sonovertex.settings.v1', JSON.stringify({ recFormat: v })), stored);
      await page.reload();
      await waitStarted(page);
      assert.equal(await page.evaluate(() => $('#recBtn').title), `Enregistrer le mix (fichier ${stored === 'wav16' ? '.wav' : '.webm'} dans Téléchargements)`, String(stored));
    }
    assert.deepEqual(c.errors, []);
  });
});

// The browser started by hand on a profile, so that it can be killed like a crash: SIGKILL, no goodbye.
async function killableBrowser(userDataDir) {
  const child = spawn(chromiumPath(), [...CHROMIUM_ARGS, ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--headless',
    '--password-store=basic', '--remote-debugging-port=0', `--user-data-dir=${userDataDir}`, 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'] });
  const ws = await new Promise((resolve, reject) => {
    let err = '';
    const timer = setTimeout(() => reject(new Error(`chromium did not start: ${err}`)), 20000);
    child.stderr.on('data', (d) => {
      err += d;
      const m = err.match(/DevTools listening on (ws:\S+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`chromium exited ${code}: ${err}`)); });
  });
  const browser = await chromium.connectOverCDP(ws);
  const kill = async () => {
    if (child.exitCode !== null || child.signalCode) return;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGKILL');
    await gone;
  };
  return { browser, context: browser.contexts()[0], kill };
}

test('a browser killed 20 s into two recordings (WebM on one page, WAV on another): both handed over whole at the next start, then freed', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'kelmaro-rec-profile-'));
  const k = await killableBrowser(dir);
  let context = null;
  // One clean-up, in order: the browser of the next start, the killed one (if a step failed before the kill), the profile.
  t.after(async () => {
    await context?.close();
    await k.kill();
    rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  });
  const errors = [];
  const recording = async (format) => {
    const page = await k.context.newPage();
    errors.push(watchErrors(page));
    await page.goto(server.url);
    await waitStarted(page);
    await loadByDrop(page, 0, toneTrack({ freq: 1000, seconds: 60, rate: RATE }), `Kill ${format} - Tone.wav`);
    if (format !== 'WebM/Opus') await pick(page, format);
    // Heard a few seconds before the start, so it counts for the tracklist well before the kill.
    await page.evaluate(async () => {
      decks[0].play();
      await new Promise((r) => setTimeout(r, 3000));
      $('#recBtn').click();
      window.__t0 = Engine.ctx.currentTime;
      window.__left = decks[0].duration - decks[0].position(); // the tone's end, in the recording
    });
    return page;
  };
  const pages = [await recording('WebM/Opus'), await recording('WAV 16 bits')];
  for (const page of pages) {
    await page.waitForFunction(() => Engine.ctx.currentTime - window.__t0 >= 20.5, null, { timeout: 60000 });
    assert.equal(await page.evaluate(() => $('#recBtn').classList.contains('on')), true, 'still recording');
  }
  for (const e of errors) assert.deepEqual(e, []);
  const held = {};
  const toneLeft = {};
  for (const [i, ext] of [[0, '.webm'], [1, '.wav']]) [held[ext], toneLeft[ext]] = await pages[i].evaluate(() => [Engine.ctx.currentTime - window.__t0, window.__left]);
  await k.kill();

  ({ context } = await launchBrowser({ userDataDir: dir }));
  const page = context.pages()[0] ?? await context.newPage();
  const pageErrors = watchErrors(page);
  const downloads = [];
  page.on('download', (d) => downloads.push(d));
  await page.goto(server.url);
  await waitSettled(page);
  const t0 = Date.now();
  // Each mix with its tracklist, and the WAV with its cue sheet.
  while (downloads.length < 5 && Date.now() - t0 < 30000) await new Promise((r) => setTimeout(r, 100));
  const names = downloads.map((d) => d.suggestedFilename());
  assert.deepEqual(names.map((n) => n.slice(n.lastIndexOf('.'))).sort(), ['.cue', '.txt', '.txt', '.wav', '.webm'], names.join(', '));
  const toast = await page.evaluate(() => $('#toast').textContent);
  let told = false;
  for (const ext of ['.webm', '.wav']) {
    const d = downloads.find((x) => x.suggestedFilename().endsWith(ext));
    assert.match(d.suggestedFilename(), new RegExp(`^mix-\\d{4}-\\d\\d-\\d\\d-\\d\\dh\\d\\d\\${ext}$`));
    const file = await saved(d);
    const p = probe(file);
    // Whole up to its last second.
    assert.ok(p.duration >= 19 && p.duration >= held[ext] - 1.2 && p.duration <= held[ext] + 0.5, `${ext}: ${p.duration} s recovered of ${held[ext]} s`);
    const x = decode(file);
    assert.ok(Math.abs(x.length / RATE - p.duration) <= 0.1, `${ext}: header says ${p.duration} s, the file holds ${x.length / RATE} s`);
    const a1k = level(x, 1000, Math.floor(RATE), Math.floor(2 * RATE));
    assert.ok(a1k > 0.05, `${ext}: 1 kHz at ${a1k}`);
    // A busy machine takes long to set up the second page: the first recording may outlast its track.
    assertTone(x, a1k, 0.2, Math.min(p.duration, toneLeft[ext]) - 0.3, `${ext}: `);
    if (ext === '.webm') assertSeekable(file, 'recovered');
    const m = toast.match(/^Mix récupéré : (\S+) \((\d+):(\d\d)\)$/);
    if (m && m[1] === d.suggestedFilename()) {
      told = true;
      assert.ok(Math.abs(Number(m[2]) * 60 + Number(m[3]) - Math.floor(p.duration)) <= 1, toast);
    }
  }
  // Both stopped within the same minute: the tracklists share a name, so they are told apart by content.
  const lists = await Promise.all(downloads.filter((x) => x.suggestedFilename().endsWith('.txt')).map(textOf));
  assert.deepEqual(lists.sort(), ['0:00  Kill WAV 16 bits - Tone\n', '0:00  Kill WebM/Opus - Tone\n']);
  assert.match(await textOf(downloads.find((x) => x.suggestedFilename().endsWith('.cue'))), /TITLE "Tone"\r\n    PERFORMER "Kill WAV 16 bits"\r\n    INDEX 01 00:00:00/);
  assert.ok(told, `toast: ${toast}`);
  // Handed over, then freed: the next start finds nothing left in the private storage.
  await page.reload();
  await waitStarted(page);
  const left = await page.evaluate(async () => {
    const t0 = performance.now();
    for (;;) {
      const d = await (await navigator.storage.getDirectory()).getDirectoryHandle('mixes', { create: true });
      const names = [];
      for await (const n of d.keys()) names.push(n);
      if (!names.length || performance.now() - t0 > 10000) return names;
      await new Promise((r) => setTimeout(r, 200));
    }
  });
  assert.deepEqual(left, []);
  assert.equal(downloads.length, 5, 'nothing handed over twice');
  assert.deepEqual(pageErrors, []);
});

test('a full disk stops the recording with a toast and hands over what was written, whole', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const { page } = c;
  const downloads = [];
  page.on('download', (d) => downloads.push(d));
  await loadByDrop(page, 0, toneTrack({ freq: 1000, seconds: 30, rate: RATE }), 'plein.wav');
  await page.evaluate(() => decks[0].play());
  // The writer's files stop growing past a cap, as on a full disk; writes in place still go through.
  const fill = (cap) => Promise.all(page.workers().map((w) => w.evaluate((cap) => {
    const H = self.FileSystemSyncAccessHandle;
    if (!H) return;
    if (!H.__write) H.__write = H.prototype.write;
    H.prototype.write = function (b, o = {}) {
      const to = (o.at ?? this.getSize()) + b.byteLength;
      if (to > cap && to > this.getSize()) throw new DOMException('The disk is full.', 'QuotaExceededError');
      return H.__write.call(this, b, o);
    };
  }, cap)));
  await page.waitForFunction(() => !!Main.recorder, null, { timeout: 5000 });
  for (const [format, cap, ext] of [['WebM/Opus', 100000, '.webm'], ['WAV 16 bits', 400000, '.wav']]) {
    if (format !== 'WebM/Opus') await pick(page, format);
    await fill(cap);
    const got = downloads.length;
    await page.evaluate(() => { toast(''); $('#recBtn').click(); });
    await waitToast(page, /^Disque plein/);
    const msg = await page.evaluate(() => $('#toast').textContent);
    assert.equal(await page.evaluate(() => [$('#recBtn').classList.contains('on'), $('#recLabel').textContent].join()), 'false,REC', format);
    const m = msg.match(/^Disque plein : enregistrement arrêté, mix gardé jusqu'à (\d+):(\d\d) \((mix-\S+)\)$/);
    assert.ok(m, msg);
    assert.equal(downloads.length, got + 1, format);
    assert.equal(downloads[got].suggestedFilename(), m[3]);
    assert.ok(m[3].endsWith(ext), m[3]);
    const file = await saved(downloads[got]);
    const p = probe(file), x = decode(file);
    assert.ok(p.duration > 1 && Math.abs(x.length / RATE - p.duration) <= 0.1, `${format}: header ${p.duration} s, file ${x.length / RATE} s`);
    assert.ok(Math.abs(Number(m[1]) * 60 + Number(m[2]) - p.duration) <= 1, `${msg} for ${p.duration} s`);
    assert.ok(level(x, 1000, Math.floor(0.3 * RATE), Math.floor((p.duration - 0.2) * RATE)) > 0.05, format);
    if (ext === '.webm') assertSeekable(file, 'full disk');
  }
  assert.deepEqual(c.errors, []);
});

test('a reload while recording: the page that follows hands the recording over', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const { page } = c;
  const downloads = [];
  page.on('download', (d) => downloads.push(d));
  await loadByDrop(page, 0, toneTrack({ freq: 1000, seconds: 20, rate: RATE }), 'recharge.wav');
  const held = await page.evaluate(async () => {
    decks[0].play();
    $('#recBtn').click();
    const t0 = Engine.ctx.currentTime;
    while (Engine.ctx.currentTime - t0 < 4) await new Promise((r) => setTimeout(r, 50));
    return Engine.ctx.currentTime - t0;
  });
  await page.reload();
  await waitStarted(page);
  const t0 = Date.now();
  while (!downloads.length && Date.now() - t0 < 20000) await new Promise((r) => setTimeout(r, 100));
  assert.equal(downloads.length, 1);
  const file = await saved(downloads[0]);
  const p = probe(file);
  assert.ok(p.duration >= held - 1.2 && p.duration <= held + 0.5, `${p.duration} s of ${held} s`);
  await waitToast(page, /^Mix récupéré : /);
  assert.match(await page.evaluate(() => $('#toast').textContent), /^Mix récupéré : mix-\S+\.webm \(0:0\d\)$/);
  assert.deepEqual(c.errors, []);
});
