// Main module: builds the console, runs the display loop and the clock, then brings back the previous state.
// Every builder is called only once its module defines it, so the page runs at every stage of the build.

const DPR = () => window.devicePixelRatio || 1;
// Deck accent colours; the colour themes rewrite both entries in place.
const ACCENT = ['#22a650', '#e53b2c'];
const decks = typeof Deck === 'function' ? [new Deck(0), new Deck(1)] : [];
const siren = typeof Siren === 'function' ? new Siren() : null;

// ---- deck panels and waveforms

// ---- mixer

// ---- display loop
let vuMic = null;
let lastFrameT = performance.now();

function frame() {
  try {
    const now = performance.now();
    const dt = Math.min(0.1, (now - lastFrameT) / 1000);
    lastFrameT = now;
    if (typeof Lights !== 'undefined' && Lights.frame) Lights.frame(dt);
    for (const d of decks) {
      if (d.ui) {
        if (typeof drawZoom === 'function') drawZoom(d);
        if (typeof drawOverview === 'function') drawOverview(d);
      }
      if (typeof deckFrame === 'function') deckFrame(d, dt);
      if (d.fx && d.fx.tick) d.fx.tick(d.effBpm || (typeof masterBpm === 'function' ? masterBpm() : 0));
    }
    if (typeof Mic !== 'undefined' && Mic.tick) {
      const peak = Mic.tick();
      if (vuMic && typeof setVu === 'function') setVu(vuMic, Mic.on ? peak : 0, true);
    }
    if (typeof Engine !== 'undefined' && Engine.peak && typeof setVu === 'function') {
      setVu($('#vuML'), Engine.peak(Engine.anL), true);
      setVu($('#vuMR'), Engine.peak(Engine.anR), true);
    }
    if (typeof updateEchoTime === 'function') updateEchoTime();
    if (typeof recTick === 'function') recTick();
  } finally {
    // An error in one display step must not freeze every display.
    requestAnimationFrame(frame);
  }
}

// ---- clock
function tickClock() {
  const t = new Date();
  $('#clock').textContent = String(t.getHours()).padStart(2, '0') + ':' + String(t.getMinutes()).padStart(2, '0');
}
setInterval(tickClock, 1000);

// ---- page-wide drop: files dropped outside the decks and the library go to the library
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => {
  if (e.defaultPrevented) return;
  e.preventDefault();
  if (e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files.length &&
      typeof Library !== 'undefined' && Library.fromDrop) Library.fromDrop(e);
});

// ---- restore of the previous state (runs on while the console is already usable)
async function restoreDeckTracks() {
  if (typeof Library === 'undefined') return;
  for (const d of decks) {
    const key = typeof Persist !== 'undefined' ? Persist.get('deck' + d.idx) : null;
    if (!key || d.buffer) continue;
    const t = (Library.tracks || []).find((r) => r.key === key);
    if (t && !d.buffer) await d.loadTrack(t);
  }
  if (Library.render) Library.render();
}

async function restoreState() {
  if (typeof restorePads === 'function') await restorePads();
  if (typeof HP !== 'undefined' && HP.init) await HP.init();
  if (typeof Midi !== 'undefined') {
    if (typeof Persist !== 'undefined' && Persist.get('midiEnabled') === true && Midi.init) await Midi.init(true);
    if (Midi.markMapped) Midi.markMapped();
  }
  if (typeof Library !== 'undefined' && Library.restore) {
    await Library.restore(() => restoreDeckTracks().catch((e) => console.warn('deck restore', e)));
  }
}

// ---- start-up sequence
(function startUp() {
  if (typeof bindDeck === 'function') decks.forEach((d) => bindDeck(d));
  if (typeof buildMixer === 'function') buildMixer();
  if (typeof buildEcho === 'function') buildEcho();
  if (typeof buildReverb === 'function') buildReverb();
  if (typeof buildSiren === 'function') buildSiren();
  if (typeof buildPads === 'function') buildPads();
  if (typeof buildMic === 'function') { buildMic(); vuMic = $('#vuMic'); }
  if (typeof buildFx === 'function') buildFx();
  if (typeof buildHeader === 'function') buildHeader();
  if (typeof Lights !== 'undefined' && Lights.init) Lights.init();
  if (typeof Library !== 'undefined') {
    if (typeof loadOnDeck === 'function') Library.onLoad = loadOnDeck;
    if (Library.init) Library.init();
  }
  if (typeof Controls !== 'undefined') { Controls.assign(); Controls.restore(); }
  if (typeof applyXf === 'function') applyXf();
  requestAnimationFrame(frame);
  restoreState().catch((e) => console.warn('restore', e));
})();
