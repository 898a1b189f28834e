// Channel keys and rotation in app.js: the key cache and its retry, names and titles, forged
// copies and names, the automatic rotation's conditions, and a rotation race between two
// pages on the development server.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');
const { internals, people } = require('./support/page-hooks');
const { worldHelpers } = require('./support/chat-world');
const { signInByLink, freshKeys } = require('./support/chat-pages');
const { startServer } = require('../../devserver/app.js');

const LIMIT = { timeout: 120000 };
const UNREADABLE_NAME = 'The channel name could not be decrypted, so the key was not changed.';

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

// Me (user 1) and Ben (user 2) in a channel 10 that I own and whose name Ben sealed, on the
// signed-out card.
const WORLD = {
  me: { name: 'Me', email: 'me@harbor.test' }, ben: { name: 'Ben' }, owner: 1, fields: { rotation_needed: false },
  name: { name: 'Plans <b>', topic: 'Q3' }, shell: false,
};

function withWorld(fn) {
  return async () => {
    const bridge = new NativeBridge();
    const opened = await openPage(browser, site, { bridge, init: [internals, people, worldHelpers] });
    try {
      await opened.page.evaluate((shape) => window.__world(shape), WORLD);
      await fn(opened.page, bridge, opened);
    } finally {
      await opened.close();
      await bridge.close();
    }
  };
}

test('channelKey: two calls share one unwrap; a version without my copy answers null and caches nothing', LIMIT, withWorld(async (page) => {
  const seen = await page.evaluate(async () => {
    const app = window.__app;
    const lc = window.LumraCrypto;
    const channel = window.__w.channel;
    const original = lc.unwrapKey;
    let unwraps = 0;
    lc.unwrapKey = (opts) => { unwraps += 1; return original(opts); };
    const [a, b] = await Promise.all([app.channelKey(channel, 1), app.channelKey(channel, 1)]);
    const raw = [await lc.exportRaw(a), await lc.exportRaw(b)];
    const missing = await app.channelKey(channel, 2);
    const cachedMissing = app.state.channelKeys.get(10).has(2);
    lc.unwrapKey = original;
    return { unwraps, same: raw[0] === window.__w.raw && raw[1] === window.__w.raw, missing, cachedMissing, current: app.hasCurrentKey(channel) };
  });
  assert.deepEqual(seen, { unwraps: 1, same: true, missing: null, cachedMissing: false, current: true });
}));

// Applies a change of a table row to a copy of a record: `set` members, `flip` the end of a
// base64 text, `drop` a member.
function changeRecord(record, change) {
  const out = JSON.parse(JSON.stringify(record));
  Object.assign(out, change.set || {});
  if (change.flip) out[change.flip] = out[change.flip].slice(0, -4) + (out[change.flip].slice(-4) === 'AAAA' ? 'BBBB' : 'AAAA');
  if (change.drop) delete out[change.drop];
  return out;
}

// [label, how the record's copy is changed, hasCurrentKey afterwards]
const FORGED = [
  ['a copy addressed to someone else', { set: { recipient: 2 } }, false],
  ['a copy for another identity version of mine', { set: { recipient_identity_version: 2 } }, false],
  ['a copy whose signature does not match', { flip: 'wrapped' }, true],
  ['a copy claimed by another wrapper identity', { set: { wrapper_identity_version: 3 } }, true],
  ['a copy claimed by another user', { set: { wrapped_by: 1 } }, true],
  ['a copy with garbage members', { set: { epk: 42, iv: null } }, true],
];

test('forged or foreign copies of a channel key are never used', LIMIT, withWorld(async (page, bridge) => {
  bridge.answer('api', { status: 404, body: { error: { code: 'not_found', message: 'No such identity.' } } });
  for (const [label, change, current] of FORGED) {
    const e = changeRecord(await page.evaluate(() => window.__w.envelope), change);
    const seen = await page.evaluate(async (forged) => {
      const app = window.__app;
      app.state.channelKeys = new Map();
      const channel = { ...window.__w.channel, envelopes: [forged] };
      return { key: await app.channelKey(channel, 1), current: app.hasCurrentKey(channel) };
    }, e);
    assert.deepEqual(seen, { key: null, current }, label);
  }
}));

test('a copy that would not open is retried only after 30 seconds', LIMIT, withWorld(async (page, bridge) => {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60000);
  // Ben's identity version 4 is not in the user map, so it is fetched: first it is missing.
  let available = false;
  bridge.on('api', () => (available
    ? { status: 200, body: page.__benIdentity }
    : { status: 404, body: { error: { code: 'not_found', message: 'No such identity.' } } }));
  page.__benIdentity = await page.evaluate(() => {
    const app = window.__app;
    const ben = app.state.users.get(2);
    app.state.users.set(2, { id: 2, name: 'Ben', identity: { ...ben.identity, version: 5 } });
    return window.__w.ben.identity;
  });
  const ask = () => page.evaluate(async () => Boolean(await window.__app.channelKey(window.__w.channel, 1)));
  assert.equal(await ask(), false);
  assert.equal(bridge.callsTo('api').length, 1);
  available = true;
  await page.clock.runFor(29000);
  assert.equal(await ask(), false, 'within 30 s the failure stands');
  assert.equal(bridge.callsTo('api').length, 1, 'and nothing is tried');
  await page.clock.runFor(1001);
  assert.equal(await ask(), true, 'after 30 s the copy is tried again');
  assert.deepEqual(bridge.callsTo('api').map((c) => c.args.path), ['identities/2/4', 'identities/2/4']);
}));

test('titles and topics: direct conversations, pending, opened, locked and empty names', LIMIT, withWorld(async (page) => {
  const seen = await page.evaluate(async () => {
    const app = window.__app;
    const named = window.__w.channel;
    const titles = {};
    titles.direct = app.channelTitleSync({ kind: 'direct', members: [{ user: 1 }, { user: 2 }] });
    titles.directAlone = app.channelTitleSync({ kind: 'direct', members: [{ user: 1 }] });
    titles.directGone = app.channelTitleSync({ kind: 'direct', members: [{ user: 1 }, { user: 99 }] });
    titles.noMeta = app.channelTitleSync({ id: 11, kind: 'channel', meta: null });
    titles.emptyCt = app.channelTitleSync({ id: 12, kind: 'channel', meta: { ct: '' } });
    titles.pending = [app.channelTitleSync(named), app.channelTopic(named), app.metaPending(named)];
    const meta = await app.channelMeta(named);
    titles.opened = [app.channelTitleSync(named), app.channelTopic(named), app.metaPending(named), meta];
    titles.cacheKey = app.metaCacheKey(named) === '10:' + named.meta.ct.slice(0, 32);
    const empty = { id: 13, kind: 'channel', meta: { ct: 'x'.repeat(40) } };
    app.state.meta.set(app.metaCacheKey(empty), { name: '', topic: '' });
    titles.emptyName = app.channelTitleSync(empty);
    const failed = { id: 14, kind: 'channel', meta: { ct: 'y'.repeat(40) } };
    app.state.meta.set(app.metaCacheKey(failed), null);
    titles.failed = [app.channelTitleSync(failed), app.channelTopic(failed)];
    titles.other = [app.otherMember({ members: [{ user: 1 }, { user: 2 }] }), app.otherMember({ members: [{ user: 1 }] }), app.otherMember({})];
    return titles;
  });
  assert.deepEqual(seen, {
    direct: 'Ben', directAlone: 'Me', directGone: 'Former staff member', noMeta: 'Locked channel', emptyCt: 'Locked channel',
    pending: ['Decrypting…', '', true],
    opened: ['Plans <b>', 'Q3', false, { name: 'Plans <b>', topic: 'Q3' }],
    cacheKey: true, emptyName: 'Locked channel', failed: ['Locked channel', ''], other: [2, 1, 1],
  });
}));

// The signer's keys are looked up beside the key's copy only where a copy is held: a name
// under a version without one (a channel I was taken out of, say) asks the server nothing.
test('a name under a key version without my copy stays locked and asks the server for no keys', LIMIT, withWorld(async (page, bridge) => {
  bridge.on('api', () => ({ status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } }));
  const seen = await page.evaluate(async () => {
    const app = window.__app;
    const channel = { ...window.__w.channel, id: 15, meta: { ...window.__w.channel.meta, v: 7, idv: 9 } };
    const meta = await app.channelMeta(channel);
    return { meta, title: app.channelTitleSync(channel) };
  });
  assert.deepEqual(seen, { meta: null, title: 'Locked channel' });
  assert.deepEqual(bridge.callsTo('api').map((c) => c.args.path), [], 'no identity was asked for');
}));

// [label, how the sealed name is changed]
const FORGED_NAMES = [
  ['sealed by someone else', { set: { by: 1 } }],
  ['another identity version of the sealer', { set: { idv: 3 } }],
  ['another key version', { set: { v: 2 } }],
  ['a changed ciphertext', { flip: 'ct' }],
  ['a missing signature', { drop: 'sig' }],
  ['members of the wrong type', { set: { v: '1', by: null } }],
];

test('a forged name stays locked, and a rotation refuses to go on without the name', LIMIT, withWorld(async (page, bridge) => {
  bridge.answer('api', { status: 404, body: { error: { code: 'not_found', message: 'No such identity.' } } });
  for (const [label, change] of FORGED_NAMES) {
    const m = changeRecord(await page.evaluate(() => window.__w.channel.meta), change);
    const seen = await page.evaluate(async (forgedMeta) => {
      const app = window.__app;
      app.state.meta = new Map();
      const m = forgedMeta;
      const channel = { ...window.__w.channel, meta: m, rotation_needed: true };
      const meta = await app.channelMeta(channel);
      const rotation = await app.rotateKey(channel, null).then(() => 'rotated', (e) => e.message);
      return { meta, title: app.channelTitleSync(channel), rotation };
    }, m);
    assert.deepEqual(seen, { meta: null, title: 'Locked channel', rotation: UNREADABLE_NAME }, label);
  }
  const sent = bridge.callsTo('api').filter((c) => c.args.method !== 'GET');
  assert.deepEqual(sent, [], 'no rotation was sent');
}));

test('wrapFor: people without keys or under mismatch are refused; a replaced record is reviewed first', LIMIT, withWorld(async (page) => {
  const seen = await page.evaluate(async () => {
    const app = window.__app;
    const lc = window.LumraCrypto;
    const w = window.__w;
    const run = (id) => app.wrapFor(id, { uid: w.uid }, w.key, 3).then((e) => [e.version, e.recipient, e.recipient_identity_version, e.wrapper_identity_version], (e) => e.message);
    app.state.users.set(3, { id: 3, name: 'Cleo <i>' });
    const out = { ben: await run(2), cleo: await run(3), gone: await run(99) };
    const other = await window.__person(2, 4);
    app.putUser({ id: 2, name: 'Ben', identity: other.identity });
    out.replaced = await run(2);
    // Ben opens the copy wrapped for him before the swap with his own keys.
    const envelope = await app.wrapFor(1, { uid: w.uid }, w.key, 3);
    const opened = await lc.unwrapKey({ envelope, channelId: w.uid, recipientId: 1, myEcdh: w.me.keys.ecdh, wrapperSign: (await lc.importPublic(w.me.identity)).sign });
    out.roundTrip = (await lc.exportRaw(opened)) === w.raw;
    return out;
  });
  assert.deepEqual(seen, {
    ben: [3, 2, 4, 1],
    cleo: 'Cleo <i> has not set up Lumra Chat yet.',
    gone: 'Former staff member has not set up Lumra Chat yet.',
    replaced: 'The keys the server gave for Ben changed without a reset. Check their fingerprint before sharing anything.',
    roundTrip: true,
  });
}));

test('the automatic rotation: waits, skips warned members and missing keys, backs off 60 s after key_changed', LIMIT, withWorld(async (page, bridge) => {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60000);
  const keyChanged = { status: 409, body: { error: { code: 'key_changed', message: 'Someone else replaced this conversation\'s key first.' } } };
  bridge.on('api', (args) => {
    if (args.method === 'POST' && args.path === 'channels/10/keys') return keyChanged;
    if (args.method === 'GET' && args.path === 'channels/10') return { status: 200, body: { ...page.__channel, key_version: 2, rotation_needed: false } };
    return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
  });
  page.__channel = await page.evaluate(() => window.__w.channel);
  const status = () => page.evaluate(() => ({
    rotating: Array.from(window.__app.rotating), retry: window.__app.rotationRetryAt.has(10),
    version: window.__app.state.channels.get(10).key_version,
  }));
  const sentKeys = () => bridge.callsTo('api').filter((c) => c.args.path === 'channels/10/keys').length;

  // Ben reset his keys: the rotation waits for a person to look.
  await page.evaluate(async () => {
    const app = window.__app;
    app.state.channels.get(10).rotation_needed = true;
    app.state.pins[2] = { v: 3, fp: 'x', verified: false };
    await app.reviewPins();
    app.scheduleRotation(10);
    app.scheduleRotation(10);
  });
  assert.deepEqual((await status()).rotating, [10]);
  await page.clock.runFor(2900);
  await page.waitForFunction(() => window.__app.rotating.size === 0);
  assert.equal(sentKeys(), 0, 'a member under reset stops the automatic rotation');

  // My copy of the current version is missing: nothing either.
  await page.evaluate(async () => {
    const app = window.__app;
    delete app.state.pins[2];
    await app.reviewPins();
    app.state.channels.get(10).envelopes = [];
    app.scheduleRotation(10);
  });
  await page.clock.runFor(2900);
  await page.waitForFunction(() => window.__app.rotating.size === 0);
  assert.equal(sentKeys(), 0, 'without the current key nothing is rotated');

  // All is well: the rotation is sent, another page was first, the channel is fetched again.
  await page.evaluate(() => {
    const app = window.__app;
    app.state.channels.get(10).envelopes = [window.__w.envelope];
    app.scheduleRotation(10);
  });
  await page.clock.runFor(399);
  assert.equal(sentKeys(), 0, 'nothing before 400 ms');
  await page.clock.runFor(2500);
  await page.waitForFunction(() => window.__app.rotating.size === 0 && window.__app.rotationRetryAt.has(10));
  assert.equal(sentKeys(), 1);
  const rotation = bridge.callsTo('api').find((c) => c.args.path === 'channels/10/keys').args.body;
  assert.equal(rotation.version, 2);
  assert.deepEqual(rotation.envelopes.map((e) => [e.recipient, e.recipient_identity_version, e.version]), [[1, 1, 2], [2, 4, 2]]);
  assert.deepEqual(Object.keys(rotation.meta).sort(), ['ct', 'iv', 'sig']);
  assert.deepEqual(await status(), { rotating: [], retry: true, version: 2 });
  assert.equal(await page.evaluate(() => window.__app.state.channelKeys.get(10) ? window.__app.state.channelKeys.get(10).has(2) : false), false,
    'a refused rotation caches no key');

  // Within 60 s of the failure a new schedule does nothing.
  await page.evaluate(() => {
    window.__app.state.channels.get(10).rotation_needed = true;
    window.__app.state.channels.get(10).key_version = 1;
    window.__app.scheduleRotation(10);
  });
  assert.deepEqual((await status()).rotating, []);
}));

// --- Two pages on the development server

async function hook(server, path, body) {
  const reply = await fetch(`${server.origins.base}/__test/${path}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(reply.status, 200, `hook ${path}`);
  return reply.json();
}

async function chat(server, method, path, token, body) {
  const reply = await fetch(`${server.origins[server.current]}/api/chat/v1/${path}`, {
    method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: reply.status, body: await reply.json().catch(() => null) };
}

// Signs a page in through the stand-in's hook road, gives the user fresh keys on the server and
// loads the bootstrap and the directory into the page.
async function signedInPage(server, email) {
  const bridge = new NativeBridge({ server: server.origins.base, link: 'hook' });
  const opened = await openPage(browser, site, { bridge, init: [internals, people] });
  const { page } = opened;
  await signInByLink(page, bridge, email);
  // The page's own start-up registers the derived identity and enters the app; the test's
  // fixed keys then replace it.
  await page.waitForFunction(() => document.body.dataset.screen === 'app', null, { timeout: 20000 });
  // No live socket: the tests drive every directory read themselves.
  bridge.server.dropSocket();
  await freshKeys(page);
  return { page, bridge, close: async () => { await opened.close(); await bridge.close(); } };
}

test('a rotation race between two pages: one is accepted, the other hears key_changed and goes on with the fresh record', LIMIT, async () => {
  const server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  let ada;
  let ben;
  try {
    // Cleo has keys on the server and a session of her own, outside any page.
    const { publicKey: e } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const { publicKey: s } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const cleoVerifier = crypto.randomBytes(48).toString('base64url');
    const { code } = await hook(server, 'link/code', { email: 'cleo@harbor.test', challenge: crypto.createHash('sha256').update(cleoVerifier).digest('base64url') });
    const cleo = (await chat(server, 'POST', 'link/exchange', '', { code, verifier: cleoVerifier, device_name: 'Cleo' })).body;
    assert.equal((await chat(server, 'POST', 'identity', cleo.token, {
      ecdh: e.export({ type: 'spki', format: 'der' }).toString('base64'), sign: s.export({ type: 'spki', format: 'der' }).toString('base64'),
      sealed: '', kdf: { alg: 'lumra-identity/v1' },
    })).status, 200);

    ada = await signedInPage(server, 'ada@harbor.test');
    ben = await signedInPage(server, 'ben@harbor.test');
    await ada.page.evaluate(() => window.__app.refreshDirectory());

    // Ada makes a named channel with Ben and Cleo, version 1 wrapped for all three.
    const created = await ada.page.evaluate(async () => {
      const app = window.__app;
      const lc = window.LumraCrypto;
      const uid = lc.uuid();
      const key = await lc.newChannelKey();
      const members = [2, 3];
      const envelopes = [];
      for (const id of [app.state.me.id, ...members]) envelopes.push(await app.wrapFor(id, { uid }, key, 1));
      const meta = await app.sealMeta({ uid }, key, 1, { name: 'Launch <b>plan</b>', topic: '' });
      const record = await window.LumraBridge.api('POST', 'channels', { kind: 'channel', uid, members, envelopes, everyone: false, meta });
      app.keepChannel(record);
      return { id: record.id, version: record.key_version, users: Array.from(app.state.users.values()).map((u) => [u.id, u.trust]) };
    });
    assert.equal(created.version, 1);
    // Ada's first review pinned herself and Cleo; Ben's keys appeared for her second one.
    assert.deepEqual(created.users.filter(([id]) => id <= 3), [[1, 'ok'], [2, 'new'], [3, 'ok']]);

    // Cleo leaves: the channel needs a new key.
    assert.equal((await chat(server, 'DELETE', `channels/${created.id}/members/3`, cleo.token, {})).status, 200);

    const fresh = (page) => page.evaluate(async (id) => {
      const channel = await window.__app.fetchChannel(id);
      return { needed: channel.rotation_needed, title: window.__app.channelTitleSync(channel), key: Boolean(await window.__app.channelKey(channel, 1)) };
    }, created.id);
    assert.deepEqual(await fresh(ada.page), { needed: true, title: 'Decrypting…', key: true });
    assert.deepEqual(await fresh(ben.page), { needed: true, title: 'Decrypting…', key: true });

    // Both rotate at once before a write.
    const rotate = (page) => page.evaluate(async (id) => {
      const app = window.__app;
      const record = await app.ensureRotated(app.state.channels.get(id));
      const held = app.state.channelKeys.get(id);
      const v2 = await app.channelKey(record, 2);
      const v1 = await app.channelKey(record, 1);
      return {
        version: record.key_version, needed: record.rotation_needed,
        v2: v2 && await window.LumraCrypto.exportRaw(v2), v1: Boolean(v1), heldBoth: Boolean(held && held.has(1)) || Boolean(v1),
        name: (await app.channelMeta(record)).name,
      };
    }, created.id);
    const [a, b] = await Promise.all([rotate(ada.page), rotate(ben.page)]);
    assert.deepEqual([a.version, b.version, a.needed, b.needed], [2, 2, false, false]);
    assert.equal(a.v2, b.v2, 'both pages hold the one accepted key of version 2');
    assert.ok(a.v2, 'version 2 opens');
    assert.deepEqual([a.v1, b.v1], [true, true], 'version 1 stays readable');
    assert.deepEqual([a.name, b.name], ['Launch <b>plan</b>', 'Launch <b>plan</b>'], 'the name was sealed again under version 2');
    const answers = [...ada.bridge.callsTo('api'), ...ben.bridge.callsTo('api')].filter((c) => c.args.path === `channels/${created.id}/keys`);
    assert.equal(answers.length, 2, 'both pages sent a rotation');
    const { log } = await (await fetch(`${server.origins.base}/__test/requests`)).json();
    const statuses = log.filter((r) => r.path === `/api/chat/v1/channels/${created.id}/keys`).map((r) => r.status).sort();
    assert.deepEqual(statuses, [200, 409], 'the server took one rotation and refused the other');
    const state = await (await fetch(`${server.origins.base}/__test/state`)).json();
    const stored = state.channels.find((c) => c.id === created.id);
    assert.deepEqual(stored.envelopes.filter((x) => x.version === 2).map((x) => x.recipient).sort(), [1, 2], 'version 2 went to the remaining members only');
  } finally {
    if (ada) await ada.close();
    if (ben) await ben.close();
    await server.close();
  }
});

test('a rotation before a write: asks about changed keys, also those its own directory read brought', LIMIT, withWorld(async (page, bridge) => {
  // Cleo (3) had no keys; the directory read that the rotation makes brings her keys and Ben's new ones.
  const newBen = await page.evaluate(async () => (await window.__person(2, 5)).identity);
  const cleo = await page.evaluate(async () => (await window.__person(3, 1)).identity);
  const oldBen = await page.evaluate(() => window.__w.ben.identity);
  bridge.on('api', (args) => {
    if (args.path === 'identities/2/4') return { status: 200, body: oldBen };
    if (args.path === 'directory') return { status: 200, body: { users: [{ id: 2, name: 'Ben', identity: newBen }, { id: 3, name: 'Cleo', identity: cleo }] } };
    if (args.path === 'channels/10/keys') return { status: 200, body: { ...page.__channel, key_version: 2, rotation_needed: false } };
    return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
  });
  page.__channel = await page.evaluate(() => {
    const app = window.__app;
    const channel = app.state.channels.get(10);
    channel.members.push({ user: 3, role: 'member' });
    channel.rotation_needed = true;
    app.state.users.set(3, { id: 3, name: 'Cleo' });
    return channel;
  });
  const sent = () => bridge.callsTo('api').filter((c) => c.args.path === 'channels/10/keys').map((c) => c.args.body);

  const automatic = await page.evaluate(() => window.__app.rotateKey(window.__app.state.channels.get(10), null, { ask: false }).then(() => 'rotated', (e) => e.message));
  assert.equal(automatic, 'cancelled', 'the automatic rotation never wraps for someone whose keys just changed');
  assert.deepEqual(sent(), []);

  const asked = await page.evaluate(async () => {
    const app = window.__app;
    const outcome = app.ensureRotated(app.state.channels.get(10)).then((c) => c.key_version, (e) => e.message);
    while (!document.querySelector('#dialogs .dialog')) await new Promise((r) => setTimeout(r, 20));
    const dialog = document.querySelector('#dialogs .dialog');
    const copy = dialog.querySelector('.dialog-copy').textContent;
    dialog.querySelector('.dialog-actions .secondary').click();
    return { copy, outcome: await outcome };
  });
  assert.deepEqual(asked, { copy: 'Ben has new keys. Check each fingerprint with them before your computer shares the channel key.', outcome: 'cancelled' });
  assert.deepEqual(sent(), [], 'cancelling sends nothing');

  const shared = await page.evaluate(async () => {
    const app = window.__app;
    const outcome = app.ensureRotated(app.state.channels.get(10)).then((c) => c.key_version, (e) => e.message);
    while (!document.querySelector('#dialogs .dialog')) await new Promise((r) => setTimeout(r, 20));
    document.querySelector('#dialogs .dialog .dialog-actions .primary').click();
    const version = await outcome;
    return { version, ben: app.trustOf(app.state.users.get(2)), held: app.state.channelKeys.get(10).has(2) };
  });
  assert.deepEqual(shared, { version: 2, ben: 'ok', held: true });
  const [rotation] = sent();
  // Cleo's keys were first seen by the automatic rotation's own directory read: that sight is not
  // reviewed trust, so no rotation wraps for her until someone here looks at her fingerprint.
  assert.deepEqual(rotation.envelopes.map((e) => [e.recipient, e.recipient_identity_version]), [[1, 1], [2, 5]]);

  const plain = await page.evaluate(async () => {
    const app = window.__app;
    const untouched = { ...app.state.channels.get(10), rotation_needed: false };
    const same = (await app.ensureRotated(untouched)) === untouched;
    const noKey = await app.ensureRotated({ ...untouched, rotation_needed: true, envelopes: [] }).then(() => 'rotated', (e) => e.message);
    return { same, noKey };
  });
  assert.deepEqual(plain, { same: true, noKey: 'You do not have this conversation\'s current key.' });
}));

test('records from the server: bootstrap defaults, limits only as positive integers, bad records skipped, decorate', LIMIT, withWorld(async (page) => {
  const seen = await page.evaluate(() => {
    const app = window.__app;
    const out = {};
    const take = (reply) => {
      app.applyBootstrap(reply);
      return { limits: app.state.limits, ice: app.state.ice, ai: app.state.ai, prefs: app.state.prefs };
    };
    out.bare = take({ me: { id: 1, name: 'Me', email: 'me@x' } });
    out.full = take({ me: { id: 1 }, limits: { attachment_bytes: 1000, call_participants: 4 }, ice_servers: [{ urls: 'stun:127.0.0.1' }], ai: { available: true },
      prefs: { notify_default: 'all', show_preview: false, play_sound: false } });
    out.odd = take({ limits: { attachment_bytes: -5, call_participants: '9' }, ice_servers: 'x', ai: { available: 'yes' },
      prefs: { notify_default: 'loud', show_preview: 'no' } });
    out.fraction = take({ limits: { attachment_bytes: 1.5, call_participants: 0 } });
    app.state.channels = new Map([[5, { id: 5, mentions: 3, unreadMarkerFrom: 40 }]]);
    app.applyBootstrap({
      me: { id: 1, name: '<img src=x>' },
      users: [{ id: 2, name: '<script>x</script>' }, null, 'junk', { id: 'three' }, { name: 'no id' }, { id: 4, identity: { version: 'x' } }],
      online: [2, 'x', null, 4],
      channels: [{ id: 5, key_version: 2 }, { id: 'six' }, null, { id: 7 }],
    });
    out.users = Array.from(app.state.users.keys());
    out.online = Array.from(app.state.online);
    out.channels = Array.from(app.state.channels.values()).map((c) => [c.id, c.mentions, 'unreadMarkerFrom' in c]);
    out.me = app.state.me;
    const kept = app.keepChannel({ id: 5, key_version: 3, unreadMarkerFrom: undefined });
    out.kept = [kept.mentions, app.state.channels.get(5) === kept, app.keepChannel({ id: 'x' }), app.decorate({ id: 99 }).mentions];
    return out;
  });
  assert.deepEqual(seen.bare, { limits: { attachment_bytes: 26214400, call_participants: 8 }, ice: [], ai: false, prefs: { notify_default: 'mentions', show_preview: true, play_sound: true } });
  assert.deepEqual(seen.full, { limits: { attachment_bytes: 1000, call_participants: 4 }, ice: [{ urls: 'stun:127.0.0.1' }], ai: true, prefs: { notify_default: 'all', show_preview: false, play_sound: false } });
  assert.deepEqual(seen.odd, { limits: { attachment_bytes: 26214400, call_participants: 8 }, ice: [], ai: false, prefs: { notify_default: 'mentions', show_preview: true, play_sound: true } });
  assert.deepEqual(seen.fraction.limits, { attachment_bytes: 26214400, call_participants: 8 });
  assert.deepEqual(seen.users, [2, 4]);
  assert.deepEqual(seen.online, [2, 4]);
  assert.deepEqual(seen.channels, [[5, 3, false], [7, 0, false]]);
  assert.deepEqual(seen.me, { id: 1, name: '<img src=x>', email: '' });
  assert.deepEqual(seen.kept, [3, true, null, 0]);
}));

test('ids are positive safe integers: a huge or rounded number from the server is no id', LIMIT, withWorld(async (page) => {
  const seen = await page.evaluate(() => {
    const app = window.__app;
    const candidates = [1e300, 2 ** 53, 2 ** 53 + 2, Number.MAX_VALUE, Infinity, -1, 0, 2.5, '3', 2 ** 53 - 1, 1];
    app.applyBootstrap({
      me: { id: 1, name: 'Me' },
      users: candidates.map((id) => ({ id, name: 'u' })),
      online: candidates,
      channels: candidates.map((id) => ({ id })),
      limits: { attachment_bytes: 1e300, call_participants: 2 ** 53 },
    });
    return {
      users: Array.from(app.state.users.keys()),
      online: Array.from(app.state.online),
      channels: Array.from(app.state.channels.keys()),
      limits: app.state.limits,
    };
  });
  const ids = [2 ** 53 - 1, 1];
  assert.deepEqual(seen.users.slice().sort(), ids.slice().sort());
  assert.deepEqual(seen.online, ids);
  assert.deepEqual(seen.channels, ids);
  assert.deepEqual(seen.limits, { attachment_bytes: 26214400, call_participants: 8 });
}));

test('a rotation wraps the new key for every member at once; the first failure in member order is the one told', LIMIT, withWorld(async (page, bridge) => {
  const sent = [];
  bridge.on('api', (args) => {
    if (args.method === 'POST' && args.path === 'channels/10/keys') {
      sent.push(args.body);
      return { status: 200, body: {} };
    }
    return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
  });
  const seen = await page.evaluate(async () => {
    const app = window.__app;
    const lc = window.LumraCrypto;
    const channel = window.__w.channel;
    for (let id = 3; id <= 6; id++) {
      const person = await window.__person(id, 1);
      app.state.users.set(id, { id, name: 'Person ' + id, identity: person.identity });
      channel.members.push({ user: id, role: 'member' });
    }
    await app.reviewPins();
    const wrapKey = lc.wrapKey;
    let inFlight = 0;
    let most = 0;
    let fail = {};
    lc.wrapKey = async (args) => {
      inFlight++;
      most = Math.max(most, inFlight);
      try {
        // Each wrap waits a moment: one at a time, no two would ever overlap.
        await new Promise((r) => setTimeout(r, 5));
        if (fail[args.recipientId]) {
          await new Promise((r) => setTimeout(r, fail[args.recipientId]));
          throw new Error('wrap for ' + args.recipientId);
        }
        return await wrapKey(args);
      } finally {
        inFlight--;
      }
    };
    const out = {};
    await app.rotateKey(channel, null);
    out.most = most;
    most = 0;
    fail = { 4: 30, 6: 1 };
    out.failure = await app.rotateKey(channel, null).then(() => 'rotated', (e) => e.message);
    out.mostFailing = most;
    lc.wrapKey = wrapKey;
    return out;
  });
  assert.equal(seen.most, 6, 'all six copies were being wrapped at the same time');
  assert.equal(seen.mostFailing, 6);
  assert.equal(seen.failure, 'wrap for 4', 'the failure of the earlier member is told, though a later one failed first');
  assert.equal(sent.length, 1, 'a rotation with a failed copy sends nothing');
  assert.deepEqual(sent[0].envelopes.map((e) => [e.recipient, e.version]), [[1, 2], [2, 2], [3, 2], [4, 2], [5, 2], [6, 2]], 'copies in member order');
}));

// A conversation read before my copy of its key arrived shows its records as locked; the copy
// may come by the channel's own record or by the list the page catches up with after an outage.
// Either way what was read is read again: open, at once; not open, when it is next opened.
test('a conversation read before my copy arrived is read again once a fresh record brings it', LIMIT, async () => {
  for (const road of ['the channel list', 'the channel record']) {
    for (const open of [true, false]) {
      const bridge = new NativeBridge();
      const opened = await openPage(browser, site, { bridge, init: [internals, people, worldHelpers] });
      const { page } = opened;
      try {
        await page.evaluate((shape) => window.__world(shape), { ...WORLD, shell: true });
        const [record, withCopy] = await page.evaluate(async () => {
          const channel = window.__app.state.channels.get(10);
          const copy = JSON.parse(JSON.stringify(channel));
          channel.envelopes = [];
          return [await window.__fromBen({ t: 'read me', m: [], e: false, ts: Date.now() }), copy];
        });
        bridge.on('api', (args) => {
          if (args.path === 'channels/10/messages') return { status: 200, body: { messages: [record], has_more: false } };
          if (args.path === 'channels') return { status: 200, body: { channels: [withCopy] } };
          if (args.path === 'channels/10') return { status: 200, body: withCopy };
          return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
        });
        const texts = () => page.evaluate(() => Array.from(document.querySelectorAll('#timeline .msg-text')).map((n) => n.textContent.trim()));
        await page.evaluate(() => window.__app.selectChannel(10));
        await page.waitForFunction(() => window.__app.conv(10) && window.__app.conv(10).loaded);
        assert.deepEqual(await texts(), ['Encrypted with a key you do not have.'], `${road}: nothing opens without my copy`);
        if (!open) await page.evaluate(() => { window.__app.state.active = null; });
        await page.evaluate((viaList) => (viaList ? window.__app.resync() : window.__app.refreshChannel(10)), road === 'the channel list');
        if (!open) await page.evaluate(() => window.__app.selectChannel(10));
        await page.waitForFunction(() => Array.from(document.querySelectorAll('#timeline .msg-text')).some((n) => n.textContent === 'read me'));
        assert.deepEqual(await texts(), ['read me'], `${road}, ${open ? 'open' : 'not open'}: read again with the copy`);
      } finally {
        await opened.close();
        await bridge.close();
      }
    }
  }
});
