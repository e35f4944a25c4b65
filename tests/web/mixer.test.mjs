// Mixer in a real browser: control ids, crossfader curves, fader law, EQ kills, headphone
// controls, master tempo, and the positions remembered across a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openConsole, startServer, audioWait } from './harness.mjs';
import { sleep, centreOf } from './panel-fixtures.mjs';

let server, c, page;
const profile = mkdtempSync(join(tmpdir(), 'kelmaro-mixer-'));
before(async () => {
  server = await startServer();
  c = await openConsole({ server, userDataDir: profile, keepProfile: true });
  page = c.page;
});
after(async () => {
  await c?.close();
  await server?.stop();
  rmSync(profile, { recursive: true, force: true });
});

const near = (a, b, eps = 1e-4) => Math.abs(a - b) <= eps;

test('control ids name the mixer and deck controls in document order', async () => {
  const ids = await page.evaluate(() => {
    const where = (id) => {
      const el = Controls.get(id);
      if (!el) return null;
      if (el === xfSlider.root) return 'xfader';
      if (el === decks[0].ui.pitchSlider.root) return 'pitchA';
      if (el === $('#deck1 .platter')) return 'platterB';
      if (el === AutoMix.btn) return 'auto';
      const ch = el.closest('.channel');
      return (ch ? (ch.classList.contains('ch-a') ? 'A:' : 'B:') : '') + (el.querySelector('.k-label')?.textContent || el.textContent);
    };
    return Object.fromEntries(['mixer|k|GAIN|1', 'mixer|k|GAIN|2', 'mixer|b|K|1', 'mixer|b|K|4', 'mixer|s|fader|1', 'mixer|s|fader|2',
      'mixer|s|xfader|1', 'mixer|b|automix|1', 'mixer|k|CUE/MIX|1', 'mixer|k|CASQUE|1', 'deck0|s|pitch|1', 'deck1|j|jog|1',
      'deck0|b|CUE|1', 'deck0|b|±8%|1', 'deck0|b|KEY|1'].map((id) => [id, where(id)]));
  });
  assert.deepEqual(ids, {
    'mixer|k|GAIN|1': 'A:GAIN', 'mixer|k|GAIN|2': 'B:GAIN', 'mixer|b|K|1': 'A:K', 'mixer|b|K|4': 'B:K',
    'mixer|s|fader|1': 'A:', 'mixer|s|fader|2': 'B:', 'mixer|s|xfader|1': 'xfader', 'mixer|b|automix|1': 'auto',
    'mixer|k|CUE/MIX|1': 'CUE/MIX', 'mixer|k|CASQUE|1': 'CASQUE', 'deck0|s|pitch|1': 'pitchA', 'deck1|j|jog|1': 'platterB',
    'deck0|b|CUE|1': 'CUE', 'deck0|b|±8%|1': '±8%', 'deck0|b|KEY|1': 'KEY',
  });
  // Deck A's K buttons are HI, MID, LOW, then deck B's.
  const kills = await page.evaluate(() => [1, 2, 3, 4].map((n) => Controls.get('mixer|b|K|' + n).title));
  assert.deepEqual(kills, ['Kill HI (coupe la bande)', 'Kill MID (coupe la bande)', 'Kill LOW (coupe la bande)', 'Kill HI (coupe la bande)']);
});

test('crossfader curves: gains of both decks through the slider, and on the audio clock', async () => {
  const table = {
    smooth: [[-1, 1, 0], [-0.5, 0.92388, 0.38268], [0, 0.70711, 0.70711], [0.5, 0.38268, 0.92388], [0.9, 0.0785, 0.9969], [1, 0, 1]],
    cut: [[-1, 1, 0], [-0.925, 1, 0.5], [-0.5, 1, 1], [0, 1, 1], [0.5, 1, 1], [0.9, 0.6667, 1], [1, 0, 1]],
  };
  for (const [curve, rows] of Object.entries(table)) {
    const label = await page.evaluate((curve) => {
      if (xfCurve !== curve) $('#mixer .curve').click();
      return $('#mixer .curve').textContent;
    }, curve);
    assert.equal(label, curve === 'cut' ? 'COURBE : CUT' : 'COURBE : DOUCE');
    for (const [x, a, b] of rows) {
      const g = await page.evaluate((x) => { xfSlider.set(x); return [decks[0].xfLevel, decks[1].xfLevel]; }, x);
      assert.ok(near(g[0], a) && near(g[1], b), `${curve} at ${x}: ${g}`);
    }
  }
  // Switching the curve at +0.9 changes A's gain at once: 0.0785 (smooth) ↔ 0.6667 (cut).
  const sw = await page.evaluate(async () => {
    xfSlider.set(0.9);
    const before = decks[0].xfLevel;
    $('#mixer .curve').click();
    const afterSwitch = decks[0].xfLevel;
    await __audioWait(0.15); // the gain glides on the audio clock
    return [before, afterSwitch, decks[0].xf.gain.value, Persist.get('xfCurve')];
  });
  assert.ok(near(sw[0], 0.6667) && near(sw[1], 0.0785), `${sw}`);
  assert.ok(near(sw[2], 0.0785, 0.01), `gain node ${sw[2]}`);
  assert.equal(sw[3], 'smooth');
  // A real drag on the crossfader moves it; a double click centres it.
  const xf = await centreOf(page, '#mixer .slider.xfader');
  await page.mouse.move(xf.x, xf.y);
  await page.mouse.down();
  await page.mouse.move(xf.x - 40, xf.y, { steps: 4 });
  await page.mouse.up();
  assert.ok(await page.evaluate(() => xfSlider.v) < 0.7);
  await page.mouse.dblclick(xf.x, xf.y);
  assert.equal(await page.evaluate(() => xfSlider.v), 0);
});

test('channel fader follows a square law; EQ kill drops its band to −45 dB and back', async () => {
  const law = await page.evaluate(async () => {
    const f = Controls.get('mixer|s|fader|1')._ctl, out = [];
    for (const v of [1, 0.5, 0]) {
      f.set(v);
      await __audioWait(0.12);
      out.push([v, decks[0].faderLevel, +decks[0].fader.gain.value.toFixed(3)]);
    }
    f.set(1);
    return out;
  });
  assert.deepEqual(law, [[1, 1, 1], [0.5, 0.25, 0.25], [0, 0, 0]]);

  const kill = await page.evaluate(async () => {
    const hi = Controls.get('mixer|k|HI|1')._ctl, k = Controls.get('mixer|b|K|1');
    hi.set(3);
    const wait = () => __audioWait(0.12);
    await wait();
    const flat = decks[0].high.gain.value;
    k.click();
    await wait();
    const killed = [decks[0].kill.high, k.classList.contains('on'), decks[0].high.gain.value];
    k.click();
    await wait();
    const back = [decks[0].kill.high, k.classList.contains('on'), decks[0].high.gain.value];
    hi.set(0);
    return { flat, killed, back };
  });
  assert.ok(near(kill.flat, 3, 0.05));
  assert.equal(kill.killed[0], true);
  assert.equal(kill.killed[1], true);
  assert.ok(near(kill.killed[2], -45, 0.1), `killed at ${kill.killed[2]} dB`);
  assert.deepEqual(kill.back.slice(0, 2), [false, false]);
  assert.ok(near(kill.back[2], 3, 0.1));
});

test('knob readouts, headphone level and the length buttons', async () => {
  const s = await page.evaluate(async () => {
    const k = (id) => Controls.get(id)._ctl;
    const filt = [-0.01, -0.5, 0.73].map((v) => k('mixer|k|FILTER|1').o.format(v));
    const mix = [0.01, 0.5, 0.99].map((v) => k('mixer|k|CUE/MIX|1').o.format(v));
    k('mixer|k|CASQUE|1').set(0.5);
    await __audioWait(0.2);
    const lens = [...$$('#mixer .len')];
    lens[0].click();
    return { filt, mix, hp: Engine.hpVol.gain.value, beats: AutoMix.beats, stored: Persist.get('autoBeats'),
      lit: lens.map((b) => b.classList.contains('on')), tip: lens[2].title };
  });
  assert.deepEqual(s.filt, ['OFF', 'LP 50', 'HP 73']);
  assert.deepEqual(s.mix, ['CUE', '50%', 'MASTER']);
  assert.ok(near(s.hp, 0.5, 0.01), `hp ${s.hp}`);
  assert.equal(s.beats, 8);
  assert.equal(s.stored, 8);
  assert.deepEqual(s.lit, [true, false, false]);
  assert.equal(s.tip, 'Durée de la transition : 32 temps');
});

test('master tempo: the loudest heard deck, else the first with a tempo, else 75', async () => {
  const rows = await page.evaluate(() => {
    const save = decks.map((d) => ({ bpm: d.bpm, playing: d.playing, pitch: d.pitch, fader: d.faderLevel }));
    const set = (i, o) => Object.assign(decks[i], o);
    const out = [];
    set(0, { bpm: 0, playing: false }); set(1, { bpm: 0, playing: false }); out.push(masterBpm());
    set(1, { bpm: 100, pitch: 0.05 }); out.push(masterBpm());
    set(0, { bpm: 120, pitch: 0, playing: true }); set(1, { playing: true }); out.push(masterBpm());
    set(1, { faderLevel: 0.5 }); out.push(masterBpm());
    set(0, { faderLevel: 0.25 }); out.push(masterBpm());
    decks.forEach((d, i) => Object.assign(d, { bpm: save[i].bpm, playing: save[i].playing, pitch: save[i].pitch, faderLevel: save[i].fader }));
    return out.map((v) => +v.toFixed(2));
  });
  // Equal levels (crossfader centred, smooth): A wins; B louder after A's fader comes down.
  assert.deepEqual(rows, [75, 105, 120, 120, 105]);
});

// Both strips reach their own deck (deck B's strip is mirrored, fader first), each control its own setter.
test('each strip control drives its own deck setter; THROW is held, CUE 🎧 toggles the listen', async () => {
  const rows = [
    ['mixer|k|GAIN|1', 6, 0, ['setTrim', 6]], ['mixer|k|GAIN|2', -6, 1, ['setTrim', -6]],
    ['mixer|k|HI|1', -10, 0, ['setEq', 'high', -10]], ['mixer|k|MID|2', 4, 1, ['setEq', 'mid', 4]],
    ['mixer|k|LOW|1', -26, 0, ['setEq', 'low', -26]], ['mixer|k|LOW|2', 8, 1, ['setEq', 'low', 8]],
    ['mixer|k|FILTER|2', 0.5, 1, ['setFilter', 0.5]], ['mixer|k|ECHO|1', 0.3, 0, ['setEchoSend', 0.3]],
    ['mixer|k|REVERB|2', 0.7, 1, ['setRevSend', 0.7]],
    ['mixer|s|fader|1', 0.4, 0, ['setFader', 0.4]], ['mixer|s|fader|2', 0.8, 1, ['setFader', 0.8]],
  ];
  const got = await page.evaluate((rows) => {
    const names = ['setTrim', 'setEq', 'setFilter', 'setEchoSend', 'setRevSend', 'setFader'];
    const calls = [];
    decks.forEach((d, i) => names.forEach((n) => { d[n] = (...a) => calls.push([i, n, ...a]); }));
    const out = [];
    try {
      for (const [id, v] of rows) {
        const w = Controls.get(id)._ctl, v0 = w.v;
        calls.length = 0;
        w.set(v);
        out.push(calls.slice());
        w.set(v0, true);
      }
    } finally {
      decks.forEach((d) => names.forEach((n) => delete d[n]));
    }
    return out;
  }, rows);
  rows.forEach(([id, , deck, call], i) => assert.deepEqual(got[i], [[deck, ...call]], id));

  // THROW of deck B: throw(true) while held, throw(false) on release.
  await page.evaluate(() => { window.__thr = []; decks[1].throw = (on) => window.__thr.push(on); });
  const thr = await page.locator('#mixer .ch-b .throw').boundingBox();
  await page.mouse.move(thr.x + thr.width / 2, thr.y + thr.height / 2);
  await page.mouse.down();
  const held = await page.evaluate(() => window.__thr.slice());
  await page.mouse.up();
  const after = await page.evaluate(() => { delete decks[1].throw; return window.__thr.slice(); });
  assert.deepEqual([held, after], [[true], [true, false]]);

  // CUE 🎧 of deck B, twice; deck A's stays off.
  const pfl = [];
  for (let i = 0; i < 2; i++) {
    await page.click('#mixer .ch-b .pfl');
    pfl.push(await page.evaluate(() => [decks[1].pflOn, $('#mixer .ch-b .pfl').classList.contains('on'), decks[0].pflOn]));
  }
  assert.deepEqual(pfl, [[true, true, false], [false, false, false]]);

  const tips = await page.evaluate(() => ({
    thr: $('#mixer .ch-a .throw').title, pfl: [...$$('#mixer .pfl')].map((b) => b.title),
    faders: [Controls.get('mixer|s|fader|1').title, Controls.get('mixer|s|fader|2').title],
    filter: Controls.get('mixer|k|FILTER|1').title.startsWith('Filtre : gauche = passe-bas, droite = passe-haut'),
    echo: Controls.get('mixer|k|ECHO|2').title.startsWith('Envoi vers le dub echo'),
    heads: [...$$('#mixer .ch-head')].map((hd) => [...hd.children].map((e) => e.textContent)),
  }));
  assert.deepEqual(tips, {
    thr: 'Maintenir : envoie la platine à fond dans l\'écho',
    pfl: ['Pré-écoute au casque de la platine A', 'Pré-écoute au casque de la platine B'],
    faders: ['Volume A', 'Volume B'], filter: true, echo: true,
    heads: [['A', 'CUE 🎧'], ['CUE 🎧', 'B']],
  });
});

test('knob positions come back after a reload; pitch faders and crossfader start at default', async () => {
  const gainSvg = await page.evaluate(() => {
    const r = Controls.get('mixer|k|GAIN|1').querySelector('svg').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.move(gainSvg.x, gainSvg.y);
  for (let i = 0; i < 4; i++) await page.mouse.wheel(0, -100); // 4 steps of 0.6 dB up
  await page.evaluate(() => {
    Controls.get('mixer|k|REVERB|2')._ctl.set(0.4);
    Controls.get('mixer|s|fader|2')._ctl.set(0.6);
    decks[0].ui.pitchSlider.set(0.7);
    xfSlider.set(-0.6);
    if (xfCurve !== 'cut') $('#mixer .curve').click();
  });
  const before = await page.evaluate(() => Controls.get('mixer|k|GAIN|1')._ctl.v);
  assert.ok(near(before, 2.4, 1e-9), `gain ${before}`);
  await sleep(450); // past the 300 ms write-behind
  await page.reload();
  await page.waitForLoadState('load');
  await audioWait(page, 0.3); // the trim glides to its value
  const s = await page.evaluate(() => ({
    gain: Controls.get('mixer|k|GAIN|1')._ctl.v, trim: decks[0].trim.gain.value,
    rev: Controls.get('mixer|k|REVERB|2')._ctl.v, fader: Controls.get('mixer|s|fader|2')._ctl.v, faderLevel: decks[1].faderLevel,
    pitch: decks[0].ui.pitchSlider.v, deckPitch: decks[0].pitch, xf: xfSlider.v, curve: $('#mixer .curve').textContent,
    xfA: decks[0].xfLevel, beats: AutoMix.beats, lit: [...$$('#mixer .len')].map((b) => b.classList.contains('on')),
  }));
  assert.ok(near(s.gain, 2.4, 1e-9));
  assert.ok(near(s.trim, 10 ** (2.4 / 20), 0.01), `trim gain ${s.trim}`);
  assert.ok(near(s.rev, 0.4, 1e-9));
  assert.ok(near(s.fader, 0.6, 1e-9) && near(s.faderLevel, 0.36, 1e-9));
  assert.equal(s.pitch, 0);
  assert.equal(s.deckPitch, 0);
  assert.equal(s.xf, 0);
  assert.equal(s.curve, 'COURBE : CUT');
  assert.equal(s.xfA, 1, 'the cut curve is applied at start-up');
  assert.equal(s.beats, 8);
  assert.deepEqual(s.lit, [true, false, false]);
});

test('no console errors', () => { assert.deepEqual(c.errors, []); });
