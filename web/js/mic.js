// Mic module: the automatic transition (AutoMix). The microphone channel joins this module later.

// AUTO-MIX: starts the deck that is not heard, syncs it and glides the crossfader over to it.
const AutoMix = (() => {
  const stored = Number(Persist.get('autoBeats', 16));
  const A = {
    beats: [8, 16, 32].includes(stored) ? stored : 16,
    run: null,
    btn: null,
    toggle() {
      if (A.run) A.cancel('Auto-mix arrêté');
      else A.start();
    },
    start() {
      const x = xfSlider.v, toB = x <= 0;
      const from = decks[toB ? 0 : 1], to = decks[toB ? 1 : 0];
      if (!to.buffer) { toast('Charge un morceau sur la platine ' + to.letter); return; }
      if (!to.playing) to.play();
      if (from.playing && from.bpm && to.bpm) {
        to.sync(from);
        if (to.ui.pitchSlider) to.ui.pitchSlider.set(to.pitch / to.range, true);
      }
      const tempo = (from.playing && from.bpm ? from.effBpm : to.effBpm) || 75;
      const run = { t0: performance.now(), dur: 60 / tempo * A.beats * 1000, v0: x, v1: toB ? 1 : -1, last: x };
      A.run = run;
      if (A.btn) A.btn.classList.add('on', 'running');
      toast('Auto-mix vers ' + to.letter + ' · ' + A.beats + ' temps');
      requestAnimationFrame(() => step(run));
    },
    finish() {
      A.run = null;
      if (A.btn) {
        A.btn.classList.remove('on', 'running');
        A.btn.style.removeProperty('--prog');
      }
    },
    cancel(msg) {
      A.finish();
      if (msg) toast(msg);
    },
  };

  function step(run) {
    if (A.run !== run) return;
    if (Math.abs(xfSlider.v - run.last) > 0.001) { A.cancel('Auto-mix arrêté (crossfader touché)'); return; }
    const f = clamp((performance.now() - run.t0) / run.dur, 0, 1);
    const e = f < 0.5 ? 2 * f * f : 1 - (2 - 2 * f) ** 2 / 2;
    xfSlider.set(run.v0 + (run.v1 - run.v0) * e);
    run.last = xfSlider.v;
    if (A.btn) A.btn.style.setProperty('--prog', (f * 100).toFixed(1) + '%');
    if (f >= 1) A.finish();
    else requestAnimationFrame(() => step(run));
  }

  return A;
})();
