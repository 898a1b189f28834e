// The real program on a private session bus with a stand-in settings portal: the page's
// "system" theme and the program's own widgets (menu bar, menus, the tray menu) follow the
// desktop's colour scheme, at start and when it changes; an explicit choice stands over it.
// Pictures of the menus in dark go to build/screens/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchApp, stopApp, until, x11, mainWindow, picture } = require('./support/app');
const { startService, stopService, startTrayHost } = require('./support/bus');

// The stand-in portal under its own dbus-run-session, answering `scheme`; each line written to
// it is a new value.
const startPortal = (scheme) => startService('fake_portal.py', [scheme]);
const stopPortal = stopService;

test('the system theme is dark while the portal prefers dark, and light once it signals light', async (t) => {
  const portal = await startPortal(1);
  const app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: portal.address } });
  t.after(async () => { await stopApp(app); await stopPortal(portal); });
  const theme = () => app.cdp.evaluate('document.documentElement.dataset.theme');

  await until('the dark page', async () => (await theme()) === 'dark', 20000);
  assert.deepEqual(await app.cdp.evaluate('lumraShell.desktop().then((d) => d.colorScheme)'), 'dark');
  portal.child.stdin.write('2\n');
  await until('the light page', async () => (await theme()) === 'light', 20000);
  portal.child.stdin.write('1\n');
  await until('dark again', async () => (await theme()) === 'dark', 20000);
});

const sum = (pixel) => pixel.reduce((a, b) => a + b);

test('the widgets follow the desktop\'s scheme under "system", live, and an explicit choice stands over it', async (t) => {
  const portal = await startPortal(1);
  const tray = await startTrayHost({ bus: portal.address });
  const app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: portal.address } });
  t.after(async () => { await stopApp(app); await stopService(tray); await stopPortal(portal); });
  await tray.item();
  const main = await mainWindow(app);
  const bar = () => x11(app, 'pixel', main.id, 2, 2);
  const darkBar = () => { const pixel = bar(); return pixel.every((c) => c < 80) ? pixel : null; };
  const lightBar = () => { const pixel = bar(); return pixel.every((c) => c > 180) ? pixel : null; };
  // The user's choice as the page's Settings makes it: kept by the page (which hands it to the
  // program again whenever the desktop changes) and handed to the program.
  const choose = (word) => app.cdp.evaluate(`localStorage.setItem('lumra-chat:theme', ${JSON.stringify(JSON.stringify(word))});
    lumraShell.invoke('set_theme', { choice: ${JSON.stringify(word)} })`);

  await until('a dark menu bar under the dark desktop', darkBar);
  // The File menu and the tray menu, as they are drawn in dark.
  x11(app, 'click', main.id, 20, 10);
  const [file] = await until('the File menu', () => { const open = x11(app, 'popups'); return open.length === 1 ? open : null; });
  const fileInside = x11(app, 'pixels', file.id, `${file.width >> 1},${file.height >> 1}`)[0];
  assert.ok(sum(fileInside) < 240, `the open menu is dark too: ${fileInside}`);
  picture(app, 'menu-dark', file);
  x11(app, 'keys', 'Escape');
  await until('the File menu to close', () => x11(app, 'popups').length === 0);
  await tray.askMenu(700, 500);
  const [menu] = await until('the tray menu', () => { const open = x11(app, 'popups'); return open.length === 1 ? open : null; });
  picture(app, 'tray-menu-dark', menu);
  x11(app, 'keys', 'Escape');
  await until('the tray menu to close', () => x11(app, 'popups').length === 0);

  portal.child.stdin.write('2\n');
  await until('a light menu bar once the desktop turns light', lightBar);
  portal.child.stdin.write('1\n');
  await until('dark again', darkBar);
  assert.equal(await choose('light'), null);
  await until('light by choice on the dark desktop', lightBar);
  // The desktop's changes, once the program has taken them, leave an explicit choice alone.
  const desktopScheme = () => app.cdp.evaluate('lumraShell.desktop().then((d) => d.colorScheme)');
  for (const [value, word] of [['2', 'light'], ['1', 'dark']]) {
    portal.child.stdin.write(`${value}\n`);
    await until(`the program to hear the desktop turn ${word}`, async () => (await desktopScheme()) === word);
  }
  assert.ok(lightBar(), `the bar stays light: ${bar()}`);
  assert.equal(await choose('system'), null);
  await until('the desktop\'s dark again under "system"', darkBar);
});
