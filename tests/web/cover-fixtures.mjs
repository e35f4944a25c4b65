// Cover-art fixtures: small pictures made by ffmpeg, audio files carrying them in their tags
// (ffmpeg for ID3v2.3/2.4 and M4A, flac for FLAC), and tags built byte by byte for the layouts no
// tool writes any more (ID3v2.2) and for the fuzz seeds. Cached under build/fixtures.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { ffmpegFixture, cachedFixture } from './fixtures.mjs';


// Pictures: a JPEG of 64 × 48 and a PNG of 40 × 30, so each shows by its natural size.
export const JPEG = { w: 64, h: 48 };
export const PNG = { w: 40, h: 30 };
export const coverJpeg = () => ffmpegFixture('cover-64x48.jpg', ['-f', 'lavfi', '-i', 'testsrc=s=64x48', '-frames:v', '1']);
export const coverPng = () => ffmpegFixture('cover-40x30.png', ['-f', 'lavfi', '-i', 'testsrc=s=40x30', '-frames:v', '1']);
// A JPEG of 36 × 20, for a second track with another cover.
export const coverJpeg2 = () => ffmpegFixture('cover-36x20.jpg', ['-f', 'lavfi', '-i', 'testsrc=s=36x20', '-frames:v', '1']);

// An A major chord, so the key detection finds a key; no ID3 tag at all.
export function plainMp3(seconds = 12) {
  return ffmpegFixture(`chord-${seconds}s.mp3`, [
    '-f', 'lavfi', '-i', `aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*277.18*t)+0.2*sin(2*PI*329.63*t):s=44100:d=${seconds}`,
    '-ac', '2', '-c:a', 'libmp3lame', '-b:a', '128k', '-id3v2_version', '0', '-write_xing', '0',
  ]);
}

// The chord with a cover in an ID3v2 tag of the given version (3 or 4), with title and artist.
export function mp3WithCover(version, { picture = coverJpeg(), title = 'Titre Tag', artist = 'Artiste Tag', tag = '' } = {}) {
  const pic = picture.split('/').pop().replace(/\W/g, '');
  return ffmpegFixture(`chord12-v${version}-${pic}${tag}.mp3`, [
    '-i', plainMp3(), '-i', picture, '-map', '0', '-map', '1', '-c', 'copy', '-id3v2_version', String(version),
    '-metadata', `title=${title}`, '-metadata', `artist=${artist}`,
  ]);
}

// FLAC with Vorbis comments and a picture block after the seek table and the comments.
export function flacWithCover() {
  return cachedFixture('chord12-cover.flac', (tmp) => {
    const wav = tmp + '.wav';
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', plainMp3(), '-ac', '2', '-c:a', 'pcm_s16le', wav]);
    execFileSync('flac', ['--silent', '-f', '-T', 'TITLE=Titre FLAC', '-T', 'ARTIST=Artiste FLAC',
      `--picture=3||||${coverPng()}`, '-o', tmp, wav], { stdio: ['ignore', 'ignore', 'pipe'] });
    execFileSync('rm', ['-f', wav]);
  });
}

// M4A of about 4.9 MB whose `moov` (with the cover and the names) comes after the audio, so the
// cover lies in the last 4 MiB only. 20 s of noise encoded once, then repeated without re-encoding.
export function bigM4a() {
  const part = ffmpegFixture('noise-20s-320k.m4a', ['-f', 'lavfi', '-i', 'anoisesrc=d=20:c=white:a=0.3', '-ac', '2',
    '-c:a', 'aac', '-aac_coder', 'fast', '-b:a', '320k']);
  return ffmpegFixture('noise-160s-cover.m4a', ['-stream_loop', '7', '-i', part, '-i', coverJpeg(), '-map', '0:a', '-map', '1',
    '-c', 'copy', '-disposition:v:0', 'attached_pic', '-metadata', 'title=Titre M4A', '-metadata', 'artist=Artiste M4A']);
}

// ---- tags built byte by byte
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; };
const u24 = (n) => Buffer.from([(n >> 16) & 255, (n >> 8) & 255, n & 255]);
const u32le = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n >>> 0); return b; };
export const syncsafe = (n) => Buffer.from([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127]);
const latin = (s) => Buffer.from(s, 'latin1');

// One ID3v2 frame: v2 has 3-letter ids and 24-bit sizes, v3 32-bit sizes, v4 synchsafe sizes.
export function id3Frame(ver, id, body) {
  if (ver === 2) return Buffer.concat([latin(id), u24(body.length), body]);
  return Buffer.concat([latin(id), ver === 4 ? syncsafe(body.length) : u32(body.length), Buffer.alloc(2), body]);
}
export const id3Tag = (ver, frames, padding = 16) => {
  const body = Buffer.concat([...frames, Buffer.alloc(padding)]);
  return Buffer.concat([latin('ID3'), Buffer.from([ver, 0, 0]), syncsafe(body.length), body]);
};
export const textFrame = (ver, id, s) => id3Frame(ver, id, Buffer.concat([Buffer.from([3]), Buffer.from(s, 'utf8')]));
// A picture frame; `enc` 1 writes the description in UTF-16 with its byte-order mark.
export function pictureFrame(ver, pic, { mime = 'image/jpeg', enc = 0, desc = 'Cover' } = {}) {
  const d = enc === 1 ? Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(desc, 'utf16le'), Buffer.alloc(2)])
    : Buffer.concat([latin(desc), Buffer.alloc(1)]);
  if (ver === 2) return id3Frame(2, 'PIC', Buffer.concat([Buffer.from([enc]), latin(mime === 'image/png' ? 'PNG' : 'JPG'), Buffer.from([3]), d, pic]));
  return id3Frame(ver, 'APIC', Buffer.concat([Buffer.from([enc]), latin(mime), Buffer.alloc(1), Buffer.from([3]), d, pic]));
}

// The chord behind an ID3v2.2 tag with a PNG cover and its title and artist.
export function id3v22Mp3() {
  return cachedFixture('chord12-v2-png.mp3', (tmp) => {
    const tag = id3Tag(2, [textFrame(2, 'TT2', 'Titre Vieux'), textFrame(2, 'TP1', 'Artiste Vieux'),
      pictureFrame(2, readFileSync(coverPng()), { mime: 'image/png' })]);
    writeFileSync(tmp, Buffer.concat([tag, readFileSync(plainMp3())]));
  });
}

// A FLAC metadata block (last marks the final one).
export const flacBlock = (type, body, last) => Buffer.concat([Buffer.from([(last ? 0x80 : 0) | type]), u24(body.length), body]);
export function flacPicture(pic, mime = 'image/png') {
  return Buffer.concat([u32(3), u32(mime.length), latin(mime), u32(5), latin('Cover'), u32(40), u32(30), u32(24), u32(0), u32(pic.length), pic]);
}
export function vorbisComment(pairs) {
  const vendor = latin('test');
  const items = pairs.map((p) => { const b = Buffer.from(p, 'utf8'); return Buffer.concat([u32le(b.length), b]); });
  return Buffer.concat([u32le(vendor.length), vendor, u32le(items.length), ...items]);
}
// "fLaC" and the given metadata blocks.
export const flacFile = (blocks) => Buffer.concat([latin('fLaC'), ...blocks]);

// An MP4 box, and the ilst path down to a cover (type 13 = JPEG, 14 = PNG).
export const box = (type, ...kids) => { const body = Buffer.concat(kids); return Buffer.concat([u32(body.length + 8), latin(type), body]); };
export const dataBox = (kind, payload) => box('data', u32(kind), u32(0), payload);
export function mp4Tags(pic, kind = 13) {
  return box('moov', box('udta', box('meta', u32(0), box('ilst', box('covr', dataBox(kind, pic))))));
}
