// Offline render cost of the decks: 60 s of two playing decks with key lock engaged (rate 1.06),
// filters, EQ and echo/reverb sends, through the engine's master chain, rendered by an
// OfflineAudioContext (one audio thread). Same-run baselines: the same graph without the key-lock
// processors, and the two tracks played by bare sources straight into the master chain (its own
// cost with signal). Prints the real-time factor, the key-lock share and a CPU reference loop.
//
//   node bench/deck.mjs [rounds]       (KELMARO_BIN=... for another launcher, KELMARO_TEST_STATIC=1 without one)
import { openDeckPage } from '../tests/web/deck-fixtures.mjs';

const ROUNDS = Math.max(1, Number(process.argv[2]) || 3);
const SECONDS = 60;
const TARGET = 100;

const c = await openDeckPage();
try {
  const r = await c.page.evaluate(async ({ rounds, seconds }) => {
    // A busy track: a chord of sines over clicks, so no stage sees silence.
    const music = Rig.buffer(seconds + 4, (t, ch) => {
      const m = t % (60 / 124);
      return 0.15 * (Math.sin(2 * Math.PI * 110 * t) + Math.sin(2 * Math.PI * 277 * t + ch) + Math.sin(2 * Math.PI * 660 * t))
        + (m < 0.01 ? 0.5 * Math.sin(2 * Math.PI * 1000 * m) : 0);
    });
    const tracks = [0, 1].map(() => Rig.track(music, { bpm: 124, offset: 0, cam: '8A' }));

    async function render(kind) {
      const rig = await Rig.offline({ seconds, decks: kind === 'bare' ? 0 : 2, master: true, keyLock: kind === 'full' });
      if (kind === 'bare') {
        for (let i = 0; i < 2; i++) {
          const s = rig.ctx.createBufferSource();
          s.buffer = music;
          s.playbackRate.value = 1.06;
          s.connect(rig.E.musicBus);
          s.start();
        }
      } else {
        for (const [i, d] of rig.decks.entries()) {
          await d.loadTrack(tracks[i]);
          d.setPitch(0.06);
          d.setKeyLock(true);
          d.setFilter(i ? 0.35 : -0.35);
          d.setEq('low', 3);
          d.setEq('high', -4);
          d.setEchoSend(0.4);
          d.setRevSend(0.3);
          d.play();
        }
      }
      const t0 = performance.now();
      await rig.finish();
      return (performance.now() - t0) / 1000;
    }

    const med = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
    const times = { full: [], nokl: [], bare: [] };
    for (let i = 0; i < rounds; i++) for (const k of Object.keys(times)) times[k].push(await render(k));
    // Machine speed: a dependent one-pole filter loop in the page's JavaScript.
    const t0 = performance.now();
    let y = 0;
    for (let i = 0; i < 2e7; i++) y = y * 0.99 + (i & 7) * 0.001;
    const loopNs = (performance.now() - t0) / 2e7 * 1e6;
    return { sr: Rig.SR, full: med(times.full), nokl: med(times.nokl), bare: med(times.bare), times, loopNs, y };
  }, { rounds: ROUNDS, seconds: SECONDS });

  const rtf = (t) => SECONDS / t;
  const pad = (s, n) => String(s).padStart(n);
  console.log(`deck render, ${SECONDS} s at ${r.sr} Hz, median of ${ROUNDS} rounds (one audio thread)`);
  console.log('graph                                         render s   × real time');
  console.log(`two decks, key lock at 1.06, filters, sends   ${pad(r.full.toFixed(3), 8)}   ${pad(rtf(r.full).toFixed(0), 9)}`);
  console.log(`same without the key-lock processors          ${pad(r.nokl.toFixed(3), 8)}   ${pad(rtf(r.nokl).toFixed(0), 9)}`);
  console.log(`bare sources into the master chain (baseline) ${pad(r.bare.toFixed(3), 8)}   ${pad(rtf(r.bare).toFixed(0), 9)}`);
  const share = (r.full - r.nokl) / r.full;
  console.log(`key-lock share of the full render: ${(share * 100).toFixed(1)} %  (${((r.full - r.nokl) / 2 / SECONDS * 1000).toFixed(2)} ms per second of audio per deck)`);
  console.log(`deck chains and key lock cost ${((r.full - r.bare) / r.bare).toFixed(2)} × the master chain's own work`);
  console.log(`CPU reference: ${r.loopNs.toFixed(1)} ns per step of a one-pole filter loop in page JavaScript (about 1.5 on a current desktop core)`);
  console.log(`target ≥ ${TARGET} × real time: ${rtf(r.full) >= TARGET ? 'met' : 'NOT met'} (${rtf(r.full).toFixed(0)} ×)`);
  if (c.errors.length) console.log('page errors:', c.errors);
} finally {
  await c.close();
}
