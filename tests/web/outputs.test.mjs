// Audio outputs with Chromium's fake devices (a default and two outputs on different cards): the
// "Sorties audio" card, the master device on the context, the headphone device on its own element,
// the same-card refusal, split mode rendered offline, and what is remembered across a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openConsole, startServer, waitStarted } from './harness.mjs';

const FAKE_DEVICES = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'];
const SAME_CARD = 'Casque = même sortie que les enceintes : la pré-écoute partirait chez le public et sur TikTok. Branche ton casque sur une autre sortie (ex. prise casque du PC) et choisis-la ici.';
const KEY = 'sonovertex.settings.v1';
// Writes the settings document through the page's own memory copy, so that no later write of the page
// (its write-behind, its flush on leaving) can put the old document back.
const writeDoc = (page, doc) => page.evaluate((d) => {
  Persist.reset();
  for (const [k, v] of Object.entries(d)) Persist.set(k, v);
}, doc);

let server, c, page, outs;
const profile = mkdtempSync(join(tmpdir(), 'kelmaro-outputs-'));
before(async () => {
  server = await startServer();
  c = await openConsole({ server, userDataDir: profile, keepProfile: true, args: FAKE_DEVICES });
  page = c.page;
  outs = await page.evaluate(async () => (await HP.outputs()).map((d) => d.deviceId));
});
after(async () => {
  await c?.close();
  await server?.stop();
  rmSync(profile, { recursive: true, force: true });
});

const reload = async () => { await page.reload(); await waitStarted(page); };
const openSettings = async () => {
  await page.evaluate(() => { $('#settings').classList.add('hidden'); $('#settingsBody').replaceChildren(); });
  await page.click('#setBtn');
  await page.waitForSelector('#selMaster');
};
const state = () => page.evaluate(() => ({
  mode: HP.mode, master: HP.master, sink: Engine.ctx.sinkId, hpMode: Persist.get('hpMode', 'off'), masterSink: Persist.get('masterSink', ''),
  playing: !!HP.audio && !HP.audio.paused, phones: HP.audio ? HP.audio.sinkId : null,
}));
const lastToast = () => page.evaluate(() => $('#toast').textContent);
const clearToast = () => page.evaluate(() => { $('#toast').textContent = ''; });

test('the card lists the outputs: the default entry first, then each output without "default"', async () => {
  assert.equal(outs.length, 3);
  assert.equal(outs[0], 'default');
  await openSettings();
  const lists = await page.evaluate(() => ['#selMaster', '#selHp'].map((s) => [...$(s).options].map((o) => [o.value, o.textContent])));
  assert.deepEqual(lists[0], [['', 'Sortie par défaut de Windows'], [outs[1], 'Fake Audio Output 1'], [outs[2], 'Fake Audio Output 2']]);
  assert.deepEqual(lists[1], [['off', 'Désactivé'], ['split', 'Split : casque à GAUCHE / public à DROITE (1 seule sortie)'],
    [outs[1], '🎧 Fake Audio Output 1'], [outs[2], '🎧 Fake Audio Output 2']]);
  assert.equal(await page.evaluate(() => [$('#selMaster').value, $('#selHp').value].join('|')), '|off');
  assert.deepEqual(c.errors, []);
});

test('master choice reaches the context, the same card for the headphones is refused, another one plays, both survive a reload', async () => {
  await openSettings();
  await page.selectOption('#selMaster', outs[1]);
  await page.waitForFunction((id) => Engine.ctx.sinkId === id, outs[1]);
  await clearToast();
  await page.waitForSelector('#selHp');
  await page.selectOption('#selHp', outs[1]);
  await page.waitForFunction((t) => $('#toast').textContent === t, SAME_CARD);
  let s = await state();
  assert.deepEqual([s.mode, s.hpMode, s.playing], ['off', 'off', false]);

  await page.waitForSelector('#selHp');
  await page.selectOption('#selHp', outs[2]);
  await page.waitForFunction(() => HP.audio && !HP.audio.paused);
  s = await state();
  assert.deepEqual(s, { mode: outs[2], master: outs[1], sink: outs[1], hpMode: outs[2], masterSink: outs[1], playing: true, phones: outs[2] });
  assert.deepEqual(await page.evaluate(() => [$('#selMaster').value, $('#selHp').value]), [outs[1], outs[2]]);

  await page.waitForTimeout(400);
  await reload();
  await page.waitForFunction((id) => HP.mode === id && HP.audio && !HP.audio.paused, outs[2]);
  s = await state();
  assert.deepEqual(s, { mode: outs[2], master: outs[1], sink: outs[1], hpMode: outs[2], masterSink: outs[1], playing: true, phones: outs[2] });

  // Moving the master onto the headphones' card turns the headphones off with the warning.
  await openSettings();
  await clearToast();
  await page.selectOption('#selMaster', outs[2]);
  await page.waitForFunction(() => HP.mode === 'off');
  assert.equal(await lastToast(), SAME_CARD);
  s = await state();
  assert.deepEqual([s.sink, s.mode, s.hpMode, s.playing], [outs[2], 'off', 'off', false]);
  await page.evaluate(async () => { await HP.setMaster(''); });
  assert.equal((await state()).sink, '');
  assert.deepEqual(c.errors, []);
});

test('split: the context carries the headphone mix on the left and the master on the right', async () => {
  const calls = await page.evaluate(async () => {
    const seen = [];
    const orig = Engine.setSplit;
    Engine.setSplit = (on) => { seen.push(on); orig(on); };
    try {
      await HP.setMode('split');
      const warned = !!$$('#settingsBody .set-warn').length || (await renderSettings(), !!$$('#settingsBody .set-warn').length);
      await HP.setMode('off');
      return { seen, warned, mode: HP.mode };
    } finally { Engine.setSplit = orig; }
  });
  assert.deepEqual(calls, { seen: [true, false], warned: true, mode: 'off' });

  // The same graph rendered offline: a 440 Hz cue and a 1000 Hz master.
  const bands = await page.evaluate(async () => {
    const sr = 48000, n = sr / 2;
    const ctx = new OfflineAudioContext(2, n, sr);
    const g = buildMasterGraph(ctx);
    const tone = (f, to) => { const o = ctx.createOscillator(); o.frequency.value = f; const a = ctx.createGain(); a.gain.value = 0.3; o.connect(a).connect(to); o.start(); };
    tone(440, g.cueBus);
    tone(1000, g.master);
    g.setSplit(true);
    const buf = await ctx.startRendering();
    const level = (x, f) => { // Goertzel over the last 0.25 s
      const from = n / 2, w = 2 * Math.PI * f / sr;
      let re = 0, im = 0;
      for (let i = from; i < n; i++) { re += x[i] * Math.cos(w * i); im += x[i] * Math.sin(w * i); }
      return 2 * Math.hypot(re, im) / (n - from);
    };
    return [0, 1].map((ch) => [440, 1000].map((f) => level(buf.getChannelData(ch), f)));
  });
  const [[l440, l1000], [r440, r1000]] = bands;
  assert.ok(l440 > 0.05 && l1000 < l440 / 300, `left is the cue only: ${bands}`);
  assert.ok(r1000 > 0.05 && r440 < r1000 / 300, `right is the master only: ${bands}`);
  assert.deepEqual(c.errors, []);
});

test('overlapping mode changes end in the last one asked; a refused play is a failure, an interrupted one is not', async () => {
  const rows = [
    // [changes started at once, mode at the end, playing]
    [[outs[2], 'off'], 'off', false],
    [['off', outs[2]], outs[2], true],
    [[outs[1], 'split'], 'split', false],
  ];
  for (const [modes, want, playing] of rows) {
    await page.evaluate(async (ms) => { await HP.setMode('off'); await Promise.all(ms.map((m) => HP.setMode(m))); }, modes);
    await page.waitForTimeout(100);
    const s = await state();
    assert.deepEqual([s.mode, s.hpMode, s.playing], [want, want, playing], modes.join(' then '));
  }
  await page.evaluate(() => HP.setMode('off'));

  const plays = [
    ['NotAllowedError', 'off', 'Sortie casque indisponible'],
    ['AbortError', outs[2], ''],
  ];
  for (const [name, want, msg] of plays) {
    await clearToast();
    const s = await page.evaluate(async (name) => {
      const orig = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = () => Promise.reject(new DOMException('play', name));
      try { await HP.setMode(HP.audio ? (await HP.outputs())[2].deviceId : 'off'); } finally { HTMLMediaElement.prototype.play = orig; }
      return [HP.mode, Persist.get('hpMode', 'off')];
    }, name);
    assert.deepEqual(s, [want, want], name);
    assert.equal(await lastToast(), msg, name);
  }
  await page.evaluate(() => HP.setMode('off'));

  // A refused master change leaves the context where it was: the same-card test follows that device.
  await clearToast();
  const m = await page.evaluate(async (ids) => {
    await HP.setMaster(ids[1]);
    await HP.setMaster('gone-device');
    return [HP.master === ids[1], Engine.ctx.sinkId === ids[1], Persist.get('masterSink'), await HP.sameAsMaster(ids[1])];
  }, outs);
  assert.deepEqual(m, [true, true, 'gone-device', true]);
  assert.equal(await lastToast(), 'Impossible d\'utiliser cette sortie');
  assert.deepEqual(c.errors, []);
});

test('remembered devices that are gone at start fall back quietly; stored values of the wrong kind too', async () => {
  const rows = [
    [{ masterSink: 'gone-master', hpMode: 'gone-phones' }, { mode: 'off', hpMode: 'off', masterSink: 'gone-master', sink: '' }],
    [{ masterSink: 42, hpMode: { x: 1 } }, { mode: 'off', hpMode: 'off', masterSink: '', sink: '' }],
    [{ masterSink: '', hpMode: 'split' }, { mode: 'split', hpMode: 'split', masterSink: '', sink: '' }],
  ];
  for (const [doc, want] of rows) {
    await writeDoc(page, doc);
    await reload();
    // The outputs come back in the start-up's restore, which a busy machine runs late: wait for the
    // state wanted, then a moment more, in which nothing may change it.
    await page.waitForFunction((w) => HP.audio && HP.mode === w.mode && Persist.get('hpMode', 'off') === w.hpMode
      && ((m) => (typeof m === 'string' ? m : ''))(Persist.get('masterSink', '')) === w.masterSink && Engine.ctx.sinkId === w.sink, want, { timeout: 60000 }).catch(() => {});
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    const s = await state();
    assert.deepEqual({ mode: s.mode, hpMode: s.hpMode, masterSink: typeof s.masterSink === 'string' ? s.masterSink : '', sink: s.sink }, want, JSON.stringify(doc));
    assert.equal(await page.evaluate(() => $('#toast').classList.contains('show') ? $('#toast').textContent : ''), '', 'nothing said at start');
  }
  assert.deepEqual(c.errors, []);
});

test('without device names: numbered outputs and the names button, which asks for the microphone once and redraws', async () => {
  await page.evaluate(() => {
    const md = navigator.mediaDevices, list = md.enumerateDevices.bind(md), gum = md.getUserMedia.bind(md);
    let granted = false;
    window.__gum = 0;
    md.enumerateDevices = async () => (await list()).map((d) => (granted ? d : { kind: d.kind, deviceId: d.deviceId, groupId: d.groupId, label: '' }));
    md.getUserMedia = async (c) => { window.__gum++; const s = await gum(c); granted = true; return s; };
  });
  await openSettings();
  const texts = () => page.evaluate(() => [[...$('#selMaster').options].map((o) => o.textContent), [...$('#selHp').options].slice(2).map((o) => o.textContent), !!$('#askNames')]);
  assert.deepEqual(await texts(), [['Sortie par défaut de Windows', 'Sortie audio 1', 'Sortie audio 2'], ['🎧 Sortie audio 1', '🎧 Sortie audio 2'], true]);
  await page.click('#askNames');
  await page.waitForFunction(() => !$('#askNames') && $('#selMaster').options[1].textContent === 'Fake Audio Output 1');
  assert.equal(await page.evaluate(() => window.__gum), 1);
  assert.deepEqual(await texts(), [['Sortie par défaut de Windows', 'Fake Audio Output 1', 'Fake Audio Output 2'], ['🎧 Fake Audio Output 1', '🎧 Fake Audio Output 2'], false]);
  assert.deepEqual(c.errors, []);
});

test('CUE 🎧 with no headphone output says where to choose one; with split it does not', async () => {
  await page.evaluate(() => $('#settings').classList.add('hidden'));
  const rows = [['off', 'Choisis d\'abord ta sortie casque dans ⚙ Réglages'], ['split', '']];
  for (const [mode, msg] of rows) {
    await page.evaluate((m) => HP.setMode(m), mode);
    await clearToast();
    await page.click('#mixer .ch-a .pfl');
    assert.equal(await lastToast(), msg, mode);
    await page.click('#mixer .ch-a .pfl'); // back off
  }
  await page.evaluate(() => HP.setMode('off'));
  assert.deepEqual(c.errors, []);
});
