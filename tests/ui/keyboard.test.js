// The page by keyboard alone, with real key presses: dialogs keep Tab and Shift+Tab inside and
// give focus back to what opened them (the composer when nothing on the page did); the timeline
// is a Tab stop that the page keys scroll, the arrow keys move between its messages, and a
// message's tools show and take focus as they do under the pointer.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { openWorld } = require('./support/chat-world');

const LIMIT = { timeout: 120000 };

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

// The chat world with channel 10 open and `count` of Ben's messages in it.
async function openConversation(count) {
  const world = await openWorld(browser, site);
  await world.page.evaluate(async (n) => {
    const app = window.__app;
    const channel = app.state.channels.get(10);
    const entry = app.conv(10);
    entry.loaded = true;
    entry.hasMore = false;
    for (let i = 1; i <= n; i++) await app.addMessage(channel, await window.__fromBen({ t: `message ${i}`, m: [], e: false, ts: i }), false);
    app.selectChannel(10);
  }, count);
  await world.page.waitForFunction((n) => document.querySelectorAll('#timeline .msg').length === n
    && document.activeElement === document.getElementById('composer-input'), count);
  return world;
}

// Where focus is: inside the top dialog ("dialog: <label or text>"), or the element's id.
const focusAt = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  const dialogs = document.querySelectorAll('#dialogs .dialog');
  const top = dialogs[dialogs.length - 1];
  if (top && top.contains(el)) return 'dialog';
  return el.id || el.className || el.localName;
});

test('Tab and Shift+Tab stay inside a dialog; closing gives focus back to the opener, else to the composer', LIMIT, async () => {
  const { page, bridge, errors, close } = await openConversation(2);
  try {
    const cases = [
      ['new channel, opened from the menu', () => bridge.deliver(page, 'menu', 'new-channel'), '#dialogs .dialog input', 'composer-input'],
      ['settings, opened from its button by keyboard', async () => {
        await page.focus('#settings');
        await page.keyboard.press('Enter');
      }, '#dialogs .settings-nav button', 'settings'],
    ];
    for (const [what, open, ready, back] of cases) {
      await open();
      await page.waitForSelector(ready);
      await page.waitForFunction(() => document.querySelector('#dialogs .dialog').contains(document.activeElement));
      const outside = [];
      for (let i = 0; i < 30; i++) {
        await page.keyboard.press('Tab');
        const at = await focusAt(page);
        if (at !== 'dialog') outside.push(`Tab ${i + 1}: ${at}`);
      }
      for (let i = 0; i < 30; i++) {
        await page.keyboard.press('Shift+Tab');
        const at = await focusAt(page);
        if (at !== 'dialog') outside.push(`Shift+Tab ${i + 1}: ${at}`);
      }
      assert.deepEqual(outside, [], `${what}: focus never leaves the dialog`);

      // Shift+Tab from the first stop goes round to the last one, and Tab back to the first.
      const ends = await page.evaluate(() => {
        const panel = document.querySelector('#dialogs .dialog');
        const stops = Array.from(panel.querySelectorAll('button, input, select, textarea, a[href], [tabindex]'))
          .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length);
        stops[0].focus();
        return stops.length;
      });
      assert.ok(ends >= 2, `${what}: stops in the dialog`);
      await page.keyboard.press('Shift+Tab');
      assert.equal(await page.evaluate(() => {
        const panel = document.querySelector('#dialogs .dialog');
        const stops = Array.from(panel.querySelectorAll('button, input, select, textarea, a[href], [tabindex]'))
          .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length);
        return document.activeElement === stops[stops.length - 1];
      }), true, `${what}: Shift+Tab from the first stop`);
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('#dialogs .dialog .icon-button[aria-label="Close"]')
        || document.activeElement === document.querySelector('#dialogs .dialog').querySelector('button, input, select, textarea')), true,
      `${what}: Tab from the last stop`);

      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('#dialogs .dialog'));
      assert.equal(await focusAt(page), back, `${what}: focus after Escape`);
    }

    // A confirmation over a dialog: closing it gives focus back into the dialog below.
    await bridge.deliver(page, 'menu', 'new-channel');
    await page.waitForSelector('#dialogs .dialog input');
    await page.focus('#dialogs .dialog input');
    page.evaluate(() => window.__app.confirmDialog('Discard?', 'The channel is not made.', 'Discard'));
    await page.waitForFunction(() => document.querySelectorAll('#dialogs .dialog').length === 2);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelectorAll('#dialogs .dialog').length === 1);
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('#dialogs .dialog input')), true);
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the timeline by keyboard: page keys from the composer, a Tab stop, arrows between messages whose tools show and take focus', LIMIT, async () => {
  const { page, errors, close } = await openConversation(60);
  try {
    const scroll = () => page.evaluate(() => {
      const t = document.getElementById('timeline');
      return { top: Math.round(t.scrollTop), bottom: Math.round(t.scrollHeight - t.scrollTop - t.clientHeight) };
    });
    const atEnd = await scroll();
    assert.ok(atEnd.bottom <= 1 && atEnd.top > 0, `the view starts at the end: ${JSON.stringify(atEnd)}`);

    // Page Up and Page Down in the composer scroll the timeline; the composer keeps focus.
    await page.keyboard.press('PageUp');
    const up = await scroll();
    assert.ok(up.top < atEnd.top, `Page Up scrolled up: ${JSON.stringify(up)}`);
    assert.equal(await focusAt(page), 'composer-input');
    await page.keyboard.press('PageDown');
    assert.ok((await scroll()).bottom <= 1, 'Page Down came back to the end');

    // Shift+Tab from the composer reaches the timeline past the attach button; Ctrl+Home and
    // Ctrl+End scroll it.
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusAt(page), 'attach');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusAt(page), 'timeline');
    await page.keyboard.press('Control+Home');
    await page.waitForFunction(() => document.getElementById('timeline').scrollTop === 0);
    await page.keyboard.press('Control+End');
    await page.waitForFunction(() => {
      const t = document.getElementById('timeline');
      return t.scrollHeight - t.scrollTop - t.clientHeight <= 1;
    });

    // Up from the timeline takes the last message in view; Up and Down move one message.
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      const row = el && el.closest('.msg');
      return row ? { text: row.querySelector('.msg-text').textContent, row: el === row, tools: getComputedStyle(row.querySelector('.msg-tools')).display } : null;
    });
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await focused(), { text: 'message 60', row: true, tools: 'flex' });
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await focused(), { text: 'message 58', row: true, tools: 'flex' });
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await focused(), { text: 'message 59', row: true, tools: 'flex' });
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#timeline .msg:last-child .msg-tools')).display), 'none',
      'the tools of a message without focus stay hidden');

    // Tab goes into the focused message's tools: its React button takes focus and opens its picker.
    await page.keyboard.press('Tab');
    assert.deepEqual(await page.evaluate(() => {
      const el = document.activeElement;
      return [el.closest('.msg-tools') !== null, el.closest('.msg').querySelector('.msg-text').textContent, el.getAttribute('aria-label') || el.title];
    }), [true, 'message 59', 'React']);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#timeline .msg:nth-last-child(2) .react-picker:not([hidden])');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
