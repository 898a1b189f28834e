// Drafts and unsent messages: kept per server and user, gone after every road of signing out,
// and a message the server never took keeps its text across a reload until "Try again" sends it.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { openWorld } = require('./support/chat-world');

const LIMIT = { timeout: 180000 };
const NOT_FOUND = { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
const OFFLINE = 'Lumra Chat cannot reach its server. Check your connection.';

let browser;
let site;

pageSuite({}, (parts) => ({ browser, site } = parts));

// The world's channel 10, open, its history an empty first page; `api` answers first.
async function composerWorld(api = () => null) {
  const world = await openWorld(browser, site);
  world.bridge.answer('sign_out', null);
  world.bridge.on('api', (args) => {
    const given = api(args);
    if (given) return given;
    if (args.method === 'GET' && args.path === 'channels/10/messages') return { status: 200, body: { messages: [], has_more: false } };
    return NOT_FOUND;
  });
  await openConversation(world.page);
  return world;
}

async function openConversation(page) {
  await page.evaluate(() => window.__app.selectChannel(10));
  await page.waitForFunction(() => window.__app.conv(10).loaded && !document.getElementById('composer-input').disabled);
}

const kept = (page) => page.evaluate(() => Object.keys(localStorage).filter((k) => /^lumra-chat:(draft|unsent):/.test(k)).sort());

test('a draft belongs to one server and one user: another user or another server with the same channel id sees none', LIMIT, async () => {
  const { page, close } = await composerWorld();
  try {
    await page.fill('#composer-input', 'half a thought');
    assert.deepEqual(await kept(page), ['lumra-chat:draft:http://127.0.0.1:9:1:10']);
    // [who reads the composer next, the draft shown]
    const readers = [
      ['another user on the same server', { origin: 'http://127.0.0.1:9', me: 2 }, ''],
      ['the same user on another server', { origin: 'http://127.0.0.2:9', me: 1 }, ''],
      ['the same user on the same server', { origin: 'http://127.0.0.1:9', me: 1 }, 'half a thought'],
    ];
    for (const [name, who, shown] of readers) {
      const seen = await page.evaluate((w) => {
        const app = window.__app;
        app.state.config.origin = w.origin;
        app.state.me = { ...app.state.me, id: w.me };
        document.getElementById('composer-input').dataset.channel = '';
        app.renderComposerState();
        return document.getElementById('composer-input').value;
      }, who);
      assert.equal(seen, shown, name);
    }
  } finally {
    await close();
  }
});

test('every road of signing out forgets the drafts and unsent messages of this device', LIMIT, async () => {
  // [road, how the page is told]
  const roads = [
    ['Settings', async (world) => {
      await world.page.evaluate(() => window.__app.openSettings('devices'));
      await world.page.click('#dialogs button.danger:has-text("Sign out of this computer")');
      await world.page.click('#dialogs .dialog button.danger:text-is("Sign out")');
    }],
    ['the signed_out frame', (world) => world.bridge.emit('chat', JSON.stringify({ type: 'signed_out' }))],
    ['a close with 4401', (world) => world.bridge.emit('socket', { state: 'closed', code: 4401, reason: 'signed out' })],
    ['a refused connection that asks to sign in', (world) => {
      world.bridge.refuse('socket_connect', 'Sign in to Lumra Chat again.');
      return world.page.evaluate(() => window.__app.connectSocket());
    }],
    ['a 401 at start-up', async (world) => {
      world.bridge.off('config');
      world.bridge.answer('config', { platform: 'linux', device_kind: 'computer', origin: 'http://127.0.0.1:9', environment: '', signed_in: true });
      world.bridge.on('api', (args) => (args.path === 'bootstrap' ? { status: 401, body: { error: { code: 'unauthorized', message: 'Sign in to Lumra Chat again.' } } } : NOT_FOUND));
      await world.page.reload();
    }],
  ];
  for (const [road, signOut] of roads) {
    const world = await composerWorld((args) => (args.method === 'POST' && args.path === 'channels/10/messages' ? { status: 503, body: { error: { code: 'unavailable', message: 'Try later.' } } } : null));
    const { page } = world;
    try {
      await page.fill('#composer-input', 'not sent');
      await page.press('#composer-input', 'Enter');
      await page.waitForSelector('#timeline .msg.failed');
      await page.fill('#composer-input', 'a draft');
      await page.evaluate(() => localStorage.setItem('lumra-chat:draft:12', JSON.stringify('an older draft')));
      assert.equal((await kept(page)).length, 3, `${road}: the draft and the unsent message are kept before`);
      await page.evaluate(() => { window.__marker = true; });
      await signOut(world);
      await page.waitForFunction(() => window.__marker === undefined && document.body.dataset.screen === 'gate', null, { timeout: 20000 });
      assert.deepEqual(await kept(page), [], road);
    } finally {
      await world.close();
    }
  }
});

test('a message the server did not take keeps its text across a reload; "Try again" sends it under its own client id, once', LIMIT, async () => {
  let offline = true;
  const world = await composerWorld((args) => {
    if (args.method !== 'POST' || args.path !== 'channels/10/messages') return null;
    if (offline) throw new (require('./support/native-bridge').Refusal)(OFFLINE);
    return { status: 200, body: { id: 77, channel: 10, kind: 'message', sender: 1, sender_identity_version: 1, key_version: 1, client_id: args.body.client_id,
      iv: args.body.iv, ct: args.body.ct, sig: args.body.sig, attachments: [], created_at: new Date().toISOString(), edited_at: null, deleted: false } };
  });
  const { page, bridge } = world;
  try {
    await page.fill('#composer-input', 'kept for later');
    await page.press('#composer-input', 'Enter');
    await page.waitForSelector('#timeline .msg.failed');
    assert.equal(await page.evaluate(() => document.querySelector('#timeline .msg.failed .msg-failed').textContent), 'Not sent. Try again');
    const firstId = bridge.callsTo('api').find((c) => c.args.method === 'POST').args.body.client_id;

    await page.reload();
    await page.waitForFunction(() => document.body.dataset.screen === 'gate');
    await page.evaluate(() => window.__world());
    await openConversation(page);
    const row = await page.evaluate(() => {
      const failed = document.querySelector('#timeline .msg.failed');
      return failed ? [failed.querySelector('.msg-text').textContent, failed.querySelector('.msg-failed').textContent] : null;
    });
    assert.deepEqual(row, ['kept for later', 'Not sent. Try again'], 'the text came back with the reload');

    offline = false;
    await page.click('#timeline .msg.failed .msg-failed button');
    await page.waitForFunction(() => !document.querySelector('#timeline .msg.failed, #timeline .msg.pending'));
    const posts = bridge.callsTo('api').filter((c) => c.args.method === 'POST' && c.args.path === 'channels/10/messages').map((c) => c.args.body.client_id);
    assert.deepEqual(posts, [firstId, firstId], 'sent again under its first client id');
    assert.deepEqual(await kept(page), [], 'nothing is kept once the server has it');
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.screen === 'gate');
    await page.evaluate(() => window.__world());
    await openConversation(page);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#timeline .msg').length), 0, 'and it does not come back as unsent');
  } finally {
    await world.close();
  }
});

// What the key store holds under a draft's name (its transactions complete once on disk).
const durable = (page, name) => page.evaluate((key) => window.LumraCrypto.vault.withStore('readonly', (keys) => keys.get(key)), name);
const DRAFT = 'lumra-chat:draft:http://127.0.0.1:9:1:10';

test('a draft is also written to the key store, which the next start trusts when localStorage missed the last writes; sending and signing out remove it there too', LIMIT, async () => {
  const world = await composerWorld((args) => (args.method === 'POST' && args.path === 'channels/10/messages' ? { status: 503, body: { error: { code: 'unavailable', message: 'Try later.' } } } : null));
  const { page } = world;
  try {
    // Fast typing: the key store ends with the last text.
    for (const text of ['h', 'ha', 'hal', 'half a th', 'half a thought']) await page.fill('#composer-input', text);
    await page.waitForFunction((key) => window.LumraCrypto.vault.withStore('readonly', (keys) => keys.get(key)).then((v) => v === 'half a thought'), DRAFT);
    // A program killed before localStorage reached the disk: it holds an older text, or none.
    for (const lost of ['half a th', null]) {
      await page.evaluate(({ key, text }) => (text === null ? localStorage.removeItem(key) : localStorage.setItem(key, JSON.stringify(text))), { key: DRAFT, text: lost });
      const shown = await page.evaluate(async () => {
        await window.__app.restoreDrafts();
        const input = document.getElementById('composer-input');
        input.dataset.channel = '';
        window.__app.renderComposerState();
        return input.value;
      });
      assert.equal(shown, 'half a thought', `localStorage held ${lost}`);
    }
    await page.press('#composer-input', 'Enter');
    await page.waitForSelector('#timeline .msg.failed');
    await page.waitForFunction((key) => window.LumraCrypto.vault.withStore('readonly', (keys) => keys.get(key)).then((v) => v === undefined), DRAFT);
    await page.fill('#composer-input', 'another');
    await page.waitForFunction((key) => window.LumraCrypto.vault.withStore('readonly', (keys) => keys.get(key)).then((v) => v === 'another'), DRAFT);
    await page.evaluate(() => window.__app.forgetLocalText());
    assert.equal(await durable(page, DRAFT), undefined);
  } finally {
    await world.close();
  }
});

test('a device signed out from another device says so on its welcome card; a sign-out of its own does not', LIMIT, async () => {
  // [road, how the page is told, what the card says besides its usual text]
  const roads = [
    ['the signed_out frame', (world) => world.bridge.emit('chat', JSON.stringify({ type: 'signed_out' })),
      'This computer was signed out from another device. Sign in again to keep chatting.'],
    ['a close with 4401', (world) => world.bridge.emit('socket', { state: 'closed', code: 4401, reason: 'signed out' }), ''],
  ];
  for (const [road, signOut, said] of roads) {
    const world = await composerWorld();
    try {
      await world.page.evaluate(() => { window.__marker = true; });
      await signOut(world);
      await world.page.waitForFunction(() => window.__marker === undefined && document.body.dataset.screen === 'gate' &&
        Boolean(document.querySelector('#gate-card h1')), null, { timeout: 20000 });
      const card = await world.page.evaluate(() => {
        const alert = document.querySelector('#gate-card [role="alert"]');
        return { title: document.querySelector('#gate-card h1').textContent, said: alert && !alert.hidden ? alert.textContent : '' };
      });
      assert.deepEqual(card, { title: 'Welcome to Lumra Chat', said }, road);
    } finally {
      await world.close();
    }
  }
});
