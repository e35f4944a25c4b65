// Settings memory (localStorage document + IndexedDB key-value store) and the control registry.

const Persist = (() => {
  const KEY = 'sonovertex.settings.v1';
  let doc = {};
  try {
    const parsed = JSON.parse(localStorage.getItem(KEY) || '{}');
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) doc = parsed;
  } catch { /* unreadable or refused: start empty */ }

  // One write of the whole document, 300 ms after the last change.
  const writer = writeBehind(300, () => {
    try { localStorage.setItem(KEY, JSON.stringify(doc)); } catch { /* full or refused: memory copy stays */ }
  });

  let dbOpening = null;
  function db() {
    if (!dbOpening) {
      dbOpening = new Promise((resolve, reject) => {
        const req = indexedDB.open('sonovertex', 1);
        req.onupgradeneeded = () => req.result.createObjectStore('kv');
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => reject(req.error);
        req.onblocked = () => reject(new Error('indexedDB blocked'));
      });
      dbOpening.catch(() => {}); // the failure is reported by each call
    }
    return dbOpening;
  }

  return {
    get(key, def) { return Object.prototype.hasOwnProperty.call(doc, key) ? doc[key] : def; },
    set(key, value) { doc[key] = value; writer.touch(); },
    reset() {
      writer.cancel();
      doc = {};
      try { localStorage.removeItem(KEY); } catch { /* refused: nothing to remove */ }
    },
    async idbGet(key) {
      try {
        const d = await db();
        return await new Promise((resolve, reject) => {
          const tx = d.transaction('kv', 'readonly');
          const req = tx.objectStore('kv').get(key);
          tx.oncomplete = () => resolve(req.result);
          tx.onerror = tx.onabort = () => reject(tx.error);
        });
      } catch { return undefined; }
    },
    async idbSet(key, value) {
      try {
        const d = await db();
        await new Promise((resolve, reject) => {
          const tx = d.transaction('kv', 'readwrite');
          tx.objectStore('kv').put(value, key);
          tx.oncomplete = () => resolve();
          tx.onerror = tx.onabort = () => reject(tx.error);
        });
      } catch (e) { console.warn('idbSet', key, e); }
    },
  };
})();

const Controls = {
  map: new Map(),
  sections: ['deck0', 'deck1', 'mixer', 'echoPanel', 'reverbPanel', 'sirenPanel', 'padsPanel', 'fxPanel', 'micPanel'],

  // Kind letter and text of a control element, or null when it is not a control.
  describe(el) {
    if (el._ctl) {
      if (el.classList.contains('knob')) return ['k', el._ctl.o.label];
      return ['s', el._ctl.o.cls || el._ctl.o.orient];
    }
    if (el.classList.contains('platter')) return ['j', 'jog'];
    if (el.tagName === 'BUTTON') return ['b', (el.dataset.name || el.textContent).trim().slice(0, 24)];
    return null;
  },

  assign() {
    for (const sec of this.sections) {
      const root = document.getElementById(sec);
      if (!root) continue;
      const counts = new Map();
      for (const el of root.querySelectorAll('*')) {
        const kt = this.describe(el);
        if (!kt) continue;
        const base = sec + '|' + kt[0] + '|' + kt[1];
        const n = (counts.get(base) || 0) + 1;
        counts.set(base, n);
        const id = base + '|' + n;
        el.dataset.ctl = id;
        this.map.set(id, el);
      }
    }
  },

  get(id) { return this.map.get(id) || null; },

  restore() {
    for (const [id, el] of this.map) {
      const w = el._ctl;
      if (!w || this.noSave(w)) continue;
      const v = Persist.get('v:' + id);
      if (typeof v === 'number' && Number.isFinite(v)) w.set(v);
    }
  },

  noSave(w) {
    const cls = (w && w.o && w.o.cls) || '';
    return cls.includes('pitch') || cls.includes('xfader');
  },
};

function onCtlChange(w) {
  const id = w && w.root && w.root.dataset.ctl;
  if (id && !Controls.noSave(w)) Persist.set('v:' + id, w.v);
}
