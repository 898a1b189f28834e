// A chat server that replays, rolls back and reorders what members said, in front of Ada's page,
// with Ben's honest page on the other side: a signed message repeated under a new id is drawn
// once, a reaction taken back stays taken back, an older version of an edit never returns, a
// deleted message never comes back, and swapped (both answers), dropped or re-dated messages are marked. The
// honest roads (edits, deletions, reactions, a second device, the outbox after a reload, history
// in pages) draw no mark.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { hook, signedInPage, makeChannel, typeAndSend, hostilePage: openHostilePage } = require('./support/chat-pages');
const { openWorld } = require('./support/chat-world');

const LIMIT = { timeout: 240000 };
const THUMBS = '\u{1F44D}';
const MISSING = 'Earlier messages from this person are missing here';
const OUT_OF_ORDER = 'The server put this message out of order';
const REDATED = 'The server\'s time for this message differs from the sender\'s';
const ROLLED_BACK = ' The server sent an older version of this message, so it is hidden.';

let browser, site, server;
pageSuite({ server: true }, (parts) => ({ browser, site, server } = parts));

function hostilePage(email) {
  return openHostilePage(browser, site, server, email);
}

// Ben's honest page (and, when asked, a second device of Ben's), Ada's page behind the hostile
// server, and a channel "Ledger" of the two, open on every page.
async function world({ benTwice = false } = {}) {
  await hook(server, 'reset', {});
  const ben = await signedInPage(browser, site, server, 'ben@harbor.test');
  const ada = await hostilePage('ada@harbor.test');
  const id = await makeChannel(ada, [2], { name: 'Ledger', others: [ben] });
  const pages = [ada, ben];
  let ben2 = null;
  if (benTwice) {
    ben2 = await signedInPage(browser, site, server, 'ben@harbor.test');
    await ben2.page.evaluate(async (channelId) => {
      await window.__app.refreshDirectory();
      await window.__app.refreshChannel(channelId);
    }, id);
    pages.push(ben2);
  }
  for (const chat of pages) await openChannel(chat, id);
  return {
    ada, ben, ben2, id,
    close: async () => {
      for (const chat of pages) await chat.close();
    },
  };
}

async function openChannel(chat, id) {
  await chat.page.evaluate((channelId) => window.__app.selectChannel(channelId), id);
  await chat.page.waitForFunction((channelId) => window.__app.conv(channelId).loaded && !window.__app.conv(channelId).loading, id);
}

// Ada's page loaded afresh (the hostile layer stays in front of it), the channel open again.
async function reload(chat, id) {
  await chat.page.reload({ waitUntil: 'load' });
  await chat.page.waitForFunction(() => document.body.dataset.screen === 'app' && window.__app.state.socket === 'open', null, { timeout: 20000 });
  await openChannel(chat, id);
}

// The drawn message rows: [text, marks...]; the reactions as "emoji count".
function drawn(chat) {
  return chat.page.evaluate(() => Array.from(document.querySelectorAll('#timeline .msg')).map((row) => {
    const text = row.querySelector('.msg-text');
    const out = [text ? text.textContent : ''];
    for (const tag of row.querySelectorAll('.tag.warn')) out.push(tag.textContent);
    for (const r of row.querySelectorAll('.reaction')) out.push(r.textContent);
    return out;
  }));
}

async function waitDrawn(chat, expected, what) {
  try {
    await chat.page.waitForFunction((want) => {
      const rows = Array.from(document.querySelectorAll('#timeline .msg')).map((row) => {
        const text = row.querySelector('.msg-text');
        const out = [text ? text.textContent : ''];
        for (const tag of row.querySelectorAll('.tag.warn')) out.push(tag.textContent);
        for (const r of row.querySelectorAll('.reaction')) out.push(r.textContent);
        return out;
      });
      return JSON.stringify(rows) === JSON.stringify(want);
    }, expected, { timeout: 15000 });
  } catch (error) {
    assert.deepEqual(await drawn(chat), expected, what);
  }
}

// Sends a message from the composer and waits until the server took it.
async function say(chat, text) {
  await typeAndSend(chat, text);
  await chat.page.waitForFunction((t) => window.__app.conv(window.__app.state.active).items.some((i) => i.payload && i.payload.t === t && Number.isInteger(i.id) && !i.pending), text);
}

// Waits until the page has merged everything up to `id` (the newest id it saw moved past it).
function seenUpTo(chat, channelId, id) {
  return chat.page.waitForFunction(([c, n]) => window.__app.conv(c).lastId >= n, [channelId, id]);
}

// The records of Ben's that reached Ada's page, by their text, in the order they came, as
// sealed by Ben (the text is read from Ada's own items, by id).
async function bensRecords(w) {
  const records = w.ada.hostile.records(w.id).filter((m) => m.sender === 2);
  const texts = await w.ada.page.evaluate((c) => Array.from(window.__app.conv(c).byId.values()).map((i) => [i.id, i.payload ? i.payload.t : null]), w.id);
  const byId = new Map(texts);
  return records.map((m) => ({ ...m, text: byId.get(m.id) }));
}

// The history answers of the channel rewritten by `change(messages)` (the page's first and older pages).
function rewriteHistory(hostile, id, change) {
  return hostile.rewrite('GET', new RegExp(`^channels/${id}/messages(\\?before=\\d+)?$`), (body) => {
    const messages = change(body.messages.slice());
    messages.sort((a, b) => a.id - b.id);
    return { ...body, messages };
  });
}

async function react(chat, id, text, emoji) {
  await chat.page.evaluate(async ([c, t, e]) => {
    const app = window.__app;
    const target = app.conv(c).items.find((i) => i.kind === 'message' && i.payload && i.payload.t === t);
    await app.toggleReaction(app.state.channels.get(c), target, e);
  }, [id, text, emoji]);
}

async function edit(chat, id, from, to) {
  await chat.page.evaluate(([c, t]) => {
    const app = window.__app;
    const item = app.conv(c).items.find((i) => i.kind === 'message' && i.payload && i.payload.t === t);
    app.editMessage(app.state.channels.get(c), item);
  }, [id, from]);
  await chat.page.waitForSelector('#dialogs .dialog textarea');
  await chat.page.fill('#dialogs .dialog textarea', to);
  await chat.page.click('#dialogs .dialog .primary');
  await chat.page.waitForFunction(() => !document.querySelector('#dialogs .dialog'));
  await chat.page.waitForFunction(([c, t]) => window.__app.conv(c).items.some((i) => i.payload && i.payload.t === t), [id, to]);
}

async function remove(chat, id, text) {
  await chat.page.evaluate(([c, t]) => {
    const app = window.__app;
    const item = app.conv(c).items.find((i) => i.kind === 'message' && i.payload && i.payload.t === t);
    app.deleteMessage(app.state.channels.get(c), item);
  }, [id, text]);
  await chat.page.click('#dialogs .dialog .danger');
  await chat.page.waitForFunction(([c]) => window.__app.conv(c).items.some((i) => i.kind === 'message' && i.deleted), [id]);
}

test('a signed message replayed under a new id: drawn once live and from a history page holding it twice; alone after a later message it is marked out of order', LIMIT, async () => {
  const w = await world();
  const { ada, ben, id } = w;
  try {
    await say(ada, 'Pay the invoice?');
    await waitDrawn(ben, [['Pay the invoice?']]);
    await say(ben, 'Yes, pay it.');
    await waitDrawn(ada, [['Pay the invoice?'], ['Yes, pay it.']]);
    await say(ada, 'And the second one?');
    const yes = (await bensRecords(w)).find((m) => m.text === 'Yes, pay it.');
    const { text, ...record } = yes;
    // The server sends Ben's answer again, under an id after the question.
    // (Far enough above the newest id that no message the server stores later takes it.)
    const replayId = (await ada.page.evaluate((c) => window.__app.conv(c).lastId, id)) + 100;
    await ada.hostile.push({ type: 'message', channel: id, message: { ...record, id: replayId } });
    await seenUpTo(ada, id, replayId);
    await say(ben, 'Anything else?');
    await waitDrawn(ada, [['Pay the invoice?'], ['Yes, pay it.'], ['And the second one?'], ['Anything else?']], 'live: the repeat is not drawn');

    // After a reload, a history page that holds the record twice.
    const twice = rewriteHistory(ada.hostile, id, (messages) => messages.concat([{ ...record, id: replayId + 50 }]));
    await reload(ada, id);
    await waitDrawn(ada, [['Pay the invoice?'], ['Yes, pay it.'], ['And the second one?'], ['Anything else?']], 'history: the repeat is not drawn');
    twice.remove();

    // A page that leaves the original out and holds only the repeat after Ben's later message:
    // it is drawn there, marked.
    rewriteHistory(ada.hostile, id, (messages) => messages.filter((m) => m.id !== record.id).concat([{ ...record, id: replayId + 50 }]));
    await reload(ada, id);
    // Ben's later message stands before the repeat's lower number: it is out of order as much.
    await waitDrawn(ada, [['Pay the invoice?'], ['And the second one?'], ['Anything else?', OUT_OF_ORDER], ['Yes, pay it.', OUT_OF_ORDER]], 'the repeat alone is marked');
    // Ben's own page saw none of it.
    await waitDrawn(ben, [['Pay the invoice?'], ['Yes, pay it.'], ['And the second one?'], ['Anything else?']]);
  } finally {
    await w.close();
  }
});

test('a reaction taken back stays taken back: replayed live, restored in an update and in history after a reload; Ben adding it again counts', LIMIT, async () => {
  const w = await world();
  const { ada, ben, id } = w;
  try {
    await say(ada, 'Lunch at noon?');
    await waitDrawn(ben, [['Lunch at noon?']]);
    await react(ben, id, 'Lunch at noon?', THUMBS);
    await waitDrawn(ada, [['Lunch at noon?', THUMBS + '1']]);
    await react(ben, id, 'Lunch at noon?', THUMBS);
    await waitDrawn(ada, [['Lunch at noon?']], 'taken back');
    const reaction = ada.hostile.records(id).find((m) => m.kind === 'reaction' && !m.deleted);
    assert.ok(reaction && reaction.ct, 'the server kept the sealed reaction');

    // Replayed under a new id, and the original restored in an update.
    // (Far enough above the newest id that no message the server stores later takes it.)
    const replayId = (await ada.page.evaluate((c) => window.__app.conv(c).lastId, id)) + 100;
    await ada.hostile.push({ type: 'message', channel: id, message: { ...reaction, id: replayId } });
    await ada.hostile.push({ type: 'message.update', channel: id, message: reaction });
    await seenUpTo(ada, id, replayId);
    await say(ben, 'Noon works.');
    await waitDrawn(ada, [['Lunch at noon?'], ['Noon works.']], 'live: still taken back');

    // After a reload the history holds the reaction as it was before, and its replay.
    rewriteHistory(ada.hostile, id, (messages) => messages.map((m) => (m.id === reaction.id ? reaction : m)).concat([{ ...reaction, id: replayId + 50 }]));
    await reload(ada, id);
    await waitDrawn(ada, [['Lunch at noon?'], ['Noon works.']], 'after a reload: still taken back');

    // Ben adds it again: a new signed reaction, counted.
    await react(ben, id, 'Lunch at noon?', THUMBS);
    await waitDrawn(ada, [['Lunch at noon?', THUMBS + '1'], ['Noon works.']], 'added again');
  } finally {
    await w.close();
  }
});

test('an older edit re-sent live and served after a reload never replaces the newer text; a deleted message served whole after a reload stays deleted', LIMIT, async () => {
  const w = await world();
  const { ada, ben, id } = w;
  try {
    await say(ben, 'Meet at 10');
    await say(ben, 'Delete me');
    await waitDrawn(ada, [['Meet at 10'], ['Delete me']]);
    await edit(ben, id, 'Meet at 10', 'Meet at 11');
    await waitDrawn(ada, [['Meet at 11'], ['Delete me']]);
    await edit(ben, id, 'Meet at 11', 'Meet at 12');
    await waitDrawn(ada, [['Meet at 12'], ['Delete me']]);
    const updates = ada.hostile.records(id).filter((m) => m.edited_at);
    const older = updates[0];
    const target = (await bensRecords(w)).find((m) => m.text === 'Delete me');
    const { text, ...original } = target;

    // The first edit again, dated after the second.
    await ada.hostile.push({ type: 'message.update', channel: id, message: { ...older, edited_at: new Date(Date.now() + 60000).toISOString() } });
    await remove(ben, id, 'Delete me');
    await waitDrawn(ada, [['Meet at 12'], ['Message deleted']], 'live: the newer text stays');
    await ada.hostile.push({ type: 'message.update', channel: id, message: original });

    // After a reload the server serves the first edit and the deleted message as it was sent.
    rewriteHistory(ada.hostile, id, (messages) => messages.map((m) => {
      if (m.id === older.id) return { ...older, edited_at: new Date(Date.now() + 60000).toISOString() };
      if (m.id === original.id) return original;
      return m;
    }));
    await reload(ada, id);
    await waitDrawn(ada, [[ROLLED_BACK], ['Message deleted']], 'after a reload: the older version is hidden, the deletion stays');
    const tools = await ada.page.evaluate(() => document.querySelectorAll('#timeline .msg .msg-tools').length);
    assert.equal(tools, 0, 'a hidden older version offers nothing to do');

    // Ben's next edit is newer than anything seen: it is drawn.
    await edit(ben, id, 'Meet at 12', 'Meet at 1');
    await waitDrawn(ada, [['Meet at 1'], ['Message deleted']], 'a newer edit shows again');
    await waitDrawn(ben, [['Meet at 1'], ['Message deleted']]);
  } finally {
    await w.close();
  }
});

test('order from the server: swapped ids, a dropped message live and in history, and a message re-dated three days back are marked; the time shown is the sealed one', LIMIT, async () => {
  const w = await world();
  const { ada, ben, id } = w;
  try {
    await say(ada, 'Ship on Friday?');
    await waitDrawn(ben, [['Ship on Friday?']]);
    await say(ben, 'Yes.');
    await waitDrawn(ada, [['Ship on Friday?'], ['Yes.']]);
    await say(ada, 'Skip the review?');
    await waitDrawn(ben, [['Ship on Friday?'], ['Yes.'], ['Skip the review?']]);
    await say(ben, 'No.');
    await waitDrawn(ada, [['Ship on Friday?'], ['Yes.'], ['Skip the review?'], ['No.']]);

    // Dropped live: the second of three messages never reaches Ada.
    let bens = 0;
    const dropping = ada.hostile.rewriteFrame('message', (frame) => (frame.message.sender === 2 && ++bens === 2 ? null : frame));
    await say(ben, 'one');
    await say(ben, 'two');
    await say(ben, 'three');
    await waitDrawn(ada, [['Ship on Friday?'], ['Yes.'], ['Skip the review?'], ['No.'], ['one'], ['three', MISSING]], 'live: the gap is marked');
    dropping.remove();

    // Re-dated live: three days back, into the middle of the history.
    const shifted = ada.hostile.rewriteFrame('message', (frame) => ({ ...frame, message: { ...frame.message, created_at: new Date(Date.now() - 3 * 86400000).toISOString() } }), { times: 1 });
    await say(ben, 'Today\'s plan');
    await waitDrawn(ada, [['Ship on Friday?'], ['Yes.'], ['Skip the review?'], ['No.'], ['one'], ['three', MISSING], ['Today\'s plan', REDATED]], 'live: re-dated');
    shifted.remove();
    const when = await ada.page.evaluate(() => {
      const rows = document.querySelectorAll('#timeline .msg');
      const last = rows[rows.length - 1];
      const days = Array.from(document.querySelectorAll('#timeline .day')).map((d) => d.textContent);
      return { grouped: last.classList.contains('grouped'), days };
    });
    // Grouped with Ben's message of a moment ago: the time it goes by is the one Ben sealed.
    assert.ok(when.grouped, 'the time shown is the one Ben sealed');
    assert.deepEqual(when.days, ['Today'], 'no day separator from the server\'s date');

    // After a reload: Ben's two answers swap ids, "two" stays dropped, "Today's plan" stays re-dated.
    const records = await bensRecords(w);
    const yes = records.find((m) => m.text === 'Yes.');
    const no = records.find((m) => m.text === 'No.');
    const plan = records.find((m) => m.text === 'Today\'s plan');
    const two = (await ben.page.evaluate((c) => window.__app.conv(c).items.find((i) => i.payload && i.payload.t === 'two').id, id));
    rewriteHistory(ada.hostile, id, (messages) => messages.filter((m) => m.id !== two).map((m) => {
      if (m.id === yes.id) return { ...m, id: no.id };
      if (m.id === no.id) return { ...m, id: yes.id };
      if (m.id === plan.id) return { ...m, created_at: new Date(Date.now() - 3 * 86400000).toISOString() };
      return m;
    }));
    await reload(ada, id);
    await waitDrawn(ada, [['Ship on Friday?'], ['No.', OUT_OF_ORDER], ['Skip the review?'], ['Yes.', OUT_OF_ORDER], ['one'], ['three', MISSING], ['Today\'s plan', REDATED]],
      'history: each attack marked where it shows');
    // Ben's honest page marks nothing.
    await waitDrawn(ben, [['Ship on Friday?'], ['Yes.'], ['Skip the review?'], ['No.'], ['one'], ['two'], ['three'], ['Today\'s plan']]);
  } finally {
    await w.close();
  }
});

test('two answers swapped live: both are marked, live and after a reload, whichever came first; Ben\'s page marks nothing', LIMIT, async () => {
  const w = await world();
  const { ada, ben, id } = w;
  try {
    await say(ben, 'Here.');
    await waitDrawn(ada, [['Here.']]);
    // The server keeps Ben's two answers from Ada, then hands each over under the other's id.
    const answers = [];
    let bothHeld;
    const held = new Promise((resolve) => { bothHeld = resolve; });
    const holding = ada.hostile.rewriteFrame('message', (frame) => {
      if (frame.message.sender !== 2) return frame;
      answers.push(frame);
      if (answers.length === 2) bothHeld();
      return null;
    });
    await say(ada, 'Ship on Friday?');
    await waitDrawn(ben, [['Here.'], ['Ship on Friday?']]);
    await say(ben, 'Yes.');
    await say(ada, 'Skip the review?');
    await waitDrawn(ben, [['Here.'], ['Ship on Friday?'], ['Yes.'], ['Skip the review?']]);
    await say(ben, 'No.');
    await held;
    holding.remove();
    const [yes, no] = answers.map((f) => f.message);
    await ada.hostile.push({ type: 'message', channel: id, message: { ...no, id: yes.id } });
    await waitDrawn(ada, [['Here.'], ['Ship on Friday?'], ['No.', MISSING], ['Skip the review?']], 'live: the first to come skips a number');
    await ada.hostile.push({ type: 'message', channel: id, message: { ...yes, id: no.id } });
    const swapped = [['Here.'], ['Ship on Friday?'], ['No.', OUT_OF_ORDER], ['Skip the review?'], ['Yes.', OUT_OF_ORDER]];
    await waitDrawn(ada, swapped, 'live: both answers marked');

    rewriteHistory(ada.hostile, id, (messages) => messages.map((m) => {
      if (m.id === yes.id) return { ...m, id: no.id };
      if (m.id === no.id) return { ...m, id: yes.id };
      return m;
    }));
    await reload(ada, id);
    await waitDrawn(ada, swapped, 'after a reload: both answers marked');
    await waitDrawn(ben, [['Here.'], ['Ship on Friday?'], ['Yes.'], ['Skip the review?'], ['No.']]);
  } finally {
    await w.close();
  }
});

test('honest roads draw no mark: edits, deletions, reactions added, taken back and added again, a second device of Ben\'s, history in pages', LIMIT, async () => {
  const w = await world({ benTwice: true });
  const { ada, ben, ben2, id } = w;
  try {
    await hook(server, 'options', { page_size: 4 }, 'PATCH');
    await say(ada, 'Status?');
    await say(ben, 'Working on it');
    await say(ben2, 'From my other computer');
    await say(ben, 'Back here');
    await say(ben2, 'And there again');
    await say(ada, 'Thanks');
    const all = [['Status?'], ['Working on it'], ['From my other computer'], ['Back here'], ['And there again'], ['Thanks']];
    await waitDrawn(ada, all, 'two devices of Ben\'s');
    await edit(ben, id, 'Working on it', 'Done');
    await edit(ben2, id, 'Done', 'Done, shipped');
    await remove(ben2, id, 'Back here');
    await react(ben, id, 'Thanks', THUMBS);
    await waitDrawn(ada, [['Status?'], ['Done, shipped'], ['From my other computer'], ['Message deleted'], ['And there again'], ['Thanks', THUMBS + '1']]);
    await react(ben2, id, 'Thanks', THUMBS);
    await waitDrawn(ada, [['Status?'], ['Done, shipped'], ['From my other computer'], ['Message deleted'], ['And there again'], ['Thanks']]);
    await react(ben, id, 'Thanks', THUMBS);
    await say(ben, 'Last one');
    const after = [['Status?'], ['Done, shipped'], ['From my other computer'], ['Message deleted'], ['And there again'], ['Thanks', THUMBS + '1'], ['Last one']];
    await waitDrawn(ada, after, 'edited, deleted, reacted again');

    // Reloaded, with pages of four: the newest page, then the older ones, still without a mark.
    await reload(ada, id);
    await ada.page.waitForSelector('#timeline .load-older');
    while (await ada.page.evaluate(() => Boolean(document.querySelector('#timeline .load-older')))) {
      const before = await ada.page.evaluate((c) => window.__app.conv(c).items.length, id);
      await ada.page.click('#timeline .load-older');
      await ada.page.waitForFunction(([c, n]) => window.__app.conv(c).items.length > n || !window.__app.conv(c).hasMore, [id, before]);
      assert.equal(await ada.page.evaluate(() => document.querySelectorAll('#timeline .tag.warn').length), 0, 'no mark while paging');
    }
    await waitDrawn(ada, after, 'history in pages');
    for (const chat of [ben, ben2]) await waitDrawn(chat, after);
  } finally {
    await w.close();
  }
});

test('the outbox after a reload: a message the server did not take is sent later under its own client id, with no mark on either side', LIMIT, async () => {
  const w = await world();
  const { ada, ben, id } = w;
  try {
    await say(ada, 'first');
    ada.hostile.answer('POST', `channels/${id}/messages`, ada.hostile.reply(503, { error: { code: 'unavailable', message: 'Try again later.' } }), { times: 1 });
    await typeAndSend(ada, 'kept for later');
    await ada.page.waitForSelector('#timeline .msg.failed');
    await reload(ada, id);
    await ada.page.waitForSelector('#timeline .msg.failed');
    await ada.page.click('#timeline .msg.failed .msg-failed button');
    await ada.page.waitForFunction(() => !document.querySelector('#timeline .msg.failed, #timeline .msg.pending'));
    await say(ada, 'after it');
    const expected = [['first'], ['kept for later'], ['after it']];
    await waitDrawn(ben, expected, 'Ben: no mark');
    await waitDrawn(ada, expected, 'Ada: no mark');
    await reload(ada, id);
    await waitDrawn(ada, expected, 'Ada after a reload: no mark');
    const posts = ada.hostile.sent('POST', `channels/${id}/messages`).map((b) => b.client_id);
    assert.equal(posts.length, 4);
    assert.equal(posts[1], posts[2], 'the retry went under the first client id');
  } finally {
    await w.close();
  }
});

// In the page: the rule judged afresh over every held item, in the order they are held, as the
// reference for the marks the conversation keeps; it answers each held item's mark.
function referenceMarks() {
  const app = window.__app;
  window.__fullMarks = (entry) => {
    const marks = new Map();
    const items = entry.items;
    const settled = entry.syncFrom === null || entry.syncFrom === undefined ? Infinity : entry.syncFrom;
    const counted = (item) => item.kind !== 'reaction' && item.kind !== 'system' && app.isId(item.id);
    const numbered = (item) => counted(item) && item.payload && item.payload.sd && !item.deleted && !item.error && !item.rolledBack;
    const streamOf = (streams, item) => {
      if (!streams.has(item.sender)) streams.set(item.sender, new Map());
      return streams.get(item.sender);
    };
    // From the end: the lowest number after each message of its stream.
    const lowest = new Map();
    for (let i = items.length - 1; i >= 0; i--) {
      const item = items[i];
      if (!numbered(item)) continue;
      const own = streamOf(lowest, item);
      const low = own.get(item.payload.sd);
      if (low === undefined || item.payload.sq < low) own.set(item.payload.sd, item.payload.sq);
      else if (item.payload.sq > low) marks.set(item, 'b');
    }
    // From the start: the highest number before, and the sender's messages that did not open before it.
    const highest = new Map();
    const unopened = new Map();
    for (const item of items) {
      if (!counted(item)) continue;
      if (!numbered(item)) {
        if (!item.payload || item.deleted || item.error || item.rolledBack) unopened.set(item.sender, (unopened.get(item.sender) || 0) + 1);
        continue;
      }
      const p = item.payload;
      const own = streamOf(highest, item);
      const before = unopened.get(item.sender) || 0;
      const last = own.get(p.sd);
      if (!last) {
        own.set(p.sd, { sq: p.sq, unopened: before });
      } else if (p.sq < last.sq) {
        marks.set(item, 'b');
      } else {
        if (!marks.has(item) && p.sq > last.sq + 1 + before - last.unopened && item.id <= settled) marks.set(item, 'g');
        last.sq = p.sq;
        last.unopened = before;
      }
    }
    return items.map((item) => marks.get(item) || '');
  };
}

// A sequence of what reaches a conversation, step by step through the roads the page takes
// (arrivals, older pages, updates, replays). Records are named by id; `n` is [stream, number]
// (Ben's streams 'a' and 'b', mine 'me'), `road` 'locked' seals it under a key I do not hold.
// Steps: ['add', id, n, road] an arrival; ['page', [records...]] an older page of them;
// ['edit', id, n] an edit sealing another number (or the same); ['delete', id]; ['replay', id]
// the same record again; ['repeat', id, newId, road] the same signed record under another id;
// ['sync', id or null] the sync point.
function orderSequences() {
  const arrive = (list) => list.map(([id, n, road]) => ['add', id, n, road]);
  const stream = (first, numbers, sd = 'a') => numbers.map((sq, i) => [first + i, [sd, sq]]);
  // A shuffled history from a fixed seed: two streams of Ben's and mine, numbers mostly rising
  // with swaps and skips, arriving out of order, with deletions, locks, edits and replays between.
  let seed = 7;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return Math.floor((seed / 2147483648) * n);
  };
  const shuffled = [];
  const made = [];
  const next = { a: 0, b: 0, me: 0 };
  for (let k = 0; k < 60; k++) {
    const sd = ['a', 'b', 'me'][random(3)];
    next[sd] += 1 + (random(6) === 0 ? 1 : 0);
    made.push([400 + k * 2, [sd, next[sd]], random(10) === 0 ? 'locked' : undefined]);
  }
  for (let i = 0; i < made.length - 1; i++) {
    if (random(5) === 0) {
      const a = made[i][1];
      made[i][1] = made[i + 1][1];
      made[i + 1][1] = a;
    }
  }
  const order = made.slice();
  for (let i = order.length - 1; i > 0; i--) {
    const j = random(Math.min(i + 1, 6));
    [order[i], order[i - j]] = [order[i - j], order[i]];
  }
  const arrived = [];
  for (const record of order) {
    shuffled.push(['add', ...record]);
    arrived.push(record);
    const held = arrived[random(arrived.length)];
    const pick = random(12);
    if (pick === 0) shuffled.push(['delete', held[0]]);
    else if (pick === 1) shuffled.push(['edit', held[0], [held[1][0], held[1][1] + random(3) - 1]]);
    else if (pick === 2) shuffled.push(['replay', held[0]]);
    else if (pick === 3) shuffled.push(['repeat', held[0], held[0] + 1]);
  }
  return [
    ['arrivals in order, one skipping a number', arrive(stream(100, [1, 2, 3, 4, 6, 7]))],
    ['two swapped', arrive(stream(100, [1, 3, 2, 4]))],
    ['a rotation, then the next in order', arrive(stream(100, [1, 3, 4, 5, 2, 6]))],
    ['a rotation back, arriving last first', arrive(stream(100, [1, 5, 2, 3, 4, 6]).reverse())],
    ['an older page with a swap across its boundary, then another page', [
      ...arrive(stream(200, [4, 6, 7, 8])),
      ['page', stream(150, [2, 3, 5])],
      ['page', stream(120, [1, 9])],
      ['add', 210, ['a', 10]]]],
    ['a gap filled later under its own id', [
      ...arrive([[100, ['a', 1]], [103, ['a', 3]], [105, ['a', 5]], [106, ['a', 6]]]),
      ['add', 104, ['a', 4]], ['add', 101, ['a', 2]], ['add', 102, ['b', 1]]]],
    ['a gap filled by an older page', [
      ...arrive(stream(200, [5, 6])), ['page', stream(150, [1, 2])], ['page', stream(120, [3, 4])]]],
    ['edits and deletions', [
      ...arrive(stream(100, [1, 2, 3, 4, 5])),
      ['delete', 101], ['edit', 102, ['a', 9]], ['edit', 103, ['a', 3]], ['edit', 102, ['a', 3]], ['delete', 104], ['delete', 100],
      ['add', 106, ['a', 7]]]],
    ['messages that do not open stand for numbers, per sender', [
      ['add', 100, ['a', 1]], ['add', 101, ['a', 2], 'locked'], ['add', 102, ['a', 4]], ['add', 103, ['me', 1]], ['add', 104, ['me', 3], 'locked'],
      ['add', 105, ['a', 6]], ['add', 106, ['b', 1], 'locked'], ['add', 107, ['a', 8]], ['delete', 102]]],
    ['replays and repeats under other ids', [
      ...arrive(stream(100, [1, 2, 4])),
      ['replay', 101], ['repeat', 101, 105], ['repeat', 102, 99], ['replay', 100], ['add', 106, ['a', 3]], ['repeat', 106, 103]]],
    // The copy that stood goes: its number no longer counts.
    ['a repeat under a lower id that does not open', [...arrive(stream(100, [1, 2, 4])), ['repeat', 102, 99, 'locked'], ['add', 103, ['a', 3]]]],
    ['a sync point not yet caught up on, then caught up', [
      ['sync', 102], ...arrive(stream(100, [1, 2, 3, 5, 7])), ['sync', 103], ['sync', null], ['add', 105, ['a', 8]]]],
    ['two streams of Ben\'s and mine, interleaved, swaps in one', arrive([
      [100, ['a', 1]], [101, ['b', 1]], [102, ['me', 1]], [103, ['b', 3]], [104, ['a', 2]], [105, ['b', 2]], [106, ['me', 2]], [107, ['a', 4]]])],
    ['a shuffled history with updates between', shuffled],
  ];
}

test('the marks kept as messages arrive, older pages come, messages are edited, deleted and replayed are the ones the rule gives over everything held, after every step', LIMIT, async () => {
  const { page, bridge, errors, close } = await openWorld(browser, site);
  try {
    await page.evaluate(referenceMarks);
    const seen = [];
    for (const [name, steps] of orderSequences()) {
      // Every record of the sequence, sealed once: its first form, and what edits and repeats send.
      const sealed = await page.evaluate(async (list) => {
        const app = window.__app;
        const lc = window.LumraCrypto;
        const channel = app.state.channels.get(10);
        const clientIds = new Map();
        const seal = async (id, [sd, sq], road, ev, asId) => {
          const mine = sd === 'me';
          const payload = { t: 'text ' + id, m: [], e: false, ts: 1, sd: mine ? app.myStream().id : sd, sq, ...(ev ? { ev } : {}) };
          if (!clientIds.has(id)) clientIds.set(id, lc.uuid());
          const clientId = clientIds.get(id);
          const set = { id: asId || id, edited_at: ev ? new Date(Date.now() + ev * 1000).toISOString() : null };
          if (!mine) return window.__fromBen(payload, { clientId, otherKey: road === 'locked', set });
          const key = await app.channelKey(channel, 1);
          const box = await lc.seal({ key, kind: 'msg', channelId: channel.uid, version: 1, senderId: 1, senderIdv: 1, itemId: clientId, payload, signPrivate: app.state.keys.sign });
          return { id: asId || id, channel: 10, kind: 'message', sender: 1, sender_identity_version: 1, key_version: 1, client_id: clientId, attachments: [],
            created_at: new Date().toISOString(), deleted: false, ...box, ...set };
        };
        const first = new Map();
        const out = [];
        let edits = 0;
        for (const step of list) {
          if (step[0] === 'add') {
            const record = await seal(step[1], step[2], step[3]);
            first.set(step[1], [step[2], step[3]]);
            out.push(record);
          } else if (step[0] === 'page') {
            const records = [];
            for (const [id, n, road] of step[1]) {
              first.set(id, [n, road]);
              records.push(await seal(id, n, road));
            }
            out.push(records);
          } else if (step[0] === 'edit') {
            edits += 1;
            out.push(await seal(step[1], step[2], first.get(step[1])[1], edits));
          } else if (step[0] === 'repeat') {
            out.push(await seal(step[1], first.get(step[1])[0], step[3] || first.get(step[1])[1], 0, step[2]));
          } else {
            out.push(null);
          }
        }
        return out;
      }, steps);
      // Older pages are served as the page asks for what is before its first item.
      let pages = sealed.filter((s, i) => steps[i][0] === 'page');
      bridge.on('api', (args) => {
        if (args.method === 'GET' && /^channels\/10\/messages\?before=\d+$/.test(args.path) && pages.length) {
          const [served, ...rest] = pages;
          pages = rest;
          return { status: 200, body: { messages: served, has_more: true } };
        }
        return { status: 404, body: { error: { code: 'not_found', message: 'No such thing.' } } };
      });
      const got = await page.evaluate(async ([list, records]) => {
        const app = window.__app;
        const channel = app.state.channels.get(10);
        app.state.convs.delete(10);
        const entry = app.conv(10);
        Object.assign(entry, { loaded: true, hasMore: true });
        const byId = new Map();
        const out = [];
        for (const [k, step] of list.entries()) {
          const record = records[k];
          if (step[0] === 'add' || step[0] === 'replay' || step[0] === 'repeat') {
            const sent = step[0] === 'replay' ? byId.get(step[1]) : record;
            if (step[0] === 'add') byId.set(step[1], record);
            await app.addMessage(channel, JSON.parse(JSON.stringify(sent)), step[0] === 'add');
          } else if (step[0] === 'page') {
            for (const r of record) byId.set(r.id, r);
            await app.loadOlder(10, false);
          } else if (step[0] === 'edit') {
            byId.set(step[1], record);
            await app.applyUpdate(channel, record);
          } else if (step[0] === 'delete') {
            const held = byId.get(step[1]);
            await app.applyUpdate(channel, { ...held, deleted: true, iv: '', ct: '', sig: '', edited_at: new Date().toISOString() });
          } else if (step[0] === 'sync') {
            entry.syncFrom = step[1];
          }
          const full = window.__fullMarks(entry);
          const kept = entry.items.map((item) => app.orderMark(entry, item));
          out.push({ step: JSON.stringify(step), ids: entry.items.map((item) => item.id), full, kept });
        }
        return out;
      }, [steps, sealed]);
      seen.push([name, got]);
    }
    const marksSeen = new Set();
    for (const [name, got] of seen) {
      for (const { step, ids, full, kept } of got) {
        assert.deepEqual(kept, full, `${name}, after ${step}: the marks of ${ids.join(' ')}`);
        full.forEach((mark) => marksSeen.add(mark));
      }
      assert.ok(got.some(({ full }) => full.some(Boolean)), `${name}: some step marks a message`);
    }
    assert.deepEqual([...marksSeen].sort(), ['', 'b', 'g'], 'the sequences mark messages both out of order and after a gap');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
