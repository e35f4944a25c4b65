// A set of pieces with exactly known beat times, for the beat-grid benchmark.
//
//   node bench/beatset.mjs        (writes build/beatset/, prints the list)
//
// Most pieces are standard MIDI files written here, one per style (four-on-the-floor, breaks,
// swing and shuffle, waltzes, slow and fast), rendered by FluidSynth with the General MIDI
// soundfont; the tempo and the beat times are then read back from the MIDI file itself, not from
// the table below. The rest are synthetic grooves made by the tests' own synthesiser. The audio
// stays under build/ (not kept in git); a piece is rendered again only when its file is missing.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT } from '../tests/web/harness.mjs';
import { synth, wavBytes } from '../tests/web/audio-fixtures.mjs';
import { parseSmf, timeline } from './realset.mjs';

export const BEATSET = join(ROOT, 'build', 'beatset');
const SOUNDFONT = ['/usr/share/sounds/sf2/FluidR3_GM.sf2', '/usr/share/sounds/sf2/default-GM.sf2'].find((f) => existsSync(f));
const PPQ = 480;

// ---- standard MIDI file writing and reading

const vlq = (n) => {
  const out = [n & 0x7f];
  while ((n >>= 7) > 0) out.unshift((n & 0x7f) | 0x80);
  return out;
};

// events: [tick, ...bytes]; sorted here, note-offs before note-ons at the same tick
function trackChunk(events) {
  const ev = [...events].sort((a, b) => a[0] - b[0] || ((a[1] & 0xf0) === 0x80 ? -1 : 0) - ((b[1] & 0xf0) === 0x80 ? -1 : 0));
  const bytes = [];
  let last = 0;
  for (const [tick, ...data] of ev) { bytes.push(...vlq(tick - last), ...data); last = tick; }
  bytes.push(0, 0xff, 0x2f, 0);
  return Buffer.concat([Buffer.from('MTrk'), Buffer.from([bytes.length >>> 24, (bytes.length >> 16) & 255, (bytes.length >> 8) & 255, bytes.length & 255]), Buffer.from(bytes)]);
}

function smf(tracks) {
  const head = Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 1, 0, tracks.length, PPQ >> 8, PPQ & 255]);
  return Buffer.concat([head, ...tracks.map(trackChunk)]);
}

// Tempo map and length of a MIDI file: the beats (quarter notes from tick 0) in seconds.
export function midiBeats(bytes) {
  const smf = parseSmf(bytes), at = timeline(smf);
  const beats = [];
  for (let tk = 0; tk <= smf.endTick; tk += smf.div) beats.push(at(tk));
  const us = smf.tempos.length ? smf.tempos[0][1] : 500000;
  return { bpm: 60e6 / us, beats, tempoChanges: smf.tempos.length };
}

// ---- the pieces

const DR = { kick: 36, snare: 38, rim: 37, clap: 39, hat: 42, pedal: 44, open: 46, ride: 51, crash: 49, tamb: 54 };
const T = 2 / 3; // the shuffled off-beat
// Per style: meter, drum hits (beat positions within the bar), bass notes and chord hits.
const STYLES = {
  house: { meter: 4, drums: { kick: [0, 1, 2, 3], clap: [1, 3], open: [0.5, 1.5, 2.5, 3.5], hat: [0.25, 0.75, 1.25, 1.75, 2.25, 2.75, 3.25, 3.75] }, bass: [0.5, 1.5, 2.5, 3.5], comp: [0.75, 2.75], prog: 'minor', bassProg: 38, compProg: 4 },
  techno: { meter: 4, drums: { kick: [0, 1, 2, 3], hat: [0.5, 1.5, 2.5, 3.5], rim: [0.75, 2.25, 3.5] }, bass: [0.25, 0.5, 1.25, 1.5, 2.25, 2.5, 3.25, 3.5], comp: [], prog: 'minor', bassProg: 39, compProg: 81 },
  trance: { meter: 4, drums: { kick: [0, 1, 2, 3], clap: [1, 3], open: [0.5, 1.5, 2.5, 3.5] }, bass: [0.25, 0.5, 0.75, 1.25, 1.5, 1.75, 2.25, 2.5, 2.75, 3.25, 3.5, 3.75], comp: [0, 0.75, 1.5, 2.25, 3], prog: 'minor', bassProg: 38, compProg: 81 },
  disco: { meter: 4, drums: { kick: [0, 1, 2, 3], snare: [1, 3], open: [0.5, 1.5, 2.5, 3.5], hat: [0, 0.25, 1, 1.25, 2, 2.25, 3, 3.25] }, bass: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5], comp: [0.5, 1.5, 2.5, 3.5], prog: 'major', bassProg: 33, compProg: 27 },
  rock: { meter: 4, drums: { kick: [0, 2, 2.5], snare: [1, 3], hat: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5] }, bass: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5], comp: [0, 1, 2, 3], prog: 'major', bassProg: 34, compProg: 29 },
  funk: { meter: 4, drums: { kick: [0, 0.75, 2.5], snare: [1, 3, 3.75], hat: [0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75, 3, 3.25, 3.5, 3.75] }, bass: [0, 0.75, 1.5, 2.5, 2.75, 3.5], comp: [0.25, 1.25, 2.25, 3.25], prog: 'minor', bassProg: 36, compProg: 28 },
  hiphop: { meter: 4, drums: { kick: [0, 1.75, 2.5], snare: [1, 3], hat: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5] }, bass: [0, 1.75, 2.5], comp: [0, 2], prog: 'minor', bassProg: 33, compProg: 4 },
  swinghop: { meter: 4, drums: { kick: [0, 1 + T, 2.5], snare: [1, 3], hat: [0, T, 1, 1 + T, 2, 2 + T, 3, 3 + T] }, bass: [0, 1 + T, 2 + T], comp: [0, 2], prog: 'minor', bassProg: 33, compProg: 4 },
  jazz: { meter: 4, drums: { ride: [0, 1, 1 + T, 2, 3, 3 + T], pedal: [1, 3] }, bass: [0, 1, 2, 3], walk: true, comp: [1 + T, 3 + T], prog: 'major', bassProg: 32, compProg: 0 },
  shuffle: { meter: 4, drums: { kick: [0, 2], snare: [1, 3], hat: [0, T, 1, 1 + T, 2, 2 + T, 3, 3 + T] }, bass: [0, T, 1, 1 + T, 2, 2 + T, 3, 3 + T], comp: [T, 1 + T, 2 + T, 3 + T], prog: 'major', bassProg: 33, compProg: 16 },
  swinghouse: { meter: 4, drums: { kick: [0, 1, 2, 3], clap: [1, 3], hat: [T, 1 + T, 2 + T, 3 + T] }, bass: [T, 1 + T, 2 + T, 3 + T], comp: [1 + T, 3 + T], prog: 'minor', bassProg: 38, compProg: 4 },
  reggae: { meter: 4, drums: { kick: [2], rim: [2], hat: [0, T, 1, 1 + T, 2, 2 + T, 3, 3 + T] }, bass: [0, 0.5, 1.5, 2.5], comp: [1, 3], prog: 'minor', bassProg: 33, compProg: 16 },
  ska: { meter: 4, drums: { kick: [0, 2], snare: [1, 3], hat: [0.5, 1.5, 2.5, 3.5] }, bass: [0, 1, 2, 3], walk: true, comp: [0.5, 1.5, 2.5, 3.5], prog: 'major', bassProg: 33, compProg: 27 },
  dnb: { meter: 4, drums: { kick: [0, 2.5], snare: [1, 3], hat: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5] }, bass: [0, 2.5], comp: [0], prog: 'minor', bassProg: 38, compProg: 89 },
  punk: { meter: 4, drums: { kick: [0, 1.5, 2], snare: [1, 3], crash: [0], hat: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5] }, bass: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5], comp: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5], prog: 'major', bassProg: 34, compProg: 30 },
  metal: { meter: 4, drums: { kick: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5], snare: [1, 3], ride: [0, 1, 2, 3] }, bass: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5], comp: [0, 2], prog: 'minor', bassProg: 34, compProg: 30 },
  country: { meter: 4, drums: { kick: [0, 2], snare: [0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75, 3, 3.25, 3.5, 3.75] }, bass: [0, 1, 2, 3], walk: true, comp: [1, 3], prog: 'major', bassProg: 32, compProg: 25 },
  halftime: { meter: 4, drums: { kick: [0, 0.75], snare: [2], hat: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5] }, bass: [0, 0.75], comp: [0], prog: 'minor', bassProg: 38, compProg: 89 },
  ballad: { meter: 4, drums: { kick: [0], snare: [2], hat: [0, 1, 2, 3] }, bass: [0, 2], comp: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5], arp: true, prog: 'major', bassProg: 32, compProg: 0 },
  ballad68: { meter: 4, drums: { kick: [0], snare: [2], hat: [0, 1, 2, 3] }, bass: [0, 2], comp: [0, 1 / 3, T, 1, 4 / 3, 5 / 3, 2, 7 / 3, 8 / 3, 3, 10 / 3, 11 / 3], arp: true, prog: 'major', bassProg: 32, compProg: 0 },
  piano: { meter: 4, drums: {}, bass: [0, 2], comp: [0, 1, 2, 3], prog: 'major', bassProg: 32, compProg: 0 },
  waltz: { meter: 3, drums: { kick: [0], snare: [1, 2], hat: [0, 1, 2] }, bass: [0], comp: [1, 2], prog: 'major', bassProg: 32, compProg: 0 },
  jazzwaltz: { meter: 3, drums: { ride: [0, 1, 1 + T, 2], pedal: [1] }, bass: [0, 1, 2], walk: true, comp: [1 + T], prog: 'minor', bassProg: 32, compProg: 0 },
  orchwaltz: { meter: 3, drums: {}, bass: [0], comp: [1, 2], prog: 'major', bassProg: 43, compProg: 48 },
  march: { meter: 4, drums: { kick: [0, 2], snare: [0, 1, 1.5, 2, 3, 3.25, 3.5], crash: [0, 2] }, bass: [0, 1, 2, 3], comp: [0, 1, 2, 3], prog: 'major', bassProg: 58, compProg: 61 },
};

// name, style, tempo, sample rate
const PIECES = [
  ['house-124', 'house', 124, 44100], ['techno-132', 'techno', 132, 44100], ['trance-138', 'trance', 138, 48000],
  ['disco-118', 'disco', 118, 44100], ['rock-100', 'rock', 100, 44100], ['funk-104', 'funk', 104, 48000],
  ['hiphop-90', 'hiphop', 90, 44100], ['swinghop-94', 'swinghop', 94, 44100], ['jazz-140', 'jazz', 140, 44100],
  ['jazz-176', 'jazz', 176, 48000], ['shuffle-120', 'shuffle', 120, 44100], ['shuffle-84', 'shuffle', 84, 48000],
  ['swinghouse-128', 'swinghouse', 128, 44100], ['reggae-75', 'reggae', 75, 44100], ['ska-160', 'ska', 160, 44100],
  ['dnb-174', 'dnb', 174, 44100], ['punk-180', 'punk', 180, 48000], ['metal-196', 'metal', 196, 44100],
  ['country-156', 'country', 156, 44100], ['halftime-140', 'halftime', 140, 48000], ['ballad-66', 'ballad', 66, 44100],
  ['ballad68-80', 'ballad68', 80, 44100], ['piano-96', 'piano', 96, 44100], ['piano-60', 'piano', 60, 48000],
  ['waltz-150', 'waltz', 150, 44100], ['waltz-96', 'waltz', 96, 48000], ['jazzwaltz-168', 'jazzwaltz', 168, 44100],
  ['orchwaltz-180', 'orchwaltz', 180, 44100], ['march-116', 'march', 116, 44100], ['rock-143.5', 'rock', 143.5, 44100],
];
const BARS_SECONDS = 60; // length of each piece (plus a bar of pickup rest)

const PROGS = { major: [[0, 4, 7], [9, 12, 16], [5, 9, 12], [7, 11, 14]], minor: [[0, 3, 7], [8, 12, 15], [3, 7, 10], [10, 14, 17]] };

function pieceMidi(style, bpm, seed) {
  const s = STYLES[style], r = synth.rng(seed);
  const us = Math.round(60e6 / bpm);
  const beatTicks = PPQ, barTicks = s.meter * PPQ;
  const bars = Math.ceil(BARS_SECONDS * bpm / 60 / s.meter);
  const tk = (bar, pos) => Math.round((bar * s.meter + pos) * beatTicks);
  const note = (ev, ch, t, len, key, vel) => { ev.push([t, 0x90 | ch, key, vel], [t + Math.max(10, len), 0x80 | ch, key, 0]); };
  const meta = [[0, 0xff, 0x51, 3, us >> 16, (us >> 8) & 255, us & 255], [0, 0xff, 0x58, 4, s.meter, 2, 24, 8]];
  const drums = [], bass = [[0, 0xc1, s.bassProg]], comp = [[0, 0xc2, s.compProg]];
  const root = 36 + Math.floor(r() * 7);
  // a one-bar pickup where only the chords sound, so the music does not start on sample 0
  for (let bar = 1; bar <= bars; bar++) {
    const chord = PROGS[s.prog][(bar >> 1) % 4];
    const drumsOn = bar > 2 || style === 'piano' || style === 'orchwaltz';
    if (drumsOn) {
      for (const [name, hits] of Object.entries(s.drums)) {
        for (const pos of hits) {
          const vel = Math.round((pos === 0 ? 118 : Number.isInteger(pos) ? 100 : 80) * (0.85 + 0.15 * r()));
          note(drums, 9, tk(bar, pos), PPQ / 8, DR[name], name === 'crash' && bar % 4 !== 1 ? 1 : vel);
        }
      }
    }
    if (bar > 2) {
      s.bass.forEach((pos, i) => {
        const step = s.walk ? [0, 2, 4, 5, 7, 9, 7, 4][(bar * s.bass.length + i) % 8] : (i % 4 === 3 ? 12 : 0);
        // played as a bass player would: held up to just before the next note (long-short in a shuffle)
        const next = i + 1 < s.bass.length ? s.bass[i + 1] : s.meter + s.bass[0];
        note(bass, 1, tk(bar, pos), Math.min(PPQ * 0.9, (next - pos) * PPQ * 0.9), root + chord[0] + step, 96);
      });
    }
    s.comp.forEach((pos, i) => {
      const keys = s.arp ? [chord[i % 3] + 60] : chord.map((c) => c + 60);
      for (const k of keys) note(comp, 2, tk(bar, pos), s.arp ? PPQ * 0.9 : PPQ * 0.45, k, 70);
    });
    if (style === 'orchwaltz' || style === 'piano') note(comp, 2, tk(bar, 0), barTicks - 20, chord[2] + 72, 60);
  }
  return smf([meta, drums, bass, comp]);
}

// Whole samples of silence before piece i (between 30 and 600 ms).
const leadIn = (i, sr) => Math.round(sr * (0.03 + 0.57 * synth.rng(7 + i * 13)()));

function cachedFile(path, make) {
  if (existsSync(path)) return path;
  const tmp = `${path}.${process.pid}.tmp`;
  make(tmp);
  renameSync(tmp, path);
  return path;
}

// Synthetic grooves: click and drum loops as a new user would make them, beats known by construction.
const SYNTHETIC = [
  ['syn-click-100', { kick: 'none', bpm: 100, first: 0.23 }, 44100],
  ['syn-kicksnare-180', { kick: 'alt', bpm: 180, first: 0.1 }, 44100],
  ['syn-bass-174', { kick: 'alt', hats: 8, bass: true, bpm: 174, first: 0.31 }, 48000],
  ['syn-swing-122', { kick: 'alt', hats: 8, swing: T, bpm: 122, first: 0.05 }, 44100],
  ['syn-accent3-88', { kick: 'none', accent: 3, bpm: 88, first: 0.4 }, 48000],
  ['syn-intro-127', { kick: 'all', hats: 16, intro: 12, bpm: 127, first: 0.12 }, 44100],
];

export function beatSet({ log = () => {} } = {}) {
  mkdirSync(BEATSET, { recursive: true });
  const out = [];
  PIECES.forEach(([name, style, bpm, sr], i) => {
    const mid = cachedFile(join(BEATSET, `${name}.mid`), (tmp) => writeFileSync(tmp, pieceMidi(style, bpm, 101 + i)));
    const wav = cachedFile(join(BEATSET, `${name}-${sr}.wav`), (tmp) => {
      if (!SOUNDFONT) throw new Error('no General MIDI soundfont: apt-get install fluidsynth fluid-soundfont-gm');
      log(`rendering ${name}`);
      const raw = `${tmp}.raw.wav`;
      execFileSync('fluidsynth', ['-ni', '-q', '-g', '0.5', '-r', String(sr), '-T', 'wav', '-F', raw, SOUNDFONT, mid], { stdio: ['ignore', 'ignore', 'inherit'] });
      // a lead-in of silence, so that the beats do not fall on the analysis frames by construction
      execFileSync('sox', [raw, '-t', 'wav', tmp, 'pad', String(leadIn(i, sr) / sr)]);
      rmSync(raw);
    });
    const m = midiBeats(readFileSync(mid));
    const shift = leadIn(i, sr) / sr;
    out.push({ name, style, kind: 'midi', file: wav, sr, bpm: m.bpm, beats: m.beats.map((b) => b + shift), meter: STYLES[style].meter });
  });
  for (const [name, opts, sr] of SYNTHETIC) {
    const seconds = 40;
    const wav = cachedFile(join(BEATSET, `${name}-${sr}.wav`), (tmp) => writeFileSync(tmp, wavBytes(synth.groove({ ...opts, seconds, sr }))));
    const beats = [];
    for (let k = 0; opts.first + k * 60 / opts.bpm < seconds; k++) beats.push(opts.first + k * 60 / opts.bpm);
    out.push({ name, style: 'synthetic', kind: 'synthetic', file: wav, sr, bpm: opts.bpm, beats, meter: opts.accent || 4 });
  }
  return out;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const set = beatSet({ log: (m) => console.log(m) });
  for (const p of set) console.log(`${p.name.padEnd(20)} ${p.bpm.toFixed(2).padStart(7)} BPM  ${p.sr} Hz  ${p.beats.length} beats  ${p.file}`);
}
