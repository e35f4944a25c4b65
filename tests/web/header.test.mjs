// Header bar and overlays in a real browser: the sound system's name, MASTER and SUB BASS on the audio
// clock, mono and 3D remembered, stored values of the wrong kind, the settings cards and their reset.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, startServer, waitStarted, waitDefaultPads } from './harness.mjs';

const KEY = 'sonovertex.settings.v1';
// Writes the settings document through the page's own memory copy, so that no later write of the page
// (its write-behind, its flush on leaving) can put the old document back.
const writeDoc = (page, doc) => page.evaluate((d) => {
  Persist.reset();
  for (const [k, v] of Object.entries(d)) Persist.set(k, v);
}, doc);
let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

const reload = async (page) => { await page.reload(); await waitStarted(page); };
const nameState = (page) => page.evaluate(() => [$('#soundName').textContent, document.title, localStorage.getItem('sonovertex.name')]);

test('sound system name: Enter ends the editing, plain text only, 40 characters, empty gives the default, kept after a reload', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const { page } = c;
  assert.deepEqual(await nameState(page), ['KELMARO DUDOD', 'KELMARO DUDOD', null]);

  const field = page.locator('#soundName');
  const rows = [
    // [what the user does, shown name]
    [async () => { await page.keyboard.type('Jah Shaka'); await page.keyboard.press('Enter'); }, 'Jah Shaka'],
    [async () => { await page.keyboard.type('x'.repeat(50)); await page.keyboard.press('Enter'); }, 'x'.repeat(40)],
    [async () => { await page.keyboard.press('Enter'); }, 'KELMARO DUDOD'],
    [async () => {
      await page.evaluate(() => {
        const dt = new DataTransfer();
        dt.setData('text/html', '<b>Bold</b><img src=x onerror="window.__pwned=1">');
        dt.setData('text/plain', '<img src=x onerror="window.__pwned=1">\nSound');
        $('#soundName').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      });
      await page.keyboard.press('Enter');
    }, '<img src=x onerror="window.__pwned=1"> Sound'.slice(0, 40)],
  ];
  for (const [act, want] of rows) {
    await field.click();
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Delete');
    await act();
    const [text, title, stored] = await nameState(page);
    assert.deepEqual([text, title, stored], [want, want, want]);
    assert.equal(await page.evaluate(() => document.activeElement === $('#soundName')), false, 'Enter leaves the field');
    assert.equal(await page.evaluate(() => $('#soundName').children.length + $('#soundName').textContent.includes('\n')), 0, 'one line of text');
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await page.evaluate(() => localStorage.setItem('sonovertex.name', 'Stone Love'));
  await reload(page);
  assert.deepEqual(await nameState(page), ['Stone Love', 'Stone Love', 'Stone Love']);

  // The stored name is outside input: markup shows as text, and it is cut to 40 when read.
  await page.evaluate(() => localStorage.setItem('sonovertex.name', '<b>Kilimanjaro</b><img src=x onerror="window.__pwned=1">' + 'y'.repeat(20)));
  await reload(page);
  const shown = await page.evaluate(() => [$('#soundName').textContent, $('#soundName').children.length, window.__pwned]);
  assert.deepEqual(shown, ['<b>Kilimanjaro</b><img src=x onerror="wi', 0, undefined]);
  assert.deepEqual(c.errors, []);
});

test('a 40-character name is read whole from its start: it keeps clear of the logo and the clock, in smaller type and on two lines where one is too short', async (t) => {
  const NAME = 'JAH SHAKA INTERNATIONAL SOUND SYSTEM DUB';
  for (const [width, banner] of [[1366, true], [1366, false], [1400, false], [1920, true]]) {
    const c = await openConsole({ server, viewport: { width, height: 800 } });
    t.after(() => c.close());
    const { page } = c;
    await page.evaluate((on) => TopShow.show(on), banner); // hidden, its button takes room in the header
    await page.click('#soundName');
    await page.keyboard.press('Control+A');
    await page.keyboard.type(NAME + ' and more'); // typed past the end: the field has scrolled to the caret
    await page.keyboard.press('Enter');
    const r = await page.evaluate(() => {
      const f = $('#soundName'), b = f.getBoundingClientRect();
      return {
        text: f.textContent, scrolled: f.scrollLeft, px: parseFloat(getComputedStyle(f).fontSize),
        clearOfLogo: b.left >= $('.brand-logo').getBoundingClientRect().right, clearOfCentre: b.right <= $('.top-center').getBoundingClientRect().left,
        lines: Math.round(f.getBoundingClientRect().height / (parseFloat(getComputedStyle(f).lineHeight) || 1)), whole: f.scrollWidth <= f.clientWidth && f.scrollHeight <= f.clientHeight + 1, inHeader: b.bottom <= $('.topbar').getBoundingClientRect().bottom,
      };
    });
    assert.equal(r.text, NAME);
    assert.equal(r.scrolled, 0, `${width}: read from its first letter`);
    assert.ok(r.clearOfLogo && r.clearOfCentre && r.inHeader, `${width}: ${JSON.stringify(r)}`);
    assert.ok(r.px >= (r.lines === 2 ? 12 : 14) && r.px <= 21, `${width}: type size ${r.px} on ${r.lines} line(s)`);
    assert.ok(r.whole, `${width}, banner ${banner}: the whole name shown`);
    assert.deepEqual(c.errors, []);
  }
});

test('MASTER and SUB BASS reach the engine on the audio clock with their time constants', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const { page } = c;
  const got = await page.evaluate(async () => {
    const calls = [];
    let inSub = false, subParam = null;
    const orig = AudioParam.prototype.setTargetAtTime;
    AudioParam.prototype.setTargetAtTime = function (v, at, tc) {
      if (this === Engine.masterVol.gain) calls.push(['master', v, tc]);
      if (inSub) { calls.push(['sub', v, tc]); subParam = this; }
      return orig.call(this, v, at, tc);
    };
    const setSub = Engine.setSub;
    Engine.setSub = (db) => { inSub = true; try { setSub(db); } finally { inSub = false; } };
    const master = $('#masterKnob .knob')._ctl, sub = $('#subKnob .knob')._ctl;
    const start = [master.v, sub.v, Engine.masterVol.gain.value];
    master.set(0.5);
    sub.set(6);
    await __audioWait(0.4); // both glide on the audio clock
    AudioParam.prototype.setTargetAtTime = orig;
    Engine.setSub = setSub;
    return { start, calls, end: [Engine.masterVol.gain.value, subParam.value], stored: Persist.get('subDb') };
  });
  assert.deepEqual(got.start, [1, 0, 1]);
  assert.deepEqual(got.calls, [['master', 0.5, 0.02], ['sub', 6, 0.03]]);
  assert.ok(Math.abs(got.end[0] - 0.5) < 1e-3 && Math.abs(got.end[1] - 6) < 1e-2, `settled on the targets: ${got.end}`);
  assert.equal(got.stored, 6);
  assert.deepEqual(c.errors, []);
});

test('mono and the 3D view survive a reload; stored values of the wrong kind fall back to the defaults', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const { page } = c;
  const state = () => page.evaluate(() => [Engine.mono, $('#monoBtn').textContent, $('#monoBtn').classList.contains('on'),
    document.body.classList.contains('view3d'), $('#viewBtn').classList.contains('on'), $('#subKnob .knob')._ctl.v]);
  assert.deepEqual(await state(), [false, 'STÉRÉO', false, true, true, 0]);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), KEY), null, 'a first start writes nothing');

  await page.click('#monoBtn');
  await page.click('#viewBtn');
  await page.waitForTimeout(400);
  await reload(page);
  await page.waitForTimeout(150);
  assert.deepEqual(await state(), [true, 'MONO', true, false, false, 0]);
  await page.click('#monoBtn');
  assert.deepEqual((await state()).slice(0, 3), [false, 'STÉRÉO', false]);

  const rows = [
    [{ subDb: 'abc', mono: 'yes', view3d: 0 }, [false, 'STÉRÉO', false, true, true, 0]],
    [{ subDb: 99, mono: 1, view3d: 'false' }, [false, 'STÉRÉO', false, true, true, 0]],
    [{ subDb: -3, mono: null, view3d: null }, [false, 'STÉRÉO', false, true, true, 0]],
    [{ subDb: 4.5, mono: true, view3d: false }, [true, 'MONO', true, false, false, 4.5]],
  ];
  for (const [doc, want] of rows) {
    await writeDoc(page, doc);
    await reload(page);
    await page.waitForTimeout(250);
    assert.deepEqual(await state(), want, JSON.stringify(doc));
  }
  assert.deepEqual(c.errors, []);
});

test('overlays: settings cards in order, Escape closes help only, the backdrop closes either', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const { page } = c;
  await page.click('#setBtn');
  await page.waitForFunction(() => $$('#settingsBody .set-card').length > 0);
  const cards = await page.evaluate(() => $$('#settingsBody .set-card h3').map((e) => e.textContent));
  assert.deepEqual(cards.filter((x) => ['Sorties audio', 'Contrôleur MIDI', 'Mémoire', 'Mixage'].includes(x)),
    ['Sorties audio', 'Contrôleur MIDI', 'Mémoire', 'Mixage']);
  assert.equal(cards[0], 'Sorties audio');
  assert.equal(cards.at(-1), 'Mixage');

  // Two quick redraws leave one set of cards.
  await page.evaluate(() => Promise.all([renderSettings(), renderSettings()]));
  assert.deepEqual(await page.evaluate(() => $$('#settingsBody .set-card h3').map((e) => e.textContent)), cards);

  const hidden = () => page.evaluate(() => [$('#settings').classList.contains('hidden'), $('#help').classList.contains('hidden')]);
  await page.keyboard.press('Escape');
  assert.deepEqual(await hidden(), [false, true], 'Escape leaves the settings open');
  await page.mouse.click(5, 5); // the dimmed backdrop
  assert.deepEqual(await hidden(), [true, true]);
  await page.click('#helpBtn');
  assert.deepEqual(await hidden(), [true, false]);
  await page.keyboard.press('Escape');
  assert.deepEqual(await hidden(), [true, true]);
  await page.click('#helpBtn');
  await page.click('#help .modal h2');
  assert.deepEqual(await hidden(), [true, false], 'a click inside the box keeps it open');
  await page.click('#help .close-help');
  assert.deepEqual(await hidden(), [true, true]);

  // The pitch-return switch of the last card.
  await page.click('#setBtn');
  const btn = page.locator('#settingsBody .set-card', { hasText: 'Mixage' }).locator('button');
  assert.equal(await btn.textContent(), 'Pitch revient à 0 après le mix : OUI');
  await btn.click();
  await page.waitForFunction(() => $$('#settingsBody button').some((b) => b.textContent.endsWith('NON')));
  assert.equal(await page.evaluate(() => [PitchReturn.on, Persist.get('pitchReturn')].join()), 'false,false');
  assert.deepEqual(c.errors, []);
});

test('settings reset: confirmed, every setting back to default, the name and the user pads kept', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const { page } = c;
  // The first start has put its default sounds into the user pads; the user's own sound then replaces pad 5.
  await waitDefaultPads(page);
  await page.evaluate(async () => {
    localStorage.setItem('sonovertex.name', 'Saxon');
    await Persist.idbSet('pad0', { name: 'dub.wav', blob: new Blob(['x']) });
    Persist.set('mono', true);
    Persist.set('midiMaps', { 'c:0:7': 'mixer|k|GAIN|1' });
    Persist.set('midiEnabled', true);
  });
  await page.click('#monoBtn');
  await page.waitForTimeout(400);
  await page.click('#setBtn');
  const reset = page.locator('#settingsBody button', { hasText: 'Remettre les réglages à zéro' });
  await reset.click();
  await page.locator('.confirm-ov .c-no').click(); // Annuler keeps everything
  assert.ok(await page.evaluate((k) => localStorage.getItem(k) !== null, KEY));
  await reset.click();
  assert.equal(await page.locator('.confirm-ov .c-msg').textContent(), 'Remettre tous les réglages à zéro ? La bibliothèque est conservée.');
  await Promise.all([page.waitForEvent('load'), page.locator('.confirm-ov .c-yes').click()]);
  await waitStarted(page);
  const after = await page.evaluate(async (k) => [localStorage.getItem(k), $('#soundName').textContent, Engine.mono,
    (await Persist.idbGet('pad0'))?.name, typeof Midi !== 'undefined' ? Object.keys(Midi.maps).length : 0], KEY);
  assert.deepEqual(after, [null, 'Saxon', false, 'dub.wav', 0]);
  assert.deepEqual(c.errors, []);
});

test('settings cards in order; a facade or theme choice applies and lights only its button; preset slots show their date', async (t) => {
  const c = await openConsole({ server });
  t.after(() => c.close());
  const { page } = c;
  await page.click('#setBtn');
  await page.waitForFunction(() => $$('#settingsBody .set-card').length === 8);
  assert.deepEqual(await page.evaluate(() => $$('#settingsBody .set-card h3').map((e) => e.textContent)),
    ['Sorties audio', 'Contrôleur MIDI', 'Enregistrement', 'Mémoire', 'Façade', 'Thème', 'Pré-réglages de soirée', 'Mixage']);
  const lit = (title) => page.evaluate((title) => [...$$('#settingsBody .set-card').find((el) => el.querySelector('h3').textContent === title)
    .querySelectorAll('.set-choices button')].map((b) => b.textContent + (b.classList.contains('on') ? '*' : '')), title);
  assert.deepEqual(await lit('Thème'), ['Rasta*', 'Rouge KELMARO', 'Néon bleu', 'Or']);
  assert.deepEqual(await lit('Enregistrement'), ['WebM/Opus*', 'WAV 16 bits', 'WAV 24 bits']);
  assert.deepEqual(await lit('Façade'), ['Métal brossé*', 'Bois vintage', 'Carbone néon', 'Blanc studio', 'Ampli à lampes']);
  assert.deepEqual(await page.evaluate(() => [...$$('#settingsBody .set-choices .th-dot')].slice(4, 6).map((d) => d.style.background)),
    ['rgb(0, 217, 255)', 'rgb(255, 43, 214)'], 'the theme\'s two deck colours');
  await page.locator('#settingsBody button', { hasText: 'Néon bleu' }).click();
  await page.locator('#settingsBody button', { hasText: 'Bois vintage' }).click();
  assert.deepEqual(await lit('Thème'), ['Rasta', 'Rouge KELMARO', 'Néon bleu*', 'Or']);
  assert.deepEqual(await lit('Façade'), ['Métal brossé', 'Bois vintage*', 'Carbone néon', 'Blanc studio', 'Ampli à lampes']);
  assert.deepEqual(await page.evaluate(() => [document.body.dataset.theme, document.body.dataset.facade]), ['neon', 'bois']);

  const slots = () => page.evaluate(() => $$('#settingsBody .set-slot .slot-label').map((e) => e.textContent));
  assert.deepEqual(await slots(), ['1 · vide', '2 · vide', '3 · vide', '4 · vide']);
  await page.locator('#settingsBody .set-slot').nth(2).locator('button', { hasText: 'Sauver' }).click();
  await page.waitForFunction(() => $$('#settingsBody .set-slot .slot-label')[2]?.textContent !== '3 · vide');
  const today = await page.evaluate(() => new Date().toLocaleDateString('fr-FR'));
  assert.match(today, /^\d{2}\/\d{2}\/\d{4}$/);
  assert.deepEqual(await slots(), ['1 · vide', '2 · vide', '3 · ' + today, '4 · vide']);
  await page.locator('#settingsBody button', { hasText: 'Rasta' }).click();
  await page.locator('#settingsBody .set-slot').nth(2).locator('button', { hasText: 'Rappeler' }).click();
  assert.equal(await page.evaluate(() => document.body.dataset.theme), 'neon', 'the preset brought its theme back');
  assert.deepEqual(c.errors, []);
});
