// What a call shows and sounds in call.js, with a scripted native side: incoming-call cards,
// the ring, the ringback and its time-out, the chimes and the sound unlock; the call stage, its
// layout, clock, tiles and controls.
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
pageSuite({ browserArgs: FAKE_MEDIA }, (parts) => ({ browser, site } = parts));

// The call world with the app column shown (this page never signs in), mentions as the default
// notice, conversations 7 and 9 silenced, 9 shared with Cleo at key version 1, and channel 8
// titled "plans" (every other "other").
const WORLD = {
  prefs: { notify_default: 'mentions' },
  channels: { 7: { notify: 'none' }, 9: { key_version: 1, members: [{ user: 1 }, { user: 3 }], notify: 'none' } },
  shell: true,
  titles: { 8: 'plans', '*': 'other' },
};

// Runs in the page before its scripts. With "?stub-audio" in the address, the page's audio is a
// stand-in whose state the test sets and whose reads it counts.
function pageHelpers() {
  if (location.search === '?stub-audio') {
    window.__audio = { made: 0, reads: 0, state: 'suspended' };
    window.AudioContext = function () {
      window.__audio.made += 1;
      Object.defineProperty(this, 'state', { get: () => { window.__audio.reads += 1; return window.__audio.state; } });
      this.resume = () => Promise.resolve();
    };
  }
  window.__cards = () => Array.from(document.querySelectorAll('#incoming .incoming')).map((c) => [c.getAttribute('aria-label'), c.querySelector('.incoming-text span').textContent]);
  window.__toasts = () => Array.from(document.querySelectorAll('#toasts > div')).map((t) => t.textContent);
}

function withPage(fn, { clock = false, path = '' } = {}) {
  return async () => {
    const bridge = new NativeBridge({ unscripted: 'null' });
    const opened = await openPage(browser, site, { bridge, init: [internals, tones, callWorldHelpers, pageHelpers], path });
    try {
      if (clock) {
        // Time moves only when the test says so.
        await opened.page.clock.install({ time: new Date('2026-03-02T10:00:00Z') });
        await opened.page.clock.pauseAt(new Date('2026-03-02T10:00:01Z'));
      }
      await opened.page.evaluate((shape) => window.__world(shape), WORLD);
      const frames = () => bridge.callsTo('socket_send').map((c) => JSON.parse(c.args.text));
      await fn(opened.page, { bridge, frames });
      assert.deepEqual(opened.errors, [], 'no page errors');
    } finally {
      await opened.close();
      await bridge.close();
    }
  };
}

const event = (page, frame) => page.evaluate((f) => window.LumraCalls.onEvent(f), frame);
const notes = (page) => page.evaluate(() => window.__notes());
const cards = (page) => page.evaluate(() => window.__cards());
const ringing = (page) => page.evaluate(() => window.__calls.ringer() !== null);

// --- Incoming calls

test('rings: unknown channels, the call I am on and silenced channels show nothing; a direct call always rings', LIMIT, withPage(async (page, { bridge }) => {
  await page.evaluate(() => window.__calls.begin(8, 'c3', false));
  await page.waitForFunction(() => window.__calls.session() !== null);
  await event(page, { type: 'call.joined', ref: 'call-1', call: { id: 'c3', participants: [{ device: 'd5', user: 1 }] } });
  await notes(page);
  await event(page, { type: 'call.ring', channel: 99, call: 'c1', from: 2, video: false });
  await event(page, { type: 'call.ring', channel: 8, call: 'c3', from: 2, video: false });
  await event(page, { type: 'call.ring', channel: 9, call: 'c4', from: 3, video: false });
  assert.deepEqual(await cards(page), []);
  assert.deepEqual([await ringing(page), await notes(page), bridge.callsTo('notify').length], [false, [], 0]);

  await event(page, { type: 'call.ring', channel: 7, call: 'c5', from: 2, video: true });
  await event(page, { type: 'call.ring', channel: 8, call: 'c6', from: 4, video: false });
  const shown = await cards(page);
  assert.deepEqual(shown[0], ['Ben is calling', 'Video call']);
  assert.equal(shown[1][1], '#plans · voice call');
  assert.equal(shown[1][0], (await page.evaluate(() => window.__app.userName(4))) + ' is calling', 'an unknown caller is named as the page names unknown users');
  assert.equal(await ringing(page), true, 'a ring while on another call rings all the same');
  assert.deepEqual(await notes(page), [880, 660], 'one beep of the ring');
  assert.deepEqual(bridge.callsTo('notify').map((c) => c.args), [
    { title: 'Ben is calling', body: 'Video call', channel: 7, sound: true, kind: 'call' },
    { title: shown[1][0], body: '#plans · voice call', channel: 8, sound: true, kind: 'call' },
  ]);
  assert.equal(bridge.callsTo('attention').length, 2);
  const buttons = await page.evaluate(() => Array.from(document.querySelectorAll('#incoming .incoming:first-child button')).map((b) => [b.className, b.title, b.getAttribute('aria-label')]));
  assert.deepEqual(buttons, [['round danger', 'Decline', 'Decline'], ['round ok', 'Join with audio', 'Join with audio'], ['round ok', 'Join with video', 'Join with video']]);
}));

test('cards: the ring lasts while a card is left, a card goes by itself after 45 s without a decline, Decline sends call.decline', LIMIT, withPage(async (page, { frames }) => {
  await event(page, { type: 'call.ring', channel: 7, call: 'c1', from: 2, video: false });
  await page.clock.runFor(1000);
  await event(page, { type: 'call.ring', channel: 8, call: 'c2', from: 3, video: false });
  await event(page, { type: 'call.ring', channel: 8, call: 'c2', from: 3, video: false }); // repeated: one card
  assert.equal((await cards(page)).length, 2);
  await notes(page);
  await page.clock.runFor(2200);
  assert.deepEqual(await notes(page), [880, 660], 'the ring repeats every 2,200 ms, once for all cards');

  await page.evaluate(() => window.__calls.decline('c1'));
  assert.deepEqual(frames(), [{ type: 'call.decline', call: 'c1' }]);
  assert.deepEqual((await cards(page)).map((c) => c[0]), ['Cleo is calling']);
  assert.equal(await ringing(page), true, 'one card left: the ring goes on');

  await page.clock.runFor(42799); // 44,999 ms after the second ring
  assert.equal((await cards(page)).length, 1);
  await page.clock.runFor(1);
  assert.deepEqual(await cards(page), []);
  assert.equal(await ringing(page), false, 'the last card took the ring with it');
  assert.deepEqual(frames(), [{ type: 'call.decline', call: 'c1' }], 'a card that times out declines nothing');
  await notes(page);
  await page.clock.runFor(5000);
  assert.deepEqual(await notes(page), []);
}, { clock: true }));

test('cards go when the call ends, is replaced or is answered on another of my devices; the join buttons join', LIMIT, withPage(async (page, { frames }) => {
  // [the call frame for channel 8, whether the card of c2 stays]
  const cases = [
    [{ id: 'c2', participants: [{ device: 'd2', user: 2 }, { device: 'd3', user: 3 }] }, true],
    [null, false],
    [{ id: 'c9', participants: [{ device: 'd2', user: 2 }] }, false],
    [{ id: 'c2', participants: [{ device: 'd2', user: 2 }, { device: 'd6', user: 1 }] }, false],
  ];
  for (const [call, stays] of cases) {
    await event(page, { type: 'call.ring', channel: 8, call: 'c2', from: 2, video: false });
    await event(page, { type: 'call.ring', channel: 7, call: 'c1', from: 2, video: false });
    await page.evaluate((c) => window.LumraCalls.onCallState({ channel: 8, call: c }), call);
    assert.deepEqual((await cards(page)).map((c) => c[1]), stays ? ['#plans · voice call', 'Voice call'] : ['Voice call'], JSON.stringify(call));
    await page.evaluate(() => {
      window.__calls.dismiss('c1');
      window.__calls.dismiss('c2');
    });
  }
  // Joining with audio keeps the conversation on screen, with the call as a bar; joining with
  // video opens the call's conversation, so its stage shows.
  await event(page, { type: 'call.ring', channel: 8, call: 'c2', from: 2, video: false });
  await page.click('#incoming .incoming button[title="Join with audio"]');
  await page.waitForFunction(() => window.__calls.session() !== null && window.__calls.session().stage);
  assert.deepEqual([await page.evaluate(() => window.__app.state.active), await page.evaluate(() => document.getElementById('call').className)], [7, 'call minimized']);
  await page.evaluate(() => window.LumraCalls.leave());

  await event(page, { type: 'call.ring', channel: 8, call: 'c2', from: 2, video: true });
  await page.click('#incoming .incoming button[title="Join with video"]');
  await page.waitForFunction(() => window.__app.state.active === 8);
  assert.deepEqual(await cards(page), []);
  assert.deepEqual(frames(), [{ type: 'call.join', call: 'c2', ref: 'call-1' }, { type: 'call.leave', call: 'c2' }, { type: 'call.join', call: 'c2', ref: 'call-2' }]);
  assert.equal(await page.evaluate(() => window.__calls.session().local.getVideoTracks().length), 1);
  assert.equal(await page.evaluate(() => document.getElementById('call').className), 'call', 'the full stage, not the bar');
}));

test('a ring in a conversation whose current key I cannot open says so; Join gives the call start\'s sentence and leaves the card to Decline', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(() => {
    // Channel 8 moved on to key version 2, whose copy never reached me; my copy for the direct
    // conversation 7 is there but does not open.
    window.__app.state.channels.get(8).key_version = 2;
    const open = window.LumraApp.channelKey;
    window.LumraApp.channelKey = (c, v) => (c.id === 7 ? Promise.resolve(null) : open(c, v));
  });
  await event(page, { type: 'call.ring', channel: 8, call: 'c2', from: 3, video: false });
  await event(page, { type: 'call.ring', channel: 7, call: 'c1', from: 2, video: true });
  await page.waitForFunction(() => document.querySelectorAll('#incoming .incoming-locked').length === 2);
  const locked = await page.evaluate(() => Array.from(document.querySelectorAll('#incoming .incoming')).map((c) => c.querySelector('.incoming-locked').textContent));
  assert.deepEqual(locked, Array(2).fill('You do not have this conversation\'s current key, so you cannot join.'));
  await page.click('#incoming .incoming:nth-child(1) button[title="Join with audio"]');
  await page.click('#incoming .incoming:nth-child(2) button[title="Join with video"]');
  await page.evaluate(() => window.LumraCalls.start(8, false));
  const sentence = 'You do not have this conversation\'s current key, so the call cannot start.';
  await page.waitForFunction((n) => window.__toasts().length === n, 3);
  assert.deepEqual(await page.evaluate(() => window.__toasts()), Array(3).fill(sentence), 'both joins say what the call start says');
  assert.deepEqual([await page.evaluate(() => window.__calls.session()), frames()], [null, []], 'nothing started, nothing sent');
  assert.equal((await cards(page)).length, 2, 'the cards stay, so the caller can be declined');
  await page.click('#incoming .incoming:nth-child(1) button[title="Decline"]');
  assert.deepEqual(frames(), [{ type: 'call.decline', call: 'c2' }]);
}, { clock: true }));

test('ringback: a direct call placed here that nobody answers gives up after 45 s with a toast and call.leave', LIMIT, withPage(async (page, { frames }) => {
  await page.evaluate(() => window.LumraCalls.start(7, false));
  await page.waitForFunction(() => window.__calls.session() !== null);
  await event(page, { type: 'call.joined', ref: 'call-1', call: { id: 'c1', participants: [{ device: 'd5', user: 1 }] } });
  assert.deepEqual(await notes(page), [523.25, 783.99, 440, 480], 'join chime, then a burst at once');
  await page.clock.runFor(6000);
  assert.deepEqual(await notes(page), [440, 480], 'a burst every 6,000 ms');
  await page.clock.runFor(38999);
  assert.notEqual(await page.evaluate(() => window.__calls.session()), null);
  assert.deepEqual(await notes(page), [440, 480, 440, 480, 440, 480, 440, 480, 440, 480, 440, 480], 'bursts at 12 to 42 s');
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => window.__calls.session()), null);
  assert.deepEqual(await page.evaluate(() => window.__toasts()), ['Ben didn\'t answer.']);
  assert.deepEqual(frames().slice(1), [{ type: 'call.leave', call: 'c1' }]);
  assert.deepEqual(await notes(page), [783.99, 523.25], 'the leave chime');
  await page.clock.runFor(12000);
  assert.deepEqual(await notes(page), [], 'the tone stopped with the call');

  // Answered in time: the ringback stops and the time-out does nothing later.
  await page.evaluate(() => window.LumraCalls.start(7, false));
  await page.waitForFunction(() => window.__calls.session() !== null);
  await event(page, { type: 'call.joined', ref: 'call-2', call: { id: 'c2', participants: [{ device: 'd5', user: 1 }] } });
  await page.evaluate(() => window.LumraCalls.onCallState({ channel: 7, call: { id: 'c2', participants: [{ device: 'd5', user: 1 }, { device: 'd2', user: 2 }] } }));
  await notes(page);
  await page.clock.runFor(50000);
  assert.equal(await page.evaluate(() => window.__calls.session() && window.__calls.session().callId), 'c2');
  assert.deepEqual(await notes(page), []);
}, { clock: true }));

test('with play_sound off no chime plays, while the ring and the ringback still sound', LIMIT, withPage(async (page) => {
  await page.evaluate(() => {
    window.__app.state.prefs.play_sound = false;
  });
  await page.evaluate(() => window.LumraCalls.start(7, false));
  await page.waitForFunction(() => window.__calls.session() !== null);
  await event(page, { type: 'call.joined', ref: 'call-1', call: { id: 'c1', participants: [{ device: 'd5', user: 1 }] } });
  await event(page, { type: 'call.ring', channel: 8, call: 'c2', from: 3, video: false });
  await page.evaluate(() => window.LumraCalls.leave());
  assert.deepEqual(await notes(page), [440, 480, 880, 660]);
}));

test('the sound unlock: every press or key wakes the audio until it runs, then it stops listening', LIMIT, withPage(async (page) => {
  const press = () => page.evaluate(() => {
    document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    return { ...window.__audio };
  });
  const first = await press();
  assert.equal(first.made, 1);
  assert.ok(first.reads > 0);
  const second = await press();
  assert.ok(second.reads > first.reads, 'still suspended: it keeps listening');
  assert.equal(second.made, 1, 'one context');
  await page.evaluate(() => {
    window.__audio.state = 'running';
  });
  const third = await press();
  await page.keyboard.press('a');
  const fourth = await press();
  assert.equal(fourth.reads, third.reads, 'running: the listeners are gone');
}, { path: '?stub-audio' }));

// --- The stage

test('layout: the tile size for the space, at 16:9, whole pixels', LIMIT, withPage(async (page) => {
  // [tiles, usable width, usable height, gap, expected width and height]
  const cases = [
    [2, 1000, 500, 8, [496, 279]],
    [5, 1000, 600, 8, [346, 194]],
    [1, 1600, 450, 0, [800, 450]],
    [3, 300, 900, 10, [300, 168]],
  ];
  for (const [count, width, height, gap, expected] of cases) {
    const seen = await page.evaluate(([n, w, h, g]) => {
      const best = window.__calls.bestTile(n, w, h, g);
      return [Math.floor(best.width), Math.floor(best.height)];
    }, [count, width, height, gap]);
    assert.deepEqual(seen, expected, `${count} tiles in ${width} × ${height}`);
  }
  // The real grid: its paddings and gap are read from the page.
  await page.evaluate(() => window.LumraCalls.start(7, false));
  await page.waitForFunction(() => window.__calls.session() !== null);
  const sized = await page.evaluate(() => {
    const grid = window.__calls.session().grid;
    document.body.appendChild(grid); // the signed-out page hides the call column
    grid.style.cssText = 'display:flex;flex-wrap:wrap;box-sizing:content-box;width:1000px;height:500px;padding:10px 20px;column-gap:8px;flex:none';
    grid.appendChild(document.createElement('div'));
    window.__calls.layoutGrid();
    const out = [grid.style.getPropertyValue('--tile-w'), grid.style.getPropertyValue('--tile-h')];
    grid.style.height = '0px';
    grid.appendChild(document.createElement('div'));
    window.__calls.layoutGrid();
    out.push(grid.style.getPropertyValue('--tile-w'));
    return out;
  });
  assert.deepEqual(sized, ['496px', '279px', '496px'], 'a grid with no height keeps the last size');
}));

test('the clock counts from when the microphone opened', LIMIT, withPage(async (page) => {
  await page.evaluate(() => window.LumraCalls.start(8, false));
  await page.waitForFunction(() => window.__calls.session() !== null);
  const clock = () => page.evaluate(() => [window.__calls.clockText(), document.querySelector('#call .call-clock').textContent]);
  assert.deepEqual(await clock(), ['0:00', '0:00']);
  await page.clock.runFor(7000);
  assert.deepEqual(await clock(), ['0:07', '0:07']);
  await page.clock.runFor((12 * 60 + 27) * 1000);
  assert.deepEqual(await clock(), ['12:34', '12:34']);
  await page.clock.runFor((59 * 60 + 59) * 1000 - (12 * 60 + 34) * 1000);
  assert.equal((await clock())[0], '59:59');
  await page.clock.runFor(1000);
  assert.equal((await clock())[0], '60:00');
  await page.clock.runFor(15 * 60 * 1000);
  assert.deepEqual(await clock(), ['75:00', '75:00']);
}, { clock: true }));

test('the stage: title, tiles, waiting line, controls by state, the bar away from the call, and nothing left after the call', LIMIT, withPage(async (page) => {
  const stage = () => page.evaluate(() => ({
    cls: document.getElementById('call').className,
    hidden: document.getElementById('call').hidden,
    title: document.querySelector('#call .call-title').textContent,
    lock: document.querySelector('#call .call-lock').title,
    names: Array.from(document.querySelectorAll('#call .tile-name')).map((n) => n.textContent),
    count: document.querySelector('#call .call-grid').dataset.count,
    waiting: [document.querySelector('#call .call-waiting').textContent, document.querySelector('#call .call-waiting').hidden],
    controls: Array.from(document.querySelectorAll('#call .call-controls button')).map((b) => [b.className, b.title, b.getAttribute('aria-label') || b.textContent, b.textContent]),
  }));
  await page.evaluate(() => window.LumraCalls.join(8, 'c3', false));
  await page.waitForFunction(() => window.__calls.session() !== null);
  let seen = await stage();
  assert.deepEqual([seen.cls, seen.hidden, seen.title, seen.lock, seen.names, seen.count, seen.waiting],
    ['call minimized', false, '#plans · connecting', 'End-to-end encrypted', ['You'], '1', ['Connecting…', false]]);
  assert.deepEqual(seen.controls, [
    ['round', 'Mute', 'Mute', ''],
    ['round off', 'Turn camera on', 'Camera', ''],
    ['round', 'Share your screen', 'Share screen', ''],
    ['pill', '', 'Go to call', 'Go to call'],
    ['round danger', 'Leave call', 'Leave call', ''],
  ], 'audio only, and not the channel on screen');

  // Go to call shows the call's channel through the application.
  await page.evaluate(() => {
    window.__selected = [];
    window.LumraApp.selectChannel = (id) => {
      window.__selected.push(id);
      window.__app.state.active = id;
      window.LumraCalls.render();
    };
  });
  await page.click('#call .call-controls .pill');
  assert.deepEqual(await page.evaluate(() => window.__selected), [8]);
  await page.evaluate(() => window.LumraCalls.onEvent({ type: 'call.joined', ref: 'call-1', call: { id: 'c3', participants: [{ device: 'd5', user: 1 }, { device: 'd2', user: 2 }] } }));
  await page.click('#call .call-controls button[aria-label="Mute"]');
  seen = await stage();
  assert.deepEqual([seen.cls, seen.title, seen.names, seen.count, seen.waiting[1]], ['call', '#plans', ['You (muted)', 'Ben · connecting'], '2', true]);
  assert.deepEqual(seen.controls.map((c) => c.slice(0, 3)), [
    ['round off', 'Unmute', 'Unmute'],
    ['round off', 'Turn camera on', 'Camera'],
    ['round', 'Share your screen', 'Share screen'],
    ['round', 'Minimize', 'Minimize call'],
    ['round danger', 'Leave call', 'Leave call'],
  ]);
  assert.deepEqual(await page.evaluate(() => window.__calls.session().local.getAudioTracks().map((t) => [t.enabled, t.readyState])), [[false, 'live']],
    'muting keeps the microphone open');

  await page.click('#call .call-controls button[aria-label="Minimize call"]');
  seen = await stage();
  assert.equal(seen.cls, 'call minimized');
  assert.deepEqual(seen.controls[3].slice(0, 3), ['round', 'Expand', 'Expand call']);
  // Away and back: minimised survives switching conversations.
  await page.evaluate(() => {
    window.__app.state.active = 7;
    window.LumraCalls.render();
  });
  assert.equal((await stage()).controls[3][3], 'Go to call');
  await page.evaluate(() => {
    window.__app.state.active = 8;
    window.LumraCalls.render();
  });
  seen = await stage();
  assert.deepEqual([seen.cls, seen.controls[3][2]], ['call minimized', 'Expand call']);
  await page.click('#call .call-controls button[aria-label="Expand call"]');
  assert.equal((await stage()).cls, 'call');

  // A page that does not know the channel titles the call "Call".
  await page.evaluate(() => {
    window.__app.state.channels.delete(8);
    window.LumraCalls.render();
  });
  assert.equal((await stage()).title, 'Call');

  await page.evaluate(() => {
    window.__clockTimer = window.__calls.session().clock;
    window.__cleared = [];
    const clear = window.clearInterval;
    window.clearInterval = (id) => {
      window.__cleared.push(id);
      return clear(id);
    };
  });
  await page.click('#call .call-controls button[aria-label="Leave call"]');
  const after = await page.evaluate(() => ({
    hidden: document.getElementById('call').hidden,
    children: document.getElementById('call').childElementCount,
    inCall: document.body.classList.contains('in-call'),
    clockStopped: window.__cleared.includes(window.__clockTimer),
  }));
  assert.equal(after.clockStopped, true, 'the clock timer was stopped');
  assert.deepEqual([after.hidden, after.children, after.inCall], [true, 0, false]);
}));

test('media without display capture or a camera: the screen button goes, the camera refusal is a toast and the call is unchanged', LIMIT, withPage(async (page) => {
  await page.evaluate(() => {
    navigator.mediaDevices.getDisplayMedia = undefined;
  });
  await page.evaluate(() => window.LumraCalls.start(8, false));
  await page.waitForFunction(() => window.__calls.session() !== null);
  const labels = await page.evaluate(() => Array.from(document.querySelectorAll('#call .call-controls button')).map((b) => b.getAttribute('aria-label') || b.textContent));
  assert.deepEqual(labels, ['Mute', 'Camera', 'Go to call', 'Leave call']);
  const seen = await page.evaluate(async () => {
    await window.__calls.toggleScreen();
    const md = navigator.mediaDevices;
    const real = md.getUserMedia;
    window.__asked = [];
    md.getUserMedia = (c) => {
      window.__asked.push(c);
      return Promise.reject(new DOMException('no', 'NotAllowedError'));
    };
    await window.__calls.toggleCamera();
    md.getUserMedia = real;
    const s = window.__calls.session();
    return { toasts: window.__toasts(), asked: window.__asked, camera: s.camera, cameraOff: s.cameraOff, screen: s.screen };
  });
  assert.deepEqual(seen, {
    toasts: ['Screen sharing is not available here.', 'Lumra Chat needs the camera. Allow it in your system settings, under Privacy, Camera.'],
    asked: [{ video: { width: { ideal: 1280 }, height: { ideal: 720 } } }],
    camera: null, cameraOff: true, screen: null,
  });
  // A camera that arrives after the call ended is stopped, not attached to anything.
  const late = await page.evaluate(async () => {
    const md = navigator.mediaDevices;
    const real = md.getUserMedia.bind(md);
    let release;
    md.getUserMedia = (c) => new Promise((resolve) => {
      release = () => real(c).then((stream) => {
        window.__lateStream = stream;
        resolve(stream);
      });
    });
    const pending = window.__calls.toggleCamera();
    window.LumraCalls.leave();
    await release();
    await pending;
    return window.__lateStream.getTracks().map((t) => t.readyState);
  });
  assert.deepEqual(late, ['ended']);
}));

test('the sharing banner names what the desktop picker chose, whichever arrives first, and never a stale or malformed name', LIMIT, withPage(async (page, { bridge }) => {
  await page.evaluate(() => window.LumraCalls.start(7, false));
  await page.waitForFunction(() => window.__calls.session() !== null);
  const banner = () => page.evaluate(() => {
    const b = document.querySelector('#call .call-sharing');
    return b && !b.hidden ? b.textContent : null;
  });
  // The capture is held until the test lets it start, as the picker holds it in the program.
  await page.evaluate(() => {
    navigator.mediaDevices.getDisplayMedia = () => new Promise((resolve) => {
      window.__release = () => {
        const canvas = document.createElement('canvas');
        canvas.width = 64;
        canvas.height = 40;
        canvas.getContext('2d').fillRect(0, 0, 64, 40);
        resolve(canvas.captureStream(5));
      };
    });
  });
  const share = () => page.evaluate(() => { window.__sharing = window.__calls.toggleScreen(); });
  const started = () => page.evaluate(async () => { window.__release(); await window.__sharing; });
  assert.equal(await banner(), null);

  // The picker's event first, then the capture.
  await share();
  await bridge.emit('share', { kind: 'screen', name: 'Screen 2' });
  assert.equal(await banner(), null, 'nothing is shared yet');
  await started();
  assert.equal(await banner(), 'You are sharing \u201cScreen 2\u201d');
  await page.evaluate(() => window.__calls.stopScreen());
  assert.equal(await banner(), null);

  // The capture first: the capture's kind until the name comes; the last share's name is gone.
  await share();
  await started();
  assert.equal(await banner(), 'You are sharing your screen');
  // [what the event carries that the page must not show]
  const malformed = [null, 'Screen 1', { kind: 'tab', name: 'x' }, { kind: 'window', name: 7 }, { kind: 'window' }, { name: 'x' }];
  for (const payload of malformed) await bridge.emit('share', payload);
  assert.equal(await banner(), 'You are sharing your screen', 'malformed events change nothing');
  const title = '<img src=x onerror="window.__ran=1">\u202eevil';
  await bridge.emit('share', { kind: 'window', name: title });
  assert.equal(await banner(), `You are sharing the window \u201c${title}\u201d`);
  assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#call .call-sharing img').length, window.__ran || 0]), [0, 0]);

  // The minimised bar keeps saying it; leaving the call ends it, and a late event finds no call.
  await page.evaluate(() => document.querySelector('#call .call-controls button[aria-label="Minimize call"]').click());
  assert.equal(await page.evaluate(() => document.getElementById('call').className), 'call minimized');
  assert.equal(await banner(), `You are sharing the window \u201c${title}\u201d`);
  await page.evaluate(() => window.LumraCalls.leave());
  await bridge.emit('share', { kind: 'screen', name: 'late' });
  assert.equal(await banner(), null);
  assert.equal(await page.evaluate(() => window.__calls.session()), null);
}));

test('a screen capture that fails says so; the call and its controls stay as they were', LIMIT, withPage(async (page) => {
  await page.evaluate(() => window.LumraCalls.start(7, false));
  await page.waitForFunction(() => window.__calls.session() !== null);
  // [how the display capture fails]
  // A cancelled picker or a refusal (NotAllowedError) says nothing; a broken capture says so.
  const failure = ['Lumra Chat could not share your screen.'];
  const failures = [
    ['NotAllowedError', 'Permission denied', []],
    ['NotReadableError', 'Could not start video source', failure],
    ['AbortError', '', failure],
  ];
  for (const [name, message, toasts] of failures) {
    const seen = await page.evaluate(async ([n, m]) => {
      document.getElementById('toasts').textContent = '';
      navigator.mediaDevices.getDisplayMedia = () => Promise.reject(new DOMException(m, n));
      await window.__calls.toggleScreen();
      const s = window.__calls.session();
      return {
        toasts: window.__toasts(), screen: s.screen,
        button: document.querySelector('#call .call-controls button[aria-label="Share screen"]').title,
      };
    }, [name, message]);
    assert.deepEqual(seen, { toasts, screen: null, button: 'Share your screen' }, name);
  }
  // A share that fails after the call ended says nothing: there is no call to share into.
  const late = await page.evaluate(async () => {
    document.getElementById('toasts').textContent = '';
    let refuse;
    navigator.mediaDevices.getDisplayMedia = () => new Promise((resolve, reject) => {
      refuse = () => reject(new DOMException('Invalid state', 'NotAllowedError'));
    });
    const pending = window.__calls.toggleScreen();
    window.LumraCalls.leave();
    refuse();
    await pending;
    return window.__toasts();
  });
  assert.deepEqual(late, []);
}));
