// Screen sharing in the real program: "Share screen" in a call opens the program's own picker
// (a dialog listing the display's screens and other programs' windows), Cancel refuses, choosing
// the X display's screen or a window gives the page that picture, and the call stage's banner
// names what is shared. The sign-in window's account page (not ours) gets no capture and no
// picker. Pictures: build/screens/share-*.png.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { startServer } = require('../../devserver/app.js');
const { Person, Hands, until, SCREENS, evaluate } = require('./support/people');
const { x11 } = require('./support/app');
const { PICKER_TITLE, picker, answerPicker, pickerGone } = require('./support/screen_picker');

const PASSWORD = 'lumra-demo-2025';
const BOUND_MS = 30000;
const DECOY_TITLE = 'Decoy notes';
const ada = new Person('share', 'ada@harbor.test', 'Ada Lind');
let server = null;
let decoy = null;

const SHARE = '#call .call-controls button[aria-label="Share screen"]';

// Runs in the page: what the call stage shows about sharing, and the picture of the self tile.
function sharing() {
  const button = document.querySelector('#call .call-controls button[aria-label="Share screen"]');
  const banner = document.querySelector('#call .call-sharing');
  const video = document.querySelector('#call .tile-me video');
  const track = video && video.srcObject ? video.srcObject.getVideoTracks()[0] : null;
  const settings = track ? track.getSettings() : null;
  return {
    button: button ? button.title : null,
    banner: banner && !banner.hidden && banner.getClientRects().length ? banner.textContent : null,
    surface: settings ? settings.displaySurface || null : null,
    size: settings && settings.displaySurface ? [settings.width, settings.height] : null,
    toasts: Array.from(document.querySelectorAll('#toasts > div')).map((t) => t.textContent),
  };
}

function clearToasts() {
  return evaluate(ada, () => { document.getElementById('toasts').textContent = ''; return true; });
}

function shootWindow(id, name) {
  fs.mkdirSync(SCREENS, { recursive: true });
  const file = path.join(SCREENS, `share-${name}.png`);
  execFileSync('import', ['-display', ada.app.xvfb.display, '-window', String(id), file]);
  assert.ok(fs.statSync(file).size > 1000);
}

async function shootPage(name) {
  const { data } = await ada.page.send('Page.captureScreenshot', { format: 'png' }, 30000);
  fs.mkdirSync(SCREENS, { recursive: true });
  fs.writeFileSync(path.join(SCREENS, `share-${name}.png`), Buffer.from(data, 'base64'));
}

test.before(async () => {
  server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  await ada.start(server.origins.base + '/');
});

test.after(async () => {
  if (decoy) decoy.kill('SIGTERM');
  await ada.stop().catch(() => {});
  if (server) await server.close();
});

test('the account page in the sign-in window gets no display capture and no picker', async () => {
  await until('the signed-out card', async () => (await ada.screen()) === 'gate' &&
    (await ada.page.evaluate("Boolean(document.querySelector('#gate-card button.primary'))")), BOUND_MS);
  await ada.hands.click('#gate-card button.primary');
  const account = await ada.accountPage();
  try {
    const asked = await account.evaluate(`navigator.mediaDevices.getDisplayMedia({ video: true }).then(
      (stream) => { stream.getTracks().forEach((t) => t.stop()); return 'granted'; }, (e) => e.name)`);
    assert.equal(asked, 'NotAllowedError');
    assert.deepEqual(x11(ada.app, 'mapped', PICKER_TITLE), [], 'no picker for a page that is not ours');
    const hands = new Hands(account);
    await hands.fill('#email', ada.email);
    await hands.fill('#password', PASSWORD);
    await hands.click('#submit');
  } finally {
    account.close();
  }
  await until('Ada in the app', async () => (await ada.screen()) === 'app', BOUND_MS);
});

test('a voice call in a channel of her own, with the screen button', async () => {
  await ada.hands.click('#conversations button[aria-label="New channel"]');
  await ada.hands.fill('#dialogs input[placeholder="incident-response"]', 'screen-review');
  await ada.hands.click('#dialogs .dialog-actions .primary');
  await until('the new channel to open', async () => (await evaluate(ada, () => document.getElementById('conv-title').textContent)).includes('screen-review'));
  await ada.hands.click('#conv-actions button[aria-label="Start a voice call"]', undefined, { timeoutMs: BOUND_MS });
  await until('the call stage', () => evaluate(ada, (s) => Boolean(document.querySelector(s)), SHARE), BOUND_MS);
  assert.deepEqual(await evaluate(ada, sharing), { button: 'Share your screen', banner: null, surface: null, size: null, toasts: [] });
});

test('Share screen opens the picker, which lists the display; Cancel refuses and nothing is shared', async () => {
  await clearToasts();
  // Notes how the page's capture request ends, so the test waits on that answer.
  await evaluate(ada, () => {
    const media = navigator.mediaDevices;
    const ask = media.getDisplayMedia;
    window.__shareAnswer = null;
    media.getDisplayMedia = function (...args) {
      media.getDisplayMedia = ask;
      return ask.apply(media, args).then(
        (stream) => { window.__shareAnswer = 'granted'; return stream; },
        (error) => { window.__shareAnswer = error.name; throw error; });
    };
    return true;
  });
  await ada.hands.click(SHARE);
  const window = await picker(ada.app);
  assert.ok(window.width >= 380, `the picker has room for its lists: ${JSON.stringify(window)}`);
  shootWindow(window.id, 'picker');
  x11(ada.app, 'key', window.id, 'Escape');
  await pickerGone(ada.app);
  // The page's refusal path: its capture request is refused, the stage stays as it was, and a
  // cancelled picker is not reported as a failure.
  assert.equal(await until('the refusal to reach the page', () => evaluate(ada, () => window.__shareAnswer), BOUND_MS), 'NotAllowedError');
  assert.deepEqual(await evaluate(ada, sharing), { button: 'Share your screen', banner: null, surface: null, size: null, toasts: [] });
});

test('two requests at once get one picker at a time, and each Cancel refuses its own', async () => {
  await clearToasts();
  const asked = evaluate(ada, () => {
    const ask = () => navigator.mediaDevices.getDisplayMedia({ video: true, audio: false }).then(
      (stream) => { stream.getTracks().forEach((t) => t.stop()); return 'granted'; }, (e) => e.name);
    return Promise.all([ask(), ask()]);
  });
  for (let i = 0; i < 2; i++) {
    const window = await picker(ada.app);
    assert.deepEqual(x11(ada.app, 'mapped', PICKER_TITLE), [window.id], 'one picker on the display');
    x11(ada.app, 'key', window.id, 'Escape');
    await until('that picker to go', () => !x11(ada.app, 'mapped', PICKER_TITLE).includes(window.id));
  }
  assert.deepEqual(await asked, ['NotAllowedError', 'NotAllowedError']);
  await pickerGone(ada.app);
});

test('choosing the screen gives the page the whole X display, and the banner names it until sharing stops', async () => {
  await clearToasts();
  await ada.hands.click(SHARE);
  // Nothing is chosen at first (the first row only has the keyboard focus), so Return alone
  // shares nothing; Space chooses that row, the display, and Return shares it.
  const window = await answerPicker(ada.app, 'Return', 'space');
  // The row turns to the selection's colour once the picker has handled both keys, so Return
  // had left it open.
  await until('the display chosen in the picker', () => {
    const column = x11(ada.app, 'pixels', window.id, ...[48, 53, 58, 63, 68].map((y) => `100,${y}`));
    return column.some(([r, , b]) => r < 120 && b > 150);
  });
  assert.equal((await evaluate(ada, sharing)).button, 'Share your screen', 'nothing shared before Share');
  shootWindow(window.id, 'picker-chosen');
  x11(ada.app, 'key', window.id, 'Return');
  await pickerGone(ada.app);
  const shared = await until('the screen on the self tile', async () => {
    const now = await evaluate(ada, sharing);
    return now.button === 'Stop sharing' && now.surface && now.banner ? now : null;
  }, BOUND_MS);
  assert.equal(shared.surface, 'monitor');
  assert.deepEqual(shared.size, [1600, 1000], 'the Xvfb screen, whole');
  assert.match(shared.banner, /^You are sharing \u201c(Entire screen|Screen \d+)\u201d$/);
  assert.deepEqual(shared.toasts, []);
  await shootPage('banner-screen');

  await ada.hands.click(SHARE);
  await until('the share to stop', async () => {
    const now = await evaluate(ada, sharing);
    return now.button === 'Share your screen' && now.banner === null ? now : null;
  }, BOUND_MS);
});

test('a window of another program can be chosen instead, and the banner names that window', async () => {
  decoy = spawn('/usr/bin/python3', [path.join(__dirname, 'support', 'x11.py'), 'decoy', DECOY_TITLE], {
    env: { ...process.env, DISPLAY: ada.app.xvfb.display }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    readline.createInterface({ input: decoy.stdout }).once('line', resolve);
    decoy.once('exit', (code) => reject(new Error(`the decoy window ended: ${code}`)));
  });
  await ada.hands.click(SHARE);
  const window = await picker(ada.app);
  shootWindow(window.id, 'picker-with-window');
  // Tab to the window list, then the row whose name starts with "d".
  x11(ada.app, 'key', window.id, 'Tab');
  x11(ada.app, 'key', window.id, 'd');
  x11(ada.app, 'key', window.id, 'Return');
  await pickerGone(ada.app);
  const shared = await until('the window on the self tile', async () => {
    const now = await evaluate(ada, sharing);
    return now.button === 'Stop sharing' && now.surface && now.banner ? now : null;
  }, BOUND_MS);
  assert.equal(shared.surface, 'window');
  assert.deepEqual(shared.size, [320, 200], 'the decoy window alone');
  assert.equal(shared.banner, `You are sharing the window \u201c${DECOY_TITLE}\u201d`);
  await shootPage('banner-window');
  await ada.hands.click(SHARE);
  await until('the share to stop', async () => (await evaluate(ada, sharing)).banner === null, BOUND_MS);
});
