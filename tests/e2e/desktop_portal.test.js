// The real program on a private session bus with a stand-in settings portal: the page's
// "system" theme follows the desktop's colour scheme, at start and when it changes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchApp, stopApp, until } = require('./support/app');
const { startService, stopService } = require('./support/bus');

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
