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
//            pulsing with the kick
// "whole" is the time from the start of the display loop to the first task after the frame's
// rendering (style, layout, paint and canvas raster included); other tasks can lengthen it.
//
//   node bench/frame.mjs [frames]      (KELMARO_TEST_STATIC=1 to serve web/ without the launcher)
import { openConsole, startServer } from '../tests/web/harness.mjs';
import { loadByDrop, sleep } from '../tests/web/panel-fixtures.mjs';
import { ffmpegFixture } from '../tests/web/fixtures.mjs';

const FRAMES = Math.max(600, Number(process.argv[2]) || 600);
const TARGET = { playing: { 1: 4, 2: 8 }, show: { 1: 6, 2: 10 } };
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
  return { n: cost.length, median: q(cost, 0.5), p95: q(cost, 0.95), max: Math.max(...cost), wholeMed: q(whole, 0.5), wholeP95: q(whole, 0.95), period, dropped, underruns };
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
  } finally {
    await c.close();
  }
}
await server.stop();
process.exitCode = ok ? 0 : 1;
