// Frame cost of the console's display loops: both decks playing with every display running
// (zoom and overview waveforms, turntables, tone arms, counters, meters), at 1400 × 800 and at
// device pixel ratio 1 and 2. The page's own `frame` is timed with its own clock; the baseline
// is the same console with both decks empty, measured in the same run.
//
// Runs, in one page per pixel ratio:
//   empty    nothing loaded (baseline)
//   playing  both decks playing, light strip off and top banner hidden
//   show     both decks playing, light strip on and top banner shown: the display loop plus the
//            banner's and party screen's updates of the same animation frame, the glowing panels
//            pulsing with the kick; its whole frame is held to one 60 Hz frame (16.7 ms p95)
// "whole" is the time from the start of the display loop to the first task after the frame's
// rendering (style, layout, paint and canvas raster included); other tasks can lengthen it.
//
// Background analysis run (at DPR 1): both decks play while the library analyses 20 tracks of
// 2.5 min in the background and a third track, a 10-minute MP3, is loaded onto a playing deck;
// reported are the longest main-thread block (a chain of page tasks: the longest wait between two
// of them), the same outside decoding calls, long tasks, frame cost p95/max, the longest gap
// between frames, audio underruns, and the decodes made. Baseline in the same run: the same work
// with every file decoded by the browser's decoder, which hands its result to the page thread.
// The "none" row is the floor: both decks playing as long, with nothing analysed or loaded.
//
//   node bench/frame.mjs [frames]      (KELMARO_TEST_STATIC=1 to serve web/ without the launcher)
import { basename } from 'node:path';
import { readFileSync } from 'node:fs';
import { openConsole, startServer } from '../tests/web/harness.mjs';
import { loadByDrop, sleep } from '../tests/web/panel-fixtures.mjs';
import { ffmpegFixture } from '../tests/web/fixtures.mjs';
import { musicFile } from '../tests/web/audio-fixtures.mjs';
import { pageRenderer, mainThreadTimes, timesSince } from './page-process.mjs';

const FRAMES = Math.max(600, Number(process.argv[2]) || 600);
const TARGET = { playing: { 1: 4, 2: 8 }, show: { 1: 6, 2: 10 }, showWhole: 16.7 };
// 120 BPM: a 55 Hz kick and a 1 kHz click on every beat, so the lights pulse as with real music.
const mp3 = ffmpegFixture('bench-kick-120-60s.mp3', ['-f', 'lavfi', '-i',
  'aevalsrc=0.7*sin(2*PI*55*t)*exp(-6*mod(t\\,0.5))+0.4*sin(2*PI*1000*t)*exp(-60*mod(t\\,0.5)):s=44100:d=60',
  '-ac', '2', '-c:a', 'libmp3lame', '-b:a', '192k']);

// Times `frame` (and the show screens' updates that follow it in the same animation frame) from
// inside the page, records the gaps between animation frames and the audio underruns meanwhile.
async function measure(page, frames) {
  return page.evaluate((frames) => new Promise((resolve) => {
    const cost = [], gaps = [], whole = [];
    const inner = window.frame;
    // the plus loop calls Party.frame, then TopShow.frame
    const shows = typeof TopShow !== 'undefined' ? [Party, TopShow] : [];
    const own = shows.map((o) => o.frame);
    const stats = Engine.ctx.playbackStats;
    const under0 = stats ? stats.underrunEvents : NaN;
    const ch = new MessageChannel();
    let last = 0, t0 = 0, done = false;
    ch.port1.onmessage = () => { if (t0) whole.push(performance.now() - t0); };
    const finish = () => {
      done = true;
      window.frame = inner;
      shows.forEach((o, i) => { o.frame = own[i]; });
      resolve({ cost, gaps, whole, underruns: stats ? stats.underrunEvents - under0 : null });
    };
    shows.forEach((o, i) => {
      o.frame = function timedShow(dt) {
        const s = performance.now();
        try { return own[i].call(o, dt); } finally {
          if (cost.length) cost[cost.length - 1] += performance.now() - s;
          if (i === shows.length - 1) ch.port2.postMessage(0);
        }
      };
    });
    window.frame = function timedFrame() {
      const s = performance.now();
      if (last) gaps.push(s - last);
      last = s;
      if (cost.length >= frames && !done) { finish(); return inner(); }
      t0 = s;
      try { return inner(); } finally { cost.push(performance.now() - s); if (!shows.length) ch.port2.postMessage(0); }
    };
  }), frames);
}

function stats({ cost, gaps, whole, underruns }) {
  const q = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
  const period = q(gaps, 0.5);
  // A gap of k periods means k − 1 frames that were never shown.
  const dropped = gaps.reduce((n, g) => n + Math.max(0, Math.round(g / period) - 1), 0);
  return { n: cost.length, median: q(cost, 0.5), p95: q(cost, 0.95), max: Math.max(...cost), wholeMed: q(whole, 0.5), wholeP95: q(whole, 0.95), period, dropped, underruns, longestGap: Math.max(...gaps) };
}

// Clicks the light strip until the lights are as asked (on in the first mode, or off).
const setLights = (page, on) => page.evaluate((on) => {
  const strip = document.querySelector('.light-strip');
  for (let i = 0; i < 6 && !(Lights.on === on && (!on || Lights.mode === 0)); i++) strip.click();
}, on);
const setBanner = (page, on) => page.evaluate((on) => {
  if (typeof TopShow !== 'undefined') TopShow.show(on);
  // the strip is what is measured: the track view takes its place when shown
  if (typeof TrackView !== 'undefined' && TrackView.setMode) TrackView.setMode(false);
}, on);

const server = await startServer();
const fmt = (v) => (Number.isFinite(v) ? v.toFixed(3) : '-').padStart(7);
console.log(`frame cost at 1400 × 800, ${FRAMES} frames per run (ms of main thread inside the display loops; whole = with rendering)`);
console.log('dpr  state       median      p95      max  whole med  whole p95   period  dropped  underruns');
let ok = true;
for (const dpr of [1, 2]) {
  const c = await openConsole({ server, viewport: { width: 1400, height: 800 }, deviceScaleFactor: dpr });
  try {
    const page = c.page;
    await sleep(500);
    const base = stats(await measure(page, FRAMES));
    await loadByDrop(page, 0, mp3, 'Bench - Un.mp3');
    await loadByDrop(page, 1, mp3, 'Bench - Deux.mp3');
    await page.evaluate(() => {
      decks[0].seek(4); decks[0].hotCue(0); decks[0].setLoop(8); decks[0].play();
      decks[1].seek(7); decks[1].hotCue(1); decks[1].ui.pitchSlider.set(0.4); decks[1].play();
      xfSlider.set(-0.2);
    });
    await setLights(page, false);
    await setBanner(page, false);
    await sleep(500);
    const run = stats(await measure(page, FRAMES));
    await setLights(page, true);
    await setBanner(page, true);
    await sleep(500);
    const show = stats(await measure(page, FRAMES));
    for (const [name, s] of [['empty', base], ['playing', run], ['show', show]]) {
      console.log(`${String(dpr).padStart(3)}  ${name.padEnd(8)} ${fmt(s.median)}  ${fmt(s.p95)}  ${fmt(s.max)}    ${fmt(s.wholeMed)}    ${fmt(s.wholeP95)}  ${fmt(s.period)}  ${String(s.dropped).padStart(7)}  ${String(s.underruns ?? '-').padStart(9)}`);
    }
    const pass = run.p95 <= TARGET.playing[dpr], passShow = show.p95 <= TARGET.show[dpr];
    ok &&= pass && passShow;
    console.log(`     playing / empty: median ×${(run.median / base.median).toFixed(2)}, p95 ×${(run.p95 / base.p95).toFixed(2)}; ` +
      `target p95 ≤ ${TARGET.playing[dpr]} ms: ${pass ? 'met' : 'MISSED'}`);
    console.log(`     show / playing: median ×${(show.median / run.median).toFixed(2)}, p95 ×${(show.p95 / run.p95).toFixed(2)}; ` +
      `target p95 ≤ ${TARGET.show[dpr]} ms: ${passShow ? 'met' : 'MISSED'}${c.errors.length ? ' · page errors: ' + c.errors.join(' | ') : ''}`);
    // The whole frame of the show state (display loops plus the browser's style, layout, paint and canvas
    // raster) must fit one 60 Hz frame.
    const passWhole = show.wholeP95 <= TARGET.showWhole;
    console.log(`     show, whole frame: median ${fmt(show.wholeMed).trim()} ms, p95 ${fmt(show.wholeP95).trim()} ms (×${(show.wholeP95 / run.wholeP95).toFixed(2)} of playing); ` +
      `target p95 ≤ ${TARGET.showWhole} ms: ${passWhole ? 'met' : 'MISSED'}`);
  } finally {
    await c.close();
  }
}

// ---- background analysis while playing
const BG = { tracks: 20, seconds: 150, third: 600, target: { task: 16, p95: 4, max: 33 } };
const bgFile = musicFile('mp3-44k', { seconds: BG.seconds });
const thirdFile = musicFile('mp3-44k', { seconds: BG.third });

// `idle`: the same two decks playing for as long, with nothing analysed or loaded: the floor that
// the machine itself sets under the longest block (the headless renderer, other processes).
async function backgroundRun(label, browserDecoder, idle = false) {
  const c = await openConsole({ server, viewport: { width: 1400, height: 800 }, deviceScaleFactor: 1 });
  try {
    const page = c.page;
    await sleep(500);
    await loadByDrop(page, 0, mp3, 'Bench - Un.mp3');
    await loadByDrop(page, 1, mp3, 'Bench - Deux.mp3');
    await page.evaluate(({ b64, third, name, browserDecoder, BG_TRACKS }) => {
      const bytes = (s) => Uint8Array.from(atob(s), (ch) => ch.charCodeAt(0));
      // The files are made here, not in the measured task: copying their bytes is the bench's own work.
      const bg = bytes(b64);
      window.__bgFiles = (tag) => {
        const files = [];
        for (let i = 0; i < BG_TRACKS; i++) files.push(new File([bg], `Fond ${tag} ${i + 1} - Analyse.mp3`, { type: 'audio/mpeg' }));
        // the third track is in the library too: its decode is shared with the analysis
        files.splice(1, 0, new File([bytes(third)], `Troisième ${tag} - Platine.mp3`, { type: 'audio/mpeg' }));
        return files;
      };
      window.__bgName = name;
      window.askConfirm = async () => true; // the third load goes onto a playing deck
      // decoding calls (and, for the baseline, the browser's decoder as the only one)
      window.__decoding = 0;
      window.__decodes = 0;
      const decode = browserDecoder ? async (f) => Engine.ctx.decodeAudioData(await f.arrayBuffer()) : Engine.decode;
      Engine.decode = async (...a) => {
        window.__decoding++;
        window.__decodes++;
        try { return await decode(...a); } finally { setTimeout(() => { window.__decoding--; }, 0); }
      };
      window.__probe = { longest: 0, longestClean: 0, longTask: 0, on: true };
      let last = performance.now(), dirty = false;
      const ch = new MessageChannel();
      ch.port1.onmessage = () => {
        const now = performance.now(), gap = now - last;
        const p = window.__probe;
        p.longest = Math.max(p.longest, gap);
        if (!dirty && !window.__decoding) p.longestClean = Math.max(p.longestClean, gap);
        dirty = window.__decoding > 0;
        last = now;
        if (p.on) ch.port2.postMessage(0);
      };
      ch.port2.postMessage(0);
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__probe.longTask = Math.max(window.__probe.longTask, e.duration); })
        .observe({ type: 'longtask' });
      decks[0].seek(4); decks[0].play();
      decks[1].seek(7); decks[1].ui.pitchSlider.set(0.4); decks[1].play();
    }, { b64: readFileSync(bgFile).toString('base64'), third: readFileSync(thirdFile).toString('base64'), name: basename(bgFile), browserDecoder, BG_TRACKS: BG.tracks });
    await page.evaluate((tag) => { window.__files = window.__bgFiles(tag); }, label);
    await sleep(500);
    const stats0 = await page.evaluate(() => { const s = Engine.ctx.playbackStats; return s ? { underrunEvents: s.underrunEvents, underrunDuration: s.underrunDuration } : null; });
    const pid = (pageRenderer(c.userDataDir) || {}).pid, th0 = mainThreadTimes(pid);
    const t0 = Date.now();
    const timing = measure(page, FRAMES);
    await page.evaluate((idle) => {
      window.__probe.longest = 0; window.__probe.longestClean = 0; window.__probe.longTask = 0;
      if (idle) { window.__third = new Promise((r) => setTimeout(r, 15000)); return; }
      const recs = Library.add(window.__files, true);
      setTimeout(() => { window.__third = decks[0].loadTrack(recs[1]); }, 1500);
    }, idle);
    const frames = await timing;
    await page.waitForFunction(() => window.__third && !Library.busy && !Library.queue.length, null, { timeout: 300000, polling: 200 });
    await page.evaluate(() => window.__third);
    const wall = (Date.now() - t0) / 1000, thread = timesSince(th0, mainThreadTimes(pid));
    const more = await page.evaluate(() => {
      window.__probe.on = false;
      const s = Engine.ctx.playbackStats;
      return {
        probe: { ...window.__probe },
        analysed: Library.tracks.filter((t) => t.bpm > 0 && t.cam).length,
        decodes: window.__decodes,
        third: decks[0].bpm,
        stats: s ? { underrunEvents: s.underrunEvents, underrunDuration: s.underrunDuration } : null,
      };
    });
    return { label, frames: stats(frames), wall, thread, ...more, stats0, errors: c.errors };
  } finally {
    await c.close();
  }
}

console.log(`\nbackground analysis at DPR 1: both decks playing, ${BG.tracks} tracks of ${BG.seconds} s analysed by the library, a ${BG.third / 60}-minute MP3 loaded onto a playing deck`);
// "thread" is the time the page's main thread ran, and waited runnable for a core, over the run: the
// page's own work, and what a busy machine adds to every block.
console.log('decoder    longest block  outside decode  long task  frame p95  frame max  longest gap  underruns  analysed  decodes  wall s  thread ran / waited ms');
const bg = [];
for (const [label, browserDecoder, idle] of [['browser', true], ['worker', false], ['none', false, true]]) {
  const r = await backgroundRun(label, browserDecoder, idle);
  bg.push(r);
  const under = r.stats && r.stats0 ? `${r.stats.underrunEvents - r.stats0.underrunEvents}` : 'n/a';
  r.underruns = r.stats && r.stats0 ? r.stats.underrunEvents - r.stats0.underrunEvents : null;
  console.log(`${r.label.padEnd(9)} ${fmt(r.probe.longest)}       ${fmt(r.probe.longestClean)}      ${fmt(r.probe.longTask)}    ${fmt(r.frames.p95)}    ${fmt(r.frames.max)}    ${fmt(r.frames.longestGap)}   ${under.padStart(9)}  ${String(r.analysed).padStart(8)}  ${String(r.decodes).padStart(7)}  ${r.wall.toFixed(1).padStart(6)}  ${r.thread ? `${r.thread.run.toFixed(0).padStart(8)} / ${r.thread.wait.toFixed(0)}` : '-'}` +
    (r.errors.length ? ` · page errors: ${r.errors.join(' | ')}` : ''));
}
{
  const w = bg[1];
  const pass = w.probe.longest <= BG.target.task && w.frames.p95 <= BG.target.p95 && w.frames.max <= BG.target.max && w.underruns === 0 && w.decodes === BG.tracks + 1;
  ok &&= pass;
  console.log(`     worker / browser: longest block ×${(w.probe.longest / bg[0].probe.longest).toFixed(2)}, frame max ×${(w.frames.max / bg[0].frames.max).toFixed(2)}; ` +
    `worker / nothing loading: longest block ×${(w.probe.longest / bg[2].probe.longest).toFixed(2)}; ` +
    `targets (no block over ${BG.target.task} ms, p95 ≤ ${BG.target.p95} ms, no frame over ${BG.target.max} ms, 0 underruns, one decode per track): ${pass ? 'met' : 'MISSED'}`);
}

await server.stop();
// A missed target is a figure, not a failure: it is said above, and the run still ends with 0.
console.log(`all targets: ${ok ? 'met' : 'MISSED (see above)'}`);
