// The real program: window "main" opens at its configured inner size, cannot be made smaller
// than its minimum, hides when closed, comes back on show_window, and Quit ends the process.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchApp, stopApp, until, x11 } = require('./support/app');

let app;
let window;
test.before(async () => {
  app = await launchApp();
  window = await until('window "main" on the display', () => {
    const found = x11(app, 'find', 'Lumra Chat');
    return found && found.mapped ? found : null;
  });
});
test.after(async () => { await stopApp(app); });

const innerSize = () => app.cdp.evaluate('[innerWidth, innerHeight]');

test('the page has the configured inner size and the window asks for its minimum', async () => {
  assert.deepEqual(await innerSize(), [1120, 760]);
  // The menu bar sits above the page; the hints cover the page's minimum plus the bar.
  const bar = window.height - 760;
  assert.ok(bar >= 0 && bar < 80, `menu bar height ${bar}`);
  assert.equal(window.minWidth, 760);
  assert.equal(window.minHeight, 520 + bar);
});

test('resizing below the minimum leaves the page at 760 x 520; larger sizes have no limit', async (t) => {
  const rows = [
    ['far below both minimums', 300, 200, [760, 520]],
    ['below the width only', 500, 900, [760, 900 - (window.height - 760)]],
    ['larger than at start', 1500, 950, [1500, 950 - (window.height - 760)]],
  ];
  for (const [title, width, height, expected] of rows) {
    await t.test(title, async () => {
      x11(app, 'resize', window.id, width, height);
      await until(`inner size ${expected}`, async () => {
        const size = await innerSize();
        return size[0] === expected[0] && size[1] === expected[1];
      }, 5000);
    });
  }
});

test('closing window "main" hides it; the program keeps running and show_window brings it back', async () => {
  x11(app, 'close', window.id);
  await until('the window to be hidden', () => !x11(app, 'info', window.id).mapped, 5000);
  assert.equal(app.exited, null, 'the process is still running');
  assert.equal(await app.cdp.evaluate(`lumraShell.invoke('show_window', {})`), null);
  await until('the window to be shown again', () => x11(app, 'info', window.id).mapped, 5000);
});

test('Quit (Ctrl+Q) ends the process with exit code 0', async () => {
  x11(app, 'key', window.id, 'ctrl+q');
  const exited = await Promise.race([app.exit, new Promise((resolve) => setTimeout(() => resolve(null), 10000))]);
  assert.deepEqual(exited, { code: 0, signal: null });
});
