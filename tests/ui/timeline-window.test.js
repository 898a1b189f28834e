// The timeline's incremental drawing: after live arrivals, edits, deletions, reactions and
// older pages the drawn timeline is the one a fresh drawing of the same items gives; an arrival
// leaves the reader's selection, an open reaction picker and the scroll position alone; only a
// bounded window of rows is in the DOM, and far rows come back when scrolled to, with the view
// kept where it was.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { openWorld } = require('./support/chat-world');
const { openCounter } = require('./support/page-hooks');

const LIMIT = { timeout: 180000 };

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

// In the page: helpers that make records of Ada's (the user) and Ben's with chosen ids and
// times, and compare the drawn timeline with a fresh drawing of the same items.
function pageHelpers() {
  const app = window.__app;
  const lc = window.LumraCrypto;
  const channel = app.state.channels.get(10);
  const DAY = 86400000;
  const base = new Date();
  base.setHours(9, 0, 0, 0);
  const at = (minutes, daysBack = 0) => new Date(base.getTime() - daysBack * DAY + minutes * 60000).toISOString();
  window.__at = at;
  window.__record = async (who, id, created, payload, set = {}) => {
    if (who === 'ben') return window.__fromBen(payload, { set: { id, created_at: created, ...set } });
    const key = await app.channelKey(channel, 1);
    const clientId = set.client_id || lc.uuid();
    const sealed = await lc.seal({ key, kind: 'msg', channelId: channel.uid, version: 1, senderId: 1, senderIdv: 1, itemId: clientId, payload, signPrivate: app.state.keys.sign });
    return { id, channel: 10, kind: 'message', sender: 1, sender_identity_version: 1, key_version: 1, client_id: clientId, attachments: [],
      created_at: created, edited_at: null, deleted: false, ...sealed, ...set };
  };
  window.__text = (t) => ({ t, m: [], e: false, ts: 1 });
  // The drawn timeline, then the timeline drawn afresh from the same items.
  window.__compare = () => {
    const timeline = document.getElementById('timeline');
    const drawn = Array.from(timeline.children).map((el) => el.outerHTML);
    timeline.textContent = '';
    app.renderTimeline(false);
    const fresh = Array.from(timeline.children).map((el) => el.outerHTML);
    return { drawn, fresh };
  };
  window.__open = (entryFields) => {
    app.state.active = 10;
    const entry = app.conv(10);
    Object.assign(entry, { loaded: true, hasMore: true }, entryFields || {});
    return entry;
  };
}

async function world() {
  const opened = await openWorld(browser, site);
  await opened.page.evaluate(pageHelpers);
  await opened.page.evaluate(openCounter);
  return opened;
}

const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

test('live arrivals, edits, deletions, reactions and older pages draw what a fresh drawing draws', LIMIT, async () => {
  const { page, bridge, errors, close } = await world();
  try {
    // An older page of three days back, served when the page asks for what is before id 200.
    const older = await page.evaluate(async () => {
      const at = window.__at;
      const list = [];
      for (let i = 0; i < 6; i++) list.push(await window.__record(i % 3 ? 'ben' : 'ada', 150 + i, at(i * 3, 3), window.__text('old ' + i)));
      list.push({ id: 160, channel: 10, kind: 'system', sender: 2, created_at: at(30, 3), system: { event: 'member_added', by: 2, user: 1 } });
      return list;
    });
    bridge.on('api', (args) => {
      if (args.method === 'GET' && args.path === 'channels/10/messages?before=200') return { status: 200, body: { messages: older, has_more: false } };
      return { status: 404, body: { error: { code: 'not_found', message: 'No such thing.' } } };
    });
    const steps = await page.evaluate(async () => {
      const app = window.__app;
      const at = window.__at;
      const channel = app.state.channels.get(10);
      const entry = window.__open();
      channel.unreadMarkerFrom = 206;
      // Yesterday and today, with gaps on both sides of the five-minute grouping window.
      const plan = [['ben', 0, 1], ['ben', 4, 1], ['ben', 10, 1], ['ada', 11, 1], ['ada', 15, 1], ['ben', 0, 0], ['ben', 6, 0],
        ['ben', 7, 0], ['ada', 8, 0], ['ben', 9, 0], ['ben', 13, 0]];
      const records = [];
      for (let i = 0; i < plan.length; i++) records.push(await window.__record(plan[i][0], 200 + i, at(plan[i][1], plan[i][2]), window.__text('m' + i)));
      entry.items = [];
      for (const r of records) {
        const item = await app.decryptMessage(channel, r);
        entry.items.push(item);
        app.index(entry, item);
      }
      app.renderTimeline(true);
      const out = [];
      const check = (label) => out.push({ label, ...window.__compare() });
      check('first drawing');
      await app.addMessage(channel, await window.__record('ben', 211, at(14, 0), window.__text('live grouped')), true);
      check('a live message grouped with the one before');
      // Three arrivals in one frame, one of them older than the last item held.
      await Promise.all([
        app.addMessage(channel, await window.__record('ada', 212, at(30, 0), window.__text('mine later')), true),
        app.addMessage(channel, await window.__record('ben', 213, at(31, 0), window.__text('his later')), true),
        app.addMessage(channel, await window.__record('ben', 209, at(9, 0), window.__text('m9 again')), true),
      ]);
      check('arrivals in one frame, one of them known');
      const gap = await window.__record('ben', 210, at(13, 0), window.__text('m10'));
      entry.items = entry.items.filter((i) => i.id !== 210);
      entry.byId.delete(210);
      app.renderTimeline(false);
      check('an item gone from the list');
      // It comes back between two of Ben's rows, so the one after it joins the group.
      await app.addMessage(channel, gap, true);
      check('an arrival older than the last one held');
      await app.addMessage(channel, await window.__record('ada', 203, at(11, 1), window.__text('edited'), { client_id: records[3].client_id, edited_at: at(40, 0) }), false);
      check('an edit');
      await app.addMessage(channel, { ...records[1], deleted: true, iv: '', ct: '', sig: '' }, false);
      await app.addMessage(channel, { ...records[6], deleted: true, iv: '', ct: '', sig: '' }, true);
      check('deletions');
      const reaction = await window.__record('ben', 214, at(32, 0), { r: '🎉', to: 205, ts: 2 }, { kind: 'reaction' });
      await app.addMessage(channel, reaction, true);
      check('a reaction');
      await app.addMessage(channel, { ...reaction, deleted: true, iv: '', ct: '', sig: '' }, true);
      check('the reaction taken back');
      await app.addMessage(channel, { id: 215, channel: 10, kind: 'system', sender: 2, created_at: at(33, 0), system: { event: 'renamed', by: 2 } }, true);
      await app.addMessage(channel, await window.__record('ben', 216, at(34, 0), window.__text('after the event')), true);
      check('a system event, then a message after it');
      await app.loadOlder(10, false);
      check('an older page');
      return { out, order: entry.items.map((i) => i.id) };
    });
    for (const step of steps.out) {
      assert.ok(step.drawn.length > 5, step.label);
      assert.deepEqual(step.drawn, step.fresh, step.label);
    }
    const last = steps.out[steps.out.length - 1].drawn.join('\n');
    assert.equal((last.match(/class="new-marker"/g) || []).length, 1, 'one "New" marker');
    assert.match(last, /class="timeline-start"/, 'the start banner once nothing older exists');
    assert.deepEqual(steps.order.filter((id) => id < 200), [150, 151, 152, 153, 154, 155, 160]);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('an arrival leaves the reader\'s selection, an open reaction picker and the scroll position alone', LIMIT, async () => {
  const { page, errors, close } = await world();
  try {
    await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const entry = window.__open({ hasMore: false });
      for (let i = 0; i < 80; i++) {
        const item = await app.decryptMessage(channel, await window.__record(i % 4 ? 'ben' : 'ada', 300 + i, window.__at(i * 7), window.__text('line ' + i + ' of the conversation')));
        entry.items.push(item);
        app.index(entry, item);
      }
      app.renderTimeline(true);
    });
    // The reader scrolls up, selects the text of one row and opens the picker of another.
    const before = await page.evaluate(() => {
      const timeline = document.getElementById('timeline');
      timeline.scrollTop = Math.floor(timeline.scrollHeight / 2);
      const row = document.querySelector('#timeline .msg[data-id="340"] .msg-text');
      window.getSelection().selectAllChildren(row);
      window.__selected = row;
      document.querySelector('#timeline .msg[data-id="342"] .react button').click();
      return { scrollTop: timeline.scrollTop, selection: window.getSelection().toString() };
    });
    assert.equal(before.selection, 'line 40 of the conversation');
    // And a conversation's menu is open in the list, which the arrivals redraw.
    await page.evaluate(() => window.__app.renderSidebar());
    await page.click('.conv-row', { button: 'right' });
    await page.evaluate(() => window.getSelection().selectAllChildren(window.__selected));
    await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      for (let i = 0; i < 3; i++) await app.addMessage(channel, await window.__record('ben', 400 + i, window.__at(600 + i), window.__text('new ' + i)), true);
    });
    await frame(page);
    const afterwards = await page.evaluate(() => {
      const timeline = document.getElementById('timeline');
      const picker = document.querySelector('#timeline .msg[data-id="342"] .react-picker');
      return {
        scrollTop: timeline.scrollTop, selection: window.getSelection().toString(), sameNode: window.__selected.isConnected,
        pickerOpen: picker ? !picker.hidden : null, newest: Array.from(document.querySelectorAll('#timeline .msg')).pop().dataset.id,
        menuOpen: Boolean(document.querySelector('.context-menu')),
      };
    });
    assert.deepEqual(afterwards, { scrollTop: before.scrollTop, selection: before.selection, sameNode: true, pickerOpen: true, newest: '402', menuOpen: true });
    // At the bottom the view follows the arrivals.
    const followed = await page.evaluate(async () => {
      const app = window.__app;
      const timeline = document.getElementById('timeline');
      timeline.scrollTop = timeline.scrollHeight;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      await app.addMessage(app.state.channels.get(10), await window.__record('ben', 403, window.__at(610), window.__text('followed')), true);
      return timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight;
    });
    assert.ok(followed < 2, `at the end after the arrival (${followed} px left)`);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a burst at the end draws its newest rows in one frame, keeps the view at the end, and the rows above come back after it', LIMIT, async () => {
  const { page, errors, close } = await world();
  try {
    // A tall window, so that the newest rows of the burst alone leave little drawn above the view.
    await page.setViewportSize({ width: 1280, height: 1600 });
    await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const entry = window.__open({ hasMore: false });
      const held = await Promise.all(Array.from({ length: 150 }, (_, i) => window.__record(i % 4 ? 'ben' : 'ada', 500 + i, window.__at(i), window.__text('held ' + i))));
      entry.items = await Promise.all(held.map((r) => app.decryptMessage(channel, r)));
      for (const item of entry.items) app.index(entry, item);
      app.renderTimeline(true);
    });
    // Tail-aligned comparison with a fresh drawing: the rows both have, counted from the end, are the same.
    const tailCheck = () => page.evaluate(() => {
      const timeline = document.getElementById('timeline');
      const { drawn, fresh } = window.__compare();
      const n = Math.min(drawn.length, fresh.length);
      const below = timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight;
      return { count: drawn.length, same: JSON.stringify(drawn.slice(-n)) === JSON.stringify(fresh.slice(-n)), n, below };
    });
    const burst = await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const timeline = document.getElementById('timeline');
      const records = await Promise.all(Array.from({ length: 120 }, (_, i) => window.__record('ben', 700 + i, window.__at(200 + i), window.__text('burst ' + i))));
      await Promise.all(records.map((r) => app.addMessage(channel, r, true)));
      const rows = Array.from(timeline.querySelectorAll('.msg'));
      return {
        newest: rows[rows.length - 1].dataset.id, rows: rows.length,
        below: timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight,
      };
    });
    assert.equal(burst.newest, '819');
    assert.ok(burst.below < 2, `the view stays at the end (${burst.below} px below)`);
    assert.ok(burst.rows <= 80, `a burst builds a bounded number of rows (${burst.rows})`);
    // Once arrivals stop, the rows above the newest come back, and the view is still at the end.
    await page.waitForFunction((n) => document.querySelectorAll('#timeline .msg').length > n, burst.rows);
    await frame(page);
    const after = await page.evaluate(() => {
      const timeline = document.getElementById('timeline');
      return { rows: timeline.querySelectorAll('.msg').length, below: timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight };
    });
    assert.ok(after.below < 2, `still at the end after the rows above came back (${after.below} px below)`);
    const checked = await tailCheck();
    assert.ok(checked.same && checked.n > 20, `the drawn rows are a fresh drawing's (${checked.n} compared)`);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('older pages and far rows: a bounded window, rows come back when scrolled to, the view stays put', LIMIT, async () => {
  const { page, bridge, errors, close } = await world();
  try {
    // 1,200 messages held, 100 more on the server before them.
    const served = await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const entry = window.__open();
      const made = [];
      for (let i = 0; i < 1300; i++) made.push(window.__record(i % 5 ? 'ben' : 'ada', 1000 + i, window.__at(i * 2 - 2600), window.__text('message ' + i)));
      const records = await Promise.all(made);
      const held = await Promise.all(records.slice(100).map((r) => app.decryptMessage(channel, r)));
      entry.items = held;
      for (const item of held) app.index(entry, item);
      app.renderTimeline(true);
      return records.slice(0, 100);
    });
    const asked = [];
    bridge.on('api', (args) => {
      asked.push(args.path);
      if (args.method === 'GET' && args.path === 'channels/10/messages?before=1100') return { status: 200, body: { messages: served, has_more: false } };
      return { status: 404, body: { error: { code: 'not_found', message: 'No such thing.' } } };
    });
    const rows = () => page.evaluate(() => document.querySelectorAll('#timeline .msg').length);
    const first = await rows();
    assert.ok(first > 50 && first <= 400, `a window of rows is drawn (${first})`);

    // Scroll up step by step: each step keeps the row at the top of the view where it was,
    // and no older page is asked for until the first held row is drawn.
    let steps = 0;
    let moved = [];
    for (;;) {
      const step = await page.evaluate(async () => {
        const timeline = document.getElementById('timeline');
        timeline.scrollTop = Math.max(0, timeline.scrollTop - 2000);
        const top = timeline.getBoundingClientRect().top;
        const row = Array.from(timeline.querySelectorAll('.msg')).find((r) => r.getBoundingClientRect().bottom > top);
        const offset = row.getBoundingClientRect().top - top;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return {
          id: row.dataset.id, connected: row.isConnected, moved: row.getBoundingClientRect().top - top - offset,
          count: timeline.querySelectorAll('.msg').length, firstId: timeline.querySelector('.msg').dataset.id, scrollTop: timeline.scrollTop,
          loading: window.__app.conv(10).loading,
        };
      });
      steps += 1;
      if (!step.loading) moved.push([step.id, step.connected, step.moved]);
      assert.ok(step.count <= 400, `at most a window of rows (${step.count})`);
      if (step.firstId === '1000') break;
      if (step.firstId !== '1100') assert.equal(asked.length, 0, `no page asked for while rows are held above (first drawn ${step.firstId})`);
      assert.ok(steps < 200, 'the first rows come back');
    }
    assert.deepEqual(asked, ['channels/10/messages?before=1100']);
    for (const [id, connected, offset] of moved) {
      assert.ok(connected, `row ${id} stays drawn while in view`);
      assert.ok(Math.abs(offset) < 1, `row ${id} stays where it was in the view (moved ${offset} px)`);
    }
    // Back down to the end: the newest rows come back and the oldest go.
    for (let i = 0; i < 200; i++) {
      const last = await page.evaluate(async () => {
        const timeline = document.getElementById('timeline');
        timeline.scrollTop = timeline.scrollHeight;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return Array.from(timeline.querySelectorAll('.msg')).pop().dataset.id;
      });
      if (last === '2299') break;
    }
    const end = await page.evaluate(() => ({
      last: Array.from(document.querySelectorAll('#timeline .msg')).pop().dataset.id,
      firstDrawn: document.querySelector('#timeline .msg').dataset.id,
      count: document.querySelectorAll('#timeline .msg').length,
      held: window.__app.conv(10).items.length,
    }));
    assert.equal(end.last, '2299');
    assert.notEqual(end.firstDrawn, '1000');
    assert.ok(end.count <= 400);
    assert.equal(end.held, 1300, 'far items keep their data');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('paging back through a long history draws, page after page, what a full layout of it draws', LIMIT, async () => {
  const { page, bridge, errors, close } = await world();
  try {
    // 1,500 messages: the newest 300 held, the rest served 100 a page, older and older.
    const records = await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const entry = window.__open();
      const made = [];
      // Days apart now and then, and Ben's runs, so that day rows and grouping meet the page edges.
      for (let i = 0; i < 1500; i++) made.push(window.__record(i % 7 < 4 ? 'ben' : 'ada', 1000 + i, window.__at(i * 3 - 4500, Math.floor((1500 - i) / 170)), window.__text('message ' + i)));
      const all = await Promise.all(made);
      const held = await Promise.all(all.slice(1200).map((r) => app.decryptMessage(channel, r)));
      entry.items = held;
      for (const item of held) app.index(entry, item);
      app.renderTimeline(true);
      return all.slice(0, 1200);
    });
    bridge.on('api', (args) => {
      const m = /^channels\/10\/messages\?before=(\d+)$/.exec(args.path);
      if (args.method === 'GET' && m) {
        const before = records.filter((r) => r.id < Number(m[1]));
        return { status: 200, body: { messages: before.slice(-100), has_more: before.length > 100 } };
      }
      return { status: 404, body: { error: { code: 'not_found', message: 'No such thing.' } } };
    });
    const checks = [];
    for (let step = 0; step < 400; step++) {
      const seen = await page.evaluate(async () => {
        const app = window.__app;
        const timeline = document.getElementById('timeline');
        timeline.scrollTop = 0;
        timeline.dispatchEvent(new Event('scroll'));
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        while (app.conv(10).loading) await new Promise((r) => setTimeout(r, 5));
        // The drawn window beside the same rows of a layout of the whole history.
        const channel = app.state.channels.get(10);
        const entry = app.conv(10);
        const keys = app.drawnTimelineKeys();
        const drawn = Array.from(timeline.children).map((el) => el.outerHTML);
        const full = new Map(app.timelineRows(channel, entry, null).map((row) => [row.key, row]));
        const reactions = app.reactionsFor(entry);
        const fresh = keys.map((key) => (full.has(key) ? app.rowNode(channel, full.get(key), reactions).outerHTML : 'missing ' + key));
        return { held: entry.items.length, drawn, fresh, start: Boolean(timeline.querySelector('.timeline-start')) };
      });
      checks.push(seen);
      if (seen.start) break;
    }
    const last = checks[checks.length - 1];
    assert.equal(last.start, true, 'paging reached the start');
    assert.equal(last.held, 1500);
    const pages = new Set(checks.map((c) => c.held));
    assert.ok(pages.size >= 12, `every page was drawn (${[...pages]})`);
    for (const c of checks) {
      assert.equal(c.drawn.length, c.fresh.length, `with ${c.held} held`);
      c.drawn.forEach((html, i) => assert.equal(html, c.fresh[i], `row ${i} with ${c.held} held`));
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('an older page costs the same with 1,000 and with 10,000 messages held, and draws what a full layout draws', LIMIT, async (t) => {
  const { page, bridge, errors, close } = await world();
  try {
    // Ben's two older pages, 50 records each, a day before what is held.
    const older = await page.evaluate(async () => {
      const list = [];
      for (let id = 1; id <= 100; id++) list.push(await window.__record('ben', id, window.__at(id, 1), window.__text('older ' + id)));
      return list;
    });
    bridge.on('api', (args) => {
      const m = /^channels\/10\/messages\?before=(\d+)$/.exec(args.path);
      if (args.method === 'GET' && m) {
        const before = older.filter((r) => r.id < Number(m[1]));
        return { status: 200, body: { messages: before.slice(-50), has_more: before.length > 50 } };
      }
      return { status: 404, body: { error: { code: 'not_found', message: 'No such thing.' } } };
    });
    const pageAt = (held) => page.evaluate(async (n) => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const timeline = document.getElementById('timeline');
      app.state.convs.delete(10);
      const entry = window.__open();
      // Held items as opened records of Ada's and Ben's, and at the end reactions to the first of
      // them (Ben's second 🎉 is a repeat).
      const items = [];
      for (let i = 0; i < n; i++) {
        const ben = i % 3 > 0;
        items.push({
          id: 1000 + i, channel: 10, kind: 'message', sender: ben ? 2 : 1, sender_identity_version: ben ? 4 : 1, key_version: 1,
          client_id: 'held-' + i, attachments: [], created_at: window.__at(i / 20), edited_at: null, deleted: false, payload: window.__text('held ' + i),
        });
      }
      [[2, '🎉'], [2, '👍'], [1, '🎉'], [2, '🎉']].forEach(([sender, emoji], k) => {
        items.push({
          id: 1000 + n + k, channel: 10, kind: 'reaction', sender, sender_identity_version: sender === 2 ? 4 : 1, key_version: 1, client_id: 'reaction-' + k,
          attachments: [], created_at: window.__at(n / 20 + k), edited_at: null, deleted: false, payload: { r: emoji, to: 1000, ts: 2 },
        });
      });
      // The view at the start of what is held, as when paging back: the first items drawn alone,
      // then the rest held after them.
      entry.items = items.slice(0, 60);
      for (const item of entry.items) app.index(entry, item);
      app.renderTimeline(true);
      for (const item of items.slice(60)) {
        entry.items.push(item);
        app.index(entry, item);
      }
      timeline.scrollTop = 0;
      app.renderTimeline(false);
      // Every read of a held item's id or kind is counted: a scan, a sort or a merge of what is
      // held reads them.
      let touched = 0;
      for (const item of items) {
        for (const field of ['id', 'kind']) {
          let value = item[field];
          Object.defineProperty(item, field, {
            configurable: true, enumerable: true,
            get() { touched += 1; return value; },
            set(next) { value = next; },
          });
        }
      }
      const pages = [];
      for (let p = 0; p < 2; p++) {
        touched = 0;
        await app.loadOlder(10, false);
        const keys = app.drawnTimelineKeys();
        const drawn = Array.from(timeline.children).map((el) => el.outerHTML);
        const count = touched;
        const full = new Map(app.timelineRows(channel, entry, null).map((row) => [row.key, row]));
        const reactions = app.reactionsFor(entry);
        const fresh = keys.map((key) => (full.has(key) ? app.rowNode(channel, full.get(key), reactions).outerHTML : 'missing ' + key));
        pages.push({ touched: count, held: entry.items.length, drawn, fresh });
      }
      const first = timeline.querySelector('.msg[data-id="1000"]');
      return { pages, reacted: first ? Array.from(first.querySelectorAll('.reaction')).map((b) => b.textContent) : null };
    }, held);
    const small = await pageAt(1000);
    const large = await pageAt(10000);
    for (const [label, got, n] of [['1,000', small, 1000], ['10,000', large, 10000]]) {
      assert.deepEqual(got.pages.map((p) => p.held), [n + 54, n + 104], `${label}: both pages went in`);
      for (const p of got.pages) {
        assert.equal(p.drawn.length, p.fresh.length, `${label}, ${p.held} held`);
        p.drawn.forEach((html, i) => assert.equal(html, p.fresh[i], `${label}: row ${i} with ${p.held} held`));
      }
      // The reactions held far below the first messages are on their rows.
      assert.deepEqual(got.reacted, ['🎉2', '👍1'], `${label}: the reactions are drawn, a sender's repeat counted once`);
    }
    // The reads come from the rows laid out and drawn around the view, whose number may differ
    // a little with the scroll events a slower drawing sees; a scan of what is held reads every
    // item at least once, tens of thousands of reads more with 10,000 held.
    const per = (got) => got.pages.map((p) => p.touched);
    // The order marks are kept as items enter and change, so a drawing reads none of the held
    // items for them.
    await t.test('the reads do not grow with what is held', () => {
      for (let i = 0; i < 2; i++) {
        assert.ok(large.pages[i].touched <= 1.5 * small.pages[i].touched,
          `page ${i + 1} reads no more of what is held with 10,000 held than with 1,000 (reads: ${per(small)} and ${per(large)})`);
      }
    });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a catch-up page is opened together and enters in id order; a record read again is not opened again unless it changed', LIMIT, async () => {
  const { page, bridge, errors, close } = await world();
  try {
    // Ben's records 305..330 on the server, answered out of order.
    const newer = await page.evaluate(async () => {
      const list = [];
      for (let id = 305; id <= 330; id++) list.push(await window.__record('ben', id, window.__at(id - 300), window.__text('caught ' + id)));
      return list.reverse();
    });
    bridge.on('api', (args) => {
      if (args.method === 'GET' && args.path === 'channels/10/messages?after=304&limit=200') return { status: 200, body: { messages: newer, has_more: false } };
      return { status: 404, body: { error: { code: 'not_found', message: 'No such thing.' } } };
    });
    const got = await page.evaluate(async (records) => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const entry = window.__open({ syncFrom: 304 });
      const held = [];
      for (let id = 300; id <= 304; id++) held.push(await app.decryptMessage(channel, await window.__record('ada', id, window.__at(id - 300), window.__text('held ' + id))));
      entry.items = held;
      for (const item of held) app.index(entry, item);
      entry.lastId = 304;
      app.renderTimeline(true);
      const opens = window.__watchOpens();
      await app.fetchNewer(10);
      const texts = entry.items.map((item) => (item.payload ? item.payload.t : item.error));
      const { drawn, fresh } = window.__compare();
      const afterPage = opens.calls;
      // The same records again (a page read twice): none is opened again.
      for (const record of records) await app.decryptMessage(channel, JSON.parse(JSON.stringify(record)));
      const again = opens.calls - afterPage;
      // A server that changes a record it already gave: each change is opened and fails.
      const first = records.find((r) => r.id === 305);
      const other = records.find((r) => r.id === 306);
      const changes = [['ct', { ct: other.ct }], ['iv', { iv: other.iv }], ['sig', { sig: other.sig }], ['client id', { client_id: other.client_id }],
        ['sender key version', { sender_identity_version: 3 }]];
      const changed = [];
      for (const [label, fields] of changes) {
        const before = opens.calls;
        const item = await app.decryptMessage(channel, { ...first, ...fields });
        changed.push([label, item.error || item.payload.t, opens.calls - before]);
      }
      const before = opens.calls;
      const original = await app.decryptMessage(channel, first);
      const originalOpens = opens.calls - before;
      // The same sealed record given as another kind is read for that kind, not taken from what
      // was kept for the message.
      const beforeKind = opens.calls;
      const asReaction = await app.decryptMessage(channel, { ...first, kind: 'reaction' });
      const otherKind = [asReaction.payload ? Object.keys(asReaction.payload).sort().join(',') : asReaction.error, opens.calls - beforeKind];
      opens.stop();
      // An opened item holds its payload, not the sealed text it was opened from.
      const sealedKept = entry.items.filter((item) => 'iv' in item || 'ct' in item || 'sig' in item).length;
      return { most: opens.most, texts, same: JSON.stringify(drawn) === JSON.stringify(fresh), afterPage, again, changed, otherKind, sealedKept,
        original: [original.payload && original.payload.t, originalOpens] };
    }, newer);
    assert.ok(got.most > 1, `a page's records are opened together (at most ${got.most} at once)`);
    const want = [];
    for (let id = 300; id <= 304; id++) want.push('held ' + id);
    for (let id = 305; id <= 330; id++) want.push('caught ' + id);
    assert.deepEqual(got.texts, want);
    assert.ok(got.same, 'the caught-up timeline is what a fresh drawing gives');
    assert.equal(got.afterPage, 26);
    assert.equal(got.again, 0, 'records read again are not opened again');
    assert.deepEqual(got.changed, [
      ['ct', 'forged', 1], ['iv', 'forged', 1], ['sig', 'forged', 1], ['client id', 'forged', 1], ['sender key version', 'locked', 0],
    ]);
    assert.deepEqual(got.otherKind, ['ts', 1], 'a message record given as a reaction is opened and read as a reaction');
    assert.deepEqual(got.original, ['caught 305', 0], 'the record as first given still opens, from what was kept');
    assert.equal(got.sealedKept, 0, 'no held item keeps its sealed text');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('an older page goes in front in id order however it is answered, opened together, drawn as a fresh drawing draws', LIMIT, async () => {
  const { page, bridge, errors, close } = await world();
  try {
    // Held: Ada's 200..204 today. The page before 200: 150..159 yesterday (155 is mine), and
    // records a hostile server mixes in that are not before the cursor.
    const records = await page.evaluate(async () => {
      const list = [];
      for (let id = 150; id <= 159; id++) list.push(await window.__record(id === 155 ? 'ada' : 'ben', id, window.__at(id - 150, 1), window.__text('old ' + id)));
      list.push(await window.__record('ben', 204, window.__at(4), window.__text('not older')));
      list.push(await window.__record('ben', 300, window.__at(9), window.__text('newer')));
      return list;
    });
    const byId = (ids) => ids.map((id) => records.find((r) => r.id === id));
    const older = [150, 151, 152, 153, 154, 155, 156, 157, 158, 159];
    const cases = [
      ['in order', older, false],
      ['backwards', [...older].reverse(), false],
      ['shuffled, with ids not before the cursor', [157, 151, 204, 159, 150, 300, 153, 152, 158, 154, 155, 156], false],
      // My message 155 as the composer holds it before its answer came: no id, after the saved ones.
      ['holding my message unsaved', older, true],
    ];
    for (const [label, ids, unsaved] of cases) {
      bridge.on('api', (args) => {
        if (args.method === 'GET' && args.path === 'channels/10/messages?before=200') return { status: 200, body: { messages: byId(ids), has_more: true } };
        return { status: 404, body: { error: { code: 'not_found', message: 'No such thing.' } } };
      });
      const got = await page.evaluate(async ({ mine, withUnsaved }) => {
        const app = window.__app;
        const channel = app.state.channels.get(10);
        app.state.convs.delete(10);
        const entry = window.__open();
        for (let id = 200; id <= 204; id++) {
          const item = await app.decryptMessage(channel, await window.__record('ada', id, window.__at(id - 200), window.__text('held ' + id)));
          entry.items.push(item);
          app.index(entry, item);
        }
        if (withUnsaved) {
          const item = { ...(await app.decryptMessage(channel, mine)), pending: true };
          delete item.id;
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
        const { drawn, fresh } = window.__compare();
        return {
          most: opens.most, ids: entry.items.map((i) => (i.id === undefined ? null : i.id)), texts: entry.items.map((i) => i.payload && i.payload.t),
          same: JSON.stringify(drawn) === JSON.stringify(fresh), indexed: entry.items.every((i) => entry.byId.get(i.id) === i),
        };
      }, { mine: records[5], withUnsaved: unsaved });
      assert.deepEqual(got.ids, [...older, 200, 201, 202, 203, 204], label);
      assert.equal(got.texts[14], 'held 204', `${label}: a record not before the cursor changes nothing`);
      assert.ok(got.indexed, `${label}: every item found by its id`);
      assert.ok(got.same, `${label}: the drawn timeline is what a fresh drawing gives`);
      // The first answer opens the page's records together; later answers of the same records
      // open none again (and what is not before the cursor is never opened).
      if (label === cases[0][0]) assert.ok(got.most > 1, `${label}: the page's records are opened together (at most ${got.most} at once)`);
      else assert.equal(got.most, 0, `${label}: records opened before are not opened again`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
