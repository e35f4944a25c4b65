// Deck test rig: the console page with a helper injected into it (`Rig`) that builds decks on an
// OfflineAudioContext, steps its clock with suspend/resume so every operation happens at a known
// audio time, and measures the rendered sound. Tracks are synthesised in the page and go through
// the deck's real load path as WAV files.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole } from './harness.mjs';

// Self-contained: stringified into the page.
function pageRig() {
  const SR = Engine.ctx.sampleRate;

  function buffer(seconds, fill, channels = 2) {
    const n = Math.round(seconds * SR);
    const b = new AudioBuffer({ numberOfChannels: channels, length: n, sampleRate: SR });
    for (let c = 0; c < channels; c++) {
      const d = b.getChannelData(c);
      for (let i = 0; i < n; i++) d[i] = fill(i / SR, c, i);
    }
    return b;
  }
  const tone = (freq, seconds, amp = 0.5, channels = 2) => buffer(seconds, (t) => amp * Math.sin(2 * Math.PI * freq * t), channels);
  // A straight line from -0.8 to +0.8 over the track: each sample tells the position it came from.
  const ramp = (seconds) => buffer(seconds, (t) => -0.8 + 1.6 * t / seconds);
  const rampPos = (v, seconds) => (v + 0.8) / 1.6 * seconds;
  // 10 ms bursts of 1 kHz on every beat from `offset` on.
  const clicks = (bpm, seconds, offset = 0) => {
    const P = 60 / bpm;
    return buffer(seconds, (t) => {
      if (t < offset) return 0;
      const m = (t - offset) % P;
      return m < 0.01 ? 0.8 * Math.sin(2 * Math.PI * 1000 * m) : 0;
    });
  };

  function wav(b) {
    const ch = b.numberOfChannels, n = b.length, bytes = 44 + n * ch * 4;
    const dv = new DataView(new ArrayBuffer(bytes));
    const str = (o, s) => { for (let i = 0; i < s.length; i++) dv.setUint8(o + i, s.charCodeAt(i)); };
    str(0, 'RIFF'); dv.setUint32(4, bytes - 8, true); str(8, 'WAVE');
    str(12, 'fmt '); dv.setUint32(16, 16, true); dv.setUint16(20, 3, true); dv.setUint16(22, ch, true);
    dv.setUint32(24, b.sampleRate, true); dv.setUint32(28, b.sampleRate * ch * 4, true);
    dv.setUint16(32, ch * 4, true); dv.setUint16(34, 32, true);
    str(36, 'data'); dv.setUint32(40, n * ch * 4, true);
    const chans = [...Array(ch).keys()].map((c) => b.getChannelData(c));
    let o = 44;
    for (let i = 0; i < n; i++) for (let c = 0; c < ch; c++) { dv.setFloat32(o, chans[c][i], true); o += 4; }
    return dv.buffer;
  }

  let seq = 0;
  // A track record like the library's, its per-track memory entry preset when `mem` is given.
  function track(b, mem, name) {
    name = name || `rig ${++seq} ${Math.random().toString(36).slice(2, 8)}.wav`;
    const file = new File([wav(b)], name, { type: 'audio/wav' });
    const key = name + '|' + file.size;
    if (mem) Store.set(key, mem);
    return { key, file, title: name, artist: '', bpm: 0, cam: '', dur: 0, played: false };
  }

  // Channels of the render: 0/1 the music bus (or the master after the limiter with `master`),
  // 2 and 3 the taps after each deck's key-lock paths (before EQ and filters). Without `keyLock`
  // the decks get no processor, as when the worklet cannot load.
  async function offline({ seconds = 10, decks = 1, master = false, keyLock = true } = {}) {
    const ctx = new OfflineAudioContext(4, Math.ceil(seconds * SR), SR);
    const merger = ctx.createChannelMerger(4);
    merger.connect(ctx.destination);
    const klReady = keyLock ? ctx.audioWorklet.addModule('js/keylock-worklet.js').then(() => true, () => false) : Promise.resolve(false);
    let E;
    if (master) {
      const g = buildMasterGraph(ctx);
      g.mainOut.disconnect();
      const sp = ctx.createChannelSplitter(2);
      g.mainOut.connect(sp);
      sp.connect(merger, 0, 0);
      sp.connect(merger, 1, 1);
      E = Object.assign({}, Engine, g, { klReady });
    } else {
      const musicBus = ctx.createGain();
      const sp = ctx.createChannelSplitter(2);
      musicBus.connect(sp);
      sp.connect(merger, 0, 0);
      sp.connect(merger, 1, 1);
      const send = () => ({ in: ctx.createGain() });
      E = Object.assign({}, Engine, { ctx, musicBus, cueBus: ctx.createGain(), echo: send(), rev: send(), klReady });
    }
    const ds = [];
    for (let i = 0; i < decks; i++) {
      const d = new Deck(i, E);
      d.trim.connect(merger, 0, 2 + i);
      ds.push(d);
    }
    await klReady;
    await null;
    let started = false, rendering = null;
    const go = () => {
      if (started) return ctx.resume();
      started = true;
      rendering = ctx.startRendering();
      return rendering;
    };
    return {
      ctx, E, decks: ds, merger,
      // Renders up to audio time t (rounded to a render quantum) and stops there.
      async at(t) { const p = ctx.suspend(t); go(); await p; return ctx.currentTime; },
      async finish() { go(); const b = await rendering; return [0, 1, 2, 3].map((c) => b.getChannelData(c)); },
    };
  }

  // ---- measurements on rendered channels
  const idx = (t) => Math.round(t * SR);
  function rms(d, t0, t1) {
    let s = 0;
    const a = idx(t0), b = idx(t1);
    for (let i = a; i < b; i++) s += d[i] * d[i];
    return Math.sqrt(s / Math.max(1, b - a));
  }
  const db = (x) => 20 * Math.log10(x + 1e-12);
  // Frequency from the rising zero crossings, interpolated between samples.
  function freq(d, t0, t1) {
    let first = -1, last = -1, count = 0;
    for (let i = idx(t0) + 1, e = idx(t1); i < e; i++) {
      if (d[i - 1] < 0 && d[i] >= 0) {
        const x = i - 1 + d[i - 1] / (d[i - 1] - d[i]);
        if (first < 0) first = x; else count++;
        last = x;
      }
    }
    return count > 0 ? count * SR / (last - first) : 0;
  }
  function maxStep(d, t0, t1) {
    let m = 0;
    for (let i = idx(t0) + 1, e = idx(t1); i < e; i++) m = Math.max(m, Math.abs(d[i] - d[i - 1]));
    return m;
  }
  // Times of the first sample of each burst (|x| above thr after at least `gap` s of quiet, so a
  // burst already under way at t0 is not counted).
  function onsets(d, t0, t1, thr = 0.05, gap = 0.05) {
    const out = [];
    let quiet = 0;
    for (let i = idx(t0), e = idx(t1); i < e; i++) {
      if (Math.abs(d[i]) > thr) { if (quiet >= gap * SR) out.push(i / SR); quiet = 0; } else quiet++;
    }
    return out;
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  window.Rig = { SR, buffer, tone, ramp, rampPos, clicks, wav, track, offline, rms, db, freq, maxStep, onsets, sleep };
}

export async function openDeckPage() {
  const c = await openConsole();
  await c.page.addScriptTag({ content: `(${pageRig.toString()})();` });
  await c.page.evaluate(() => Engine.klReady); // settles either way, once the worklet module is in or refused
  return c;
}

// One deck page for a whole test file, closed at its end; no console error may have appeared.
export function useDeckPage() {
  const c = {};
  before(async () => { Object.assign(c, await openDeckPage()); });
  after(async () => {
    assert.deepEqual(c.errors, []);
    await c.close();
  });
  return c;
}

export const near = (a, b, eps, msg) => assert.ok(Math.abs(a - b) <= eps, `${msg}: ${a} vs ${b}`);
