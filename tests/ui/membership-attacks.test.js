// A chat server that lies about who is in a conversation: people it lists that no member added
// get no key, a removed member stays out whatever it lists, a direct conversation stays between
// its two people, and its system records read as its own report unless a member's signed
// statement backs them. The honest roads between pages keep working.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { hook, signedInPage, typeAndSend, hostilePage: openHostilePage } = require('./support/chat-pages');
const { copiesFor } = require('./support/hostile');
const oracle = require('./support/oracle');

const LIMIT = { timeout: 180000 };

let browser, site, server;
pageSuite({ server: true }, (parts) => ({ browser, site, server } = parts));

function hostilePage(email) {
  return openHostilePage(browser, site, server, email);
}

// Keys the server made for an account it controls.
function serverKeys(version) {
  const made = oracle.randomPkcs8();
  return { ...made, identity: { version, ecdh: made.record.ecdh, sign: made.record.sign } };
}

// Ada's page behind the hostile server, Ben's honest page, and a conversation Ada made through
// her page's own creation (so it carries her signed statement): a channel "Launch" with Ben, or a
// direct conversation with him.
async function world({ kind = 'channel' } = {}) {
  await hook(server, 'reset', {});
  const ben = await signedInPage(browser, site, server, 'ben@harbor.test');
  const ada = await hostilePage('ada@harbor.test');
  const id = await ada.page.evaluate(async (type) => {
    const app = window.__app;
    await app.refreshDirectory();
    const record = await app.createChannel(type, [2], type === 'channel' ? { name: 'Launch', topic: '' } : null);
    return record.id;
  }, kind);
  await refreshOn(ben, id);
  const facts = await ada.page.evaluate((channelId) => ({ uid: window.__app.state.channels.get(channelId).uid }), id);
  const pages = [ada, ben];
  const close = async () => {
    for (const p of pages) await p.close();
  };
  return { ada, ben, id, ...facts, pages, close };
}

function refreshOn(chat, id) {
  return chat.page.evaluate(async (channelId) => {
    await window.__app.refreshDirectory();
    await window.__app.refreshChannel(channelId);
  }, id);
}

async function openConversation(page, id) {
  await page.evaluate((channelId) => {
    window.__app.state.detailsOpen = true;
    window.__app.selectChannel(channelId);
  }, id);
  await page.waitForFunction((channelId) => window.__app.state.active === channelId && window.__app.conv(channelId).loaded, id);
}

// Each member row of the open Details panel: name, status line, and its buttons' labels or tags.
function memberRows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#details .member-row')).map((row) => [
    row.querySelector('b').textContent, row.querySelector('small').textContent,
    Array.from(row.querySelectorAll('.member-tools button, .member-tools .tag')).map((x) => x.getAttribute('aria-label') || x.textContent),
  ]));
}

function notices(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#timeline .notice')).map((n) => n.textContent));
}

function systemLines(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#timeline .system span')).map((n) => n.textContent));
}

// The whole record waits until the automatic work a fresh record starts has ended.
async function settle(page) {
  await page.waitForFunction(() => window.__app.rotating.size === 0);
}

// Cleo's account, as the server presents it: keys it made, and a place in the conversation
// (owed version 1, as if added before she had keys); `rotate` adds the server's "rotation needed".
function plantCleo(w, mallory, { rotate = true } = {}) {
  w.ada.hostile.rewritePerson(3, (u) => ({ ...u, identity: mallory.identity }));
  w.ada.hostile.rewriteChannel(w.id, (record) => ({
    ...record,
    rotation_needed: rotate && record.key_version === 1 ? true : record.rotation_needed,
    members: record.members.some((m) => m.user === 3) ? record.members
      : [...record.members, { user: 3, role: 'member', needs_key: true, awaiting_keys: [1] }],
  }));
}

const envelopesTo = (hostile, userId) => hostile.requests.flatMap((r) => {
  const b = r.body || {};
  return [].concat(b.envelopes || [], (b.rotation && b.rotation.envelopes) || [], ...(Array.isArray(b.members) ? b.members : []).map((m) => m.envelopes || []))
    .filter((e) => e.recipient === userId).map((e) => `${r.method} ${r.path} v${e.version}`);
});

test('someone only the server lists, with keys it made, owed every version and with a rotation asked for: no copy goes out, and Details and the timeline say so', LIMIT, async () => {
  const w = await world();
  const { page, hostile } = w.ada;
  try {
    const mallory = serverKeys(1);
    plantCleo(w, mallory);
    await page.evaluate(async (id) => {
      const app = window.__app;
      // The directory review pins the server's keys for Cleo as a first sighting, as for anyone.
      await app.refreshDirectory();
      await app.refreshChannel(id);
    }, w.id);
    await settle(page);
    await page.evaluate(async (id) => {
      await window.__app.shareWithInvited(id);
      await window.__app.resync();
    }, w.id);
    await settle(page);

    // The rotation the server asked for happened, for Ada and Ben only.
    const rotations = hostile.sent('POST', `channels/${w.id}/keys`);
    assert.equal(rotations.length, 1);
    assert.deepEqual(rotations[0].envelopes.map((e) => e.recipient), [1, 2]);
    await openConversation(page, w.id);
    await typeAndSend(w.ada, 'the numbers for Thursday');
    await page.waitForFunction(() => document.querySelector('#timeline .msg:not(.pending)') !== null);
    // The server's view: nothing it can open with the keys it made for Cleo.
    assert.deepEqual(copiesFor(hostile.requests, w.uid, mallory), []);
    assert.deepEqual(envelopesTo(hostile, 3), []);
    assert.deepEqual(hostile.sent('POST', `channels/${w.id}/messages`).map((m) => m.key_version), [2]);

    // What Ada sees.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#details .member-row small')).some((s) => s.textContent.includes('not confirmed')));
    assert.deepEqual(await memberRows(page), [
      ['Ada Lind (you)', 'Owner', []],
      ['Ben Ortiz', 'Member', ['Remove Ben Ortiz']],
      ['Cleo Park', 'Member · added by the server, not confirmed', ['Confirm Cleo Park', 'Remove Cleo Park']],
    ]);
    assert.deepEqual(await notices(page), ['Cleo Park was added by the server, not confirmed. Nothing is shared with them until someone here confirms them in Details.']);

    // Confirming shows who the server says she is: name, company and the fingerprint of the
    // keys it handed out. Cancelling sends nothing.
    await page.click('#details button[aria-label="Confirm Cleo Park"]');
    await page.waitForSelector('#dialogs .dialog .fingerprint-large');
    const dialog = await page.evaluate(() => ({
      title: document.querySelector('#dialogs .dialog h2').textContent,
      copy: document.querySelector('#dialogs .dialog .dialog-copy').textContent,
      fp: document.querySelector('#dialogs .dialog .fingerprint-large').textContent,
    }));
    assert.equal(dialog.title, 'Confirm Cleo Park');
    assert.match(dialog.copy, /^The server lists Cleo Park \(Harbor Analytics\) in this conversation, but no member added them here\./);
    assert.equal(dialog.fp, oracle.fingerprint(mallory.identity));
    await page.click('#dialogs .dialog-actions .secondary');
    await page.waitForFunction(() => !document.querySelector('#dialogs .dialog'));
    assert.deepEqual(copiesFor(hostile.requests, w.uid, mallory), []);
    assert.deepEqual(hostile.sent('POST', `channels/${w.id}/statements`), []);
  } finally {
    await w.close();
  }
});

test('a third person in a direct conversation gets no key and cannot be confirmed into it', LIMIT, async () => {
  const w = await world({ kind: 'direct' });
  const { page, hostile } = w.ada;
  try {
    const mallory = serverKeys(1);
    plantCleo(w, mallory);
    await refreshOn(w.ada, w.id);
    await settle(page);
    await openConversation(page, w.id);
    const rotations = hostile.sent('POST', `channels/${w.id}/keys`);
    assert.equal(rotations.length, 1);
    assert.deepEqual(rotations[0].envelopes.map((e) => e.recipient), [1, 2]);
    assert.deepEqual(copiesFor(hostile.requests, w.uid, mallory), []);
    await page.waitForFunction(() => document.querySelectorAll('#timeline .notice').length > 0);
    assert.deepEqual(await memberRows(page), [
      ['Ada Lind (you)', 'Owner', []],
      ['Ben Ortiz', 'Member', []],
      ['Cleo Park', 'Member · added by the server, not confirmed', ['Not confirmed']],
    ]);
    assert.deepEqual(await notices(page), ['Cleo Park was added by the server, not confirmed. A direct conversation is between two people, so nothing is shared with them.']);

    // The server then contradicts the keys it gave for her and asks for another rotation before
    // Ada writes: someone it alone lists neither stops nor questions Ada's message.
    const other = serverKeys(1);
    hostile.rewritePerson(3, (u) => ({ ...u, identity: other.identity }));
    hostile.rewriteChannel(w.id, (record) => ({ ...record, rotation_needed: record.key_version === 2 ? true : record.rotation_needed }));
    await page.evaluate((id) => window.__app.refreshDirectory().then(() => window.__app.rotationRetryAt.set(id, Date.now() + 600000)), w.id);
    assert.equal(await page.evaluate(() => window.__app.trustOf(window.__app.state.users.get(3))), 'mismatch');
    await refreshOn(w.ada, w.id);
    await typeAndSend(w.ada, 'just the two of us');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#timeline .msg:not(.pending) .msg-text')).some((t) => t.textContent === 'just the two of us'));
    assert.deepEqual(hostile.sent('POST', `channels/${w.id}/keys`).map((r) => [r.version, r.envelopes.map((e) => e.recipient)]), [[2, [1, 2]], [3, [1, 2]]]);
    assert.deepEqual([...copiesFor(hostile.requests, w.uid, mallory), ...copiesFor(hostile.requests, w.uid, other)], []);
  } finally {
    await w.close();
  }
});

test('a member Ada removed and the server keeps listing: the next rotations leave him out, and his own page holds nothing newer', LIMIT, async () => {
  const w = await world();
  const { page, hostile } = w.ada;
  try {
    await w.ben.page.evaluate(async (id) => {
      window.__benV1 = await window.__app.channelKey(window.__app.state.channels.get(id), 1);
    }, w.id);
    await openConversation(page, w.id);
    await page.click('#details button[aria-label="Remove Ben Ortiz"]');
    await page.click('#dialogs .dialog .danger');
    await page.waitForFunction((id) => window.__app.state.channels.get(id).key_version === 2, w.id);
    // Ben's page is told he is out and drops the conversation.
    await w.ben.page.waitForFunction((id) => !window.__app.state.channels.has(id), w.id);

    // The server lists him again, holding a copy, drops the signed removal from the channel's
    // statements, and asks for a rotation.
    hostile.rewriteChannel(w.id, (record) => ({
      ...record, rotation_needed: record.key_version === 2, statements: record.statements.filter((s) => s.v === 1),
      members: record.members.some((m) => m.user === 2) ? record.members : [...record.members, { user: 2, role: 'member', needs_key: false, awaiting_keys: null }],
    }));
    await refreshOn(w.ada, w.id);
    await settle(page);
    await page.evaluate((id) => window.__app.resync().then(() => window.__app.shareWithInvited(id)), w.id);
    const rotations = hostile.sent('POST', `channels/${w.id}/keys`);
    assert.equal(rotations.length, 1, 'the rotation the server asked for happened');
    assert.deepEqual(rotations[0].envelopes.map((e) => e.recipient), [1]);
    await typeAndSend(w.ada, 'after Ben left the project');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#timeline .msg:not(.pending) .msg-text')).some((t) => t.textContent === 'after Ben left the project'));

    // Ben's side: the only copies ever addressed to him are of version 1, the message is sealed
    // under version 3, and his page's copy of version 1 does not open it.
    assert.deepEqual(envelopesTo(hostile, 2), [`POST channels v1`]);
    const [later] = hostile.sent('POST', `channels/${w.id}/messages`);
    assert.equal(later.key_version, 3);
    const benRead = await w.ben.page.evaluate(async ({ uid, m }) => {
      const app = window.__app;
      const lc = window.LumraCrypto;
      try {
        await lc.open({ key: window.__benV1, kind: 'msg', channelId: uid, version: m.key_version, senderId: 1, senderIdv: m.sender_identity_version,
          itemId: m.client_id, iv: m.iv, ct: m.ct, sig: m.sig, signPublic: (await app.publicKeys(1, m.sender_identity_version)).sign });
        return 'read';
      } catch (e) {
        return 'not read';
      }
    }, { uid: w.uid, m: later });
    assert.equal(benRead, 'not read');
    assert.deepEqual((await memberRows(page)).find((r) => r[0] === 'Ben Ortiz'), ['Ben Ortiz', 'Member · added by the server, not confirmed', ['Confirm Ben Ortiz', 'Remove Ben Ortiz']]);
  } finally {
    await w.close();
  }
});

let nextSystemId = 800000;

function serverSays(w, system) {
  nextSystemId += 1;
  return w.ada.hostile.push({
    type: 'message', channel: w.id,
    message: {
      id: nextSystemId, channel: w.id, kind: 'system', sender: system.by || 0, sender_identity_version: 0, key_version: 1, client_id: '',
      iv: '', ct: '', sig: '', attachments: [], created_at: new Date().toISOString(), edited_at: null, deleted: false, system,
    },
  });
}

async function waitForLine(page, line) {
  await page.waitForFunction((text) => Array.from(document.querySelectorAll('#timeline .system span')).some((n) => n.textContent === text), line);
}

test('system sentences: the server\'s own records read as its report; a member\'s signed invitation, removal and leaving read as theirs', LIMIT, async () => {
  const w = await world();
  const { page } = w.ada;
  try {
    await openConversation(page, w.id);
    await openConversation(w.ben.page, w.id);
    // Records the server wrote alone, one naming a statement that does not exist, one naming
    // the real creation statement for another deed; Ben writes right after "leaving".
    const creation = await page.evaluate((id) => window.__app.state.channels.get(id).statements[0].id, w.id);
    await serverSays(w, { event: 'created', by: 2, user: 2, statement: creation });
    await serverSays(w, { event: 'member_added', by: 2, user: 3 });
    await serverSays(w, { event: 'member_removed', by: 2, user: 3, statement: '00000000-0000-4000-8000-000000000000' });
    await serverSays(w, { event: 'member_left', by: 2, user: 2, statement: creation });
    await typeAndSend(w.ben, 'still here');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#timeline .msg-text')).some((t) => t.textContent === 'still here'));
    assert.deepEqual(await systemLines(page), [
      'Ada Lind created this channel.',
      'The server reports that Ben Ortiz created this channel.',
      'The server reports that Ben Ortiz added Cleo Park.',
      'The server reports that Ben Ortiz removed Cleo Park.',
      'The server reports that Ben Ortiz left.',
    ]);

    // Ada adds Cleo (no keys yet) with the dialog; Ben's page reads the addition as Ada's.
    await page.evaluate((id) => window.__app.inviteDialog(window.__app.state.channels.get(id)), w.id);
    await page.waitForSelector('#dialogs .picker .person');
    await page.evaluate(() => {
      const row = Array.from(document.querySelectorAll('#dialogs .picker .person')).find((r) => r.textContent.includes('Cleo Park'));
      row.querySelector('input').click();
    });
    await page.click('#dialogs .dialog-actions .primary');
    await waitForLine(w.ben.page, 'Ada Lind added Cleo Park.');
    await waitForLine(page, 'Ada Lind added Cleo Park.');
    assert.deepEqual(await w.ben.page.evaluate((id) => window.__app.unconfirmedMembers(window.__app.state.channels.get(id)), w.id), []);

    // Ada removes her again; the removal is signed under the new key, which Ben holds.
    await page.waitForSelector('#details button[aria-label="Remove Cleo Park"]');
    await page.click('#details button[aria-label="Remove Cleo Park"]');
    await page.click('#dialogs .dialog .danger');
    await waitForLine(w.ben.page, 'Ada Lind removed Cleo Park. The channel key was replaced.');

    // Ben leaves; Ada's page reads it as his act, while the server's earlier record stays its report.
    await w.ben.page.click('#details .danger-link');
    await w.ben.page.click('#dialogs .dialog .danger');
    await waitForLine(page, 'Ben Ortiz left.');
    // (The server's invented records carry larger ids, so they stay last.)
    assert.deepEqual(await systemLines(page), [
      'Ada Lind created this channel.',
      'Ada Lind added Cleo Park.',
      'Ada Lind removed Cleo Park. The channel key was replaced.',
      'Ben Ortiz left.',
      'The server reports that Ben Ortiz created this channel.',
      'The server reports that Ben Ortiz added Cleo Park.',
      'The server reports that Ben Ortiz removed Cleo Park.',
      'The server reports that Ben Ortiz left.',
    ]);
  } finally {
    await w.close();
  }
});

// Cleo signs in for the first time on a page of her own.
async function cleoArrives(w) {
  const cleo = await signedInPage(browser, site, server, 'cleo@harbor.test');
  w.pages.push(cleo);
  return cleo;
}

async function readsOn(chat, id, text) {
  await openConversation(chat.page, id);
  await chat.page.waitForFunction((t) => Array.from(document.querySelectorAll('#timeline .msg-text')).some((x) => x.textContent === t), text);
}

test('the honest roads: an invitation before keys, a newcomer of an everyone-channel, a second device of Ada, and a real reset of Ben', LIMIT, async () => {
  await hook(server, 'reset', {});
  const ben = await signedInPage(browser, site, server, 'ben@harbor.test');
  const ada = await hostilePage('ada@harbor.test');
  const w = { ada, ben, pages: [ada, ben] };
  try {
    // Ada makes a channel with Ben and Cleo (no keys yet) and one for everyone at Harbor.
    const ids = await ada.page.evaluate(async () => {
      const app = window.__app;
      await app.refreshDirectory();
      const launch = await app.createChannel('channel', [2, 3], { name: 'Launch', topic: '' });
      const all = await app.createChannel('channel', app.organizationMembers(), { name: 'Harbor', topic: '' }, { everyone: true });
      return { launch: launch.id, all: all.id };
    });
    await refreshOn(ben, ids.launch);
    await refreshOn(ben, ids.all);
    await ada.page.evaluate(async (id) => {
      window.__app.selectChannel(id);
    }, ids.launch);
    await openConversation(ada.page, ids.launch);
    await typeAndSend(ada, 'welcome, Cleo');
    await openConversation(ada.page, ids.all);
    await typeAndSend(ada, 'hello Harbor');
    await ada.page.waitForFunction(() => document.querySelector('#timeline .msg.pending') === null);

    // Cleo sets up: Ada's page shares the owed version and adds her to the everyone-channel, by
    // its own statement; Cleo reads both, and Ben's page covers her in both.
    const cleo = await cleoArrives(w);
    await cleo.page.waitForFunction((all) => window.__app.state.channels.has(all) && window.__app.hasCurrentKey(window.__app.state.channels.get(all)), ids.all, { timeout: 30000 });
    await cleo.page.waitForFunction((launch) => window.__app.state.channels.has(launch) && window.__app.hasCurrentKey(window.__app.state.channels.get(launch)), ids.launch, { timeout: 30000 });
    await readsOn(cleo, ids.launch, 'welcome, Cleo');
    await readsOn(cleo, ids.all, 'hello Harbor');
    for (const id of [ids.launch, ids.all]) {
      await refreshOn(ben, id);
      const open = await ben.page.evaluate(async (channelId) => {
        const app = window.__app;
        await app.rosterOf(app.state.channels.get(channelId));
        return app.unconfirmedMembers(app.state.channels.get(channelId));
      }, id);
      assert.deepEqual(open, [], `Ben's page covers everyone in channel ${id}`);
    }
    assert.ok(ada.hostile.sent('POST', `channels/${ids.all}/members`).every((b) => b.statement), 'the newcomer came with a statement');

    // A second device of Ada's: its first sight covers everyone through the statements.
    const second = await signedInPage(browser, site, server, 'ada@harbor.test');
    w.pages.push(second);
    await readsOn(second, ids.launch, 'welcome, Cleo');
    assert.deepEqual(await second.page.evaluate((id) => window.__app.unconfirmedMembers(window.__app.state.channels.get(id)), ids.launch), []);

    // Ben really replaces his keys: he stays covered, shows "Restore access", and after the
    // fingerprint dialog his new keys get the conversation.
    const made = oracle.randomPkcs8();
    const stored = await ben.page.evaluate(async (record) => {
      window.__app.checkMyKeys = () => {};
      return window.LumraBridge.api('POST', 'identity', { reset: true, ecdh: record.ecdh, sign: record.sign, sealed: '', kdf: { alg: 'lumra-identity/v1' } });
    }, made.record);
    await openConversation(ada.page, ids.launch);
    await ada.page.waitForFunction(() => Array.from(document.querySelectorAll('#details .member-row button')).some((b) => b.textContent === 'Restore access'), null, { timeout: 30000 });
    assert.deepEqual((await memberRows(ada.page)).find((r) => r[0] === 'Ben Ortiz'), ['Ben Ortiz', 'Member', ['Restore access', 'Remove Ben Ortiz']]);
    await ada.page.evaluate(() => Array.from(document.querySelectorAll('#details .member-row button')).find((b) => b.textContent === 'Restore access').click());
    await ada.page.click('#dialogs .dialog-actions .primary');
    await ada.page.waitForFunction(() => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === 'Ben Ortiz can read this conversation again.'));
    const copies = copiesFor(ada.hostile.requests, await ada.page.evaluate((id) => window.__app.state.channels.get(id).uid, ids.launch), made);
    assert.deepEqual(copies.map((c) => [c.recipient, c.version]), [[2, 1]]);
    assert.equal(stored.version, 2);
  } finally {
    for (const p of w.pages) await p.close();
  }
});

test('confirming someone the server added without a statement: the dialog, a signed addition, her copy, and Ben\'s page covers her', LIMIT, async () => {
  const w = await world();
  const { page, hostile } = w.ada;
  try {
    const cleo = await cleoArrives(w);
    // The server puts Cleo in by itself (here: a bare request with no statement in it).
    await page.evaluate((id) => window.LumraBridge.api('POST', `channels/${id}/members`, { members: [{ user: 3, history: true }] }), w.id);
    await refreshOn(w.ada, w.id);
    await page.evaluate((id) => window.__app.shareWithInvited(id), w.id);
    assert.deepEqual(envelopesTo(hostile, 3), [], 'nothing goes to her on the server\'s word');
    await openConversation(page, w.id);
    await page.waitForSelector('#details button[aria-label="Confirm Cleo Park"]');
    await page.click('#details button[aria-label="Confirm Cleo Park"]');
    await page.waitForSelector('#dialogs .dialog .fingerprint-large');
    const cleoIdentity = await cleo.page.evaluate(() => window.__app.state.identity);
    assert.equal(await page.evaluate(() => document.querySelector('#dialogs .dialog .fingerprint-large').textContent), oracle.fingerprint(cleoIdentity));
    await page.click('#dialogs .dialog-actions .primary');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === 'Cleo Park is confirmed in this conversation.'));
    assert.equal(hostile.sent('POST', `channels/${w.id}/statements`).length, 1);
    // Her copy may go twice (the confirmation and the owner's sharing once the statement is in); the server keeps one.
    assert.deepEqual([...new Set(envelopesTo(hostile, 3))], [`POST channels/${w.id}/envelopes v1`]);
    assert.deepEqual(await memberRows(page), [
      ['Ada Lind (you)', 'Owner', []], ['Ben Ortiz', 'Member', ['Remove Ben Ortiz']], ['Cleo Park', 'Member', ['Remove Cleo Park']],
    ]);
    await cleo.page.waitForFunction((id) => window.__app.state.channels.has(id) && window.__app.hasCurrentKey(window.__app.state.channels.get(id)), w.id, { timeout: 30000 });
    await refreshOn(w.ben, w.id);
    assert.deepEqual(await w.ben.page.evaluate(async (id) => {
      const app = window.__app;
      await app.rosterOf(app.state.channels.get(id));
      return app.unconfirmedMembers(app.state.channels.get(id));
    }, w.id), []);
  } finally {
    await w.close();
  }
});

test('keys first seen during a rotation\'s own directory read are not reviewed trust: a member added before she had keys gets nothing from it', LIMIT, async () => {
  const w = await world();
  const { page, hostile } = w.ada;
  try {
    // Ada adds Cleo, who has no keys yet: her signed statement covers Cleo without naming keys.
    await page.evaluate(async (id) => {
      const app = window.__app;
      const channel = app.state.channels.get(id);
      const key = await app.channelKey(channel, 1);
      const statement = await app.makeStatement(channel, key, 1, 'add', [3], channel.statements.length);
      app.keepChannel(await window.LumraBridge.api('POST', `channels/${id}/members`, { members: [{ user: 3, history: true }], statement }));
    }, w.id);
    const covered = await page.evaluate(async (id) => {
      const app = window.__app;
      return app.coverOf(await app.rosterOf(app.state.channels.get(id)), 3);
    }, w.id);
    assert.deepEqual(covered, { idv: null, fp: null, n: 1 }, 'covered by the statement, with no keys named');

    // Now the server asks for a rotation, and only the directory read that the rotation itself
    // makes (Cleo has no keys here) shows keys for her: keys it made.
    const mallory = serverKeys(1);
    hostile.rewritePerson(3, (u) => ({ ...u, identity: mallory.identity }));
    hostile.rewriteChannel(w.id, (record) => ({ ...record, rotation_needed: record.key_version === 1 }));
    await page.evaluate((id) => window.__app.refreshChannel(id), w.id);
    await settle(page);
    // Later automatic runs (the fresh record's sharing, a resync) do not take that first sight
    // as reviewed either; Details offers a look at her fingerprint instead.
    await page.evaluate(async (id) => {
      await window.__app.shareWithInvited(id);
      await window.__app.resync();
      await window.__app.shareWithInvited(id);
    }, w.id);
    await settle(page);
    const rotations = hostile.sent('POST', `channels/${w.id}/keys`);
    assert.equal(rotations.length, 1);
    assert.deepEqual(rotations[0].envelopes.map((e) => e.recipient), [1, 2]);
    assert.deepEqual(copiesFor(hostile.requests, w.uid, mallory), []);
    await openConversation(page, w.id);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#details .member-row')).some((r) => r.textContent.includes('Cleo Park') && r.textContent.includes('Restore access')));
  } finally {
    await w.close();
  }
});
