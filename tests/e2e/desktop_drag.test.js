// Window drags from the page's drag regions: a left press in an element marked
// data-window-drag asks the window manager to move window "main"; a press on a control inside
// such a region, or outside every region, does not. A stand-in on the display claims move
// support for the window manager and reports the requests that reach the root window.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { launchApp, stopApp, until, x11, mainWindow } = require('./support/app');

let app;
let main;
let bar;  // the menu bar's height above the page

test.before(async () => {
  app = await launchApp();
  main = await mainWindow(app);
  bar = main.height - (await app.cdp.evaluate('innerHeight'));
  // The gate shows while signed out; its drag strip runs across the top. A control inside it.
  await until('the gate', () => app.cdp.evaluate(`getComputedStyle(document.getElementById('gate')).display !== 'none'`));
  await app.cdp.evaluate(`(() => {
    const b = document.createElement('button');
    b.id = 'drag-test-button';
    b.textContent = 'x';
    b.style.cssText = 'position:absolute; left:500px; top:4px; width:60px; height:30px';
    document.querySelector('.gate-drag').appendChild(b);
    return true;
  })()`);
});
test.after(async () => { await stopApp(app); });

// Starts the stand-in and resolves, after the press, with the first move request or null.
async function pressAndWatch(x, y, seconds) {
  const wm = spawn('/usr/bin/python3', [path.join(__dirname, 'support', 'x11.py'), 'fake-wm', String(seconds)], {
    env: { ...process.env, DISPLAY: app.xvfb.display },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  let text = '';
  const done = new Promise((resolve) => wm.once('exit', resolve));
  wm.stdout.on('data', (chunk) => {
    text += chunk;
    const parts = text.split('\n');
    text = parts.pop();
    lines.push(...parts.filter(Boolean).map((line) => JSON.parse(line)));
  });
  await until('the stand-in to be ready', () => lines[0] === 'ready', 5000);
  x11(app, 'press', main.id, x, y);
  await done;
  x11(app, 'release', main.id);
  return lines[1];
}

test('a press in the drag strip asks the window manager to move window "main"', async () => {
  const request = await pressAndWatch(300, bar + 12, 5);
  assert.ok(request, 'a move request reached the root window');
  assert.equal(request.window, main.id);
  // _NET_WM_MOVERESIZE: the pointer's place, direction 8 (move), the left button.
  assert.deepEqual(request.data.slice(2, 4), [8, 1]);
});

test('presses on a control inside the strip or outside every region start no move', async (t) => {
  const rows = [
    ['the button inside the drag strip', 530, bar + 19, 'drag-test-button'],
    ['the middle of the page', 560, bar + 380, null],
  ];
  for (const [what, x, y, id] of rows) {
    await t.test(what, async () => {
      if (id) assert.equal(await app.cdp.evaluate(`document.elementFromPoint(${x}, ${y - bar}).id`), id);
      assert.equal(await pressAndWatch(x, y, 1.5), null);
    });
  }
});
