// Code colouring: highlight.js when it is loaded and knows the language,
// otherwise a small lexer of our own so that code is never shown raw.
import { escHtml } from './markdown.js';
import { libraryNow } from './lazy-libs.js';

const HLJS_NAMES = { rs: 'rust', py: 'python', sh: 'bash', ps1: 'powershell', yml: 'yaml', tsx: 'typescript', jsx: 'javascript' };

const KW = {
  rs: 'fn let mut pub struct enum impl trait for in while loop if else match return use mod crate super self Self async await move const static type where ref as break continue true false Some None Ok Err Result Option',
  js: 'function const let var return if else for while do switch case break continue try catch finally throw new class extends import export from default async await typeof instanceof in of true false null undefined this super interface type enum',
  py: 'def class return if elif else for while in not and or is import from as try except finally raise with yield lambda pass break continue async await True False None self',
  sql: 'SELECT FROM WHERE INSERT INTO VALUES UPDATE SET DELETE CREATE TABLE ALTER DROP JOIN LEFT RIGHT INNER ON GROUP BY ORDER LIMIT AS AND OR NOT NULL PRIMARY KEY INDEX DISTINCT HAVING CASE WHEN THEN ELSE END',
  sh: 'if then else elif fi for in do done while case esac function return export local echo exit cd ls grep curl git npm cargo node python Set-Location Get-Item Get-ChildItem ForEach-Object Where-Object',
};
const KW_SETS = Object.fromEntries(Object.entries(KW).map(([k, v]) => [k, new Set(v.split(' '))]));

const MODE_OF = {};
for (const l of ['rs', 'rust']) MODE_OF[l] = 'rs';
for (const l of ['js', 'jsx', 'ts', 'tsx', 'mjs', 'cjs', 'javascript', 'typescript', 'go', 'c', 'cpp', 'java']) MODE_OF[l] = 'js';
for (const l of ['py', 'python']) MODE_OF[l] = 'py';
for (const l of ['sql', 'sqlite', 'postgres', 'mysql']) MODE_OF[l] = 'sql';
for (const l of ['sh', 'bash', 'zsh', 'shell', 'ps1', 'powershell', 'pwsh']) MODE_OF[l] = 'sh';
for (const l of ['json', 'jsonc']) MODE_OF[l] = 'json';
for (const l of ['html', 'xml', 'svg']) MODE_OF[l] = 'html';
for (const l of ['css', 'scss', 'less']) MODE_OF[l] = 'css';
for (const l of ['yaml', 'yml', 'toml', 'ini']) MODE_OF[l] = 'config';

const span = (cls, text) => `<span class="${cls}">${escHtml(text)}</span>`;

// Walks the text with one global regex whose groups name the token kinds.
function lex(code, re, classify) {
  let out = '';
  let last = 0;
  re.lastIndex = 0;
  for (let m; (m = re.exec(code));) {
    if (m[0] === '') { re.lastIndex++; continue; }
    out += escHtml(code.slice(last, m.index));
    const cls = classify(m);
    out += cls ? span(cls, m[0]) : escHtml(m[0]);
    last = m.index + m[0].length;
  }
  return out + escHtml(code.slice(last));
}

function lexKeywords(code, mode) {
  const hashComments = mode === 'py' || mode === 'sh';
  const cmt = hashComments ? '#[^\\n]*' : '\\/\\/[^\\n]*|\\/\\*[\\s\\S]*?\\*\\/';
  const re = new RegExp(`(${cmt})|("(?:\\\\.|[^"\\\\])*"|'(?:\\\\.|[^'\\\\])*'|\`(?:\\\\.|[^\`\\\\])*\`)|(\\b\\d[\\d_]*(?:\\.\\d+)?\\b)|([A-Za-z_][\\w-]*)`, 'g');
  const set = KW_SETS[mode];
  return lex(code, re, (m) => {
    if (m[1]) return 'hl-cmt';
    if (m[2]) return 'hl-str';
    if (m[3]) return 'hl-num';
    const word = m[4];
    if (set.has(mode === 'sql' ? word.toUpperCase() : word)) return 'hl-kw';
    if (/^[A-Z]/.test(word)) return 'hl-type';
    return '';
  });
}

function lexJson(code) {
  const re = /("(?:\\.|[^"\\])*")(\s*:)?|\b(true|false|null)\b|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)/g;
  let out = '';
  let last = 0;
  for (let m; (m = re.exec(code));) {
    out += escHtml(code.slice(last, m.index));
    if (m[1]) out += span(m[2] ? 'hl-key' : 'hl-str', m[1]) + escHtml(m[2] || '');
    else if (m[3]) out += span('hl-kw', m[3]);
    else out += span('hl-num', m[4]);
    last = m.index + m[0].length;
  }
  return out + escHtml(code.slice(last));
}

function lexHtml(code) {
  const re = /(<!--[\s\S]*?-->)|(<\/?[A-Za-z][\w:-]*)|(\s)([A-Za-z_:][\w:.-]*)(?==)|("[^"]*"|'[^']*')/g;
  let out = '';
  let last = 0;
  for (let m; (m = re.exec(code));) {
    out += escHtml(code.slice(last, m.index));
    if (m[1]) out += span('hl-cmt', m[1]);
    else if (m[2]) out += span('hl-kw', m[2]);
    else if (m[4]) out += escHtml(m[3]) + span('hl-key', m[4]);
    else out += span('hl-str', m[5]);
    last = m.index + m[0].length;
  }
  return out + escHtml(code.slice(last));
}

function lexCss(code) {
  const re = /(\/\*[\s\S]*?\*\/)|(@[\w-]+)|("[^"]*"|'[^']*')|((?:--)?[A-Za-z-]+)(?=\s*:)|(#[0-9a-fA-F]{3,8}\b|\b\d+(?:\.\d+)?(?:px|rem|em|vh|vw|%|ms|s|deg)?)/g;
  return lex(code, re, (m) => (m[1] ? 'hl-cmt' : m[2] ? 'hl-kw' : m[3] ? 'hl-str' : m[4] ? 'hl-key' : 'hl-num'));
}

function lexConfig(code) {
  const re = /(^[ \t]*#[^\n]*)|(^[ \t]*\[[^\]\n]+\])|("[^"\n]*"|'[^'\n]*')|(^[ \t]*[\w.-]+)(?=[ \t]*[:=])|\b(true|false|null)\b|(\b-?\d+(?:\.\d+)?\b)/gm;
  return lex(code, re, (m) => (m[1] ? 'hl-cmt' : m[2] ? 'hl-type' : m[3] ? 'hl-str' : m[4] ? 'hl-key' : m[5] ? 'hl-kw' : 'hl-num'));
}

export function ownHighlight(code, label) {
  const mode = MODE_OF[String(label || '').toLowerCase()];
  if (!mode) return escHtml(code);
  if (mode === 'json') return lexJson(code);
  if (mode === 'html') return lexHtml(code);
  if (mode === 'css') return lexCss(code);
  if (mode === 'config') return lexConfig(code);
  return lexKeywords(code, mode);
}

// highlight.js builds a language's grammar on its first use, tens of
// milliseconds. The open tail of a live answer must not stall a frame on
// that: while `deferGrammars` runs, a language not yet built is coloured by
// the own lexer and built when the page is next idle, for the paints after.
const builtGrammars = new Set();
let deferring = 0;
let fallbacks = 0;

// How many blocks so far were coloured by the own lexer in place of a
// grammar still to be built (such HTML must not be kept for later).
export const grammarFallbacks = () => fallbacks;

export function deferGrammars(fn) {
  deferring++;
  try { return fn(); } finally { deferring--; }
}

const scheduledGrammars = new Set();

function buildLater(hljs, name) {
  if (scheduledGrammars.has(name)) return;
  scheduledGrammars.add(name);
  const build = () => {
    try { hljs.highlight('', { language: name }); builtGrammars.add(name); } catch { /* stays the own lexer's */ }
  };
  if (typeof requestIdleCallback === 'function') requestIdleCallback(build, { timeout: 500 }); else setTimeout(build, 0);
}

export function highlightCode(code, label) {
  const text = String(code ?? '');
  if (!text) return '';
  const lower = String(label || '').toLowerCase();
  const hljs = lower ? libraryNow('hljs') : null;
  if (hljs && typeof hljs.highlight === 'function') {
    try {
      const name = HLJS_NAMES[lower] || lower;
      if (hljs.getLanguage(name)) {
        if (deferring && !builtGrammars.has(name)) {
          buildLater(hljs, name);
          fallbacks++;
        } else {
          builtGrammars.add(name);
          return hljs.highlight(text, { language: name, ignoreIllegals: true }).value;
        }
      }
    } catch { /* the own lexer below */ }
  }
  return ownHighlight(text, lower);
}
