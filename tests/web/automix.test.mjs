// Automatic transition in a real browser: two real MP3s at 120 BPM, AUTO over 16 beats, phase
// matching, the glide's timing and easing, and the crossfader handing control back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole } from './harness.mjs';
import { clickMp3, loadByDrop, sleep } from './panel-fixtures.mjs';

let c, page;
const mp3 = clickMp3(30);
before(async () => { c = await openConsole(); page = c.page; });
after(async () => { await c?.close(); });

const toastText = () => page.evaluate(() => $('#toast').textContent);
const frames = (n) => page.evaluate((n) => new Promise((r) => { const f = () => (--n ? requestAnimationFrame(f) : r()); requestAnimationFrame(f); }), n);

test('AUTO without a track on the other deck only says so', async () => {
  await page.click('#mixer .auto');
  assert.equal(await toastText(), 'Charge un morceau sur la platine B');
  assert.equal(await page.evaluate(() => AutoMix.run), null);
});

test('AUTO over 16 beats at 120 BPM starts B in phase and reaches the far side in about 8 s', async () => {
  await loadByDrop(page, 0, mp3, 'A - Un.mp3');
  await loadByDrop(page, 1, mp3, 'B - Deux.mp3');
  // B parked a few beats in, so that the phase jump has room either way.
  await page.evaluate(() => { xfSlider.set(-1); decks[1].seek(4); decks[0].seek(3.3); decks[0].play(); });
  await sleep(400);
  assert.equal(await page.evaluate(() => AutoMix.beats), 16);
  await page.click('#mixer .auto');
  const s = await page.evaluate(() => {
    const phase = (d) => { const x = (d.position() - d.gridOffset) / d.beatLen; return x - Math.floor(x); };
    let dph = phase(decks[1]) - phase(decks[0]);
    dph -= Math.round(dph);
    return { bPlays: decks[1].playing, dph, lit: AutoMix.btn.classList.contains('on'), dur: AutoMix.run.dur, toast: $('#toast').textContent };
  });
  assert.ok(s.bPlays, 'B started');
  assert.ok(Math.abs(s.dph) < 0.02, `B's beats are ${s.dph} beat off A's`);
  assert.ok(s.lit);
  assert.ok(Math.abs(s.dur - 8000) < 10, `length ${s.dur} ms`);
  assert.equal(s.toast, 'Auto-mix vers B · 16 temps');

  // Ease in and out: slow at the start, centre at half time, slow arrival. Every position the glide
  // sets is kept with the page's own time of that frame, so neither slow frames nor a slow round trip
  // move a sample off the curve.
  await page.evaluate(() => {
    const run = AutoMix.run, own = xfSlider.set;
    window.__glide = [];
    xfSlider.set = function kept(v, ...rest) {
      // the time just after the glide read its own, before the slider's handlers run
      const t = (performance.now() - run.t0) / 1000, mine = AutoMix.run === run;
      const r = own.call(this, v, ...rest);
      if (mine) window.__glide.push({ t, v: xfSlider.v });
      return r;
    };
    window.__unkeep = () => { xfSlider.set = own; };
  });
  await page.waitForFunction(() => !AutoMix.run, null, { timeout: 60000 });
  const { samples, end } = await page.evaluate(() => {
    window.__unkeep();
    return { samples: window.__glide, end: { v: xfSlider.v, prog: AutoMix.btn.style.getPropertyValue('--prog') } };
  });
  assert.equal(end.v, 1);
  assert.equal(end.prog, '', 'progress cleared at the end');
  // The last frame of the glide is the first at or past 8 s, and the first to arrive.
  const last = samples.at(-1);
  assert.ok(last.t >= 8 && last.v === 1, `last step at ${last.t} s to ${last.v}`);
  assert.ok(samples.slice(0, -1).every((x) => x.v < 1), `arrived before the last step: ${JSON.stringify(samples.filter((x) => x.v >= 1))}`);
  // Each step's own time lies between the time kept for the step before (read earlier) and the time
  // kept for it (read just after), however the machine delays either: its value lies between the
  // curve at those two times.
  const ease = (t) => { const f = Math.min(1, Math.max(0, t / 8)); return -1 + 2 * (f < 0.5 ? 2 * f * f : 1 - (2 - 2 * f) ** 2 / 2); };
  samples.forEach((x, i) => {
    const lo = i ? ease(samples[i - 1].t) : -1;
    assert.ok(x.v <= ease(x.t) + 1e-6 && x.v >= lo - 1e-6, `at ${x.t.toFixed(3)} s the crossfader is at ${x.v}, after ${i ? samples[i - 1].t.toFixed(3) : 0} s`);
  });
  assert.ok(samples.length >= 3, `${samples.length} steps`);
  assert.equal(await page.evaluate(() => [decks[0].xfLevel < 1e-6, decks[1].xfLevel]).then((g) => g.join()), 'true,1');
  assert.equal(await page.evaluate(() => AutoMix.btn.classList.contains('on')), false);
});

test('from the B side AUTO goes back to A, without restarting it; a crossfader touch stops it', async () => {
  // A plays on while the click travels, so its expected place is measured on the audio clock.
  const p0 = await page.evaluate(() => ({ pos: decks[0].position(), t: Engine.ctx.currentTime }));
  await page.click('#mixer .auto');
  const s = await page.evaluate(() => ({ v1: AutoMix.run.v1, aPlays: decks[0].playing, pA: decks[0].position(), t: Engine.ctx.currentTime, toast: $('#toast').textContent }));
  assert.equal(s.v1, -1);
  assert.ok(s.aPlays);
  const drift = s.pA - (p0.pos + (s.t - p0.t));
  assert.ok(Math.abs(drift) < 0.35, `A kept its place (only a phase nudge), off by ${drift} s`);
  assert.equal(s.toast, 'Auto-mix vers A · 16 temps');
  await page.waitForFunction(() => xfSlider.v < 0.9, null, { timeout: 30000 }); // on its way
  const xf = await page.evaluate(() => {
    // A click issued while the 3D view still tilts in can leave the console scrolled (the driver
    // scrolls to retry it): bring the crossfader back into sight before aiming at it.
    xfSlider.thumb.scrollIntoView({ block: 'center' });
    const r = xfSlider.thumb.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.move(xf.x, xf.y);
  await page.mouse.down();
  await page.mouse.move(xf.x + 30, xf.y, { steps: 3 });
  await page.mouse.up();
  await page.waitForFunction(() => !AutoMix.run, null, { timeout: 30000 }); // seen at the glide's next frame
  const r = await page.evaluate(() => ({ run: AutoMix.run, v: xfSlider.v, lit: AutoMix.btn.classList.contains('on'), toast: $('#toast').textContent }));
  assert.equal(r.run, null);
  assert.equal(r.lit, false);
  assert.equal(r.toast, 'Auto-mix arrêté (crossfader touché)');
  await frames(10);
  assert.equal(await page.evaluate(() => xfSlider.v), r.v, 'the crossfader stays where the hand left it');
});

test('AUTO pressed again during the glide stops it where it stands', async () => {
  await page.evaluate(() => xfSlider.set(-1));
  await page.click('#mixer .auto');
  await page.waitForFunction(() => xfSlider.v > -1, null, { timeout: 30000 }); // the glide has begun
  await page.click('#mixer .auto');
  const r = await page.evaluate(() => ({ run: AutoMix.run, v: xfSlider.v, toast: $('#toast').textContent }));
  assert.equal(r.run, null);
  assert.equal(r.toast, 'Auto-mix arrêté');
  assert.ok(r.v > -1 && r.v < 0, `stopped at ${r.v}`);
});

// A heard at 115 BPM; B, stopped, left at +5 % by an earlier mix, comes in under it. B matches as it
// is, halved or doubled, only within its pitch range and never beyond 10 %; otherwise the glide is
// a plain crossfade with B back at its own tempo.
const FAR = (a, b) => `Tempos trop éloignés (${a} / ${b} BPM) : fondu sans synchro`;
const PULLS = [
  // B's tempo, B's range, the pitch B plays at ('sync': matched to A's tempo, ×1, ×2 or ×½), the toast
  [112, 0.08, 'sync', 'Auto-mix vers B · 16 temps'],
  [57.5, 0.08, 'sync', 'Auto-mix vers B · 16 temps'], // at ×2
  [60, 0.08, 'sync', 'Auto-mix vers B · 16 temps'], // at ×2, −4.2 %
  [230, 0.08, 'sync', 'Auto-mix vers B · 16 temps'], // at ×½
  [89.8, 0.08, 0, FAR('115.0', '89.8')], // none fits: 1.28, 0.64, 2.56
  [106, 0.08, 0, FAR('115.0', '106.0')], // +8.5 %: beyond the ±8 % range
  [106, 0.16, 'sync', 'Auto-mix vers B · 16 temps'], // … within ±16 %
  [100, 0.5, 0, FAR('115.0', '100.0')], // +15 %: beyond 10 % whatever the range
];
test('AUTO pulls the incoming deck only within its range and 10 %, at ×2 and ×½ too; otherwise a plain crossfade at its own tempo', async () => {
  const rows = await page.evaluate((pulls) => pulls.map(([bpm, range]) => {
    const [a, b] = decks;
    AutoMix.cancel();
    b.pause();
    a.bpm = 115;
    a.ui.pitchSlider.set(0);
    if (!a.playing) a.play();
    b.bpm = bpm;
    b.setRange(range);
    b.setPitch(0.05);
    xfSlider.set(-1);
    AutoMix.start();
    const r = { plays: b.playing, pitch: b.pitch, range: b.range, heard: b.effBpm, slider: b.ui.pitchSlider.v * b.range, toast: $('#toast').textContent, run: !!AutoMix.run };
    AutoMix.cancel();
    b.pause();
    return r;
  }), PULLS);
  PULLS.forEach(([bpm, range, pitch, toast], i) => {
    const r = rows[i], tag = `B at ${bpm} BPM, ±${range * 100} %`;
    assert.ok(r.plays && r.run, `${tag}: B started and the glide runs`);
    assert.equal(r.toast, toast, tag);
    assert.equal(r.range, range, `${tag}: the range is never widened`);
    assert.ok(Math.abs(r.slider - r.pitch) < 1e-9, `${tag}: the pitch slider shows the pitch`);
    assert.ok(Math.abs(r.pitch) <= Math.min(range, 0.1) + 1e-9, `${tag}: pulled by ${r.pitch}`);
    if (pitch === 'sync') {
      const k = r.heard / 115;
      assert.ok([1, 0.5, 2].some((m) => Math.abs(k - m) < 1e-6), `${tag}: heard at ${r.heard}`);
    } else assert.equal(r.pitch, pitch, `${tag}: B plays at its own tempo`);
  });
});

test('no console errors', () => { assert.deepEqual(c.errors, []); });
