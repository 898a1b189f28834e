// Two real programs and one development server, inside a network namespace of their own that
// has nothing but loopback: Ada (A) on a desktop with a session bus, an unlocked keyring and a
// notification service, and Ben (B) on one without. They sign in through the sign-in window,
// share a channel, write, rename, send files, react, edit and delete, call each other, live
// through a server outage and restart their programs. Every step leaves a screenshot of both
// windows in build/screens/e2e-<step>-<A|B>.png.
//
// A step that fails only because of a fault another open issue is fixing is marked with that
// issue's title (a node:test `todo`): it still runs in full and reports what it found.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { startServer } = require('../../devserver/app.js');
const { Person, startDesktopBus, stopDesktopBus, loopbackOnly, until, delay } = require('./support/people');

const PASSWORD = 'lumra-demo-2025';
// How long a change may take to reach the other program.
const BOUND_MS = 10000;

const KNOWN = {
  // Known failures: the open issue whose fault the step meets, by its title.
};

const A = new Person('A', 'ada@harbor.test', 'Ada Lind');
const B = new Person('B', 'ben@harbor.test', 'Ben Ortiz');
const people = [A, B];
const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-scenario-server-'));
let server = null;
let ports = null;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function startDevServer() {
  server = await startServer({
    port: ports.base, altPort: ports.alt, stateFile: path.join(stateDir, 'state.json'), testHooks: true, log: 'quiet',
  });
}

const baseUrl = () => `http://127.0.0.1:${ports.base}/`;

async function shots(step) {
  for (const person of people) if (person.app) await person.screenshot(step);
}

// Runs one step; a step that failed leaves its screenshots too.
function step(number, name, body) {
  const options = KNOWN[number] ? { todo: KNOWN[number] } : {};
  test(`${number}. ${name}`, options, async () => {
    try {
      await body();
    } finally {
      await shots(number).catch(() => {});
    }
  });
}

// ---- what a person sees

const evaluate = (person, fn, ...args) => person.page.evaluate(`(${fn})(...${JSON.stringify(args)})`);

function sidebarNames(person) {
  return evaluate(person, () => Array.from(document.querySelectorAll('#conversations .conv-name')).map((n) => n.textContent));
}

function headerTitle(person) {
  return evaluate(person, () => document.getElementById('conv-title').textContent);
}

// The open timeline: one entry per message row, with the text as shown.
function timeline(person) {
  return evaluate(person, () => Array.from(document.querySelectorAll('#timeline .msg')).map((row) => {
    const text = row.querySelector('.msg-text');
    return text ? text.textContent : '';
  }));
}

async function sees(person, what, check, timeoutMs = BOUND_MS) {
  const started = Date.now();
  await until(`${person.label} to see ${what}`, check, timeoutMs, 50);
  return Date.now() - started;
}

// ---- the run

test.before(async () => {
  assert.ok(loopbackOnly(), 'the suite runs inside a loopback-only network namespace (see tests/CMakeLists.txt)');
  ports = { base: await freePort(), alt: await freePort() };
  await startDevServer();
  A.bus = await startDesktopBus(A.home);
  for (const person of people) await person.start(baseUrl());
});

test.after(async () => {
  for (const person of people) await person.stop().catch(() => {});
  await stopDesktopBus(A.bus);
  if (server) await server.close();
});

async function signIn(person) {
  await until(`${person.label}'s signed-out card`, async () => (await person.screen()) === 'gate' &&
    (await person.page.evaluate("Boolean(document.querySelector('#gate-card button.primary'))")));
  await person.hands.click('#gate-card button.primary');
  const account = await person.accountPage();
  try {
    const hands = new (require('./support/people').Hands)(account);
    await hands.fill('#email', person.email);
    await hands.fill('#password', PASSWORD);
    await hands.click('#submit');
  } finally {
    account.close();
  }
  await until(`${person.label} in the app`, async () => (await person.screen()) === 'app', 30000);
}

step(1, 'both sign in through the sign-in window; A creates a channel and invites B', async () => {
  // B first, so that A finds B's keys when inviting.
  await signIn(B);
  await signIn(A);
  await A.hands.click('#conversations button[aria-label="New channel"]');
  await A.hands.fill('#dialogs input[placeholder="incident-response"]', 'launch-review');
  await A.hands.click('#dialogs .dialog-actions .primary');
  await until('the new channel to open', async () => (await headerTitle(A)).includes('launch-review'));
  await A.hands.click('#conv-actions button[aria-label="Details"]');
  await A.hands.click('#details button', 'Add people');
  await A.hands.fill('#dialogs .picker input[type="search"]', 'Ben');
  await A.hands.click('#dialogs .person', 'Ben Ortiz');
  await A.hands.click('#dialogs .dialog-actions .primary', 'Add');
  await until('the dialog to close', () => evaluate(A, () => !document.querySelector('#dialogs .dialog')));
  await sees(B, 'the channel in the sidebar', async () => (await sidebarNames(B)).includes('launch-review'));
});
