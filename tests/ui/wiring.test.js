// The page wiring: the viewport height, shortcuts and menu events only with the keys unlocked
// and no dialog open, native events, dropping on the conversation, the filter and drafts.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');
const { internals } = require('./support/page-hooks');

const LIMIT = { timeout: 120000 };
let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

// A visual viewport the test controls.
function setUp() {
  const viewport = new EventTarget();
  viewport.height = 700.4;
  viewport.offsetTop = 0;
  Object.defineProperty(window, 'visualViewport', { value: viewport, configurable: true });
  window.__scrolled = [];
  const scrollTo = window.scrollTo.bind(window);
  window.scrollTo = (x, y) => {
    window.__scrolled.push([x, y]);
    scrollTo(x, y);
  };
}

function withPage(fn) {
  return async () => {
    const bridge = new NativeBridge();
    bridge.answer('config', { platform: 'linux', device_kind: 'computer', origin: 'http://127.0.0.1:9', signed_in: false });
    const opened = await openPage(browser, site, { bridge, init: [internals, setUp] });
    try {
      await opened.page.waitForFunction(() => document.body.dataset.screen === 'gate');
      await fn(opened.page, bridge, opened);
    } finally {
      await opened.close();
      await bridge.close();
    }
  };
}

test('the layout follows the visual viewport, rounded, and a shifted viewport is scrolled back', LIMIT, withPage(async (page) => {
  const seen = await page.evaluate(() => {
    const v = window.visualViewport;
    const height = () => document.documentElement.style.getPropertyValue('--app-height');
    const out = [height()];
    v.height = 640.6;
    v.dispatchEvent(new Event('resize'));
    out.push(height());
    const before = window.__scrolled.length;
    v.offsetTop = 12;
    v.height = 500;
    v.dispatchEvent(new Event('scroll'));
    out.push(height(), window.__scrolled.slice(before));
    return out;
  });
  assert.deepEqual(seen, ['700px', '641px', '500px', [[0, 0]]]);
}));

test('shortcuts and menu events act only with the keys unlocked and no dialog open', LIMIT, withPage(async (page, bridge) => {
  // Each row: keys unlocked, a dialog open, what happens, and whether the filter has focus after.
  const rows = [
    { unlocked: false, dialog: false, act: ['key', 'k', 'ctrlKey'], focused: false, prevented: false },
    { unlocked: true, dialog: false, act: ['key', 'k', 'ctrlKey'], focused: true, prevented: true },
    { unlocked: true, dialog: false, act: ['key', 'k', 'metaKey'], focused: true, prevented: true },
    { unlocked: true, dialog: false, act: ['key', 'K', 'ctrlKey'], focused: false, prevented: false },
    { unlocked: true, dialog: false, act: ['key', 'k', null], focused: false, prevented: false },
    { unlocked: true, dialog: true, act: ['key', 'k', 'ctrlKey'], focused: false, prevented: false },
    { unlocked: true, dialog: false, act: ['key', 'n', 'ctrlKey'], focused: false, prevented: true },
    { unlocked: true, dialog: false, act: ['key', ',', 'ctrlKey'], focused: false, prevented: true },
    { unlocked: false, dialog: false, act: ['menu', 'find'], focused: false },
    { unlocked: true, dialog: false, act: ['menu', 'find'], focused: true },
    { unlocked: true, dialog: false, act: ['menu', 'unknown'], focused: false },
  ];
  for (const row of rows) {
    await page.evaluate((r) => {
      const app = window.__app;
      document.activeElement.blur();
      while (app.dialogStack.length) app.dialogStack[app.dialogStack.length - 1]();
      app.state.keys = r.unlocked ? { ecdh: {}, sign: {} } : null;
      document.getElementById('shell').hidden = false;
      if (r.dialog) app.openDialog({ title: 'Open' });
    }, row);
    let prevented = null;
    if (row.act[0] === 'key') {
      prevented = await page.evaluate(([, key, modifier]) => {
        const init = { key, bubbles: true, cancelable: true };
        if (modifier) init[modifier] = true;
        const event = new KeyboardEvent('keydown', init);
        document.body.dispatchEvent(event);
        return event.defaultPrevented;
      }, row.act);
    } else {
      await bridge.emit('menu', row.act[1]);
    }
    const focused = await page.evaluate(() => document.activeElement === document.getElementById('filter'));
    assert.equal(focused, row.focused, JSON.stringify(row));
    if (prevented !== null) assert.equal(prevented, row.prevented, JSON.stringify(row));
  }
}));

test('native events: the socket state, a chat payload that is not JSON is dropped with a warning, a notification selects a known channel', LIMIT, withPage(async (page, bridge, opened) => {
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'warning') warnings.push(m.text());
  });
  await bridge.emit('socket', { state: 'open' });
  assert.equal(await page.evaluate(() => window.__app.state.socket), 'open');
  await bridge.emit('chat', '{not json');
  await bridge.emit('chat', '{"type":"ping"}');
  const dropped = () => warnings.filter((w) => w.startsWith('Lumra Chat: a live frame was dropped')).length;
  while (dropped() === 0) await page.waitForTimeout(20);
  // The ping that came after it is taken: by now its warning would have come too.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(dropped(), 1);
  await page.evaluate(() => {
    window.__app.state.channels = new Map([[4, { id: 4 }]]);
    window.__app.sentNotes.set('lumrachat.9.0000000000000009', 9);
    window.__app.sentNotes.set('lumrachat.4.0000000000000004', 4);
  });
  await bridge.emit('notification', { id: 'lumrachat.9.0000000000000009', action: 'default' });
  assert.equal(await page.evaluate(() => window.__app.state.active), null, 'an unknown channel is not selected');
  await bridge.emit('notification', { id: 'lumrachat.4.0000000000000004', action: 'default' });
  assert.equal(await page.evaluate(() => window.__app.state.active), 4);
  assert.deepEqual(opened.errors, []);
}));

test('dropping on the conversation, the filter and the stored draft', LIMIT, withPage(async (page) => {
  const seen = await page.evaluate(() => {
    const app = window.__app;
    document.getElementById('shell').hidden = false;
    const conversation = document.getElementById('conversation');
    const out = {};
    const over = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() });
    conversation.dispatchEvent(over);
    out.over = [conversation.classList.contains('dropping'), over.defaultPrevented];
    // Leaving for a child keeps the mark; only leaving the conversation itself removes it.
    document.getElementById('timeline').dispatchEvent(new DragEvent('dragleave', { bubbles: true }));
    out.childLeave = conversation.classList.contains('dropping');
    const text = new DataTransfer();
    text.setData('text/plain', 'a selection');
    const drop = new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: text });
    conversation.dispatchEvent(drop);
    out.drop = [conversation.classList.contains('dropping'), drop.defaultPrevented];
    conversation.classList.add('dropping');
    conversation.dispatchEvent(new DragEvent('dragleave', { bubbles: true }));
    out.leave = conversation.classList.contains('dropping');

    const filter = document.getElementById('filter');
    filter.value = 'harbor';
    filter.dispatchEvent(new Event('input', { bubbles: true }));
    out.filter = app.state.filter;

    const input = document.getElementById('composer-input');
    app.state.me = { id: 1, name: 'Ada Lind', email: 'ada@harbor.test' };
    app.state.active = 12;
    input.value = 'half a thought';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    out.draft = localStorage.getItem('lumra-chat:draft:http://127.0.0.1:9:1:12');
    input.value = '';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    out.cleared = localStorage.getItem('lumra-chat:draft:http://127.0.0.1:9:1:12');

    const enter = (init) => {
      const event = new KeyboardEvent('keydown', Object.assign({ key: 'Enter', bubbles: true, cancelable: true }, init));
      input.dispatchEvent(event);
      return event.defaultPrevented;
    };
    out.enter = [enter({}), enter({ shiftKey: true }), enter({ isComposing: true })];
    return out;
  });
  assert.deepEqual(seen, {
    over: [true, true], childLeave: true, drop: [false, true], leave: false, filter: 'harbor',
    draft: '"half a thought"', cleared: null, enter: [true, false, false],
  });
}));
