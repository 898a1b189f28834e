// The call session in call.js, driven through LumraCalls with a scripted native side: starting
// and joining, the switch question, the join reply, participant lists, declines, the call and
// error frames, hanging up early, socket drops and rejoins, and a channel that goes away.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage } = require('./support/browser');
const { pageSuite, FAKE_MEDIA, LOOPBACK_PEERS } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');
const { internals, tones } = require('./support/page-hooks');
const { callWorldHelpers } = require('./support/chat-world');

const LIMIT = { timeout: 120000 };

let browser, site;
pageSuite({ browserArgs: [...FAKE_MEDIA, LOOPBACK_PEERS] }, (parts) => ({ browser, site } = parts));

// Runs in the page before its scripts, after the internals, the oscillator log and the world.
function pageHelpers() {
  window.__view = () => ({
    session: window.__calls.session() && {
      channelId: window.__calls.session().channelId, callId: window.__calls.session().callId, ref: window.__calls.session().ref,
      live: window.__calls.session().live, peers: Array.from(window.__calls.session().peers.keys()),
      ringing: Boolean(window.__calls.session().ringing),
    },
    stage: document.getElementById('call').hidden ? null : document.querySelector('#call .call-title') && document.querySelector('#call .call-title').textContent,
    waiting: document.querySelector('#call .call-waiting') ? document.querySelector('#call .call-waiting').textContent : null,
    inCall: document.body.classList.contains('in-call'),
    toasts: Array.from(document.querySelectorAll('#toasts > div')).map((t) => t.className + ': ' + t.textContent),
  });
}

function withPage(fn, { clock = false } = {}) {
  return async () => {
    const bridge = new NativeBridge({ unscripted: 'null' });
    const opened = await openPage(browser, site, { bridge, init: [internals, tones, callWorldHelpers, pageHelpers] });
    try {
      if (clock) await opened.page.clock.install();
      await opened.page.evaluate(() => window.__world());
      const frames = () => bridge.callsTo('socket_send').map((c) => JSON.parse(c.args.text));
      await fn(opened.page, { bridge, frames, errors: opened.errors });
      assert.deepEqual(opened.errors, [], 'no page errors');
    } finally {
      await opened.close();
      await bridge.close();
    }
  };
}

// Opening the fake microphone can take long on a loaded machine.
const waitForSession = (page) => page.waitForFunction(() => window.__calls.session() !== null, null, { timeout: 30000 });
const event = (page, frame) => page.evaluate((f) => window.LumraCalls.onEvent(f), frame);
const callState = (page, frame) => page.evaluate((f) => window.LumraCalls.onCallState(f), frame);
const view = (page) => page.evaluate(() => window.__view());
const notes = (page) => page.evaluate(() => window.__notes());

test('starting: a channel with a call is joined, one without is started; references count from call-1; a second start while the microphone opens is ignored', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(() => {
    window.__app.state.channels.get(8).call = { id: 'c3', participants: [{ device: 'd2', user: 2 }] };
    window.LumraCalls.start(8, false);
    window.LumraCalls.start(8, true); // the microphone is still opening
  });
  await waitForSession(page);
  assert.deepEqual(frames(), [{ type: 'call.join', call: 'c3', ref: 'call-1' }]);
  assert.equal(await page.evaluate(() => window.LumraCalls.inCall(8)), true);
  await page.evaluate(() => window.__calls.teardown());

  await page.evaluate(() => window.LumraCalls.start(7, true));
  await waitForSession(page);
  assert.deepEqual(frames()[1], { type: 'call.start', channel: 7, video: true, ref: 'call-2' });
  const seen = await page.evaluate(() => {
    const s = window.__calls.session();
    return { placed: s.placed, cameraOff: s.cameraOff, video: s.local.getVideoTracks().length, audio: s.local.getAudioTracks().length, view: window.__view() };
  });
  assert.deepEqual([seen.placed, seen.cameraOff, seen.video, seen.audio], [true, false, 1, 1]);
  assert.equal(seen.view.stage, 'Ben · connecting');
  assert.equal(seen.view.waiting, 'Connecting…');
  assert.equal(seen.view.inCall, true);
}));

test('the channel must be known and hold its current key; a capture failure is a toast and sends nothing', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(async () => {
    await window.__calls.begin(99, null, false); // unknown channel
    await window.__calls.begin(9, null, false); // key version 2, my copy is of version 1
  });
  assert.equal(await page.evaluate(() => window.__calls.session()), null);

  // [what the capture does, video asked, the toast]
  const cases = [
    ['rejects', false, 'toast toast-error: Lumra Chat needs the microphone. Allow it in your system settings, under Privacy, Microphone.'],
    ['missing', false, 'toast toast-error: Lumra Chat cannot open a microphone here.'],
    ['rejects', true, 'toast toast-error: Permission denied'],
  ];
  for (const [how, video, expected] of cases) {
    const shown = await page.evaluate(async ([how2, video2]) => {
      document.getElementById('toasts').textContent = '';
      const md = navigator.mediaDevices;
      const real = md.getUserMedia;
      if (how2 === 'missing') md.getUserMedia = undefined;
      else md.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
      await window.__calls.begin(7, null, video2);
      md.getUserMedia = real;
      return window.__view();
    }, [how, video]);
    assert.equal(shown.session, null, `${how} ${video}`);
    assert.equal(shown.toasts[shown.toasts.length - 1], expected);
    if (video) assert.deepEqual(shown.toasts[0], 'toast: The camera is unavailable, so you joined with audio only.');
  }
  assert.deepEqual(frames(), []);
}));

test('a video call whose camera fails goes on with audio and still asks for video', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(async () => {
    const md = navigator.mediaDevices;
    const real = md.getUserMedia.bind(md);
    window.__asked = [];
    md.getUserMedia = (c) => {
      window.__asked.push(c);
      return c.video ? Promise.reject(new DOMException('no camera', 'NotFoundError')) : real(c);
    };
    await window.__calls.begin(7, null, true);
  });
  const seen = await page.evaluate(() => ({ asked: window.__asked, cameraOff: window.__calls.session().cameraOff, camera: window.__calls.session().camera }));
  const audio = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };
  assert.deepEqual(seen.asked, [
    { audio, video: { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } } },
    { audio, video: false },
  ]);
  assert.deepEqual([seen.cameraOff, seen.camera], [true, null]);
  assert.deepEqual(frames(), [{ type: 'call.start', channel: 7, video: true, ref: 'call-1' }]);
}));

test('switching calls: the same call asks nothing, another asks, Cancel keeps the call, Switch leaves it first', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(() => window.__calls.begin(8, 'c3', false));
  await waitForSession(page);
  await event(page, { type: 'call.joined', ref: 'call-1', call: { id: 'c3', participants: [{ device: 'd5', user: 1 }, { device: 'd2', user: 2 }] } });
  await page.evaluate(() => Promise.all([window.LumraCalls.start(8, false), window.LumraCalls.join(8, 'c3', true)]));
  assert.equal(await page.evaluate(() => document.querySelector('#dialogs .dialog')), null, 'already there: no question');

  const ask = async (button) => page.evaluate(async (which) => {
    const done = window.LumraCalls.start(7, false);
    while (!document.querySelector('#dialogs .dialog')) await new Promise((r) => setTimeout(r, 20));
    const dialog = document.querySelector('#dialogs .dialog');
    const text = dialog.textContent;
    dialog.querySelector(which === 'cancel' ? '.dialog-actions .secondary' : '.dialog-actions .primary').click();
    await done;
    return text;
  }, button);
  const text = await ask('cancel');
  assert.match(text, /Switch calls/);
  assert.match(text, /You are already on a call\. Leave it and join this one\?/);
  assert.equal((await view(page)).session.callId, 'c3', 'Cancel keeps the call');
  assert.equal(frames().length, 1);

  await ask('switch');
  await waitForSession(page);
  assert.deepEqual(frames().slice(1), [{ type: 'call.leave', call: 'c3' }, { type: 'call.start', channel: 7, video: false, ref: 'call-2' }]);
  assert.equal((await view(page)).session.channelId, 7);
}));

test('the join reply: one join chime per call, peers offered to every other device, a card of that call goes, the ringback of a direct call placed here', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(() => window.LumraCalls.start(7, false));
  await waitForSession(page);
  await event(page, { type: 'call.ring', channel: 8, call: 'c9', from: 3, video: false });
  await event(page, { type: 'call.joined', ref: 'call-0', call: { id: 'c1', participants: [] } }); // not ours
  assert.equal((await view(page)).session.live, false);
  await notes(page);

  await event(page, { type: 'call.joined', ref: 'call-1', call: { id: 'c1', participants: [{ device: 'd5', user: 1 }] } });
  let seen = await view(page);
  assert.deepEqual(seen.session, { channelId: 7, callId: 'c1', ref: 'call-1', live: true, peers: [], ringing: true });
  assert.equal(seen.stage, 'Ben');
  assert.equal(seen.waiting, 'Ringing…');
  assert.deepEqual(await notes(page), [523.25, 783.99, 440, 480], 'the join chime, then the ringback burst');

  // Ben answers: his device is listed; the ringback stops and he arrives with a chime.
  await callState(page, { channel: 7, call: { id: 'c1', participants: [{ device: 'd5', user: 1 }, { device: 'd2', user: 2 }] } });
  seen = await view(page);
  assert.deepEqual([seen.session.ringing, seen.session.peers], [false, []], 'a later list makes no peers: whoever joins later offers');
  assert.deepEqual(await notes(page), [523.25, 783.99]);
  assert.equal(await page.evaluate(() => window.__calls.incoming.has('c9')), true, 'a card of another call stays');

  // Joining a call with others on it offers to each, in list order, own other devices included.
  await page.evaluate(() => window.__calls.teardown());
  await page.evaluate(() => window.LumraCalls.join(8, 'c9', false));
  await waitForSession(page);
  await event(page, { type: 'call.joined', ref: 'call-2', call: { id: 'c9', participants: [{ device: 'd3', user: 3 }, { device: 'd6', user: 1 }, { device: 'd5', user: 1 }] } });
  seen = await view(page);
  assert.deepEqual(seen.session.peers, ['d3', 'd6']);
  assert.equal(seen.session.ringing, false, 'no ringback in a channel');
  assert.equal(await page.evaluate(() => window.__calls.incoming.has('c9')), false, 'the card of the joined call went');
  const peers = await page.evaluate(() => Array.from(window.__calls.session().peers.values()).map((p) => [p.device, p.user, p.polite, p.tracksAdded]));
  assert.deepEqual(peers, [['d3', 3, true, true], ['d6', 1, false, true]]);
  assert.deepEqual(frames().map((f) => f.type), ['call.start', 'call.join'], 'teardown alone tells the server nothing');
}));

test('hanging up before the server answers sends nothing; the late join reply is answered with call.leave alone', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(() => window.LumraCalls.start(7, false));
  await waitForSession(page);
  await page.evaluate(() => window.LumraCalls.leave());
  assert.deepEqual(frames().map((f) => f.type), ['call.start']);
  assert.equal((await view(page)).stage, null);
  await notes(page);
  await event(page, { type: 'call.joined', ref: 'call-1', call: { id: 'c4', participants: [{ device: 'd5', user: 1 }] } });
  assert.deepEqual(frames().slice(1), [{ type: 'call.leave', call: 'c4' }]);
  assert.deepEqual(await notes(page), [], 'no chime');
  assert.equal((await view(page)).session, null);
  // The reference is forgotten: a second answer for it is not ours either.
  await event(page, { type: 'call.joined', ref: 'call-1', call: { id: 'c4', participants: [] } });
  assert.equal(frames().length, 2);
}));

// [kind of channel, what happens, toast, the call goes on, frames after the join]
const PARTNER_CASES = [
  ['direct', 'declined', 'toast: Ben declined.', false, [{ type: 'call.leave', call: 'c1' }]],
  ['channel', 'declined', 'toast: Ben declined.', true, []],
  ['direct', 'left', 'toast: Ben left the call.', false, [{ type: 'call.leave', call: 'c1' }]],
  ['channel', 'left', null, true, []],
];

test('declines and departures: a direct call ends, a channel call stays open for whoever is on it', LIMIT, withPage(async (page, { frames }) => {
  for (const [kind, what, toast, stays, after] of PARTNER_CASES) {
    const channel = kind === 'direct' ? 7 : 8;
    await page.evaluate(() => {
      document.getElementById('toasts').textContent = '';
    });
    const before = frames().length;
    await page.evaluate((id) => window.LumraCalls.start(id, false), channel);
    await waitForSession(page);
    const ref = (await view(page)).session.ref;
    await event(page, { type: 'call.joined', ref, call: { id: 'c1', participants: [{ device: 'd5', user: 1 }] } });
    if (what === 'declined') {
      await event(page, { type: 'call.declined', call: 'c1', user: 2 });
    } else {
      await callState(page, { channel, call: { id: 'c1', participants: [{ device: 'd5', user: 1 }, { device: 'd2', user: 2 }] } });
      await callState(page, { channel, call: { id: 'c1', participants: [{ device: 'd5', user: 1 }] } });
    }
    const seen = await view(page);
    const label = `${kind} ${what}`;
    assert.deepEqual(seen.toasts, toast ? [toast] : [], label);
    assert.equal(seen.session !== null, stays, label);
    assert.deepEqual(frames().slice(before + 1), after, label);
    if (stays) {
      assert.equal(seen.waiting, 'Waiting for others to join…', label);
      await page.evaluate(() => window.LumraCalls.leave());
    }
  }
  // A decline on another of my devices only dismisses the card there; not a decline of my call.
  await event(page, { type: 'call.ring', channel: 8, call: 'c7', from: 3, video: true });
  await event(page, { type: 'call.declined', call: 'c7', user: 1 });
  assert.equal(await page.evaluate(() => window.__calls.incoming.size), 0);
}));

test('call frames: null or another call ends a call with an id without call.leave; an unanswered start ignores them', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(() => window.LumraCalls.start(7, false));
  await waitForSession(page);
  await callState(page, { channel: 7, call: null });
  await callState(page, { channel: 7, call: { id: 'c8', participants: [] } });
  assert.equal((await view(page)).session.ref, 'call-1', 'still waiting for its answer');

  await event(page, { type: 'call.joined', ref: 'call-1', call: { id: 'c1', participants: [{ device: 'd5', user: 1 }] } });
  await callState(page, { channel: 8, call: null }); // another channel
  assert.notEqual((await view(page)).session, null);
  await callState(page, { channel: 7, call: { id: 'c2', participants: [] } }); // replaced
  const seen = await view(page);
  assert.deepEqual([seen.session, seen.stage, seen.inCall, seen.toasts], [null, null, false, ['toast: The call ended.']]);
  assert.deepEqual(frames().map((f) => f.type), ['call.start']);
  assert.equal(await page.evaluate(() => document.getElementById('call').childElementCount), 0);
}));

test('error frames: only the current reference is taken; an earlier one, or none, is left to the application', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(() => window.LumraCalls.join(8, 'c5', false));
  await waitForSession(page);
  await event(page, { type: 'call.joined', ref: 'call-1', call: { id: 'c5', participants: [{ device: 'd5', user: 1 }, { device: 'd2', user: 2 }] } });
  await page.evaluate(() => {
    window.LumraCalls.socketLost();
    window.LumraCalls.socketBack();
  });
  const taken = await page.evaluate(() => [
    window.LumraCalls.onError({ type: 'error', message: 'Nope.' }),
    window.LumraCalls.onError({ type: 'error', ref: 'call-1', message: 'Old.' }),
    window.__calls.session() !== null,
    window.LumraCalls.onError({ type: 'error', ref: 'call-2', message: '' }),
    window.__calls.session(),
    window.LumraCalls.onError({ type: 'error', ref: 'call-2', message: 'Again.' }),
  ]);
  assert.deepEqual(taken, [false, false, true, true, null, false]);
  assert.deepEqual((await view(page)).toasts, ['toast toast-error: Could not join the call.']);
  assert.deepEqual(frames(), [{ type: 'call.join', call: 'c5', ref: 'call-1' }, { type: 'call.join', call: 'c5', ref: 'call-2' }], 'no call.leave');
}));

test('socket drops: a rejoin takes a new reference, plays no chime and keeps the stage and peers; an unanswered start is not sent again', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(() => window.LumraCalls.join(8, 'c5', false));
  await waitForSession(page);
  await event(page, { type: 'call.joined', ref: 'call-1', call: { id: 'c5', participants: [{ device: 'd5', user: 1 }, { device: 'd2', user: 2 }, { device: 'd3', user: 3 }] } });
  const stage = await page.evaluate(() => window.__calls.session().stage);
  await page.evaluate(() => window.LumraCalls.socketBack()); // nothing due yet
  assert.equal(frames().length, 1);
  await notes(page);
  await page.evaluate(() => {
    window.__stage = window.__calls.session().stage;
    window.__peer = window.__calls.session().peers.get('d2');
    window.LumraCalls.socketLost();
    window.LumraCalls.socketBack();
    window.LumraCalls.socketBack();
  });
  assert.deepEqual(frames().slice(1), [{ type: 'call.join', call: 'c5', ref: 'call-2' }]);
  // Nobody changed meanwhile: the answer is silent and keeps the stage and the peers.
  await event(page, { type: 'call.joined', ref: 'call-2', call: { id: 'c5', participants: [{ device: 'd5', user: 1 }, { device: 'd2', user: 2 }, { device: 'd3', user: 3 }] } });
  assert.deepEqual(await notes(page), [], 'a rejoin is silent');
  const keep = () => page.evaluate(() => ({
    sameStage: window.__calls.session().stage === window.__stage,
    samePeer: window.__calls.session().peers.get('d2') === window.__peer,
    peers: Array.from(window.__calls.session().peers.keys()),
    tiles: document.querySelectorAll('#call .tile').length,
    ref: window.__calls.session().ref,
  }));
  assert.deepEqual(await keep(), { sameStage: true, samePeer: true, peers: ['d2', 'd3'], tiles: 3, ref: 'call-2' });
  // A second drop: Cleo went meanwhile and d4 came; d4 gets a peer offered to by this device.
  await page.evaluate(() => {
    window.LumraCalls.socketLost();
    window.LumraCalls.socketBack();
  });
  await event(page, { type: 'call.joined', ref: 'call-3', call: { id: 'c5', participants: [{ device: 'd2', user: 2 }, { device: 'd5', user: 1 }, { device: 'd4', user: 2 }] } });
  assert.deepEqual(await keep(), { sameStage: true, samePeer: true, peers: ['d2', 'd4'], tiles: 3, ref: 'call-3' });
  assert.equal(await page.evaluate(() => window.__calls.session().peers.get('d4').tracksAdded), true);
  assert.deepEqual(await notes(page), [523.25, 783.99], 'an arrival chimes, also when a departure came with it');
  assert.ok(stage);

  await page.evaluate(() => window.LumraCalls.leave());
  await page.evaluate(() => window.LumraCalls.start(7, false));
  await waitForSession(page);
  await page.evaluate(() => {
    window.LumraCalls.socketLost();
    window.LumraCalls.socketBack();
  });
  assert.deepEqual(frames().slice(-2).map((f) => f.type), ['call.leave', 'call.start']);
  assert.equal((await view(page)).waiting, 'Connecting…');
}));

test('a start that cannot be sent ends at once with the reconnecting toast; a removed channel ends its call without a frame or a toast', LIMIT, withPage(async (page, { bridge, frames }) => {
  bridge.refuse('socket_send', 'Lumra Chat is not connected.');
  const opened = await page.evaluate(async () => {
    const md = navigator.mediaDevices;
    const real = md.getUserMedia.bind(md);
    let stream = null;
    md.getUserMedia = (c) => real(c).then((got) => {
      stream = got;
      return got;
    });
    await window.__calls.begin(7, null, false);
    md.getUserMedia = real;
    return { made: stream !== null, tracks: stream ? stream.getTracks().map((t) => t.readyState) : [] };
  });
  assert.equal(await page.evaluate(() => window.__calls.session()), null);
  assert.deepEqual((await view(page)).toasts, ['toast toast-error: Lumra Chat is reconnecting. Try the call again in a moment.']);
  assert.deepEqual(opened, { made: true, tracks: ['ended'] }, 'the microphone opened for the call is closed again');
  bridge.answer('socket_send', null);
  await page.evaluate(() => {
    document.getElementById('toasts').textContent = '';
    window.__app.state.channels.get(8).call = { id: 'c5', participants: [] };
  });
  await page.evaluate(() => window.LumraCalls.start(8, false));
  await waitForSession(page);
  await event(page, { type: 'call.joined', ref: 'call-2', call: { id: 'c5', participants: [{ device: 'd5', user: 1 }] } });
  const sent = frames().length;
  await page.evaluate(() => {
    window.__local = window.__calls.session().local;
    window.LumraCalls.channelGone(7); // not the call's channel
  });
  assert.notEqual((await view(page)).session, null);
  await page.evaluate(() => window.LumraCalls.channelGone(8));
  const seen = await view(page);
  assert.deepEqual([seen.session, seen.toasts, frames().length - sent], [null, [], 0]);
  assert.deepEqual(await page.evaluate(() => window.__local.getTracks().map((t) => t.readyState)), ['ended'], 'the microphone is closed');
}));

test('LumraCalls offers its members in order; politeness compares device ids as texts', LIMIT, withPage(async (page) => {
  assert.deepEqual(await page.evaluate(() => Object.keys(window.LumraCalls)), [
    'diagnostics', 'start', 'join', 'leave', 'render', 'inCall', 'onCallState', 'onEvent', 'onError', 'socketLost', 'socketBack', 'channelGone',
    'onShared', 'onNotificationAction',
  ]);
  assert.equal(await page.evaluate(() => window.LumraCalls.diagnostics()), null);
  // [this device, the other device, this side is polite]
  const cases = [
    ['9', '10', true],
    ['10', '9', false],
    ['d1', 'd10', false],
    ['d10', 'd1', true],
    ['d2', 'd2x', false],
    ['dB', 'da', false],
  ];
  await page.evaluate(() => window.__calls.begin(8, 'c1', false));
  await waitForSession(page);
  for (const [mine, other, polite] of cases) {
    const seen = await page.evaluate(([m, o]) => {
      window.__app.state.device = m;
      const peer = window.__calls.ensurePeer(o, 2, false);
      const again = window.__calls.ensurePeer(o, 2, true) === peer;
      const out = [peer.polite, again, peer.tracksAdded, peer.seqIn, peer.seqOut, peer.connection];
      window.__calls.closePeer(peer);
      window.__calls.session().peers.delete(o);
      return out;
    }, [mine, other]);
    assert.deepEqual(seen, [polite, true, false, 0, 0, 'new'], `${mine} against ${other}`);
  }
  assert.equal(await page.evaluate(() => window.__calls.signalItem('c4', 'd1', 'd2')), 'c4|d1|d2');
}));

test('two switch questions answered while the microphone opens make one call, not two', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(() => window.__calls.begin(8, 'c3', false));
  await waitForSession(page);
  await event(page, { type: 'call.joined', ref: 'call-1', call: { id: 'c3', participants: [{ device: 'd5', user: 1 }] } });
  const seen = await page.evaluate(async () => {
    const md = navigator.mediaDevices;
    const real = md.getUserMedia.bind(md);
    const held = [];
    md.getUserMedia = (c) => new Promise((resolve) => held.push(() => resolve(real(c))));
    const first = window.LumraCalls.start(7, false);
    const second = window.LumraCalls.join(8, 'c4', false);
    while (document.querySelectorAll('#dialogs .dialog').length < 2) await new Promise((r) => setTimeout(r, 20));
    const asked = document.querySelectorAll('#dialogs .dialog').length;
    for (const dialog of Array.from(document.querySelectorAll('#dialogs .dialog'))) {
      dialog.querySelector('.dialog-actions .primary').click();
      await new Promise((r) => setTimeout(r, 50));
    }
    const captures = held.length;
    held.forEach((release) => release());
    await Promise.all([first, second]);
    md.getUserMedia = real;
    return { asked, captures, channel: window.__calls.session() && window.__calls.session().channelId };
  });
  assert.equal(seen.asked, 2);
  assert.equal(seen.captures, 1, 'one capture opened');
  assert.notEqual(seen.channel, null);
  const sent = frames().slice(1);
  assert.deepEqual(sent[0], { type: 'call.leave', call: 'c3' });
  assert.equal(sent.length, 2, 'one leave, one start or join');
}));

// What gives a call up while its microphone request is held, as the application does it.
const GIVE_UP = {
  'hang-up': () => window.LumraCalls.leave(),
  'start-up failure': () => window.__app.showStartFailure(new Error('the server is gone')),
  'channel removed': () => window.__app.removeChannelLocally(8, ''),
};

test('a call given up while the microphone opens: the late capture is closed at once, no stage, nothing sent, no toast', LIMIT, withPage(async (page, { frames, errors }) => {
  // Holds every capture request until the test releases it; `fail` makes the release a refusal.
  await page.evaluate(() => {
    const md = navigator.mediaDevices;
    const real = md.getUserMedia.bind(md);
    window.__held = [];
    window.__streams = [];
    md.getUserMedia = (c) => new Promise((resolve, reject) => {
      window.__held.push((fail) => {
        if (fail) reject(new DOMException('Permission denied', 'NotAllowedError'));
        else resolve(real(c).then((stream) => {
          window.__streams.push(stream);
          return stream;
        }));
      });
    });
    window.__release = async (fail) => {
      const release = window.__held.shift();
      release(fail);
      for (let i = 0; i < 50; i++) await new Promise((r) => setTimeout(r, 10));
    };
  });
  for (const [how, giveUp] of Object.entries(GIVE_UP)) {
    await page.evaluate(() => {
      if (!window.__app.state.channels.has(8)) {
        const envelopes = [{ version: 1, recipient: 1, recipient_identity_version: 1 }];
        window.__app.state.channels.set(8, { id: 8, uid: 'u8', kind: 'channel', key_version: 1, members: [{ user: 1 }, { user: 2 }], envelopes, call: null });
      }
      document.getElementById('toasts').textContent = '';
      window.__done = window.LumraCalls.start(8, false);
    });
    await page.waitForFunction(() => window.__held.length === 1);
    assert.equal(await page.evaluate(() => window.__calls.starting()), true, how);
    await page.evaluate(`(${giveUp})()`);
    assert.equal(await page.evaluate(() => window.__calls.starting()), false, `${how}: a new call may start at once`);
    await page.evaluate(() => window.__release(false));
    await page.evaluate(() => window.__done);
    const seen = await page.evaluate(() => ({
      session: window.__calls.session(),
      stage: document.getElementById('call').hidden,
      inCall: document.body.classList.contains('in-call'),
      tracks: window.__streams[window.__streams.length - 1].getTracks().map((t) => t.readyState),
    }));
    assert.deepEqual(seen, { session: null, stage: true, inCall: false, tracks: ['ended'] }, how);
    assert.deepEqual((await view(page)).toasts, [], `${how}: no toast`);
  }
  assert.deepEqual(frames(), [], 'nothing was sent');
  // The start-up failure card writes its own console error; that one is expected here.
  errors.splice(0, errors.length, ...errors.filter((e) => !/start-up failed/.test(e)));

  // Removing another channel leaves the opening call alone; a refusal after a hang-up says nothing.
  await page.evaluate(() => {
    window.__app.state.channels.set(8, { id: 8, uid: 'u8', kind: 'channel', key_version: 1, members: [{ user: 1 }, { user: 2 }], envelopes: [{ version: 1, recipient: 1, recipient_identity_version: 1 }], call: null });
    document.getElementById('toasts').textContent = '';
    window.__done = window.LumraCalls.start(8, false);
  });
  await page.waitForFunction(() => window.__held.length === 1);
  await page.evaluate(() => window.LumraCalls.channelGone(7));
  await page.evaluate(() => window.__release(false));
  await page.evaluate(() => window.__done);
  assert.equal(await page.evaluate(() => window.__calls.session() && window.__calls.session().channelId), 8);
  assert.deepEqual(frames().map((f) => f.type), ['call.start']);
  await page.evaluate(() => window.__calls.teardown());
  await page.evaluate(() => {
    window.__done = window.LumraCalls.start(8, false);
  });
  await page.waitForFunction(() => window.__held.length === 1);
  await page.evaluate(() => window.LumraCalls.leave());
  await page.evaluate(() => window.__release(true));
  await page.evaluate(() => window.__done);
  assert.deepEqual((await view(page)).toasts, [], 'no microphone toast for a call already given up');
  assert.deepEqual(frames().map((f) => f.type), ['call.start']);
}));

test('a page that goes away leaves its call first, and signing out leaves it before the session goes', LIMIT, withPage(async (page, { bridge, frames }) => {
  // [road, how the page goes]
  const roads = [
    ['the page unloading', () => page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })))],
    ['signing out', () => page.evaluate(() => window.__app.signOutAndReload())],
  ];
  bridge.hold('sign_out');
  for (const [road, goes] of roads) {
    const before = frames().length;
    await page.evaluate(() => window.LumraCalls.start(7, false));
    await waitForSession(page);
    await event(page, { type: 'call.joined', ref: frames()[before].ref, call: { id: 'c9', participants: [{ device: 'd5', user: 1 }, { device: 'd2', user: 2 }] } });
    await goes();
    assert.deepEqual(frames().slice(before + 1), [{ type: 'call.leave', call: 'c9' }], road);
    assert.equal((await view(page)).session, null, road);
  }
  // The leave went out before the sign-out was asked for.
  await bridge.waitForCall('sign_out');
  const order = bridge.calls.filter((c) => c.command === 'socket_send' || c.command === 'sign_out').map((c) => c.command);
  assert.deepEqual(order.slice(-2), ['socket_send', 'sign_out']);
}));

test('the program quitting: the page leaves its call and answers once the leave was handed over; with no call it answers at once', LIMIT, withPage(async (page, { bridge, frames }) => {
  await page.evaluate(() => window.LumraCalls.start(7, false));
  await waitForSession(page);
  await event(page, { type: 'call.joined', ref: frames()[0].ref, call: { id: 'c9', participants: [{ device: 'd5', user: 1 }, { device: 'd2', user: 2 }] } });

  const leave = bridge.hold('socket_send');
  const answered = bridge.quit();
  await bridge.waitForCall('socket_send', { count: 2 });
  assert.deepEqual(frames().slice(1), [{ type: 'call.leave', call: 'c9' }]);
  assert.equal((await view(page)).session, null);
  // One more round through the page: an answer that did not wait for the leave would be in by now.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.equal(bridge.callsTo('quit_ready').length, 0, 'no answer while the leave is still on its way');
  leave.resolve(null);
  const ready = await answered;
  assert.deepEqual(ready.args, {}, "no arguments");
  const order = bridge.calls.filter((c) => c.command === 'socket_send' || c.command === 'quit_ready').map((c) => c.command);
  assert.deepEqual(order, ['socket_send', 'socket_send', 'quit_ready']);

  // Out of any call: the answer comes with nothing sent.
  await bridge.quit();
  assert.equal(bridge.callsTo('socket_send').length, 2);
  assert.equal(bridge.callsTo('quit_ready').length, 2);
}));
