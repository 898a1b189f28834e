// Every dialog the page opens and every settings tab, drawn by the real program in the light
// theme and then in the dark one (switched in place from Settings, as a person does), with a
// picture of each in build/screens/screen-<theme>-<name>.png. One program does all of it; before
// it starts, Ben signs in once (so that he has keys to be added with) and so does a second device
// of the same person (so that Settings lists a device other than this one). Each
// picture comes with checks of what it shows: the theme applied to the dialog, fields and
// buttons drawn with the style sheet's look rather than the browser's, text at the sheet's
// sizes, nothing sticking out of the dialog, and every settings tab the same height. The About
// box (a window of the program's own) and the timeline's scrollbar follow the theme too.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { startServer } = require('../../devserver/app.js');
const { Person, until, delay, SCREENS } = require('./support/people');
const { x11 } = require('./support/app');

const PASSWORD = 'lumra-demo-2025';
const ada = new Person('screens', 'ada@harbor.test', 'Ada Lind');
// Signed in once each and stopped again: Ben with keys of his own, and Ada's second device.
const ben = new Person('screens-ben', 'ben@harbor.test', 'Ben Ortiz');
const adaElsewhere = new Person('screens-second', 'ada@harbor.test', 'Ada Lind');
const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-screens-server-'));
let server = null;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const evaluate = (fn, ...args) => ada.page.evaluate(`(${fn})(...${JSON.stringify(args)})`);
const hands = () => ada.hands;

async function shot(theme, name) {
  // The picture once the dialog's opening animation and any loading have ended.
  await hands().settled(300, 3000);
  await evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))));
  const { data } = await ada.page.send('Page.captureScreenshot', { format: 'png' }, 30000);
  fs.mkdirSync(SCREENS, { recursive: true });
  fs.writeFileSync(path.join(SCREENS, `screen-${theme}-${name}.png`), Buffer.from(data, 'base64'));
}

// Runs in the page: what the top dialog shows, judged against the style sheet's look.
function inspectDialog() {
  const panels = document.querySelectorAll('#dialogs .dialog');
  const panel = panels[panels.length - 1];
  if (!panel) return { open: false };
  const style = (el) => getComputedStyle(el);
  const luminance = (color) => {
    const [r, g, b] = color.match(/[\d.]+/g).map(Number);
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
  };
  const problems = [];
  const bodyFont = style(document.body).fontFamily;
  const box = panel.getBoundingClientRect();
  const what = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''} "${(el.textContent || el.placeholder || '').trim().slice(0, 30)}"`;
  for (const el of panel.querySelectorAll('*')) {
    if (!el.getClientRects().length || el.closest('svg')) continue;
    const s = style(el);
    if (s.visibility === 'hidden') continue;
    const r = el.getBoundingClientRect();
    // Nothing sticks out of the panel (a scrolling pane clips its own content, so only its box counts).
    const clipped = el.parentElement && el.parentElement.closest('.settings-pane, .picker-list, .dialog-body');
    const scroller = clipped && style(clipped).overflowY !== 'visible' && clipped !== el ? clipped : null;
    if (!scroller && (r.left < box.left - 0.5 || r.right > box.right + 0.5)) problems.push(`sticks out sideways: ${what(el)}`);
    if (/auto|scroll/.test(s.overflowX) && el.scrollWidth > el.clientWidth + 1) problems.push(`scrolls sideways: ${what(el)}`);
    const ownText = Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim());
    const size = parseFloat(s.fontSize);
    const heading = /^H[1-6]$/.test(el.tagName);
    // The sheet's second lines are 0.75rem (10.9 px); the browser's own defaults are 16 px and up.
    // An avatar's initials are drawn to the avatar's size.
    if (ownText && !el.classList.contains('avatar') && (size < 10.5 || size > (heading ? 20 : 15))) {
      problems.push(`text at ${s.fontSize}: ${what(el)}`);
    }
    if (ownText && s.fontFamily !== bodyFont && !/code|pre|kbd/i.test(el.tagName) && !el.closest('code')) {
      problems.push(`text in ${s.fontFamily}: ${what(el)}`);
    }
    const field = (el.tagName === 'INPUT' && !['radio', 'checkbox', 'hidden', 'file'].includes(el.type)) ||
      el.tagName === 'TEXTAREA' || el.tagName === 'SELECT';
    if (field) {
      if (s.fontFamily !== bodyFont) problems.push(`field in ${s.fontFamily}: ${what(el)}`);
      if (parseFloat(s.paddingLeft) < 6) problems.push(`bare field (padding ${s.paddingLeft}): ${what(el)}`);
      if (parseFloat(s.borderTopLeftRadius) < 4) problems.push(`bare field (radius ${s.borderTopLeftRadius}): ${what(el)}`);
    }
    if (el.tagName === 'BUTTON' && !el.closest('.dialog-head') && ownText) {
      if (parseFloat(s.paddingLeft) < 6 || s.fontFamily !== bodyFont) problems.push(`bare button: ${what(el)}`);
    }
  }
  const inputs = Array.from(panel.querySelectorAll('input:not([type=radio]):not([type=checkbox]):not([type=hidden]), textarea'))
    .filter((el) => el.getClientRects().length);
  return {
    open: true,
    title: panel.getAttribute('aria-label'),
    theme: document.documentElement.dataset.theme,
    scheme: style(document.documentElement).colorScheme,
    panel: luminance(style(panel).backgroundColor),
    ink: luminance(style(panel.querySelector('h2')).color),
    fields: inputs.map((el) => luminance(style(el).backgroundColor)),
    height: Math.round(box.height),
    inside: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth,
    problems,
  };
}

// The checks every dialog picture comes with; answers what the page showed.
async function looksFinished(theme, name, title) {
  const seen = await until(`the dialog "${title}"`, async () => {
    const found = await evaluate(inspectDialog);
    return found.open && found.title === title ? found : null;
  });
  await shot(theme, name);
  const again = await evaluate(inspectDialog);
  assert.deepEqual(again.problems, [], `${name} in ${theme}`);
  assert.equal(again.theme, theme, `${name}: the page's theme`);
  assert.equal(again.scheme, theme, `${name}: the page's colour scheme`);
  if (theme === 'dark') {
    assert.ok(again.panel < 0.25 && again.ink > 0.7, `${name}: a dark panel (${again.panel}) with light text (${again.ink})`);
    for (const field of again.fields) assert.ok(field < 0.35, `${name}: a dark field (${field})`);
  } else {
    assert.ok(again.panel > 0.85 && again.ink < 0.3, `${name}: a light panel (${again.panel}) with dark text (${again.ink})`);
    for (const field of again.fields) assert.ok(field > 0.8, `${name}: a light field (${field})`);
  }
  assert.ok(again.inside, `${name}: the whole dialog inside the window`);
  return { ...seen, ...again };
}

async function closeDialog() {
  const before = await evaluate(() => document.querySelectorAll('#dialogs .dialog').length);
  await hands().click('#dialogs .dialog:last-of-type .dialog-head button[aria-label="Close"]');
  await until('the dialog to close', () => evaluate((n) => document.querySelectorAll('#dialogs .dialog').length < n, before));
}

async function cancelConfirm() {
  await hands().click('#dialogs .dialog-backdrop:last-child .dialog-actions .secondary', 'Cancel');
  await until('the confirmation to close', () => evaluate(() => document.querySelectorAll('#dialogs .dialog').length <= 1));
}

async function openSettings(tab) {
  if (!(await evaluate(() => Boolean(document.querySelector('#dialogs .settings'))))) await hands().click('#settings');
  await hands().click('#dialogs .settings-nav button', tab);
  await until(`the ${tab} tab`, () => evaluate((t) => {
    const active = document.querySelector('#dialogs .settings-nav button.active');
    return active && active.textContent === t && !document.querySelector('#dialogs .settings-pane').textContent.includes('Loading…');
  }, tab));
}

async function chooseTheme(theme) {
  await openSettings('Appearance');
  await hands().click('#dialogs label.choice', theme === 'dark' ? 'Dark' : 'Light');
  await until(`the ${theme} theme`, () => evaluate((t) => document.documentElement.dataset.theme === t, theme));
  await closeDialog();
}

async function ensureDetails(open) {
  const shown = await evaluate(() => !document.getElementById('details').hidden);
  if (shown !== open) await hands().click('#conv-actions button[aria-label="Details"]');
  await until('the details panel', () => evaluate((o) => document.getElementById('details').hidden === !o, open));
}

// The window's own pixels at a point of the page, read from the X server: what the person sees.
function windowOf() {
  return until('the program\'s window', () => {
    const found = x11(ada.app, 'find', 'Lumra Chat');
    return found && found.mapped ? found : null;
  });
}

// A picture of the window as the X server has it: what is on the screen, not a fresh drawing.
function windowPicture(theme, name) {
  windowPictureOf(x11(ada.app, 'find', 'Lumra Chat').id, theme, name);
}

function windowPictureOf(id, theme, name) {
  fs.mkdirSync(SCREENS, { recursive: true });
  execFileSync('import', ['-display', ada.app.xvfb.display, '-window', String(id), path.join(SCREENS, `screen-${theme}-${name}.png`)]);
}

// The mean brightness (0–255) of the timeline's scrollbar thumb, as drawn. The timeline is
// scrolled to its top, so the thumb covers the first (visible / whole) part of the track.
async function scrollbarBrightness(main) {
  const where = await evaluate(() => {
    const t = document.getElementById('timeline');
    const r = t.getBoundingClientRect();
    return {
      right: r.right, bottom: r.bottom, top: r.top, bar: t.offsetWidth - t.clientWidth, inner: innerHeight,
      shown: t.clientHeight / t.scrollHeight, at: t.scrollTop,
    };
  });
  assert.ok(where.shown < 0.7 && where.bar > 0 && where.at === 0, `the timeline scrolls with a scrollbar, at its top (${JSON.stringify(where)})`);
  // The page fills the window under the menu bar.
  const top = main.height - where.inner;
  const x = Math.round(where.right - where.bar / 2);
  const points = [0.4, 0.5, 0.6].map((f) => `${x},${Math.round(top + where.top + (where.bottom - where.top) * where.shown * f)}`);
  const samples = x11(ada.app, 'pixels', main.id, ...points);
  const values = samples.flat();
  return values.reduce((a, b) => a + b, 0) / values.length;
}

// ---- the run

test.before(async () => {
  const port = await freePort();
  server = await startServer({ port, altPort: await freePort(), stateFile: path.join(stateDir, 'state.json'), testHooks: true, log: 'quiet' });
  const base = `http://127.0.0.1:${port}/`;
  // Ada first, so that her second device finds her keys; Ben meanwhile.
  const signedIn = async (person) => {
    await person.start(base);
    await person.signIn(PASSWORD, 60000);
  };
  await Promise.all([signedIn(ben), signedIn(ada).then(() => signedIn(adaElsewhere))]);
  await Promise.all([ben.stop(), adaElsewhere.stop()]);
});

test.after(async () => {
  for (const person of [ben, adaElsewhere]) if (person.app) await person.stop().catch(() => {});
  await ada.stop().catch(() => {});
  if (server) await server.close();
});

const SHORT = 'Short note to edit';

test('a channel whose timeline scrolls, written through the page', async () => {
  await hands().click('#conversations button[aria-label="New channel"]');
  await hands().fill('#dialogs input[placeholder="incident-response"]', 'design-review');
  await hands().click('#dialogs .dialog-actions .primary');
  await until('the new channel to open', () => evaluate(() => document.getElementById('conv-title').textContent.includes('design-review')));
  await hands().click('#composer-input');
  const lines = Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of the long agenda`);
  await hands().type(lines.join('\n'));
  await hands().press('Enter');
  await hands().click('#composer-input');
  await hands().type(SHORT);
  await hands().press('Enter');
  await until('both messages sent', () => evaluate((text) => Array.from(document.querySelectorAll('#timeline .msg'))
    .some((row) => row.dataset.id && /^\d+$/.test(row.dataset.id) && row.textContent.includes(text)), SHORT));
  assert.ok(await evaluate(() => {
    const t = document.getElementById('timeline');
    return t.scrollHeight > t.clientHeight * 1.5;
  }), 'the timeline is taller than its window');
});

test('Ben, who has keys, is added to the channel', async () => {
  await ensureDetails(true);
  await hands().click('#details button', 'Add people');
  await hands().fill('#dialogs .picker input[type="search"]', 'Ben');
  await hands().click('#dialogs .person', 'Ben Ortiz');
  await hands().click('#dialogs .dialog-actions .primary', 'Add');
  await until('the dialog to close', () => evaluate(() => !document.querySelector('#dialogs .dialog')));
  await until('Ben among the members, with a fingerprint to verify', () => evaluate(() =>
    Array.from(document.querySelectorAll('#details .member-row')).some((row) => row.textContent.includes('Ben Ortiz')) &&
    Array.from(document.querySelectorAll('#details .fingerprint-row')).some((row) => row.textContent.includes('Ben Ortiz') &&
      row.querySelector('button') && row.querySelector('button').textContent === 'Verify')));
});

async function shortMessageTool(label) {
  const id = await evaluate((text) => Array.from(document.querySelectorAll('#timeline .msg'))
    .find((row) => row.textContent.includes(text)).dataset.id, SHORT);
  await hands().move(`#timeline .msg[data-id="${id}"] .msg-text`);
  await hands().click(`#timeline .msg[data-id="${id}"] button[aria-label="${label}"]`);
}

const settingsHeights = {};

// Every dialog, in the order a person meets them; `open` opens it, `close` puts it away.
const DIALOGS = [
  ['new-channel', 'New channel', () => hands().click('#conversations button[aria-label="New channel"]'), closeDialog],
  ['new-message', 'New message', () => hands().click('#conversations button[aria-label="New message"]'), closeDialog],
  ['name-and-topic', 'Name and topic', async () => {
    await ensureDetails(true);
    await hands().click('#details button', 'Edit name and topic');
  }, closeDialog],
  ['add-people', 'Add people', async () => {
    await ensureDetails(true);
    await hands().click('#details button', 'Add people');
  }, closeDialog],
  ['verify', 'Verify Ben Ortiz', async () => {
    await ensureDetails(true);
    await hands().click('#details .fingerprint-row button', 'Verify');
  }, closeDialog],
  ['remove-person', 'Remove Ben Ortiz', async () => {
    await ensureDetails(true);
    await hands().click('#details .member-row button[aria-label="Remove Ben Ortiz"]');
  }, cancelConfirm],
  ['leave-channel', 'Leave design-review', async () => {
    await ensureDetails(true);
    await hands().click('#details button.danger-link', 'Leave channel');
  }, cancelConfirm],
  ['edit-message', 'Edit message', async () => {
    await ensureDetails(false);
    await shortMessageTool('Edit');
  }, closeDialog],
  ['delete-message', 'Delete message', () => shortMessageTool('Delete'), cancelConfirm],
];

const TABS = ['Notifications', 'Appearance', 'Security', 'Devices', 'About'];

// A step that failed leaves no dialog open for the next one.
async function closeAll() {
  for (let i = 0; i < 4 && (await evaluate(() => document.querySelectorAll('#dialogs .dialog').length)); i++) {
    await ada.hands.press('Escape');
    await delay(200);
  }
  await evaluate(() => {
    for (const b of Array.from(document.querySelectorAll('#dialogs .dialog-head button[aria-label="Close"]')).reverse()) b.click();
  });
}
test.afterEach(() => closeAll().catch(() => {}));

for (const theme of ['light', 'dark']) {
  test(`every dialog in the ${theme} theme`, async () => {
    await chooseTheme(theme);
    for (const [name, title, open, close] of DIALOGS) {
      await open();
      await looksFinished(theme, name, title);
      await close();
    }
  });

  test(`every settings tab in the ${theme} theme, all of one height`, async () => {
    const heights = {};
    for (const tab of TABS) {
      await openSettings(tab);
      const seen = await looksFinished(theme, `settings-${tab.toLowerCase()}`, 'Settings');
      heights[tab] = seen.height;
    }
    settingsHeights[theme] = heights;
    const values = Object.values(heights);
    assert.ok(values.every((h) => h === values[0]), `one height for every tab: ${JSON.stringify(heights)}`);

    // Signing out asks first.
    await openSettings('Devices');
    await hands().click('#dialogs .settings-pane button.danger', 'Sign out of');
    await looksFinished(theme, 'sign-out', 'Sign out of Lumra Chat');
    await cancelConfirm();

    // So does signing out the other device, which is listed beside this one.
    const other = await until('the other device in the list', () => evaluate(() => {
      const rows = Array.from(document.querySelectorAll('#dialogs .settings-pane .device-row'));
      const row = rows.find((r) => r.querySelector('button'));
      return rows.length === 2 && row ? row.querySelector('b').textContent : null;
    }));
    await hands().click('#dialogs .settings-pane .device-row button', 'Sign out');
    await looksFinished(theme, 'sign-out-device', `Sign out ${other}`);
    await cancelConfirm();
    await closeDialog();
  });

  test(`the About box in the ${theme} theme`, async () => {
    const main = await windowOf();
    // The menu bar reads File, Edit, View, Window, Help; About Lumra Chat is Help's second item.
    x11(ada.app, 'click', main.id, 201, 10);
    await delay(500);
    x11(ada.app, 'key', main.id, 'Down');
    x11(ada.app, 'key', main.id, 'Down');
    x11(ada.app, 'key', main.id, 'Return');
    const [id] = await until('the About box', () => {
      const ids = x11(ada.app, 'mapped', 'About Lumra Chat');
      return ids.length ? ids : null;
    }, 10000);
    await delay(500);
    const box = x11(ada.app, 'info', id);
    fs.mkdirSync(SCREENS, { recursive: true });
    windowPictureOf(id, theme, 'about-box');
    // The box's own background follows the theme.
    const corner = x11(ada.app, 'pixel', id, 4, Math.round(box.height - 4));
    const mean = corner.reduce((a, b) => a + b, 0) / 3;
    if (theme === 'dark') assert.ok(mean < 90, `a dark About box (${corner})`);
    else assert.ok(mean > 180, `a light About box (${corner})`);
    x11(ada.app, 'key', id, 'Return');
    await until('the About box to close', () => x11(ada.app, 'mapped', 'About Lumra Chat').length === 0, 5000);
  });
}

// A fresh public key pair half as the server stores it: P-256, SPKI, standard base64.
const publicSpki = () => crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey
  .export({ type: 'spki', format: 'der' }).toString('base64');

// The server announces new keys for Ben. Ada's page then warns before sharing anything with
// him, and, as he has no copy of the current key under them, offers him access again. Cleo
// (who has no keys yet) is added first, so that removing her makes the page share a new key
// with the others, Ben among them: that asks about his keys. Both dialogs are cancelled.
const KEYS_DIALOGS = [
  ['restore-access', 'Restore access for Ben Ortiz', async () => {
    await ensureDetails(true);
    await hands().click('#details .member-row button', 'Restore access');
  }, cancelConfirm],
  ['keys-changed', 'Keys changed', async () => {
    await ensureDetails(true);
    await hands().click('#details .member-row button[aria-label="Remove Cleo Park"]');
    await until('the question whether to remove Cleo', () => evaluate(() => {
      const panels = document.querySelectorAll('#dialogs .dialog');
      return panels.length === 1 && panels[0].getAttribute('aria-label') === 'Remove Cleo Park';
    }));
    await hands().click('#dialogs .dialog-actions .danger', 'Remove');
  }, cancelConfirm],
];

test('when Ben\'s keys change: the warning before sharing and restoring his access, in both themes', async () => {
  await ensureDetails(true);
  await hands().click('#details button', 'Add people');
  await hands().fill('#dialogs .picker input[type="search"]', 'Cleo');
  await hands().click('#dialogs .person', 'Cleo Park');
  await hands().click('#dialogs .dialog-actions .primary', 'Add');
  await until('Cleo among the members', () => evaluate(() => !document.querySelector('#dialogs .dialog') &&
    Boolean(document.querySelector('#details .member-row button[aria-label="Remove Cleo Park"]'))));
  const reply = await fetch(`${server.origins.base}/__test/users/2/identity`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ record: { ecdh: publicSpki(), sign: publicSpki(), sealed: '', kdf: { alg: 'lumra-identity/v1' } } }),
  });
  assert.equal(reply.status, 200, await reply.text());
  await until('Ben offered access again', () => evaluate(() => Array.from(document.querySelectorAll('#details .member-row'))
    .some((row) => row.textContent.includes('Ben Ortiz') && Array.from(row.querySelectorAll('button')).some((b) => b.textContent === 'Restore access'))));
  // The channel as the server holds it: the one Cleo is in.
  const channel = async () => {
    const state = await (await fetch(`${server.origins.base}/__test/state`)).json();
    const c = state.channels.find((x) => x.members.some((m) => m.user === 3));
    return { key: c.key_version, members: c.members.map((m) => m.user).sort(), envelopes: c.envelopes.length, rotation: c.rotation_needed };
  };
  const before = await channel();
  for (const theme of ['light', 'dark']) {
    await chooseTheme(theme);
    for (const [name, title, open, close] of KEYS_DIALOGS) {
      await open();
      await looksFinished(theme, name, title);
      await close();
    }
  }
  assert.deepEqual(await channel(), before, 'cancelling changed nothing');
});

// The scrollbar as drawn on the screen once it has had a moment to follow the theme.
async function settledScrollbar(theme) {
  const fits = (value) => (theme === 'dark' ? value < 90 : value > 180);
  const main = await windowOf();
  return until(`a ${theme} scrollbar`, async () => {
    const value = await scrollbarBrightness(main);
    return fits(value) ? value : null;
  }, 5000).catch(() => scrollbarBrightness(main));
}

test('the timeline\'s scrollbar follows the theme both ways, without a reload', async () => {
  await evaluate(() => { document.getElementById('timeline').scrollTop = 0; });
  const loads = await evaluate(() => performance.timeOrigin);
  const seen = {};
  for (const [step, theme] of [['first', 'dark'], ['then', 'light'], ['again', 'dark']]) {
    await chooseTheme(theme);
    seen[step] = await settledScrollbar(theme);
    windowPicture(theme, `timeline-${step}`);
  }
  assert.equal(await evaluate(() => performance.timeOrigin), loads, 'the page was not reloaded');
  assert.ok(seen.first < 90 && seen.then > 180 && seen.again < 90, `scrollbar brightness dark, light, dark: ${JSON.stringify(seen)}`);
});
