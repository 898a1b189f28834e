// Calls between two pages on the development server: the ring, joining from the card, sealed
// and signed signalling, audio and video over loopback peer connections, the controls on a
// live call, replays and clocks that disagree, and a partner who leaves.
//
// Where this process may make a network namespace (root, with unshare), the suite runs itself
// again inside one that has only the loopback interface, so no packet of a call can leave the
// machine; otherwise every address it uses is 127.0.0.1 all the same.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const support = require('./support/call-pages');

if (support.isolated(__filename, 4)) return;

const { LIMIT, look, connected } = support;
const { openPage } = require('./support/browser');
const { pageSuite, FAKE_MEDIA, LOOPBACK_PEERS } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');
const { internals, people, warnings, callLook } = require('./support/page-hooks');
const { signInByLink, freshKeys } = require('./support/chat-pages');
const { startServer } = require('../../devserver/app.js');

let browser, site;
pageSuite({ browserArgs: [...FAKE_MEDIA, LOOPBACK_PEERS] }, (parts) => ({ browser, site } = parts));

// Runs in the page before its scripts.
function pageHelpers() {
  // Call frames reach LumraCalls through the application's own live sync; the test only keeps
  // a record of every frame the page was given.
  window.__frames = [];
  window.__record = () => {
    window.LumraBridge.listen('chat', (text) => {
      window.__frames.push(typeof text === 'string' ? JSON.parse(text) : text);
    });
  };
}

async function hook(server, path, body) {
  const reply = await fetch(`${server.origins.base}/__test/${path}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(reply.status, 200, `hook ${path}`);
  return reply.json();
}

// Signs a page in through the stand-in's hook road, gives the user fresh keys and routes frames.
async function signedInPage(server, email) {
  const bridge = new NativeBridge({ server: server.origins.base, link: 'hook' });
  const opened = await openPage(browser, site, { bridge, init: [internals, people, warnings, callLook, pageHelpers] });
  const { page } = opened;
  await signInByLink(page, bridge, email);
  await page.waitForFunction(() => document.body.dataset.screen === 'app', null, { timeout: 20000 });
  await freshKeys(page);
  await page.evaluate(() => window.__record());
  const frames = (type) => bridge.callsTo('socket_send').map((c) => JSON.parse(c.args.text)).filter((f) => !type || f.type === type);
  return { page, bridge, frames, close: async () => { await opened.close(); await bridge.close(); } };
}

// Ada and Ben, each signed in on one page, and a direct conversation between them.
async function pair(server) {
  const ada = await signedInPage(server, 'ada@harbor.test');
  const ben = await signedInPage(server, 'ben@harbor.test');
  // Ada pinned Ben's keys from before he was given fresh ones: she pins afresh, as a first
  // sight of both people's final keys, so that each trusts the other's (a call connects only
  // to keys pinned or checked here).
  await ada.page.evaluate(async () => {
    const app = window.__app;
    app.store(app.pinKey(), undefined);
    app.loadPins();
    await app.refreshDirectory();
  });
  const benId = await ben.page.evaluate(() => window.__app.state.me.id);
  const id = await ada.page.evaluate(async (other) => {
    const app = window.__app;
    const lc = window.LumraCrypto;
    const uid = lc.uuid();
    const key = await lc.newChannelKey();
    const envelopes = [await app.wrapFor(app.state.me.id, { uid }, key, 1), await app.wrapFor(other, { uid }, key, 1)];
    const record = await window.LumraBridge.api('POST', 'channels', { kind: 'direct', uid, members: [other], envelopes, everyone: false });
    app.keepChannel(record);
    window.LumraApp.selectChannel(record.id);
    app.state.active = record.id;
    return record.id;
  }, benId);
  await ben.page.evaluate(async (channel) => {
    await window.__app.fetchChannel(channel);
    window.LumraApp.selectChannel(channel);
    window.__app.state.active = channel;
  }, id);
  const names = { ada: await ada.page.evaluate(() => window.__app.state.me.name), ben: await ben.page.evaluate(() => window.__app.state.me.name) };
  return { ada, ben, channel: id, names };
}

// A test of its own development server, with Ada and Ben signed in on it; closed afterwards.
function withPair(fn) {
  return async () => {
    const server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
    let sides;
    try {
      sides = await pair(server);
      await fn({ ...sides, server });
    } finally {
      if (sides) {
        await sides.ada.close();
        await sides.ben.close();
      }
      await server.close();
    }
  };
}

// Ada calls with audio only and Ben joins from the card; resolves once audio flows both ways.
async function audioCall({ ada, ben, channel }) {
  await ada.page.evaluate((id) => window.LumraCalls.start(id, false), channel);
  await ben.page.waitForSelector('#incoming .incoming');
  await ben.page.click('#incoming .incoming button[title="Join with audio"]');
  await connected(ada, 1, ['audio']);
  await connected(ben, 1, ['audio']);
}

function decoded(text) {
  return Buffer.from(text, 'base64').toString('latin1');
}

test('a direct call: the ring, joining from the card, sealed signalling, media both ways, the controls and the partner leaving', LIMIT, withPair(async ({ ada, ben, channel, names }) => {

  await ada.page.evaluate((id) => window.LumraCalls.start(id, true), channel);
  await ben.page.waitForSelector('#incoming .incoming');
  const card = await ben.page.evaluate(() => {
    const node = document.querySelector('#incoming .incoming');
    return { label: node.getAttribute('aria-label'), text: node.querySelector('.incoming-text').textContent, buttons: Array.from(node.querySelectorAll('button')).map((b) => b.title) };
  });
  assert.deepEqual(card, { label: `${names.ada} is calling`, text: `${names.ada} is callingVideo call`, buttons: ['Decline', 'Join with audio', 'Join with video'] });
  await ben.bridge.waitForCall('attention');
  assert.deepEqual(ben.bridge.callsTo('notify').map((c) => c.args), [{ title: `${names.ada} is calling`, body: 'Video call', channel, sound: true, kind: 'call' }]);
  await ada.page.waitForFunction(() => window.__calls.session().live);
  assert.equal((await look(ada)).title, names.ben, 'Ada is live on her own');
  assert.equal(await ada.page.evaluate(() => document.querySelector('#call .call-waiting').textContent), 'Ringing…');

  await ben.page.click('#incoming .incoming button[title="Join with video"]');
  await connected(ada, 1, ['audio', 'video']);
  await connected(ben, 1, ['audio', 'video']);
  assert.equal(await ben.page.evaluate(() => document.querySelectorAll('#incoming .incoming').length), 0, 'the card went');
  assert.equal(await ada.page.evaluate(() => window.__calls.session().ringing), null, 'the ringback stopped');

  // The remote picture really plays in the peer tile.
  await ada.page.waitForFunction(() => {
    const video = document.querySelector('#call .tile:not(.tile-me) video');
    return video && video.videoWidth > 0 && !video.hidden;
  }, null, { timeout: 20000 });
  const adaLook = await look(ada);
  assert.deepEqual(adaLook.names, ['You', names.ben]);
  assert.deepEqual(adaLook.controls, ['Mute', 'Camera', 'Share screen', 'Minimize call', 'Leave call']);
  assert.equal(await ada.page.evaluate(() => document.querySelector('#call .call-waiting').hidden), true);

  // Every signal was sealed: no description or candidate in clear on the way, and a later
  // device (Ben) made the offer, so his first signal to Ada is number 1.
  for (const side of [ada, ben]) {
    const signals = side.frames('signal');
    assert.ok(signals.length >= 2, 'a description and candidates were sent');
    for (const f of signals) {
      assert.deepEqual(Object.keys(f.payload).sort(), ['ct', 'idv', 'iv', 'sig', 'v']);
      assert.equal(f.payload.v, 1);
      // ':' and '=' never stand inside base64, so these words can only be there in clear.
      assert.doesNotMatch(decoded(f.payload.ct), /a=fingerprint:|candidate:|a=ice-ufrag:/);
      assert.doesNotMatch(JSON.stringify(f), /a=fingerprint:|candidate:|"sdp"/);
    }
  }
  const benDevice = await ben.page.evaluate(() => window.__app.state.device);
  const adaDevice = await ada.page.evaluate(() => window.__app.state.device);
  const polite = await ada.page.evaluate(() => window.__calls.session().peers.values().next().value.polite);
  assert.equal(polite, adaDevice > benDevice, 'politeness follows the device ids as texts');

  // Replays: the same signal again is dropped quietly; into another call or from another
  // device it no longer opens.
  const first = await ada.page.evaluate(() => window.__frames.find((f) => f.type === 'signal'));
  const before = await ada.page.evaluate(() => window.__warnings.length);
  const sentBefore = ada.frames('signal').length;
  const seqIn = await ada.page.evaluate(() => window.__calls.session().peers.values().next().value.seqIn);
  await ada.page.evaluate((f) => {
    window.LumraCalls.onEvent(f);
    window.LumraCalls.onEvent({ ...f, call: 'c999' });
  }, first);
  await ada.page.waitForTimeout(500);
  assert.deepEqual(await ada.page.evaluate((n) => window.__warnings.slice(n), before), [], 'an old number and another call are dropped without a word');
  assert.equal(ada.frames('signal').length, sentBefore, 'the replayed offer was not answered');
  assert.equal(await ada.page.evaluate(() => window.__calls.session().peers.values().next().value.seqIn), seqIn);
  const call = await ada.page.evaluate(() => window.__calls.session().callId);
  // The server claims another device of Ben's sent it. While the call does not list that
  // device, it is not even opened; once a list gives the device to Ben, the item id no longer
  // matches.
  const otherDevice = first.from_device + '9';
  await ada.page.evaluate((f) => window.LumraCalls.onEvent({ ...f, from_device: f.from_device + '9' }), first);
  await ada.page.waitForFunction((n) => window.__warnings.length > n, before);
  assert.deepEqual(await ada.page.evaluate((n) => window.__warnings.slice(n), before), ['signal in a signal from a device that is not on the call']);
  const listed = await ada.page.evaluate(([f, id, device]) => {
    const s = window.__calls.session();
    const record = window.__app.state.channels.get(s.channelId).call;
    window.LumraCalls.onCallState({ channel: s.channelId, call: { id, participants: [...record.participants, { device, user: f.from_user }] } });
    window.LumraCalls.onEvent({ ...f, from_device: device });
    return { channel: s.channelId, record };
  }, [first, call, otherDevice]);
  await ada.page.waitForFunction((n) => window.__warnings.length > n + 1, before);
  assert.deepEqual(await ada.page.evaluate((n) => window.__warnings.slice(n + 1), before), ['dropped a call message that failed its signature check']);
  await ada.page.evaluate((l) => window.LumraCalls.onCallState({ channel: l.channel, call: l.record }), listed);
  // The server names someone else as the sender of Ben's device: Ada herself (a member, but
  // not the user that device began with) or a stranger. Neither is opened.
  const adaId = await ada.page.evaluate(() => window.__app.state.me.id);
  for (const claimed of [adaId, 4242]) {
    const count = await ada.page.evaluate(() => window.__warnings.length);
    await ada.page.evaluate(([f, user]) => window.LumraCalls.onEvent({ ...f, from_user: user }), [first, claimed]);
    await ada.page.waitForFunction((n) => window.__warnings.length > n, count);
    assert.match((await ada.page.evaluate((n) => window.__warnings.slice(n), count)).join(), /^signal in /, `claimed by ${claimed}`);
  }

  // Mute and the camera: the tracks are disabled, nothing is captured anew, nothing renegotiates.
  const asked = await ada.page.evaluate(() => {
    window.__asks = 0;
    const md = navigator.mediaDevices;
    const real = md.getUserMedia.bind(md);
    md.getUserMedia = (c) => {
      window.__asks += 1;
      return real(c);
    };
    document.querySelector('#call .call-controls button[aria-label="Mute"]').click();
    document.querySelector('#call .call-controls button[aria-label="Camera"]').click();
    const s = window.__calls.session();
    return {
      audio: s.local.getAudioTracks().map((t) => t.enabled), video: s.camera.enabled, names: window.__look().names,
      title: document.querySelector('#call .call-controls button[aria-label="Camera"]').title,
      signaling: s.peers.values().next().value.pc.signalingState,
    };
  });
  assert.deepEqual(asked, { audio: [false], video: false, names: ['You (muted)', names.ben], title: 'Turn camera on', signaling: 'stable' });
  assert.deepEqual(await ada.page.evaluate(() => [document.querySelector('#call .tile-me video').hidden, document.querySelector('#call .tile-me .tile-face').hidden]), [true, false],
    'her own tile shows her face while the camera is off');
  await ada.page.evaluate(() => {
    document.querySelector('#call .call-controls button[aria-label="Unmute"]').click();
    document.querySelector('#call .call-controls button[aria-label="Camera"]').click();
  });
  assert.equal(await ada.page.evaluate(() => window.__asks), 0, 'no new capture');
  assert.deepEqual(await ada.page.evaluate(() => [document.querySelector('#call .tile-me video').hidden, window.__look().names[0]]), [false, 'You']);

  // Sharing the screen (a canvas stands in for the display) replaces the camera's picture on
  // the connection; stopping puts the camera back.
  const shared = await ada.page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 180;
    const paint = canvas.getContext('2d');
    window.__paint = setInterval(() => {
      paint.fillStyle = '#' + Math.floor(Math.random() * 4096).toString(16).padStart(3, '0');
      paint.fillRect(0, 0, 320, 180);
    }, 50);
    navigator.mediaDevices.getDisplayMedia = () => Promise.resolve(canvas.captureStream(10));
    await window.__calls.toggleScreen();
    const s = window.__calls.session();
    while (!s.peers.values().next().value.pc.getSenders().some((x) => x.track === s.screen)) await new Promise((r) => setTimeout(r, 20));
    const pc = s.peers.values().next().value.pc;
    return { sending: pc.getSenders().map((x) => x.track === s.screen ? 'screen' : x.track === s.camera ? 'camera' : x.track ? x.track.kind : 'none').sort(),
      button: document.querySelector('#call .call-controls button[aria-label="Share screen"]').title };
  });
  assert.deepEqual(shared, { sending: ['audio', 'screen'], button: 'Stop sharing' });
  await ben.page.waitForFunction(() => {
    const video = document.querySelector('#call .tile:not(.tile-me) video');
    return video.videoWidth === 320;
  }, null, { timeout: 15000 });
  const stopped = await ada.page.evaluate(async () => {
    window.__calls.session().screen.dispatchEvent(new Event('ended'));
    const s = window.__calls.session();
    while (!s.peers.values().next().value.pc.getSenders().some((x) => x.track === s.camera)) await new Promise((r) => setTimeout(r, 20));
    const pc = s.peers.values().next().value.pc;
    clearInterval(window.__paint);
    return { screen: s.screen, sending: pc.getSenders().map((x) => x.track === s.camera ? 'camera' : x.track ? x.track.kind : 'none').sort() };
  });
  assert.deepEqual(stopped, { screen: null, sending: ['audio', 'camera'] });
  await ben.page.waitForFunction(() => document.querySelector('#call .tile:not(.tile-me) video').videoWidth !== 320, null, { timeout: 15000 });

  const diagnostics = await ada.page.evaluate(() => window.LumraCalls.diagnostics());
  assert.equal(diagnostics.peers[0].connection, 'connected');
  assert.deepEqual(diagnostics.peers[0].sending.sort(), ['audio', 'video']);

  // Ben hangs up: Ada's direct call ends with his name, and she leaves too; the call ends.
  await ben.page.click('#call .call-controls button[aria-label="Leave call"]');
  await ada.page.waitForFunction(() => window.__calls.session() === null, null, { timeout: 10000 });
  assert.ok((await ada.page.evaluate(() => Array.from(document.querySelectorAll('#toasts > div')).map((t) => t.textContent))).includes(`${names.ben} left the call.`));
  await ada.page.waitForFunction((id) => window.__frames.some((f) => f.type === 'call' && f.channel === id && f.call === null), channel);
  assert.deepEqual(ada.frames('call.leave').map((f) => f.call), [call]);
  assert.deepEqual(ben.frames('call.leave').map((f) => f.call), [call]);
}));

test('audio first, then the camera during the call renegotiates; a key version the other side lacks; clocks more than two minutes apart never connect', LIMIT, withPair(async ({ ada, ben, channel, names }) => {
  await audioCall({ ada, ben, channel });
  const title = await ben.page.evaluate(() => document.querySelector('#call .call-controls button[aria-label="Camera"]').title);
  assert.equal(title, 'Turn camera on');

  // Ben (who joined with audio only) turns his camera on: Ada starts receiving video.
  await ben.page.evaluate(() => window.__calls.toggleCamera());
  assert.deepEqual(await ben.page.evaluate(() => [window.__calls.session().cameraOff, window.__calls.session().local.getVideoTracks().length]), [false, 1]);
  await connected(ada, 1, ['audio', 'video']);
  await ada.page.waitForFunction(() => document.querySelector('#call .tile:not(.tile-me) video').videoWidth > 0, null, { timeout: 20000 });

  // The channel moves to key version 2 on Ada's side before Ben has his copy: Ada's next
  // signals are sealed under 2, and Ben drops them without a word.
  const peerOf = (side, field) => side.page.evaluate((f) => window.__calls.session().peers.values().next().value[f], field);
  const benBefore = { warnings: await ben.page.evaluate(() => window.__warnings.length), seqIn: await peerOf(ben, 'seqIn') };
  const adaSeqOut = await peerOf(ada, 'seqOut');
  const adaSent = ada.frames('signal').length;
  await ada.page.evaluate(async () => {
    const s = window.__calls.session();
    const record = window.__app.state.channels.get(s.channelId);
    const fresh = await window.LumraCrypto.newChannelKey();
    const held = window.LumraApp.channelKey;
    window.LumraApp.channelKey = (c, v) => (v === 2 ? Promise.resolve(fresh) : held(c, v));
    record.key_version = 2;
    s.peers.values().next().value.pc.restartIce();
  });
  await ada.page.waitForFunction((n) => window.__calls.session().peers.values().next().value.seqOut > n, adaSeqOut);
  await ada.page.waitForTimeout(1000);
  assert.deepEqual([...new Set(ada.frames('signal').slice(adaSent).map((f) => f.payload.v))], [2], 'sealed under the new version');
  assert.equal(await peerOf(ben, 'seqIn'), benBefore.seqIn, 'Ben took none of them');
  assert.deepEqual(await ben.page.evaluate((n) => window.__warnings.slice(n), benBefore.warnings), [], 'and said nothing');

  await ada.page.evaluate(() => window.LumraCalls.leave());
  await ben.page.waitForFunction(() => window.__calls.session() === null, null, { timeout: 10000 });
  await ada.page.evaluate(() => {
    window.__app.state.channels.get(window.__app.state.active).key_version = 1;
  });

  // Ben's clock runs three minutes ahead: every signal is out of the window on both sides.
  await ben.page.evaluate(() => {
    const real = Date.now;
    Date.now = () => real() + 180000;
  });
  await ada.page.evaluate((id) => window.LumraCalls.start(id, false), channel);
  await ben.page.waitForSelector('#incoming .incoming');
  await ben.page.click('#incoming .incoming button[title="Join with audio"]');
  await ben.page.waitForFunction(() => window.__calls.session() && window.__calls.session().live);
  await ada.page.waitForFunction(() => window.__frames.filter((f) => f.type === 'signal').length >= 2);
  await ada.page.waitForTimeout(3000);
  const adaSide = await look(ada);
  const benSide = await look(ben);
  assert.deepEqual(adaSide.peers, [], 'Ada never took a signal, so she has no peer');
  assert.deepEqual(benSide.peers.map((p) => p.connection === 'connected'), [false]);
  assert.deepEqual(benSide.names, ['You', `${names.ada} · connecting`]);
}));

test('both sides turn their cameras on at once: the offers collide, the greater device id yields, and both end up with video', LIMIT, withPair(async ({ ada, ben, channel }) => {
  await audioCall({ ada, ben, channel });
  const warned = { ada: await ada.page.evaluate(() => window.__warnings.length), ben: await ben.page.evaluate(() => window.__warnings.length) };
  // Both offers cross on the way: each side's signals are held until both have offered.
  const held = [];
  let holding = true;
  for (const side of [ada, ben]) {
    side.bridge.on('socket_send', (args, call) => {
      if (!holding || JSON.parse(args.text).type !== 'signal') return side.bridge.server.perform(call);
      return new Promise((resolve) => held.push(resolve)).then(() => side.bridge.server.perform(call));
    });
    await side.page.evaluate(() => {
      window.__collisions = { ignored: 0, yielded: 0 };
      const peer = window.__calls.session().peers.values().next().value;
      let ignore = false;
      Object.defineProperty(peer, 'ignoreOffer', {
        get: () => ignore,
        set: (value) => {
          ignore = value;
          if (value) window.__collisions.ignored += 1;
        },
      });
      const apply = peer.pc.setRemoteDescription.bind(peer.pc);
      peer.pc.setRemoteDescription = (d) => {
        if (d && d.type === 'offer' && peer.pc.signalingState === 'have-local-offer') window.__collisions.yielded += 1;
        return apply(d);
      };
    });
  }
  const offering = (side) => side.page.evaluate(async () => {
    await window.__calls.toggleCamera();
    const pc = window.__calls.session().peers.values().next().value.pc;
    while (pc.signalingState !== 'have-local-offer') await new Promise((r) => setTimeout(r, 10));
    return pc.signalingState;
  });
  assert.deepEqual(await Promise.all([offering(ada), offering(ben)]), ['have-local-offer', 'have-local-offer']);
  holding = false;
  for (const release of held.splice(0)) release();
  await connected(ada, 1, ['audio', 'video']);
  await connected(ben, 1, ['audio', 'video']);
  for (const side of [ada, ben]) {
    await side.page.waitForFunction(() => window.__calls.session().peers.values().next().value.pc.signalingState === 'stable', null, { timeout: 15000 });
  }
  const polite = {
    ada: await ada.page.evaluate(() => window.__calls.session().peers.values().next().value.polite),
    ben: await ben.page.evaluate(() => window.__calls.session().peers.values().next().value.polite),
  };
  assert.notEqual(polite.ada, polite.ben, 'exactly one side is polite');
  const collisions = { ada: await ada.page.evaluate(() => window.__collisions), ben: await ben.page.evaluate(() => window.__collisions) };
  const [yielder, keeper] = polite.ada ? ['ada', 'ben'] : ['ben', 'ada'];
  assert.deepEqual([collisions[keeper].ignored >= 1, collisions[keeper].yielded], [true, 0], 'the smaller device id ignored the other offer');
  assert.deepEqual([collisions[yielder].ignored, collisions[yielder].yielded >= 1], [0, true], 'the greater device id gave its offer up and answered');
  const later = {
    ada: await ada.page.evaluate((n) => window.__warnings.slice(n), warned.ada),
    ben: await ben.page.evaluate((n) => window.__warnings.slice(n), warned.ben),
  };
  assert.deepEqual(later, { ada: [], ben: [] }, 'a collision settles without a failed signal');
}));

test('a socket drop mid-call: the rejoin takes the next reference and keeps the peer, its media and the stage', LIMIT, withPair(async ({ ada, ben, channel, server }) => {
  await audioCall({ ada, ben, channel });
  const call = await ben.page.evaluate(() => {
    window.__kept = { peer: window.__calls.session().peers.values().next().value, stage: window.__calls.session().stage };
    return window.__calls.session().callId;
  });
  const me = await ben.page.evaluate(() => ({ user: window.__app.state.me.id, device: window.__app.state.device }));
  const joinsBefore = ben.frames('call.join').length;

  const opens = ben.bridge.calls.filter((c) => c.command === 'socket_connect').length;
  await hook(server, 'sockets/close', { user: me.user, device: me.device, mode: 'drop' });
  await ben.page.waitForFunction(() => window.__calls.session().needsRejoin === true, null, { timeout: 10000 });
  // The application reconnects by itself after a second and rejoins the call.
  await ben.bridge.waitForCall('socket_connect', { count: opens + 1, timeout: 10000 });
  await ben.page.waitForFunction(() => window.__calls.session().needsRejoin === false, null, { timeout: 10000 });
  const joins = ben.frames('call.join').slice(joinsBefore);
  assert.deepEqual(joins, [{ type: 'call.join', call, ref: 'call-2' }]);
  await ben.page.waitForFunction(() => window.__frames.some((f) => f.type === 'call.joined' && f.ref === 'call-2'));
  await new Promise((resolve) => setTimeout(resolve, 300));
  const kept = await ben.page.evaluate(() => {
    const s = window.__calls.session();
    return { ref: s.ref, live: s.live, samePeer: s.peers.values().next().value === window.__kept.peer, sameStage: s.stage === window.__kept.stage, peers: s.peers.size };
  });
  assert.deepEqual(kept, { ref: 'call-2', live: true, samePeer: true, sameStage: true, peers: 1 });
  await connected(ben, 1, ['audio']);
  await connected(ada, 1, ['audio']);
  assert.equal(await ada.page.evaluate(() => window.__calls.session() !== null), true, 'Ada kept the call through the grace period');
}));
