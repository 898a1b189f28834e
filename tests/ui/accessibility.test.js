// What a screen reader meets: axe finds no violation on the signed-in page, a dialog, every
// settings tab and the call stage, in both themes; the timeline is a log that speaks only for
// arrivals; the open conversation is marked current; the landmarks carry names; one h1.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { pageSuite, FAKE_MEDIA } = require('./support/suite');
const { animationsSettled } = require('./support/browser');
const { signedInPage, makeChannel, typeAndSend } = require('./support/chat-pages');

const LIMIT = { timeout: 240000 };
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

let browser, site, server;
pageSuite({ server: true, browserArgs: FAKE_MEDIA }, (parts) => ({ browser, site, server } = parts));

// axe's violations on the page as it stands, one line per element: "rule: element: what fails".
async function violations(page) {
  // Colours are read once every fade and transition has ended.
  await animationsSettled(page);
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`));
  });
}

async function useTheme(page, theme) {
  await page.emulateMedia({ colorScheme: theme });
  await page.evaluate((t) => {
    localStorage.setItem('lumra-chat:theme', t);
    window.__app.applyTheme();
  }, theme);
}

// Ada and Ben in a channel with a few messages, a reaction and a direct conversation, seen by Ada.
async function conversationWorld() {
  const ada = await signedInPage(browser, site, server, 'ada@harbor.test');
  const ben = await signedInPage(browser, site, server, 'ben@harbor.test');
  const channel = await makeChannel(ada, [2], { name: 'Launch', others: [ben] });
  await makeChannel(ada, [2], { kind: 'direct', others: [ben] });
  for (const chat of [ada, ben]) {
    await chat.page.evaluate((id) => window.__app.selectChannel(id), channel);
    await chat.page.waitForFunction(() => !document.getElementById('composer-input').disabled);
  }
  await typeAndSend(ada, 'The release goes out on Friday.');
  await typeAndSend(ben, 'Good, I will write the notes.');
  await ada.page.waitForFunction(() => document.querySelectorAll('#timeline .msg:not(.pending)').length === 2);
  return { ada, ben, channel, close: async () => { await ada.close(); await ben.close(); } };
}

test('axe finds no violation on the signed-in page, a dialog, every settings tab and the call stage, in both themes', LIMIT, async () => {
  const world = await conversationWorld();
  const { page } = world.ada;
  try {
    const found = {};
    for (const theme of ['light', 'dark']) {
      await useTheme(page, theme);
      found[`${theme}: the signed-in page`] = await violations(page);

      // A message's tools, shown by focus.
      await page.focus('#timeline .msg:last-child');
      found[`${theme}: a message with its tools`] = await violations(page);

      await page.evaluate(() => window.__app.newChannelDialog());
      await page.waitForSelector('#dialogs .dialog input');
      found[`${theme}: the new channel dialog`] = await violations(page);
      await page.keyboard.press('Escape');

      await page.evaluate(() => window.__app.openSettings());
      await page.waitForSelector('#dialogs .settings-nav button');
      const tabs = await page.evaluate(() => Array.from(document.querySelectorAll('#dialogs .settings-nav button')).map((b) => b.dataset.tab));
      assert.ok(tabs.length >= 4, `settings tabs: ${tabs}`);
      for (const tab of tabs) {
        await page.click(`#dialogs .settings-nav button[data-tab="${tab}"]`);
        await page.waitForFunction((t) => document.querySelector('#dialogs .settings-nav .active').dataset.tab === t
          && document.querySelector('#dialogs .settings-pane').childElementCount > 0, tab);
        if (tab === 'devices') await page.waitForSelector('#dialogs .device-row');
        found[`${theme}: settings, ${tab}`] = await violations(page);
      }
      await page.keyboard.press('Escape');
    }

    await page.evaluate((id) => window.LumraCalls.start(id, false), world.channel);
    await page.waitForSelector('#call:not([hidden]) .call-controls button');
    for (const theme of ['light', 'dark']) {
      await useTheme(page, theme);
      found[`${theme}: the call stage`] = await violations(page);
    }
    await page.evaluate(() => window.LumraCalls.leave());

    const failing = Object.entries(found).filter(([, list]) => list.length);
    assert.deepEqual(failing, []);
  } finally {
    await world.close();
  }
});

test('the timeline is a named log that speaks for arrivals only, not for a conversation drawn again', LIMIT, async () => {
  const world = await conversationWorld();
  const { page } = world.ada;
  try {
    const live = () => page.evaluate(() => {
      const t = document.getElementById('timeline');
      return [t.getAttribute('role'), t.getAttribute('aria-label'), t.getAttribute('aria-live')];
    });
    // Ben's arrival while Ada looks on: the log speaks.
    await typeAndSend(world.ben, 'One more thing.');
    await page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 3);
    assert.deepEqual(await live(), ['log', 'Messages', 'polite'], 'an arrival');

    // Away and back: the three rows are drawn again and the log stays quiet for them.
    const direct = await page.evaluate(() => Array.from(window.__app.state.channels.values()).find((c) => c.kind === 'direct').id);
    await page.evaluate((id) => window.__app.selectChannel(id), direct);
    await page.evaluate((id) => window.__app.selectChannel(id), world.channel);
    await page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 3);
    assert.deepEqual(await live(), ['log', 'Messages', 'off'], 'the conversation drawn again');

    // The next arrival speaks again.
    await typeAndSend(world.ben, 'And the last.');
    await page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 4);
    assert.deepEqual(await live(), ['log', 'Messages', 'polite'], 'the next arrival');
  } finally {
    await world.close();
  }
});

test('the open conversation is current in the list; the navigation regions are named and the page has one h1', LIMIT, async () => {
  const world = await conversationWorld();
  const { page } = world.ada;
  try {
    const seen = await page.evaluate(() => ({
      current: Array.from(document.querySelectorAll('#conversations [aria-current]')).map((r) => [r.textContent.trim(), r.getAttribute('aria-current')]),
      rows: document.querySelectorAll('#conversations .conv-row').length,
      h1: Array.from(document.querySelectorAll('h1')).filter((el) => el.getClientRects().length).map((el) => el.textContent.trim()),
    }));
    assert.deepEqual(seen.current, [['Launch', 'true']]);
    assert.ok(seen.rows >= 2, 'another conversation is listed, not current');
    assert.equal(seen.h1.length, 1, seen.h1.join(', '));
    assert.match(seen.h1[0], /^Lumra Chat/);

    await page.evaluate(() => window.__app.openSettings());
    await page.waitForSelector('#dialogs .settings-nav');
    const navs = await page.evaluate(() => Array.from(document.querySelectorAll('nav')).map((n) => n.getAttribute('aria-label')));
    assert.deepEqual(navs, ['Conversation list', 'Settings sections']);
  } finally {
    await world.close();
  }
});
