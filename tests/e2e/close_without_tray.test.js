// Closing window "main" of the real program, by its close button and by Ctrl+W (the menu's Close
// Window). On a desktop without a tray (no session bus, so no status-notifier watcher, and no tray
// on the display) the first close says why the program quits and quits once the notice is read;
// the notice is kept in the data folder, so the next run's close quits at once. With a stand-in
// tray host the window hides and the program stays, and the host's request for the icon's menu
// shows the tray menu (its picture goes to build/screens/tray-menu.png).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchApp, stopApp, until, x11, mainWindow, picture } = require('./support/app');
const { startTrayHost, stopService } = require('./support/bus');

const closes = [
  ['the close button', (app, id) => x11(app, 'close', id)],
  ['Ctrl+W', (app, id) => x11(app, 'key', id, 'ctrl+w')],
];

for (const [how, close] of closes) {
  test(`without a tray, ${how} quits, after a notice the first time only`, async (t) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-e2e-'));
    const apps = [await launchApp({ home })];
    t.after(async () => { for (const one of apps) await stopApp(one); });
    let app = apps[0];
    const main = await mainWindow(app);

    close(app, main.id);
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
    close(app, again.id);
    assert.deepEqual(await until('the program to quit at once', () => app.exited, 15000), { code: 0, signal: null });
  });
}

test('with a tray, the close button and Ctrl+W hide the window and the program stays; the icon\'s menu shows', async (t) => {
  const tray = await startTrayHost();
  const app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: tray.address } });
  t.after(async () => { await stopApp(app); await stopService(tray); });
  await tray.item();
  const main = await mainWindow(app);
  await app.cdp.evaluate(`lumraShell.invoke('set_badge', { count: 3 })`);

  for (const [how, close] of closes) {
    close(app, main.id);
    await until(`${how} to hide the window`, () => !x11(app, 'info', main.id).mapped, 10000);
    assert.equal(app.exited, null, `${how}: the program stays`);
    assert.deepEqual(x11(app, 'mapped', 'Lumra Chat'), [], `${how}: no notice`);
    assert.equal(await app.cdp.evaluate('1 + 1'), 2, `${how}: the page still answers`);
    assert.equal(await app.cdp.evaluate(`lumraShell.invoke('show_window', {})`), null);
    await until('the window to be shown again', () => x11(app, 'info', main.id).mapped, 10000);
  }

  // A right click on the icon, as a host that leaves the menu to the program sends it.
  await tray.askMenu(700, 500);
  const [menu] = await until('the tray menu', () => {
    const open = x11(app, 'popups');
    return open.length === 1 ? open : null;
  }, 10000);
  assert.ok(menu.width > 100 && menu.height > 50, `a menu of three lines: ${JSON.stringify(menu)}`);
  picture(app, 'tray-menu', menu, 40);
  x11(app, 'keys', 'Escape');
  await until('the tray menu to close', () => x11(app, 'popups').length === 0, 10000);
  assert.equal(app.exited, null);
});
