// Frame cost of the console's display loop: both decks playing with every display running
// (zoom and overview waveforms, turntables, tone arms, counters, meters), at 1400 × 800 and at
// device pixel ratio 1 and 2. The page's own `frame` is timed with its own clock; the baseline
// is the same console with both decks empty, measured in the same run.
//
//   node bench/frame.mjs [frames]      (KELMARO_TEST_STATIC=1 to serve web/ without the launcher)
import { openConsole, startServer } from '../tests/web/harness.mjs';
import { clickMp3, loadByDrop, sleep } from '../tests/web/panel-fixtures.mjs';

const FRAMES = Math.max(600, Number(process.argv[2]) || 600);
const TARGET = { 1: 4, 2: 8 };
const mp3 = clickMp3(60);

// Times `frame` from inside the page and records the gaps between animation frames.
async function measure(page, frames) {
  return page.evaluate((frames) => new Promise((resolve) => {
    const cost = [], gaps = [];
    const inner = window.frame;
    let last = 0;
    window.frame = function timedFrame() {
      const t0 = performance.now();
      if (last) gaps.push(t0 - last);
      last = t0;
      if (cost.length >= frames) { window.frame = inner; resolve({ cost, gaps }); return inner(); }
      try { return inner(); } finally { cost.push(performance.now() - t0); }
    };
  }), frames);
}

function stats({ cost, gaps }) {
  const q = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
  const period = q(gaps, 0.5);
  // A gap of k periods means k − 1 frames that were never shown.
  const dropped = gaps.reduce((n, g) => n + Math.max(0, Math.round(g / period) - 1), 0);
  return { n: cost.length, median: q(cost, 0.5), p95: q(cost, 0.95), max: Math.max(...cost), period, dropped };
}

const server = await startServer();
const fmt = (v) => v.toFixed(3).padStart(7);
console.log(`frame cost at 1400 × 800, ${FRAMES} frames per run (ms of main thread inside frame)`);
console.log('dpr  state       median      p95      max   period  dropped');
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
    await sleep(500);
    const run = stats(await measure(page, FRAMES));
    for (const [name, s] of [['empty', base], ['playing', run]]) {
      console.log(`${String(dpr).padStart(3)}  ${name.padEnd(8)} ${fmt(s.median)}  ${fmt(s.p95)}  ${fmt(s.max)}  ${fmt(s.period)}  ${String(s.dropped).padStart(7)}`);
    }
    const pass = run.p95 <= TARGET[dpr];
    ok &&= pass;
    console.log(`     playing / empty: median ×${(run.median / base.median).toFixed(2)}, p95 ×${(run.p95 / base.p95).toFixed(2)}; ` +
      `target p95 ≤ ${TARGET[dpr]} ms: ${pass ? 'met' : 'MISSED'}${c.errors.length ? ' · page errors: ' + c.errors.join(' | ') : ''}`);
  } finally {
    await c.close();
  }
}
await server.stop();
process.exitCode = ok ? 0 : 1;
