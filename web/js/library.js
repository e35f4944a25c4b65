// Library module: per-track memory, import of files and folders, background analysis,
// and the browser table with its play queue and play history.
// Loads before extras: Persist is only touched from code that runs later.

// ---- per-track memory: tempo, grid, key and cues, kept by identity key across restarts
// Kept in IndexedDB as a fixed number of buckets, one JSON text each: a change rewrites one small
// bucket, a start reads them all in one request, and hundreds of thousands of tracks fit (one
// localStorage document stops taking writes near 40,000 and would crowd out the settings).
// The earlier single document is carried over once; entries are merged, never removed.
const Store = (() => {
  const OLD_KEY = 'sonovertex.tracks.v1';
  // Entries whose write had not been confirmed when the page went: merged back at the next start.
  const JOURNAL_KEY = 'sonovertex.tracks.journal';
  const DB_NAME = 'sonovertex.tracks', BUCKETS = 256, DELAY = 400, PARSE_SLICE = 16;
  const buckets = Array.from({ length: BUCKETS }, () => Object.create(null));
  const dirty = new Set(); // bucket numbers to write
  const unconfirmed = new Set(); // keys changed since their last committed write
  let db = false; // stays false where IndexedDB cannot be read: the single document is written then
  let loaded = false;

  const isEntry = (e) => !!e && typeof e === 'object' && !Array.isArray(e);
  function bucketOf(key) {
    let x = 0x811c9dc5;
    for (let i = 0; i < key.length; i++) x = Math.imul(x ^ key.charCodeAt(i), 0x01000193);
    return (x >>> 0) % BUCKETS;
  }
  function readLocal(key) {
    try {
      const o = JSON.parse(localStorage.getItem(key) || 'null');
      return isEntry(o) ? o : null;
    } catch (e) { return null; }
  }
  // Lays stored entries under (or, for the journal, over) what is in memory.
  function merge(entries, over) {
    for (const key of Object.keys(entries)) {
      const e = entries[key];
      if (!isEntry(e)) continue;
      const b = buckets[bucketOf(key)], cur = b[key];
      b[key] = over ? Object.assign(cur || {}, e) : Object.assign({}, e, cur);
      if (over) dirty.add(bucketOf(key));
    }
  }

  const tx = UI.idbStore(DB_NAME, 'buckets');

  let saving = Promise.resolve();
  function save() {
    if (!loaded) return saving; // the load writes what changed meanwhile
    if (!db) {
      const all = {};
      for (const b of buckets) Object.assign(all, b);
      try { localStorage.setItem(OLD_KEY, JSON.stringify(all)); unconfirmed.clear(); } catch (e) { /* full: kept in memory */ }
      return saving;
    }
    if (!dirty.size) return saving;
    const nums = [...dirty], keys = [...unconfirmed];
    dirty.clear();
    return saving = tx('readwrite', (os) => { for (const n of nums) os.put(JSON.stringify(buckets[n]), n); }).then(() => {
      for (const k of keys) if (!dirty.has(bucketOf(k))) unconfirmed.delete(k);
    }, (e) => {
      for (const n of nums) dirty.add(n); // tried again at the next change
      console.warn('per-track memory', e);
    });
  }
  const writer = UI.writeBehind(DELAY, save);
  // Registered after the writer, so the last write has been started; its commit is not sure.
  addEventListener('pagehide', () => {
    if (!db || !unconfirmed.size) return;
    const out = {};
    for (const k of unconfirmed) out[k] = buckets[bucketOf(k)][k];
    try { localStorage.setItem(JOURNAL_KEY, JSON.stringify(out)); } catch (e) { /* nothing better left */ }
  });


  const ready = (async () => {
    try {
      // Asked for a slice of buckets at a time, all in one transaction: each slice is parsed as it
      // arrives while the database reads the next, and no one task holds the page for the whole memory.
      await tx('readonly', (os) => {
        for (let a = 0; a < BUCKETS; a += PARSE_SLICE) {
          const range = IDBKeyRange.bound(a, a + PARSE_SLICE - 1);
          const keys = os.getAllKeys(range), texts = os.getAll(range);
          texts.onsuccess = () => {
            const nums = keys.result;
            for (let i = 0; i < texts.result.length; i++) {
              let o = null;
              try { o = JSON.parse(texts.result[i]); } catch (e) { o = null; }
              if (isEntry(o) && Number.isInteger(nums[i]) && nums[i] >= 0 && nums[i] < BUCKETS) merge(o, false);
            }
          };
        }
      });
      db = true;
    } catch (e) {
      db = false;
      console.warn('per-track memory: IndexedDB unavailable', e);
    }
    const old = readLocal(OLD_KEY), journal = db ? readLocal(JOURNAL_KEY) : null;
    if (old) {
      merge(old, false);
      if (db) for (const key of Object.keys(old)) dirty.add(bucketOf(key));
    }
    if (journal) merge(journal, true);
    loaded = true;
    if (db && dirty.size) {
      // The old document and the journal go only once their entries are committed.
      await save();
      if (!dirty.size) {
        try { if (old) localStorage.removeItem(OLD_KEY); if (journal) localStorage.removeItem(JOURNAL_KEY); } catch (e) { /* kept */ }
      }
    }
    if (unconfirmed.size) writer.touch();
    return true;
  })();

  return {
    ready,
    get loaded() { return loaded; },
    get(key) {
      const e = buckets[bucketOf(key)][key];
      return isEntry(e) ? e : undefined;
    },
    // Every entry, as (identity key, entry).
    each(fn) {
      for (const b of buckets) for (const key in b) if (isEntry(b[key])) fn(key, b[key]);
    },
    // Writes what is pending now; resolves once it is committed.
    flush() {
      writer.flush();
      return saving;
    },
    set(key, patch) {
      const n = bucketOf(key), b = buckets[n];
      const e = isEntry(b[key]) ? b[key] : (b[key] = {});
      Object.assign(e, patch);
      dirty.add(n);
      unconfirmed.add(key);
      writer.touch();
    },
  };
})();

// ---- audio files
const AUDIO_EXT = new Set(['mp3', 'wav', 'wave', 'flac', 'ogg', 'oga', 'opus', 'm4a', 'm4b', 'aac', 'mp4', 'webm',
  'weba', 'mka', 'aif', 'aiff', 'aifc', 'caf', '3gp', 'amr']);
// Known formats the browser cannot decode: reported instead of silently dropped.
const AUDIO_NOPE = new Set(['wma', 'ape', 'wv', 'mpc', 'ac3', 'dts', 'ra', 'rm', 'mid', 'midi', 'alac']);

// The library and the audio-file test it shares; its helpers stay inside.
const [isAudioFile, Library] = (() => {
  function audioExt(name) {
    const i = String(name).lastIndexOf('.');
    return i < 0 ? '' : String(name).slice(i + 1).toLowerCase();
  }

  function isAudioFile(f) {
    const e = audioExt(f.name);
    return AUDIO_EXT.has(e) || (/^audio\//.test(f.type || '') && !AUDIO_NOPE.has(e));
  }

  const LIB_NO_AUDIO = 'Aucun fichier audio reconnu (MP3, WAV, FLAC, OGG, M4A…)';
  // The file name in an identity key (name, size and perhaps the modification time, after bars).
  const keyName = (key) => String(key).replace(/\|\d+(?:\|-?\d+)?$/, '');
  const libWait = (ms) => new Promise((r) => setTimeout(r, ms));
  const libClock = (ms) => UI.clock(new Date(ms));

  // A stable merge sort as steps: runs of SORT_RUN values sorted at once, then merged pairwise,
  // handing back control every SORT_STEP comparisons. Gives the sorted array.
  const SORT_RUN = 1024, SORT_STEP = 4096;
  function* sortSteps(a, cmp) {
    const n = a.length;
    for (let s = 0; s < n; s += SORT_RUN) {
      const part = a.slice(s, s + SORT_RUN).sort(cmp);
      for (let i = 0; i < part.length; i++) a[s + i] = part[i];
      yield;
    }
    let src = a, dst = new Array(n), c = 0;
    for (let w = SORT_RUN; w < n; w *= 2) {
      for (let lo = 0; lo < n; lo += 2 * w) {
        const mid = Math.min(lo + w, n), hi = Math.min(lo + 2 * w, n);
        let i = lo, j = mid, o = lo;
        while (i < mid && j < hi) {
          dst[o++] = cmp(src[j], src[i]) < 0 ? src[j++] : src[i++];
          if (++c === SORT_STEP) { c = 0; yield; }
        }
        while (i < mid) dst[o++] = src[i++];
        while (j < hi) dst[o++] = src[j++];
      }
      [src, dst] = [dst, src];
    }
    return src;
  }

  // Drag id of a library row, read by the decks' drop (also when the row comes from the library window).
  window.__dragTrack = null;

  const HISTORY_KEY = 'kelmaro.history';
  function libReadHistory() {
    try {
      const a = JSON.parse(localStorage.getItem(HISTORY_KEY) || '[]');
      return Array.isArray(a) ? a.filter((r) => r && typeof r === 'object') : [];
    } catch (e) { return []; }
  }

  // Rows drawn around the scroll position: a full body of ten thousand rows is too slow to lay out
  // at every keystroke, so lists longer than `band` get spacer rows above and below the drawn rows.
  const LIB_PAD = 10;
  // Records made from the memory at start-up: the first drawn at once (a screenful and more), then
  // as many as fit in a few milliseconds per page task.
  const LIB_MEM_FIRST = 200, LIB_MEM_MS = 10;
  // Longest stretch of background work (a folder walk, the sort warm-up) before the page gets its
  // turn: meters and waveforms keep moving.
  const LIB_SLICE_MS = 8;
  // Opens in flight during a walk: the browser hands its replies back in bursts, and a burst of
  // thousands of files made at once holds the page for a tenth of a second or more.
  const LIB_OPEN_MAX = 1024;
  // The table's sortable columns, and those among them ordered as text.
  const LIB_SORT_KEYS = ['artist', 'title', 'ext', 'bpm', 'cam', 'dur', 'idx'];
  const LIB_TEXT_KEYS = ['artist', 'title', 'ext'];

  // The library in five parts, each with its own fields and methods, joined into the one `Library`
  // object below (methods of every part reach the others through `this`).

  // ---- import: the records, the four ways files come in, remembered handles, the start-up restore
  const libImport = {
    tracks: [],
    nextId: 1,
    fsa: typeof window.showDirectoryPicker === 'function',
    handles: [],
    // What every file chooser offers: the decodable extensions, and other audio the browser may know.
    pickExt: [...AUDIO_EXT].map((e) => '.' + e),
    get accept() { return ['audio/*', ...this.pickExt].join(','); },
    report: null,
    // Start-up restore: files in the first drawn batch, then milliseconds between later batches.
    firstBatch: 100,
    batchMs: 1000,
    _filling: false,
    _restoring: false,   // from the start-up restore's memory read to the end of its listing
    _ids: new Map(),

    // ---- names and import report
    parseName(name) {
      name = String(name);
      const dot = name.lastIndexOf('.');
      const base = (dot < 0 ? name : name.slice(0, dot)).replace(/_/g, ' ').trim();
      const m = base.match(/^([\s\S]+?)\s+[-–]\s+([\s\S]+)$/);
      const ext = dot < 0 ? '' : name.slice(dot + 1).toUpperCase();
      return m ? { artist: m[1].trim(), title: m[2].trim(), ext } : { artist: '', title: base, ext };
    },

    newReport() { this.report = { unsupported: {}, unreadable: [], folders: [], dup: 0 }; },
    // Files or folders that could not be read: a drop that brought nothing says so rather than "no audio".
    _unread() { return this.report.unreadable.length > 0 || this.report.folders.length > 0; },

    showReport(n) {
      const r = this.report;
      const parts = [];
      const un = Object.entries(r.unsupported);
      if (un.length) parts.push(un.map(([e, c]) => c + ' ' + e).join(', ') + ' (format non lu par le navigateur — convertis en MP3)');
      if (r.unreadable.length) parts.push(r.unreadable.length + ' fichier(s) illisible(s) (dans le cloud ou protégés)');
      if (r.folders.length) parts.push(r.folders.length + ' dossier(s) inaccessible(s)');
      let msg = n + ' morceau(x) dans la bibliothèque';
      if (parts.length) {
        msg += ' · Ignorés : ' + parts.join(' · ');
        console.warn('Import Kelmaro Sound :', r);
      }
      toast(msg, parts.length ? 9000 : 3000);
      this.newReport();
    },

    // ---- adding files
    _early: [],
    _fillEarly() {
      for (const t of this._early) this._remembered(t);
      this._early = [];
      this.render();
    },

    // Tempo, key, length and names from the tags of a record, from the per-track memory; returns
    // the memory entry.
    _remembered(t) {
      const m = Store.get(t.key) || {};
      t.bpm = Number(m.bpm) || 0;
      t.unsure = this.tempoUnsure(m);
      t.cam = typeof m.cam === 'string' ? m.cam : '';
      t.dur = Number(m.dur) || 0;
      if (!t.artist && typeof m.tagTitle === 'string') {
        if (m.tagTitle) t.title = m.tagTitle;
        if (typeof m.tagArtist === 'string' && m.tagArtist) t.artist = m.tagArtist;
      }
      return m;
    },

    // A new record at the end of the library; `file` is null for one shown from the memory before
    // its folder is listed.
    _record(key, name, file) {
      const t = {
        id: this.nextId++, idx: this.tracks.length + 1, key, file, ...this.parseName(name),
        bpm: 0, cam: '', dur: 0, played: false, analyzing: false, error: false,
      };
      this._remembered(t);
      this.tracks.push(t);
      this._ids.set(t.id, t);
      return t;
    },

    // A record gets its file: names from the tags and the analysis where the memory has none.
    _attach(t, f, listed) {
      t.file = f;
      t.missing = false;
      const m = Store.get(t.key) || {};
      if (!t.artist && typeof m.tagTitle !== 'string') this._tagNames(t);
      if (!(m.bpm > 0) || typeof m.cam !== 'string' || this.staleTempo(m)) this.queue.push(t);
      if (listed && m.lib !== t.idx) Store.set(t.key, { lib: t.idx });
      this._fileCame(t);
    },

    // ---- start-up from the memory: the remembered library as it was, before any folder is listed
    // Records found in remembered folders keep their place (`lib`) in the per-track memory: they are
    // shown at once, in that order, with what the memory knows; the listing then hands them their
    // files, adds new files at the end and marks those no longer there, so no row moves.
    _waiting: new Map(),   // record → callbacks waiting for its file (null when it is not found)
    // Made a slice at a time, the first slice drawn at once; gives the number of records shown.
    _memRows: null,
    _fromMemory() {
      if (this._memRows) return this._memRows;
      const rows = (async () => {
        const list = [];
        Store.each((key, m) => { if (Number.isInteger(m.lib) && m.lib > 0) list.push([m.lib, key]); });
        list.sort((a, b) => a[0] - b[0]);
        let have = null, made = -1;
        // The first screenful is drawn at once; the rest is made in slices of a few milliseconds.
        for (let i = 0; i < list.length;) {
          // (records that came in meanwhile, from a drop say, are not made twice)
          if (made !== this.tracks.length) have = new Set(this.tracks.map((t) => t.key));
          const end = performance.now() + LIB_MEM_MS;
          const stop = i ? list.length : Math.min(list.length, LIB_MEM_FIRST);
          for (; i < stop; i++) {
            const key = list[i][1];
            if (!have.has(key)) { have.add(key); this._record(key, keyName(key), null); }
            if ((i & 255) === 255 && performance.now() > end) { i++; break; }
          }
          made = this.tracks.length;
          if (i <= LIB_MEM_FIRST || i >= list.length) this._renderNow();
          if (i < list.length) await UI.nextTask();
        }
        return list.length;
      })();
      this._memRows = rows;
      const free = () => { if (this._memRows === rows) this._memRows = null; };
      rows.then(free, free);
      return rows;
    },
    // The file of a record, once the listing has found it (null if it is not there).
    fileOf(t) {
      if (t._open) return t._open.then(() => t.file || null);
      if (t.file || t.missing || !this._ids.has(t.id)) return Promise.resolve(t.file || null);
      return new Promise((res) => {
        if (!this._waiting.has(t)) this._waiting.set(t, []);
        this._waiting.get(t).push(res);
      });
    },
    _fileCame(t) {
      const w = this._waiting.get(t);
      if (!w) return;
      this._waiting.delete(t);
      for (const fn of w) fn(t.file || null);
    },
    // The file of a record shown from the memory, opened in the background: the same name and size
    // is its file; another size makes it a new record (and the shown one gone). The redraw and the
    // analysis follow once per burst of replies, not once per file.
    _openedT: 0,
    _opening(t, p) {
      t._open = p.then((f) => {
        t._open = null;
        if (this._ids.get(t.id) !== t) return;
        const own = f && (t.key === f.name + '|' + f.size || t.key.startsWith(f.name + '|' + f.size + '|'));
        const queued = this.queue.length;
        if (own) this._attach(t, f, true);
        else if (f) this._renew(t, f);
        else {
          t.missing = true;
          this._fileCame(t);
        }
        // Its own file changes nothing in the row: no redraw, unless it is to be analysed.
        if (own && this.queue.length === queued) return;
        if (this._openedT) return;
        this._openedT = setTimeout(() => {
          this._openedT = 0;
          this.render();
          if (!this._filling) this.pump();
        }, 0);
      });
    },
    // A listed file whose size has changed (re-tagged, say) is another track to the memory: the
    // record takes it in its own place, under the file's identity key, with what the memory knows of
    // that one (analysed again otherwise). The old entry keeps its memory, no longer in the library.
    // When the library already holds a record of that key, the file goes the way of any added one.
    _renew(t, f) {
      const key = f.name + '|' + f.size;
      if (this.tracks.some((x) => x.key === key || x.key.startsWith(key + '|'))) {
        t.missing = true;
        this._fileCame(t);
        this.add([f], true, true);
        return;
      }
      Store.set(t.key, { lib: 0 });
      Object.assign(t, { key, ...this.parseName(f.name), error: false });
      this._remembered(t);
      this._attach(t, f, true);
    },
    // After a listing of every remembered handle: records still without a file are marked missing;
    // where the listing was whole they are no longer remembered.
    _markMissing(whole) {
      for (const t of this.tracks) {
        if (t.file || t.missing || t._open) continue;
        t.missing = true;
        if (whole) Store.set(t.key, { lib: 0 });
        this._fileCame(t);
      }
    },

    // `listed`: the files come from a remembered folder or file, so the records are remembered
    // with their place, to be shown from the memory at the next start.
    add(files, silent, listed = false) {
      const rep = this.report;
      const lookup = new Map();
      for (const t of this.tracks) lookup.set(t.key, t);
      const out = [];
      for (const f of Array.from(files || [])) {
        if (!f) continue;
        if (!isAudioFile(f)) {
          const e = audioExt(f.name);
          if (AUDIO_NOPE.has(e)) rep.unsupported[e.toUpperCase()] = (rep.unsupported[e.toUpperCase()] || 0) + 1;
          continue;
        }
        let key = f.name + '|' + f.size;
        let ex = lookup.get(key);
        if (ex && ex.file && ex.file.lastModified !== f.lastModified) {
          key += '|' + f.lastModified;
          ex = lookup.get(key);
        }
        if (ex && !ex.file) {
          // a record shown from the memory meets its file
          this._attach(ex, f, listed);
          out.push(ex);
          continue;
        }
        if (ex) { rep.dup++; out.push(ex); continue; }
        const t = this._record(key, f.name, f);
        // Made before the memory was read: filled in once it is (the analysis waits for it too).
        if (!Store.loaded) {
          if (!this._early.length) Store.ready.then(() => this._fillEarly());
          this._early.push(t);
        }
        lookup.set(key, t);
        out.push(t);
        this._attach(t, f, listed);
      }
      this.render();
      if (!this._filling) this.pump();
      if (!silent) this.showReport(out.length);
      return out;
    },

    // ---- names from tags
    // A file whose name gives no artist and title (named after its track number, say) takes them
    // from its tags, read in the background one file at a time by the cover reader's tag walk.
    _tagQ: [],
    _tagBusy: false,
    _tagReader: null,
    // The reader lives in a later module, which hands it over at its start-up; the queue waits till then.
    readTagsWith(reader) {
      this._tagReader = reader;
      this._tagPump();
    },
    _tagNames(t) {
      this._tagQ.push(t);
      this._tagPump();
    },
    async _tagPump() {
      if (this._tagBusy || !this._tagQ.length || !this._tagReader) return;
      this._tagBusy = true;
      try {
        while (this._tagQ.length) {
          const t = this._tagQ.shift();
          if (this._ids.get(t.id) !== t) continue;
          const n = await this._tagReader.names(t);
          if (this._ids.get(t.id) !== t) continue;
          // kept, so the tags are not read again at the next start
          Store.set(t.key, { tagTitle: n.title || '', tagArtist: n.artist || '' });
          if (!(n.title || n.artist)) continue;
          if (n.title) t.title = n.title;
          if (n.artist) t.artist = n.artist;
          this.render();
          for (const d of decks) {
            if (d.track !== t || !d.ui || !d.ui.title) continue;
            d.ui.title.textContent = t.title || '';
            d.ui.artist.textContent = t.artist || '—';
          }
        }
      } finally {
        this._tagBusy = false;
      }
    },

    // ---- File System Access handles
    // Files are opened while the listing goes on, and all together, so a big folder does not wait
    // on one browser round trip per file; `take` gets each pending open in walk order. A folder's
    // entries come in large batches and each open is a browser call: the walk gives the page its
    // turn every few milliseconds rather than running through a batch in one task.
    async _walk(h, take, rep, slice = { end: performance.now() + LIB_SLICE_MS, open: 0, wake: null }) {
      if (h.kind === 'file') {
        const e = audioExt(h.name);
        if (!AUDIO_EXT.has(e) && !AUDIO_NOPE.has(e)) return;
        const back = (f) => {
          if (--slice.open <= LIB_OPEN_MAX / 2 && slice.wake) { const w = slice.wake; slice.wake = null; w(); }
          return f;
        };
        take(() => {
          slice.open++;
          return Promise.resolve().then(() => h.getFile()).catch(() => { rep.unreadable.push(h.name); return null; }).then(back);
        }, h);
        if (slice.open >= LIB_OPEN_MAX) {
          await new Promise((res) => { slice.wake = res; });
          slice.end = performance.now() + LIB_SLICE_MS;
        } else if (performance.now() > slice.end) {
          await UI.nextTask();
          slice.end = performance.now() + LIB_SLICE_MS;
        }
        return;
      }
      if (h.kind !== 'directory') return;
      try {
        for await (const c of h.values()) await this._walk(c, take, rep, slice);
      } catch (e) {
        rep.folders.push(h.name);
      }
    },

    async scan(h, out, rep = this.report) {
      if (!h) return;
      const slots = [];
      await this._walk(h, (open) => slots.push(open()), rep);
      for (const f of await Promise.all(slots)) if (f) out.push(f);
    },

    // Scans the handles and adds their files silently, in walk order, a batch at a time: opening
    // ten thousand files takes the browser a second or more, and the first rows need not wait for
    // the last file. The first batch is drawn at once; later ones follow at most once a second,
    // since each redraw during the scan slows the browser's file replies. Analysis and the idle
    // sort preparation wait for the last batch, for the same reason.
    async _restoreScan(hs, rep, fromMemory = 0) {
      const slots = [];
      let walking = true;
      let wake = null;
      const poke = () => { if (wake) { const w = wake; wake = null; w(); } };
      // Records shown from the memory, by file name (a name two of them share is left to the opens):
      // a listed name hands its record its file without waiting for the file to open.
      const byName = new Map();
      let end = performance.now() + LIB_SLICE_MS;
      for (let i = 0; i < this.tracks.length; i++) {
        const t = this.tracks[i];
        if ((i & 1023) === 1023 && performance.now() > end) {
          await UI.nextTask();
          end = performance.now() + LIB_SLICE_MS;
        }
        if (t.file || t.missing || t._open) continue;
        const name = keyName(t.key);
        byName.set(name, byName.has(name) ? null : t);
      }
      const take = (open, h) => {
        const t = h && byName.get(h.name);
        if (t) { byName.delete(h.name); this._opening(t, open()); return; }
        slots.push(open());
        poke();
      };
      const walk = (async () => {
        for (const h of hs) {
          if (h) await this._walk(h, take, rep);
        }
        walking = false;
        poke();
      })();
      const now = () => performance.now();
      let batch = [];
      let shown = false;
      let last = now();
      const flush = () => {
        if (batch.length) {
          this.add(batch, true, true);
          if (!shown) { shown = true; this._renderNow(); }
        }
        batch = [];
        last = now();
      };
      this._filling = true;
      try {
        let i = 0;
        while (walking || i < slots.length) {
          if (i === slots.length) { await new Promise((r) => { wake = r; }); continue; }
          const f = await slots[i++];
          if (f) batch.push(f);
          // Rows shown from the memory need no redraw while their files come in.
          if (fromMemory && !shown) shown = true;
          if ((!shown && batch.length >= this.firstBatch) || (batch.length && now() - last >= this.batchMs)) flush();
        }
        await walk;
      } finally {
        this._filling = false;
      }
      const any = shown || batch.length > 0;
      flush();
      // The complete table is drawn at once, not after the coalescing delay.
      if (any || fromMemory) this._renderNow();
      this.pump();
    },

    readEntry(en, out) {
      if (!en) return Promise.resolve();
      if (en.isFile) {
        return new Promise((res, rej) => en.file(res, rej))
          .then((f) => { out.push(f); }, () => { this.report.unreadable.push(en.name); });
      }
      if (!en.isDirectory) return Promise.resolve();
      return (async () => {
        const rd = en.createReader();
        for (;;) {
          let batch;
          // A folder that cannot be read (or stops being readable) is reported like a chosen one;
          // what it gave before stays.
          try { batch = await new Promise((res, rej) => rd.readEntries(res, rej)); } catch (e) { this.report.folders.push(en.name); batch = []; }
          if (!batch.length) break;
          for (const c of batch) await this.readEntry(c, out);
        }
      })();
    },

    async _known(h) {
      for (const k of this.handles) {
        try { if (await k.isSameEntry(h)) return true; } catch (e) { /* a failed comparison counts as different */ }
      }
      return false;
    },

    // (while the stored list could not be read, it is not overwritten by a shorter one: only
    // clearing the library, which means it, replaces it)
    _saveHandles(clearing = false) {
      if (this._handlesUnread && !clearing) return;
      Persist.idbSet('libHandles', this.handles.slice()); // reports its own failure
    },
    _handlesUnread: false,

    async addHandles(hs, silent) {
      if (!silent) this.newReport();
      const rep = this.report;
      const files = [];
      for (const h of Array.from(hs || [])) {
        if (!h) continue;
        if (!await this._known(h)) this.handles.push(h);
        await this.scan(h, files, rep);
      }
      this._saveHandles();
      return this.add(files, silent, true);
    },

    // ---- the four ways in
    _pickerWindow() {
      const d = libDoc();
      return (d && d.defaultView) || window;
    },

    async pick(folder) {
      const input = $(folder ? '#libFolder' : '#libFiles');
      if (!this.fsa) { if (input) input.click(); return; }
      const w = this._pickerWindow();
      let hs;
      try {
        hs = folder
          ? [await w.showDirectoryPicker({ id: 'sonovertex-music', mode: 'read' })]
          : await w.showOpenFilePicker({ multiple: true, id: 'sonovertex-music',
            types: [{ description: 'Audio', accept: { 'audio/*': this.pickExt } }] });
      } catch (e) {
        if (e && e.name === 'AbortError') return;
        console.warn('Sélecteur moderne refusé :', e);
        toast('Ce dossier ne peut pas être mémorisé — choisis-le dans la fenêtre suivante', 4000);
        if (input) input.click();
        return;
      }
      const recs = await this.addHandles(hs, false);
      if (!recs.length) toast('Aucun fichier audio trouvé ici (MP3, WAV, FLAC, OGG, M4A…)', 4000);
    },

    _onInput(inp) {
      const files = Array.from(inp.files || []);
      this.newReport();
      const recs = this.add(files, false);
      if (files.length && !recs.length) toast(LIB_NO_AUDIO, 4000);
      inp.value = '';
    },

    async fromDrop(ev) {
      this.newReport();
      const dt = ev && ev.dataTransfer;
      if (!dt) return [];
      // Everything is taken before the first wait: the browser empties the drag data after it.
      const files = Array.from(dt.files || []);
      const items = Array.from(dt.items || []).filter((i) => i && i.kind === 'file');
      const entries = [];
      for (const i of items) {
        try { const en = i.webkitGetAsEntry && i.webkitGetAsEntry(); if (en) entries.push(en); } catch (e) { /* none */ }
      }
      let pending = [];
      if (this.fsa && items.length && typeof items[0].getAsFileSystemHandle === 'function') {
        pending = items.map((i) => {
          try { return Promise.resolve(i.getAsFileSystemHandle()).catch(() => null); } catch (e) { return Promise.resolve(null); }
        });
      }
      const hs = (await Promise.all(pending)).filter(Boolean);
      const ways = [];
      if (hs.length) {
        ways.push(async () => {
          try { return await this.addHandles(hs, true); } catch (e) { console.warn('Import par glisser :', e); return []; }
        });
      }
      if (entries.some((en) => en.isDirectory)) {
        ways.push(async () => {
          const found = [];
          for (const en of entries) await this.readEntry(en, found);
          return this.add(found, true);
        });
      }
      ways.push(async () => this.add(files, true));
      // Each way reads the same drop again, so each keeps its own report; when none gives a record,
      // the first one's is shown: it saw the whole drop.
      let recs = [], first = null;
      for (const way of ways) {
        if (first) this.newReport();
        recs = await way();
        if (!first) first = this.report;
        if (recs.length) break;
      }
      if (!recs.length) this.report = first;
      if (recs.length || this._unread()) this.showReport(recs.length);
      else toast(LIB_NO_AUDIO, 3500);
      return recs;
    },

    // ---- start-up: the remembered files and folders
    async restore(onDone) {
      this._restoring = true;
      try {
        await this._restore(onDone);
      } finally {
        this._restoring = false;
      }
      if (this.tracks.length > this.band) this._warmSorts();
    },
    async _restore(onDone) {
      const done = () => { if (typeof onDone === 'function') onDone(); };
      await Store.ready;
      const shown = await this._fromMemory();
      let list;
      try {
        list = await Persist.idbGet('libHandles');
      } catch (e) {
        // Nothing is marked missing: the folders are still there, only their list did not come back.
        console.warn('Dossiers mémorisés illisibles :', e);
        this._handlesUnread = true;
        this._renderNow();
        done();
        return;
      }
      if (!Array.isArray(list) || !list.length) { this._markMissing(Array.isArray(list)); this._renderNow(); done(); return; }
      // Handles chosen while the restore was waiting stay remembered too.
      this.handles = list.concat(this.handles.filter((h) => !list.includes(h)));
      const granted = [];
      const pending = [];
      for (const h of list) {
        let p = 'denied';
        try { p = await h.queryPermission({ mode: 'read' }); } catch (e) { /* counts as refused */ }
        (p === 'granted' ? granted : pending).push(h);
      }
      const quiet = { unsupported: {}, unreadable: [], folders: [], dup: 0 };
      if (!this.report) this.newReport();
      // Shown from the memory, with every folder permitted, the library is complete before the
      // listing: a deck reloading its track waits only for that track's file.
      const early = shown > 0 && !pending.length;
      if (early) done();
      await this._restoreScan(granted, quiet, shown);
      const btn = $('#libReconnect');
      // Only a whole listing tells a file gone from one still behind a refused permission.
      const whole = !pending.length && !quiet.folders.length && !quiet.unreadable.length;
      if (!pending.length || !btn) { this._markMissing(whole); this._renderNow(); if (!early) done(); return; }
      btn.textContent = '↻ Retrouver ma sélection (' + pending.length + ' ' + (pending.length > 1 ? 'dossiers' : 'dossier') + ')';
      btn.hidden = false;
      // Permission is only granted during a user gesture, hence the button.
      btn.onclick = async () => {
        btn.onclick = null;
        // A fresh report, so that unreadable files and folders of these handles are shown.
        this.newReport();
        const more = [];
        for (const h of pending) {
          try { if (await h.requestPermission({ mode: 'read' }) === 'granted') await this.scan(h, more); } catch (e) { /* stays pending */ }
        }
        btn.hidden = true;
        const whole = !this.report.folders.length && !this.report.unreadable.length;
        this.add(more, false, true);
        this._markMissing(whole);
        this._renderNow();
        done();
      };
    },

    async clear() {
      if (!this.tracks.length && !this.handles.length) return;
      if (!await askConfirm('Vider la bibliothèque ? Tes fichiers ne sont pas supprimés de ton PC.', 'Vider')) return;
      // (the rest of each record's memory stays, for a later import)
      for (const t of this.tracks) if ((Store.get(t.key) || {}).lib) Store.set(t.key, { lib: 0 });
      for (const t of this.tracks) { t.missing = true; this._fileCame(t); }
      this.tracks = [];
      this._ids = new Map();
      this.handles = [];
      this.queue.length = 0;
      this.playQueue = [];
      this.nextId = 1;
      this._sel = null;
      const btn = $('#libReconnect');
      if (btn) { btn.hidden = true; btn.onclick = null; }
      this._saveHandles(true);
      this._handlesUnread = false;
      this.render();
    },
  };

  // ---- store access: what the per-track memory says of a track's tempo
  const libMemory = {
    // ---- tempo of the per-track memory
    // Generation of the tempo analysis that wrote an entry's grid; an entry from an earlier one is
    // analysed again, once, unless its grid was set by hand (TAP, BPM/2, BPMx2, the track view).
    TEMPO_REV: 4,
    // Below this confidence (tempo or grid) the tempo reads as uncertain.
    TEMPO_SURE: 0.3,
    _conf(v) { return typeof v === 'number' && v >= 0 && v <= 1 ? v : null; },
    staleTempo(m) { return m.bpm > 0 && m.gridHand !== true && m.tempoRev !== this.TEMPO_REV; },
    // An analysed grid whose tempo or phase the analysis was not sure of (stored values checked:
    // anything else reads as sure, as before).
    tempoUnsure(m) {
      if (!(m.bpm > 0) || m.gridHand === true) return false;
      const a = this._conf(m.bpmConf), b = this._conf(m.gridConf);
      return (a !== null && a < this.TEMPO_SURE) || (b !== null && b < this.TEMPO_SURE);
    },
    UNSURE_TITLE: 'Tempo incertain : vérifie la grille avec TAP ou dans la vue du morceau',
  };

  // ---- analysis queue: one decode per file, the background analysis
  const libAnalysis = {
    queue: [],
    busy: false,

    // ---- analysis of a decoded track, for a deck's load and for the background queue alike
    // What the per-track memory lacks (tempo with its grid, key) is worked out off the page thread
    // and stored; gives { peaks, bpm, offset, cam, tempoFailed }, known or found (0, 0, '' where neither). An
    // analysis that fails is reported in the console and stores nothing: the next load tries again.
    // `redo`: a tempo of an earlier analysis counts as none (the background queue; a deck's load
    // keeps what is stored until then).
    // `samples`: the analysis's copy of the channels is handed back as `samples` where it can be
    // (a deck's key-lock processor keeps it). `keep`: on sliced audio, that copy stays with the
    // audio for its next analysis (a deck waiting for the same decode), so it is not made twice.
    async analyze(t, buf, { engine = Engine, peaks = 0, redo = false, samples = false, keep = false } = {}) {
      // The same decode already analysed (by a deck, or by the background queue): its findings stand.
      const shared = this._decodes.get(t.file), prior = shared && shared.buf === buf && shared.found;
      if (prior) {
        const an = peaks || samples ? await engine.analyzeTrack(buf, { peaks, samples }) : {};
        return { ...prior, peaks: an.peaks || null, samples: an.samples || null };
      }
      const m = Store.get(t.key) || {};
      const hasTempo = typeof m.bpm === 'number' && m.bpm > 0 && Number.isFinite(m.offset) && !(redo && this.staleTempo(m));
      const hasKey = typeof m.cam === 'string' && m.cam !== '';
      const an = await engine.analyzeTrack(buf, keep ? { peaks, tempo: !hasTempo, key: !hasKey, samples, keep } : { peaks, tempo: !hasTempo, key: !hasKey, samples });
      const failed = an.failed || {};
      for (const what of Object.keys(failed)) {
        console.warn('Analyse impossible (' + what + ') : ' + ((t.file && t.file.name) || t.key), failed[what]);
      }
      const out = {
        peaks: an.peaks || null, bpm: hasTempo ? m.bpm : 0, offset: hasTempo ? m.offset : 0, cam: hasKey ? m.cam : '',
        unsure: hasTempo && this.tempoUnsure(m), tempoFailed: !!failed.tempo, samples: an.samples || null,
      };
      if (!hasTempo && !failed.tempo) {
        const r = an.tempo;
        const entry = { bpm: 0, offset: 0, dur: buf.duration, tempoRev: this.TEMPO_REV };
        if (r && r.bpm > 0) {
          Object.assign(entry, { bpm: r.bpm, offset: r.offset });
          if (this._conf(r.bpmConf) !== null) entry.bpmConf = r.bpmConf;
          if (this._conf(r.gridConf) !== null) entry.gridConf = r.gridConf;
        }
        Store.set(t.key, entry);
        out.bpm = entry.bpm;
        out.offset = entry.offset;
        out.unsure = this.tempoUnsure(entry);
      }
      if (!hasKey && !failed.key) {
        out.cam = (an.key && an.key.cam) || '';
        Store.set(t.key, { cam: out.cam });
      }
      if (shared && shared.buf === buf) shared.found = { ...out, peaks: null, samples: null };
      if (!out.tempoFailed && !failed.key) this._analysed.add(t);
      return out;
    },

    // ---- one decode per file: a deck's load and the background analysis share it
    // `use` gets the decoded audio; several users of one file take their turns, in the order they
    // asked, on the one decode, so the second sees in the memory what the first stored. The audio
    // is dropped when the last user is done. Rejects, for every user, when the file cannot be decoded.
    _decodes: new Map(),
    // Records analysed while the page is open (even where no tempo was found): not queued again.
    _analysed: new WeakSet(),
    // `onProgress` hears the part of the decode done (0 to 1), where the decoder tells it. The
    // first user says whether the audio need only be analysed (`sliced`, see Engine.decode); a
    // deck that comes later makes it playable.
    withDecoded(file, use, engine = Engine, onProgress = null, sliced = false) {
      let d = this._decodes.get(file);
      // (an offline render decodes on a context of its own)
      if (d && d.engine !== engine) return engine.decode(file, onProgress, sliced).then(use);
      if (!d) {
        const heard = new Set();
        d = { engine, heard, turn: Promise.resolve(), users: 0 };
        d.audio = engine.decode(file, (f) => { for (const fn of heard) fn(f); }, sliced);
        this._decodes.set(file, d);
      }
      if (onProgress) d.heard.add(onProgress);
      d.users++;
      const mine = d.turn.then(() => d.audio).then((buf) => { d.buf = buf; return use(buf); });
      d.turn = mine.catch(() => {});
      const done = () => {
        d.heard.delete(onProgress);
        if (--d.users === 0 && this._decodes.get(file) === d) this._decodes.delete(file);
      };
      mine.then(done, done);
      return mine;
    },

    // ---- background analysis, one track at a time with pauses so the console keeps answering
    async pump() {
      if (this.busy) return;
      this.busy = true;
      try {
        await Store.ready;
        while (this.queue.length) {
          const t = this.queue.shift();
          const m = Store.get(t.key) || {};
          if ((m.bpm > 0 && !this.staleTempo(m) || this._analysed.has(t)) && typeof m.cam === 'string') continue;
          t.analyzing = true;
          this.render();
          try {
            await this.withDecoded(t.file, async (buf) => {
              await libWait(10);
              // (a deck that loaded the track meanwhile hands over what it found)
              // (a deck waiting for the same decode gets the analysis's copy of it, not a second one)
              const shared = this._decodes.get(t.file);
              const r = await this.analyze(t, buf, { redo: true, keep: !!shared && shared.users > 1 });
              // A tempo analysis that threw marks the record like a file that could not be read.
              if (r.tempoFailed) t.error = true;
              t.bpm = r.bpm;
              t.unsure = r.unsure;
              t.cam = r.cam;
              t.dur = buf.duration;
              await libWait(10);
            }, Engine, null, true);
          } catch (e) { t.error = true; }
          t.analyzing = false;
          this.render();
          await libWait(40);
        }
      } finally {
        this.busy = false;
      }
    },
  };

  // ---- table: views, search, sort, redraw and wiring
  const libTable = {
    view: 'lib',
    sort: { key: 'idx', dir: 1 },
    filter: '',
    refCam: '',
    onLoad: null,
    band: 80,
    _ranks: {},
    _rt: 0,
    _warmT: 0,
    _rows: [],
    _win: [0, 0],
    _rowH: 0,
    _sel: null,
    _coll: new Intl.Collator('fr', { sensitivity: 'base' }),

    // ---- browser: rows of a view
    byId(id) { return this._ids.get(Number(id)); },

    // Sort value of a record's field: text as is (ordered by the French collator), the key as its
    // place on the wheel, anything else as a number.
    _sortVal(k) {
      if (k === 'cam') {
        return (v) => { const p = Keys.parse(v); return p ? p.n * 2 + (p.l === 'B' ? 1 : 0) : 99; };
      }
      if (LIB_TEXT_KEYS.includes(k)) return (v) => v;
      return (v) => Number(v) || 0;
    },

    // Rank of every record's value for one column, by position in `tracks` (equal values share a
    // rank). Kept while the column's values are the ones it was made from: analyses and decks change
    // tempo, key and length in place, names from tags change artist and title later.
    _ranked(k) {
      const r = this._ranks[k], tracks = this.tracks, n = tracks.length;
      if (!r || r.raw.length !== n) return false;
      let i = 0;
      while (i < n && r.raw[i] === tracks[i][k]) i++;
      return i === n;
    },
    _rankOf(k) {
      if (this._ranked(k)) return this._ranks[k];
      const steps = this._rankSteps(k, false);
      let r;
      do r = steps.next(); while (!r.done);
      return r.value;
    },
    // The ranking as steps that hand back control between its stages and, sliced, every few thousand
    // comparisons, so the idle warm-up of a big library never holds the page for long; a click runs
    // them all at once, with the engine's own sort.
    * _rankSteps(k, sliced) {
      const tracks = this.tracks, n = tracks.length;
      const raw = new Array(n);
      for (let i = 0; i < n; i++) raw[i] = tracks[i][k];
      yield;
      // Distinct values only are compared: a collator call per comparison of every record is too
      // slow for a big library.
      const val = this._sortVal(k), text = LIB_TEXT_KEYS.includes(k);
      const byVal = new Map();
      for (let i = 0; i < n; i++) {
        if (!byVal.has(raw[i])) byVal.set(raw[i], val(raw[i]));
        if (sliced && i % SORT_STEP === SORT_STEP - 1) yield;
      }
      yield;
      const cmp = text ? (a, b) => this._coll.compare(a, b) : (a, b) => a - b;
      const distinct = sliced ? yield* sortSteps([...byVal.values()], cmp) : [...byVal.values()].sort(cmp);
      const rankOfVal = new Map();
      let size = 0;
      for (let j = 0; j < distinct.length; j++) {
        if (j && cmp(distinct[j - 1], distinct[j]) !== 0) size++;
        rankOfVal.set(distinct[j], size);
        if (sliced && j % SORT_STEP === SORT_STEP - 1) yield;
      }
      if (distinct.length) size++;
      yield;
      const rank = new Uint32Array(n);
      for (let i = 0; i < n; i++) rank[i] = rankOfVal.get(byVal.get(raw[i]));
      return (this._ranks[k] = { raw, rank, size, order: {} });
    },

    // Positions in `tracks` in the order of one column and direction, equal values in library order:
    // a counting sort of the column's ranks.
    _order(k, dir) {
      const r = this._rankOf(k);
      if (r.order[dir]) return r.order[dir];
      const { rank, size } = r, n = rank.length;
      const at = new Uint32Array(size + 1);
      const slot = dir > 0 ? (i) => rank[i] : (i) => size - 1 - rank[i];
      for (let i = 0; i < n; i++) at[slot(i) + 1]++;
      for (let j = 0; j < size; j++) at[j + 1] += at[j];
      const order = new Uint32Array(n);
      for (let i = 0; i < n; i++) order[at[slot(i)]++] = i;
      // One direction kept per column: the other is a few milliseconds away.
      r.order = { [dir]: order };
      return order;
    },

    // Column orders of a big library are prepared while the page is idle, a few milliseconds per
    // callback, so that the first click on a header does not pay for them. Not while the restore lists the
    // folders: a column takes tens of milliseconds at a hundred thousand records, and the file
    // replies would wait behind it (the restore's last redraw starts them).
    _warmSorts() {
      if (this._warmT) return;
      const idle = window.requestIdleCallback || ((f) => setTimeout(f, 200));
      let steps = null;
      const next = (deadline) => {
        if (this._restoring) { this._warmT = 0; return; }
        const end = performance.now() + Math.min(LIB_SLICE_MS, deadline && deadline.timeRemaining ? deadline.timeRemaining() : LIB_SLICE_MS);
        while (performance.now() < end) {
          if (!steps) {
            const k = LIB_SORT_KEYS.find((x) => !this._ranked(x));
            if (!k) { this._warmT = 0; return; }
            steps = this._rankSteps(k, true);
          }
          if (steps.next().done) steps = null;
        }
        this._warmT = idle(next);
      };
      this._warmT = idle(next);
    },


    visible() {
      if (this.view === 'queue') return this.playQueue.map((id) => this.byId(id)).filter(Boolean);
      const q = this.filter.toLowerCase();
      const hit = (t) => (t.artist + ' ' + t.title).toLowerCase().includes(q);
      const { key, dir } = this.sort;
      if (key === 'idx' && dir === 1) return q ? this.tracks.filter(hit) : this.tracks.slice();
      const order = this._order(key, dir), tracks = this.tracks, out = [];
      for (let j = 0; j < order.length; j++) {
        const t = tracks[order[j]];
        if (!q || hit(t)) out.push(t);
      }
      return out;
    },

    // ---- redraw
    render() {
      clearTimeout(this._rt);
      this._rt = setTimeout(() => this._render(), 30);
    },

    // The user's own search, sort and tab changes redraw at once: the coalescing delay alone would
    // take most of the time a keystroke may cost. A pending coalesced redraw is covered by this one.
    _renderNow() {
      clearTimeout(this._rt);
      this._render();
    },

    _cell(tr, cls, text) {
      const td = h('td', cls);
      if (text !== undefined && text !== '') td.textContent = text;
      tr.appendChild(td);
      return td;
    },

    _badge(td, cam) {
      if (!cam) return;
      const c = this.refCam ? Keys.compat(this.refCam, cam) : -1;
      const b = h('span', 'cam cam' + c);
      b.textContent = cam;
      td.appendChild(b);
    },

    _btn(td, text, act, tip, cls) {
      const b = h('button', cls || '');
      b.textContent = text;
      b.dataset.a = act;
      if (tip) b.title = tip;
      td.appendChild(b);
    },

    _msgRow(text) {
      const tr = h('tr', 'lib-msg');
      const td = h('td');
      td.colSpan = 8;
      td.textContent = text;
      tr.appendChild(td);
      return tr;
    },

    _gapRow(px) {
      const tr = h('tr', 'lib-gap');
      const td = h('td');
      td.colSpan = 8;
      td.style.height = px + 'px';
      tr.appendChild(td);
      return tr;
    },

    _bpmText(t) { return t.bpm ? Number(t.bpm).toFixed(1) : ''; },

    _libRow(t, inq) {
      const tr = h('tr', (t.played ? 'played ' : '') + (t.error ? 'err ' : '') + (inq.has(t.id) ? 'inq ' : '') +
        (t.missing ? 'missing ' : '') + (this._sel === t.id ? 'sel' : ''));
      if (t.missing) tr.title = 'Fichier introuvable dans tes dossiers (déplacé, renommé ou supprimé)';
      tr.dataset.id = t.id;
      tr.draggable = true;
      this._cell(tr, 'c-idx', t.played ? '✓' : String(t.idx));
      this._cell(tr, 'c-artist', t.artist);
      this._cell(tr, 'c-title', t.title);
      const bpm = this._cell(tr, 'c-bpm');
      if (t.error) {
        const w = h('span', 'err-mark');
        w.textContent = '⚠';
        w.title = "Ce fichier n'a pas pu être lu (abîmé ou format non supporté). Essaie de le convertir en MP3.";
        bpm.appendChild(w);
      } else if (t.analyzing) bpm.textContent = '…';
      else {
        bpm.textContent = this._bpmText(t);
        if (t.unsure && t.bpm) { bpm.classList.add('unsure'); bpm.title = this.UNSURE_TITLE; }
      }
      const key = this._cell(tr, 'c-key');
      if (t.analyzing) key.textContent = '…';
      else this._badge(key, t.cam);
      this._cell(tr, 'c-dur', t.dur ? fmtTime(t.dur, false) : '');
      this._cell(tr, 'c-ext', t.ext);
      const ld = this._cell(tr, 'c-load');
      this._btn(ld, '＋', 'q', "Ajouter à la file d'attente", 'b-q');
      this._btn(ld, 'A', 'a', 'Charger sur la platine A', 'b-a');
      this._btn(ld, 'B', 'b', 'Charger sur la platine B', 'b-b');
      return tr;
    },

    _queueRow(t, pos) {
      const tr = h('tr', 'queued');
      tr.dataset.id = t.id;
      this._cell(tr, 'c-idx', String(pos));
      this._cell(tr, 'c-artist', t.artist);
      this._cell(tr, 'c-title', t.title);
      this._cell(tr, 'c-bpm', this._bpmText(t));
      this._badge(this._cell(tr, 'c-key'), t.cam);
      this._cell(tr, 'c-dur', t.dur ? fmtTime(t.dur, false) : '');
      this._cell(tr, 'c-ext', t.ext);
      const ld = this._cell(tr, 'c-load');
      this._btn(ld, '↑', 'up', 'Monter', 'b-up');
      this._btn(ld, '✕', 'rm', 'Retirer', 'b-rm');
      this._btn(ld, 'A', 'a', 'Charger sur la platine A', 'b-a');
      this._btn(ld, 'B', 'b', 'Charger sur la platine B', 'b-b');
      return tr;
    },

    _histRow(r) {
      const tr = h('tr', 'hist');
      this._cell(tr, 'c-idx', libClock(r.at));
      this._cell(tr, 'c-artist', r.artist || '');
      this._cell(tr, 'c-title', r.title || '');
      this._cell(tr, 'c-bpm', r.bpm ? Number(r.bpm).toFixed(1) : '');
      this._badge(this._cell(tr, 'c-key'), r.cam || '');
      this._cell(tr, 'c-dur');
      this._cell(tr, 'c-ext', r.deck || '');
      this._cell(tr, 'c-load');
      return tr;
    },

    _render() {
      const body = $('#libBody');
      if (!body) return;
      const root = $('#library') || body.ownerDocument;
      const tabs = $$('[data-v]', root);
      for (const b of tabs) {
        b.classList.toggle('on', b.dataset.v === this.view);
        if (b.dataset.v === 'queue') b.textContent = 'File (' + this.playQueue.length + ')';
      }
      const act = $('#libAction', root);
      const count = $('#libCount', root);
      const empty = $('#libEmpty', root);
      if (act) {
        act.hidden = this.view === 'lib';
        act.textContent = this.view === 'hist' ? '📋 Copier la liste' : this.view === 'queue' ? '✕ Vider la file' : '';
      }
      if (this.view !== 'lib') this._rows = [];
      if (this.view === 'hist') {
        if (count) count.textContent = this.history.length ? this.history.length + ' joués' : '';
        if (empty) empty.hidden = true;
        const frag = body.ownerDocument.createDocumentFragment();
        for (let i = this.history.length - 1; i >= 0; i--) frag.appendChild(this._histRow(this.history[i]));
        if (!this.history.length) frag.appendChild(this._msgRow("Les morceaux que tu joues s'afficheront ici avec l'heure."));
        body.replaceChildren(frag);
        return;
      }
      if (this.view === 'queue') {
        const rows = this.visible();
        if (count) count.textContent = rows.length ? rows.length + ' en attente' : '';
        if (empty) empty.hidden = true;
        const frag = body.ownerDocument.createDocumentFragment();
        rows.forEach((t, i) => frag.appendChild(this._queueRow(t, i + 1)));
        if (!rows.length) {
          frag.appendChild(this._msgRow('File vide. Dans « Tout », clique sur ＋ pour ajouter des morceaux, puis active SELECTOR AUTO pour qu\'ils s\'enchaînent tout seuls.'));
        }
        body.replaceChildren(frag);
        return;
      }
      const rows = this._rows = this.visible();
      if (count) count.textContent = this.tracks.length ? rows.length + ' / ' + this.tracks.length + ' morceaux' : '';
      if (empty) empty.hidden = this.tracks.length > 0;
      this._drawRows(body);
      if (this.tracks.length > this.band && !this._restoring) this._warmSorts();
      for (const th of $$('th[data-k]', root)) {
        th.classList.toggle('sorted', th.dataset.k === this.sort.key);
        th.dataset.dir = this.sort.dir > 0 ? '▲' : '▼';
      }
    },

    _scroller(body) { return body.closest('.lib-scroll'); },

    // Draws the "Tout" rows; beyond `band` rows only the rows in sight and a few around them.
    _drawRows(body) {
      const rows = this._rows;
      const n = rows.length;
      let a = 0;
      let b = n;
      const rh = this._rowH || 26;
      const banded = n > this.band;
      if (banded) {
        const sc = this._scroller(body);
        const head = body.parentNode && body.parentNode.tHead;
        const top = sc ? Math.max(0, sc.scrollTop - (head ? head.offsetHeight : 0)) : 0;
        const seen = sc && sc.clientHeight ? Math.ceil(sc.clientHeight / rh) : 20;
        a = Math.max(0, Math.min(Math.floor(top / rh) - LIB_PAD, n - seen - 2 * LIB_PAD));
        b = Math.min(n, a + seen + 2 * LIB_PAD);
      }
      this._win = [a, b];
      const inq = new Set(this.playQueue);
      const frag = body.ownerDocument.createDocumentFragment();
      if (a > 0) frag.appendChild(this._gapRow(a * rh));
      for (let i = a; i < b; i++) frag.appendChild(this._libRow(rows[i], inq));
      if (b < n) frag.appendChild(this._gapRow((n - b) * rh));
      body.replaceChildren(frag);
      if (banded) {
        // Spacers follow the real row height once a row has been laid out.
        const first = body.querySelector('tr[data-id]');
        const real = first ? first.getBoundingClientRect().height : 0;
        if (real > 0 && Math.abs(real - rh) > 0.01) {
          this._rowH = real;
          const gaps = body.querySelectorAll('tr.lib-gap > td');
          if (a > 0 && gaps[0]) gaps[0].style.height = a * real + 'px';
          const last = gaps[gaps.length - 1];
          if (b < n && last) last.style.height = (n - b) * real + 'px';
        }
      }
    },

    _onScroll(sc) {
      if (this.view !== 'lib' || this._rows.length <= this.band) return;
      const body = $('#libBody');
      if (!body) return;
      const rh = this._rowH || 26;
      const head = body.parentNode && body.parentNode.tHead;
      const top = Math.max(0, sc.scrollTop - (head ? head.offsetHeight : 0));
      const first = Math.floor(top / rh);
      const last = Math.ceil((top + sc.clientHeight) / rh);
      const [a, b] = this._win;
      if ((a > 0 && first < a + 2) || (b < this._rows.length && last > b - 2)) this._drawRows(body);
    },

    // The key the table's matches are read against (the playing deck's); the table redraws on a change.
    setRefCam(cam) {
      if (cam === this.refCam) return;
      this.refCam = cam;
      this.render();
    },

    // ---- wiring
    // `onLoad(track, deck)`: what a row's load buttons and double-click do.
    init(onLoad) {
      this.onLoad = onLoad || null;
      // The remembered library is shown as soon as the memory is read, whatever start-up does meanwhile.
      Store.ready.then(() => this._fromMemory());
      const root = $('#library');
      if (!root) return;
      if (!this.report) this.newReport();
      for (const b of $$('[data-v]', root)) {
        b.addEventListener('click', () => { this.view = b.dataset.v; this._renderNow(); });
      }
      const search = $('#libSearch', root);
      if (search) search.addEventListener('input', () => { this.filter = search.value; this._renderNow(); });
      const head = $('#libHead', root);
      if (head) {
        head.addEventListener('click', (e) => {
          const th = e.target.closest('th[data-k]');
          if (!th) return;
          const k = th.dataset.k;
          if (this.sort.key === k) this.sort.dir = -this.sort.dir;
          else this.sort = { key: k, dir: 1 };
          this._renderNow();
        });
      }
      const act = $('#libAction', root);
      if (act) {
        act.addEventListener('click', () => {
          if (this.view === 'queue') { this.playQueue = []; this.render(); }
          else if (this.view === 'hist') this.copyHistory(act.ownerDocument.defaultView);
        });
      }
      const body = $('#libBody', root);
      if (body) this._wireBody(body);
      const on = (sel, fn) => { const el = $(sel, root); if (el) el.addEventListener('click', fn); };
      on('#addFiles', () => this.pick(false));
      on('#addFolder', () => this.pick(true));
      on('#libClear', () => this.clear());
      on('#libEmptyFolder', () => { const b = $('#addFolder', root); if (b) b.click(); });
      on('#libEmptyFiles', () => { const b = $('#addFiles', root); if (b) b.click(); });
      const files = $('#libFiles', root);
      if (files) files.accept = this.accept;
      for (const id of ['#libFiles', '#libFolder']) {
        const inp = $(id, root);
        if (inp) inp.addEventListener('change', () => this._onInput(inp));
      }
      const sc = body && this._scroller(body);
      if (sc) sc.addEventListener('scroll', () => this._onScroll(sc), { passive: true });
      this._wireDrop(root);
      this.render();
    },

    _wireBody(body) {
      body.addEventListener('click', (e) => {
        const tr = e.target.closest('tr');
        if (!tr || !tr.dataset.id) return;
        const id = Number(tr.dataset.id);
        const btn = e.target.closest('button');
        const a = btn && btn.dataset.a;
        if (a === 'q') this.enqueue(this.byId(id));
        else if (a === 'rm') {
          const i = this.playQueue.indexOf(id);
          if (i >= 0) this.playQueue.splice(i, 1);
          this.render();
        } else if (a === 'up') {
          const i = this.playQueue.indexOf(id);
          if (i > 0) this.playQueue.splice(i - 1, 0, this.playQueue.splice(i, 1)[0]);
          this.render();
        } else if (a === 'a' || a === 'b') {
          const t = this.byId(id);
          if (t && this.onLoad) this.onLoad(t, a === 'a' ? 0 : 1);
        } else if (!btn) {
          this._sel = id;
          for (const r of body.querySelectorAll('tr.sel')) r.classList.remove('sel');
          tr.classList.add('sel');
        }
      });
      body.addEventListener('dblclick', (e) => {
        if (e.target.closest('button')) return;
        const tr = e.target.closest('tr');
        const t = tr && tr.dataset.id ? this.byId(tr.dataset.id) : null;
        if (t && this.onLoad) this.onLoad(t);
      });
      body.addEventListener('dragstart', (e) => {
        const tr = e.target.closest && e.target.closest('tr[data-id]');
        if (!tr || this.view !== 'lib') return;
        e.dataTransfer.setData('text/x-track', tr.dataset.id);
        e.dataTransfer.effectAllowed = 'copy';
        window.__dragTrack = tr.dataset.id;
      });
      body.addEventListener('dragend', () => { setTimeout(() => { window.__dragTrack = null; }, 50); });
    },

    _wireDrop(root) {
      const hasFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
      const over = (e) => {
        if (!hasFiles(e)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'copy';
        root.classList.add('drop');
      };
      root.addEventListener('dragenter', over);
      root.addEventListener('dragover', over);
      root.addEventListener('dragleave', (e) => {
        if (!e.relatedTarget || !root.contains(e.relatedTarget)) root.classList.remove('drop');
      });
      root.addEventListener('drop', (e) => {
        root.classList.remove('drop');
        if (!hasFiles(e)) return;
        e.preventDefault();
        this.fromDrop(e);
      });
    },
  };

  // ---- play queue and history
  const libPlays = {
    playQueue: [],
    history: libReadHistory(),

    enqueue(t) {
      if (!t) return;
      if (this.playQueue.includes(t.id)) { toast('Déjà dans la file'); return; }
      this.playQueue.push(t.id);
      toast("File d'attente : " + t.title + ' (' + this.playQueue.length + ')');
      this.render();
    },

    nextInQueue() {
      let t;
      while (this.playQueue.length && !(t = this.byId(this.playQueue.shift())));
      this.render();
      return t;
    },

    // One tick of `step` s: each deck whose track is heard (playing, audible above `heard`) counts
    // the time, and its track enters the history once heard for `after` s. Also when each deck's
    // track was first and last heard (page clock), for the mix recorder's tracklist.
    countHeard(decks, { step, heard, after }) {
      const now = performance.now();
      for (const d of decks) {
        if (!(d.playing && d.track && d.audible > heard)) continue;
        if (d.heard(step, now) >= after && d.markLogged()) this.logPlay(d.track, d.letter);
      }
    },

    logPlay(t, deck) {
      if (!t) return;
      const now = Date.now();
      const last = this.history[this.history.length - 1];
      if (last && last.key === t.key && now - last.at < 600000) return;
      this.history.push({ at: now, key: t.key, artist: t.artist, title: t.title, bpm: t.bpm || 0, cam: t.cam || '', deck });
      if (this.history.length > 300) this.history.splice(0, this.history.length - 300);
      try { localStorage.setItem(HISTORY_KEY, JSON.stringify(this.history)); } catch (e) { console.warn('Historique non enregistré :', e); }
      if (this.view === 'hist') this.render();
    },

    historyText() {
      return this.history.map((r) => libClock(r.at) + '  ' + (r.artist ? r.artist + ' - ' : '') + r.title).join('\n');
    },

    async copyHistory(win) {
      const txt = this.historyText();
      if (!txt) { toast('Historique vide'); return; }
      try {
        await (win || window).navigator.clipboard.writeText(txt);
        toast('Liste copiée — colle-la sur tes réseaux');
      } catch (e) {
        toast('Copie refusée par le navigateur');
      }
    },
  };

  const Library = {};
  for (const part of [libImport, libMemory, libAnalysis, libTable, libPlays]) {
    Object.defineProperties(Library, Object.getOwnPropertyDescriptors(part));
  }
  Library.newReport();

  return [isAudioFile, Library];
})();
