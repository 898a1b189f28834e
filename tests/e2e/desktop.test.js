// The real program's desktop side: the sign-in window with its completion watch against a
// loopback account page, the menu's accelerators, and notifications and the badge on a
// private session bus with a stand-in notification service.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { launchApp, stopApp, until, delay, x11, mainWindow, accountPage } = require('./support/app');
const { startTrayHost, stopService } = require('./support/bus');

const SIGN_IN_TITLE = 'Sign in to Lumra Chat';
const challenge = 'c'.repeat(43);

// The account pages: the sign-in page, which sends a state that begins with "done" straight on
// to the completion address; every request is recorded.
function startAccountServer() {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push({ url: request.url, agent: request.headers['user-agent'] });
    const url = new URL(request.url, 'http://127.0.0.1');
    if (url.pathname === '/account/link/' && (url.searchParams.get('state') || '').startsWith('done')) {
      const state = url.searchParams.get('state');
      response.writeHead(302, {
        location: `/account/link/done/?code=a+b%2Bc&state=${state}#vault=V1.v2-_.x%2Fy`,
      });
      response.end();
      return;
    }
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>Account</title><p>Sign in</p><div class="cf-turnstile" id="w1"></div>' +
      '<script>setTimeout(() => { const d = document.createElement("div"); d.className = "cf-turnstile"; ' +
      'd.id = "w2"; document.body.appendChild(d); }, 100);</script>');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, requests, port: server.address().port }));
  });
}

let account;
let tray;
let app;
let main;
// The program's settings for this suite: the account server, and a tray host (so that closing
// window "main" hides it).
const appEnv = () => ({ LUMRA_CHAT_BASE_URL: `http://127.0.0.1:${account.port}/`, DBUS_SESSION_BUS_ADDRESS: tray.address });

test.before(async () => {
  account = await startAccountServer();
  tray = await startTrayHost();
  app = await launchApp({ env: appEnv() });
  await tray.item();
  main = await mainWindow(app);
  // Record every `link` and `menu` event the page receives.
  await app.cdp.evaluate(`(async () => {
    window.__events = [];
    await lumraShell.listen('link', (p) => window.__events.push(['link', p.payload]));
    await lumraShell.listen('menu', (p) => window.__events.push(['menu', p.payload]));
    return true;
  })()`);
});

test.after(async () => {
  await stopApp(app);
  await stopService(tray);
  if (account) account.server.close();
});

const events = () => app.cdp.evaluate('window.__events');
const clearEvents = () => app.cdp.evaluate('window.__events.length = 0');
const signInWindows = () => x11(app, 'mapped', SIGN_IN_TITLE);
const linkStart = (state) =>
  app.cdp.evaluate(`lumraShell.invoke('link_start', { challenge: '${challenge}', state: '${state}', vaultPk: '', prompt: 'login' })`);

test('a completion reached by redirect gives one link event with the vault and closes the window', async () => {
  await clearEvents();
  const state = 'done-0123456789abcdef';
  assert.equal(await linkStart(state), null);
  const received = await until('the link event', async () => {
    const list = await events();
    return list.length > 0 ? list : null;
  });
  assert.deepEqual(received, [['link', { code: 'a b+c', state, vault: 'V1.v2-_.x%2Fy' }]]);
  await until('the sign-in window to close', () => signInWindows().length === 0, 10000);
  await delay(500);
  assert.equal((await events()).length, 1, 'the window going emitted nothing more');
  const asked = account.requests.map((r) => r.url);
  assert.ok(asked.some((u) => u.startsWith(`/account/link/?challenge=${challenge}&state=${state}&device=`)));
  assert.ok(asked.every((u) => !u.startsWith('/account/link/done/')), 'the completion address is never requested');
  assert.equal(account.requests[0].agent.length, 117);
  for (const secret of ['V1.v2', 'a+b%2Bc', 'a b+c']) {
    assert.ok(!app.stderr.includes(secret) && !app.stdout.includes(secret), `${secret} was not written out`);
  }
});

test('closing the sign-in window early gives "cancelled" once', async () => {
  await clearEvents();
  assert.equal(await linkStart('wait-0123456789abcdef'), null);
  const [id] = await until('the sign-in window', () => {
    const ids = signInWindows();
    return ids.length === 1 ? ids : null;
  });
  const window = x11(app, 'info', id);
  assert.deepEqual([window.width, window.height, window.minWidth, window.minHeight], [480, 720, 380, 520]);

  // The account page: the widget check ran, there is no way into the program, and the agent.
  const page = await accountPage(app, { form: false });
  try {
    await until('both widgets kept visible', () => page.evaluate(
      `['w1', 'w2'].every((id) => document.getElementById(id)?.getAttribute('data-appearance') === 'always')`), 5000);
    assert.deepEqual(await page.evaluate(`[typeof lumraShell, typeof qt, typeof showSecurityCheck, navigator.userAgent.length]`),
      ['undefined', 'undefined', 'undefined', 117]);
  } finally {
    page.close();
  }

  x11(app, 'close', id);
  await until('the cancellation', async () => (await events()).length > 0);
  await delay(500);
  assert.deepEqual(await events(), [['link', { error: 'cancelled' }]]);
});

test('a second link_start closes the first window silently; only the current one reports', async () => {
  await clearEvents();
  assert.equal(await linkStart('first-0123456789abcdef'), null);
  await until('the first sign-in window', () => signInWindows().length === 1);
  assert.equal(await linkStart('second-0123456789abcdef'), null);
  const [id] = await until('only the second window', () => {
    const ids = signInWindows();
    return ids.length === 1 ? ids : null;
  }, 10000);
  await delay(700);
  assert.deepEqual(await events(), [], 'the superseded window said nothing');
  x11(app, 'close', id);
  await until('the cancellation', async () => (await events()).length > 0);
  await delay(500);
  assert.deepEqual(await events(), [['link', { error: 'cancelled' }]]);
});

test('the menu accelerators reach the program, Ctrl+K even in a text field', async (t) => {
  await app.cdp.evaluate(`(() => {
    const input = document.createElement('input');
    input.id = 'desktop-test-field';
    document.body.appendChild(input);
    input.focus();
    return document.activeElement === input;
  })()`);
  const rows = [
    ['ctrl+k', 'find'],
    ['ctrl+n', 'new-message'],
    ['ctrl+shift+n', 'new-channel'],
    ['ctrl+comma', 'settings'],
  ];
  for (const [keys, id] of rows) {
    await t.test(`${keys} sends ${id}`, async () => {
      await clearEvents();
      x11(app, 'key', main.id, keys);
      await until(`the menu event ${id}`, async () => (await events()).length > 0, 5000);
      await delay(200);
      assert.deepEqual(await events(), [['menu', id]]);
    });
  }
  assert.equal(await app.cdp.evaluate(`document.getElementById('desktop-test-field').value`), '');
});

test('Ctrl+W hides window "main" without a menu event; show_window brings it back', async () => {
  await clearEvents();
  x11(app, 'key', main.id, 'ctrl+w');
  await until('the window to be hidden', () => !x11(app, 'info', main.id).mapped, 5000);
  assert.equal(app.exited, null);
  assert.equal(await app.cdp.evaluate(`lumraShell.invoke('show_window', {})`), null);
  await until('the window to be shown again', () => x11(app, 'info', main.id).mapped, 5000);
  assert.deepEqual(await events(), []);
});

test('the File menu opens from the menu bar (screenshot under the build folder)', async () => {
  const probe = () => x11(app, 'pixel', main.id, 150, 40);
  const before = probe();
  x11(app, 'click', main.id, 20, 10);
  await until('the File menu over the page', () => JSON.stringify(probe()) !== JSON.stringify(before), 5000);
  await delay(300);
  const shot = require('node:path').join(process.env.LUMRA_BUILD_DIR || 'build', 'desktop-menu.png');
  require('node:child_process').execFileSync('import', ['-display', app.xvfb.display, '-window', 'root',
    '-crop', `${main.width + 40}x${main.height + 40}+0+0`, shot]);
  assert.ok(require('node:fs').statSync(shot).size > 1000);
  x11(app, 'key', main.id, 'Escape');
  await until('the menu to close', () => JSON.stringify(probe()) === JSON.stringify(before), 5000);
});

test('set_theme paints the native widgets, keeps only exact choices, and the page starts dark next time', async () => {
  const themeFile = require('node:path').join(app.env.XDG_CONFIG_HOME, 'example.lumra.chat', 'theme');
  const fs = require('node:fs');
  const barPixel = () => x11(app, 'pixel', main.id, 2, 2);
  assert.equal(await app.cdp.evaluate(`lumraShell.invoke('set_theme', { choice: 'light' })`), null);
  const light = await until('the light menu bar', () => barPixel());
  assert.equal(await app.cdp.evaluate(`lumraShell.invoke('set_theme', { choice: 'dark' })`), null);
  const dark = await until('a darker menu bar', () => {
    const pixel = barPixel();
    return pixel.reduce((a, b) => a + b) < light.reduce((a, b) => a + b) - 150 ? pixel : null;
  }, 5000);
  assert.ok(dark.every((c) => c < 80), `dark menu bar ${dark}`);
  assert.equal(fs.readFileSync(themeFile, 'utf8'), 'dark');
  for (const choice of ['Light', ' system', '']) {
    assert.equal(await app.cdp.evaluate(`lumraShell.invoke('set_theme', { choice: ${JSON.stringify(choice)} })`), null);
  }
  assert.equal(fs.readFileSync(themeFile, 'utf8'), 'dark');
  assert.deepEqual(barPixel(), dark);
  // The engine takes the page's colour scheme at its start only: the style hints' colour scheme,
  // which the program could set live, is not honoured under X11 without a desktop theme.
  const pageDark = () => app.cdp.evaluate(`matchMedia('(prefers-color-scheme: dark)').matches`);
  assert.equal(await pageDark(), false, 'the running page keeps its scheme until the next start');

  const restart = async () => {
    await stopApp(app);
    app = await launchApp({ home: app.home, env: appEnv() });
  };
  await restart();
  assert.equal(await pageDark(), true, 'a dark choice makes the page start dark');
  assert.equal(await app.cdp.evaluate(`lumraShell.invoke('set_theme', { choice: 'light' })`), null);
  assert.equal(fs.readFileSync(themeFile, 'utf8'), 'light');
  assert.equal(await pageDark(), true, 'the running page stays dark until the next start');
  await restart();
  assert.equal(await pageDark(), false, 'a light choice makes the page start light again');
});

test('Help, Check for Updates runs an interactive update check at once', async () => {
  const window = await mainWindow(app, 'window "main"');
  const before = app.stderr.split('\n').filter((line) => line.startsWith('[updates] ')).length;
  // The menu bar reads File, Edit, View, Window, Help; Check for Updates… is Help's first item.
  x11(app, 'click', window.id, 201, 10);
  await delay(500);
  x11(app, 'click', window.id, 220, 30);
  // The updates address of the tests is a closed loopback port, so the check fails at once and
  // says so; the background check would wait 30 seconds after start.
  await until('the update check to report', () =>
    app.stderr.split('\n').filter((line) => line.startsWith('[updates] ')).length > before, 10000);
});
