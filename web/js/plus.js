// Plus module: the automatic selector, the pitch return, the cover reader, party mode and the top
// banner, themes, facades and party presets, and the module's own display loop.

// ---- automatic selector
// Plays the play queue by itself: starts the first queued track from silence, prepares the next one
// on the other deck and starts the automatic transition in time for it to end before the track does.
const Selector = {
  on: false,
  busy: false,
  _armed: 0,           // timer of a transition about to start
  NO_TEMPO_BPM: 90,    // beat length assumed for a track without tempo
  MARGIN: 1.5,         // seconds of track left once the glide is over
  HEARD: 0.3,          // audibility above which a deck counts as heard
  LOG_AFTER: 20,       // seconds heard before a track enters the history
  PHRASE: 16,          // beats of a phrase: the incoming track comes in on a phrase line of the outgoing one
  ARM: 1,              // s: a start this close is timed by its own timer rather than by the ticks
  SLACK: 0.04,         // s a timer may fire late by; the incoming deck is started no earlier than this before its first beat

  set(on) {
    this.on = !!on;
    const b = $('#autoSel');
    if (b) b.classList.toggle('on', this.on);
    if (this.on && !Library.playQueue.length && !decks.some((d) => d.playing)) {
      toast('Ajoute des morceaux à la file (bouton ＋) pour que le selector auto les enchaîne', 4500);
    } else toast(this.on ? 'SELECTOR AUTO activé' : 'SELECTOR AUTO coupé');
  },

  // The playing deck on the crossfader's side, else the first playing deck, else none.
  activeDeck() {
    const side = decks[xfSlider && xfSlider.v > 0 ? 1 : 0];
    if (side.playing) return side;
    return decks.find((d) => d.playing) || null;
  },

  used(d) { return d.selUsed; },
  markUsed(d) { d.setSelUsed(true); },

  // Real seconds left before the transition must start on deck d.
  lead(d) {
    const beat = 60 / (d.effBpm || this.NO_TEMPO_BPM);
    return (d.duration - d.position()) / d.rate - (beat * AutoMix.beats + this.MARGIN);
  },

  // Context time at which the transition from the playing `act` to `other` starts: on the last
  // phrase line of act's grid that still leaves the glide and the margin before its end, less
  // other's run-up from where it starts to its first beat, so that this beat lands on the line.
  // Where that line has gone by, or act has no grid, the latest start (glide and margin just fit).
  startAt(act, other) {
    const now = act.ctx.currentTime, latest = now + this.lead(act);
    if (!act.bpm) return latest;
    const r = act.rate, phrase = this.PHRASE * act.beatLen, pos = act.position(now);
    const last = pos + (latest - now) * r;
    const line = act.gridOffset + Math.floor((last - act.gridOffset) / phrase + 1e-9) * phrase;
    const up = this.runUp(act, other);
    // A start too close to the first beat is placed a little late: sync then jumps the incoming
    // deck forward onto the line, where an early one would need a jump back before its start.
    const t = now + (line - pos) / r - up + Math.max(0, this.SLACK - up);
    return t >= now ? t : latest;
  },

  // Real seconds from where `other` starts to its first beat, at the rate the transition gives it.
  runUp(act, other) {
    if (!other.bpm) return 0;
    const b = other.beatLen, s = other.position();
    const first = other.gridOffset + Math.ceil((s - other.gridOffset) / b - 1e-6) * b;
    return (first - s) / ((1 + AutoMix.plan(act, other).pitch) * (1 + other.nudge));
  },

  // Starts the transition `wait` seconds from now, on a timer finer than the ticks; everything is
  // checked again when it fires.
  arm(act, other, wait) {
    const go = () => {
      this._armed = 0;
      if (!this.on || AutoMix.run || this.activeDeck() !== act || other.playing || !other.buffer || this.used(other)) return;
      if (act.idx === 0 ? xfSlider.v > 0 : xfSlider.v <= 0) xfSlider.set(act.idx === 0 ? -1 : 1);
      this.markUsed(act);
      this.markUsed(other);
      AutoMix.start();
    };
    this._armed = setTimeout(go, Math.max(0, (wait - act.lead) * 1000));
  },

  // Loads t on d; plays it when `play` and nothing changed meanwhile. The busy mark always ends.
  async load(d, t, play) {
    this.busy = true;
    try {
      const ok = await d.loadTrack(t);
      if (!ok || d.track !== t) return;
      if (play) {
        if (!this.on || d.playing) return;
        this.markUsed(d);
        d.play();
      } else d.setSelUsed(false);
    } catch (e) {
      console.warn('selector : chargement impossible', e);
    } finally {
      this.busy = false;
    }
  },

  async tick() {
    if (!this.on || this.busy) return;
    const act = this.activeDeck();
    if (!act) {
      if (AutoMix.run) return;
      const t = Library.nextInQueue();
      if (!t) {
        this.on = false;
        const b = $('#autoSel');
        if (b) b.classList.remove('on');
        toast('File d\'attente terminée — SELECTOR AUTO coupé');
        return;
      }
      await this.load(decks[xfSlider.v > 0 ? 1 : 0], t, true);
      return;
    }
    const other = decks[1 - act.idx];
    if (other.playing) return;
    if ((!other.buffer || this.used(other)) && Library.playQueue.length) {
      const t = Library.nextInQueue();
      if (t) await this.load(other, t, false);
      return;
    }
    if (!other.buffer || this.used(other) || AutoMix.run || !act.buffer || this._armed) return;
    const wait = this.startAt(act, other) - act.ctx.currentTime;
    if (wait <= this.ARM) this.arm(act, other, wait);
  },
};

// Every 500 ms: the play history, the library's reference key, one selector step.
function plusTick() {
  Library.countHeard(decks, { step: 0.5, heard: Selector.HEARD, after: Selector.LOG_AFTER });
  const a = Selector.activeDeck();
  Library.setRefCam(a ? a.camNow : '');
  Selector.tick().catch((e) => console.warn('selector', e));
}
// ---- end of automatic selector

// ---- pitch return
// Once the mix is over (the other deck stopped), the playing deck's pitch glides back to 0 slowly enough not to be heard.
const PitchReturn = {
  on: Persist.get('pitchReturn', true) !== false,
  speed: 0.005,
  set(on) {
    this.on = !!on;
    Persist.set('pitchReturn', this.on);
  },
  frame(dt) {
    for (const d of decks) {
      const s = d.ui && d.ui.pitchSlider;
      if (!s) continue;
      const other = decks[1 - d.idx];
      const eligible = this.on && d.playing && !other.playing && !d.special &&
        !AutoMix.run && Math.abs(d.pitch) > 0.00005 && d.audible > 0.2;
      if (!eligible) {
        d.watchReturn(0, null, d._prHold && !other.playing);
        continue;
      }
      if (d._prHold) continue;
      const idle = d._prIdle + dt;
      if (idle < 2) { d.watchReturn(idle, d._prLast, false); continue; }
      if (d._prLast != null && Math.abs(s.v - d._prLast) > 0.0005) {
        d.watchReturn(idle, null, true);
        toast('Pitch ' + d.letter + ' : retour à 0 annulé');
        continue;
      }
      if (d._prLast == null) toast('Pitch ' + d.letter + ' revient doucement à 0');
      const step = this.speed * dt;
      const np = Math.abs(d.pitch) <= step ? 0 : d.pitch - Math.sign(d.pitch) * step;
      s.set(np / d.range);
      d.watchReturn(idle, np === 0 ? null : s.v, false);
      if (np === 0) toast('Pitch ' + d.letter + ' à 0 ✓');
    }
  },
};
// ---- end of pitch return

// ---- covers
// Pictures embedded in a track's tags (ID3v2 attached pictures, FLAC picture blocks, MP4 `covr`
// atoms), read without decoding the audio; the same tag walk also gives the title and artist of
// files whose names carry none. Every size and terminator comes from the file, so every field is
// checked to lie inside its frame or block and inside the bytes read: anything else is no cover.
const Covers = (() => {
  const WINDOW = 4 * 1024 * 1024;        // bytes read from the start (and, for MP4 files, the end)
  const NAME_WINDOW = 256 * 1024;        // a first, smaller read for names: text frames come early
  const MIN_PICTURE = 201;               // smaller pictures are icons or junk
  const MIN_MP4_PICTURE = 101;
  const KEEP = 6;                        // recent covers kept besides those the decks show
  const NAME_MAX = 200;                  // characters kept of a title or an artist from a tag
  const MP4_EXT = /m4a|mp4|aac/i;
  // Only these pictures are shown, whatever type the tag claims: the type comes from the bytes.
  const MAGIC = [[[0xff, 0xd8], 'image/jpeg'], [[0x89, 0x50], 'image/png']];
  const ID3_TEXT = { TIT2: 'title', TPE1: 'artist', TT2: 'title', TP1: 'artist' };
  const VORBIS_TEXT = { TITLE: 'title', ARTIST: 'artist' };
  const MP4_TEXT = [[[0xa9, 0x6e, 0x61, 0x6d], 'title'], [[0xa9, 0x41, 0x52, 0x54], 'artist']];
  const COVR = [0x63, 0x6f, 0x76, 0x72], DATA = [0x64, 0x61, 0x74, 0x61];

  const cache = new Map();               // identity key → object URL, or null for no cover (oldest first)
  const pending = new Map();             // identity key → read in progress

  const u32 = (u, p) => ((u[p] << 24) >>> 0) + (u[p + 1] << 16) + (u[p + 2] << 8) + u[p + 3];
  const u32le = (u, p) => ((u[p + 3] << 24) >>> 0) + (u[p + 2] << 16) + (u[p + 1] << 8) + u[p];
  const syncsafe = (u, p) => (u[p] & 0x7f) * 2097152 + (u[p + 1] & 0x7f) * 16384 + (u[p + 2] & 0x7f) * 128 + (u[p + 3] & 0x7f);
  const isAt = (u, p, bytes) => p >= 0 && p + bytes.length <= u.length && bytes.every((b, i) => u[p + i] === b);
  const ascii = (u, p, n) => String.fromCharCode(...u.subarray(p, p + n));

  // Position after a text of the given encoding that ends before `end`, or -1 when it has no terminator.
  function skipText(u, p, end, enc) {
    if (enc === 1 || enc === 2) {
      for (; p + 1 < end; p += 2) if (u[p] === 0 && u[p + 1] === 0) return p + 2;
      return -1;
    }
    for (; p < end; p++) if (u[p] === 0) return p + 1;
    return -1;
  }

  const DECODERS = {};
  function decodeText(bytes, label) {
    let s;
    try { s = (DECODERS[label] || (DECODERS[label] = new TextDecoder(label))).decode(bytes); } catch (e) { return ''; }
    const z = s.indexOf('\0');
    if (z >= 0) s = s.slice(0, z);
    return s.replace(/[\u0000-\u001f\u007f]+/g, ' ').trim().slice(0, NAME_MAX);
  }
  function id3Text(u, p, end) {
    if (p >= end) return '';
    const enc = u[p];
    let q = p + 1, label = 'latin1';
    if (enc === 3) label = 'utf-8';
    else if (enc === 2) label = 'utf-16be';
    else if (enc === 1) {
      label = 'utf-16le';
      if (q + 1 < end && u[q] === 0xfe && u[q + 1] === 0xff) { label = 'utf-16be'; q += 2; }
      else if (q + 1 < end && u[q] === 0xff && u[q + 1] === 0xfe) q += 2;
    }
    return decodeText(u.subarray(q, end), label);
  }

  // Calls visit(id, start, end) for each frame of an ID3v2 tag at the start of u; a true answer stops.
  function walkId3(u, visit) {
    if (u.length < 10 || u[0] !== 0x49 || u[1] !== 0x44 || u[2] !== 0x33) return;
    const ver = u[3];
    if (ver < 2 || ver > 4) return;
    const end = Math.min(u.length, syncsafe(u, 6) + 10);
    const head = ver === 2 ? 6 : 10, idLen = ver === 2 ? 3 : 4;
    let p = 10;
    if (u[5] & 0x40) {
      if (p + 4 > end) return;
      p += ver === 4 ? syncsafe(u, 10) : u32(u, 10) + 4;
    }
    while (p + head < end) {
      const id = ascii(u, p, idLen);
      if (!/^[A-Z0-9]+$/.test(id)) return;
      const size = ver === 2 ? (u[p + 3] << 16) + (u[p + 4] << 8) + u[p + 5] : ver === 4 ? syncsafe(u, p + 4) : u32(u, p + 4);
      if (!size) return;
      const start = p + head, stop = start + size;
      if (stop > end) return;
      if (visit(id, start, stop, ver)) return;
      p = stop;
    }
  }

  function id3Picture(u) {
    let pic = null;
    walkId3(u, (id, p, end, ver) => {
      if (id !== (ver === 2 ? 'PIC' : 'APIC')) return false;
      if (p + 1 > end) return true;
      const enc = u[p];
      let q;
      if (ver === 2) q = p + 5;
      else {
        q = skipText(u, p + 1, end, 0);   // MIME type, always one-byte text
        if (q < 0) return true;
        q += 1;                           // picture type
      }
      if (q > end) return true;
      q = skipText(u, q, end, enc);
      if (q >= 0) pic = u.subarray(q, end);
      return true;
    });
    return pic;
  }

  // Calls visit(type, start, end) for each FLAC metadata block lying wholly in u.
  function walkFlac(u, visit) {
    if (u.length < 8 || u[0] !== 0x66 || u[1] !== 0x4c || u[2] !== 0x61 || u[3] !== 0x43) return;
    let p = 4;
    while (p + 4 <= u.length) {
      const last = u[p] & 0x80, type = u[p] & 0x7f, len = (u[p + 1] << 16) + (u[p + 2] << 8) + u[p + 3];
      const start = p + 4, end = start + len;
      if (type === 127 || end > u.length) return;
      if (visit(type, start, end)) return;
      if (last) return;
      p = end;
    }
  }

  function flacPicture(u) {
    let pic = null;
    walkFlac(u, (type, p, end) => {
      if (type !== 6) return false;
      let q = p + 4;                                   // picture type
      for (let i = 0; i < 2; i++) {                    // MIME type, then description
        if (q + 4 > end) return true;
        q += 4 + u32(u, q);
      }
      q += 16;                                         // width, height, depth, colours
      if (q + 4 > end) return true;
      const n = u32(u, q);
      q += 4;
      if (q + n <= end) pic = u.subarray(q, q + n);
      return true;
    });
    return pic;
  }

  // Finds atoms named `name` whose first child is a data atom, both inside u and the data inside
  // its parent; calls visit(start, end, kind) with the data's content, a true answer stops.
  function scanMp4(u, name, visit) {
    const c0 = name[0];
    for (let i = 4; i + 20 <= u.length; i++) {
      if (u[i] !== c0 || !isAt(u, i, name) || !isAt(u, i + 8, DATA)) continue;
      const parent = u32(u, i - 4), size = u32(u, i + 4);
      // 0 and 1 are the "to the end" and 64-bit forms of an atom size: only the data atom is checked then.
      if (size < 16 || (parent >= 8 && (size + 8 > parent || i - 4 + parent > u.length))) continue;
      const start = i + 20, end = i + 4 + size;
      if (end > u.length) continue;
      if (visit(start, end, u32(u, i + 12) & 0xffffff)) return;
    }
  }

  function mp4Picture(u) {
    let pic = null;
    scanMp4(u, COVR, (p, end) => {
      if (end - p < MIN_MP4_PICTURE) return false;
      pic = u.subarray(p, end);
      return true;
    });
    return pic;
  }

  function namesIn(u, out) {
    walkId3(u, (id, p, end) => {
      const k = ID3_TEXT[id];
      if (k && !out[k]) out[k] = id3Text(u, p, end);
      return !!(out.title && out.artist);
    });
    walkFlac(u, (type, p, end) => {
      if (type !== 4) return false;
      if (p + 4 > end) return true;
      let q = p + 4 + u32le(u, p);                   // vendor string
      if (q + 4 > end) return true;
      const count = u32le(u, q);
      q += 4;
      for (let i = 0; i < count && q + 4 <= end; i++) {
        const n = u32le(u, q), s = q + 4;
        if (s + n > end) break;
        const eq = u.subarray(s, Math.min(s + n, s + 16)).indexOf(0x3d);
        const k = eq > 0 ? VORBIS_TEXT[ascii(u, s, eq).toUpperCase()] : null;
        if (k && !out[k]) out[k] = decodeText(u.subarray(s + eq + 1, s + n), 'utf-8');
        q = s + n;
      }
      return true;
    });
    for (const [name, k] of MP4_TEXT) {
      if (out[k]) continue;
      scanMp4(u, name, (p, end, kind) => {
        if (kind !== 1) return false;               // 1 = UTF-8 text
        out[k] = decodeText(u.subarray(p, end), 'utf-8');
        return !!out[k];
      });
    }
    return out;
  }

  async function readAt(file, from, to) {
    return new Uint8Array(await file.slice(from, to).arrayBuffer());
  }

  // A picture whose first bytes look right may still not decode; shown, it would be the browser's
  // broken-image icon on the record and the show screens, so it counts as no cover.
  async function toUrl(pic) {
    if (!pic || pic.length < MIN_PICTURE) return null;
    const m = MAGIC.find(([bytes]) => isAt(pic, 0, bytes));
    if (!m) return null;
    const url = URL.createObjectURL(new Blob([pic], { type: m[1] }));
    const img = new Image();
    img.src = url;
    try {
      await img.decode();
      if (img.naturalWidth && img.naturalHeight) return url;
    } catch (e) { /* does not decode */ }
    URL.revokeObjectURL(url);
    return null;
  }

  async function find(track) {
    const f = track.file;
    if (!f || typeof f.slice !== 'function') return null;
    const size = f.size || 0;
    let pic = null;
    {
      const u = await readAt(f, 0, Math.min(size, WINDOW));
      pic = id3Picture(u) || flacPicture(u) || mp4Picture(u);
    }
    if (!pic && size > WINDOW && MP4_EXT.test(String(track.ext || ''))) pic = mp4Picture(await readAt(f, size - WINDOW, size));
    return toUrl(pic);
  }

  // Keeps the decks' covers and the few most recent ones; older object URLs are released.
  function remember(key, url) {
    cache.delete(key);
    cache.set(key, url);
    if (!url) return;
    const shown = new Set(decks.map((d) => d.coverUrl).filter(Boolean));
    let n = 0;
    for (const v of cache.values()) if (v) n++;
    for (const [k, v] of cache) {
      if (n <= KEEP) break;
      if (!v || k === key || shown.has(v)) continue;
      URL.revokeObjectURL(v);
      cache.delete(k);
      n--;
    }
  }

  return {
    LOGO: 'kelmaro-logo.png',
    // Shows a cover (or the logo) in an image. The address set last is compared, not the browser's
    // absolute form of it, so an unchanged cover is never reset.
    setImg(img, url) {
      const src = url || this.LOGO;
      if (img._src === src) return;
      img._src = src;
      img.src = src;
    },

    // The cover's object URL, or null; never fails.
    get(track) {
      const key = track && track.key;
      if (!key) return Promise.resolve(null);
      if (cache.has(key)) {
        const url = cache.get(key);
        cache.delete(key);
        cache.set(key, url);
        return Promise.resolve(url);
      }
      if (pending.has(key)) return pending.get(key);
      const p = find(track).catch(() => null).then((url) => {
        pending.delete(key);
        remember(key, url);
        return url;
      });
      pending.set(key, p);
      return p;
    },

    // Title and artist from the tags ({} when none); a small read first, the full window only when
    // a tag runs on beyond it.
    async names(track) {
      const out = {};
      try {
        const f = track && track.file;
        if (!f || typeof f.slice !== 'function') return out;
        const size = f.size || 0;
        let u = await readAt(f, 0, Math.min(size, NAME_WINDOW));
        namesIn(u, out);
        const tagged = isAt(u, 0, [0x49, 0x44, 0x33]) || isAt(u, 0, [0x66, 0x4c, 0x61, 0x43]);
        if ((!out.title || !out.artist) && tagged && size > NAME_WINDOW) {
          u = await readAt(f, 0, Math.min(size, WINDOW));
          namesIn(u, out);
        }
        if ((!out.title || !out.artist) && MP4_EXT.test(String(track.ext || '')) && size > NAME_WINDOW) {
          namesIn(await readAt(f, size - NAME_WINDOW, size), out);
        }
      } catch (e) { /* unreadable: no names */ }
      return out;
    },
  };
})();

// Reads each deck's cover into the deck's `coverUrl`, and shows it on its record (the show screens
// read it every frame).
function bindCovers() {
  const showOn = (d) => {
    const label = d.ui && d.ui.vinyl && d.ui.vinyl.querySelector('.label');
    const img = label && label.querySelector('img');
    if (!img) return;
    label.classList.toggle('cover', !!d.coverUrl);
    Covers.setImg(img, d.coverUrl);
  };
  const coverOf = decks.map(() => null); // the track each deck's cover was asked for
  for (const d of decks) {
    d.on('cover', showOn);
    d.on('load', async () => {
      const t = d.track;
      // A new track shows the logo until its own picture is read, never the previous track's.
      if (coverOf[d.idx] !== t) { coverOf[d.idx] = t; d.setCover(null); }
      const url = t ? await Covers.get(t) : null;
      // A read that ends after the deck took another track must not show its picture there.
      if (d.track === t) d.setCover(url);
    });
  }
  // Names from tags are read by the same reader; the library held them back until now.
  Library.readTagsWith(Covers);
}
// ---- end of covers

// ---- party mode and top banner
// The party screen and the banner share what each deck shows, written only when it changed.
const [Party, TopShow] = (() => {
  const setVar = (el, name, v) => {
    const k = '_v' + name;
    if (el[k] === v) return;
    el[k] = v;
    el.style.setProperty(name, v);
  };
  const active = () => Selector.activeDeck();
  const remain = (d) => (d.buffer ? '-' + fmtTime(Math.max(0, d.duration - d.position()), false) : '');
  // What both show screens write for a deck at every frame: its state, accent, names and cover.
  function fillDeck(c, live, emptyTitle) {
    const d = c.d, tr = d.track;
    c.el.classList.toggle('live', d === live);
    c.el.classList.toggle('on', !!d.playing);
    setVar(c.el, '--acc', ACCENT[d.idx]);
    UI.setText(c.title, tr ? tr.title || '' : emptyTitle);
    UI.setText(c.artist, tr ? tr.artist || '' : '');
    Covers.setImg(c.cover, d.coverUrl);
  }
  // Stored values are outside input: a wrong type or range means the default.
  const stored = (key, def, ok) => { const v = Persist.get(key, def); return ok(v) ? v : def; };
  const isMode = (v) => Number.isInteger(v) && v >= 0 && v < Lights.MODES.length;

  const party = (() => {
    const HINT = 'Clic = changer les lumières · Échap ou F = quitter';
    let ov = null, cv = null, clock = null, nameEl = null, cards = [], mode = 3, ownFull = false, toastHome = null;

    function card(d) {
      const el = h('div', 'party-card');
      const cover = h('img', 'party-cover');
      cover.alt = '';
      const letter = h('div', 'pc-letter');
      letter.textContent = d.letter;
      const info = h('div', 'pc-info'), title = h('div', 'pc-title'), artist = h('div', 'pc-artist');
      info.append(title, artist);
      const tempo = h('div', 'pc-tempo'), bpm = h('b', 'pc-bpm'), unit = h('small', null);
      unit.textContent = 'BPM';
      tempo.append(bpm, unit);
      const time = h('div', 'pc-time'), key = h('div', 'pc-key');
      el.append(cover, letter, info, tempo, time, key);
      return { d, el, cover, title, artist, bpm, time, key };
    }

    function build() {
      ov = h('div', 'party hidden');
      ov.id = 'party';
      cv = h('canvas', 'party-cv');
      const top = h('div', 'party-top');
      nameEl = h('div', 'party-name');
      clock = h('div', 'party-clock');
      top.append(nameEl, clock);
      const row = h('div', 'party-cards');
      cards = decks.map(card);
      for (const c of cards) row.appendChild(c.el);
      const hint = h('div', 'party-hint');
      hint.textContent = HINT;
      ov.append(cv, top, row, hint);
      ov.addEventListener('click', () => {
        mode = (mode + 1) % Lights.MODES.length;
        toast('Lumières : ' + Lights.MODES[mode]);
      });
      // Leaving full screen by the browser's own means closes the overlay that had entered it.
      document.addEventListener('fullscreenchange', () => {
        if (document.fullscreenElement) return;
        const was = ownFull;
        ownFull = false;
        if (was && api.open) api.close();
      });
      document.body.appendChild(ov);
    }

    const api = {
      get open() { return !!ov && !ov.classList.contains('hidden'); },
      get mode() { return mode; },
      build,
      show() {
        if (!ov) build();
        ov.classList.remove('hidden');
        // Full screen shows only the overlay: its messages must be shown inside it.
        const note = document.getElementById('toast');
        if (note && note.parentNode !== ov) { toastHome = note.parentNode; ov.appendChild(note); }
        nameEl.textContent = Main.soundName();
        try {
          const p = ov.requestFullscreen && ov.requestFullscreen();
          if (p && p.then) {
            p.then(() => {
              // closed again before the browser granted it: leave at once rather than show a blank screen
              if (!api.open) { document.exitFullscreen().catch(() => {}); return; }
              ownFull = true;
            }, () => { /* refused: stays open in the window */ });
          }
        } catch (e) { /* refused */ }
      },
      close() {
        if (!ov) return;
        ov.classList.add('hidden');
        ownFull = false;
        const note = document.getElementById('toast');
        if (note && toastHome && note.parentNode === ov) toastHome.appendChild(note);
        if (document.fullscreenElement && document.exitFullscreen) {
          try { document.exitFullscreen().catch(() => {}); } catch (e) { /* ignored */ }
        }
      },
      toggle() { if (this.open) this.close(); else this.show(); },
      frame() {
        if (!this.open) return;
        Lights.drawOn(cv, mode, 1.6, 'party');
        UI.setText(clock, UI.clock(new Date()));
        const live = active();
        for (const c of cards) {
          const d = c.d;
          fillDeck(c, live, '—');
          UI.setText(c.bpm, d.bpm ? d.effBpm.toFixed(1) : '---');
          UI.setText(c.time, remain(d));
          UI.setText(c.key, d.camNow || '');
        }
        setVar(ov, '--beat', Lights.beat.toFixed(3));
      },
    };
    return api;
  })();

  const top = (() => {
    let el = null, cv = null, light = null, label = null, blocks = [], mode = 3;

    function block(d) {
      const b = h('div', 'ts-deck ts-' + d.letter.toLowerCase());
      const cover = h('img', 'ts-cover');
      cover.alt = '';
      Covers.setImg(cover, null);
      const info = h('div', 'ts-info'), line = h('div', 'ts-line'), letter = h('b', null), title = h('span', 'ts-title');
      letter.textContent = d.letter;
      line.append(letter, ' ', title);
      const artist = h('div', 'ts-artist');
      info.append(line, artist);
      const meta = h('div', 'ts-meta'), bpm = h('div', 'ts-bpm'), time = h('div', 'ts-time');
      meta.append(bpm, time);
      b.append(cover, info, meta);
      return { d, el: b, cover, title, artist, bpm, time };
    }

    function showLabel() {
      label.textContent = Lights.MODES[mode] + ' · clic = changer';
      light.hidden = !Lights.lightBehind(mode);
    }

    return {
      get mode() { return mode; },
      get shown() { return document.body.classList.contains('topshow'); },
      build() {
        if (el) return;
        mode = stored('topMode', 3, isMode);
        el = h('section', 'top-show beat-pulse');
        el.id = 'topShow';
        cv = h('canvas', 'ts-cv');
        light = h('div', 'beat-light');
        blocks = decks.map(block);
        label = h('div', 'ts-label');
        const hide = h('button', 'ts-hide');
        hide.textContent = '▲';
        hide.title = 'Cacher le bandeau';
        el.append(light, cv, blocks[0].el, blocks[1].el, label, hide);
        showLabel();
        cv.addEventListener('click', () => {
          mode = (mode + 1) % Lights.MODES.length;
          Persist.set('topMode', mode);
          showLabel();
        });
        hide.addEventListener('click', () => this.show(false));
        const header = document.querySelector('.topbar');
        if (header) header.after(el); else document.body.prepend(el);
        const btns = document.querySelector('.top-btns');
        if (btns) {
          const open = h('button', 'btn ts-open');
          open.id = 'topShowBtn';
          open.textContent = '▼ VISUEL';
          open.title = 'Afficher le bandeau visuel en haut';
          open.addEventListener('click', () => this.show(true));
          btns.prepend(open);
        }
        this.show(stored('topShow', true, (v) => typeof v === 'boolean'), true);
      },
      // start: the start-up call leaves the middle band as the track view's own setting says.
      show(on, start) {
        on = !!on;
        document.body.classList.toggle('topshow', on);
        if (!start) Persist.set('topShow', on);
        if (on && !start) TrackView.setMode(true);
      },
      frame() {
        if (!el || !this.shown) return;
        Lights.drawOn(cv, mode, 1, 'top', true);
        const live = active();
        for (const b of blocks) {
          const d = b.d;
          fillDeck(b, live, 'Aucun morceau');
          UI.setText(b.bpm, d.bpm ? d.effBpm.toFixed(1) + ' BPM' : '');
          const key = d.camNow || '';
          UI.setText(b.time, d.buffer ? remain(d) + (key ? '  ·  ' + key : '') : '');
        }
      },
    };
  })();

  return [party, top];
})();
// ---- end of party mode and top banner

// ---- themes, facades and party presets
// Colour themes (the first is the default): the two deck accents and, in the style sheets, the palette keyed on the body's theme.
const THEMES = [
  { id: 'rasta', name: 'Rasta', acc: ['#22a650', '#e53b2c'] },
  { id: 'rouge', name: 'Rouge KELMARO', acc: ['#ff3b30', '#e9e9ee'] },
  { id: 'neon', name: 'Néon bleu', acc: ['#00d9ff', '#ff2bd6'] },
  { id: 'or', name: 'Or', acc: ['#f5c542', '#d98e2b'] },
];
// Facades: the material of the whole console; the first, metal, is the default look, with no body attribute.
const FACADES = [
  { id: 'metal', name: 'Métal brossé' },
  { id: 'bois', name: 'Bois vintage' },
  { id: 'carbone', name: 'Carbone néon' },
  { id: 'blanc', name: 'Blanc studio' },
  { id: 'ampli', name: 'Ampli à lampes' },
];

// Applying a look; each is stored when it changes what is kept (the default with nothing kept yet writes nothing).
const { setTheme, setFacade } = (() => {
  function remember(key, id, def) {
    const cur = Persist.get(key);
    if (cur !== id && !(cur === undefined && id === def)) Persist.set(key, id);
  }

  function setTheme(id) {
    const t = THEMES.find((x) => x.id === id) || THEMES[0];
    document.body.dataset.theme = t.id;
    Main.setAccent(t.acc);
    remember('theme', t.id, THEMES[0].id);
  }

  function setFacade(id) {
    const f = FACADES.find((x) => x.id === id) || FACADES[0];
    if (f === FACADES[0]) delete document.body.dataset.facade;
    else document.body.dataset.facade = f.id;
    remember('facade', f.id, FACADES[0].id);
  }

  return { setTheme, setFacade };
})();

// The siren the presets act on; an inert stand-in where the page has none.
const sirenObj = siren || { p: {}, update() {}, set() { return []; } };

const Presets = (() => {
  const SLOTS = 4;
  const isRecord = (o) => !!o && typeof o === 'object' && !Array.isArray(o);
  const key = (slot) => 'preset' + slot;
  const valid = (slot) => Number.isInteger(slot) && slot >= 0 && slot < SLOTS;

  function stored(slot) {
    const r = valid(slot) ? Persist.get(key(slot), null) : null;
    return isRecord(r) ? r : null;
  }

  return {
    slots: SLOTS,
    stored,
    snapshot() {
      const values = {};
      for (const [id, el] of Controls.map) {
        const w = el._ctl;
        if (w && !Controls.noSave(w) && Number.isFinite(w.v)) values[id] = w.v;
      }
      return {
        at: Date.now(), values, siren: { ...sirenObj.p },
        theme: document.body.dataset.theme || THEMES[0].id, facade: document.body.dataset.facade || FACADES[0].id,
      };
    },
    save(slot) {
      if (!valid(slot)) return;
      Persist.set(key(slot), this.snapshot());
      toast('Pré-réglage ' + (slot + 1) + ' enregistré');
    },
    load(slot) {
      const r = stored(slot);
      if (!r) { toast('Pré-réglage ' + (slot + 1) + ' vide'); return; }
      if (isRecord(r.values)) {
        for (const id of Object.keys(r.values)) {
          const el = Controls.get(id), v = r.values[id];
          const w = el && el._ctl;
          // Only remembered widgets of this console: never the pitch faders nor the crossfader.
          if (!w || Controls.noSave(w) || !Number.isFinite(v)) continue;
          w.set(v);
        }
      }
      // The siren takes the fields of the right kind and range and leaves the others as they are.
      if (isRecord(r.siren)) sirenObj.set(r.siren);
      if (typeof r.theme === 'string') setTheme(r.theme);
      if (typeof r.facade === 'string') setFacade(r.facade);
      toast('Pré-réglage ' + (slot + 1) + ' rappelé');
    },
  };
})();
// ---- end of themes, facades and party presets

// ---- start-up: one table in its order, each step reported on its own should it fail
function plusInit() {
  const loop = (() => {
    let last = performance.now();
    return function plusFrame(now) {
      const dt = Math.min(0.2, Math.max(0, (now - last) / 1000));
      last = now;
      try {
        Party.frame(dt);
        TopShow.frame(dt);
        PitchReturn.frame(dt);
      } finally {
        requestAnimationFrame(plusFrame);
      }
    };
  })();
  UI.runSteps('plusInit', [
    ['bindCovers', () => bindCovers()],
    ['setTheme', () => setTheme(Persist.get('theme', THEMES[0].id))],
    ['setFacade', () => setFacade(Persist.get('facade', FACADES[0].id))],
    ['setPadBank', () => setPadBank(Persist.get('padBank', 0))],
    ['TopShow.build', () => TopShow.build()],
    ['autoSel', () => $('#autoSel').addEventListener('click', () => Selector.set(!Selector.on))],
    ['partyBtn', () => {
      $('#partyBtn').addEventListener('click', () => Party.toggle());
      document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && Party.open) Party.close(); });
    }],
    ['plusTick', () => setInterval(plusTick, 500)],
    ['loop', () => requestAnimationFrame(loop)],
  ]);
}

plusInit();

// ---- settings cards of the plus module, added after the base cards
{
  const { card, note, button } = renderSettings.parts;
  // One lit button among a row of choices.
  const choices = (parent, rows, current, apply, fill) => {
    const row = parent.appendChild(h('div', 'set-row set-choices'));
    for (const r of rows) {
      const b = button(row, '', () => {
        apply(r.id);
        for (const x of row.children) x.classList.toggle('on', x === b);
      }, r.id === current);
      fill(b, r);
    }
  };

  const facadeCard = () => {
    const c = card('Façade', 'green', 'wide');
    choices(c, FACADES, document.body.dataset.facade || FACADES[0].id, setFacade, (b, r) => {
      b.append(h('span', 'fv fv-' + r.id), document.createTextNode(r.name));
    });
    note(c, 'Change la matière de toute la console. Se combine avec le thème de couleur.');
    return c;
  };
  const themeCard = () => {
    const c = card('Thème', 'yellow');
    choices(c, THEMES, document.body.dataset.theme || THEMES[0].id, setTheme, (b, r) => {
      for (const col of r.acc) {
        const d = b.appendChild(h('span', 'th-dot'));
        d.style.background = col;
      }
      b.append(document.createTextNode(r.name));
    });
    return c;
  };
  const presetCard = () => {
    const c = card('Pré-réglages de soirée', 'green');
    note(c, 'Enregistre tous tes potards (écho, reverb, sirène, EQ, effets, pads, micro) et le thème, puis rappelle-les en un clic.');
    for (let i = 0; i < Presets.slots; i++) {
      const row = c.appendChild(h('div', 'set-row set-slot'));
      const p = Presets.stored(i);
      const when = p && Number.isFinite(p.at) ? new Date(p.at).toLocaleDateString('fr-FR') : 'vide';
      const label = row.appendChild(h('span', 'slot-label'));
      label.textContent = (i + 1) + ' · ' + when;
      button(row, 'Sauver', () => { Presets.save(i); renderSettings(); });
      button(row, 'Rappeler', () => Presets.load(i));
    }
    return c;
  };
  const mixCard = () => {
    const c = card('Mixage', 'yellow');
    button(c, 'Pitch revient à 0 après le mix : ' + (PitchReturn.on ? 'OUI' : 'NON'), () => {
      PitchReturn.set(!PitchReturn.on);
      renderSettings();
    }, PitchReturn.on);
    note(c, 'Quand l\'autre platine est arrêtée, le pitch de celle qui joue revient doucement à 0 (environ 8 s pour 4 %). Si tu touches le pitch pendant ce temps, il s\'arrête et te laisse la main.');
    return c;
  };

  renderSettings.add(() => [facadeCard(), themeCard(), presetCard(), mixCard()]);
}
