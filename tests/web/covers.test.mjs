// Cover art on the real page: pictures from ID3v2.2/2.3/2.4, FLAC and M4A files made by ffmpeg and
// flac (or built byte by byte) shown on the records at their natural size; the logo for pictures
// that are too small, of another kind, or outside the bytes read; one read per track; the last
// load wins; a bounded set of kept pictures; a fuzz table of damaged tags; names from tags.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { openConsole } from './harness.mjs';
import { dropOn } from './panel-fixtures.mjs';
import { FIXTURES } from './fixtures.mjs';
import {
  JPEG, PNG, coverJpeg, coverJpeg2, coverPng, plainMp3, mp3WithCover, flacWithCover, bigM4a, id3v22Mp3,
  id3Tag, pictureFrame, textFrame, flacBlock, flacPicture, vorbisComment, flacFile, box, mp4Tags,
} from './cover-fixtures.mjs';

const b64 = (buf) => Buffer.from(buf).toString('base64');

// A fixture written from bytes built here (an ID3v2.3 tag in front of the plain chord).
function taggedMp3(name, frames) {
  const out = join(FIXTURES, name);
  if (!existsSync(out)) writeFileSync(out, Buffer.concat([id3Tag(3, frames), readFileSync(plainMp3())]));
  return out;
}

// Drops a file on deck idx and waits until the deck holds that very track.
async function loadByDrop(page, idx, file, name) {
  await dropOn(page, `#deck${idx} .deck-ctl`, { file, name });
  await page.waitForFunction(({ idx, name }) => decks[idx].track && decks[idx].track.file.name === name && decks[idx].buffer,
    { idx, name }, { timeout: 60000 });
}

// What deck idx's record shows once its cover read is over.
async function record(page, idx) {
  return page.evaluate(async (i) => {
    const d = decks[i];
    await Covers.get(d.track);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const label = d.ui.vinyl.querySelector('.label'), img = label.querySelector('img');
    await img.decode().catch(() => {});
    const type = d.coverUrl ? (await (await fetch(d.coverUrl)).blob()).type : '';
    return { src: img._src, attr: img.getAttribute('src'), cover: label.classList.contains('cover'), w: img.naturalWidth, h: img.naturalHeight, url: d.coverUrl, type };
  }, idx);
}

// Gives the page a File from bytes built here, as window.__f.
const handFile = (page, buf, name) => page.evaluate(({ s, name }) => {
  window.__f = new File([Uint8Array.from(atob(s), (ch) => ch.charCodeAt(0))], name);
}, { s: b64(buf), name });

describe('cover art', () => {
  let c; let page;
  before(async () => {
    c = await openConsole();
    page = c.page;
    await page.evaluate(() => {
      window.__slices = 0;
      const slice = Blob.prototype.slice;
      Blob.prototype.slice = function (...a) { window.__slices++; return slice.apply(this, a); };
    });
  });
  after(async () => { await c?.close(); });

  it('shows the picture of each tag layout on the record at its natural size', async () => {
    const cases = [
      ['ID3v2.3 JPEG', mp3WithCover(3), 'Tag - Trois.mp3', JPEG, 'image/jpeg'],
      ['ID3v2.4 JPEG', mp3WithCover(4), 'Tag - Quatre.mp3', JPEG, 'image/jpeg'],
      ['ID3v2.2 PNG', id3v22Mp3(), 'Tag - Deux.mp3', PNG, 'image/png'],
      ['FLAC PNG', flacWithCover(), 'Tag - Flac.flac', PNG, 'image/png'],
      ['M4A, moov after 4.9 MB of audio', bigM4a(), 'Tag - Gros.m4a', JPEG, 'image/jpeg'],
    ];
    for (const [i, [what, file, name, size, type]] of cases.entries()) {
      const idx = i % 2;
      await loadByDrop(page, idx, file, name);
      const r = await record(page, idx);
      assert.equal(r.cover, true, what);
      assert.match(r.url, /^blob:/, what);
      assert.equal(r.src, r.url, what);
      assert.deepEqual([r.w, r.h], [size.w, size.h], what);
      assert.equal(r.type, type, what);
    }
  });

  it('shows the logo for a tiny picture, another kind of picture or markup, and takes the kind from the bytes', async () => {
    const jpeg = readFileSync(coverJpeg());
    const gif = Buffer.concat([Buffer.from('GIF89a'), Buffer.alloc(600, 7)]);
    const html = Buffer.from('<html><body><script>window.__owned = 1</script>' + 'x'.repeat(400) + '</body></html>');
    const tiny = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(196, 1)]);
    const cases = [
      ['a 200-byte picture', taggedMp3('logo-tiny.mp3', [pictureFrame(3, tiny)]), null],
      ['a GIF said to be JPEG', taggedMp3('logo-gif.mp3', [pictureFrame(3, gif)]), null],
      ['markup said to be text/html', taggedMp3('logo-html.mp3', [pictureFrame(3, html, { mime: 'text/html' })]), null],
      ['a JPEG said to be text/html', taggedMp3('jpeg-html.mp3', [pictureFrame(3, jpeg, { mime: 'text/html' })]), 'image/jpeg'],
      ['a JPEG with a UTF-16 description', taggedMp3('jpeg-utf16.mp3', [pictureFrame(3, jpeg, { enc: 1, desc: 'Pochette é' })]), 'image/jpeg'],
      ['no tag at all', plainMp3(), null],
    ];
    for (const [what, file, type] of cases) {
      await loadByDrop(page, 0, file, 'Logo - ' + what + '.mp3');
      const r = await record(page, 0);
      if (!type) {
        assert.deepEqual({ src: r.src, attr: r.attr, cover: r.cover, url: r.url }, { src: 'kelmaro-logo.png', attr: 'kelmaro-logo.png', cover: false, url: null }, what);
      } else {
        assert.equal(r.type, type, what);
        assert.deepEqual([r.w, r.h, r.cover], [JPEG.w, JPEG.h, true], what);
      }
    }
    assert.equal(await page.evaluate(() => window.__owned), undefined);
  });

  it('shows the logo on the record, the party screen and the top banner for a picture that starts right but does not decode', async () => {
    const jpeg = readFileSync(coverJpeg()), png = readFileSync(coverPng());
    const noise = (n) => { let x = 7; return Buffer.from(Array.from({ length: n }, () => (x = (x * 1103515245 + 12345) & 0x7fffffff) >> 16 & 255)); };
    const scan = jpeg.indexOf(Buffer.from([0xff, 0xda]));
    const cases = [
      ['JPEG start, then noise', Buffer.concat([jpeg.subarray(0, 20), noise(800)])],
      ['JPEG cut before its picture data', jpeg.subarray(0, scan)],
      ['PNG signature, then noise', Buffer.concat([png.subarray(0, 8), noise(800)])],
      ['PNG cut short', png.subarray(0, Math.floor(png.length / 2))],
    ];
    await page.evaluate(() => { Party.show(); });
    for (const [what, pic] of cases) {
      await loadByDrop(page, 0, taggedMp3(`broken-${what.replace(/\W+/g, '-')}.mp3`, [pictureFrame(3, pic)]), 'Cassé - ' + what + '.mp3');
      const r = await record(page, 0);
      assert.deepEqual({ src: r.src, cover: r.cover, url: r.url }, { src: 'kelmaro-logo.png', cover: false, url: null }, what);
      const shows = await page.evaluate(async () => {
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return Promise.all([$$('.party-card img')[0], $$('.ts-deck img')[0]].map(async (img) => {
          await img.decode().catch(() => {});
          return [img._src, img.naturalWidth > 0];
        }));
      });
      assert.deepEqual(shows, [['kelmaro-logo.png', true], ['kelmaro-logo.png', true]], what);
    }
    await page.evaluate(() => Party.close());
    // An intact picture after them is shown everywhere.
    await loadByDrop(page, 0, mp3WithCover(3), 'Entier - Après.mp3');
    const r = await record(page, 0);
    assert.deepEqual([r.cover, r.w, r.h], [true, JPEG.w, JPEG.h]);
  });

  it('finds no picture outside the bytes it reads, and one in the last 4 MiB of an M4A', async () => {
    const jpeg = readFileSync(coverJpeg());
    const MiB = 1024 * 1024;
    const ftyp = box('ftyp', Buffer.from('M4A \0\0\0\0M4A mp42isom'));
    const mdat = (n) => Buffer.concat([Buffer.from([0, 0, 0, 0]), Buffer.from('mdat'), Buffer.alloc(n - 8)]);
    const pad = (n) => Buffer.alloc(n);
    // an ID3v2.3 picture frame that begins inside the first 4 MiB and ends after it
    const bigPic = Buffer.concat([jpeg, Buffer.alloc(4.2 * MiB)]);
    const flacPic = Buffer.concat([jpeg, Buffer.alloc(4.2 * MiB)]);
    const cases = [
      ['M4A cover in the middle of 9 MiB', Buffer.concat([ftyp, mdat(4.5 * MiB), mp4Tags(jpeg), pad(4.5 * MiB)]), 'x.m4a', false],
      ['M4A cover in the last 4 MiB', Buffer.concat([ftyp, mdat(5 * MiB), mp4Tags(jpeg), pad(1000)]), 'y.m4a', true],
      ['MP3 with the same layout (no tail read)', Buffer.concat([ftyp, mdat(5 * MiB), mp4Tags(jpeg), pad(1000)]), 'z.mp3', false],
      ['ID3 picture running past 4 MiB', Buffer.concat([id3Tag(3, [pictureFrame(3, bigPic)]), pad(1000)]), 'w.mp3', false],
      ['FLAC picture running past 4 MiB', flacFile([flacBlock(6, flacPicture(flacPic, 'image/jpeg'), true)]), 'v.flac', false],
      ['FLAC picture inside 4 MiB', flacFile([flacBlock(1, pad(3 * MiB)), flacBlock(6, flacPicture(jpeg, 'image/jpeg'), true)]), 'u.flac', true],
    ];
    for (const [what, buf, name, found] of cases) {
      await handFile(page, buf, name);
      const url = await page.evaluate(async (name) => {
        const t = { key: 'window|' + name, file: window.__f, ext: name.split('.').pop().toUpperCase() };
        return Covers.get(t);
      }, name);
      if (found) assert.match(String(url), /^blob:/, what); else assert.equal(url, null, what);
    }
  });

  it('reads a track once: loading it again takes its cover from memory', async () => {
    await loadByDrop(page, 0, mp3WithCover(3), 'Une - Fois.mp3');
    const first = await record(page, 0);
    const before = await page.evaluate(() => window.__slices);
    await page.evaluate(() => loadOnDeck(Library.tracks.find((t) => t.file.name === 'Une - Fois.mp3'), 1));
    await page.waitForFunction(() => decks[1].track && decks[1].track.file.name === 'Une - Fois.mp3');
    const again = await record(page, 1);
    assert.equal(await page.evaluate(() => window.__slices), before);
    assert.equal(again.url, first.url);
    assert.deepEqual([again.w, again.h], [JPEG.w, JPEG.h]);
  });

  it('shows the cover of the track loaded last when an earlier read finishes later', async () => {
    await page.evaluate(() => {
      // Reads of this one file wait until the test lets them go.
      const slice = Blob.prototype.slice;
      const gate = new Promise((r) => { window.__openReads = r; });
      Blob.prototype.slice = function (...a) {
        const part = slice.apply(this, a);
        if (this.name !== 'Lent - Premier.mp3') return part;
        const read = part.arrayBuffer.bind(part);
        part.arrayBuffer = () => gate.then(read);
        return part;
      };
    });
    await loadByDrop(page, 0, mp3WithCover(3), 'Lent - Premier.mp3');
    // The second load starts while the first one's cover is still being read.
    assert.equal(await page.evaluate(() => decks[0].coverUrl), null);
    await loadByDrop(page, 0, mp3WithCover(3, { picture: coverJpeg2(), tag: 'b' }), 'Vite - Second.mp3');
    const fast = await record(page, 0);
    assert.deepEqual([fast.w, fast.h], [36, 20]);
    await page.evaluate(async () => {
      window.__openReads();
      await Covers.get(Library.tracks.find((t) => t.file.name === 'Lent - Premier.mp3'));
      await new Promise((r) => setTimeout(r, 0));
    });
    const after = await record(page, 0);
    assert.equal(after.url, fast.url);
    assert.deepEqual([after.w, after.h], [36, 20]);
  });

  it('keeps the covers the decks show and a few recent ones, releasing the rest', async () => {
    await loadByDrop(page, 1, mp3WithCover(4), 'Garde - Platine.mp3');
    const shown = await record(page, 1);
    const r = await page.evaluate(async (s) => {
      const live = new Set();
      const make = URL.createObjectURL, revoke = URL.revokeObjectURL;
      URL.createObjectURL = (b) => { const u = make(b); live.add(u); return u; };
      URL.revokeObjectURL = (u) => { live.delete(u); revoke(u); };
      const bytes = Uint8Array.from(atob(s), (ch) => ch.charCodeAt(0));
      for (let i = 0; i < 30; i++) await Covers.get({ key: 'many|' + i, file: new File([bytes], 'many' + i + '.mp3'), ext: 'MP3' });
      URL.createObjectURL = make;
      URL.revokeObjectURL = revoke;
      const stillShown = (await fetch(decks[1].coverUrl)).ok;
      return { live: live.size, stillShown };
    }, b64(readFileSync(mp3WithCover(3))));
    assert.ok(r.live <= 8, `${r.live} pictures kept of 30`);
    assert.ok(r.live >= 1);
    assert.equal(r.stillShown, true);
    assert.equal((await record(page, 1)).url, shown.url);
  });

  it('resolves 500 damaged tags to no cover, each within 1 s, without a page error', async () => {
    // A seeded generator, so a failure names a case that can be run again.
    let seed = 0x2545f491;
    const rnd = () => { seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0; return seed / 4294967296; };
    const pick = (a) => a[Math.floor(rnd() * a.length)];
    const jpeg = readFileSync(coverJpeg());
    const gif = Buffer.concat([Buffer.from('GIF89a'), Buffer.alloc(400, 9)]);
    // Each seed: bytes, file extension, offsets of the size fields that bound its picture (and their
    // width in bytes), offsets of its text terminators.
    const seeds = (pic) => {
      const v2 = id3Tag(2, [textFrame(2, 'TT2', 'Titre'), pictureFrame(2, pic)]);
      const v3 = id3Tag(3, [textFrame(3, 'TIT2', 'Titre'), pictureFrame(3, pic, { desc: 'Pochette' })]);
      const v4 = id3Tag(4, [pictureFrame(4, pic, { enc: 1, desc: 'Pochette' }), textFrame(4, 'TPE1', 'Artiste')]);
      const fl = flacFile([flacBlock(4, vorbisComment(['TITLE=Titre', 'ARTIST=Artiste'])), flacBlock(6, flacPicture(pic, 'image/jpeg'), true)]);
      const mp = Buffer.concat([box('ftyp', Buffer.from('M4A \0\0\0\0')), mp4Tags(pic)]);
      const at = (buf, s, from = 0) => buf.indexOf(Buffer.from(s, 'latin1'), from);
      const v3pic = at(v3, 'APIC'), v4pic = at(v4, 'APIC'), flPic = at(fl, 'image/jpeg') - 8, covr = at(mp, 'covr');
      return [
        { buf: v2, ext: 'mp3', sizes: [[at(v2, 'PIC') + 3, 3]], stops: [at(v2, 'Cover') + 5] },
        { buf: v3, ext: 'mp3', sizes: [[v3pic + 4, 4], [at(v3, 'TIT2') + 4, 4]], stops: [v3pic + 10 + 1 + 10, at(v3, 'Pochette') + 8] },
        { buf: v4, ext: 'mp3', sizes: [[v4pic + 4, 4]], stops: [v4pic + 10 + 1 + 10, v4pic + 10 + 1 + 10 + 2 + 2 + 16, v4pic + 10 + 1 + 10 + 2 + 2 + 17] },
        { buf: fl, ext: 'flac', sizes: [[5, 3], [flPic - 3, 3], [flPic + 4, 4], [flPic + 18, 4], [flPic + 43, 4]], stops: [] },
        { buf: mp, ext: 'm4a', sizes: [[covr - 4, 4], [covr + 4, 4]], stops: [] },
      ];
    };
    const good = seeds(jpeg), odd = seeds(gif);
    const HUGE = [0xffffffff, 0x80000000, 0x7fffffff, 0x0fffffff, 0x7f7f7f7f, 0x00ffffff];
    const cases = [];
    const kinds = [
      // a truncation anywhere before the picture's end leaves no whole picture
      () => { const s = pick(good); const picEnd = s.buf.lastIndexOf(jpeg.subarray(-8)) + 8; return [s, s.buf.subarray(0, Math.floor(rnd() * (picEnd - 1)))]; },
      // a size field claiming far more than there is
      () => {
        const s = pick(good), b = Buffer.from(s.buf), [off, width] = pick(s.sizes), v = pick(HUGE);
        for (let i = 0; i < width; i++) b[off + i] = (v >>> (8 * (width - 1 - i))) & 255;
        return [s, b];
      },
      // text that never ends
      () => { const s = pick(odd.filter((x) => x.stops.length)), b = Buffer.from(s.buf); for (const o of s.stops) b[o] = 0x41; for (let i = s.stops[0]; i < b.length; i++) if (!b[i]) b[i] = 0x41; return [s, b]; },
      // random bytes anywhere
      () => { const s = pick(odd), b = Buffer.from(s.buf); for (let n = 1 + Math.floor(rnd() * 12); n--;) b[Math.floor(rnd() * b.length)] = Math.floor(rnd() * 256); return [s, b]; },
      // a huge 32-bit value at a random place
      () => { const s = pick(odd), b = Buffer.from(s.buf), o = Math.floor(rnd() * (b.length - 4)); b.writeUInt32BE(pick(HUGE), o); return [s, b]; },
    ];
    for (let i = 0; i < 500; i++) { const [s, b] = kinds[i % kinds.length](); cases.push({ ext: s.ext, data: b64(b) }); }
    // The intact seeds do find their JPEG: the mutations, not the layouts, are what give no cover.
    const intact = good.map((s) => ({ ext: s.ext, data: b64(s.buf) }));
    const run = (list, tag) => page.evaluate(async ({ list, tag }) => {
      const out = [];
      for (const [i, { ext, data }] of list.entries()) {
        const file = new File([Uint8Array.from(atob(data), (ch) => ch.charCodeAt(0))], `fuzz${i}.${ext}`);
        const t = { key: `${tag}|${i}`, file, ext: ext.toUpperCase() };
        const url = await Covers.get(t);
        const names = await Covers.names(t);
        out.push({ i, url, names: typeof names === 'object' && names !== null });
      }
      return out;
    }, { list, tag });
    const found = await run(intact, 'intact');
    for (const r of found) assert.match(String(r.url), /^blob:/, `intact seed ${r.i}`);
    const res = await run(cases, 'fuzz');
    for (const r of res) {
      assert.equal(r.url, null, `case ${r.i} (${cases[r.i].ext}) found a cover`);
      assert.ok(r.names, `case ${r.i}: names`);
    }
    assert.deepEqual(c.errors, []);
  });

  it('takes title and artist from the tags of files named without them; the name rule stays first', async () => {
    const copies = [
      ['07.mp3', mp3WithCover(3)],
      ['Nom - Fichier.mp3', mp3WithCover(3)],
      ['08.flac', flacWithCover()],
      ['09.m4a', bigM4a()],
      ['10.mp3', id3v22Mp3()],
      ['11.mp3', taggedMp3('names-markup.mp3', [textFrame(3, 'TIT2', '<img src=x onerror="window.__owned=2">'), textFrame(3, 'TPE1', 'Sœur – Ünï')])],
      ['12.mp3', plainMp3()],
    ];
    await page.evaluate(() => { window.__tagFiles = []; });
    for (const [name, file] of copies) {
      await page.evaluate(({ s, name }) => { window.__tagFiles.push(new File([Uint8Array.from(atob(s), (ch) => ch.charCodeAt(0))], name)); },
        { s: b64(readFileSync(file)), name });
    }
    await page.evaluate(() => Library.add(window.__tagFiles, true));
    await page.waitForFunction(() => !Library._tagBusy && !Library._tagQ.length, null, { timeout: 60000 });
    const got = await page.evaluate(() => Object.fromEntries(window.__tagFiles.map((f) => {
      const t = Library.tracks.find((r) => r.file === f);
      return [f.name, [t.artist, t.title]];
    })));
    assert.deepEqual(got, {
      '07.mp3': ['Artiste Tag', 'Titre Tag'],
      'Nom - Fichier.mp3': ['Nom', 'Fichier'],
      '08.flac': ['Artiste FLAC', 'Titre FLAC'],
      '09.m4a': ['Artiste M4A', 'Titre M4A'],
      '10.mp3': ['Artiste Vieux', 'Titre Vieux'],
      '11.mp3': ['Sœur – Ünï', '<img src=x onerror="window.__owned=2">'],
      '12.mp3': ['', '12'],
    });
    await page.waitForFunction(() => [...document.querySelectorAll('#libBody tr')].some((tr) => tr.textContent.includes('window.__owned=2')), null, { timeout: 30000 });
    const cells = await page.$$eval('#libBody tr', (trs) => trs.map((tr) => tr.textContent));
    assert.ok(cells.some((t) => t.includes('<img src=x onerror="window.__owned=2">')), 'markup title shown as text');
    assert.equal(await page.$('#libBody img'), null);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.deepEqual(c.errors, []);
  });
});
