// Plays the user's browser for an OAuth authorisation: opened by the desktop
// with the authorisation URL, it keeps cookies, follows redirects, signs in
// through the provider's development login form, consents, and finally
// requests the loopback callback. What the callback answered is written to
// $TQ_OAUTH_BROWSER_OUT as JSON {status, body, callback} (or {error}).
//
// $TQ_OAUTH_BROWSER_MODE picks a variant:
//   normal  sign in, consent, follow the redirect
//   deny    abort the consent (access_denied)
//   tamper  request the redirect with a forged state first (its answer
//           is kept as `forged`), then the real one
//   icon    request /favicon.ico on the callback port first
//   silent  do nothing at all
import { renameSync, writeFileSync } from 'node:fs';

const start = process.argv[2];
const mode = process.env.TQ_OAUTH_BROWSER_MODE ?? 'normal';
const out = process.env.TQ_OAUTH_BROWSER_OUT;
const jar = new Map();

function keepCookies(res) {
  for (const line of res.headers.getSetCookie?.() ?? []) {
    const [pair] = line.split(';');
    const eq = pair.indexOf('=');
    jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1));
  }
}

function cookieHeader() {
  return [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
}

function isCallback(url) {
  return url.hostname === '127.0.0.1' && url.pathname.startsWith('/callback');
}

// Follows redirects until a page or the callback URL.
async function go(url, init = {}) {
  let current = new URL(url);
  let options = init;
  for (let hop = 0; hop < 20; ++hop) {
    if (isCallback(current)) return { callback: current };
    const res = await fetch(current, { ...options, redirect: 'manual', headers: { ...(options.headers ?? {}), cookie: cookieHeader() } });
    keepCookies(res);
    const location = res.headers.get('location');
    if (res.status >= 300 && res.status < 400 && location) {
      current = new URL(location, current);
      options = {};
      continue;
    }
    return { page: await res.text(), url: current, status: res.status };
  }
  throw new Error('too many redirects');
}

function formAction(page, base) {
  const m = page.match(/<form[^>]*action="([^"]+)"/);
  if (!m) throw new Error(`no form in page: ${page.slice(0, 200)}`);
  return new URL(m[1].replaceAll('&amp;', '&'), base);
}

async function post(action, fields) {
  return go(action, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  });
}

async function run() {
  if (mode === 'silent') return null;
  let step = await go(start);
  for (let round = 0; round < 4 && !step.callback; ++round) {
    if (step.status !== 200) throw new Error(`provider answered ${step.status}: ${step.page.slice(0, 300)}`);
    if (step.page.includes('name="prompt" value="login"')) {
      step = await post(formAction(step.page, step.url), { prompt: 'login', login: 'tester', password: 'secret' });
    } else if (step.page.includes('name="prompt" value="consent"')) {
      if (mode === 'deny') {
        const uid = step.url.pathname.split('/')[2];
        step = await go(new URL(`/interaction/${uid}/abort`, step.url));
      } else {
        step = await post(formAction(step.page, step.url), { prompt: 'consent' });
      }
    } else {
      throw new Error(`unexpected page: ${step.page.slice(0, 300)}`);
    }
  }
  if (!step.callback) throw new Error('no callback reached');
  const callback = step.callback;
  if (mode === 'icon') await fetch(new URL('/favicon.ico', callback)).then((r) => r.text());
  let forged;
  if (mode === 'tamper') {
    const fake = new URL(callback);
    fake.searchParams.set('state', 'forged-state');
    const res = await fetch(fake);
    forged = { status: res.status, body: await res.text() };
  }
  const res = await fetch(callback);
  return { status: res.status, body: await res.text(), callback: callback.href, forged };
}

// The test waits for the file to appear, so it appears whole.
function report(answer) {
  if (!out) return;
  writeFileSync(`${out}.part`, JSON.stringify(answer));
  renameSync(`${out}.part`, out);
}

try {
  const answer = await run();
  if (answer) report(answer);
} catch (err) {
  report({ error: `${err?.stack ?? err} ${err?.cause ?? ''}` });
}
