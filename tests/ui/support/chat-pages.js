// Signed-in pages on the development server for the conversation, timeline and sync tests:
// each page signs in through the stand-in's hook road, lets its own start-up set up the
// identity and enter the app, and keeps its live socket.
'use strict';

const assert = require('node:assert/strict');
const { openPage } = require('./browser');
const { NativeBridge } = require('./native-bridge');
const { Hostile } = require('./hostile');
const { internals } = require('./page-hooks');

const PASSWORD = 'lumra-demo-2025';

async function hook(server, path, body, method = 'POST') {
  const reply = await fetch(`${server.origins.base}/__test/${path}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(reply.status, 200, `hook ${path}`);
  return reply.json();
}

// Signs `email` in; resolves once the app is entered, the socket is open and the first resync is done.
// `prepare(bridge)` runs before the page loads (e.g. to put the hostile layer in front of it).
async function signedInPage(browser, site, server, email, { viewport, prepare } = {}) {
  const bridge = new NativeBridge({ server: server.origins.base, link: 'hook' });
  if (prepare) prepare(bridge);
  const opened = await openPage(browser, site, { bridge, init: internals, viewport });
  const { page } = opened;
  await page.waitForFunction(() => document.body.dataset.screen === 'gate');
  await page.evaluate(async () => {
    await window.__app.listenForLink();
    window.__app.linkThisDevice();
  });
  await bridge.waitForCall('link_start');
  await bridge.server.completeLink({ email, password: PASSWORD });
  await page.waitForFunction(() => document.body.dataset.screen === 'app' && window.__app.state.socket === 'open', null, { timeout: 20000 });
  return { page, bridge, errors: opened.errors, close: async () => { await opened.close(); await bridge.close(); } };
}

// The same, with the hostile layer in front of the page: { ...signedInPage's answer, hostile }.
async function hostilePage(browser, site, server, email) {
  let hostile;
  const chat = await signedInPage(browser, site, server, email, { prepare: (bridge) => { hostile = new Hostile(bridge); } });
  return { ...chat, hostile };
}

// The page of `owner` makes a channel (or a direct conversation) with `members`, wrapping the
// first key for everyone; resolves to the new channel's id. Every page given in `others`
// reads it too.
async function makeChannel(owner, members, { name = 'Launch', kind = 'channel', others = [] } = {}) {
  const id = await owner.page.evaluate(async ({ members: people, name: title, kind: type }) => {
    const app = window.__app;
    const lc = window.LumraCrypto;
    await app.refreshDirectory();
    const uid = lc.uuid();
    const key = await lc.newChannelKey();
    const envelopes = [];
    for (const person of [app.state.me.id, ...people]) envelopes.push(await app.wrapFor(person, { uid }, key, 1));
    const body = { kind: type, uid, members: people, envelopes, everyone: false };
    if (type === 'channel') body.meta = await app.sealMeta({ uid }, key, 1, { name: title, topic: '' });
    const record = await window.LumraBridge.api('POST', 'channels', body);
    app.keepChannel(record);
    app.renderSidebar();
    return record.id;
  }, { members, name, kind });
  for (const other of others) {
    await other.page.evaluate(async (channelId) => {
      await window.__app.refreshDirectory();
      await window.__app.refreshChannel(channelId);
    }, id);
  }
  return id;
}

// Types a message into the open conversation's composer and sends it with Return. Keys go to
// the page in front: a page left behind another can sit on a key press until it is drawn again.
async function typeAndSend(chat, text) {
  await chat.page.bringToFront();
  await chat.page.fill('#composer-input', text);
  await chat.page.press('#composer-input', 'Enter');
}

// The rows of the open timeline as [author or '', text] pairs, reactions and markers left out.
function timelineTexts(chat) {
  return chat.page.evaluate(() => Array.from(document.querySelectorAll('#timeline .msg')).map((row) => {
    const text = row.querySelector('.msg-text');
    return text ? text.textContent : '';
  }));
}

module.exports = { PASSWORD, hook, signedInPage, hostilePage, makeChannel, typeAndSend, timelineTexts };
