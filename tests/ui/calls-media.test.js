// What a partner sees of a person's microphone, camera and screen on a live call between two
// pages: mute on the tile, the avatar while the camera is off or after a share ends (never a
// black or frozen picture), the shared screen while it lasts, and a partner's media-state
// signals of the wrong shape.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const support = require('./support/call-pages');

if (support.isolated(__filename, 1)) return;

const { pageSuite, FAKE_MEDIA, LOOPBACK_PEERS } = require('./support/suite');
const { startServer } = require('../../devserver/app.js');
const { LIMIT, pair, connected } = support;

let browser, site;
pageSuite({ browserArgs: [...FAKE_MEDIA, LOOPBACK_PEERS] }, (parts) => ({ browser, site } = parts));

// The partner's tile as Ben sees it: its name line, and whether the picture or the avatar shows.
function partnerTile() {
  const node = document.querySelector('#call .tile:not(.tile-me)');
  const video = node.querySelector('video');
  return {
    name: node.querySelector('.tile-name').textContent,
    shows: !video.hidden && node.querySelector('.tile-face').hidden ? 'picture' : video.hidden && !node.querySelector('.tile-face').hidden ? 'avatar' : 'both or neither',
    width: video.videoWidth,
  };
}

// Ada's screen: a canvas that keeps changing, 320 × 180, in place of the display capture.
function screenStandIn() {
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 180;
  const paint = canvas.getContext('2d');
  setInterval(() => {
    paint.fillStyle = '#' + Math.floor(Math.random() * 4096).toString(16).padStart(3, '0');
    paint.fillRect(0, 0, 320, 180);
  }, 50);
  navigator.mediaDevices.getDisplayMedia = () => Promise.resolve(canvas.captureStream(10));
}

test('mute, camera and screen as the partner sees them: the name says muted, the avatar stands in for no picture, the screen shows while shared', LIMIT, async () => {
  const server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  let sides;
  try {
    sides = await pair(browser, site, server);
    const { ada, ben, channel, names } = sides;
    await ada.page.evaluate(screenStandIn);
    await ben.page.evaluate(`window.__partnerTile = ${partnerTile}`);
    // Ada calls with audio only; Ben answers with video.
    await ada.page.evaluate((id) => window.LumraCalls.start(id, false), channel);
    await ben.page.waitForSelector('#incoming .incoming');
    await ben.page.click('#incoming .incoming button[title="Join with video"]');
    await connected(ada, 1, ['audio', 'video']);
    await connected(ben, 1, ['audio']);

    // The controls are drawn anew at every render, so the press goes to the button found now.
    const press = (label) => ada.page.evaluate((l) => document.querySelector(`#call .call-controls button[aria-label="${l}"]`).click(), label);
    // Waits until Ben's tile of Ada shows `want` (name and what shows; `width` when given).
    const benSees = async (want, step) => {
      try {
        await ben.page.waitForFunction((w) => {
          const seen = window.__partnerTile();
          return seen.name === w.name && seen.shows === w.shows && (w.width === undefined || (w.width === 'camera' ? seen.width > 0 && seen.width !== 320 : seen.width === w.width));
        }, want, { timeout: 20000 });
      } catch (error) {
        assert.fail(`${step}: Ben's tile shows ${JSON.stringify(await ben.page.evaluate(partnerTile))}, not ${JSON.stringify(want)}`);
      }
    };
    const her = names.ada;
    await benSees({ name: her, shows: 'avatar' }, 'audio only');

    // [what Ada does, what Ben's tile of her then shows]
    const steps = [
      [() => press('Mute'), { name: `${her} (muted)`, shows: 'avatar' }, 'muted'],
      [() => press('Unmute'), { name: her, shows: 'avatar' }, 'unmuted'],
      [() => press('Share screen'), { name: her, shows: 'picture', width: 320 }, 'sharing without a camera'],
      [() => press('Share screen'), { name: her, shows: 'avatar' }, 'the share ended: no frozen last frame'],
      [() => press('Camera'), { name: her, shows: 'picture', width: 'camera' }, 'camera switched on during the call'],
      [() => press('Camera'), { name: her, shows: 'avatar' }, 'camera off: no black picture'],
      [() => press('Camera'), { name: her, shows: 'picture', width: 'camera' }, 'camera on again'],
      [() => press('Share screen'), { name: her, shows: 'picture', width: 320 }, 'sharing over the camera'],
      [() => ada.page.evaluate(() => window.__calls.session().screen.dispatchEvent(new Event('ended'))), { name: her, shows: 'picture', width: 'camera' }, 'the share ended by the system: the camera is back'],
      [() => press('Mute'), { name: `${her} (muted)`, shows: 'picture', width: 'camera' }, 'muted with the camera on'],
    ];
    for (const [act, want, step] of steps) {
      await act();
      await benSees(want, step);
    }

    // Ada's page (another member, not to be trusted) sends media states of the wrong shape:
    // Ben's tile falls back to what the tracks show, and nothing throws.
    // [the state sent, what Ben's tile then shows]
    const shapes = [
      [{ muted: 'yes', video: 0 }, { name: her, shows: 'picture' }],
      [{ muted: true, video: false }, { name: `${her} (muted)`, shows: 'avatar' }],
      [{}, { name: her, shows: 'picture' }],
      [{ muted: true, video: false }, { name: `${her} (muted)`, shows: 'avatar' }],
      [null, { name: `${her} (muted)`, shows: 'avatar' }],
      [[true, false], { name: `${her} (muted)`, shows: 'avatar' }],
    ];
    for (const [state, want] of shapes) {
      await ada.page.evaluate((m) => window.__calls.signal(window.__calls.session().peers.values().next().value, { m }), state);
      await benSees(want, `a state of ${JSON.stringify(state)}`);
    }
    assert.deepEqual(ben.errors, [], 'no page errors on Ben\'s page');
  } finally {
    if (sides) {
      await sides.ada.close();
      await sides.ben.close();
    }
    await server.close();
  }
});
