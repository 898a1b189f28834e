// Membership that the other member's program confirms, in two real programs on one development
// server, inside a network namespace that has nothing but loopback: A makes a channel with B and
// adds C, who has not set up Lumra Chat yet; B's program reads the addition as A's signed act and
// lists C as a member who gets access later, not as someone only the server added. Then the
// server, by itself, lists C in a second channel: both programs show C as added by the server,
// not confirmed. Screenshots: build/screens/e2e-members-*.png.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('../../devserver/app.js');
const { Person, loopbackOnly, until, evaluate } = require('./support/people');

const PASSWORD = 'lumra-demo-2025';
const BOUND_MS = 30000;

const A = new Person('A', 'ada@harbor.test', 'Ada Lind');
const B = new Person('B', 'ben@harbor.test', 'Ben Ortiz');
let server = null;

async function shots(step) {
  for (const person of [A, B]) if (person.app) await person.screenshot(`members-${step}`).catch(() => {});
}

const systemLines = (person) => evaluate(person, () => Array.from(document.querySelectorAll('#timeline .system span')).map((n) => n.textContent));
const memberRows = (person) => evaluate(person, () => Array.from(document.querySelectorAll('#details .member-row')).map((row) => [
  row.querySelector('b').textContent, row.querySelector('small').textContent,
]));
const title = (person) => evaluate(person, () => document.getElementById('conv-title').textContent);

async function newChannel(person, name, withName) {
  await person.hands.click('#conversations button[aria-label="New channel"]');
  await person.hands.fill('#dialogs input[placeholder="incident-response"]', name);
  if (withName) await person.hands.click('#dialogs .picker .person', withName, { timeoutMs: BOUND_MS });
  await person.hands.click('#dialogs .dialog-actions .primary');
  await until(`the channel ${name} to open`, async () => (await title(person)).includes(name), BOUND_MS);
}

async function openWithDetails(person, name) {
  await person.hands.click('#conversations .conv-name', name, { timeoutMs: BOUND_MS });
  await until(`${name} to open`, async () => (await title(person)).includes(name), BOUND_MS);
  const open = await evaluate(person, () => !document.getElementById('details').hidden);
  if (!open) await person.hands.click('#conv-actions button[aria-label="Details"]');
}

test.before(async () => {
  assert.ok(loopbackOnly(), 'the suite runs inside a loopback-only network namespace (see tests/CMakeLists.txt)');
  server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  for (const person of [B, A]) await person.start(server.origins.base + '/');
});

test.after(async () => {
  for (const person of [A, B]) await person.stop().catch(() => {});
  if (server) await server.close();
});

test('an invitation by the owner is confirmed by the other member\'s program; a listing by the server alone is not', async () => {
  try {
    await B.signIn(PASSWORD, 30000);
    await A.signIn(PASSWORD, 30000);
    await newChannel(A, 'launch-room', 'Ben Ortiz');
    await openWithDetails(A, 'launch-room');
    await A.hands.click('#details button', ' Add people');
    await A.hands.click('#dialogs .picker .person', 'Cleo Park', { timeoutMs: BOUND_MS });
    await A.hands.click('#dialogs .dialog-actions .primary');
    await until('A to see the addition', async () => (await systemLines(A)).includes('Ada Lind added Cleo Park.'), BOUND_MS);

    await openWithDetails(B, 'launch-room');
    await until('B to read the addition as A\'s', async () => (await systemLines(B)).includes('Ada Lind added Cleo Park.'), BOUND_MS);
    await until('B to list Cleo', async () => (await memberRows(B)).some((r) => r[0] === 'Cleo Park'), BOUND_MS);
    await shots('invited');
    assert.deepEqual(await memberRows(B), [
      ['Ada Lind', 'Owner'], ['Ben Ortiz (you)', 'Member'], ['Cleo Park', 'Member · gets access when they first open Lumra Chat'],
    ]);
    assert.deepEqual(await systemLines(B), ['Ada Lind created this channel.', 'Ada Lind added Cleo Park.']);

    // A second channel, where the server adds Cleo by itself: a bare request that carries no
    // statement, as the server could make up. Both programs show her as not confirmed.
    await newChannel(A, 'quiet-room', 'Ben Ortiz');
    const added = await evaluate(A, async () => {
      const reply = await window.LumraBridge.api('GET', 'channels');
      const newest = Math.max(...reply.channels.map((c) => c.id));
      const fresh = await window.LumraBridge.api('POST', `channels/${newest}/members`, { members: [{ user: 3, history: true }] });
      return fresh.members.map((m) => m.user);
    });
    assert.deepEqual(added, [1, 2, 3]);
    for (const person of [A, B]) {
      await openWithDetails(person, 'quiet-room');
      await until(`${person.label} to show Cleo as not confirmed`, async () => (await memberRows(person)).some((r) => r[0] === 'Cleo Park' && r[1].includes('added by the server, not confirmed')), BOUND_MS);
      assert.ok((await systemLines(person)).includes('The server reports that Ada Lind added Cleo Park.'));
    }
    await shots('server-added');
  } finally {
    await shots('end');
  }
});
