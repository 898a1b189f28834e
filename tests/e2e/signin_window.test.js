// The real sign-in window against a small account server on loopback: only the window's own
// navigation completes a sign-in; frames inside the account page keep the ordinary web rules;
// the completion address is read as the account page wrote it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { launchApp, stopApp, until, delay, devtoolsTargets } = require('./support/app');
const { CdpSession } = require('./support/cdp');

const STATE = 'S'.repeat(32);
const CHALLENGE = 'c'.repeat(43);

// The account page: frames of every kind, and a button that sends the window itself on.
const ACCOUNT_PAGE = `<!doctype html><meta charset="utf-8"><title>Account</title>
<script>
  window.__messages = [];
  addEventListener('message', (event) => { window.__messages.push(String(event.data)); });
</script>
<iframe id="done" src="/account/link/done/?code=from-frame&state=${STATE}#vault=frame"></iframe>
<iframe id="data" src="data:text/html,<script>parent.postMessage('data frame loaded','*')</script>"></iframe>
<iframe id="blob"></iframe>
<script>
  document.getElementById('blob').src = URL.createObjectURL(new Blob(
    ["<script>parent.postMessage('blob frame loaded','*')<\\/script>"], { type: 'text/html' }));
</script>`;

// An account page that completes while it is still being read, before it has loaded.
const earlyPage = (state) => `<!doctype html><meta charset="utf-8"><title>Account</title>
<script>location.replace('/account/link/done/?code=early&state=${state}#vault=e%41r%7e%2fly')</script>
<p>Signing in…</p>`;

let server;
const seen = [];
test.before(async () => {
  server = http.createServer((req, res) => {
    seen.push(req.url);
    const state = new URL(req.url, 'http://account').searchParams.get('state') || '';
    if (req.url.startsWith('/redirect/')) {
      res.writeHead(302, { Location: `/account/link/done/?code=redirected&state=${req.url.slice('/redirect/'.length)}#vault=r` });
      res.end();
    } else if (req.url.startsWith('/account/link/?') && state.startsWith('early')) {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(earlyPage(state));
    } else if (req.url.startsWith('/account/link/done/')) {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><p>frame content</p>');
    } else if (req.url.startsWith('/account/link/?')) {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(ACCOUNT_PAGE);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
});
test.after(() => server && server.close());

test('a frame reaching the completion address completes nothing and closes nothing; data: and blob: frames load', { timeout: 400000 }, async () => {
  const base = `http://127.0.0.1:${server.address().port}/`;
  const app = await launchApp({ env: { LUMRA_CHAT_BASE_URL: base }, startTimeoutMs: 180000 });
  try {
    await app.cdp.evaluate(`(window.__links = [], lumraShell.listen('link', (e) => window.__links.push(e.payload)), true)`);
    await app.cdp.evaluate(`lumraShell.invoke('link_start', { challenge: '${CHALLENGE}', state: '${STATE}', vaultPk: '', prompt: '' }).then(() => true)`);
    const target = await until('the account page', async () =>
      (await devtoolsTargets(app)).find((t) => t.type === 'page' && t.url.includes('/account/link/?')), 120000);
    const account = await CdpSession.connect(target.webSocketDebuggerUrl);
    try {
      await until('both frames to report', async () =>
        (await account.evaluate('window.__messages ? window.__messages.length : 0')) >= 2, 60000);
      assert.deepEqual((await account.evaluate('window.__messages')).sort(), ['blob frame loaded', 'data frame loaded']);
      await until('the frame to load the completion address', () => seen.some((u) => u.startsWith('/account/link/done/')), 30000);
      await delay(1500);
      assert.deepEqual(await app.cdp.evaluate('window.__links'), [], 'no link event from a frame');
      assert.ok((await devtoolsTargets(app)).some((t) => t.id === target.id), 'the sign-in window is still open');

      // The window's own navigation to the same address is the completion.
      await account.evaluate(`(location.href = '/account/link/done/?code=own&state=${STATE}#vault=v', true)`).catch(() => true);
    } finally {
      account.close();
    }
    await until('the completion', async () => (await app.cdp.evaluate('window.__links.length')) === 1, 30000);
    assert.deepEqual(await app.cdp.evaluate('window.__links'), [{ code: 'own', state: STATE, vault: 'v' }]);
    await until('the sign-in window to close', async () => !(await devtoolsTargets(app)).some((t) => t.id === target.id), 30000);
    assert.equal(seen.filter((u) => u.includes('code=own')).length, 0, 'the completion address is never requested');
  } finally {
    await stopApp(app);
  }
});

// Each row is one sign-in: `go` runs in the account page (none: the page goes by itself) and
// the page must receive `link` with `code` and `vault` exactly once. The query is read as a
// form (escapes decoded, "+" a space); the vault is the fragment as the page wrote it, its
// escapes kept as they were, small letters included. The engine keeps query and fragment as
// written; in the path it decodes escapes of unreserved characters itself, so "%64one" is
// "done" to it and would be requested as such: that address completes too. A server redirect
// is not seen by the page; the window's navigation rule judges it.
const COMPLETIONS = [
  { name: 'location.replace, as the development server completes', key: 'replace',
    go: (state) => `location.replace('/account/link/done/?code=c%41%2B+x&state=${state}#vault=x%41y%7E.%2Fz')`,
    code: 'cA+ x', vault: 'x%41y%7E.%2Fz' },
  { name: 'a link followed', key: 'link',
    go: (state) => `(() => { const a = document.createElement('a'); a.href = '/account/link/done/?state=${state}&code=l%69nk#vault=%7e%2f%41'; document.body.append(a); a.click(); })()`,
    code: 'link', vault: '%7e%2f%41' },
  { name: 'a form sent with GET', key: 'form',
    go: (state) => `(() => { const f = document.createElement('form'); f.action = '/account/link/done/#vault=f%4Frm'; f.innerHTML = '<input name="code" value="a form"><input name="state" value="${state}">'; document.body.append(f); f.submit(); })()`,
    code: 'a form', vault: 'f%4Frm' },
  { name: 'a script of the page while it is still being read', key: 'early', go: null,
    code: 'early', vault: 'e%41r%7e%2fly' },
  { name: 'an escaped letter in the path, which the engine decodes itself', key: 'path',
    go: (state) => `location.href = '/account/link/%64one/?code=path&state=${state}#vault=p'`,
    code: 'path', vault: 'p' },
  { name: 'a server redirect', key: 'redirect',
    go: (state) => `location.href = '/redirect/${state}'`,
    code: 'redirected', vault: 'r' },
];

test('the completion address is read as the account page wrote it, once, and never requested', { timeout: 600000 }, async () => {
  const base = `http://127.0.0.1:${server.address().port}/`;
  const app = await launchApp({ env: { LUMRA_CHAT_BASE_URL: base }, startTimeoutMs: 180000 });
  try {
    await app.cdp.evaluate(`(window.__links = [], lumraShell.listen('link', (e) => window.__links.push(e.payload)), true)`);
    for (const row of COMPLETIONS) {
      const state = `${row.key}-${'S'.repeat(24)}`;
      const before = (await app.cdp.evaluate('window.__links.length'));
      await app.cdp.evaluate(`lumraShell.invoke('link_start', { challenge: '${CHALLENGE}', state: '${state}', vaultPk: '', prompt: '' }).then(() => true)`);
      const target = await until(`the account page (${row.key})`, async () =>
        (await devtoolsTargets(app)).find((t) => t.type === 'page' && t.url.includes(`state=${state}`)), 120000);
      if (row.go) {
        const account = await CdpSession.connect(target.webSocketDebuggerUrl);
        try {
          // The window's first document is an empty one, complete at once; wait for the account page's.
          await until(`the account page to load (${row.key})`, () =>
            account.evaluate("location.pathname === '/account/link/' && document.readyState === 'complete'"), 60000);
          await account.evaluate(`(${row.go(state)}, true)`).catch(() => true);
        } finally {
          account.close();
        }
      }
      await until(`the completion (${row.key})`, async () => (await app.cdp.evaluate('window.__links.length')) > before, 30000);
      await until(`the sign-in window to close (${row.key})`, async () => !(await devtoolsTargets(app)).some((t) => t.id === target.id), 30000);
      await delay(500);
      assert.deepEqual((await app.cdp.evaluate('window.__links')).slice(before), [{ code: row.code, state, vault: row.vault }], row.name);
      assert.deepEqual(seen.filter((u) => u.startsWith('/account/link/done/') && u.includes(state)), [], `${row.name}: never requested`);
    }
  } finally {
    await stopApp(app);
  }
});
