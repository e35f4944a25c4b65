// MC microphone in a real browser on Chromium's fake capture device fed by files made here: the
// voice chain's sends with RETOUR on and off, talk-over ducking and its timing measured on the audio
// itself, the end-of-phrase echo, dubplate takes, refusals, and remembered settings.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, startServer, waitStarted } from './harness.mjs';
import { ffmpegFixture } from './fixtures.mjs';

const FAKE = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'];
// The capture device loops its file: a steady voice, or a 100 ms blip at 0 s and a 1 s phrase at 2.5 s.
const VOICE = () => ffmpegFixture('mic-voice-440.wav', [
  '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=4', '-filter:a', 'volume=0.3', '-c:a', 'pcm_s16le']);
const PHRASES = () => ffmpegFixture('mic-blip-phrase.wav', [
  '-f', 'lavfi', '-i', "aevalsrc='0.3*sin(2*PI*440*t)*(lt(t,0.1)+between(t,2.5,3.5))':s=48000:d=6", '-c:a', 'pcm_s16le']);
const capture = (file) => [...FAKE, `--use-file-for-fake-audio-capture=${file}`];

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

// Page-side measuring kit: an analyser on any node, and a steady 0.5 source into the music bus so the
// bus's output is its gain (halved), sample by sample.
async function installKit(page) {
  await page.evaluate(() => {
    const ctx = Engine.ctx;
    window.Kit = {
      tap(node) {
        const an = ctx.createAnalyser();
        an.fftSize = 1024;
        node.connect(an);
        return an;
      },
      streamTap(stream) { return Kit.tap(ctx.createMediaStreamSource(stream)); },
      music() {
        if (Kit.bus) return Kit.bus;
        const dc = ctx.createConstantSource();
        dc.offset.value = 0.5;
        dc.connect(Engine.musicBus);
        dc.start();
        Kit.bus = Kit.tap(Engine.musicBus);
        return Kit.bus;
      },
      // Largest peak of each analyser over ms of the audio clock, read every frame.
      async peaks(ans, ms) {
        const top = ans.map(() => 0), end = ctx.currentTime + ms / 1000;
        do {
          await new Promise((r) => requestAnimationFrame(r));
          ans.forEach((an, i) => { top[i] = Math.max(top[i], Engine.peak(an)); });
        } while (ctx.currentTime < end);
        return top;
      },
      // Records the first channel of each node, every sample, for `seconds` of the audio clock: a worklet
      // hands over every render quantum, so slow frames lose nothing. Resolves to one array per node.
      async record(nodes, seconds) {
        if (!Kit.recReady) {
          const src = `registerProcessor('kit-rec', class extends AudioWorkletProcessor {
            constructor() { super(); this.on = true; this.port.onmessage = () => { this.on = false; }; }
            process(inputs) {
              if (!this.on) return false;
              this.port.postMessage(inputs.map((i) => (i[0] ? i[0].slice() : new Float32Array(128))));
              return true;
            }
          });`;
          Kit.recReady = ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));
        }
        await Kit.recReady;
        const node = new AudioWorkletNode(ctx, 'kit-rec', { numberOfInputs: nodes.length, numberOfOutputs: 0 });
        const blocks = [];
        node.port.onmessage = (e) => blocks.push(e.data);
        nodes.forEach((n, i) => n.connect(node, 0, i));
        await __audioWait(seconds);
        node.port.postMessage('stop');
        nodes.forEach((n, i) => n.disconnect(node, 0, i));
        return nodes.map((n, i) => {
          const out = new Float32Array(blocks.length * 128);
          blocks.forEach((b, k) => out.set(b[i], k * 128));
          return out;
        });
      },
      // Time constant of an exponential approach towards target, fitted on the samples of one window
      // (log of the distance left, against the sample index).
      fitTc(win, target, lo, hi) {
        const xs = [], ys = [];
        for (let i = 0; i < win.length; i++) {
          const d = Math.abs(win[i] - target);
          if (d > lo && d < hi) { xs.push(i); ys.push(Math.log(d)); }
        }
        if (xs.length < 100) return null;
        const n = xs.length, mx = xs.reduce((a, b) => a + b) / n, my = ys.reduce((a, b) => a + b) / n;
        let sxy = 0, sxx = 0;
        for (let i = 0; i < n; i++) { sxy += (xs[i] - mx) * (ys[i] - my); sxx += (xs[i] - mx) ** 2; }
        return -1 / ((sxy / sxx) * ctx.sampleRate);
      },
      window(an) { const w = new Float32Array(1024); an.getFloatTimeDomainData(w); return w; },
    };
  });
  // The restore of the previous state decodes sounds on the page thread: the timing tests start
  // once frames come steadily (30 in a row less than 50 ms apart).
  await page.evaluate(async () => {
    let last = performance.now(), steady = 0;
    const t0 = last;
    while (steady < 30 && performance.now() - t0 < 15000) {
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      steady = now - last < 50 ? steady + 1 : 0;
      last = now;
    }
  });
}

async function micOn(page) {
  await page.evaluate(async () => {
    $('#micPanel [data-name="mic"]').click();
    await new Promise((r) => { const t = setInterval(() => { if (Mic.on) { clearInterval(t); r(); } }, 20); });
  });
}

describe('steady voice on the fake microphone', () => {
  let c, page;
  before(async () => {
    c = await openConsole({ server, args: capture(VOICE()) });
    page = c.page;
    await installKit(page);
  });
  after(async () => { await c?.close(); });

  test('panel: buttons, knobs and the MIC button lighting with the input\'s name as text', async () => {
    const panel = await page.evaluate(() => ({
      title: $('#micPanel .ptitle').textContent,
      buttons: $$('#micPanel button').map((b) => [b.dataset.name, b.textContent]),
      knobs: $$('#micPanel .knob .k-label').map((l) => l.textContent),
      ctl: ['micPanel|b|mic|1', 'micPanel|b|micmonitor|1', 'micPanel|k|BAISSE|1'].map((id) => !!Controls.get(id)),
      meter: !!$('#micPanel #vuMic.vu.h'),
      handle: micBtn === $('#micPanel [data-name="mic"]'),
    }));
    assert.deepEqual(panel, {
      title: 'MICRO MC',
      buttons: [['micmonitor', '🎧 RETOUR'], ['mic', '🎤 MIC'], ['talkover', 'TALK'], ['autoecho', 'ÉCHO'], ['dubplate', '● DUB']],
      knobs: ['GAIN', 'VOLUME', 'ECHO', 'REVERB', 'BAISSE'], ctl: [true, true, true], meter: true, handle: true,
    });
    // A device whose label looks like markup: it is shown as the text it is.
    const on = await page.evaluate(async () => {
      const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = async (c) => {
        const s = await real(c);
        Object.defineProperty(s.getAudioTracks()[0], 'label', { value: '<b id="inj">Micro</b> USB' });
        return s;
      };
      micBtn.click();
      const opening = micBtn.textContent;
      micBtn.click(); // a second click while opening changes nothing
      await new Promise((r) => { const t = setInterval(() => { if (micBtn.textContent !== '…') { clearInterval(t); r(); } }, 10); });
      navigator.mediaDevices.getUserMedia = real;
      return { opening, lit: micBtn.classList.contains('on'), on: Mic.on, toast: $('#toast').textContent, injected: !!document.getElementById('inj') };
    });
    assert.deepEqual(on, { opening: '…', lit: true, on: true, toast: 'Micro allumé : <b id="inj">Micro</b> USB', injected: false });
    const meter = await page.evaluate(async () => {
      await __audioWait(0.3);
      for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r)); // drawn by the frames
      return $('#vuMic').firstElementChild.style.transform;
    });
    const unlit = Number((/^scaleX\((.*)\)$/.exec(meter) || [])[1]);
    assert.ok(unlit < 0.3, `the meter shows the voice: mask ${meter}`);
    const off = await page.evaluate(() => { micBtn.click(); return [Mic.on, micBtn.classList.contains('on'), $('#toast').textContent]; });
    assert.deepEqual(off, [false, false, 'Micro coupé']);
    // The device going away closes the channel the same way.
    const gone = await page.evaluate(async () => {
      micBtn.click();
      await new Promise((r) => { const t = setInterval(() => { if (Mic.on) { clearInterval(t); r(); } }, 10); });
      toast('');
      Mic.stream.getAudioTracks()[0].dispatchEvent(new Event('ended'));
      return [Mic.on, micBtn.classList.contains('on'), $('#toast').textContent];
    });
    assert.deepEqual(gone, [false, false, 'Micro coupé']);
    assert.deepEqual(c.errors, []);
  });

  test('RETOUR off: no voice in the loudspeakers, the echo or the reverb; the dry voice stays in the recording tap', async () => {
    const rows = await page.evaluate(async () => {
      if (!Mic.on) await Mic.start();
      const ans = [Kit.tap(Engine.limiter), Kit.tap(Engine.echo.in), Kit.tap(Engine.rev.in), Kit.streamTap(Engine.recDest.stream)];
      const ret = $('#micPanel [data-name="micmonitor"]');
      const out = [];
      // Off first, then the sends opened: no earlier echo or reverb tail can ring in the loudspeakers.
      for (const want of [false, true]) {
        if (Mic.monitor !== want) ret.click();
        const look = [ret.textContent, ret.classList.contains('on'), $('#toast').textContent, Persist.get('micMonitor')];
        await __audioWait(0.3); // RETOUR has settled before the sends open
        Mic.setEcho(1);
        Mic.setRev(1);
        await __audioWait(0.4);
        out.push({ want, look, peaks: (await Kit.peaks(ans, 400)).map((p) => +p.toFixed(5)) });
      }
      Mic.setEcho(0);
      Mic.setRev(0);
      return out;
    });
    const looks = {
      false: ['🎧 OFF', false, 'Retour micro coupé : plus d\'écho, ta voix reste dans le REC', false],
      true: ['🎧 RETOUR', true, 'Retour micro allumé : ta voix sort par le PC', true],
    };
    for (const { want, look, peaks: [speaker, echo, rev, rec] } of rows) {
      assert.deepEqual(look, looks[want]);
      if (want) assert.ok(speaker > 0.1 && echo > 0.1 && rev > 0.1, `RETOUR on: the voice goes everywhere ${[speaker, echo, rev]}`);
      else assert.ok(speaker < 1e-4 && echo < 1e-4 && rev < 1e-4, `RETOUR off: the voice must stay out ${[speaker, echo, rev]}`);
      assert.ok(rec > 0.1, `RETOUR ${want}: the voice is in the recording tap (${rec})`);
    }
    assert.deepEqual(c.errors, []);
  });

  test('BAISSE while ducked approaches the new depth; the mic turned off brings the music back', async () => {
    const r = await page.evaluate(async () => {
      if (!Mic.on) await Mic.start();
      const bus = Kit.music();
      const talk = $('#micPanel [data-name="talkover"]');
      if (!Mic.talkover) talk.click();
      await __audioWait(0.4);
      const depth12 = Kit.window(bus)[1023] / 0.5;
      const look = [talk.classList.contains('on'), talk.classList.contains('ducked')];
      const baisse = Controls.get('micPanel|k|BAISSE|1')._ctl;
      // Every sample on the way, recorded: the largest step between neighbours, and the fitted time constant.
      const taken = Kit.record([Engine.musicBus], 0.35);
      await __audioWait(0.01);
      baisse.set(24);
      const [w] = await taken;
      let maxStep = 0;
      for (let i = 1; i < w.length; i++) maxStep = Math.max(maxStep, Math.abs(w[i] - w[i - 1]));
      const tc = Kit.fitTc(w, 0.5 * Math.pow(10, -24 / 20), 0.002, 0.08);
      await __audioWait(0.2);
      const depth24 = Kit.window(bus)[1023] / 0.5;
      micBtn.click();
      await __audioWait(1.6);
      const back = Kit.window(bus)[1023] / 0.5;
      baisse.set(12);
      talk.click();
      return { depth12, look, maxStep, tc, depth24, back, ducked: Mic.ducked, lookAfter: talk.classList.contains('ducked') };
    });
    assert.ok(Math.abs(r.depth12 - 0.2512) < 0.002, `12 dB: ${r.depth12}`);
    assert.deepEqual(r.look, [true, true]);
    assert.ok(Math.abs(r.depth24 - 0.0631) < 0.002, `24 dB: ${r.depth24}`);
    // A step would move the half-level source by 0.094 at once; the approach moves < 0.0001 per sample.
    assert.ok(r.maxStep < 2e-4, `largest step between samples: ${r.maxStep}`);
    assert.ok(r.tc !== null && Math.abs(r.tc - 0.03) < 0.003, `time constant ${r.tc}`);
    assert.ok(Math.abs(r.back - 1) < 0.01 && !r.ducked && !r.lookAfter, `music back: ${r.back}`);
    assert.deepEqual(c.errors, []);
  });

  test('a quick stop then start keeps the new input alive', async () => {
    const r = await page.evaluate(async () => {
      if (!Mic.on) await Mic.start();
      Mic.stop();
      await Mic.start();
      const stream = Mic.stream;
      await __audioWait(0.3);
      return {
        live: stream.getAudioTracks().map((t) => t.readyState), same: stream === Mic.stream,
        peak: (await Kit.peaks([Mic.analyser], 200))[0],
      };
    });
    assert.deepEqual(r.live, ['live']);
    assert.ok(r.same && r.peak > 0.1, `the new input still sounds: ${r.peak}`);
    assert.deepEqual(c.errors, []);
  });

  test('dubplate: mic off, a press too short, a take stopped by its length bound', async () => {
    const r = await page.evaluate(async () => {
      const dub = $('#micPanel [data-name="dubplate"]');
      const press = (ms) => new Promise((resolve) => {
        dub.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true, pointerId: 7 }));
        const look = dub.classList.contains('rec');
        setTimeout(() => { dub.dispatchEvent(new PointerEvent('pointerup', { button: 0, bubbles: true, pointerId: 7 })); resolve(look); }, ms);
      });
      const waitToast = async (ms = 30000) => {
        const t0 = performance.now(), before = $('#toast').textContent;
        while (performance.now() - t0 < ms && $('#toast').textContent === before) await new Promise((r) => setTimeout(r, 20));
        return $('#toast').textContent;
      };
      if (Mic.on) Mic.stop();
      const offLook = await press(10);
      const off = $('#toast').textContent;
      await Mic.start();
      toast('');
      const shortLook = await press(0);
      const short = await waitToast();
      // The length bound, shortened for the test: the take ends while the button is still held.
      Mic.dubMaxMs = 1000;
      dub.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true, pointerId: 8 }));
      const t0 = performance.now();
      while (dub.classList.contains('rec') && performance.now() - t0 < 30000) await new Promise((r) => setTimeout(r, 10));
      const endedAfter = performance.now() - t0;
      const heldStill = dub.classList.contains('held');
      await new Promise((r) => setTimeout(r, 300));
      dub.dispatchEvent(new PointerEvent('pointerup', { button: 0, bubbles: true, pointerId: 8 }));
      Mic.dubMaxMs = 60000;
      return { offLook, off, shortLook, short, endedAfter, heldStill, rec: Mic.rec };
    });
    assert.equal(r.offLook, false);
    assert.equal(r.off, 'Allume le micro d\'abord (🎤 MIC)');
    assert.equal(r.shortLook, true);
    assert.equal(r.short, 'Dubplate trop court — maintiens le bouton pendant que tu parles');
    // the bound is a page timer: never early, late on a busy machine
    assert.ok(r.endedAfter > 950 && r.heldStill, `take ended after ${r.endedAfter} ms`);
    assert.equal(r.rec, null);
    assert.deepEqual(c.errors, []);
  });

  test('dubplate take: the recorder delivers the voice as long as it was held, typed', async () => {
    const r = await page.evaluate(async () => {
      if (!Mic.on) await Mic.start();
      // The take is as long as it was held on the audio clock, which the recorder's stream follows.
      const t0 = Engine.ctx.currentTime;
      const ok = Mic.recStart();
      await __audioWait(1.5);
      const held = Engine.ctx.currentTime - t0;
      const blob = await Mic.recStop();
      const buf = await Engine.ctx.decodeAudioData(await blob.arrayBuffer());
      const ch = buf.getChannelData(0);
      let peak = 0;
      for (let i = Math.floor(buf.sampleRate * 0.3); i < ch.length; i++) peak = Math.max(peak, Math.abs(ch[i]));
      return { ok, type: blob.type, size: blob.size, seconds: buf.duration, peak, held };
    });
    assert.ok(r.ok && /^audio\/webm/.test(r.type) && r.size > 2000, JSON.stringify(r));
    assert.ok(Math.abs(r.seconds - r.held) < 0.25, `take of ${r.seconds} s, held ${r.held} s`);
    assert.ok(r.peak > 0.1, `voice in the take: ${r.peak}`);
    assert.deepEqual(c.errors, []);
  });

  test('DUB held 1.5 s fills the first free user pad, kept after a reload', async () => {
    const r = await page.evaluate(async () => {
      if (!Mic.on) await Mic.start();
      const dub = $('#micPanel [data-name="dubplate"]');
      // Once the default sounds are in, all four user pads are taken: pad 8 is the one replaced.
      const t1 = performance.now();
      while (Persist.get('defPad8v1') !== true && performance.now() - t1 < 60000) await new Promise((r) => setTimeout(r, 50));
      const slot = [0, 1, 2, 3].find((i) => !Pads.user[i]) ?? 3;
      toast('');
      // Held from when the media recorder began, on the audio clock: a moment after the press, longer
      // on a busy machine.
      let began = null;
      const start = MediaRecorder.prototype.start;
      MediaRecorder.prototype.start = function (...a) {
        this.addEventListener('start', () => { began = Engine.ctx.currentTime; }, { once: true });
        return start.apply(this, a);
      };
      const a0 = Engine.ctx.currentTime;
      dub.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true, pointerId: 9 }));
      await __audioWait(1.5);
      const held = Engine.ctx.currentTime - (began ?? a0);
      MediaRecorder.prototype.start = start;
      dub.dispatchEvent(new PointerEvent('pointerup', { button: 0, bubbles: true, pointerId: 9 }));
      const t0 = performance.now();
      while (!/^Dubplate enregistré/.test($('#toast').textContent) && performance.now() - t0 < 30000) await new Promise((r) => setTimeout(r, 20));
      const u = Pads.user[slot];
      const stored = await Persist.idbGet('pad' + slot);
      return { slot, toast: $('#toast').textContent, name: u && u.name, seconds: u && u.buffer.duration, stored: stored && stored.name, held };
    });
    assert.equal(r.toast, 'Dubplate enregistré dans le pad ' + (r.slot + 5));
    assert.match(r.name, /^Dubplate \d\d:\d\d$/);
    assert.match(r.stored, /^Dubplate \d\d:\d\d\.webm$/);
    assert.ok(Math.abs(r.seconds - r.held) < 0.3, `pad holds ${r.seconds} s, held ${r.held} s`);
    await page.waitForTimeout(400);
    await page.reload();
    await waitStarted(page);
    const back = await page.evaluate(async (slot) => {
      const t0 = performance.now();
      while (!(Pads.user[slot] && /^Dubplate/.test(Pads.user[slot].name)) && performance.now() - t0 < 60000) await new Promise((r) => setTimeout(r, 50));
      return Pads.user[slot] && [Pads.user[slot].name, Pads.user[slot].buffer.duration];
    }, r.slot);
    assert.ok(back && /^Dubplate/.test(back[0]) && Math.abs(back[1] - r.seconds) < 0.01, `after reload: ${back}`);
    await installKit(page);
    assert.deepEqual(c.errors, []);
  });

  test('stored settings: out-of-range or wrong types fall back to the defaults, good ones are applied', async () => {
    const rows = [
      [{ micGainDb: 'x', micVol: -1, micEcho: null, micRev: 7, micMonitor: 'non' }, [12, 0.9, 0, 0, true]],
      [{ micGainDb: 99, micVol: '0.5', micEcho: [1], micRev: {}, micMonitor: 0 }, [12, 0.9, 0, 0, true]],
      [{ micGainDb: 6, micVol: 1.2, micEcho: 0.25, micRev: 0.5, micMonitor: false }, [6, 1.2, 0.25, 0.5, false]],
    ];
    for (const [doc, want] of rows) {
      // Through the page's own document: its write on the way out then carries these values.
      await page.evaluate((d) => { for (const [k, v] of Object.entries(d)) Persist.set(k, v); }, doc);
      await page.reload();
      await waitStarted(page);
      const got = await page.evaluate(async () => {
        await new Promise((r) => setTimeout(r, 200));
        return [[Mic.gainDb, Mic.level, Mic.echoLevel, Mic.rev, Mic.monitor],
          [Mic.pre.gain.value, Mic.echoSend.gain.value, Mic.revSend.gain.value, Mic.out.gain.value, Mic.recTap.gain.value].map((v) => +v.toFixed(3)),
          !!$('#micPanel .mic-knobs')];
      });
      assert.deepEqual(got[0], want, JSON.stringify(doc));
      const [g, , , , mon] = want;
      assert.deepEqual(got[1], [+Math.pow(10, g / 20).toFixed(3), want[2], want[3], mon ? 1 : 0, mon ? 0 : 1], JSON.stringify(doc));
      assert.ok(got[2], 'the panel is built');
    }
    assert.deepEqual(c.errors, []);
  });
});

describe('a blip and a phrase on the fake microphone', () => {
  let c, page;
  before(async () => {
    c = await openConsole({ server, args: capture(PHRASES()) });
    page = c.page;
    await installKit(page);
  });
  after(async () => { await c?.close(); });

  test('talk-over ducks with 0.03 s, holds 450 ms past the voice, releases with 0.25 s; only the phrase throws an echo', async () => {
    const r = await page.evaluate(async () => {
      const SR = Engine.ctx.sampleRate;
      Kit.music();
      $('#micPanel [data-name="talkover"]').click();
      $('#micPanel [data-name="autoecho"]').click();
      // The page's own decisions, on the clock it decides by: each release and the last voice it saw.
      const releases = [], setDuck = Mic.setDuck;
      Mic.setDuck = (on) => {
        if (!on && Mic.ducked && Mic.on) releases.push(performance.now() - Mic.lastVoice);
        return setDuck(on);
      };
      await Mic.start();
      // One loop of the file and the blip after it (100 ms at 0 s, 1 s at 2.5 s, 100 ms at 6 s), every
      // sample of the voice, the music bus and the echo's input, on the audio clock.
      const [voice, bus, echo] = await Kit.record([Mic.src, Engine.musicBus, Engine.echo.in], 7.8);
      Mic.stop();
      Mic.setDuck = setDuck;
      // Voiced runs, 128 samples at a time; gaps under 250 ms join.
      const runs = [];
      for (let b = 0; b * 128 < voice.length; b++) {
        let p = 0;
        for (let i = b * 128; i < (b + 1) * 128; i++) p = Math.max(p, Math.abs(voice[i]));
        if (p <= 0.06) continue;
        const t = b * 128 / SR, last = runs[runs.length - 1];
        if (last && t - last.end < 0.25) last.end = t + 128 / SR;
        else runs.push({ start: t, end: t + 128 / SR });
      }
      const at = (t) => Math.min(bus.length, Math.max(0, Math.round(t * SR)));
      const out = [];
      for (const run of runs) {
        const level = (i) => bus[i] / 0.5;
        // The duck starts at the first sample below the full level, the release at the first rise above
        // the lowest level reached (a blip's duck may not have settled before it ends).
        let down = at(run.start);
        while (down < bus.length && level(down) > 0.999) down++;
        let low = Infinity, rise = -1;
        for (let i = down; i < bus.length; i++) {
          if (level(i) < low) low = level(i);
          else if (i >= at(run.end) && level(i) > low + 0.003) { rise = i; break; }
        }
        const fitDown = Kit.fitTc(bus.subarray(down, at(down / SR + 0.3)), 0.5 * 0.2512, 0.02, 0.3);
        const fitUp = rise < 0 ? null : Kit.fitTc(bus.subarray(rise, at(rise / SR + 1.2)), 0.5, 0.05, 0.35);
        let depth = 0;
        for (let i = at(down / SR + 0.25); i < at(run.end); i++) depth = Math.max(depth, Math.abs(level(i) - 0.2512));
        const peak = (a, b) => { let p = 0; for (let i = at(a); i < at(b); i++) p = Math.max(p, Math.abs(echo[i])); return p; };
        out.push({
          start: run.start, length: run.end - run.start,
          complete: run.start > 0.05 && run.end < 7.8 - 1.4,
          down: fitDown, up: fitUp, depth: run.end - run.start > 0.5 ? depth : null,
          heldAudio: rise < 0 ? null : rise / SR - run.end,
          echoDuring: peak(run.start, run.end), echoAfter: peak(run.end, run.end + 1.3),
        });
      }
      return { runs: out.filter((x) => x.complete), releases };
    });
    if (process.env.MIC_DEBUG) console.log(JSON.stringify(r));
    const phrase = r.runs.find((x) => x.length > 0.8), blip = r.runs.find((x) => x.length < 0.25);
    assert.ok(phrase && blip, `a phrase and a blip were heard: ${JSON.stringify(r.runs)}`);
    for (const [name, x] of [['phrase', phrase], ['blip', blip]]) {
      assert.ok(x.down !== null && Math.abs(x.down - 0.03) < 0.004, `${name}: down time constant ${x.down}`);
      assert.ok(x.up !== null && Math.abs(x.up - 0.25) < 0.02, `${name}: release time constant ${x.up} (${x.heldAudio} s after the voice)`);
    }
    // Released only once 450 ms have passed since the last voice the page saw (its frames decide, so
    // a busy machine releases later, never sooner).
    assert.ok(r.releases.length >= 2 && r.releases.every((q) => q >= 450), `releases after ${r.releases.map(Math.round)} ms of quiet`);
    assert.ok(phrase.depth < 0.002, `the music stays at 0.2512 under the phrase (off by ${phrase.depth})`);
    assert.ok(blip.echoAfter < 0.02, `a blip throws no echo (peak ${blip.echoAfter})`);
    assert.ok(phrase.echoDuring < 0.02 && phrase.echoAfter > 0.02, `the phrase's end, not the phrase, goes into the echo: ${phrase.echoDuring} / ${phrase.echoAfter}`);
    assert.deepEqual(c.errors, []);
  });
});

test('access refused, in its own window and inside a frame; no device; no media devices at all', async (t) => {
  const c = await openConsole({ server, args: ['--use-fake-device-for-media-stream'] });
  t.after(() => c.close());
  const { page } = c;
  const start = (p) => p.evaluate(async () => {
    const ok = await Mic.start();
    micBtn.click(); // the button goes back to unlit after its failed start
    const t0 = performance.now();
    do await new Promise((r) => setTimeout(r, 50)); while (micBtn.textContent === '…' && performance.now() - t0 < 5000);
    return [ok, Mic.on, micBtn.classList.contains('on'), micBtn.textContent, $('#toast').textContent];
  });
  assert.deepEqual(await start(page), [false, false, false, '🎤 MIC', 'Micro refusé — autorise le micro dans ton navigateur']);
  await page.evaluate((url) => new Promise((r) => {
    const f = document.createElement('iframe');
    f.src = url;
    f.onload = r;
    document.body.append(f);
  }), server.url);
  const frame = page.frames().find((f) => f !== page.mainFrame());
  await frame.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual((await start(frame))[4], 'Micro bloqué dans cet aperçu — ouvre Kelmaro Sound dans sa propre fenêtre (Chrome/Edge) pour utiliser le micro');
  await page.evaluate(() => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('none', 'NotFoundError'));
  });
  assert.deepEqual((await start(page))[4], 'Aucun micro trouvé');
  await page.evaluate(() => Object.defineProperty(navigator, 'mediaDevices', { value: undefined }));
  assert.deepEqual(await start(page), [false, false, false, '🎤 MIC', 'Micro non disponible dans ce navigateur']);
  // No recorder for a dubplate either (the mic is on for this one through a stand-in stream).
  const dub = await page.evaluate(() => {
    const keep = window.MediaRecorder;
    window.MediaRecorder = undefined;
    const ok = Mic.recStart();
    window.MediaRecorder = keep;
    return [ok, $('#toast').textContent];
  });
  assert.deepEqual(dub, [false, 'Enregistrement impossible dans ce navigateur']);
  assert.deepEqual(c.errors, []);
});
