// Knob and Slider widgets and the page helpers, driven with real pointer and wheel input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole } from './harness.mjs';

let c, page;
before(async () => { c = await openConsole(); page = c.page; });
after(async () => { await c?.close(); });

// A fixed box over the console where each test builds its own widgets; `window.fx` keeps them.
async function fixture() {
  await page.evaluate(() => {
    document.getElementById('wfix')?.remove();
    const box = h('div');
    box.id = 'wfix';
    box.style.cssText = 'position:fixed;left:200px;top:200px;z-index:9999;display:flex;gap:40px;padding:20px;background:#000';
    document.body.append(box);
    window.fx = { box, changes: [], hooks: [] };
    // Record the hook calls while keeping the real hook's storing.
    if (!window.__realHook) window.__realHook = onCtlChange;
    window.onCtlChange = (w) => { window.fx.hooks.push(w.v); window.__realHook(w); };
  });
}

async function centre(selector) {
  const b = await page.locator(selector).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2, box: b };
}

test('knob drag follows the pointer from the press: 160 px sweep the range, Shift a fifth', async () => {
  await fixture();
  await page.evaluate(() => {
    fx.k = new Knob(fx.box, { min: -26, max: 8, value: 0, label: 'HI', format: fmtDb, onChange: (v) => fx.changes.push(v) });
  });
  // Construction calls onChange once with the start value, and not the hook.
  assert.deepEqual(await page.evaluate(() => [fx.changes, fx.hooks.length]), [[0], 0]);

  const p = await centre('#wfix .knob svg');
  const rows = [
    { shift: false, dy: -160, want: 8 },      // 0 + 34 clamps at the top
    { shift: true, dy: -160, want: 6.8 },     // 34 * 0.2
    { shift: false, dy: 40, want: -8.5 },     // 40 px down is a quarter of the range
    { shift: true, dy: 80, want: -3.4 },
  ];
  for (const r of rows) {
    await page.evaluate(() => fx.k.set(0, true));
    await page.mouse.move(p.x, p.y);
    await page.mouse.down();
    if (r.shift) await page.keyboard.down('Shift');
    await page.mouse.move(p.x, p.y + r.dy / 2, { steps: 3 });
    await page.mouse.move(p.x, p.y + r.dy, { steps: 3 });
    const during = await page.evaluate(() => [fx.k.dragging, fx.k.labelEl.textContent, fx.k.labelEl.classList.contains('val')]);
    await page.mouse.up();
    if (r.shift) await page.keyboard.up('Shift');
    const v = await page.evaluate(() => fx.k.v);
    assert.ok(Math.abs(v - r.want) < 1e-9, `shift=${r.shift} dy=${r.dy}: ${v} != ${r.want}`);
    assert.deepEqual(during, [true, fmtDbNode(r.want), true]);
  }
  assert.equal(await page.evaluate(() => fx.k.dragging), false);
  assert.deepEqual(c.errors, []);
});

function fmtDbNode(v) { return (v > 0 ? '+' : '') + v.toFixed(1) + ' dB'; }

test('knob wheel steps 0.025 of the range, 0.005 with Shift; rolling away raises', async () => {
  await fixture();
  await page.evaluate(() => { fx.k = new Knob(fx.box, { min: 0, max: 1, value: 0.5, label: 'ECHO' }); });
  const p = await centre('#wfix .knob svg');
  await page.mouse.move(p.x, p.y);
  const rows = [
    { shift: false, dy: -100, want: 0.525 },
    { shift: false, dy: -3, want: 0.55 },     // one step whatever the size
    { shift: false, dy: 250, want: 0.525 },
    { shift: true, dy: -100, want: 0.53 },
    { shift: true, dy: 100, want: 0.525 },
  ];
  for (const r of rows) {
    if (r.shift) await page.keyboard.down('Shift');
    await page.mouse.wheel(0, r.dy);
    if (r.shift) await page.keyboard.up('Shift');
    await page.waitForFunction((w) => Math.abs(fx.k.v - w) < 1e-9, r.want, { timeout: 30000 })
      .catch(async () => assert.fail(`wheel ${r.dy} shift=${r.shift}: ${await page.evaluate(() => fx.k.v)} != ${r.want}`));
  }
  // The page itself did not scroll under the wheel.
  assert.equal(await page.evaluate(() => document.querySelector('.app-scroll').scrollTop), 0);
  assert.deepEqual(c.errors, []);
});

test('knob value display, double-click reset and the hide 900 ms later', async () => {
  await fixture();
  await page.evaluate(() => { fx.k = new Knob(fx.box, { min: 0, max: 1.5, value: 1, def: 0.75, label: 'MASTER', format: fmtPct, tip: 'Volume' }); });
  assert.equal(await page.getAttribute('#wfix .knob', 'title'), 'Volume — glisser haut/bas · Maj = précis · double-clic = reset');
  const p = await centre('#wfix .knob svg');
  // The hide is timed in the page, from the double-click's own time stamp: never before 900 ms.
  await page.evaluate(() => {
    window.__dbl = 0; window.__hid = 0;
    fx.k.labelEl.closest('.knob').addEventListener('dblclick', (e) => { window.__dbl = e.timeStamp; }, { capture: true, once: true });
    new MutationObserver((l, obs) => {
      if (fx.k.labelEl.textContent !== 'MASTER') return;
      window.__hid = performance.now();
      obs.disconnect();
    }).observe(fx.k.labelEl, { childList: true, characterData: true, subtree: true, attributes: true });
  });
  await page.mouse.dblclick(p.x, p.y);
  const shown = await page.evaluate(() => [fx.k.v, fx.k.labelEl.textContent, fx.k.labelEl.className]);
  assert.deepEqual(shown, [0.75, '75%', 'k-label val']);
  await page.waitForFunction(() => fx.k.labelEl.textContent === 'MASTER' && !fx.k.labelEl.classList.contains('val'), null, { timeout: 30000 });
  const t = await page.evaluate(() => ({ dbl: window.__dbl, hid: window.__hid }));
  assert.ok(t.dbl > 0 && t.hid - t.dbl >= 900, `label hidden ${t.hid - t.dbl} ms after the double-click`);
  assert.deepEqual(c.errors, []);
});

test('knob drawing: rotation, value arc from the minimum or from the default of a bipolar knob', async () => {
  await fixture();
  const rows = await page.evaluate(() => {
    const mk = (o) => new Knob(fx.box, o);
    const read = (k) => [k.rot.getAttribute('transform'), k.valArc.getAttribute('d'), String(k.valArc.style.opacity)];
    const out = {};
    const plain = mk({ min: 0, max: 1, value: 0 });
    out.plainMin = read(plain);
    plain.set(1);
    out.plainMax = read(plain);
    const bi = mk({ min: -1, max: 1, value: 0, bipolar: true });
    out.biDef = read(bi);
    bi.set(1);
    out.biMax = read(bi);
    bi.set(-0.5);
    out.biNeg = read(bi);
    out.kc = mk({ color: '#ef4134' }).root.style.getPropertyValue('--kc');
    out.parts = ['k-track', 'k-val', 'k-rot', 'k-skirt', 'k-knurl', 'k-cap', 'k-ptr', 'k-shine', 'k-label']
      .map((cls) => plain.root.querySelectorAll('.' + cls).length);
    out.viewBox = plain.svg.getAttribute('viewBox');
    out.ctl = plain.root._ctl === plain;
    return out;
  });
  assert.deepEqual(rows.plainMin, ['rotate(-135.0 20 20)', 'M8.69 31.31 A16 16 0 0 1 8.57 31.19', '0']);
  assert.deepEqual(rows.plainMax, ['rotate(135.0 20 20)', 'M8.69 31.31 A16 16 0 1 1 31.31 31.31', '1']);
  assert.deepEqual(rows.biDef, ['rotate(0.0 20 20)', 'M20.00 4.00 A16 16 0 0 1 20.17 4.00', '0']);
  assert.deepEqual(rows.biMax, ['rotate(135.0 20 20)', 'M20.00 4.00 A16 16 0 0 1 31.31 31.31', '1']);
  assert.deepEqual(rows.biNeg, ['rotate(-67.5 20 20)', 'M5.22 13.88 A16 16 0 0 1 20.00 4.00', '1']);
  assert.equal(rows.kc, '#ef4134');
  assert.deepEqual(rows.parts, [1, 1, 1, 1, 1, 1, 1, 1, 1]);
  assert.equal(rows.viewBox, '0 0 40 40');
  assert.equal(rows.ctl, true);
  assert.deepEqual(c.errors, []);
});

test('set clamps, calls onChange unless silent and the hook in both cases', async () => {
  await fixture();
  const r = await page.evaluate(() => {
    const k = new Knob(fx.box, { min: 0, max: 10, value: 2, onChange: (v) => fx.changes.push(v) });
    k.set(12); k.set(-3, true); k.set(4);
    const s = new Slider(fx.box, { min: 0, max: 1, value: 1, onChange: (v) => fx.changes.push('s' + v) });
    s.set(0.25, true);
    return [fx.changes, fx.hooks, k.v, s.v];
  });
  assert.deepEqual(r, [[2, 10, 4, 's1'], [10, 0, 4, 0.25], 4, 0.25]);
  assert.deepEqual(c.errors, []);
});

test('inverted vertical slider: minimum at the top, dragging down raises; no jump on press', async () => {
  await fixture();
  await page.evaluate(() => {
    fx.s = new Slider(fx.box, { min: -1, max: 1, value: -1, invert: true, cls: 'pitch', title: 'Pitch' });
  });
  const root = await page.locator('#wfix .slider').boundingBox();
  const thumbTop = async () => (await page.locator('#wfix .s-thumb').boundingBox());
  const th = await page.evaluate(() => fx.s.thumbLen());
  assert.equal(th, 18);
  let t = await thumbTop();
  assert.ok(Math.abs(t.y - root.y) < 0.6, `min at top: thumb ${t.y} root ${root.y}`);
  await page.evaluate(() => fx.s.set(1));
  t = await thumbTop();
  assert.ok(Math.abs(t.y + t.height - (root.y + root.height)) < 0.6, 'max at the bottom');
  await page.evaluate(() => fx.s.set(0));
  const fill = await page.locator('#wfix .s-fill').boundingBox();
  assert.ok(Math.abs(fill.height - ((root.height - th) * 0.5 + th / 2)) < 0.6, `fill ${fill.height}`);

  // Press near the bottom: the value stays; 30 px down raises it by 30 / (150 - 18) of the span.
  const x = root.x + root.width / 2, y = root.y + root.height - 5;
  await page.mouse.move(x, y);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => fx.s.v), 0);
  await page.mouse.move(x, y + 30, { steps: 3 });
  await page.mouse.up();
  const want = 30 / (root.height - th) * 2;
  const v = await page.evaluate(() => fx.s.v);
  assert.ok(Math.abs(v - want) < 1e-6, `${v} != ${want}`);
  // Wheel towards the user on an inverted slider raises too (0.02 of the span), Shift 0.004.
  await page.mouse.move(x, root.y + 20);
  await page.evaluate(() => fx.s.set(0, true));
  await page.mouse.wheel(0, 100);
  await page.waitForFunction(() => Math.abs(fx.s.v - 0.04) < 1e-9);
  await page.keyboard.down('Shift');
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Shift');
  await page.waitForFunction(() => Math.abs(fx.s.v - 0.032) < 1e-9);
  await page.mouse.dblclick(x, root.y + 20);
  assert.equal(await page.evaluate(() => fx.s.v), -1);
  assert.equal(await page.getAttribute('#wfix .slider', 'title'), 'Pitch');
  assert.equal(await page.getAttribute('#wfix .slider', 'class'), 'slider slider-v pitch');
  assert.deepEqual(c.errors, []);
});

test('horizontal slider: right raises, Shift moves 0.15 as far', async () => {
  await fixture();
  await page.evaluate(() => { fx.s = new Slider(fx.box, { min: -1, max: 1, value: 0, orient: 'h', cls: 'xfader' }); });
  const b = await page.locator('#wfix .slider').boundingBox();
  const th = await page.evaluate(() => fx.s.thumbLen());
  assert.equal(th, 30);
  const travel = b.width - th;
  const x = b.x + b.width / 2, y = b.y + b.height / 2;
  for (const [shift, dx, want] of [[false, 40, 80 / travel], [true, 40, 0.15 * 80 / travel], [false, -40, -80 / travel]]) {
    await page.evaluate(() => fx.s.set(0, true));
    await page.mouse.move(x, y);
    await page.mouse.down();
    if (shift) await page.keyboard.down('Shift');
    await page.mouse.move(x + dx, y, { steps: 4 });
    await page.mouse.up();
    if (shift) await page.keyboard.up('Shift');
    const v = await page.evaluate(() => fx.s.v);
    assert.ok(Math.abs(v - want) < 1e-6, `shift=${shift} dx=${dx}: ${v} != ${want}`);
  }
  const thumb = await page.locator('#wfix .s-thumb').boundingBox();
  const f = (await page.evaluate(() => fx.s.v) + 1) / 2;
  assert.ok(Math.abs(thumb.x - (b.x + travel * f)) < 0.6, 'thumb left edge follows the value');
  assert.deepEqual(c.errors, []);
});

test('formats', async () => {
  const rows = [
    ['fmtTime', [65.37], '1:05.3'], ['fmtTime', [59.96], '0:59.9'], ['fmtTime', [187.45], '3:07.4'],
    ['fmtTime', [0.3], '0:00.3'], ['fmtTime', [600], '10:00.0'], ['fmtTime', [Infinity], '0:00.0'],
    ['fmtTime', [-4], '0:00.0'], ['fmtTime', [NaN], '0:00.0'],
    ['fmtTime', [187.9, false], '3:07'], ['fmtTime', [7.2, false], '0:07'], ['fmtTime', [754, false], '12:34'],
    ['fmtTime', [4503.99, false], '75:03'], ['fmtTime', [-1, false], '0:00'],
    ['fmtDb', [3], '+3.0 dB'], ['fmtDb', [-2.5], '-2.5 dB'], ['fmtDb', [0], '0.0 dB'], ['fmtDb', [-26], '-26.0 dB'],
    ['fmtPct', [0.755], '76%'], ['fmtPct', [0], '0%'], ['fmtPct', [1.5], '150%'], ['fmtPct', [0.004], '0%'],
    ['clamp', [5, 0, 1], 1], ['clamp', [-5, 0, 1], 0], ['clamp', [0.3, 0, 1], 0.3],
    ['polar', [90, 10], { x: 30, y: 20 }],
    ['arc', [-135, 135], 'M8.69 31.31 A16 16 0 1 1 31.31 31.31'],
    ['arc', [0, 90, 10], 'M20.00 10.00 A10 10 0 0 1 30.00 20.00'],
    ['arc', [10, 10.2, 10], 'M21.74 10.15 A10 10 0 0 1 21.84 10.17'],
  ];
  const got = await page.evaluate((rows) => rows.map(([fn, args]) => {
    const r = globalThis[fn](...args);
    return r && typeof r === 'object' ? { x: +r.x.toFixed(9), y: +r.y.toFixed(9) } : r;
  }), rows);
  rows.forEach(([fn, args, want], i) => assert.deepEqual(got[i], want, `${fn}(${args.join(', ')})`));
  assert.deepEqual(c.errors, []);
});

test('element helpers: h, $ and $$ reaching the library window, shared knob gradients', async () => {
  const r = await page.evaluate(async () => {
    const out = {};
    const a = h('div', '', 'x<b>y</b>');
    out.h1 = [a.tagName, a.hasAttribute('class'), a.innerHTML];
    const b = h('span', 'one two');
    out.h2 = [b.className, b.innerHTML];
    out.h3 = h('p', 'q', '').innerHTML;
    // A stand-in for the separate library window: a same-origin frame.
    const fr = document.createElement('iframe');
    document.body.append(fr);
    fr.contentDocument.body.innerHTML = '<div id="onlyThere" class="both"></div><i class="both"></i>';
    const mark = h('div', 'both');
    document.body.append(mark);
    out.before = [$('#onlyThere'), $$('.both').length];
    window.__libWin = fr.contentWindow;
    out.after = [$('#onlyThere')?.id, $$('.both').length, $('.both') === mark, $$('.both', fr.contentDocument.body).length];
    out.rooted = $('#onlyThere', document.body);
    window.__libWin = { get closed() { throw new Error('gone'); } };
    out.failing = [$('#onlyThere'), $$('.both').length];
    window.__libWin = undefined;
    fr.remove(); mark.remove();
    const svg = document.body.firstElementChild;
    out.grad = [svg.tagName, svg.getAttribute('aria-hidden'), svg.getAttribute('width'), svg.style.position,
      [...svg.querySelectorAll('radialGradient')].map((g) => g.id + ':' + g.querySelectorAll('stop').length).join(' ')];
    out.kCap = [...document.querySelectorAll('#kCap stop')].map((s) => s.getAttribute('offset') + ' ' + s.getAttribute('stop-color'));
    out.kShine = [...document.querySelectorAll('#kShine stop')].map((s) => s.getAttribute('stop-opacity'));
    return out;
  });
  assert.deepEqual(r.h1, ['DIV', false, 'x<b>y</b>']);
  assert.deepEqual(r.h2, ['one two', '']);
  assert.equal(r.h3, '');
  assert.deepEqual(r.before, [null, 1]);
  assert.deepEqual(r.after, ['onlyThere', 3, true, 2]);
  assert.equal(r.rooted, null);
  assert.deepEqual(r.failing, [null, 1]);
  assert.deepEqual(r.grad, ['svg', 'true', '0', 'absolute',
    'kSkirt:3 kCap:4 kCapCream:4 kCapBlack:3 kCapWhite:3 kSkirtGold:3 kShine:3']);
  assert.deepEqual(r.kCap, ['0 #e6e7e2', '0.35 #9c9e99', '0.75 #4d4f4c', '1 #2a2b29']);
  assert.deepEqual(r.kShine, ['0.55', '0.08', '0']);
  assert.deepEqual(c.errors, []);
});

test('toast: one message at a time, a new one restarts the timer', async () => {
  // Sampled inside the page on timers set from each other, so that the order in which page timers
  // are due decides, not the test's round trips or a busy machine's delays.
  const samples = await page.evaluate(() => new Promise((resolve) => {
    const el = document.getElementById('toast');
    const out = [];
    const look = () => out.push(el.textContent + (el.classList.contains('show') ? ' shown' : ' hidden'));
    toast('Premier', 600);
    setTimeout(() => {
      look();
      toast('Second', 600);
      setTimeout(look, 450); // past the first one's end, within the second one's
      setTimeout(() => { look(); resolve(out); }, 850);
    }, 250);
  }));
  assert.deepEqual(samples, ['Premier shown', 'Second shown', 'Second hidden']);
  const def = await page.evaluate(() => new Promise((resolve) => {
    const el = document.getElementById('toast');
    toast('Défaut');
    setTimeout(() => { const a = el.classList.contains('show'); setTimeout(() => resolve([a, el.classList.contains('show')]), 300); }, 2250);
  }));
  assert.deepEqual(def, [true, false]);
  assert.deepEqual(c.errors, []);
});

test('askConfirm answers: Enter, Escape unseen by later listeners, backdrop, buttons', async () => {
  await page.evaluate(() => {
    window.seenKeys = [];
    document.addEventListener('keydown', (e) => window.seenKeys.push(e.key));
    window.ask = (...a) => { window.answer = undefined; askConfirm(...a).then((v) => { window.answer = v; }); };
  });
  const open = async (...args) => {
    await page.evaluate((a) => window.ask(...a), args);
    await page.waitForSelector('.confirm-ov');
  };
  const answered = async () => {
    await page.waitForFunction(() => window.answer !== undefined);
    return page.evaluate(() => [window.answer, document.querySelectorAll('.confirm-ov').length]);
  };

  await open('Effacer <b>tout</b> ?', 'Effacer');
  const look = await page.evaluate(() => {
    const ov = document.querySelector('.confirm-ov');
    return [ov.className, ov.firstElementChild.className, ov.querySelector('.c-msg').textContent,
      ov.querySelector('.c-msg b'), [...ov.querySelectorAll('button')].map((b) => b.className + ':' + b.textContent),
      document.activeElement.textContent, getComputedStyle(ov).zIndex > getComputedStyle(document.getElementById('settings')).zIndex];
  });
  assert.deepEqual(look, ['overlay confirm-ov', 'modal confirm-box', 'Effacer <b>tout</b> ?', null,
    ['c-no:Annuler', 'c-yes on:Effacer'], 'Effacer', true]);
  await page.keyboard.press('a');           // other keys pass through
  await page.keyboard.press('Enter');
  assert.deepEqual(await answered(), [true, 0]);

  await open('Sûr ?');
  assert.equal(await page.textContent('.confirm-ov .c-yes'), 'Oui');
  await page.keyboard.press('Escape');
  assert.deepEqual(await answered(), [false, 0]);
  assert.deepEqual(await page.evaluate(() => window.seenKeys), ['a']);

  await open('Sûr ?');
  await page.mouse.click(5, 5);             // the dimmed backdrop
  assert.deepEqual(await answered(), [false, 0]);

  await open('Sûr ?');
  await page.click('.confirm-box .c-msg');  // inside the box: no answer
  await page.waitForTimeout(100);
  assert.equal(await page.evaluate(() => window.answer), undefined);
  await page.click('.confirm-box .c-no');
  assert.deepEqual(await answered(), [false, 0]);

  await open('Sûr ?');
  await page.click('.confirm-box .c-yes');
  assert.deepEqual(await answered(), [true, 0]);
  // The key listener went with the dialog.
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => window.seenKeys), ['a', 'Escape']);
  assert.deepEqual(c.errors, []);
});

test('holdButton: primary press holds until release, other buttons do nothing', async () => {
  await fixture();
  await page.evaluate(() => {
    fx.b = h('button', '', 'THROW');
    fx.b.style.cssText = 'width:120px;height:40px';
    fx.box.append(fx.b);
    fx.log = [];
    holdButton(fx.b, (e) => fx.log.push('down:' + e.type), (e) => fx.log.push('up:' + e.type));
  });
  const p = await centre('#wfix button');
  const state = () => page.evaluate(() => [fx.b.dataset.hold, fx.b.classList.contains('held'), fx.log.join(',')]);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  assert.deepEqual(await state(), ['1', true, 'down:pointerdown']);
  await page.mouse.move(p.x + 300, p.y + 200, { steps: 3 });   // leaving does not release
  assert.deepEqual(await state(), ['1', true, 'down:pointerdown']);
  await page.mouse.up();
  assert.deepEqual(await state(), ['1', false, 'down:pointerdown,up:pointerup']);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  assert.deepEqual(await state(), ['1', false, 'down:pointerdown,up:pointerup']);
  // A synthetic press (as MIDI makes) has no pointer to capture and still holds.
  await page.evaluate(() => {
    fx.b.dispatchEvent(new PointerEvent('pointerdown', { button: 0, pointerId: 99, bubbles: true, cancelable: true }));
    fx.b.dispatchEvent(new PointerEvent('pointerup', { button: 0, pointerId: 99, bubbles: true }));
  });
  assert.deepEqual(await state(), ['1', false, 'down:pointerdown,up:pointerup,down:pointerdown,up:pointerup']);
  assert.deepEqual(c.errors, []);
});
