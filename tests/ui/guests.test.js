// People of another company in a conversation: every member's page names them, places them at
// their company and reviews their keys from the moment they appear, without a directory read or
// a restart; the guest's page names the members the same way. A person the server answers 404
// for is "Former staff member"; an answer about someone else names nobody. "New message" reaches
// a guest by their full address.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { hook, signedInPage, typeAndSend, timelineTexts, hostilePage } = require('./support/chat-pages');

const LIMIT = { timeout: 180000 };
const GONE = 'Former staff member';

let browser, site, server;
pageSuite({ server: true }, (parts) => ({ browser, site, server } = parts));

// Every system line and sender name the timeline ever drew, from now on.
function watchNames(page) {
  return page.evaluate(() => {
    window.__drawn = [];
    const note = () => {
      for (const n of document.querySelectorAll('#timeline .system span, #timeline .msg-head b, #details .member-row b')) window.__drawn.push(n.textContent);
    };
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}

async function openConversation(chat, id) {
  await chat.page.evaluate((channelId) => {
    window.__app.state.detailsOpen = true;
    window.__app.selectChannel(channelId);
  }, id);
  await chat.page.waitForFunction((channelId) => window.__app.state.active === channelId && window.__app.conv(channelId).loaded, id);
}

function memberRows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#details .member-row')).map((row) => [
    row.querySelector('b').textContent, row.querySelector('small').textContent,
  ]));
}

function fingerprintNames(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#details .fingerprint-row')).map((row) => row.firstChild.textContent));
}

test('a guest added to a channel is named, at their company and verifiable, on every member\'s page at once, and the guest names every member', LIMIT, async () => {
  await hook(server, 'reset', {});
  const ada = await signedInPage(browser, site, server, 'ada@harbor.test');
  const ben = await signedInPage(browser, site, server, 'ben@harbor.test');
  const omar = await signedInPage(browser, site, server, 'omar@outside.test');
  try {
    const id = await ada.page.evaluate(async () => {
      const app = window.__app;
      await app.refreshDirectory();
      return (await app.createChannel('channel', [2], { name: 'Launch', topic: '' })).id;
    });
    await ben.page.evaluate((channelId) => window.__app.refreshChannel(channelId), id);
    await openConversation(ada, id);
    await openConversation(ben, id);
    await typeAndSend(ada, 'hello team');
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 1);
    // Omar is in nobody's reach yet: Ben's page has never heard of him.
    assert.equal(await ben.page.evaluate(() => window.__app.state.users.has(4)), false);
    await watchNames(ben.page);
    await watchNames(omar.page);

    // Ada adds him by his address through "Add people".
    await ada.page.evaluate((channelId) => window.__app.inviteDialog(window.__app.state.channels.get(channelId)), id);
    await ada.page.fill('#dialogs .picker input', 'omar@outside.test');
    await ada.page.waitForFunction(() => Array.from(document.querySelectorAll('#dialogs .person')).some((row) => row.textContent.includes('Omar Haddad') && row.querySelector('input').checked));
    await ada.page.click('#dialogs button[type=submit]');
    await ada.page.waitForFunction(() => !document.querySelector('#dialogs .dialog'));

    await ben.page.waitForFunction(() => Array.from(document.querySelectorAll('#timeline .system span')).some((n) => n.textContent.includes('added')));
    await ben.page.waitForFunction(() => document.querySelectorAll('#details .member-row').length === 3);
    const benSees = await ben.page.evaluate(() => {
      const omarRecord = window.__app.state.users.get(4);
      return { trusted: ['new', 'ok'].includes(omarRecord.trust), fingerprint: /^([0-9a-f]{4} ){7}[0-9a-f]{4}$/.test(omarRecord.fingerprint || '') };
    });
    assert.deepEqual(benSees, { trusted: true, fingerprint: true });
    assert.ok((await ben.page.evaluate(() => Array.from(document.querySelectorAll('#timeline .system span')).map((n) => n.textContent)))
      .some((line) => line.endsWith('Ada Lind added Omar Haddad.')));
    assert.deepEqual(await memberRows(ben.page), [['Ada Lind', 'Owner'], ['Ben Ortiz (you)', 'Member'], ['Omar Haddad', 'Member · outside.test']]);
    assert.deepEqual(await fingerprintNames(ben.page), ['Ada Lind', 'Ben Ortiz', 'Omar Haddad']);

    // Omar's page learns of the channel live and names both members, at their company.
    await omar.page.waitForFunction((channelId) => window.__app.state.channels.has(channelId), id, { timeout: 20000 });
    await openConversation(omar, id);
    await omar.page.waitForFunction(() => document.querySelectorAll('#details .member-row').length === 3);
    assert.deepEqual(await memberRows(omar.page), [['Ada Lind', 'Owner · harbor.test'], ['Ben Ortiz', 'Member · harbor.test'], ['Omar Haddad (you)', 'Member']]);
    assert.deepEqual(await fingerprintNames(omar.page), ['Ada Lind', 'Ben Ortiz', 'Omar Haddad']);
    await typeAndSend(ben, 'welcome Omar');
    await omar.page.waitForFunction(() => Array.from(document.querySelectorAll('#timeline .msg-text')).some((n) => n.textContent === 'welcome Omar'));
    assert.equal(await omar.page.evaluate(() => document.querySelectorAll('#timeline .tag.warn').length), 0);
    assert.deepEqual((await timelineTexts(omar)).slice(-1), ['welcome Omar']);

    for (const chat of [ben, omar]) {
      const drawn = await chat.page.evaluate(() => window.__drawn);
      assert.ok(drawn.length > 0);
      assert.deepEqual(drawn.filter((text) => text.includes(GONE)), [], 'no one was ever drawn as a former staff member');
    }
  } finally {
    await ada.close();
    await ben.close();
    await omar.close();
  }
});

test('members the server does not describe: a 404 is a former staff member, an answer about someone else names nobody, a failure is asked again', LIMIT, async () => {
  await hook(server, 'reset', {});
  const ada = await hostilePage(browser, site, server, 'ada@harbor.test');
  try {
    const id = await ada.page.evaluate(async () => {
      const app = window.__app;
      await app.refreshDirectory();
      return (await app.createChannel('channel', [2], { name: 'Launch', topic: '' })).id;
    });
    const extra = [77, 78, 79].map((user) => ({ user, role: 'member', needs_key: true, awaiting_keys: null }));
    ada.hostile.rewriteChannel(id, (record) => ({ ...record, members: [...record.members, ...extra] }));
    ada.hostile.answer('GET', 'users/77', ada.hostile.reply(404, { error: { code: 'not_found', message: 'No such person.' } }));
    ada.hostile.answer('GET', 'users/78', { id: 2, name: 'Mallory', email: 'mallory@evil.test' });
    ada.hostile.answer('GET', 'users/79', ada.hostile.reply(500, { error: { code: 'server', message: 'Down.' } }), { times: 1 });
    ada.hostile.answer('GET', 'users/79', { id: 79, name: 'Dana Reyes', email: 'dana@elsewhere.test' });
    await ada.page.evaluate((channelId) => window.__app.refreshChannel(channelId), id);
    const first = await ada.page.evaluate(() => [77, 78, 79, 2].map((u) => window.__app.userName(u)));
    assert.deepEqual(first, [GONE, GONE, GONE, 'Ben Ortiz']);
    // Another record asks nobody again; the next resync asks again for what failed and for what
    // was no answer; a 404 is final.
    await ada.page.evaluate((channelId) => window.__app.refreshChannel(channelId), id);
    assert.equal(ada.hostile.requests.filter((r) => r.path === 'users/79').length, 1);
    await ada.page.evaluate(() => window.__app.resync());
    const second = await ada.page.evaluate(() => [77, 78, 79, 2].map((u) => window.__app.userName(u)));
    assert.deepEqual(second, [GONE, GONE, 'Dana Reyes', 'Ben Ortiz']);
    const asked = ada.hostile.requests.filter((r) => /^users\//.test(r.path)).map((r) => r.path);
    assert.deepEqual(asked.filter((p) => p === 'users/77'), ['users/77']);
    assert.deepEqual(asked.filter((p) => p === 'users/2'), []);

    // A channel that lists hundreds of strangers gets a bounded number of questions at once.
    const crowd = Array.from({ length: 300 }, (_, i) => ({ user: 1000 + i, role: 'member', needs_key: true, awaiting_keys: null }));
    ada.hostile.rewriteChannel(id, (record) => ({ ...record, members: [...record.members, ...crowd] }));
    ada.hostile.answer('GET', /^users\/1\d{3}$/, ada.hostile.reply(404, { error: { code: 'not_found', message: 'No such person.' } }));
    const before = ada.hostile.requests.length;
    await ada.page.evaluate((channelId) => window.__app.refreshChannel(channelId), id);
    assert.equal(ada.hostile.requests.slice(before).filter((r) => /^users\//.test(r.path)).length, 64);
  } finally {
    await ada.close();
  }
});

test('"New message" finds someone at another company by their full address and opens a direct conversation with them', LIMIT, async () => {
  await hook(server, 'reset', {});
  const ada = await signedInPage(browser, site, server, 'ada@harbor.test');
  const omar = await signedInPage(browser, site, server, 'omar@outside.test');
  try {
    await ada.page.evaluate(() => window.__app.newDirectDialog());
    await ada.page.fill('#dialogs input[type=search]', 'omar@outside.test');
    await ada.page.waitForFunction(() => Array.from(document.querySelectorAll('#dialogs .person')).some((b) => b.textContent.includes('Omar Haddad') && !b.disabled));
    await ada.page.click('#dialogs .person:has-text("Omar Haddad")');
    await ada.page.waitForFunction(() => !document.querySelector('#dialogs .dialog'));
    const opened = await ada.page.evaluate(() => {
      const channel = window.__app.state.channels.get(window.__app.state.active);
      return { kind: channel.kind, members: channel.members.map((m) => m.user) };
    });
    assert.deepEqual(opened, { kind: 'direct', members: [1, 4] });
    // An address nobody uses says so.
    await ada.page.evaluate(() => window.__app.newDirectDialog());
    await ada.page.fill('#dialogs input[type=search]', 'nobody@outside.test');
    await ada.page.waitForFunction(() => (document.querySelector('#dialogs .picker-status') || {}).textContent === 'No Lumra Chat account uses nobody@outside.test.');
  } finally {
    await ada.close();
    await omar.close();
  }
});
