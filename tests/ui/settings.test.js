// Settings: the tabs on this platform, the notifications tab with its permission card and the
// channels with a level of their own, saving a preference, the devices tab and signing this
// device out.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { openWorld } = require('./support/chat-world');

const LIMIT = { timeout: 120000 };

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

const pane = (page) => page.evaluate(() => document.querySelector('#dialogs .settings-pane').innerText);

test('the tabs, the unsupported permission card, channels with their own level and saving a preference', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    bridge.answer('notification_permission', 'unsupported');
    bridge.on('api', (args) => {
      if (args.method === 'PUT' && args.path === 'prefs') return { status: 200, body: { notify_default: 'all', show_preview: true, play_sound: true } };
      if (args.method === 'PUT' && args.path === 'channels/11/notify') return { status: 200, body: { ...page.__eleven, notify: args.body.notify } };
      return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
    });
    page.__eleven = await page.evaluate(() => {
      const app = window.__app;
      app.state.config.updates = true;
      const named = (c, name) => {
        c.meta = { ct: ('n' + c.id).padEnd(40, 'q') };
        app.state.meta.set(app.metaCacheKey(c), { name, topic: '' });
        return c;
      };
      app.state.channels.set(11, named({ id: 11, kind: 'channel', notify: 'none', members: [], envelopes: [] }, 'noisy'));
      app.state.channels.set(12, { id: 12, kind: 'direct', notify: 'all', members: [{ user: 1 }, { user: 2 }], envelopes: [] });
      app.state.channels.set(13, named({ id: 13, kind: 'channel', notify: 'default', members: [], envelopes: [] }, 'quiet'));
      app.openSettings();
      const { mentions, ...rest } = app.state.channels.get(11);
      return rest;
    });
    await page.waitForSelector('#dialogs .settings-pane .notify-row');
    const seen = await page.evaluate(() => ({
      tabs: Array.from(document.querySelectorAll('#dialogs .settings-nav button')).map((b) => [b.dataset.tab, b.textContent, b.classList.contains('active')]),
      card: [document.querySelector('#dialogs .callout b').textContent, document.querySelector('#dialogs .callout').classList.contains('warn'),
        document.querySelectorAll('#dialogs .callout button').length],
      checked: Array.from(document.querySelectorAll('#dialogs input:checked')).map((i) => i.value),
      rows: Array.from(document.querySelectorAll('#dialogs .notify-row')).map((r) => [r.querySelector('b').textContent, r.querySelector('select').value,
        Array.from(r.querySelectorAll('option')).map((o) => o.textContent)]),
      banner: Boolean(document.querySelector('#conversations .notifications-off')),
    }));
    assert.deepEqual(seen.tabs, [['notifications', 'Notifications', true], ['appearance', 'Appearance', false], ['security', 'Security', false],
      ['devices', 'Devices', false], ['about', 'About', false]]);
    assert.deepEqual(seen.card, ['This copy of Lumra Chat can\'t show notifications', true, 0]);
    assert.deepEqual(seen.checked, ['mentions', 'show_preview', 'play_sound']);
    assert.deepEqual(seen.rows, [['#noisy', 'none', ['Use my default (Mentions and DMs)', 'All messages', 'Mentions and direct messages', 'Nothing']]],
      'only channels with their own level; never a direct conversation');
    assert.equal(seen.banner, false);

    await page.selectOption('#dialogs .notify-row select', 'default');
    await page.waitForFunction(() => document.querySelector('#dialogs .settings-pane').innerText.includes('None. Every channel follows your choice above.'));
    assert.deepEqual(bridge.callsTo('api').filter((c) => c.args.path === 'channels/11/notify').map((c) => c.args.body), [{ notify: 'default' }]);

    await page.click('#dialogs input[value="all"]');
    await page.waitForFunction(() => window.__app.state.prefs.notify_default === 'all');
    assert.deepEqual(bridge.callsTo('api').filter((c) => c.args.path === 'prefs').map((c) => c.args.body), [{ notify_default: 'all' }]);
    assert.ok(await page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === 'Saved.')));

    await page.click('#dialogs .settings-nav button[data-tab="about"]');
    assert.match(await pane(page), /Version unknown\. Lumra Chat checks for updates/);
  } finally {
    await close();
  }
});

test('devices: other devices can be signed out, this one only below the list; signing out forgets the kept keys and reloads', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    bridge.answer('sign_out', null);
    bridge.on('api', (args) => {
      if (args.path === 'devices' && args.method === 'GET') {
        return { status: 200, body: { devices: [
          { id: 'd1', name: 'Work laptop', current: true, last_seen_at: null, created_at: '2026-01-05T10:00:00Z' },
          { id: 'd2', name: 'Old phone', current: false, last_seen_at: null, created_at: '2026-01-06T10:00:00Z' },
        ] } };
      }
      if (args.path === 'devices/d2' && args.method === 'DELETE') return { status: 200, body: {} };
      return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
    });
    await page.evaluate(async () => {
      window.__app.state.config.version = '1.2.3';
      window.__app.state.config.environment = 'Staging';
      localStorage.setItem(window.__app.localKeysKey(), JSON.stringify({ v: 1 }));
      await window.LumraCrypto.vault.withStore('readwrite', (keys) => keys.put({ v: 1 }, window.__app.localKeysKey()));
      window.__app.openSettings('devices');
    });
    await page.waitForSelector('#dialogs .device-row');
    const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#dialogs .device-row')).map((r) => [
      r.querySelector('b').parentNode.firstChild.textContent + (r.querySelector('b').nextSibling.nodeType === 3 ? r.querySelector('b').nextSibling.textContent : ''),
      r.querySelector('small').textContent, Array.from(r.querySelectorAll('button')).map((b) => b.textContent)]));
    // A device never seen shows the time it was linked.
    assert.deepEqual(rows, [['Work laptop (this computer)', 'Last used Jan 5', []], ['Old phone', 'Last used Jan 6', ['Sign out']]]);
    assert.match(await pane(page), /Lumra Chat 1\.2\.3 · Staging/);

    await page.click('#dialogs .device-row button');
    await page.waitForFunction(() => document.querySelectorAll('#dialogs .dialog').length === 2);
    await page.click('#dialogs .dialog-backdrop:last-child .dialog-actions .danger');
    await page.waitForFunction(() => !document.querySelector('#dialogs .dialog h2') || document.querySelectorAll('#dialogs .dialog').length === 1);
    await bridge.waitForCall('api', { count: 3 });
    assert.deepEqual(bridge.callsTo('api').map((c) => c.args.method + ' ' + c.args.path).filter((p) => p.includes('devices')), ['GET devices', 'DELETE devices/d2', 'GET devices']);

    await page.evaluate(() => {
      window.__marker = true;
    });
    await page.click('#dialogs .settings-pane > button.danger');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#dialogs .dialog h2')).some((h) => h.textContent === 'Sign out of Lumra Chat'));
    await page.click('#dialogs .dialog-backdrop:last-child .dialog-actions .danger');
    await page.waitForFunction(() => window.__marker === undefined, null, { timeout: 10000 });
    assert.equal(bridge.callsTo('sign_out').length, 1);
    assert.deepEqual(await page.evaluate(async () => [
      localStorage.getItem('lumra-chat:keys:http://127.0.0.1:9:1'),
      await window.LumraCrypto.vault.withStore('readonly', (keys) => keys.get('lumra-chat:keys:http://127.0.0.1:9:1')),
    ]), [null, undefined]);
  } finally {
    await close();
  }
});

test('the system theme follows what the shell tells of the desktop, live; an explicit choice stands', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    const becomes = (value) => page.waitForFunction((v) => document.documentElement.dataset.theme === v, value);
    // No preference from the desktop: the web view's own media query decides.
    await page.emulateMedia({ colorScheme: 'dark' });
    await becomes('dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await becomes('light');

    await bridge.emit('desktop', { colorScheme: 'dark', sessionSealed: true });
    await becomes('dark');
    // The desktop's word wins over the media query while it has one.
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(await theme(), 'dark');
    await bridge.emit('desktop', { colorScheme: 'light', sessionSealed: true });
    await becomes('light');

    // A stored light choice stands whatever the desktop prefers; back on "system" it follows again.
    await page.evaluate(() => window.__app.openSettings());
    await page.click('#dialogs .settings-nav button[data-tab="appearance"]');
    await page.click('#dialogs input[value="light"]');
    await bridge.emit('desktop', { colorScheme: 'dark', sessionSealed: true });
    assert.equal(await theme(), 'light');
    await page.click('#dialogs input[value="system"]');
    await becomes('dark');
    assert.equal(await page.evaluate(() => document.querySelector('#dialogs input[value="system"]').checked), true);

    // A lying record (wrong types) is no preference: the media query decides again.
    await bridge.emit('desktop', { colorScheme: 1, sessionSealed: 'no' });
    await becomes('light');
  } finally {
    await close();
  }
});

test('security: a session stored unencrypted for want of a keyring is said so; a sealed or unknown one is not', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    const securityTab = async (sealed) => {
      bridge.desktop = { colorScheme: 'none', sessionSealed: sealed };
      await page.evaluate(() => window.__app.openSettings());
      await page.click('#dialogs .settings-nav button[data-tab="security"]');
      await page.waitForSelector('#dialogs #session-unsealed', { state: 'attached' });
    };
    const noteShown = () => page.evaluate(() => {
      const p = document.querySelector('#dialogs #session-unsealed');
      return !p.hidden && p.offsetParent !== null ? p.textContent : null;
    });

    await securityTab(false);
    await page.waitForSelector('#dialogs #session-unsealed', { state: 'visible' });
    assert.equal(await noteShown(), 'No keyring answered on this computer, so your sign-in is stored on it unencrypted, readable only by you.');

    for (const sealed of [true, null, 'no']) {
      await page.keyboard.press('Escape');
      await securityTab(sealed);
      // The shell's answers come in the order asked: once this one is in, the tab's is too.
      await page.evaluate(() => window.LumraBridge.desktop());
      assert.equal(await noteShown(), null, `sessionSealed ${sealed}`);
    }
  } finally {
    await close();
  }
});
