import { openConsole, startServer } from '../tests/web/harness.mjs';
import { musicFile } from '../tests/web/audio-fixtures.mjs';
const server = await startServer();
const c = await openConsole({ server });
const page = c.page;
await page.evaluate(() => { const i = document.createElement('input'); i.type = 'file'; i.id = 'bf'; document.body.appendChild(i); });
await page.setInputFiles('#bf', ['build/fixtures/bench-long-20min.mp3']);
const cdp = await page.context().newCDPSession(page);
await cdp.send('Profiler.enable');
await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
await cdp.send('Profiler.start');
const r = await page.evaluate(async () => {
  const f = document.getElementById('bf').files[0];
  const d = decks[0];
  const em = d.emit.bind(d);
  const times = [];
  d.emit = (t) => { const t0 = performance.now(); em(t); times.push([t, performance.now() - t0]); };
  const p = { longest: 0, at: 0 };
  let last = performance.now();
  const ch = new MessageChannel();
  ch.port1.onmessage = () => { const now = performance.now(); if (now - last > p.longest) { p.longest = now - last; p.at = now; } last = now; ch.port2.postMessage(0); };
  ch.port2.postMessage(0);
  const t0 = performance.now();
  await d.loadTrack({ key: 'x|1', file: f, title: 'x', artist: '' });
  const tl = performance.now();
  await new Promise((r) => setTimeout(r, 1000));
  return { times, p, t0, tl };
});
const { profile } = await cdp.send('Profiler.stop');
console.log(JSON.stringify(r));
// self time per function
const self = new Map();
const byId = new Map(profile.nodes.map((n) => [n.id, n]));
const dt = profile.timeDeltas;
for (let i = 0; i < profile.samples.length; i++) {
  const n = byId.get(profile.samples[i]);
  const k = `${n.callFrame.functionName}@${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
  self.set(k, (self.get(k) || 0) + (dt[i] || 0) / 1000);
}
// longest busy stretch
let best = { len: 0 }, cur = null, t = 0;
for (let i = 0; i < profile.samples.length; i++) {
  t += (dt[i] || 0) / 1000;
  const n = byId.get(profile.samples[i]);
  const idle = n.callFrame.functionName === '(idle)';
  if (idle) { if (cur && cur.len > best.len) best = cur; cur = null; continue; }
  if (!cur) cur = { start: t, len: 0, fns: new Map() };
  cur.len = t - cur.start;
  const k = n.callFrame.functionName + '@' + n.callFrame.url.split('/').pop() + ':' + n.callFrame.lineNumber;
  cur.fns.set(k, (cur.fns.get(k) || 0) + (dt[i] || 0) / 1000);
}
console.log('longest busy', best.len.toFixed(1), [...best.fns.entries()].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, v]) => v.toFixed(1) + ' ' + k).join(' | '));
console.log([...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([k, v]) => `${v.toFixed(1)} ms ${k}`).join('\n'));
await c.close(); await server.stop();
