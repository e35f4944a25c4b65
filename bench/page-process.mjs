// The page's renderer process, read from /proc (Linux): its memory, and the time its main thread
// spent running and waiting for a core. A long block on a busy machine is partly the page's own
// work and partly waiting for a core; the two times tell them apart.
import { readFileSync, readdirSync } from 'node:fs';

// The largest renderer under the browser that runs on this profile: { pid, rss, hwm } in MB, or null.
export function pageRenderer(profile) {
  const procs = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const st = readFileSync(`/proc/${pid}/status`, 'utf8');
      procs.push({ pid: Number(pid), cmd, ppid: Number(st.match(/PPid:\s+(\d+)/)[1]),
        rss: Number((st.match(/VmRSS:\s+(\d+)/) || [0, 0])[1]) / 1024, hwm: Number((st.match(/VmHWM:\s+(\d+)/) || [0, 0])[1]) / 1024 });
    } catch { /* gone */ }
  }
  const root = procs.find((p) => p.cmd.includes(profile) && !p.cmd.includes('--type='));
  if (!root) return null;
  const mine = new Set([root.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of procs) if (!mine.has(p.pid) && mine.has(p.ppid)) { mine.add(p.pid); grew = true; }
  }
  const r = procs.filter((p) => mine.has(p.pid) && p.cmd.includes('--type=renderer')).sort((a, b) => b.rss - a.rss)[0];
  return r ? { pid: r.pid, rss: r.rss, hwm: r.hwm } : null;
}

// Milliseconds the process's main thread has run and has waited runnable for a core, so far.
export function mainThreadTimes(pid) {
  try {
    const [run, wait] = readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').trim().split(/\s+/).map(Number);
    return { run: run / 1e6, wait: wait / 1e6 };
  } catch {
    return null;
  }
}

// Times spent between two readings.
export const timesSince = (a, b) => (a && b ? { run: b.run - a.run, wait: b.wait - a.wait } : null);
