// A video call between two real programs on one development server, inside a network namespace
// that has nothing but loopback, with the engine's fake camera and microphone (the programs
// grant their pages the media themselves): A calls B, B answers with video from the ring card
// and lands in the call's conversation, audio and video arrive both ways (the peer
// connections' own statistics), and A's shared screen (the whole X display, chosen in the
// program's picker) reaches B until A stops sharing. Then a server that keeps B off the list of
// A's next call: B's program joins for real and sends its signed offer, which the server passes on;
// A's program does not answer it and sends B nothing. Screenshots: build/screens/e2e-call-<step>-<A|B>.png.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('../../devserver/app.js');
const { Person, loopbackOnly, until, partnerPicture, evaluate } = require('./support/people');
const { answerPicker } = require('./support/screen_picker');

const PASSWORD = 'lumra-demo-2025';
const BOUND_MS = 30000;

const A = new Person('A', 'ada@harbor.test', 'Ada Lind');
const B = new Person('B', 'ben@harbor.test', 'Ben Ortiz');
let server = null;

// Keeps every peer connection the page makes, to read its statistics; the page is not changed.
function watchConnections() {
  if (window.__pcs) return;
  const Real = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = function (config) {
    const pc = new Real(config);
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Real.prototype;
}

// Per open connection: its state and the bytes and frames received, by kind.
async function received() {
  const out = [];
  for (const pc of window.__pcs.filter((p) => p.connectionState !== 'closed')) {
    const got = { state: pc.connectionState, audio: 0, video: 0, frames: 0 };
    (await pc.getStats()).forEach((r) => {
      if (r.type !== 'inbound-rtp') return;
      got[r.kind] += r.bytesReceived;
      if (r.kind === 'video') got.frames += r.framesDecoded || 0;
    });
    out.push(got);
  }
  return out;
}

// The partner's picture as this page shows it.
// Waits until media keeps arriving at `person` over one connected peer connection.
async function flowing(person, kinds) {
  let list = [];
  const first = await until(`${person.label}'s connection`, async () => {
    list = await evaluate(person, received);
    return list.length === 1 && list[0].state === 'connected' ? list[0] : null;
  }, BOUND_MS).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(list)}`);
  });
  let now = first;
  try {
    await until(`${kinds.join(' and ')} arriving at ${person.label}`, async () => {
      [now] = await evaluate(person, received);
      return now && kinds.every((kind) => now[kind] > first[kind]) && (!kinds.includes('video') || now.frames > first.frames);
    }, BOUND_MS, 250);
  } catch (error) {
    throw new Error(`${error.message}: ${JSON.stringify(first)} then ${JSON.stringify(now)}`);
  }
}

async function hook(path, body, method = 'POST') {
  const reply = await fetch(`${server.origins.base}/__test/${path}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(reply.status, 200, `hook ${path}`);
  return reply.json();
}

function signIn(person) {
  return person.signIn(PASSWORD, 30000);
}

async function shots(step) {
  for (const person of [A, B]) if (person.app) await person.screenshot(`call-${step}`).catch(() => {});
}

test.before(async () => {
  assert.ok(loopbackOnly(), 'the suite runs inside a loopback-only network namespace (see tests/CMakeLists.txt)');
  server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  for (const person of [B, A]) {
    await person.start(server.origins.base + '/');
    // From every later load of the page on, and in the page shown now.
    await person.page.send('Page.addScriptToEvaluateOnNewDocument', { source: `(${watchConnections})()` });
    await evaluate(person, watchConnections);
  }
});

test.after(async () => {
  for (const person of [A, B]) await person.stop().catch(() => {});
  if (server) await server.close();
});

test('a video call between two programs: media both ways, then A\'s screen on B\'s side until A stops sharing', async () => {
  try {
    // B first, so that A finds B's keys.
    await signIn(B);
    await signIn(A);
    await A.hands.click('#timeline button.secondary', 'New message');
    await A.hands.fill('#dialogs input[type="search"]', 'Ben');
    await A.hands.click('#dialogs .person', 'Ben Ortiz');
    await until('the conversation with Ben to open', async () => (await evaluate(A, () => document.getElementById('conv-title').textContent)).includes('Ben Ortiz'));
    await A.hands.fill('#composer-input', 'Can we talk?');
    await A.hands.press('Enter');
    await until('the conversation in B\'s list', async () => (await evaluate(B, () => Array.from(document.querySelectorAll('#conversations .conv-name')).map((n) => n.textContent))).includes('Ada Lind'), BOUND_MS);
    // B is not looking at that conversation: the card's "Join with video" must bring it to screen.
    assert.doesNotMatch(await evaluate(B, () => document.getElementById('conv-title').textContent), /Ada Lind/);

    await A.hands.click('#conv-actions button[aria-label="Start a video call"]');
    await B.hands.click('#incoming .incoming button[aria-label="Join with video"]', undefined, { timeoutMs: BOUND_MS });
    await flowing(A, ['audio', 'video']);
    await flowing(B, ['audio', 'video']);
    const seenByB = await evaluate(B, () => ({
      title: document.getElementById('conv-title').textContent,
      stage: document.getElementById('call').className,
      tiles: document.querySelectorAll('#call .tile').length,
    }));
    assert.match(seenByB.title, /Ada Lind/, 'B answered with video and sees the call\'s conversation');
    assert.deepEqual([seenByB.stage, seenByB.tiles], ['call', 2], 'with the full stage');
    const camera = await until('A\'s camera on B\'s side', () => evaluate(B, partnerPicture), BOUND_MS);
    await shots('connected');

    // A shares the screen: in the program's picker, the whole display (1600 × 1000).
    await A.hands.click('#call .call-controls button[aria-label="Share screen"]');
    await answerPicker(A.app, 'space', 'Return');
    await until('A sharing', async () => (await evaluate(A, () => document.querySelector('#call .call-controls button[aria-label="Share screen"]').title)) === 'Stop sharing', BOUND_MS);
    assert.deepEqual(await evaluate(A, () => Array.from(document.querySelectorAll('#toasts > div')).map((t) => t.textContent)), [], 'no failure said');
    const screen = await until('A\'s screen on B\'s side', async () => {
      const picture = await evaluate(B, partnerPicture);
      return picture && Math.abs(picture.width / picture.height - 1.6) < 0.02 ? picture : null;
    }, BOUND_MS, 250);
    assert.notDeepEqual(screen, camera);
    await shots('screen-shared');

    await A.hands.click('#call .call-controls button[aria-label="Share screen"]');
    await until('A\'s camera back on B\'s side', async () => {
      const picture = await evaluate(B, partnerPicture);
      return picture && Math.abs(picture.width / picture.height - camera.width / camera.height) < 0.02;
    }, BOUND_MS, 250);
    await flowing(B, ['audio', 'video']);
    await shots('screen-stopped');

    await A.hands.click('#call .call-controls button[aria-label="Leave call"]');
    await until('the call to end on both sides', async () => (await evaluate(A, () => document.getElementById('call').hidden)) &&
      (await evaluate(B, () => document.getElementById('call').hidden)), BOUND_MS);
  } finally {
    await shots('end');
  }
});

test('a signed offer from B\'s program, which the server keeps off A\'s list of the call, is not answered and gets no media', async () => {
  try {
    const state = await hook('state', undefined, 'GET');
    const ada = state.users.find((u) => u.email === A.email).id;
    const ben = state.users.find((u) => u.email === B.email).id;
    const channel = state.channels.find((c) => c.kind === 'direct').id;
    const made = { A: await evaluate(A, () => window.__pcs.length), B: await evaluate(B, () => window.__pcs.length) };

    await A.hands.click('#conv-actions button[aria-label="Start a voice call"]');
    const join = '#incoming .incoming button[aria-label="Join with audio"]';
    await until('the ring on B\'s side', () => evaluate(B, (sel) => Boolean(document.querySelector(sel)), join), BOUND_MS);
    // From here on the server does not tell A that B joined, but passes on what B's program signs.
    await hook('frames/withhold', { user: ada, type: 'call', channel });
    await hook('requests', undefined, 'DELETE');
    await B.hands.click(join);

    // B's program offers to A, and every signal it made has reached the server.
    const offered = await until('B\'s offer and its candidates', () => evaluate(B, (n) => {
      const pc = window.__pcs[n];
      if (!pc || !pc.localDescription || pc.localDescription.type !== 'offer' || pc.iceGatheringState !== 'complete') return null;
      return pc.localDescription.sdp.split('\n').filter((line) => line.startsWith('a=candidate')).length;
    }, made.B), BOUND_MS, 100);
    await until('B\'s signals at the server', async () => ((await hook('requests', undefined, 'GET')).frames_in.signal || 0) >= offered + 2, BOUND_MS, 100);
    // A frame the server sends A after those signals: once A shows it, A has taken them.
    await hook('frames', { user: ada, frame: { type: 'typing', channel, user: ben } });
    await until('A to take the frames after the offer', async () => (await evaluate(A, () => document.getElementById('typing').textContent)).includes('Ben Ortiz'), BOUND_MS);

    const seenByA = await evaluate(A, () => ({ made: window.__pcs.length, peers: window.LumraCalls.diagnostics().peers, tiles: document.querySelectorAll('#call .tile').length }));
    assert.deepEqual(seenByA, { made: made.A, peers: [], tiles: 1 }, 'A made no connection for B and shows only itself');
    const atB = await evaluate(B, received);
    assert.deepEqual(atB.map((c) => [c.state === 'connected', c.audio, c.video]), [[false, 0, 0]], 'nothing reaches B');
    await shots('unlisted-offer');

    await A.hands.click('#call .call-controls button[aria-label="Leave call"]');
    await until('the call to end on both sides', async () => (await evaluate(A, () => document.getElementById('call').hidden)) &&
      (await evaluate(B, () => document.getElementById('call').hidden)), BOUND_MS);
    assert.equal(await evaluate(A, () => window.__pcs.length), made.A, 'A never made a connection for B');
  } catch (error) {
    await shots('unlisted-failure');
    throw error;
  }
});
