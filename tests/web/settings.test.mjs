// Settings document with its write-behind, the IndexedDB key-value store, control ids and restore.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { openConsole, startServer, launchBrowser, watchErrors, waitStarted, waitSettled, pageTimer } from './harness.mjs';

const KEY = 'sonovertex.settings.v1';
let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

// These pages look at the settings document and the key-value store alone: the pads' one-time
// install of their default sounds (which writes its flags and "pad0".."pad3") is kept out by
// refusing the sound files.
function noPadSounds() {
  const fetch0 = window.fetch;
  window.fetch = (url, ...rest) => (/(^|\/)sounds\//.test(String(url)) ? Promise.reject(new Error('sons refusés')) : fetch0(url, ...rest));
}
async function open(opts = {}) { return openConsole({ server, initScript: noPadSounds, ...opts }); }
const reload = async (page) => { await page.reload(); await waitStarted(page); };
const stored = (page) => page.evaluate((k) => localStorage.getItem(k), KEY);

test('write-behind: one write 300 ms after the last change; a reload before that still writes it', async (t) => {
  const c = await open();
  t.after(() => c.close());
  const { page } = c;
  assert.equal(await stored(page), null, 'a first start writes nothing');
  assert.equal(await page.evaluate(() => Persist.get('nothing', 'dflt')), 'dflt');

  // A stream of changes 100 ms apart is written once, 300 ms after the last.
  const timeline = await page.evaluate((k) => new Promise((resolve) => {
    const seen = [];
    for (let i = 1; i <= 4; i++) setTimeout(() => Persist.set('turn', i), i * 100);
    const look = () => seen.push(localStorage.getItem(k));
    setTimeout(look, 650);   // 250 ms after the last change
    setTimeout(() => { look(); resolve(seen); }, 800);
  }), KEY);
  assert.deepEqual(timeline, [null, '{"turn":4}']);

  // A quick close or reload inside the delay writes the change on the way out.
  await page.evaluate(() => Persist.set('late', 'sauvé'));
  await reload(page);
  assert.equal(await page.evaluate(() => Persist.get('late', 'absent')), 'sauvé');

  await page.evaluate(() => Persist.set('late', 'gardé'));
  await page.waitForTimeout(450);
  await reload(page);
  assert.equal(await page.evaluate(() => Persist.get('late')), 'gardé');
  assert.deepEqual(c.errors, []);
});

test('stored false and null are returned as such; unreadable documents start empty', async (t) => {
  const c = await open();
  t.after(() => c.close());
  const { page } = c;
  const rows = [
    ['{"view3d":false,"midiMaps":null,"n":0}', [false, null, 0, 'd']],
    ['{not json', [true, 'dm', 5, 'd']],
    ['[1,2]', [true, 'dm', 5, 'd']],
    ['null', [true, 'dm', 5, 'd']],
    ['', [true, 'dm', 5, 'd']],
  ];
  for (const [text, want] of rows) {
    await page.evaluate(([k, t]) => localStorage.setItem(k, t), [KEY, text]);
    await reload(page);
    const got = await page.evaluate(() => [Persist.get('view3d', true), Persist.get('midiMaps', 'dm'), Persist.get('n', 5), Persist.get('absent', 'd')]);
    assert.deepEqual(got, want, text);
  }
  // The broken document is replaced by a good one at the next change.
  await page.evaluate(() => Persist.set('mono', true));
  await pageTimer(page, 400);
  assert.deepEqual(JSON.parse(await stored(page)), { mono: true });
  assert.deepEqual(c.errors, []);
});

test('reset empties the document and leaves the other entries and the key-value store', async (t) => {
  const c = await open();
  t.after(() => c.close());
  const { page } = c;
  await page.evaluate(async () => {
    localStorage.setItem('sonovertex.name', 'Jah Shaka');
    Store.set('a', { bpm: 99 });
    Persist.set('theme', 'neon');
    await Persist.idbSet('libHandles', ['h']);
    await new Promise((r) => setTimeout(r, 350));
    Persist.set('mono', true);   // a pending write must not bring the old document back
    Persist.reset();
  });
  await pageTimer(page, 400);
  assert.equal(await stored(page), null);
  await reload(page);
  const r = await page.evaluate(async () => [Persist.get('theme', 'rasta'), Persist.get('mono', false),
    localStorage.getItem('sonovertex.name'), await Store.ready.then(() => Store.get('a')), await Persist.idbGet('libHandles')]);
  assert.deepEqual(r, ['rasta', false, 'Jah Shaka', { bpm: 99 }, ['h']]);
  assert.deepEqual(c.errors, []);
});

test('the committed copy wins over an older localStorage document; hostile copies and stamps are ignored', async (t) => {
  const c = await open();
  await c.context.addInitScript(() => {
    // The committed copy, read and written as the page does: one transaction of its own.
    window.copyStore = (mode, act) => new Promise((resolve, reject) => {
      const r = indexedDB.open('sonovertex.settings', 1);
      r.onupgradeneeded = () => r.result.createObjectStore('doc');
      r.onerror = () => reject(r.error);
      r.onsuccess = () => {
        const tx = r.result.transaction('doc', mode), req = act(tx.objectStore('doc'));
        tx.oncomplete = () => { r.result.close(); resolve(req.result); };
        tx.onerror = () => reject(tx.error);
      };
    });
  });
  await reload(c.page);
  t.after(() => c.close());
  const { page } = c;
  const T = 1.7e12;
  // [copy in the key-value store, localStorage stamp, theme found]: localStorage holds "neon".
  const rows = [
    [{ at: T + 1, doc: '{"theme":"or"}' }, String(T), 'or'],
    [{ at: T + 1, doc: '{"theme":"or"}' }, null, 'or'],
    [{ at: T, doc: '{"theme":"or"}' }, String(T), 'neon'],
    [{ at: T - 1, doc: '{"theme":"or"}' }, String(T), 'neon'],
    [{ at: T + 1, doc: '{"theme":"or"}' }, String(T + 5), 'neon'],
    [{ at: T + 1, doc: '{"theme":"or"}' }, 'abc', 'or'],
    ['{"theme":"or"}', null, 'neon'],
    [null, null, 'neon'],
    [{ at: '9e99', doc: '{"theme":"or"}' }, null, 'neon'],
    [{ at: Infinity, doc: '{"theme":"or"}' }, null, 'neon'],
    [{ at: 9e99, doc: '{"theme":"or"}' }, null, 'neon'],
    [{ at: T + 0.5, doc: '{"theme":"or"}' }, null, 'neon'],
    [{ at: -5, doc: '{"theme":"or"}' }, null, 'neon'],
    [{ at: NaN, doc: '{"theme":"or"}' }, null, 'neon'],
    [{ at: T + 1, doc: { theme: 'or' } }, null, 'neon'],
    [{ at: T + 1, doc: '[1,2]' }, null, 'neon'],
    [{ at: T + 1, doc: '{not json' }, null, 'neon'],
    [{ at: T + 1 }, null, 'neon'],
  ];
  for (const [copy, lsStamp, want] of rows) {
    const what = JSON.stringify([copy, lsStamp]);
    await page.evaluate(async ([copy, lsStamp]) => {
      await Persist.reset();
      localStorage.setItem('sonovertex.settings.v1', '{"theme":"neon"}');
      if (lsStamp === null) localStorage.removeItem('sonovertex.settings.at'); else localStorage.setItem('sonovertex.settings.at', lsStamp);
      await copyStore('readwrite', (os) => os.put(copy, 'doc'));
    }, [copy, lsStamp]);
    await page.reload();
    await waitSettled(page);
    assert.equal(await page.evaluate(() => [Persist.get('theme'), document.body.dataset.theme].join()), [want, want].join(), what);
  }
  // The next change is written with a stamp above both copies.
  const stamps = await page.evaluate(async () => {
    Persist.set('mono', true);
    while (!localStorage.getItem('sonovertex.settings.at')) await new Promise((r) => setTimeout(r, 50));
    return [Number(localStorage.getItem('sonovertex.settings.at')), (await copyStore('readonly', (os) => os.get('doc'))).at];
  });
  assert.ok(stamps[0] > T + 1 && stamps[0] === stamps[1], stamps.join());

  // A copy ahead of localStorage while another console page lives is that page's change on its way,
  // not a crash: a second window starts on localStorage, once.
  await page.evaluate(async (at) => {
    await copyStore('readwrite', (os) => os.put({ at, doc: '{"theme":"or"}' }, 'doc'));
  }, stamps[0] + 10);
  const second = await c.context.newPage();
  const loads = [];
  second.on('load', () => loads.push(1));
  await second.goto(server.url);
  await waitStarted(second);
  assert.deepEqual(await second.evaluate(async () => [await Persist.ready, Persist.get('theme')]), [true, 'neon']);
  assert.equal(loads.length, 1);
  await second.close();
  assert.deepEqual(c.errors, []);
});

test('key-value store keeps files and values across a full browser restart on the same profile', async (t) => {
  const first = await open({ keepProfile: true });
  t.after(() => first.close());
  const setup = await first.page.evaluate(async () => {
    const file = new File([new Uint8Array([1, 2, 3, 250])], 'dub.mp3', { type: 'audio/mpeg' });
    // Several writes in flight at once, each its own transaction.
    await Promise.all([
      Persist.idbSet('pad0', { name: 'dub.mp3', blob: file }),
      Persist.idbSet('libHandles', []),
      Persist.idbSet('pad1', { name: 'b.wav', blob: new Blob(['x']) }),
    ]);
    return [await Persist.idbGet('missing'), (await Persist.idbGet('pad1')).name];
  });
  assert.deepEqual(setup, [undefined, 'b.wav']);
  assert.deepEqual(first.errors, []);
  await first.context.close();

  const again = await open({ userDataDir: first.userDataDir });
  t.after(() => again.close());
  const r = await again.page.evaluate(async () => {
    const p = await Persist.idbGet('pad0');
    return [p.name, p.blob instanceof File, p.blob.name, p.blob.type, [...new Uint8Array(await p.blob.arrayBuffer())],
      await Persist.idbGet('libHandles')];
  });
  assert.deepEqual(r, ['dub.mp3', true, 'dub.mp3', 'audio/mpeg', [1, 2, 3, 250], []]);
  assert.deepEqual(again.errors, []);
});

test('an IndexedDB that cannot be opened: reads are refused, not taken for nothing stored; writes warn; the console starts', async (t) => {
  const { context, userDataDir } = await launchBrowser();
  t.after(async () => { await context.close(); rmSync(userDataDir, { recursive: true, force: true }); });
  await context.addInitScript(() => {
    Object.defineProperty(window, 'indexedDB', { value: { open() { throw new Error('refusé'); } } });
  });
  const page = context.pages()[0] ?? await context.newPage();
  const errors = watchErrors(page);
  const warnings = [];
  page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
  await page.goto(server.url);
  await waitStarted(page);
  const r = await page.evaluate(async () => {
    const read = () => Persist.idbGet('pad0').then(() => 'read', () => 'refused');
    return [await read(), await Persist.idbSet('pad0', 1), await read()];
  });
  assert.deepEqual(r, ['refused', undefined, 'refused']);
  assert.ok(warnings.some((w) => w.includes('pad0')), warnings.join('\n'));
  assert.deepEqual(errors, []);
});

test('start-up registers the console and restores knobs, never the pitch faders or the crossfader', async (t) => {
  const c = await open();
  t.after(() => c.close());
  const { page } = c;
  const ids = ['mixer|k|GAIN|1', 'mixer|k|GAIN|2', 'deck0|s|pitch|1', 'deck1|j|jog|1', 'mixer|s|xfader|1'];
  const found = await page.evaluate((ids) => ids.map((id) => Controls.get(id)?.dataset.ctl), ids);
  assert.deepEqual(found, ids);
  await page.evaluate((k) => localStorage.setItem(k, JSON.stringify({
    'v:mixer|k|GAIN|1': 5, 'v:deck0|s|pitch|1': 0.5, 'v:mixer|s|xfader|1': 1,
  })), KEY);
  await reload(page);
  const v = await page.evaluate((ids) => ids.map((id) => Controls.get(id)._ctl?.v), ids);
  assert.deepEqual([v[0], v[1], v[2], v[4]], [5, 0, 0, 0]);
  // Moving the pitch or the crossfader stores nothing.
  await page.evaluate(() => { Controls.get('deck0|s|pitch|1')._ctl.set(0.2); Controls.get('mixer|s|xfader|1')._ctl.set(-1); });
  await pageTimer(page, 400);
  assert.deepEqual(JSON.parse(await stored(page)), { 'v:mixer|k|GAIN|1': 5, 'v:deck0|s|pitch|1': 0.5, 'v:mixer|s|xfader|1': 1 });
  assert.deepEqual(c.errors, []);
});

// A fixture section with the real widgets, registered in place of the console's sections.
function buildFixture() {
  const sec = h('section');
  sec.id = 'fixSec';
  document.body.append(sec);
  window.fx = { sec, log: [] };
  const k = (label, extra) => new Knob(sec, { min: -12, max: 12, value: 0, label, onChange: (v) => fx.log.push(label + '=' + v), ...extra });
  fx.gain1 = k('GAIN');
  const eq = h('div');
  sec.append(eq);
  fx.hi = k('HI');
  const kill = h('button', '', ' K ');
  fx.hi.root.append(kill);            // a button inside a knob is a control of its own
  fx.gain2 = k('GAIN');
  fx.mid = k('MID');
  fx.pitch = new Slider(sec, { min: -1, max: 1, value: 0, cls: 'pitch', onChange: (v) => fx.log.push('pitch=' + v) });
  fx.xf = new Slider(sec, { min: -1, max: 1, value: 0, orient: 'h', cls: 'xfader' });
  fx.fader = new Slider(sec, { value: 1, cls: 'fader', onChange: (v) => fx.log.push('fader=' + v) });
  fx.plainV = new Slider(sec, { value: 0.5 });
  fx.plainH = new Slider(sec, { value: 0.5, orient: 'h' });
  const named = h('button', '', '1');
  named.dataset.name = 'pad1';
  const long = h('button', '', '   Une étiquette de bouton bien trop longue  ');
  const plat = h('div', 'platter');
  const wrap = h('div');
  wrap.append(h('button', '', 'CUE'), named, long, plat, h('button', '', 'CUE'));
  sec.append(wrap);
  Controls.sections = ['fixSec', 'noSuchSection'];
  Controls.map = new Map();
  Controls.assign();
  return [...Controls.map.keys()];
}

test('control ids of a fixture section built with the real widgets', async (t) => {
  const c = await open();
  t.after(() => c.close());
  const ids = await c.page.evaluate(buildFixture);
  assert.deepEqual(ids, [
    'fixSec|k|GAIN|1', 'fixSec|k|HI|1', 'fixSec|b|K|1', 'fixSec|k|GAIN|2', 'fixSec|k|MID|1',
    'fixSec|s|pitch|1', 'fixSec|s|xfader|1', 'fixSec|s|fader|1', 'fixSec|s|v|1', 'fixSec|s|h|1',
    'fixSec|b|CUE|1', 'fixSec|b|pad1|1', 'fixSec|b|Une étiquette de bouton |1', 'fixSec|j|jog|1', 'fixSec|b|CUE|2',
  ]);
  const r = await c.page.evaluate(() => [fx.gain2.root.dataset.ctl, Controls.get('fixSec|k|GAIN|2') === fx.gain2.root,
    Controls.get('fixSec|k|NOPE|1'), document.querySelector('#fixSec .platter').dataset.ctl]);
  assert.deepEqual(r, ['fixSec|k|GAIN|2', true, null, 'fixSec|j|jog|1']);
  assert.deepEqual(c.errors, []);
});

test('changes are stored under their control id except for pitch and crossfader; restore applies numbers only', async (t) => {
  const c = await open();
  t.after(() => c.close());
  const { page } = c;
  await page.evaluate(buildFixture);
  const saved = await page.evaluate(async (k) => {
    const lone = new Knob(document.body, { label: 'LONE' });   // no control id: never stored
    lone.set(0.7);
    fx.gain1.set(3);
    fx.gain2.set(-4, true);                                   // silent sets are stored too
    fx.fader.set(0.5);
    fx.pitch.set(0.3);
    fx.xf.set(-1);
    await new Promise((r) => setTimeout(r, 400));
    return [JSON.parse(localStorage.getItem(k)), Controls.noSave(fx.pitch), Controls.noSave(fx.xf), Controls.noSave(fx.fader),
      Controls.noSave(fx.gain1)];
  }, KEY);
  assert.deepEqual(saved, [{ 'v:fixSec|k|GAIN|1': 3, 'v:fixSec|k|GAIN|2': -4, 'v:fixSec|s|fader|1': 0.5 }, true, true, false, false]);

  // Stored values from an earlier start: unknown ids and non-numbers are left alone, pitch is never restored.
  await page.evaluate((k) => localStorage.setItem(k, JSON.stringify({
    'v:fixSec|k|GAIN|1': 6, 'v:fixSec|k|MID|1': '7', 'v:fixSec|k|HI|1': null, 'v:fixSec|s|fader|1': 0.25,
    'v:fixSec|s|pitch|1': 0.9, 'v:fixSec|k|GONE|1': 2, 'v:fixSec|k|GAIN|2': 99,
  })), KEY);
  await reload(page);
  await page.evaluate(buildFixture);
  const r = await page.evaluate(() => {
    fx.log = [];
    Controls.restore();
    return [fx.log, fx.gain1.v, fx.gain2.v, fx.mid.v, fx.hi.v, fx.pitch.v, fx.fader.v];
  });
  assert.deepEqual(r, [['GAIN=6', 'GAIN=12', 'fader=0.25'], 6, 12, 0, 0, 0, 0.25]);
  assert.deepEqual(c.errors, []);
});
