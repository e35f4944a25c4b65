// Key lock: the deck's track played at its own pitch, at the position the deck's model gives,
// frame for frame. The processor holds a copy of the decoded track (sent once per load through
// its port) and follows the model through k-rate parameters scheduled on the audio clock, as few
// as it can do with, since each costs the platform work every quantum:
// - `ratio`: the pitch factor, 1 / the deck's rate; the model runs at 1 / `ratio`;
// - `piece`: a new piece of the model starts when it changes, at `position` (s of track),
//   looping between `loopStart` and `loopEnd` when they differ; it continues the piece before (a
//   tempo or loop change) when positive, it jumps there (start, seek, hot cue, end of a roll,
//   sync) when negative;
// - `track`: 4 × the number of the track the deck plays, + 2 while it plays, + 1 while key lock
//   is engaged.
//
// A read head plays the track at its own speed, one frame per frame, so it drifts from the
// model's position; before it drifts half a jump away, the
// next head is placed one jump back on the model's other side, where the waveform best matches
// what the current head is about to play (a normalised correlation over a 12 ms window, coarse,
// then to the frame). The two are crossfaded with gains summing to one: over the new head's
// whole run where the windows match closely (held notes glide into phase instead of stepping),
// over one window where they do not. Without a match (noise, a busy mix) the jump is the shortest,
// so the sound stays within a millisecond of the model. An attack found ahead in the track gets a
// head of its own, placed so it plays the attack exactly when the model reaches it, and no join
// runs while the attack sounds. Runs on the audio thread and allocates nothing while processing.

const KL_HEADS = 4;        // heads at most at once: two joining, two fading out of a jump
const KL_XFADE = 0.006;    // s: a start or a jump crossfades as the deck's sources do
const KL_WINDOW = 0.012;   // s: match window, and the crossfade of a join without a match
const KL_JUMP = 0.0015;    // s: shortest jump
const KL_SPAN = 0.028;     // s: jump range above the shortest, one period of 36 Hz
const KL_COARSE = 6;       // frames between the jumps tried first, over every KL_STRIDE-th frame
const KL_STRIDE = 6;
const KL_REFINE = 3;       // frames tried either side of the best coarse jump
const KL_LONGEST = 1.5;    // s: longest crossfade, for rates very near 1
const KL_LOOSE = 0.8;      // normalised match below which a join takes the shortest jump, crossfaded over one window
const KL_CLOSE = 0.95;     // and above which it is crossfaded over the whole run
const KL_TIE = 0.5;        // a jump matching within this share of (1 - best match) of the best is as good
const KL_RESEARCH = 0.1;   // s: after a join without a match, the next ones take the shortest jump unsearched for this long
const KL_TAIL = 0.25;      // s: played on after key lock is disengaged, while the deck's wet gain falls to 0
// The attack finder weighs each block by its level and by the steps between its frames: a kick
// shows in the level, an attack in a mix of held bass and chords only in the highs, the steps.
const KL_BLOCK = 64;       // frames per block of the attack finder
const KL_BLOCK_STEP = 2;   // of which every second one is weighed: an attack's rise shows as well
const KL_HISTORY = 8;      // blocks before a block that its level is compared with
const KL_STEP_HISTORY = 16; // and its steps, over longer: partials beating in a held chord swing them
const KL_RISE = 8;         // energy ratio of an attack's block over the blocks before it
const KL_FLOOR = 1e-5;     // mean energy per frame below which no block is an attack by its level (-50 dB)
const KL_STEP_FLOOR = 1e-6; // and by its steps (-60 dB)
const KL_LOOKAHEAD = 0.05; // s of track searched for attacks ahead of the heads
const KL_ANCHOR = 0.002;   // s: crossfade onto the head that plays an attack
const KL_GUARD = 0.0005;   // s: that crossfade ends this long before any head reaches the attack
const KL_HOLD = 0.008;     // s of track after an attack's start during which no join runs
const KL_NEAR = 4;         // frames: a head this close to the model plays an attack itself
const KL_ASTRAY = 0.05;    // s: a main head this far from the model (it should never be) is replaced by one on it

class KeyLockProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    const k = (name) => ({ name, defaultValue: 0, automationRate: 'k-rate' });
    return [
      { name: 'ratio', defaultValue: 1, minValue: 0.25, maxValue: 4, automationRate: 'k-rate' },
      k('piece'), k('position'), k('loopStart'), k('loopEnd'), k('track'),
    ];
  }

  constructor(options) {
    super();
    const sr = sampleRate;
    this.L = null; // the track's channels
    this.R = null;
    this.len = 0;
    this.id = -1; // the track they hold
    this.next = null; // the track being sent: { id, channels }
    this.xlen = Math.round(sr * KL_WINDOW);
    this.jlo = Math.round(sr * KL_JUMP);
    this.jhi = this.jlo + Math.round(sr * KL_SPAN);
    this.xfade = Math.round(sr * KL_XFADE);
    this.ref = new Float32Array(this.xlen);
    this.scores = new Float32Array(Math.ceil((this.jhi - this.jlo) / KL_COARSE) + 1); // the coarse search's matches
    // Heads: position (track frames, before looping), gain and gain change per frame.
    this.hu = new Float64Array(KL_HEADS);
    this.hg = new Float64Array(KL_HEADS);
    this.hd = new Float64Array(KL_HEADS);
    this.main = -1; // the head the next join starts from
    // The model: position (track frames, before looping), frames per frame, loop in frames.
    this.piece = 0;
    this.P = 0;
    this.rate = 0;
    this.ls = 0;
    this.le = 0;
    this.offAt = -1; // frame from which nothing is played (key lock disengaged), -1 while engaged
    this.lastJ = this.jlo; // the last join's jump and crossfade: where the next one starts
    this.lastF = this.xlen;
    this.planJ = 0; // a jump found longer than the last, waiting until the heads are centred for it
    this.planAt = 0; // the offset from the model at which it is taken
    this.looseAt = -Infinity; // frame of the last searched join that found no match
    this.match = 0;
    // The attack finder: next block to look at, energies of the blocks before it.
    this.scanU = 0;
    this.hist = new Float64Array(KL_HISTORY);
    this.histN = 0;
    this.histSum = 0;
    this.stepHist = new Float64Array(KL_STEP_HISTORY);
    this.stepSum = 0;
    this.onset = -1; // track frame (before looping) of the attack ahead, -1 when none
    this.anchored = false;
    const o = options && options.processorOptions;
    if (o && o.channels) this.take(o);
    this.port.onmessage = (e) => this.take(e.data);
  }

  // A track from the deck: its channels (one or two) and its number, whole; or, while it fills,
  // empty channels, then pieces laid into them, then the end, from which on it plays that track.
  take(m) {
    if (!m) return;
    if (m.channels && m.channels.length) {
      if (m.filling) { this.next = { id: m.id, channels: m.channels }; return; }
      this.use(m.id, m.channels);
      return;
    }
    const f = this.next;
    if (!f || f.id !== m.id) return;
    if (m.data) {
      for (let c = 0; c < f.channels.length && c < m.data.length; c++) f.channels[c].set(m.data[c], m.off);
    } else if (m.done) {
      this.next = null;
      this.use(f.id, f.channels);
    }
  }

  use(id, channels) {
    this.L = channels[0];
    this.R = channels[1] || channels[0];
    this.len = Math.min(this.L.length, this.R.length);
    this.id = id;
    this.port.postMessage({ ready: id });
  }

  process(inputs, outputs, parameters) {
    const out = outputs[0];
    const chs = Math.min(2, out.length);
    if (!chs) return true;
    const oL = out[0], oR = chs > 1 ? out[1] : null;
    const n = oL.length;
    const sr = sampleRate;
    const piece = parameters.piece[0], track = parameters.track[0], bits = track % 4;
    if (piece !== this.piece) {
      this.piece = piece;
      this.newPiece(piece < 0, parameters.position[0] * sr, bits >= 2 ? 1 / parameters.ratio[0] : 0, parameters.loopStart[0] * sr, parameters.loopEnd[0] * sr);
    }
    const rate = this.rate;
    if (bits % 2 === 1) this.offAt = -1;
    else if (this.offAt < 0) this.offAt = currentFrame + KL_TAIL * sr;
    const live = this.L !== null && (track - bits) / 4 === this.id && (this.offAt < 0 || currentFrame < this.offAt);
    if (!live) {
      for (let h = 0; h < KL_HEADS; h++) { this.hg[h] = 0; this.hd[h] = 0; }
      this.main = -1;
    } else if (this.main < 0 && rate > 0) {
      // Engaged on a moving deck (or its track just came in): the sound starts on the model.
      this.placeHead(Math.round(this.P), this.xfade);
      this.resetFinder();
    }
    const drift = 1 - rate;
    const hu = this.hu, hg = this.hg, hd = this.hd;
    let busy = 0;
    for (let h = 0; h < KL_HEADS; h++) if (hg[h] > 0 || hd[h] > 0) busy++;
    if (!busy) {
      oL.fill(0);
      if (oR !== null) oR.fill(0);
      this.P += rate * n;
      return true;
    }
    if (this.main >= 0 && rate > 0 && Math.abs(hu[this.main] - this.P) > KL_ASTRAY * sr) {
      this.fadeAll(this.xfade);
      this.placeHead(Math.round(this.P), this.xfade);
    }
    let anchorAt = rate > 0 ? this.findAttack(n) : -1;
    const holdEnd = this.onset >= 0 ? this.onset + KL_HOLD * sr : 0;
    oL.fill(0);
    if (oR !== null) oR.fill(0);
    // The quantum is rendered in stretches between events (a join, an attack's head, the end of a
    // fade, the end of an attack's hold), each head over a whole stretch at a time.
    let P = this.P, i = 0;
    while (i < n) {
      if (i === anchorAt) this.anchor(P);
      let end = n;
      if (anchorAt > i) end = anchorAt;
      const m = this.main;
      if (m >= 0 && hd[m] === 0 && drift !== 0) {
        let alone = true;
        for (let h = 0; h < KL_HEADS; h++) if (h !== m && (hg[h] > 0 || hd[h] !== 0)) alone = false;
        if (this.anchored && P < holdEnd) {
          end = Math.min(end, i + Math.max(1, Math.ceil((holdEnd - P) / rate)));
        } else if (alone) {
          // Where the main head hands over: half a jump from the model, less what the crossfade covers.
          const trig = this.planJ > 0 ? this.planAt : Math.max(0, this.lastJ - this.lastF * Math.abs(drift)) / 2;
          const o = hu[m] - P, to = drift < 0 ? -trig : trig;
          if ((drift < 0 && o <= to) || (drift > 0 && o >= to)) this.join(m, drift, currentFrame + i, P);
          else end = Math.min(end, i + Math.max(1, Math.ceil((to - o) / drift)));
        }
      }
      for (let h = 0; h < KL_HEADS; h++) {
        if (hd[h] > 0) end = Math.min(end, i + Math.max(1, Math.ceil((1 - hg[h]) / hd[h])));
        else if (hd[h] < 0) end = Math.min(end, i + Math.max(1, Math.ceil(-hg[h] / hd[h])));
      }
      for (let h = 0; h < KL_HEADS; h++) if (hg[h] > 0 || hd[h] > 0) this.render(h, oL, oR, i, end);
      P += rate * (end - i);
      i = end;
    }
    this.P = P;
    if (this.onset >= 0 && this.anchored && P >= holdEnd) { this.onset = -1; this.anchored = false; }
    return true;
  }

  // Adds head h's frames from..to into the output, its gain ramping; a fade that ends at `to`
  // lands exactly on 0 or 1.
  render(h, oL, oR, from, to) {
    const L = this.L, R = this.R, len = this.len, hu = this.hu, hg = this.hg, hd = this.hd;
    const ls = this.ls, le = this.le, loop = le > ls, span = le - ls;
    let u = hu[h], g = hg[h];
    const dg = hd[h], count = to - from;
    if (u === Math.floor(u) && u >= 0 && u + count < len && (!loop || u + count < le)) {
      // Whole frames, no loop end or track end in reach: plain copies.
      let k = u;
      if (oR !== null) for (let i = from; i < to; i++, k++) { oL[i] += g * L[k]; oR[i] += g * R[k]; g += dg; }
      else for (let i = from; i < to; i++, k++) { oL[i] += g * L[k]; g += dg; }
      u += count;
    } else {
      for (let i = from; i < to; i++) {
        let x = u;
        if (loop && x >= le) x = ls + (x - ls) % span;
        const k = Math.floor(x);
        if (k >= 0 && k + 1 < len) {
          const t = x - k, a = L[k];
          oL[i] += g * (a + t * (L[k + 1] - a));
          if (oR !== null) { const b = R[k]; oR[i] += g * (b + t * (R[k + 1] - b)); }
        }
        u++;
        g += dg;
      }
    }
    hu[h] = u;
    if (dg > 0 && g >= 1 - 1e-9) { hg[h] = 1; hd[h] = 0; } else if (dg < 0 && g <= 1e-9) { hg[h] = 0; hd[h] = 0; } else hg[h] = g;
  }

  // A new piece of the model, from the first frame of this quantum.
  newPiece(cut, pos, rate, ls, le) {
    this.planJ = 0;
    if (cut) {
      this.P = pos;
      this.setLoop(ls, le);
      this.fadeAll(this.xfade);
      if (rate > 0 && this.L !== null) this.placeHead(Math.round(pos), this.xfade);
      this.resetFinder();
    } else {
      // The same line. When the loop changes, the model and every head are brought back to the
      // frame they read now (a head not yet round the loop's end stays where it is), then go on
      // under the new loop.
      if (Math.round(ls) !== this.ls || (le > ls ? Math.round(le) : 0) !== this.le) {
        this.P = this.unloop(this.P);
        for (let h = 0; h < KL_HEADS; h++) this.hu[h] = this.unloop(this.hu[h]);
        this.scanU = Math.round(this.unloop(this.scanU));
        if (this.onset >= 0) this.onset = this.unloop(this.onset);
      }
      this.setLoop(ls, le);
      if (rate === 0) this.fadeAll(this.xfade);
    }
    this.rate = rate;
  }

  // Frame x (before looping) as the present loop reads it.
  unloop(x) {
    return this.le > this.ls && x >= this.le ? this.ls + (x - this.ls) % (this.le - this.ls) : x;
  }

  // On whole frames, so heads going round it stay on whole frames (half a frame off at most).
  setLoop(ls, le) {
    this.ls = le > ls ? Math.round(ls) : 0;
    this.le = le > ls ? Math.round(le) : 0;
  }

  // Every sounding head fades out over f frames from its present gain.
  fadeAll(f) {
    const hg = this.hg, hd = this.hd;
    for (let h = 0; h < KL_HEADS; h++) {
      if (hg[h] > 0) hd[h] = -hg[h] / f;
      else hd[h] = 0; // placed this quantum, not heard yet
    }
    this.main = -1;
  }

  // A new main head at track frame u fading in over f frames (at full gain at once when f is 0).
  placeHead(u, f) {
    const hg = this.hg, hd = this.hd;
    let h = -1;
    for (let k = 0; k < KL_HEADS && h < 0; k++) if (hg[k] <= 0 && hd[k] === 0) h = k;
    if (h < 0) {
      // All busy (jumps in quick succession): the quietest one is taken.
      h = 0;
      for (let k = 1; k < KL_HEADS; k++) if (hg[k] < hg[h]) h = k;
    }
    this.hu[h] = u;
    this.hg[h] = f > 0 ? 0 : 1;
    this.hd[h] = f > 0 ? 1 / f : 0;
    this.main = h;
    this.lastJ = this.jlo;
    this.lastF = this.xlen;
    this.planJ = 0;
  }

  // Starts a join from head m at model position P: the next head one jump away, crossfaded in,
  // ending where the join after it starts, so the heads stay centred on the model.
  join(m, drift, frame, P) {
    const sr = sampleRate, X = this.xlen, d = Math.abs(drift);
    const u = this.hu[m], dir = drift < 0 ? 1 : -1;
    const at = -dir * (u - P); // how far the head has drifted from the model
    // The shortest jump that puts the new head as far on the model's other side: after a long
    // join the head hands over far from the model, and a shorter jump would land on the same side,
    // leaving no room for a crossfade.
    const least = Math.min(this.jhi, Math.max(this.jlo, Math.ceil(2 * at)));
    let J = least, match = 0;
    const planned = this.planJ > 0;
    if (planned) {
      // The match found earlier, taken again to the frame where the heads are now.
      J = this.search(Math.floor(u), dir, this.planJ - KL_COARSE, this.planJ + KL_COARSE);
      match = this.match;
      this.planJ = 0;
      // The sound changed while the heads centred for it: no long jump without the match.
      if (match < KL_LOOSE) { J = least; this.looseAt = frame; }
    } else if (frame - this.looseAt >= KL_RESEARCH * sr) {
      J = this.search(Math.floor(u), dir, least, this.jhi);
      match = this.match;
      if (match < KL_LOOSE) { J = least; this.looseAt = frame; }
    }
    const tonal = match <= KL_LOOSE ? 0 : match >= KL_CLOSE ? 1 : (match - KL_LOOSE) / (KL_CLOSE - KL_LOOSE);
    let F = X + tonal * (Math.min(J / d, KL_LONGEST * sr) - X);
    let trig = Math.max(0, J - F * d) / 2;
    if (!planned && at < trig - KL_NEAR) {
      // A longer jump than the last: it is taken once the head has drifted half of it away, so
      // the new head lands as far on the model's other side.
      this.planJ = J;
      this.planAt = trig;
      return;
    }
    // How far the new head runs before the next join: from where it lands to the trigger.
    const land = dir * (u + dir * J - P);
    if (F * d > land + trig) { trig = 0; F = land / d; }
    F = Math.max(1, F);
    this.hd[m] = -1 / F;
    this.placeHead(u + dir * J, F);
    this.lastJ = J;
    this.lastF = F;
  }

  // L + R of track frame x, looped as the heads read it; 0 outside the track.
  mono(x) {
    if (this.le > this.ls && x >= this.le) x = Math.floor(this.ls + (x - this.ls) % (this.le - this.ls));
    return x >= 0 && x < this.len ? this.L[x] + this.R[x] : 0;
  }

  // The jump in whole frames between from and to, from the head at u (forward when dir is 1),
  // whose window best matches the head's next one; the match is left in `match`.
  search(u, dir, from, to) {
    const ref = this.ref, X = this.xlen, L = this.L, R = this.R;
    const lo = Math.max(this.jlo, from), hi = Math.min(this.jhi, to);
    // Reads straight from the track where neither its ends nor a loop's end are in reach.
    const fast = u - hi >= 0 && u + hi + X < this.len && !(this.le > this.ls && u + hi + X >= this.le);
    let eRef = 1e-9, eCoarse = 1e-9;
    for (let k = 0; k < X; k++) {
      const v = fast ? L[u + k] + R[u + k] : this.mono(u + k);
      ref[k] = v;
      eRef += v * v;
      if (k % KL_STRIDE === 0) eCoarse += v * v;
    }
    const scores = this.scores;
    let top = -Infinity, count = 0;
    for (let J = lo; J <= hi; J += KL_COARSE) {
      const c = u + dir * J;
      let cross = 0, en = 1e-9;
      for (let k = 0; k < X; k += KL_STRIDE) {
        const v = fast ? L[c + k] + R[c + k] : this.mono(c + k);
        cross += ref[k] * v;
        en += v * v;
      }
      const s = cross / Math.sqrt(en * eCoarse);
      scores[count++] = s;
      if (s > top) top = s;
    }
    // The shortest jump that matches nearly as well as the best: as close as the best where it
    // matches exactly (a held tone), shorter where the best is only a loose fit (the deck stays
    // nearer its position).
    const enough = top - KL_TIE * (1 - top);
    let k0 = 0;
    while (scores[k0] < enough) k0++;
    const best = lo + k0 * KL_COARSE;
    let fine = best, fineScore = -Infinity;
    for (let d = -KL_REFINE; d <= KL_REFINE; d++) {
      const J = best + d;
      if (J < lo || J > hi) continue;
      const c = u + dir * J;
      let cross = 0, en = 1e-9;
      for (let k = 0; k < X; k++) {
        const v = fast ? L[c + k] + R[c + k] : this.mono(c + k);
        cross += ref[k] * v;
        en += v * v;
      }
      const s = cross / Math.sqrt(en);
      if (s > fineScore) { fineScore = s; fine = J; }
    }
    this.match = fineScore / Math.sqrt(eRef);
    return fine;
  }

  resetFinder() {
    this.scanU = Math.round(this.P);
    this.histN = 0;
    this.histSum = 0;
    this.stepSum = 0;
    this.onset = -1;
    this.anchored = false;
  }

  // Looks for the next attack ahead of the heads; returns the frame of this quantum at which a
  // head must be placed for it, or -1.
  findAttack(n) {
    const sr = sampleRate, hu = this.hu, hg = this.hg, hd = this.hd, rate = this.rate;
    // Heads fading out of a jump are elsewhere in the track: only those around the model count.
    const P = this.P, reach = this.jhi + this.xlen;
    let ahead = P;
    for (let h = 0; h < KL_HEADS; h++) if ((hg[h] > 0 || hd[h] > 0) && Math.abs(hu[h] - P) < reach && hu[h] > ahead) ahead = hu[h];
    const until = ahead + KL_LOOKAHEAD * sr + n * Math.max(rate, 1);
    while (this.onset < 0 && this.scanU < until) {
      let e = 0, st = 0;
      const a = this.scanU, L = this.L, R = this.R;
      if (a > 0 && a + KL_BLOCK < this.len && !(this.le > this.ls && a + KL_BLOCK >= this.le)) {
        for (let k = a; k < a + KL_BLOCK; k += KL_BLOCK_STEP) { const v = L[k] + R[k], d = v - L[k - 1] - R[k - 1]; e += v * v; st += d * d; }
      } else {
        for (let k = 0; k < KL_BLOCK; k += KL_BLOCK_STEP) { const v = this.mono(a + k), d = v - this.mono(a + k - 1); e += v * v; st += d * d; }
      }
      e *= KL_BLOCK_STEP / KL_BLOCK;
      st *= KL_BLOCK_STEP / KL_BLOCK;
      const hist = this.hist, i = this.histN % KL_HISTORY, sh = this.stepHist, j = this.histN % KL_STEP_HISTORY;
      const byLevel = this.histN >= KL_HISTORY && e > KL_FLOOR && e > KL_RISE * this.histSum / KL_HISTORY;
      const bySteps = this.histN >= KL_STEP_HISTORY && st > KL_STEP_FLOOR && st > KL_RISE * this.stepSum / KL_STEP_HISTORY;
      if (byLevel || bySteps) {
        this.onset = this.scanU;
        this.anchored = false;
      }
      if (this.histN >= KL_HISTORY) this.histSum -= hist[i];
      hist[i] = e;
      this.histSum += e;
      if (this.histN >= KL_STEP_HISTORY) this.stepSum -= sh[j];
      sh[j] = st;
      this.stepSum += st;
      this.histN++;
      this.scanU += KL_BLOCK;
    }
    if (this.onset < 0 || this.anchored) return -1;
    // The crossfade onto the attack's head ends before the model or any head reaches the attack.
    const q = this.onset;
    let first = (q - this.P) / rate;
    for (let h = 0; h < KL_HEADS; h++) if ((hg[h] > 0 || hd[h] > 0) && Math.abs(hu[h] - P) < reach) first = Math.min(first, q - hu[h]);
    const m = this.main;
    let alone = m >= 0 && hd[m] === 0;
    for (let h = 0; h < KL_HEADS; h++) if (h !== m && (hg[h] > 0 || hd[h] !== 0)) alone = false;
    if (alone && Math.abs(hu[m] + (q - this.P) / rate - q) <= KL_NEAR) {
      // The main head will play it on time: just keep joins away from it.
      this.anchored = true;
      return -1;
    }
    const start = first - (KL_GUARD + KL_ANCHOR) * sr;
    if (start >= n) return -1;
    return Math.max(0, Math.floor(start));
  }

  // Crossfades onto a head that reaches the attack exactly when the model does.
  anchor(P) {
    const q = this.onset;
    this.fadeAll(Math.round(KL_ANCHOR * sampleRate));
    this.placeHead(Math.round(q - (q - P) / this.rate), Math.round(KL_ANCHOR * sampleRate));
    this.anchored = true;
  }
}

registerProcessor('keylock', KeyLockProcessor);
