// Page libraries that only some answers need (formulas, highlighting,
// diagrams) are loaded the first time an answer needs them; the boot loads
// only the Markdown parser and the sanitiser. Until a library is there the
// renderer uses its own fallback, and listeners re-render once it arrives.
const LIBRARIES = {
  katex: { global: 'katex', script: '/vendor/katex/katex.min.js', style: '/vendor/katex/katex.min.css' },
  hljs: { global: 'hljs', script: '/vendor/highlight.min.js' },
  mermaid: { global: 'mermaid', script: '/vendor/mermaid/mermaid.min.js' },
};
const loads = new Map();
const listeners = new Set();

function addToHead(tag, attrs) {
  return new Promise((resolve) => {
    const el = document.createElement(tag);
    Object.assign(el, attrs);
    el.onload = () => resolve(true);
    el.onerror = () => resolve(false);
    document.head.append(el);
  });
}

// Resolves to the library's global, or null when it cannot be loaded.
export function loadLibrary(name) {
  const lib = LIBRARIES[name];
  if (globalThis[lib.global]) return Promise.resolve(globalThis[lib.global]);
  if (typeof document === 'undefined') return Promise.resolve(null);
  if (!loads.has(name)) {
    const style = lib.style ? addToHead('link', { rel: 'stylesheet', href: lib.style }) : Promise.resolve(true);
    loads.set(name, Promise.all([addToHead('script', { src: lib.script }), style]).then(() => {
      const value = globalThis[lib.global] || null;
      if (value) for (const fn of listeners) { try { fn(name); } catch { /* one listener's fault stays its own */ } }
      return value;
    }));
  }
  return loads.get(name);
}

// The library if it is there; otherwise its load starts and null answers.
export function libraryNow(name) {
  const value = globalThis[LIBRARIES[name].global];
  if (!value) loadLibrary(name);
  return value || null;
}

export function onLibraryLoaded(fn) { listeners.add(fn); return () => listeners.delete(fn); }

// Formulas and highlighting at once (tests and the benchmark).
export const loadRichLibraries = () => Promise.all([loadLibrary('katex'), loadLibrary('hljs')]);
