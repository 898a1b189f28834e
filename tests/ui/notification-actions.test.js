// Actions on the desktop's notifications, as the shell reports them (the event `notification`,
// { id, action }): a message's notification opens its conversation, an incoming call's Answer
// and Decline do what the call card's buttons do, and only for notifications this page handed
// over and whose call still rings; anything else does nothing.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage } = require('./support/browser');
const { pageSuite, FAKE_MEDIA } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');
const { internals } = require('./support/page-hooks');

const LIMIT = { timeout: 120000 };

let browser, site;
pageSuite({ browserArgs: FAKE_MEDIA }, (parts) => ({ browser, site } = parts));

// Runs in the page before its scripts: a signed-in world of three conversations (7 direct, 8 and
// 9 channels), the way the call page suites set theirs up.
function world() {
  window.__world = () => {
    const app = window.__app;
    app.state.me = { id: 1, name: 'Me', email: 'me@harbor.test' };
    app.state.identity = { version: 1 };
    app.state.device = 'd5';
    app.state.prefs.play_sound = false;
    app.state.prefs.notify_default = 'all';
    app.state.users = new Map([[1, { id: 1, name: 'Me' }], [2, { id: 2, name: 'Ben' }], [3, { id: 3, name: 'Cleo' }]]);
    const envelopes = [{ version: 1, recipient: 1, recipient_identity_version: 1 }];
    app.state.channels = new Map([
      [7, { id: 7, uid: 'u7', kind: 'direct', key_version: 1, members: [{ user: 1 }, { user: 2 }], envelopes, call: null, notify: 'default' }],
      [8, { id: 8, uid: 'u8', kind: 'channel', key_version: 1, members: [{ user: 1 }, { user: 2 }, { user: 3 }], envelopes, call: null, notify: 'default' }],
      [9, { id: 9, uid: 'u9', kind: 'channel', key_version: 1, members: [{ user: 1 }, { user: 3 }], envelopes, call: null, notify: 'default' }],
    ]);
    app.state.active = 9;
    document.getElementById('gate').hidden = true;
    document.getElementById('shell').hidden = false;
    window.LumraApp.channelKey = () => Promise.resolve(window.__calls.session() ? null : {});
    window.LumraApp.channelTitle = (c) => (c.id === 8 ? 'plans' : 'other');
  };
  window.__cards = () => Array.from(document.querySelectorAll('#incoming .incoming')).map((c) => c.getAttribute('aria-label'));
}

function withPage(fn) {
  return async () => {
    const bridge = new NativeBridge({ unscripted: 'null' });
    bridge.answerNotifications();
    const opened = await openPage(browser, site, { bridge, init: [internals, world] });
    try {
      await opened.page.evaluate(() => window.__world());
      const frames = () => bridge.callsTo('socket_send').map((c) => JSON.parse(c.args.text));
      await fn(opened.page, { bridge, frames });
      assert.deepEqual(opened.errors, [], 'no page errors');
    } finally {
      await opened.close();
      await bridge.close();
    }
  };
}

const active = (page) => page.evaluate(() => window.__app.state.active);
const cards = (page) => page.evaluate(() => window.__cards());
const ring = (page, frame) => page.evaluate((f) => window.LumraCalls.onEvent(f), frame);
// The id of the n-th notification handed over, once the page holds the answer.
async function handedOver(page, bridge, n, held) {
  await bridge.waitForCall('notify', { count: n });
  const { id } = bridge.notified[n - 1];
  await page.waitForFunction(held, id);
  return id;
}

test('a message\'s notification opens its conversation; an id this page never handed over, a call\'s key on it, or the old channel-only event open nothing', LIMIT, withPage(async (page, { bridge }) => {
  await page.evaluate(() => {
    window.__app.maybeNotify(window.__app.state.channels.get(7), { sender: 2, kind: 'message', payload: { t: 'hello' } });
  });
  const id = await handedOver(page, bridge, 1, (note) => window.__app.sentNotes.has(note));
  assert.deepEqual(bridge.notified[0].args, { title: 'Ben', body: 'hello', channel: 7, sound: false, kind: 'message' });

  // [what the shell sends, the conversation open afterwards]
  const cases = [
    [{ id: 'lumrachat.7.0123456789abcdef', action: 'default' }, 9],
    [{ channel: 7 }, 9],
    [{ channel: 7, action: 'default' }, 9],
    [{ id, action: 'answer' }, 9],
    [{ id, action: 'decline' }, 9],
    [{ id, action: 'open' }, 9],
    [{ id: 7, action: 'default' }, 9],
    [null, 9],
    [{ id, action: 'default' }, 7],
  ];
  for (const [payload, want] of cases) {
    await bridge.emit('notification', payload);
    assert.equal(await active(page), want, JSON.stringify(payload));
  }
}));

test('an incoming call\'s Answer joins with audio as the card\'s button does, Decline declines, the notification itself opens its conversation; stale ids do nothing', LIMIT, withPage(async (page, { bridge, frames }) => {
  await ring(page, { type: 'call.ring', channel: 8, call: 'c1', from: 2, video: false });
  const first = await handedOver(page, bridge, 1, (note) => window.__calls.incoming.get('c1').note === note);
  assert.equal(bridge.notified[0].args.kind, 'call');
  await ring(page, { type: 'call.ring', channel: 7, call: 'c2', from: 2, video: true });
  const second = await handedOver(page, bridge, 2, (note) => window.__calls.incoming.get('c2').note === note);
  assert.deepEqual(await cards(page), ['Ben is calling', 'Ben is calling']);

  // Nothing for an id that no ringing call owns, or an action a call does not have.
  for (const payload of [{ id: 'lumrachat.8.0123456789abcdef', action: 'answer' }, { id: first, action: 'mute' }, { id: first }]) {
    await bridge.emit('notification', payload);
  }
  assert.deepEqual([await cards(page), frames(), await active(page)], [['Ben is calling', 'Ben is calling'], [], 9]);

  // The notification itself opens the call's conversation; the card keeps ringing.
  await bridge.notificationAction(second, 'default');
  assert.deepEqual([await active(page), (await cards(page)).length], [7, 2]);

  await bridge.notificationAction(second, 'decline');
  assert.deepEqual(frames(), [{ type: 'call.decline', call: 'c2' }]);
  assert.equal((await cards(page)).length, 1, 'the declined call\'s card is gone');

  await bridge.notificationAction(first, 'answer');
  await page.waitForFunction(() => window.__calls.session() !== null && window.__calls.session().stage);
  assert.deepEqual(frames(), [{ type: 'call.decline', call: 'c2' }, { type: 'call.join', call: 'c1', ref: 'call-1' }]);
  assert.deepEqual(await cards(page), []);
  assert.equal(await page.evaluate(() => window.__calls.session().local.getVideoTracks().length), 0, 'joined with audio');

  // Both calls are done with: their notifications' buttons are stale now.
  await bridge.notificationAction(second, 'answer');
  await bridge.notificationAction(first, 'decline');
  assert.deepEqual(frames(), [{ type: 'call.decline', call: 'c2' }, { type: 'call.join', call: 'c1', ref: 'call-1' }]);
  await page.evaluate(() => window.LumraCalls.leave());
}));
