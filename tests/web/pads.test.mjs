// The sound pads: the player rendered offline (one-shot fade, a pad never overlapping itself, the
// user pad's click-free restart, racing loads), the panel in the console page (defaults installed
// once, user sounds kept across a reload and a settings reset, undecodable files, names shown as
// text), and every sound asset of the web tree decoded in the browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { openDeckPage } from './deck-fixtures.mjs';
import { toneTrack } from './fixtures.mjs';
import { WEB, openConsole } from './harness.mjs';

const c = {};
before(async () => {
  Object.assign(c, await openDeckPage());
  await withRig(c.page);
  await c.page.evaluate(() => restorePadsDone());
});
after(async () => {
  assert.deepEqual(c.errors, []);
  await c.close();
});

// Put into the page once per load: a pad player on an offline context (master and echo send on
// channels 0 and 1)
// and a wait for the start-up restore of the pads (sounds in place, flags set).
function padRig() {
  window.PadRig = {
    async render({ seconds, ops, decode }) {
      const SR = Rig.SR, ctx = new OfflineAudioContext(2, Math.ceil(seconds * SR), SR);
      const master = ctx.createGain(), echoIn = ctx.createGain(), merger = ctx.createChannelMerger(2);
      master.connect(merger, 0, 0);
      echoIn.connect(merger, 0, 1);
      merger.connect(ctx.destination);
      const P = Pads.make({ ctx, master, echo: { in: echoIn }, decode: decode || Engine.decode });
      await P.ready;
      await ops.setup?.(P);
      for (const [t, op] of ops.at) ctx.suspend(t).then(() => { op(P); ctx.resume(); });
      const b = await ctx.startRendering();
      return { P, d: b.getChannelData(0), echo: b.getChannelData(1) };
    },
    quantum: (n) => n * 128 / Rig.SR,
  };
}
async function withRig(page) {
  await page.addScriptTag({ content: `(${padRig.toString()})();` });
  await page.evaluate(() => {
    window.restorePadsDone = () => new Promise((res) => {
      const ok = () => Pads.user.every(Boolean) && ['defPad5v1', 'defPad6v1', 'defPad7v1', 'defPad8v1'].every((k) => Persist.get(k) === true);
      if (ok()) res(); else { const t = setInterval(() => { if (ok()) { clearInterval(t); res(); } }, 50); }
    });
  });
}

async function reloadConsole(page) {
  await page.reload();
  await page.waitForFunction(() => typeof Pads !== 'undefined' && padEls.length === 8);
  await withRig(page);
}

test('pad 1 pressed twice fades out linearly over 0.15 s; a one-shot pad never plays two voices', async () => {
  const r = await c.page.evaluate(async () => {
    const q = PadRig.quantum;
    const t0 = q(20), t1 = q(300), t2 = q(420);
    const once = (await PadRig.render({ seconds: 2, ops: { at: [[t0, (P) => P.trigger(0)]] } })).d;
    const twice = (await PadRig.render({ seconds: 2, ops: { at: [[t0, (P) => P.trigger(0)], [t1, (P) => P.trigger(0)]] } })).d;
    // Third press after the fade: one new voice from its start, nothing of the first one left.
    const thrice = (await PadRig.render({ seconds: 2, ops: { at: [[t0, (P) => P.trigger(0)], [t1, (P) => P.trigger(0)], [t2, (P) => P.trigger(0)]] } })).d;
    const fresh = (await PadRig.render({ seconds: 2, ops: { at: [[t2, (P) => P.trigger(0)]] } })).d;
    const SR = Rig.SR;
    // The gain of the fade, sample by sample: the faded render over the plain one.
    const gains = [];
    for (const f of [0.2, 0.5, 0.8]) {
      let num = 0, den = 0;
      const mid = Math.round((t1 + f * 0.15) * SR);
      for (let i = mid - 48; i < mid + 48; i++) { num += twice[i] * once[i]; den += once[i] * once[i]; }
      gains.push([f, num / den]);
    }
    let diff = 0;
    for (let i = Math.round((t2 + 0.01) * SR); i < 2 * SR; i++) diff = Math.max(diff, Math.abs(thrice[i] - fresh[i]));
    return {
      gains, before: Rig.rms(twice, t1 - 0.1, t1) / Rig.rms(once, t1 - 0.1, t1),
      after: Rig.rms(twice, t1 + 0.16, t1 + 0.5), playing: Rig.rms(once, t1 + 0.16, t1 + 0.5), diff,
    };
  });
  assert.ok(Math.abs(r.before - 1) < 1e-6, 'the first press plays at unity gain');
  for (const [f, g] of r.gains) assert.ok(Math.abs(g - (1 - f)) < 0.03, `gain ${f * 100}% into the fade: ${g}`);
  assert.ok(r.playing > 0.01, `the war siren was still sounding: ${r.playing}`);
  assert.ok(r.after < 1e-6, `silent after the fade: ${r.after}`);
  assert.ok(r.diff < 1e-6, `the third press is one fresh voice: ${r.diff}`);
});

test('user pad pressed again: the old sound fades out in about 6 ms (no click) and the new one plays alone', async () => {
  const r = await c.page.evaluate(async () => {
    const q = PadRig.quantum, t0 = q(40), t1 = q(115), SR = Rig.SR;
    // A slow tone at its crest at the second press, where a cut would jump the most.
    const freq = 1.25 / (t1 - t0), amp = 0.5;
    const file = new File([Rig.wav(Rig.tone(freq, 2, amp, 1))], 'crest.wav', { type: 'audio/wav' });
    const setup = (P) => P.loadUser(0, file);
    const two = (await PadRig.render({ seconds: 1, ops: { setup, at: [[t0, (P) => P.trigger(4)], [t1, (P) => P.trigger(4)]] } })).d;
    const one = (await PadRig.render({ seconds: 1, ops: { setup, at: [[t1, (P) => P.trigger(4)]] } })).d;
    let diff = 0;
    for (let i = Math.round((t1 + 0.008) * SR); i < SR; i++) diff = Math.max(diff, Math.abs(two[i] - one[i]));
    let fadeLen = 0;
    for (let i = Math.round(t1 * SR); i < Math.round((t1 + 0.02) * SR); i++) if (Math.abs(two[i] - one[i]) > 1e-4) fadeLen = i / SR - t1;
    return {
      step: Rig.maxStep(two, t1 - 0.002, t1 + 0.01),
      crest: two[Math.round(t1 * SR) - 1], diff, fadeLen,
      empty: (await PadRig.render({ seconds: 0.1, ops: { at: [] } })).P.trigger(5),
    };
  });
  assert.ok(Math.abs(r.crest) > 0.33, `the old sound is at its crest (0.5 × the pads' 0.7) at the press: ${r.crest}`);
  assert.ok(r.step < 0.005, `largest step ${r.step}, where a cut would step by ${r.crest}`);
  assert.ok(r.fadeLen > 0.003 && r.fadeLen < 0.008, `the old sound fades over ~6 ms: ${r.fadeLen}`);
  assert.ok(r.diff < 1e-6, `then the new one alone: ${r.diff}`);
  assert.equal(r.empty, false, 'an empty user pad plays nothing');
});

test('pad 2 and pad 6 play together, both at the common VOLUME (0.7) and ECHO send (0.35 of it)', async () => {
  const r = await c.page.evaluate(async () => {
    const q = PadRig.quantum, t0 = q(40), SR = Rig.SR;
    const tone = new File([Rig.wav(Rig.tone(200, 1, 0.4, 1))], 'tone.wav', { type: 'audio/wav' });
    const setup = (P) => P.loadUser(1, tone);
    const both = await PadRig.render({ seconds: 1, ops: { setup, at: [[t0, (P) => { P.trigger(1); P.trigger(5); }]] } });
    const laser = (await PadRig.render({ seconds: 1, ops: { at: [[t0, (P) => P.trigger(1)]] } })).d;
    let diff = 0, echoDiff = 0;
    // The tone alone, as it should be heard: 0.4 × 0.7.
    for (let i = Math.round(t0 * SR); i < Math.round((t0 + 0.85) * SR); i++) {
      const want = 0.7 * 0.4 * Math.sin(2 * Math.PI * 200 * (i / SR - t0));
      diff = Math.max(diff, Math.abs(both.d[i] - laser[i] - want));
      echoDiff = Math.max(echoDiff, Math.abs(both.echo[i] - 0.35 * both.d[i]));
    }
    return { diff, echoDiff, laser: Rig.rms(laser, t0, t0 + 0.5) };
  });
  assert.ok(r.laser > 0.01, `the laser sounds: ${r.laser}`);
  assert.ok(r.diff < 2e-3, `pad 6's tone at 0.7 on top of the laser: ${r.diff}`);
  assert.ok(r.echoDiff < 1e-6, `echo send at 0.35 of the pads' output: ${r.echoDiff}`);
});

test('two loads racing into one pad: the last one asked for wins, whatever order decoding ends in', async () => {
  const r = await c.page.evaluate(async () => {
    const file = (name, f) => new File([Rig.wav(Rig.tone(f, 0.3, 0.3, 1))], name, { type: 'audio/wav' });
    const out = [];
    for (const slowFirst of [true, false]) {
      let calls = 0;
      const decode = async (f) => {
        const b = await Engine.decode(f);
        await new Promise((res) => setTimeout(res, (calls++ === 0) === slowFirst ? 300 : 10));
        return b;
      };
      const { P } = await PadRig.render({ seconds: 0.1, decode, ops: { at: [] } });
      const results = await Promise.all([P.loadUser(2, file('first.v1.wav', 300)), P.loadUser(2, file('second.wav', 600))]);
      out.push({ results, name: P.user[2].name });
    }
    return out;
  });
  for (const { results, name } of r) {
    assert.deepEqual(results, [false, true]);
    assert.equal(name, 'second');
  }
});

const userPad = (page, n) => page.evaluate((n) => ({
  text: padEls[n - 1].lastChild.textContent, empty: padEls[n - 1].classList.contains('empty'),
  imgs: padEls[n - 1].querySelectorAll('img').length, name: Pads.user[n - 5]?.name ?? null,
}), n);
const stored = (page) => page.evaluate(async () => {
  const out = [];
  for (let s = 0; s < 4; s++) { const rec = await Persist.idbGet('pad' + s); out.push(rec ? rec.name : null); }
  return out;
});
const flags = (page) => page.evaluate(() => ['defPad5v1', 'defPad6v1', 'defPad7v1', 'defPad8v1'].map((k) => Persist.get(k)));

// Right click on a user pad, then the file chooser gets the file.
async function choose(page, n, files) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`#padsPanel .pad:nth-child(${n})`, { button: 'right' })]);
  await chooser.setFiles(files);
}
const toastText = (page, want) => page.waitForFunction((w) => document.getElementById('toast').textContent === w, want, { timeout: 60000 });

test('first start installs the four defaults with their flags; a user sound survives a reload and a settings reset', async () => {
  const { page } = c;
  assert.deepEqual(await stored(page), ['Kelmaro Sound 2.mp3', 'Scratch.mp3', 'Scratch 2.mp3', 'Battement de coeur.mp3']);
  assert.deepEqual(await flags(page), [true, true, true, true]);
  const names = await page.evaluate(() => padEls.map((e) => e.lastChild.textContent));
  assert.deepEqual(names, ['SIRÈNE GUERRE', 'PISTOLET LASER', 'RIRE MONSTRE', 'KELMARO DUDOD', 'Kelmaro Sound 2', 'Scratch', 'Scratch 2', 'Battement de coeur']);

  const tone = toneTrack({ freq: 330, seconds: 1, ext: 'mp3', codec: ['-c:a', 'libmp3lame', '-b:a', '128k'] });
  await choose(page, 6, { name: 'mon.dub.plate.mp3', mimeType: 'audio/mpeg', buffer: readFileSync(tone) });
  await toastText(page, 'Pad 6 : mon.dub.plate (mémorisé)');
  assert.deepEqual((await userPad(page, 6)).text, 'mon.dub.plate');
  await page.waitForFunction(async () => (await Persist.idbGet('pad1'))?.name === 'mon.dub.plate.mp3');

  for (const step of ['reload', 'settings reset']) {
    if (step === 'settings reset') await page.evaluate(() => Persist.reset());
    await reloadConsole(page);
    await page.evaluate(() => restorePadsDone());
    await page.waitForTimeout(300);
    assert.deepEqual((await userPad(page, 6)).text, 'mon.dub.plate', `after a ${step}`);
    assert.deepEqual(await stored(page), ['Kelmaro Sound 2.mp3', 'mon.dub.plate.mp3', 'Scratch 2.mp3', 'Battement de coeur.mp3'], `after a ${step}`);
    assert.deepEqual(await flags(page), [true, true, true, true], `after a ${step}`);
  }
});

test('an undecodable file: "Impossible de lire ce son", nothing stored, the pad keeps its sound; names go in as text', async () => {
  const { page } = c;
  await choose(page, 7, { name: 'pas-un-son.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('ceci n\'est pas du son '.repeat(40)) });
  await toastText(page, 'Impossible de lire ce son');
  assert.deepEqual(await userPad(page, 7), { text: 'Scratch 2', empty: false, imgs: 0, name: 'Scratch 2' });
  assert.equal((await stored(page))[2], 'Scratch 2.mp3');

  const tone = toneTrack({ freq: 330, seconds: 1, ext: 'mp3', codec: ['-c:a', 'libmp3lame', '-b:a', '128k'] });
  const evil = '<img src=x onerror=alert(1)>';
  await page.evaluate(() => { window.__alerted = false; window.alert = () => { window.__alerted = true; }; });
  // Dropped on pad 8 this time: the pad claims the drop, the library does not see it.
  const before = await page.evaluate(() => Library.tracks.length);
  await page.evaluate(async ({ b64, name }) => {
    const dt = new DataTransfer();
    dt.items.add(new File([Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0))], name, { type: 'audio/mpeg' }));
    const el = padEls[7];
    el.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, { b64: readFileSync(tone).toString('base64'), name: evil + '.mp3' });
  await toastText(page, 'Pad 8 : ' + evil + ' (mémorisé)');
  await page.waitForTimeout(200);
  assert.deepEqual(await userPad(page, 8), { text: evil, empty: false, imgs: 0, name: evil });
  assert.equal(await page.evaluate(() => document.querySelectorAll('#toast img, #padsPanel img').length), 0);
  assert.equal(await page.evaluate(() => window.__alerted), false);
  assert.equal(await page.evaluate(() => Library.tracks.length), before, 'the library was left alone');
  // And back from storage after a reload, still as text.
  await reloadConsole(page);
  await page.evaluate(() => restorePadsDone());
  assert.deepEqual(await userPad(page, 8), { text: evil, empty: false, imgs: 0, name: evil });
});

test('pads 1-4 while loading: the hit animation and the loading toast; an empty user pad neither flashes nor plays', async () => {
  const { page } = c;
  const r = await page.evaluate(() => {
    const P = Pads.make({ ctx: Engine.ctx, master: Engine.master, echo: { in: Engine.echo.in }, decode: Engine.decode });
    const ok = P.trigger(0);
    return { ok, toast: document.getElementById('toast').textContent, user: P.trigger(4) };
  });
  assert.deepEqual(r, { ok: true, toast: 'Sirène de guerre en cours de chargement…', user: false });
  const hit = await page.evaluate(() => { triggerPad(1); triggerPad(1); return padEls[1].classList.contains('hit'); });
  assert.equal(hit, true);
  // A right click on pad 2: no menu and no file chooser.
  let chooser = false;
  page.once('filechooser', () => { chooser = true; });
  const menu = await page.evaluate(() => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
    padEls[1].dispatchEvent(e);
    return { prevented: e.defaultPrevented };
  });
  await page.waitForTimeout(200);
  assert.equal(menu.prevented, true);
  assert.equal(chooser, false);
});

test('a default sound that cannot be fetched: the warning "pad par défaut", its flag unset, installed at the next start', async (t) => {
  // Refuses the second default until the page allows it.
  const refuse = () => {
    const real = window.fetch;
    window.fetch = (url, ...rest) => (/sounds\/scratch\.mp3$/.test(String(url)) && !localStorage.getItem('allowScratch')
      ? Promise.resolve(new Response('', { status: 404 })) : real(url, ...rest));
  };
  const o = await openConsole({ initScript: refuse });
  t.after(() => o.close());
  const warnings = [];
  o.page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
  const settled = () => o.page.waitForFunction(() => Pads.user.filter(Boolean).length === 3 && ['defPad5v1', 'defPad7v1', 'defPad8v1'].every((k) => Persist.get(k) === true));
  await settled();
  await o.page.waitForTimeout(300);
  assert.ok(warnings.some((w) => w.includes('pad par défaut')), warnings.join('\n'));
  assert.deepEqual(await flags(o.page), [true, undefined, true, true]);
  assert.deepEqual(await userPad(o.page, 6), { text: '+ ton son', empty: true, imgs: 0, name: null });
  await o.page.evaluate(() => localStorage.setItem('allowScratch', '1'));
  await o.page.reload();
  await o.page.waitForFunction(() => typeof Persist !== 'undefined' && Persist.get('defPad6v1') === true, null, { timeout: 60000 });
  assert.deepEqual((await userPad(o.page, 6)).text, 'Scratch');
  assert.deepEqual(await stored(o.page), ['Kelmaro Sound 2.mp3', 'Scratch.mp3', 'Scratch 2.mp3', 'Battement de coeur.mp3']);
  assert.deepEqual(o.errors, []);
});

// Every asset of web/sounds: its length, and its format as read from the file and decoded.
const LENGTHS = {
  'sirene-guerre.mp3': 13.3, 'pistolet-laser.mp3': 5.0, 'rire-monstre.mp3': 12.4, 'kelmaro-sound.mp3': 20.0,
  'kelmaro-sound-2.mp3': 25.6, 'scratch.mp3': 20.8, 'scratch-2.mp3': 20.8, 'coeur.mp3': 12.8, 'techno-de-nuit.mp3': 15.0,
};

// ID3v2.4 tag, then the first frame header: MPEG-1 Layer III, 192 kbit/s, 48 kHz, not mono.
function mpegHeader(bytes) {
  assert.equal(bytes.toString('latin1', 0, 3), 'ID3');
  const tagLen = 10 + ((bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9]);
  let i = tagLen;
  while (!(bytes[i] === 0xff && (bytes[i + 1] & 0xe0) === 0xe0)) i++;
  const b1 = bytes[i + 1], b2 = bytes[i + 2], b3 = bytes[i + 3];
  return { id3: bytes[3], skipped: i - tagLen, version: (b1 >> 3) & 3, layer: (b1 >> 1) & 3, bitrate: b2 >> 4, rate: (b2 >> 2) & 3, mode: b3 >> 6 };
}

test('every sound asset: MPEG-1 Layer III, 192 kbit/s, 48 kHz stereo, ID3v2.4, decoding to about its listed length', async () => {
  const files = readdirSync(join(WEB, 'sounds')).sort();
  assert.deepEqual(files, Object.keys(LENGTHS).sort());
  for (const name of files) {
    const bytes = readFileSync(join(WEB, 'sounds', name));
    assert.deepEqual(mpegHeader(bytes), { id3: 4, skipped: 0, version: 3, layer: 1, bitrate: 11, rate: 1, mode: mpegHeader(bytes).mode }, name);
    assert.notEqual(mpegHeader(bytes).mode, 3, `${name}: stereo`);
    assert.ok(bytes.length < LENGTHS[name] * 24000 + 8000, `${name}: ${bytes.length} bytes`);
  }
  const decoded = await c.page.evaluate(async (names) => {
    const out = {};
    for (const name of names) {
      const r = await fetch('sounds/' + name);
      const ctx = new OfflineAudioContext(2, 1, 48000);
      const b = await ctx.decodeAudioData(await r.arrayBuffer());
      const L = b.getChannelData(0), R = b.getChannelData(1);
      let peak = 0, diff = 0;
      for (let i = 0; i < L.length; i++) { peak = Math.max(peak, Math.abs(L[i])); diff = Math.max(diff, Math.abs(L[i] - R[i])); }
      const edge = (a, b0, b1) => { let m = 0; for (let i = b0; i < b1; i++) m = Math.max(m, Math.abs(L[i]), Math.abs(R[i])); return m; };
      out[name] = { type: r.headers.get('content-type'), rate: b.sampleRate, ch: b.numberOfChannels, dur: b.duration, peak, stereo: diff > 0,
        head: edge(0, 0, 3), tail: edge(0, L.length - 3, L.length) };
    }
    return out;
  }, files);
  for (const name of files) {
    const d = decoded[name];
    assert.match(d.type, /^audio\/mpeg/, name);
    assert.equal(d.rate, 48000, name);
    assert.equal(d.ch, 2, name);
    assert.ok(Math.abs(d.dur - LENGTHS[name]) < 0.1, `${name}: ${d.dur} s, listed ${LENGTHS[name]}`);
    assert.ok(d.peak > 0.5 && d.peak <= 1.0001, `${name}: peak ${d.peak}`);
  }
  // The loop point of the TECHNO track: both ends at rest, so wrapping (with or without a gap) never clicks.
  const t = decoded['techno-de-nuit.mp3'];
  assert.ok(t.head < 0.01 && t.tail < 0.01, `loop ends: first samples ${t.head}, last samples ${t.tail}`);
});
