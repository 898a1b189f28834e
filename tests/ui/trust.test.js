// Trust on first use in app.js: the six states, pins bound to the identity they were made for,
// public keys of current and older identity versions, and the two fingerprint dialogs.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');
const { internals } = require('./support/page-hooks');
const { signInByLink } = require('./support/chat-pages');
const { startServer } = require('../../devserver/app.js');

const LIMIT = { timeout: 120000 };
const ORIGIN = 'http://127.0.0.1:9';
const PIN_KEY = `lumra-chat:pins:${ORIGIN}:1`;

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

function spki() {
  const { publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  return publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
}

function identity(version) {
  return { version, ecdh: spki(), sign: spki() };
}

function fingerprint(id) {
  const digest = crypto.createHash('sha256').update(Buffer.concat([Buffer.from(id.ecdh, 'base64'), Buffer.from(id.sign, 'base64')])).digest();
  return digest.subarray(0, 16).toString('hex').replace(/(.{4})(?!$)/g, '$1 ');
}

// A page whose state holds a signed-in user 1 on ORIGIN and the given people; pins as given.
function withPeople(fn) {
  return async () => {
    const bridge = new NativeBridge();
    bridge.answer('api', { status: 200, body: null });
    const opened = await openPage(browser, site, { bridge, init: internals });
    const page = opened.page;
    const setUp = (users, pins) => page.evaluate(({ users: list, pins: map, origin }) => {
      const app = window.__app;
      app.state.config = { origin, device_kind: 'computer', platform: 'linux' };
      app.state.me = { id: 1, name: 'Me', email: 'me@harbor.test' };
      app.state.users = new Map(list.map((u) => [u.id, u]));
      app.state.pins = map;
      app.state.oldIdentities = new Map();
      localStorage.clear();
    }, { users, pins, origin: ORIGIN });
    try {
      await fn(page, bridge, setUp);
    } finally {
      await opened.close();
      await bridge.close();
    }
  };
}

const A1 = identity(1);
const A1b = identity(1);
const A2 = identity(2);
const A3 = identity(3);
const A3b = identity(3);
const pin = (id, extra = {}) => ({ v: id.version, fp: fingerprint(id), verified: false, ...extra });

// [label, pin before (or null), the record's identity (or null / a raw value), state, pin after]
const TRANSITIONS = [
  ['no keys and no pin', null, null, 'none', null],
  ['no keys leaves an existing pin alone', pin(A2), null, 'none', pin(A2)],
  ['first sighting pins silently', null, A1, 'new', { ...pin(A1), seen: { 1: fingerprint(A1) } }],
  ['same version and keys', pin(A1), A1, 'ok', pin(A1)],
  ['same version and keys, verified', pin(A1, { verified: true }), A1, 'verified', pin(A1, { verified: true })],
  ['same version, other keys', pin(A1), A1b, 'mismatch', pin(A1)],
  ['a higher version is a reset', pin(A2), A3, 'reset', pin(A2)],
  ['a lower version contradicts the pin', pin(A3), A2, 'mismatch', pin(A3)],
  ['a higher version seen before with other keys', pin(A2, { seen: { 2: fingerprint(A2), 3: fingerprint(A3) } }), A3b, 'mismatch',
    pin(A2, { seen: { 2: fingerprint(A2), 3: fingerprint(A3) } })],
  ['a higher version seen before with the same keys', pin(A2, { seen: { 2: fingerprint(A2), 3: fingerprint(A3) } }), A3, 'reset',
    pin(A2, { seen: { 2: fingerprint(A2), 3: fingerprint(A3) } })],
  ['a version that is not a number', null, { version: '2', ecdh: A2.ecdh, sign: A2.sign }, 'none', null],
  ['keys that are not base64', null, { version: 2, ecdh: '***', sign: '%%%' }, 'mismatch', null],
];

test('reviewPins: one table of transitions with and without pins', LIMIT, withPeople(async (page, bridge, setUp) => {
  for (const [label, before, id, expected, after] of TRANSITIONS) {
    await setUp([{ id: 7, name: 'Ben', identity: id }], before ? { 7: before } : {});
    const seen = await page.evaluate(async (key) => {
      const app = window.__app;
      await app.reviewPins();
      const user = app.state.users.get(7);
      return { trust: user.trust, pin: app.state.pins[7] || null, stored: localStorage.getItem(key), fingerprint: user.fingerprint || null };
    }, PIN_KEY);
    assert.equal(seen.trust, expected, label);
    assert.deepEqual(seen.pin, after, label);
    assert.equal(seen.stored === null, expected !== 'new', `${label}: the map is stored only when a pin was added`);
    if (expected === 'new') assert.deepEqual(JSON.parse(seen.stored), { 7: after }, label);
    if (id && Number.isInteger(id.version) && expected !== 'mismatch') assert.equal(seen.fingerprint, fingerprint(id), label);
  }
}));

test('a record replaced with other keys is not trusted until it is reviewed again', LIMIT, withPeople(async (page, bridge, setUp) => {
  await setUp([{ id: 7, name: 'Ben', identity: A1 }], {});
  const seen = await page.evaluate(async (other) => {
    const app = window.__app;
    await app.reviewPins();
    const first = app.trustOf(app.state.users.get(7));
    app.putUser({ id: 7, name: 'Ben', identity: other });
    const replaced = app.trustOf(app.state.users.get(7));
    const members = app.untrustedMembers({ members: [{ user: 7 }] }).length;
    const keys = await app.publicKeys(7, 1).then(() => 'keys', (e) => e.message);
    return { first, replaced, members, keys, after: app.trustOf(app.state.users.get(7)) };
  }, A1b);
  assert.deepEqual(seen, { first: 'new', replaced: 'unreviewed', members: 0, keys: 'key-mismatch', after: 'mismatch' });
}));

test('publicKeys: current and older versions under mismatch, a substituted old version, unknown keys asked again', LIMIT, withPeople(async (page, bridge, setUp) => {
  // Ben is under mismatch at version 3; his version 2 is fetched from the server.
  await setUp([{ id: 7, name: 'Ben', identity: A3b }], { 7: pin(A3) });
  bridge.on('api', (args) => {
    if (args.path === 'identities/7/2') return { status: 200, body: { version: 2, ...A2 } };
    return { status: 404, body: { error: { code: 'not_found', message: 'No such identity.' } } };
  });
  const mismatch = await page.evaluate(async () => {
    const app = window.__app;
    await app.reviewPins();
    const run = (u, v) => app.publicKeys(u, v).then((k) => [k.ecdh.type, k.sign.type, k.sign.usages.join()], (e) => e.message);
    return { state: app.state.users.get(7).trust, current: await run(7, 3), older: await run(7, 2), again: await run(7, 2) };
  });
  assert.deepEqual(mismatch, { state: 'mismatch', current: 'key-mismatch', older: ['public', 'public', 'verify'], again: ['public', 'public', 'verify'] });
  assert.deepEqual(bridge.callsTo('api').map((c) => c.args.path), ['identities/7/2'], 'a fetched version is asked for once');

  // Cleo moved from version 2 to 3 and was accepted; the server now answers other keys for her version 2.
  bridge.clear();
  const substituted = identity(2);
  await setUp([{ id: 8, name: 'Cleo', identity: A3 }], { 8: pin(A3, { seen: { 2: fingerprint(A2), 3: fingerprint(A3) } }) });
  let answer = substituted;
  bridge.on('api', () => ({ status: 200, body: { version: 2, ...answer } }));
  const old = await page.evaluate(async () => {
    const app = window.__app;
    await app.reviewPins();
    const run = (u, v) => app.publicKeys(u, v).then(() => 'keys', (e) => e.message);
    const out = { state: app.state.users.get(8).trust, substituted: await run(8, 2) };
    app.state.oldIdentities.clear();
    return out;
  });
  assert.deepEqual(old, { state: 'ok', substituted: 'key-mismatch' });
  answer = A2;
  assert.equal(await page.evaluate(() => window.__app.publicKeys(8, 2).then(() => 'keys', (e) => e.message)), 'keys', 'the keys seen for version 2 are given');

  // A version the server does not have is unknown, and the next request asks again.
  bridge.clear();
  bridge.answer('api', { status: 404, body: { error: { code: 'not_found', message: 'No such identity.' } } });
  const unknown = await page.evaluate(async () => {
    const app = window.__app;
    const run = (u, v) => app.publicKeys(u, v).then(() => 'keys', (e) => e.message);
    const both = await Promise.all([run(9, 1), run(9, 1)]);
    return { both, later: await run(9, 1), odd: await run('9/../x', 1), fraction: await run(9, 1.5) };
  });
  assert.deepEqual(unknown, { both: ['unknown-key', 'unknown-key'], later: 'unknown-key', odd: 'unknown-key', fraction: 'unknown-key' });
  assert.deepEqual(bridge.callsTo('api').map((c) => c.args.path), ['identities/9/1', 'identities/9/1'],
    'concurrent requests share one fetch, a failed one is asked again, odd ids are never sent');
}));

test('identity lookup against the development server: a stored version, a missing one', LIMIT, async () => {
  const server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  const bridge = new NativeBridge({ server: server.origins.base, link: 'hook' });
  const opened = await openPage(browser, site, { bridge, init: internals });
  try {
    const record = { ecdh: A1.ecdh, sign: A1.sign, sealed: crypto.randomBytes(64).toString('base64'), kdf: { alg: 'lumra-identity/v1' } };
    const stored = await fetch(`${server.origins.base}/__test/users/2/identity`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ record }),
    });
    assert.equal(stored.status, 200, await stored.text());
    await signInByLink(opened.page, bridge, 'ada@harbor.test');
    // The page's own start-up loads the directory and enters the app; the look-up below then
    // starts from a state that knows nobody, so it has to ask the server.
    await opened.page.waitForFunction(() => document.body.dataset.screen === 'app', null, { timeout: 20000 });
    const seen = await opened.page.evaluate(async () => {
      const app = window.__app;
      app.state.me = { id: 1 };
      app.state.users = new Map();
      const found = await app.identityRecord(2, 1);
      const missing = await app.identityRecord(2, 5);
      return { found: found && [found.ecdh, found.sign], missing, cached: Array.from(app.state.oldIdentities.keys()) };
    });
    assert.deepEqual(seen, { found: [A1.ecdh, A1.sign], missing: null, cached: ['2:1'] });
  } finally {
    await opened.close();
    await bridge.close();
    await server.close();
  }
});

test('confirmNewKeys: refuses a mismatch without a dialog, asks about resets, pins exactly what it showed', LIMIT, withPeople(async (page, bridge, setUp) => {
  const people = [
    { id: 7, name: '<b>Ben</b>', identity: A3 },
    { id: 8, name: 'Cleo', identity: A1b },
    { id: 9, name: 'Dan', identity: A2 },
  ];
  const pins = { 7: pin(A2), 8: pin(A1), 9: pin(A1) };
  await setUp(people, pins);
  const refused = await page.evaluate(async () => {
    const app = window.__app;
    await app.reviewPins();
    const users = [7, 8].map((id) => app.state.users.get(id));
    const message = await app.confirmNewKeys(users).then(() => 'confirmed', (e) => e.message);
    return { states: [7, 8, 9].map((id) => app.state.users.get(id).trust), message, dialogs: document.querySelectorAll('#dialogs .dialog').length };
  });
  assert.deepEqual(refused, {
    states: ['reset', 'mismatch', 'reset'],
    message: 'The keys the server gave for Cleo changed without a reset. Check their fingerprint in Details before sharing anything.',
    dialogs: 0,
  });

  const ask = (ids, how) => page.evaluate(async ({ list, way }) => {
    const app = window.__app;
    const outcome = app.confirmNewKeys(list.map((id) => app.state.users.get(id))).then(() => 'confirmed', (e) => e.message);
    const dialog = document.querySelector('#dialogs .dialog');
    const shown = {
      title: dialog.getAttribute('aria-label'),
      copy: dialog.querySelector('.dialog-copy').textContent,
      rows: Array.from(dialog.querySelectorAll('.fingerprint-row')).map((r) => [r.querySelector('span').textContent, r.querySelector('code').textContent]),
      buttons: Array.from(dialog.querySelectorAll('.dialog-actions button')).map((b) => b.textContent),
      markup: dialog.querySelectorAll('.dialog-body b').length,
    };
    if (way === 'replace') app.putUser({ id: list[0], name: 'Ben', identity: { version: 4, ecdh: app.state.users.get(9).identity.ecdh, sign: app.state.users.get(9).identity.sign } });
    if (way === 'cancel') dialog.querySelector('.dialog-actions .secondary').click();
    else dialog.querySelector('.dialog-actions .primary').click();
    return { shown, outcome: await outcome, pins: JSON.parse(JSON.stringify(app.state.pins)), states: list.map((id) => app.trustOf(app.state.users.get(id))) };
  }, { list: ids, way: how });

  const cancelled = await ask([7], 'cancel');
  assert.deepEqual(cancelled.shown, {
    title: 'Keys changed',
    copy: '<b>Ben</b> has new keys. Check each fingerprint with them before your computer shares the channel key.',
    rows: [['<b>Ben</b>', fingerprint(A3)]],
    buttons: ['Cancel', 'Share the key'],
    markup: 0,
  });
  assert.deepEqual([cancelled.outcome, cancelled.pins, cancelled.states], ['cancelled', pins, ['reset']]);

  const shared = await ask([7, 9], 'share');
  assert.equal(shared.shown.copy, '<b>Ben</b>, Dan have new keys. Check each fingerprint with them before your computer shares the channel key.');
  assert.deepEqual(shared.shown.rows, [['<b>Ben</b>', fingerprint(A3)], ['Dan', fingerprint(A2)]]);
  assert.equal(shared.outcome, 'confirmed');
  assert.deepEqual(shared.states, ['ok', 'ok']);
  assert.deepEqual(shared.pins[7], { v: 3, fp: fingerprint(A3), verified: false, seen: { 2: fingerprint(A2), 3: fingerprint(A3) } });
  assert.deepEqual(shared.pins[9], { v: 2, fp: fingerprint(A2), verified: false, seen: { 1: fingerprint(A1), 2: fingerprint(A2) } });
  assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), PIN_KEY))[7], shared.pins[7], 'the pins are stored');

  // The keys change again while the dialog is open: nothing is pinned.
  await setUp(people, pins);
  await page.evaluate(() => window.__app.reviewPins());
  const moved = await ask([7], 'replace');
  assert.equal(moved.outcome, 'The keys of Ben changed again meanwhile. Check the new fingerprint before sharing anything.');
  assert.deepEqual(moved.pins[7], pins[7]);
  assert.deepEqual(moved.states, ['unreviewed']);
}));

test('verifyDialog: the sentence for each state; "It matches" pins the shown keys as verified', LIMIT, withPeople(async (page, bridge, setUp) => {
  const people = [
    { id: 7, name: 'Ben', identity: A1b },
    { id: 8, name: 'Cleo', identity: A3 },
    { id: 9, name: 'Dan', identity: A2 },
  ];
  await setUp(people, { 7: pin(A1), 8: pin(A2), 9: pin(A2) });
  const open = (id, how) => page.evaluate(async ({ user, way }) => {
    const app = window.__app;
    await app.reviewPins();
    app.verifyDialog(app.state.users.get(user));
    const dialog = document.querySelector('#dialogs .dialog');
    const shown = [dialog.getAttribute('aria-label'), dialog.querySelector('.dialog-copy').textContent, dialog.querySelector('code.fingerprint-large').textContent,
      Array.from(dialog.querySelectorAll('.dialog-actions button')).map((b) => b.textContent)];
    if (way === 'replace') app.putUser({ id: user, name: 'Ben', identity: { ...app.state.users.get(user).identity, version: 9 } });
    if (way === 'later') dialog.querySelector('.dialog-actions .secondary').click();
    else dialog.querySelector('.dialog-actions .primary').click();
    const toasts = Array.from(document.querySelectorAll('#toasts .toast-error')).map((t) => t.textContent);
    return { shown, open: document.querySelectorAll('#dialogs .dialog').length, trust: app.trustOf(app.state.users.get(user)), pin: app.state.pins[user], toasts };
  }, { user: id, way: how });

  const mismatch = await open(7, 'match');
  assert.deepEqual(mismatch.shown, ['Verify Ben',
    'The server handed out different keys for Ben without a reset. That should never happen. Do not share anything with them until the fingerprint below matches what they see on their own computer.',
    fingerprint(A1b), ['Not now', 'It matches']]);
  assert.deepEqual([mismatch.open, mismatch.trust], [0, 'verified']);
  assert.deepEqual(mismatch.pin, { v: 1, fp: fingerprint(A1b), verified: true, seen: { 1: fingerprint(A1b) } });

  const reset = await open(8, 'later');
  assert.equal(reset.shown[1], 'Cleo reset their keys. Check the new fingerprint with them before trusting it.');
  assert.deepEqual([reset.open, reset.trust, reset.pin], [0, 'reset', pin(A2)]);

  const plain = await open(9, 'match');
  assert.equal(plain.shown[1], 'Ask Dan to open Settings, Security in Lumra Chat and read out their fingerprint. If it matches, mark them verified.');
  assert.equal(plain.trust, 'verified');

  const moved = await open(8, 'replace');
  assert.deepEqual(moved.pin, pin(A2), 'keys that changed while the dialog was open are not pinned');
  assert.deepEqual(moved.toasts, ['The keys of Cleo changed again meanwhile. Check the new fingerprint before sharing anything.']);
}));

test('untrustedMembers: members under a warning in member order, without me, the excluded one or unknown ids', LIMIT, withPeople(async (page, bridge, setUp) => {
  await setUp([
    { id: 1, name: 'Me', identity: A1b },
    { id: 7, name: 'Ben', identity: A3 },
    { id: 8, name: 'Cleo', identity: A1b },
    { id: 9, name: 'Dan', identity: A1 },
    { id: 10, name: 'Eve' },
  ], { 1: pin(A1), 7: pin(A2), 8: pin(A1), 9: pin(A1) });
  const ids = await page.evaluate(async () => {
    const app = window.__app;
    await app.reviewPins();
    const channel = { members: [{ user: 8 }, { user: 1 }, { user: 42 }, { user: 10 }, { user: 9 }, { user: 7 }, 'junk', { user: 'x' }] };
    return [app.untrustedMembers(channel).map((u) => u.id), app.untrustedMembers(channel, 8).map((u) => u.id), app.untrustedMembers({}).length];
  });
  assert.deepEqual(ids, [[8, 7], [7], 0]);
}));
