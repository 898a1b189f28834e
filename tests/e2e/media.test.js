// The real program: the app's page may capture the microphone and camera for calls (here from
// the engine's fake devices), and nothing else is granted to it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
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

test('a grant is kept nowhere: after a restart the page is asked again, and the profile writes no permission file', async () => {
  const state = (name) => app.cdp.evaluate(`navigator.permissions.query({ name: '${name}' }).then((s) => s.state)`);
  assert.deepEqual(await capture('{ audio: true, video: true }'), { kinds: ['audio', 'video'] });
  const home = app.home;
  await stopApp(app);
  app = await launchApp({ home, env: { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream' } });
  // A grant kept in the profile would read "granted" in the new program.
  assert.equal(await state('microphone'), 'prompt');
  assert.equal(await state('camera'), 'prompt');
  const kept = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (/permission/i.test(entry.name)) kept.push(file);
    }
  };
  walk(home);
  assert.deepEqual(kept, []);
  assert.deepEqual(await capture('{ audio: true }'), { kinds: ['audio'] });
});
