// Party mode and top banner on the real page: full screen in and out, the texts with nothing
// loaded, a cover on one deck and the logo on the other, the key shown following pitch and key
// lock, markup in names shown as text, image addresses left alone frame after frame, the banner's
// hide and show buttons and its mode across a reload.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole } from './harness.mjs';
import { dropOn, sleep } from './panel-fixtures.mjs';
import { JPEG, mp3WithCover, plainMp3 } from './cover-fixtures.mjs';

const frames = (page, n) => page.evaluate((n) => new Promise((r) => { let k = 0; const f = () => (++k >= n ? r() : requestAnimationFrame(f)); requestAnimationFrame(f); }), n);

async function loadByDrop(page, idx, file, name) {
  await dropOn(page, `#deck${idx} .deck-ctl`, { file, name });
  await page.waitForFunction(({ idx, name }) => decks[idx].track && decks[idx].track.file.name === name && decks[idx].buffer,
    { idx, name }, { timeout: 60000 });
  await page.evaluate((i) => Covers.get(decks[i].track), idx);
}

// Texts of the party cards and the banner blocks, A then B.
const screens = (page) => page.evaluate(() => {
  const txt = (root, sel) => root.querySelector(sel).textContent;
  const img = (el) => ({ src: el._src, w: el.naturalWidth, h: el.naturalHeight });
  return {
    party: [...document.querySelectorAll('.party-card')].map((el) => ({
      title: txt(el, '.pc-title'), artist: txt(el, '.pc-artist'), bpm: txt(el, '.pc-bpm'), time: txt(el, '.pc-time'),
      key: txt(el, '.pc-key'), live: el.classList.contains('live'), on: el.classList.contains('on'), cover: img(el.querySelector('img')),
    })),
    top: [...document.querySelectorAll('.ts-deck')].map((el) => ({
      title: txt(el, '.ts-title'), artist: txt(el, '.ts-artist'), bpm: txt(el, '.ts-bpm'), time: txt(el, '.ts-time'),
      live: el.classList.contains('live'), cover: img(el.querySelector('img')),
    })),
  };
});

// Each test starts with the overlay closed and both decks stopped, whatever the previous one left.
const reset = (page) => page.evaluate(() => {
  if (Party.open) Party.close();
  for (const d of decks) if (d.playing) d.togglePlay();
});

// One semitone up is seven steps around the Camelot wheel, same letter.
const semitoneUp = (cam) => { const m = /^(\d+)([AB])$/.exec(cam); return ((Number(m[1]) - 1 + 7) % 12) + 1 + m[2]; };

describe('party mode and top banner', () => {
  let c; let page;
  before(async () => {
    c = await openConsole();
    page = c.page;
  });
  after(async () => { await c?.close(); });

  it('opens in full screen from SOIRÉE or F; Escape, F and the browser\'s own exit close it', async () => {
    await page.click('#partyBtn');
    await page.waitForFunction(() => document.fullscreenElement && document.fullscreenElement.id === 'party');
    assert.equal(await page.evaluate(() => Party.open), true);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !Party.open && !document.fullscreenElement);
    await page.click('#partyBtn');
    await page.waitForFunction(() => !!document.fullscreenElement);
    await page.evaluate(() => document.exitFullscreen());
    await page.waitForFunction(() => !Party.open);
    assert.equal(await page.evaluate(() => document.getElementById('party').classList.contains('hidden')), true);
    // The key F opens and closes it too.
    await page.keyboard.press('f');
    await page.waitForFunction(() => Party.open && !!document.fullscreenElement);
    await page.keyboard.press('f');
    await page.waitForFunction(() => !Party.open && !document.fullscreenElement);
    // Closed again before full screen was granted: the page does not stay in full screen behind a hidden overlay.
    await page.evaluate(() => { Party.show(); Party.close(); });
    await sleep(600);
    assert.deepEqual(await page.evaluate(() => ({ open: Party.open, full: !!document.fullscreenElement })), { open: false, full: false });
  });

  it('shows empty texts with nothing loaded', async () => {
    await page.click('#partyBtn');
    await frames(page, 3);
    const s = await screens(page);
    const emptyCard = { title: '—', artist: '', bpm: '---', time: '', key: '', live: false, on: false };
    for (const card of s.party) assert.deepEqual({ ...card, cover: undefined }, { ...emptyCard, cover: undefined });
    for (const b of s.top) assert.deepEqual({ title: b.title, artist: b.artist, bpm: b.bpm, time: b.time }, { title: 'Aucun morceau', artist: '', bpm: '', time: '' });
    for (const x of [...s.party, ...s.top]) assert.equal(x.cover.src, 'kelmaro-logo.png');
    assert.match(await page.textContent('#party .party-clock'), /^\d\d:\d\d$/);
    assert.equal(await page.textContent('#party .party-name'), 'KELMARO DUDOD');
    // A click changes the party's light and says so, inside the full-screen overlay.
    assert.equal(await page.evaluate(() => Party.mode), 3);
    await page.mouse.click(700, 300);
    assert.equal(await page.evaluate(() => Party.mode), 0);
    assert.equal(await page.evaluate(() => { const t = document.getElementById('toast'); return t.closest('#party') ? t.textContent : null; }), 'Lumières : COURBES');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !Party.open);
    assert.equal(await page.evaluate(() => !document.getElementById('toast').closest('#party')), true);
  });

  it('shows the cover on one deck and the logo on the other; the key follows the pitch unless key lock holds it', async () => {
    await reset(page);
    await loadByDrop(page, 0, mp3WithCover(3), 'Roots Man - Pochette.mp3');
    await loadByDrop(page, 1, plainMp3(), 'Sans - Image.mp3');
    await page.evaluate(() => { decks[0].play(); decks[1].play(); xfSlider.set(0.5); });
    await page.click('#partyBtn');
    await frames(page, 4);
    let s = await screens(page);
    const url = await page.evaluate(() => decks[0].coverUrl);
    assert.match(url, /^blob:/);
    assert.deepEqual(s.party[0].cover, { src: url, w: JPEG.w, h: JPEG.h });
    assert.deepEqual(s.top[0].cover, { src: url, w: JPEG.w, h: JPEG.h });
    assert.equal(s.party[1].cover.src, 'kelmaro-logo.png');
    assert.equal(s.top[1].cover.src, 'kelmaro-logo.png');
    assert.deepEqual([s.party[0].title, s.party[0].artist, s.top[0].title, s.top[0].artist], ['Pochette', 'Roots Man', 'Pochette', 'Roots Man']);
    assert.deepEqual([s.party[0].on, s.party[1].on], [true, true]);
    // crossfader on B's side: B is the active deck
    assert.deepEqual([s.party[0].live, s.party[1].live, s.top[0].live, s.top[1].live], [false, true, false, true]);
    assert.match(s.party[0].time, /^-0:\d\d$/);

    const cam = await page.evaluate(() => decks[0].cam);
    assert.match(cam, /^\d{1,2}[AB]$/, 'the chord has a key');
    assert.equal(s.party[0].key, cam);
    assert.ok(s.top[0].time.endsWith('  ·  ' + cam), s.top[0].time);
    await page.evaluate(() => decks[0].ui.pitchSlider.set(0.06 / decks[0].range));
    await frames(page, 3);
    s = await screens(page);
    assert.equal(s.party[0].key, semitoneUp(cam), 'one semitone up at +6 %');
    assert.ok(s.top[0].time.endsWith('  ·  ' + semitoneUp(cam)));
    const bpm = await page.evaluate(() => decks[0].bpm);
    if (bpm) assert.equal(s.party[0].bpm, (bpm * 1.06).toFixed(1));
    await page.evaluate(() => decks[0].setKeyLock(true));
    await frames(page, 3);
    s = await screens(page);
    assert.equal(s.party[0].key, cam, 'key lock holds the key');

    // No image address is written again while nothing changes.
    const writes = await page.evaluate(() => new Promise((resolve) => {
      const seen = [];
      const mo = new MutationObserver((list) => { for (const m of list) seen.push(m.target.className); });
      for (const root of [document.getElementById('party'), document.getElementById('topShow')]) mo.observe(root, { attributes: true, attributeFilter: ['src'], subtree: true });
      let k = 0;
      const f = () => { if (++k < 60) requestAnimationFrame(f); else { mo.disconnect(); resolve(seen); } };
      requestAnimationFrame(f);
    }));
    assert.deepEqual(writes, []);
    await page.keyboard.press('Escape');
    await page.evaluate(() => { decks[0].setKeyLock(false); decks[0].ui.pitchSlider.set(0); decks[0].togglePlay(); decks[1].togglePlay(); });
  });

  it('shows markup in track names and in the sound system\'s name as text', async () => {
    await reset(page);
    const name = '<img src=x onerror="window.pwned=1"> - <b>Gras</b>.mp3';
    await loadByDrop(page, 1, plainMp3(), name);
    await page.evaluate(() => { document.getElementById('soundName').textContent = '  <i>Sono</i> Massive  '; });
    await page.click('#partyBtn');
    await frames(page, 3);
    const s = await screens(page);
    assert.deepEqual([s.party[1].title, s.party[1].artist], ['<b>Gras</b>', '<img src=x onerror="window.pwned=1">']);
    assert.deepEqual([s.top[1].title, s.top[1].artist], ['<b>Gras</b>', '<img src=x onerror="window.pwned=1">']);
    assert.equal(await page.textContent('#party .party-name'), '<i>Sono</i> Massive');
    const tags = await page.evaluate(() => [...document.querySelectorAll('#party b, #party i, #party img, #topShow i, #topShow img')].map((e) => e.className || e.tagName));
    assert.deepEqual(tags.filter((t) => !/^(pc-bpm|party-cover|ts-cover|B)$/.test(t)), []);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await page.keyboard.press('Escape');
    await page.evaluate(() => { document.getElementById('soundName').textContent = 'KELMARO DUDOD'; });
  });

  it('shows a 40-character name and real-length titles and artists whole, clear of the clock and the cards, at the usual screen sizes', async () => {
    await reset(page);
    await loadByDrop(page, 0, plainMp3(), 'Kelmaro Sound System feat. Jah Wobble - Midnight Dub Session (Extended Version).mp3');
    await loadByDrop(page, 1, plainMp3(), 'Lee Scratch Perry & The Upsetters - Roots Rock Reggae Dubplate Special.mp3');
    await page.evaluate(() => { document.getElementById('soundName').textContent = 'JAH SHAKA INTERNATIONAL SOUND SYSTEM DUB'; Party.show(); });
    for (const [width, height] of [[1366, 768], [1400, 800], [1920, 1080], [2560, 1440]]) {
      await page.setViewportSize({ width, height });
      await frames(page, 2);
      const got = await page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect();
        const cut = [...document.querySelectorAll('#party :is(.party-name, .pc-title, .pc-artist)')]
          .filter((e) => e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent);
        const name = box('.party-name');
        return { cut, clearOfClock: name.right <= box('.party-clock').left, aboveCards: name.bottom <= Math.min(...[...document.querySelectorAll('.party-card')].map((e) => e.getBoundingClientRect().top)) };
      });
      assert.deepEqual(got, { cut: [], clearOfClock: true, aboveCards: true }, `${width} × ${height}`);
    }
    await page.setViewportSize({ width: 1400, height: 800 });
    await page.evaluate(() => { Party.close(); document.getElementById('soundName').textContent = 'KELMARO DUDOD'; });
  });

  it('hides the banner with ▲, shows ▼ VISUEL instead, and keeps that and its picture across a reload', async () => {
    await reset(page);
    assert.equal(await page.isVisible('#topShow'), true);
    assert.equal(await page.isVisible('#topShowBtn'), false);
    assert.equal(await page.textContent('#topShow .ts-label'), 'MONTAGNES 3D · clic = changer');
    await page.click('#topShow .ts-cv', { position: { x: 700, y: 20 } });
    assert.equal(await page.textContent('#topShow .ts-label'), 'COURBES · clic = changer');
    await page.click('#topShow .ts-hide');
    assert.equal(await page.isVisible('#topShow'), false);
    assert.equal(await page.isVisible('#topShowBtn'), true);
    await sleep(500);
    await page.reload();
    await page.waitForLoadState('load');
    await frames(page, 2);
    assert.equal(await page.isVisible('#topShow'), false);
    assert.equal(await page.evaluate(() => document.querySelector('.top-btns').firstElementChild.id), 'topShowBtn');
    await page.click('#topShowBtn');
    assert.equal(await page.isVisible('#topShow'), true);
    assert.equal(await page.textContent('#topShow .ts-label'), 'COURBES · clic = changer');
    await sleep(500);
    await page.reload();
    await page.waitForLoadState('load');
    assert.equal(await page.isVisible('#topShow'), true);
    assert.deepEqual(c.errors, []);
  });
});
