// The real program: the app's page may capture the microphone and camera for calls (here from
// the engine's fake devices), and nothing else is granted to it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchApp, stopApp } = require('./support/app');

let app;
test.before(async () => {
  app = await launchApp({
    env: { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream' },
  });
});
test.after(async () => { await stopApp(app); });

async function capture(constraints) {
  return app.cdp.evaluate(`navigator.mediaDevices.getUserMedia(${constraints}).then(
    (stream) => { const kinds = stream.getTracks().map((t) => t.kind).sort(); stream.getTracks().forEach((t) => t.stop());
      return { kinds }; },
    (e) => ({ error: e.name }))`);
}

test('the page gets the microphone and the camera', async () => {
  assert.deepEqual(await capture('{ audio: true }'), { kinds: ['audio'] });
  assert.deepEqual(await capture('{ audio: true, video: true }'), { kinds: ['audio', 'video'] });
});

test('other permissions stay refused', async () => {
  const geo = await app.cdp.evaluate(`new Promise((resolve) => navigator.geolocation.getCurrentPosition(
    () => resolve('granted'), (e) => resolve(e.code === 1 ? 'denied' : 'error ' + e.code), { timeout: 5000 }))`);
  assert.equal(geo, 'denied');
});
