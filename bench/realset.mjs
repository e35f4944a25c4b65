// A development set of music written by others, with exact beat times, for the tempo and grid
// benchmark (bench/realbench.mjs).
//
//   node bench/realset.mjs [--out DIR] [--jobs N] [--seconds S] [--list]
//
// --seconds: the longest cut of a piece (90 by default); the grooves run as long, less 15 s. A set
// for the two-hour unattended run (bench/set.mjs) is made with --seconds 390 in another folder.
//
// Sources (all rendered by FluidSynth with two General MIDI soundfonts, taking turns):
// - the accompaniment generator's groove library (Debian `mma`, its lib/ folder; not its examples):
//   one small song per groove, at a tempo chosen for the style;
// - standard MIDI files shipped by Debian packages: freedoom (the music lumps of its WAD files),
//   freedink-data, pianobooster, liquidwar-data, fretsonfire-songs-muldjord/-sectoid.
// The beats come from each file's own tempo map (PPQ, tempo events, time signatures), parsed here.
// Each piece is cut to its longest stretch of steady tempo (a file that plays at the default tempo
// before its first tempo event starts a new grid there) and to at most MAX_SECONDS; lead-in,
// level, sample rate, soundfont and MP3 encoding vary from piece to piece. A fixed half of the
// pieces, chosen by a hash of the file name, is held out: nothing is tuned on it.
//
// Writes DIR/<name>.mp3 and DIR/truth.json:
//   {"pieces":[{"file","source","bpm","beatsPerBar","beats":[s...],"heldOut"}]}
// DIR defaults to ~/.cache/kelmaro/realset. A piece already rendered is kept.
// Needs: mma fluidsynth fluid-soundfont-gm timgm6mb-soundfont ffmpeg freedoom freedink-data
// pianobooster liquidwar-data fretsonfire-songs-muldjord fretsonfire-songs-sectoid (Debian).
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { homedir, tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';
import { gunzipSync } from 'node:zlib';

const run = promisify(execFile);
const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : dflt;
};
export const DEFAULT_OUT = join(process.env.XDG_CACHE_HOME || join(homedir(), '.cache'), 'kelmaro', 'realset');

const SOUNDFONTS = ['/usr/share/sounds/sf2/FluidR3_GM.sf2', '/usr/share/sounds/sf2/TimGM6mb.sf2'];
const MAX_SECONDS = Math.max(30, Number(arg('--seconds', '90')) || 90);     // longest cut of a piece
const MIN_SECONDS = 20;     // shortest steady stretch kept
const STEADY = 0.002;       // tempo events closer than this (relative) count as the same tempo
const MP3 = [['-b:a', '128k'], ['-b:a', '192k'], ['-b:a', '320k'], ['-q:a', '4']];

// Deterministic numbers in [0, 1) from a name, so a piece renders the same on every machine.
const hashOf = (s) => createHash('sha1').update(s).digest();
const unit = (s, salt) => hashOf(`${salt}:${s}`).readUInt32BE(0) / 2 ** 32;
// The held-out half: first byte of the file name's SHA-1 odd.
export const isHeldOut = (file) => (hashOf(file)[0] & 1) === 1;

// ---- standard MIDI files

// Notes, tempo map and time signatures of a standard MIDI file; null when it cannot be read
// (not a file of metrical time, truncated chunks).
export function parseSmf(bytes) {
  if (bytes.length < 14 || bytes.toString('latin1', 0, 4) !== 'MThd') return null;
  const div = bytes.readUInt16BE(12);
  if (div & 0x8000 || div === 0) return null;
  const tempos = [], sigs = [], notes = [];
  let pos = 8 + bytes.readUInt32BE(4), endTick = 0;
  while (pos + 8 <= bytes.length) {
    const len = bytes.readUInt32BE(pos + 4), end = Math.min(bytes.length, pos + 8 + len);
    if (bytes.toString('latin1', pos, pos + 4) === 'MTrk') {
      let p = pos + 8, tick = 0, status = 0;
      const num = () => { let v = 0, b; do { b = bytes[p++]; v = v * 128 + (b & 0x7f); } while (b & 0x80 && p < end); return v; };
      while (p < end) {
        tick += num();
        let st = bytes[p];
        if (st & 0x80) p++; else st = status;
        if (st === 0xff) {
          const type = bytes[p++], l = num();
          if (type === 0x51 && l === 3) tempos.push([tick, (bytes[p] << 16) | (bytes[p + 1] << 8) | bytes[p + 2]]);
          if (type === 0x58 && l >= 2) sigs.push([tick, bytes[p], 2 ** bytes[p + 1]]);
          if (type === 0x2f) break;
          p += l;
        } else if (st === 0xf0 || st === 0xf7) {
          p += num();
        } else if (st & 0x80) {
          status = st;
          const kind = st & 0xf0;
          if (kind === 0x90 && bytes[p + 1] > 0) notes.push([tick, st & 15, bytes[p], bytes[p + 1]]);
          p += kind === 0xc0 || kind === 0xd0 ? 1 : 2;
        } else break;
      }
      endTick = Math.max(endTick, tick);
    }
    pos = pos + 8 + len;
  }
  const byTick = (a, b) => a[0] - b[0];
  tempos.sort(byTick); sigs.sort(byTick); notes.sort(byTick);
  return { div, tempos, sigs, notes, endTick };
}

// Seconds at a tick, through the tempo map (500,000 µs a quarter before the first tempo event).
export function timeline(smf) {
  const pts = [[0, 0, 500000]];   // tick, seconds, µs per quarter from there on
  for (const [tk, us] of smf.tempos) {
    const [t0, s0, u0] = pts[pts.length - 1];
    const s = s0 + (tk - t0) * u0 / smf.div / 1e6;
    if (tk === t0) pts[pts.length - 1] = [tk, s0, us]; else pts.push([tk, s, us]);
  }
  return (tk) => {
    let i = pts.length - 1;
    while (i > 0 && pts[i][0] > tk) i--;
    const [t0, s0, u0] = pts[i];
    return s0 + (tk - t0) * u0 / smf.div / 1e6;
  };
}

// The beat of a time signature in ticks, and beats a bar: a quarter in n/4 and n/2, a dotted
// quarter in compound metres (6/8, 9/8, 12/8), an eighth in other n/8.
function meterOf(div, num, den) {
  if (den === 8 && num % 3 === 0 && num >= 6) return { beat: div * 1.5, perBar: num / 3 };
  if (den === 8) return { beat: div / 2, perBar: num };
  if (den === 2) return { beat: div, perBar: num * 2 };
  return { beat: div * 4 / den, perBar: num };
}

// The longest stretch of steady tempo and metre, its beats (seconds) over the notes sounding in it.
// `meter` (optional) overrides the time signature: { beat: quarters, perBar }.
export function truthOf(smf, meter = null) {
  const at = timeline(smf);
  const cuts = new Set([0]);
  let us = 500000;
  for (const [tk, u] of smf.tempos) { if (Math.abs(u - us) > STEADY * us) cuts.add(tk); us = u; }
  const meterAt = (tk) => {
    if (meter) return { beat: smf.div * meter.beat, perBar: meter.perBar };
    let s = [4, 4];
    for (const [t, n, d] of smf.sigs) { if (t > tk) break; s = [n, d]; }
    return meterOf(smf.div, s[0], s[1]);
  };
  if (!meter) for (const [tk] of smf.sigs) cuts.add(tk);
  const lastNote = smf.notes.length ? smf.notes[smf.notes.length - 1][0] : 0;
  const bounds = [...cuts].filter((t) => t <= lastNote).sort((a, b) => a - b);
  let best = null;
  bounds.forEach((t0, i) => {
    const t1 = i + 1 < bounds.length ? bounds[i + 1] : lastNote + 1;
    const inside = smf.notes.filter(([tk]) => tk >= t0 && tk < t1);
    if (inside.length < 16) return;
    const first = inside[0][0], last = inside[inside.length - 1][0];
    const secs = at(last) - at(first);
    if (!best || secs > best.secs) best = { t0, t1, first, last, secs };
  });
  if (!best || best.secs < MIN_SECONDS) return null;
  const m = meterAt(best.t0);
  // Beats at whole beats from tick 0, unless the stretch starts off that grid (a lead-in at the
  // default tempo before the first tempo event): then its grid starts with it.
  const origin = best.t0 % m.beat === 0 ? 0 : best.t0;
  const k0 = Math.ceil((best.first - origin) / m.beat - 1e-9);
  const beats = [];
  for (let tk = origin + k0 * m.beat; tk <= best.last; tk += m.beat) beats.push(at(tk));
  const uq = (() => { let u = 500000; for (const [t, v] of smf.tempos) { if (t > best.t0) break; u = v; } return u; })();
  const bpm = 60e6 / uq * (smf.div / m.beat);
  // share of note-ons on a beat line (within a 64th of a beat): a file whose notes are not written
  // on its own grid has no exact truth
  const inside = smf.notes.filter(([tk]) => tk >= best.first && tk <= best.last);
  const tol = m.beat / 16;
  const onBeat = inside.filter(([tk]) => { const r = ((tk - origin) % m.beat + m.beat) % m.beat; return r <= tol || m.beat - r <= tol; }).length / inside.length;
  return { start: at(best.first), end: at(best.last), bpm, beatsPerBar: m.perBar, beats, onBeat };
}

// ---- sources

// Accompaniment grooves: [style, groove, slowest and fastest tempo (of the beat), beat in quarters, beats a bar]
const GROOVES = [
  ['steppers', 'REGG01', 72, 84, 1, 4], ['onedrop', 'REGG02', 68, 82, 1, 4], ['onedrop', 'REGG03', 70, 86, 1, 4],
  ['rockers', 'REGG04', 74, 88, 1, 4],
  ['ska', 'SKA01', 140, 170, 1, 4], ['ska', 'SKA02', 130, 160, 1, 4], ['ska', 'Ska', 110, 130, 1, 4], ['ska', 'SkaClap', 115, 135, 1, 4],
  ['dancehall', 'HIP02', 88, 100, 1, 4],
  ['swing', 'Swing', 120, 160, 1, 4], ['swing', 'FastSwing', 170, 200, 1, 4], ['swing', 'EasySwing', 100, 130, 1, 4],
  ['swing', 'CountrySwing', 110, 140, 1, 4], ['swing', 'WesternSwing', 130, 160, 1, 4], ['swing', 'JazzSwingMainA', 120, 150, 1, 4],
  ['shuffle', 'ShuffleBoggie', 110, 140, 1, 4], ['shuffle', 'SHFL01', 100, 130, 1, 4], ['shuffle', 'SHFL03', 110, 148, 1, 4],
  ['shuffle', 'PopShuffle1', 96, 120, 1, 4], ['shuffle', '16Shuffle1', 80, 100, 1, 4], ['shuffle', 'HappyshuffleA', 110, 135, 1, 4],
  ['boogie', 'BoggieWoggie', 130, 160, 1, 4], ['boogie', 'ShuffleBoogie', 120, 148, 1, 4],
  ['waltz', 'Waltz', 90, 120, 1, 3], ['waltz', 'JazzWaltz', 120, 160, 1, 3], ['waltz', 'CountryWaltz', 100, 130, 1, 3],
  ['waltz', 'VieneseWaltz', 150, 180, 1, 3], ['waltz', 'RockWaltz', 90, 110, 1, 3],
  ['6/8', '68March', 100, 120, 1, 2], ['6/8', 'Blues68', 50, 62, 3, 2], ['6/8', '68Swing', 50, 66, 3, 2],
  ['12/8', 'Ballad68', 60, 76, 1, 4], ['12/8', 'Ballad128', 60, 76, 1, 4], ['12/8', 'Blues128', 66, 84, 1, 4], ['12/8', 'Rock128', 76, 96, 1, 4],
  ['latin', 'BossaNova', 120, 140, 1, 4], ['latin', 'Samba', 96, 110, 1, 4], ['latin', 'Salsa', 90, 110, 1, 4], ['latin', 'Mambo', 100, 120, 1, 4],
  ['latin', 'ChaCha', 110, 126, 1, 4], ['latin', 'Rhumba', 100, 120, 1, 4], ['latin', 'Beguine', 100, 120, 1, 4], ['latin', 'Merengue', 110, 130, 1, 4],
  ['latin', 'Tango', 110, 130, 1, 4], ['latin', 'Calypso', 100, 120, 1, 4], ['latin', 'Bolero', 90, 110, 1, 4],
  ['ballad', 'Ballad', 66, 84, 1, 4], ['ballad', 'PopBallad', 70, 88, 1, 4], ['ballad', 'RockBallad', 66, 80, 1, 4],
  ['funk', 'BVFunk', 96, 112, 1, 4], ['funk', 'Funk1', 96, 110, 1, 4], ['funk', 'FUNK01', 92, 108, 1, 4], ['funk', 'Kfunk1A', 100, 116, 1, 4],
  ['disco', 'DiscoSoul', 112, 124, 1, 4], ['disco', 'BoneyM', 116, 128, 1, 4], ['disco', 'Dance1', 118, 128, 1, 4],
  ['house', 'House', 120, 128, 1, 4], ['house', 'LatinHouse', 120, 126, 1, 4], ['house', 'HOUS01', 122, 130, 1, 4],
  ['techno', 'TECH01', 126, 136, 1, 4], ['trance', 'Trance1', 130, 140, 1, 4], ['dnb', 'DnB01', 165, 176, 1, 4],
  ['rock', '8Beat', 100, 130, 1, 4], ['rock', '50sRock', 140, 170, 1, 4], ['rock', 'SoftRock', 90, 110, 1, 4],
  ['soul', 'DSoul', 90, 110, 1, 4], ['rnb', 'R&B', 80, 100, 1, 4], ['polka', 'Polka', 110, 130, 1, 4], ['march', 'Dixie', 180, 210, 1, 4],
];
const CHORDS = {
  4: ['C', 'Am', 'F', 'G7', 'C', 'Em', 'Dm7', 'G7', 'F', 'G', 'Em', 'Am', 'Dm', 'G7', 'C', 'C'],
  3: ['C', 'C', 'G7', 'G7', 'G7', 'G7', 'C', 'C', 'F', 'F', 'C', 'Am', 'D7', 'G7', 'C', 'C'],
  2: ['Am', 'Am', 'Dm', 'Dm', 'E7', 'E7', 'Am', 'Am', 'F', 'G', 'C', 'Am', 'Dm', 'E7', 'Am', 'Am'],
};

function grooveSources() {
  return GROOVES.map(([style, groove, lo, hi, beatQ, perBar]) => {
    const id = `mma-${style.replace('/', '')}-${groove.replace(/[^A-Za-z0-9]/g, '').toLowerCase()}`;
    const bpm = Math.round(lo + (hi - lo) * unit(id, 'tempo'));
    const bars = Math.min(Math.round(48 * MAX_SECONDS / 90), Math.ceil((MAX_SECONDS - 15) * bpm / 60 / perBar));
    const prog = CHORDS[perBar] || CHORDS[4];
    const lines = [`Tempo ${bpm * beatQ}`, `Groove ${groove}`];
    for (let b = 0; b < bars; b++) lines.push(`${b + 1} ${prog[b % prog.length]}`);
    return {
      id, source: 'mma-grooves', meter: { beat: beatQ, perBar },
      async midi(tmp) {
        const src = join(tmp, `${id}.mma`), mid = join(tmp, `${id}.mid`);
        writeFileSync(src, lines.join('\n') + '\n');
        await run('mma', ['-f', mid, src], { cwd: tmp });
        return readFileSync(mid);
      },
    };
  });
}

const fileSource = (source, path) => ({
  id: `${source}-${basename(path).replace(/\.mid(\.gz)?$/i, '').replace(/[^A-Za-z0-9]+/g, '').toLowerCase()}`,
  source, path,
  async midi() { const b = readFileSync(path); return path.endsWith('.gz') ? gunzipSync(b) : b; },
});

const listMidi = (dir, deep = false) => {
  if (!existsSync(dir)) return [];
  const out = [];
  for (const e of readdirSync(dir).sort()) {
    const p = join(dir, e);
    if (statSync(p).isDirectory()) { if (deep) out.push(...listMidi(p, true)); } else if (/\.mid(\.gz)?$/i.test(e)) out.push(p);
  }
  return out;
};

// Music lumps (D_*) of a Doom engine WAD that are standard MIDI files.
function wadSources(path, tag) {
  if (!existsSync(path)) return [];
  const b = readFileSync(path), n = b.readInt32LE(4), dir = b.readInt32LE(8), out = [];
  for (let i = 0; i < n; i++) {
    const o = dir + 16 * i, at = b.readInt32LE(o), size = b.readInt32LE(o + 4);
    const name = b.toString('latin1', o + 8, o + 16).replace(/\0.*$/s, '');
    if (!name.startsWith('D_') || b.toString('latin1', at, at + 4) !== 'MThd') continue;
    const bytes = Buffer.from(b.subarray(at, at + size));
    out.push({ id: `freedoom-${tag}-${name.slice(2).toLowerCase()}`, source: 'freedoom', async midi() { return bytes; } });
  }
  return out;
}

export function allSources() {
  const fof = '/usr/share/games/fretsonfire/data/songs';
  return [
    ...grooveSources(),
    ...wadSources('/usr/share/games/doom/freedoom1.wad', '1'),
    ...wadSources('/usr/share/games/doom/freedoom2.wad', '2'),
    ...listMidi('/usr/share/games/dink').concat(listMidi('/usr/share/games/dink/dink/Sound')).filter((p, i, a) => a.indexOf(p) === i).map((p) => fileSource('freedink', p)),
    ...listMidi('/usr/share/doc/pianobooster', true).map((p) => fileSource('pianobooster', p)),
    ...listMidi('/usr/share/games/liquidwar/music').map((p) => fileSource('liquidwar', p)),
    ...listMidi(fof, true).map((p) => ({ ...fileSource('fretsonfire', p), id: `fretsonfire-${basename(join(p, '..')).replace(/[^A-Za-z0-9]+/g, '').toLowerCase()}` })),
  ];
}

// ---- rendering

async function renderPiece(src, out, tmp) {
  const file = `${src.id}.mp3`;
  const bytes = await src.midi(tmp);
  const smf = parseSmf(bytes);
  if (!smf) return { skip: `${src.id}: not a metrical MIDI file` };
  const truth = truthOf(smf, src.meter || null);
  if (!truth) return { skip: `${src.id}: no steady stretch of ${MIN_SECONDS} s` };
  if (truth.onBeat < 0.2) return { skip: `${src.id}: notes off their own grid (${(truth.onBeat * 100).toFixed(0)} % on beats)` };
  const bpm = truth.bpm;
  if (bpm < 50 || bpm > 220) return { skip: `${src.id}: tempo ${bpm.toFixed(1)} out of range` };
  const lead = Math.round((0.05 + 3.5 * unit(src.id, 'lead')) * 1000) / 1000;   // silence before the music
  const cutFrom = Math.max(0, truth.start - 0.02);
  const cutLen = Math.min(MAX_SECONDS, truth.end - cutFrom + 1.5);
  const beats = truth.beats.filter((t) => t >= cutFrom && t <= cutFrom + cutLen - 1.5)
    .map((t) => Math.round((t - cutFrom + lead) * 1e5) / 1e5);
  const entry = {
    file, source: src.source, bpm: Math.round(bpm * 1e4) / 1e4, beatsPerBar: truth.beatsPerBar, beats, heldOut: isHeldOut(file),
  };
  const mp3 = join(out, file);
  if (existsSync(mp3)) return { entry };
  const sf = SOUNDFONTS[Math.floor(unit(src.id, 'font') * SOUNDFONTS.length)];
  const sr = unit(src.id, 'rate') < 0.5 ? 44100 : 48000;
  const gain = (-14 + 13 * unit(src.id, 'level')).toFixed(1);
  const enc = MP3[Math.floor(unit(src.id, 'mp3') * MP3.length)];
  const mid = join(tmp, `${src.id}.mid`), wav = join(tmp, `${src.id}.wav`);
  writeFileSync(mid, bytes);
  await run('fluidsynth', ['-ni', '-q', '-g', '0.5', '-r', String(sr), '-F', wav, sf, mid], { maxBuffer: 1 << 24 });
  const part = `${mp3}.${process.pid}.tmp.mp3`;
  const ms = Math.round(lead * 1000);
  await run('ffmpeg', ['-v', 'error', '-y', '-ss', cutFrom.toFixed(5), '-t', cutLen.toFixed(3), '-i', wav,
    '-af', `adelay=${ms}|${ms},volume=${gain}dB`, '-ar', String(sr), '-c:a', 'libmp3lame', ...enc, part]);
  renameSync(part, mp3);
  rmSync(wav, { force: true });
  return { entry };
}

async function main() {
  const out = arg('--out', DEFAULT_OUT);
  const jobs = Math.max(1, Number(arg('--jobs', '3')) || 3);
  const sources = allSources();
  if (process.argv.includes('--list')) { for (const s of sources) console.log(s.source, s.id); return; }
  for (const f of SOUNDFONTS) if (!existsSync(f)) throw new Error(`missing soundfont ${f} (apt-get install fluid-soundfont-gm timgm6mb-soundfont)`);
  mkdirSync(out, { recursive: true });
  const tmp = join(tmpdir(), `realset-${process.pid}`);
  mkdirSync(tmp, { recursive: true });
  const results = new Array(sources.length);
  const seen = new Set();   // the same file shipped twice (two courses, both WADs) counts once
  let next = 0;
  await Promise.all(Array.from({ length: jobs }, async () => {
    while (next < sources.length) {
      const i = next++;
      try {
        const digest = hashOf((await sources[i].midi(tmp)).toString('latin1')).toString('hex');
        results[i] = seen.has(digest) ? { skip: `${sources[i].id}: same file as another piece` } : await renderPiece(sources[i], out, tmp);
        seen.add(digest);
      } catch (e) { results[i] = { skip: `${sources[i].id}: ${String(e.message || e).split('\n')[0]}` }; }
      if (results[i].skip) console.log(`skip ${results[i].skip}`);
    }
  }));
  rmSync(tmp, { recursive: true, force: true });
  const pieces = results.filter((r) => r && r.entry).map((r) => r.entry);
  writeFileSync(join(out, 'truth.json'), JSON.stringify({ pieces }));
  const bySource = {};
  for (const p of pieces) bySource[p.source] = (bySource[p.source] || 0) + 1;
  console.log(`${pieces.length} pieces (${pieces.filter((p) => p.heldOut).length} held out) in ${out}:`,
    Object.entries(bySource).map(([k, v]) => `${k} ${v}`).join(', '));
}

if (process.argv[1] && basename(process.argv[1]) === 'realset.mjs') await main();
