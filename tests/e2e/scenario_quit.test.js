// Quitting during a call, with two real programs on one development server inside a network
// namespace that has nothing but loopback: Ada and Ben in a voice call, Ben presses Ctrl+Q in his
// window (a real key press through the X server). Ben's tile leaves Ada's call within a few
// seconds, because Ben's program left the call before it ended (the server would otherwise keep
// Ben in it for its 30 s grace period), and Ben's program exits with code 0.
// Screenshots: build/screens/e2e-quit-<step>-<A|B>.png.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('../../devserver/app.js');
const { Person, loopbackOnly, until, evaluate, delay } = require('./support/people');
const { x11, mainWindow } = require('./support/app');

const PASSWORD = 'lumra-demo-2025';
const BOUND_MS = 30000;
// Ada's side must see Ben go well before the server's grace period (30 s) would end his place.
const GONE_MS = 10000;

const A = new Person('A', 'ada@harbor.test', 'Ada Lind');
const B = new Person('B', 'ben@harbor.test', 'Ben Ortiz');
let server = null;

async function shots(step) {
  for (const person of [A, B]) if (person.app && !person.app.exited) await person.screenshot(`quit-${step}`).catch(() => {});
}

// Runs in Ada's page: from now on, a promise of the moment her stage shows no tile but her own
// (or no stage at all), or of null once `limitMs` have passed without it.
function watchPartnerTile(limitMs) {
  const gone = () => document.getElementById('call').hidden || !document.querySelector('#call .tile:not(.tile-me)');
  window.__partnerGone = new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      if (!gone()) return;
      observer.disconnect();
      clearTimeout(limit);
      resolve(Date.now());
    });
    const limit = setTimeout(() => {
      observer.disconnect();
      resolve(null);
    }, limitMs);
    observer.observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  return gone();
}

test.before(async () => {
  assert.ok(loopbackOnly(), 'the suite runs inside a loopback-only network namespace (see tests/CMakeLists.txt)');
  server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  for (const person of [B, A]) await person.start(server.origins.base + '/');
});

test.after(async () => {
  for (const person of [A, B]) await person.stop().catch(() => {});
  if (server) await server.close();
});

test('Ben quits with Ctrl+Q during a call: his tile leaves Ada\'s call within seconds, and his program exits with code 0', async () => {
  try {
    // Ben first, so that Ada finds his keys.
    await B.signIn(PASSWORD, BOUND_MS);
    await A.signIn(PASSWORD, BOUND_MS);
    await A.hands.click('#timeline button.secondary', 'New message');
    await A.hands.fill('#dialogs input[type="search"]', 'Ben');
    await A.hands.click('#dialogs .person', 'Ben Ortiz');
    await until('the conversation with Ben to open', async () => (await evaluate(A, () => document.getElementById('conv-title').textContent)).includes('Ben Ortiz'));
    await A.hands.fill('#composer-input', 'A quick call?');
    await A.hands.press('Enter');
    await until('the conversation in Ben\'s list', async () => (await evaluate(B, () => Array.from(document.querySelectorAll('#conversations .conv-name')).map((n) => n.textContent))).includes('Ada Lind'), BOUND_MS);

    await A.hands.click('#conv-actions button[aria-label="Start a voice call"]');
    await B.hands.click('#incoming .incoming button[aria-label="Join with audio"]', undefined, { timeoutMs: BOUND_MS });
    await until('Ben\'s tile on Ada\'s stage', () => evaluate(A, () => !document.getElementById('call').hidden &&
      document.querySelectorAll('#call .tile:not(.tile-me)').length === 1), BOUND_MS);
    await until('Ada\'s tile on Ben\'s stage', () => evaluate(B, () => !document.getElementById('call').hidden &&
      document.querySelectorAll('#call .tile:not(.tile-me)').length === 1), BOUND_MS);
    await shots('in-call');

    assert.equal(await evaluate(A, watchPartnerTile, GONE_MS), false, 'Ben\'s tile is there before he quits');
    const window = await mainWindow(B.app);
    const pressed = Date.now();
    x11(B.app, 'key', window.id, 'ctrl+q');
    const gone = await A.page.evaluate('window.__partnerGone', GONE_MS + 5000);
    assert.ok(gone, `Ben's tile still on Ada's stage ${GONE_MS} ms after his Ctrl+Q`);
    console.log(`Ben's tile left Ada's stage ${gone - pressed} ms after his Ctrl+Q`);

    const exited = await Promise.race([B.app.exit, delay(GONE_MS).then(() => null)]);
    assert.deepEqual(exited, { code: 0, signal: null }, 'Ben\'s program ended by itself, with code 0');
    await shots('after-quit');
  } catch (error) {
    await shots('failure');
    for (const person of [A, B]) console.log(`# ${person.name}'s program said:\n${person.app.stderr.replace(/^/gm, '#   ')}`);
    throw error;
  }
});
