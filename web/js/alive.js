// Life signal: keeps the launcher running while this page lives. Failures are ignored on purpose.
(function () {
  const beat = () => { fetch('/api/alive', { method: 'POST' }).catch(() => {}); };
  beat();
  setInterval(beat, 10000);
})();
