// Identity set-up, recovery and migration against the development server: a password that
// changed (with a conversation carried over), an older record sealed under the vault key, a
// legacy passphrase record, starting over with new keys, keys that cannot be kept on this
// device, and a server that stores keys other than the ones sent.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { webcrypto } = require('node:crypto');
const { openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge, Refusal } = require('./support/native-bridge');
const { internals } = require('./support/page-hooks');
const { cardSignInPage } = require('./support/chat-pages');

const LIMIT = { timeout: 180000 };
const PASSWORD = 'lumra-demo-2025';
const NEW_PASSWORD = 'harbor-lights-2026';

let browser, site, server;
pageSuite({ server: true }, (parts) => ({ browser, site, server } = parts));

async function hook(path, body, method = 'POST') {
  const reply = await fetch(`${server.origins.base}/__test/${path}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(reply.status, 200, `hook ${path}: ${await reply.clone().text()}`);
  return reply.json();
}

// Every toast the page shows, as it appears (a toast goes again after a few seconds).
function toastLog() {
  window.__toastsSeen = [];
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver((changes) => {
      for (const change of changes) for (const node of change.addedNodes) window.__toastsSeen.push([node.textContent, node.className]);
    }).observe(document.getElementById('toasts'), { childList: true });
  });
}

const waitScreen = (page, name, timeout = 30000) =>
  page.waitForFunction((n) => document.body.dataset.screen === n, name, { timeout });

const waitTitle = (page, title, timeout = 30000) =>
  page.waitForFunction((t) => {
    const h1 = document.querySelector('#gate-card h1');
    return document.body.dataset.screen === 'gate' && h1 && h1.textContent === t;
  }, title, { timeout });

const gateCard = (page) => page.evaluate(() => {
  const card = document.getElementById('gate-card');
  const error = card.querySelector('.gate-error');
  return {
    title: card.querySelector('h1').textContent,
    copy: card.querySelector('.gate-copy') ? card.querySelector('.gate-copy').textContent : null,
    inputs: Array.from(card.querySelectorAll('input')).map((i) => [i.type, i.placeholder, i.getAttribute('autocomplete'), i.required]),
    buttons: Array.from(card.querySelectorAll('button')).map((b) => [b.textContent, b.className, b.disabled]),
    error: error.hidden ? '' : error.textContent,
    foot: card.querySelector('.gate-foot') ? card.querySelector('.gate-foot').textContent : null,
  };
});

const signInPage = (email, { password = PASSWORD, script } = {}) =>
  cardSignInPage(browser, site, server, email, { password, prepare: script, init: toastLog });

const identityPosts = (bridge) => bridge.callsTo('api')
  .filter((c) => c.args.method === 'POST' && c.args.path === 'identity').map((c) => c.args.body);

const toasts = (page) => page.evaluate(() => window.__toastsSeen);

async function submitGate(page, values) {
  await page.evaluate((list) => {
    const inputs = document.querySelectorAll('#gate-card input');
    list.forEach((v, i) => {
      inputs[i].value = v;
    });
  }, values);
  await page.click('#gate-card button[type="submit"]');
}

async function clickGate(page, label) {
  await page.evaluate((text) => {
    const button = Array.from(document.querySelectorAll('#gate-card button')).find((b) => b.textContent === text);
    button.click();
  }, label);
}

// Waits until the busy button is usable again and answers the card.
async function settledCard(page) {
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#gate-card button')).every((b) => !b.disabled), null, { timeout: 60000 });
  return gateCard(page);
}

const RECOVERY_COPY = 'Your encryption keys come from the password you had before. Enter that previous password once and every conversation is carried over to the keys your new password makes. If your username changed instead, enter your password and the username you used before. If you no longer know it, you can start over with new keys.';

test('a changed password: the recovery screen, a wrong previous password, start over and back, then the conversation carried over', LIMIT, async () => {
  await hook('reset', {});
  const ben = await signInPage('ben@harbor.test');
  const ada = await signInPage('ada@harbor.test');
  let fresh;
  try {
    await waitScreen(ben.page, 'app');
    await waitScreen(ada.page, 'app');
    // Ada's first device makes a channel with Ben under her first keys.
    const channelId = await ada.page.evaluate(async () => {
      const app = window.__app;
      const lc = window.LumraCrypto;
      await app.refreshDirectory();
      const uid = lc.uuid();
      const key = await lc.newChannelKey();
      const envelopes = [];
      for (const id of [1, 2]) envelopes.push(await app.wrapFor(id, { uid }, key, 1));
      const meta = await app.sealMeta({ uid }, key, 1, { name: 'Harbor watch', topic: '' });
      const record = await window.LumraBridge.api('POST', 'channels', { kind: 'channel', uid, members: [2], envelopes, everyone: false, meta });
      return record.id;
    });
    await hook('users/1/password', { password: NEW_PASSWORD }, 'PUT');

    // A new device, signed in with the new password: its keys do not match the server's.
    fresh = await signInPage('ada@harbor.test', { password: NEW_PASSWORD });
    const { page, bridge } = fresh;
    await waitTitle(page, 'Your password changed');
    assert.deepEqual(await gateCard(page), {
      title: 'Your password changed',
      copy: RECOVERY_COPY,
      inputs: [['password', 'Previous password', 'current-password', true], ['email', 'Username you used before (only if it changed)', 'off', false]],
      buttons: [['Carry my keys over', 'primary wide', false], ['Start over with new keys', 'link', false], ['Sign in to Lumra again', 'link', false]],
      error: '',
      foot: null,
    });
    assert.equal(await page.evaluate(() => window.__app.state.keys), null, 'locked while the screen shows');

    // A wrong previous password, with a former user name equal to the current one.
    // The busy label may come and go before a read after the submit, so every label the
    // button shows is recorded as it changes.
    await page.evaluate(() => {
      const button = document.querySelector('#gate-card button');
      window.__labels = [];
      new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => window.__labels.push(n.textContent))))
        .observe(button, { childList: true, characterData: true, subtree: true });
    });
    await submitGate(page, ['not-the-old-one', '  ADA@harbor.test ']);
    const wrong = await settledCard(page);
    assert.ok((await page.evaluate(() => window.__labels)).includes('Opening keys…'), 'busy while it works');
    assert.equal(wrong.error, 'That password does not open your keys either.');
    assert.deepEqual(wrong.buttons[0], ['Carry my keys over', 'primary wide', false]);
    assert.equal(identityPosts(bridge).length, 0);

    // Start over, then Back: the keys are resolved again and the same screen returns.
    await clickGate(page, 'Start over with new keys');
    await waitTitle(page, 'Start over with new keys');
    assert.deepEqual((await gateCard(page)).buttons, [['Replace my keys', 'danger wide', false], ['Back', 'link', false]]);
    await clickGate(page, 'Back');
    await waitTitle(page, 'Your password changed');

    // The previous password opens the old identity; the conversation moves to the new keys.
    await submitGate(page, [PASSWORD, '']);
    await waitScreen(page, 'app', 60000);
    const posts = identityPosts(bridge);
    assert.equal(posts.length, 1);
    assert.equal(posts[0].reset, true);
    const carried = bridge.callsTo('api').filter((c) => c.args.path === `channels/${channelId}/envelopes`);
    assert.equal(carried.length, 1);
    assert.deepEqual(carried[0].args.body.envelopes.map((e) => [e.version, e.recipient, e.recipient_identity_version, e.wrapper_identity_version]),
      [[1, 1, 2, 2]]);
    // The toast follows the app screen once the carried conversations are in place.
    await page.waitForFunction(() => window.__toastsSeen.length > 0);
    assert.deepEqual(await toasts(page), [['Your conversations were carried over to your new keys.', 'toast']]);
    const opened = await page.evaluate(async (id) => {
      const app = window.__app;
      const channel = app.state.channels.get(id);
      const meta = await app.channelMeta(channel);
      return { version: app.state.identity.version, name: meta && meta.name, mentions: channel.mentions, pin: app.state.pins[1].v };
    }, channelId);
    assert.deepEqual(opened, { version: 2, name: 'Harbor watch', mentions: 0, pin: 2 });
  } finally {
    await ben.close();
    await ada.close();
    if (fresh) await fresh.close();
  }
});

// A key pair as base64 SPKI and PKCS#8, made in Node.
async function pairOf(algorithm, usages) {
  const pair = await webcrypto.subtle.generateKey(algorithm, true, usages);
  return {
    spki: Buffer.from(await webcrypto.subtle.exportKey('spki', pair.publicKey)).toString('base64'),
    pkcs8: Buffer.from(await webcrypto.subtle.exportKey('pkcs8', pair.privateKey)).toString('base64'),
  };
}

// A legacy record: private keys sealed under a passphrase of its own.
async function legacyRecord(userId, passphrase) {
  const ecdh = await pairOf({ name: 'ECDH', namedCurve: 'P-256' }, ['deriveBits']);
  const sign = await pairOf({ name: 'ECDSA', namedCurve: 'P-256' }, ['sign', 'verify']);
  const salt = webcrypto.getRandomValues(new Uint8Array(16));
  const iterations = 2000;
  const secret = await webcrypto.subtle.importKey('raw', Buffer.from(passphrase.normalize('NFKC')), 'PBKDF2', false, ['deriveKey']);
  const key = await webcrypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, secret,
    { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const ct = await webcrypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: Buffer.from('vesko/identity/v1|' + userId) }, key,
    Buffer.from(JSON.stringify({ ecdh: ecdh.pkcs8, sign: sign.pkcs8 })));
  return {
    ecdh: ecdh.spki, sign: sign.spki, sealed: Buffer.concat([iv, Buffer.from(ct)]).toString('base64'),
    kdf: { alg: 'PBKDF2-SHA256', iterations, salt: Buffer.from(salt).toString('base64') },
  };
}

test('a legacy passphrase record: a wrong passphrase, the way to start over and back, then the keys move to the password', LIMIT, async () => {
  await hook('reset', {});
  await hook('users/3/identity', { record: await legacyRecord(3, 'tide tables') });
  const cleo = await signInPage('cleo@harbor.test');
  try {
    const { page, bridge } = cleo;
    await waitTitle(page, 'Move your keys to your password');
    const card = await gateCard(page);
    assert.equal(card.copy, 'Your encryption keys were sealed with a separate passphrase. Enter it one last time; from now on your Lumra Chat password unlocks them, and nothing asks for it again on this computer.');
    assert.deepEqual(card.inputs, [['password', 'Previous passphrase', 'current-password', true]]);
    assert.deepEqual(card.buttons, [['Move my keys', 'primary wide', false], ['I forgot my passphrase', 'link', false]]);

    await submitGate(page, ['tide charts']);
    assert.equal((await settledCard(page)).error, 'That passphrase does not unlock your keys.');
    await clickGate(page, 'I forgot my passphrase');
    await waitTitle(page, 'Start over with new keys');
    await clickGate(page, 'Back');
    await waitTitle(page, 'Move your keys to your password');
    assert.equal((await gateCard(page)).error, '', 'a fresh screen has an empty error line');

    await submitGate(page, ['tide tables']);
    await waitScreen(page, 'app', 60000);
    const posts = identityPosts(bridge);
    assert.equal(posts.length, 1);
    assert.deepEqual([posts[0].reset, posts[0].sealed, posts[0].kdf], [true, '', { alg: 'lumra-identity/v1' }]);
    assert.deepEqual(await toasts(page), [], 'nothing to carry, no toast');
    // From now on the password's keys are the identity: a reload unlocks from the kept copy.
    assert.equal(await page.evaluate(() => window.__app.state.identity.version), 2);
    await page.reload({ waitUntil: 'load' });
    await waitScreen(page, 'app');
  } finally {
    await cleo.close();
  }
});

test('an older record sealed under the vault key moves to the derived identity without asking', LIMIT, async () => {
  await hook('reset', {});
  // The older record is made the way older versions made it: random keys sealed under the vault key.
  const maker = await openPage(browser, site, { bridge: new NativeBridge() });
  const record = await maker.page.evaluate(async (pw) => {
    const lc = window.LumraCrypto;
    const keys = await lc.passwordKeys('ben@harbor.test', pw);
    return (await lc.createIdentity(keys.vault, 2)).record;
  }, PASSWORD);
  await maker.close();
  assert.equal(record.kdf.alg, 'lumra-password/v1');
  await hook('users/2/identity', { record });
  const ben = await signInPage('ben@harbor.test');
  try {
    await waitScreen(ben.page, 'app', 60000);
    const posts = identityPosts(ben.bridge);
    assert.equal(posts.length, 1);
    assert.equal(posts[0].reset, true);
    assert.notEqual(posts[0].ecdh, record.ecdh);
    assert.equal(await ben.page.evaluate(() => window.__app.state.identity.version), 2);
  } finally {
    await ben.close();
  }
});

test('keys that do not open with the vault: starting over replaces them and enters', LIMIT, async () => {
  await hook('reset', {});
  const maker = await openPage(browser, site, { bridge: new NativeBridge() });
  const record = await maker.page.evaluate(async () => {
    const lc = window.LumraCrypto;
    const other = await lc.passwordKeys('ben@harbor.test', 'some other password');
    return (await lc.createIdentity(other.vault, 2)).record;
  });
  await maker.close();
  await hook('users/2/identity', { record });
  const ben = await signInPage('ben@harbor.test');
  try {
    const { page, bridge } = ben;
    await waitTitle(page, 'Your password changed');
    await clickGate(page, 'Start over with new keys');
    await waitTitle(page, 'Start over with new keys');
    assert.equal((await gateCard(page)).copy, 'New keys cannot read anything sent before. Each channel appears locked until a teammate in it restores your access, and they will see that your keys changed. Your direct messages need the other person to restore them too.');
    await clickGate(page, 'Replace my keys');
    await waitScreen(page, 'app');
    const posts = identityPosts(bridge);
    assert.deepEqual(posts.map((p) => [p.reset, p.kdf.alg]), [[true, 'lumra-identity/v1']]);
    const s = await page.evaluate(() => [window.__app.state.identity.version, window.__app.state.pins[2].verified]);
    assert.deepEqual(s, [2, true]);
  } finally {
    await ben.close();
  }
});

test('"Sign in to Lumra again" forgets the handed key; cancelling that sign-in leaves the card usable', LIMIT, async () => {
  await hook('reset', {});
  const maker = await openPage(browser, site, { bridge: new NativeBridge() });
  const record = await maker.page.evaluate(async () => {
    const lc = window.LumraCrypto;
    return (await lc.createIdentity((await lc.passwordKeys('cleo@harbor.test', 'elsewhere')).vault, 3)).record;
  });
  await maker.close();
  await hook('users/3/identity', { record });
  const cleo = await signInPage('cleo@harbor.test');
  try {
    const { page, bridge } = cleo;
    await waitTitle(page, 'Your password changed');
    await clickGate(page, 'Sign in to Lumra again');
    await waitTitle(page, 'One more step');
    assert.equal((await gateCard(page)).copy, 'If the password Lumra has for you is not the one these keys were sealed with, sign in to Lumra again with your current password and try once more. Sign in to Lumra once more with your password to hand the key over again.');
    assert.equal(await page.evaluate(() => window.__app.signIn().handedVault), null);
    await page.click('#gate-card button');
    await bridge.waitForCall('link_start', { count: 2 });
    assert.equal(bridge.callsTo('sign_out').length, 1);
    assert.equal(bridge.server.session, null, 'the earlier link ended before the sign-in started');
    await bridge.server.cancelLink();
    const card = await settledCard(page);
    assert.deepEqual([card.title, card.error, card.buttons], ['One more step', '', [['Sign in to Lumra with your password', 'primary wide', false]]]);
    await page.reload({ waitUntil: 'load' });
    await waitTitle(page, 'Welcome to Lumra Chat');
  } finally {
    await cleo.close();
  }
});

test('keys that cannot be kept on this device: a toast, and the app opens for this launch', LIMIT, async () => {
  await hook('reset', {});
  const ben = await signInPage('ben@harbor.test', {
    script: (bridge) => bridge.on('device_secret', () => {
      throw new Refusal('The key store is locked.');
    }),
  });
  try {
    await waitScreen(ben.page, 'app');
    assert.deepEqual(await toasts(ben.page), [[
      'Your keys could not be kept on this computer, so the next launch signs in to Lumra again. The key store is locked.', 'toast toast-error',
    ]]);
    const s = await ben.page.evaluate(() => ({ keys: Boolean(window.__app.state.keys), copy: localStorage.getItem(window.__app.localKeysKey()) }));
    assert.deepEqual(s, { keys: true, copy: null });
  } finally {
    await ben.close();
  }
});

test('a server that stores other keys than the ones sent is refused: no keys taken, nothing kept, the could-not-open card', LIMIT, async () => {
  await hook('reset', {});
  const other = await pairOf({ name: 'ECDH', namedCurve: 'P-256' }, ['deriveBits']);
  const ben = await signInPage('ben@harbor.test', {
    script: (bridge) => bridge.on('api', (args, call) => {
      if (args.method === 'POST' && args.path === 'identity') {
        return { status: 200, body: { ...args.body, ecdh: other.spki, version: 1 } };
      }
      return bridge.server.perform(call);
    }),
  });
  try {
    const { page } = ben;
    await waitTitle(page, 'Lumra Chat could not open');
    const card = await gateCard(page);
    assert.match(card.copy, /^Something went wrong on our side, and the Lumra team has been told\. Reference: [0-9A-Z]{5}-[0-9A-Z]{5}\.$/);
    assert.deepEqual(card.buttons, [['Try again', 'primary wide', false], ['Sign in to Lumra again', 'link', false]]);
    assert.equal(card.foot, 'Server: Local');
    const s = await page.evaluate(() => ({ keys: window.__app.state.keys, copy: localStorage.getItem(window.__app.localKeysKey()) }));
    assert.deepEqual(s, { keys: null, copy: null });
    assert.ok(ben.errors.some((e) => e.startsWith('Lumra Chat: start-up failed')));
    // "Sign in to Lumra again" explains with the same words and forgets the handed key.
    await clickGate(page, 'Sign in to Lumra again');
    await waitTitle(page, 'One more step');
    assert.equal((await gateCard(page)).copy, 'Lumra Chat could not open with the keys on this computer (' + card.copy + '). Sign in to Lumra once more with your password to hand the key over again.');
  } finally {
    await ben.close();
  }
});

test('carrying over: only the versions that open are posted, one failing conversation is counted in the toast', LIMIT, async () => {
  const bridge = new NativeBridge();
  bridge.answer('config', { platform: 'linux', device_kind: 'computer', origin: 'http://127.0.0.1:9', signed_in: false });
  bridge.answer('device_secret', Buffer.alloc(32, 3).toString('base64'));
  bridge.refuse('socket_connect', 'Sign in to Lumra Chat again.');
  const channels = new Map();
  bridge.on('api', (args) => {
    if (args.method === 'POST' && args.path === 'identity') return { status: 200, body: { ...args.body, reset: undefined, version: 2 } };
    const m = /^channels\/(\d+)\/envelopes$/.exec(args.path);
    if (args.method === 'POST' && m) {
      if (m[1] === '3') return { status: 503, body: { error: { code: 'busy', message: 'The server is busy.' } } };
      const held = channels.get(Number(m[1]));
      // The server notes who wrapped each copy.
      return { status: 200, body: { ...held, envelopes: held.envelopes.concat(args.body.envelopes.map((e) => ({ ...e, wrapped_by: 1 }))) } };
    }
    return { status: 404, body: { error: { code: 'not_found', message: 'Not here.' } } };
  });
  const opened = await openPage(browser, site, { bridge, init: [internals, toastLog] });
  const warnings = [];
  opened.page.on('console', (m) => {
    if (m.type() === 'warning') warnings.push(m.text());
  });
  try {
    await opened.page.waitForFunction(() => document.body.dataset.screen === 'gate');
    const fixtures = await opened.page.evaluate(async () => {
      const app = window.__app;
      const lc = window.LumraCrypto;
      const s = app.state;
      const old = await lc.deriveIdentity((await lc.passwordKeys('ada@harbor.test', 'old', 1000)).hkdf);
      const oldKeys = await lc.keysFrom(old.pkcs8);
      const record = { ...old.record, version: 1 };
      s.me = { id: 1, name: 'Ada', email: 'ada@harbor.test' };
      s.identity = record;
      s.users = new Map([[1, { id: 1, name: 'Ada', identity: { version: 1, ecdh: record.ecdh, sign: record.sign } }]]);
      const pub = await lc.importPublic(record);
      const envelope = async (uid, version) => ({
        ...(await lc.wrapKey({
          channelKey: await lc.newChannelKey(), channelId: uid, version, recipientId: 1, recipientIdv: 1,
          recipientEcdh: pub.ecdh, wrapperIdv: 1, signPrivate: oldKeys.sign,
        })),
        wrapped_by: 1,
      });
      // Channel 1: versions 1 and 3 open, version 2's copy is damaged. Channels 2 and 3: one version each.
      const damaged = await envelope('u-1', 2);
      damaged.wrapped = damaged.wrapped.slice(0, -4) + 'AAAA';
      const list = [
        { id: 1, uid: 'u-1', kind: 'channel', key_version: 3, members: [{ user: 1 }], envelopes: [await envelope('u-1', 1), damaged, await envelope('u-1', 3)] },
        { id: 2, uid: 'u-2', kind: 'channel', key_version: 1, members: [{ user: 1 }], envelopes: [await envelope('u-2', 1)], mentions: 4 },
        { id: 3, uid: 'u-3', kind: 'channel', key_version: 1, members: [{ user: 1 }], envelopes: [await envelope('u-3', 1)] },
      ];
      s.channels = new Map(list.map((c) => [c.id, c]));
      const derived = await lc.deriveIdentity((await lc.passwordKeys('ada@harbor.test', 'new', 1000)).hkdf);
      window.__migration = { opened: { keys: oldKeys, pkcs8: old.pkcs8 }, derived };
      return list;
    });
    for (const c of fixtures) channels.set(c.id, c);
    const outcome = await opened.page.evaluate(async () => {
      const app = window.__app;
      await app.migrateKeys(window.__migration.opened, window.__migration.derived);
      const s = app.state;
      const opens = [];
      for (const id of [1, 2]) opens.push(Boolean(await app.channelKey(s.channels.get(id), 1)));
      return {
        screen: document.body.dataset.screen,
        version: s.identity.version,
        mentions: s.channels.get(2).mentions,
        opens,
        toasts: Array.from(document.querySelectorAll('#toasts .toast')).map((t) => [t.textContent, t.className]),
      };
    });
    const posted = bridge.callsTo('api').filter((c) => c.args.path.endsWith('/envelopes'))
      .map((c) => [c.args.path, c.args.body.envelopes.map((e) => [e.version, e.recipient_identity_version, e.wrapper_identity_version])]);
    assert.deepEqual(posted, [
      ['channels/1/envelopes', [[1, 2, 2], [3, 2, 2]]],
      ['channels/2/envelopes', [[1, 2, 2]]],
      ['channels/3/envelopes', [[1, 2, 2]]],
    ]);
    assert.deepEqual(outcome, {
      screen: 'app', version: 2, mentions: 4, opens: [true, true],
      toasts: [['1 conversation could not be carried over (keys from version 1). Someone in each can restore your access.', 'toast toast-error']],
    });
    assert.ok(warnings.some((w) => w.startsWith('Lumra Chat: could not carry over channel 3')), warnings.join('\n'));
    assert.deepEqual(identityPosts(bridge).map((b) => b.reset), [true]);
  } finally {
    await opened.close();
    await bridge.close();
  }
});
