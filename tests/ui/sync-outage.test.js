// Outages staged on the development server with held answers: a first page answered before the
// socket came back leaves no gap; edits, deletions and reactions taken back while a page was
// offline reach it after the reconnect; a rename reaches another member's page live.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { hook, signedInPage, makeChannel, typeAndSend, timelineTexts } = require('./support/chat-pages');
const { Hostile } = require('./support/hostile');

const LIMIT = { timeout: 180000 };
const OFFLINE = 'Lumra Chat cannot reach its server. Check your connection.';

let browser;
let site;
let server;

pageSuite({ server: true }, (parts) => ({ browser, site, server } = parts));

async function waitFor(check, ms = 20000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Ada and Ben in one channel; Ben's page behind the hostile layer.
async function twoPeople(name) {
  await hook(server, 'reset', {});
  let hostile;
  const ada = await signedInPage(browser, site, server, 'ada@harbor.test');
  const ben = await signedInPage(browser, site, server, 'ben@harbor.test', { prepare: (bridge) => { hostile = new Hostile(bridge); } });
  const id = await makeChannel(ada, [2], { name, others: [ben] });
  return { ada, ben, hostile, id, close: async () => { await ada.close(); await ben.close(); } };
}

async function open(chat, id) {
  await chat.page.evaluate((channelId) => window.__app.selectChannel(channelId), id);
  await chat.page.waitForFunction((channelId) => window.__app.conv(channelId).loaded && !document.getElementById('composer-input').disabled, id);
}

// Ben's socket goes down and stays down until `back()`.
async function dropBen(ben) {
  ben.bridge.refuse('socket_connect', OFFLINE);
  await hook(server, 'sockets/close', { user: 2, code: 1012, reason: '' });
  await ben.page.waitForFunction(() => window.__app.state.socket === 'closed');
  return {
    back: async () => {
      ben.bridge.off('socket_connect');
      await ben.page.evaluate(() => window.__app.connectSocket());
      await ben.page.waitForFunction(() => window.__app.state.socket === 'open', null, { timeout: 20000 });
    },
  };
}

test('a first page asked while the socket is down and answered after it is back leaves no gap, and the read point waits for it', LIMIT, async () => {
  const { ada, ben, hostile, id, close } = await twoPeople('Gap');
  try {
    await open(ada, id);
    await typeAndSend(ada, 'before');
    await ada.page.waitForFunction(() => !document.querySelector('#timeline .msg.pending') && document.querySelectorAll('#timeline .msg').length === 1);
    const outage = await dropBen(ben);
    // Ben opens the conversation now: the server answers at once, the page hears it later.
    const held = hostile.hold('GET', `channels/${id}/messages`);
    await ben.page.evaluate((channelId) => window.__app.selectChannel(channelId), id);
    await held.reached;
    await typeAndSend(ada, 'between');
    await ada.page.waitForFunction(() => !document.querySelector('#timeline .msg.pending') && document.querySelectorAll('#timeline .msg').length === 2);
    const lists = () => hostile.requests.filter((r) => r.method === 'GET' && r.path === 'directory').length;
    const listed = lists();
    await outage.back();
    // The resync of the open has run (it ends with the directory) with the conversation still loading.
    await waitFor(() => lists() > listed);
    assert.equal(await ben.page.evaluate((channelId) => window.__app.conv(channelId).loaded, id), false);
    held.release();
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 2, null, { timeout: 20000 });
    assert.deepEqual(await timelineTexts(ben), ['before', 'between']);
    await ben.page.waitForFunction((channelId) => window.__app.conv(channelId).syncFrom === null, id, { timeout: 10000 });
    // The read point the server holds covers only what Ben's page has drawn.
    const newest = await ben.page.evaluate((channelId) => window.__app.conv(channelId).lastId, id);
    const reads = hostile.sent('POST', `channels/${id}/read`).map((b) => b.message);
    assert.ok(reads.every((m) => m <= newest), `read points ${reads.join(', ')} stay within ${newest}`);
    // Live again afterwards.
    await typeAndSend(ada, 'after');
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 3);
  } finally {
    await close();
  }
});

test('edits, deletions and reactions taken back while a page was offline reach it once the socket is back', LIMIT, async () => {
  const { ada, ben, id, close } = await twoPeople('Offline');
  try {
    await open(ada, id);
    await open(ben, id);
    for (const text of ['to edit', 'to delete', 'to react']) await typeAndSend(ada, text);
    await ada.page.waitForFunction(() => !document.querySelector('#timeline .msg.pending') && document.querySelectorAll('#timeline .msg').length === 3);
    // Ada reacts while Ben is online; Ben sees it.
    await ada.page.evaluate((channelId) => {
      const app = window.__app;
      const target = app.conv(channelId).items.find((i) => i.payload && i.payload.t === 'to react');
      return app.toggleReaction(app.state.channels.get(channelId), target, '👍');
    }, id);
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .reaction').length === 1 && document.querySelectorAll('#timeline .msg').length === 3);

    const outage = await dropBen(ben);
    // Ada edits, deletes and takes her reaction back while Ben's socket is down.
    await ada.page.evaluate(async (channelId) => {
      const app = window.__app;
      const channel = app.state.channels.get(channelId);
      const entry = app.conv(channelId);
      const find = (t) => entry.items.find((i) => i.payload && i.payload.t === t);
      const edit = find('to edit');
      const key = await app.channelKey(channel, channel.key_version);
      const payload = { ...edit.payload, t: 'edited offline' };
      const sealed = await window.LumraCrypto.seal({ key, kind: 'msg', channelId: channel.uid, version: channel.key_version, senderId: app.state.me.id,
        senderIdv: app.state.identity.version, itemId: edit.client_id, payload, signPrivate: app.state.keys.sign });
      await app.addMessage(channel, await window.LumraBridge.api('PATCH', 'messages/' + edit.id, {
        key_version: channel.key_version, sender_identity_version: app.state.identity.version, ...sealed }), false);
      await app.addMessage(channel, await window.LumraBridge.api('DELETE', 'messages/' + find('to delete').id), false);
      await app.toggleReaction(channel, find('to react'), '👍');
    }, id);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await timelineTexts(ben), ['to edit', 'to delete', 'to react'], 'nothing arrived while down');

    await outage.back();
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .reaction').length === 0 && document.querySelector('#timeline .msg .removed'), null, { timeout: 20000 });
    await ben.page.waitForFunction(() => document.querySelector('#timeline .msg .edited'), null, { timeout: 20000 });
    assert.deepEqual(await timelineTexts(ben), ['edited offline', 'Message deleted', 'to react']);
  } finally {
    await close();
  }
});

test('a rename on one page reaches another member\'s list and header live, without a reload', LIMIT, async () => {
  const { ada, ben, hostile, id, close } = await twoPeople('Before');
  try {
    await open(ada, id);
    await open(ben, id);
    const frames = [];
    hostile.rewriteFrame('channel.changed', (frame) => { frames.push(frame); return frame; });
    const title = (chat) => chat.page.evaluate(() => [document.querySelector('#conv-title .conv-title-text b').textContent,
      Array.from(document.querySelectorAll('#conversations .conv-row .conv-name')).map((n) => n.textContent)]);
    assert.deepEqual(await title(ben), ['Before', ['Before']]);
    await ada.page.evaluate(async (channelId) => {
      const app = window.__app;
      const channel = app.state.channels.get(channelId);
      const key = await app.channelKey(channel, channel.key_version);
      const meta = await app.sealMeta(channel, key, channel.key_version, { name: 'After', topic: 'New topic' });
      app.keepChannel(await window.LumraBridge.api('PATCH', 'channels/' + channelId, { key_version: channel.key_version, meta }));
    }, id);
    await ben.page.waitForFunction(() => document.querySelector('#conv-title .conv-title-text b').textContent === 'After' &&
      document.querySelector('#conversations .conv-row .conv-name').textContent === 'After', null, { timeout: 20000 });
    assert.deepEqual(await title(ben), ['After', ['After']]);
    assert.equal(await ben.page.evaluate(() => document.querySelector('#conv-title .conv-sub').textContent), 'New topic');
    assert.deepEqual(frames, [{ type: 'channel.changed', channel: id }], 'the server names the channel by its id');

    // A server that sends its view of the channel instead is understood too.
    const asked = () => hostile.requests.filter((r) => r.method === 'GET' && r.path === `channels/${id}`).length;
    const before = asked();
    await hostile.push({ type: 'channel.changed', channel: { id: String(id) } });
    await hostile.push({ type: 'channel.changed', channel: { id, name: 'a view' } });
    await waitFor(() => asked() === before + 1);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(asked(), before + 1, 'an object with an integer id is fetched; one without is not');
  } finally {
    await close();
  }
});

test('messages written while the server cannot be reached wait as sending and go out once, in order, when the socket is back; a refusal is "Not sent."', LIMIT, async () => {
  const { ada, ben, hostile, id, close } = await twoPeople('Outbox');
  try {
    await open(ada, id);
    await open(ben, id);
    const outage = await dropBen(ben);
    // No request reaches the server while it is down (no answer at all is status 0).
    const unreachable = hostile.answer('POST', `channels/${id}/messages`, hostile.reply(0, null));
    const toasts = () => ben.page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.textContent));
    for (const text of ['first', 'second', 'third']) await typeAndSend(ben, text);
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg.pending').length === 3);
    assert.equal(await ben.page.evaluate(() => document.querySelectorAll('#timeline .msg.failed').length), 0);
    assert.deepEqual((await toasts()).filter((t) => t === OFFLINE), []);
    // Presence is not known while this device is offline.
    assert.equal(await ben.page.evaluate(() => document.querySelectorAll('.presence:not(.unknown)').length), 0);
    const tried = hostile.sent('POST', `channels/${id}/messages`).length;
    unreachable.remove();
    // The socket comes back before the server answers again: the first try after the return
    // gets no answer either, and a later one sends everything.
    hostile.answer('POST', `channels/${id}/messages`, hostile.reply(0, null), { times: 1 });
    await outage.back();
    await ben.page.waitForFunction(() => !document.querySelector('#timeline .msg.pending') && document.querySelectorAll('#timeline .msg').length === 3, null, { timeout: 30000 });
    const posted = hostile.sent('POST', `channels/${id}/messages`).slice(tried).map((b) => b.client_id);
    // Each waiting message reached the server once after the return, in the order written.
    assert.equal(posted.length, 4);
    assert.equal(posted[0], posted[1], 'the first waiting message is tried again first');
    assert.equal(new Set(posted).size, 3);
    assert.deepEqual(await timelineTexts(ben), ['first', 'second', 'third']);
    await ada.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 3, null, { timeout: 20000 });
    assert.deepEqual(await timelineTexts(ada), ['first', 'second', 'third']);
    const ids = await ada.page.evaluate((channelId) => window.__app.conv(channelId).items.filter((i) => i.kind === 'message').map((i) => i.id), id);
    assert.deepEqual(ids, [...ids].sort((a, b) => a - b));

    // A refusal by the server is a failure at once, with its words.
    hostile.answer('POST', `channels/${id}/messages`, hostile.reply(403, { error: { code: 'forbidden', message: 'You cannot write here.' } }), { times: 1 });
    await typeAndSend(ben, 'refused');
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg.failed').length === 1);
    assert.ok((await toasts()).includes('You cannot write here.'));
  } finally {
    await close();
  }
});

test('messages still waiting when the page is loaded again come back as sending and go out once, in order, when the server can be reached', LIMIT, async () => {
  const { ada, ben, hostile, id, close } = await twoPeople('Outbox reload');
  try {
    await open(ada, id);
    await open(ben, id);
    const outage = await dropBen(ben);
    const unreachable = hostile.answer('POST', `channels/${id}/messages`, hostile.reply(0, null));
    for (const text of ['one', 'two']) await typeAndSend(ben, text);
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg.pending').length === 2);
    const written = await ben.page.evaluate((channelId) => window.__app.conv(channelId).items.filter((i) => i.pending).map((i) => i.client_id), id);
    assert.equal(written.length, 2);

    // Loaded again while the server still cannot be reached: the two wait, shown as sending.
    await ben.page.reload({ waitUntil: 'load' });
    await ben.page.waitForFunction(() => document.body.dataset.screen === 'app');
    await ben.page.evaluate((channelId) => window.__app.selectChannel(channelId), id);
    await ben.page.waitForFunction((channelId) => window.__app.conv(channelId).loaded, id);
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg.pending').length === 2);
    assert.equal(await ben.page.evaluate(() => document.querySelectorAll('#timeline .msg.failed').length), 0, 'nothing reads "Not sent."');
    assert.deepEqual(await timelineTexts(ben), ['one', 'two']);

    const tried = hostile.sent('POST', `channels/${id}/messages`).length;
    unreachable.remove();
    await outage.back();
    await ben.page.waitForFunction(() => !document.querySelector('#timeline .msg.pending, #timeline .msg.failed') && document.querySelectorAll('#timeline .msg').length === 2, null, { timeout: 30000 });
    const posted = hostile.sent('POST', `channels/${id}/messages`).slice(tried).map((b) => b.client_id);
    assert.deepEqual(posted, written, 'each went out once, under its first client id, in the order written');
    await ada.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 2, null, { timeout: 20000 });
    assert.deepEqual(await timelineTexts(ada), ['one', 'two']);
  } finally {
    await close();
  }
});
