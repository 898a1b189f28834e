// Notifications and the launcher badge of the real program on a private session bus
// (dbus-run-session) with a stand-in notification service; and the answers without one.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { launchApp, stopApp, until, x11, mainWindow } = require('./support/app');
const { startService, stopService, startTrayHost } = require('./support/bus');

// Starts the stand-in service under its own dbus-run-session; resolves with the bus address.
const startBus = (recordFile, mode) => startService('fake_notifications.py', mode ? [recordFile, mode] : [recordFile]);
const stopBus = stopService;

function records(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

const invoke = (app, command, args) => app.cdp.evaluate(`lumraShell.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);

test('with a notification service: granted, plain-text notifications with their identifiers, and the badge', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-bus-'));
  const file = path.join(dir, 'records.jsonl');
  const bus = await startBus(file);
  const app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  t.after(async () => { await stopApp(app); await stopBus(bus); });

  assert.equal(await invoke(app, 'notification_permission', {}), 'granted');
  assert.equal(await invoke(app, 'notification_request', {}), 'granted');

  const note = { title: '<b>Ann</b> & co', body: 'a < b & <i>c</i>', channel: 7, sound: true, kind: 'message' };
  // notify answers the identifier the notification carries, by which the page knows its actions.
  const ids = [await invoke(app, 'notify', note), await invoke(app, 'notify', { title: 'T', body: 'quiet', channel: -3 })];
  const notes = await until('two notifications', () => {
    const list = records(file).filter((r) => r.call === 'Notify');
    return list.length === 2 ? list : null;
  }, 10000);
  const [first, second] = notes;
  assert.equal(first.app_name, 'Lumra Chat');
  assert.equal(first.summary, '<b>Ann</b> & co');
  // The service reads markup, so the body arrives escaped and shows exactly as written.
  assert.equal(first.body, 'a &lt; b &amp; &lt;i&gt;c&lt;/i&gt;');
  assert.deepEqual(first.actions, [], 'this service shows no actions');
  assert.equal(first.icon, 'lumra-chat', 'the icon the desktop entry names');
  assert.equal(first.hints['sound-name'], 'message-new-instant');
  assert.equal(first.hints['desktop-entry'], 'example.lumra.chat');
  assert.match(first.hints['x-lumra-chat-id'], /^lumrachat\.7\.[0-9a-f]{16}$/);
  assert.equal(first.hints['x-lumra-chat-group'], 'channel-7');
  assert.equal(second.hints['suppress-sound'], true);
  assert.equal(second.hints['sound-name'], undefined);
  assert.match(second.hints['x-lumra-chat-id'], /^lumrachat\.-3\.[0-9a-f]{16}$/);
  assert.deepEqual(ids, [first.hints['x-lumra-chat-id'], second.hints['x-lumra-chat-id']]);
  assert.deepEqual([first.replaces_id, second.replaces_id], [0, 0], 'a conversation\'s first notification replaces nothing');
  // A later one of a conversation is shown in place of its previous one.
  assert.match(await invoke(app, 'notify', { ...note, body: 'newer' }), /^lumrachat\.7\.[0-9a-f]{16}$/);
  const third = await until('the third notification', () => records(file).filter((r) => r.call === 'Notify')[2], 10000);
  assert.deepEqual([third.body, third.replaces_id, third.id], ['newer', first.id, first.id]);

  for (const count of [12, 0, -3]) assert.equal(await invoke(app, 'set_badge', { count }), null);
  const updates = await until('three badge updates', () => {
    const list = records(file).filter((r) => r.call === 'Update');
    return list.length === 3 ? list : null;
  }, 10000);
  for (const update of updates) assert.equal(update.app_uri, 'application://example.lumra.chat.desktop');
  assert.deepEqual(updates.map((u) => [u.properties.count, u.properties['count-visible']]),
    [[12, true], [0, false], [0, false]]);
});

test('a service that does not read markup receives the body as it stands', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-bus-'));
  const file = path.join(dir, 'records.jsonl');
  const bus = await startBus(file, 'plain');
  const app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  t.after(async () => { await stopApp(app); await stopBus(bus); });
  assert.match(await invoke(app, 'notify', { title: 'T', body: 'a < b & c', channel: 1, sound: null }), /^lumrachat\.1\.[0-9a-f]{16}$/);
  const [note] = await until('the notification', () => {
    const list = records(file).filter((r) => r.call === 'Notify');
    return list.length === 1 ? list : null;
  }, 10000);
  assert.equal(note.body, 'a < b & c');
});

// One signal on the bus, from a program other than the service.
function forgeSignal(bus, id, key) {
  spawnSync('dbus-send', ['--session', '--type=signal', '/org/freedesktop/Notifications',
    'org.freedesktop.Notifications.ActionInvoked', `uint32:${id}`, `string:${key}`],
  { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address } });
}

// The service reports the user's pick of `key` on notification `id`.
function pick(bus, id, key) {
  execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.Notifications',
    '/org/freedesktop/Notifications', 'example.lumra.test.Notifications.Invoke', `uint32:${id}`, `string:${key}`],
  { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, timeout: 10000 });
}

test('actions: a call\'s notification offers Answer and Decline; the service\'s picks reach the page, the notification itself brings the window back, a forged signal does nothing', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-bus-'));
  const file = path.join(dir, 'records.jsonl');
  const bus = await startBus(file, 'actions');
  // A tray host on the same bus, so that Ctrl+W hides the window rather than quitting.
  const tray = await startTrayHost({ bus: bus.address });
  const app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  t.after(async () => { await stopApp(app); await stopService(tray); await stopBus(bus); });
  await tray.item();
  const main = await mainWindow(app);
  await app.cdp.evaluate(`window.__heard = []; lumraShell.listen('notification', (e) => window.__heard.push(e.payload)).then(() => true)`);
  const heard = () => app.cdp.evaluate('JSON.stringify(window.__heard)').then(JSON.parse);

  const id = await invoke(app, 'notify', { title: 'Ben is calling', body: 'Voice call', channel: 7, sound: true, kind: 'call' });
  const [note] = await until('the notification', () => {
    const list = records(file).filter((r) => r.call === 'Notify');
    return list.length === 1 ? list : null;
  }, 10000);
  assert.deepEqual([note.icon, note.actions], ['lumra-chat', ['default', 'Open', 'answer', 'Answer', 'decline', 'Decline']]);

  x11(app, 'key', main.id, 'ctrl+w');
  await until('the window to be hidden', () => !x11(app, 'info', main.id).mapped, 5000);
  forgeSignal(bus, note.id, 'default');
  pick(bus, note.id, 'decline');
  await until('the decline', async () => (await heard()).length >= 1, 10000);
  assert.deepEqual(await heard(), [{ id, action: 'decline' }], 'the forged signal came to nothing');
  assert.equal(x11(app, 'info', main.id).mapped, false, 'Decline leaves the window where it is');
  pick(bus, note.id, 'default');
  await until('the window to be shown again', () => x11(app, 'info', main.id).mapped, 10000);
  await until('the second action', async () => (await heard()).length >= 2, 10000);
  assert.deepEqual(await heard(), [{ id, action: 'decline' }, { id, action: 'default' }]);
});

test('without a notification service the permission commands answer "unsupported"', async (t) => {
  // A bus of its own with nothing on it: no service runs and none can be started.
  const bus = await new Promise((resolve, reject) => {
    const child = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    child.stdout.once('data', (chunk) => resolve({ child, address: String(chunk).trim() }));
    child.once('error', reject);
  });
  const app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  t.after(async () => { await stopApp(app); bus.child.kill('SIGTERM'); });
  assert.equal(await invoke(app, 'notification_permission', {}), 'unsupported');
  assert.equal(await invoke(app, 'notification_request', {}), 'unsupported');
  assert.match(await invoke(app, 'notify', { title: 'T', body: 'B', channel: 0 }), /^lumrachat\.0\.[0-9a-f]{16}$/, 'nothing shown, the identifier still made');
});
