// The real program: the page on lumra://app reaches the real dispatcher through the shell's API
// object, and answers and refusal texts come back unchanged.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchApp, stopApp } = require('./support/app');

const NOT_ALLOWED = 'That request is not allowed.';
const notFound = (name) => `There is no command named "${name}".`;

let app;
test.before(async () => { app = await launchApp(); });
test.after(async () => { await stopApp(app); });

// Calls one command from the page; answers { value } or { refusal, type }.
function call(name, argsSource, options = 'undefined') {
  return app.cdp.evaluate(`lumraShell.invoke(${JSON.stringify(name)}, ${argsSource}, ${options}).then(
    (value) => ({ value }), (refusal) => ({ refusal, type: typeof refusal }))`);
}

test('the page is served from lumra://app with the policy first in its head', async () => {
  const page = await app.cdp.evaluate(`({
    href: location.href, origin: location.origin, title: document.title,
    first: document.head.firstElementChild.getAttribute('http-equiv'),
    policy: document.head.firstElementChild.getAttribute('content'),
  })`);
  assert.equal(page.href, 'lumra://app/index.html');
  assert.equal(page.origin, 'lumra://app');
  assert.equal(page.title, 'Lumra Chat');
  assert.equal(page.first, 'Content-Security-Policy');
  assert.match(page.policy, /^default-src 'self'; script-src 'self'/);
});

test('the shell API object is in place before the page scripts and cannot be replaced', async () => {
  const shape = await app.cdp.evaluate(`(() => {
    const before = window.lumraShell;
    try { window.lumraShell = { invoke() {}, listen() {} }; } catch (e) {}
    return { frozen: Object.isFrozen(lumraShell), same: before === window.lumraShell,
      members: Object.keys(lumraShell).sort(), enumerable: Object.keys(window).includes('lumraShell')};
  })()`);
  assert.deepEqual(shape, { frozen: true, same: true, members: ['desktop', 'invoke', 'listen', 'taken'], enumerable: false });
});

test('calls reach the dispatcher and answers or refusals return unchanged', async (t) => {
  const rows = [
    // name, args (page source), expected
    ['show_window answers null', 'show_window', '{}', { value: null }],
    ['an undeclared member is ignored', 'show_window', '{ kind: 1 }', { value: null }],
    ['a command refuses with its own sentence', 'open_external', '{ url: "javascript:alert(1)" }',
      { refusal: 'Only web links open from Lumra Chat.', type: 'string' }],
    ['a task command refuses the same way', 'api', '{ method: "TRACE", path: "users" }',
      { refusal: NOT_ALLOWED, type: 'string' }],
    ['an unknown name', 'nope', '{}', { refusal: notFound('nope'), type: 'string' }],
    ['a name in another letter case', 'Show_window', '{}', { refusal: notFound('Show_window'), type: 'string' }],
    ['a name with a trailing space', 'show_window ', '{}', { refusal: notFound('show_window '), type: 'string' }],
    ['an empty name', '', '{}', { refusal: notFound(''), type: 'string' }],
  ];
  for (const [title, name, args, expected] of rows) {
    await t.test(title, async () => assert.deepEqual(await call(name, args), expected));
  }
});

test('argument refusals are the dispatcher\'s own texts, naming command and key', async (t) => {
  const rows = [
    ['a fraction where an integer is due', 'notify', '{ title: "t", body: "b", channel: 5.5 }', ['notify', 'channel']],
    ['digits sent as a text', 'set_badge', '{ count: "12" }', ['set_badge', 'count']],
    ['a JSON array as the payload', 'set_badge', '[12]', ['set_badge', 'count']],
    ['raw bytes where JSON is due', 'download', 'new Uint8Array([1, 2, 3])', ['download', 'id']],
    ['raw bytes as an ArrayBuffer', 'set_theme', 'new ArrayBuffer(4)', ['set_theme', 'choice']],
  ];
  for (const [title, name, args, words] of rows) {
    await t.test(title, async () => {
      const answer = await call(name, args);
      assert.equal(answer.type, 'string', JSON.stringify(answer));
      for (const word of words) assert.ok(answer.refusal.includes(word), `${answer.refusal} names ${word}`);
    });
  }
});

test('the page\'s bridge turns a refusal text into an error with exactly that message', async (t) => {
  if (!(await app.cdp.evaluate(`typeof LumraBridge === 'object' && typeof LumraBridge.invoke === 'function'`))) {
    t.skip('this build\'s bridge.js has no invoke yet');
    return;
  }
  const seen = await app.cdp.evaluate(`LumraBridge.invoke('nope', {}).then(() => null,
    (e) => ({ isError: e instanceof Error, message: e.message }))`);
  assert.deepEqual(seen, { isError: true, message: notFound('nope') });
});

test('a body nested 100,000 deep through the web channel transport is refused and the program lives on', async () => {
  // A hostile page script needs no shell object: it speaks the channel's messages itself.
  const answer = await app.cdp.evaluate(`new Promise((resolve) => {
    const t = qt.webChannelTransport;
    const previous = t.onmessage;
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    t.onmessage = (m) => {
      const msg = typeof m.data === 'string' ? JSON.parse(m.data) : m.data;
      if (msg.id === 'probe-init') {
        const invoke = msg.data.bridge.methods.find((x) => x[0] === 'invoke')[1];
        t.send(JSON.stringify({ type: 6, object: 'bridge', method: invoke, id: 'probe-call',
          args: ['deep-1', 'show_window', 'json', deep, '{}'] }));
        return;
      }
      if (msg.type === 1 && msg.object === 'bridge' && Array.isArray(msg.args) && msg.args[0] === 'deep-1') {
        t.onmessage = previous;
        resolve(msg.args.slice(1));
        return;
      }
      if (msg.id !== 'probe-call') previous(m);
    };
    t.send(JSON.stringify({ type: 3, id: 'probe-init' }));
  })`, 30000);
  assert.deepEqual(answer, ['reject', JSON.stringify('The call of "show_window" carried a body that could not be read.')]);
  assert.equal(app.exited, null);
  assert.deepEqual(await call('show_window', '{}'), { value: null });
});

test('overlapping calls each get their own answer, once', async () => {
  const answers = await app.cdp.evaluate(`Promise.all(Array.from({ length: 60 }, (_, i) =>
    (i % 3 === 1 ? lumraShell.invoke('api', { method: 'TRACE', path: 'users' })
      : lumraShell.invoke(i % 3 === 0 ? 'show_window' : 'nope' + i, {}))
      .then((v) => ['value', v], (r) => ['refusal', r])))`);
  answers.forEach((answer, i) => {
    const expected = i % 3 === 0 ? ['value', null] : i % 3 === 1 ? ['refusal', NOT_ALLOWED] : ['refusal', notFound('nope' + i)];
    assert.deepEqual(answer, expected, `call ${i}`);
  });
});

test('after a reload the new page has the shell object and its calls are answered, and the policy came as a header too', async () => {
  await app.cdp.send('Network.enable');
  await app.cdp.send('Page.enable');
  await app.cdp.send('Page.reload');
  await app.cdp.waitFor('Page.loadEventFired', () => true, 20000);
  const served = await app.cdp.waitFor('Network.responseReceived', (p) => p.response.url === 'lumra://app/index.html');
  const header = Object.entries(served.response.headers).find(([name]) => name.toLowerCase() === 'content-security-policy');
  const meta = await app.cdp.evaluate(`document.head.firstElementChild.getAttribute('content')`);
  assert.ok(header, `headers ${JSON.stringify(served.response.headers)}`);
  // The engine lowercases header values. Directives, keywords, schemes and hosts do not care;
  // the hash sources only count in the meta element, and no inline script of the page needs one.
  assert.equal(header[1], meta.toLowerCase());
  assert.deepEqual(await call('show_window', '{}'), { value: null });
  assert.deepEqual(await call('nope', '{}'), { refusal: notFound('nope'), type: 'string' });
});
