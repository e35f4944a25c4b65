// MIDI Learn against a fake Web MIDI access (headless Chromium has no ports and refuses access): opening,
// the device list, learning knobs, faders, buttons and platters, the jog law, unmapping, the stored map.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, startServer, waitStarted, pageTimer } from './harness.mjs';
import { clickMp3, loadByDrop, sleep } from './panel-fixtures.mjs';

const KEY = 'sonovertex.settings.v1';
// Writes the settings document through the page's own memory copy, so that no later write of the page
// (its write-behind, its flush on leaving) can put the old document back.
const writeDoc = (page, doc) => page.evaluate((d) => {
  Persist.reset();
  for (const [k, v] of Object.entries(d)) Persist.set(k, v);
}, doc);

// Installed before the page's scripts: a controller "in1" plugged in, messages fed by __midi.send.
function fakeMidi() {
  const inputs = new Map();
  const m = window.__midi = { requests: 0, refuse: false, access: null, toasts: [] };
  navigator.requestMIDIAccess = async () => {
    m.requests++;
    await new Promise((r) => setTimeout(r, 30));
    if (m.refuse) throw new DOMException('refused', 'SecurityError');
    m.access ??= { inputs, outputs: new Map(), sysexEnabled: false, onstatechange: null };
    return m.access;
  };
  m.plug = (id, name) => {
    const port = { id, name, type: 'input', state: 'connected', onmidimessage: null };
    inputs.set(id, port);
    m.access?.onstatechange?.({ port });
  };
  m.unplug = (id) => { const port = inputs.get(id); port.state = 'disconnected'; m.access?.onstatechange?.({ port }); };
  m.change = (id) => m.access?.onstatechange?.({ port: inputs.get(id) });
  m.send = (bytes, id = 'in1') => inputs.get(id).onmidimessage?.({ data: new Uint8Array(bytes), target: inputs.get(id) });
  m.plug('in1', 'Pad <b>Ctl</b>');
  addEventListener('DOMContentLoaded', () => {
    const el = document.getElementById('toast');
    new MutationObserver(() => { if (el.textContent) m.toasts.push(el.textContent); }).observe(el, { childList: true, characterData: true, subtree: true });
  });
}

let server, c, page;
before(async () => {
  server = await startServer();
  c = await openConsole({ server });
  page = c.page;
  await c.context.addInitScript(fakeMidi);
  await reload();
  await loadByDrop(page, 0, clickMp3(12), 'a.mp3');
});
after(async () => {
  await c?.close();
  await server?.stop();
});

async function reload() {
  await page.reload();
  await waitStarted(page);
}
const send = (bytes) => page.evaluate((b) => __midi.send(b), bytes);
const toasts = () => page.evaluate(() => __midi.toasts.splice(0));
// A real mouse press on a control (MIDI Learn takes it before the control does).
async function pressCtl(id, button = 'left') {
  const p = await page.evaluate((id) => {
    const el = Controls.get(id);
    el.scrollIntoView({ block: 'center' });
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + Math.min(r.height / 2, 20) };
  }, id);
  await page.mouse.click(p.x, p.y, { button });
}
async function learn(id, bytes) {
  await pressCtl(id);
  assert.equal(await page.evaluate((id) => Midi.sel === Controls.get(id) && Midi.sel.classList.contains('learn-sel'), id), true, id + ' selected');
  await send(bytes);
}
const learnMode = async (on) => {
  if (await page.evaluate(() => Midi.learn) !== on) await page.click('#midiBtn');
  assert.equal(await page.evaluate(() => [Midi.learn, document.body.classList.contains('midi-learn'), $('#midiBtn').classList.contains('on')].join()), [on, on, on].join());
};

test('opening: two calls ask once; the controller is announced and listed as text; state changes keep one entry', async () => {
  await toasts();
  const opened = await page.evaluate(() => Promise.all([Midi.init(), Midi.init()]));
  assert.deepEqual(opened, [true, true]);
  assert.deepEqual(await page.evaluate(() => [__midi.requests, Midi.devices, Persist.get('midiEnabled')]), [1, ['Pad <b>Ctl</b>'], true]);
  assert.deepEqual(await toasts(), ['MIDI connecté : Pad <b>Ctl</b>']);

  await page.evaluate(() => { for (let i = 0; i < 10; i++) __midi.change('in1'); });
  assert.deepEqual(await page.evaluate(() => Midi.devices), ['Pad <b>Ctl</b>']);
  assert.deepEqual(await toasts(), []);
  await page.evaluate(() => __midi.plug('in2', 'Jog Box'));
  assert.deepEqual(await toasts(), ['MIDI connecté : Pad <b>Ctl</b>, Jog Box']);
  await page.evaluate(() => __midi.unplug('in2'));
  assert.deepEqual(await page.evaluate(() => Midi.devices), ['Pad <b>Ctl</b>']);
  assert.deepEqual(await toasts(), ['MIDI connecté : Pad <b>Ctl</b>']);
  await page.evaluate(() => __midi.unplug('in1'));
  assert.deepEqual(await page.evaluate(() => Midi.devices), []);
  assert.deepEqual(await toasts(), [], 'an empty list is not announced');
  await page.evaluate(() => __midi.plug('in1', 'Pad <b>Ctl</b>'));
  await toasts();

  await page.click('#setBtn');
  await page.waitForFunction(() => $('#settingsBody .set-status'));
  const status = await page.evaluate(() => [$('#settingsBody .set-status').textContent, $('#settingsBody .set-status').children.length]);
  assert.deepEqual(status, ['🟢 Pad <b>Ctl</b>', 0]);
  await page.click('#settings .close-set');

  // The next start opens MIDI quietly by itself (once the settings are written).
  await page.waitForTimeout(400);
  await reload();
  await page.waitForFunction(() => Midi.access);
  assert.deepEqual(await page.evaluate(() => [__midi.requests, Midi.devices.length]), [1, 1]);
  assert.deepEqual(c.errors, []);
});

test('refused access: announced when asked, silent when quiet; nothing is opened', async () => {
  await writeDoc(page, {});
  await reload();
  const r = await page.evaluate(async () => {
    __midi.refuse = true;
    const quiet = await Midi.init(true);
    const quietToasts = __midi.toasts.splice(0);
    const loud = await Midi.init();
    return [quiet, quietToasts, loud, __midi.toasts.splice(0), !!Midi.access];
  });
  assert.deepEqual(r, [false, [], false, ['Accès MIDI refusé'], false]);
  assert.deepEqual(c.errors, []);
});

test('a CC learned onto a knob drives it over its whole range; learning swallows the press and drives nothing', async () => {
  await reload();
  await page.evaluate(() => Midi.init());
  const id = 'mixer|k|GAIN|1';
  const knob = () => page.evaluate((id) => Controls.get(id)._ctl.v, id);
  await learnMode(true);
  await toasts();
  await send([0xb0, 7, 100]); // nothing selected: nothing happens
  assert.deepEqual(await page.evaluate(() => Midi.maps), {});
  await learn(id, [0xb0, 7, 100]);
  assert.deepEqual(await page.evaluate(() => Midi.maps), { 'c:0:7': id });
  assert.equal(await knob(), 0, 'during MIDI Learn messages drive nothing');
  assert.ok((await toasts()).includes('Assigné ✓'));
  assert.equal(await page.evaluate((id) => [Controls.get(id).classList.contains('midi-mapped'), !!Midi.sel].join(), id), 'true,false');
  await learnMode(false);

  const rows = [[127, 12], [0, -12], [64, -12 + 24 * 64 / 127], [0xb1, null]];
  for (const [v, want] of rows) {
    if (want === null) { await send([0xb1, 7, 127]); assert.equal(await knob(), -12 + 24 * 64 / 127, 'another channel is another key'); continue; }
    await send([0xb0, 7, v]);
    assert.ok(Math.abs(await knob() - want) < 1e-9, `CC ${v}`);
  }
  await send([0x90, 7, 100]); // a note with the same number is another key
  await send([0xa0, 7, 100]); // aftertouch: ignored
  assert.ok(Math.abs(await knob() - (-12 + 24 * 64 / 127)) < 1e-9);
  await pageTimer(page, 400);
  assert.deepEqual(await page.evaluate((k) => JSON.parse(localStorage.getItem(k)).midiMaps, KEY), { 'c:0:7': id });
  assert.deepEqual(c.errors, []);
});

test('a note learned onto CUE holds and releases it; a CC on a toggle button presses on the way up from 0 only', async () => {
  await reload();
  await page.waitForFunction(() => Midi.access);
  await loadByDrop(page, 0, clickMp3(12), 'a.mp3');
  await page.evaluate(() => { decks[0].seek(decks[0].cue); });
  await learnMode(true);
  await learn('deck0|b|CUE|1', [0x99, 36, 100]);
  await send([0x89, 36, 0]); // the release after learning spoils nothing
  const kill = 'mixer|b|K|1';
  await learn(kill, [0xb0, 20, 5]);
  assert.deepEqual(await page.evaluate(() => [Midi.maps['n:9:36'], Midi.maps['c:0:20'], decks[0].cuePreview, Controls.get('mixer|b|K|1').classList.contains('on')]),
    ['deck0|b|CUE|1', kill, false, false], 'the learning presses did not act');
  await learnMode(false);

  const cue = () => page.evaluate(() => [decks[0].cuePreview, decks[0].playing, Controls.get('deck0|b|CUE|1').classList.contains('held')]);
  await send([0x99, 36, 90]);
  assert.deepEqual(await cue(), [true, true, true]);
  await sleep(150);
  await send([0x89, 36, 0]);
  assert.deepEqual(await cue(), [false, false, false]);
  await send([0x99, 36, 90]);
  await send([0x99, 36, 0]); // note on with velocity 0 is a release
  assert.deepEqual(await cue(), [false, false, false]);

  const killOn = () => page.evaluate(() => Controls.get('mixer|b|K|1').classList.contains('on'));
  for (const v of [10, 50, 90, 127]) await send([0xb0, 20, v]);
  assert.equal(await killOn(), true, 'one press for a whole turn up');
  await send([0xb0, 20, 0]);
  assert.equal(await killOn(), true);
  await send([0xb0, 20, 30]);
  assert.equal(await killOn(), false, 'the next turn up presses again');
  await send([0xb0, 20, 0]);
  assert.deepEqual(c.errors, []);
});

test('jog wheel law while stopped and while playing; pitch bend covers a fader', async () => {
  await reload();
  await page.waitForFunction(() => Midi.access);
  await loadByDrop(page, 0, clickMp3(12), 'a.mp3');
  await learnMode(true);
  await learn('deck0|j|jog|1', [0xb1, 16, 1]);
  await learn('deck0|s|pitch|1', [0xe0, 0, 64]);
  await learnMode(false);
  assert.deepEqual(await page.evaluate(() => [Midi.maps['c:1:16'], Midi.maps['p:0:0']]), ['deck0|j|jog|1', 'deck0|s|pitch|1']);

  await page.evaluate(() => decks[0].seek(5));
  const pos = () => page.evaluate(() => decks[0].position());
  const rows = [[1, 5.015], [127, 5], [3, 5.045], [64, 5.045 - 0.96], [0, 5.045 - 0.96]];
  for (const [v, want] of rows) {
    await send([0xb1, 16, v]);
    assert.ok(Math.abs(await pos() - want) < 1e-6, `stopped, value ${v}: ${await pos()} vs ${want}`);
  }
  await page.evaluate(() => [0x90, 0xe0].forEach((s) => __midi.send([s | 1, 16, 100]))); // notes and bends on a platter do nothing
  assert.ok(Math.abs(await pos() - (5.045 - 0.96)) < 1e-6);

  const nudge = await page.evaluate(async () => {
    decks[0].play();
    __midi.send([0xb1, 16, 3]);
    const during = decks[0].nudge;
    __midi.send([0xb1, 16, 125]);
    const back = decks[0].nudge;
    __midi.send([0xb1, 16, 60]);
    const capped = decks[0].nudge;
    await new Promise((r) => setTimeout(r, 300));
    const after = decks[0].nudge;
    decks[0].pause();
    return [during, back, capped, after];
  });
  assert.deepEqual(nudge.map((x) => Math.round(x * 1e6) / 1e6), [0.09, -0.09, 0.5, 0]);

  const fader = async (lsb, msb) => { await send([0xe0, lsb, msb]); return page.evaluate(() => decks[0].ui.pitchSlider.v); };
  const s = await page.evaluate(() => [decks[0].ui.pitchSlider.o.min, decks[0].ui.pitchSlider.o.max]);
  assert.equal(await fader(0, 0), s[0]);
  assert.equal(await fader(127, 127), s[1]);
  const mid = await fader(0, 64);
  assert.ok(Math.abs(mid - (s[0] + s[1]) / 2) < 0.01 * (s[1] - s[0]), `centre near the middle: ${mid}`);
  await fader(0, 64);
  assert.deepEqual(c.errors, []);
});

test('the map survives a reload; right-click unmaps, and the removal holds; unreadable maps are ignored', async () => {
  await writeDoc(page, { midiEnabled: true, midiMaps: { 'c:0:7': 'mixer|k|GAIN|1', 'c:0:8': 'mixer|k|GAIN|2' } });
  await reload();
  await page.waitForFunction(() => Midi.access);
  const marks = () => page.evaluate(() => $$('.midi-mapped').map((e) => e.dataset.ctl).sort());
  assert.deepEqual(await marks(), ['mixer|k|GAIN|1', 'mixer|k|GAIN|2']);
  await send([0xb0, 8, 127]);
  assert.equal(await page.evaluate(() => Controls.get('mixer|k|GAIN|2')._ctl.v), 12);

  await learnMode(true);
  await toasts();
  await pressCtl('mixer|k|GAIN|1', 'right');
  assert.deepEqual(await toasts(), ['Assignation supprimée']);
  assert.deepEqual(await marks(), ['mixer|k|GAIN|2']);
  await pressCtl('mixer|k|HI|1', 'right'); // nothing assigned: said all the same
  assert.deepEqual(await toasts(), ['Assignation supprimée']);
  await learnMode(false);
  await page.waitForTimeout(400);
  await reload();
  await page.waitForFunction(() => Midi.access);
  assert.deepEqual(await page.evaluate(() => Midi.maps), { 'c:0:8': 'mixer|k|GAIN|2' });
  assert.deepEqual(await marks(), ['mixer|k|GAIN|2']);

  const rows = [
    ['"garbage"', {}],
    ['[["c:0:7","mixer|k|GAIN|1"]]', {}],
    ['null', {}],
    ['{"c:0:7":5,"zz":"mixer|k|GAIN|1","c:16:1":"x","n:0:128":"x","c:0:9":"mixer|k|GAIN|1"}', { 'c:0:9': 'mixer|k|GAIN|1' }],
  ];
  for (const [maps, want] of rows) {
    await writeDoc(page, { midiEnabled: true, midiMaps: JSON.parse(maps) });
    await reload();
    await page.waitForFunction(() => Midi.access);
    assert.deepEqual(await page.evaluate(() => Midi.maps), want, maps);
  }
  await send([0xb0, 9, 0]);
  assert.equal(await page.evaluate(() => Controls.get('mixer|k|GAIN|1')._ctl.v), -12);
  assert.deepEqual(c.errors, []);
});

test('the "Contrôleur MIDI" card: start, MIDI LEARN from the card, clearing after a confirmation', async () => {
  await writeDoc(page, { midiMaps: { 'c:0:7': 'mixer|k|GAIN|1' } });
  await reload();
  await page.click('#setBtn');
  const card = page.locator('#settingsBody .set-card', { hasText: 'Contrôleur MIDI' });
  const look = () => card.evaluate((el) => [el.querySelector('.set-status').textContent, ...[...el.querySelectorAll('button')].map((b) => b.textContent)]);
  await page.waitForFunction(() => $('#settingsBody .set-status'));
  assert.deepEqual(await look(), ['⚪ MIDI pas encore activé', 'Activer le MIDI', 'MIDI LEARN', 'Effacer (1)']);
  await card.locator('button', { hasText: 'Activer le MIDI' }).click();
  await page.waitForFunction(() => $$('#settingsBody button').some((b) => b.textContent === 'MIDI activé ✓'));
  assert.deepEqual(await look(), ['🟢 Pad <b>Ctl</b>', 'MIDI activé ✓', 'MIDI LEARN', 'Effacer (1)']);

  await card.locator('button', { hasText: 'Effacer' }).click();
  assert.equal(await page.locator('.confirm-ov .c-msg').textContent(), 'Effacer toutes les assignations MIDI ?');
  await page.locator('.confirm-ov .c-yes').click();
  await page.waitForFunction(() => $$('#settingsBody button').some((b) => b.textContent === 'Effacer (0)'));
  assert.deepEqual(await page.evaluate(() => [Midi.maps, $$('.midi-mapped').length]), [{}, 0]);

  await card.locator('button', { hasText: 'MIDI LEARN' }).click();
  await page.waitForFunction(() => Midi.learn);
  assert.equal(await page.evaluate(() => $('#settings').classList.contains('hidden')), true);
  await learnMode(false);
  assert.deepEqual(c.errors, []);
});
