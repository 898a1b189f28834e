// Closing window "main" of the real program on a desktop without a tray (no session bus, so no
// status-notifier watcher, and no tray on the display): the first close says why the program
// quits and quits once the notice is read; the notice is kept in the data folder, so the next
// run's close quits at once.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchApp, stopApp, until, x11, mainWindow } = require('./support/app');

test('without a tray, closing the window quits, after a notice the first time only', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-e2e-'));
  const apps = [await launchApp({ home })];
  t.after(async () => { for (const one of apps) await stopApp(one); });
  let app = apps[0];
  const main = await mainWindow(app);

  x11(app, 'close', main.id);
  const notice = await until('the notice', () => {
    const others = x11(app, 'mapped', 'Lumra Chat').filter((id) => id !== main.id);
    return others.length === 1 ? others[0] : null;
  }, 10000);
  assert.equal(app.exited, null, 'the program waits until the notice is read');
  x11(app, 'key', notice, 'Return');
  assert.deepEqual(await until('the program to quit', () => app.exited, 15000), { code: 0, signal: null });
  assert.ok(fs.existsSync(path.join(home, 'data', 'example.lumra.chat', 'close-quits-noticed')), 'the notice is kept');

  app = await launchApp({ home });
  apps.push(app);
  const again = await mainWindow(app);
  x11(app, 'close', again.id);
  assert.deepEqual(await until('the program to quit at once', () => app.exited, 15000), { code: 0, signal: null });
});
