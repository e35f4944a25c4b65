// SELECTOR AUTO on the real page with real decoded tracks (120 BPM click tracks made by ffmpeg):
// the empty queue, starting from silence, preparing the other deck, the time left when the
// transition starts (also with the playing deck pitched up), a hand-loaded track kept and mixed,
// and the play history's "heard" rule (measured on a second page at the same time).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { openConsole } from './harness.mjs';
import { clickTrack, FIXTURES } from './fixtures.mjs';
import { pageFiles } from './library-fixtures.mjs';
import { dropOn } from './panel-fixtures.mjs';

const DUR = 20;
// Distinct names (the identity key is name and size) over one click track.
function named(names, seconds = DUR) {
  const src = clickTrack({ bpm: 120, seconds });
  const dir = join(FIXTURES, 'selector');
  mkdirSync(dir, { recursive: true });
  return names.map((n) => {
    const out = join(dir, n);
    copyFileSync(src, out);  // (always: a copy left by an earlier run may be of another length)
    return out;
  });
}

let c, page, h, hp;
let historyRun;
// Counts the selector's ticks (window.__ticks) and keeps, for each, the real seconds left on the
// playing deck the tick saw (window.__lefts), so the tests follow the ticks, not the wall clock.
const countTicks = () => {
  window.__ticks = 0;
  window.__lefts = [];
  const own = Selector.tick;
  Selector.tick = function counted() {
    window.__ticks++;
    const d = Selector.activeDeck();
    if (d && !AutoMix.run) window.__lefts.push((d.duration - d.position()) / d.rate);
    return own.apply(this, arguments);
  };
};

before(async () => {
  [c, h] = await Promise.all([openConsole(), openConsole()]);
  page = c.page; hp = h.page;
  await Promise.all([page.evaluate(countTicks), hp.evaluate(countTicks)]);
  historyRun = heardScenario();
});
after(async () => { await Promise.all([c?.close(), h?.close()]); });

const toastText = (p = page) => p.evaluate(() => $('#toast').textContent);
const until = (fn, arg, timeout = 60000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });

// History on the second page: A heard at the crossfader's centre for 12 s, paused, then 8 s more;
// B playing all along with its fader at zero. The track is longer than the 20 s to be heard, so that
// ticks delayed by a busy machine only make it later. Each step waits on the counter itself.
const HEARD_TRACK = 40;
async function heardScenario() {
  const files = named(['Heard - One.wav', 'Muted - Two.wav'], HEARD_TRACK);
  await pageFiles(hp, files);
  await hp.evaluate(async () => {
    const [a, b] = Library.add(window.__files, true);
    await decks[0].loadTrack(a);
    await decks[1].loadTrack(b);
    decks[1].setFader(0);
    xfSlider.set(0);
    decks[0].play(); decks[1].play();
  });
  const long = { timeout: 120000, polling: 50 };
  // Paused in the task that sees the count reach 12 s, so no tick comes in between.
  const mid = await (await hp.waitForFunction(() => {
    if (decks[0]._audT < 12) return false;
    const r = { n: Library.history.length, t: decks[0]._audT };
    decks[0].pause();
    return r;
  }, null, long)).jsonValue();
  // Paused, the count stands still over the next ticks.
  const ticks = await hp.evaluate(() => window.__ticks);
  await hp.waitForFunction((n) => window.__ticks >= n + 3, ticks, long);
  const paused = await hp.evaluate(() => decks[0]._audT);
  await hp.evaluate(() => decks[0].play());
  await hp.waitForFunction(() => Library.history.length > 0, null, long);
  // Heard on past 20 s, it is not entered again.
  await hp.waitForFunction(() => decks[0]._audT >= 24, null, long);
  const end = await hp.evaluate(() => ({
    hist: Library.history.map((r) => r.title + '/' + r.deck), audB: decks[1]._audT, logged: decks[0]._logged, audA: decks[0]._audT,
  }));
  await hp.evaluate(() => { for (const d of decks) d.pause(); });
  return { mid, paused, end };
}

test('switched on with an empty queue: the hint, then off at the next tick', async () => {
  // Clicked and read in the page, and the switch-off counted in ticks there, so a slow round trip changes nothing.
  const s = await page.evaluate(() => {
    const b = $('#autoSel');
    window.__off = null;
    new MutationObserver((list, obs) => {
      if (b.classList.contains('on')) return;
      window.__off = { ticks: window.__ticks, on: Selector.on, toast: $('#toast').textContent };
      obs.disconnect();
    }).observe(b, { attributes: true, attributeFilter: ['class'] });
    const ticks = window.__ticks;
    b.click();
    return { on: Selector.on, cls: b.classList.contains('on'), toast: $('#toast').textContent, ticks };
  });
  assert.equal(s.on, true);
  assert.equal(s.cls, true);
  assert.equal(s.toast, 'Ajoute des morceaux à la file (bouton ＋) pour que le selector auto les enchaîne');
  await until(() => !!window.__off);
  const r = await page.evaluate(() => window.__off);
  assert.equal(r.on, false);
  assert.equal(r.toast, 'File d\'attente terminée — SELECTOR AUTO coupé');
  assert.equal(r.ticks - s.ticks, 1, 'switched off by the first tick');
});

// Real seconds left on the playing deck at the moment the selector starts the glide.
async function transitionLeft() {
  await until(() => !!AutoMix.run);
  return page.evaluate(() => window.__left);
}

test('three tracks: the first plays on A, the second is prepared on B; transitions start in time at 0 and +8 %', async () => {
  const files = named(['Sel - One.wav', 'Sel - Two.wav', 'Sel - Three.wav', 'Sel - Four.wav']);
  await pageFiles(page, files);
  await page.evaluate(() => {
    window.__recs = Library.add(window.__files, true);
    for (const t of window.__recs.slice(0, 3)) Library.enqueue(t);
    xfSlider.set(0);
    // Remembers the real time left on the playing deck when the glide is started.
    const start = AutoMix.start;
    AutoMix.start = function () {
      const d = decks[xfSlider.v > 0 ? 1 : 0];
      window.__left = (d.duration - d.position()) / d.rate;
      window.__from = d.idx;
      window.__xf = xfSlider.v;
      return start.apply(this, arguments);
    };
  });
  await page.click('#autoSel');
  assert.equal(await toastText(), 'SELECTOR AUTO activé');
  await until(() => decks[0].playing && decks[1].track && decks[1].track.title === 'Two' && !Selector.busy);
  let s = await page.evaluate(() => ({ a: decks[0].track.title, bPlays: decks[1].playing, q: Library.playQueue.length, used: Selector.used(decks[0]) }));
  assert.deepEqual(s, { a: 'One', bPlays: false, q: 1, used: true });

  // A pitched up 8 %, 16 beats: the glide (7.4 s) plus 1.5 s must fit in the real time left. Ticks come
  // every 0.5 s (and a busy page may run one 0.1 s late); reading the track's seconds as real ones
  // would start at most 8.25 s before the end.
  await page.evaluate(() => { AutoMix.beats = 16; decks[0].ui.pitchSlider.set(1); decks[0].seek(decks[0].duration - 11); });
  const bpmA = await page.evaluate(() => decks[0].effBpm);
  assert.ok(Math.abs(bpmA - 129.6) < 0.2, `A heard at ${bpmA}`);
  let want = 16 * 60 / bpmA + 1.5;
  let left = await transitionLeft();
  assert.ok(left <= want + 0.05 && left >= want - 0.6, `glide started with ${left.toFixed(2)} s left, wanted ${want.toFixed(2)}`);
  s = await page.evaluate(() => ({ from: window.__from, bPlays: decks[1].playing, usedA: Selector.used(decks[0]), usedB: Selector.used(decks[1]) }));
  assert.deepEqual(s, { from: 0, bPlays: true, usedA: true, usedB: true });
  // The next glide's length, set now (a running glide keeps its own), so B's end is not reached first.
  await page.evaluate(() => { AutoMix.beats = 8; });
  // A ends after the glide; the third track is prepared on it.
  await until(() => !AutoMix.run && !decks[0].playing && decks[0].track.title === 'Three' && !Selector.busy);
  assert.equal(await page.evaluate(() => xfSlider.v), 1);
  assert.equal(await page.evaluate(() => Library.playQueue.length), 0);

  // B back at 0 %, 8 beats at 120 BPM: 4 s + 1.5 s.
  await page.evaluate(() => { decks[1].ui.pitchSlider.set(0); decks[1].seek(decks[1].duration - 8); });
  want = 8 * 60 / 120 + 1.5;
  left = await transitionLeft();
  assert.ok(left <= want + 0.05 && left >= want - 0.6, `glide started with ${left.toFixed(2)} s left, wanted ${want.toFixed(2)}`);
  assert.equal(await page.evaluate(() => window.__from), 1);
  await until(() => !AutoMix.run && !decks[1].playing && decks[0].playing);
});

test('a track loaded by hand on a used deck is kept and mixed; the queue goes on afterwards', async () => {
  const [hand] = named(['Hand - Loaded.wav']);
  assert.equal(await page.evaluate(() => Selector.used(decks[1])), true);
  // A back near its start, before its first phrase line (8 s) and each time the check begins: a
  // transition due meanwhile would rightly take the hand-loaded track, however slow the load was.
  await page.evaluate(() => decks[0].seek(0.5));
  await dropOn(page, '#deck1 .deck-ctl', { file: hand, name: 'Hand - Loaded.wav' });
  await until(() => decks[1].track && decks[1].track.title === 'Loaded' && decks[1].buffer);
  const ticks = await page.evaluate(() => { decks[0].seek(0.5); Library.enqueue(window.__recs[3]); return window.__ticks; });
  await until((n) => window.__ticks >= n + 3, ticks); // three ticks leave it alone
  let s = await page.evaluate(() => ({ b: decks[1].track.title, q: Library.playQueue.length, used: Selector.used(decks[1]) }));
  assert.deepEqual(s, { b: 'Loaded', q: 1, used: false });
  await page.evaluate(() => decks[0].seek(decks[0].duration - 7));
  await until(() => !!AutoMix.run);
  assert.equal(await page.evaluate(() => decks[1].playing && decks[1].track.title), 'Loaded');
  await until(() => !AutoMix.run && !decks[0].playing && decks[0].track.title === 'Four' && !Selector.busy);
  s = await page.evaluate(() => ({ q: Library.playQueue.length, on: Selector.on }));
  assert.deepEqual(s, { q: 0, on: true });
});

test('the crossfader goes to the playing deck\'s side first; a failed load does not freeze the selector; the last track ending switches it off', async () => {
  // B plays "Loaded"; A holds "Four", prepared. A broken file queued is dropped and the next tick goes on.
  await page.evaluate(() => {
    const bad = Library.add([new File([new Uint8Array(3000).fill(7)], 'Bad - File.mp3', { type: 'audio/mpeg' })], true)[0];
    Library.enqueue(bad);
    // B heard alone with the crossfader at the centre: it goes over to B's side before the glide to A.
    xfSlider.set(0);
    decks[1].seek(decks[1].duration - 7);
  });
  await until(() => !!AutoMix.run);
  assert.deepEqual(await page.evaluate(() => [window.__from, window.__xf, AutoMix.run.v1]), [1, 1, -1]);
  await until(() => !AutoMix.run && !decks[1].playing && !Selector.busy);
  await until(() => Library.playQueue.length === 0 && !Selector.busy);
  assert.equal(await page.evaluate(() => Selector.on), true, 'still running after the failed load');
  await page.evaluate(() => decks[0].seek(decks[0].duration - 1));
  await until(() => !Selector.on);
  assert.equal(await toastText(), 'File d\'attente terminée — SELECTOR AUTO coupé');
});

// Where B's beat after its start point sounds against A's grid, read from the model just after the start.
const entry = () => page.evaluate(() => {
  const [a, b] = [decks[window.__from], decks[1 - window.__from]];
  const s = window.__startPos, first = b.gridOffset + Math.ceil((s - b.gridOffset) / b.beatLen - 1e-6) * b.beatLen;
  const t1 = b.startTime + (first - b.startPos) / b.rate;
  return { beat: (a.position(t1) - a.gridOffset) / a.beatLen, left: window.__left, heard: a.effBpm, cut: window.__began - s };
});

test('each transition starts so that the incoming first beat falls on a 16-beat line of the outgoing grid, before the latest start', async () => {
  const files = named(['Phrase - One.wav', 'Phrase - Two.wav', 'Phrase - Three.wav'], 40);
  await pageFiles(page, files);
  await page.evaluate(() => {
    for (const t of Library.add(window.__files, true)) Library.enqueue(t);
    AutoMix.beats = 8;
    xfSlider.set(-1);
    const start = AutoMix.start;
    AutoMix.start = function () {
      const to = decks[xfSlider.v > 0 ? 0 : 1], play = to.play;
      window.__startPos = to.position();
      // Where the start puts it: a start that comes late on a busy page is then moved by the phase the
      // sync finds, which the beat's place checks.
      to.play = function () { const out = play.apply(this, arguments); window.__began = to.startPos; return out; };
      try { return start.apply(this, arguments); } finally { delete to.play; }
    };
  });
  await page.click('#autoSel');
  await until(() => decks[0].playing && decks[0].track.title === 'One' && decks[1].track.title === 'Two' && !Selector.busy);
  // A at 26 s of 40: the latest start is at 34.5 s (4 s of glide, 1.5 s of margin), the last line before it at 32 s (beat 64).
  await page.evaluate(() => decks[0].seek(26));
  await transitionLeft();
  let e = await entry();
  const within = (e, want, tag) => {
    assert.ok(Math.abs(e.beat - Math.round(e.beat)) < 0.03 && Math.round(e.beat) % 16 === 0, `${tag}: B's first beat at A's beat ${e.beat.toFixed(3)}`);
    assert.ok(e.left >= want - 0.05 && e.left <= want + 16 * 60 / e.heard, `${tag}: started with ${e.left.toFixed(2)} s left, the latest start at ${want.toFixed(2)}`);
  };
  within(e, 8 * 60 / 120 + 1.5, 'A at 0 %');
  assert.equal(Math.round(e.beat), 64);

  // B now plays on at +4 %, parked 26 s in, and the next track waits 0.3 s before its first beat (0.5 s).
  await until(() => !decks[0].playing && decks[0].track.title === 'Three' && !Selector.busy);
  await page.evaluate(() => { decks[1].ui.pitchSlider.set(0.5); decks[1].seek(26); decks[0].seek(0.3); });
  await transitionLeft();
  e = await entry();
  within(e, 8 * 60 / e.heard + 1.5, 'B at +4 %, A parked before its first beat');
  assert.ok(Math.abs(e.cut) < 0.05, `A's start moved by ${e.cut} s`);
  await page.evaluate(() => { Selector.set(false); AutoMix.cancel(); decks.forEach((d) => d.pause()); });
});

test('history: a deck heard 12 s + 8 s is entered once; a deck with its fader at 0 never', async () => {
  const { mid, paused, end } = await historyRun;
  assert.equal(mid.n, 0, 'not entered before 20 s heard');
  assert.ok(mid.t >= 12 && mid.t < 20, `counted ${mid.t} s`);
  assert.equal(paused, mid.t, 'a paused deck is not heard');
  assert.deepEqual(end.hist, ['One/A']);
  assert.equal(end.audB, 0, 'the silent deck never counted');
  assert.equal(end.logged, true);
});

test('no console errors', () => {
  assert.deepEqual(c.errors, []);
  assert.deepEqual(h.errors, []);
});
