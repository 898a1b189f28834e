// The real program by keyboard and right click, with key presses through the X server: F10 opens
// the first menu and the menus have mnemonics, Ctrl+plus / Ctrl+minus / Ctrl+0 zoom the page and
// the zoom is kept across starts, F11 is full screen, and the right-click menu is a text menu
// whose Open Link goes through the program's own link check. Pictures of the menus go to
// build/screens/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { launchApp, stopApp, until, x11, mainWindow } = require('./support/app');
const { SCREENS } = require('./support/people');

// A stand-in for the desktop's opener: it writes down what it was asked to open.
const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-opener-'));
const opened = path.join(tools, 'opened');
fs.writeFileSync(path.join(tools, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, { mode: 0o755 });

let app;
let window;
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-e2e-keys-'));
const start = async () => {
  app = await launchApp({ home, env: { PATH: `${tools}:${process.env.PATH}` } });
  window = await mainWindow(app);
};
test.before(start);
test.after(async () => { await stopApp(app); });

// The page's zoom as its pixel ratio, which the engine keeps in single precision.
const zoom = async () => Math.round((await app.cdp.evaluate('devicePixelRatio')) * 100) / 100;
const popups = () => x11(app, 'popups');

function picture(name) {
  fs.mkdirSync(SCREENS, { recursive: true });
  execFileSync('import', ['-display', app.xvfb.display, '-window', 'root', path.join(SCREENS, `menu-${name}.png`)]);
}

// Waits for a menu to open and takes its picture; resolves with the open menus.
async function menuOpen(name) {
  const open = await until(`the ${name} menu`, () => {
    const found = popups();
    return found.length ? found : null;
  }, 10000);
  picture(name);
  return open;
}

// Waits for the menus to close and the keyboard to be back with the page.
async function menusClosed() {
  await until('the menus to close', () => popups().length === 0, 10000);
  await until('the page to have the keyboard again', () => app.cdp.evaluate('document.hasFocus()'), 10000);
}

test('F10 opens the first menu; the arrows reach View, whose Zoom In zooms; Alt+V and its mnemonic zoom out', async () => {
  assert.equal(await zoom(), 1);
  x11(app, 'key', window.id, 'F10');
  await menuOpen('file');
  x11(app, 'keys', 'Right');
  x11(app, 'keys', 'Right');
  await until('View to open', () => popups().length === 1, 10000);
  picture('view');
  // A menu opened from the keyboard has its first item, Zoom In, chosen.
  x11(app, 'keys', 'Return');
  await menusClosed();
  await until('the page at 110 %', async () => (await zoom()) === 1.1, 10000);

  x11(app, 'key', window.id, 'alt+v');
  await menuOpen('view-by-mnemonic');
  x11(app, 'keys', 'o');
  await menusClosed();
  await until('the page back at 100 %', async () => (await zoom()) === 1, 10000);
});

test('Ctrl+plus, Ctrl+Shift+plus and Ctrl+minus zoom, Ctrl+0 is the actual size, and the zoom is kept across starts', async (t) => {
  const rows = [
    ['Ctrl+plus (the = key)', 'ctrl+plus', 1.1],
    ['Ctrl+Shift+plus', 'ctrl+shift+equal', 1.25],
    ['the keypad\'s plus', 'ctrl+KP_Add', 1.5],
    ['Ctrl+minus', 'ctrl+minus', 1.25],
    ['Ctrl+0', 'ctrl+0', 1],
    ['Ctrl+plus again', 'ctrl+plus', 1.1],
    ['and again', 'ctrl+plus', 1.25],
  ];
  for (const [what, chord, expected] of rows) {
    await t.test(what, async () => {
      x11(app, 'key', window.id, chord);
      await until(`zoom ${expected}`, async () => (await zoom()) === expected, 10000);
    });
  }
  assert.equal(fs.readFileSync(path.join(home, 'config', 'example.lumra.chat', 'zoom'), 'utf8'), '125');
  await stopApp(app);
  await start();
  await until('the kept zoom after a new start', async () => (await zoom()) === 1.25, 20000);
  x11(app, 'key', window.id, 'ctrl+0');
  await until('the actual size', async () => (await zoom()) === 1, 10000);
});

test('F11 asks the window manager for full screen, and F11 again to leave it', async () => {
  // Without a window manager the request is all there is to see: a stand-in reads it.
  const wm = spawn('/usr/bin/python3', [path.join(__dirname, 'support', 'x11.py'), 'wm-state', '20'], {
    env: { ...process.env, DISPLAY: app.xvfb.display },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  let text = '';
  wm.stdout.on('data', (chunk) => {
    text += chunk;
    const parts = text.split('\n');
    text = parts.pop();
    lines.push(...parts.filter(Boolean).map((line) => JSON.parse(line)));
  });
  try {
    await until('the stand-in to be ready', () => lines[0] === 'ready', 5000);
    const fullScreen = () => lines.slice(1).filter((l) => l.window === window.id && l.states.includes('_NET_WM_STATE_FULLSCREEN'));
    x11(app, 'key', window.id, 'F11');
    await until('a request for full screen', () => fullScreen().length >= 1, 10000);
    assert.deepEqual(fullScreen().map((l) => l.action), [1], 'on');
    x11(app, 'key', window.id, 'F11');
    await until('a request to leave full screen', () => fullScreen().slice(1).some((l) => l.action === 0), 10000);
    assert.ok(fullScreen().slice(1).every((l) => l.action === 0), 'only off after the second F11');
  } finally {
    wm.kill();
  }
});

test('right click: a text field has Cut, Copy, Paste and Select All; a link has Open Link through the link check', async () => {
  // A text field and links on the page, where the right click lands.
  const spots = await app.cdp.evaluate(`(() => {
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:20px;top:20px;z-index:99999;background:#fff;padding:8px';
    box.innerHTML = '<textarea id="e2e-field" rows="2" cols="30"></textarea><br><a id="e2e-web" href="https://example.test/notes?a=1">web link</a> <a id="e2e-file" href="file:///etc/passwd">file link</a>';
    document.body.appendChild(box);
    const field = document.getElementById('e2e-field');
    field.value = 'hello menu';
    field.focus();
    const at = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
    return { field: at(field), web: at(document.getElementById('e2e-web')), file: at(document.getElementById('e2e-file')), inner: innerHeight };
  })()`);
  window = x11(app, 'info', window.id);
  const bar = window.height - spots.inner;
  const rightClick = ([x, y]) => x11(app, 'right-click', window.id, x, y + bar);
  const field = () => app.cdp.evaluate(`(() => { const f = document.getElementById('e2e-field'); return [f.value, f.selectionStart, f.selectionEnd]; })()`);

  // Select All from the text menu (its mnemonic "a"), then Cut ("t") and Paste ("p").
  rightClick(spots.field);
  const menus = await menuOpen('text-field');
  assert.equal(menus.length, 1);
  x11(app, 'keys', 'a');
  await menusClosed();
  await until('all of the field selected', async () => JSON.stringify(await field()) === JSON.stringify(['hello menu', 0, 10]), 10000);
  rightClick(spots.field);
  await menuOpen('text-field-selected');
  x11(app, 'keys', 't');
  await menusClosed();
  await until('the text cut', async () => (await field())[0] === '', 10000);
  rightClick(spots.field);
  await menuOpen('text-field-empty');
  x11(app, 'keys', 'p');
  await menusClosed();
  await until('the text pasted back', async () => (await field())[0] === 'hello menu', 10000);

  // A web link: Open Link hands it to the desktop's opener.
  rightClick(spots.web);
  await menuOpen('web-link');
  x11(app, 'keys', 'o');
  await menusClosed();
  await until('the opener to be asked', () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').includes('\n'), 10000);
  assert.equal(fs.readFileSync(opened, 'utf8'), 'https://example.test/notes?a=1\n');

  // A link that is not a web address gets Copy Link only (see its picture); Escape closes.
  rightClick(spots.file);
  await menuOpen('file-link');
  x11(app, 'keys', 'Escape');
  await menusClosed();
  assert.equal(fs.readFileSync(opened, 'utf8'), 'https://example.test/notes?a=1\n');
  assert.equal(app.exited, null);
});
