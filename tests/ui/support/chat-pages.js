// Signed-in pages on the development server for the conversation, timeline and sync tests:
// each page signs in through the stand-in's hook road, lets its own start-up set up the
// identity and enter the app, and keeps its live socket; and the sign-in by link itself, for
// every suite that signs a page in.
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

// A page of the stand-in on the signed-out card that its own start-up drew, with the internals
// (and the page scripts of `init`) installed: { ...openPage's answer, bridge, close }.
// `prepare(bridge)` runs before the page loads (e.g. to put the hostile layer in front of it).
async function cardPage(browser, site, server, { viewport, prepare, init = [] } = {}) {
  const bridge = new NativeBridge({ server: server.origins.base, link: 'hook' });
  if (prepare) prepare(bridge);
  const opened = await openPage(browser, site, { bridge, init: [internals, ...[].concat(init)], viewport });
  await opened.page.waitForFunction(() => document.body.dataset.screen === 'gate');
  return { ...opened, bridge, close: async () => { await opened.close(); await bridge.close(); } };
}

// Signs `email` in by link, through the card's button (`card`) or else the page's own link road,
// and has the stand-in's account page complete the link with `password`; the page's own
// start-up goes on from there.
async function signInByLink(page, bridge, email, { password = PASSWORD, card = false } = {}) {
  const before = bridge.callsTo('link_start').length;
  if (card) {
    await page.click('#gate-card button');
  } else {
    await page.evaluate(async () => {
      await window.__app.listenForLink();
      window.__app.linkThisDevice();
    });
  }
  await bridge.waitForCall('link_start', { count: before + 1 });
  await bridge.server.completeLink({ email, password });
}

// A card page signed in as `email` through the card's button; resolves once the link is complete.
async function cardSignInPage(browser, site, server, email, { password, prepare, init } = {}) {
  const chat = await cardPage(browser, site, server, { prepare, init });
  await signInByLink(chat.page, chat.bridge, email, { password, card: true });
  return chat;
}

// Signs `email` in; resolves once the app is entered, the socket is open and the first resync is done.
async function signedInPage(browser, site, server, email, { viewport, prepare } = {}) {
  const chat = await cardPage(browser, site, server, { viewport, prepare });
  await signInByLink(chat.page, chat.bridge, email);
  await chat.page.waitForFunction(() => document.body.dataset.screen === 'app' && window.__app.state.socket === 'open', null, { timeout: 20000 });
  return chat;
}

// Gives the signed-in user of `page` fresh keys on the server in place of those its start-up
// registered (needs the people hook), and loads the bootstrap and the directory again.
function freshKeys(page) {
  return page.evaluate(async () => {
    const app = window.__app;
    const mine = await window.__person(0, 0);
    const stored = await window.LumraBridge.api('POST', 'identity', { reset: true, ecdh: mine.identity.ecdh, sign: mine.identity.sign, sealed: '', kdf: { alg: 'lumra-identity/v1' } });
    app.applyBootstrap(await window.LumraBridge.api('GET', 'bootstrap'));
    app.state.identity = stored;
    app.state.keys = mine.keys;
    app.state.pkcs8 = mine.pkcs8;
    app.store(app.pinKey(), undefined); // start-up's pin of the replaced identity goes with it
    app.loadPins();
    await app.refreshDirectory();
  });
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

module.exports = { PASSWORD, hook, cardPage, signInByLink, cardSignInPage, signedInPage, freshKeys, hostilePage, makeChannel, typeAndSend, timelineTexts };
