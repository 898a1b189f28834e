// The style sheet: design tokens per theme, the layout at each width, component looks that are
// fixed exactly, the hidden rule, and a sheet the web view's engine (Chromium 102) can read.
//
// The page is served with its scripts emptied, so only the document and the sheet are under test;
// fixtures are built in the page by each test.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, serveUi, openPage, animationsSettled, UI_DIR } = require('./support/browser');
const { pageSuite } = require('./support/suite');

const LIMIT = { timeout: 120000 };
const SHEET = fs.readFileSync(path.join(UI_DIR, 'app.css'), 'utf8');
const NO_SCRIPTS = { 'bridge.js': '', 'crypto.js': '', 'call.js': '', 'app.js': '' };

let browser, site;
pageSuite({ ui: { replace: NO_SCRIPTS } }, (parts) => ({ browser, site } = parts));

function withPage(fn, { viewport, scheme = 'light' } = {}) {
  return async () => {
    const opened = await openPage(browser, site, viewport ? { viewport } : {});
    try {
      await opened.page.emulateMedia({ colorScheme: scheme });
      await fn(opened);
      assert.deepEqual(opened.errors, [], 'no page errors');
    } finally {
      await opened.close();
    }
  };
}

// Puts markup into the page (replacing an earlier fixture) and shows the shell when asked.
async function fixture(page, html, { shell = false, screen = 'app' } = {}) {
  await page.evaluate(({ markup, showShell, screenName }) => {
    document.body.dataset.screen = screenName;
    document.getElementById('shell').hidden = !showShell;
    let holder = document.getElementById('fixture');
    if (!holder) {
      holder = document.createElement('div');
      holder.id = 'fixture';
      document.body.appendChild(holder);
    }
    holder.innerHTML = markup;
  }, { markup: html, showShell: shell, screenName: screen });
}

// Past the transitions and rise-in animations of what just changed.
const settle = (page) => animationsSettled(page);

function computed(page, selector, properties, pseudo = null) {
  return page.evaluate(({ sel, props, pseudoElement }) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const style = getComputedStyle(el, pseudoElement);
    const out = {};
    for (const p of props) out[p] = p.startsWith('--') ? style.getPropertyValue(p).trim() : style.getPropertyValue(p);
    return out;
  }, { sel: selector, props: properties, pseudoElement: pseudo });
}

// The first row of pixels of an 8-bit RGB or RGBA PNG, as [r, g, b] triples.
function firstRow(png) {
  const zlib = require('node:zlib');
  let offset = 8;
  let width = 0;
  let channels = 0;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('latin1', offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      assert.equal(body[8], 8, 'an 8-bit PNG');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, 'an RGB or RGBA PNG');
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const filter = raw[0];
  const line = Buffer.from(raw.subarray(1, 1 + stride));
  // Only the first row: there is no row above, so Up is None and Paeth and Average use the left.
  for (let i = 0; i < stride; i += 1) {
    const left = i >= channels ? line[i - channels] : 0;
    if (filter === 1 || filter === 4) line[i] = (line[i] + left) & 0xff;
    else if (filter === 3) line[i] = (line[i] + (left >> 1)) & 0xff;
  }
  const out = [];
  for (let x = 0; x < width; x += 1) out.push([line[x * channels], line[x * channels + 1], line[x * channels + 2]]);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tokens

// token, light, dark (as the browser reports a custom property: referenced tokens substituted).
const THEMED = [
  ['--canvas', '#ebebeb', '#1a1a1a'],
  ['--card', '#ffffff', '#242424'],
  ['--chat-bg', '#f5f5f5', '#1f1f1f'],
  ['--bubble', '#ffffff', '#2b2b2b'],
  ['--bubble-mine', '#e8ebfa', '#33345c'],
  ['--bg', '#ffffff', '#1f1f1f'],
  ['--bg-subtle', '#f5f5f5', '#242424'],
  ['--bg-raised', '#ffffff', '#2b2b2b'],
  ['--bg-inset', '#f0f0f0', '#2e2e2e'],
  ['--bg-hover', '#f5f5f5', '#292929'],
  ['--bg-active', '#ebebeb', '#333333'],
  ['--side-hover', '#e0e0e0', '#262626'],
  ['--side-active', '#ffffff', '#2e2e2e'],
  ['--sidebar-bg', '#ebebeb', '#0a0a0a'],
  ['--border', '#e0e0e0', '#333333'],
  ['--border-strong', '#d1d1d1', '#474747'],
  ['--text', '#242424', '#f0f0f0'],
  ['--text-muted', '#616161', '#c4c4c4'],
  // 4.5:1 and more on every bubble, for the 10 px times.
  ['--text-faint', '#666666', '#a3a3a3'],
  ['--accent', '#5b5fc7', '#6264d6'],
  ['--accent-hover', '#4f52b2', '#7175e0'],
  ['--accent-soft', '#e8ebfa', '#33345c'],
  ['--accent-soft-text', '#444791', '#c5cbfa'],
  ['--accent-text', '#ffffff', '#ffffff'],
  ['--accent-ring', 'rgba(91, 95, 199, 0.35)', 'rgba(156, 161, 248, 0.42)'],
  ['--link', '#4f52b2', '#9ca1f8'],
  ['--danger', '#b42318', '#f87171'],
  ['--danger-soft', '#fef3f2', '#2a1515'],
  ['--success', '#067647', '#4ade80'],
  ['--success-soft', '#ecfdf3', '#0f2a1c'],
  ['--warning', '#b54708', '#fbbf24'],
  ['--warning-soft', '#fffaeb', '#2b2110'],
  ['--presence-on', '#6bb700', '#92c353'],
  ['--system-bg', 'rgba(0, 0, 0, 0.05)', 'rgba(255, 255, 255, 0.06)'],
  ['--scrim', 'rgba(0, 0, 0, 0.45)', 'rgba(0, 0, 0, 0.62)'],
  ['--stage', '#000000', '#000000'],
  ['--ai', '#6d3fd8', '#b49cfb'],
  ['--ai-soft', '#efe9fd', '#2d2547'],
  ['--shadow-sm', '0 1px 2px rgba(0, 0, 0, 0.1)', '0 1px 2px rgba(0, 0, 0, 0.5)'],
  ['--shadow', '0 2px 4px rgba(0, 0, 0, 0.08), 0 8px 24px -12px rgba(0, 0, 0, 0.2)',
    '0 2px 4px rgba(0, 0, 0, 0.4), 0 8px 24px -8px rgba(0, 0, 0, 0.6)'],
  ['--shadow-lg', '0 4px 8px rgba(0, 0, 0, 0.08), 0 20px 48px -16px rgba(0, 0, 0, 0.26)',
    '0 4px 8px rgba(0, 0, 0, 0.4), 0 24px 56px -16px rgba(0, 0, 0, 0.7)'],
  ['--shadow-card', '0 1px 2px rgba(0, 0, 0, 0.08), 0 0 0 1px #e0e0e0', '0 1px 2px rgba(0, 0, 0, 0.5), 0 0 0 1px #333333'],
  ['--bubble-shadow', '0 1px 2px rgba(0, 0, 0, 0.12), 0 0 2px rgba(0, 0, 0, 0.08)', '0 1px 2px rgba(0, 0, 0, 0.4)'],
  ['--ring', '0 0 0 3px rgba(91, 95, 199, 0.35)', '0 0 0 3px rgba(156, 161, 248, 0.42)'],
  ['--hue-0', '#f6d1d5', '#4a0b14'], ['--hue-0-ink', '#750b1c', '#f4b9c0'],
  ['--hue-1', '#fdcfb4', '#4e2004'], ['--hue-1-ink', '#8a3707', '#fdc9a8'],
  ['--hue-2', '#faeba7', '#3d3200'], ['--hue-2-ink', '#6b5700', '#f2df8c'],
  ['--hue-3', '#b4e7ea', '#003a40'], ['--hue-3-ink', '#00555c', '#a6e9ed'],
  ['--hue-4', '#c7e0f4', '#002b4d'], ['--hue-4-ink', '#004377', '#b9d9f2'],
  ['--hue-5', '#ddd6f3', '#2a1f5c'], ['--hue-5-ink', '#3b2c7a', '#d5cbf5'],
  ['--hue-6', '#f5c6e4', '#4a002f'], ['--hue-6-ink', '#6b0043', '#f3bce0'],
  ['--hue-7', '#ead8cc', '#3a2416'], ['--hue-7-ink', '#5a3a26', '#e6cbb9'],
];

const FIXED = [
  ['--radius-xs', '6px'], ['--radius-sm', '8px'], ['--radius', '10px'], ['--radius-lg', '14px'],
  ['--radius-xl', '20px'], ['--radius-pill', '999px'], ['--card-radius', '12px'], ['--bubble-radius', '8px'],
  ['--font', '"Inter", -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif, "Noto Color Emoji"'],
  ['--mono', 'ui-monospace, SFMono-Regular, "SF Mono", Menlo, Consolas, "Liberation Mono", monospace'],
  ['--ease', 'cubic-bezier(0.2, 0, 0.13, 1)'], ['--dur-fast', '120ms'], ['--dur', '180ms'],
  ['--side-w', '290px'], ['--head-h', '60px'],
];

const TOKEN_NAMES = [...THEMED.map((row) => row[0]), ...FIXED.map((row) => row[0])];

function readTokens(page) {
  return page.evaluate((names) => {
    const style = getComputedStyle(document.documentElement);
    const out = {};
    for (const name of names) out[name] = style.getPropertyValue(name).trim().replace(/\s+/g, ' ');
    out['color-scheme'] = style.colorScheme;
    return out;
  }, TOKEN_NAMES);
}

function expectedTokens(theme) {
  const out = {};
  for (const [name, light, dark] of THEMED) out[name] = theme === 'dark' ? dark : light;
  for (const [name, value] of FIXED) out[name] = value;
  out['color-scheme'] = theme;
  return out;
}

// data-theme on the root ('' for none), the system's scheme, the token set that must apply.
const THEME_ROUTES = [
  ['', 'light', 'light'],
  ['', 'dark', 'dark'],
  ['light', 'light', 'light'],
  ['light', 'dark', 'light'],
  ['dark', 'light', 'dark'],
  ['dark', 'dark', 'dark'],
];

test('every design token has its value in both themes, and the theme follows data-theme before the system', LIMIT, withPage(async ({ page }) => {
  for (const [attribute, scheme, theme] of THEME_ROUTES) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate((value) => {
      if (value) document.documentElement.setAttribute('data-theme', value);
      else document.documentElement.removeAttribute('data-theme');
    }, attribute);
    assert.deepEqual(await readTokens(page), expectedTokens(theme), `data-theme "${attribute}" on a ${scheme} system`);
  }
}));

test('the loading screen shows --bg: dark before any script ran on a dark system, light once the page chose light', LIMIT, withPage(async ({ page }) => {
  const look = () => page.evaluate(() => ({
    body: getComputedStyle(document.body).backgroundColor,
    gate: getComputedStyle(document.getElementById('gate')).visibility,
    shell: getComputedStyle(document.getElementById('shell')).visibility,
  }));
  assert.equal(await page.evaluate(() => document.body.dataset.screen), 'loading');
  await page.evaluate(() => {
    // Unhidden, the two regions must still stay invisible while the screen is "loading".
    document.getElementById('gate').hidden = false;
    document.getElementById('shell').hidden = false;
  });
  assert.deepEqual(await look(), { body: 'rgb(31, 31, 31)', gate: 'hidden', shell: 'hidden' });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  assert.deepEqual(await look(), { body: 'rgb(255, 255, 255)', gate: 'hidden', shell: 'hidden' });
  await page.evaluate(() => { document.body.dataset.screen = 'gate'; });
  const gate = await look();
  assert.equal(gate.body, 'rgb(235, 235, 235)', 'off the loading screen the page shows the canvas');
  assert.equal(gate.gate, 'visible');
}, { scheme: 'dark' }));

// ---------------------------------------------------------------------------------------------
// The hidden rule

// Elements whose class gives them a display of their own.
const DISPLAYED = [
  '<p class="ai-hint">note</p>',
  '<section class="call"><div class="call-stage"></div></section>',
  '<form class="composer"></form>',
  '<div class="context-menu"></div>',
  '<button class="primary">Go</button>',
  '<button class="round danger">x</button>',
  '<span class="avatar">AB</span>',
  '<div class="dialog-backdrop"></div>',
  '<div class="msg"><div class="msg-tools"><button class="icon-button small">a</button></div></div>',
  '<div class="react-picker"></div>',
  '<div class="details"></div>',
  '<button class="back-button icon-button">b</button>',
];

test('an element with the hidden attribute never shows, whatever its class says, also at phone width', LIMIT, withPage(async ({ page }) => {
  for (const width of [1120, 700]) {
    await page.setViewportSize({ width, height: 760 });
    await fixture(page, DISPLAYED.map((html) => html.replace(/^<(\w+) /, '<$1 hidden ')).join(''));
    const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#fixture > *'))
      .map((el) => [el.className, getComputedStyle(el).display]).filter((row) => row[1] !== 'none'));
    assert.deepEqual(shown, [], `at ${width} px`);
    // Without the attribute the same elements do show: the check above is not vacuous.
    await fixture(page, DISPLAYED.join(''));
    const hiddenWithout = await page.evaluate(() => Array.from(document.querySelectorAll('#fixture > *'))
      .filter((el) => !el.matches('.back-button') && getComputedStyle(el).display === 'none').map((el) => el.className));
    assert.deepEqual(hiddenWithout, [], `at ${width} px, without the attribute`);
  }
}));

// ---------------------------------------------------------------------------------------------
// Layout by width and platform

async function layout(page) {
  return page.evaluate(() => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
    };
    const q = (sel) => document.querySelector(sel);
    const shown = (sel) => getComputedStyle(q(sel)).display !== 'none';
    return {
      sidebar: shown('.sidebar') ? box(q('.sidebar')).w : 0,
      conversation: shown('.conversation') ? box(q('.conversation')) : null,
      details: box(q('.details')),
      detailsPosition: getComputedStyle(q('.details')).position,
      sidebarTop: box(q('.sidebar-top')).h,
      convHead: box(q('.conv-head')).h,
      // The conversation list's size comes from the sidebar alone (its rows are contained): the
      // sidebar's width, from below the search field down to the foot.
      list: shown('.sidebar') ? (() => {
        const list = box(q('#conversations'));
        const search = box(q('.sidebar-search'));
        const foot = box(q('.sidebar-foot'));
        return { w: list.w, fromSearch: list.y - (search.y + search.h), toFoot: foot.y - (list.y + list.h), h: list.h };
      })() : null,
    };
  });
}

test('widths: 700 px is a phone, 701 px floats the details panel, 901 px gives it a column; the sidebar and headers keep their sizes', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { shell: true });
  await page.evaluate(() => {
    document.getElementById('details').hidden = false;
    document.getElementById('details').innerHTML = '<header class="details-head"><h2>Details</h2></header>';
  });

  await page.setViewportSize({ width: 1120, height: 760 });
  const wide = await layout(page);
  assert.equal(wide.detailsPosition, 'static');
  assert.deepEqual([wide.sidebar, wide.details.w, wide.sidebarTop, wide.convHead], [290, 300, 60, 60]);
  assert.deepEqual([wide.list.w, wide.list.toFoot], [290, 0], 'the list spans the sidebar down to its foot');
  assert.ok(wide.list.fromSearch >= 0 && wide.list.h > 500, `the list fills the sidebar's height (${JSON.stringify(wide.list)})`);
  // 290 sidebar, 10 gap, the conversation, 10 gap, 300 details, 10 canvas at the right.
  assert.deepEqual(wide.conversation, { x: 300, y: 10, w: 1120 - 290 - 10 - 10 - 300 - 10, h: 760 - 10 - 10 });
  assert.equal(wide.details.x, 1120 - 10 - 300);

  await page.setViewportSize({ width: 901, height: 760 });
  const column = await layout(page);
  assert.equal(column.detailsPosition, 'static');
  assert.equal(column.conversation.w, 901 - 290 - 10 - 10 - 300 - 10);

  await page.setViewportSize({ width: 900, height: 760 });
  const floating = await layout(page);
  assert.notEqual(floating.detailsPosition, 'static', 'at 900 px the details panel floats');

  await page.setViewportSize({ width: 701, height: 760 });
  const narrow = await layout(page);
  assert.equal(narrow.detailsPosition, 'fixed');
  assert.deepEqual([narrow.sidebar, narrow.sidebarTop, narrow.convHead, narrow.details.w], [290, 60, 60, 300]);
  // The conversation keeps the whole rest of the row; the panel floats over its right side.
  assert.equal(narrow.conversation.w, 701 - 290 - 10 - 10);
  assert.ok(narrow.details.x + narrow.details.w <= 701 && narrow.details.x > 290);
  assert.ok(await page.evaluate(() => Number(getComputedStyle(document.getElementById('details')).zIndex) === 20));

  await page.setViewportSize({ width: 700, height: 760 });
  await page.evaluate(() => { document.body.dataset.view = 'list'; });
  const phoneList = await layout(page);
  assert.equal(phoneList.sidebar, 700, 'the list fills the phone');
  assert.deepEqual([phoneList.list.w, phoneList.list.toFoot], [700, 0], 'the conversation list spans the phone down to the foot');
  assert.equal(phoneList.conversation, null, 'the conversation is hidden in the list view');
  await page.evaluate(() => { document.body.dataset.view = 'conversation'; document.getElementById('details').hidden = true; });
  const phoneConversation = await layout(page);
  assert.equal(phoneConversation.sidebar, 0);
  assert.deepEqual(phoneConversation.conversation, { x: 0, y: 0, w: 700, h: 760 });
  assert.equal(phoneConversation.convHead, 60);
  await page.evaluate(() => { document.getElementById('details').hidden = false; });
  await settle(page);
  const phoneDetails = await layout(page);
  assert.deepEqual(phoneDetails.details, { x: 0, y: 0, w: 700, h: 760 }, 'the details panel covers the phone');
}));

test('--app-height sets the shell\'s height; the page itself never scrolls', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { shell: true });
  const seen = await page.evaluate(() => {
    const shell = document.getElementById('shell');
    const before = shell.getBoundingClientRect().height;
    document.documentElement.style.setProperty('--app-height', '500px');
    return {
      before, after: shell.getBoundingClientRect().height,
      html: getComputedStyle(document.documentElement).overflow, body: getComputedStyle(document.body).overflow,
      sizing: getComputedStyle(document.querySelector('.sidebar'), '::before').boxSizing,
    };
  });
  assert.deepEqual(seen, { before: 760, after: 500, html: 'hidden', body: 'hidden', sizing: 'border-box' });
}));

// platform, the top bar's padding, where the brand goes. The window manager draws the window's
// buttons in its own title bar, so no platform of this program keeps room for them.
const PLATFORMS = [
  ['linux', '0px 10px 0px 16px', 'flex-start'],
  ['windows', '0px 10px 0px 16px', 'flex-start'],
  ['macos', '0px 10px 0px 16px', 'flex-start'],
  ['web', '0px 16px', 'flex-start'],
];

test('the top bar starts the brand at the left with no room kept for window buttons', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { shell: true });
  for (const [platform, padding, justify] of PLATFORMS) {
    await page.evaluate((value) => { document.documentElement.dataset.platform = value; }, platform);
    assert.deepEqual(await computed(page, '.sidebar-top', ['padding', 'justify-content', 'height']),
      { padding, 'justify-content': justify, height: '60px' }, platform);
  }
}));

// ---------------------------------------------------------------------------------------------
// Components

test('avatars: the accent without a hue; a hue wins everywhere, call tiles included, in both themes', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '<span class="avatar" id="plain">A</span>'
    + '<span class="avatar avatar-sm hue-3" id="small">B<span class="presence"></span></span>'
    + '<section class="call"><div class="call-stage"><div class="call-grid"><div class="tile">'
    + '<div class="tile-face"><span class="avatar avatar-xl hue-6" id="tile">C</span></div></div></div></div></section>'
    + '<div class="msg"><span class="avatar hue-1" id="msg">D</span><div class="msg-main"></div></div>');
  const read = async () => ({
    plain: await computed(page, '#plain', ['background-color', 'color', 'width', 'text-transform']),
    small: await computed(page, '#small', ['background-color', 'color', 'width']),
    tile: await computed(page, '#tile', ['background-color', 'color', 'width', 'border-radius']),
    msg: await computed(page, '#msg', ['background-color', 'width']),
    presence: await computed(page, '#small .presence', ['width', 'background-color']),
  });
  assert.deepEqual(await read(), {
    plain: { 'background-color': 'rgb(232, 235, 250)', color: 'rgb(68, 71, 145)', width: '34px', 'text-transform': 'uppercase' },
    small: { 'background-color': 'rgb(180, 231, 234)', color: 'rgb(0, 85, 92)', width: '24px' },
    tile: { 'background-color': 'rgb(245, 198, 228)', color: 'rgb(107, 0, 67)', width: '72px', 'border-radius': '22px' },
    msg: { 'background-color': 'rgb(253, 207, 180)', width: '32px' },
    presence: { width: '9px', 'background-color': 'rgb(107, 183, 0)' },
  });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  const dark = await read();
  assert.equal(dark.plain['background-color'], 'rgb(51, 52, 92)');
  assert.equal(dark.small['background-color'], 'rgb(0, 58, 64)');
  assert.equal(dark.tile['background-color'], 'rgb(74, 0, 47)');
  assert.equal(dark.tile.color, 'rgb(243, 188, 224)');
}));

test('the presence dot\'s ring takes the colour behind the avatar', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { shell: true });
  await page.evaluate(() => {
    const dot = () => '<span class="avatar avatar-sm">A<span class="presence"></span></span>';
    document.getElementById('conversations').innerHTML = `<button class="conv-row" id="row">${dot()}</button>`
      + `<button class="conv-row active" id="active">${dot()}</button>`;
    document.getElementById('conv-title').innerHTML = dot();
    document.getElementById('timeline').innerHTML = `<div class="msg">${dot()}</div>`;
    document.getElementById('details').hidden = false;
    document.getElementById('details').innerHTML = dot();
    document.getElementById('dialogs').innerHTML = `<div class="dialog-backdrop"><div class="dialog">${dot()}</div></div>`;
  });
  const ring = (sel) => page.evaluate((s) => getComputedStyle(document.querySelector(s + ' .presence')).boxShadow, sel);
  const expected = [
    ['#row', 'rgb(235, 235, 235)'], // --sidebar-bg
    ['#active', 'rgb(255, 255, 255)'], // --side-active
    ['#conv-title', 'rgb(255, 255, 255)'], // --card
    ['#timeline', 'rgb(245, 245, 245)'], // --chat-bg
    ['#details', 'rgb(255, 255, 255)'], // --card
    ['.dialog', 'rgb(255, 255, 255)'], // --bg
  ];
  for (const [sel, colour] of expected) assert.equal(await ring(sel), `${colour} 0px 0px 0px 2px`, sel);
  await page.evaluate(() => { document.getElementById('dialogs').innerHTML = ''; });
  await page.hover('#row');
  assert.equal(await ring('#row'), 'rgb(224, 224, 224) 0px 0px 0px 2px', 'a hovered row: --side-hover');
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await page.mouse.move(1000, 700);
  assert.equal(await ring('#row'), 'rgb(10, 10, 10) 0px 0px 0px 2px', 'dark sidebar');
  assert.equal(await ring('#timeline'), 'rgb(31, 31, 31) 0px 0px 0px 2px', 'dark timeline');
}));

test('action buttons, and "danger" on round call buttons, menu items and tags keeps their own looks', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '<button class="primary" id="p">Go</button><button class="secondary small" id="s">S</button>'
    + '<button class="danger wide" id="d">Delete</button><button class="primary" id="off" disabled>Off</button>'
    + '<button class="round danger" id="r">x</button><button class="context-item danger" id="c">Leave</button>'
    + '<span class="tag danger" id="t">Removed</span><button class="icon-button small" id="i">i</button>');
  const props = ['background-color', 'color', 'min-height', 'padding', 'border-top-width', 'font-size', 'font-weight', 'border-radius', 'box-shadow', 'opacity'];
  const got = {};
  for (const id of ['p', 's', 'd', 'off', 'r', 'c', 't', 'i']) got[id] = await computed(page, '#' + id, props);
  assert.deepEqual(got.p, {
    'background-color': 'rgb(91, 95, 199)', color: 'rgb(255, 255, 255)', 'min-height': '36px', padding: '0px 14px',
    'border-top-width': '1px', 'font-size': '12.6875px', 'font-weight': '600', 'border-radius': '8px',
    'box-shadow': 'rgba(0, 0, 0, 0.1) 0px 1px 2px 0px', opacity: '1',
  });
  assert.deepEqual([got.s['min-height'], got.s.padding, got.s['border-radius'], got.s['background-color']],
    ['30px', '0px 11px', '6px', 'rgb(255, 255, 255)']);
  assert.deepEqual([got.d.color, got.d['min-height'], got.d['border-radius'], got.d['font-size']],
    ['rgb(180, 35, 24)', '44px', '10px', '13.775px']);
  assert.deepEqual([got.off.opacity, got.off['box-shadow']], ['0.5', 'none']);
  assert.deepEqual([got.r['background-color'], got.r.color, got.r.padding, got.r['border-top-width'], got.r['box-shadow']],
    ['rgb(220, 38, 38)', 'rgb(255, 255, 255)', '0px', '0px', 'none']);
  assert.deepEqual(await computed(page, '#r', ['width', 'height', 'border-radius']), { width: '40px', height: '40px', 'border-radius': '50%' });
  assert.deepEqual([got.c.color, got.c['border-top-width'], got.c['min-height'], got.c['box-shadow'], got.c.padding],
    ['rgb(180, 35, 24)', '0px', '0px', 'none', '7px 10px']);
  assert.deepEqual([got.t['background-color'], got.t.color, got.t['border-top-width'], got.t['min-height']],
    ['rgb(254, 243, 242)', 'rgb(180, 35, 24)', '0px', '0px']);
  assert.deepEqual(await computed(page, '#i', ['width', 'height', 'border-radius']), { width: '26px', height: '26px', 'border-radius': '6px' });
}));

test('a checked menu item without an icon shows the dot; one with an icon never does', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '<div class="context-menu">'
    + '<button class="context-item checked" id="bare"><span class="context-icon"></span>Mute</button>'
    + '<button class="context-item checked" id="iconed"><span class="context-icon"><svg class="icon"></svg></span>Pin</button>'
    + '<button class="context-item" id="plain"><span class="context-icon"></span>Other</button></div>');
  const dot = (id) => computed(page, `#${id} .context-icon`, ['content', 'width', 'height', 'background-color'], '::before');
  assert.deepEqual(await dot('bare'), { content: '""', width: '6px', height: '6px', 'background-color': 'rgb(36, 36, 36)' });
  assert.equal((await dot('iconed')).content, 'none');
  assert.equal((await dot('plain')).content, 'none');
}));

const MESSAGES = '<div class="timeline" id="tl">'
  + '<article class="msg" id="theirs"><span class="avatar">A</span><div class="msg-main">'
  + '<div class="msg-head"><b>Ann</b><time>10:00</time></div><div class="msg-text">hi '
  + '<span class="mention mention-self" id="their-self">@Bo</span></div>'
  + '<div class="msg-tools"><div class="react"><button class="icon-button small" id="react">r</button>'
  + '<div class="react-picker" hidden><button>👍</button></div></div></div></div></article>'
  + '<article class="msg mine" id="mine"><span class="avatar">B</span><div class="msg-main">'
  + '<div class="msg-head"><b id="my-name">Bo</b><time>10:01</time></div><div class="msg-text">'
  + '<span class="mention mention-self" id="my-self">@everyone</span> '
  + '<span class="mention mention-ai" id="my-ai">@Lumra AI</span></div></div></article>'
  + '<article class="msg grouped" id="grouped"><span class="msg-gutter-time" id="gutter">10:02</span><div class="msg-main">'
  + '<div class="msg-text">again</div></div></article></div>';

test('messages: the user\'s own shows no avatar or name and tints its mentions; others are on the left', LIMIT, withPage(async ({ page }) => {
  await fixture(page, MESSAGES);
  const got = await page.evaluate(() => {
    const s = (sel) => getComputedStyle(document.querySelector(sel));
    const r = (sel) => document.querySelector(sel).getBoundingClientRect();
    return {
      myAvatar: s('#mine > .avatar').display, myName: s('#my-name').display,
      myBubble: s('#mine .msg-main').backgroundColor, theirBubble: s('#theirs .msg-main').backgroundColor,
      mySelf: s('#my-self').backgroundColor, myAi: s('#my-ai').backgroundColor,
      theirSelf: s('#their-self').backgroundColor,
      mineRight: Math.round(document.getElementById('tl').getBoundingClientRect().right - r('#mine').right),
      theirsLeft: Math.round(r('#theirs').left - document.getElementById('tl').getBoundingClientRect().left),
      columns: s('#theirs').gridTemplateColumns.split(' ')[0], gap: s('#theirs').columnGap,
      grouped: s('#grouped').paddingTop,
    };
  });
  assert.deepEqual(got, {
    myAvatar: 'none', myName: 'none', myBubble: 'rgb(232, 235, 250)', theirBubble: 'rgb(255, 255, 255)',
    mySelf: 'rgba(91, 95, 199, 0.22)', myAi: 'rgba(109, 63, 216, 0.16)', theirSelf: 'rgb(232, 235, 250)',
    mineRight: 16, theirsLeft: 16, columns: '32px', gap: '10px', grouped: '2px',
  });
}));

test('day separators and the new-messages marker: a pill on a line 24 in from the sides with 10 free beside it', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { shell: true });
  await page.evaluate(() => {
    document.getElementById('timeline').innerHTML = '<div class="day">Today</div><div class="new-marker">New</div>';
  });
  // Sample the painted pixels along the pill's middle row: where the line shows and where it does not.
  const geometry = await page.evaluate(() => {
    const timeline = document.getElementById('timeline').getBoundingClientRect();
    const pill = document.querySelector('.day').getBoundingClientRect();
    const line = getComputedStyle(document.querySelector('.day'), '::before');
    return {
      timeline: { left: timeline.left, right: timeline.right }, pill: { left: pill.left, right: pill.right, top: pill.top, height: pill.height },
      lineColour: line.backgroundColor, markerColour: getComputedStyle(document.querySelector('.new-marker')).color,
    };
  });
  assert.ok(geometry.pill.right - geometry.pill.left < 120, 'the pill is as wide as its label');
  assert.equal(geometry.lineColour, 'rgb(224, 224, 224)');
  assert.equal(geometry.markerColour, 'rgb(180, 35, 24)');
  const y = Math.round(geometry.pill.top + geometry.pill.height / 2);
  const shot = await page.screenshot({ clip: { x: 0, y, width: 1120, height: 1 } });
  const row = firstRow(shot);
  const at = (x) => row[Math.round(x)];
  const line = [224, 224, 224];
  const bg = [245, 245, 245];
  assert.deepEqual(at(geometry.timeline.left + 30), line, 'the line runs on the left');
  assert.deepEqual(at(geometry.timeline.right - 30), line, 'and on the right');
  assert.deepEqual(at(geometry.timeline.left + 20), bg, '24 free at the left side');
  assert.deepEqual(at(geometry.timeline.right - 20), bg, '24 free at the right side');
  assert.deepEqual(at(geometry.pill.left - 6), bg, 'free beside the pill');
  assert.deepEqual(at(geometry.pill.right + 6), bg);
  assert.deepEqual(at(geometry.pill.left - 14), line, 'the line comes up to 10 from the pill');
}));

test('a message\'s tool bar shows on hover and stays while its picker is open after the pointer left', LIMIT, withPage(async ({ page }) => {
  await fixture(page, MESSAGES);
  const tools = () => page.evaluate(() => getComputedStyle(document.querySelector('#theirs .msg-tools')).display);
  const gutter = () => page.evaluate(() => getComputedStyle(document.getElementById('gutter')).visibility);
  await page.mouse.move(1100, 740);
  assert.equal(await tools(), 'none');
  assert.equal(await gutter(), 'hidden');
  await page.hover('#grouped .msg-main');
  assert.equal(await gutter(), 'visible', 'the gutter time shows on hover');
  await page.hover('#theirs .msg-main');
  assert.equal(await tools(), 'flex');
  await page.click('#react');
  await page.evaluate(() => { document.querySelector('.react-picker').hidden = false; });
  await page.mouse.move(1100, 740);
  assert.equal(await tools(), 'flex', 'kept while the picker is open');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.react-picker')).display), 'flex');
}));

test('touch screens: no hover tools; the tapped message shows its tools and an accent outline', LIMIT, async () => {
  const context = await browser.newContext({ viewport: { width: 800, height: 700 }, hasTouch: true, isMobile: true });
  try {
    const page = await context.newPage();
    await page.goto(site.url, { waitUntil: 'load' });
    assert.equal(await page.evaluate(() => matchMedia('(hover: none)').matches), true, 'the emulated screen has no hover');
    await fixture(page, MESSAGES);
    const seen = () => page.evaluate(() => ({
      tools: getComputedStyle(document.querySelector('#theirs .msg-tools')).display,
      outline: ((st) => (st.outlineStyle === 'none' ? 'none' : [st.outlineStyle, st.outlineWidth, st.outlineColor].join(' ')))(
        getComputedStyle(document.querySelector('#theirs .msg-main'))),
      button: getComputedStyle(document.getElementById('react')).width,
    }));
    await page.hover('#theirs .msg-main');
    assert.deepEqual(await seen(), { tools: 'none', outline: 'none', button: '34px' });
    await page.evaluate(() => document.getElementById('theirs').classList.add('show-tools'));
    assert.deepEqual(await seen(), { tools: 'flex', outline: 'solid 2px rgba(91, 95, 199, 0.35)', button: '34px' });
  } finally {
    await context.close();
  }
});

test('the composer\'s hint sits 8 below the box, 2 below a shown assistant note', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { shell: true });
  await page.evaluate(() => { document.getElementById('composer').hidden = false; });
  const margin = () => computed(page, '.composer-hint', ['margin-top']);
  assert.deepEqual(await margin(), { 'margin-top': '8px' });
  await page.evaluate(() => { document.getElementById('ai-hint').hidden = false; });
  assert.deepEqual(await margin(), { 'margin-top': '2px' });
  assert.deepEqual(await computed(page, '.ai-hint', ['color', 'display']), { color: 'rgb(109, 63, 216)', display: 'flex' });
  await page.setViewportSize({ width: 700, height: 760 });
  await page.evaluate(() => { document.body.dataset.view = 'conversation'; });
  assert.deepEqual(await computed(page, '.composer-hint', ['display']), { display: 'none' }, 'no hint on phones');
}));

test('a minimised call is one row: no tiles or waiting line, small round buttons', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { shell: true });
  await page.evaluate(() => {
    const call = document.getElementById('call');
    call.hidden = false;
    call.innerHTML = '<div class="call-stage"><header class="call-head"><span class="call-lock"></span>'
      + '<span class="call-title">Call</span><span class="call-clock">0:01</span></header>'
      + '<div class="call-grid"><div class="tile"><span class="tile-name">Ann</span></div></div>'
      + '<p class="call-waiting">Waiting</p><div class="call-controls"><button class="round off">m</button>'
      + '<button class="round danger">x</button></div></div>';
  });
  const read = () => page.evaluate(() => {
    const s = (sel) => getComputedStyle(document.querySelector(sel));
    const call = document.getElementById('call').getBoundingClientRect();
    const pane = document.getElementById('conversation').getBoundingClientRect();
    return {
      stage: s('.call-stage').flexDirection, grid: s('.call-grid').display, waiting: s('.call-waiting').display,
      round: s('.round').width, off: [s('.round.off').backgroundColor, s('.round.off').color],
      tile: [s('.tile').width, s('.tile').height, s('.tile').backgroundColor],
      share: Math.round((call.height / pane.height) * 100),
      lock: s('.call-lock').color,
    };
  });
  const open = await read();
  assert.deepEqual(open, {
    stage: 'column', grid: 'flex', waiting: 'block', round: '40px', off: ['rgb(255, 255, 255)', 'rgb(17, 17, 17)'],
    tile: ['320px', '180px', 'rgb(26, 26, 26)'], share: 58, lock: 'rgb(74, 222, 128)',
  });
  await page.evaluate(() => {
    document.querySelector('.call-grid').style.setProperty('--tile-w', '200px');
    document.getElementById('call').classList.add('minimized');
  });
  const small = await read();
  assert.deepEqual([small.stage, small.grid, small.waiting, small.round, small.tile[0]], ['row', 'none', 'none', '34px', '200px']);
}));

// selector, property, desktop value, phone value (390 px wide).
const PHONE = [
  ['.composer-box', 'border-top-left-radius', '8px', '22px'],
  ['.composer-box', 'padding', '6px 6px 6px 10px', '4px 4px 4px 10px'],
  ['#composer-input', 'min-height', '32px', '36px'],
  ['#composer-input', 'font-size', '14.065px', '16px'],
  ['.composer', 'padding', '4px 16px 14px', '0px 10px 10px'],
  ['#theirs', 'column-gap', '10px', '8px'],
  ['#theirs > .avatar', 'width', '32px', '30px'],
  ['#theirs .msg-tools', 'right', 'auto', '0px'],
  ['.conv-head', 'gap', '12px', '6px'],
  ['.back-button', 'display', 'none', 'grid'],
  ['.sidebar-search kbd', 'display', 'block', 'none'],
  ['.toasts', 'bottom', '20px', '80px'],
  ['.toast', 'text-align', 'start', 'center'],
];

test('phone widths: the composer, messages, header and toasts take their phone sizes', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { shell: true });
  await page.evaluate((messages) => {
    document.body.dataset.view = 'conversation';
    document.getElementById('composer').hidden = false;
    document.getElementById('timeline').innerHTML = messages;
    document.getElementById('conv-title').innerHTML = '<button class="icon-button back-button">b</button><span class="conv-title-text"><b>general</b></span>';
    document.getElementById('toasts').innerHTML = '<div class="toast">Saved</div>';
  }, MESSAGES);
  const read = async () => {
    const out = [];
    for (const [sel, prop] of PHONE) out.push([sel, prop, (await computed(page, sel, [prop]))[prop]]);
    return out;
  };
  assert.deepEqual(await read(), PHONE.map(([sel, prop, desktop]) => [sel, prop, desktop]), 'desktop');
  await page.setViewportSize({ width: 390, height: 760 });
  assert.deepEqual(await read(), PHONE.map(([sel, prop, , phone]) => [sel, prop, phone]), 'phone');
  const mine = await page.evaluate(() => {
    const tl = document.getElementById('tl').getBoundingClientRect();
    const r = document.getElementById('mine').getBoundingClientRect();
    return { right: Math.round(tl.right - r.right), maxWidth: getComputedStyle(document.getElementById('mine')).maxWidth };
  });
  assert.deepEqual(mine, { right: 10, maxWidth: 'calc(100% - 48px)' }, 'own messages: 10 in from the right, 38 kept free at the left');
}));

test('a disabled person is at half opacity and gets no hover background', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '<div class="picker"><div class="people-list">'
    + '<button class="person" id="on">Ann</button><button class="person" id="off" disabled>Bo</button>'
    + '<button class="person disabled" id="marked">Cy</button></div></div>');
  const look = (id) => computed(page, '#' + id, ['background-color', 'opacity']);
  await page.hover('#on');
  await settle(page);
  assert.deepEqual(await look('on'), { 'background-color': 'rgb(245, 245, 245)', opacity: '1' });
  for (const id of ['off', 'marked']) {
    await page.hover('#' + id, { force: true });
    await settle(page);
    assert.deepEqual(await look(id), { 'background-color': 'rgba(0, 0, 0, 0)', opacity: '0.5' }, id);
  }
}));

test('a long member list scrolls inside the details panel, which clips to its corners', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { shell: true });
  const got = await page.evaluate(() => {
    const details = document.getElementById('details');
    details.hidden = false;
    const rows = Array.from({ length: 60 }, (_, i) => `<div class="member-row"><span class="avatar">M</span>`
      + `<div class="person-text"><strong>Member ${i}</strong><span>member${i}@example.test</span></div></div>`).join('');
    details.innerHTML = `<header class="details-head"><h2>Details</h2></header><section class="details-section"><h3>Members</h3>${rows}</section>`;
    const s = getComputedStyle(details);
    const section = document.querySelector('.details-section').getBoundingClientRect();
    const row = document.querySelector('.member-row').getBoundingClientRect();
    return {
      overflowY: s.overflowY, radius: s.borderTopLeftRadius, scrolls: details.scrollHeight > details.clientHeight,
      bottom: Math.round(details.getBoundingClientRect().bottom), rowReach: [Math.round(section.left + 18 - row.left), Math.round(row.width - (section.width - 36))],
    };
  });
  assert.deepEqual(got, { overflowY: 'auto', radius: '12px', scrolls: true, bottom: 750, rowReach: [6, 12] });
}));

// A member row as the details panel builds it: a long name, the "gets access" line or a locked
// person's "Restore access", and the remove button.
const MEMBER_ROWS = [
  ['Bea Ortiz-Villanueva de la Fuente', 'Member', '<button class="secondary small" type="button" id="restore">Restore access</button>'],
  ['Cyrus Parkinson-Whitfield', 'Member · gets access when they first open Lumra Chat', ''],
  ['Dana Quistgaard', 'Owner', '<span class="tag danger">Key warning</span>'],
].map(([name, role, tool], i) => `<div class="member-row"><span class="avatar avatar-sm hue-${i}" aria-hidden="true">AB</span>`
  + `<div class="person-text"><b>${name}</b><small>${role}</small></div><div class="member-tools">${tool}`
  + `<button class="icon-button small remove" type="button" aria-label="Remove"><svg class="icon" viewBox="0 0 16 16"><path d="M4 4l8 8M12 4l-8 8"/></svg></button></div></div>`).join('');

test('member rows with long lines and their buttons fit the details panel: it never scrolls sideways, also at the floating width and in dark', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { shell: true });
  const measure = () => page.evaluate((rows) => {
    const details = document.getElementById('details');
    details.hidden = false;
    details.innerHTML = '<header class="details-head"><h2>Details</h2></header>'
      + '<section class="details-section"><h3>Conversation</h3><p class="details-name">design-review</p>'
      + '<button class="secondary small" type="button">Edit name and topic</button></section>'
      + `<section class="details-section"><h3>People · 3</h3>${rows}</section>`;
    // Focusing a button scrolls it into view, as Tab does: the panel must have nowhere to go sideways.
    for (const b of details.querySelectorAll('button')) b.focus();
    const panel = details.getBoundingClientRect();
    const section = details.querySelector('.details-section:last-child').getBoundingClientRect();
    const rect = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, width: r.width }; };
    return {
      overflow: [details.scrollWidth - details.clientWidth, details.scrollLeft],
      panel: { left: panel.left, right: panel.left + details.clientWidth },
      // Rows reach 6 px into the section's padding on each side (for their hover look), no further.
      rows: Array.from(details.querySelectorAll('.member-row'), (r) => [rect(r).left - section.left, section.right - rect(r).right]),
      buttons: Array.from(details.querySelectorAll('.member-row button, .member-row .tag'), rect),
      // Per line: cut short (ellipsized), and how many lines it takes.
      text: Array.from(details.querySelectorAll('.member-row .person-text > *'),
        (t) => [t.scrollWidth > t.clientWidth, Math.round(t.getBoundingClientRect().height / parseFloat(getComputedStyle(t).lineHeight))]),
      heading: details.querySelector('.details-section h3').getBoundingClientRect().left - panel.left,
    };
  }, MEMBER_ROWS);
  for (const [width, scheme] of [[1120, 'light'], [1120, 'dark'], [900, 'light'], [760, 'dark']]) {
    const at = `${width} ${scheme}`;
    await page.setViewportSize({ width, height: 780 });
    await page.emulateMedia({ colorScheme: scheme });
    const got = await measure();
    assert.deepEqual(got.overflow, [0, 0], `${at}: no sideways overflow or scroll`);
    assert.equal(got.heading, 18, `${at}: the section titles start at the section's padding`);
    assert.deepEqual(got.rows, [[12, 12], [12, 12], [12, 12]], `${at}: rows inside their section`);
    assert.equal(got.buttons.length, 5);
    for (const b of got.buttons) {
      assert.ok(b.left >= got.panel.left && b.right <= got.panel.right - 12, `${at}: a button inside the panel: ${JSON.stringify(b)} in ${JSON.stringify(got.panel)}`);
    }
    // The buttons keep their size; the long lines give way: a name ellipsizes, as in the other
    // person rows, the status line wraps so it is read whole.
    assert.ok(got.buttons.every((b) => b.width >= 24), `${at}: buttons keep their size`);
    assert.deepEqual(got.text, [[true, 1], [false, 1], [false, 1], [false, 2], [true, 1], [false, 1]], `${at}: names and status lines`);
  }
}));

test('dialogs are 460 (wide 720) on the desktop and full-width bottom sheets on phones', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { screen: 'app' });
  await page.evaluate(() => {
    document.getElementById('dialogs').innerHTML = '<div class="dialog-backdrop"><div class="dialog" id="plain"><header class="dialog-head"><h2>A</h2></header><div class="dialog-body"><div class="dialog-actions"><button class="secondary">No</button><button class="primary">Yes</button></div></div></div></div>'
      + '<div class="dialog-backdrop"><div class="dialog dialog-wide" id="wide"></div></div>';
  });
  const box = (id) => page.evaluate((i) => {
    const r = document.getElementById(i).getBoundingClientRect();
    return { w: Math.round(r.width), bottom: Math.round(r.bottom), radius: getComputedStyle(document.getElementById(i)).borderTopLeftRadius };
  }, id);
  assert.equal((await box('plain')).w, 460);
  assert.equal((await box('wide')).w, 720);
  assert.deepEqual(await computed(page, '.dialog-backdrop', ['z-index', 'background-color', 'backdrop-filter']),
    { 'z-index': '50', 'background-color': 'rgba(0, 0, 0, 0.36)', 'backdrop-filter': 'blur(8px)' });
  await page.setViewportSize({ width: 390, height: 700 });
  await settle(page);
  assert.deepEqual(await box('plain'), { w: 390, bottom: 700, radius: '20px' });
  const buttons = await page.evaluate(() => Array.from(document.querySelectorAll('#plain .dialog-actions button'))
    .map((b) => [Math.round(b.getBoundingClientRect().width), b.getBoundingClientRect().height >= 44]));
  assert.equal(buttons[0][0], buttons[1][0], 'the action buttons share the row equally');
  assert.deepEqual(buttons.map((b) => b[1]), [true, true]);
}));

test('stacking order: overlay, mention menu, picker, phone details, phone call, dialogs, menu, incoming calls, toasts', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '<div class="mention-menu" id="mm"></div><div class="react-picker" id="rp"></div>'
    + '<div class="dialog-backdrop" id="db"></div><div class="context-menu" id="cm"></div>'
    + '<div class="incoming-stack" id="is"></div><div class="toasts" id="ts"></div>', { shell: true });
  const z = await page.evaluate(() => ['mm', 'rp', 'db', 'cm', 'is', 'ts'].map((id) => Number(getComputedStyle(document.getElementById(id)).zIndex)));
  assert.deepEqual(z, [10, 20, 50, 60, 70, 80]);
  await page.evaluate(() => document.getElementById('conversation').classList.add('dropping'));
  assert.deepEqual(await computed(page, '#conversation', ['content', 'z-index', 'pointer-events'], '::after'),
    { content: '"Drop to encrypt and attach"', 'z-index': '5', 'pointer-events': 'none' });
  await page.setViewportSize({ width: 700, height: 760 });
  await page.evaluate(() => {
    document.body.dataset.view = 'conversation';
    document.getElementById('details').hidden = false;
    document.getElementById('call').hidden = false;
  });
  assert.deepEqual([(await computed(page, '#details', ['z-index']))['z-index'], (await computed(page, '#call', ['z-index', 'position']))],
    ['40', { 'z-index': '45', position: 'fixed' }]);
}));

test('a toast that is leaving fades out and moves 6 px down over 0.3 s', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '', { screen: 'app' });
  await page.evaluate(() => { document.getElementById('toasts').innerHTML = '<div class="toast toast-error" id="t">Nope</div>'; });
  await animationsSettled(page, '#t');
  assert.deepEqual(await computed(page, '#t', ['color', 'opacity', 'transition-duration']),
    { color: 'rgb(180, 35, 24)', opacity: '1', 'transition-duration': '0.3s, 0.3s' });
  const place = await page.evaluate(() => {
    const r = document.getElementById('t').getBoundingClientRect();
    return { centre: Math.round(r.left + r.width / 2), bottom: Math.round(r.bottom) };
  });
  assert.deepEqual(place, { centre: 560, bottom: 760 - 20 }, 'centred, 20 above the bottom');
  await page.setViewportSize({ width: 800, height: 760 });
  await page.evaluate(() => { document.getElementById('toasts').insertAdjacentHTML('beforeend', '<div class="toast" id="long"></div>'); });
  await page.evaluate(() => { document.getElementById('long').textContent = 'A long sentence that goes on. '.repeat(12); });
  assert.equal(await page.evaluate(() => Math.round(document.getElementById('long').getBoundingClientRect().width)), 480,
    'a long toast takes its full 480 px in a window narrower than twice that');
  const leaving = await page.evaluate(() => {
    const toast = document.getElementById('t');
    toast.classList.add('leaving');
    return toast.getAnimations().map((a) => a.transitionProperty).sort();
  });
  assert.deepEqual(leaving, ['opacity', 'transform'], 'leaving starts both transitions');
  await animationsSettled(page, '#t');
  assert.deepEqual(await computed(page, '#t', ['opacity', 'transform']), { opacity: '0', transform: 'matrix(1, 0, 0, 1, 0, 6)' });
}));

test('reduced motion: the spinner fades in without turning, the assistant\'s dots stand at 60 %', LIMIT, withPage(async ({ page }) => {
  await fixture(page, '<span class="connecting" id="spin"></span><span class="ai-dots"><i></i><i></i><i></i></span>');
  const names = () => page.evaluate(() => [getComputedStyle(document.getElementById('spin')).animationName,
    getComputedStyle(document.querySelector('.ai-dots > i')).animationName]);
  assert.deepEqual(await names(), ['connecting-in, connecting-spin', 'ai-dot']);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.deepEqual(await names(), ['connecting-in', 'none']);
  assert.equal((await computed(page, '.ai-dots > i', ['opacity'])).opacity, '0.6');
}));

// ---------------------------------------------------------------------------------------------
// A sheet for Chromium 102

// Strips comments and string contents, keeping offsets irrelevant: only structure matters here.
function stripSheet(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, ' ').replace(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'/g, '""');
}

// At-rules whose blocks hold rules (or keyframes) rather than declarations.
const GROUPING = /^@(media|supports|keyframes|-webkit-keyframes|font-face|page)\b/;

// Features newer than the web view's engine: [what, a pattern over the sheet without comments].
const TOO_NEW = [
  [':has()', /:has\(/i],
  ['color-mix()', /color-mix\(/i],
  ['container queries', /@container\b|\bcontainer(-type|-name)?\s*:|\bcq(w|h|i|b|min|max)\b/i],
  ['cascade layers with @scope or @starting-style', /@(scope|starting-style|position-try|view-transition)\b/i],
  ['light-dark()', /light-dark\(/i],
  ['newer colour spaces', /\b(oklch|oklab|lab|lch|color)\(/i],
  ['relative colours', /\(\s*from\s/i],
  ['dynamic viewport units', /\d(dvh|svh|lvh|dvw|svw|lvw|dvb|svb|lvb|dvi|svi|lvi|vi|vb)\b/i],
  ['line-height units', /\d(lh|rlh|cap|rcap|ic|ric)\b/i],
  ['text-wrap', /\btext-wrap(-mode|-style)?\s*:/i],
  ['subgrid', /\bsubgrid\b/i],
  ['individual transforms', /(^|[;{\s])(translate|scale|rotate)\s*:/i],
  ['stepped math', /\b(round|mod|rem|abs|sign|pow|sqrt|hypot|log|exp|sin|cos|tan|asin|acos|atan|atan2)\(/i],
  ['anchor positioning', /\banchor(-name|-size)?\s*[:(]|\bposition-anchor\b/i],
  ['field-sizing', /\bfield-sizing\s*:/i],
  [':modal, :user-valid and friends', /:(modal|user-valid|user-invalid|popover-open|open|closed|state)\b/i],
  ['scroll-driven animations', /\banimation-(timeline|range)\s*:|\bscroll-timeline|\bview-timeline/i],
  ['media query ranges', /@media[^{]*[<>=]/i],
  ['the nesting selector', /&/],
];

// Problems found in a sheet: nested rules and every feature above.
function unsupported(text) {
  const sheet = stripSheet(text);
  const problems = [];
  for (const [what, pattern] of TOO_NEW) if (pattern.test(sheet)) problems.push(what);
  // Block structure: a "{" inside a block of declarations is a nested rule.
  const stack = [];
  let prelude = '';
  for (const ch of sheet) {
    if (ch === '{') {
      const head = prelude.trim();
      const parent = stack[stack.length - 1];
      if (parent === 'declarations') problems.push(`a rule nested in another: "${head.slice(0, 40)}"`);
      stack.push(GROUPING.test(head) && !/^@font-face|^@page/.test(head) ? 'rules' : 'declarations');
      prelude = '';
    } else if (ch === '}') {
      if (!stack.length) problems.push('an unbalanced "}"');
      stack.pop();
      prelude = '';
    } else if (ch === ';') {
      prelude = '';
    } else {
      prelude += ch;
    }
  }
  if (stack.length) problems.push('an unclosed block');
  return problems;
}

// Each sample must be refused, so the check can fail for each kind of fault it looks for.
const REFUSED = [
  '.a { color: red; .b { color: blue; } }',
  '.a { &:hover { color: red; } }',
  '.a:has(.b) { color: red; }',
  '.a { background: color-mix(in srgb, red 20%, white); }',
  '@container (min-width: 400px) { .a { color: red; } }',
  '.a { height: 100dvh; }',
  '.a { text-wrap: balance; }',
  '.a { scale: 1.1; }',
  '@media (width <= 700px) { .a { color: red; } }',
  '.a { color: light-dark(white, black); }',
  '.a { color: oklch(0.7 0.1 200); }',
  '@media (max-width: 700px) { .a { .b { color: red; } } }',
  '.a { color: red; ',
];

test('the sheet uses nothing newer than the web view\'s engine (Chromium 102)', () => {
  for (const sample of REFUSED) assert.notDeepEqual(unsupported(sample), [], sample);
  assert.deepEqual(unsupported('@media (max-width: 700px) { .a { transform: scale(1.1); } } @keyframes k { from { opacity: 0; } }'), []);
  assert.deepEqual(unsupported(SHEET), []);
});

test('the browser keeps every rule of the sheet: none is dropped for a selector it cannot read', LIMIT, withPage(async ({ page }) => {
  // Chromium drops a whole rule whose selector it cannot parse; count the style rules and
  // keyframes it kept against the blocks written (less the grouping blocks around them).
  const kept = await page.evaluate(() => {
    const sheet = Array.from(document.styleSheets).find((s) => s.href && s.href.endsWith('/app.css'));
    let rules = 0;
    const count = (list) => {
      for (const rule of list) {
        if (rule.selectorText !== undefined || rule.keyText !== undefined) rules += 1;
        else if (rule.cssRules) count(rule.cssRules);
      }
    };
    count(sheet.cssRules);
    return rules;
  });
  const stripped = stripSheet(SHEET);
  const blocks = (stripped.match(/\{/g) || []).length;
  const groupings = (stripped.match(/@(media|keyframes|supports)[^{]*\{/g) || []).length;
  assert.ok(kept > 100);
  assert.equal(kept, blocks - groupings, 'every rule survived parsing');
}));
