// One program per data folder: a second launch with the same home shows the running program's
// hidden window and exits 0; a launch with another home starts its own program. The running
// program answers only the exact request on a socket only its user can open.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { launchApp, stopApp, until, delay, x11, mainWindow } = require('./support/app');
const { startTrayHost, stopService } = require('./support/bus');

let tray;
let app;
test.before(async () => {
  tray = await startTrayHost();
  app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: tray.address } });
  await tray.item();
  await mainWindow(app);
});
test.after(async () => { await stopApp(app); await stopService(tray); });

// The program's window as the display has it now, looked up each time: an X window id kept
// from the start was once gone after a hide and a show (BadWindow), and the test is about
// whether the program's window shows, not about one X window.
const mainNow = () => x11(app, 'find', 'Lumra Chat');
const mapped = () => mainNow().mapped;

// Close Window hides it: a stand-in tray host shows the program's icon, to come back from.
async function hideWindow() {
  x11(app, 'key', mainNow().id, 'ctrl+w');
  await until('the window to be hidden', () => !mapped(), 5000);
}

// The program's socket in its runtime folder (the tests' home).
function instanceSocket() {
  const names = fs.readdirSync(app.home).filter((name) => name.startsWith('lumra-chat-'));
  assert.equal(names.length, 1, `one instance socket in ${app.home}: ${names}`);
  return path.join(app.home, names[0]);
}

// Sends `bytes` (leaving the connection open) and resolves with what came back once the
// program closed the connection, or null when it had not closed it after `waitMs`.
function exchange(socketPath, bytes, waitMs = 5000) {
  return new Promise((resolve, reject) => {
    const client = net.connect(socketPath);
    let received = '';
    const timer = setTimeout(() => { client.destroy(); resolve(null); }, waitMs);
    client.on('data', (chunk) => { received += chunk; });
    client.on('error', (error) => {
      clearTimeout(timer);
      // Closing on a client that is still sending resets the connection: that is a close too.
      if (error.code === 'ECONNRESET' || error.code === 'EPIPE') resolve(received);
      else reject(error);
    });
    client.on('close', () => { clearTimeout(timer); resolve(received); });
    client.on('connect', () => client.write(bytes));
  });
}

test('the socket is for this user only and only the exact "show" request shows the window', async (t) => {
  const socketPath = instanceSocket();
  const stat = fs.statSync(socketPath);
  assert.ok(stat.isSocket(), `${socketPath} is a socket`);
  assert.equal(stat.mode & 0o077, 0, `no access for group or others: ${(stat.mode & 0o777).toString(8)}`);

  await hideWindow();
  const ignored = [
    ['another word', 'hide\n'],
    ['other letter case', 'SHOW\n'],
    ['leading space', ' show\n'],
    ['a carriage return', 'show\r\n'],
    ['more than a request may hold, without a line end', 'x'.repeat(4096)],
    ['the request without its line end (the program stops waiting)', 'show'],
  ];
  for (const [title, bytes] of ignored) {
    await t.test(title, async () => {
      assert.equal(await exchange(socketPath, bytes), '', 'closed without an answer');
      await delay(200);
      assert.equal(mapped(), false, 'the window stays hidden');
    });
  }
  assert.equal(app.exited, null, 'the program is still running');

  assert.equal(await exchange(socketPath, 'show\n'), 'ok\n');
  await until('the window to be shown again', mapped, 5000);
});

test('a second launch with the same home shows the hidden window and exits 0', async () => {
  await hideWindow();
  const second = await launchApp({ home: app.home, waitForPage: false });
  try {
    const exited = await Promise.race([second.exit, delay(20000).then(() => null)]);
    assert.deepEqual(exited, { code: 0, signal: null }, `second launch: ${second.stderr}`);
    await until('the first window to be shown again', mapped, 5000);
    assert.equal(app.exited, null, 'the first program keeps running');
  } finally {
    await stopApp(second);
  }
});

test('a launch with another home starts its own program and window', async () => {
  const other = await launchApp();
  try {
    const otherWindow = await mainWindow(other, 'the other window on its display');
    assert.ok(otherWindow.id);
    assert.equal(other.exited, null, 'the other program keeps running');
    assert.equal(app.exited, null, 'the first program keeps running');
  } finally {
    await stopApp(other);
  }
});

test('after a crash the socket left behind does not stop the next launch with that home', async () => {
  const socketPath = instanceSocket();
  app.child.kill('SIGKILL');
  await app.exit;
  assert.ok(fs.statSync(socketPath).isSocket(), 'the killed program left its socket');
  const next = await launchApp({ home: app.home });
  try {
    await mainWindow(next, 'the new window on its display');
    assert.equal(next.exited, null, 'the new program keeps running');
    assert.equal(await exchange(socketPath, 'show\n'), 'ok\n', 'the new program answers on the socket');
  } finally {
    await stopApp(next);
  }
});
