// The real program pointed at a loopback chat server through LUMRA_CHAT_BASE_URL: the page's
// `config` and `api` calls come back as the page relies on, "offline" once the server is gone.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { launchApp, stopApp } = require('./support/app');

const IDENTIFIER = 'example.lumra.chat';

// A small stand-in for the chat server on 127.0.0.1: discovery, two API paths, and a log of
// what it was sent.
function startServer() {
  const requests = [];
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      requests.push({ method: request.method, url: request.url, headers: request.headers, body });
      const send = (status, value) => {
        const text = typeof value === 'string' ? value : JSON.stringify(value);
        response.writeHead(status, { 'Content-Type': 'application/json' });
        response.end(text);
      };
      if (request.url === '/api/chat/v1/server') return send(200, { origin: server.origin });
      if (request.url === '/api/chat/v1/me') {
        if (request.headers.authorization !== 'Bearer e2e-token') return send(401, { error: { code: 'unauthorized' } });
        return send(200, '{"z":1,"user":{"name":"Ada","id":5}}\n');
      }
      if (request.url === '/api/chat/v1/e2e-echo') return send(201, body === '' ? 'null' : body);
      return send(404, { error: { code: 'not_found', message: 'No such thing.', details: {} } });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      server.origin = `http://127.0.0.1:${server.address().port}`;
      resolve({ server, requests, origin: server.origin });
    });
  });
}

let chat;
let app;
test.before(async () => {
  chat = await startServer();
  // A session stored for this server's origin (plain: no keyring runs here) signs the device in.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-e2e-api-'));
  const data = path.join(home, 'data', IDENTIFIER);
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(data, 'sessions.json'),
    JSON.stringify({ [chat.origin]: { token: 'e2e-token', device: 'd1', user: 5 } }, null, 2), { mode: 0o600 });
  app = await launchApp({ home, env: { LUMRA_CHAT_BASE_URL: `${chat.origin}/` } });
});
test.after(async () => {
  await stopApp(app);
  chat.server.close();
});

function call(name, argsSource = '{}') {
  return app.cdp.evaluate(`lumraShell.invoke(${JSON.stringify(name)}, ${argsSource}).then(
    (value) => ({ value }), (refusal) => ({ refusal }))`);
}

// The page makes calls of its own while it runs, so requests are picked out by their path.
const sentTo = (url) => chat.requests.filter((r) => r.url === url);

test('config answers the server, the platform and the stored sign-in', async () => {
  const before = sentTo('/api/chat/v1/server').length;
  const answer = await call('config');
  assert.deepEqual(answer, {
    value: {
      api: `${chat.origin}/`, base: `${chat.origin}/`, device_kind: 'computer', environment: 'Local',
      origin: chat.origin, platform: 'linux', signed_in: true, updates: true, version: '0.17.0-build.23',
    },
  });
  assert.deepEqual(Object.keys(answer.value), [
    'api', 'base', 'device_kind', 'environment', 'origin', 'platform', 'signed_in', 'updates', 'version']);
  const asked = sentTo('/api/chat/v1/server');
  assert.ok(asked.length > before, 'config asked the base server first');
  for (const request of asked) assert.equal(request.headers.authorization, undefined);
});

test('api carries the token and the body, and answers status and parsed body', async (t) => {
  await t.test('a GET with the bearer token', async () => {
    assert.deepEqual(await call('api', '{ method: "GET", path: "me" }'),
      { value: { status: 200, body: { user: { id: 5, name: 'Ada' }, z: 1 } } });
    const sent = sentTo('/api/chat/v1/me').filter((r) => r.method === 'GET');
    assert.ok(sent.length >= 1);
    for (const request of sent) {
      assert.equal(request.headers.authorization, 'Bearer e2e-token');
      assert.equal(request.headers['content-type'], undefined);
    }
  });
  await t.test('a POST body goes as sorted compact JSON', async () => {
    assert.deepEqual(await call('api', '{ method: "POST", path: "e2e-echo", body: { b: [1, "x"], a: null } }'),
      { value: { status: 201, body: { a: null, b: [1, 'x'] } } });
    const [sent] = sentTo('/api/chat/v1/e2e-echo');
    assert.equal(sent.body, '{"a":null,"b":[1,"x"]}');
    assert.equal(sent.headers['content-type'], 'application/json');
  });
  await t.test('a server error comes back as an answer', async () => {
    assert.deepEqual(await call('api', '{ method: "DELETE", path: "e2e-nothing/here" }'),
      { value: { status: 404, body: { error: { code: 'not_found', details: {}, message: 'No such thing.' } } } });
  });
  await t.test('disallowed methods and paths are refused before any request', async () => {
    for (const args of ['{ method: "get", path: "e2e-refused" }', '{ method: "GET", path: "/e2e-refused" }',
      '{ method: "GET", path: "x/../e2e-refused" }', '{ method: "HEAD", path: "e2e-refused" }']) {
      assert.deepEqual(await call('api', args), { refusal: 'That request is not allowed.' }, args);
    }
    assert.deepEqual(chat.requests.filter((r) => r.url.includes('e2e-refused')), []);
  });
});

test('with the server gone, api answers offline and config still answers', async () => {
  await new Promise((resolve) => {
    chat.server.closeAllConnections();
    chat.server.close(resolve);
  });
  assert.deepEqual(await call('api', '{ method: "GET", path: "me" }'), {
    value: {
      status: 0,
      body: { error: { code: 'offline', message: 'Lumra Chat cannot reach its server. Check your connection.' } },
    },
  });
  const config = await call('config');
  assert.equal(config.value.api, `${chat.origin}/`);
  assert.equal(config.value.signed_in, true);
});
