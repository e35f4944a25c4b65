// Colour themes, facades, the 3D view and the party presets on the real page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, waitStarted, pageTimer, waitDefaultPads } from './harness.mjs';

let c, page;
before(async () => {
  c = await openConsole();
  page = c.page;
  // The start's own writes (the default user pads) are done before any test compares documents.
  await waitDefaultPads(page);
});
after(async () => { await c?.close(); });

const frames = (n) => page.evaluate((n) => new Promise((r) => { const f = () => (n-- > 0 ? requestAnimationFrame(f) : r()); f(); }), n);
const settings = () => page.evaluate(() => localStorage.getItem('sonovertex.settings.v1'));

test('a theme sets both accents on decks, strips and waveforms; the overview follows within two frames', async () => {
  // A short synthetic peaks record, so the overview has something to draw.
  await page.evaluate(() => {
    const n = 400, a = new Float32Array(n).fill(0.8);
    decks[0].peaks = { R: 100, full: a, mid: a, low: a };
    decks[0].duration = 4;
  });
  await frames(2);
  await page.evaluate(() => setTheme('neon'));
  await frames(2);
  const r = await page.evaluate(() => {
    const acc = (el) => el.style.getPropertyValue('--acc');
    return {
      theme: document.body.dataset.theme, accent: ACCENT.slice(), decks: decks.map((d) => acc(d.ui.root)),
      strips: [...document.querySelectorAll('.channel')].map(acc), ov: decks[0].ui.ovCache && decks[0].ui.ovCache._acc,
      yellow: getComputedStyle(document.body).getPropertyValue('--yellow').trim(), kc: getComputedStyle(document.body).getPropertyValue('--kc').trim(),
    };
  });
  assert.deepEqual(r, {
    theme: 'neon', accent: ['#00d9ff', '#ff2bd6'], decks: ['#00d9ff', '#ff2bd6'], strips: ['#00d9ff', '#ff2bd6'], ov: '#00d9ff',
    yellow: '#7c5cff', kc: '#7c5cff',
  });
  await page.evaluate(() => { decks[0].peaks = null; setTheme('rasta'); });
});

test('an unknown theme or facade falls back to the default and is stored so', async () => {
  assert.deepEqual(await page.evaluate(() => { setTheme('plaid'); setFacade('velours'); return [document.body.dataset.theme, document.body.dataset.facade]; }),
    ['rasta', undefined]);
  // Stored values from an earlier start: not in the tables, or not even text.
  await page.evaluate(() => { Persist.set('theme', 'plaid'); Persist.set('facade', 42); });
  await page.waitForTimeout(450);
  await page.reload();
  await waitStarted(page);
  assert.deepEqual(await page.evaluate(() => [document.body.dataset.theme, document.body.dataset.facade, Persist.get('theme'), Persist.get('facade')]),
    ['rasta', undefined, 'rasta', 'metal']);
});

test('facades are a body attribute, metal none; the 3D view tilts the console in perspective', async () => {
  const seen = await page.evaluate(() => FACADES.map((f) => { setFacade(f.id); return [f.id, document.body.dataset.facade ?? null]; }));
  assert.deepEqual(seen, [['metal', null], ['bois', 'bois'], ['carbone', 'carbone'], ['blanc', 'blanc'], ['ampli', 'ampli']]);
  await page.evaluate(() => setFacade('metal'));
  assert.equal(await page.evaluate(() => document.body.hasAttribute('data-facade')), false);

  // The end state of the 0.6 s tilt, without waiting on a loaded machine's frames.
  await page.evaluate(() => {
    document.querySelector('.console-tilt').style.transition = 'none';
    document.body.classList.add('view3d');
  });
  const v = await page.evaluate(() => {
    const tilt = getComputedStyle(document.querySelector('.console-tilt')), con = getComputedStyle(document.querySelector('.console'));
    const m = new DOMMatrix(tilt.transform);
    return { persp: con.perspective, origin: tilt.transformOrigin.split(' ')[1], angle: Math.atan2(m.m23, m.m22) * 180 / Math.PI };
  });
  await page.evaluate(() => { document.body.classList.remove('view3d'); document.querySelector('.console-tilt').style.removeProperty('transition'); });
  assert.equal(v.persp, '1700px');
  assert.ok(Math.abs(v.angle - 7) < 0.01, String(v.angle));
  assert.ok(parseFloat(v.origin) > 100, v.origin);
});

test('a party preset brings back knobs, siren, theme and facade, but never the pitch faders nor the crossfader', async () => {
  const before = await page.evaluate(() => {
    const k = Controls.get('mixer|k|GAIN|1')._ctl;
    k.set(6);
    decks[0].ui.pitchSlider.set(0.25);
    xfSlider.set(-0.5);
    setTheme('or');
    setFacade('bois');
    const waves = [...document.querySelectorAll('#sirenPanel .sir-waves')[0].querySelectorAll('.sir-wave')];
    waves[0].click(); // ONDE: sine
    Presets.save(0);
    const saved = Persist.get('preset0');
    waves[2].click(); // ONDE: square
    k.set(-3);
    decks[0].ui.pitchSlider.set(-0.5);
    xfSlider.set(0.75);
    setTheme('neon');
    setFacade('metal');
    Presets.load(0);
    return {
      toast: document.getElementById('toast').textContent, gain: k.v, pitch: decks[0].ui.pitchSlider.v, xf: xfSlider.v,
      theme: document.body.dataset.theme, facade: document.body.dataset.facade,
      hasPitch: Object.keys(saved.values).some((id) => /pitch|xfader/.test(id)), savedTheme: saved.theme, savedFacade: saved.facade,
      wave: siren.p.wave, lit: waves.filter((b) => b.classList.contains('on')).map((b) => b.textContent), shape: Persist.get('sirenShape').wave,
    };
  });
  assert.deepEqual(before, {
    toast: 'Pré-réglage 1 rappelé', gain: 6, pitch: -0.5, xf: 0.75, theme: 'or', facade: 'bois', hasPitch: false, savedTheme: 'or', savedFacade: 'bois',
    wave: 'sine', lit: ['SIN'], shape: 'sine',
  });
});

test('a recalled preset writes only known controls and siren fields of the right kind; an empty slot changes nothing', async () => {
  const r = await page.evaluate(() => {
    const k = Controls.get('mixer|k|GAIN|1')._ctl;
    k.set(2);
    const p0 = JSON.parse(JSON.stringify(sirenObj.p));
    Persist.set('preset1', JSON.parse(`{"at":1,"values":{"__proto__":{"x":1},"mixer|k|GAIN|1":"7","deck0|s|pitch|1":0.9,"nope|k|X|1":3,
      "mixer|s|xfader|1":1},"siren":{"pitch":700,"rate":1e9,"wave":"custom","lfo":"sine","drop":"yes","__proto__":{"polluted":1},
      "constructor":{"prototype":{"polluted":1}}},"theme":"plaid"}`));
    Presets.load(1);
    return {
      gain: k.v, pitch: decks[0].ui.pitchSlider.v, xf: xfSlider.v, polluted: ({}).polluted, sirenPitch: sirenObj.p.pitch, sirenRate: sirenObj.p.rate === p0.rate,
      wave: sirenObj.p.wave === p0.wave, lfo: sirenObj.p.lfo, drop: sirenObj.p.drop === p0.drop, theme: document.body.dataset.theme,
    };
  });
  assert.deepEqual(r, { gain: 2, pitch: -0.5, xf: 0.75, polluted: undefined, sirenPitch: 700, sirenRate: true, wave: true, lfo: 'sine', drop: true, theme: 'rasta' });

  // Slot 3 never saved, slot 4 unreadable: only the toast.
  await page.evaluate(() => Persist.set('preset3', 'broken'));
  await pageTimer(page, 450);
  const withBroken = await settings();
  const toasts = await page.evaluate(() => { Presets.load(2); const a = document.getElementById('toast').textContent; Presets.load(3); return [a, document.getElementById('toast').textContent]; });
  assert.deepEqual(toasts, ['Pré-réglage 3 vide', 'Pré-réglage 4 vide']);
  await pageTimer(page, 450);
  assert.equal(await settings(), withBroken);
  assert.deepEqual(c.errors, []);
});
