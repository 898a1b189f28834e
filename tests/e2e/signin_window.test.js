// The real sign-in window against a small account server on loopback: only the window's own
// navigation completes a sign-in; frames inside the account page keep the ordinary web rules.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { launchApp, stopApp, until, delay } = require('./support/app');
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

let server;
const seen = [];
test.before(async () => {
  server = http.createServer((req, res) => {
    seen.push(req.url);
    if (req.url.startsWith('/account/link/done/')) {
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

async function targets(app) {
  const reply = await fetch(`http://127.0.0.1:${app.port}/json/list`);
  return reply.json();
}

test('a frame reaching the completion address completes nothing and closes nothing; data: and blob: frames load', { timeout: 400000 }, async () => {
  const base = `http://127.0.0.1:${server.address().port}/`;
  const app = await launchApp({ env: { LUMRA_CHAT_BASE_URL: base }, startTimeoutMs: 180000 });
  try {
    await app.cdp.evaluate(`(window.__links = [], lumraShell.listen('link', (e) => window.__links.push(e.payload)), true)`);
    await app.cdp.evaluate(`lumraShell.invoke('link_start', { challenge: '${CHALLENGE}', state: '${STATE}', vaultPk: '', prompt: '' }).then(() => true)`);
    const target = await until('the account page', async () =>
      (await targets(app)).find((t) => t.type === 'page' && t.url.includes('/account/link/?')), 120000);
    const account = await CdpSession.connect(target.webSocketDebuggerUrl);
    try {
      await until('both frames to report', async () =>
        (await account.evaluate('window.__messages ? window.__messages.length : 0')) >= 2, 60000);
      assert.deepEqual((await account.evaluate('window.__messages')).sort(), ['blob frame loaded', 'data frame loaded']);
      await until('the frame to load the completion address', () => seen.some((u) => u.startsWith('/account/link/done/')), 30000);
      await delay(1500);
      assert.deepEqual(await app.cdp.evaluate('window.__links'), [], 'no link event from a frame');
      assert.ok((await targets(app)).some((t) => t.id === target.id), 'the sign-in window is still open');

      // The window's own navigation to the same address is the completion.
      await account.evaluate(`(location.href = '/account/link/done/?code=own&state=${STATE}#vault=v', true)`).catch(() => true);
    } finally {
      account.close();
    }
    await until('the completion', async () => (await app.cdp.evaluate('window.__links.length')) === 1, 30000);
    assert.deepEqual(await app.cdp.evaluate('window.__links'), [{ code: 'own', state: STATE, vault: 'v' }]);
    await until('the sign-in window to close', async () => !(await targets(app)).some((t) => t.id === target.id), 30000);
    assert.equal(seen.filter((u) => u.includes('code=own')).length, 0, 'the completion address is never requested');
  } finally {
    await stopApp(app);
  }
});
