// Starting conversations: what a new channel carries (members, envelopes, the sealed name), a
// direct conversation reused, the "New channel" dialog, the "New message" list, and the people
// picker's look-up by address.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { openWorld } = require('./support/chat-world');

const LIMIT = { timeout: 120000 };

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

// The world with Cleo (3, never opened the program) and a server stand-in that stores channels.
async function creatingPage() {
  const world = await openWorld(browser, site);
  let next = 40;
  world.bridge.on('api', (args) => {
    if (args.method === 'POST' && args.path === 'channels') {
      next += 1;
      return { status: 200, body: { id: next, uid: args.body.uid, kind: args.body.kind, key_version: 1, role: 'owner', created_at: '2026-03-10T09:00:00Z',
        members: [{ user: 1, role: 'owner' }, ...args.body.members.map((u) => ({ user: u, role: 'member' }))], envelopes: args.body.envelopes.map((e) => ({ ...e, wrapped_by: 1 })),
        meta: args.body.meta ? { v: 1, by: 1, idv: 1, ...args.body.meta } : null, everyone: Boolean(args.body.everyone) } };
    }
    if (args.path === 'directory') return { status: 200, body: { users: [] } };
    if (/^channels\/\d+\/messages$/.test(args.path)) return { status: 200, body: { messages: [], has_more: false } };
    if (args.method === 'POST' && args.path === 'people') return { status: 404, body: { error: { code: 'not_found', message: 'No such person.' } } };
    return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
  });
  await world.page.evaluate(() => {
    window.__app.state.users.set(3, { id: 3, name: 'Cleo Park', email: 'cleo@harbor.test' });
  });
  return world;
}

const created = (bridge) => bridge.callsTo('api').filter((c) => c.args.method === 'POST' && c.args.path === 'channels').map((c) => c.args.body);

test('a new channel: members as given, the key wrapped for me first and then for members with keys, the name sealed, the key kept', LIMIT, async () => {
  const { page, bridge, close } = await creatingPage();
  try {
    const seen = await page.evaluate(async () => {
      const app = window.__app;
      const record = await app.createChannel('channel', [3, 2], { name: 'Launch', topic: '' });
      const key = await app.channelKey(record, 1);
      return { id: record.id, kept: Boolean(key), meta: await app.channelMeta(record), listed: app.state.channels.has(record.id) };
    });
    const [body] = created(bridge);
    seen.statement = await page.evaluate(async ({ s, uid }) => {
      const app = window.__app;
      const record = Array.from(app.state.channels.values()).find((c) => c.uid === uid);
      const opened = await window.LumraCrypto.open({
        key: await app.channelKey(record, 1), kind: 'member', channelId: uid, version: s.v, senderId: 1, senderIdv: 1, itemId: s.id,
        iv: s.iv, ct: s.ct, sig: s.sig, signPublic: (await app.publicKeys(1, 1)).sign,
      });
      return [opened.op, opened.n, opened.users.map((u) => [u.user, u.idv || null])];
    }, { s: body.statement, uid: body.uid });
    assert.deepEqual(Object.keys(body), ['kind', 'uid', 'members', 'envelopes', 'statement', 'meta']);
    assert.deepEqual(body.members, [3, 2]);
    assert.deepEqual(body.envelopes.map((e) => e.recipient), [1, 2], 'Cleo joins without a copy; mine comes first');
    // The creation is my signed statement of who is in it, Cleo (no keys yet) named without any.
    assert.deepEqual(seen, { id: 41, kept: true, meta: { name: 'Launch', topic: '' }, listed: true, statement: ['create', 0, [[1, 1], [3, null], [2, 4]]] });
    assert.equal(bridge.callsTo('api').filter((c) => c.args.path.startsWith('identities/')).length, 0, 'my own copy is never unwrapped');

    // A direct conversation that exists is reused without a request.
    const direct = await page.evaluate(async () => {
      const app = window.__app;
      const first = await app.openDirect(2);
      const again = await app.openDirect(2);
      return [first.id, again.id, first.kind];
    });
    assert.deepEqual(direct, [42, 42, 'direct']);
    assert.equal(created(bridge).length, 2);
    assert.equal(created(bridge)[1].meta, undefined, 'a direct conversation has no sealed name');
  } finally {
    await close();
  }
});

test('the "New channel" dialog: a blank name does nothing; a named channel with a chosen person opens; the everyone box', LIMIT, async () => {
  const { page, bridge, close } = await creatingPage();
  try {
    await page.evaluate(() => {
      const app = window.__app;
      app.state.organization = { id: 7, name: 'Harbor', personal: false };
      for (const id of [2, 3]) app.state.users.get(id).org = 7;
      app.newChannelDialog();
    });
    await page.waitForSelector('#dialogs .picker .person');
    await page.fill('#dialogs input[placeholder="incident-response"]', '   ');
    await page.click('#dialogs .dialog-actions .primary');
    assert.equal(created(bridge).length, 0);
    assert.equal(await page.evaluate(() => document.querySelector('#dialogs [role="alert"]').hidden), true);
    const people = await page.evaluate(() => Array.from(document.querySelectorAll('#dialogs .person')).map((p) => [p.querySelector('b').textContent, p.querySelector('small').textContent]));
    assert.deepEqual(people, [['Ben Ortiz', ''], ['Cleo Park', 'Not in Lumra Chat yet: gets access when they first open it']]);
    await page.click('#dialogs .person:first-child input');
    await page.fill('#dialogs input[placeholder="incident-response"]', ' ops ');
    await page.fill('#dialogs input[placeholder="What it is for (optional)"]', ' pager ');
    await page.click('#dialogs .dialog-actions .primary');
    await page.waitForFunction(() => !document.querySelector('#dialogs .dialog'));
    const [body] = created(bridge);
    assert.deepEqual([body.members, body.everyone], [[2], undefined]);
    assert.equal(await page.evaluate(() => window.__app.state.active), 41);
    assert.deepEqual(await page.evaluate(async () => window.__app.channelMeta(window.__app.state.channels.get(41))), { name: 'ops', topic: 'pager' });

    // Everyone at the organization: only people whose keys can be used now.
    await page.evaluate(() => window.__app.newChannelDialog());
    await page.waitForSelector('#dialogs .check input');
    await page.click('#dialogs .check input');
    assert.equal(await page.evaluate(() => document.querySelector('#dialogs .picker').parentNode.hidden), true);
    await page.fill('#dialogs input[placeholder="incident-response"]', 'all');
    await page.click('#dialogs .dialog-actions .primary');
    await page.waitForFunction(() => !document.querySelector('#dialogs .dialog'));
    const everyone = created(bridge)[1];
    assert.deepEqual([everyone.members, everyone.everyone], [[2], true]);
  } finally {
    await close();
  }
});

test('the people picker looks an address up 350 ms after the last keystroke, once; an unknown address says so', LIMIT, async () => {
  const { page, bridge, close } = await creatingPage();
  try {
    // Page time moves only when the test moves it: a slow machine cannot add the missing millisecond.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    await page.evaluate(() => {
      const picker = window.__app.peoplePicker([]);
      document.getElementById('dialogs').appendChild(picker.node);
    });
    await page.fill('#dialogs .picker input', 'zed');
    assert.equal(await page.evaluate(() => document.querySelector('#dialogs .people-none').textContent),
      'Nobody by that name here. To reach someone at another company, type their full email address.');
    await page.fill('#dialogs .picker input', 'omar@outside.tes');
    await page.clock.runFor(200);
    await page.fill('#dialogs .picker input', 'omar@outside.test');
    await page.clock.runFor(349);
    assert.equal(bridge.callsTo('api').filter((c) => c.args.path === 'people').length, 0);
    await page.clock.runFor(1);
    await page.waitForFunction(() => document.querySelector('#dialogs .picker-status').textContent.startsWith('No Lumra Chat account'));
    assert.deepEqual(bridge.callsTo('api').filter((c) => c.args.path === 'people').map((c) => c.args.body), [{ email: 'omar@outside.test' }]);
    assert.equal(await page.evaluate(() => document.querySelector('#dialogs .picker-status').textContent), 'No Lumra Chat account uses omar@outside.test.');
  } finally {
    await close();
  }
});
