// Loading tracks on the real console: real files (ffmpeg) through the library's records onto the
// page's decks, the per-track memory read and written, the confirmation while playing, a file
// that cannot be decoded, and two loads overlapping on one deck. The live output is tapped after
// the limiter to check that the deck is heard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { basename } from 'node:path';
import { openDeckPage } from './deck-fixtures.mjs';
import { clickTrack, toneTrack, ffmpegFixture } from './fixtures.mjs';
import { corruptFile } from './audio-fixtures.mjs';

let c, page;
const CLICK = clickTrack({ bpm: 120, seconds: 12 });
const TONE = toneTrack({ freq: 440, seconds: 8, ext: 'mp3', codec: ['-c:a', 'libmp3lame', '-b:a', '192k'] });
const BROKEN = corruptFile();
// Longer than any deck takes (at 44.1 or 48 kHz): refused from its frame count, before decoding.
const LONG_S = 6600;
const LONG = ffmpegFixture(`silence-${LONG_S}s-8k.mp3`, ['-f', 'lavfi', '-i', 'anullsrc=r=22050:cl=stereo', '-t', String(LONG_S), '-c:a', 'libmp3lame', '-b:a', '8k']);

before(async () => {
  c = await openDeckPage();
  page = c.page;
  await page.evaluate(() => {
    const i = document.createElement('input');
    i.type = 'file'; i.multiple = true; i.id = 'deckTestFiles'; i.hidden = true;
    document.body.appendChild(i);
  });
  await page.setInputFiles('#deckTestFiles', [CLICK, TONE, BROKEN, LONG]);
  await page.evaluate(() => {
    const recs = Library.add([...document.getElementById('deckTestFiles').files], true);
    window.T = Object.fromEntries(recs.map((r) => [r.file.name, r]));
    // Tap on the live master: the level and the main frequency of what the console plays.
    const an = Engine.ctx.createAnalyser();
    an.fftSize = 8192;
    Engine.limiter.connect(an);
    window.heard = async () => {
      await __audioWait(0.25);
      const td = new Float32Array(an.fftSize), fd = new Float32Array(an.frequencyBinCount);
      an.getFloatTimeDomainData(td);
      an.getFloatFrequencyData(fd);
      let peak = 0, bin = 0;
      for (const v of td) peak = Math.max(peak, Math.abs(v));
      for (let i = 1; i < fd.length; i++) if (fd[i] > fd[bin]) bin = i;
      return { peak, freq: bin * Engine.ctx.sampleRate / an.fftSize };
    };
  });
  // Let the library's own analysis of the new records finish, so it does not race the deck.
  await page.waitForFunction(() => !Library.busy && !Library.queue.length, null, { timeout: 30000 });
});
after(async () => {
  assert.deepEqual(c.errors, []);
  await c.close();
});

const confirmBox = async () => {
  await page.waitForSelector('.confirm-box');
  return page.textContent('.confirm-box');
};

test('a real file loads: tempo and key analysed and stored, peaks, parked at CUE, deck remembered', async () => {
  const r = await page.evaluate(async (name) => {
    const d = decks[0], t = T[name];
    let loads = 0;
    d.on('load', () => loads++);
    // what the deck's title says while the track loads
    const titles = [];
    const obs = new MutationObserver(() => titles.push(d.ui.title.textContent));
    obs.observe(d.ui.title, { childList: true, characterData: true, subtree: true });
    const ok = await d.loadTrack(t);
    obs.disconnect();
    return {
      ok, loads, titles, bpm: d.bpm, grid: d.gridOffset, dur: d.duration, pos: d.position(), playing: d.playing,
      peaks: [d.peaks.R, d.peaks.full.length], mem: Store.get(t.key), rec: [t.played, t.bpm, t.dur, t.cam === d.cam],
      remembered: Persist.get('deck0'), key: t.key, hot: d.hot, cam: typeof d.cam,
    };
  }, basename(CLICK));
  assert.equal(r.ok, true);
  assert.equal(r.loads, 1);
  // the part loaded, rising, then the track's own title
  const parts = r.titles.filter((x) => x !== 'Chargement…').slice(0, -1).map((x) => Number((x.match(/^Chargement… (\d+) %$/) || [])[1]));
  assert.ok(parts.length >= 2 && parts.every((v, i) => v >= 0 && v <= 100 && (!i || v >= parts[i - 1])), JSON.stringify(r.titles));
  assert.ok(Math.abs(r.bpm - 120) < 0.5, `tempo ${r.bpm}`);
  assert.ok(r.grid >= 0 && r.grid < 0.5);
  assert.ok(Math.abs(r.dur - 12) < 0.01);
  assert.deepEqual([r.pos, r.playing], [0, false]);
  assert.deepEqual(r.peaks, [400, Math.ceil(r.dur * 400)]);
  assert.equal(r.mem.bpm, r.bpm);
  assert.equal(r.mem.offset, r.grid);
  assert.equal(typeof r.mem.cam, 'string');
  assert.deepEqual(r.rec, [true, r.bpm, r.dur, true]);
  assert.equal(r.remembered, r.key);
  assert.deepEqual(r.hot, [null, null, null, null]);
  assert.equal(r.cam, 'string');
});

test('stored cue points come back at load, hot cues padded to four', async () => {
  const r = await page.evaluate(async (name) => {
    const d = decks[1], t = T[name];
    Store.set(t.key, { bpm: 100, offset: 0.2, cam: '5B', cue: 3.5, hot: [1, null, 2.5] });
    const ok = await d.loadTrack(t);
    return { ok, cue: d.cue, pos: d.position(), hot: d.hot, bpm: d.bpm, grid: d.gridOffset, cam: d.cam, remembered: Persist.get('deck1') === t.key };
  }, basename(TONE));
  assert.deepEqual(r, { ok: true, cue: 3.5, pos: 3.5, hot: [1, null, 2.5, null], bpm: 100, grid: 0.2, cam: '5B', remembered: true });
});

test('after play the console output carries the track; pause silences it', async () => {
  const r = await page.evaluate(async () => {
    const d = decks[1];
    const before = await heard();
    d.play();
    const playing = await heard();
    d.pause();
    await __audioWait(0.2);
    const after = await heard();
    return { before, playing, after, pos: d.position() };
  });
  assert.ok(r.before.peak < 1e-3, `silent before: ${r.before.peak}`);
  assert.ok(r.playing.peak > 0.02, `level while playing: ${r.playing.peak}`);
  assert.ok(Math.abs(r.playing.freq - 440) < 8, `main frequency ${r.playing.freq}`);
  assert.ok(r.after.peak < 1e-3, `silent after pause: ${r.after.peak}`);
  assert.ok(r.pos > 3.7, `moved on from the CUE point: ${r.pos}`);
});

test('loading onto a playing deck asks; refusing changes nothing, accepting loads', async () => {
  await page.evaluate((name) => {
    window.res = null;
    decks[1].play();
    decks[1].loadTrack(T[name]).then((v) => { window.res = v; });
  }, basename(CLICK));
  assert.match(await confirmBox(), /La platine B est en lecture\. Charger quand même \?/);
  assert.equal(await page.textContent('.confirm-box .c-yes'), 'Charger');
  await page.click('.confirm-box .c-no');
  await page.waitForFunction(() => window.res !== null);
  const refused = await page.evaluate(async (name) => {
    const d = decks[1];
    const p0 = d.position();
    const h = await heard();
    return { res, same: d.track.file.name === name, playing: d.playing, moving: d.position() > p0, h };
  }, basename(TONE));
  assert.equal(refused.res, false);
  assert.equal(refused.same, true);
  assert.equal(refused.playing, true);
  assert.equal(refused.moving, true);
  assert.ok(Math.abs(refused.h.freq - 440) < 8);

  await page.evaluate((name) => { window.res = null; decks[1].loadTrack(T[name]).then((v) => { window.res = v; }); }, basename(CLICK));
  await confirmBox();
  await page.click('.confirm-box .c-yes');
  await page.waitForFunction(() => window.res !== null);
  const accepted = await page.evaluate(() => ({ res, name: decks[1].track.file.name, playing: decks[1].playing, pos: decks[1].position() }));
  assert.deepEqual(accepted, { res: true, name: basename(CLICK), playing: false, pos: 0 });
});

test('a file that cannot be decoded, or is too long to keep: toast, load event, the previous track plays on and keeps its history count', async () => {
  const sr = await page.evaluate(() => Engine.ctx.sampleRate);
  const hm = (s) => { const m = Math.floor(s / 60); return Math.floor(m / 60) + ' h ' + String(m % 60).padStart(2, '0') + ' min'; };
  const cases = [
    [BROKEN, 'Impossible de lire ce fichier : ' + basename(BROKEN)],
    [LONG, `Morceau trop long : ${hm(LONG_S)} (une platine en prend au plus ${hm(2 ** 31 / (sr * 2 * 4))}) — ${basename(LONG)}`],
  ];
  for (const [file, toast] of cases) {
    await page.evaluate(async ([name, bad]) => {
      if (!window.loadEvents) decks[1].on('load', () => { window.loadEvents++; });
      window.loadEvents = 0;
      await decks[1].loadTrack(T[name]);
      decks[1].play();
      // The playing track has been heard 15 s and entered in the history already.
      decks[1].heard(15, performance.now());
      decks[1].markLogged();
      window.res = null;
      decks[1].loadTrack(T[bad]).then((v) => { window.res = v; });
    }, [basename(TONE), basename(file)]);
    await confirmBox();
    await page.click('.confirm-box .c-yes');
    await page.waitForFunction(() => window.res !== null);
    const r = await page.evaluate(async () => {
      const d = decks[1];
      return {
        res, toast: document.getElementById('toast').textContent, loads: loadEvents,
        name: d.track.file.name, playing: d.playing, title: d.ui.title ? d.ui.title.textContent : null, h: await heard(),
        count: [d._audT, d._logged],
      };
    });
    assert.equal(r.res, false);
    assert.equal(r.toast, toast);
    assert.equal(r.loads, 2);
    assert.equal(r.name, basename(TONE));
    assert.equal(r.playing, true);
    // (the track plays on, so the history's ticks may have added to the count meanwhile)
    assert.ok(r.count[0] >= 15 && r.count[1] === true, `the failed load keeps the playing track's history count: ${r.count}`);
    assert.ok(Math.abs(r.h.freq - 440) < 8 && r.h.peak > 0.02, JSON.stringify(r.h));
    await page.evaluate(() => decks[1].pause());
  }
  // A load that succeeds counts its own track from zero.
  const fresh = await page.evaluate(async (name) => { await decks[1].loadTrack(T[name]); return [decks[1]._audT, decks[1]._logged]; }, basename(TONE));
  assert.deepEqual(fresh, [0, false]);
});

test('two overlapping loads on one deck: the one asked for last ends on the deck', async () => {
  // Each decode is held until the test lets it end: the slow one last, so that either may finish first.
  const r = await page.evaluate(async () => {
    const rows = [];
    for (const slowFirst of [true, false]) {
      const rig = await Rig.offline({ seconds: 1 });
      const d = rig.decks[0];
      const a = Rig.track(Rig.tone(300, 2), { bpm: 90, offset: 0, cam: '1A' });
      const b = Rig.track(Rig.tone(600, 3), { bpm: 130, offset: 0, cam: '2B' });
      const slow = slowFirst ? a : b, fast = slowFirst ? b : a;
      const finished = [], open = new Map(), gates = new Map();
      for (const t of [a, b]) gates.set(t.file, new Promise((r) => open.set(t.file, r)));
      d.engine.decode = async (f) => {
        const buf = await Engine.decode(f);
        await gates.get(f);
        finished.push(f === a.file ? 'a' : 'b');
        return buf;
      };
      const pa = d.loadTrack(a);
      const pb = d.loadTrack(b);
      open.get(fast.file)();
      while (!finished.length) await Rig.sleep(5);
      open.get(slow.file)();
      const res = await Promise.all([pa, pb]);
      rows.push({ slowFirst, finished: finished.join(''), res, key: d.track === b, bpm: d.bpm, cam: d.cam, dur: d.duration });
    }
    return rows;
  });
  assert.deepEqual(r, [
    { slowFirst: true, finished: 'ba', res: [false, true], key: true, bpm: 130, cam: '2B', dur: 3 },
    { slowFirst: false, finished: 'ab', res: [false, true], key: true, bpm: 130, cam: '2B', dur: 3 },
  ]);
});

test('a new track loaded while the library analyses it is decoded once and analysed once', async () => {
  const r = await page.evaluate(async (name) => {
    const realDecode = Engine.decode, realAn = Engine.analyzeTrack;
    const decodes = {}, asked = {};
    Engine.decode = (f, ...a) => { decodes[f.name] = (decodes[f.name] || 0) + 1; return realDecode(f, ...a); };
    Engine.analyzeTrack = (b, want) => {
      for (const k of ['peaks', 'tempo', 'key']) if (want[k]) asked[k] = (asked[k] || 0) + 1;
      return realAn(b, want);
    };
    const idle = () => new Promise((res) => { const wait = () => (Library.busy || Library.queue.length ? setTimeout(wait, 20) : res()); wait(); });
    const out = [];
    try {
      // The library starts on the loaded track itself, or on another one first and reaches it later.
      for (const before of [0, 1]) {
        for (const k of Object.keys(decodes)) delete decodes[k];
        for (const k of Object.keys(asked)) delete asked[k];
        const files = [...Array(before + 1).keys()].map((i) => new File([T[name].file], `une fois ${before}-${i}.mp3`, { type: 'audio/mpeg' }));
        const recs = Library.add(files, true);
        const t = recs[recs.length - 1];
        const ok = await decks[1].loadTrack(t);
        await idle();
        const m = Store.get(t.key) || {};
        // (the deck's peaks come from the copy the library's analysis handed on: the same audio)
        const here = Engine.computePeaks(decks[1].buffer, Deck.PEAK_BINS).full, got = decks[1].peaks.full;
        out.push({
          ok, decodes: decodes[t.file.name], asked: before ? null : { ...asked },
          peaks: here.length === got.length && here.every((v, i) => v === got[i]),
          same: [t.bpm === decks[1].bpm, t.cam === decks[1].cam, m.bpm === decks[1].bpm, typeof m.cam], error: t.error,
        });
      }
    } finally {
      Engine.decode = realDecode;
      Engine.analyzeTrack = realAn;
    }
    return out;
  }, basename(TONE));
  for (const x of r) {
    assert.equal(x.ok, true);
    assert.equal(x.decodes, 1, JSON.stringify(x));
    assert.equal(x.peaks, true, 'peaks of the deck\'s own audio');
    assert.deepEqual(x.same, [true, true, true, 'string']);
    assert.equal(x.error, false);
  }
  assert.deepEqual(r[0].asked, { peaks: 1, tempo: 1, key: 1 });
});

test('a stored tempo of 0 is analysed again at every load', async () => {
  const r = await page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 1 });
    const d = rig.decks[0];
    const t = Rig.track(Rig.clicks(120, 10, 0.1), { bpm: 0, offset: 0, cam: '' });
    await d.loadTrack(t);
    const m = Store.get(t.key);
    return { bpm: d.bpm, grid: d.gridOffset, mem: [m.bpm, m.offset, m.dur, typeof m.cam], camSame: m.cam === d.cam };
  });
  assert.ok(Math.abs(r.bpm - 120) < 0.5, `tempo ${r.bpm}`);
  assert.ok(Math.abs(r.grid - 0.1) < 0.02 || Math.abs(r.grid - 0.6) < 0.02, `grid ${r.grid}`);
  assert.deepEqual(r.mem, [r.bpm, r.grid, 10, 'string']);
  assert.equal(r.camSame, true);
});

test('a failing analysis is reported in the console; the library lists the track, marked, and the deck loads it', async () => {
  const r = await page.evaluate(async (name) => {
    const real = Engine.analyzeTrack, keepWarn = console.warn;
    const asked = [], warned = [];
    // The analyses throw: peaks still come, tempo and key fail.
    Engine.analyzeTrack = async (b, want) => {
      asked.push({ ...want });
      const out = await real(b, { peaks: want.peaks });
      return { ...out, tempo: null, key: null, failed: { tempo: 'RangeError: tempo', key: 'RangeError: key' } };
    };
    console.warn = (...a) => warned.push(a.map(String).join(' '));
    try {
      const file = new File([T[name].file], 'analyse en panne.wav', { type: 'audio/wav' });
      const [t] = Library.add([file], true);
      await new Promise((res) => { const wait = () => (Library.busy || Library.queue.length ? setTimeout(wait, 20) : res()); wait(); });
      Library._renderNow();
      const listed = { row: !!document.querySelector(`#libBody tr[data-id="${t.id}"]`), error: t.error, bpm: t.bpm, cam: t.cam };
      const ok = await decks[0].loadTrack(t);
      const d = decks[0];
      return {
        // (the names read from its tags are kept, whatever the analysis did)
        asked, warned, listed, mem: Object.keys(Store.get(t.key) || {}).filter((k) => !/^tag/.test(k)),
        deck: { ok, mine: d.track === t, bpm: d.bpm, grid: d.gridOffset, cam: d.cam, peaks: d.peaks.full.length > 0, dur: Math.round(d.duration) },
      };
    } finally {
      Engine.analyzeTrack = real;
      console.warn = keepWarn;
    }
  }, basename(CLICK));
  // Both went through the one analysis: the library without peaks, the deck with them.
  assert.deepEqual(r.asked, [{ peaks: 0, tempo: true, key: true, samples: false }, { peaks: 400, tempo: true, key: true, samples: true }]);
  const warn = (what) => `Analyse impossible (${what}) : analyse en panne.wav RangeError: ${what}`;
  assert.deepEqual(r.warned, [warn('tempo'), warn('key'), warn('tempo'), warn('key')]);
  // A tempo analysis that threw marks the library's record, as an unreadable file does.
  assert.deepEqual(r.listed, { row: true, error: true, bpm: 0, cam: '' });
  assert.deepEqual(r.deck, { ok: true, mine: true, bpm: 0, grid: 0, cam: '', peaks: true, dur: 12 });
  // Nothing stored from a failure: the next load tries again.
  assert.deepEqual(r.mem, []);
});
