// The real program's live socket against the development server: the page connects, the
// server's frames arrive as `chat` events, the page's texts reach the server, and every way the
// server ends a socket comes back as a `socket` event with its code and reason. After every
// close the page's own live sync connects again (after its back-off); the tests wait for that
// rather than racing it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchApp, stopApp, until } = require('./support/app');
const { startServer } = require('../../devserver/app.js');

const IDENTIFIER = 'example.lumra.chat';

let dev;
let session;
let app;

async function hook(method, route, body) {
  const response = await fetch(`${dev.origins.base}/__test/${route}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (response.status !== 200) throw new Error(`hook ${route}: ${response.status} ${JSON.stringify(json)}`);
  return json;
}

// A device linked for Ada through a hook-issued code and the real exchange.
async function signIn() {
  const verifier = crypto.randomBytes(48).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const { code } = await hook('POST', 'link/code', { email: 'ada@harbor.test', challenge });
  const response = await fetch(`${dev.origins.base}/api/chat/v1/link/exchange`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ code, device_name: 'e2e computer', verifier }),
  });
  assert.equal(response.status, 200);
  return response.json();
}

test.before(async () => {
  dev = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  session = await signIn();
  // The stored session (plain: no keyring runs here) signs the program in.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-e2e-socket-'));
  const data = path.join(home, 'data', IDENTIFIER);
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(data, 'sessions.json'), JSON.stringify({ [dev.origins.base]: session }, null, 2),
    { mode: 0o600 });
  app = await launchApp({ home, env: { LUMRA_CHAT_BASE_URL: `${dev.origins.base}/` } });
  await app.cdp.evaluate(`(async () => {
    window.__events = [];
    for (const name of ['socket', 'chat']) {
      await LumraBridge.listen(name, (payload) => window.__events.push({ name, payload }));
    }
    return true;
  })()`);
});
test.after(async () => {
  await stopApp(app);
  await dev.close();
});

function call(name, argsSource = '{}') {
  return app.cdp.evaluate(`lumraShell.invoke(${JSON.stringify(name)}, ${argsSource}).then(
    (value) => ({ value }), (refusal) => ({ refusal }))`);
}

const events = () => app.cdp.evaluate('window.__events');
const socketEvents = async () => (await events()).filter((e) => e.name === 'socket').map((e) => e.payload);
const chatTexts = async () => (await events()).filter((e) => e.name === 'chat').map((e) => e.payload);

const closedAfter = async (index) => (await socketEvents()).slice(index).filter((p) => p.state === 'closed');

async function connectAndWaitOpen() {
  const before = (await socketEvents()).length;
  // The page's own road: the bridge's socketConnect.
  assert.equal(await app.cdp.evaluate('LumraBridge.socketConnect().then((v) => v === undefined)'), true);
  await until('the socket to open', async () => (await socketEvents()).slice(before).some((p) => p.state === 'open'));
  // The server has registered the socket once it answered the first ping.
  await until('the pong to the first ping', async () => (await chatTexts()).includes('{"type":"pong"}'));
}

// Waits for the first "closed" after `index`, then for the page to have connected again by
// itself ("open" after that close); answers the close.
async function closeThenReopen(index, limit = 30000) {
  await until('the close report', async () => (await closedAfter(index)).length > 0, limit, 50);
  const all = await socketEvents();
  const at = all.findIndex((p, i) => i >= index && p.state === 'closed');
  await until('the page to reconnect', async () => (await socketEvents()).slice(at + 1).some((p) => p.state === 'open'),
    limit, 50);
  return all[at];
}

test('the page connects, sees "open", and the server\'s frames arrive unchanged in order', async () => {
  await connectAndWaitOpen();
  const before = (await chatTexts()).length;
  await hook('POST', 'frames', { user: session.user, frame: { type: 'hello', n: 1, text: 'ünï "q"' } });
  await hook('POST', 'frames', { user: session.user, text: '  not json {' });
  await hook('POST', 'frames', { user: session.user, frame: { type: 'hello', n: 2 } });
  await until('three frames', async () => (await chatTexts()).length >= before + 3);
  assert.deepEqual((await chatTexts()).slice(before), [
    '{"type":"hello","n":1,"text":"ünï \\"q\\""}', '  not json {', '{"type":"hello","n":2}',
  ]);
});

test('a quick run of frames reaches the page whole and in order, one event per frame', async () => {
  const before = (await chatTexts()).length;
  const count = 1500;
  // Control characters, quotes and backslashes, which the native side escapes for the page.
  const text = (i) => `${i} \u0001\u001f\t\n "q" \\ \u007f é`;
  for (let i = 0; i < count; i++) await hook('POST', 'frames', { user: session.user, text: text(i) });
  await until('every frame', async () => (await chatTexts()).length >= before + count, 60000, 100);
  const arrived = (await chatTexts()).slice(before).filter((t) => t !== '{"type":"pong"}');
  assert.equal(arrived.length, count);
  for (let i = 0; i < count; i++) assert.equal(arrived[i], text(i));
});

test('texts the page sends reach the server as frames; a second connect only confirms', async () => {
  const pingsBefore = (await hook('GET', 'requests')).frames_in.ping || 0;
  const pongsBefore = (await chatTexts()).filter((t) => t === '{"type":"pong"}').length;
  // The bridge writes the frame object as JSON text for socket_send.
  assert.equal(await app.cdp.evaluate('LumraBridge.socketSend({ type: "ping" }).then((v) => v === undefined)'), true);
  await until('the answer to the page\'s ping', async () =>
    (await chatTexts()).filter((t) => t === '{"type":"pong"}').length > pongsBefore);
  assert.equal((await hook('GET', 'requests')).frames_in.ping, pingsBefore + 1);

  // Every socket the server opens gets a presence frame for each other user in reach; a second
  // connect must not open another.
  const presence = async () => (await chatTexts()).filter((t) => t.startsWith('{"type":"presence"')).length;
  await until('the presence snapshot', async () => (await presence()) > 0);
  const presenceBefore = await presence();
  const openBefore = (await socketEvents()).filter((p) => p.state === 'open').length;
  assert.deepEqual(await call('socket_connect'), { value: null });
  await until('the confirmation', async () =>
    (await socketEvents()).filter((p) => p.state === 'open').length === openBefore + 1);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(await presence(), presenceBefore);
  assert.equal((await socketEvents()).filter((p) => p.state === 'closed').length, 0);
});

test('every way the server ends the socket reaches the page as "closed"', async (t) => {
  const rows = [
    ['a close frame with code and reason', { code: 4005, reason: 'going now' }, { code: 4005, reason: 'going now' }],
    ['a close frame without payload', { mode: 'empty' }, { code: 1000, reason: '' }],
    ['a dropped connection', { mode: 'drop' }, { code: 1006, reason: '' }],
    ['the server\'s own code 1012', { code: 1012, reason: 'test reset' }, { code: 1012, reason: 'test reset' }],
  ];
  for (const [title, close, expected] of rows) {
    await t.test(title, async () => {
      const before = (await socketEvents()).length;
      await hook('POST', 'sockets/close', { user: session.user, ...close });
      await until('the close report', async () => (await closedAfter(before)).length > 0);
      assert.deepEqual((await closedAfter(before))[0], { ...expected, state: 'closed' });
      // Closed and not yet connected again: the page's texts are refused.
      assert.deepEqual(await call('socket_send', '{ text: "{}" }'), { refusal: 'Lumra Chat is reconnecting.' });
      await closeThenReopen(before);
    });
  }
});

test('a moved server closes with 4421; the close is reported after rediscovery, and the next socket opens', async () => {
  for (const to of ['alt', 'base']) {
    const before = (await socketEvents()).length;
    await hook('POST', 'move', { to });
    assert.deepEqual(await closeThenReopen(before), { code: 4421, reason: 'moved', state: 'closed' });
    // A socket to the old origin would be closed with 4421 at once; this one stays open.
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal((await socketEvents()).at(-1).state, 'open');
    assert.equal((await call('config')).value.api, `${dev.origins[to]}/`);
  }
});

test('a refused upgrade and an unanswered one end with 1006 and their reasons', async (t) => {
  await t.test('refused with 503', async () => {
    await hook('POST', 'fail', { path: 'ws', status: 503 });
    const before = (await socketEvents()).length;
    await hook('POST', 'sockets/close', { user: session.user, code: 4006 });
    await closeThenReopen(before);
    assert.deepEqual((await closedAfter(before)).slice(0, 2), [
      { code: 4006, reason: '', state: 'closed' },
      { code: 1006, reason: 'the server refused the socket (HTTP 503 Service Unavailable)', state: 'closed' },
    ]);
  });
  await t.test('never answered: the program\'s own 15-second bound', async () => {
    await hook('PATCH', 'options', { socket_stall: true });
    try {
      const before = (await socketEvents()).length;
      const started = Date.now();
      await hook('POST', 'sockets/close', { user: session.user, code: 4007 });
      // The page reconnects after its back-off (a second here); that attempt stalls.
      await until('the handshake deadline', async () => (await closedAfter(before)).length >= 2, 40000, 200);
      const elapsed = Date.now() - started;
      assert.deepEqual((await closedAfter(before)).slice(0, 2), [
        { code: 4007, reason: '', state: 'closed' },
        { code: 1006, reason: 'the server did not answer within 15 seconds', state: 'closed' },
      ]);
      assert.ok(elapsed >= 15000 && elapsed < 25000, `${elapsed} ms`);
    } finally {
      await hook('PATCH', 'options', { socket_stall: false });
    }
    await until('the page to reconnect', async () => (await socketEvents()).at(-1)?.state === 'open', 40000, 100);
  });
});

test('sign-out closes the socket without a report, and a new connect asks to sign in', async () => {
  assert.equal((await socketEvents()).at(-1).state, 'open');
  const before = (await socketEvents()).length;
  assert.deepEqual(await call('sign_out'), { value: null });
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.deepEqual((await socketEvents()).slice(before), []);
  assert.deepEqual(await call('socket_connect'), { refusal: 'Sign in to Lumra Chat again.' });
});
