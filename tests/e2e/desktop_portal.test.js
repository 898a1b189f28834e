// The real program on a private session bus with a stand-in settings portal: the page's
// "system" theme follows the desktop's colour scheme, at start and when it changes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { launchApp, stopApp, until, delay } = require('./support/app');

// Starts the stand-in portal under its own dbus-run-session, answering `scheme`.
function startPortal(scheme) {
  return new Promise((resolve, reject) => {
    const child = spawn('dbus-run-session', ['--', '/usr/bin/python3', path.join(__dirname, 'support', 'fake_portal.py'), String(scheme)],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    let text = '';
    let errors = '';
    const timer = setTimeout(() => reject(new Error(`the portal did not start: ${errors}`)), 15000);
    child.stderr.on('data', (chunk) => { errors += chunk; });
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      clearTimeout(timer);
      const [pid, address] = text.split('\n')[0].split(' ');
      resolve({ child, pid: Number(pid), address, exit: new Promise((done) => child.once('exit', done)) });
    });
    child.once('error', (error) => { clearTimeout(timer); reject(error); });
  });
}

async function stopPortal(portal) {
  if (!portal) return;
  portal.child.stdin.end();
  try { process.kill(portal.pid, 'SIGTERM'); } catch { /* gone already */ }
  await Promise.race([portal.exit, delay(5000)]);
}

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
