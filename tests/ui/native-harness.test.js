// The page tests' native stand-in in its development-server mode: LumraBridge calls carried
// from the page to a loopback chat server over real HTTP and WebSocket, and the sign-in road
// through the development server's account page.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { WebSocketServer } = require('ws');
const { openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');

const LIMIT = { timeout: 120000 };
const OFFLINE = 'Lumra Chat cannot reach its server. Check your connection.';

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

async function withBridge(fn, { bridge }) {
  const opened = await openPage(browser, site, { bridge });
  try {
    await fn(opened.page, bridge, opened);
  } finally {
    await opened.close();
    await bridge.close();
  }
}

// A small chat-server stand-in on loopback for the harness's development-server road.
function startChatServer() {
  const seen = [];
  const state = { token: 'tok-1', frames: [] };
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(request.url, 'http://127.0.0.1');
      seen.push({ method: request.method, path: url.pathname + url.search, auth: request.headers.authorization || null,
        type: request.headers['content-type'] || null, body });
      const json = (status, value) => response.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
      const p = url.pathname;
      if (p === '/api/chat/v1/server') return json(200, { origin: `http://127.0.0.1:${server.address().port}` });
      if (p === '/api/chat/v1/link/exchange') return json(200, { token: state.token, device: 'd1', user: 3 });
      if (p === '/api/chat/v1/bootstrap') return json(200, { z: 1, a: { y: 2, b: 3 } });
      if (p === '/api/chat/v1/broken') return response.writeHead(500, { 'Content-Type': 'text/html' }).end('<h1>oops</h1>');
      if (p === '/api/chat/v1/channels/42/attachments') return json(201, { id: '11111111-2222-3333-4444-555555555555', size: body.length });
      if (p === '/api/chat/v1/attachments/11111111-2222-3333-4444-555555555555') return response.writeHead(200).end(Buffer.from([1, 2, 3, 4]));
      if (p.startsWith('/api/chat/v1/devices/')) return json(200, {});
      return json(404, { error: { code: 'not_found', message: 'Nothing here.', details: {} } });
    });
  });
  const sockets = new WebSocketServer({ noServer: true });
  server.on('upgrade', (request, socket, head) => {
    if (request.headers.authorization !== `Bearer ${state.token}`) {
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    sockets.handleUpgrade(request, socket, head, (ws) => {
      ws.on('message', (data) => {
        const text = data.toString();
        state.frames.push(text);
        if (text.includes('"hello"')) ws.send('{"type":"welcome","text":"<i>hi</i>"}');
        if (text.includes('"bye"')) ws.close(4001, 'asked to go');
      });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    state,
    close: () => new Promise((done) => {
      for (const ws of sockets.clients) ws.terminate();
      server.closeAllConnections();
      server.close(() => done());
    }),
  })));
}

test('against a loopback chat server the harness signs in, carries requests and runs the socket', LIMIT, async () => {
  const chat = await startChatServer();
  const bridge = new NativeBridge({ server: chat.url + '/', link: 'hook' });
  try {
    await withBridge(async (page) => {
      const run = (fn, arg) => page.evaluate(fn, arg);
      await run(async () => {
        window.__events = [];
        await window.LumraBridge.listen('socket', (p) => window.__events.push(['socket', p]));
        await window.LumraBridge.listen('chat', (p) => window.__events.push(['chat', p]));
      });

      const config = await run(() => window.LumraBridge.config());
      assert.deepEqual(config, {
        api: chat.url + '/', base: chat.url + '/', device_kind: 'computer', environment: 'Local', origin: chat.url,
        platform: 'linux', signed_in: false, updates: true, version: '0.17.0-build.23',
      });

      const signedOut = await run(() => window.LumraBridge.api('GET', 'bootstrap').catch((e) => [e.status, e.code, e.message]));
      assert.deepEqual(signedOut, [401, 'unauthorized', 'Sign in to Lumra Chat again.']);
      assert.equal(chat.seen.filter((r) => r.path === '/api/chat/v1/bootstrap').length, 0, 'nothing sent while signed out');
      const noSocket = await run(() => window.LumraBridge.socketConnect().catch((e) => e.message));
      assert.equal(noSocket, 'Sign in to Lumra Chat again.');

      assert.deepEqual(await run(() => window.LumraBridge.linkFinish('code-1', 'verifier-1')), { user: 3 });
      const exchange = chat.seen.find((r) => r.path === '/api/chat/v1/link/exchange');
      assert.equal(exchange.auth, null, 'the exchange carries no token');
      assert.equal(exchange.body.toString(), '{"code":"code-1","device_name":"Test Computer","verifier":"verifier-1"}');
      assert.equal((await run(() => window.LumraBridge.config())).signed_in, true);

      assert.deepEqual(await run(() => window.LumraBridge.api('GET', 'bootstrap')), { a: { b: 3, y: 2 }, z: 1 });
      assert.equal(chat.seen.at(-1).auth, 'Bearer tok-1');
      await run(() => window.LumraBridge.api('POST', 'channels/3/read', { message: 9, b: [1] }).catch(() => null));
      assert.deepEqual([chat.seen.at(-1).type, chat.seen.at(-1).body.toString()], ['application/json', '{"b":[1],"message":9}']);
      await run(() => window.LumraBridge.api('POST', 'nobody', null).catch(() => null));
      assert.deepEqual([chat.seen.at(-1).type, chat.seen.at(-1).body.length], [null, 0], 'a null body sends no body');
      assert.deepEqual(await run(() => window.LumraBridge.api('GET', 'broken').catch((e) => [e.status, e.code])), [500, 'http_500']);
      assert.deepEqual(await run(() => window.LumraBridge.api('GET', 'missing').catch((e) => [e.status, e.code, e.message])),
        [404, 'not_found', 'Nothing here.']);
      const requests = chat.seen.length;
      for (const [method, path] of [['get', 'x'], ['HEAD', 'x'], ['GET', '/channels'], ['GET', 'a..b'], ['GET', 'a b'], ['GET', 'a//b'], ['GET', '']]) {
        const refused = await run(([m, p]) => window.LumraBridge.api(m, p).catch((e) => e.message), [method, path]);
        assert.equal(refused, 'That request is not allowed.', `${method} ${JSON.stringify(path)}`);
      }
      assert.equal(chat.seen.length, requests, 'refused requests send nothing');

      const uploaded = await run(() => window.LumraBridge.upload(42, new Uint8Array([7, 7, 7])));
      assert.deepEqual(uploaded, { id: '11111111-2222-3333-4444-555555555555', size: 3 });
      assert.deepEqual([chat.seen.at(-1).type, Array.from(chat.seen.at(-1).body)], ['application/octet-stream', [7, 7, 7]]);
      assert.deepEqual(await run(() => window.LumraBridge.download('11111111-2222-3333-4444-555555555555').then(Array.from)), [1, 2, 3, 4]);
      assert.equal(await run(() => window.LumraBridge.download('22222222-2222-3333-4444-555555555555').catch((e) => e.message)),
        'That file is no longer available.');
      assert.equal(await run(() => window.LumraBridge.download('not-an-id').catch((e) => e.message)), 'Unknown file.');

      const secret = await run(() => window.LumraBridge.deviceSecret());
      assert.match(secret, /^[A-Za-z0-9+/]{43}=$/);
      assert.equal(await run(() => window.LumraBridge.deviceSecret()), secret, 'the same secret on every call');

      await run(() => window.LumraBridge.socketConnect());
      await page.waitForFunction(() => window.__events.length >= 1);
      await run(() => window.LumraBridge.socketSend({ type: 'hello' }));
      await page.waitForFunction(() => window.__events.length >= 2);
      await run(() => window.LumraBridge.socketSend({ type: 'bye' }));
      await page.waitForFunction(() => window.__events.length >= 3);
      assert.deepEqual(await run(() => window.__events), [
        ['socket', { state: 'open' }],
        ['chat', '{"type":"welcome","text":"<i>hi</i>"}'],
        ['socket', { state: 'closed', code: 4001, reason: 'asked to go' }],
      ]);
      assert.deepEqual(chat.state.frames.filter((f) => f !== '{"type":"ping"}'), ['{"type":"hello"}', '{"type":"bye"}']);
      assert.ok(chat.state.frames.includes('{"type":"ping"}'), 'the socket pings at once');
      assert.equal(await run(() => window.LumraBridge.socketSend({ type: 'late' }).catch((e) => e.message)), 'Lumra Chat is reconnecting.');

      assert.equal(await run(() => window.LumraBridge.signOut()), undefined);
      assert.match(chat.seen.at(-1).method + ' ' + chat.seen.at(-1).path, /^DELETE \/api\/chat\/v1\/devices\/d1$/);
      assert.equal((await run(() => window.LumraBridge.config())).signed_in, false);

      await chat.close();
      bridge.server.session = { token: 'tok-1', device: 'd1', user: 3 };
      assert.deepEqual(await run(() => window.LumraBridge.api('GET', 'bootstrap').catch((e) => [e.status, e.code, e.message])),
        [0, 'offline', OFFLINE], 'an unreachable server answers offline');
    }, { bridge });
  } finally {
    await chat.close();
  }
});

test('with the development server the harness signs in through the account page, follows a move and runs the socket', LIMIT, async () => {
  const { startServer } = require('../../devserver/app.js');
  const server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  const hook = async (method, path, body) => {
    const reply = await fetch(`${server.origins.base}/__test/${path}`, {
      method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    assert.equal(reply.status, 200, `hook ${path}`);
    return reply.json();
  };
  const bridge = new NativeBridge({ server: server.origins.base });
  const signInPage = async () => {
    while (!(bridge.server.link && bridge.server.link.window && bridge.server.link.window.pages().length)) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const page = bridge.server.link.window.pages()[0];
    await page.waitForSelector('#email');
    return page;
  };
  try {
    await withBridge(async (page) => {
      const run = (fn, arg) => page.evaluate(fn, arg);
      await run(async () => {
        window.__events = [];
        for (const name of ['link', 'socket', 'chat']) await window.LumraBridge.listen(name, (p) => window.__events.push([name, p]));
      });
      const eventCount = (n) => page.waitForFunction((k) => window.__events.length >= k, n, { timeout: 20000 });

      // Closing the sign-in window cancels the attempt.
      await run(() => window.LumraBridge.linkStart('c'.repeat(43), 's'.repeat(16)));
      await (await signInPage()).close();
      await eventCount(1);
      assert.deepEqual(await run(() => window.__events[0]), ['link', { error: 'cancelled' }]);

      // A full sign-in: the account page, the completion address, the exchange.
      const verifier = 'v'.repeat(64);
      const challenge = require('node:crypto').createHash('sha256').update(verifier).digest('base64url');
      const state = 'state-' + 'x'.repeat(20);
      await run(([c, s]) => window.LumraBridge.linkStart(c, s, '', 'login'), [challenge, state]);
      const account = await signInPage();
      assert.match(account.url(), /\/account\/link\/\?challenge=[^&]+&state=[^&]+&device=Test\+Computer&prompt=login$/);
      await account.fill('#email', 'ada@harbor.test');
      await account.fill('#password', 'lumra-demo-2025');
      await account.click('#submit');
      await eventCount(2);
      const link = await run(() => window.__events[1]);
      assert.equal(link[0], 'link');
      assert.deepEqual([link[1].state, link[1].vault, typeof link[1].code], [state, '', 'string']);
      assert.deepEqual(await run(([c, v]) => window.LumraBridge.linkFinish(c, v), [link[1].code, verifier]), { user: 1 });
      assert.equal((await run(() => window.LumraBridge.config())).signed_in, true);
      assert.equal((await run(() => window.LumraBridge.api('GET', 'bootstrap'))).me.email, 'ada@harbor.test');

      // The chat server moves: the 421 leads to a rediscovery and one repeat at the new origin.
      await hook('POST', 'move', { to: 'alt' });
      assert.ok(Array.isArray((await run(() => window.LumraBridge.api('GET', 'directory'))).users));
      assert.equal(bridge.server.current.origin, server.origins.alt);

      await run(() => window.LumraBridge.socketConnect());
      await eventCount(3);
      await hook('POST', 'frames', { user: 1, text: '<b>not json</b>' });
      await page.waitForFunction(() => window.__events.some(([n, p]) => n === 'chat' && p === '<b>not json</b>'));
      await hook('POST', 'sockets/close', { user: 1, code: 1000, reason: 'done' });
      await page.waitForFunction(() => window.__events.some(([n, p]) => n === 'socket' && p.state === 'closed'));
      const sockets = (await run(() => window.__events)).filter(([n]) => n === 'socket').map(([, p]) => p);
      assert.deepEqual(sockets, [{ state: 'open' }, { state: 'closed', code: 1000, reason: 'done' }]);

      assert.equal(await run(() => window.LumraBridge.signOut()), undefined);
      assert.equal((await run(() => window.LumraBridge.config())).signed_in, false);
      const { log } = await hook('GET', 'requests');
      const seen = log.map((r) => `${r.method} ${r.path} ${r.status}`);
      assert.ok(seen.includes('DELETE /api/chat/v1/devices/d1 200'), 'signing out removes the device');
      const directory = log.filter((r) => r.path === '/api/chat/v1/directory').map((r) => `${r.origin} ${r.status}`);
      assert.deepEqual(directory, ['base 421', 'alt 200'], 'one repeat at the new origin after the move');
      assert.equal((await hook('GET', 'state')).devices.length, 0);
    }, { bridge });
  } finally {
    await server.close();
  }
});

// A socket server whose upgrade behaves as `mode` says; it also answers discovery.
function startSocketServer(mode) {
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push(`${request.method} ${request.url}`);
    response.writeHead(200, { 'Content-Type': 'application/json' })
      .end(JSON.stringify({ origin: `http://127.0.0.1:${server.address().port}` }));
  });
  const sockets = new WebSocketServer({ noServer: true });
  const held = [];
  server.on('upgrade', (request, socket, head) => {
    seen.push(`UPGRADE ${request.url} ${request.headers.authorization}`);
    if (mode === 'refuse') return socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    if (mode === 'stall') return held.push(socket);
    return sockets.handleUpgrade(request, socket, head, (ws) => {
      if (mode === 'no-code') setTimeout(() => ws.close(), 50);
      if (mode === 'drop') setTimeout(() => ws._socket.destroy(), 50);
      if (mode === 'moved') setTimeout(() => ws.close(4421, 'moved'), 50);
      ws.on('message', (data) => seen.push(`FRAME ${data}`));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`,
    seen,
    close: () => new Promise((done) => {
      for (const socket of held) socket.destroy();
      for (const ws of sockets.clients) ws.terminate();
      server.closeAllConnections();
      server.close(() => done());
    }),
  })));
}

// How the server treats the socket, and the events the page hears after socket_connect.
const SOCKET_ENDINGS = [
  ['an upgrade refused by HTTP', 'refuse', [{ state: 'closed', code: 1006, reason: 'the server refused the socket (HTTP 401)' }]],
  ['an upgrade never answered', 'stall', [{ state: 'closed', code: 1006, reason: 'the server did not answer within 0.3 seconds' }]],
  ['a server that stays silent', 'silent', [{ state: 'open' }, { state: 'closed', code: 4000, reason: '' }]],
  ['a close frame without a code', 'no-code', [{ state: 'open' }, { state: 'closed', code: 1000, reason: '' }]],
  ['a connection that drops', 'drop', [{ state: 'open' }, { state: 'closed', code: 1006, reason: '' }]],
  ['a close for a moved server', 'moved', [{ state: 'open' }, { state: 'closed', code: 4421, reason: 'moved' }]],
];

test('the stand-in reports each way a socket ends as the native side does', LIMIT, async () => {
  for (const [label, mode, expected] of SOCKET_ENDINGS) {
    const server = await startSocketServer(mode);
    // Only the silent server needs the short silence limit; the others must end by their own
    // close, so a busy machine cannot make the silence limit win the race.
    const silenceMs = mode === 'silent' ? 150 : 3000;
    const bridge = new NativeBridge({ server: server.url, pingMs: 50, silenceMs, handshakeMs: mode === 'stall' ? 300 : 3000 });
    bridge.server.session = { token: 'tok-9', device: 'd9', user: 9 };
    try {
      await withBridge(async (page) => {
        await page.evaluate(async () => {
          window.__socket = [];
          await window.LumraBridge.listen('socket', (p) => window.__socket.push(p));
          await window.LumraBridge.socketConnect();
        });
        await page.waitForFunction((n) => window.__socket.length >= n, expected.length);
        await page.waitForTimeout(100);
        assert.deepEqual(await page.evaluate(() => window.__socket), expected, label);
      }, { bridge });
      assert.ok(server.seen.includes('UPGRADE /api/chat/v1/ws Bearer tok-9'), `${label}: the upgrade carries the token`);
      if (mode === 'silent') assert.ok(server.seen.includes('FRAME {"type":"ping"}'), 'pings while waiting');
      if (mode === 'moved') {
        const upgrade = server.seen.findIndex((s) => s.startsWith('UPGRADE'));
        assert.ok(server.seen.slice(upgrade).includes('GET /api/chat/v1/server'), 'asks for the current origin before reporting');
      }
    } finally {
      await server.close();
    }
  }
});

test('a live socket answers socket_connect with open at once, and signing out ends it without a report', LIMIT, async () => {
  const server = await startSocketServer('silent');
  const bridge = new NativeBridge({ server: server.url });
  bridge.server.session = { token: 'tok-9', device: 'd9', user: 9 };
  try {
    await withBridge(async (page) => {
      await page.evaluate(async () => {
        window.__socket = [];
        await window.LumraBridge.listen('socket', (p) => window.__socket.push(p));
        await window.LumraBridge.socketConnect();
      });
      await page.waitForFunction(() => window.__socket.length === 1);
      await page.evaluate(() => window.LumraBridge.socketConnect());
      await page.waitForFunction(() => window.__socket.length === 2);
      assert.equal(server.seen.filter((s) => s.startsWith('UPGRADE')).length, 1, 'no second connection');
      await page.evaluate(() => window.LumraBridge.signOut());
      await page.waitForTimeout(200);
      assert.deepEqual(await page.evaluate(() => window.__socket), [{ state: 'open' }, { state: 'open' }]);
      assert.equal(await page.evaluate(() => window.LumraBridge.socketSend({ type: 'x' }).catch((e) => e.message)),
        'Lumra Chat is reconnecting.');
    }, { bridge });
  } finally {
    await server.close();
  }
});
