// The style sheet over what the page's scripts really draw: the dialogs and their forms, the
// people picker's and the details panel's person rows, and every settings tab, in both themes;
// and every class that the scripts and index.html put on elements has a rule in the sheet.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { animationsSettled, pageFile, UI_DIR } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { openWorld } = require('./support/chat-world');

const LIMIT = { timeout: 120000 };

// ---------------------------------------------------------------------------------------------
// Classes the scripts use and the rules of the sheet

// Classes that only mark an element for the scripts or the tests; they carry no look of their own.
const HOOKS = {
  'in-call': 'on the body while a call exists',
  'link-out': 'a link in a message; links already have their look',
  'call-title': 'the call\'s title in the stage head, which styles its text',
  'notifications-off': 'finds the notifications-off banner, a callout',
  'on-dark': 'an icon button on the dark foot, drawn as a plain one',
};

// The end of the expression starting at `from`: the first comma, closing bracket or semicolon
// at depth 0, outside strings and template literals.
function expressionEnd(src, from) {
  let depth = 0;
  for (let i = from; i < src.length; i += 1) {
    const c = src[i];
    if (c === '\'' || c === '"' || c === '`') {
      for (i += 1; i < src.length && src[i] !== c; i += 1) if (src[i] === '\\') i += 1;
    } else if (c === '(' || c === '[' || c === '{') {
      depth += 1;
    } else if (c === ')' || c === ']' || c === '}') {
      if (depth === 0) return i;
      depth -= 1;
    } else if ((c === ',' || c === ';' || c === '\n') && depth === 0) {
      return i;
    }
  }
  return src.length;
}

// The string literals of every expression that sets or tests a class: `class:` attributes of
// the element builder, the call stage's `el(tag, classes)`, `cls` and `className` assignments,
// `classList` calls and an icon's extra class. A literal ending in "-" is a prefix of a class
// whose end is computed ("toast-" + tone).
function scriptClasses(file) {
  const src = pageFile(file);
  const starts = [
    /\bclass:\s*/g, /\bel\('[a-z0-9]+',\s*/g, /\bcls\s*\+?=\s*/g, /\.className\s*\+?=\s*/g,
    /\.classList\.(?:add|remove|toggle|contains)\(/g, /\bicon\([^,()]+,\s*/g, /setAttribute\('class',\s*/g,
  ];
  const found = new Map();
  for (const start of starts) {
    for (const m of src.matchAll(start)) {
      const from = m.index + m[0].length;
      const expression = src.slice(from, expressionEnd(src, from));
      // Only the literals that are not compared with: `a === 'b' ? 'c' : ''` names the class c.
      const literals = expression.replace(/[=!]==?\s*'[^']*'/g, '').matchAll(/'([^'\\]*)'/g);
      for (const literal of literals) {
        for (const word of literal[1].split(/\s+/).filter(Boolean)) {
          if (/^[a-z][a-z0-9-]*$/.test(word) && !found.has(word)) found.set(word, file);
        }
      }
    }
  }
  return found;
}

function sheetClasses() {
  const sheet = fs.readFileSync(path.join(UI_DIR, 'app.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  return new Set(Array.from(sheet.matchAll(/\.(-?[A-Za-z_][\w-]*)/g), (m) => m[1]));
}

test('every class the scripts and index.html use has a rule in the style sheet, or is a named hook', () => {
  const used = new Map([...scriptClasses('app.js'), ...scriptClasses('call.js')]);
  const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  for (const m of html.matchAll(/class="([^"]*)"/g)) for (const word of m[1].split(/\s+/).filter(Boolean)) used.set(word, 'index.html');
  const styled = sheetClasses();
  // The scan must see the page's main families, or it proves nothing.
  for (const known of ['dialog', 'form', 'field', 'person-text', 'settings-nav', 'msg', 'toast', 'tile', 'callout-text']) {
    assert.ok(used.has(known), `the scan finds ${known}`);
  }
  const bare = [];
  for (const [name, where] of used) {
    if (Object.prototype.hasOwnProperty.call(HOOKS, name)) continue;
    const known = name.endsWith('-') ? [...styled].some((s) => s.startsWith(name)) : styled.has(name);
    if (!known) bare.push(`${name} (${where})`);
  }
  assert.deepEqual(bare, [], 'classes without a rule');
  const unusedHooks = Object.keys(HOOKS).filter((name) => !used.has(name));
  assert.deepEqual(unusedHooks, [], 'hooks the scripts no longer use');
});

// ---------------------------------------------------------------------------------------------
// The page's own dialogs

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

// A world with an organization, a few more people and Ben as the owner of channel 10.
async function openDialogsWorld(scheme) {
  const world = await openWorld(browser, site);
  await world.page.emulateMedia({ colorScheme: scheme });
  world.bridge.on('api', (args) => {
    if (args.method === 'GET' && args.path === 'devices') {
      return { status: 200, body: { devices: [
        { id: 'd1', name: 'Work laptop with a long name', current: true, last_seen_at: '2026-01-05T10:00:00Z', created_at: '2026-01-05T10:00:00Z' },
        { id: 'd2', name: 'Old phone', current: false, last_seen_at: null, created_at: '2026-01-06T10:00:00Z' },
      ] } };
    }
    return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
  });
  await world.page.evaluate((theme) => {
    const app = window.__app;
    const s = app.state;
    s.organization = { id: 5, name: 'Harbor Analytics', personal: false };
    s.config.updates = true;
    s.config.version = '0.17.0';
    for (const u of s.users.values()) {
      u.org = 5;
      u.email = u.name.split(' ')[0].toLowerCase() + '@harbor.test';
    }
    s.users.set(3, { id: 3, name: 'Cleo Park', email: 'cleo@harbor.test', initials: 'CP', org: 5 });
    app.refreshDirectory = () => Promise.resolve();
    localStorage.setItem('lumra-chat:theme', theme);
    app.applyTheme();
  }, scheme);
  return world;
}

// What a check of the page reads about one element: its box and the look the sheet gives it.
function look(page, selector, properties) {
  return page.evaluate(({ sel, props }) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const style = getComputedStyle(el);
    const out = {};
    for (const p of props) out[p] = style.getPropertyValue(p);
    return out;
  }, { sel: selector, props: properties });
}

const token = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
const rgb = (hex) => `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;

// The two lines of a person row: the name above its second line, neither running into the other.
function personLines(page, selector) {
  return page.evaluate((sel) => Array.from(document.querySelectorAll(sel)).map((row) => {
    const text = row.querySelector('.person-text');
    if (!text) return { text: row.textContent, twoLines: false };
    const [name, sub] = Array.from(text.children).map((c) => c.getBoundingClientRect());
    return {
      text: Array.from(text.children).map((c) => c.textContent).join(' | '),
      twoLines: Boolean(name && sub) && sub.top >= name.bottom - 1,
      sizes: Array.from(text.children).map((c) => getComputedStyle(c).fontSize),
    };
  }), selector);
}

// No field focused (a dialog focuses its first one) and past the focus transition.
async function unfocus(page) {
  // A dialog focuses its field from timers set when it opened, the latest after 30 ms: a timer
  // set now for longer fires after them, however slowly the page runs.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 60)));
  await page.evaluate(() => document.activeElement.blur());
  await animationsSettled(page);
}

const closeDialogs = (page) => page.evaluate(() => {
  while (document.querySelector('#dialogs .dialog')) document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
});

for (const scheme of ['light', 'dark']) {
  test(`${scheme}: the channel, rename, add-people and edit dialogs are forms of fields with the sheet's look`, LIMIT, async () => {
    const { page, errors, close } = await openDialogsWorld(scheme);
    try {
      const subtle = rgb(await token(page, '--bg-subtle'));
      const raised = rgb(await token(page, '--bg-raised'));
      await page.evaluate(() => window.__app.newChannelDialog());
      await page.waitForSelector('#dialogs .person');
      await unfocus(page);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#dialogs label label, #dialogs label .field').length), 0, 'no label inside a label');
      assert.deepEqual(await look(page, '#dialogs .dialog', ['background-color']), { 'background-color': raised });
      assert.deepEqual(await look(page, '#dialogs form', ['display', 'row-gap']), { display: 'grid', 'row-gap': '14px' });
      const field = ['min-height', 'padding-top', 'padding-left', 'border-top-width', 'background-color', 'font-size'];
      const input = { 'min-height': '40px', 'padding-top': '9px', 'padding-left': '12px', 'border-top-width': '1px', 'background-color': subtle, 'font-size': '13.05px' };
      assert.deepEqual(await look(page, '#dialogs input[type="text"]', field), input, 'the name field');
      assert.deepEqual(await look(page, '#dialogs .picker input[type="search"]', field), input, 'the picker\'s search field');
      // Fields stand apart: the name field's box ends above the topic field's label.
      const apart = await page.evaluate(() => {
        const [name, topic] = Array.from(document.querySelectorAll('#dialogs .field'));
        return topic.getBoundingClientRect().top - name.getBoundingClientRect().bottom;
      });
      assert.equal(apart, 14);
      assert.deepEqual(await look(page, '#dialogs .field > span, #dialogs .field > label', ['font-weight', 'font-size']), { 'font-weight': '600', 'font-size': '11.89px' });
      assert.deepEqual(await look(page, '#dialogs .form-note', ['display', 'font-size']), { display: 'flex', 'font-size': '11.6px' });
      const people = await personLines(page, '#dialogs .person');
      assert.deepEqual(people.map((p) => [p.text, p.twoLines]), [['Ben Ortiz | ben@harbor.test', true], ['Cleo Park | Not in Lumra Chat yet: gets access when they first open it', true]]);
      assert.deepEqual(people[0].sizes, ['12.325px', '10.875px']);
      // The "People" label names the picker's search field rather than holding the picker.
      assert.equal(await page.evaluate(() => {
        const label = Array.from(document.querySelectorAll('#dialogs .field > label')).find((l) => l.textContent === 'People');
        return label && document.getElementById(label.htmlFor) === document.querySelector('#dialogs .picker input[type="search"]');
      }), true);
      await closeDialogs(page);

      await page.evaluate(() => window.__app.renameDialog(window.__app.state.channels.get(10)));
      await page.waitForSelector('#dialogs form.form');
      await unfocus(page);
      assert.deepEqual(await look(page, '#dialogs .field:nth-child(2) input', field), input, 'rename: the topic field');
      await closeDialogs(page);

      await page.evaluate(() => window.__app.inviteDialog(window.__app.state.channels.get(10)));
      await page.waitForSelector('#dialogs form.form .person');
      assert.deepEqual((await personLines(page, '#dialogs .person')).map((p) => p.twoLines), [true]);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#dialogs label label').length), 0);
      await closeDialogs(page);

      await page.evaluate(() => window.__app.editMessage(window.__app.state.channels.get(10), { id: 5, client_id: 'c', payload: { t: 'hello' } }));
      await page.waitForSelector('#dialogs textarea');
      await unfocus(page);
      assert.deepEqual(await look(page, '#dialogs textarea', ['min-height', 'padding-top', 'border-top-width', 'background-color', 'resize']),
        { 'min-height': '110px', 'padding-top': '9px', 'border-top-width': '1px', 'background-color': subtle, resize: 'vertical' });
      await closeDialogs(page);

      await page.evaluate(() => window.__app.newDirectDialog());
      await page.waitForSelector('#dialogs .person');
      await unfocus(page);
      assert.deepEqual((await personLines(page, '#dialogs .person')).map((p) => p.twoLines), [true, true]);
      assert.deepEqual(await look(page, '#dialogs .dialog-body > input[type="search"]', field), input, 'new message: the search field');
      await closeDialogs(page);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test(`${scheme}: every settings tab has the same height and body text at the sheet's sizes`, LIMIT, async () => {
    const { page, errors, close } = await openDialogsWorld(scheme);
    try {
      await page.evaluate(() => {
        const app = window.__app;
        app.state.users.get(1).fingerprint = '0123 4567 89ab cdef 0123 4567 89ab cdef';
        app.openSettings();
      });
      await page.waitForSelector('#dialogs .settings-pane .callout');
      const seen = {};
      for (const tab of ['notifications', 'appearance', 'security', 'devices', 'about']) {
        await page.click(`#dialogs .settings-nav button[data-tab="${tab}"]`);
        if (tab === 'devices') await page.waitForSelector('#dialogs .device-row');
        seen[tab] = await page.evaluate(() => {
          const settings = document.querySelector('#dialogs .settings');
          const pane = document.querySelector('#dialogs .settings-pane');
          // Text nodes straight in the pane or in paragraphs and list items: none at the browser's size.
          const sizes = Array.from(pane.querySelectorAll('p, li, .device-row b, .device-row small, .choice b, .choice small'))
            .map((el) => [el.className || el.tagName.toLowerCase(), getComputedStyle(el).fontSize]);
          return { height: Math.round(settings.getBoundingClientRect().height), sizes: Array.from(new Set(sizes.map((s) => s.join(' ')))) };
        });
      }
      const heights = Object.values(seen).map((s) => s.height);
      assert.ok(heights.every((h) => h === heights[0]) && heights[0] >= 380, `one height for every tab: ${heights}`);
      assert.deepEqual(seen.security.sizes, ['form-note 11.6px', 'li 11.89px']);
      assert.deepEqual(seen.about.sizes, ['form-note 11.6px']);
      assert.deepEqual(seen.devices.sizes, ['b 12.325px', 'small 10.875px', 'form-note 11.6px']);
      assert.ok(seen.notifications.sizes.every((s) => !s.endsWith(' 14.5px') && !s.endsWith(' 16px')), seen.notifications.sizes.join(', '));

      await page.click('#dialogs .settings-nav button[data-tab="security"]');
      const mono = await look(page, '#dialogs .fingerprint-large', ['display', 'padding-top', 'font-family', 'text-align', 'background-color']);
      assert.equal(mono.display, 'block');
      assert.equal(mono['padding-top'], '12px');
      assert.match(mono['font-family'], /monospace/);
      assert.equal(mono['background-color'], rgb(await token(page, '--bg-subtle')));

      await page.click('#dialogs .settings-nav button[data-tab="devices"]');
      await page.waitForSelector('#dialogs .device-row');
      const devices = await personLines(page, '#dialogs .device-row');
      assert.deepEqual(devices.map((d) => [d.text.replace(/Last used .*/, 'Last used …'), d.twoLines]),
        [['Work laptop with a long name (this computer) | Last used …', true], ['Old phone | Last used …', true]]);
      assert.match(await page.evaluate(() => document.querySelector('#dialogs .settings-pane > button.danger').textContent), /^Sign out of this computer$/);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}

test('a tab left while it is still loading or saving never draws into the tab shown next', LIMIT, async () => {
  const { page, bridge, errors, close } = await openDialogsWorld('light');
  try {
    let releaseDevices;
    let releaseDelete;
    let releaseLevel;
    const devicesAnswer = new Promise((resolve) => { releaseDevices = resolve; });
    const deleteAnswer = new Promise((resolve) => { releaseDelete = resolve; });
    const levelAnswer = new Promise((resolve) => { releaseLevel = resolve; });
    const record = await page.evaluate(() => {
      const c = window.__app.state.channels.get(10);
      c.notify = 'none';
      window.__app.state.meta.set(window.__app.metaCacheKey(c), { name: 'noisy', topic: '' });
      const { mentions, ...rest } = c;
      return rest;
    });
    const devices = { devices: [{ id: 'd1', name: 'Here', current: true, created_at: '2026-01-05T10:00:00Z' }, { id: 'd2', name: 'There', current: false, created_at: '2026-01-05T10:00:00Z' }] };
    bridge.on('api', async (args) => {
      if (args.method === 'GET' && args.path === 'devices') {
        await devicesAnswer;
        return { status: 200, body: devices };
      }
      if (args.method === 'DELETE') {
        await deleteAnswer;
        return { status: 200, body: {} };
      }
      if (args.method === 'PUT' && args.path === 'channels/10/notify') {
        await levelAnswer;
        return { status: 200, body: { ...record, notify: args.body.notify } };
      }
      return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
    });
    const paneText = () => page.evaluate(() => document.querySelector('#dialogs .settings-pane').innerText);
    const active = () => page.evaluate(() => document.querySelector('#dialogs .settings-nav .active').dataset.tab);

    // A slow device list: the user moves on to Appearance before it answers.
    await page.evaluate(() => window.__app.openSettings('devices'));
    await page.click('#dialogs .settings-nav button[data-tab="appearance"]');
    releaseDevices();
    await bridge.waitForCall('api');
    await page.waitForTimeout(200);
    assert.equal(await active(), 'appearance');
    assert.doesNotMatch(await paneText(), /Sign out|Lumra Chat 0\.17\.0|Here/);
    assert.match(await paneText(), /^Theme/);

    // A device sign-out that answers after the user went to Security.
    await page.click('#dialogs .settings-nav button[data-tab="devices"]');
    await page.waitForSelector('#dialogs .device-row button');
    await page.click('#dialogs .device-row button');
    await page.click('#dialogs .dialog-backdrop:last-child .dialog-actions .danger');
    await page.click('#dialogs .settings-nav button[data-tab="security"]');
    releaseDelete();
    await bridge.waitForCall('api', { count: 3 });
    await page.waitForTimeout(200);
    assert.equal(await active(), 'security');
    assert.match(await paneText(), /^Your fingerprint/);

    // A channel's level saved after the user went to About.
    await page.click('#dialogs .settings-nav button[data-tab="notifications"]');
    await page.waitForSelector('#dialogs .notify-row select');
    await page.selectOption('#dialogs .notify-row select', 'all');
    await page.click('#dialogs .settings-nav button[data-tab="about"]');
    releaseLevel();
    await page.waitForFunction(() => window.__app.state.channels.get(10).notify === 'all');
    await page.waitForTimeout(200);
    assert.equal(await active(), 'about');
    assert.match(await paneText(), /^Lumra Chat\s+Version 0\.17\.0/);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#dialogs .settings-pane').length), 1);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the hover tool bar of a short message stands beside its text, not over it', LIMIT, async () => {
  const { page, errors, close } = await openDialogsWorld('light');
  try {
    await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      channel.role = 'owner';
      const entry = app.conv(10);
      entry.loaded = true;
      entry.hasMore = false;
      app.state.active = 10;
      const theirs = await window.__fromBen({ t: 'ok', m: [], e: false, ts: 1 });
      theirs.id = 400;
      await app.addMessage(channel, theirs, false);
      // My own saved message as the merge leaves it: opened, with its payload.
      const mine = { ...theirs, id: 401, sender: 1, sender_identity_version: 1, client_id: window.LumraCrypto.uuid(), payload: { t: 'no', m: [], e: false, ts: 2 } };
      entry.items.push(mine);
      entry.byId.set(401, mine);
      entry.byClient.set(mine.client_id, mine);
      app.renderTimeline(true);
    });
    for (const id of ['400', '401']) {
      const row = `#timeline .msg[data-id="${id}"]`;
      await page.hover(`${row} .msg-main`);
      await page.waitForSelector(`${row} .msg-tools`, { state: 'visible' });
      const overlap = await page.evaluate((sel) => {
        const text = document.querySelector(`${sel} .msg-text`).getBoundingClientRect();
        const bar = document.querySelector(`${sel} .msg-tools`).getBoundingClientRect();
        const timeline = document.getElementById('timeline').getBoundingClientRect();
        return {
          covers: bar.left < text.right && bar.right > text.left && bar.top < text.bottom && bar.bottom > text.top,
          inside: bar.left >= timeline.left && bar.right <= timeline.right,
        };
      }, row);
      assert.deepEqual(overlap, { covers: false, inside: true }, id);
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
