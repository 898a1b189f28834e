// The real program against the development server: the signed-out card, the sign-in window on
// the account page (e-mail and password typed there), the identity set up and the app shown;
// a second launch of the same home is still signed in and unlocks from the copy it kept,
// without a password; signing out through Settings forgets the session and the kept copy, so
// the launch after that starts signed out. Prints the time from launch to the app for both
// launches and saves a screenshot of each screen under $LUMRA_BUILD_DIR/screens/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchApp, stopApp, until, accountPage } = require('./support/app');
const { startServer } = require('../../devserver/app.js');

const PASSWORD = 'lumra-demo-2025';
const SCREENS = path.join(process.env.LUMRA_BUILD_DIR || path.resolve(__dirname, '../../build'), 'screens');

// Saves what `session`'s page shows as SCREENS/<name>.png and checks it is a PNG.
async function screenshot(session, name) {
  const { data } = await session.send('Page.captureScreenshot', { format: 'png' });
  const bytes = Buffer.from(data, 'base64');
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${name} is a PNG`);
  fs.mkdirSync(SCREENS, { recursive: true });
  fs.writeFileSync(path.join(SCREENS, `${name}.png`), bytes);
}

let server;
test.before(async () => {
  server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
});
test.after(async () => {
  if (server) await server.close();
});

async function requests() {
  const reply = await fetch(`${server.origins.base}/__test/requests`);
  return (await reply.json()).counts;
}

const screenOf = (app) => app.cdp.evaluate('document.body.dataset.screen');

// Milliseconds from the program's start until the page shows the app.
async function untilApp(app) {
  try {
    await until('the app', async () => (await screenOf(app)) === 'app', 30000, 20);
  } catch (error) {
    const card = await app.cdp.evaluate("document.getElementById('gate-card').textContent").catch(() => '');
    throw new Error(`${error.message}; the page shows: ${card}`);
  }
  return Date.now() - app.started;
}

const median = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length / 2)];
// LUMRA_STARTUP_RUNS repeats both launches and reports medians (one run by default).
const RUNS = Math.max(1, Number(process.env.LUMRA_STARTUP_RUNS) || 1);

async function hook(route, method, body) {
  const reply = await fetch(`${server.origins.base}/__test/${route}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}),
  });
  assert.equal(reply.status, 200, await reply.text());
}

// The program's session store. Its test home has no session bus, so the file is plain JSON:
// one entry per server origin.
function storedSessions(home) {
  const file = path.join(home, 'data', 'example.lumra.chat', 'sessions.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
}

const untilSignedOutCard = (app) => until('the signed-out card', async () => (await screenOf(app)) === 'gate' &&
  (await app.cdp.evaluate("document.querySelector('#gate-card h1').textContent")) === 'Welcome to Lumra Chat');

const keptCopies = (app) => app.cdp.evaluate("Object.keys(localStorage).filter((k) => k.startsWith('lumra-chat:keys:')).length");

// A fresh home: the signed-out card, the account page, the identity set up, the app.
// `shots` saves a screenshot of each of those screens.
async function firstSignIn(home, env, shots) {
  const app = await launchApp({ home, env });
  try {
    await untilSignedOutCard(app);
    if (shots) await screenshot(app.cdp, 'signin-card');
    await app.cdp.evaluate("document.querySelector('#gate-card button').click(), true");
    const account = await accountPage(app);
    try {
      await account.evaluate(`(() => {
        document.querySelector('#email').value = 'ada@harbor.test';
        document.querySelector('#password').value = ${JSON.stringify(PASSWORD)};
        return true;
      })()`);
      if (shots) await screenshot(account, 'account-page');
      await account.evaluate(`(() => {
        document.querySelector('#submit').click();
        return true;
      })()`);
    } finally {
      account.close();
    }
    const ms = await untilApp(app);
    if (shots) await screenshot(app.cdp, 'app-shown');
    const state = await app.cdp.evaluate(`(() => ({
      gate: document.getElementById('gate').hidden,
      shell: document.getElementById('shell').hidden,
      copies: Object.keys(localStorage).filter((k) => k.startsWith('lumra-chat:keys:')).length,
    }))()`);
    assert.deepEqual(state, { gate: true, shell: false, copies: 1 });
    return ms;
  } finally {
    await stopApp(app);
  }
}

// The same home again: still signed in, unlocked from the kept copy, nothing registered.
async function relaunch(home, env) {
  await hook('requests', 'DELETE');
  const app = await launchApp({ home, env });
  try {
    const ms = await untilApp(app);
    const counts = await requests();
    assert.equal(counts['POST identity'], undefined, 'no identity is registered again: ' + JSON.stringify(counts));
    assert.equal(counts['GET bootstrap'], 1);
    assert.equal(await app.cdp.evaluate("document.getElementById('gate').hidden"), true);
    return ms;
  } finally {
    await stopApp(app);
  }
}

const click = (app, selector) => app.cdp.evaluate(`(() => {
  const element = document.querySelector(${JSON.stringify(selector)});
  if (!element) return false;
  element.click();
  return true;
})()`);

// Still signed in: Settings, Devices, the button that signs this device out, the confirmation.
// The page reloads onto the signed-out card without the kept copy.
async function signOutThroughSettings(home, env) {
  await hook('requests', 'DELETE');
  const app = await launchApp({ home, env });
  try {
    await untilApp(app);
    assert.equal(await keptCopies(app), 1);
    await until('Settings', () => click(app, '#settings'));
    await until('the Devices tab', () => click(app, '#dialogs .settings-nav button[data-tab="devices"]'));
    await until('the device list', () => app.cdp.evaluate("Boolean(document.querySelector('#dialogs .device-row'))"));
    // The pane's last button signs this device out.
    const button = await app.cdp.evaluate(`(() => {
      const b = Array.from(document.querySelectorAll('#dialogs .settings-pane > button')).pop();
      if (!b) return null;
      b.id = 'sign-out-here';
      return { text: b.textContent, danger: b.classList.contains('danger') };
    })()`);
    assert.equal(button && button.danger, true, JSON.stringify(button));
    assert.match(button.text, /^Sign out of this \S/);
    await click(app, '#sign-out-here');
    await until('the confirmation', () => app.cdp.evaluate(
      "Array.from(document.querySelectorAll('#dialogs .dialog h2')).some((h) => h.textContent === 'Sign out of Lumra Chat')"));
    await app.cdp.evaluate('window.__beforeSignOut = true');
    assert.equal(await click(app, '#dialogs .dialog-backdrop:last-child .dialog-actions .danger'), true);
    await until('the reload', async () => (await app.cdp.evaluate('window.__beforeSignOut')) === undefined, 15000);
    await untilSignedOutCard(app);
    await screenshot(app.cdp, 'signed-out-card');
    assert.equal(await keptCopies(app), 0, 'the kept copy of the keys is gone');
    assert.equal(await app.cdp.evaluate("document.getElementById('shell').hidden"), true);
    return await requests();
  } finally {
    await stopApp(app);
  }
}

// After signing out: the same home starts on the signed-out card and asks the server nothing
// as a signed-in device.
async function launchSignedOut(home, env) {
  await hook('requests', 'DELETE');
  const app = await launchApp({ home, env });
  try {
    await untilSignedOutCard(app);
    // Give a kept session time to show itself before deciding none is there.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(await screenOf(app), 'gate');
    assert.equal(await keptCopies(app), 0);
    const counts = await requests();
    assert.equal(counts['GET bootstrap'], undefined, 'no signed-in start: ' + JSON.stringify(counts));
  } finally {
    await stopApp(app);
  }
}

test('first sign-in through the account page up to the app; the next launch unlocks from the kept copy; signing out forgets both', async () => {
  const env = { LUMRA_CHAT_BASE_URL: `${server.origins.base}/` };
  const first = [];
  const again = [];
  let home;
  for (let i = 0; i < RUNS; i++) {
    await hook('reset', 'POST');
    await hook('requests', 'DELETE');
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-e2e-identity-'));
    first.push(await firstSignIn(home, env, i === 0));
    assert.equal((await requests())['POST identity'], 1, 'the first sign-in registers the identity once');
    const stored = fs.readFileSync(path.join(home, 'data', 'example.lumra.chat', 'device.key'), 'utf8').trim();
    assert.equal(Buffer.from(stored, 'base64').length, 32);
    const sessions = Object.values(storedSessions(home));
    assert.equal(sessions.length, 1);
    assert.equal(typeof sessions[0].token, 'string');
    assert.ok(sessions[0].token.length > 0);
  }
  for (let i = 0; i < RUNS; i++) again.push(await relaunch(home, env));

  const counts = await signOutThroughSettings(home, env);
  const removals = Object.entries(counts).filter(([k]) => k.startsWith('DELETE devices/')).reduce((n, [, v]) => n + v, 0);
  assert.equal(removals, 1,
    'the device is removed at the server: ' + JSON.stringify(counts));
  assert.deepEqual(storedSessions(home), {}, 'the session store no longer holds the session');
  await launchSignedOut(home, env);
  console.log(`launch to app (median of ${RUNS}): first sign-in ${median(first)} ms (includes the scripted typing on ` +
    `the account page), signed in with a kept copy ${median(again)} ms; runs ${JSON.stringify({ first, again })}`);
});
