// Mix recorder over a 2-hour recording (BENCH_MINUTES=n for another length), fed faster than real
// time into the recorder's own writer (the worker that owns the file in the browser's private
// storage): for WebM, the clusters of a few seconds recorded for real by the media recorder, repeated
// with their times moved on, piece by piece as the recorder hands them over; for WAV (16 bits), float
// pieces on the tap's port as the audio thread sends them. The media recorder and the audio-thread tap
// themselves run in real time and are not sped up. Figures: feed time as a multiple of real time, the
// page's JS heap and the browser's resident memory at the start and at the end, the file's size and
// the duration ffprobe reads from its header, and a seek near the end. Baseline in the same run: the
// same WebM pieces kept in the page as the recorder kept them before (one Blob per piece until STOP).
// Then the whole path in real time, short (BENCH_REAL_S seconds, 20 by default, per row): a tone on
// the master without recording (the baseline), recorded by REC in WebM, then in 24-bit WAV; underruns
// of the audio output (playbackStats) and the duration of each file against the time recorded.
//
//   node bench/recorder.mjs            (KELMARO_BIN=... for another launcher, KELMARO_TEST_STATIC=1 without one)
//   BENCH_MINUTES=20 BENCH_REAL_S=10 node bench/recorder.mjs
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, chromiumPath, startServer, waitStarted } from '../tests/web/harness.mjs';

const MINUTES = Number(process.env.BENCH_MINUTES) || 120;
const REAL_S = Number(process.env.BENCH_REAL_S) || 20;
const SECONDS = MINUTES * 60;
const work = mkdtempSync(join(tmpdir(), 'kelmaro-recbench-'));

// Resident memory of a process and all its descendants, in MB.
function treeRssMB(root) {
  const kids = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* gone meanwhile */ }
  }
  let kb = 0;
  const walk = (pid) => {
    try { kb += Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)?.[1] || 0); } catch { /* gone */ }
    for (const k of kids.get(pid) || []) walk(k);
  };
  walk(root);
  return kb / 1024;
}

async function heapMB(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  await cdp.detach();
  return metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1048576;
}

const probe = (file) => Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim());
// Seconds of audio decoded from a seek to t to the end.
function tailFrom(file, t) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-ss', String(t), '-i', file, '-ac', '1', '-ar', '8000', '-f', 's16le', '-'], { maxBuffer: 1 << 26 });
  return raw.length / 2 / 8000;
}

// In the page: a few seconds of real WebM from the media recorder, cut into its header and clusters.
async function sampleWebm(page) {
  return page.evaluate(async () => {
    const ctx = Engine.ctx;
    await ctx.resume();
    const o = ctx.createOscillator();
    o.frequency.value = 1000;
    const g = ctx.createGain();
    g.gain.value = 0.3;
    const dest = ctx.createMediaStreamDestination();
    o.connect(g).connect(dest);
    o.start();
    const m = new MediaRecorder(dest.stream, { mimeType: 'audio/webm;codecs=opus', audioBitsPerSecond: 256000 });
    const parts = [];
    m.ondataavailable = (e) => parts.push(e.data);
    m.start(1000);
    await new Promise((r) => setTimeout(r, 6500));
    await new Promise((r) => { m.onstop = r; m.stop(); });
    o.stop();
    const b = new Uint8Array(await new Blob(parts).arrayBuffer());
    // Cluster starts (id 1F43B675, size left open on eight bytes, then its time on E7).
    const starts = [];
    for (let i = 0; i + 4 < b.length; i++) if (b[i] === 0x1F && b[i + 1] === 0x43 && b[i + 2] === 0xB6 && b[i + 3] === 0x75) starts.push(i);
    const time = (p) => { const n = b[p + 13] & 0x7F; let v = 0; for (let k = 0; k < n; k++) v = v * 256 + b[p + 14 + k]; return v; };
    const clusters = [];
    // The last cluster is left out: it may be shorter than the others.
    for (let k = 0; k + 2 < starts.length; k++) {
      const p = starts[k], tcLen = 2 + (b[p + 13] & 0x7F);
      clusters.push({ blocks: Array.from(b.subarray(p + 12 + tcLen, starts[k + 1])), span: time(starts[k + 1]) - time(p) });
    }
    window.__sample = { head: Array.from(b.subarray(0, starts[0])), clusters };
    return { clusters: clusters.length, spans: clusters.map((c) => c.span) };
  });
}

// Feeds `seconds` of WebM pieces: into the writer (disk) or into a list of Blobs in the page (memory).
async function feedWebm(page, seconds, where) {
  return page.evaluate(async ([seconds, where]) => {
    const { head, clusters } = window.__sample;
    const R = Main.recorder, name = 'bench-' + Date.now() + '.webm';
    const kept = [];
    const put = async (bytes) => {
      if (where === 'memory') { kept.push(new Blob([bytes])); return; }
      await R.call('piece', { name, buf: bytes.buffer }, [bytes.buffer]);
    };
    if (where === 'disk') await R.call('begin', { name, kind: 'webm', bits: 0, rate: Engine.ctx.sampleRate, meta: { v: 1, kind: 'webm', started: Date.now(), tracks: [] } });
    const t0 = performance.now();
    await put(Uint8Array.from(head));
    let ms = 0, k = 0;
    while (ms < seconds * 1000) {
      const c = clusters[k++ % clusters.length];
      const piece = new Uint8Array(12 + 6 + c.blocks.length);
      piece.set([0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE7, 0x84], 0);
      new DataView(piece.buffer).setUint32(14, ms);
      piece.set(c.blocks, 18);
      await put(piece);
      ms += c.span;
    }
    const fed = performance.now() - t0;
    if (where === 'memory') {
      window.__kept = kept;
      return { fed, bytes: kept.reduce((n, b) => n + b.size, 0) };
    }
    const done = await R.call('finish', { name });
    return { fed, total: performance.now() - t0, name, fedS: ms / 1000, ...done };
  }, [seconds, where]);
}

// Feeds `seconds` of 16-bit WAV through the tap's port: float pieces of 0.1 s, their buffers coming
// back to be used again, at most 64 pieces on their way at once.
async function feedWav(page, seconds) {
  return page.evaluate(async (seconds) => {
    const R = Main.recorder, rate = Engine.ctx.sampleRate, name = 'bench-' + Date.now() + '.wav';
    await R.call('begin', { name, kind: 'wav', bits: 16, rate, meta: { v: 1, kind: 'wav', bits: 16, started: Date.now(), tracks: [] } });
    const ch = new MessageChannel();
    await R.call('tap', { name, port: ch.port2 }, [ch.port2]);
    const FRAMES = rate / 10, pool = [];
    let waiting = null;
    ch.port1.onmessage = (e) => { pool.push(e.data); if (waiting) { waiting(); waiting = null; } };
    const tone = new Float32Array(2 * FRAMES);
    for (let i = 0; i < FRAMES; i++) tone[2 * i] = tone[2 * i + 1] = 0.25 * Math.sin(2 * Math.PI * 1000 * i / rate);
    let made = 0;
    const t0 = performance.now();
    for (let n = 0; n < seconds * 10; n++) {
      let buf = pool.pop();
      if (!buf) {
        if (made >= 64) { await new Promise((r) => { waiting = r; }); buf = pool.pop(); } else { buf = new Float32Array(2 * FRAMES); made++; }
      }
      buf.set(tone);
      ch.port1.postMessage({ buf, n: 2 * FRAMES }, [buf.buffer]);
    }
    ch.port1.postMessage({ end: true });
    const fed = performance.now() - t0;
    const done = await R.call('finish', { name });
    return { fed, total: performance.now() - t0, name, buffers: made, ...done };
  }, seconds);
}

// REAL_S seconds of a tone on the master, recorded by REC in `format` (or not recorded): underruns
// of the output meanwhile, the audio clock's length of the recording, and the file as downloaded.
async function realTime(page, format) {
  const wait = format ? page.waitForEvent('download', { timeout: 120000 }) : null;
  const r = await page.evaluate(async ([format, seconds]) => {
    const ctx = Engine.ctx;
    if (format) {
      $('#setBtn').click();
      for (let t0 = performance.now(); performance.now() - t0 < 5000;) {
        const b = [...document.querySelectorAll('#settingsBody button')].find((x) => x.textContent === format);
        if (b) { b.click(); break; }
        await new Promise((r) => setTimeout(r, 50));
      }
      document.querySelector('#settings .close-set').click();
    }
    const o = ctx.createOscillator(), g = ctx.createGain();
    o.frequency.value = 1000;
    g.gain.value = 0.3;
    o.connect(g).connect(Engine.master);
    o.start();
    const ps = ctx.playbackStats, under = () => (ps ? ps.underrunEvents : NaN);
    const u0 = under();
    if (format) $('#recBtn').click();
    const t0 = ctx.currentTime;
    while (ctx.currentTime - t0 < seconds) await new Promise((r) => setTimeout(r, 100));
    if (format) $('#recBtn').click();
    const held = ctx.currentTime - t0;
    o.stop();
    o.disconnect();
    return { held, underruns: under() - u0 };
  }, [format, REAL_S]);
  if (!format) return r;
  const d = await wait;
  const file = join(work, `real-${Date.now()}-${d.suggestedFilename()}`);
  await d.saveAs(file);
  return { ...r, duration: probe(file), size: statSync(file).size };
}

// The finished file, through a download like the recorder's own, saved for ffprobe.
async function download(page, name) {
  const [d] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), page.evaluate(async (name) => {
    const f = await (await (await navigator.storage.getDirectory()).getDirectoryHandle('mixes')).getFileHandle(name);
    const a = document.createElement('a');
    a.href = URL.createObjectURL(await f.getFile());
    a.download = name;
    a.click();
  }, name)]);
  const file = join(work, name);
  await d.saveAs(file);
  await page.evaluate((name) => Main.recorder.call('free', { name }), name);
  return file;
}

const server = await startServer();
const profile = join(work, 'profile');
const child = spawn(chromiumPath(), [...CHROMIUM_ARGS, ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--headless',
  '--password-store=basic', '--remote-debugging-port=0', `--user-data-dir=${profile}`, 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'] });
let browser;
try {
  const ws = await new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => { err += d; const m = err.match(/DevTools listening on (ws:\S+)/); if (m) resolve(m[1]); });
    child.on('exit', (code) => reject(new Error(`chromium exited ${code}: ${err}`)));
  });
  browser = await chromium.connectOverCDP(ws);
  const context = browser.contexts()[0];
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(server.url);
  await waitStarted(page);
  const sample = await sampleWebm(page);
  const mean = sample.spans.reduce((a, b) => a + b, 0) / sample.spans.length;
  console.log(`recorder bench: ${MINUTES} min fed faster than real time; WebM clusters from ${sample.clusters} real ones of ${mean.toFixed(0)} ms on average`);

  const mem = async () => ({ heap: await heapMB(page), rss: treeRssMB(child.pid) });
  const rows = [];
  const row = (label, a, b) => rows.push([label, a, b]);

  const m0 = await mem();
  const webm = await feedWebm(page, SECONDS, 'disk');
  const m1 = await mem();
  const wfile = await download(page, webm.name);
  const wdur = probe(wfile), wtail = tailFrom(wfile, SECONDS - 10);

  const m2 = await mem();
  const wav = await feedWav(page, SECONDS);
  const m3 = await mem();
  const vfile = await download(page, wav.name);
  const vdur = probe(vfile), vsize = statSync(vfile).size, vtail = tailFrom(vfile, SECONDS - 10);
  const rate = await page.evaluate(() => Engine.ctx.sampleRate);

  const b0 = await mem();
  const kept = await feedWebm(page, SECONDS, 'memory');
  const b1 = await mem();
  await page.evaluate(() => { window.__kept = null; });

  const f1 = (x) => x.toFixed(1).padStart(9);
  console.log(`${''.padEnd(44)}     start       end    (MB)`);
  console.log(`${'WebM to disk: page JS heap'.padEnd(44)}${f1(m0.heap)} ${f1(m1.heap)}`);
  console.log(`${'WebM to disk: browser resident memory'.padEnd(44)}${f1(m0.rss)} ${f1(m1.rss)}`);
  console.log(`${'WAV 16 to disk: page JS heap'.padEnd(44)}${f1(m2.heap)} ${f1(m3.heap)}`);
  console.log(`${'WAV 16 to disk: browser resident memory'.padEnd(44)}${f1(m2.rss)} ${f1(m3.rss)}`);
  console.log(`${'baseline, WebM pieces kept in the page: JS heap'.padEnd(44)}${f1(b0.heap)} ${f1(b1.heap)}`);
  console.log(`${'baseline, WebM pieces kept: resident memory'.padEnd(44)}${f1(b0.rss)} ${f1(b1.rss)}`);
  const grow = (a, b) => b.rss - a.rss;
  console.log(`resident growth over ${MINUTES} min: WebM to disk ${grow(m0, m1).toFixed(1)} MB, WAV to disk ${grow(m2, m3).toFixed(1)} MB, ` +
    `pieces kept in the page ${grow(b0, b1).toFixed(1)} MB (${(kept.bytes / 1048576).toFixed(1)} MB of pieces); kept/disk x${(grow(b0, b1) / Math.max(1, grow(m0, m1))).toFixed(1)}`);
  console.log(`WebM: fed in ${(webm.fed / 1000).toFixed(1)} s (x${(SECONDS * 1000 / webm.fed).toFixed(0)} real time), made whole in ${((webm.total - webm.fed) / 1000).toFixed(2)} s; ` +
    `${(webm.bytes / 1048576).toFixed(1)} MB; duration ${wdur.toFixed(3)} s by ffprobe (writer ${webm.seconds.toFixed(3)} s, fed ${webm.fedS.toFixed(3)} s); ${wtail.toFixed(2)} s decoded from a seek 10 s before the end`);
  const wantBytes = 44 + SECONDS * rate * 4;
  console.log(`WAV 16: fed in ${(wav.fed / 1000).toFixed(1)} s (x${(SECONDS * 1000 / wav.fed).toFixed(0)} real time), closed in ${((wav.total - wav.fed) / 1000).toFixed(2)} s; ` +
    `${(vsize / 1048576).toFixed(1)} MB (${vsize === wantBytes ? 'every frame' : `${vsize - wantBytes} bytes off`}); duration ${vdur.toFixed(3)} s by ffprobe; ` +
    `${wav.buffers} float buffers made; ${vtail.toFixed(2)} s decoded from a seek 10 s before the end`);
  const real = [['no recording (baseline)', await realTime(page, null)], ['REC, WebM/Opus', await realTime(page, 'WebM/Opus')],
    ['REC, WAV 24 bits', await realTime(page, 'WAV 24 bits')]];
  console.log(`real time, ${REAL_S} s per row:`);
  for (const [label, x] of real) {
    console.log(`  ${label.padEnd(26)} underruns ${String(x.underruns).padStart(3)}` + (x.duration === undefined ? ''
      : `   file ${x.duration.toFixed(3)} s for ${x.held.toFixed(3)} s recorded (${(x.duration - x.held).toFixed(3)} s), ${(x.size / 1048576).toFixed(1)} MB`));
  }
  const met = (x) => (x ? 'met' : 'NOT met');
  const flat = Math.max(grow(m0, m1), grow(m2, m3)) < 50 && m1.heap - m0.heap < 5 && m3.heap - m2.heap < 5;
  console.log(`targets: memory flat (resident growth < 50 MB, heap growth < 5 MB) ${met(flat)}; WebM duration within 0.1 s ${met(Math.abs(wdur - webm.fedS) <= 0.1)}` +
    `; WAV complete ${met(vsize === wantBytes && Math.abs(vdur - SECONDS) < 0.001)}; tails decoded ${met(wtail > 9 && vtail > 9)}` +
    `; real-time files within 0.3 s ${met(real.slice(1).every(([, x]) => Math.abs(x.duration - x.held) <= 0.3))}` +
    `; no more underruns than the baseline ${met(real.slice(1).every(([, x]) => !(x.underruns > real[0][1].underruns)))}`);
  if (errors.length) console.log('page errors: ' + errors.join('; '));
} finally {
  try { await browser?.close(); } catch { /* already gone */ }
  if (child.exitCode === null) {
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await gone;
  }
  await server.stop();
  rmSync(work, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
