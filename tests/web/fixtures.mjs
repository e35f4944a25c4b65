// Audio fixtures made at test time by ffmpeg (and lame/flac where a test wants those encoders),
// cached under build/fixtures so parallel test files share them.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT } from './harness.mjs';

export const FIXTURES = join(ROOT, 'build', 'fixtures');

// Runs make(tmp) once per file name; the file appears under its name only when complete, so a
// concurrent test never reads a half-written fixture.
export function cachedFixture(name, make) {
  mkdirSync(FIXTURES, { recursive: true });
  const out = join(FIXTURES, name);
  if (existsSync(out)) return out;
  const tmp = join(FIXTURES, `.${process.pid}.${name}`);
  make(tmp);
  renameSync(tmp, out);
  return out;
}

// Runs `ffmpeg <args> <out>` once per file name.
export function ffmpegFixture(name, args) {
  return cachedFixture(name, (tmp) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args, tmp], { stdio: 'inherit' }));
}

// A click track: short decaying 1 kHz bursts on every beat, over a quiet bed of pink noise.
export function clickTrack({ bpm = 120, seconds = 20, rate = 44100, ext = 'wav', codec = [] } = {}) {
  const period = 60 / bpm;
  const expr = `0.9*sin(2*PI*1000*t)*exp(-60*mod(t\\,${period}))`;
  return ffmpegFixture(`click-${bpm}-${seconds}s-${rate}.${ext}`, [
    '-f', 'lavfi', '-i', `aevalsrc=${expr}:s=${rate}:d=${seconds}`, '-ac', '2', ...codec,
  ]);
}

// A steady sine tone.
export function toneTrack({ freq = 440, seconds = 5, rate = 44100, ext = 'wav', codec = [] } = {}) {
  return ffmpegFixture(`tone-${freq}-${seconds}s-${rate}.${ext}`, [
    '-f', 'lavfi', '-i', `sine=frequency=${freq}:sample_rate=${rate}:duration=${seconds}`, '-ac', '2', ...codec,
  ]);
}
