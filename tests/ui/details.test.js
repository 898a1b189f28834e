// The details panel and member access: what a direct conversation and a channel show, each
// member's status, sharing owed key versions with people who now have keys, leaving, and range.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { openWorld } = require('./support/chat-world');

const LIMIT = { timeout: 120000 };

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

// People beyond the world's Ben: Cleo (3) with keys, Dov (4) without, Eve (5) whose keys are
// under a reset warning, Fay (6) under a mismatch.
async function peoplePage() {
  const world = await openWorld(browser, site);
  world.bridge.on('api', (args) => {
    if (/^channels\/\d+\/messages$/.test(args.path)) return { status: 200, body: { messages: [], has_more: false } };
    if (args.method === 'POST' && args.path === 'channels/10/envelopes') return { status: 200, body: { ...world.page.__record, members: world.page.__record.members } };
    if (args.method === 'DELETE' && args.path === 'channels/10/members/1') return { status: 200, body: {} };
    return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
  });
  world.page.__record = await world.page.evaluate(async () => {
    const app = window.__app;
    const ben = app.state.users.get(2);
    const cleoKeys = { ...ben.identity, version: 1 };
    app.state.users.set(3, { id: 3, name: 'Cleo Park', identity: cleoKeys });
    app.state.users.set(4, { id: 4, name: 'Dov Lee' });
    app.state.users.set(5, { id: 5, name: 'Eve Ma', identity: cleoKeys });
    app.state.users.set(6, { id: 6, name: 'Fay Oz', identity: cleoKeys });
    // Pins that make Cleo trusted, Eve reset (a newer version than pinned) and Fay a mismatch.
    const fp = await window.LumraCrypto.fingerprint(cleoKeys);
    Object.assign(app.state.pins, { 3: { v: 1, fp, verified: false }, 5: { v: 0, fp, verified: false }, 6: { v: 1, fp: 'other', verified: false } });
    await app.reviewPins();
    const c = app.state.channels.get(10);
    c.role = 'owner';
    c.meta = { ct: 'plans'.padEnd(40, 'p') };
    app.state.meta.set(app.metaCacheKey(c), { name: 'Plans', topic: '' });
    c.members = [
      { user: 1, role: 'owner' }, { user: 2, role: 'member' },
      { user: 3, role: 'member', needs_key: true, awaiting_keys: [1, 5] },
      { user: 4, role: 'member', needs_key: true, awaiting_keys: null },
      { user: 5, role: 'member', needs_key: true, awaiting_keys: [1] },
      { user: 6, role: 'member', needs_key: true, awaiting_keys: [1] },
    ];
    const { mentions, ...record } = c;
    return record;
  });
  return world;
}

const panel = (page) => page.evaluate(() => {
  const p = document.getElementById('details');
  return {
    hidden: p.hidden,
    sections: Array.from(p.querySelectorAll('.details-section h3')).map((h) => h.textContent),
    rows: Array.from(p.querySelectorAll('.member-row')).map((r) => [r.querySelector('b').textContent, r.querySelector('small').textContent,
      Array.from(r.querySelectorAll('.member-tools > *')).map((t) => t.getAttribute('aria-label') || t.textContent)]),
    notes: Array.from(p.querySelectorAll('.details-copy')).map((x) => x.textContent),
    leave: Boolean(p.querySelector('.danger-link')),
  };
});

test('a channel\'s panel: each member\'s status and tools; a direct conversation\'s panel has no channel sections', LIMIT, async () => {
  const { page, close } = await peoplePage();
  try {
    await page.evaluate(() => {
      window.__app.state.detailsOpen = true;
      window.__app.selectChannel(10);
    });
    const seen = await panel(page);
    assert.equal(seen.hidden, false);
    assert.deepEqual(seen.sections, ['About', 'Notifications', 'People · 6', 'Encryption']);
    assert.deepEqual(seen.rows, [
      ['Ada Lind (you)', 'Owner', []],
      ['Ben Ortiz', 'Member', ['Remove Ben Ortiz']],
      ['Cleo Park', 'Member · getting access', ['Remove Cleo Park']],
      ['Dov Lee', 'Member', ['Locked', 'Remove Dov Lee']],
      ['Eve Ma', 'Member', ['Restore access', 'Remove Eve Ma']],
      ['Fay Oz', 'Member', ['Restore access', 'Key warning', 'Remove Fay Oz']],
    ]);
    assert.ok(seen.leave);
    assert.deepEqual(seen.notes.slice(0, 2), ['No topic', 'Key version 1. Compare fingerprints with a teammate in person or on a call to be sure nobody is in the middle.']);

    await page.evaluate(() => {
      const app = window.__app;
      app.state.channels.set(11, { id: 11, kind: 'direct', role: 'owner', key_version: 1, members: [{ user: 1, role: 'owner' }, { user: 2, role: 'member' }], envelopes: [] });
      app.selectChannel(11);
    });
    const d = await panel(page);
    assert.deepEqual(d.sections, ['Notifications', 'People · 2', 'Encryption']);
    assert.deepEqual(d.rows, [['Ada Lind (you)', 'Owner', []], ['Ben Ortiz', 'Member', []]]);
    assert.equal(d.notes[0], 'Direct messages always notify you, and their calls always ring.');
    assert.equal(d.leave, false);
    await page.click('#details .details-head button');
    assert.equal((await panel(page)).hidden, true);
  } finally {
    await close();
  }
});

test('owed key versions go to members who now have keys, only those this page holds; leaving asks first', LIMIT, async () => {
  const { page, bridge, close } = await peoplePage();
  try {
    await page.evaluate(() => window.__app.shareWithInvited(10));
    const sent = bridge.callsTo('api').filter((c) => c.args.path === 'channels/10/envelopes').map((c) => c.args.body.envelopes.map((e) => [e.recipient, e.version]));
    assert.deepEqual(sent, [[[3, 1]]], 'Cleo gets version 1, not the version 5 this page never held; nobody under a warning or without keys gets anything');
    // Owed only versions this page does not hold: nothing is sent.
    await page.evaluate(() => {
      const c = window.__app.state.channels.get(10);
      c.role = 'owner';
      c.members = [{ user: 1, role: 'owner' }, { user: 3, role: 'member', needs_key: true, awaiting_keys: [5] }];
      return window.__app.shareWithInvited(10);
    });
    assert.equal(bridge.callsTo('api').filter((c) => c.args.path === 'channels/10/envelopes').length, 1);
    assert.deepEqual(await page.evaluate(() => [window.__app.range(1, 0), window.__app.range(2, 4)]), [[], [2, 3, 4]]);

    await page.evaluate(() => {
      window.__app.leaveChannel(window.__app.state.channels.get(10));
    });
    await page.waitForSelector('#dialogs .dialog .danger');
    assert.equal(await page.evaluate(() => document.querySelector('#dialogs .dialog h2').textContent), 'Leave Plans');
    await page.click('#dialogs .dialog .danger');
    await page.waitForFunction(() => !window.__app.state.channels.has(10));
    const leave = bridge.callsTo('api').find((c) => c.args.method === 'DELETE');
    // Leaving carries my signed statement of it, so the others' pages can tell it from the server's word.
    assert.equal(leave.args.path, 'channels/10/members/1');
    assert.deepEqual(Object.keys(leave.args.body), ['statement']);
    assert.deepEqual([leave.args.body.statement.v, Object.keys(leave.args.body.statement).sort()], [1, ['ct', 'id', 'iv', 'sig', 'v']]);
    assert.ok(await page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === 'You left the channel.')));
  } finally {
    await close();
  }
});

test('adding people: someone without keys is added with the history choice, someone with keys gets envelopes; renaming seals the new name', LIMIT, async () => {
  const { page, bridge, close } = await peoplePage();
  try {
    bridge.on('api', (args) => {
      if (args.method === 'POST' && args.path === 'channels/10/members') return { status: 200, body: page.__record };
      if (args.method === 'PATCH' && args.path === 'channels/10') return { status: 200, body: { ...page.__record, meta: { v: 1, by: 1, idv: 1, ...args.body.meta } } };
      if (args.path === 'directory') return { status: 200, body: { users: [] } };
      if (/^channels\/\d+\/messages$/.test(args.path)) return { status: 200, body: { messages: [], has_more: false } };
      return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
    });
    await page.evaluate(() => {
      const app = window.__app;
      const ben = app.state.users.get(2);
      app.state.users.set(7, { id: 7, name: 'Gus Ng', identity: { ...ben.identity, version: 1 }, trust: 'ok' });
      app.state.users.set(8, { id: 8, name: 'Hal Po' });
      app.inviteDialog(app.state.channels.get(10));
    });
    await page.waitForSelector('#dialogs .picker .person');
    const offered = await page.evaluate(() => Array.from(document.querySelectorAll('#dialogs .person b')).map((b) => b.textContent));
    assert.deepEqual(offered, ['Gus Ng', 'Hal Po'], 'members are left out');
    await page.click('#dialogs .dialog-actions .primary');
    assert.equal(bridge.callsTo('api').filter((c) => c.args.path === 'channels/10/members').length, 0, 'adding nobody does nothing');
    await page.click('#dialogs .person:nth-child(2) input');
    await page.click('#dialogs .person:nth-child(1) input');
    await page.click('#dialogs .dialog-actions .primary');
    await page.waitForFunction(() => !document.querySelector('#dialogs .dialog'));
    const [added] = bridge.callsTo('api').filter((c) => c.args.path === 'channels/10/members').map((c) => c.args.body.members);
    assert.deepEqual(added.map((m) => [m.user, m.history, m.envelopes && m.envelopes.map((e) => [e.recipient, e.version])]),
      [[8, true, undefined], [7, undefined, [[7, 1]]]], 'in the order chosen');

    await page.evaluate(() => window.__app.renameDialog(window.__app.state.channels.get(10)));
    await page.waitForFunction(() => document.querySelector('#dialogs .dialog input') && document.querySelector('#dialogs .dialog input').value === 'Plans');
    await page.fill('#dialogs .dialog input[maxlength="80"]', '  ');
    await page.click('#dialogs .dialog-actions .primary');
    assert.equal(bridge.callsTo('api').filter((c) => c.args.method === 'PATCH').length, 0, 'a blank name does nothing');
    await page.fill('#dialogs .dialog input[maxlength="80"]', ' Launch ');
    await page.fill('#dialogs .dialog input[maxlength="200"]', ' Q3 ');
    await page.click('#dialogs .dialog-actions .primary');
    await page.waitForFunction(() => !document.querySelector('#dialogs .dialog'));
    const patch = bridge.callsTo('api').find((c) => c.args.method === 'PATCH').args.body;
    assert.deepEqual([patch.key_version, Object.keys(patch.meta).sort()], [1, ['ct', 'iv', 'sig']]);
    assert.deepEqual(await page.evaluate(() => window.__app.channelMeta(window.__app.state.channels.get(10))), { name: 'Launch', topic: 'Q3' });
  } finally {
    await close();
  }
});

test('a panel of 500 members draws every row once, in member order, also when drawn again while it is still drawing', LIMIT, async () => {
  const { page, close } = await peoplePage();
  try {
    const seen = await page.evaluate(async () => {
      const app = window.__app;
      const c = app.state.channels.get(10);
      const ben = app.state.users.get(2);
      for (let id = 100; id < 594; id++) {
        app.state.users.set(id, { id, name: 'Person ' + id, identity: ben.identity, fingerprint: ben.fingerprint, reviewedAs: ben.reviewedAs, trust: ben.trust });
        c.members.push({ user: id, role: 'member' });
      }
      app.state.detailsOpen = true;
      app.selectChannel(10);
      // Drawn again at once: the rows of the first drawing that were still to come never show.
      app.renderDetails();
      const p = document.getElementById('details');
      const people = () => p.querySelectorAll('.member-row').length;
      const prints = () => p.querySelectorAll('.fingerprint-row').length;
      const first = people();
      for (let i = 0; i < 2000 && (people() < c.members.length || prints() < 500); i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      await new Promise((r) => setTimeout(r, 200));
      const group = p.querySelectorAll('.details-section')[2];
      return {
        first,
        names: Array.from(p.querySelectorAll('.member-row b')).map((b) => b.textContent),
        expected: c.members.map((m) => app.userName(m.user) + (m.user === app.state.me.id ? ' (you)' : '')),
        prints: Array.from(p.querySelectorAll('.fingerprint-row span:first-child')).map((s) => s.textContent),
        last: group.lastElementChild.textContent,
      };
    });
    assert.ok(seen.first < seen.expected.length, 'the first drawing holds a share of the rows');
    assert.deepEqual(seen.names, seen.expected);
    assert.equal(seen.last, ' Add people', 'the button stays after the rows drawn later');
    assert.deepEqual(seen.prints.slice(0, 2), ['Ada Lind', 'Ben Ortiz']);
    assert.equal(new Set(seen.prints).size, seen.prints.length, 'no fingerprint row twice');
    assert.ok(seen.prints.length >= 495, `${seen.prints.length} fingerprint rows`);
  } finally {
    await close();
  }
});
