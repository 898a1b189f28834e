// Start-up and entering the app: the configuration, the bootstrap and its failure cards, the
// first entry against the development server, a reload that unlocks from the copy kept on this
// device, a copy that will not open, and entering a second time in one page.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge, Refusal } = require('./support/native-bridge');
const { cardSignInPage } = require('./support/chat-pages');

const LIMIT = { timeout: 120000 };
const PASSWORD = 'lumra-demo-2025';
const OFFLINE = 'Lumra Chat cannot reach its server. Check your connection.';

let browser, site, server;
pageSuite({ server: true }, (parts) => ({ browser, site, server } = parts));

async function hook(path, body, method = 'POST') {
  const reply = await fetch(`${server.origins.base}/__test/${path}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(reply.status, 200, `hook ${path}`);
  return reply.json();
}

const screen = (page) => page.evaluate(() => document.body.dataset.screen);

// The gate card as the user sees it: title, copy, buttons (label, classes), error line, footer.
const gateCard = (page) => page.evaluate(() => {
  const card = document.getElementById('gate-card');
  const text = (sel) => {
    const el = card.querySelector(sel);
    return el && !el.hidden ? el.textContent : null;
  };
  return {
    screen: document.body.dataset.screen,
    title: text('h1'),
    copy: text('.gate-copy'),
    buttons: Array.from(card.querySelectorAll('button')).map((b) => [b.textContent, b.className]),
    error: text('.gate-error'),
    foot: text('.gate-foot'),
  };
});

const waitScreen = (page, name, timeout = 30000) =>
  page.waitForFunction((n) => document.body.dataset.screen === n, name, { timeout });

// A scripted native side: config as given, the api answered by `api(args)`.
function scripted(config, api) {
  const bridge = new NativeBridge();
  bridge.answer('config', config);
  if (api) bridge.on('api', (args) => api(args));
  bridge.answer('sign_out', null);
  return bridge;
}

const CONFIG = { platform: 'linux', device_kind: 'computer', origin: 'http://127.0.0.1:9', environment: '', signed_in: true };

test('start-up cards: configuration failure, signed out, a revoked session, an unreachable server and "Try again"', LIMIT, async () => {
  const cases = [
    {
      name: 'configuration refused',
      bridge: () => {
        const b = new NativeBridge();
        b.refuse('config', 'The configuration file is damaged.');
        return b;
      },
      card: { screen: 'gate', title: 'Lumra Chat', copy: 'The configuration file is damaged.', buttons: [], error: null, foot: null },
      calls: ['config'],
    },
    {
      name: 'not signed in',
      bridge: () => scripted({ ...CONFIG, signed_in: false, environment: 'Staging' }, () => assert.fail('no request')),
      card: {
        screen: 'gate', title: 'Welcome to Lumra Chat',
        copy: 'Encrypted chat and calls for your Lumra organization. Sign in with your Lumra account to link this computer; your encryption key comes along, so there is nothing else to unlock.',
        buttons: [['Sign in to Lumra Chat', 'primary wide']], error: null, foot: 'Server: Staging',
      },
      calls: ['config'],
    },
    {
      name: 'bootstrap answers 401',
      bridge: () => scripted(CONFIG, () => ({ status: 401, body: { error: { code: 'unauthorized', message: 'Sign in again.' } } })),
      card: {
        screen: 'gate', title: 'Welcome to Lumra Chat',
        copy: 'Encrypted chat and calls for your Lumra organization. Sign in with your Lumra account to link this computer; your encryption key comes along, so there is nothing else to unlock.',
        buttons: [['Sign in to Lumra Chat', 'primary wide']],
        error: 'This computer was signed out. Sign in again to keep chatting.', foot: null,
      },
      calls: ['config', 'api', 'sign_out'],
    },
    {
      name: 'server unreachable',
      bridge: () => scripted(CONFIG, () => ({ status: 0, body: null })),
      card: { screen: 'gate', title: 'Lumra Chat', copy: OFFLINE, buttons: [['Try again', 'primary wide']], error: null, foot: null },
      calls: ['config', 'api'],
    },
  ];
  for (const c of cases) {
    const bridge = c.bridge();
    const opened = await openPage(browser, site, { bridge });
    try {
      await opened.page.waitForFunction(() => document.body.dataset.screen === 'gate');
      assert.deepEqual(await gateCard(opened.page), c.card, c.name);
      assert.deepEqual(bridge.calls.map((x) => x.command), c.calls, c.name);
      assert.deepEqual(opened.page.isClosed() ? [] : opened.errors, [], c.name);
      if (c.name === 'server unreachable') {
        // "Try again" runs the whole start-up again, the configuration included.
        await opened.page.click('#gate-card button');
        await bridge.waitForCall('api', { count: 2 });
        await opened.page.waitForFunction(() => document.body.dataset.screen === 'gate');
        assert.deepEqual(bridge.calls.map((x) => x.command), ['config', 'api', 'config', 'api']);
        assert.deepEqual((await gateCard(opened.page)).copy, OFFLINE);
      }
    } finally {
      await opened.close();
      await bridge.close();
    }
  }
});

test('the load sequence: theme, LumraApp, wiring, then start-up; marks for platform and environment', LIMIT, async () => {
  const bridge = scripted({ ...CONFIG, signed_in: false, environment: 'Local', platform: 'linux' });
  const opened = await openPage(browser, site, {
    bridge,
    init: () => {
      window.__order = [];
      // The harness's object is wrapped as it is installed, so each command and listener is
      // noted with whether LumraApp existed at that moment.
      let inner = null;
      Object.defineProperty(window, 'LumraNativeBridge', {
        configurable: true,
        get: () => inner,
        set: (value) => {
          inner = {
            invoke(command, args, options) {
              window.__order.push(['invoke', command, typeof window.LumraApp]);
              return value.invoke(command, args, options);
            },
            listen(name, handler) {
              window.__order.push(['listen', name, typeof window.LumraApp]);
              return value.listen(name, handler);
            },
          };
        },
      });
    },
  });
  try {
    await opened.page.waitForFunction(() => document.body.dataset.screen === 'gate');
    const seen = await opened.page.evaluate(() => ({
      order: window.__order,
      platform: document.documentElement.dataset.platform,
      environment: document.body.dataset.environment,
      height: document.documentElement.style.getPropertyValue('--app-height'),
      members: Object.keys(window.LumraApp),
    }));
    // Every native listener is in place before start-up's first command, and LumraApp before both.
    const firstInvoke = seen.order.findIndex((o) => o[0] === 'invoke');
    const listens = seen.order.filter((o) => o[0] === 'listen').map((o) => o[1]);
    assert.deepEqual(listens, ['socket', 'chat', 'link', 'resume', 'notification', 'menu', 'share', 'quit', 'desktop']);
    assert.ok(seen.order.slice(0, firstInvoke).filter((o) => o[0] === 'listen').length === 9, JSON.stringify(seen.order));
    assert.ok(seen.order.every((o) => o[2] === 'object'), 'LumraApp was published before the wiring');
    assert.equal(seen.order[firstInvoke][1], 'config');
    assert.equal(seen.platform, 'linux');
    assert.equal(seen.environment, 'Local');
    assert.equal(seen.height, '760px');
    assert.deepEqual(seen.members, ['state', 'h', 'icon', 'avatar', 'toast', 'explain', 'userName', 'channelKey', 'publicKeys', 'signalKeys',
      'channelTitle', 'otherMember', 'effectiveNotify', 'selectChannel', 'renderHeader', 'stickToBottom', 'hasCurrentKey', 'confirmDialog']);
  } finally {
    await opened.close();
    await bridge.close();
  }
});

// A page of the development server's stand-in, signed in through the card on the page.
const signInPage = (email, { password = PASSWORD } = {}) => cardSignInPage(browser, site, server, email, { password });

const apiCalls = (bridge) => bridge.callsTo('api').map((c) => c.args.method + ' ' + c.args.path);

test('a new user signs in, sets up an identity and enters; a reload unlocks from the kept copy without the vault', LIMIT, async () => {
  await hook('reset', {});
  const { page, bridge, close } = await signInPage('ben@harbor.test');
  try {
    await waitScreen(page, 'app');
    const entered = await page.evaluate(() => {
      const app = window.__app;
      const s = app.state;
      const copyKey = app.localKeysKey();
      return {
        gate: document.getElementById('gate').hidden,
        shell: document.getElementById('shell').hidden,
        identity: s.identity && [s.identity.version, s.identity.kdf.alg, s.identity.sealed],
        keys: Boolean(s.keys && s.keys.ecdh && s.keys.sign),
        pin: s.pins[s.me.id] && [s.pins[s.me.id].v, s.pins[s.me.id].verified, s.pins[s.me.id].fp.length],
        own: s.users.get(s.me.id).identity.version,
        copy: (() => {
          const c = JSON.parse(localStorage.getItem(copyKey));
          return c && [c.v, typeof c.blob];
        })(),
        copyHasNoPlainKey: !localStorage.getItem(copyKey).includes(s.pkcs8.sign),
        startup: app.startup(),
      };
    });
    assert.deepEqual(entered, {
      gate: true, shell: false, identity: [1, 'lumra-identity/v1', ''], keys: true, pin: [1, true, 39], own: 1,
      copy: [1, 'string'], copyHasNoPlainKey: true, startup: { started: true, ticking: true },
    });
    const posts = bridge.callsTo('api').filter((c) => c.args.method === 'POST' && c.args.path === 'identity');
    assert.equal(posts.length, 1);
    assert.equal(posts[0].args.body.reset, undefined, 'a first identity is registered without a reset');
    assert.equal(bridge.callsTo('socket_connect').length, 1);
    assert.equal(bridge.callsTo('device_secret').length, 1);

    // Reload: the handed vault is gone with the page; the kept copy opens with the device secret.
    // The first entry's list is drawn before the calls are counted afresh, so its badge and
    // permission calls are not counted as the reload's.
    await bridge.waitForCall('notification_permission');
    bridge.calls.length = 0;
    await page.reload({ waitUntil: 'load' });
    await waitScreen(page, 'app');
    // The live socket's resync reads the channels and the directory; start-up itself reads only the bootstrap.
    assert.deepEqual(apiCalls(bridge).filter((c) => !c.startsWith('POST errors') && c !== 'GET channels' && c !== 'GET directory'), ['GET bootstrap']);
    const again = await page.evaluate(() => ({
      vault: window.__app.signIn().handedVault, keys: Boolean(window.__app.state.keys), version: window.__app.state.identity.version,
    }));
    assert.deepEqual(again, { vault: null, keys: true, version: 1 });
    // The list is drawn once the kept drafts are read back.
    await bridge.waitForCall('notification_permission');
    assert.deepEqual(bridge.calls.map((c) => c.command).filter((c) => c !== 'api'), ['config', 'device_secret', 'socket_connect', 'set_badge', 'notification_permission']);
  } finally {
    await close();
    await bridge.close();
  }
});

test('a kept copy that will not open (damaged, or another device secret) is removed and the key is asked for again', LIMIT, async () => {
  const spoil = {
    // Both places that hold the copy hold the damaged one.
    'a damaged copy': async () => {
      const key = window.__app.localKeysKey();
      const copy = JSON.parse(localStorage.getItem(key));
      const bytes = atob(copy.blob).split('');
      bytes[20] = String.fromCharCode(bytes[20].charCodeAt(0) ^ 1);
      copy.blob = btoa(bytes.join(''));
      localStorage.setItem(key, JSON.stringify(copy));
      await window.LumraCrypto.vault.withStore('readwrite', (keys) => keys.put(copy, key));
    },
    'another device secret': () => {
      localStorage.setItem('lumra-harness:device-secret', btoa(String.fromCharCode(...new Uint8Array(32).fill(7))));
    },
  };
  for (const [name, how] of Object.entries(spoil)) {
    await hook('reset', {});
    const { page, bridge, close, errors } = await signInPage('cleo@harbor.test');
    try {
      await waitScreen(page, 'app');
      await page.evaluate(how);
      const warnings = [];
      page.on('console', (m) => {
        if (m.type() === 'warning') warnings.push(m.text());
      });
      await page.reload({ waitUntil: 'load' });
      await waitScreen(page, 'gate');
      const card = await gateCard(page);
      assert.equal(card.title, 'One more step', name);
      assert.equal(card.copy, 'Lumra Chat needs the key that unlocks your messages, and Lumra did not have it to hand over. Sign in to Lumra once more with your password, and it will. Signed in with a passkey? Set a password in Lumra Tavrin first.', name);
      assert.deepEqual(card.buttons, [['Sign in to Lumra with your password', 'primary wide']], name);
      const after = await page.evaluate(() => ({
        copy: localStorage.getItem(window.__app.localKeysKey()), keys: window.__app.state.keys,
      }));
      assert.deepEqual(after, { copy: null, keys: null }, name);
      assert.ok(warnings.some((w) => w.startsWith('Lumra Chat: the keys kept on this device would not open; asking Lumra for the key again')), name);
      assert.deepEqual(errors.filter((e) => !e.includes('Failed to load resource')), [], name);

      // The card's sign-in ends this device's link first, asks for the password, and the handed
      // vault opens the same derived identity: no new identity, a fresh kept copy.
      bridge.calls.length = 0;
      await page.click('#gate-card button');
      await bridge.waitForCall('link_start');
      assert.equal(bridge.callsTo('link_start')[0].args.prompt, 'login');
      assert.equal(bridge.calls.findIndex((c) => c.command === 'sign_out') < bridge.calls.findIndex((c) => c.command === 'link_start'), true);
      await bridge.server.completeLink({ email: 'cleo@harbor.test', password: PASSWORD });
      await waitScreen(page, 'app');
      assert.equal(apiCalls(bridge).filter((c) => c === 'POST identity').length, 0, name);
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem(window.__app.localKeysKey())).v), 1, name);
    } finally {
      await close();
      await bridge.close();
    }
  }
});

test('a device secret that cannot be had leaves the kept copy alone for a later launch', LIMIT, async () => {
  await hook('reset', {});
  const { page, bridge, close } = await signInPage('cleo@harbor.test');
  try {
    await waitScreen(page, 'app');
    const kept = await page.evaluate(() => localStorage.getItem(window.__app.localKeysKey()));
    assert.ok(kept);
    const working = bridge.server.deviceSecret.bind(bridge.server);
    bridge.server.deviceSecret = async () => {
      throw new Refusal('Lumra Chat cannot open its device key: the keyring is locked or unavailable.');
    };
    await page.reload({ waitUntil: 'load' });
    await waitScreen(page, 'gate');
    assert.equal((await gateCard(page)).title, 'One more step');
    assert.equal(await page.evaluate(() => localStorage.getItem(window.__app.localKeysKey())), kept);

    // Once the secret is back, the same copy opens without the vault.
    bridge.server.deviceSecret = working;
    await page.reload({ waitUntil: 'load' });
    await waitScreen(page, 'app');
    assert.ok(await page.evaluate(() => window.__app.state.keys !== null));
  } finally {
    await close();
    await bridge.close();
  }
});

test('local storage that lost the kept copy, or kept an older one, is mended from the key store and the copy opens', LIMIT, async () => {
  // What a program that ended before local storage reached the disk leaves behind.
  const losses = {
    'the copy is missing': (key) => localStorage.removeItem(key),
    'an older copy is left': (key) => localStorage.setItem(key, JSON.stringify({ v: 0, blob: 'AAAA' })),
  };
  for (const [name, lose] of Object.entries(losses)) {
    await hook('reset', {});
    const { page, bridge, close } = await signInPage('cleo@harbor.test');
    try {
      await waitScreen(page, 'app');
      const key = await page.evaluate(() => window.__app.localKeysKey());
      const kept = await page.evaluate((k) => localStorage.getItem(k), key);
      await page.evaluate(lose, key);
      await page.reload({ waitUntil: 'load' });
      await waitScreen(page, 'app');
      assert.equal(await page.evaluate(() => window.__app.state.keys !== null), true, name);
      assert.deepEqual(await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key), JSON.parse(kept), name);
    } finally {
      await close();
      await bridge.close();
    }
  }
});

test('a revoked device: the next start-up ends the local session and shows the signed-out card with the reason', LIMIT, async () => {
  await hook('reset', {});
  const { page, bridge, close } = await signInPage('ada@harbor.test');
  try {
    await waitScreen(page, 'app');
    const device = bridge.server.session.device;
    // The socket goes quietly first, so that its 4401 close does not sign out before start-up finds out.
    bridge.server.dropSocket();
    await hook(`devices/${device}/revoke`, { notify: false });
    await page.evaluate(() => window.__app.start());
    const card = await gateCard(page);
    assert.equal(card.title, 'Welcome to Lumra Chat');
    assert.equal(card.error, 'This computer was signed out. Sign in again to keep chatting.');
    assert.equal(bridge.callsTo('sign_out').length, 1);
    assert.equal(bridge.server.session, null, 'the stand-in no longer holds a session');
    assert.equal(await page.evaluate(() => window.__app.state.keys), null, 'nothing stays unlocked');
    // The next launch stays signed out.
    await page.reload({ waitUntil: 'load' });
    await waitScreen(page, 'gate');
    assert.equal((await gateCard(page)).error, null);
    assert.equal(bridge.callsTo('api').filter((c) => c.args.path === 'bootstrap').length, 2, 'no bootstrap without a session');
  } finally {
    await close();
    await bridge.close();
  }
});

test('entering again in one page: no second socket or ticker while one is open, the environment tag once, the remembered conversation', LIMIT, async () => {
  await hook('reset', {});
  const { page, bridge, close } = await signInPage('ada@harbor.test');
  try {
    await waitScreen(page, 'app');
    // From here the socket's states come from the test alone: a real reconnect would open and
    // resync, which takes the made-up conversations below away while the page enters.
    bridge.on('socket_connect', () => null);
    // Nor does a resync that answers late take them away: the list it asks for changes nothing.
    // The made-up conversations' ids are none of the server's, so a page or catch-up of a real
    // conversation still on its way lands on no made-up record; their own history is empty.
    const madeUp = /^channels\/90[567]\/messages/;
    bridge.on('api', (args, call) => {
      if (args.method === 'GET' && args.path === 'channels') return null;
      if (args.method === 'GET' && madeUp.test(args.path)) return { messages: [], has_more: false };
      return bridge.server.perform(call);
    });
    await bridge.emit('socket', { state: 'open' });
    await page.evaluate(() => window.__app.start());
    await waitScreen(page, 'app');
    assert.equal(bridge.callsTo('socket_connect').length, 1, 'an open socket is not connected again');
    await bridge.emit('socket', { state: 'closed' });
    await page.evaluate(() => window.__app.start());
    assert.equal(bridge.callsTo('socket_connect').length, 1, 'a closed socket with a reconnect pending is not connected at entry');
    await bridge.waitForCall('socket_connect', { count: 2 });
    assert.equal(bridge.callsTo('socket_connect').length, 2, 'the pending reconnect connects once');
    const seen = await page.evaluate(async () => {
      const app = window.__app;
      app.state.config.environment = 'Local';
      await app.enterApp();
      await app.enterApp();
      return { tags: Array.from(document.querySelectorAll('.brand .env-tag')).map((t) => t.textContent), startup: app.startup() };
    });
    assert.deepEqual(seen, { tags: ['Local'], startup: { started: true, ticking: true } });

    // The remembered conversation opens when it still exists, else the newest one.
    const picked = await page.evaluate(async () => {
      const app = window.__app;
      const s = app.state;
      const key = 'lumra-chat:active:' + s.config.origin;
      s.channels = new Map([
        [905, { id: 905, created_at: '2026-01-01T00:00:00Z', last_message_at: '2026-03-01T00:00:00Z' }],
        [906, { id: 906, created_at: '2026-02-01T00:00:00Z' }],
        [907, { id: 907, created_at: '2026-01-05T00:00:00Z', last_message_at: '2026-03-01T00:00:00Z' }],
      ]);
      const out = { order: app.sortedChannels().map((c) => c.id) };
      localStorage.setItem(key, '906');
      await app.enterApp();
      out.remembered = s.active;
      localStorage.setItem(key, '99');
      await app.enterApp();
      out.gone = s.active;
      s.channels = new Map();
      await app.enterApp();
      out.none = s.active;
      return out;
    });
    assert.deepEqual(picked, { order: [907, 905, 906], remembered: 906, gone: 907, none: null });
  } finally {
    await close();
    await bridge.close();
  }
});

test('a socket that opens while a long list is being entered: the catch-up of the list comes once, after the list is shown with the names in view', LIMIT, async () => {
  await hook('reset', {});
  const { page, bridge, close } = await signInPage('ada@harbor.test');
  try {
    await waitScreen(page, 'app');
    // The socket's states come from the test alone from here, and no frame of the server's
    // (an identity frame asks for a catch-up of its own).
    bridge.on('socket_connect', () => null);
    bridge.server.dropSocket();
    await bridge.emit('socket', { state: 'closed' });
    const me = await page.evaluate(() => window.__app.state.me.id);
    // The bootstrap lists 300 more conversations, whose names no key opens, with a member the
    // page looks up before it draws: the socket opens while that look-up is answered.
    const stranger = 4242;
    const extra = Array.from({ length: 300 }, (_, i) => ({
      id: 5000 + i, kind: 'channel', uid: 'made-up-' + i, notify: 'default', unread: 0, created_at: '2020-01-01T00:00:00Z', key_version: 1, envelopes: [],
      members: [{ user: me, role: 'member' }, { user: stranger, role: 'owner' }], meta: { v: 1, by: stranger, idv: 1, iv: 'AAAA', ct: ('shut' + i).padEnd(40, 'z'), sig: 'AAAA' },
    }));
    // While the socket is closed the list is also polled; only what follows the opening counts.
    const catchUps = [];
    let open = false;
    bridge.on('api', async (args, call) => {
      if (args.method === 'GET' && args.path === 'bootstrap') {
        const reply = await bridge.server.perform(call);
        reply.body.channels.push(...extra);
        return reply;
      }
      if (args.method === 'GET' && args.path === 'users/' + stranger) {
        open = true;
        await bridge.emit('socket', { state: 'open' });
        return { status: 404, body: { error: { code: 'not_found', message: 'No such person.' } } };
      }
      // The made-up conversations' histories are empty.
      if (args.method === 'GET' && /^channels\/5\d\d\d\/messages/.test(args.path)) return { status: 200, body: { messages: [], has_more: false } };
      if (args.method === 'GET' && args.path === 'channels' && open) {
        catchUps.push(await page.evaluate(() => {
          const list = document.getElementById('conversations');
          const box = list.getBoundingClientRect();
          const rows = Array.from(list.querySelectorAll('.conv-row'));
          const inView = rows.filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom; });
          return { rows: rows.length, inView: inView.length, shut: inView.filter((r) => r.textContent.includes('Decrypting')).length, size: window.__app.state.channels.size };
        }));
      }
      return bridge.server.perform(call);
    });
    const total = await page.evaluate(() => window.__app.state.channels.size) + extra.length;
    await page.evaluate(() => window.__app.start());
    await waitScreen(page, 'app');
    // The catch-up takes the made-up conversations away again.
    await page.waitForFunction(() => !window.__app.state.channels.has(5000), null, LIMIT);
    assert.equal(catchUps.length, 1, 'one catch-up');
    const [seen] = catchUps;
    assert.ok(seen.inView > 0, 'rows in view when the catch-up was asked for');
    assert.deepEqual([seen.rows, seen.size, seen.shut], [total, total, 0], 'the catch-up asked for once the whole list was shown with the names in view');
  } finally {
    await close();
    await bridge.close();
  }
});

test('a second device of the same user unlocks through the handoff without registering anything', LIMIT, async () => {
  await hook('reset', {});
  const first = await signInPage('ben@harbor.test');
  let second;
  try {
    await waitScreen(first.page, 'app');
    second = await signInPage('ben@harbor.test');
    await waitScreen(second.page, 'app');
    assert.deepEqual(apiCalls(second.bridge).filter((c) => c.startsWith('POST')), [], 'no request to the server beyond the reads');
    const [a, b] = await Promise.all([first.page, second.page].map((p) => p.evaluate(() => {
      const s = window.__app.state;
      return { version: s.identity.version, ecdh: s.identity.ecdh, copy: JSON.parse(localStorage.getItem(window.__app.localKeysKey())).v, verified: s.pins[s.me.id].verified };
    })));
    assert.deepEqual(b, a);
    assert.deepEqual([b.version, b.copy, b.verified], [1, 1, true]);
  } finally {
    await first.close();
    await first.bridge.close();
    if (second) {
      await second.close();
      await second.bridge.close();
    }
  }
});

test('keys replaced elsewhere: a copy for an older identity version is neither opened nor removed; signing in again takes the new one', LIMIT, async () => {
  await hook('reset', {});
  const { page, bridge, close } = await signInPage('ben@harbor.test');
  try {
    await waitScreen(page, 'app');
    const identity = await page.evaluate(() => window.__app.state.identity);
    // Another device replaced the keys (the same derived keys under a new version).
    await hook('users/2/identity', { record: { ecdh: identity.ecdh, sign: identity.sign, sealed: '', kdf: { alg: 'lumra-identity/v1' } } });
    bridge.calls.length = 0;
    await page.reload({ waitUntil: 'load' });
    await waitScreen(page, 'gate');
    assert.equal((await gateCard(page)).title, 'One more step');
    assert.equal(bridge.callsTo('device_secret').length, 0, 'the older copy is not opened');
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem(window.__app.localKeysKey())).v), 1, 'and not removed');
    await page.click('#gate-card button');
    await bridge.waitForCall('link_start');
    await bridge.server.completeLink({ email: 'ben@harbor.test', password: PASSWORD });
    await waitScreen(page, 'app');
    const after = await page.evaluate(() => ({
      version: window.__app.state.identity.version, copy: JSON.parse(localStorage.getItem(window.__app.localKeysKey())).v,
    }));
    assert.deepEqual(after, { version: 2, copy: 2 });
  } finally {
    await close();
    await bridge.close();
  }
});
