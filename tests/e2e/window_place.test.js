// The real program keeps window "main"'s size across starts: resized, then ended, it opens at
// that size again; a kept place on no present screen gives the default size.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchApp, stopApp, until, x11, mainWindow } = require('./support/app');

const placeFile = (home) => path.join(home, '.local', 'state', 'example.lumra.chat', 'window');

test('a resized window opens at its size at the next start; a place on no screen gives the default', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-e2e-'));
  let app = await launchApp({ home });
  let window = await mainWindow(app);
  const start = { width: window.width, height: window.height };
  x11(app, 'resize', window.id, 1300, 900);
  await until('the kept size', () => fs.existsSync(placeFile(home)) &&
    / 1300 900 0$/.test(fs.readFileSync(placeFile(home), 'utf8')), 10000);
  await stopApp(app);

  app = await launchApp({ home });
  try {
    window = await mainWindow(app);
    assert.deepEqual([window.width, window.height], [1300, 900]);
  } finally {
    await stopApp(app);
  }

  // Far off every screen (as after a monitor was unplugged): the default size again.
  fs.writeFileSync(placeFile(home), '90000 90000 1300 900 0');
  app = await launchApp({ home });
  try {
    window = await mainWindow(app);
    assert.deepEqual([window.width, window.height], [start.width, start.height]);
  } finally {
    await stopApp(app);
  }
});
