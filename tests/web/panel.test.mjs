// Deck panels in a real browser: a real MP3 dropped on a deck, the counters, buttons, platter
// gestures, tone arm, waveforms and meters, all read from the page itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, flatConsole, waitStill } from './harness.mjs';
import { clickMp3, dropOn, loadByDrop, sleep, centreOf, arc } from './panel-fixtures.mjs';

let c, page;
const mp3 = clickMp3(30);
before(async () => {
  c = await openConsole();
  page = c.page;
  await flatConsole(page); // drags by pixels on the untilted panels
  await page.evaluate(() => {
    window.__fromDrops = 0;
    const orig = Library.fromDrop.bind(Library);
    Library.fromDrop = (e) => { window.__fromDrops++; return orig(e); };
  });
});
after(async () => { await c?.close(); });

// Share of the canvas's pixels that are waveform-coloured (green dominant for deck A, red for B).
const frames = (n) => page.evaluate((n) => new Promise((r) => { const f = () => (--n ? requestAnimationFrame(f) : r()); requestAnimationFrame(f); }), n);
const inked = (sel, idx) => page.evaluate(({ sel, idx }) => {
  const cv = document.querySelector(sel), px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
  let n = 0;
  for (let i = 0; i < px.length; i += 4) {
    const [r, g, b] = [px[i], px[i + 1], px[i + 2]];
    if (idx === 0 ? g > r + 25 && g > b : r > g + 25 && r > b) n++;
  }
  return n / (px.length / 4);
}, { sel, idx });

test('a dropped MP3 loads on deck A only; title, times, tempo, key and both waveforms appear', async () => {
  const empty = await page.evaluate(() => ({
    title: $('#deck0 .deck-title').textContent, artist: $('#deck0 .deck-artist').textContent,
    el: decks[0].ui.elapsed.textContent, rem: decks[0].ui.remain.textContent, bpm: decks[0].ui.bpm.textContent,
    pitch: decks[0].ui.pitchR.textContent, arm: armAngle(decks[0]), hint: $('#deck0 .drop-hint').textContent,
  }));
  assert.deepEqual(empty, {
    title: 'Aucun morceau', artist: 'Glisse un morceau ici · ou double-clic dans la bibliothèque',
    el: '0:00.0', rem: '-0:00.0', bpm: '---', pitch: '+0.00%', arm: 0, hint: 'Lâche pour charger sur A',
  });

  await loadByDrop(page, 0, mp3, 'Artiste Un - Premier titre.mp3');
  await waitStill(page); // the arm's 0.7 s swing
  await frames(3);
  const s = await page.evaluate(() => ({
    title: $('#deck0 .deck-title').textContent, artist: $('#deck0 .deck-artist').textContent,
    el: decks[0].ui.elapsed.textContent, rem: decks[0].ui.remain.textContent, bpm: decks[0].ui.bpm.textContent,
    key: decks[0].ui.keyR.textContent, keyTip: decks[0].ui.keyR.title, cam: decks[0].camNow,
    arm: decks[0].ui.arm.style.transform, armNow: getComputedStyle(decks[0].ui.arm).transform,
    bEmpty: decks[1].buffer === null, bTitle: $('#deck1 .deck-title').textContent,
    tracks: Library.tracks.length, fromDrops: window.__fromDrops, drop: $('#deck0').classList.contains('drop'),
  }));
  assert.equal(s.title, 'Premier titre');
  assert.equal(s.artist, 'Artiste Un');
  assert.equal(s.el, '0:00.0');
  assert.match(s.rem, /^-0:30\.\d$|^-0:29\.9$/);
  assert.equal(s.bpm, '120.0');
  assert.equal(s.key, s.cam || '');
  if (s.cam) assert.equal(s.keyTip, 'Tonalité : ' + s.cam);
  assert.equal(s.arm, 'rotate(31.13deg)');
  assert.ok(s.armNow.startsWith('matrix('), 'the arm has swung onto the record');
  assert.ok(s.bEmpty, 'deck B stays empty');
  assert.equal(s.bTitle, 'Aucun morceau');
  assert.equal(s.tracks, 1);
  assert.equal(s.fromDrops, 1, 'only the deck took the drop, not the page-wide handler too');
  assert.equal(s.drop, false);
  assert.ok(await inked('#deck0 canvas.zoom', 0) > 0.02, 'zoom waveform drawn in the deck colours');
  assert.ok(await inked('#deck0 canvas.overview', 0) > 0.05, 'overview drawn in the deck colours');
  assert.equal(await inked('#deck1 canvas.overview', 1), 0, 'deck B draws nothing');
});

test('PLAY advances the counters and the record; the arm follows the position', async () => {
  await page.click('#deck0 .play');
  await page.waitForFunction(() => decks[0].position() >= 0.5, null, { timeout: 60000 });
  // Read just after one of the console's own frames has drawn, in the same task: the position is the
  // one that frame drew, whatever the frames' pace on a busy machine.
  const s = await page.evaluate(() => new Promise((resolve) => {
    const inner = window.frame;
    window.frame = function probed() {
      window.frame = inner;
      inner();
      resolve({
        el: decks[0].ui.elapsed.textContent, playing: decks[0].playing, lit: decks[0].ui.play.classList.contains('on'),
        panel: $('#deck0').classList.contains('playing'), vinyl: decks[0].ui.vinyl.style.transform, p: decks[0].position(),
        sym: getComputedStyle($('#deck0 .play .i-pause')).display,
      });
    };
  }));
  assert.ok(s.playing && s.lit && s.panel);
  assert.equal(s.sym, 'inline');
  const t = Number(s.el.split(':')[1]);
  // the counter shows whole tenths, cut
  assert.ok(t >= 0.4 && t <= s.p + 1e-3 && s.p - t < 0.11, `elapsed ${s.el} at ${s.p} s`);
  const deg = Number(s.vinyl.match(/rotate\(([\d.]+)deg\)/)[1]);
  assert.ok(Math.abs(deg - ((s.p * 200) % 360)) < 30, `vinyl at ${deg}° for ${s.p} s`);
  const mid = await page.evaluate(() => { decks[0].seek(decks[0].duration / 2); return armAngle(decks[0]); });
  assert.ok(Math.abs(mid - 39.23) < 0.1, `arm ${mid}`);
});

test('the tone arm moves by visible steps: small ones at once, larger ones with the swing', async () => {
  // On a detached arm, so the page's own frames do not write it meanwhile.
  const seen = await page.evaluate(() => {
    const el = document.createElementNS('http://www.w3.org/2000/svg', 'g');
    const write = (a) => { setArm(el, a); return [el.style.transform, el.style.transition]; };
    const out = [write(31.13)];
    el._swingEnd = 0; // the load's swing is over
    for (const a of [31.25, 31.4, 31.55, 40, 40.3]) out.push(write(a));
    el._swingEnd = 0;
    out.push(write(40.6), write(0));
    return out;
  });
  assert.deepEqual(seen, [
    ['rotate(31.13deg)', ''],     // a load swings
    ['rotate(31.13deg)', ''],     // 0.12°: not written
    ['rotate(31.4deg)', 'none'], // a visible step while playing: set at once
    ['rotate(31.4deg)', 'none'],
    ['rotate(40deg)', ''],     // a seek swings
    ['rotate(40.3deg)', ''],     // a step during the swing joins it
    ['rotate(40.6deg)', 'none'],
    ['rotate(0deg)', ''],      // an eject swings back to the rest
  ]);
});

test('CUE, hot cues and loops drive the deck', async () => {
  // CUE while playing: back to the CUE point, stopped, CUE lit.
  await page.click('#deck0 .cue');
  await sleep(120);
  let s = await page.evaluate(() => ({ playing: decks[0].playing, p: decks[0].position(), cue: decks[0].cue, lit: decks[0].ui.cue.classList.contains('on') }));
  assert.equal(s.playing, false);
  assert.ok(Math.abs(s.p - s.cue) < 0.001 && s.lit);

  // Hot cue 1: set at 5 s, then recalled (plays), cleared by right click; Shift+click clears too.
  await page.evaluate(() => decks[0].seek(5));
  await page.click('#deck0 .hot >> nth=0');
  await sleep(80);
  s = await page.evaluate(() => ({ hot: decks[0].hot[0], set: decks[0].ui.hc[0].classList.contains('set') }));
  assert.ok(Math.abs(s.hot - 5) < 0.001 && s.set);
  const a0 = await page.evaluate(() => { decks[0].seek(1); return Engine.ctx.currentTime; });
  await page.click('#deck0 .hot >> nth=0');
  await sleep(80);
  // From 5 s, playing on for at most the audio time since just before the click.
  s = await page.evaluate(() => ({ playing: decks[0].playing, p: decks[0].position(), now: Engine.ctx.currentTime, rate: decks[0].rate }));
  assert.ok(s.playing && s.p >= 5 && s.p <= 5 + (s.now - a0) * s.rate + 1e-3, `recalled at ${s.p}`);
  await page.click('#deck0 .hot >> nth=0', { button: 'right' });
  await sleep(80);
  s = await page.evaluate(() => ({ hot: decks[0].hot[0], set: decks[0].ui.hc[0].classList.contains('set') }));
  assert.equal(s.hot, null);
  assert.equal(s.set, false);
  await page.click('#deck0 .hot >> nth=1');
  await page.click('#deck0 .hot >> nth=1', { modifiers: ['Shift'] });
  assert.equal(await page.evaluate(() => decks[0].hot[1]), null);

  // Loop 4 while playing: a 2 s loop at 120 BPM, its button lit; OFF leaves it.
  await page.click('#deck0 .loop >> nth=2');
  await sleep(80);
  s = await page.evaluate(() => ({ loop: decks[0].loop && { ...decks[0].loop }, lit: decks[0].ui.loops.map((b) => b.classList.contains('on')) }));
  assert.equal(s.loop.beats, 4);
  assert.ok(Math.abs(s.loop.end - s.loop.start - 2) < 0.01);
  assert.deepEqual(s.lit, [false, false, true, false]);
  await page.click('#deck0 .loop-off');
  await sleep(80);
  s = await page.evaluate(() => ({ loop: decks[0].loop, lit: decks[0].ui.loops.some((b) => b.classList.contains('on')) }));
  assert.equal(s.loop, null);
  assert.equal(s.lit, false);
});

test('platter: a drag in the centre scratches and release resumes; the rim jogs', async () => {
  const pl = await centreOf(page, '#deck0 .platter');
  const R = pl.w / 2;
  await page.evaluate(() => { decks[0].seek(10); if (!decks[0].playing) decks[0].play(); });
  // Scratch: press at 0.5 R, quarter turn clockwise moves the hand by 0.45 s.
  await page.mouse.move(pl.x + 0.5 * R, pl.y);
  await page.mouse.down();
  let s = await page.evaluate(() => ({ sc: !!decks[0].scratch, cls: $('#deck0 .platter').classList.contains('scratching'), p0: decks[0].scratch.tpos, playing: decks[0].playing }));
  assert.ok(s.sc && s.cls && !s.playing);
  await arc(page, pl.x, pl.y, 0.5 * R, 0, Math.PI / 2, 16);
  const hand = await page.evaluate(() => decks[0].scratch.tpos);
  assert.ok(Math.abs(hand - s.p0 - 0.45) < 0.03, `hand moved ${hand - s.p0}`);
  await page.mouse.up();
  await sleep(100);
  s = await page.evaluate(() => ({ sc: decks[0].scratch, cls: $('#deck0 .platter').classList.contains('scratching'), playing: decks[0].playing }));
  assert.equal(s.sc, null);
  assert.equal(s.cls, false);
  assert.equal(s.playing, true, 'playback resumes after the scratch');

  // Jog on the rim while playing: a quarter turn gives +0.125 nudge, released back to 0.
  await page.mouse.move(pl.x + 0.92 * R, pl.y);
  await page.mouse.down();
  await arc(page, pl.x, pl.y, 0.92 * R, 0, Math.PI / 2, 16);
  const nudge = await page.evaluate(() => decks[0].nudge);
  assert.ok(Math.abs(nudge - 0.125) < 0.01, `nudge ${nudge}`);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => decks[0].nudge), 0);

  // Jog on the rim while stopped: a full clockwise turn moves 1.8 s forward.
  await page.evaluate(() => { decks[0].pause(); decks[0].seek(10); });
  await page.mouse.move(pl.x, pl.y - 0.92 * R);
  await page.mouse.down();
  await arc(page, pl.x, pl.y, 0.92 * R, -Math.PI / 2, 2 * Math.PI, 48);
  await page.mouse.up();
  const p = await page.evaluate(() => decks[0].position());
  assert.ok(Math.abs(p - 11.8) < 0.05, `jogged to ${p}`);
});

test('scratch and jog split at 0.8 of the radius', async () => {
  const pl = await centreOf(page, '#deck0 .platter');
  const R = pl.w / 2;
  for (const [f, scratch] of [[0.79, true], [0.81, false]]) {
    await page.mouse.move(pl.x + f * R, pl.y);
    await page.mouse.down();
    assert.equal(await page.evaluate(() => !!decks[0].scratch), scratch, `press at ${f} R`);
    await page.mouse.up();
  }
});

test('range button cycles and clamps; SYNC, KEY and 0 act on the deck', async () => {
  const cycle = [];
  await page.evaluate(() => decks[0].ui.pitchSlider.set(0.5)); // +4 % at ±8 %
  for (let i = 0; i < 3; i++) {
    await page.click('#deck0 .range');
    if (i === 1) await page.evaluate(() => decks[0].ui.pitchSlider.set(0.24)); // +12 % at ±50 %
    cycle.push(await page.evaluate(() => [decks[0].ui.range.textContent, +decks[0].pitch.toFixed(4), +decks[0].ui.pitchSlider.v.toFixed(4)]));
  }
  assert.deepEqual(cycle, [['±16%', 0.04, 0.25], ['±50%', 0.12, 0.24], ['±8%', 0.08, 1]]);
  await page.click('#deck0 .zero');
  assert.deepEqual(await page.evaluate(() => [decks[0].pitch, decks[0].ui.pitchSlider.v]), [0, 0]);

  await page.click('#deck0 .key');
  let s = await page.evaluate(() => ({ kl: decks[0].keyLock, lit: $('#deck0 .key').classList.contains('on'), toast: $('#toast').textContent }));
  assert.deepEqual(s, { kl: true, lit: true, toast: 'Key lock A : activé' });
  await page.click('#deck0 .key');
  assert.equal(await page.evaluate(() => $('#toast').textContent), 'Key lock A : coupé');

  await loadByDrop(page, 1, mp3, 'Deuxième.mp3');
  await page.evaluate(() => { decks[0].ui.pitchSlider.set(0.5); });
  await page.click('#deck1 .sync');
  s = await page.evaluate(() => ({ pitch: decks[1].pitch, fader: decks[1].ui.pitchSlider.v }));
  assert.ok(Math.abs(s.pitch - 0.04) < 0.001, `synced pitch ${s.pitch}`);
  assert.ok(Math.abs(s.fader - 0.5) < 0.02);
  await page.evaluate(() => { decks[0].ui.pitchSlider.set(0); decks[1].ui.pitchSlider.set(0); });
});

test('a library row dropped on deck B loads there, through the typed data or the page-wide id', async () => {
  await page.evaluate(() => decks[1].loadTrack !== undefined);
  const id = await page.evaluate(() => Library.tracks[0].id);
  await page.evaluate(() => { decks[1].track = null; });
  await dropOn(page, '#deck1', { data: { 'text/x-track': String(id) } });
  await page.waitForFunction((id) => decks[1].track && decks[1].track.id === id, id);
  await page.evaluate((id) => { decks[1].track = null; window.__dragTrack = id; }, id);
  await dropOn(page, '#deck1', {});
  await page.waitForFunction((id) => decks[1].track && decks[1].track.id === id, id);
  assert.equal(await page.evaluate(() => window.__dragTrack), null);
});

test('meter ballistics: instant rise, fall by 0.9 per frame', async () => {
  const steps = await page.evaluate(() => {
    const el = h('div', 'vu v', '<div class="vu-mask"></div>');
    const out = [];
    for (const p of [1, 0, 0, 0]) { setVu(el, p, false); out.push(el.firstElementChild.style.transform); }
    const hz = h('div', 'vu h', '<div class="vu-mask"></div>');
    setVu(hz, 1, true);
    out.push(hz.firstElementChild.style.transform);
    return out;
  });
  assert.deepEqual(steps, ['scaleY(0)', 'scaleY(0.1)', 'scaleY(0.19)', 'scaleY(0.271)', 'scaleX(0)']);
});

test('pitch return: back to 0 at 0.5 % per second once the other deck stops; a hand on the fader cancels it', async () => {
  // The plus module's display loop drives the return; the test takes its place to step time exactly.
  const calls = await page.evaluate(async () => {
    let n = 0;
    const real = PitchReturn.frame;
    PitchReturn.frame = (dt) => { n++; };
    for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(r));
    window.pitchReturnFrame = real.bind(PitchReturn);
    return n;
  });
  assert.ok(calls >= 3, `the display loop called the pitch return ${calls} times in 4 frames`);
  await page.evaluate(() => { decks[1].stopAll(); decks[0].seek(2); if (!decks[0].playing) decks[0].play(); decks[0].ui.pitchSlider.set(0.25); });
  const run = (frames, dt = 0.1) => page.evaluate(({ frames, dt }) => {
    const toasts = [];
    for (let i = 0; i < frames; i++) { pitchReturnFrame(dt); const t = $('#toast').textContent; if (toasts.at(-1) !== t) toasts.push(t); }
    return { toasts, pitch: decks[0].pitch };
  }, { frames, dt });
  let r = await run(19);
  assert.ok(Math.abs(r.pitch - 0.02) < 1e-9, 'nothing moves in the first 2 s');
  // From the first step on, 0.02 at 0.005 per second takes 4 s: 40 frames of 0.1 s.
  let frames = 0, started = false;
  const seen = [];
  while (frames < 80) {
    r = await run(1);
    seen.push(...r.toasts);
    if (seen.includes('Pitch A revient doucement à 0')) started = true;
    if (started) frames++;
    if (r.pitch === 0) break;
  }
  assert.ok(frames >= 39 && frames <= 41, `returned in ${frames} frames`);
  assert.equal(seen.at(-1), 'Pitch A à 0 ✓');

  await page.evaluate(() => decks[0].ui.pitchSlider.set(-0.25));
  await run(25);
  await page.evaluate(() => decks[0].ui.pitchSlider.set(-0.5)); // the DJ takes the fader
  r = await run(10);
  assert.ok(r.toasts.includes('Pitch A : retour à 0 annulé'));
  assert.ok(Math.abs(r.pitch + 0.04) < 1e-9, 'the pitch stays where the DJ put it');
  assert.equal(await page.evaluate(() => decks[0]._prHold), true);
  await page.evaluate(() => decks[0].ui.pitchSlider.set(0));
});

test('waveforms: wheel zooms within 1.5 to 40 s, a drag on the stopped zoom view scrubs, the overview seeks', async () => {
  await page.evaluate(() => { decks[0].pause(); decks[0].seek(10); decks[0].zoom = 6; });
  const z = await centreOf(page, '#deck0 canvas.zoom');
  await page.mouse.move(z.x, z.y);
  await page.mouse.wheel(0, 100);
  assert.ok(Math.abs(await page.evaluate(() => decks[0].zoom) - 6.9) < 1e-9);
  await page.mouse.wheel(0, -100);
  await page.mouse.wheel(0, -100);
  assert.ok(Math.abs(await page.evaluate(() => decks[0].zoom) - 6 / 1.15) < 1e-9);
  for (let i = 0; i < 40; i++) await page.mouse.wheel(0, 100);
  assert.equal(await page.evaluate(() => decks[0].zoom), 40);
  for (let i = 0; i < 40; i++) await page.mouse.wheel(0, -100);
  assert.equal(await page.evaluate(() => decks[0].zoom), 1.5);
  await page.evaluate(() => { decks[0].zoom = 6; });
  // Dragging a quarter of the width to the right pulls the track back by a quarter of the zoom.
  await page.mouse.move(z.x, z.y);
  await page.mouse.down();
  await page.mouse.move(z.x + z.w / 4, z.y, { steps: 5 });
  await page.mouse.up();
  const p = await page.evaluate(() => decks[0].position());
  assert.ok(Math.abs(p - 8.5) < 0.05, `scrubbed to ${p}`);
  // The overview seeks to the pointer's fraction of the track.
  const ov = await centreOf(page, '#deck0 canvas.overview');
  await page.mouse.click(ov.x - ov.w / 2 + ov.w * 0.75, ov.y);
  const q = await page.evaluate(() => decks[0].position() / decks[0].duration);
  assert.ok(Math.abs(q - 0.75) < 0.01, `overview seek to ${q}`);
  // While playing, the zoom view does not scrub.
  await page.evaluate(() => decks[0].play());
  await page.mouse.move(z.x, z.y);
  await page.mouse.down();
  await page.mouse.move(z.x + z.w / 4, z.y, { steps: 3 });
  await page.mouse.up();
  assert.ok(await page.evaluate(() => decks[0].position() / decks[0].duration) > 0.74);
});

test('the last 30 s blink 400 ms on, 400 ms off while playing; pausing stops it', async () => {
  await page.evaluate(() => { decks[0].seek(decks[0].duration - 12); if (!decks[0].playing) decks[0].play(); });
  // Frames may come slowly on a busy machine, so each flip is checked against the 400 ms grid of
  // the page clock: it shows within two frames of a boundary (the console's frame and this probe
  // may run in either order) and gives the state of the new 400 ms slot.
  const seen = await page.evaluate(() => new Promise((resolve) => {
    const out = [];
    const t0 = performance.now();
    (function look() {
      out.push([performance.now(), $('#deck0').classList.contains('ending')]);
      if (performance.now() - t0 < 1300) requestAnimationFrame(look); else resolve(out);
    })();
  }));
  const flips = [];
  for (let i = 1; i < seen.length; i++) if (seen[i][1] !== seen[i - 1][1]) flips.push(i);
  assert.ok(flips.length >= 2 && flips.length <= 4, `${flips.length} changes in ${Math.round(seen.at(-1)[0] - seen[0][0])} ms`);
  for (const i of flips) {
    const [t, on] = seen[i], before = seen[Math.max(0, i - 2)][0];
    const boundary = Math.floor(t / 400) * 400;
    assert.ok(before <= boundary + 20, `flip seen at ${t.toFixed(0)} ms, long after the boundary at ${boundary} ms`);
    assert.equal(on, Math.floor(t / 400) % 2 === 0, `state at ${t.toFixed(0)} ms`);
  }
  await page.evaluate(() => decks[0].pause());
  await sleep(100);
  assert.equal(await page.evaluate(() => $('#deck0').classList.contains('ending')), false);
});

test('dragging over a deck shows its drop hint until the drag leaves the panel', async () => {
  const s = await page.evaluate(() => {
    const root = $('#deck1'), dt = new DataTransfer();
    root.querySelector('.deck-ctl').dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const over = [root.classList.contains('drop'), getComputedStyle(root.querySelector('.drop-hint')).display];
    root.dispatchEvent(new DragEvent('dragleave', { dataTransfer: dt, bubbles: true, relatedTarget: root.querySelector('.tt') }));
    const inside = root.classList.contains('drop');
    root.dispatchEvent(new DragEvent('dragleave', { dataTransfer: dt, bubbles: true, relatedTarget: $('#mixer') }));
    return { over, inside, out: root.classList.contains('drop'), hint: root.querySelector('.drop-hint').textContent };
  });
  assert.deepEqual(s, { over: [true, 'grid'], inside: true, out: false, hint: 'Lâche pour charger sur B' });
});

test('⏏ opens the chooser; the chosen file joins the library and loads on that deck', async () => {
  const n0 = await page.evaluate(() => { decks.forEach((d) => d.pause()); return Library.tracks.length; });
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#deck1 .eject')]);
  await chooser.setFiles({ name: 'Ejecte - Troisième.mp3', mimeType: 'audio/mpeg', buffer: (await import('node:fs')).readFileSync(mp3) });
  await page.waitForFunction(() => decks[1].track && decks[1].track.title === 'Troisième', null, { timeout: 60000 });
  const s = await page.evaluate(() => ({ a: decks[0].track.title, input: $('#deck1 .file-in').value, n: Library.tracks.length }));
  assert.equal(s.a, 'Premier titre', 'deck A keeps its track');
  assert.equal(s.input, '', 'the chooser is cleared for the next choice');
  assert.equal(s.n, n0 + 1);
});

test('waveform colours derive from the deck accents', async () => {
  const s = await page.evaluate(() => ({ a: deckLayers(0), b: deckLayers(1), mix: mixHex('#000000', '#ffffff', 0.5) }));
  assert.deepEqual(s.a, [['full', '#abddbd'], ['mid', '#60bf81'], ['low', '#1e9246']]);
  assert.deepEqual(s.b, [['full', '#f5b5af'], ['mid', '#ec7267'], ['low', '#ca3427']]);
  assert.equal(s.mix, '#808080');
});

// The zoom view copies its scrolling part from a strip drawn ahead of the play head: after it scrolls
// and after each change of what it shows, it shows what a strip drawn afresh at that place shows.
test('the zoom view matches one drawn afresh after it scrolls and after a loop, tempo, grid, zoom or theme change', async () => {
  const out = await page.evaluate(async () => {
    const d = decks[0], cv = d.ui.zoom, theme = document.body.dataset.theme;
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const pixels = () => cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    d.pause();
    d.seek(8);
    await frame();
    const rows = [];
    for (const [name, change] of [
      ['scroll', () => d.seek(9.2)], ['loop', () => d.setLoop(4)], ['loop off', () => d.exitLoop()],
      ['tempo', () => d.scaleBpm(2)], ['grid', () => d.moveGrid((d.gridOffset || 0) + 0.05)],
      ['zoom', () => d.setZoom(4)], ['theme', () => setTheme('neon')],
    ]) {
      change();
      await frame();
      const shown = pixels();
      d.ui.zoomStrip = null;
      await frame();
      const fresh = pixels();
      let off = 0;
      for (let i = 0; i < shown.length; i++) if (Math.abs(shown[i] - fresh[i]) > 8) off++;
      rows.push([name, off / shown.length]);
    }
    d.scaleBpm(0.5);
    setTheme(theme);
    return rows;
  });
  // a strip copied at a whole pixel may round a grid line or a column edge to the next pixel; a stale
  // strip moves or recolours whole lines, loops and waveforms
  for (const [name, off] of out) assert.ok(off < 0.02, `${name}: ${(100 * off).toFixed(2)} % of the view differs`);
});

// fitCanvas on a canvas of its own: device pixels = displayed size × ratio, rounded, at least 10;
// true exactly when it resized, even right after a change of the displayed size.
test('fitCanvas sizes a canvas to its displayed size and says when it changed it', async () => {
  const s = await page.evaluate(() => {
    const cv = document.createElement('canvas');
    cv.style.cssText = 'display:block;position:fixed;left:0;top:0';
    document.body.append(cv);
    const out = [];
    for (const [w, ht] of [[300, 40], [300, 40], [420.4, 5], [420.4, 5], [0, 0]]) {
      cv.style.width = w + 'px';
      cv.style.height = ht + 'px';
      out.push([fitCanvas(cv), cv.width, cv.height]);
    }
    cv.remove();
    return { out, dpr: window.devicePixelRatio || 1 };
  });
  const px = (v) => Math.max(10, Math.round(v * s.dpr));
  assert.deepEqual(s.out, [
    [true, px(300), px(40)], [false, px(300), px(40)], [true, px(420), px(5)], [false, px(420), px(5)], [true, 10, 10],
  ]);
});

// Each button reaches its own deck operation, with the arguments the panel gives it; a hold calls
// one operation on press and another on release.
test('every deck button drives its deck operation', async () => {
  const rows = [
    // selector, index among matches, gesture, calls expected on press, calls expected after release
    ['.startstop', 0, 'click', [['togglePlay']]],
    ['.play', 0, 'click', [['togglePlay']]],
    ['.cue', 0, 'hold', [['cueDown']], [['cueDown'], ['cueUp']]],
    ['.rew', 0, 'click', [['rewind']]],
    ['.brake', 0, 'click', [['brake']]],
    ['.nud', 0, 'hold', [['setNudge', -0.04]], [['setNudge', -0.04], ['setNudge', 0]]],
    ['.nud', 1, 'hold', [['setNudge', 0.04]], [['setNudge', 0.04], ['setNudge', 0]]],
    ['.tap', 0, 'click', [['tap']]],
    ['.half', 0, 'click', [['scaleBpm', 0.5]]],
    ['.dbl', 0, 'click', [['scaleBpm', 2]]],
    ['.loop', 0, 'click', [['setLoop', 1]]],
    ['.loop', 1, 'click', [['setLoop', 2]]],
    ['.loop', 2, 'click', [['setLoop', 4]]],
    ['.loop', 3, 'click', [['setLoop', 8]]],
    ['.loop-off', 0, 'click', [['exitLoop']]],
  ];
  const names = ['togglePlay', 'cueDown', 'cueUp', 'rewind', 'brake', 'setNudge', 'tap', 'scaleBpm', 'setLoop', 'exitLoop'];
  await page.evaluate((names) => {
    window.__calls = [];
    for (const n of names) decks[1][n] = (...a) => { window.__calls.push([n, ...a]); };
  }, names);
  try {
    for (const [sel, nth, gesture, pressed, released] of rows) {
      const where = `#deck1 ${sel} >> nth=${nth}`;
      await page.evaluate(() => { window.__calls = []; });
      if (gesture === 'click') {
        await page.click(where);
        assert.deepEqual(await page.evaluate(() => window.__calls), pressed, where);
      } else {
        const b = await page.locator(where).boundingBox();
        await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
        await page.mouse.down();
        assert.deepEqual(await page.evaluate(() => window.__calls), pressed, where + ' pressed');
        await page.mouse.up();
        assert.deepEqual(await page.evaluate(() => window.__calls), released, where + ' released');
      }
    }
  } finally {
    await page.evaluate((names) => { for (const n of names) delete decks[1][n]; }, names);
  }
  // Tooltips of the motion and tempo rows, as shown.
  const tips = await page.evaluate(() => [...$$('#deck1 .motions .btn, #deck1 .tempo .btn, #deck1 .loop-off')].map((b) => [b.textContent, b.title]));
  assert.deepEqual(tips, [
    ['OFF', 'Sortir de la boucle'], ['◀◀ REWIND', 'Pull up ! Rewind et retour au CUE'], ['BRAKE', 'Arrêt façon platine vinyle'],
    ['−', 'Ralentir (maintenir)'], ['+', 'Accélérer (maintenir)'],
    ['TAP', 'Taper le tempo (4 fois ou plus)'], ['BPM/2', 'BPM divisé par 2'], ['BPMx2', 'BPM multiplié par 2'],
    ['±8%', 'Plage du pitch'], ['⏏', 'Charger un fichier sur cette platine'],
  ]);
});

test('no console errors', () => { assert.deepEqual(c.errors, []); });
