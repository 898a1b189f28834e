// Read marks and notifications: the debounced read mark and when it is sent, which live messages
// notify and with what words, the plain text of a notification, and the notification event.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { openWorld } = require('./support/chat-world');
const { openCounter } = require('./support/page-hooks');

const LIMIT = { timeout: 120000 };

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

test('plain text of a notification', LIMIT, async () => {
  const { page, close } = await openWorld(browser, site);
  try {
    const cases = [
      ['```\nconst a = 1;\n```', '[code]'],
      ['see `x` and **bold** and _soft_ words', 'see x and bold and soft words'],
      ['  many\n\n spaces\there  ', 'many spaces here'],
      ['a_b_c stays', 'a_b_c stays'],
      ['y'.repeat(500), 'y'.repeat(180)],
      [undefined, ''],
    ];
    const got = await page.evaluate((list) => list.map(([t]) => window.__app.plainText(t)), cases);
    cases.forEach(([text, want], i) => assert.equal(got[i], want, String(text)));
  } finally {
    await close();
  }
});

test('which live messages notify, and their title and body', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    bridge.answer('notify', null);
    // [label, channel kind and level, default level, payload, previews on, what is shown or null]
    const cases = [
      ['channel at "all"', 'channel', 'all', 'mentions', { t: 'hello' }, true, ['Ben Ortiz in #Plans', 'hello']],
      ['channel at "mentions", not mentioned', 'channel', 'mentions', 'all', { t: 'hello', m: [] }, true, null],
      ['channel at "mentions", mentioned', 'channel', 'mentions', 'all', { t: 'hi @Ada', m: [1] }, true, ['Ben Ortiz in #Plans', 'hi @Ada']],
      ['channel on default "none"', 'channel', 'default', 'none', { t: 'x', e: true }, true, null],
      ['channel at "mentions", an answer of the assistant', 'channel', 'mentions', 'all', { t: 'reply', ai: { q: 5 } }, true, null],
      ['direct with default "none"', 'direct', 'none', 'none', { t: '```x```', f: [{ id: 'a' }] }, true, ['Ben Ortiz', '[code]']],
      ['direct, an answer of the assistant', 'direct', 'default', 'all', { t: 'reply', ai: { q: 5 } }, true, ['Lumra AI in Ben Ortiz', 'reply']],
      ['direct, only a file', 'direct', 'default', 'all', { t: '', f: [{ id: 'a' }] }, true, ['Ben Ortiz', 'Sent a file']],
      ['direct, empty', 'direct', 'default', 'all', { t: '' }, true, ['Ben Ortiz', 'New message']],
      ['previews off', 'direct', 'default', 'all', { t: 'secret' }, false, ['Ben Ortiz', 'New encrypted message']],
    ];
    // Each case in a conversation of its own: notifications of one conversation are merged.
    for (const [n, [label, kind, notify, level, payload, preview, want]] of cases.entries()) {
      bridge.calls.length = 0;
      const shown = await page.evaluate(({ id, kind: k, notify: n, level: l, payload: p, preview: pv }) => {
        const app = window.__app;
        const channel = { ...app.state.channels.get(10), id, kind: k, notify: n };
        if (k === 'channel') {
          channel.meta = { ct: 'plans'.padEnd(40, 'z') };
          app.state.meta.set(app.metaCacheKey(channel), { name: 'Plans', topic: '' });
        }
        app.state.prefs = { notify_default: l, show_preview: pv, play_sound: false };
        app.state.active = null;
        app.maybeNotify(channel, { sender: 2, kind: 'message', payload: p });
        return new Promise((r) => setTimeout(r, 50));
      }, { id: 20 + n, kind, notify, level, payload, preview });
      void shown;
      const sent = bridge.callsTo('notify').map((c) => c.args);
      if (want === null) assert.deepEqual(sent, [], label);
      else assert.deepEqual(sent, [{ title: want[0], body: want[1], channel: 20 + n, sound: false, kind: 'message' }], label);
    }
    // Nothing for my own message, one that did not open, or the open conversation while looked at.
    bridge.calls.length = 0;
    await page.evaluate(async () => {
      const app = window.__app;
      const channel = { ...app.state.channels.get(10), kind: 'direct' };
      app.maybeNotify(channel, { sender: 1, kind: 'message', payload: { t: 'mine' } });
      app.maybeNotify(channel, { sender: 2, kind: 'message', error: 'locked' });
      app.state.active = 10;
      document.hasFocus = () => true;
      app.maybeNotify(channel, { sender: 2, kind: 'message', payload: { t: 'seen' } });
      await new Promise((r) => setTimeout(r, 50));
    });
    assert.deepEqual(bridge.callsTo('notify'), []);
  } finally {
    await close();
  }
});

test('read marks: 700 ms after the last call, only while looked at and at the bottom; an already read conversation sends nothing', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    bridge.on('api', (args) => (args.path === 'channels/10/read' ? { status: 200, body: {} } : { status: 404, body: { error: { code: 'not_found', message: 'No.' } } }));
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    await page.evaluate(() => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      Object.assign(channel, { unread: 4, mentions: 2, last_read_id: 10, last_message_id: 14 });
      const entry = app.conv(10);
      entry.loaded = true;
      entry.hasMore = false;
      entry.lastId = 14;
      window.__focused = false;
      document.hasFocus = () => window.__focused;
      app.state.active = 10;
    });
    const reads = () => bridge.callsTo('api').filter((c) => c.args.path === 'channels/10/read').map((c) => c.args.body);
    const counts = () => page.evaluate(() => {
      const c = window.__app.state.channels.get(10);
      return [c.unread, c.mentions, c.last_read_id];
    });
    await page.evaluate(() => window.__app.maybeMarkRead());
    await page.clock.runFor(800);
    assert.deepEqual([reads(), await counts()], [[], [4, 2, 10]], 'in the background nothing is marked');
    await page.evaluate(() => {
      window.__focused = true;
      window.__app.maybeMarkRead();
    });
    await page.clock.runFor(500);
    await page.evaluate(() => window.__app.maybeMarkRead());
    await page.clock.runFor(699);
    assert.deepEqual(reads(), [], 'a later call restarts the wait');
    await page.clock.runFor(1);
    await page.waitForFunction(() => window.__app.state.channels.get(10).unread === 0);
    assert.deepEqual(await counts(), [0, 0, 14]);
    assert.deepEqual(reads(), [{ message: 14 }]);
    // Already read: stale counts are cleared, nothing is sent.
    await page.evaluate(() => {
      Object.assign(window.__app.state.channels.get(10), { unread: 1, mentions: 1 });
      window.__app.maybeMarkRead();
    });
    await page.clock.runFor(700);
    assert.deepEqual([reads().length, await counts()], [1, [0, 0, 14]]);
    // The notification event names a notification by the identifier the native side gave it: a
    // channel alone, or an identifier this page never handed over, opens nothing (the actions
    // that do open something are in notification-actions.test.js).
    await page.evaluate(() => {
      window.__app.state.active = null;
    });
    await bridge.emit('notification', { channel: 10 });
    await bridge.emit('notification', { channel: 10, id: 'lumrachat.10.0123456789abcdef', action: 'default' });
    assert.equal(await page.evaluate(() => window.__app.state.active), null);
  } finally {
    await close();
  }
});

test('the recount of unread mentions reads 100 messages after each read point, skips the open conversation, and runs once at a time', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    const records = await page.evaluate(async () => {
      const out = [];
      out.push(await window.__fromBen({ t: 'hi @Ada', m: [1], e: false, ts: 1 }));
      out.push(await window.__fromBen({ t: 'plain', m: [], e: false, ts: 1 }));
      out.push(await window.__fromBen({ t: '@here', m: [], e: true, ts: 1 }));
      out.push(await window.__fromBen({ t: 'mine @Ada', m: [1], e: false, ts: 1 }, { set: { sender: 1 } }));
      out.push({ id: 190, channel: 10, kind: 'message', sender: 2, deleted: true });
      return out;
    });
    const held = [];
    bridge.on('api', (args) => {
      if (args.path === 'channels/10/messages?after=40&limit=100') {
        return new Promise((resolve) => held.push(() => resolve({ status: 200, body: { messages: records, has_more: false } })));
      }
      return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
    });
    await page.evaluate(openCounter);
    await page.evaluate(() => {
      const app = window.__app;
      const c = app.state.channels.get(10);
      Object.assign(c, { unread: 5, mentions: 0, last_read_id: 40 });
      app.state.channels.set(11, { id: 11, kind: 'channel', unread: 3, last_read_id: 1, members: [], envelopes: [] });
      app.state.channels.set(12, { id: 12, kind: 'channel', unread: 0, last_read_id: 1, members: [], envelopes: [] });
      app.state.active = 11;
      // How many records are being opened at once.
      window.__opens = window.__watchOpens();
      window.__first = app.countUnreadMentions();
      window.__second = app.countUnreadMentions();
    });
    await bridge.waitForCall('api');
    while (!held.length) await new Promise((r) => setTimeout(r, 10));
    held.shift()();
    const mentions = await page.evaluate(async () => {
      await window.__first;
      await window.__second;
      window.__opens.stop();
      return [window.__app.state.channels.get(10).mentions, window.__opens.most];
    });
    assert.equal(mentions[0], 2, 'the mention of me and the everyone word; not my own, not the plain one, not the deleted one');
    assert.ok(mentions[1] > 1, `the records are opened together (at most ${mentions[1]} at once)`);
    assert.deepEqual(bridge.callsTo('api').map((c) => c.args.path), ['channels/10/messages?after=40&limit=100'],
      'one run; the open conversation and those without unread messages are skipped');
  } finally {
    await close();
  }
});
