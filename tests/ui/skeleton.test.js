// The page skeleton: document settings, every fixed region, static icons, drag regions, scripts.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { serveUi, openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');

const LIMIT = { timeout: 120000 };
let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

// id, tag, classes, parent id ('' for body), hidden, other attributes that must hold.
const REGIONS = [
  ['gate', 'section', 'gate', '', true, {}],
  ['gate-card', 'div', 'gate-card', 'gate', false, {}],
  ['shell', 'div', 'shell', '', true, {}],
  ['filter', 'input', '', 'shell', false, {
    type: 'search', placeholder: 'Find a conversation', 'aria-label': 'Find a conversation',
    autocomplete: 'off', spellcheck: 'false',
  }],
  ['conversations', 'nav', 'conversations', 'shell', false, { 'aria-label': 'Conversation list' }],
  ['me', 'div', 'me', 'shell', false, {}],
  ['settings', 'button', 'icon-button on-dark', 'shell', false, { title: 'Settings (Ctrl+,)', 'aria-label': 'Settings', type: 'button' }],
  ['conversation', 'main', 'conversation', 'shell', false, {}],
  ['conv-title', 'div', 'conv-title', 'conversation', false, {}],
  ['conv-actions', 'div', 'conv-actions', 'conversation', false, {}],
  ['call', 'section', 'call', 'conversation', true, { 'aria-label': 'Call' }],
  // A log: arrivals are announced, and the keyboard reaches it to scroll.
  ['timeline', 'div', 'timeline', 'conversation', false, { role: 'log', 'aria-live': 'polite', 'aria-label': 'Messages', tabindex: '0' }],
  ['typing', 'div', 'typing', 'conversation', false, { 'aria-live': 'polite' }],
  ['composer', 'form', 'composer', 'conversation', true, {}],
  ['mention-menu', 'div', 'mention-menu', 'composer', true, { role: 'listbox' }],
  ['attachments', 'div', 'attachments', 'composer', true, {}],
  ['attach', 'button', 'icon-button', 'composer', false, { title: 'Attach files', 'aria-label': 'Attach files', type: 'button' }],
  ['composer-input', 'textarea', '', 'composer', false, { rows: '1', placeholder: 'Message', 'aria-label': 'Message' }],
  ['send', 'button', 'send', 'composer', false, { type: 'submit', title: 'Send (Enter)', 'aria-label': 'Send' }],
  ['file-input', 'input', '', 'composer', true, { type: 'file', multiple: '' }],
  ['ai-hint', 'p', 'ai-hint', 'composer', true, {}],
  ['details', 'aside', 'details', 'shell', true, { 'aria-label': 'Details' }],
  ['incoming', 'div', 'incoming-stack', '', false, {}],
  ['dialogs', 'div', '', '', false, {}],
  ['toasts', 'div', 'toasts', '', false, { 'aria-live': 'polite' }],
];

// The regions the scripts fill start without any content.
const EMPTY = ['gate-card', 'conversations', 'me', 'conv-title', 'conv-actions', 'call', 'timeline', 'typing',
  'mention-menu', 'attachments', 'details', 'incoming', 'dialogs', 'toasts'];

// A native side that never answers `config`: start-up waits on the loading screen, so the page
// is seen as the document and its scripts leave it before any card is drawn.
function silentBridge() {
  const bridge = new NativeBridge();
  bridge.on('config', () => new Promise(() => {}));
  return bridge;
}

function withPage(fn, options = {}) {
  return async () => {
    const opened = await openPage(browser, site, { bridge: silentBridge(), ...options });
    try {
      await fn(opened);
    } finally {
      await opened.close();
    }
  };
}

test('the document carries its language, character set, viewport, title, style sheet and start screen', LIMIT, withPage(async ({ page }) => {
  const doc = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name="viewport"]').content,
    title: document.title,
    sheets: Array.from(document.querySelectorAll('link[rel="stylesheet"]')).map((l) => l.getAttribute('href')),
    screen: document.body.dataset.screen,
    loadedSheet: Array.from(document.styleSheets).some((s) => s.href && s.href.endsWith('/app.css')),
  }));
  assert.deepEqual(doc, {
    lang: 'en', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1, viewport-fit=cover',
    title: 'Lumra Chat', sheets: ['app.css'], screen: 'loading', loadedSheet: true,
  });
}));

test('every region exists once with its tag, classes, place, visibility and attributes, in document order', LIMIT, withPage(async ({ page }) => {
  const found = await page.evaluate((regions) => regions.map(([id, , , parent, , attrs]) => {
    const all = document.querySelectorAll('#' + CSS.escape(id));
    const el = all[0];
    if (!el) return { id, missing: true };
    const container = parent ? document.getElementById(parent) : document.body;
    const attributes = {};
    for (const name of Object.keys(attrs)) attributes[name] = el.getAttribute(name);
    return {
      id, count: all.length, tag: el.localName, classes: el.className, hidden: el.hasAttribute('hidden'),
      inside: parent ? container.contains(el) && container !== el : el.parentElement === document.body,
      attributes,
    };
  }), REGIONS);
  const expected = REGIONS.map(([id, tag, classes, , hidden, attrs]) => ({
    id, count: 1, tag, classes, hidden, inside: true, attributes: attrs,
  }));
  assert.deepEqual(found, expected);

  const order = await page.evaluate((ids) => {
    const els = ids.map((id) => document.getElementById(id));
    return els.every((el, i) => i === 0 || (els[i - 1].compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0);
  }, REGIONS.map((r) => r[0]));
  assert.equal(order, true, 'regions follow the fixed document order');

  const empty = await page.evaluate((ids) => ids.filter((id) => document.getElementById(id).childNodes.length !== 0), EMPTY);
  assert.deepEqual(empty, [], 'regions the scripts fill start empty');
}));

test('the shell holds the three columns and the sidebar its bar, search, list and foot', LIMIT, withPage(async ({ page }) => {
  const layout = await page.evaluate(() => {
    const shell = document.getElementById('shell');
    const sidebar = shell.children[0];
    const main = document.getElementById('conversation');
    return {
      columns: Array.from(shell.children).map((el) => el.localName + '.' + el.className),
      sidebarLabel: sidebar.getAttribute('aria-label'),
      sidebar: Array.from(sidebar.children).map((el) => el.localName + '.' + el.className),
      main: Array.from(main.children).map((el) => el.localName + '.' + el.className),
      gate: Array.from(document.getElementById('gate').children).map((el) => el.className),
      brand: (() => {
        const brand = document.querySelector('.sidebar-top > .brand');
        const img = brand.querySelector('img');
        return { src: img.getAttribute('src'), alt: img.getAttribute('alt'), text: brand.textContent, loaded: img.naturalWidth > 0 };
      })(),
      search: Array.from(document.querySelector('.sidebar-search').children).map((el) => el.localName),
      kbd: document.querySelector('.sidebar-search kbd').textContent,
      foot: Array.from(document.querySelector('.sidebar-foot').children).map((el) => el.id),
      head: Array.from(document.querySelector('.conv-head').children).map((el) => el.id),
    };
  });
  assert.deepEqual(layout, {
    columns: ['aside.sidebar', 'main.conversation', 'aside.details'],
    sidebarLabel: 'Conversations',
    sidebar: ['div.sidebar-top', 'label.sidebar-search', 'nav.conversations', 'footer.sidebar-foot'],
    main: ['header.conv-head', 'section.call', 'div.timeline', 'div.typing', 'form.composer'],
    gate: ['gate-drag', 'gate-card'],
    brand: { src: 'logo.svg', alt: '', text: ' Lumra Chat', loaded: true },
    search: ['svg', 'input', 'kbd'],
    kbd: 'Ctrl+K',
    foot: ['me', 'settings'],
    head: ['conv-title', 'conv-actions'],
  });
}));

test('the composer holds its menu, tray, box, assistant note and hint with their exact texts', LIMIT, withPage(async ({ page }) => {
  const composer = await page.evaluate(() => {
    const form = document.getElementById('composer');
    const box = form.querySelector('.composer-box');
    const hint = form.querySelector('p.composer-hint');
    return {
      children: Array.from(form.children).map((el) => el.id || el.className),
      box: Array.from(box.children).map((el) => el.id),
      aiHint: document.getElementById('ai-hint').textContent,
      aiIcon: document.querySelector('#ai-hint > svg').getAttribute('class'),
      hint: hint.textContent,
      hintKeys: Array.from(hint.querySelectorAll('kbd')).map((k) => k.textContent),
      hintStartsWithIcon: hint.firstChild.localName === 'svg',
      fileInputMultiple: document.getElementById('file-input').multiple,
    };
  });
  assert.deepEqual(composer, {
    children: ['mention-menu', 'attachments', 'composer-box', 'ai-hint', 'composer-hint'],
    box: ['attach', 'composer-input', 'send', 'file-input'],
    aiHint: ' Lumra AI will read this message, and only this one, to answer it.',
    aiIcon: 'icon ai-spark',
    hint: ' End-to-end encrypted · Enter to send, ShiftEnter for a new line, @ to mention',
    hintKeys: ['Enter', 'Shift', 'Enter', '@'],
    hintStartsWithIcon: true,
    fileInputMultiple: true,
  });
}));

test('the six static icons are 16 by 16 drawings hidden from assistive technology, one path each', LIMIT, withPage(async ({ page }) => {
  const icons = await page.evaluate(() => {
    const where = {
      search: '.sidebar-search', gear: '#settings', clip: '#attach', send: '#send', sparkle: '#ai-hint', lock: '.composer-hint',
    };
    const all = Array.from(document.querySelectorAll('svg'));
    return {
      total: all.length,
      each: Object.entries(where).map(([name, selector]) => {
        const svgs = document.querySelectorAll(selector + ' > svg');
        const svg = svgs[0];
        const paths = svg ? svg.querySelectorAll('*') : [];
        return {
          name, count: svgs.length,
          namespace: svg && svg.namespaceURI, iconClass: svg && svg.classList.contains('icon'),
          viewBox: svg && svg.getAttribute('viewBox'), hidden: svg && svg.getAttribute('aria-hidden'),
          onlyPath: paths.length === 1 && paths[0].localName === 'path', d: paths[0] ? paths[0].getAttribute('d') : '',
        };
      }),
    };
  });
  assert.equal(icons.total, 6);
  for (const icon of icons.each) {
    assert.deepEqual({ ...icon, d: undefined }, {
      name: icon.name, count: 1, namespace: 'http://www.w3.org/2000/svg', iconClass: true,
      viewBox: '0 0 16 16', hidden: 'true', onlyPath: true, d: undefined,
    }, icon.name);
    assert.match(icon.d, /^M[\d. ,a-zA-Z-]+$/, `${icon.name} has path data`);
  }
  assert.equal(new Set(icons.each.map((i) => i.d)).size, 6, 'each icon draws something of its own');
}));

test('exactly the gate strip, top bar, brand, conversation header and title are drag regions', LIMIT, withPage(async ({ page }) => {
  const drag = await page.evaluate(() => Array.from(document.querySelectorAll('[data-window-drag]')).map((el) => el.id || el.className));
  assert.deepEqual(drag, ['gate-drag', 'sidebar-top', 'brand', 'conv-head', 'conv-title']);
}));

test('four classic scripts end the body in the order bridge, crypto, call, app', LIMIT, withPage(async ({ page }) => {
  const scripts = await page.evaluate(() => {
    const all = Array.from(document.querySelectorAll('script'));
    const tail = Array.from(document.body.children).slice(-all.length);
    return {
      sources: all.map((s) => s.getAttribute('src')),
      atEnd: all.every((s, i) => tail[i] === s),
      classic: all.every((s) => !s.type && !s.async && !s.defer && !s.hasAttribute('type') && !s.hasAttribute('async') && !s.hasAttribute('defer')),
      inline: all.filter((s) => s.textContent.trim() !== '').length,
    };
  });
  assert.deepEqual(scripts, {
    sources: ['bridge.js', 'crypto.js', 'call.js', 'app.js'], atEnd: true, classic: true, inline: 0,
  });
}));

test('each script finds the earlier scripts\' globals when it runs', LIMIT, async () => {
  // The three later scripts replaced by probes that note which globals exist when they run.
  const probe = (own) => `(window.__seen = window.__seen || []).push({ own: ${JSON.stringify(own)},
    present: ['LumraBridge', 'LumraCrypto', 'LumraCalls', 'LumraApp'].filter((g) => g in window) });
    window[${JSON.stringify(own)}] = {};`;
  const probed = await serveUi({
    replace: { 'crypto.js': probe('LumraCrypto'), 'call.js': probe('LumraCalls'), 'app.js': probe('LumraApp') },
  });
  const opened = await openPage(browser, probed);
  try {
    assert.deepEqual(await opened.page.evaluate(() => window.__seen), [
      { own: 'LumraCrypto', present: ['LumraBridge'] },
      { own: 'LumraCalls', present: ['LumraBridge', 'LumraCrypto'] },
      { own: 'LumraApp', present: ['LumraBridge', 'LumraCrypto', 'LumraCalls'] },
    ]);
  } finally {
    await opened.close();
    await probed.close();
  }
});

test('the page loads under its content security policy without a violation or an error', LIMIT, async () => {
  assert.ok(site.csp, 'a content security policy is configured');
  const bridge = silentBridge();
  const opened = await openPage(browser, site, {
    bridge,
    init: () => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    },
  });
  try {
    // Violations are reported as events a little after the fact; give them a moment to arrive.
    await opened.page.waitForTimeout(100);
    const state = await opened.page.evaluate(() => ({
      violations: window.__violations,
      globals: ['LumraBridge', 'LumraCrypto', 'LumraCalls', 'LumraApp'].map((g) => typeof window[g]),
    }));
    assert.deepEqual(state.globals, ['object', 'object', 'object', 'object']);
    assert.deepEqual(state.violations, []);
    assert.deepEqual(opened.errors, []);
    assert.deepEqual(bridge.calls.map((c) => c.command), ['config'], 'start-up began by asking for the configuration');
  } finally {
    await opened.close();
    await bridge.close();
  }
});

test('while loading neither the gate nor the shell shows, and the hidden attribute beats any class', LIMIT, withPage(async ({ page }) => {
  const seen = await page.evaluate(() => {
    const visible = (id) => {
      const el = document.getElementById(id);
      const style = getComputedStyle(el);
      return style.display !== 'none' && style.visibility !== 'hidden' && el.getClientRects().length > 0;
    };
    const shell = document.getElementById('shell');
    const out = { start: { gate: visible('gate'), shell: visible('shell') } };
    shell.hidden = false;
    out.unhiddenWhileLoading = visible('shell');
    document.body.dataset.screen = 'app';
    out.app = visible('shell');
    out.composer = visible('composer');
    out.call = visible('call');
    return out;
  });
  assert.deepEqual(seen, {
    start: { gate: false, shell: false }, unhiddenWhileLoading: false, app: true, composer: false, call: false,
  });
}));

test('the page\'s scripts never turn text into markup or code', LIMIT, () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const { UI_DIR } = require('./support/browser');
  const forbidden = /\.innerHTML\b|\.outerHTML\b|insertAdjacentHTML|document\.write|\beval\s*\(|\bnew\s+Function\b|\bsetTimeout\s*\(\s*['"`]|createContextualFragment/;
  const offenders = [];
  const appSources = fs.readdirSync(path.join(UI_DIR, 'app')).filter((name) => name.endsWith('.js')).map((name) => 'app/' + name);
  for (const name of ['bridge.js', 'crypto.js', 'call.js', ...appSources]) {
    fs.readFileSync(path.join(UI_DIR, name), 'utf8').split('\n').forEach((line, i) => {
      if (forbidden.test(line)) offenders.push(`${name}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(offenders, []);
});
