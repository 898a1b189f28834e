// Calls against a chat server that lies about who is on the call: it relays the real signed
// offers of a member it keeps off the call's list, hands a device to a person other than the
// one whose keys sign for it, or lists a "new device" of a member that signs with keys it made
// up. Nothing from a device the call does not show is answered, so no media goes to it; a
// device the list does show has its tile, with its person's name, before any media goes to it.
// The honest roads beside them: a third person joining, and a member's real second device.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const support = require('./support/call-pages');

if (support.isolated(__filename, 3)) return;

const { pageSuite, FAKE_MEDIA, LOOPBACK_PEERS } = require('./support/suite');
const { makeChannel } = require('./support/chat-pages');
const { Hostile } = require('./support/hostile');
const { startServer } = require('../../devserver/app.js');
const { LIMIT, callPage, pair, show, look, connected, flowing } = support;

let browser, site;
pageSuite({ browserArgs: [...FAKE_MEDIA, LOOPBACK_PEERS] }, (parts) => ({ browser, site } = parts));

const NOT_ON_THE_CALL = 'signal in a signal from a device that is not on the call';
const UNCHECKED = ' is on the call with keys nobody here has checked, so the call does not connect to them. Check their fingerprint in Details.';

// A development server of its own for one test, with the pages it opened closed afterwards.
function withServer(fn) {
  return async () => {
    const server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
    const sides = [];
    try {
      await fn(server, sides);
    } finally {
      for (const side of sides) await side.close();
      await server.close();
    }
  };
}

// Who a page is: the user's id, name and identity version, and the device's id.
async function who(side) {
  Object.assign(side, await side.page.evaluate(() => {
    const st = window.__app.state;
    return { id: st.me.id, name: st.me.name, idv: st.identity.version, device: st.device };
  }));
  return side;
}

// Records, on every track this page puts on a connection, whose connection it is and which
// tile names the stage shows at that moment: media can go to a device only after that.
function watchTracks(side) {
  return side.page.evaluate(() => {
    window.__added = [];
    const add = RTCPeerConnection.prototype.addTrack;
    RTCPeerConnection.prototype.addTrack = function (...args) {
      const s = window.__calls.session();
      const peer = s && Array.from(s.peers.values()).find((p) => p.pc === this);
      window.__added.push({ device: peer ? peer.device : null, tiles: Array.from(document.querySelectorAll('#call .tile-name')).map((n) => n.textContent) });
      return add.apply(this, args);
    };
  });
}

// Records the text of every toast this page shows (a toast goes again after a few seconds).
function watchToasts(side) {
  return side.page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((changes) => {
      for (const change of changes) for (const node of change.addedNodes) window.__toasts.push(node.textContent);
    }).observe(document.getElementById('toasts'), { childList: true });
  });
}

const added = (side, device) => side.page.evaluate((d) => window.__added.filter((a) => a.device === d), device);
const warningsNow = (side) => side.page.evaluate(() => window.__warnings.length);
// Waits until `side` either wrote `text` as a warning since the `count`th one, or took a signal
// of `device` (it has a connection with it); answers which.
async function droppedOrTaken(side, count, text, device) {
  await side.page.waitForFunction(([n, t, d]) => window.__warnings.slice(n).includes(t) || window.__calls.session().peers.has(d), [count, text, device]);
  return side.page.evaluate(([n, t, d]) => ({ warned: window.__warnings.slice(n).includes(t), connection: window.__calls.session().peers.has(d) }), [count, text, device]);
}
const signalsTo = (side, device) => side.frames('signal').filter((f) => f.to === device);
// Tile names without the " · connecting" that a tile shows until its connection is up.
const tileNames = async (side) => (await look(side)).names.map((n) => n.replace(/ · connecting$/, ''));

// `side` joins the call running in `channel` as the conversation header would, once its page
// knows of the call; resolves when the server has confirmed it on the call.
async function joinRunning(side, channel) {
  await side.page.waitForFunction((id) => {
    const record = window.__app.state.channels.get(id);
    return record && record.call && record.call.id;
  }, channel);
  await side.page.evaluate((id) => window.LumraCalls.start(id, false), channel);
  await side.page.waitForFunction(() => window.__calls.session() && window.__calls.session().live, null, { timeout: 30000 });
}

// Waits until `side`'s peer for `device` is connected.
const connectedTo = (side, device) => side.page.waitForFunction((d) => {
  const s = window.__calls.session();
  const peer = s && s.peers.get(d);
  return peer && peer.connection === 'connected';
}, device, { timeout: 40000 });

test('a member the server keeps off the call\'s list sends real signed offers: nothing is answered and no media goes to her; once the list shows her, her tile is up before any media and the call connects', LIMIT, withServer(async (server, sides) => {
  let hostile;
  const ada = await who(await callPage(browser, site, server, 'ada@harbor.test', { prepare: (b) => { hostile = new Hostile(b); } }));
  sides.push(ada);
  const ben = await who(await callPage(browser, site, server, 'ben@harbor.test'));
  sides.push(ben);
  const cleo = await who(await callPage(browser, site, server, 'cleo@harbor.test'));
  sides.push(cleo);
  const channel = await makeChannel(ada, [ben.id, cleo.id], { others: [ben, cleo] });
  for (const side of sides) await show(side, channel);
  await watchTracks(ada);

  await ada.page.evaluate((id) => window.LumraCalls.start(id, false), channel);
  await joinRunning(ben, channel);
  await connected(ada, 1, ['audio']);
  await connected(ben, 1, ['audio']);

  // Every list Ada is given leaves Cleo's device out; her signals still reach Ada.
  const hide = hostile.rewriteFrame('call', (frame) => {
    if (frame.call) frame.call.participants = frame.call.participants.filter((p) => p.device !== cleo.device);
    return frame;
  });
  const warned = await warningsNow(ada);
  await joinRunning(cleo, channel);
  // Cleo offered to both: Ben, whose list shows her, answers and connects.
  await connectedTo(cleo, ben.device);
  assert.deepEqual(await droppedOrTaken(ada, warned, NOT_ON_THE_CALL, cleo.device), { warned: true, connection: false }, 'Ada dropped Cleo\'s offer');
  assert.deepEqual(signalsTo(ada, cleo.device), [], 'Ada answered nothing and sent nothing to Cleo\'s device');
  assert.deepEqual((await look(ada)).peers.map((p) => p.device), [ben.device], 'Ada has no connection with Cleo\'s device');
  assert.deepEqual(await tileNames(ada), ['You', ben.name]);
  assert.deepEqual(await added(ada, null), [], 'no track of Ada\'s went on any connection but Ben\'s');
  const cleoOfAda = await cleo.page.evaluate((d) => window.__calls.session().peers.get(d).pc.remoteDescription, ada.device);
  assert.equal(cleoOfAda, null, 'Cleo\'s offer to Ada is unanswered, so no media of Ada\'s can reach her');

  // Cleo hangs up and joins again, and now the server lists her for Ada too: she arrives on
  // Ada's stage as a tile with her name before Ada puts any track on their connection.
  await cleo.page.evaluate(() => window.LumraCalls.leave());
  await ben.page.waitForFunction(() => window.__calls.session().peers.size === 1);
  hide.remove();
  await joinRunning(cleo, channel);
  await connected(ada, 2, ['audio']);
  await connected(cleo, 2, ['audio']);
  await flowing(cleo, ['audio']);
  const toCleo = await added(ada, cleo.device);
  assert.ok(toCleo.length > 0, 'Ada\'s tracks went on the connection with Cleo');
  for (const moment of toCleo) {
    assert.ok(moment.tiles.some((t) => t.startsWith(cleo.name)), `Cleo's tile was up when Ada's track went on: ${JSON.stringify(moment.tiles)}`);
  }
  assert.deepEqual(await tileNames(ada), ['You', ben.name, cleo.name]);
}));

test('a forged signal from a device the call does not show, or whose keys nobody here checked, is not answered; the real call goes on', LIMIT, withServer(async (server, sides) => {
  let hostile;
  const { ada, ben, channel } = await pair(browser, site, server, { prepare: (b) => { hostile = new Hostile(b); } });
  sides.push(ada, ben);
  await who(ada);
  await who(ben);
  await watchToasts(ada);
  await ada.page.evaluate((id) => window.LumraCalls.start(id, false), channel);
  await joinRunning(ben, channel);
  await connected(ada, 1, ['audio']);
  await connected(ben, 1, ['audio']);
  const call = await ada.page.evaluate(() => window.__calls.session().callId);

  // Keys the server made up as Ben's next identity version: it serves them when asked.
  const planted = await ben.page.evaluate(async (version) => {
    const b64 = (buffer) => btoa(String.fromCharCode.apply(null, new Uint8Array(buffer)));
    const ecdh = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    const sign = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
    window.__planted = { version, sign: sign.privateKey };
    return { version, ecdh: b64(await crypto.subtle.exportKey('spki', ecdh.publicKey)), sign: b64(await crypto.subtle.exportKey('spki', sign.publicKey)) };
  }, ben.idv + 1);
  hostile.answer('GET', `identities/${ben.id}/${ben.idv + 1}`, planted);

  // A real offer sealed with the conversation's key (whoever forges it holds it) for the
  // signal from `device` to Ada, signed by Ben's own keys or by the made-up ones.
  const forge = (device, usePlanted) => ben.page.evaluate(async ([callId, from, to, made]) => {
    const app = window.__app;
    const st = app.state;
    const record = st.channels.get(st.active);
    const key = await app.keyForCalls(record, record.key_version);
    const pc = new RTCPeerConnection();
    pc.addTransceiver('audio');
    const offer = await pc.createOffer();
    pc.close();
    const signer = made ? window.__planted : { version: st.identity.version, sign: st.keys.sign };
    const sealed = await window.LumraCrypto.seal({
      key, kind: 'signal', channelId: record.uid, version: record.key_version, senderId: st.me.id, senderIdv: signer.version,
      itemId: callId + '|' + from + '|' + to, payload: { s: 1, ts: Date.now(), d: { type: offer.type, sdp: offer.sdp } }, signPrivate: signer.sign,
    });
    return { v: record.key_version, idv: signer.version, iv: sealed.iv, ct: sealed.ct, sig: sealed.sig };
  }, [call, device, ada.device, usePlanted]);

  const honest = [{ device: ada.device, user: ada.id }, { device: ben.device, user: ben.id }];
  // [what the server does, the forged device, the list it gives Ada first (none: unchanged),
  //  signed by the made-up keys, the warning Ada writes]
  const rows = [
    ['Ben\'s own keys, from a device of his that the call does not list', 'd90', null, false, NOT_ON_THE_CALL],
    ['Ben\'s own keys, from a device the list gives to Ada', 'd91', [{ device: 'd91', user: ada.id }], false, NOT_ON_THE_CALL],
    ['Ben\'s own keys, from a device the list gives to both Ben and Ada', 'd92', [{ device: 'd92', user: ben.id }, { device: 'd92', user: ada.id }], false, NOT_ON_THE_CALL],
    ['made-up keys of Ben\'s, from a "new device" the list gives to Ben', 'd93', [{ device: 'd93', user: ben.id }], true, 'signal in key-unchecked'],
  ];
  for (const [what, device, extra, made, warning] of rows) {
    if (extra) {
      await hostile.push({ type: 'call', channel, call: { id: call, participants: [...honest, ...extra] } });
      await ada.page.waitForFunction(([d, n]) => window.__app.state.channels.get(window.__calls.session().channelId).call.participants.length === n &&
        window.__calls.session().present.has(d), [device, honest.length + extra.length]);
    }
    const count = await warningsNow(ada);
    await hostile.push({ type: 'signal', call, from_device: device, from_user: ben.id, payload: await forge(device, made) });
    assert.deepEqual(await droppedOrTaken(ada, count, warning, device), { warned: true, connection: false }, `${what}: dropped`);
    assert.deepEqual(signalsTo(ada, device), [], `${what}: not answered`);
    assert.deepEqual((await look(ada)).peers.map((p) => p.device), [ben.device], `${what}: no connection`);
  }

  // The server goes on: Ben "reset" his keys to the made-up ones (its directory says so), and
  // the "new device" offers again. A reset nobody here has looked at connects nothing either.
  hostile.rewrite('GET', 'directory', (body) => {
    for (const user of body.users) if (user.id === ben.id) user.identity = planted;
    return body;
  });
  await ada.page.evaluate(() => window.__app.refreshDirectory());
  assert.equal(await ada.page.evaluate((id) => window.__app.trustOf(window.__app.state.users.get(id)), ben.id), 'reset');
  const count = await warningsNow(ada);
  await hostile.push({ type: 'signal', call, from_device: 'd93', from_user: ben.id, payload: await forge('d93', true) });
  assert.deepEqual(await droppedOrTaken(ada, count, 'signal in key-unchecked', 'd93'), { warned: true, connection: false }, 'after the reset: dropped');
  assert.deepEqual(signalsTo(ada, 'd93'), [], 'after the reset: not answered');

  const toasts = await ada.page.evaluate(() => window.__toasts);
  assert.deepEqual(toasts.filter((t) => t.endsWith(UNCHECKED)), [ben.name + UNCHECKED], 'Ada is told once that a device of Ben\'s is not connected');
  assert.deepEqual(await tileNames(ada), ['You', ben.name]);
  // The real Ben, whose keys are the ones pinned here, is still connected and heard.
  await connected(ada, 1, ['audio']);
  await flowing(ada, ['audio']);

  // A later list gives Ben's real device to Ada: the connection kept for Ben's device goes.
  await hostile.push({ type: 'call', channel, call: { id: call, participants: [{ device: ada.device, user: ada.id }, { device: ben.device, user: ada.id }] } });
  await ada.page.waitForFunction(() => window.__calls.session().peers.size === 0);
  assert.deepEqual(await tileNames(ada), ['You']);
  assert.deepEqual(ada.errors, [], 'no page errors on Ada\'s page');
}));

test('a member\'s real second device joins: it signs with the keys pinned here, shows as a second tile with the member\'s name before any media goes to it, and connects', LIMIT, withServer(async (server, sides) => {
  const ada = await who(await callPage(browser, site, server, 'ada@harbor.test'));
  sides.push(ada);
  const ben = await who(await callPage(browser, site, server, 'ben@harbor.test'));
  sides.push(ben);
  const benAgain = await who(await callPage(browser, site, server, 'ben@harbor.test'));
  sides.push(benAgain);
  assert.notEqual(benAgain.device, ben.device);
  const channel = await makeChannel(ada, [ben.id], { kind: 'direct', others: [ben, benAgain] });
  for (const side of sides) await show(side, channel);
  await watchTracks(ada);

  await ada.page.evaluate((id) => window.LumraCalls.start(id, false), channel);
  await joinRunning(ben, channel);
  await connected(ada, 1, ['audio']);
  await joinRunning(benAgain, channel);
  await connected(ada, 2, ['audio']);
  await connected(benAgain, 2, ['audio']);
  await flowing(benAgain, ['audio']);
  assert.deepEqual(await tileNames(ada), ['You', ben.name, ben.name]);
  const toSecond = await added(ada, benAgain.device);
  assert.ok(toSecond.length > 0, 'Ada\'s tracks went on the connection with Ben\'s second device');
  for (const moment of toSecond) {
    assert.equal(moment.tiles.filter((t) => t.startsWith(ben.name)).length, 2, `both of Ben's tiles were up: ${JSON.stringify(moment.tiles)}`);
  }
  assert.deepEqual(ada.errors, [], 'no page errors on Ada\'s page');
}));
