// Deck insert effects: each effect rendered offline through a real DeckFX slot and measured
// (comb sweep, all-pass notch movement, quantiser levels, spring echoes and tail, gate period),
// switching off back to the dry signal, the slot inside a deck's chain, the effects panel on the
// page, and no node or memory left behind by many switches.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDeckPage, near } from './deck-fixtures.mjs';

const c = useDeckPage();

// Self-contained: stringified into the page. Renders `seconds` of `source` through a DeckFX slot
// built on an offline context; `steps` are [time, fn(fx)] run at those audio times.
function pageFxRig() {
  async function render({ seconds, source, steps = [], channels = 1, sr = 48000 }) {
    const ctx = new OfflineAudioContext(channels, Math.ceil(seconds * sr), sr);
    const fx = new DeckFX({ ctx });
    const src = source(ctx);
    src.connect(fx.input);
    fx.output.connect(ctx.destination);
    let rendering = null;
    for (const [t, fn] of steps) {
      const p = ctx.suspend(t);
      if (!rendering) rendering = ctx.startRendering(); else ctx.resume();
      await p;
      fn(fx);
    }
    if (!rendering) rendering = ctx.startRendering(); else ctx.resume();
    const b = await rendering;
    return { sr, fx, out: [...Array(channels).keys()].map((ch) => b.getChannelData(ch)) };
  }
  const noise = (ctx, amp = 0.3) => {
    const b = ctx.createBuffer(1, ctx.sampleRate * 2, ctx.sampleRate), d = b.getChannelData(0);
    for (let i = 0; i < d.length; i++) d[i] = amp * (Math.random() * 2 - 1);
    const s = new AudioBufferSourceNode(ctx, { buffer: b, loop: true });
    s.start();
    return s;
  };
  const tone = (ctx, freq, amp) => {
    const o = new OscillatorNode(ctx, { frequency: freq }), g = new GainNode(ctx, { gain: amp });
    o.connect(g);
    o.start();
    return g;
  };
  const dc = (ctx, v) => { const s = new ConstantSourceNode(ctx, { offset: v }); s.start(); return s; };
  const impulse = (ctx, t, amp = 1) => {
    const b = ctx.createBuffer(1, 1, ctx.sampleRate);
    b.getChannelData(0)[0] = amp;
    const s = new AudioBufferSourceNode(ctx, { buffer: b });
    s.start(t);
    return s;
  };
  // Lag (s) of the strongest autocorrelation of d in [t, t + win] between lag0 and lag1.
  function lag(d, sr, t, win, lag0, lag1) {
    const a = Math.round(t * sr), n = Math.round(win * sr);
    let best = 0, bestL = 0;
    for (let L = Math.round(lag0 * sr); L <= Math.round(lag1 * sr); L++) {
      let s = 0;
      for (let i = a; i < a + n; i++) s += d[i] * d[i + L];
      if (s > best) { best = s; bestL = L; }
    }
    return bestL / sr;
  }
  // RMS envelope in windows of `win` seconds from t0 to t1.
  function envelope(d, sr, t0, t1, win) {
    const out = [], n = Math.round(win * sr);
    for (let a = Math.round(t0 * sr); a + n <= Math.round(t1 * sr); a += n) {
      let s = 0;
      for (let i = a; i < a + n; i++) s += d[i] * d[i];
      out.push(Math.sqrt(s / n));
    }
    return out;
  }
  // Times where d rises through thr.
  function rises(d, sr, t0, t1, thr) {
    const out = [];
    for (let i = Math.round(t0 * sr) + 1, e = Math.round(t1 * sr); i < e; i++) if (d[i - 1] < thr && d[i] >= thr) out.push(i / sr);
    return out;
  }
  window.FxRig = { render, noise, tone, dc, impulse, lag, envelope, rises };
}

async function rig() {
  await c.page.addScriptTag({ content: `(${pageFxRig.toString()})();` });
}

test('FLANGER: the comb delay sweeps from 1 to 7 ms, and starts from its own slow rate, not a fast default', async () => {
  await rig();
  const r = await c.page.evaluate(async () => {
    const lags = async (a, t1, win) => {
      const { out, sr } = await FxRig.render({
        seconds: t1 + 0.05, source: (ctx) => FxRig.noise(ctx),
        steps: [[0.0, (fx) => { fx.setAmount(a); fx.set('flanger'); }]],
      });
      const l = [];
      for (let t = 0.02; t + win < t1; t += win) l.push(FxRig.lag(out[0], sr, t, win, 0.0007, 0.0085));
      return l;
    };
    return { slow: await lags(0, 0.3, 0.02), fast: await lags(0.6, 1.25, 0.01) };
  });
  // Amount 0: 0.05 Hz, so the delay holds near its 4 ms base through the first 300 ms.
  for (const l of r.slow) near(l, 0.004, 0.0006, 'comb delay right after switch-on');
  // Amount 0.6: about 1.1 Hz; the delay dwells at both ends of its sweep, where it is read best.
  const at = (ms) => r.fast.filter((l) => Math.abs(l * 1000 - ms) < 0.15).length;
  assert.ok(at(1) >= 4 && at(7) >= 4, `windows at 1 ms: ${at(1)}, at 7 ms: ${at(7)}`);
});

test('PHASER: the notches sweep through a tone at the modulator rate from the first cycle on', async () => {
  await rig();
  const r = await c.page.evaluate(async () => {
    const { out, sr } = await FxRig.render({
      seconds: 2.1, source: (ctx) => FxRig.tone(ctx, 1000, 0.3),
      steps: [[0.0, (fx) => { fx.setAmount(1); fx.set('phaser'); }]],
    });
    const W = 0.005, env = FxRig.envelope(out[0], sr, 0, 2.05, W);
    // Period of the envelope: the lag of its strongest self-similarity between 150 and 400 ms.
    const late = env.slice(Math.round(0.5 / W)), m = late.reduce((s, v) => s + v, 0) / late.length, z = late.map((v) => v - m);
    let best = -Infinity, L = 0;
    for (let k = 30; k <= 80; k++) {
      let s = 0;
      for (let i = 0; i + k < z.length; i++) s += z[i] * z[i + k];
      if (s > best) { best = s; L = k; }
    }
    // The first cycle after the fade-in against the next one: the same sweep, no start-up glide.
    const a = env.slice(Math.round(0.05 / W), Math.round(0.05 / W) + L), b = env.slice(Math.round(0.05 / W) + L, Math.round(0.05 / W) + 2 * L);
    const mean = (x) => x.reduce((s, v) => s + v, 0) / x.length, ma = mean(a), mb = mean(b);
    let sab = 0, saa = 0, sbb = 0;
    a.forEach((v, i) => { sab += (v - ma) * (b[i] - mb); saa += (v - ma) ** 2; sbb += (b[i] - mb) ** 2; });
    return { depth: Math.max(...late) / Math.min(...late), period: L * W, first: sab / Math.sqrt(saa * sbb) };
  });
  assert.ok(r.depth > 4, `notch depth ${r.depth}`);
  near(r.period, 1 / 4.08, 0.015, 'sweep period');
  assert.ok(r.first > 0.9, `first cycle against the next: correlation ${r.first}`);
});

test('CRUSH: the signal is replaced by 2L + 1 levels, L = 2^(bits - 1), bits = round(8 - 6a); amounts inside one bit depth change nothing', async () => {
  await rig();
  for (const row of [{ a: 0.5, L: 16 }, { a: 1, L: 2 }, { a: 0.45, then: 0.5, L: 16 }]) {
    const r = await c.page.evaluate(async ({ a, then, L }) => {
      const steps = [[0, (fx) => { fx.setAmount(a); fx.set('crush'); }]];
      if (then !== undefined) steps.push([0.1, (fx) => fx.setAmount(then)]);
      const { out, sr } = await FxRig.render({ seconds: 1.3, source: (ctx) => FxRig.tone(ctx, 5, 0.99), steps });
      const d = out[0], counts = new Map();
      let on = 0, n = 0;
      for (let i = Math.round(0.3 * sr); i < Math.round(1.3 * sr); i++, n++) {
        const k = Math.round(d[i] * L);
        if (Math.abs(d[i] * L - k) < 0.05) { on++; counts.set(k, (counts.get(k) || 0) + 1); }
      }
      const levels = [...counts].filter(([, m]) => m > n * 0.002).map(([k]) => k).sort((x, y) => x - y);
      return { on: on / n, levels };
    }, row);
    const want = [...Array(2 * row.L + 1).keys()].map((k) => k - row.L);
    assert.deepEqual(r.levels, want, JSON.stringify(row));
    assert.ok(r.on > 0.9, `${JSON.stringify(row)}: ${r.on} of the samples on a level (no dry signal)`);
  }
});

test('SPRING: the dry signal plus chirp echoes 41 ms apart on the left and 47 ms on the right, a 2.6 s tail, output 0.2 + 1.4a', async () => {
  await rig();
  const r = await c.page.evaluate(async () => {
    const run = async (a) => FxRig.render({
      seconds: 3.2, channels: 2, source: (ctx) => FxRig.impulse(ctx, 0.1),
      steps: [[0.05, (fx) => { fx.setAmount(a); fx.set('spring'); }]],
    });
    const r0 = await run(0), r1 = await run(1), sr = r1.sr;
    const rms = (d, t0, t1) => { let s = 0; for (let i = Math.round(t0 * sr); i < Math.round(t1 * sr); i++) s += d[i] * d[i]; return Math.sqrt(s / ((t1 - t0) * sr)); };
    const gaps = r1.out.map((d) => {
      const env = FxRig.envelope(d, sr, 0.13, 1.0, 0.001);
      const m = env.reduce((s, v) => s + v, 0) / env.length, z = env.map((v) => v - m);
      let best = -Infinity, bestL = 0;
      for (let L = 30; L <= 60; L++) { let s = 0; for (let i = 0; i + L < z.length; i++) s += z[i] * z[i + L]; if (s > best) { best = s; bestL = L; } }
      return bestL / 1000;
    });
    return {
      dry: r1.out[0][Math.round(0.1 * sr)], gaps,
      tail: rms(r1.out[0], 0.9, 1.3) / rms(r1.out[0], 0.11, 0.4), end: rms(r1.out[0], 2.8, 3.1) / rms(r1.out[0], 0.11, 0.4),
      ratio: rms(r1.out[0], 0.11, 2.5) / rms(r0.out[0], 0.11, 2.5),
    };
  });
  near(r.dry, 1, 0.05, 'dry impulse passes');
  near(r.gaps[0], 0.041, 0.0015, 'left echo gap');
  near(r.gaps[1], 0.047, 0.0015, 'right echo gap');
  assert.ok(r.tail > 0.01, `tail a second later: ${r.tail}`);
  assert.ok(r.end < 1e-4, `nothing after 2.6 s: ${r.end}`);
  near(r.ratio, 1.6 / 0.2, 0.08, 'output gain at amount 1 against amount 0');
});

test('GATE: one open-and-closed cycle per division of the deck tempo (1/16 at 128 BPM = 117.2 ms) from its first cycle; a bad tempo counts as none', async () => {
  await rig();
  const rows = [
    { a: 0.5, bpm: 128, label: '1/16', period: 60 / 128 * 0.25 },
    { a: 0.1, bpm: 120, label: '1/4', period: 0.5 },
    { a: 0.3, bpm: 100, label: '1/8', period: 0.3 },
    { a: 0.9, bpm: 128, label: '1/32', period: 60 / 128 * 0.125 },
    // no tempo, or one that is not a positive number: the master tempo, 75 BPM here with no track
    ...[0, NaN, -128, Infinity, '128x'].map((bpm) => ({ a: 0.5, bpm, label: '1/16', period: 60 / 75 * 0.25 })),
  ];
  for (const row of rows) {
    const r = await c.page.evaluate(async ({ a, bpm, period }) => {
      let label = null;
      const { out, sr } = await FxRig.render({
        seconds: 0.1 + 9 * period, source: (ctx) => FxRig.dc(ctx, 0.5),
        steps: [[0.1, (fx) => { fx.tick(bpm); fx.setAmount(a); fx.set('gate'); label = fx.unit.label(); fx.tick(bpm); }]],
      });
      const up = FxRig.rises(out[0], sr, 0.1, 0.1 + 9 * period, 0.25);
      const iv = up.slice(1).map((t, i) => t - up[i]);
      let lo = Infinity, hi = -Infinity;
      for (let i = Math.round((0.1 + period) * sr); i < out[0].length; i++) { lo = Math.min(lo, out[0][i]); hi = Math.max(hi, out[0][i]); }
      return { label, iv, lo, hi };
    }, row);
    const what = JSON.stringify(row);
    assert.equal(r.label, row.label, what);
    assert.ok(r.iv.length >= 6, `${what}: ${r.iv.length} cycles`);
    r.iv.forEach((v, i) => near(v, row.period, row.period * 0.01, `${what} cycle ${i + 1}`));
    // the 80 Hz softening overshoots the square's edges a little
    assert.ok(r.lo < 0.02 && r.lo > -0.1 && r.hi > 0.45 && r.hi < 0.6, `${what}: swings ${r.lo} … ${r.hi} (no dry)`);
  }
});

test('switching an effect off, or from a replacing effect to an adding one, returns the dry signal', async () => {
  await rig();
  const rows = ['flanger', 'phaser', 'crush', 'spring', 'gate'].map((type) => ({ on: [type], off: type }));
  rows.push({ on: ['crush', 'phaser', 'phaser'] });
  for (const row of rows) {
    const r = await c.page.evaluate(async ({ on, off }) => {
      const steps = on.map((type, i) => [0.1 + 0.3 * i, (fx) => fx.set(type)]);
      if (off) steps.push([0.1 + 0.3 * on.length, (fx) => fx.set(off)]);
      let states = [];
      steps.push([0.1 + 0.3 * steps.length, (fx) => { states = [fx.type, fx.unit]; }]);
      const t1 = 0.1 + 0.3 * steps.length + 0.4;
      let src;
      const { out, sr } = await FxRig.render({ seconds: t1, source: (ctx) => (src = FxRig.noise(ctx)), steps });
      // The dry reference: the same noise buffer, sample for sample.
      const ref = src.buffer.getChannelData(0), d = out[0];
      let diff = 0;
      for (let i = Math.round((t1 - 0.3) * sr); i < d.length; i++) diff = Math.max(diff, Math.abs(d[i] - ref[i % ref.length]));
      return { diff, states };
    }, row);
    assert.ok(r.diff < 2e-3, `${JSON.stringify(row)}: dry differs by ${r.diff}`);
    assert.deepEqual(r.states, [null, null]);
  }
});

test('the slot sits in the deck chain: the crusher on a playing deck quantises what the music bus gets', async () => {
  const r = await c.page.evaluate(async () => {
    const rig = await Rig.offline({ seconds: 1.5, keyLock: false });
    const d = rig.decks[0];
    await d.loadTrack(Rig.track(Rig.tone(50, 3, 0.9), { bpm: 120, offset: 0, cam: '8A' }));
    d.play();
    await rig.at(0.2);
    d.fx.setAmount(1);
    const type = d.fx.set('crush');
    const ch = await rig.finish();
    let on = 0, n = 0;
    for (let i = Math.round(0.5 * Rig.SR); i < Math.round(1.5 * Rig.SR); i++, n++) if (Math.abs(ch[0][i] * 2 - Math.round(ch[0][i] * 2)) < 0.06) on++;
    return { type, on: on / n, isFx: d.fx instanceof DeckFX };
  });
  assert.deepEqual([r.type, r.isFx], ['crush', true]);
  assert.ok(r.on > 0.75, `${r.on} of the music bus samples on the 2-bit levels`);
});

test('effects panel: buttons per deck light the active effect, DOSAGE shows the gate note value and is remembered', async () => {
  const page = c.page;
  const r = await page.evaluate(async () => {
    const row = (i) => $$('#fxPanel .fx-deck')[i];
    const btn = (i, label) => [...row(i).querySelectorAll('.fx-type')].find((b) => b.textContent === label);
    const lit = (i) => [...row(i).querySelectorAll('.fx-type.on')].map((b) => b.textContent);
    const steps = [];
    btn(0, 'FLANGER').click(); steps.push([lit(0), decks[0].fx.type]);
    btn(0, 'FLANGER').click(); steps.push([lit(0), decks[0].fx.type]);
    btn(0, 'CRUSH').click(); btn(0, 'PHASER').click(); steps.push([lit(0), decks[0].fx.type]);
    btn(1, 'GATE').click(); steps.push([lit(1), decks[1].fx.type, lit(0)]);
    const dosage = Controls.get('fxPanel|k|DOSAGE|2')._ctl;
    const labels = [0.1, 0.3, 0.6, 0.9].map((v) => { dosage.set(v); return dosage.o.format(dosage.v); });
    dosage.set(0.6);
    btn(0, 'PHASER').click();
    btn(1, 'GATE').click();
    await __audioWait(0.4); // the dry path glides back on the audio clock
    return {
      steps, labels, pct: Controls.get('fxPanel|k|DOSAGE|1')._ctl.o.format(0.37), dry: decks[0].fx.dry.gain.value,
      head: $('#fxPanel .ptitle').textContent, rolls: [...row(0).querySelectorAll('.fx-roll')].map((b) => [b.textContent, b.title, b.dataset.hold]),
      ids: [...Controls.map.keys()].filter((k) => k.startsWith('fxPanel|')), stored: Persist.get('v:fxPanel|k|DOSAGE|2'),
    };
  });
  assert.deepEqual(r.steps, [[['FLANGER'], 'flanger'], [[], null], [['PHASER'], 'phaser'], [['GATE'], 'gate', ['PHASER']]]);
  assert.deepEqual(r.labels, ['1/4', '1/8', '1/16', '1/32']);
  assert.equal(r.pct, '37%');
  near(r.dry, 1, 1e-3, 'dry back at 1');
  assert.equal(r.head, 'EFFETSROLL = maintenir');
  assert.deepEqual(r.rolls, ['1/2', '1/4', '1/8'].map((l) => [l, 'Beat roll ' + l + ' de temps (maintenir) — reprend en place au relâchement', '1']));
  const names = ['FLANGER', 'PHASER', 'CRUSH', 'SPRING', 'GATE', '1/2', '1/4', '1/8'];
  assert.deepEqual(r.ids, [1, 2].flatMap((n) => [...names.map((l) => `fxPanel|b|${l}|${n}`), `fxPanel|k|DOSAGE|${n}`]));
  assert.equal(r.stored, 0.6);
  // The amount comes back after a reload; the effect itself never does.
  await page.waitForTimeout(400);
  await page.reload();
  await page.waitForLoadState('load');
  await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res))));
  const back = await page.evaluate(() => [decks[1].fx.amount, decks[1].fx.type, decks[0].fx.type, $$('#fxPanel .fx-type.on').length]);
  assert.deepEqual(back, [0.6, null, null, 0]);
});

test('200 switches leave no audio node and no memory behind', async () => {
  const page = c.page;
  const cdp = await c.context.newCDPSession(page);
  let live = 0;
  cdp.on('WebAudio.audioNodeCreated', () => live++);
  cdp.on('WebAudio.audioNodeWillBeDestroyed', () => live--);
  await cdp.send('WebAudio.enable');
  // The nodes go once the collector has run and the audio thread has let go of them, which takes
  // as long as it takes on a busy machine: collect and look again until they are gone.
  const settle = async () => {
    const give = Date.now() + 60000;
    for (;;) {
      await cdp.send('HeapProfiler.collectGarbage');
      await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
      if (live <= 0 || Date.now() > give) break;
    }
    await cdp.send('HeapProfiler.collectGarbage');
    return { nodes: live, heap: (await cdp.send('Runtime.getHeapUsage')).usedSize };
  };
  const rounds = [];
  for (let round = 0; round < 3; round++) {
    await page.evaluate(async () => {
      const types = Object.keys(FX_TYPES);
      for (let i = 0; i < 200; i++) {
        decks[i & 1].fx.set(types[(i >> 1) % 5]);
        if (i % 10 === 9) await new Promise((r) => setTimeout(r, 20));
      }
      for (const d of decks) if (d.fx.type) d.fx.set(null);
    });
    rounds.push(await settle());
  }
  await cdp.detach();
  // Every node made by the switches is gone again; the heap does not grow round after round.
  for (const r of rounds) assert.ok(r.nodes <= 0, `audio nodes left: ${JSON.stringify(rounds)}`);
  assert.ok(rounds[2].heap < rounds[0].heap * 1.1 + 200e3, `heap ${JSON.stringify(rounds)}`);
});
