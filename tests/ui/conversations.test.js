// The conversation list and conversation entries: rows, sections, the filter and the badge; the
// user's own row and its spinner; the context menu; removing a conversation; and, on the
// development server, opening a conversation, paging back through its history and the
// "New" marker of a conversation with unread messages.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');
const { hook, signedInPage, makeChannel, typeAndSend, timelineTexts } = require('./support/chat-pages');
const { internals } = require('./support/page-hooks');

const LIMIT = { timeout: 120000 };

let browser, site, server;
pageSuite({ server: { pageSize: 3 } }, (parts) => ({ browser, site, server } = parts));

// A page whose state is set by the test: me (1), Ben (2), no server behind it. Channel names
// are put in the name cache directly.
async function scriptedPage({ viewport } = {}) {
  const bridge = new NativeBridge();
  bridge.answer('config', { platform: 'linux', device_kind: 'computer', origin: 'http://127.0.0.1:9', environment: '', signed_in: false });
  bridge.answer('set_badge', null);
  bridge.on('api', () => ({ status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } }));
  const opened = await openPage(browser, site, { bridge, init: internals, viewport });
  await opened.page.waitForFunction(() => document.body.dataset.screen === 'gate');
  await opened.page.evaluate(() => {
    const app = window.__app;
    app.state.config = { origin: 'http://127.0.0.1:9', device_kind: 'computer', platform: 'linux' };
    app.state.me = { id: 1, name: 'Me', email: 'me@harbor.test' };
    app.state.identity = { version: 1 };
    app.state.users = new Map([[1, { id: 1, name: 'Me', initials: 'ME' }], [2, { id: 2, name: 'Ben Ortiz', initials: 'BO', email: 'ben@harbor.test' }]]);
    document.getElementById('gate').hidden = true;
    document.getElementById('shell').hidden = false;
    document.body.dataset.screen = 'app';
    window.__named = (channel, name) => {
      channel.meta = { ct: ('c' + channel.id).padEnd(40, 'x') };
      app.state.meta.set(app.metaCacheKey(channel), name === null ? null : { name, topic: '' });
      return channel;
    };
  });
  return { page: opened.page, bridge, close: async () => { await opened.close(); await bridge.close(); } };
}

test('rows, sections and the filter; the badge is sent at the first drawing and only when it changes', LIMIT, async () => {
  const { page, bridge, close } = await scriptedPage();
  try {
    const seen = await page.evaluate(() => {
      const app = window.__app;
      const s = app.state;
      const ch = (id, extra) => ({ id, kind: 'channel', notify: 'default', unread: 0, mentions: 0, created_at: '2026-01-0' + id + 'T00:00:00Z', members: [{ user: 1 }, { user: 2 }], ...extra });
      s.prefs.notify_default = 'mentions';
      s.channels = new Map([
        [1, window.__named(ch(1, { unread: 2, mentions: 1 }), 'ops')],
        [2, window.__named(ch(2, { unread: 3 }), 'design')],
        [3, window.__named(ch(3, { notify: 'none', call: { id: 9 } }), 'random')],
        [4, { id: 4, kind: 'direct', notify: 'none', unread: 1, mentions: 0, created_at: '2026-01-04T00:00:00Z', members: [{ user: 1 }, { user: 2 }] }],
        [5, { id: 5, kind: 'channel', notify: 'default', created_at: '2026-01-05T00:00:00Z', meta: { ct: 'pending'.padEnd(40, 'y') }, members: [] }],
      ]);
      s.active = 2;
      const rows = () => Array.from(document.querySelectorAll('#conversations .conv-group')).map((g) => ({
        head: g.querySelector('.conv-group-head span').textContent,
        plus: g.querySelector('.conv-group-head button').getAttribute('aria-label'),
        empty: g.querySelector('.conv-empty') ? g.querySelector('.conv-empty').textContent : null,
        rows: Array.from(g.querySelectorAll('.conv-row')).map((r) => [r.className, r.querySelector('.conv-name').textContent,
          r.querySelector('.badge') ? r.querySelector('.badge').textContent : (r.querySelector('.dot') ? 'dot' : ''),
          Boolean(r.querySelector('.conv-call')), Boolean(r.querySelector('.avatar'))]),
      }));
      // The pending name is never settled: the channel stays "Decrypting…".
      app.channelMeta = () => new Promise(() => {});
      const out = {};
      app.renderSidebar();
      out.all = rows();
      app.renderSidebar();
      s.filter = '  DECRYPT ';
      app.renderSidebar();
      out.decrypting = rows();
      s.filter = 'zzz';
      app.renderSidebar();
      out.none = rows();
      out.noneLine = Array.from(document.querySelectorAll('#conversations .conv-none')).map((n) => n.textContent);
      s.filter = '';
      s.channels = new Map();
      app.renderSidebar();
      out.empty = rows();
      return out;
    });
    assert.deepEqual(seen.all, [
      {
        head: 'Channels', plus: 'New channel', empty: null, rows: [
          ['conv-row', 'Decrypting…', '', false, false],
          ['conv-row muted', 'random', '', true, false],
          ['conv-row active unread', 'design', 'dot', false, false],
          ['conv-row unread', 'ops', '1', false, false],
        ],
      },
      // A direct conversation is never muted, whatever its own level says.
      { head: 'Direct messages', plus: 'New message', empty: null, rows: [['conv-row unread', 'Ben Ortiz', 'dot', false, true]] },
    ]);
    assert.deepEqual(seen.decrypting.map((g) => [g.head, g.rows.map((r) => r[1])]), [['Channels', ['Decrypting…']]],
      'under a filter a section without matches is left out');
    assert.deepEqual([seen.none, seen.noneLine], [[], ['No conversations match']], 'a filter without matches says so, with no empty headers');
    assert.deepEqual(seen.empty.map((g) => g.empty), ['Start a channel', 'Message a teammate']);
    // Mentions 1 on the first drawing, nothing for the unchanged redraws, 0 when the list emptied.
    assert.deepEqual(bridge.callsTo('set_badge').map((c) => c.args.count), [1, 0]);
  } finally {
    await close();
  }
});

test('the filter takes keys: the first match is highlighted, Up and Down move through the matches, Enter opens the highlighted one, Escape clears', LIMIT, async () => {
  const { page, bridge, close } = await scriptedPage();
  try {
    bridge.off('api');
    bridge.on('api', (args) => (/^channels\/\d+\/messages/.test(args.path) ? { status: 200, body: { messages: [], has_more: false } }
      : { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } }));
    await page.evaluate(() => {
      const app = window.__app;
      const ch = (id, extra) => ({ id, kind: 'channel', notify: 'default', unread: 0, mentions: 0, created_at: '2026-01-0' + id + 'T00:00:00Z', members: [{ user: 1 }, { user: 2 }], ...extra });
      app.state.channels = new Map([
        [1, window.__named(ch(1), 'ops')], [2, window.__named(ch(2), 'design')], [3, window.__named(ch(3), 'random')],
        [4, { id: 4, kind: 'direct', notify: 'default', unread: 0, mentions: 0, created_at: '2026-01-04T00:00:00Z', members: [{ user: 1 }, { user: 2 }] }],
      ]);
      app.renderSidebar();
    });
    const shown = () => page.evaluate(() => ({
      rows: Array.from(document.querySelectorAll('#conversations .conv-row')).map((r) => r.querySelector('.conv-name').textContent),
      picked: Array.from(document.querySelectorAll('#conversations .conv-row.filter-pick')).map((r) => r.querySelector('.conv-name').textContent),
    }));
    await page.click('#filter');
    await page.keyboard.type('o');
    const matches = (await shown()).rows;
    assert.equal(matches.length, 3, 'ops, random and Ben Ortiz match');
    // [key, the highlighted match after it]
    const steps = [[null, 0], ['ArrowDown', 1], ['ArrowDown', 2], ['ArrowDown', 0], ['ArrowUp', 2], ['ArrowUp', 1]];
    for (const [key, at] of steps) {
      if (key) await page.keyboard.press(key);
      assert.deepEqual((await shown()).picked, [matches[at]], `after ${key}`);
    }
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__app.state.active !== null && window.__app.state.active !== undefined);
    const opened = await page.evaluate(() => [window.__app.channelTitleSync(window.__app.state.channels.get(window.__app.state.active)), document.getElementById('filter').value]);
    assert.deepEqual(opened, [matches[1], '']);
    assert.equal((await shown()).rows.length, 4, 'the list is whole again');
    // A new search starts at its first match; Escape clears it.
    await page.click('#filter');
    await page.keyboard.type('des');
    assert.deepEqual((await shown()).picked, ['design']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('filter').value, window.__app.state.filter]), ['', '']);
    assert.equal((await shown()).picked.length, 0);
  } finally {
    await close();
  }
});

test('the list redraws only the rows a change concerns, and draws what a full drawing draws', LIMIT, async () => {
  const { page, close } = await scriptedPage();
  try {
    const steps = await page.evaluate(async () => {
      const app = window.__app;
      const s = app.state;
      const list = document.getElementById('conversations');
      s.users.set(3, { id: 3, name: 'Cleo Park', initials: 'CP' });
      s.users.set(4, { id: 4, name: 'Dev Rao', initials: 'DR' });
      const at = (n) => '2026-01-' + String(n).padStart(2, '0') + 'T00:00:00Z';
      const ch = (id, name, extra) => window.__named({ id, kind: 'channel', notify: 'default', unread: 0, mentions: 0, created_at: at(id), members: [{ user: 1 }, { user: 2 }], ...extra }, name);
      const dm = (id, other, extra) => ({ id, kind: 'direct', notify: 'default', unread: 0, mentions: 0, created_at: at(id), members: [{ user: 1 }, { user: other }], ...extra });
      s.channels = new Map([[1, ch(1, 'ops')], [2, ch(2, 'design')], [3, ch(3, 'random')], [4, ch(4, 'incidents', { notify: 'none' })],
        [5, dm(5, 2)], [6, dm(6, 3)], [7, ch(7, 'releases')], [8, dm(8, 4, { unread: 2 })]]);
      s.active = 1;
      const names = (root) => Array.from(root.querySelectorAll('.conv-row')).map((r) => r.querySelector('.conv-name').textContent);
      // Every row drawn so far carries a mark that a row made anew lacks (a property, not an attribute).
      const markRows = () => list.querySelectorAll('.conv-row').forEach((r) => { r.__kept = true; });
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      app.renderSidebar();
      markRows();
      const out = [];
      const step = async (label, changes, soon) => {
        for (const change of changes) {
          change();
          if (soon) app.renderSidebarSoon();
          else app.renderSidebar();
        }
        if (soon) await frame();
        const made = Array.from(list.querySelectorAll('.conv-row')).filter((r) => !r.__kept).map((r) => r.querySelector('.conv-name').textContent);
        const drawn = list.innerHTML;
        const order = names(list);
        // The same state drawn from nothing.
        list.textContent = '';
        app.renderSidebar();
        out.push({ label, made, order, same: drawn === list.innerHTML });
        markRows();
      };
      const rename = (id, name) => s.meta.set(app.metaCacheKey(s.channels.get(id)), { name, topic: '' });
      await step('nothing changed', [() => {}]);
      await step('switching', [() => { s.active = 3; }]);
      await step('opening a conversation and coming back', [
        () => { app.conv(7).loaded = true; app.selectChannel(7); },
        () => { app.conv(3).loaded = true; app.selectChannel(3); },
      ]);
      await step('an arrival', [() => Object.assign(s.channels.get(2), { last_message_at: at(20), unread: 1, mentions: 1 })]);
      await step('a read mark', [() => Object.assign(s.channels.get(2), { unread: 0, mentions: 0 })]);
      await step('a rename', [() => rename(7, 'shipping')]);
      await step('a fresh record that shows the same', [() => s.channels.set(4, { ...s.channels.get(4) })]);
      await step('presence of a direct partner', [() => { s.online = new Set([3]); }]);
      await step('a new and a removed conversation', [() => s.channels.set(9, ch(9, 'launch')), () => s.channels.delete(5)]);
      await step('several changes, drawn one by one', [
        () => Object.assign(s.channels.get(8), { last_message_at: at(21), unread: 3, mentions: 1 }),
        () => { s.active = 8; s.channels.get(8).mentions = 0; },
        () => rename(1, 'operations'),
        () => Object.assign(s.channels.get(6), { call: { id: 5 } }),
        () => s.channels.delete(9),
      ]);
      await step('a burst drawn at the next frame', [
        () => Object.assign(s.channels.get(3), { last_message_at: at(22), unread: 1 }),
        () => Object.assign(s.channels.get(4), { last_message_at: at(23), unread: 1 }),
        () => Object.assign(s.channels.get(3), { last_message_at: at(24), unread: 2 }),
      ], true);
      await step('a filter', [() => { s.filter = 'r'; }]);
      await step('the filter cleared', [() => { s.filter = ''; }]);
      await step('the last channel gone', [() => { for (const id of [1, 2, 3, 4, 7]) s.channels.delete(id); }]);
      // A long list made from nothing: a share of its rows at once, all of them by the next frames.
      for (let id = 100; id < 400; id++) s.channels.set(id, ch(id, 'bulk ' + id));
      const count = () => list.querySelectorAll('.conv-row').length;
      list.textContent = '';
      app.renderSidebar();
      const long = { total: s.channels.size, first: count() };
      for (let i = 0; i < 50 && count() < s.channels.size; i++) await frame();
      long.later = count();
      const drawn = list.innerHTML;
      list.textContent = '';
      app.renderSidebar();
      for (let i = 0; i < 50 && count() < s.channels.size; i++) await frame();
      long.same = drawn === list.innerHTML;
      // The rows go in blocks of a share of the list each, in its order; an arrival in the last
      // row moves it to the top and every block on to its next share.
      const blocks = () => Array.from(list.querySelectorAll('.conv-group')).map((g) => Array.from(g.querySelectorAll('.conv-block'))
        .map((b) => Array.from(b.children).every((r) => r.classList.contains('conv-row')) ? b.children.length : -1));
      long.blocks = blocks();
      Object.assign(s.channels.get(100), { last_message_at: '2027-01-01T00:00:00Z', unread: 1 });
      app.renderSidebar();
      long.moved = { first: names(list)[0], blocks: blocks() };
      const moved = list.innerHTML;
      list.textContent = '';
      app.renderSidebar();
      for (let i = 0; i < 50 && count() < s.channels.size; i++) await frame();
      long.moved.same = moved === list.innerHTML;
      // Only the rows near the view are laid out and painted; a far row is once scrolled to.
      const rows = list.querySelectorAll('.conv-row');
      // What a row holds is skipped while the row is far from the view.
      const painted = (row) => row.firstElementChild.checkVisibility({ contentVisibilityAuto: true });
      const last = rows[rows.length - 1];
      long.painted = [painted(rows[0]), painted(last)];
      last.scrollIntoView();
      await frame();
      await frame();
      long.painted.push(painted(last), painted(rows[0]));
      out.push({ label: 'long', long });
      return out;
    });
    const { long } = steps.pop();
    assert.ok(long.first > 0 && long.first < long.total, `a share of the rows first (${long.first} of ${long.total})`);
    assert.deepEqual([long.later, long.same], [long.total, true], 'then every row, as a full drawing draws them');
    const shares = [[40, 40, 40, 40, 40, 40, 40, 20], [2]];
    assert.deepEqual(long.blocks, shares, 'the channels in blocks of 40 rows and the rest, the two direct conversations in one');
    assert.deepEqual(long.moved, { first: 'bulk 100', blocks: shares, same: true }, 'an arrival moves a row to the top, the blocks as a full drawing draws them');
    assert.deepEqual(long.painted, [true, false, true, false], 'the rows in view painted, the far ones once scrolled to');
    const table = Object.fromEntries(steps.map((st) => [st.label, st]));
    for (const st of steps) assert.equal(st.same, true, `${st.label}: the list differs from a full drawing`);
    const made = Object.fromEntries(steps.map((st) => [st.label, st.made]));
    assert.deepEqual(made, {
      'nothing changed': [],
      switching: ['random', 'ops'],
      'opening a conversation and coming back': ['releases', 'random'],
      'an arrival': ['design'],
      'a read mark': ['design'],
      'a rename': ['shipping'],
      'a fresh record that shows the same': [],
      'presence of a direct partner': ['Cleo Park'],
      'a new and a removed conversation': ['launch'],
      'several changes, drawn one by one': ['random', 'operations', 'Dev Rao', 'Cleo Park'],
      'a burst drawn at the next frame': ['random', 'incidents'],
      'a filter': [],
      // Rows under a filter are let go; they are made again when it is cleared.
      'the filter cleared': ['incidents', 'design', 'shipping'],
      'the last channel gone': [],
    });
    assert.deepEqual(table['an arrival'].order.slice(0, 1), ['design'], 'an arrival moves its row to the top');
    assert.deepEqual(table['a burst drawn at the next frame'].order.slice(0, 2), ['random', 'incidents']);
    assert.deepEqual(table['a filter'].order, ['random', 'operations', 'Dev Rao', 'Cleo Park']);
  } finally {
    await close();
  }
});

// The changes that move no row come in through the page's own roads (a name opening, the
// server's frames); reading when each record was last active stands for ordering the list.
test('a name opened, a read mark, presence and a call draw only their rows at the next frame, without ordering the list again', LIMIT, async () => {
  const { page, close } = await scriptedPage();
  try {
    const steps = await page.evaluate(async () => {
      const app = window.__app;
      const s = app.state;
      const list = document.getElementById('conversations');
      s.keys = {};
      s.users.set(3, { id: 3, name: 'Cleo Park', initials: 'CP' });
      const at = (n) => new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString();
      let orderReads = 0;
      const counted = (record) => new Proxy(record, {
        get(target, key) {
          if (key === 'last_message_at' || key === 'created_at') orderReads++;
          return target[key];
        },
      });
      s.channels = new Map();
      for (let id = 1; id <= 200; id++) {
        const record = id % 50 === 0
          ? { id, kind: 'direct', notify: 'default', unread: 0, mentions: 0, created_at: at(id), members: [{ user: 1 }, { user: id === 100 ? 3 : 2 }] }
          : window.__named({ id, kind: 'channel', notify: 'default', unread: id === 7 ? 2 : 0, mentions: 0, last_message_id: 9, created_at: at(id), members: [{ user: 1 }, { user: 2 }] }, 'team ' + id);
        s.channels.set(id, counted(record));
      }
      s.active = 1;
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const markRows = () => list.querySelectorAll('.conv-row').forEach((r) => { r.__kept = true; });
      // A long list drawn from nothing, then the frames after it that let its held names go.
      const drawWhole = async () => {
        app.renderSidebar();
        while (list.querySelectorAll('.conv-row').length < s.channels.size) await frame();
        for (let i = 0; i < 3; i++) await frame();
      };
      await drawWhole();
      markRows();
      const out = [];
      const step = async (label, change) => {
        orderReads = 0;
        change();
        const before = Array.from(list.querySelectorAll('.conv-row')).filter((r) => !r.__kept).length;
        await frame();
        const made = Array.from(list.querySelectorAll('.conv-row')).filter((r) => !r.__kept).map((r) => r.querySelector('.conv-name').textContent);
        const reads = orderReads;
        const drawn = list.innerHTML;
        list.textContent = '';
        await drawWhole();
        out.push({ label, before, made, reads, same: drawn === list.innerHTML });
        markRows();
      };
      await step('a name opened', () => {
        const channel = s.channels.get(120);
        channel.meta = { v: 1, ct: 'reissued'.padEnd(40, 'q') };
        app.queueNames([channel]);
        app.openNamesSoon();
      });
      await step('a read mark', () => app.onChatFrame({ type: 'read', channel: 7, message: 9 }));
      await step('presence', () => app.onChatFrame({ type: 'presence', user: 3, online: true }));
      await step('a call', () => app.onChatFrame({ type: 'call', channel: 30, call: { id: 4 } }));
      await step('an arrival', () => Object.assign(s.channels.get(3), { last_message_at: at(500), unread: 1 }) && app.renderSidebarSoon());
      return out;
    });
    const table = Object.fromEntries(steps.map((st) => [st.label, st]));
    for (const st of steps) assert.equal(st.same, true, `${st.label}: the list differs from a full drawing`);
    for (const st of steps) assert.equal(st.before, 0, `${st.label}: nothing is drawn before the next frame`);
    assert.deepEqual(Object.fromEntries(steps.map((st) => [st.label, st.made])), {
      'a name opened': ['Locked channel'],
      'a read mark': ['team 7'],
      presence: ['Cleo Park'],
      'a call': ['team 30'],
      'an arrival': ['team 3'],
    });
    for (const label of ['a name opened', 'a read mark', 'presence', 'a call']) assert.equal(table[label].reads, 0, `${label}: the list is not ordered again`);
    assert.ok(table['an arrival'].reads >= 200, `an arrival orders the list (${table['an arrival'].reads} reads)`);
  } finally {
    await close();
  }
});

// Two runs: every name opens; the newest conversation's name never settles, which holds back
// none of the others.
for (const stuck of [false, true]) {
  test(`a long list with its names still shut${stuck ? ', one of which never opens' : ''}: the open conversation's name and those of the rows a window shows open while it is made, the rest after it is whole, and it ends as a full drawing`, LIMIT, async () => {
    const { page, close } = await scriptedPage({ viewport: { width: 1120, height: 700 } });
    try {
      const seen = await page.evaluate(async (never) => {
        const app = window.__app;
        const s = app.state;
        const list = document.getElementById('conversations');
        const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const rows = () => list.querySelectorAll('.conv-row').length;
        const shut = () => Array.from(list.querySelectorAll('.conv-name')).filter((n) => n.textContent === 'Decrypting…').length;
        const at = (n) => new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString();
        // Names no cache holds and no key opens: each one's opening is seen as it lands in the cache.
        const total = 600;
        s.channels = new Map();
        for (let id = 1; id <= total; id++) {
          s.channels.set(id, { id, kind: 'channel', notify: 'default', unread: 0, mentions: 0, created_at: at(id), members: [{ user: 1 }, { user: 2 }], meta: { v: 1, ct: ('shut' + id).padEnd(40, 'z') } });
        }
        // The oldest is open: at the bottom of the list, far below the window.
        s.active = 1;
        const order = app.sortedChannels().map((c) => c.id);
        // The first names wait for the test (the newest one for ever in the second run).
        let openGate;
        const gate = new Promise((r) => { openGate = r; }).then(() => null);
        for (const id of [1].concat(order.slice(0, app.rowsInView(list)))) s.channelKeys.set(id, new Map([[1, never && id === total ? new Promise(() => {}) : gate]]));
        const opened = [];
        const cache = s.meta;
        const set = cache.set.bind(cache);
        cache.set = (key, value) => {
          opened.push({ id: Number(String(key).split(':')[0]) });
          return set(key, value);
        };
        list.textContent = '';
        const drawnAt = performance.now();
        app.renderSidebar();
        const share = rows();
        // The rest of the rows wait for the first names, which stay shut here, until that wait
        // runs out; then each frame makes a share.
        while (rows() === share) await frame();
        const heldFor = performance.now() - drawnAt;
        let frames = 1;
        let before = performance.now();
        for (; rows() < total; frames++) {
          before = performance.now();
          await frame();
        }
        // A frame on with the list whole and its first names still shut: nothing else is opened
        // (unless the wait that lets the rest go regardless ran out on a very slow machine).
        await frame();
        const heldBack = { opened: opened.length, late: performance.now() - before >= 1500 };
        openGate();
        const expected = never ? total - 1 : total;
        while (opened.length < expected) await frame();
        // The last names' rows are made at the frame after they opened.
        while (shut() > total - expected) await frame();
        const drawn = list.innerHTML;
        const names = Array.from(list.querySelectorAll('.conv-name')).map((n) => n.textContent);
        list.textContent = '';
        app.renderSidebar();
        while (rows() < total) await frame();
        return { total, order, opened, share, frames, heldFor, heldBack, inWindow: app.rowsInView(list), same: drawn === list.innerHTML, names, expected };
      }, stuck);
      if (!seen.heldBack.late) assert.equal(seen.heldBack.opened, 0, 'no name opened while the first ones were shut');
      const first = [1].concat(seen.order.slice(0, seen.inWindow)).filter((id) => !stuck || id !== seen.total);
      assert.ok(seen.inWindow > 1 && seen.inWindow <= 700 / 40 + 1, `the rows the list shows in a 700-pixel window (${seen.inWindow})`);
      assert.equal(seen.opened[0].id, 1, 'the open conversation\'s name first');
      assert.ok(seen.heldFor >= 150, `the rest of the rows waited for the first names (${seen.heldFor} ms)`);
      // Rows made again as their names open take nothing from the share of new rows each frame makes.
      assert.ok(seen.share < seen.total && seen.frames <= Math.ceil((seen.total - seen.share) / seen.share), `the list whole after ${seen.frames} frames, ${seen.share} rows at a time`);
      assert.deepEqual(seen.opened.slice(0, first.length).map((o) => o.id), first, 'the rows in the window before any other');
      assert.deepEqual([seen.opened.length, new Set(seen.opened.map((o) => o.id)).size], [seen.expected, seen.expected], 'every name is opened once');
      const named = seen.names.map((n, i) => (n === 'Locked channel' ? null : [i, n])).filter(Boolean);
      assert.deepEqual([seen.names.length, named, seen.same], [seen.total, stuck ? [[0, 'Decrypting…']] : [], true], 'every row with its name, as a full drawing draws it');
    } finally {
      await close();
    }
  });
}

test('switching while a long list is still being made: the rows of the switch are right once it is whole, as a full drawing draws them', LIMIT, async () => {
  const { page, close } = await scriptedPage();
  try {
    const seen = await page.evaluate(async () => {
      const app = window.__app;
      const s = app.state;
      const list = document.getElementById('conversations');
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const rows = () => Array.from(list.querySelectorAll('.conv-row'));
      const at = (n) => new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString();
      const total = 500;
      s.channels = new Map();
      for (let id = 1; id <= total; id++) {
        s.channels.set(id, window.__named({ id, kind: 'channel', notify: 'default', unread: id % 7 === 0 ? 1 : 0, mentions: 0, created_at: at(id), members: [{ user: 1 }, { user: 2 }] }, 'team ' + id));
        app.conv(id).loaded = true;
      }
      s.active = total;
      list.textContent = '';
      app.renderSidebar();
      const first = rows().length;
      // To a conversation whose row is not made yet, then to one whose row is.
      app.selectChannel(3);
      app.selectChannel(total - 1);
      while (rows().length < total) await frame();
      await frame();
      const active = rows().filter((r) => r.classList.contains('active')).map((r) => r.querySelector('.conv-name').textContent);
      const drawn = list.innerHTML;
      list.textContent = '';
      app.renderSidebar();
      while (rows().length < total) await frame();
      return { first, total, active, current: s.active, same: drawn === list.innerHTML };
    });
    assert.ok(seen.first < seen.total, `the list is made in steps (${seen.first} rows first)`);
    assert.deepEqual([seen.current, seen.active, seen.same], [seen.total - 1, ['team ' + (seen.total - 1)], true]);
  } finally {
    await close();
  }
});

test('effective levels and avatars', LIMIT, async () => {
  const { page, close } = await scriptedPage();
  try {
    const seen = await page.evaluate(() => {
      const app = window.__app;
      app.state.prefs.notify_default = 'all';
      app.state.online = new Set([2]);
      const levels = [
        { kind: 'direct', notify: 'none' }, { kind: 'channel', notify: 'default' }, { kind: 'channel', notify: 'mentions' },
        { kind: 'channel', notify: 'none' },
      ].map((c) => app.effectiveNotify(c));
      const hues = [0, 7, 8, 15, -3, 'x', '12'].map((id) => app.avatarHue(id));
      app.state.socket = 'open';
      const a = app.avatar(2, 'sm');
      const b = app.avatar(77);
      // Offline, this device does not know who is online.
      app.state.socket = 'closed';
      const offline = app.avatar(2, 'sm').querySelector('.presence').className;
      return {
        levels, hues, offline,
        a: [a.className, a.textContent, a.querySelector('.presence').className, a.getAttribute('aria-hidden')], b: [b.className, b.textContent],
      };
    });
    assert.equal(seen.offline, 'presence unknown');
    assert.deepEqual(seen.levels, ['all', 'all', 'mentions', 'none']);
    assert.deepEqual(seen.hues, [' hue-0', ' hue-7', ' hue-0', ' hue-7', ' hue-3', ' hue-0', ' hue-4']);
    assert.deepEqual(seen.a, ['avatar avatar-sm hue-2', 'BO', 'presence', 'true']);
    assert.deepEqual(seen.b, ['avatar hue-5', '?']);
  } finally {
    await close();
  }
});

test('the connecting spinner waits out 800 ms of an outage in all, across redraws; the reason shows from the third failure', LIMIT, async () => {
  const { page, close } = await scriptedPage();
  try {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    const spinner = () => page.evaluate(() => {
      window.__app.renderMe();
      const el = document.querySelector('#me .connecting');
      return el ? [el.style.animationDelay, el.title] : null;
    });
    await page.evaluate(() => {
      window.__app.state.socket = 'open';
    });
    assert.equal(await spinner(), null, 'nothing while the socket is open');
    await page.evaluate(() => {
      window.__app.state.socket = 'closed';
    });
    assert.deepEqual(await spinner(), ['800ms, 0ms', 'Connecting…']);
    await page.clock.runFor(300);
    assert.deepEqual(await spinner(), ['500ms, 0ms', 'Connecting…'], 'a redraw carries on with the remaining wait');
    await page.clock.runFor(900);
    await page.evaluate(() => {
      window.__app.state.socketFailures = 3;
      window.__app.state.socketDetail = 'the server is restarting';
    });
    assert.deepEqual(await spinner(), ['0ms, 0ms', 'Connecting… (the server is restarting)']);
    await page.evaluate(() => {
      window.__app.state.socket = 'open';
    });
    assert.equal(await spinner(), null);
    assert.equal(await page.evaluate(() => window.__app.state.socketDownSince), 0, 'an open socket ends the outage');
  } finally {
    await close();
  }
});

test('the context menu of a channel and of a direct conversation; it stays inside the window and closes on Escape', LIMIT, async () => {
  const { page, close } = await scriptedPage();
  try {
    const seen = await page.evaluate(() => {
      const app = window.__app;
      const s = app.state;
      s.prefs.notify_default = 'none';
      const menu = (items) => items.map((i) => (i === '-' ? '-' : i.heading ? '# ' + i.heading : i.label + (i.checked ? ' ✓' : '') + (i.danger ? ' !' : '')));
      const channel = window.__named({ id: 3, kind: 'channel', notify: 'mentions', unread: 2, role: 'member', members: [] }, 'ops');
      const everyone = window.__named({ id: 4, kind: 'channel', notify: 'default', unread: 0, everyone: true, members: [] }, 'all');
      const direct = { id: 5, kind: 'direct', unread: 0, members: [{ user: 1 }, { user: 2 }] };
      return { channel: menu(app.channelMenuItems(channel)), everyone: menu(app.channelMenuItems(everyone)), direct: menu(app.channelMenuItems(direct)) };
    });
    assert.deepEqual(seen.channel, ['Open', 'Details', 'Mark as read', '-', '# Notifications', 'My default (Direct messages only)', 'All messages',
      'Mentions and direct messages ✓', 'Nothing (mute)', '-', 'Leave ops !']);
    assert.deepEqual(seen.everyone, ['Open', 'Details', '-', '# Notifications', 'My default (Direct messages only) ✓', 'All messages',
      'Mentions and direct messages', 'Nothing (mute)', '-']);
    assert.deepEqual(seen.direct, ['Open', 'Details']);

    const placed = await page.evaluate(() => {
      const app = window.__app;
      const out = [];
      let ran = 0;
      const items = [{ label: 'Off', disabled: true, action() {} }, { label: 'Run', action() { ran += 1; } }];
      for (const [x, y] of [[20, 30], [window.innerWidth - 2, window.innerHeight - 2]]) {
        app.openContextMenu({ clientX: x, clientY: y }, items);
        const el = document.querySelector('.context-menu');
        const left = parseFloat(el.style.left);
        const top = parseFloat(el.style.top);
        out.push({ left, top, rightGap: window.innerWidth - left - el.offsetWidth, bottomGap: window.innerHeight - top - el.offsetHeight, focused: document.activeElement.textContent });
      }
      out.push(document.querySelectorAll('.context-menu').length);
      document.querySelectorAll('.context-menu .context-item')[1].click();
      out.push(ran, document.querySelectorAll('.context-menu').length);
      app.openContextMenu({ clientX: 10, clientY: 10 }, items);
      return out;
    });
    assert.deepEqual(placed[0].left, 20);
    assert.deepEqual(placed[0].top, 30);
    assert.equal(placed[0].focused, 'Run', 'the first enabled item takes the focus');
    assert.equal(Math.round(placed[1].rightGap), 8);
    assert.equal(Math.round(placed[1].bottomGap), 8);
    assert.deepEqual(placed.slice(2), [1, 1, 0], 'one menu at a time; an item closes it and runs');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.context-menu').length), 0);
  } finally {
    await close();
  }
});

test('removing a conversation: the next one on a wide window, the list on a narrow one, the welcome view when none is left', LIMIT, async () => {
  for (const [label, width] of [['wide', 1120], ['narrow', 600]]) {
    const { page, close } = await scriptedPage({ viewport: { width, height: 760 } });
    try {
      const seen = await page.evaluate(() => {
        const app = window.__app;
        const s = app.state;
        s.channels = new Map([
          [1, window.__named({ id: 1, kind: 'channel', created_at: '2026-01-01T00:00:00Z', members: [], envelopes: [] }, 'older')],
          [2, window.__named({ id: 2, kind: 'channel', created_at: '2026-01-02T00:00:00Z', members: [], envelopes: [] }, 'newer')],
        ]);
        s.convs.set(2, app.conv(2));
        s.active = 2;
        const toasts = () => Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.textContent);
        const out = {};
        app.removeChannelLocally(99, 'never shown');
        out.unknown = toasts();
        app.removeChannelLocally(2, 'You left the channel.');
        out.after = { active: s.active, view: document.body.dataset.view, convs: s.convs.has(2), toasts: toasts() };
        app.removeChannelLocally(1);
        out.last = { active: s.active, welcome: document.querySelector('#timeline .timeline-empty h2') ? document.querySelector('#timeline .timeline-empty h2').textContent : null };
        return out;
      });
      assert.deepEqual(seen.unknown, [], label);
      assert.deepEqual(seen.after, label === 'wide'
        ? { active: 1, view: 'conversation', convs: false, toasts: ['You left the channel.'] }
        : { active: null, view: 'list', convs: false, toasts: ['You left the channel.'] }, label);
      assert.deepEqual(seen.last, label === 'wide' ? { active: null, welcome: 'Welcome to Lumra Chat' } : { active: null, welcome: null }, label);
    } finally {
      await close();
    }
  }
});

test('on the development server: a conversation opens with its newest page, pages back in order, and marks where the unread messages begin', LIMIT, async () => {
  await hook(server, 'reset', {});
  const ada = await signedInPage(browser, site, server, 'ada@harbor.test');
  const ben = await signedInPage(browser, site, server, 'ben@harbor.test');
  try {
    const id = await makeChannel(ada, [2], { name: 'Launch', others: [ben] });
    await ada.page.evaluate((channelId) => window.__app.selectChannel(channelId), id);
    await ada.page.waitForFunction(() => !document.getElementById('composer-input').disabled);
    for (let i = 1; i <= 7; i++) await typeAndSend(ada, 'note ' + i);
    await ada.page.waitForFunction(() => document.querySelectorAll('#timeline .msg.pending').length === 0 && document.querySelectorAll('#timeline .msg').length === 7);
    assert.deepEqual(await timelineTexts(ada), ['note 1', 'note 2', 'note 3', 'note 4', 'note 5', 'note 6', 'note 7']);

    // Ben has seen nothing yet: his read point is 0, so his conversation is unread without a marker point.
    await ben.page.waitForFunction((channelId) => window.__app.state.channels.get(channelId).unread === 7, id);
    const row = await ben.page.evaluate((channelId) => {
      const app = window.__app;
      app.renderSidebar();
      const el = Array.from(document.querySelectorAll('.conv-row')).find((r) => r.textContent.includes('Launch'));
      return el.className;
    }, id);
    assert.equal(row, 'conv-row unread');
    // Mark Ada's first four as read on the server, so the marker point is the fourth message.
    const fourth = await ada.page.evaluate((channelId) => window.__app.conv(channelId).items.find((i) => i.payload && i.payload.t === 'note 4').id, id);
    await ben.page.evaluate(async ({ channelId, upTo }) => {
      await window.LumraBridge.api('POST', 'channels/' + channelId + '/read', { message: upTo });
      await window.__app.refreshChannel(channelId);
    }, { channelId: id, upTo: fourth });

    // Ben's window is in the background, so opening the conversation does not mark it read.
    await ben.page.evaluate((channelId) => {
      document.hasFocus = () => false;
      window.__app.selectChannel(channelId);
    }, id);
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 3);
    const first = await ben.page.evaluate((channelId) => {
      const s = window.__app.state;
      const c = s.channels.get(channelId);
      return {
        texts: Array.from(document.querySelectorAll('#timeline .msg .msg-text')).map((t) => t.textContent),
        more: Boolean(document.querySelector('#timeline .load-older')),
        marker: c.unreadMarkerFrom, unread: c.unread, mentions: c.mentions,
        newBefore: document.querySelector('#timeline .new-marker').nextElementSibling.querySelector('.msg-text').textContent,
        syncFrom: window.__app.conv(channelId).syncFrom,
        title: document.querySelector('#conv-title .conv-title-text b').textContent,
        sub: document.querySelector('#conv-title .conv-sub').textContent,
        calls: Array.from(document.querySelectorAll('#conv-actions button')).map((b) => [b.getAttribute('aria-label'), b.disabled]),
      };
    }, id);
    assert.deepEqual(first, {
      texts: ['note 5', 'note 6', 'note 7'], more: true, marker: fourth, unread: 3, mentions: 0, newBefore: 'note 5', syncFrom: null,
      title: 'Launch', sub: '2 people',
      calls: [['Start a voice call', false], ['Start a video call', false], ['Details', false]],
    });

    // Older pages prepend; a second click while a page loads does nothing.
    await ben.page.evaluate(() => {
      const button = document.querySelector('#timeline .load-older');
      button.click();
      button.click();
    });
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 6);
    await ben.page.click('#timeline .load-older');
    await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 7);
    assert.deepEqual(await timelineTexts(ben), ['note 1', 'note 2', 'note 3', 'note 4', 'note 5', 'note 6', 'note 7']);
    assert.equal(await ben.page.evaluate(() => Boolean(document.querySelector('#timeline .timeline-start')) && !document.querySelector('#timeline .load-older')), true,
      'the start of the history shows once nothing older exists');
    const pages = ben.bridge.callsTo('api').map((c) => c.args.path).filter((p) => p.startsWith(`channels/${id}/messages`) && !p.includes('after='));
    assert.equal(pages.length, 3, 'three pages, the double click made one request: ' + pages.join(', '));
    assert.match(pages[1], /\?before=\d+$/);
  } finally {
    await ada.close();
    await ben.close();
  }
});
