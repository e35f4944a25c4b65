// Audio material for the engine, analysis and key tests and the analysis benchmark:
// - `synth`: deterministic generators of click tracks, drum tracks and chord progressions, written
//   so that the same source runs in Node (WAV files for the encoders) and in the page (buffers made
//   on the spot, so a tempo sweep needs no files);
// - real-format files encoded by ffmpeg, lame and flac, cached under build/fixtures;
// - `openAudioPage`: a bare page on the server that loads only the engine and key modules.
import { execFileSync } from 'node:child_process';
import { existsSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { join, extname } from 'node:path';
import { FIXTURES, cachedFixture } from './fixtures.mjs';
import { startServer, launchBrowser, watchErrors, WEB } from './harness.mjs';

// Everything inside this function must be self-contained: it is also injected into the page.
export function makeSynth() {
  const rng = (seed) => () => {
    seed |= 0; seed = (seed + 0x6D2B79F5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const track = (seconds, sr) => {
    const n = Math.round(seconds * sr);
    return { sr, chans: [new Float32Array(n), new Float32Array(n)] };
  };
  // Quiet noise bed, so that the level between hits is never exact silence.
  const bed = (t, level, seed) => {
    let x = (seed * 2654435761) >>> 0 || 1; // xorshift: the bed covers every sample, keep it cheap
    const k = level / 2147483648;
    for (const c of t.chans) for (let i = 0; i < c.length; i++) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      c[i] += k * (x | 0);
    }
  };
  const beats = (bpm, first, seconds) => {
    const out = [];
    for (let k = 0; first + k * 60 / bpm < seconds; k++) out.push(first + k * 60 / bpm);
    return out;
  };
  // Adds fn(dt) for dt in [0, len) seconds from time t0 to both channels (gains gl, gr).
  const hit = (t, t0, len, fn, gl = 1, gr = 1) => {
    const [L, R] = t.chans, i0 = Math.round(t0 * t.sr), n = Math.min(L.length - i0, Math.round(len * t.sr));
    for (let i = 0; i < n; i++) { const v = fn(i / t.sr); L[i0 + i] += gl * v; R[i0 + i] += gr * v; }
  };

  // 1 kHz bursts decaying fast on every beat; `first` is the time of the first beat.
  function click({ bpm, seconds, sr = 44100, first = 0, amp = 0.8 }) {
    const t = track(seconds, sr);
    bed(t, 0.002, 7);
    for (const b of beats(bpm, first, seconds)) hit(t, b, 0.08, (d) => amp * Math.sin(2 * Math.PI * 1000 * d) * Math.exp(-60 * d));
    return t;
  }

  // Kick on every beat, snare on 2 and 4, closed hats on the eighths.
  function drums({ bpm, seconds, sr = 44100, first = 0, seed = 3 }) {
    const t = track(seconds, sr);
    const r = rng(seed);
    bed(t, 0.002, seed + 1);
    const bs = beats(bpm, first, seconds), half = 30 / bpm;
    bs.forEach((b, k) => {
      // kick: a falling sine sweep
      hit(t, b, 0.3, (d) => 0.8 * Math.sin(2 * Math.PI * (45 * d + 75 * (1 - Math.exp(-d * 30)) / 30)) * Math.exp(-d * 12));
      if (k % 2 === 1) hit(t, b, 0.18, (d) => (0.35 * (r() * 2 - 1) + 0.2 * Math.sin(2 * Math.PI * 190 * d)) * Math.exp(-d * 25), 0.9, 1);
      for (const h of [b, b + half]) {
        let prev = 0;
        hit(t, h, 0.04, (d) => { const w = r() * 2 - 1, v = w - prev; prev = w; return 0.12 * v * Math.exp(-d * 90); }, 1, 0.8);
      }
    });
    return t;
  }

  // Varied grooves for the tempo sweep and the beat set: `kick` 'all' (every beat), 'alt' (beats 1
  // and 3, snare on 2 and 4) or 'none'; `hats` 0, 8 or 16 per bar of four; `swing` the place of the
  // off-beat eighth within the beat (0.5 straight, 2/3 shuffle); `bass` an eighth-note bass line;
  // `accent` a louder hit every 3 or 4 beats; `intro` seconds with a pad only, before the drums;
  // `comp` the level of a chord stabbed on every off-beat eighth (swing and boogie comping, louder
  // than the beat's own hits); `walk` a bass note on every beat instead of the eighths.
  function groove({ bpm, seconds, sr = 44100, first = 0, kick = 'all', hats = 0, swing = 0.5, bass = false, accent = 0, intro = 0, comp = 0, walk = false, seed = 5 }) {
    const t = track(seconds, sr);
    const r = rng(seed);
    bed(t, 0.002, seed + 2);
    const beat = 60 / bpm, bs = beats(bpm, first, seconds);
    const kickHit = (b, a) => hit(t, b, 0.3, (d) => a * Math.sin(2 * Math.PI * (45 * d + 75 * (1 - Math.exp(-d * 30)) / 30)) * Math.exp(-d * 12));
    const noise = (b, len, a, dec, gl, gr) => {
      let prev = 0;
      hit(t, b, len, (d) => { const w = r() * 2 - 1, v = w - prev; prev = w; return a * v * Math.exp(-d * dec); }, gl, gr);
    };
    if (intro > 0) {
      // a soft pad: two detuned tones with a slow swell, no attack to follow
      hit(t, 0, Math.min(intro, seconds), (d) => 0.06 * (Math.sin(2 * Math.PI * 220 * d) + Math.sin(2 * Math.PI * 277.2 * d)) * Math.min(1, d));
    }
    bs.forEach((b, k) => {
      if (b < intro) return;
      const a = accent && k % accent === 0 ? 1 : accent ? 0.45 : 0.8;
      if (kick === 'all' || (kick === 'alt' && k % 2 === 0)) kickHit(b, a);
      if (kick === 'alt' && k % 2 === 1) hit(t, b, 0.18, (d) => (0.35 * (r() * 2 - 1) + 0.2 * Math.sin(2 * Math.PI * 190 * d)) * Math.exp(-d * 25), 0.9, 1);
      if (kick === 'none') hit(t, b, 0.08, (d) => a * Math.sin(2 * Math.PI * 1000 * d) * Math.exp(-60 * d));
      const per = hats === 16 ? [0, 0.25, 0.5, 0.75] : hats === 8 ? [0, swing] : [];
      for (const q of per) noise(b + q * beat, 0.04, q ? 0.09 : 0.12, 90, 1, 0.8);
      if (comp) {
        hit(t, b + swing * beat, beat * 0.3, (d) => comp * (Math.sin(2 * Math.PI * 262 * d) + Math.sin(2 * Math.PI * 330 * d) + Math.sin(2 * Math.PI * 392 * d)) * Math.min(1, d * 400) * Math.exp(-d * 9));
      }
      if (bass) {
        const f = [55, 55, 65.4, 49][(k >> 1) % 4];
        for (const q of walk ? [0] : [0, swing]) {
          hit(t, b + q * beat, beat * 0.45, (d) => 0.3 * Math.sin(2 * Math.PI * f * (q ? 2 : 1) * d) * Math.min(1, d * 200) * Math.exp(-d * 4));
        }
      }
    });
    return t;
  }

  // A four-chord progression with a bass note, in the key of `tonic` (0 = C), major or minor
  // (minor with the raised seventh in the dominant, as in most songs).
  function chords({ tonic, minor, seconds, sr = 44100, chordLen = 2 }) {
    const t = track(seconds, sr);
    bed(t, 0.001, 11);
    const prog = minor ? [[0, 3, 7], [5, 8, 12], [7, 11, 14], [0, 3, 7]] : [[0, 4, 7], [5, 9, 12], [7, 11, 14], [0, 4, 7]];
    const hz = (midi) => 440 * Math.pow(2, (midi - 69) / 12);
    const [L, R] = t.chans;
    for (let c = 0, t0 = 0; t0 < seconds; c++, t0 += chordLen) {
      const ch = prog[c % 4];
      const notes = ch.map((s) => ({ f: hz(60 + tonic + s), a: 0.08 }));
      notes.push({ f: hz(36 + tonic + ch[0]), a: 0.16 }); // bass root
      const i0 = Math.round(t0 * sr), n = Math.min(L.length - i0, Math.round(chordLen * sr));
      for (const { f, a } of notes) {
        // three harmonics (1, 0.4, 0.2) by the two-term sine recurrence: cheap and exact enough here
        const w = 2 * Math.PI * f / sr, k1 = 2 * Math.cos(w), k2 = 2 * Math.cos(2 * w), k3 = 2 * Math.cos(3 * w);
        let a1 = 0, b1 = -Math.sin(w), a2 = 0, b2 = -Math.sin(2 * w), a3 = 0, b3 = -Math.sin(3 * w);
        const att = 1 / (0.02 * sr), dec = Math.exp(-1 / (1.5 * sr));
        let env = a;
        for (let i = 0; i < n; i++) {
          const c1 = k1 * a1 - b1, c2 = k2 * a2 - b2, c3 = k3 * a3 - b3;
          b1 = a1; a1 = c1; b2 = a2; a2 = c2; b3 = a3; a3 = c3;
          env *= dec;
          const v = (c1 + 0.4 * c2 + 0.2 * c3) * env * (i * att < 1 ? i * att : 1);
          L[i0 + i] += v;
          R[i0 + i] += v;
        }
      }
    }
    return t;
  }

  // Synthetic music for the benchmark and the decoding tests: drums and chords together.
  function music({ bpm = 124, seconds, sr = 44100, tonic = 9, minor = true }) {
    const d = drums({ bpm, seconds, sr }), c = chords({ tonic, minor, seconds, sr, chordLen: 240 / bpm });
    for (let k = 0; k < 2; k++) for (let i = 0; i < d.chans[k].length; i++) d.chans[k][i] = 0.6 * d.chans[k][i] + c.chans[k][i];
    return d;
  }

  return { rng, click, drums, groove, chords, music };
}

export const synth = makeSynth();

// 16-bit PCM WAV of a synth track.
export function wavBytes({ sr, chans }) {
  const n = chans[0].length, nc = chans.length, data = Buffer.alloc(44 + n * nc * 2);
  data.write('RIFF', 0); data.writeUInt32LE(36 + n * nc * 2, 4); data.write('WAVE', 8);
  data.write('fmt ', 12); data.writeUInt32LE(16, 16); data.writeUInt16LE(1, 20); data.writeUInt16LE(nc, 22);
  data.writeUInt32LE(sr, 24); data.writeUInt32LE(sr * nc * 2, 28); data.writeUInt16LE(nc * 2, 32); data.writeUInt16LE(16, 34);
  data.write('data', 36); data.writeUInt32LE(n * nc * 2, 40);
  for (let i = 0, o = 44; i < n; i++) for (let c = 0; c < nc; c++, o += 2) {
    data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(chans[c][i] * 32767))), o);
  }
  return data;
}


export function musicWav({ seconds, sr = 44100, bpm = 124 }) {
  return cachedFixture(`an-music-${bpm}-${seconds}s-${sr}.wav`, (tmp) => writeFileSync(tmp, wavBytes(synth.music({ bpm, seconds, sr }))));
}

const quiet = ['-hide_banner', '-loglevel', 'error', '-y'];
// The real formats of the decoding tests: encoder, settings and source rate of each.
export const FORMATS = {
  'mp3-44k': { ext: 'mp3', sr: 44100, enc: (src, out) => execFileSync('lame', ['--quiet', '-b', '192', src, out]) },
  'mp3-48k': { ext: 'mp3', sr: 48000, enc: (src, out) => execFileSync('ffmpeg', [...quiet, '-i', src, '-c:a', 'libmp3lame', '-b:a', '192k', '-f', 'mp3', out]) },
  flac: { ext: 'flac', sr: 44100, enc: (src, out) => execFileSync('flac', ['--silent', '-f', '-o', out, src]) },
  wav: { ext: 'wav', sr: 48000, enc: (src, out) => execFileSync('cp', [src, out]) },
  ogg: { ext: 'ogg', sr: 44100, enc: (src, out) => execFileSync('ffmpeg', [...quiet, '-i', src, '-c:a', 'libvorbis', '-q:a', '5', '-f', 'ogg', out]) },
  m4a: { ext: 'm4a', sr: 44100, enc: (src, out) => execFileSync('ffmpeg', [...quiet, '-i', src, '-c:a', 'aac', '-b:a', '192k', '-f', 'mp4', out]) },
};

export function musicFile(format, { seconds = 8, bpm = 124 } = {}) {
  const f = FORMATS[format];
  const src = musicWav({ seconds, sr: f.sr, bpm });
  return cachedFixture(`an-music-${bpm}-${seconds}s-${format}.${f.ext}`, (tmp) => f.enc(src, tmp));
}

// Files as they come from people's disks: mono, other rates and sample formats, cover art, very
// short, silent, long, surround.
const music = (seconds, sr = 44100) => ['-i', musicWav({ seconds, sr })];
const silence = (seconds) => ['-f', 'lavfi', '-i', `anullsrc=r=44100:cl=stereo:d=${seconds}`];
export const AWKWARD = [
  { name: 'mono-48k.mp3', args: [...music(20, 48000), '-ac', '1', '-c:a', 'libmp3lame', '-b:a', '128k'], ch: 1, dur: 20, bpm: 124, key: '8A' },
  { name: 'mono-22k.mp3', args: [...music(20), '-ac', '1', '-ar', '22050', '-c:a', 'libmp3lame', '-b:a', '64k'], ch: 1, dur: 20, bpm: 124, key: '8A' },
  { name: 'surround.flac', args: [...music(15), '-ac', '6'], ch: 6, dur: 15, bpm: 124, key: '8A' },
  { name: 'short.wav', args: [...music(12), '-t', '1'], ch: 2, dur: 1, bpm: null, key: null },
  { name: 'tiny.mp3', args: [...music(12), '-t', '0.05', '-c:a', 'libmp3lame'], ch: 2, dur: 0.05, bpm: null, key: null },
  { name: 'silent.flac', args: silence(20), ch: 2, dur: 20, bpm: null, key: '8B', silent: true },
  { name: 'hires-24bit-96k.wav', args: [...music(12), '-ar', '96000', '-c:a', 'pcm_s24le'], ch: 2, dur: 12, bpm: 124, key: '8A' },
  { name: 'float.wav', args: [...music(12), '-c:a', 'pcm_f32le'], ch: 2, dur: 12, bpm: 124, key: '8A' },
  { name: 'cover-art.mp3', args: [...music(12), '-i', join(WEB, 'icon.png'), '-map', '0:a', '-map', '1:v', '-c:a', 'libmp3lame', '-c:v', 'copy',
    '-id3v2_version', '3', '-metadata:s:v', 'comment=Cover (front)'], ch: 2, dur: 12, bpm: 124, key: '8A' },
  { name: 'long.mp3', args: [...music(200), '-c:a', 'libmp3lame', '-b:a', '128k'], ch: 2, dur: 200, bpm: 124, key: '8A' },
];

// Bytes that no decoder accepts: an MP3 name and an ID3-like start followed by noise.
export function corruptFile() {
  return cachedFixture('an-corrupt.mp3', (tmp) => {
    const r = synth.rng(5), b = Buffer.alloc(20000);
    for (let i = 0; i < b.length; i++) b[i] = Math.floor(r() * 256) & 0x7f;
    b.write('ID3', 0);
    writeFileSync(tmp, b);
  });
}

const TYPES = { '.mp3': 'audio/mpeg', '.flac': 'audio/flac', '.wav': 'audio/wav', '.ogg': 'audio/ogg', '.m4a': 'audio/mp4' };
export const TEST_PAGE = '__audio-test.html';

// A page on the real server that loads only the engine and key modules (plus the page-side synth),
// so these tests do not depend on the rest of the console; fixture files are served under /__fx/.
export async function openAudioPage({ server } = {}) {
  const srv = server ?? await startServer();
  const { context, userDataDir } = await launchBrowser();
  await context.route(`**/${TEST_PAGE}`, (route) => route.fulfill({
    contentType: 'text/html; charset=utf-8',
    body: `<!doctype html><meta charset="utf-8"><title>audio</title>
<script src="js/engine.js"></script><script src="js/keys.js"></script>
<script>const Synth = (${makeSynth})();
function toBuffer(t, nc = 2) {
  const b = new AudioBuffer({ numberOfChannels: nc, length: t.chans[0].length, sampleRate: t.sr });
  for (let c = 0; c < nc; c++) b.copyToChannel(t.chans[c], c);
  return b;
}</script>`,
  }));
  await context.route('**/__fx/*', (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop());
    const path = join(FIXTURES, name);
    if (!existsSync(path)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ body: readFileSync(path), contentType: TYPES[extname(name)] || 'application/octet-stream' });
  });
  const page = context.pages()[0] ?? await context.newPage();
  const errors = watchErrors(page);
  await page.goto(srv.url + TEST_PAGE);
  await page.waitForFunction(() => typeof Engine !== 'undefined' && typeof Keys !== 'undefined' && typeof Synth !== 'undefined');
  return {
    server: srv, context, page, errors,
    close: async () => {
      await context.close();
      if (!server) await srv.stop();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
