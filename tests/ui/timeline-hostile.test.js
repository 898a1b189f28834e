// Hostile records and payloads in one conversation: every field a sender seals, given the wrong
// type, never stops the timeline; another member's record under my client id replaces nothing;
// saved items stand in id order; an update never rolls an edit back or brings a deletion back;
// my own message sent while the first page loads is held once; a catch-up whose server does not
// move on stops; a channel list that is not one changes nothing; read points stop at a gap and
// are posted when the user leaves quickly; an older page's records that do not open keep their
// places and read as they read alone.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { openWorld } = require('./support/chat-world');
const { openCounter } = require('./support/page-hooks');

const LIMIT = { timeout: 180000 };
const NOT_FOUND = { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };

let browser;
let site;

pageSuite({}, (parts) => ({ browser, site } = parts));

// The world's channel 10, loaded and open; `api` answers what it knows, the rest is 404.
async function openConversation(api = () => null) {
  const world = await openWorld(browser, site);
  world.bridge.on('api', (args) => api(args) || NOT_FOUND);
  await world.page.evaluate(() => {
    const app = window.__app;
    const entry = app.conv(10);
    entry.loaded = true;
    entry.hasMore = false;
    app.selectChannel(10);
    // My own record as the server would send it back.
    window.__fromMe = async (payload, extra = {}) => {
      const lc = window.LumraCrypto;
      const channel = app.state.channels.get(10);
      const clientId = extra.clientId || lc.uuid();
      const sealed = await lc.seal({ key: await app.channelKey(channel, 1), kind: 'msg', channelId: channel.uid, version: 1, senderId: 1, senderIdv: 1,
        itemId: clientId, payload, signPrivate: app.state.keys.sign });
      return { id: extra.id, channel: 10, kind: 'message', sender: 1, sender_identity_version: 1, key_version: 1, client_id: clientId, attachments: [],
        created_at: new Date().toISOString(), edited_at: null, deleted: false, ...sealed, ...(extra.set || {}) };
    };
  });
  return world;
}

async function waitFor(check, ms = 10000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 20));
  }
}

const rows = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#timeline .msg')).map((row) => {
  const text = row.querySelector('.msg-text');
  return [row.dataset.id, text ? text.textContent : '', Boolean(row.querySelector('.edited'))];
}));

const HOSTILE = [{ toString: 1 }, { valueOf: 1, toString: 1 }, [], [1, 2], null, 5, -1, 1.5, true, 'text', ''];

test('a hostile payload never stops the timeline: each sealed field of each wrong type, and payloads that are not objects', LIMIT, async () => {
  const { page, errors, close } = await openConversation();
  try {
    const file = { id: 'f1', n: 'plan.pdf', s: 10, y: 'application/pdf', k: 'a2V5', h: 'aGFzaA==' };
    const lp = { u: 'https://a.test/', t: 'A page', d: 'About it', s: 'a.test' };
    // [what is hostile, the payload Ben seals, whether it reads as a message that did not open]
    const cases = [];
    for (const bad of HOSTILE) {
      const b = JSON.stringify(bad);
      cases.push([`t ${b}`, { t: bad, m: [], e: false, ts: 1 }]);
      cases.push([`m ${b}`, { t: 'm', m: bad, e: false, ts: 1 }]);
      cases.push([`m entry ${b}`, { t: 'm', m: [bad, 1], e: false, ts: 1 }]);
      cases.push([`e ${b}`, { t: 'e', m: [], e: bad, ts: 1 }]);
      cases.push([`ts ${b}`, { t: 'ts', m: [], e: false, ts: bad }]);
      cases.push([`a ${b}`, { t: 'a', m: [], e: false, ts: 1, a: bad }]);
      cases.push([`ai ${b}`, { t: 'ai', m: [], e: false, ts: 1, ai: bad }]);
      cases.push([`ai.q ${b}`, { t: 'ai', m: [], e: false, ts: 1, ai: { q: bad } }]);
      cases.push([`f ${b}`, { t: 'f', m: [], e: false, ts: 1, f: bad }]);
      cases.push([`f entry ${b}`, { t: 'f', m: [], e: false, ts: 1, f: [bad] }]);
      for (const key of ['id', 'n', 's', 'y', 'k', 'h']) cases.push([`f.${key} ${b}`, { t: 'f', m: [], e: false, ts: 1, f: [{ ...file, [key]: bad }] }]);
      cases.push([`lp ${b}`, { t: 'lp', m: [], e: false, ts: 1, lp: bad }]);
      for (const key of ['u', 't', 'd', 's']) cases.push([`lp.${key} ${b}`, { t: 'lp', m: [], e: false, ts: 1, lp: { ...lp, [key]: bad } }]);
      cases.push([`payload ${b}`, bad, bad === null || typeof bad !== 'object' || Array.isArray(bad)]);
    }
    const seen = await page.evaluate(async (list) => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const out = [];
      for (const [name, payload, locked] of list) {
        // Each case on its own, so the drawing stays small.
        const entry = app.conv(10);
        entry.items = [];
        entry.byId.clear();
        entry.byClient.clear();
        const hostile = await window.__fromBen(payload);
        await app.addMessage(channel, hostile, false);
        // A good message after the hostile one: it must be drawn too.
        const good = await window.__fromBen({ t: 'after ' + name, m: [], e: false, ts: 2 });
        await app.addMessage(channel, good, false);
        app.renderTimeline(true);
        const row = (id) => document.querySelector(`#timeline .msg[data-id="${id}"]`);
        const hostileRow = row(hostile.id);
        const goodRow = row(good.id);
        out.push([name, Boolean(hostileRow), goodRow ? goodRow.querySelector('.msg-text').textContent : null,
          hostileRow ? hostileRow.textContent.includes('Encrypted with a key you do not have.') : null, Boolean(locked)]);
      }
      return out;
    }, cases);
    for (const [name, hostileDrawn, goodText, locked, expected] of seen) {
      assert.ok(hostileDrawn, `${name}: the hostile message has its row`);
      assert.equal(goodText, 'after ' + name, `${name}: the message after it is drawn`);
      assert.equal(locked, expected, `${name}: only a payload that is not an object reads as one that did not open`);
    }
    // What was kept of the hostile fields is of the expected type, so every later drawing holds.
    const kept = await page.evaluate(() => {
      const items = window.__app.conv(10).items.filter((i) => i.payload);
      const bad = [];
      for (const item of items) {
        const p = item.payload;
        if (typeof p.t !== 'string' || !Array.isArray(p.m) || !p.m.every(Number.isInteger) || typeof p.e !== 'boolean') bad.push(item.id);
        if ('f' in p && !p.f.every((f) => ['id', 'n', 'y', 'k', 'h'].every((k) => typeof f[k] === 'string') && Number.isInteger(f.s))) bad.push(item.id);
        if ('lp' in p && !['u', 't', 'd', 's'].every((k) => typeof p.lp[k] === 'string')) bad.push(item.id);
        if ('ai' in p && !Number.isInteger(p.ai.q)) bad.push(item.id);
      }
      return bad;
    });
    assert.deepEqual(kept, []);
    assert.deepEqual(errors.filter((e) => !/could not be drawn/.test(e)), [], 'no page error');
  } finally {
    await close();
  }
});

test('hostile record fields from the server: times, edit marks, system events and page fields it has no say over', LIMIT, async () => {
  const { page, close } = await openConversation();
  try {
    const seen = await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const text = { t: 'sealed', m: [], e: false, ts: 1 };
      const records = [
        await window.__fromBen(text, { set: { created_at: { toString: 1 } } }),
        await window.__fromBen(text, { set: { edited_at: { toString: 1 } } }),
        await window.__fromBen(text, { set: { attachments: { toString: 1 } } }),
        // A deleted record that also claims a payload, and one that claims to be my own pending send.
        await window.__fromBen(text, { set: { deleted: true, payload: { t: 'shown anyway' } } }),
        await window.__fromBen(text, { set: { pending: true, failed: true, thinking: true, aiFailed: { toString: 1 } } }),
        { id: 900, channel: 10, kind: 'system', sender: 2, created_at: '2026-03-10T09:00:00Z', system: { event: 'member_added', by: { toString: 1 }, user: [], seconds: {} } },
        { id: 901, channel: 10, kind: 'system', sender: 2, created_at: '2026-03-10T09:00:00Z', system: { event: 'call_ended', seconds: { toString: 1 } } },
        { id: 902, channel: 10, kind: { toString: 1 }, sender: 2, created_at: '2026-03-10T09:00:00Z' },
      ];
      for (const record of records) await app.addMessage(channel, record, false);
      await app.addMessage(channel, await window.__fromBen({ t: 'last', m: [], e: false, ts: 2 }, { set: { id: 903 } }), false);
      app.renderTimeline(true);
      return {
        rows: Array.from(document.querySelectorAll('#timeline .msg .msg-text, #timeline .msg .msg-failed, #timeline .system span')).map((n) => n.textContent),
        pending: document.querySelectorAll('#timeline .msg.pending, #timeline .msg.failed').length,
      };
    });
    assert.deepEqual(seen.rows, [
      'sealed', 'sealed', 'sealed', 'Message deleted', 'sealed',
      'The server reports that  added Former staff member.', 'Call ended.',
      ' Encrypted with a key you do not have.', 'last',
    ]);
    assert.equal(seen.pending, 0, 'a server record is never shown as pending or failed');
  } finally {
    await close();
  }
});

test('another member\'s record under my client id replaces nothing; saved items stand in id order', LIMIT, async () => {
  let answer = null;
  const { page, close } = await openConversation((args) => (args.method === 'POST' && args.path === 'channels/10/messages' ? answer(args) : null));
  try {
    // My send waits for its answer; meanwhile Ben's record reuses my client id, and another of
    // Ben's messages arrives with a higher id than mine will get.
    let release;
    answer = (args) => new Promise((resolve) => { release = () => resolve({ status: 200, body: { id: 150, channel: 10, kind: 'message', sender: 1,
      sender_identity_version: 1, key_version: 1, client_id: args.body.client_id, iv: args.body.iv, ct: args.body.ct, sig: args.body.sig,
      attachments: [], created_at: new Date().toISOString(), edited_at: null, deleted: false } }); });
    await page.fill('#composer-input', 'mine');
    await page.press('#composer-input', 'Enter');
    await page.waitForFunction(() => document.querySelector('#timeline .msg.pending'));
    await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const mine = app.conv(10).items.find((i) => i.pending);
      // Ben seals under my client id (he saw it in the frame of an earlier message, say).
      const stolen = await window.__fromBen({ t: 'ben under ada\'s client id', m: [], e: false, ts: 1 }, { clientId: mine.client_id, set: { id: 140 } });
      await app.addMessage(channel, stolen, true);
      await app.addMessage(channel, await window.__fromBen({ t: 'ben later', m: [], e: false, ts: 2 }, { set: { id: 160 } }), true);
    });
    assert.deepEqual((await rows(page)).map((r) => r[1]), ['ben under ada\'s client id', 'ben later', 'mine'],
      'my pending message stays, after the saved ones');
    release();
    await page.waitForFunction(() => !document.querySelector('#timeline .msg.pending'));
    assert.deepEqual((await rows(page)).map((r) => r.slice(0, 2)), [['140', 'ben under ada\'s client id'], ['150', 'mine'], ['160', 'ben later']],
      'once saved, my message stands in id order');
    // A record of Ben's that names my saved message's client id and id replaces nothing either.
    // (Ben signed that client id once already, at 140: a second record of his under it is a
    // repeat of his signed item and is not drawn again.)
    await page.evaluate(async () => {
      const app = window.__app;
      const mine = app.conv(10).byId.get(150);
      const copy = await window.__fromBen({ t: 'ben again', m: [], e: false, ts: 3 }, { clientId: mine.client_id, set: { id: 170 } });
      await app.addMessage(app.state.channels.get(10), copy, true);
    });
    assert.deepEqual((await rows(page)).map((r) => r[0]), ['140', '150', '160']);
    assert.equal((await rows(page))[1][1], 'mine');
  } finally {
    await close();
  }
});

test('updates apply only when newer: a replayed original neither undoes an edit nor brings a deleted message back', LIMIT, async () => {
  const { page, bridge, close } = await openConversation();
  try {
    const records = await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const original = await window.__fromMe({ t: 'first', m: [], e: false, ts: 5 }, { id: 300 });
      await app.addMessage(channel, original, false);
      const edited = await window.__fromMe({ t: 'second', m: [], e: false, ts: 5 }, { id: 300, clientId: original.client_id, set: { edited_at: '2026-03-10T10:00:00.000Z' } });
      const other = await window.__fromBen({ t: 'to delete', m: [], e: false, ts: 6 }, { set: { id: 301 } });
      await app.addMessage(channel, other, false);
      return { original, edited, other };
    });
    const update = (message) => bridge.emit('chat', JSON.stringify({ type: 'message.update', channel: 10, message }));
    await update(records.edited);
    await page.waitForFunction(() => document.querySelector('#timeline .msg[data-id="300"] .edited'));
    await update(records.original);
    await update({ ...records.edited, edited_at: '2026-03-10T09:59:59.000Z' });
    await update({ ...records.other, deleted: true, iv: '', ct: '', sig: '' });
    await page.waitForFunction(() => document.querySelector('#timeline .msg[data-id="301"] .removed'));
    await update(records.other);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.deepEqual(await rows(page), [['300', 'second', true], ['301', 'Message deleted', false]]);
    // A later edit still applies.
    await update({ ...records.edited, edited_at: '2026-03-10T11:00:00.000Z' });
    await page.waitForFunction(() => window.__app.conv(10).byId.get(300).edited_at === '2026-03-10T11:00:00.000Z');
  } finally {
    await close();
  }
});

test('my message sent while the first page loads is held once, whichever of the page and the answer comes first', LIMIT, async () => {
  for (const order of ['page first', 'answer first']) {
    let pageAnswer;
    let postAnswer;
    const gates = {};
    const world = await openWorld(browser, site);
    const { page, bridge } = world;
    try {
      bridge.on('api', (args) => {
        if (args.method === 'GET' && args.path === 'channels/10/messages') return new Promise((resolve) => { gates.page = () => resolve(pageAnswer()); });
        if (args.method === 'POST' && args.path === 'channels/10/messages') {
          return new Promise((resolve) => {
            gates.post = () => resolve(postAnswer);
          }).then(() => postAnswer);
        }
        return NOT_FOUND;
      });
      await page.evaluate(() => window.__app.selectChannel(10));
      await page.waitForFunction(() => window.__app.conv(10).loading);
      await page.fill('#composer-input', 'while loading');
      await page.press('#composer-input', 'Enter');
      await bridge.waitForCall('api', { count: 2 });
      const posted = bridge.callsTo('api').find((c) => c.args.method === 'POST').args.body;
      const saved = { id: 205, channel: 10, kind: 'message', sender: 1, sender_identity_version: 1, key_version: 1, client_id: posted.client_id,
        iv: posted.iv, ct: posted.ct, sig: posted.sig, attachments: [], created_at: new Date().toISOString(), edited_at: null, deleted: false };
      const older = await page.evaluate(() => window.__fromBen({ t: 'older', m: [], e: false, ts: 1 }, { set: { id: 204 } }));
      pageAnswer = () => ({ status: 200, body: { messages: [older, saved], has_more: false } });
      postAnswer = { status: 200, body: saved };
      if (order === 'page first') {
        gates.page();
        await page.waitForFunction(() => window.__app.conv(10).loaded);
        gates.post();
      } else {
        gates.post();
        await page.waitForFunction(() => !window.__app.conv(10).items.some((i) => i.pending));
        gates.page();
      }
      await page.waitForFunction(() => window.__app.conv(10).loaded && !document.querySelector('#timeline .msg.pending'));
      const held = await page.evaluate(() => window.__app.conv(10).items.map((i) => [i.id, i.payload && i.payload.t]));
      assert.deepEqual(held, [[204, 'older'], [205, 'while loading']], order);
    } finally {
      await world.close();
    }
  }
});

test('a catch-up stops when the server does not move on, and records without a valid id are dropped', LIMIT, async () => {
  // [what the server keeps answering to every "after" request]
  const servers = [
    ['the same page with has_more', (after) => ({ messages: [sys(after + 1), sys(after + 2)].map((m) => ({ ...m, id: 51 + (m.id % 2) })), has_more: true })],
    ['an older id with has_more', () => ({ messages: [sys(3)], has_more: true })],
    ['records without an id with has_more', () => ({ messages: [{ ...sys(1), id: undefined }, { ...sys(1), id: '60' }, { ...sys(1), id: 1.5 }, { ...sys(1), id: -4 }], has_more: true })],
  ];
  function sys(id) {
    return { id, channel: 10, kind: 'system', sender: 2, created_at: '2026-03-10T09:00:00Z', system: { event: 'renamed', by: 2 } };
  }
  for (const [name, answer] of servers) {
    const asked = [];
    const { page, close } = await openConversation((args) => {
      const m = /^channels\/10\/messages\?after=(\d+)&limit=200$/.exec(args.path);
      if (!m) return null;
      asked.push(Number(m[1]));
      return { status: 200, body: answer(Number(m[1])) };
    });
    try {
      const held = await page.evaluate(async () => {
        const app = window.__app;
        const entry = app.conv(10);
        entry.lastId = 50;
        app.state.socket = 'open';
        await Promise.race([app.fetchNewer(10), new Promise((r) => setTimeout(r, 3000))]);
        return entry.items.map((i) => i.id);
      });
      assert.ok(asked.length <= 2, `${name}: ${asked.length} requests`);
      assert.ok(held.every((id) => Number.isInteger(id) && id > 0), `${name}: only valid ids are held`);
      assert.equal(new Set(held).size, held.length, `${name}: nothing twice`);
    } finally {
      await close();
    }
  }
});

test('a channel list answer that is not one changes nothing: no conversation and no key is dropped', LIMIT, async () => {
  for (const body of [{}, null, { items: [] }, { channels: null }, { channels: {} }, { channels: [null] }, { channels: [{ id: 'x' }] }, []]) {
    const { page, bridge, close } = await openConversation((args) => (args.method === 'GET' && args.path === 'channels' ? { status: 200, body } : null));
    try {
      const seen = await page.evaluate(async () => {
        const app = window.__app;
        await app.channelKey(app.state.channels.get(10), 1);
        await app.resync();
        return [Array.from(app.state.channels.keys()), app.state.convs.has(10), app.state.channelKeys.has(10), app.state.active];
      });
      assert.deepEqual(seen, [[10], true, true, 10], JSON.stringify(body));
      assert.equal(bridge.callsTo('api').filter((c) => c.args.path === 'directory').length, 0, `${JSON.stringify(body)}: the run ends there`);
    } finally {
      await close();
    }
  }
});

test('read points: never past a gap not yet fetched, and posted when the user leaves within the wait', LIMIT, async () => {
  const { page, bridge, close } = await openConversation((args) => {
    if (args.method === 'POST' && /\/read$/.test(args.path)) return { status: 200, body: {} };
    if (args.method === 'GET' && args.path === 'channels/11/messages') return { status: 200, body: { messages: [], has_more: false } };
    return null;
  });
  try {
    await page.evaluate(() => {
      const app = window.__app;
      document.hasFocus = () => true;
      app.state.channels.set(11, { ...app.state.channels.get(10), id: 11, last_read_id: 0 });
      const entry = app.conv(10);
      entry.lastId = 90;
      entry.syncFrom = 60;
      app.state.channels.get(10).last_read_id = 10;
    });
    const reads = () => bridge.callsTo('api').filter((c) => /\/read$/.test(c.args.path)).map((c) => [c.args.path, c.args.body.message]);
    await page.evaluate(() => window.__app.markRead());
    await page.waitForFunction(() => window.__app.state.channels.get(10).last_read_id !== 10);
    assert.deepEqual(reads(), [['channels/10/read', 60]], 'the read point stops at the sync point');
    // Looked at, then left for another conversation 100 ms later: the read point still goes out.
    await page.evaluate(async () => {
      window.__app.conv(10).syncFrom = null;
      window.__app.markRead();
      await new Promise((r) => setTimeout(r, 100));
      window.__app.selectChannel(11);
    });
    await waitFor(() => reads().length >= 2);
    assert.deepEqual(reads().slice(1), [['channels/10/read', 90]]);
    await page.waitForFunction(() => window.__app.conv(11).loaded);
    // The same for the list on a narrow window, and the end of the page.
    await page.evaluate(() => {
      // (Fetched without a socket, its first page set a sync point; the socket is taken as open throughout here.)
      window.__app.conv(11).syncFrom = null;
      window.__app.conv(11).lastId = 95;
      window.__app.markRead();
      window.__app.showList();
    });
    await page.evaluate(() => {
      window.__app.selectChannel(10);
      window.__app.conv(10).lastId = 99;
      window.__app.markRead();
      window.dispatchEvent(new PageTransitionEvent('pagehide'));
    });
    await waitFor(() => reads().length >= 4);
    assert.deepEqual(reads().slice(2), [['channels/11/read', 95], ['channels/10/read', 99]]);
  } finally {
    await close();
  }
});

test('a sender\'s numbered messages: gaps, numbers out of order (both sides of a swap, a rotation) and a server time that differs are marked; a gap filled in its place clears; unnumbered, deleted and locked records and a sync point not yet caught up on raise no alarm', LIMIT, async () => {
  const { page, errors, close } = await openConversation();
  try {
    const MISSING = 'Earlier messages from this person are missing here';
    const BACK = 'The server put this message out of order';
    const TIME = 'The server\'s time for this message differs from the sender\'s';
    const now = Date.now();
    // Ben's (or my) records in id order: [text, fields sealed besides the text, what the server does with the record].
    // A stream is the sending device's: 'a' and 'b' are two devices of Ben's.
    const at = (sq, sd = 'stream-a') => ({ sd, sq, sw: now });
    const cases = [
      ['older records without a number, one of them dated days away from its sealed time', [
        ['old 1', {}], ['old 2', { ts: now - 3 * 86400000 }], ['old 3', {}]], [[], [], []]],
      ['a stream in order', [['1', at(1)], ['2', at(2)], ['3', at(3)]], [[], [], []]],
      ['a number left out', [['1', at(1)], ['3', at(3)]], [[], [MISSING]]],
      ['a number left out where Ben\'s deleted message stands', [['1', at(1)], ['x', at(2), 'deleted'], ['3', at(3)]], [[], ['Message deleted'], []]],
      ['a number left out where Ben\'s message that does not open stands', [['1', at(1)], ['x', at(2), 'locked'], ['3', at(3)]], [[], ['locked'], []]],
      ['a number left out where only my deleted message stands', [['1', at(1)], ['x', {}, 'mine deleted'], ['3', at(3)]], [[], ['Message deleted'], [MISSING]]],
      ['two left out, one deletion', [['1', at(1)], ['x', at(2), 'deleted'], ['4', at(4)]], [[], ['Message deleted'], [MISSING]]],
      // Out of order: a message ahead of a later one of its stream, and one behind an earlier one,
      // whichever of them the server moved.
      ['a number that goes back', [['2', at(2)], ['1', at(1)], ['3', at(3)]], [[BACK], [BACK], []]],
      ['two answers swapped', [['1', at(1)], ['3', at(3)], ['2', at(2)], ['4', at(4)]], [[], [BACK], [BACK], []]],
      ['two answers swapped across my message', [['1', at(1)], ['3', at(3)], ['mine', {}, 'mine'], ['2', at(2)], ['4', at(4)]], [[], [BACK], [], [BACK], []]],
      ['three rotated forward', [['1', at(1)], ['3', at(3)], ['4', at(4)], ['2', at(2)], ['5', at(5)]], [[], [BACK], [BACK], [BACK], []]],
      ['three rotated back', [['1', at(1)], ['4', at(4)], ['2', at(2)], ['3', at(3)], ['5', at(5)]], [[], [BACK], [BACK], [BACK], []]],
      ['a left-out number that comes after the next one', [['1', at(1)], ['3', at(3)], ['2', at(2)]], [[], [BACK], [BACK]]],
      // The left-out message comes later under its own id (a history page the server sent late): nothing is missing any more.
      ['a left-out number that comes later in its place', [['1', at(1)], ['2', at(2), 'late'], ['3', at(3)]], [[], [MISSING]], { after: [[], [], []] }],
      ['the same number twice (an answer lost after the server took it)', [['1', at(1)], ['1 again', at(1)], ['2', at(2)]], [[], [], []]],
      ['two devices of Ben\'s, interleaved', [['a1', at(1)], ['b1', at(1, 'stream-b')], ['a2', at(2)], ['b2', at(2, 'stream-b')]], [[], [], [], []]],
      ['a device that starts numbering after older records', [['old', {}], ['7', at(7)], ['8', at(8)]], [[], [], []]],
      ['the server\'s time ten minutes from the sealed time', [['late', { ...at(1), sw: now - 600000 }]], [[TIME]]],
      ['the server\'s time four minutes from the sealed time', [['close', { ...at(1), sw: now - 240000 }]], [[]]],
      ['a gap past a sync point not yet caught up on', [['1', at(1)], ['3', at(3)]], [[], []], { syncFrom: 'first' }],
    ];
    const seen = await page.evaluate(async (list) => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const out = [];
      for (const [name, records, , options = {}] of list) {
        app.state.convs.delete(10);
        const entry = app.conv(10);
        entry.loaded = true;
        entry.hasMore = false;
        const first = 1000 * (out.length + 1);
        const late = [];
        for (const [i, [text, fields, road]] of records.entries()) {
          const payload = { t: text, m: [], e: false, ts: 1, ...fields };
          const mine = road === 'mine' || road === 'mine deleted';
          const record = mine ? await window.__fromMe(payload, { id: first + i }) : await window.__fromBen(payload, { otherKey: road === 'locked' });
          record.id = first + i;
          if (road === 'deleted' || road === 'mine deleted') Object.assign(record, { deleted: true, iv: '', ct: '', sig: '' });
          if (road === 'late') late.push(record);
          else await app.addMessage(channel, record, false);
        }
        if (options.syncFrom === 'first') entry.syncFrom = first;
        app.renderTimeline(true);
        const rows = Array.from(document.querySelectorAll('#timeline .msg')).map((row) => {
          const text = row.querySelector('.msg-text');
          const marks = Array.from(row.querySelectorAll('.tag.warn')).map((t) => t.textContent);
          if (text && text.classList.contains('removed') && text.textContent !== 'Message deleted') marks.unshift('locked');
          else if (text && text.textContent === 'Message deleted') marks.unshift('Message deleted');
          return marks;
        });
        out.push([name, rows]);
        if (late.length) {
          for (const record of late) await app.addMessage(channel, record, false);
          app.renderTimeline(true);
          out.push([name + ', then the rest', Array.from(document.querySelectorAll('#timeline .msg')).map((row) => Array.from(row.querySelectorAll('.tag.warn')).map((t) => t.textContent))]);
        }
        if (options.syncFrom === 'first') {
          // Caught up: the gap is real now.
          entry.syncFrom = null;
          app.renderTimeline(true);
          out.push([name + ', caught up', Array.from(document.querySelectorAll('#timeline .msg')).map((row) => Array.from(row.querySelectorAll('.tag.warn')).map((t) => t.textContent))]);
        }
      }
      return out;
    }, cases);
    const expected = [];
    for (const [name, , rows, options] of cases) {
      expected.push([name, rows]);
      if (options && options.after) expected.push([name + ', then the rest', options.after]);
      if (options && options.syncFrom) expected.push([name + ', caught up', [[], [MISSING]]]);
    }
    assert.deepEqual(seen, expected);
    // The rows of records without a sealed time go by the server's time, as before.
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a repeat of a signed item in one history page, in either order, then live, a repeat of my own saved message, and other signed items live under held ids: the lower id stands, drawn once, and keeps its words', LIMIT, async () => {
  let history = null;
  const { page, close } = await openConversation((args) => (args.method === 'GET' && args.path === 'channels/10/messages' ? { status: 200, body: history } : null));
  try {
    const made = await page.evaluate(async () => ({
      ben: await window.__fromBen({ t: 'Yes, pay it.', m: [], e: false, ts: 1 }, { set: { id: 400 } }),
      later: await window.__fromBen({ t: 'later', m: [], e: false, ts: 2 }, { set: { id: 410 } }),
      mine: await window.__fromMe({ t: 'mine', m: [], e: false, ts: 3 }, { id: 405 }),
    }));
    const { ben, later, mine } = made;
    // [the page as the server gives it, the live records after it]
    const roads = [
      ['the repeat after the original', [ben, mine, later, { ...ben, id: 420 }], []],
      ['the repeat first, in a page out of order', [{ ...ben, id: 420 }, later, mine, ben], []],
      ['the repeat in the page, the original live after it', [mine, later, { ...ben, id: 420 }], [ben]],
      ['the original in the page, repeats live', [ben, mine, later], [{ ...ben, id: 420 }, { ...mine, id: 430 }]],
      ['the page, then other signed items under its ids', [ben, mine, later], [{ ...later, id: 400 }, { ...mine, id: 410 }, { ...ben, id: 405, edited_at: '2099-01-01T00:00:00.000Z' }]],
    ];
    for (const [name, records, live] of roads) {
      history = { messages: records, has_more: false };
      const items = await page.evaluate(async (frames) => {
        const app = window.__app;
        app.state.convs.delete(10);
        await app.loadOlder(10, true);
        for (const message of frames) await app.addMessage(app.state.channels.get(10), message, true);
        app.renderTimeline(true);
        return {
          held: app.conv(10).items.map((i) => [i.id, i.payload && i.payload.t]),
          rows: Array.from(document.querySelectorAll('#timeline .msg')).map((row) => row.dataset.id),
          unread: app.state.channels.get(10).unread,
        };
      }, live);
      assert.deepEqual(items, { held: [[400, 'Yes, pay it.'], [405, 'mine'], [410, 'later']], rows: ['400', '405', '410'], unread: 0 }, name);
    }
  } finally {
    await close();
  }
});

test('an older page opened together keeps its records that do not open in their places, each read and drawn as it reads alone', LIMIT, async () => {
  let answer = [];
  const { page, errors, close } = await openConversation((args) => (args.method === 'GET' && args.path === 'channels/10/messages?before=200'
    ? { status: 200, body: { messages: answer, has_more: true } } : null));
  try {
    await page.evaluate(openCounter);
    // Ben's 150..157 of yesterday: 152 carries another record's signature, 154 is sealed under a
    // key this channel never had, 156 names a key version nobody holds.
    const records = await page.evaluate(async () => {
      const yesterday = Date.now() - 86400000;
      const list = [];
      for (let id = 150; id <= 157; id++) {
        list.push(await window.__fromBen({ t: 'old ' + id, m: [], e: false, ts: 1 },
          { otherKey: id === 154, set: { id, created_at: new Date(yesterday + (id - 150) * 60000).toISOString() } }));
      }
      list[2].sig = list[3].sig;
      list[6].key_version = 7;
      return list;
    });
    // Answered out of order.
    answer = [155, 150, 152, 157, 151, 156, 154, 153].map((id) => records.find((r) => r.id === id));
    const got = await page.evaluate(async (list) => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const read = (item) => ({ id: item.id, error: item.error || null, text: item.payload ? item.payload.t : null });
      // Each record as it reads opened on its own; the page then opens them afresh.
      const alone = [];
      for (const msg of list) alone.push(read(await app.decryptMessage(channel, msg)));
      app.forgetOpenedRecords();
      const entry = app.conv(10);
      entry.hasMore = true;
      for (let id = 200; id <= 202; id++) {
        const item = await app.decryptMessage(channel, await window.__fromMe({ t: 'held ' + id, m: [], e: false, ts: 1 }, { id }));
        entry.items.push(item);
        app.index(entry, item);
      }
      app.renderTimeline(true);
      const opens = window.__watchOpens();
      try {
        await app.loadOlder(10, false);
      } finally {
        opens.stop();
      }
      const timeline = document.getElementById('timeline');
      const rows = Array.from(timeline.querySelectorAll('.msg')).map((row) => row.textContent);
      const drawn = Array.from(timeline.children).map((el) => el.outerHTML);
      timeline.textContent = '';
      app.renderTimeline(false);
      const fresh = Array.from(timeline.children).map((el) => el.outerHTML);
      return {
        alone, paged: entry.items.map(read), most: opens.most, rows,
        same: JSON.stringify(drawn) === JSON.stringify(fresh), indexed: entry.items.every((i) => entry.byId.get(i.id) === i),
      };
    }, records);
    assert.deepEqual(got.paged.map((i) => i.id), [150, 151, 152, 153, 154, 155, 156, 157, 200, 201, 202]);
    assert.deepEqual(got.paged.slice(0, 8), got.alone, 'each record of the page reads as it reads opened alone');
    assert.deepEqual(got.alone.filter((i) => i.error).map((i) => [i.id, i.error]), [[152, 'forged'], [154, 'locked'], [156, 'locked']]);
    assert.ok(got.most > 1, `the page's records are opened together (at most ${got.most} at once)`);
    assert.ok(got.indexed, 'every item is found by its id');
    assert.ok(got.same, 'the drawn timeline is what a fresh drawing gives');
    const drawnWith = (words) => got.rows.filter((text) => text.includes(words)).length;
    assert.equal(drawnWith('failed its signature check'), 1, 'the forged record is drawn as a warning, once');
    assert.equal(drawnWith('Encrypted with a key you do not have.'), 2, 'the two records that do not open are drawn locked');
    for (const id of [150, 151, 153, 155, 157]) assert.equal(drawnWith(`old ${id}`), 1, `message ${id} is drawn with its words`);
    assert.equal(drawnWith('old 152'), 0, 'the forged record shows none of its words');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
