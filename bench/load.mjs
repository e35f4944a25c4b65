// Loading a long MP3 onto a deck while the other deck plays: a 10-minute track (the library has it
// too, so its background analysis wants the same decode) and a 90-minute one, which then plays
// from near its end. Reported per decoder: the longest main-thread block during the load (a chain
// of page tasks: the longest wait between two of them), long tasks, load time, decodes made,
// audio underruns, and the page process's memory (resident now and at its peak, from /proc).
// Baseline in the same run: the browser's own decoder, which hands its result to the page thread.
//
//   node bench/load.mjs            (KELMARO_TEST_STATIC=1 to serve web/ without the launcher)
//   BENCH_LONG_MIN=60 node bench/load.mjs   (another length for the long track)
import { basename } from 'node:path';
import { openConsole, startServer } from '../tests/web/harness.mjs';
import { ffmpegFixture } from '../tests/web/fixtures.mjs';
import { musicFile } from '../tests/web/audio-fixtures.mjs';
import { clickMp3, sleep } from '../tests/web/panel-fixtures.mjs';
import { pageRenderer, mainThreadTimes, timesSince } from './page-process.mjs';

const TARGET_BLOCK = 16;
const LONG_MIN = Number(process.env.BENCH_LONG_MIN) || 90;
const tenMin = musicFile('mp3-44k', { seconds: 600 });
// A long mix: a kick and a click at 120 BPM under a slow tone sweep, 128 kb/s.
const long = ffmpegFixture(`bench-long-${LONG_MIN}min.mp3`, ['-f', 'lavfi', '-i',
  `aevalsrc=0.6*sin(2*PI*55*t)*exp(-6*mod(t\\,0.5))+0.3*sin(2*PI*1000*t)*exp(-60*mod(t\\,0.5))+0.1*sin(2*PI*(300+100*sin(t/60))*t):s=44100:d=${LONG_MIN * 60}`,
  '-ac', '2', '-c:a', 'libmp3lame', '-b:a', '128k']);

// Installs the block probe and, for the baseline, the browser's decoder in place of the page's own.
function setUp(browserDecoder) {
  window.askConfirm = async () => true;
  window.__decodes = 0;
  const decode = browserDecoder ? async (f) => Engine.ctx.decodeAudioData(await f.arrayBuffer()) : Engine.decode;
  window.__decoded = [];
  Engine.decode = (...a) => { window.__decodes++; window.__decoded.push(a[0].name); return decode(...a); };
  const p = window.__probe = { longest: 0, longTask: 0 };
  let last = performance.now();
  const ch = new MessageChannel();
  ch.port1.onmessage = () => {
    const now = performance.now();
    p.longest = Math.max(p.longest, now - last);
    last = now;
    ch.port2.postMessage(0);
  };
  ch.port2.postMessage(0);
  new PerformanceObserver((l) => { for (const e of l.getEntries()) p.longTask = Math.max(p.longTask, e.duration); }).observe({ type: 'longtask' });
  const i = document.createElement('input');
  i.type = 'file'; i.multiple = true; i.id = 'benchFiles'; i.hidden = true;
  document.body.appendChild(i);
}

// Loads file `i` of the input onto deck A (the library has it too); gives the figures of the load.
function loadOne(i) {
  return (async () => {
    const f = document.getElementById('benchFiles').files[i];
    const s = Engine.ctx.playbackStats, u0 = s ? s.underrunEvents : NaN;
    const d0 = window.__decodes;
    const [t] = Library.add([f], true);
    await new Promise((r) => setTimeout(r, 200));
    window.__probe.longest = 0; window.__probe.longTask = 0;
    const t0 = performance.now();
    const ok = await decks[0].loadTrack(t);
    const ms = performance.now() - t0;
    await new Promise((r) => { const w = () => (Library.busy || Library.queue.length ? setTimeout(w, 50) : r()); w(); });
    // (decodes of this file: the pads decode their own sounds at start-up meanwhile)
    const names = window.__decoded.slice(d0);
    return { ok, ms, longest: window.__probe.longest, longTask: window.__probe.longTask, decodes: names.filter((n) => n === f.name).length, names,
      dur: decks[0].duration, underruns: s ? s.underrunEvents - u0 : null };
  })();
}

async function run(label, browserDecoder, server) {
  const c = await openConsole({ server });
  try {
    const page = c.page;
    await page.evaluate(setUp, browserDecoder);
    await page.setInputFiles('#benchFiles', [clickMp3(30), tenMin, long]);
    await page.evaluate(async () => {
      const [t] = Library.add([document.getElementById('benchFiles').files[0]], true);
      await decks[1].loadTrack(t);
      decks[1].play();
    });
    await sleep(500);
    const pid = (pageRenderer(c.userDataDir) || {}).pid;
    const timed = async (i) => {
      const t0 = mainThreadTimes(pid);
      const r = await page.evaluate(loadOne, i).catch((e) => ({ ok: false, error: String(e.message || e) }));
      return { ...r, thread: timesSince(t0, mainThreadTimes(pid)) };
    };
    const ten = await timed(1);
    const longRun = await timed(2);
    const memLoaded = pageRenderer(c.userDataDir);
    // plays: from two minutes before the end, the position moves on and the master carries it
    const plays = longRun.ok ? await page.evaluate(async () => {
      const d = decks[0], an = Engine.ctx.createAnalyser();
      Engine.limiter.connect(an);
      d.seek(d.duration - 120);
      d.play();
      const p0 = d.position();
      await new Promise((r) => setTimeout(r, 1500));
      const td = new Float32Array(an.fftSize);
      an.getFloatTimeDomainData(td);
      let peak = 0;
      for (const v of td) peak = Math.max(peak, Math.abs(v));
      d.pause();
      return { moved: d.position() - p0, peak };
    }) : null;
    return { label, ten, long: longRun, memLoaded, plays, errors: c.errors };
  } finally {
    await c.close();
  }
}

const server = await startServer();
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-').padStart(8);
console.log(`load onto deck A while deck B plays: ${basename(tenMin)} (10 min) and ${basename(long)} (${LONG_MIN} min), both also in the library`);
// "page thread" is the time the page's main thread ran, and waited runnable for a core, over the load
// (from the record's import to the library's queue emptied); on a busy machine the second lengthens blocks.
console.log('decoder  track    longest block  long task   load ms  decodes  underruns  page RSS MB  page peak MB  page thread ran / waited ms  plays');
const rows = [];
for (const browserDecoder of [true, false]) {
  const r = await run(browserDecoder ? 'browser' : 'worker', browserDecoder, server);
  rows.push(r);
  for (const [name, x, mem] of [['10 min', r.ten, null], [`${LONG_MIN} min`, r.long, r.memLoaded]]) {
    const plays = name === '10 min' ? '' : r.plays ? `moved ${r.plays.moved.toFixed(2)} s in 1.5 s, peak ${r.plays.peak.toFixed(2)}` : `no: ${x.error || 'not loaded'}`;
    const th = x.thread ? `${f1(x.thread.run)} / ${f1(x.thread.wait)}` : '       - / -       ';
    console.log(`${r.label.padEnd(8)} ${name.padEnd(8)} ${f1(x.longest)}      ${f1(x.longTask)}  ${f1(x.ms)}  ${String(x.decodes ?? '-').padStart(7)}  ${String(x.underruns ?? '-').padStart(9)}  ${f1(mem && mem.rss)}     ${f1(mem && mem.hwm)}     ${th}         ${plays}`);
  }
  if (r.errors.length) console.log(`         page errors: ${r.errors.join(' | ')}`);
  if (r.ten.decodes !== 1 || r.long.decodes !== 1) console.log(`         decoded: ${JSON.stringify([r.ten.names, r.long.names])}`);
}
const [b, w] = rows;
const met = (x) => (x ? 'met' : 'MISSED');
console.log(`worker / browser: longest block 10 min ×${(w.ten.longest / b.ten.longest).toFixed(2)}, ${LONG_MIN} min ×${(w.long.longest / b.long.longest).toFixed(2)}; ` +
  `targets: no block over ${TARGET_BLOCK} ms ${met(w.ten.longest <= TARGET_BLOCK && w.long.longest <= TARGET_BLOCK)}, ` +
  `one decode per load ${met(w.ten.decodes === 1 && w.long.decodes === 1)}, ${LONG_MIN}-minute track plays ${met(!!(w.plays && w.plays.moved > 1 && w.plays.peak > 0.05))}, ` +
  `0 underruns ${met(w.ten.underruns === 0 && w.long.underruns === 0)}`);
await server.stop();
