// Shared browser-test helpers: the real launcher serving the page, Debian's chromium driven by
// playwright-core, and a console-error collector that every test can assert on.
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, existsSync, rmSync, readFileSync, statSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const WEB = join(ROOT, 'web');

export function launcherPath() {
  return process.env.KELMARO_BIN || join(ROOT, 'build', 'linux', 'cmd', 'sound', 'KELMARO_SOUND');
}

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try { return execFileSync('which', [name], { encoding: 'utf8' }).trim(); } catch { /* next */ }
  }
  throw new Error('no chromium on PATH (set CHROMIUM)');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Development fallback only (KELMARO_TEST_STATIC=1): a plain static server over web/ for
// iterating on the page before a launcher build exists. The test command always uses the launcher.
function startStatic(port) {
  // The launcher's ping text, from the one place the version is written.
  const PING = 'KELMARO DUDOD ' + readFileSync(join(ROOT, 'CMakeLists.txt'), 'utf8').match(/project\(\S+ VERSION (\S+)/)[1];
  const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
    '.png': 'image/png', '.mp3': 'audio/mpeg', '.json': 'application/json', '.ico': 'image/x-icon', '.svg': 'image/svg+xml' };
  const srv = createHttpServer((req, res) => {
    const path = decodeURIComponent(req.url.split('?')[0]);
    if (path.startsWith('/api/')) { res.writeHead(path === '/api/alive' ? 204 : 200); res.end(path === '/api/ping' ? PING : ''); return; }
    const file = normalize(join(WEB, path === '/' ? 'index.html' : path));
    if (!file.startsWith(WEB) || !existsSync(file) || statSync(file).isDirectory()) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': types[extname(file)] || 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => srv.listen(port, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${port}/`, port, stop: async () => new Promise((r) => srv.close(r)),
  })));
}

// Starts the launcher with no window on the given (or a free) port; resolves once it printed its address.
export async function startServer({ port } = {}) {
  port ??= await freePort();
  if (process.env.KELMARO_TEST_STATIC === '1') return startStatic(port);
  const bin = launcherPath();
  if (!existsSync(bin)) throw new Error(`launcher not built: ${bin}`);
  const child = spawn(bin, ['--portable'], { // never the first-run question, even on a desktop
    env: { ...process.env, KELMARO_NO_WINDOW: '1', KELMARO_PORT: String(port) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`launcher did not start: ${out}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/KELMARO DUDOD sur (\S+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.stderr.on('data', (d) => { out += d; });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`launcher exited ${code}: ${out}`)); });
  });
  return {
    url, port, child,
    stop: async () => {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await gone;
    },
  };
}

export const CHROMIUM_ARGS = [
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
  '--autoplay-policy=no-user-gesture-required', '--disable-gpu', '--disable-quic',
];

// In every page of the tests' browsers, before the page's own scripts: `__audioWait(seconds)` waits
// until the page's audio clock has moved on by that much. Glides and sounds advance with that clock and
// a busy machine renders late, so a wait for them is counted there, not in wall-clock time.
function pageHelpers() {
  window.__audioWait = async (seconds, ctx = Engine.ctx) => {
    const end = ctx.currentTime + seconds;
    while (ctx.currentTime < end) await new Promise((r) => setTimeout(r, 5));
  };
}

// A persistent context, so that a test can close the browser and start it again on the same profile.
export async function launchBrowser({ userDataDir, viewport = { width: 1400, height: 800 }, deviceScaleFactor = 1, args = [] } = {}) {
  userDataDir ??= mkdtempSync(join(tmpdir(), 'kelmaro-profile-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath(),
    headless: true,
    args: [...CHROMIUM_ARGS, ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), ...args],
    viewport, deviceScaleFactor,
  });
  await context.addInitScript(`(${pageHelpers})()`);
  return { context, userDataDir };
}

// Collects console errors and uncaught exceptions of a page.
export function watchErrors(page) {
  const errors = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // Resource failures carry their address only in the location.
    const where = m.location()?.url;
    errors.push(`console: ${m.text()}${where && /Failed to load resource/.test(m.text()) ? ` (${where})` : ''}`);
  });
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  return errors;
}

// Waits until the page's scripts have all run (the last module sets nothing special, so use load + one frame).
export async function waitStarted(page) {
  await page.waitForLoadState('load');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Like waitStarted, over the one extra start of a page that finds a newer copy of its settings in
// the key-value store than in localStorage (after a crash) and starts again on it.
export async function waitSettled(page) {
  for (let tries = 0; ; tries++) {
    if (tries >= 50) throw new Error('the page did not settle');
    try {
      await waitStarted(page);
      if (await page.evaluate(async () => typeof Persist !== 'undefined' && (await Persist.ready) !== false)) return;
    } catch (e) {
      if (!/destroyed|navigat/i.test(e.message)) throw e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits on a page timer: it runs after every page timer due before it (the settings' write-behind at
// 300 ms, the per-track memory's at 400 ms), however late a busy machine runs them.
export const pageTimer = (page, ms) => page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), ms);

// The page's `__audioWait` from the test process.
export const audioWait = (page, seconds) => page.evaluate((s) => __audioWait(s), seconds);

// Waits in the test process until fn() holds (events the test collects, a file on disk…); then
// returns, or after `timeout` ms returns anyway and lets the assertion that follows say what is wrong.
export async function until(fn, { timeout = 30000, every = 50 } = {}) {
  const end = Date.now() + timeout;
  while (!(await fn()) && Date.now() < end) await new Promise((r) => setTimeout(r, every));
}

// Waits until no CSS transition runs (the 3D view eases its tilt in over 0.6 s after every load):
// for tests that press the mouse at a point they measured.
export async function waitStill(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running'),
    null, { timeout: 30000, polling: 50 });
}

// The default sounds the first start puts into the user pads are in place (pads relabelled, flags stored);
// they load in the background after the start, later on a slow machine.
export async function waitDefaultPads(page) {
  await page.waitForFunction(() => [5, 6, 7, 8].every((n) => Persist.get('defPad' + n + 'v1') === true), null, { timeout: 60000 });
}

// The console without the 3D view (on by default, it tilts the console in perspective): for tests that
// measure boxes or drag by pixels. Starts the page again with only that setting stored.
export async function flatConsole(page) {
  await page.evaluate(() => localStorage.setItem('sonovertex.settings.v1', JSON.stringify({ view3d: false })));
  await page.reload();
  await waitStarted(page);
}

// One call for most tests: server + browser + page on the console, errors collected.
// close() stops everything and removes the profile unless keepProfile is set.
// initScript runs in the page before any of its own scripts, at every load; args go to chromium.
export async function openConsole({ port, userDataDir, viewport, deviceScaleFactor, keepProfile = false, server, initScript, args } = {}) {
  const srv = server ?? await startServer({ port });
  let context, dir;
  const close = async () => {
    await context?.close();
    if (!server) await srv.stop();
    if (dir && !keepProfile) rmSync(dir, { recursive: true, force: true });
  };
  try {
    ({ context, userDataDir: dir } = await launchBrowser({ userDataDir, viewport, deviceScaleFactor, args }));
    if (initScript) await context.addInitScript(initScript);
    const page = context.pages()[0] ?? await context.newPage();
    const errors = watchErrors(page);
    await page.goto(srv.url);
    await waitStarted(page);
    return { server: srv, context, page, errors, userDataDir: dir, close };
  } catch (e) {
    // A page that never starts must not leave a browser or a launcher behind to hold the test run open.
    await close().catch(() => {});
    throw e;
  }
}
