// PISTES track view on the real page with real decoded tracks (120 BPM click tracks): the wheel
// and its remembered window, beat lines read back from the lane's pixels, the phase meter and its
// advice, a 2:1 tempo pair, grid corrections kept across a reload, and the lane drag.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, waitStill } from './harness.mjs';
import { clickMp3, loadByDrop, sleep } from './panel-fixtures.mjs';
import { toneTrack } from './fixtures.mjs';

let c, page;
const mp3 = clickMp3(30);
before(async () => { c = await openConsole(); page = c.page; });
after(async () => { await c?.close(); });

const reload = async () => {
  await sleep(500); // the settings and per-track memory are written 300 / 400 ms after a change
  await page.reload();
  await page.waitForFunction(() => typeof TrackView !== 'undefined' && TrackView.built);
};
const info = () => page.evaluate(() => ({
  tempo: TrackView.tempoEl.textContent, phase: TrackView.phaseEl.textContent,
  left: parseFloat(TrackView.needle.style.left), cls: TrackView.needle.className,
}));
const frames = (n = 3) => page.evaluate((n) => new Promise((r) => { const f = () => (--n ? requestAnimationFrame(f) : r()); requestAnimationFrame(f); }), n);

test('shown on a first start; LUMIÈRES hides it, PISTES shows it, and the choice survives a reload', async () => {
  const vis = () => page.evaluate(() => ({
    body: document.body.classList.contains('show-tracks'),
    view: getComputedStyle($('#trackView')).display !== 'none',
    strip: getComputedStyle($('.light-strip')).display !== 'none',
    // Laid-out heights, whatever the 3D view's tilt does to the boxes on screen.
    lane: parseFloat(getComputedStyle($('.tv-lane')).height),
    zoom: parseFloat(getComputedStyle($('#deck0 .wave-zoom')).height),
  }));
  assert.deepEqual(await vis(), { body: true, view: true, strip: false, lane: 72, zoom: 52 });
  await page.click('.tv-lights');
  const off = await vis();
  assert.equal(off.body, false);
  assert.equal(off.view, false);
  assert.equal(off.strip, true);
  await reload();
  assert.equal((await vis()).body, false);
  await page.click('#toTracks');
  assert.equal((await vis()).body, true);
  await reload();
  assert.deepEqual(await vis(), { body: true, view: true, strip: false, lane: 72, zoom: 52 });
});

test('wheel notches scale the window by 1.15 within 2 … 30 s, and the window survives a reload', async () => {
  const box = await page.evaluate(() => { const r = $('#trackView').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + 40 }; });
  await page.mouse.move(box.x, box.y);
  const scroll0 = await page.evaluate(() => $('.app-scroll').scrollTop);
  assert.equal(await page.evaluate(() => TrackView.win), 8);
  for (const [dy, n, want] of [[100, 2, 8 * 1.15 ** 2], [-100, 3, 8 / 1.15], [100, 40, 30], [-100, 60, 2], [100, 5, 2 * 1.15 ** 5]]) {
    for (let i = 0; i < n; i++) await page.mouse.wheel(0, dy);
    await page.waitForFunction((w) => Math.abs(TrackView.win - w) < 1e-6, want, { timeout: 30000 });
  }
  assert.equal(await page.evaluate(() => $('.app-scroll').scrollTop), scroll0, 'the page does not scroll');
  await reload();
  assert.ok(Math.abs(await page.evaluate(() => TrackView.win) - 2 * 1.15 ** 5) < 1e-6);
});

test('a stored window that is not a finite number or out of range falls back', async () => {
  for (const [bad, want] of [['"x"', 8], ['null', 8], ['1e999', 8], ['500', 30], ['true', 8]]) {
    await page.evaluate((bad) => {
      const k = 'sonovertex.settings.v1';
      const doc = JSON.parse(localStorage.getItem(k) || '{}');
      localStorage.setItem(k, JSON.stringify(doc).replace(/}$/, (Object.keys(doc).length ? ',' : '') + '"tvWin":' + bad + '}'));
    }, bad);
    await page.reload();
    await page.waitForFunction(() => typeof TrackView !== 'undefined' && TrackView.built);
    assert.equal(await page.evaluate(() => TrackView.win), want, `stored ${bad}`);
  }
  await page.evaluate(() => { TrackView.win = 8; Persist.set('tvWin', 8); });
});

// Centres of the beat ticks along the lane's top edge (white ticks over the dark background).
async function tickSpacing(idx) {
  await frames();
  return page.evaluate((idx) => {
    const cv = TrackView.lanes[idx].cv, W = cv.width;
    const px = cv.getContext('2d').getImageData(0, 1, W, 1).data;
    const xs = [];
    for (let x = 0, run = -1; x <= W; x++) {
      const lit = x < W && px[4 * x] > 120 && px[4 * x + 1] > 120 && px[4 * x + 2] > 120;
      if (lit && run < 0) run = x;
      if (!lit && run >= 0) { const m = (run + x - 1) / 2; if (Math.abs(m - W / 2) > 12) xs.push(m); run = -1; }
    }
    const gaps = xs.slice(1).map((x, i) => x - xs[i]).filter((g) => g > 10);
    gaps.sort((a, b) => a - b);
    return { W, n: gaps.length, med: gaps[gaps.length >> 1] };
  }, idx);
}

test('beat lines follow the pitch: +8 % shows 8 % more track, so beats draw 8 % closer', async () => {
  await loadByDrop(page, 0, mp3, 'A - Un.mp3');
  await page.evaluate(() => decks[0].seek(10));
  const s0 = await tickSpacing(0);
  const want0 = s0.W / 8 * 0.5; // 8 s across, a beat every 0.5 s
  assert.ok(s0.n >= 10 && Math.abs(s0.med - want0) < 1.5, `spacing ${s0.med} px, wanted ${want0}`);
  await page.evaluate(() => decks[0].ui.pitchSlider.set(1));
  assert.equal(await page.evaluate(() => decks[0].pitch), 0.08);
  const s1 = await tickSpacing(0);
  assert.ok(Math.abs(s1.med - want0 / 1.08) < 1.5, `spacing at +8 % ${s1.med} px, wanted ${want0 / 1.08}`);
  await page.evaluate(() => decks[0].ui.pitchSlider.set(0));
});

test('one deck stopped: needle centred and the hint to start both', async () => {
  await loadByDrop(page, 1, mp3, 'B - Deux.mp3');
  await page.evaluate(() => { decks[0].seek(2); decks[0].play(); });
  await frames();
  const r = await info();
  assert.equal(r.tempo, 'Tempo identique ✓');
  assert.equal(r.phase, 'Lance les deux platines pour voir le calage');
  assert.equal(r.left, 50);
  await page.evaluate(() => decks[0].pause());
});

// Both decks started from the given positions within one render quantum: a page thread held off
// between the two starts puts them further apart, and they are started again.
const startTogether = (xf, a, b) => page.evaluate(async ([xf, a, b]) => {
  const q = 128 / Engine.ctx.sampleRate;
  for (let i = 0; i < 50; i++) {
    for (const d of decks) d.pause();
    if (xf !== null) xfSlider.set(xf);
    decks[0].seek(a); decks[1].seek(b);
    decks[0].play(); decks[1].play();
    if (Math.abs(decks[1].startTime - decks[0].startTime) <= q + 1e-6) return;
    await new Promise((r) => setTimeout(r, 20));
  }
}, [xf, a, b]);

test('a quarter beat apart at 120 BPM: 125 ms, red needle at 75 %, advice for the deck not heard', async () => {
  // The two starts may fall a render quantum (2.9 ms) apart on a busy machine: the milliseconds are read within that.
  for (const [xf, text] of [[0, /^B en avance de (\d+) ms → ◀ freine B$/], [1, /^A en retard de (\d+) ms → ▶ pousse A$/]]) {
    await startTogether(xf, 2, 2.125);
    await frames();
    const r = await info();
    const st = await page.evaluate(() => JSON.stringify([TrackView.phaseOffset(), decks.map((d) => [d.position(), d.rate, d.bpm, d.gridOffset])]));
    const m = r.phase.match(text);
    assert.ok(m && Math.abs(Number(m[1]) - 125) <= 6, `${r.phase} ${st}`);
    assert.ok(Math.abs(r.left - 75) < 1.2, `needle at ${r.left} %`);
    assert.equal(r.cls, 'tv-needle', 'red');
  }
  // Within 12 ms: calé, green.
  await startTogether(null, 2, 2.005);
  await frames();
  const r = await info();
  assert.equal(r.phase, 'Calé ✓');
  assert.equal(r.cls, 'tv-needle ok');
  await page.evaluate(() => { for (const d of decks) d.pause(); xfSlider.set(0); });
});

test('B at twice A\'s tempo, beats together: "Tempo identique ✓" and a steady needle', async () => {
  // A's grid halved (60 BPM over the same clicks): every other click of B falls on A's beats.
  await page.evaluate(() => { decks[0].scaleBpm(0.5); decks[0].seek(3); decks[1].seek(3); decks[0].play(); decks[1].play(); });
  const lefts = [];
  const t0 = Date.now();
  while (Date.now() - t0 < 1500) {
    await frames(1);
    const r = await info();
    assert.equal(r.tempo, 'Tempo identique ✓');
    lefts.push(r.left);
    await sleep(40);
  }
  const spread = Math.max(...lefts) - Math.min(...lefts);
  assert.ok(spread < 2 && Math.abs(lefts.at(-1) - 50) < 2, `needle between ${Math.min(...lefts)} and ${Math.max(...lefts)} %`);
  assert.equal((await info()).phase, 'Calé ✓');
  await page.evaluate(() => { for (const d of decks) d.pause(); decks[0].scaleBpm(2); });
});

test('CALER B SUR A: B takes A\'s tempo, its pitch slider follows, and the toast says so', async () => {
  await page.evaluate(() => decks[0].ui.pitchSlider.set(0.5));
  await page.click('.tv-mid .tv-cale >> nth=1');
  const r = await page.evaluate(() => ({ a: decks[0].effBpm, b: decks[1].effBpm, p: decks[1].pitch / decks[1].range, v: decks[1].ui.pitchSlider.v, toast: $('#toast').textContent }));
  assert.ok(Math.abs(r.b - r.a) < 1e-6 && Math.abs(r.a - 124.8) < 0.1, `B at ${r.b}, A at ${r.a}`);
  assert.ok(Math.abs(r.v - r.p) < 1e-9, 'slider at pitch / range');
  assert.equal(r.toast, 'B calé sur A : ' + r.a.toFixed(1) + ' BPM');
  await page.evaluate(() => { decks[0].ui.pitchSlider.set(0); decks[1].ui.pitchSlider.set(0); });
});

test('a frame that throws does not stop the view: the next frames draw again', async () => {
  await page.evaluate(async () => {
    const lane = TrackView.lanes[0];
    lane.txt = null; // the view's own readout cache: the next frames throw inside the view only
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    lane.txt = { bpm: '', key: '' };
    decks[0].ui.pitchSlider.set(0.25);
  });
  await frames();
  assert.equal(await page.evaluate(() => TrackView.lanes[0].bpm.textContent), (await page.evaluate(() => decks[0].effBpm)).toFixed(1));
  await page.evaluate(() => decks[0].ui.pitchSlider.set(0));
});

test('grid corrections ◁ ▷ ⌖1 go to the track memory and survive a reload; without tempo only a toast', async () => {
  const off0 = await page.evaluate(() => decks[0].gridOffset);
  const lane = '.tv-lane-a ';
  for (let i = 0; i < 3; i++) await page.click(lane + '.tv-gr');
  await page.click(lane + '.tv-gl');
  assert.ok(Math.abs(await page.evaluate(() => decks[0].gridOffset) - (off0 + 0.01)) < 1e-9);
  await reload();
  await loadByDrop(page, 0, mp3, 'A - Un.mp3');
  assert.ok(Math.abs(await page.evaluate(() => decks[0].gridOffset) - (off0 + 0.01)) < 1e-9, 'nudged grid kept');
  await page.evaluate(() => decks[0].seek(7.3));
  await page.click(lane + '.tv-g1');
  assert.equal(await page.evaluate(() => $('#toast').textContent), 'Grille A : temps 1 placé ici');
  await reload();
  await loadByDrop(page, 0, mp3, 'A - Un.mp3');
  assert.ok(Math.abs(await page.evaluate(() => decks[0].gridOffset) - 7.3) < 1e-6, 'beat 1 kept');

  await loadByDrop(page, 1, toneTrack({ seconds: 4 }), 'Tone - Plain.wav');
  assert.equal(await page.evaluate(() => decks[1].bpm), 0);
  await page.click('.tv-lane-b .tv-g1');
  assert.equal(await page.evaluate(() => $('#toast').textContent), 'BPM inconnu — utilise TAP');
  await page.click('.tv-lane-b .tv-gr');
  assert.equal(await page.evaluate(() => decks[1].gridOffset), 0);
});

test('dragging a stopped lane seeks by the window and the rate; nothing moves while playing; lane buttons release', async () => {
  await waitStill(page);
  const cv = await page.evaluate(() => { const r = TrackView.lanes[0].cv.getBoundingClientRect(); return { x: r.left, y: r.top + r.height / 2, w: TrackView.lanes[0].cv.clientWidth }; });
  const x0 = cv.x + cv.w / 2;
  assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y) === TrackView.lanes[0].cv, { x: x0, y: cv.y }), true, 'the press lands on the lane');
  const drag = async (dx, steps) => {
    await page.mouse.move(x0, cv.y);
    await page.mouse.down();
    for (const [i, part] of steps.entries()) await page.mouse.move(x0 - dx * (i + 1) / steps.length, cv.y, { steps: part });
    await page.mouse.up();
  };
  for (const pitch of [0, 1]) {
    await page.evaluate((p) => { decks[0].ui.pitchSlider.set(p); decks[0].seek(10); }, pitch);
    const rate = await page.evaluate(() => decks[0].rate);
    await drag(120, [3, 3]);
    const want = 10 + 120 / cv.w * 8 * rate;
    // The moves reach the page with its frames; a slow frame only makes them late.
    await page.waitForFunction((w) => Math.abs(decks[0].position() - w) < 1e-6, want, { timeout: 60000, polling: 50 }).catch(() => {});
    const got = await page.evaluate(() => decks[0].position());
    assert.ok(Math.abs(got - want) < 1e-6, `at rate ${rate} moved to ${got}, wanted ${want}`);
  }
  // Playing: the position goes on with the audio clock, whatever the drag did.
  const at = () => page.evaluate(() => ({ p: decks[0].position(), t: Engine.ctx.currentTime }));
  await page.evaluate(() => { decks[0].ui.pitchSlider.set(0); decks[0].seek(5); decks[0].play(); });
  await page.waitForFunction(() => decks[0].position() > 5, null, { timeout: 60000 }); // the start lands one command lead later
  const p0 = await at();
  await drag(200, [4]);
  await frames();
  const p1 = await at();
  assert.ok(Math.abs(p1.p - p0.p - (p1.t - p0.t)) < 1e-3, `the playing deck just plays on: ${JSON.stringify([p0, p1])}`);
  // ◀ inside the lane: nudge while held, none after release, and no drag started under it.
  const btn = await page.evaluate(() => { const r = $('.tv-lane-a .tv-brake').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
  await page.mouse.move(btn.x, btn.y);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => decks[0].nudge), -0.04);
  await page.mouse.move(btn.x + 40, btn.y, { steps: 2 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => decks[0].nudge), 0);
  await page.evaluate(() => decks[0].pause());
});

test('no console errors', () => { assert.deepEqual(c.errors, []); });
