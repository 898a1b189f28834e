// Live sync: the reconnect back-off and the third-failure toast, a refused connection that
// signs out, frames and what they change (read points, typing marks, presence, removal, errors,
// unread and mention counts of live messages), catch-up in pages after a drop, and on the
// development server a conversation that catches up once the socket is back.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');
const { hook, signedInPage, makeChannel, typeAndSend, timelineTexts } = require('./support/chat-pages');
const { internals } = require('./support/page-hooks');

const LIMIT = { timeout: 120000 };
const OFFLINE = 'Lumra Chat cannot reach its server. Check your connection.';

let browser, site, server;
pageSuite({ server: true }, (parts) => ({ browser, site, server } = parts));

// A page at the signed-out card whose state the test sets: me (1), Ben (2), unlocked.
async function scriptedPage() {
  const bridge = new NativeBridge();
  bridge.answer('config', { platform: 'linux', device_kind: 'computer', origin: 'http://127.0.0.1:9', environment: '', signed_in: false });
  bridge.answer('set_badge', null);
  bridge.answer('sign_out', null);
  bridge.on('api', () => ({ status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } }));
  const opened = await openPage(browser, site, { bridge, init: internals });
  await opened.page.waitForFunction(() => document.body.dataset.screen === 'gate');
  await opened.page.evaluate(() => {
    const s = window.__app.state;
    s.config = { origin: 'http://127.0.0.1:9', device_kind: 'computer', platform: 'linux' };
    s.me = { id: 1, name: 'Ada Lind', email: 'ada@harbor.test' };
    s.identity = { version: 1 };
    s.keys = { ecdh: null, sign: null };
    s.users = new Map([[1, { id: 1, name: 'Ada Lind' }], [2, { id: 2, name: 'Ben Ortiz' }], [3, { id: 3, name: 'Cleo Park' }]]);
    document.getElementById('gate').hidden = true;
    document.getElementById('shell').hidden = false;
  });
  return { page: opened.page, bridge, close: async () => { await opened.close(); await bridge.close(); } };
}

const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).map((t) => [t.textContent, t.className]));

test('reconnects wait 1, 2, 4, 8, 16 and then 30 seconds; one toast at the third failure; an open resets the wait', LIMIT, async () => {
  const { page, bridge, close } = await scriptedPage();
  try {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    bridge.refuse('socket_connect', OFFLINE);
    // Toasts fade within seconds of page time: every one shown is noted as it comes.
    await page.evaluate(() => {
      window.__toasts = [];
      new MutationObserver((list) => {
        for (const m of list) for (const n of m.addedNodes) window.__toasts.push([n.textContent, n.className, window.__app.state.socketFailures]);
      }).observe(document.getElementById('toasts'), { childList: true });
    });
    const connects = () => bridge.callsTo('socket_connect').length;
    await page.evaluate(() => window.__app.connectSocket());
    await page.waitForFunction(() => window.__app.state.socketFailures === 1);
    const waits = [];
    for (const wait of [1000, 2000, 4000, 8000, 16000, 30000, 30000]) {
      const before = connects();
      await page.clock.runFor(wait - 1);
      assert.equal(connects(), before, `nothing before ${wait} ms`);
      await page.clock.runFor(1);
      await bridge.waitForCall('socket_connect', { count: before + 1 });
      await page.waitForFunction((n) => window.__app.state.socketFailures === n, before + 1);
      waits.push(wait);
    }
    assert.equal(waits.length, 7);
    const shown = await page.evaluate(() => window.__toasts);
    assert.deepEqual(shown, [['Lumra Chat cannot connect to its server: ' + OFFLINE + '. Messages still load, but nothing arrives live until it does.', 'toast toast-error', 3]],
      'one toast, at the third failure, with the refusal as the reason');
    // An open resets the wait and the count; the next run of failures speaks of a lost connection.
    bridge.off('socket_connect');
    bridge.answer('socket_connect', null);
    await bridge.emit('socket', { state: 'open' });
    assert.deepEqual(await page.evaluate(() => [window.__app.socketTimers().backoff, window.__app.state.socketFailures, window.__app.socketTimers().poll]), [1000, 0, false]);
    for (let i = 0; i < 4; i++) {
      await bridge.emit('socket', { state: 'closed', code: i === 0 ? 1012 : 1006, reason: '' });
    }
    const later = (await page.evaluate(() => window.__toasts)).slice(1);
    assert.deepEqual(later, [['Lumra Chat lost its connection to the server and is reconnecting.', 'toast toast-error', 3]]);
    assert.equal(await page.evaluate(() => document.querySelector('#me .connecting').title), 'Connecting… (the connection dropped before the server answered)');
    const close1012 = await page.evaluate(() => [window.__app.describeClose(1012), window.__app.describeClose(0), window.__app.describeClose(4999), window.__app.describeClose(4408)]);
    assert.deepEqual(close1012, ['the server is restarting', 'could not connect', 'closed with code 4999', 'fell behind the server']);
  } finally {
    await close();
  }
});

test('resume starts the wait over at one second: a closed socket connects at once, an open one catches up; nothing while locked', LIMIT, async () => {
  const { page, bridge, close } = await scriptedPage();
  try {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    bridge.refuse('socket_connect', OFFLINE);
    const connects = () => bridge.callsTo('socket_connect').length;
    await page.evaluate(() => window.__app.connectSocket());
    await page.waitForFunction(() => window.__app.state.socketFailures === 1);
    // Three more failures put the wait at 16 seconds.
    for (const wait of [1000, 2000, 4000]) {
      const before = connects();
      await page.clock.runFor(wait);
      await bridge.waitForCall('socket_connect', { count: before + 1 });
      await page.waitForFunction((n) => window.__app.state.socketFailures === n, before + 1);
    }
    assert.equal(await page.evaluate(() => window.__app.socketTimers().backoff), 16000);

    // Locked keys: the event is not for this page yet.
    const keys = await page.evaluate(() => { const k = window.__app.state.keys; window.__app.state.keys = null; return Boolean(k); });
    assert.equal(keys, true);
    const beforeLocked = connects();
    await bridge.emit('resume', null);
    await page.clock.runFor(10);
    assert.equal(connects(), beforeLocked, 'locked: no connect');
    assert.equal(await page.evaluate(() => window.__app.socketTimers().backoff), 16000);
    await page.evaluate(() => { window.__app.state.keys = { ecdh: null, sign: null }; });

    // Unlocked and closed: one connect at once, and its failure waits one second, not sixteen.
    const before = connects();
    await bridge.emit('resume', null);
    await bridge.waitForCall('socket_connect', { count: before + 1 });
    await page.waitForFunction((n) => window.__app.state.socketFailures === n, 5);
    await page.clock.runFor(999);
    assert.equal(connects(), before + 1, 'nothing before one second');
    await page.clock.runFor(1);
    await bridge.waitForCall('socket_connect', { count: before + 2 });

    // Open: no connect; the loaded conversation notes its sync point and the list is fetched again.
    bridge.off('socket_connect');
    bridge.answer('socket_connect', null);
    await bridge.emit('socket', { state: 'open' });
    await page.evaluate(() => {
      window.__app.state.convs.set(7, { loaded: true, syncFrom: null, lastId: 41, items: [], byId: new Map() });
    });
    const opened = connects();
    const lists = bridge.callsTo('api').filter((c) => c.args.path === 'channels').length;
    await bridge.emit('resume', null);
    await page.waitForFunction(() => window.__app.state.convs.get(7).syncFrom === 41);
    while (bridge.callsTo('api').filter((c) => c.args.path === 'channels').length === lists) await page.waitForTimeout(20);
    assert.equal(bridge.callsTo('api').filter((c) => c.args.path === 'channels').length, lists + 1, 'one catch-up of the list');
    assert.equal(connects(), opened, 'an open socket is not connected again');
  } finally {
    await close();
  }
});

test('a refusal that asks to sign in signs the device out and reloads; a signed_out frame also removes the kept keys', LIMIT, async () => {
  for (const road of ['refusal', 'frame']) {
    const { page, bridge, close } = await scriptedPage();
    try {
      await page.evaluate(async () => {
        window.__marker = true;
        localStorage.setItem(window.__app.localKeysKey(), JSON.stringify({ v: 1 }));
        await window.LumraCrypto.vault.withStore('readwrite', (keys) => keys.put({ v: 1 }, window.__app.localKeysKey()));
      });
      if (road === 'refusal') {
        bridge.refuse('socket_connect', 'Sign in to Lumra Chat again.');
        await page.evaluate(() => window.__app.connectSocket());
      } else {
        await bridge.emit('chat', JSON.stringify({ type: 'signed_out' }));
      }
      await page.waitForFunction(() => window.__marker === undefined, null, { timeout: 10000 });
      assert.equal(bridge.callsTo('sign_out').length, 1, road);
      const kept = await page.evaluate(async () => ({
        local: localStorage.getItem('lumra-chat:keys:http://127.0.0.1:9:1'),
        store: await window.LumraCrypto.vault.withStore('readonly', (keys) => keys.get('lumra-chat:keys:http://127.0.0.1:9:1')),
      }));
      assert.equal(kept.local === null, road === 'frame', road);
      assert.equal(kept.store === undefined, road === 'frame', road);
    } finally {
      await close();
    }
  }
});

test('frames: read points, typing marks, presence, preferences, removal, errors; nothing while locked', LIMIT, async () => {
  const { page, bridge, close } = await scriptedPage();
  try {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    await page.evaluate(() => {
      const app = window.__app;
      app.state.channels = new Map([
        [5, { id: 5, kind: 'channel', unread: 3, mentions: 1, last_message_id: 50, last_read_id: 40, members: [], envelopes: [] }],
        [6, { id: 6, kind: 'direct', unread: 1, mentions: 1, last_message_id: 60, last_read_id: 59, members: [{ user: 1 }, { user: 2 }], envelopes: [] }],
      ]);
      app.state.active = 5;
      window.__startTicker = () => setInterval(app.tickTyping, 1000);
      window.__startTicker();
    });
    const frame = (f) => bridge.emit('chat', JSON.stringify(f));
    const counts = () => page.evaluate(() => Array.from(window.__app.state.channels.values()).map((c) => [c.id, c.unread, c.mentions, c.last_read_id]));
    await frame({ type: 'read', channel: 5, message: 45 });
    await frame({ type: 'read', channel: 5, message: 30 });
    await frame({ type: 'read', channel: 6, message: 60 });
    assert.deepEqual(await counts(), [[5, 3, 1, 45], [6, 0, 0, 60]], 'an older point only moves the read point; the newest clears the counts');

    const typing = () => page.evaluate(() => document.getElementById('typing').textContent);
    await frame({ type: 'typing', channel: 5, user: 2 });
    await frame({ type: 'typing', channel: 5, user: 3 });
    assert.equal(await typing(), 'Ben Ortiz, Cleo Park are typing…');
    await page.clock.runFor(3000);
    await frame({ type: 'typing', channel: 5, user: 3 });
    await page.clock.runFor(2500);
    assert.equal(await typing(), 'Cleo Park is typing…', 'a mark goes 5 to 6 seconds after its frame; a newer frame extends it');
    await page.clock.runFor(3000);
    assert.equal(await typing(), '');

    await frame({ type: 'presence', user: 2, online: true });
    assert.deepEqual(await page.evaluate(() => Array.from(window.__app.state.online)), [2]);
    await frame({ type: 'presence', user: 2, online: false });
    await frame({ type: 'prefs', prefs: { notify_default: 'all', show_preview: false, play_sound: true } });
    assert.deepEqual(await page.evaluate(() => [window.__app.state.online.size, window.__app.state.prefs]), [0, { notify_default: 'all', show_preview: false, play_sound: true }]);

    await frame({ type: 'error', message: '' });
    await frame({ type: 'error', message: 'That call has ended.' });
    await frame({ type: 'channel.removed', channel: 6, reason: 'removed' });
    await frame({ type: 'channel.removed', channel: 6, reason: 'left' });
    await frame({ type: 'mystery' });
    await bridge.emit('chat', '{not json');
    assert.deepEqual((await toasts(page)).map((t) => t[0]), ['Something went wrong.', 'That call has ended.', 'You were removed from a conversation.']);
    assert.equal(await page.evaluate(() => window.__app.state.channels.has(6)), false);

    // Locked: frames are dropped without a trace.
    await page.evaluate(() => {
      window.__app.state.keys = null;
    });
    await frame({ type: 'read', channel: 5, message: 50 });
    await frame({ type: 'typing', channel: 5, user: 2 });
    assert.deepEqual(await counts(), [[5, 3, 1, 45]]);
    assert.equal(await typing(), '');
  } finally {
    await close();
  }
});

test('live messages: counted only when new, not mine, not a reaction and not looked at; the typer\'s mark goes at once', LIMIT, async () => {
  const { page, bridge, close } = await scriptedPage();
  try {
    await page.evaluate(() => {
      const app = window.__app;
      app.state.channels = new Map([
        [5, { id: 5, uid: 'u5', kind: 'channel', unread: 0, mentions: 0, last_message_id: 10, members: [], envelopes: [] }],
        [6, { id: 6, uid: 'u6', kind: 'direct', unread: 0, mentions: 0, last_message_id: 10, members: [{ user: 1 }, { user: 2 }], envelopes: [] }],
      ]);
      app.state.active = 5;
      document.hasFocus = () => window.__focused;
      window.__focused = true;
      app.state.typing.set(6, new Map([[2, Date.now() + 5000]]));
    });
    // Messages that do not open (no key held here) still count as unread, never as mentions.
    const msg = (id, channel, extra) => ({ id, channel, kind: 'message', sender: 2, key_version: 1, created_at: '2026-03-10T09:00:0' + (id % 10) + 'Z', ...extra });
    const frame = (channel, message) => bridge.emit('chat', JSON.stringify({ type: 'message', channel, message }));
    const counts = () => page.evaluate(() => Array.from(window.__app.state.channels.values()).map((c) => [c.id, c.unread, c.mentions, c.last_message_id]));
    await frame(5, msg(11, 5));
    await page.waitForFunction(() => window.__app.state.channels.get(5).last_message_id === 11);
    assert.deepEqual(await counts(), [[5, 0, 0, 11], [6, 0, 0, 10]], 'looked at with the window focused: no count');
    await page.evaluate(() => {
      window.__focused = false;
    });
    await frame(5, msg(12, 5));
    await frame(6, msg(13, 6));
    await frame(6, msg(14, 6, { sender: 1 }));
    await frame(6, msg(15, 6, { kind: 'reaction' }));
    await page.waitForFunction(() => window.__app.state.convs.get(6) && window.__app.state.convs.get(6).lastId === 15);
    assert.deepEqual(await counts(), [[5, 1, 0, 12], [6, 1, 0, 14]], 'one count per new message of someone else; a reaction moves nothing');
    assert.deepEqual(await page.evaluate(() => {
      const e = window.__app.state.convs.get(6);
      return [e.items.length, e.loaded, window.__app.state.typing.get(6).has(2)];
    }), [0, false, false], 'an unopened conversation keeps no items; the sender stops typing');
  } finally {
    await close();
  }
});

test('a catch-up of 450 messages asks three pages from the sync point and merges them once, without counting them', LIMIT, async () => {
  const { page, bridge, close } = await scriptedPage();
  try {
    const asked = [];
    bridge.on('api', (args) => {
      const m = /^channels\/5\/messages\?after=(\d+)&limit=200$/.exec(args.path);
      if (!m) return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
      const after = Number(m[1]);
      asked.push(after);
      const all = [];
      for (let id = 101; id <= 550; id++) all.push({ id, channel: 5, kind: 'system', sender: 2, system: { event: 'renamed', by: 2 }, created_at: '2026-03-10T09:00:00Z' });
      const newer = all.filter((r) => r.id > after);
      return { status: 200, body: { messages: newer.slice(0, 200), has_more: newer.length > 200 } };
    });
    const seen = await page.evaluate(async () => {
      const app = window.__app;
      app.state.channels = new Map([[5, { id: 5, kind: 'channel', unread: 2, mentions: 0, members: [], envelopes: [] }]]);
      const entry = app.conv(5);
      entry.loaded = true;
      entry.lastId = 120;
      entry.syncFrom = 100;
      app.state.socket = 'closed';
      await app.fetchNewer(5);
      const first = { count: entry.items.length, distinct: new Set(entry.items.map((i) => i.id)).size, syncFrom: entry.syncFrom, unread: app.state.channels.get(5).unread };
      // The same range again, with the socket open throughout: nothing doubles and the point clears.
      entry.syncFrom = 100;
      app.state.socket = 'open';
      await app.fetchNewer(5);
      return { first, again: [entry.items.length, entry.syncFrom, entry.lastId] };
    });
    assert.deepEqual(asked.slice(0, 3), [100, 300, 500]);
    assert.deepEqual(seen.first, { count: 450, distinct: 450, syncFrom: 550, unread: 2 });
    assert.deepEqual(seen.again, [450, null, 550]);
  } finally {
    await close();
  }
});

test('on the development server: what was sent while the socket was down arrives once after it returns', LIMIT, async () => {
  await hook(server, 'reset', {});
  const ada = await signedInPage(browser, site, server, 'ada@harbor.test');
  const ben = await signedInPage(browser, site, server, 'ben@harbor.test');
  try {
    const id = await makeChannel(ada, [2], { name: 'Outage', others: [ben] });
    for (const chat of [ada, ben]) {
      await chat.page.evaluate((channelId) => window.__app.selectChannel(channelId), id);
      await chat.page.waitForFunction(() => !document.getElementById('composer-input').disabled);
    }
    await typeAndSend(ada, 'before');
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 1);
    const lastBefore = await ben.page.evaluate((channelId) => window.__app.conv(channelId).lastId, id);

    // Ben's socket drops and will not come back for now.
    ben.bridge.refuse('socket_connect', 'Lumra Chat cannot reach its server. Check your connection.');
    await hook(server, 'sockets/close', { user: 2, code: 1012, reason: '' });
    await ben.page.waitForFunction(() => window.__app.state.socket === 'closed');
    assert.equal(await ben.page.evaluate((channelId) => window.__app.conv(channelId).syncFrom, id), lastBefore, 'the sync point is frozen at the close');
    for (const text of ['during 1', 'during 2', 'during 3']) await typeAndSend(ada, text);
    await ada.page.waitForFunction(() => !document.querySelector('#timeline .msg.pending') && document.querySelectorAll('#timeline .msg').length === 4);

    // Back: the resync of the open fetches what was missed after the sync point, once.
    ben.bridge.off('socket_connect');
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 4, null, { timeout: 20000 });
    await ben.page.waitForFunction((channelId) => window.__app.conv(channelId).syncFrom === null, id, { timeout: 10000 });
    assert.deepEqual(await timelineTexts(ben), ['before', 'during 1', 'during 2', 'during 3']);
    const after = ben.bridge.callsTo('api').map((c) => c.args.path).filter((p) => p.startsWith(`channels/${id}/messages?after=`));
    assert.ok(after.includes(`channels/${id}/messages?after=${lastBefore}&limit=200`), after.join(', '));
    // Live again: the next message arrives over the socket.
    await typeAndSend(ada, 'after');
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 5);
    assert.deepEqual((await timelineTexts(ben)).slice(-1), ['after']);
  } finally {
    await ada.close();
    await ben.close();
  }
});
