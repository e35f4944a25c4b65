// AUTO on pieces with known beats: pairs of synthetic pieces (drums, drums with chords) whose
// tempos lie within 8 %, each analysed by the console itself when loaded (tempo and grid as the
// library would find them), deck A playing, then what AUTO does: B started and synced to A. At the
// crossfader's midpoint (8 beats into a 16-beat glide) the true beats of the two pieces are placed
// on the audio clock through each deck's position model (which matches the sound within a sample,
// see tests/web/deck-timing.test.mjs) and the nearest pairs compared; the count of transitions
// within 5 ms is the figure. Decks are rendered offline; one row per pair.
//
//   node bench/sync.mjs        (KELMARO_TEST_STATIC=1 without a launcher)
import { openDeckPage } from '../tests/web/deck-fixtures.mjs';
import { makeSynth } from '../tests/web/audio-fixtures.mjs';

const PAIRS = [
  // [A bpm, A first beat s, B bpm, B first beat s, kind]
  [124, 0.21, 120, 0.05, 'music'],
  [120, 0.12, 126, 0.33, 'drums'],
  [128, 0.4, 132.5, 0.09, 'music'],
  [118, 0.07, 125, 0.26, 'drums'],
  [100, 0.3, 104, 0.18, 'music'],
  [140, 0.02, 136, 0.44, 'drums'],
  [95, 0.15, 99, 0.37, 'music'],
  [132, 0.28, 127, 0.11, 'music'],
];
const LIMIT = 0.005;

const c = await openDeckPage();
try {
  await c.page.addScriptTag({ content: `window.Synth = (${makeSynth.toString()})();` });
  const rows = await c.page.evaluate(async ({ pairs }) => {
    const SR = Rig.SR, secs = 45;
    const piece = (bpm, first, kind, seed) => {
      const d = Synth.drums({ bpm, seconds: secs, sr: SR, first, seed });
      if (kind === 'music') {
        const ch = Synth.chords({ tonic: seed % 12, minor: seed % 2 === 0, seconds: secs, sr: SR, chordLen: 240 / bpm });
        for (let k = 0; k < 2; k++) for (let i = 0; i < d.chans[k].length; i++) d.chans[k][i] = 0.6 * d.chans[k][i] + ch.chans[k][i];
      }
      const b = new AudioBuffer({ numberOfChannels: 2, length: d.chans[0].length, sampleRate: SR });
      d.chans.forEach((x, i) => b.copyToChannel(x, i));
      return b;
    };
    const out = [];
    for (const [i, [ba, fa, bb, fb, kind]] of pairs.entries()) {
      const rig = await Rig.offline({ seconds: 14, decks: 2 });
      const [A, B] = rig.decks;
      // No stored tempo: each load analyses the piece as the console does.
      await A.loadTrack(Rig.track(piece(ba, fa, kind, 3 + i)));
      await B.loadTrack(Rig.track(piece(bb, fb, kind, 17 + i)));
      A.seek(6.3 + i);
      B.seek(3.1 + 0.7 * i);
      A.play();
      const t0 = await rig.at(1.0);
      B.play();
      B.sync(A);
      const mid = t0 + 8 * 60 / A.effBpm;
      await rig.at(mid);
      // Where each deck's true beats sound, near the midpoint: from the model at that time.
      const heard = (d, bpm, first, n) => {
        const p = d.position(), beat = 60 / bpm, out = [];
        for (let k = Math.ceil((p - n * beat - first) / beat); first + k * beat < p + n * beat; k++) out.push(mid + (first + k * beat - p) / d.rate);
        return out;
      };
      const ha = heard(A, ba, fa, 3), hb = heard(B, bb, fb, 1);
      const err = Math.max(...hb.map((t) => Math.min(...ha.map((u) => Math.abs(u - t)))));
      out.push({ kind, ba, bb, found: [A.bpm, A.gridOffset, B.bpm, B.gridOffset], err, pitch: B.pitch });
      await rig.finish();
    }
    return out;
  }, { pairs: PAIRS });
  console.log('AUTO at the crossfader midpoint, pieces analysed on load; beats of B against the nearest of A');
  console.log('piece   A bpm (found)           B bpm (found)           B pitch    beats apart');
  let ok = 0;
  for (const r of rows) {
    ok += r.err <= LIMIT;
    const found = (bpm, off) => `${bpm.toFixed(2)} @ ${off.toFixed(3)} s`;
    console.log(`${r.kind.padEnd(7)} ${String(r.ba).padEnd(6)} (${found(r.found[0], r.found[1])})  ${String(r.bb).padEnd(6)} (${found(r.found[2], r.found[3])})  ${(r.pitch * 100).toFixed(2).padStart(6)} %  ${(r.err * 1000).toFixed(2).padStart(7)} ms`);
  }
  console.log(`${ok} of ${rows.length} transitions within ${LIMIT * 1000} ms`);
  if (c.errors.length) console.log('page errors:', c.errors);
} finally {
  await c.close();
}
