// Keyboard shortcuts in a real browser, with a track on each deck: held keys act once, digits go by
// physical key (AZERTY too), hold keys press and release, form controls keep their keys, a lost focus
// lets go of everything held.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, startServer } from './harness.mjs';
import { clickMp3, loadByDrop, sleep } from './panel-fixtures.mjs';

let server, c, page;
before(async () => {
  server = await startServer();
  c = await openConsole({ server });
  page = c.page;
  const file = clickMp3(20);
  await loadByDrop(page, 0, file, 'a.mp3');
  await loadByDrop(page, 1, file, 'b.mp3');
  await page.waitForFunction(() => decks.every((d) => d.bpm > 0), null, { timeout: 60000 });
  // Stand-ins for units built elsewhere, so each key can be seen reaching its operation.
  await page.evaluate(() => {
    window.__log = [];
    const log = (...a) => window.__log.push(a.join(':'));
    window.triggerPad = (i) => log('pad', i);
    window.setSpin = (on) => log('spin', on);
    // Party mode and the MIC button: the real ones once they exist, only watched (the MIC click is kept from the microphone).
    if (typeof Party !== 'undefined') Party.toggle = () => log('party');
    else window.Party = { toggle: () => log('party'), frame() {} };
    if (typeof micBtn === 'undefined' || !micBtn) window.micBtn = document.createElement('button');
    micBtn.addEventListener('click', (e) => { log('mic'); e.stopImmediatePropagation(); }, true);
    window.sirenBtn = document.body.appendChild(document.createElement('button'));
    window.spinBtn = document.body.appendChild(document.createElement('button'));
  });
});
after(async () => {
  await c?.close();
  await server?.stop();
});

const takeLog = () => page.evaluate(() => window.__log.splice(0));
const stopAll = () => page.evaluate(() => {
  if (AutoMix.run) AutoMix.cancel();
  decks.forEach((d) => { if (d.playing) d.pause(); d.seek(d.cue); });
});
const blurFocus = () => page.evaluate(() => document.activeElement && document.activeElement.blur());

test('a held key acts once: A toggles deck A once, an arrow moves the crossfader once by 0.1', async () => {
  await stopAll();
  await blurFocus();
  await page.keyboard.down('a');
  for (let i = 0; i < 5; i++) await page.keyboard.down('a'); // auto-repeat
  await page.keyboard.up('a');
  assert.equal(await page.evaluate(() => decks[0].playing), true);
  await page.keyboard.press('a');
  assert.equal(await page.evaluate(() => decks[0].playing), false);
  await page.keyboard.press('p');
  assert.deepEqual(await page.evaluate(() => decks.map((d) => d.playing)), [false, true]);
  await page.keyboard.press('P'); // Shift or Caps Lock alike
  assert.equal(await page.evaluate(() => decks[1].playing), false);

  const xf = () => page.evaluate(() => Math.round(xfSlider.v * 1000) / 1000);
  const rows = [['ArrowLeft', -0.1], ['ArrowLeft', -0.2], ['ArrowRight', -0.1], ['ArrowRight', 0], ['ArrowRight', 0.1], ['ArrowDown', 0], ['ArrowUp', 0]];
  for (const [key, want] of rows) {
    await page.keyboard.down(key);
    for (let i = 0; i < 4; i++) await page.keyboard.down(key);
    await page.keyboard.up(key);
    assert.equal(await xf(), want, key);
  }
  for (let i = 0; i < 15; i++) await page.keyboard.press('ArrowRight');
  assert.equal(await xf(), 1, 'clamped by the slider');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.querySelector('.app-scroll').scrollTop), 0, 'arrows do not scroll');
  // Space on a focused button sounds the siren; it does not press the button.
  await page.focus('#monoBtn');
  await page.keyboard.press(' ');
  assert.equal(await page.evaluate(() => Engine.mono), false, 'the focused button was not pressed');
  assert.deepEqual(c.errors, []);
});

test('digit keys play pads by physical key: main row, keypad, Shift, AZERTY characters', async () => {
  await takeLog();
  await page.keyboard.press('Digit1');
  await page.keyboard.press('Numpad8');
  await page.keyboard.press('Shift+Digit3');
  await page.keyboard.press('Digit9');
  await page.keyboard.press('Digit0');
  // An AZERTY top row gives "&", "é", "\"" ... without Shift: the physical key decides.
  await page.evaluate(() => {
    for (const [code, key] of [['Digit2', 'é'], ['Digit7', 'è'], ['Digit5', '(']]) {
      window.dispatchEvent(new KeyboardEvent('keydown', { code, key, bubbles: true, cancelable: true }));
      window.dispatchEvent(new KeyboardEvent('keyup', { code, key, bubbles: true }));
    }
  });
  assert.deepEqual(await takeLog(), ['pad:0', 'pad:7', 'pad:2', 'pad:1', 'pad:6', 'pad:4']);
  assert.deepEqual(c.errors, []);
});

test('hold keys: Z and O preview from the cue, D and K throw, S spins, Space sounds the siren, each until released', async () => {
  await stopAll();
  await blurFocus();
  await takeLog();
  const cueOf = await page.evaluate(() => decks.map((d) => d.cue));
  const rows = [
    // [key, state while held, state after release]
    ['z', () => [decks[0].cuePreview, decks[0].playing], [true, true], [false, false]],
    ['o', () => [decks[1].cuePreview, decks[1].playing], [true, true], [false, false]],
    ['d', () => [decks[0].throwing, decks[0].ui.throwBtn.classList.contains('held')], [true, true], [false, false]],
    ['k', () => [decks[1].throwing, decks[1].ui.throwBtn.classList.contains('held')], [true, true], [false, false]],
    ['s', () => [window.__log.join(), spinBtn.classList.contains('held')], ['spin:true', true], ['spin:true,spin:false', false]],
    [' ', () => [sirenBtn.classList.contains('held'), held.has('space')], [true, true], [false, false]],
  ];
  for (const [key, probe, during, afterUp] of rows) {
    await page.keyboard.down(key);
    await page.keyboard.down(key);
    assert.deepEqual(await page.evaluate(`(${probe})()`), during, key + ' held');
    await sleep(120);
    await page.keyboard.up(key);
    assert.deepEqual(await page.evaluate(`(${probe})()`), afterUp, key + ' released');
    await takeLog();
  }
  assert.deepEqual(await page.evaluate(() => decks.map((d) => d.cue)), cueOf, 'the previews left the cues where they were');
  assert.deepEqual(await page.evaluate(() => decks.map((d) => Math.abs(d.position() - d.cue) < 0.01)), [true, true], 'back at the cue');
  assert.deepEqual(c.errors, []);
});

test('E and I sync and show the new pitch; X starts the auto-mix; F, M reach party mode and the microphone', async () => {
  await stopAll();
  await blurFocus();
  await takeLog();
  await page.evaluate(() => decks[1].ui.pitchSlider.set(0.5)); // B at +4 %
  await page.keyboard.press('e');
  const a = await page.evaluate(() => [decks[0].pitch, decks[0].ui.pitchSlider.v * decks[0].range, decks[1].pitch]);
  assert.ok(Math.abs(a[0] - a[2]) < 1e-6 && Math.abs(a[1] - a[0]) < 1e-6, `A follows B: ${a}`);
  await page.evaluate(() => decks[0].ui.pitchSlider.set(-0.25));
  await page.keyboard.press('i');
  const b = await page.evaluate(() => [decks[1].pitch, decks[1].ui.pitchSlider.v * decks[1].range, decks[0].pitch]);
  assert.ok(Math.abs(b[0] - b[2]) < 1e-6 && Math.abs(b[1] - b[0]) < 1e-6, `B follows A: ${b}`);

  await page.evaluate(() => xfSlider.set(-1));
  await page.keyboard.press('x');
  assert.equal(await page.evaluate(() => !!AutoMix.run && decks[1].playing), true);
  await page.keyboard.press('x');
  assert.equal(await page.evaluate(() => AutoMix.run), null);
  await page.keyboard.press('f');
  await page.keyboard.press('m');
  assert.deepEqual(await takeLog(), ['party', 'mic']);
  await stopAll();
  assert.deepEqual(c.errors, []);
});

test('keys typed into the name field, the library search or a focused select do nothing', async () => {
  await stopAll();
  await page.evaluate(() => xfSlider.set(0));
  await takeLog();
  await page.evaluate(() => {
    const s = document.body.appendChild(document.createElement('select'));
    s.id = '__sel';
    for (const v of ['x', 'y', 'z']) s.appendChild(new Option(v, v));
    const ta = document.body.appendChild(document.createElement('textarea'));
    ta.id = '__ta';
  });
  const targets = ['#soundName', '#__sel', '#__ta'];
  const search = await page.$('#library input[type="search"], #library input');
  if (search) targets.push('#library input');
  for (const sel of targets) {
    await page.focus(sel);
    for (const key of ['a', 'z', 'Digit1', 'ArrowLeft', 'ArrowRight', 's', 'x']) await page.keyboard.press(key);
    const st = await page.evaluate(() => [decks.map((d) => d.playing || d.cuePreview), xfSlider.v, held.size, !!AutoMix.run]);
    assert.deepEqual(st, [[false, false], 0, 0, false], sel);
    assert.deepEqual(await takeLog(), [], sel);
  }
  await page.evaluate(() => { $('#__sel').remove(); $('#__ta').remove(); $('#soundName').blur(); });
  assert.equal(await page.evaluate(() => $('#soundName').textContent), 'az1sxKELMARO DUDOD', 'the letters went into the name');
  assert.deepEqual(c.errors, []);
});

test('a window that loses the focus, or a hidden page, releases every held key', async () => {
  await stopAll();
  await blurFocus();
  for (const leave of [() => window.dispatchEvent(new Event('blur')), () => window.dispatchEvent(new PageTransitionEvent('pagehide'))]) {
    await takeLog();
    for (const key of ['z', 'd', 's', ' ']) await page.keyboard.down(key);
    assert.equal(await page.evaluate(() => held.size), 4);
    await page.evaluate(leave);
    const st = await page.evaluate(() => [held.size, decks[0].cuePreview, decks[0].playing, decks[0].throwing,
      sirenBtn.classList.contains('held'), spinBtn.classList.contains('held'), window.__log.join()]);
    assert.deepEqual(st, [0, false, false, false, false, false, 'spin:true,spin:false']);
    // The key-ups that come later find nothing held and do nothing.
    for (const key of ['z', 'd', 's', ' ']) await page.keyboard.up(key);
    assert.equal(await page.evaluate(() => window.__log.join()), 'spin:true,spin:false');
  }
  assert.deepEqual(c.errors, []);
});
