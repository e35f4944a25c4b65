// Page helpers and the two control widgets (Knob, Slider).

function libDoc() {
  try {
    const w = globalThis.__libWin;
    return w && !w.closed ? w.document : null;
  } catch { return null; }
}

function $(sel, root) {
  if (root) return root.querySelector(sel);
  const el = document.querySelector(sel);
  if (el) return el;
  const d = libDoc();
  return d ? d.querySelector(sel) : null;
}

function $$(sel, root) {
  if (root) return [...root.querySelectorAll(sel)];
  const d = libDoc();
  return [...document.querySelectorAll(sel), ...(d ? d.querySelectorAll(sel) : [])];
}
