// The real program against the development server: the signed-out card, the sign-in window on
// the account page (e-mail and password typed there), the identity set up and the app shown;
// a second launch of the same home is still signed in and unlocks from the copy it kept,
// without a password. Prints the time from launch to the app for both launches.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { launchApp, stopApp, until } = require('./support/app');
const { CdpSession } = require('./support/cdp');
const { startServer } = require('../../devserver/app.js');

const PASSWORD = 'lumra-demo-2025';

function devtoolsTargets(port) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/json/list' }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => { try { resolve(JSON.parse(body)); } catch (error) { reject(error); } });
    }).on('error', reject);
  });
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

// A fresh home: the signed-out card, the account page, the identity set up, the app.
async function firstSignIn(home, env) {
  const app = await launchApp({ home, env });
  try {
    await until('the signed-out card', async () => (await screenOf(app)) === 'gate' &&
      (await app.cdp.evaluate("document.querySelector('#gate-card h1').textContent")) === 'Welcome to Lumra Chat');
    await app.cdp.evaluate("document.querySelector('#gate-card button').click(), true");
    const target = await until('the account page', async () =>
      (await devtoolsTargets(app.port)).find((t) => t.type === 'page' && t.url.includes('/account/link/?')));
    const account = await CdpSession.connect(target.webSocketDebuggerUrl);
    try {
      await until('the sign-in form', () => account.evaluate("document.readyState === 'complete' && Boolean(document.querySelector('#submit'))"));
      await account.evaluate(`(() => {
        document.querySelector('#email').value = 'ada@harbor.test';
        document.querySelector('#password').value = ${JSON.stringify(PASSWORD)};
        document.querySelector('#submit').click();
        return true;
      })()`);
    } finally {
      account.close();
    }
    const ms = await untilApp(app);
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

test('first sign-in through the account page up to the app; the next launch unlocks from the kept copy', async () => {
  const env = { LUMRA_CHAT_BASE_URL: `${server.origins.base}/` };
  const first = [];
  const again = [];
  let home;
  for (let i = 0; i < RUNS; i++) {
    await hook('reset', 'POST');
    await hook('requests', 'DELETE');
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-e2e-identity-'));
    first.push(await firstSignIn(home, env));
    assert.equal((await requests())['POST identity'], 1, 'the first sign-in registers the identity once');
    const stored = fs.readFileSync(path.join(home, 'data', 'example.lumra.chat', 'device.key'), 'utf8').trim();
    assert.equal(Buffer.from(stored, 'base64').length, 32);
  }
  for (let i = 0; i < RUNS; i++) again.push(await relaunch(home, env));
  console.log(`launch to app (median of ${RUNS}): first sign-in ${median(first)} ms (includes the scripted typing on ` +
    `the account page), signed in with a kept copy ${median(again)} ms; runs ${JSON.stringify({ first, again })}`);
});
