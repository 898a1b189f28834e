// The page toolkit, the dialogs and the gate card of app.js, in headless Chromium with a
// scripted native stand-in.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');
const { internals } = require('./support/page-hooks');

const LIMIT = { timeout: 120000 };
const APOLOGY = 'Something went wrong on our side, and the Lumra team has been told.';
const REFERENCE = /^Something went wrong on our side, and the Lumra team has been told\. Reference: [0-9A-HJKMNP-TV-Z]{5}-[0-9A-HJKMNP-TV-Z]{5}\.$/;

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

function withPage(fn) {
  return async () => {
    const bridge = new NativeBridge();
    bridge.answer('api', { status: 200, body: null });
    const opened = await openPage(browser, site, { bridge, init: internals });
    try {
      await fn(opened.page, bridge, opened);
    } finally {
      await opened.close();
      await bridge.close();
    }
  };
}

test('h and append: attributes in order, skipped values, listeners, children of every kind', LIMIT, withPage(async (page) => {
  const seen = await page.evaluate(() => {
    const { h } = window.__app;
    let clicks = 0;
    const el = h('button', { class: 'primary wide', text: 'Go', hidden: true, title: false, onclick: () => { clicks += 1; }, dataset: { user: '7' }, 'aria-label': 'Go now', gone: null },
      ' on', h('b', { text: 'x' }));
    el.click();
    const a = h('i', { text: 'A' });
    const b = h('i', { text: 'B' });
    const list = h('p', null, 'text', 3, null, [a, [b]], false, undefined);
    const marked = h('span', { text: '<b>bold</b>' }, '<i>too</i>');
    return {
      tag: el.tagName, className: el.className, text: el.textContent, hidden: el.getAttribute('hidden'),
      hasTitle: el.hasAttribute('title'), hasGone: el.hasAttribute('gone'), clicks, user: el.dataset.user, label: el.getAttribute('aria-label'),
      firstChild: el.firstChild.nodeType, lastChild: el.lastChild.tagName,
      list: Array.from(list.childNodes).map((n) => (n.nodeType === 3 ? 'text:' + n.data : n.tagName + ':' + n.textContent)),
      markedChildren: marked.children.length, markedText: marked.textContent,
    };
  });
  assert.deepEqual(seen, {
    tag: 'BUTTON', className: 'primary wide', text: 'Go onx', hidden: '', hasTitle: false, hasGone: false, clicks: 1,
    user: '7', label: 'Go now', firstChild: 3, lastChild: 'B',
    list: ['text:text', 'text:3', 'I:A', 'I:B'],
    markedChildren: 0, markedText: '<b>bold</b><i>too</i>',
  });
}));

const ICON_NAMES = ['sun', 'plus', 'hash', 'phone', 'video', 'info', 'gear', 'clip', 'send', 'lock', 'close', 'mic', 'micOff',
  'videoOff', 'screen', 'leave', 'minimize', 'back', 'expand', 'download', 'file', 'reply', 'edit', 'trash', 'shield', 'bell',
  'bellOff', 'user', 'search', 'check', 'warn', 'smile', 'sparkle'];

test('icons: the 33 drawings, the fixed path data, the same drawings as the static page, an unknown name', LIMIT, withPage(async (page) => {
  const seen = await page.evaluate(() => {
    const { ICONS, icon } = window.__app;
    const svg = icon('plus', 'big');
    const unknown = icon('nope');
    const staticPath = (selector) => document.querySelector(selector).getAttribute('d');
    return {
      names: Object.keys(ICONS),
      empty: Object.keys(ICONS).filter((n) => typeof ICONS[n] !== 'string' || ICONS[n] === ''),
      fixed: ['plus', 'close', 'check', 'minimize', 'screen'].map((n) => ICONS[n]),
      svg: [svg.namespaceURI, svg.getAttribute('viewBox'), svg.getAttribute('aria-hidden'), svg.getAttribute('class'),
        svg.firstChild.namespaceURI, svg.firstChild.getAttribute('d')],
      plain: icon('gear').getAttribute('class'),
      unknown: [unknown.querySelectorAll('path').length, unknown.firstChild.getAttribute('d')],
      shared: {
        gear: staticPath('#settings path') === ICONS.gear,
        clip: staticPath('#attach path') === ICONS.clip,
        send: staticPath('#send path') === ICONS.send,
        lock: staticPath('.composer-hint path') === ICONS.lock,
        search: staticPath('.sidebar-search path') === ICONS.search,
        sparkle: staticPath('#ai-hint path') === ICONS.sparkle,
      },
    };
  });
  assert.deepEqual(seen.names, ICON_NAMES);
  assert.deepEqual(seen.empty, []);
  assert.deepEqual(seen.fixed, ['M8 3.5v9M3.5 8h9', 'M4 4l8 8M12 4l-8 8', 'M3.2 8.4 6.4 11.4 12.8 4.6', 'M3.5 10.5h9', 'M2 3h12v8H2zM6 14h4M8 11v3']);
  assert.deepEqual(seen.svg, ['http://www.w3.org/2000/svg', '0 0 16 16', 'true', 'icon big', 'http://www.w3.org/2000/svg', 'M8 3.5v9M3.5 8h9']);
  assert.equal(seen.plain, 'icon');
  assert.deepEqual(seen.unknown, [1, '']);
  assert.deepEqual(seen.shared, { gear: true, clip: true, send: true, lock: true, search: true, sparkle: true });
}));

test('formats: sizes, day labels and short times', LIMIT, withPage(async (page) => {
  const seen = await page.evaluate(() => {
    const { formatBytes, dayLabel, shortTime, sameDay } = window.__app;
    const now = new Date();
    const twoDaysAgo = new Date(now.getTime() - 2 * 86400000);
    const earlierToday = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 0, 0, 1);
    const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
    const timeFormat = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
    const shortFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
    return {
      bytes: [0, 1023, 1024, 1536, 1048575, 1048576, 26214400].map(formatBytes),
      days: [dayLabel(earlierToday), dayLabel(new Date(now.getTime() - 86400000)), dayLabel(twoDaysAgo) === dayFormat.format(twoDaysAgo)],
      shortTimes: [shortTime(''), shortTime(null), shortTime(now.toISOString()) === timeFormat.format(now),
        shortTime(twoDaysAgo.toISOString()) === shortFormat.format(twoDaysAgo)],
      sameDay: [sameDay(new Date(2026, 0, 5, 0, 0), new Date(2026, 0, 5, 23, 59)), sameDay(new Date(2026, 0, 5), new Date(2025, 0, 5))],
    };
  });
  assert.deepEqual(seen.bytes, ['0 B', '1023 B', '1 KB', '2 KB', '1024 KB', '1.0 MB', '25.0 MB']);
  assert.deepEqual(seen.days, ['Today', 'Yesterday', true]);
  assert.deepEqual(seen.shortTimes, ['', '', true, true]);
  assert.deepEqual(seen.sameDay, [true, false]);
}));

test('storage, theme choice, names, device wording and debounce', LIMIT, withPage(async (page) => {
  const seen = await page.evaluate(async () => {
    const app = window.__app;
    const out = {};
    localStorage.setItem('lumra-chat:broken', '{not json');
    localStorage.setItem('lumra-chat:empty', '');
    app.store('lumra-chat:kept', { a: [1, 'x'] });
    out.loads = [app.load('lumra-chat:broken', 'fb'), app.load('lumra-chat:empty', 'fb'), app.load('lumra-chat:missing', 7), app.load('lumra-chat:kept', null)];
    app.store('lumra-chat:kept', undefined);
    out.removed = localStorage.getItem('lumra-chat:kept');
    out.themes = [];
    for (const stored of ['"dark"', '"light"', '"system"', '"sepia"', '42', 'null']) {
      localStorage.setItem('lumra-chat:theme', stored);
      out.themes.push(app.themeChoice());
    }
    localStorage.setItem('lumra-chat:theme', '"dark"');
    app.applyTheme();
    out.themeAttr = document.documentElement.getAttribute('data-theme');
    out.wording = [];
    for (const config of [null, { platform: 'linux', device_kind: 'computer' }, { device_kind: 'iPhone' }, { device_kind: 'iPad' },
      { device_kind: '' }, { platform: 'web', device_kind: 'computer' }, { device_kind: 'Mac' }]) {
      app.state.config = config;
      out.wording.push([app.deviceKind(), app.thisDevice(), app.onThisDevice(), app.systemName()]);
    }
    app.state.config = null;
    app.state.users.set(5, { id: 5, name: '<b>Ada</b>' });
    out.names = [app.userName(5), app.userName(6), app.userName(undefined)];
    out.keys = [app.pinKey(), app.localKeysKey()];
    app.state.config = { origin: 'http://127.0.0.1:9' };
    app.state.me = { id: 3 };
    out.keys.push(app.pinKey(), app.localKeysKey());
    const runs = [];
    const later = app.debounce((...args) => runs.push(args), 40);
    later(1);
    later(2, 'b');
    await new Promise((r) => setTimeout(r, 150));
    out.debounced = runs;
    return out;
  });
  assert.deepEqual(seen.loads, ['fb', 'fb', 7, { a: [1, 'x'] }]);
  assert.equal(seen.removed, null);
  assert.deepEqual(seen.themes, ['dark', 'light', 'system', 'system', 'system', 'system']);
  assert.equal(seen.themeAttr, 'dark');
  assert.deepEqual(seen.wording, [
    // Without a device kind from the native side the wording is this platform's: a computer.
    ['computer', 'this computer', 'on this computer', 'your system'],
    ['computer', 'this computer', 'on this computer', 'your system'],
    ['iPhone', 'this iPhone', 'on this iPhone', 'iOS'],
    ['iPad', 'this iPad', 'on this iPad', 'iOS'],
    ['computer', 'this computer', 'on this computer', 'your system'],
    ['computer', 'this computer', 'in this computer', 'your system'],
    ['Mac', 'this Mac', 'on this Mac', 'macOS'],
  ]);
  assert.deepEqual(seen.names, ['<b>Ada</b>', 'Former staff member', 'Former staff member']);
  assert.deepEqual(seen.keys, ['lumra-chat:pins::', 'lumra-chat:keys::', 'lumra-chat:pins:http://127.0.0.1:9:3', 'lumra-chat:keys:http://127.0.0.1:9:3']);
  assert.deepEqual(seen.debounced, [[2, 'b']]);
}));

// [label, how the page makes the error, what explain answers ('apology+ref' for the reference form), reported]
const EXPLAIN = [
  ['nothing at all', 'null', APOLOGY, false],
  ['an offline answer', 'Object.assign(new Error("Lumra Chat cannot reach its server."), { status: 0, code: "offline" })',
    'Lumra Chat cannot reach its server. Check your connection.', false],
  ['a server message with status 403', 'Object.assign(new Error("You are not an owner of this channel."), { status: 403, code: "forbidden" })',
    'You are not an owner of this channel.', false],
  ['status 403 with an empty message', 'Object.assign(new Error(""), { status: 403, code: "forbidden" })', APOLOGY, false],
  ['a sentence for people', 'new Error("Lumra Chat is reconnecting.")', 'Lumra Chat is reconnecting.', false],
  ['an internal code', 'new Error("key-mismatch")', 'apology+ref', true],
  ['a TypeError with spaces', 'new TypeError("x is not a function")', 'apology+ref', true],
  ['a developer sentence', 'new Error("That request is not allowed.")', 'apology+ref', true],
  ['outside the app', 'new Error("Lumra Chat runs inside its desktop app.")', 'apology+ref', true],
  ['a thrown text', '"oops"', 'apology+ref', true],
];

test('explain: shown as written, the apology, or reported with a reference', LIMIT, withPage(async (page, bridge) => {
  for (const [label, make, expected, reported] of EXPLAIN) {
    bridge.clear();
    bridge.answer('api', { status: 200, body: null });
    const shown = await page.evaluate(`window.__app.explain(${make}, 'test-place')`);
    if (expected === 'apology+ref') assert.match(shown, REFERENCE, label);
    else assert.equal(shown, expected, label);
    if (reported) {
      await bridge.waitForCall('api');
      const [call] = bridge.callsTo('api');
      assert.equal(call.args.method, 'POST', label);
      assert.equal(call.args.path, 'errors', label);
      const report = call.args.body;
      assert.equal(shown, `${APOLOGY} Reference: ${report.reference}.`, `${label}: the reference shown is the one reported`);
      assert.equal(report.message_shown, APOLOGY, label);
      assert.equal(report.source, 'desktop', label);
      assert.equal(report.where, 'test-place', label);
      assert.equal(typeof report.stack, 'string', label);
    } else {
      await page.waitForTimeout(20);
      assert.equal(bridge.callsTo('api').length, 0, `${label}: nothing reported`);
    }
  }
  bridge.clear();
  bridge.answer('api', { status: 200, body: null });
  await page.evaluate(() => window.__app.explain(new Error('key-mismatch')));
  await bridge.waitForCall('api');
  const report = bridge.callsTo('api')[0].args.body;
  assert.deepEqual([report.detail, report.kind, report.where], ['Error: key-mismatch', 'Error', '']);
  bridge.clear();
  bridge.answer('api', { status: 200, body: null });
  await page.evaluate(() => window.__app.explain('oops'));
  await bridge.waitForCall('api');
  assert.deepEqual([bridge.callsTo('api')[0].args.body.detail, bridge.callsTo('api')[0].args.body.kind], ['Error: oops', 'Error']);

  // A report that cannot be sent still leaves the apology with its reference, and explain never throws.
  bridge.clear();
  bridge.refuse('api', 'Sign in to Lumra Chat again.');
  assert.match(await page.evaluate(() => window.__app.explain(new Error('bad-signature'))), REFERENCE);
  const odd = await page.evaluate(() => window.__app.explain({ get status() { throw new Error('boom'); } }));
  assert.equal(odd, APOLOGY);
  const sources = [];
  for (const platform of ['web', 'ios', 'linux']) {
    bridge.clear();
    bridge.answer('api', { status: 200, body: null });
    await page.evaluate((p) => { window.__app.state.config = { platform: p }; window.__app.explain(new Error('unknown-key')); }, platform);
    await bridge.waitForCall('api');
    sources.push(bridge.callsTo('api')[0].args.body.source);
  }
  assert.deepEqual(sources, ['browser', 'ios', 'desktop']);
}));

// The shell's refusal texts, one list for the shell's tests and these.
const SHELL_REFUSALS = JSON.parse(fs.readFileSync(path.join(__dirname, '../../src/shell/refusals.json'), 'utf8')).refusals;
const fill = (text, values) => text.replace(/\{([a-z]+)\}/g, (_, name) => values[name]);

test('every refusal the shell can give is reported with a reference, never shown as written', LIMIT, withPage(async (page, bridge) => {
  // The list holds every text the shell's script rejects with.
  const script = fs.readFileSync(path.join(__dirname, '../../src/shell/shell_api.js'), 'utf8');
  const literals = Array.from(script.matchAll(/reject\(\s*'((?:[^'\\]|\\.)*)'\s*\)/g), (m) => m[1].replace(/\\'/g, "'"));
  assert.ok(literals.length >= 3, 'the scan finds the script\'s refusals');
  const listed = SHELL_REFUSALS.map((r) => r.text);
  for (const text of literals) assert.ok(listed.includes(text), `listed: ${text}`);

  const samples = [
    { command: 'x', key: 'code', detail: 'expected a string, found null' },
    { command: 'send "now" please', key: 'a b', detail: '' },
  ];
  for (const { text } of SHELL_REFUSALS) {
    for (const values of samples) {
      const message = fill(text, values);
      bridge.clear();
      bridge.answer('api', { status: 200, body: null });
      bridge.refuse('config', message);
      const shown = await page.evaluate(() => window.LumraBridge.config().then(() => 'answered', (e) => window.__app.explain(e, 'refusal')));
      assert.match(shown, REFERENCE, message);
      await bridge.waitForCall('api');
      assert.equal(bridge.callsTo('api')[0].args.body.detail, 'Error: ' + message);
    }
  }
  // Sentences for people that merely look alike are still shown as written.
  const people = await page.evaluate(() => ['The command line is not available.', 'There is no command named here, sorry.', 'Lumra Chat cannot reach its server.']
    .map((m) => window.__app.writtenForPeople(new Error(m))));
  assert.deepEqual(people, [true, true, true]);

  // The stand-in shell refuses a name that is not a command as the shell does.
  bridge.clear();
  const refusal = await page.evaluate(() => window.LumraBridge.invoke('no_such_thing').then(() => null, (e) => e.message));
  assert.equal(refusal, 'There is no command named "no_such_thing".');
}));

test('references: ten characters of the alphabet in two groups of five', LIMIT, withPage(async (page) => {
  const refs = await page.evaluate(() => Array.from({ length: 200 }, () => window.__app.newReference()));
  for (const ref of refs) assert.match(ref, /^[0-9A-HJKMNP-TV-Z]{5}-[0-9A-HJKMNP-TV-Z]{5}$/);
  assert.ok(new Set(refs).size > 190, 'references are random');
  const people = await page.evaluate(() => {
    const w = window.__app.writtenForPeople;
    const named = (name, message) => Object.assign(new Error(message), { name });
    return [w(new Error('Sign in again.')), w(new Error('code')), w(named('TypeError', 'a b')), w(new Error('Unknown command x')),
      w(new Error('Refusing to keep that')), w(new Error('Not used in a browser.')), w({ name: 'Error', message: 'plain object ok' }), w(null)];
  });
  assert.deepEqual(people, [true, false, false, false, false, false, true, false]);
}));

test('toasts stack, take the tone class, start leaving at 4.2 s and go at 4.6 s', LIMIT, withPage(async (page) => {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60000);
  await page.evaluate(() => {
    window.__app.toast('First <b>plain</b>');
    window.__app.toast(window.__app.h('span', { text: 'node' }), 'error');
  });
  const look = () => page.evaluate(() => Array.from(document.querySelectorAll('#toasts > div')).map((t) => [t.getAttribute('role'), t.className, t.textContent]));
  assert.deepEqual(await look(), [['status', 'toast', 'First <b>plain</b>'], ['status', 'toast toast-error', 'node']]);
  await page.clock.runFor(4199);
  assert.deepEqual((await look()).map((t) => t[1]), ['toast', 'toast toast-error']);
  await page.clock.runFor(2);
  assert.deepEqual((await look()).map((t) => t[1]), ['toast leaving', 'toast toast-error leaving']);
  await page.clock.runFor(398);
  assert.equal((await look()).length, 2);
  await page.clock.runFor(2);
  assert.equal((await look()).length, 0);
}));

test('dialogs stack: Escape closes the newest, then the older, then leaves the key alone', LIMIT, withPage(async (page) => {
  await page.evaluate(() => {
    window.__closed = [];
    const app = window.__app;
    app.openDialog({ title: 'Older', onClose: () => window.__closed.push('older') });
    app.openDialog({ title: 'Newer <i>', wide: true, onClose: () => window.__closed.push('newer') });
  });
  const shape = await page.evaluate(() => {
    const d = document.querySelector('#dialogs > .dialog-backdrop:last-child > .dialog');
    return [d.className, d.getAttribute('role'), d.getAttribute('aria-modal'), d.getAttribute('aria-label'),
      d.querySelector('header.dialog-head h2').textContent, d.querySelector('header.dialog-head button.icon-button').getAttribute('aria-label'),
      Boolean(d.querySelector('header.dialog-head button svg.icon path')), Boolean(d.querySelector(':scope > div.dialog-body'))];
  });
  assert.deepEqual(shape, ['dialog dialog-wide', 'dialog', 'true', 'Newer <i>', 'Newer <i>', 'Close', true, true]);
  const press = () => page.evaluate(() => {
    const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    return [event.defaultPrevented, document.querySelectorAll('#dialogs .dialog').length, window.__app.dialogStack.length, window.__closed.slice()];
  });
  assert.deepEqual(await press(), [true, 1, 1, ['newer']]);
  assert.deepEqual(await press(), [true, 0, 0, ['newer', 'older']]);
  assert.deepEqual(await press(), [false, 0, 0, ['newer', 'older']]);
}));

test('confirmDialog answers once: Escape, the close button, the backdrop and Cancel give false, the action true', LIMIT, withPage(async (page) => {
  const outcome = async (how) => page.evaluate(async (way) => {
    const app = window.__app;
    let settles = 0;
    const answer = app.confirmDialog('Leave?', 'You will <b>lose</b> access.', 'Leave', way === 'danger' ? 'danger' : undefined).then((v) => { settles += 1; return v; });
    const backdrop = document.querySelector('#dialogs > .dialog-backdrop:last-child');
    const copy = backdrop.querySelector('.dialog-body > p.dialog-copy');
    const buttons = Array.from(backdrop.querySelectorAll('.dialog-actions > button')).map((b) => [b.className, b.textContent]);
    if (way === 'escape') document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    if (way === 'close') backdrop.querySelector('.dialog-head button').click();
    if (way === 'backdrop') backdrop.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    if (way === 'cancel') backdrop.querySelector('.dialog-actions .secondary').click();
    if (way === 'action' || way === 'danger') backdrop.querySelector('.dialog-actions button:last-child').click();
    const value = await answer;
    const closeAgain = app.dialogStack.length;
    await new Promise((r) => setTimeout(r, 10));
    return { value, settles, open: document.querySelectorAll('#dialogs .dialog').length, copy: [copy.textContent, copy.children.length], buttons, closeAgain };
  }, how);
  for (const how of ['escape', 'close', 'backdrop', 'cancel']) {
    const seen = await outcome(how);
    assert.deepEqual([seen.value, seen.settles, seen.open, seen.closeAgain], [false, 1, 0, 0], how);
    assert.deepEqual(seen.copy, ['You will <b>lose</b> access.', 0], how);
    assert.deepEqual(seen.buttons, [['secondary', 'Cancel'], ['primary', 'Leave']], how);
  }
  const yes = await outcome('action');
  assert.deepEqual([yes.value, yes.settles, yes.open], [true, 1, 0]);
  assert.deepEqual((await outcome('danger')).buttons, [['secondary', 'Cancel'], ['danger', 'Leave']]);
}));

test('a press that starts on the panel never closes it; a press on the backdrop does; focus goes to the first field', LIMIT, withPage(async (page) => {
  await page.evaluate(() => {
    window.__app.openDialog({
      title: 'Form',
      render: (body) => body.append(window.__app.h('button', { class: 'secondary', type: 'button', text: 'x' }), window.__app.h('input', { id: 'field' })),
    });
  });
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'field');
  const panel = await page.locator('#dialogs .dialog').boundingBox();
  await page.mouse.move(panel.x + 10, panel.y + 10);
  await page.mouse.down();
  await page.mouse.move(2, 2);
  await page.mouse.up();
  assert.equal(await page.locator('#dialogs .dialog').count(), 1, 'released over the backdrop: still open');
  await page.mouse.click(2, 2);
  assert.equal(await page.locator('#dialogs .dialog').count(), 0, 'a press on the backdrop closes it');

  const focused = await page.evaluate(async () => {
    const app = window.__app;
    document.activeElement.blur();
    const close = app.openDialog({ title: 'Nothing to focus', render: (body) => body.append(app.h('p', { text: 'only text' })) });
    await new Promise((r) => setTimeout(r, 80));
    const none = document.activeElement === document.body;
    close();
    app.openDialog({ title: 'Primary', render: (body) => body.append(app.h('button', { class: 'secondary', text: 'No' }), app.h('button', { class: 'primary', id: 'yes', text: 'Yes' })) });
    await new Promise((r) => setTimeout(r, 80));
    return [none, document.activeElement.id];
  });
  assert.deepEqual(focused, [true, 'yes']);
}));

test('the gate card: its parts in order, the error line, a new gate without the old error; busy buttons', LIMIT, withPage(async (page) => {
  const seen = await page.evaluate(async () => {
    const app = window.__app;
    app.showGate({
      title: 'Title <b>', copy: 'Copy <i>',
      render: (card, setError) => { card.append(app.h('input', { id: 'gate-field' })); setError('Broken <b>here</b>'); },
      footer: 'Server: Local',
    });
    await new Promise((r) => setTimeout(r, 60));
    const card = document.getElementById('gate-card');
    const first = {
      screen: document.body.dataset.screen, shell: document.getElementById('shell').hidden, gate: document.getElementById('gate').hidden,
      parts: Array.from(card.children).map((c) => c.tagName + '.' + c.className),
      img: [card.querySelector('.gate-mark img').getAttribute('src'), card.querySelector('.gate-mark img').getAttribute('alt')],
      title: card.querySelector('h1').textContent,
      error: [card.querySelector('.gate-error').textContent, card.querySelector('.gate-error').hidden, card.querySelector('.gate-error').getAttribute('role'), card.querySelector('.gate-error').children.length],
      focused: document.activeElement.id,
    };
    let setter;
    app.showGate({ title: 'Second', render: (c, set) => { setter = set; } });
    const second = {
      parts: Array.from(card.children).map((c) => c.tagName + '.' + c.className),
      error: [card.querySelector('.gate-error').textContent, card.querySelector('.gate-error').hidden],
    };
    setter('Now');
    const shown = card.querySelector('.gate-error').hidden;
    setter('');
    const hiddenAgain = card.querySelector('.gate-error').hidden;
    const button = app.h('button', { text: 'Sign in' });
    app.busy(button, true);
    const during = [button.textContent, button.disabled];
    app.busy(button, false);
    const afterwards = [button.textContent, button.disabled];
    app.busy(button, true, 'Waiting for sign-in…');
    const labelled = button.textContent;
    app.busy(button, false);
    const plain = app.h('button', { text: 'Untouched' });
    app.busy(plain, false);
    return { first, second, shown, hiddenAgain, during, afterwards, labelled, back: button.textContent, plain: [plain.textContent, plain.disabled] };
  });
  assert.deepEqual(seen.first, {
    screen: 'gate', shell: true, gate: false,
    parts: ['DIV.gate-mark', 'H1.', 'P.gate-copy', 'INPUT.', 'P.gate-error', 'P.gate-foot'],
    img: ['mark.svg', ''], title: 'Title <b>', error: ['Broken <b>here</b>', false, 'alert', 0], focused: 'gate-field',
  });
  assert.deepEqual(seen.second, { parts: ['DIV.gate-mark', 'H1.', 'P.gate-error'], error: ['', true] });
  assert.deepEqual([seen.shown, seen.hiddenAgain], [false, true]);
  assert.deepEqual(seen.during, ['Working…', true]);
  assert.deepEqual(seen.afterwards, ['Sign in', false]);
  assert.deepEqual([seen.labelled, seen.back], ['Waiting for sign-in…', 'Sign in']);
  assert.deepEqual(seen.plain, ['Untouched', false]);
}));
