// LumraBridge: its members, what each sends and answers, refusals as errors, ApiError, events,
// and the shell-or-harness lookup.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');

const LIMIT = { timeout: 120000 };
const OFFLINE = 'Lumra Chat cannot reach its server. Check your connection.';
const NO_ANSWER = 'Lumra Chat cannot reach its server.';
const OUTSIDE = 'Lumra Chat runs inside its desktop app.';

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

async function withBridge(fn, { bridge = new NativeBridge(), init = null } = {}) {
  const opened = await openPage(browser, site, { bridge, init });
  try {
    // The page's own start-up asks for the configuration and listens for native events; once it
    // has settled on a card, only what the test itself does is recorded.
    await opened.page.waitForFunction(() => document.body.dataset.screen !== 'loading');
    bridge.calls.length = 0;
    bridge.listened.length = 0;
    await fn(opened.page, bridge, opened);
  } finally {
    await opened.close();
    await bridge.close();
  }
}

// Calls a member in the page. Arguments written { $bytes: [..] } become a Uint8Array there.
// The outcome comes back as { ok, type, value } or { ok: false, error: {...} | raw: value }.
function callMember(page, member, args = []) {
  return page.evaluate(async ({ member: name, args: list }) => {
    const revive = (a) => (a && a.$bytes ? new Uint8Array(a.$bytes) : a);
    try {
      const value = await window.LumraBridge[name](...list.map(revive));
      if (value instanceof Uint8Array) return { ok: true, type: 'bytes', value: Array.from(value) };
      return { ok: true, type: value === undefined ? 'undefined' : typeof value, value: value === undefined ? null : value };
    } catch (e) {
      if (e instanceof Error) {
        const error = { name: e.name, message: e.message };
        for (const key of ['status', 'code', 'details']) if (key in e) error[key] = e[key];
        return { ok: false, error };
      }
      return { ok: false, raw: e === undefined ? '(undefined)' : e };
    }
  }, { member, args });
}

const MEMBERS = [
  'available', 'invoke', 'listen', 'config', 'api', 'upload', 'download', 'linkStart', 'linkFinish', 'signOut',
  'deviceSecret', 'socketConnect', 'socketSend', 'notify', 'notificationPermission', 'requestNotifications',
  'openNotificationSettings', 'setBadge', 'attention', 'setTheme', 'openExternal', 'linkPreview', 'saveDownload',
  'showWindow', 'checkForUpdates', 'readyToQuit', 'desktop',
];

test('LumraBridge offers its members in order and is available under the harness', LIMIT, () => withBridge(async (page) => {
  const shape = await page.evaluate(() => ({
    keys: Object.keys(window.LumraBridge),
    available: window.LumraBridge.available,
    frozen: Object.isFrozen(window.LumraBridge),
  }));
  assert.deepEqual(shape, { keys: MEMBERS, available: true, frozen: true });
}));

// member, its arguments, what the native side answers, then the command, JSON arguments, raw
// body, headers the harness must record, and what the caller gets.
const NOTE = { title: 'Ada', body: 'Hello', channel: 7, sound: true, kind: 'message' };
const SENDS = [
  ['config', [], { api: 'http://127.0.0.1:1/' }, 'config', {}, null, {}, { type: 'object', value: { api: 'http://127.0.0.1:1/' } }],
  ['api without a body sends null', ['GET', 'bootstrap'], { status: 200, body: { me: 1 } },
    'api', { method: 'GET', path: 'bootstrap', body: null }, null, {}, { type: 'object', value: { me: 1 } }],
  ['api with a null body sends null', ['POST', 'channels/3/read', null], { status: 200, body: {} },
    'api', { method: 'POST', path: 'channels/3/read', body: null }, null, {}, { type: 'object', value: {} }],
  ['api with a body', ['PUT', 'prefs', { play_sound: false }], { status: 200, body: { play_sound: false } },
    'api', { method: 'PUT', path: 'prefs', body: { play_sound: false } }, null, {}, { type: 'object', value: { play_sound: false } }],
  ['upload sends the channel id as decimal text', [42, { $bytes: [1, 2, 250] }], { status: 201, body: { id: 'f' } },
    'upload', null, [1, 2, 250], { 'x-channel': '42' }, { type: 'object', value: { id: 'f' } }],
  ['download answers a byte array', ['0f0f0f0f-0000-0000-0000-000000000000'], Buffer.from([0, 255, 7]),
    'download', { id: '0f0f0f0f-0000-0000-0000-000000000000' }, null, {}, { type: 'bytes', value: [0, 255, 7] }],
  ['download with the announced limit sends it along', ['0f0f0f0f-0000-0000-0000-000000000000', 104857600], Buffer.from([1]),
    'download', { id: '0f0f0f0f-0000-0000-0000-000000000000', limit: 104857600 }, null, {}, { type: 'bytes', value: [1] }],
  ['linkStart with a challenge and a state alone', ['c'.repeat(43), 's'.repeat(16)], null,
    'link_start', { challenge: 'c'.repeat(43), state: 's'.repeat(16), vaultPk: '', prompt: '' }, null, {}, { type: 'undefined', value: null }],
  ['linkStart with every argument', ['c', 's', 'v', 'login'], null,
    'link_start', { challenge: 'c', state: 's', vaultPk: 'v', prompt: 'login' }, null, {}, { type: 'undefined', value: null }],
  ['linkFinish', ['code1', 'verifier1'], { user: 3 }, 'link_finish', { code: 'code1', verifier: 'verifier1' }, null, {}, { type: 'object', value: { user: 3 } }],
  ['signOut', [], null, 'sign_out', {}, null, {}, { type: 'undefined', value: null }],
  ['deviceSecret', [], 'c2VjcmV0', 'device_secret', {}, null, {}, { type: 'string', value: 'c2VjcmV0' }],
  ['socketConnect', [], null, 'socket_connect', {}, null, {}, { type: 'undefined', value: null }],
  ['socketSend writes the frame as JSON text', [{ type: 'typing', channel: 3 }], null,
    'socket_send', { text: '{"type":"typing","channel":3}' }, null, {}, { type: 'undefined', value: null }],
  ['notify sends the note as it stands and answers its identifier', [NOTE], 'lumrachat.3.00000000000000ff', 'notify', NOTE, null, {}, { type: 'string', value: 'lumrachat.3.00000000000000ff' }],
  ['notify answers null for anything but an identifier', [NOTE], 7, 'notify', NOTE, null, {}, { type: 'object', value: null }],
  ['notificationPermission', [], 'unsupported', 'notification_permission', {}, null, {}, { type: 'string', value: 'unsupported' }],
  ['requestNotifications', [], 'granted', 'notification_request', {}, null, {}, { type: 'string', value: 'granted' }],
  ['openNotificationSettings', [], null, 'notification_settings', {}, null, {}, { type: 'undefined', value: null }],
  ['setBadge', [5], null, 'set_badge', { count: 5 }, null, {}, { type: 'undefined', value: null }],
  ['attention', [], null, 'attention', {}, null, {}, { type: 'undefined', value: null }],
  ['openExternal', ['https://example.test/a'], null, 'open_external', { url: 'https://example.test/a' }, null, {}, { type: 'undefined', value: null }],
  ['saveDownload encodes the name as a URI component', ['my file #1.txt', { $bytes: [9, 8] }], 'Downloads/my file #1.txt',
    'save_download', null, [9, 8], { 'x-name': 'my%20file%20%231.txt' }, { type: 'string', value: 'Downloads/my file #1.txt' }],
  ['showWindow', [], null, 'show_window', {}, null, {}, { type: 'undefined', value: null }],
  ['checkForUpdates', [], null, 'check_for_updates', {}, null, {}, { type: 'undefined', value: null }],
  ['readyToQuit answers the shell\'s quit event', [], null, 'quit_ready', {}, null, {}, { type: 'undefined', value: null }],
];

test('each invoking member sends its command with its arguments and hands back its answer', LIMIT, () => withBridge(async (page, bridge) => {
  for (const [label, args, answer, command, json, bytes, headers, expected] of SENDS) {
    const member = label.split(' ')[0];
    bridge.clear();
    bridge.answer(command, answer);
    const outcome = await callMember(page, member, args);
    assert.deepEqual(outcome, { ok: true, ...expected }, label);
    assert.equal(bridge.calls.length, 1, `${label}: one call`);
    const [call] = bridge.calls;
    assert.deepEqual({ command: call.command, args: call.args, bytes: call.bytes && Array.from(call.bytes), headers: call.headers },
      { command, args: json, bytes, headers }, label);
  }
}));

// The ApiReply the native side answers, and the result or ApiError the caller receives.
const REPLIES = [
  ['204 with no body gives null', { status: 204, body: null }, { ok: true, type: 'object', value: null }],
  ['200 whose body was not JSON gives null', { status: 200, body: null }, { ok: true, type: 'object', value: null }],
  ['299 is still a result', { status: 299, body: [1] }, { ok: true, type: 'object', value: [1] }],
  ['the native offline answer', { status: 0, body: { error: { code: 'offline', message: OFFLINE } } },
    { ok: false, error: { name: 'Error', message: OFFLINE, status: 0, code: 'offline', details: {} } }],
  ['no answer and no body', { status: 0, body: null },
    { ok: false, error: { name: 'Error', message: NO_ANSWER, status: 0, code: 'offline', details: {} } }],
  ['502 whose body is not JSON', { status: 502, body: null },
    { ok: false, error: { name: 'Error', message: NO_ANSWER, status: 502, code: 'http_502', details: {} } }],
  ['409 key_changed with a message', { status: 409, body: { error: { code: 'key_changed', message: 'Someone else replaced this conversation\'s key first.', details: { v: 4 } } } },
    { ok: false, error: { name: 'Error', message: 'Someone else replaced this conversation\'s key first.', status: 409, code: 'key_changed', details: { v: 4 } } }],
  ['the native unauthorized answer', { status: 401, body: { error: { code: 'unauthorized', message: 'Sign in to Lumra Chat again.' } } },
    { ok: false, error: { name: 'Error', message: 'Sign in to Lumra Chat again.', status: 401, code: 'unauthorized', details: {} } }],
  ['an empty server message stays empty', { status: 403, body: { error: { code: 'forbidden', message: '' } } },
    { ok: false, error: { name: 'Error', message: '', status: 403, code: 'forbidden', details: {} } }],
  ['an error member that is not an object counts as none', { status: 404, body: { error: 'missing' } },
    { ok: false, error: { name: 'Error', message: NO_ANSWER, status: 404, code: 'http_404', details: {} } }],
  ['300 is outside the results', { status: 300, body: { moved: true } },
    { ok: false, error: { name: 'Error', message: NO_ANSWER, status: 300, code: 'http_300', details: {} } }],
  ['199 is outside the results', { status: 199, body: null },
    { ok: false, error: { name: 'Error', message: NO_ANSWER, status: 199, code: 'http_199', details: {} } }],
];

test('api and upload turn 2xx replies into their body and every other status into ApiError', LIMIT, () => withBridge(async (page, bridge) => {
  for (const [label, reply, expected] of REPLIES) {
    bridge.answer('api', reply).answer('upload', reply);
    assert.deepEqual(await callMember(page, 'api', ['GET', 'bootstrap']), expected, `api: ${label}`);
    assert.deepEqual(await callMember(page, 'upload', [1, { $bytes: [1] }]), expected, `upload: ${label}`);
  }
  const kind = await page.evaluate(() => window.LumraBridge.api('GET', 'x').catch((e) => [e instanceof Error, Object.getPrototypeOf(e) === Error.prototype]));
  assert.deepEqual(kind, [true, true], 'ApiError is an ordinary error object');
}));

// A refusal value and what the caller receives.
const REFUSALS = [
  ['socket_connect', 'socketConnect', [], 'Sign in to Lumra Chat again.', { ok: false, error: { name: 'Error', message: 'Sign in to Lumra Chat again.' } }],
  ['download', 'download', ['x'], 'That file is no longer available.', { ok: false, error: { name: 'Error', message: 'That file is no longer available.' } }],
  ['api', 'api', ['get', 'x'], 'That request is not allowed.', { ok: false, error: { name: 'Error', message: 'That request is not allowed.' } }],
  ['socket_send', 'socketSend', [{ type: 'ping' }], 'Lumra Chat is reconnecting.', { ok: false, error: { name: 'Error', message: 'Lumra Chat is reconnecting.' } }],
  ['link_finish', 'linkFinish', ['c', 'v'], '', { ok: false, error: { name: 'Error', message: '' } }],
  ['save_download', 'saveDownload', ['a', { $bytes: [] }], '<b>markup</b> & text', { ok: false, error: { name: 'Error', message: '<b>markup</b> & text' } }],
  ['sign_out', 'signOut', [], { code: 7 }, { ok: false, raw: { code: 7 } }],
  ['notify', 'notify', [NOTE], null, { ok: false, raw: null }],
  ['set_badge', 'setBadge', [1], 12, { ok: false, raw: 12 }],
];

test('a text refusal reaches the caller as an error with exactly that message; other values pass unchanged', LIMIT, () => withBridge(async (page, bridge) => {
  for (const [command, member, args, value, expected] of REFUSALS) {
    bridge.refuse(command, value);
    assert.deepEqual(await callMember(page, member, args), expected, `${command} refused with ${JSON.stringify(value)}`);
  }
  bridge.refuse('web_only_command', 'Not used in a browser.');
  const direct = await page.evaluate(() => window.LumraBridge.invoke('web_only_command').catch((e) => [e.name, e.message]));
  assert.deepEqual(direct, ['Error', 'Not used in a browser.'], 'invoke itself turns refusals into errors');
  assert.deepEqual(bridge.lastCall('web_only_command').args, {}, 'invoke without arguments sends an empty object');
}));

test('setTheme and linkPreview never reach the harness; linkPreview gives null', LIMIT, () => withBridge(async (page, bridge) => {
  assert.deepEqual(await callMember(page, 'setTheme', ['dark']), { ok: true, type: 'undefined', value: null });
  assert.deepEqual(await callMember(page, 'linkPreview', ['https://example.test/']), { ok: true, type: 'object', value: null });
  assert.deepEqual(bridge.calls, []);
}));

test('overlapping calls settle independently, each with its own answer', LIMIT, () => withBridge(async (page, bridge) => {
  const first = bridge.hold('api');
  const second = bridge.hold('api');
  await page.evaluate(() => {
    window.__settled = [];
    window.LumraBridge.api('GET', 'first').then((v) => window.__settled.push(['first', v]));
    window.LumraBridge.api('GET', 'second').then(null, (e) => window.__settled.push(['second', e.code]));
  });
  await bridge.waitForCall('api', { count: 2 });
  second.resolve({ status: 404, body: { error: { code: 'not_found', message: 'Gone.' } } });
  await page.waitForFunction(() => window.__settled.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__settled), [['second', 'not_found']]);
  first.resolve({ status: 200, body: { n: 1 } });
  await page.waitForFunction(() => window.__settled.length === 2);
  assert.deepEqual(await page.evaluate(() => window.__settled), [['second', 'not_found'], ['first', { n: 1 }]]);
  assert.deepEqual(bridge.callsTo('api').map((c) => c.args.path), ['first', 'second']);
}));

test('events reach handlers as their payload alone, in order, as data; a stopped handler hears nothing', LIMIT, () => withBridge(async (page, bridge) => {
  await page.evaluate(async () => {
    window.__heard = [];
    window.__stopSocket = await window.LumraBridge.listen('socket', (p) => window.__heard.push(['socket', p]));
    await window.LumraBridge.listen('chat', (p) => window.__heard.push(['chat', p]));
  });
  assert.deepEqual(bridge.listened, ['socket', 'chat']);
  const hostile = '<img src=x onerror="window.__ran=1"><script>window.__ran=2</script>';
  await bridge.emit('socket', { state: 'open' });
  await bridge.emit('chat', hostile);
  await bridge.emit('chat', '{"type":"ping"}');
  await page.evaluate(() => window.__stopSocket());
  await bridge.emit('socket', { state: 'closed', code: 1006, reason: '' });
  await page.waitForTimeout(50);
  const seen = await page.evaluate(() => ({
    heard: window.__heard, markupRan: window.__ran !== undefined,
    images: Array.from(document.images).filter((img) => !img.closest('#gate')).length,
  }));
  assert.deepEqual(seen, {
    heard: [['socket', { state: 'open' }], ['chat', hostile], ['chat', '{"type":"ping"}']],
    markupRan: false,
    images: 1, // the brand's logo (beside the start-up card's mark), nothing from the payload
  });
}));

test('a chat batch reaches the handler one frame at a time and is acknowledged once its last frame was handed over, a throwing handler included', LIMIT, () => withBridge(async (page, bridge) => {
  await page.evaluate(async () => {
    window.__heard = [];
    await window.LumraBridge.listen('chat', (p) => {
      window.__heard.push(p);
      if (p === 'throw') throw new Error('handler failed');
    });
  });
  const first = await bridge.emitBatch('chat', ['a', 'b', 'c']);
  await bridge.waitForTaken(first);
  assert.deepEqual(await page.evaluate(() => window.__heard), ['a', 'b', 'c']);
  const second = await bridge.emitBatch('chat', ['throw']);
  await bridge.waitForTaken(second);
  // A frame outside a batch is not acknowledged.
  await bridge.emit('chat', 'alone');
  await page.waitForFunction(() => window.__heard.length === 5);
  assert.deepEqual(await page.evaluate(() => window.__heard), ['a', 'b', 'c', 'throw', 'alone']);
  assert.deepEqual(bridge.taken, [first, second]);
}));

test('without a shell or a harness every command rejects, setTheme resolves, linkPreview gives null, desktop knows nothing, listen does nothing', LIMIT, async () => {
  const opened = await openPage(browser, site);
  try {
    const outcome = await opened.page.evaluate(async (OUTSIDE_TEXT) => {
      const b = window.LumraBridge;
      const calls = {
        invoke: () => b.invoke('config'), config: () => b.config(), api: () => b.api('GET', 'bootstrap'),
        upload: () => b.upload(1, new Uint8Array(1)), download: () => b.download('x'), linkStart: () => b.linkStart('c', 's'),
        linkFinish: () => b.linkFinish('c', 'v'), signOut: () => b.signOut(), deviceSecret: () => b.deviceSecret(),
        socketConnect: () => b.socketConnect(), socketSend: () => b.socketSend({}), notify: () => b.notify({}),
        notificationPermission: () => b.notificationPermission(), requestNotifications: () => b.requestNotifications(),
        openNotificationSettings: () => b.openNotificationSettings(), setBadge: () => b.setBadge(1), attention: () => b.attention(),
        openExternal: () => b.openExternal('https://example.test/'), saveDownload: () => b.saveDownload('a', new Uint8Array(1)),
        showWindow: () => b.showWindow(), checkForUpdates: () => b.checkForUpdates(), readyToQuit: () => b.readyToQuit(),
      };
      const rejected = [];
      for (const [name, run] of Object.entries(calls)) {
        const e = await run().then(() => null, (error) => error);
        if (e instanceof Error && e.message === OUTSIDE_TEXT) rejected.push(name);
      }
      let heard = false;
      const stop = await b.listen('socket', () => {
        heard = true;
      });
      return {
        available: b.available,
        rejected,
        setTheme: await b.setTheme('dark'),
        linkPreview: await b.linkPreview('https://example.test/'),
        desktop: await b.desktop(),
        stop: typeof stop,
        stopAnswers: stop(),
        heard,
      };
    }, OUTSIDE);
    assert.deepEqual(outcome, {
      available: false,
      rejected: MEMBERS.filter((m) => !['available', 'listen', 'setTheme', 'linkPreview', 'desktop'].includes(m)),
      setTheme: undefined,
      linkPreview: null,
      desktop: { colorScheme: 'none', sessionSealed: null },
      stop: 'function',
      stopAnswers: undefined,
      heard: false,
    });
  } finally {
    await opened.close();
  }
});

// A stand-in for the desktop shell's injected object, present before the page's scripts run.
function installShell() {
  window.__shellCalls = [];
  window.__shellListeners = {};
  const answers = {
    config: () => Promise.resolve({ platform: 'linux' }),
    download: () => Promise.resolve(new Uint8Array([5, 6, 7]).buffer),
    link_preview: () => Promise.resolve({ u: 'https://example.test/', t: 'Example', s: 'example.test' }),
    set_theme: () => Promise.resolve(null),
    socket_connect: () => Promise.reject('Sign in to Lumra Chat again.'),
  };
  window.lumraShell = {
    invoke(command, args, options) {
      window.__shellCalls.push([command, args instanceof Uint8Array ? 'bytes' : args, options === undefined ? null : options]);
      return (answers[command] || (() => Promise.reject('Unknown command ' + command)))();
    },
    listen(event, callback) {
      window.__shellListeners[event] = callback;
      return Promise.resolve(() => delete window.__shellListeners[event]);
    },
  };
}

test('the shell\'s object, when present, is used before the harness and unwraps its event records', LIMIT, () => withBridge(async (page, bridge) => {
  const outcome = await page.evaluate(async () => {
    const b = window.LumraBridge;
    const heard = [];
    await b.listen('menu', (payload) => heard.push(payload));
    window.__shellListeners.menu({ event: 'menu', id: 1, payload: 'settings' });
    return {
      available: b.available,
      config: await b.config(),
      download: Array.from(await b.download('id')),
      preview: await b.linkPreview('https://example.test/'),
      theme: await b.setTheme('dark'),
      refusal: await b.socketConnect().catch((e) => [e.name, e.message]),
      upload: await b.upload(9, new Uint8Array([1])).catch((e) => e.message),
      heard,
      calls: window.__shellCalls,
    };
  });
  assert.deepEqual(outcome, {
    available: true,
    config: { platform: 'linux' },
    download: [5, 6, 7],
    preview: { u: 'https://example.test/', t: 'Example', s: 'example.test' },
    theme: undefined,
    refusal: ['Error', 'Sign in to Lumra Chat again.'],
    upload: 'Unknown command upload',
    heard: ['settings'],
    calls: [
      // The load sequence: the theme goes to the shell first, then start-up reads the configuration.
      ['set_theme', { choice: 'system' }, null],
      ['config', {}, null],
      ['config', {}, null],
      ['download', { id: 'id' }, null],
      ['link_preview', { url: 'https://example.test/' }, null],
      ['set_theme', { choice: 'dark' }, null],
      ['socket_connect', {}, null],
      ['upload', 'bytes', { headers: { 'x-channel': '9' } }],
    ],
  });
  assert.deepEqual(bridge.calls, [], 'the harness heard nothing');
}, { init: installShell }));

test('an object the window gains after the bridge loaded is not used', LIMIT, async () => {
  const opened = await openPage(browser, site);
  try {
    const outcome = await opened.page.evaluate(async () => {
      window.LumraNativeBridge = { invoke: () => Promise.resolve('late'), listen: () => Promise.resolve(() => {}) };
      return [window.LumraBridge.available, await window.LumraBridge.config().catch((e) => e.message)];
    });
    assert.deepEqual(outcome, [false, OUTSIDE]);
  } finally {
    await opened.close();
  }
});
