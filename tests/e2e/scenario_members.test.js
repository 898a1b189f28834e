// Membership that the other member's program confirms, in two real programs on one development
// server, inside a network namespace that has nothing but loopback: A makes a channel with B and
// adds C, who has not set up Lumra Chat yet; B's program reads the addition as A's signed act and
// lists C as a member who gets access later, not as someone only the server added. Then the
// server, by itself, lists C in a second channel: both programs show C as added by the server,
// not confirmed. Then A adds a guest from another company, O, by address: B's and O's programs
// name everyone, with their company and a fingerprint to verify, from the first moment. Last,
// the server, in front of A's program only (a loopback proxy, tests/e2e/support/proxy.js), lists
// an account of its own in a channel of A and B, with keys it made, owed the first key version
// and with a rotation asked for: no key copy it can open leaves A's program, A sees the account
// as added by the server, and B still reads A's next message.
// Screenshots: build/screens/e2e-members-*.png.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('../../devserver/app.js');
const { Person, loopbackOnly, until, evaluate } = require('./support/people');
const { startProxy } = require('./support/proxy');
const { copiesFor } = require('../ui/support/hostile');
const oracle = require('../ui/support/oracle');

const PASSWORD = 'lumra-demo-2025';
const BOUND_MS = 30000;

const A = new Person('A', 'ada@harbor.test', 'Ada Lind');
const B = new Person('B', 'ben@harbor.test', 'Ben Ortiz');
const O = new Person('O', 'omar@outside.test', 'Omar Haddad');
let server = null;
// A's program reaches the server only through this middle, which plays the server's lies.
let proxy = null;

async function shots(step) {
  for (const person of [A, B, O]) if (person.app) await person.screenshot(`members-${step}`).catch(() => {});
}

const systemLines = (person) => evaluate(person, () => Array.from(document.querySelectorAll('#timeline .system span')).map((n) => n.textContent));
const memberRows = (person) => evaluate(person, () => Array.from(document.querySelectorAll('#details .member-row')).map((row) => [
  row.querySelector('b').textContent, row.querySelector('small').textContent,
]));
const fingerprintNames = (person) => evaluate(person, () => Array.from(document.querySelectorAll('#details .fingerprint-row')).map((row) => row.firstChild.textContent));
// Every name the page draws in system lines, sender names and member rows, from now on.
function watchNames() {
  window.__drawn = [];
  const note = () => {
    for (const n of document.querySelectorAll('#timeline .system span, #timeline .msg-head b, #details .member-row b')) window.__drawn.push(n.textContent);
  };
  new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
}
// Waits until `read()` answers `expected`; shows the difference when it never does.
async function showsSoon(what, read, expected) {
  try {
    await until(what, async () => JSON.stringify(await read()) === JSON.stringify(expected), BOUND_MS);
  } catch {
    assert.deepEqual(await read(), expected, what);
  }
}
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
  proxy = await startProxy(server.origins.base);
  await B.start(server.origins.base + '/');
  await A.start(proxy.origin + '/');
});

test.after(async () => {
  for (const person of [A, B, O]) await person.stop().catch(() => {});
  if (proxy) await proxy.close();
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

test('a guest from another company added by address is named, at their company and with a fingerprint, on every side from the first moment', async () => {
  try {
    await O.start(server.origins.base + '/');
    await O.signIn(PASSWORD, 30000);
    await openWithDetails(A, 'launch-room');
    await openWithDetails(B, 'launch-room');
    await evaluate(B, watchNames);
    await evaluate(O, watchNames);
    await A.hands.click('#details button', ' Add people');
    await A.hands.fill('#dialogs .picker input[type="search"]', 'omar@outside.test');
    await until('the look-up to choose Omar', () => evaluate(A, () => Array.from(document.querySelectorAll('#dialogs .picker .person'))
      .some((row) => row.textContent.includes('Omar Haddad') && row.querySelector('input').checked)), BOUND_MS);
    await A.hands.click('#dialogs .dialog-actions .primary');
    await until('B to read the addition', async () => (await systemLines(B)).includes('Ada Lind added Omar Haddad.'), BOUND_MS);
    await until('B to list Omar', async () => (await memberRows(B)).some((r) => r[0] === 'Omar Haddad'), BOUND_MS);
    assert.deepEqual((await memberRows(B)).find((r) => r[0] === 'Omar Haddad'), ['Omar Haddad', 'Member · outside.test']);
    await until('B to show Omar\'s fingerprint', async () => (await fingerprintNames(B)).includes('Omar Haddad'), BOUND_MS);

    await openWithDetails(O, 'launch-room');
    await until('O to list the members', async () => (await memberRows(O)).length === 4, BOUND_MS);
    assert.deepEqual(await memberRows(O), [
      ['Ada Lind', 'Owner · harbor.test'], ['Ben Ortiz', 'Member · harbor.test'],
      ['Cleo Park', 'Member · harbor.test · gets access when they first open Lumra Chat'], ['Omar Haddad (you)', 'Member'],
    ]);
    await until('O to show the fingerprints', async () => (await fingerprintNames(O)).join('|') === 'Ada Lind|Ben Ortiz|Omar Haddad', BOUND_MS);
    await B.hands.fill('#composer-input', 'Welcome, Omar');
    await B.hands.press('Enter');
    await until('O to read B\'s welcome', () => evaluate(O, () => Array.from(document.querySelectorAll('#timeline .msg-text')).some((n) => n.textContent === 'Welcome, Omar')), BOUND_MS);
    assert.equal(await evaluate(O, () => document.querySelectorAll('#timeline .tag.warn').length), 0, 'no message reads as signed with unchecked keys');
    await shots('guest');
    for (const person of [B, O]) {
      const drawn = await evaluate(person, () => window.__drawn);
      assert.deepEqual(drawn.filter((text) => text.includes('Former staff member')), [], `${person.label} never drew a former staff member`);
    }
  } finally {
    await shots('guest-end');
  }
});

// An account the server makes up: a colleague at Ada's company, with keys only it holds.
const MALLORY_ID = 90;

test('an account the server lists by itself, owed the first key and with a rotation asked for, gets no copy it can open, and A sees it added by the server', async () => {
  try {
    await newChannel(A, 'audit-room', 'Ben Ortiz');
    const channel = await evaluate(A, () => {
      const found = window.LumraApp.state.channels.get(window.LumraApp.state.active);
      return { id: found.id, uid: found.uid, version: found.key_version };
    });
    assert.equal(channel.version, 1);
    const keys = oracle.randomPkcs8();
    const made = { ...keys, identity: { version: 1, ecdh: keys.record.ecdh, sign: keys.record.sign } };
    const mara = { id: MALLORY_ID, name: 'Mara Quinn', email: 'mara@harbor.test', initials: 'MQ', org: 1, identity: made.identity };
    const withMara = (body) => (body && Array.isArray(body.users) ? { ...body, users: body.users.filter((u) => u.id !== MALLORY_ID).concat([mara]) } : body);
    proxy.rewrite('GET', 'directory', withMara);
    proxy.rewrite('GET', 'bootstrap', withMara);
    proxy.rewrite('GET', `users/${MALLORY_ID}`, () => proxy.reply(200, mara));
    proxy.rewrite('GET', `identities/${MALLORY_ID}/1`, () => proxy.reply(200, made.identity));
    proxy.rewriteChannel(channel.id, (record) => ({
      ...record,
      rotation_needed: record.key_version === 1 ? true : record.rotation_needed,
      members: record.members.some((m) => m.user === MALLORY_ID) ? record.members
        : [...record.members, { user: MALLORY_ID, role: 'member', needs_key: true, awaiting_keys: [1] }],
    }));
    // A's program reads it all again, as after a restart.
    await A.page.send('Page.reload');
    await until('A in the app again', async () => (await A.screen()) === 'app', BOUND_MS);
    await openWithDetails(A, 'audit-room');
    await showsSoon('A to show Mara as not confirmed', () => memberRows(A), [
      ['Ada Lind (you)', 'Owner'], ['Ben Ortiz', 'Member'], ['Mara Quinn', 'Member · added by the server, not confirmed'],
    ]);
    await showsSoon('A to say so in the timeline', () => evaluate(A, () => Array.from(document.querySelectorAll('#timeline .notice')).map((n) => n.textContent)),
      ['Mara Quinn was added by the server, not confirmed. Nothing is shared with them until someone here confirms them in Details.']);

    await A.hands.click('#composer-input');
    await A.hands.type('Audit figures for Thursday');
    await A.hands.press('Enter');
    await until('A\'s message to reach the server', async () => proxy.sent('POST', `channels/${channel.id}/messages`).length === 1, BOUND_MS);
    await openWithDetails(B, 'audit-room');
    await until('B to read A\'s message', () => evaluate(B, () => Array.from(document.querySelectorAll('#timeline .msg-text')).some((n) => n.textContent === 'Audit figures for Thursday')), BOUND_MS);
    await shots('server-account');

    // The server's view: no copy of any version opens with the keys it made, the rotation it
    // asked for went to A and B only (each attempt), and the message went under a new version.
    assert.deepEqual(copiesFor(proxy.requests, channel.uid, made), []);
    const rotations = proxy.sent('POST', `channels/${channel.id}/keys`).map((r) => r.envelopes.map((e) => e.recipient).sort().join(' '));
    assert.deepEqual([...new Set(rotations)], ['1 2']);
    assert.ok(proxy.sent('POST', `channels/${channel.id}/messages`).every((m) => m.key_version > 1), 'the message went under a new key version');
    const toMara = proxy.requests.filter((r) => r.method !== 'GET' && JSON.stringify(r.body || {}).includes(`"recipient":${MALLORY_ID}`));
    assert.deepEqual(toMara, [], 'nothing is addressed to the account the server made');
    // B's program, which hears the honest server, lists only A and B.
    assert.deepEqual((await memberRows(B)).map((r) => r[0]), ['Ada Lind', 'Ben Ortiz (you)']);
  } finally {
    await shots('server-account-end');
  }
});
