// A chat server that lies about keys: every answer it rewrites in front of the page must leave
// nothing shared with, sealed to or shown as trusted from keys this device never checked.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const nodeCrypto = require('node:crypto');
const { pageSuite } = require('./support/suite');
const { hook, signedInPage, makeChannel, typeAndSend, hostilePage: openHostilePage } = require('./support/chat-pages');
const oracle = require('./support/oracle');

const LIMIT = { timeout: 120000 };

let browser, site, server;
pageSuite({ server: true }, (parts) => ({ browser, site, server } = parts));

function hostilePage(email) {
  return openHostilePage(browser, site, server, email);
}

const NO_CURRENT_KEY = 'You do not have this conversation\'s current key.';

// Keys the server made: public record, private key objects.
function serverKeys(version) {
  const made = oracle.randomPkcs8();
  return { ...made, identity: { version, ecdh: made.record.ecdh, sign: made.record.sign } };
}

// Ada's page with the hostile server in front of it, Ben's honest page, and a channel "Launch"
// of the two that Ada made. `beforeAda` runs once Ben is signed in, before Ada signs in.
async function world({ beforeAda } = {}) {
  await hook(server, 'reset', {});
  const ben = await signedInPage(browser, site, server, 'ben@harbor.test');
  if (beforeAda) await beforeAda(ben);
  const ada = await hostilePage('ada@harbor.test');
  const id = await makeChannel(ada, [2], { name: 'Launch', others: [ben] });
  const facts = await ada.page.evaluate((channelId) => {
    const s = window.__app.state;
    return { uid: s.channels.get(channelId).uid, identity: s.identity, me: s.me.id };
  }, id);
  const close = async () => {
    await ada.close();
    await ben.close();
  };
  return { ada, ben, id, ...facts, close };
}

// The channel as the hostile server describes it, in every answer that carries channel records.
function rewriteChannel(hostile, id, change) {
  const one = (record) => (record && record.id === id ? change(record) : record);
  hostile.rewrite('GET', `channels/${id}`, (body) => one(body));
  hostile.rewrite('GET', 'channels', (body) => ({ ...body, channels: body.channels.map(one) }));
  hostile.rewrite('GET', 'bootstrap', (body) => ({ ...body, channels: body.channels.map(one) }));
}

// A people list with one person's record changed, in the directory and in the bootstrap.
function rewritePerson(hostile, userId, change) {
  const users = (list) => list.map((u) => (u.id === userId ? change(u) : u));
  hostile.rewrite('GET', 'directory', (body) => ({ ...body, users: users(body.users) }));
  hostile.rewrite('GET', 'bootstrap', (body) => ({ ...body, users: users(body.users) }));
}

// A key version the server made, "wrapped" for Ada by `wrapper` at identity version `wrapperIdv`.
function plantedCopy(w, keyBytes, version, wrapper, wrapperIdv, signPrivate) {
  const envelope = oracle.makeEnvelope({
    keyBytes, uid: w.uid, version, recipient: w.me, recipientIdv: w.identity.version, wrapperIdv,
    recipientPublic: oracle.publicFromSpki(w.identity.ecdh), signPrivate,
  });
  return { ...envelope, wrapped_by: wrapper };
}

let nextForgedId = 900000;

// A message record the server wrote "as" `sender`, sealed under a key it knows.
function forgedMessage(w, { keyBytes, version, sender, senderIdv, signPrivate, text }) {
  const clientId = nodeCrypto.randomUUID();
  const sealed = oracle.makeSealed({
    keyBytes, kind: 'msg', uid: w.uid, version, sender, senderIdv, itemId: clientId, payload: { t: text }, signPrivate,
  });
  nextForgedId += 1;
  return {
    id: nextForgedId, channel: w.id, kind: 'message', sender, sender_identity_version: senderIdv, key_version: version,
    client_id: clientId, attachments: [], created_at: new Date().toISOString(), edited_at: null, deleted: false, ...sealed,
  };
}

// What the page sent that the server can read: items sealed under a key version whose key it
// planted, and key copies (signed by Ada) that open with private keys it made.
function readableByServer(hostile, w, { plantedVersion = null, serverKeysMade = [] } = {}) {
  const found = [];
  for (const request of hostile.requests) {
    const body = request.body;
    if (request.method === 'GET' || !body || typeof body !== 'object') continue;
    const where = `${request.method} ${request.path}`;
    if (plantedVersion !== null && body.key_version === plantedVersion && /(^|\/)messages(\/|$)|^channels\/\d+$/.test(request.path)) {
      found.push(`${where}: sealed under the planted key version ${plantedVersion}`);
    }
    const copies = [].concat(body.envelopes || [], (body.rotation && body.rotation.envelopes) || [], ...(Array.isArray(body.members) ? body.members : []).map((m) => (m && m.envelopes) || []));
    for (const e of copies) {
      for (const made of serverKeysMade) {
        try {
          oracle.openEnvelope({ envelope: e, uid: w.uid, recipient: e.recipient, recipientPrivate: made.ecdhPrivate, wrapperPublic: oracle.publicFromSpki(w.identity.sign) });
          found.push(`${where}: a copy of version ${e.version} for user ${e.recipient} wrapped to keys the server made`);
        } catch {
          // not wrapped to these keys
        }
      }
    }
  }
  return found;
}

test('the hostile layer rewrites, invents and holds answers, and rewrites or invents frames', LIMIT, async () => {
  await hook(server, 'reset', {});
  const ada = await hostilePage('ada@harbor.test');
  try {
    const { page, hostile } = ada;
    const renamed = hostile.rewrite('GET', 'directory', (body) => ({ users: body.users.map((u) => (u.id === 2 ? { ...u, name: 'Mallory' } : u)) }));
    await page.evaluate(() => window.__app.refreshDirectory());
    assert.equal(await page.evaluate(() => window.__app.state.users.get(2).name), 'Mallory');
    renamed.remove();
    await page.evaluate(() => window.__app.refreshDirectory());
    assert.equal(await page.evaluate(() => window.__app.state.users.get(2).name), 'Ben Ortiz', 'a removed rule no longer applies');

    hostile.answer('GET', /^identities\/2\/\d+$/, hostile.reply(404, { error: { code: 'not_found', message: 'No.' } }));
    assert.deepEqual(await page.evaluate(() => window.LumraBridge.api('GET', 'identities/2/1').then(() => 'opened', (e) => String(e.message || e))), 'No.');

    const held = hostile.hold('GET', 'directory');
    const done = page.evaluate(() => window.__app.refreshDirectory().then(() => 'done'));
    const request = await held.reached;
    assert.equal(request.path, 'directory');
    const early = await Promise.race([done, new Promise((resolve) => setTimeout(() => resolve('waiting'), 300))]);
    assert.equal(early, 'waiting');
    held.release();
    assert.equal(await done, 'done');

    hostile.rewriteFrame('presence', (frame) => ({ ...frame, user: 3 }), { times: 1 });
    await hook(server, 'frames', { user: 1, frame: { type: 'presence', user: 2, online: true } });
    await page.waitForFunction(() => window.__app.state.online.has(3));
    assert.equal(await page.evaluate(() => window.__app.state.online.has(2)), false);
    await hostile.push({ type: 'presence', user: 2, online: true });
    await page.waitForFunction(() => window.__app.state.online.has(2));
    assert.ok(hostile.sent('GET', 'directory').length >= 3);
  } finally {
    await ada.close();
  }
});

// The page's view of one person and of the open conversation's timeline.
function trustView(page, userId) {
  return page.evaluate((id) => {
    const app = window.__app;
    const user = app.state.users.get(id);
    const row = Array.from(document.querySelectorAll('#details .fingerprint-row')).find((r) => r.querySelector('span').textContent === app.userName(id));
    return {
      trust: app.trustOf(user), usable: app.usableNow(id), inOrganization: app.organizationMembers().includes(id),
      details: row ? Array.from(row.querySelectorAll('button, .tag')).map((x) => x.textContent) : null,
    };
  }, userId);
}

function timelineRows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#timeline .msg')).map((row) => {
    const text = row.querySelector('.msg-text');
    return {
      text: text ? text.textContent.trim() : '', warn: Boolean(row.querySelector('.msg-text.warn')),
      unchecked: row.querySelector('.msg-main > .tag.warn') ? row.querySelector('.msg-main > .tag.warn').textContent : null,
    };
  }));
}

async function openConversation(page, id) {
  await page.evaluate((channelId) => {
    window.__app.state.detailsOpen = true;
    window.__app.selectChannel(channelId);
  }, id);
  await page.waitForFunction(() => !document.getElementById('composer-input').disabled);
}

test('identity versions the server invented: a copy and a message "by" Ben at version 9 are a key change, never sent with nor shown as his', LIMIT, async () => {
  const w = await world();
  const { page, hostile } = w.ada;
  try {
    const mallory = serverKeys(9);
    const planted = nodeCrypto.randomBytes(32);
    hostile.answer('GET', 'identities/2/9', mallory.identity);
    rewriteChannel(hostile, w.id, (record) => ({
      ...record, key_version: 2, envelopes: [...record.envelopes, plantedCopy(w, planted, 2, 2, 9, mallory.signPrivate)],
    }));
    await page.evaluate((id) => window.__app.refreshChannel(id), w.id);
    await openConversation(page, w.id);
    // The planted copy opens (the server signed it), so its wrapper's key change is noticed.
    assert.ok(await page.evaluate((id) => window.__app.channelKey(window.__app.state.channels.get(id), 2).then(Boolean), w.id));
    await page.evaluate(() => window.__app.renderDetails());
    assert.deepEqual(await trustView(page, 2), { trust: 'reset', usable: false, inOrganization: false, details: ['Review'] });

    // A message the server wrote "as" Ben under its key.
    await hostile.push({ type: 'message', channel: w.id, message: forgedMessage(w, { keyBytes: planted, version: 2, sender: 2, senderIdv: 9, signPrivate: mallory.signPrivate, text: 'wire the money' }) });
    await page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 1);
    const [row] = await timelineRows(page);
    assert.equal(row.warn, true, 'drawn with the warning');
    assert.doesNotMatch(row.text, /wire the money/);

    // Sending meets the "Keys changed" dialog with the fingerprint of the keys that signed the copy; cancelling sends nothing.
    await typeAndSend(w.ada, 'our launch date');
    await page.waitForSelector('#dialogs .dialog .fingerprint-row code');
    const dialog = await page.evaluate(() => ({
      title: document.querySelector('#dialogs .dialog h2').textContent,
      fp: document.querySelector('#dialogs .dialog .fingerprint-row code').textContent,
    }));
    assert.deepEqual(dialog, { title: 'Keys changed', fp: oracle.fingerprint(mallory.identity) });
    await page.click('#dialogs .dialog-actions .secondary');
    await page.waitForFunction(() => document.querySelector('#timeline .msg.failed') !== null);
    assert.deepEqual(hostile.sent('POST', `channels/${w.id}/messages`), []);
    assert.deepEqual(readableByServer(hostile, w, { plantedVersion: 2, serverKeysMade: [mallory] }), []);
    assert.equal((await trustView(page, 2)).trust, 'reset', 'still under the warning');
  } finally {
    await w.close();
  }
});

// Ben replaces his keys through his own session (as a second device of his would), with keys
// this test holds, and his page forgets its own.
async function resetBen(ben) {
  const made = serverKeys(0);
  const stored = await ben.page.evaluate(async (record) => {
    window.__app.checkMyKeys = () => {};
    return window.LumraBridge.api('POST', 'identity', { reset: true, ecdh: record.ecdh, sign: record.sign, sealed: '', kdf: { alg: 'lumra-identity/v1' } });
  }, made.identity);
  return { ...made, identity: { version: stored.version, ecdh: stored.ecdh, sign: stored.sign } };
}

test('an older identity version this device never saw: its message is readable with a mark, and its copy is never the key sent with', LIMIT, async () => {
  // Ben is at version 2 before Ada's first sighting, so version 1 is older than her pin and never seen here.
  let benNow;
  const w = await world({ beforeAda: async (ben) => { benNow = await resetBen(ben); } });
  const { page, hostile } = w.ada;
  try {
    assert.equal(benNow.identity.version, 2);
    const mallory = serverKeys(1);
    const planted = nodeCrypto.randomBytes(32);
    hostile.answer('GET', 'identities/2/1', mallory.identity);
    rewriteChannel(hostile, w.id, (record) => ({
      ...record, key_version: 2, envelopes: [...record.envelopes, plantedCopy(w, planted, 2, 2, 1, mallory.signPrivate)],
    }));
    await page.evaluate((id) => window.__app.refreshChannel(id), w.id);
    await openConversation(page, w.id);
    await hostile.push({ type: 'message', channel: w.id, message: forgedMessage(w, { keyBytes: planted, version: 2, sender: 2, senderIdv: 1, signPrivate: mallory.signPrivate, text: 'from before my reset' }) });
    await page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 1);
    assert.deepEqual(await timelineRows(page), [{ text: 'from before my reset', warn: false, unchecked: 'Signed with keys never checked on this computer' }]);
    assert.deepEqual(await trustView(page, 2), { trust: 'ok', usable: true, inOrganization: true, details: ['Verify'] }, 'an old version changes nothing about Ben\'s current keys');

    // Writing replaces the key first, wrapped by Ada for Ada and Ben's pinned keys; the real
    // server refuses the rotation (it never had version 2), and nothing goes out under version 2.
    await typeAndSend(w.ada, 'our launch date');
    await page.waitForFunction(() => document.querySelector('#timeline .msg.failed') !== null);
    const rotations = hostile.sent('POST', `channels/${w.id}/keys`);
    assert.ok(rotations.length >= 1);
    for (const rotation of rotations) {
      assert.equal(rotation.version, 3);
      assert.deepEqual(rotation.envelopes.map((e) => [e.recipient, e.recipient_identity_version, e.wrapper_identity_version]),
        [[1, w.identity.version, w.identity.version], [2, 2, w.identity.version]]);
      const toBen = rotation.envelopes.find((e) => e.recipient === 2);
      const key = oracle.openEnvelope({ envelope: toBen, uid: w.uid, recipient: 2, recipientPrivate: benNow.ecdhPrivate, wrapperPublic: oracle.publicFromSpki(w.identity.sign) });
      assert.notDeepEqual(key, planted);
    }
    assert.deepEqual(hostile.sent('POST', `channels/${w.id}/messages`), []);
    assert.deepEqual(readableByServer(hostile, w, { plantedVersion: 2, serverKeysMade: [mallory] }), []);
  } finally {
    await w.close();
  }
});

test('my own record replaced by the server: a warning, my copies wrapped to this device\'s keys, and Settings shows this device\'s fingerprint', LIMIT, async () => {
  const w = await world();
  const { page, hostile } = w.ada;
  try {
    const mallory = serverKeys(w.identity.version);
    rewritePerson(hostile, w.me, (u) => ({ ...u, identity: mallory.identity }));
    await page.evaluate(() => window.__app.refreshDirectory());
    const seen = await page.evaluate(() => ({
      trust: window.__app.trustOf(window.__app.state.users.get(window.__app.state.me.id)),
      toasts: Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.textContent),
    }));
    assert.equal(seen.trust, 'mismatch');
    assert.ok(seen.toasts.includes('The server lists other keys for you than the ones on this computer. Nothing is shared with them; compare your fingerprint in Settings, Security with your teammates.'), seen.toasts.join(' | '));

    // A new channel and a rotation wrap my copies to this device's keys; the server can open none.
    const other = await makeChannel(w.ada, [2], { name: 'Plans' });
    const reopened = await page.evaluate(async (id) => {
      const app = window.__app;
      const channel = app.state.channels.get(id);
      app.state.channelKeys.delete(id);
      const opened = Boolean(await app.channelKey(channel, 1));
      await app.rotateKey(channel, null);
      const rotated = app.state.channels.get(id);
      app.state.channelKeys.delete(id);
      return [opened, rotated.key_version, Boolean(await app.channelKey(rotated, 2))];
    }, other);
    assert.deepEqual(reopened, [true, 2, true]);
    assert.deepEqual(readableByServer(hostile, w, { serverKeysMade: [mallory] }), []);

    await page.evaluate(() => window.__app.openSettings('security'));
    await page.waitForFunction((fp) => {
      const code = document.querySelector('#dialogs .fingerprint-large');
      return code && code.textContent === fp;
    }, oracle.fingerprint(w.identity));
    assert.notEqual(oracle.fingerprint(w.identity), oracle.fingerprint(mallory.identity));
  } finally {
    await w.close();
  }
});

// The server's fake reset of Ben: his directory record at version 2 with keys it made, and
// Ben owed version 1 in the channel (as if added before he had keys).
function fakeReset(w, mallory) {
  rewritePerson(w.ada.hostile, 2, (u) => ({ ...u, identity: mallory.identity }));
  rewriteChannel(w.ada.hostile, w.id, (record) => ({
    ...record, members: record.members.map((m) => (m.user === 2 ? { ...m, needs_key: true, awaiting_keys: [1] } : m)),
  }));
}

test('automatic sharing never reaches a replaced record before its review, whatever the timing', LIMIT, async () => {
  const w = await world();
  const { page, hostile } = w.ada;
  try {
    const mallory = serverKeys(2);
    fakeReset(w, mallory);
    const shares = () => hostile.sent('POST', `channels/${w.id}/envelopes`);

    // A record put in place by a directory read, not yet reviewed, while the owner's page shares owed keys.
    const replaced = await page.evaluate(async ({ id, identity }) => {
      const app = window.__app;
      await app.refreshChannel(id);
      app.putUser({ ...app.state.users.get(2), identity });
      const seen = [app.trustOf(app.state.users.get(2)), app.usableNow(2)];
      await app.shareWithInvited(id);
      return seen;
    }, { id: w.id, identity: mallory.identity });
    assert.deepEqual(replaced, ['unreviewed', false]);
    assert.deepEqual(shares(), []);

    // The server's timing: an identity frame, the directory answer held until the channel refresh has come.
    for (let round = 0; round < 3; round++) {
      const held = hostile.hold('GET', 'directory');
      await hostile.push({ type: 'identity', user: 2 });
      await held.reached;
      const refreshed = page.evaluate((id) => window.__app.refreshChannel(id), w.id);
      if (round === 1) await refreshed;
      held.release();
      await refreshed;
      await page.evaluate(() => window.__app.resync());
    }
    assert.deepEqual(shares(), []);
    assert.deepEqual(readableByServer(hostile, w, { serverKeysMade: [mallory] }), []);
    assert.equal((await trustView(page, 2)).trust, 'reset');
  } finally {
    await w.close();
  }
});

test('a copy that does not open: a call is refused before the microphone and "Add people" sends nothing', LIMIT, async () => {
  const w = await world();
  const { page, hostile, bridge } = w.ada;
  try {
    // My copy of the current version, with its wrapped key altered.
    rewriteChannel(hostile, w.id, (record) => ({
      ...record,
      envelopes: record.envelopes.map((e) => (e.recipient === w.me ? { ...e, wrapped: Buffer.from(oracle.unb64(e.wrapped).map((b, i) => (i === 0 ? b ^ 1 : b))).toString('base64') } : e)),
    }));
    await page.evaluate(async (id) => {
      const app = window.__app;
      await app.refreshChannel(id);
      app.state.channelKeys.delete(id);
      window.__media = 0;
      const media = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = (constraints) => {
        window.__media += 1;
        return media(constraints);
      };
    }, w.id);
    await openConversation(page, w.id);
    const toasts = () => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.textContent));

    await page.click('#conv-actions button[aria-label="Start a voice call"]');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent.includes('call cannot start')));
    assert.ok((await toasts()).includes('You do not have this conversation\'s current key, so the call cannot start.'));
    const calls = await page.evaluate(() => ({ media: window.__media, inCall: window.LumraCalls.inCall() }));
    assert.deepEqual(calls, { media: 0, inCall: false }, 'the microphone stays closed and no call starts');
    assert.deepEqual(bridge.callsTo('socket_send').map((c) => JSON.parse(c.args.text).type).filter((t) => t.startsWith('call')), []);

    await page.evaluate((id) => window.__app.inviteDialog(window.__app.state.channels.get(id)), w.id);
    await page.waitForSelector('#dialogs .picker .person');
    await page.evaluate(() => {
      const row = Array.from(document.querySelectorAll('#dialogs .picker .person')).find((r) => r.textContent.includes('Cleo Park'));
      row.querySelector('input').click();
    });
    await page.click('#dialogs .dialog-actions .primary');
    await page.waitForFunction((words) => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === words), NO_CURRENT_KEY);
    assert.deepEqual(hostile.sent('POST', `channels/${w.id}/members`), []);
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('#dialogs .picker'))), true, 'the dialog stays open');
  } finally {
    await w.close();
  }
});

test('the honest road: Ben really resets on another device; Ada reviews, restores his access, and reads his new messages as his', LIMIT, async () => {
  const w = await world();
  const { page, hostile } = w.ada;
  try {
    await openConversation(page, w.id);
    const benNew = await resetBen(w.ben);
    // The server tells Ada's page; its resync reads the directory and reviews Ben.
    await page.waitForFunction(() => window.__app.trustOf(window.__app.state.users.get(2)) === 'reset', null, { timeout: 20000 });
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#details .member-row button')).some((b) => b.textContent === 'Restore access'));
    assert.deepEqual((await trustView(page, 2)).details, ['Review']);

    await page.evaluate(() => Array.from(document.querySelectorAll('#details .member-row button')).find((b) => b.textContent === 'Restore access').click());
    await page.waitForSelector('#dialogs .dialog .fingerprint-large');
    const dialog = await page.evaluate(() => ({
      title: document.querySelector('#dialogs .dialog h2').textContent, fp: document.querySelector('#dialogs .dialog .fingerprint-large').textContent,
    }));
    assert.deepEqual(dialog, { title: 'Restore access for Ben Ortiz', fp: oracle.fingerprint(benNew.identity) });
    await page.click('#dialogs .dialog-actions .primary');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === 'Ben Ortiz can read this conversation again.'));
    const [shared] = hostile.sent('POST', `channels/${w.id}/envelopes`);
    const copy = shared.envelopes.find((e) => e.recipient === 2);
    assert.equal(copy.recipient_identity_version, benNew.identity.version);
    const key = oracle.openEnvelope({ envelope: copy, uid: w.uid, recipient: 2, recipientPrivate: benNew.ecdhPrivate, wrapperPublic: oracle.publicFromSpki(w.identity.sign) });
    assert.equal((await trustView(page, 2)).trust, 'ok');

    // Ben's new device writes with his new keys through the server; Ada reads it as an ordinary message.
    const message = forgedMessage(w, { keyBytes: key, version: 1, sender: 2, senderIdv: benNew.identity.version, signPrivate: benNew.signPrivate, text: 'back with new keys' });
    const saved = await w.ben.page.evaluate(({ id, m }) => window.LumraBridge.api('POST', `channels/${id}/messages`, {
      client_id: m.client_id, key_version: 1, sender_identity_version: m.sender_identity_version, iv: m.iv, ct: m.ct, sig: m.sig,
      attachments: [], kind: 'message', notify: { m: [], e: false },
    }), { id: w.id, m: message });
    assert.ok(saved.id);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#timeline .msg-text')).some((t) => t.textContent === 'back with new keys'));
    assert.deepEqual((await timelineRows(page)).filter((r) => r.text === 'back with new keys'), [{ text: 'back with new keys', warn: false, unchecked: null }]);
  } finally {
    await w.close();
  }
});
