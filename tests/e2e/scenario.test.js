// Two real programs and one development server, inside a network namespace of their own that
// has nothing but loopback: Ada (A) on a desktop with a session bus, an unlocked keyring and a
// notification service, and Ben (B) on one without. They sign in through the sign-in window,
// share a channel, write, rename, send files, react, edit and delete, call each other, live
// through a server outage and restart their programs. Every step leaves a screenshot of both
// windows in build/screens/e2e-<step>-<A|B>.png.
//
// A step that fails only because of a fault another open issue is fixing is marked with that
// issue's title (a node:test `todo`): it still runs in full and reports what it found.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { startServer } = require('../../devserver/app.js');
const { Person, startDesktopBus, stopDesktopBus, loopbackOnly, until, delay, partnerPicture, evaluate, messageTool, attach } = require('./support/people');
const { answerPicker } = require('./support/screen_picker');

const PASSWORD = 'lumra-demo-2025';
// How long a change may take to reach the other program.
const BOUND_MS = 10000;

const KNOWN = {
  // Known failures: the open issue whose fault the step (or part of a step) meets, by its title.
};

const A = new Person('A', 'ada@harbor.test', 'Ada Lind');
const B = new Person('B', 'ben@harbor.test', 'Ben Ortiz');
const people = [A, B];
const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-scenario-server-'));
let server = null;
let ports = null;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function startDevServer() {
  server = await startServer({
    port: ports.base, altPort: ports.alt, stateFile: path.join(stateDir, 'state.json'), testHooks: true, log: 'quiet',
  });
}

const baseUrl = () => `http://127.0.0.1:${ports.base}/`;

async function shots(step) {
  for (const person of people) if (person.app) await person.screenshot(step);
}

// Runs one step; a step that failed leaves its screenshots too.
function step(number, name, body) {
  const options = KNOWN[number] ? { todo: KNOWN[number] } : {};
  test(`${number}. ${name}`, options, async (t) => {
    try {
      await body(t);
    } finally {
      await shots(number).catch(() => {});
    }
  });
}

// ---- what a person sees

function sidebarNames(person) {
  return evaluate(person, () => Array.from(document.querySelectorAll('#conversations .conv-name')).map((n) => n.textContent));
}

function headerTitle(person) {
  return evaluate(person, () => document.getElementById('conv-title').textContent);
}

// The open timeline: one entry per message row, with the text as shown.
function timeline(person) {
  return evaluate(person, () => Array.from(document.querySelectorAll('#timeline .msg')).map((row) => {
    const text = row.querySelector('.msg-text');
    return text ? text.textContent : '';
  }));
}

async function sees(person, what, check, timeoutMs = BOUND_MS) {
  const started = Date.now();
  try {
    await until(`${person.label} to see ${what}`, check, timeoutMs, 50);
  } catch (error) {
    const shown = await rows(person).catch(() => []);
    throw new Error(`${error.message}; ${person.label}'s timeline: ${JSON.stringify(shown.map((r) => r.text))}`);
  }
  return Date.now() - started;
}

// ---- the run

test.before(async () => {
  assert.ok(loopbackOnly(), 'the suite runs inside a loopback-only network namespace (see tests/CMakeLists.txt)');
  ports = { base: await freePort(), alt: await freePort() };
  await startDevServer();
  A.bus = await startDesktopBus(A.home);
  for (const person of people) await person.start(baseUrl());
});

test.after(async () => {
  for (const person of people) await person.stop().catch(() => {});
  await stopDesktopBus(A.bus);
  if (server) await server.close();
});

function signIn(person) {
  return person.signIn(PASSWORD);
}

step(1, 'both sign in through the sign-in window; A creates a channel and invites B', async () => {
  // B first, so that A finds B's keys when inviting.
  await signIn(B);
  await signIn(A);
  await A.hands.click('#conversations button[aria-label="New channel"]');
  await A.hands.fill('#dialogs input[placeholder="incident-response"]', 'launch-review');
  await A.hands.click('#dialogs .dialog-actions .primary');
  await until('the new channel to open', async () => (await headerTitle(A)).includes('launch-review'));
  await A.hands.click('#conv-actions button[aria-label="Details"]');
  await A.hands.click('#details button', 'Add people');
  await A.hands.fill('#dialogs .picker input[type="search"]', 'Ben');
  await A.hands.click('#dialogs .person', 'Ben Ortiz');
  await A.hands.click('#dialogs .dialog-actions .primary', 'Add');
  await until('the dialog to close', () => evaluate(A, () => !document.querySelector('#dialogs .dialog')));
  await sees(B, 'the channel in the sidebar', async () => (await sidebarNames(B)).includes('launch-review'));
});

// The rows of the open timeline with what each shows: text, marks, mentions, reactions.
function rows(person) {
  return evaluate(person, () => Array.from(document.querySelectorAll('#timeline .msg')).map((row) => {
    const text = row.querySelector('.msg-text');
    return {
      id: row.dataset.id,
      text: text ? text.textContent : '',
      strong: Array.from(row.querySelectorAll('.msg-text strong')).map((n) => n.textContent),
      em: Array.from(row.querySelectorAll('.msg-text em')).map((n) => n.textContent),
      mentions: Array.from(row.querySelectorAll('.msg-text .mention')).map((n) => n.textContent),
      self: Boolean(row.querySelector('.mention-self')),
      edited: Boolean(row.querySelector('.edited')),
      reactions: Array.from(row.querySelectorAll('.reaction')).map((r) => r.textContent),
      images: Array.from(row.querySelectorAll('.msg-image img')).map((i) => [i.naturalWidth, i.naturalHeight]),
      files: Array.from(row.querySelectorAll('.file-chip b')).map((b) => b.textContent),
      pending: row.classList.contains('pending'),
      failed: row.classList.contains('failed'),
    };
  }));
}

const lastRow = async (person) => (await rows(person)).pop();

function sidebarRow(person, name) {
  return evaluate(person, (wanted) => {
    const row = Array.from(document.querySelectorAll('#conversations .conv-name')).find((n) => n.textContent === wanted);
    if (!row) return null;
    const button = row.closest('button');
    const badge = button.querySelector('.badge');
    return { active: button.classList.contains('active'), unread: button.classList.contains('unread'), badge: badge ? badge.textContent : null };
  }, name);
}

// What A's first message shows once its marks are drawn.
const FIRST = 'Ship it today with care @Ben Ortiz 🚀';

step(2, 'messages both ways with marks, a mention and emoji; typing and unread', async () => {
  // A writes while B looks elsewhere: B's sidebar marks the channel, with the mention counted.
  await A.hands.click('#composer-input');
  await A.hands.type('Ship it **today** with _care_ @Be');
  await A.hands.click('#mention-menu .mention-option', 'Ben Ortiz');
  await A.hands.type('🚀');
  await A.hands.press('Enter');
  const toB = await sees(B, 'the unread mention in the sidebar', async () => {
    const row = await sidebarRow(B, 'launch-review');
    return row && row.unread && row.badge === '1';
  });
  await B.hands.click('#conversations .conv-name', 'launch-review');
  await sees(B, 'the first message', async () => (await timeline(B)).includes(FIRST));
  const first = await lastRow(B);
  assert.deepEqual([first.strong, first.em, first.mentions, first.self], [['today'], ['care'], ['@Ben Ortiz'], true]);
  await sees(B, 'the channel read', async () => {
    const row = await sidebarRow(B, 'launch-review');
    return row && !row.unread && row.badge === null;
  });

  // B types: A sees it while B is typing, then the reply itself.
  await B.hands.click('#composer-input');
  await B.hands.type('Thanks 👍 see you at `10:00`');
  await sees(A, 'B typing', () => evaluate(A, () => document.getElementById('typing').textContent.includes('Ben Ortiz is typing')));
  await B.hands.press('Enter');
  const toA = await sees(A, 'the reply', async () => (await timeline(A)).includes('Thanks 👍 see you at 10:00'));
  assert.equal(await evaluate(A, () => document.querySelector('#timeline .msg:last-of-type .msg-text code').textContent), '10:00');
  await sees(A, 'the typing line cleared', () => evaluate(A, () => document.getElementById('typing').textContent === ''));
  assert.deepEqual(await timeline(A), await timeline(B));
  console.log(`# A to B ${toB} ms, B to A ${toA} ms`);
});

step(3, "A renames the channel: B's sidebar and header change live", async () => {
  await A.hands.click('#details button', 'Edit name and topic');
  await A.hands.click('#dialogs form input[type="text"]');
  await A.hands.clearField();
  await A.hands.type('launch-go');
  await A.hands.click('#dialogs .dialog-actions .primary', 'Save');
  await until('A\'s header', async () => (await headerTitle(A)).includes('launch-go'));
  const ms = await sees(B, 'the new name in the sidebar and the header', async () =>
    (await sidebarNames(B)).includes('launch-go') && (await headerTitle(B)).includes('launch-go'));
  assert.ok(!(await sidebarNames(B)).includes('launch-review'));
  console.log(`# rename reached B in ${ms} ms`);
  // The composer's placeholder and the timeline's first row follow on both sides.
  const named = (person) => evaluate(person, () => [document.getElementById('composer-input').placeholder,
    (document.querySelector('#timeline .timeline-start h2') || {}).textContent]);
  for (const person of people) {
    await sees(person, 'the new name in the composer and the timeline', async () =>
      JSON.stringify(await named(person)) === JSON.stringify(['Message #launch-go', 'launch-go']));
  }
});

// A small PNG of one colour, `width` by `height`.
function png(width, height, [r, g, b]) {
  const zlib = require('node:zlib');
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = table[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const line = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => line)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

step(4, 'A sends an image and a 5 MB file: B draws the image and saves the file byte-identical', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-scenario-files-'));
  const image = path.join(dir, 'chart.png');
  fs.writeFileSync(image, png(96, 64, [32, 160, 96]));
  const data = crypto.randomBytes(5 * 1024 * 1024);
  const file = path.join(dir, 'dataset.bin');
  fs.writeFileSync(file, data);

  await attach(A, [image, file]);
  // A person waits for the chips to stop saying "encrypting" before sending.
  const picked = Date.now();
  const chips = await until('both files encrypted and uploaded', async () => {
    const shown = await evaluate(A, () => Array.from(document.querySelectorAll('#attachments .pending-file')).map((c) => c.textContent));
    return shown.length === 2 && shown.every((t) => !t.includes('encrypting')) ? shown : null;
  }, 60000);
  assert.deepEqual(chips, ['chart.png', 'dataset.bin']);
  const uploaded = Date.now() - picked;
  await A.hands.click('#composer-input');
  await A.hands.type('The chart and the data');
  await A.hands.press('Enter');
  const ms = await sees(B, 'the image drawn and the file offered', async () => {
    const row = await lastRow(B);
    return row.text === 'The chart and the data' && row.images.length === 1 && row.images[0][0] > 0 && row.files.length === 1;
  }, 60000);
  const row = await lastRow(B);
  assert.deepEqual([row.images, row.files], [[[96, 64]], ['dataset.bin']]);

  await B.hands.click('#timeline .msg:last-of-type .file-chip');
  const saved = path.join(B.home, 'Downloads', 'dataset.bin');
  await until('the saved file', () => fs.existsSync(saved) && fs.statSync(saved).size === data.length, 60000);
  assert.equal(sha256(fs.readFileSync(saved)), sha256(data));
  await sees(B, 'where it was saved', () => evaluate(B, () => document.getElementById('toasts').textContent.includes('Saved to Downloads/dataset.bin')));
  console.log(`# both files encrypted and uploaded in ${uploaded} ms; the message reached B in ${ms} ms`);
});

const textOf = async (person, id) => {
  const row = (await rows(person)).find((r) => r.id === id);
  return row ? row : null;
};

step(5, 'reactions, edit and delete reach the other side', async () => {
  // B reacts to A's first message.
  const first = await messageTool(B, FIRST, 'React');
  await B.hands.click(`#timeline .msg[data-id="${first}"] .react-picker button`, '🎉');
  await sees(A, 'the reaction', async () => {
    const row = await textOf(A, first);
    return row && row.reactions.join() === '🎉1';
  });
  // A adds the same one: two.
  await A.hands.click(`#timeline .msg[data-id="${first}"] .reaction`);
  await sees(B, 'the second reaction', async () => (await textOf(B, first)).reactions.join() === '🎉2');

  // A edits the message.
  await messageTool(A, FIRST, 'Edit');
  await A.hands.click('#dialogs textarea');
  await A.hands.clearField();
  await A.hands.type('Ship it **tomorrow** @Ben Ortiz 🚀');
  await A.hands.click('#dialogs .dialog-actions .primary', 'Save');
  await sees(B, 'the edit', async () => {
    const row = await textOf(B, first);
    return row && row.text === 'Ship it tomorrow @Ben Ortiz 🚀' && row.edited && row.strong.join() === 'tomorrow';
  });
  assert.equal((await textOf(B, first)).reactions.join(), '🎉2', 'the reactions stay with the edited message');

  // B deletes its own reply.
  const reply = await messageTool(B, 'Thanks 👍 see you at 10:00', 'Delete');
  await B.hands.click('#dialogs .dialog-actions .danger', 'Delete');
  await sees(A, 'the reply deleted', async () => {
    const row = await textOf(A, reply);
    return !row || row.text === 'Message deleted';
  });
  assert.deepEqual(await timeline(A), await timeline(B));
});

// Keeps every RTCPeerConnection the page makes in window.__peers, so that the check can read
// its statistics; the page gets the connection it asked for, unchanged.
function watchPeers(person) {
  return evaluate(person, () => {
    if (window.__peers) return true;
    window.__peers = [];
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = new Proxy(Native, {
      construct(target, args, newTarget) {
        const pc = Reflect.construct(target, args, newTarget);
        window.__peers.push(pc);
        return pc;
      },
    });
    return true;
  });
}

// Bytes and frames moved by the open peer connections, by direction and kind; `videoIn` counts
// the incoming video streams that carry frames.
function media(person) {
  return evaluate(person, async () => {
    const out = { audioIn: 0, videoIn: 0, audioOut: 0, videoOut: 0, videoStreamsIn: 0, framesIn: 0 };
    for (const pc of window.__peers || []) {
      if (pc.connectionState === 'closed') continue;
      const stats = await pc.getStats();
      stats.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'audio') out.audioIn += s.bytesReceived || 0;
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          out.videoIn += s.bytesReceived || 0;
          out.framesIn += s.framesDecoded || 0;
          if ((s.framesDecoded || 0) > 0) out.videoStreamsIn += 1;
        }
        if (s.type === 'outbound-rtp' && s.kind === 'audio') out.audioOut += s.bytesSent || 0;
        if (s.type === 'outbound-rtp' && s.kind === 'video') out.videoOut += s.bytesSent || 0;
      });
    }
    return out;
  });
}

// Audio and video flowing both ways: every counter grows over two readings.
async function flowing(person, what) {
  let before = await media(person);
  try {
    await until(`${person.label}'s call to carry ${what}`, async () => {
      await delay(500);
      const now = await media(person);
      const grew = ['audioIn', 'videoIn', 'audioOut', 'videoOut'].every((k) => now[k] > before[k] && before[k] > 0);
      before = now;
      return grew;
    }, 30000);
  } catch (error) {
    const peers = await evaluate(person, () => (window.__peers || []).map((pc) => [pc.connectionState, pc.iceConnectionState, pc.signalingState]));
    throw new Error(`${error.message}; counters ${JSON.stringify(before)}, connections ${JSON.stringify(peers)}`);
  }
  return before;
}

const tileNames = (person) => evaluate(person, () => Array.from(document.querySelectorAll('#call .tile-name')).map((n) => n.textContent));
const inCall = (person) => evaluate(person, () => !document.getElementById('call').hidden && document.body.classList.contains('in-call'));

step(6, 'a video call: B rings and joins, media both ways, A shares the screen, B mutes, hang-up', async (t) => {
  await watchPeers(A);
  await watchPeers(B);
  await A.hands.click('#conv-actions button[aria-label="Start a video call"]');
  const ring = await sees(B, 'the ringing card', () => evaluate(B, () => Boolean(document.querySelector('#incoming .incoming'))));
  assert.match(await evaluate(B, () => document.querySelector('#incoming .incoming').getAttribute('aria-label')), /^Ada Lind is calling$/);
  await B.hands.click('#incoming .incoming button[aria-label="Join with video"]');
  await until('both in the call', async () => (await inCall(A)) && (await inCall(B)), 30000);
  await flowing(A, 'audio and video both ways');
  await flowing(B, 'audio and video both ways');

  // A shares the screen, choosing the whole display in the picker: B's tile for A turns from the
  // camera's picture to the display's (1600 × 1000), and frames keep arriving.
  await t.test('A shares the screen and B receives it', KNOWN.screenShare ? { todo: KNOWN.screenShare } : {}, async () => {
    const camera = await until("A's camera on B's side", () => evaluate(B, partnerPicture), 30000);
    await A.hands.click('#call button[aria-label="Share screen"]');
    // In the program's picker, the whole display.
    await answerPicker(A.app, 'space', 'Return');
    const screen = await until("A's screen on B's side", async () => {
      const picture = await evaluate(B, partnerPicture);
      return picture && Math.abs(picture.width / picture.height - 1.6) < 0.02 ? picture : null;
    }, 30000);
    assert.notDeepEqual(screen, camera);
    const before = (await media(B)).framesIn;
    await sees(B, 'frames of the shared screen', async () => (await media(B)).framesIn > before, 30000);
  });

  // B mutes: A's tile for B says so.
  await t.test("B mutes and A's tile for B shows it", KNOWN.remoteMute ? { todo: KNOWN.remoteMute } : {}, async () => {
    await B.hands.click('#call button[aria-label="Mute"]');
    await sees(A, "B's tile muted", async () => (await tileNames(A)).some((n) => n.startsWith('Ben Ortiz') && n.includes('(muted)')));
  });

  // A hangs up: A is out, B's call no longer has A; B hangs up: the call is over for both.
  await t.test('hang-up ends the call on both sides', KNOWN.hangUpAfterShare ? { todo: KNOWN.hangUpAfterShare } : {}, async () => {
    await A.hands.click('#call button[aria-label="Leave call"]');
    await until('A out of the call', async () => !(await inCall(A)));
    await sees(B, 'A gone from the call', async () => !(await tileNames(B)).some((n) => n.startsWith('Ada Lind')));
    await B.hands.click('#call button[aria-label="Leave call"]');
    await until('B out of the call', async () => !(await inCall(B)));
    for (const person of people) {
      await sees(person, 'no call in progress', () => evaluate(person, () => !document.querySelector('#conversations .conv-call')));
    }
  });
  console.log(`# the ring reached B in ${ring} ms`);
});

const connected = (person) => evaluate(person, () => !document.querySelector('#me .connecting'));
const WRITTEN_AWAY = ['Written while the server was away', 'And a second one, after it'];
const count = (list, text) => list.filter((t) => t === text).length;

step(7, 'the server stops for 20 s and starts again: both reconnect, nothing lost or doubled, same order', async () => {
  const before = await timeline(B);
  await server.close();
  server = null;
  const stopped = Date.now();
  await until('both to notice the outage', async () => !(await connected(A)) && !(await connected(B)), 30000);

  // During the outage A writes two messages and edits an earlier one. The messages wait as
  // sending, not as failed, and the toast says the program is reconnecting; nobody shows as online.
  await A.hands.click('#composer-input');
  for (const text of WRITTEN_AWAY) {
    await A.hands.type(text);
    await A.hands.press('Enter');
  }
  await until('A\'s two messages waiting as sending', async () => {
    const last = (await rows(A)).slice(-2);
    return last.length === 2 && last.every((r) => r.pending && !r.failed) && last.map((r) => r.text).join('|') === WRITTEN_AWAY.join('|');
  });
  await until('the outage toast', async () => (await evaluate(A, () => Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.textContent)))
    .includes('Lumra Chat lost its connection to the server and is reconnecting.'), 30000);
  assert.equal(await evaluate(A, () => document.querySelectorAll('.presence:not(.unknown)').length), 0, 'presence is unknown while offline');
  await messageTool(A, 'Ship it tomorrow @Ben Ortiz 🚀', 'Edit');
  await A.hands.click('#dialogs textarea');
  await A.hands.clearField();
  await A.hands.type('Ship it on Friday @Ben Ortiz 🚀');
  await A.hands.click('#dialogs .dialog-actions .primary', 'Save');

  await delay(Math.max(0, 20000 - (Date.now() - stopped)));
  await startDevServer();
  const back = Date.now();
  await until('both to reconnect', async () => (await connected(A)) && (await connected(B)), 60000);
  const reconnectMs = Date.now() - back;

  // What the person does once the program is connected again: an edit that could not be saved
  // is still in its dialog. The messages go out by themselves.
  if (await evaluate(A, () => Boolean(document.querySelector('#dialogs textarea')))) {
    await A.hands.click('#dialogs .dialog-actions .primary', 'Save');
    await until('the edit dialog to close', () => evaluate(A, () => !document.querySelector('#dialogs .dialog')));
  }
  for (const person of people) {
    await sees(person, 'the messages written during the outage, once each and in order', async () => {
      const shown = await timeline(person);
      return WRITTEN_AWAY.every((text) => count(shown, text) === 1) && shown.indexOf(WRITTEN_AWAY[0]) + 1 === shown.indexOf(WRITTEN_AWAY[1]);
    }, 30000);
    await sees(person, 'the edit made during the outage', async () => (await timeline(person)).includes('Ship it on Friday @Ben Ortiz 🚀'));
  }
  assert.equal(await evaluate(A, () => document.querySelectorAll('#timeline .msg.failed').length), 0, 'nothing was "Not sent"');
  // Live again: B answers and A sees it at once.
  await B.hands.click('#composer-input');
  await B.hands.type('Back online');
  await B.hands.press('Enter');
  await sees(A, "B's answer after the outage", async () => (await timeline(A)).includes('Back online'));
  const shownA = await timeline(A);
  const shownB = await timeline(B);
  assert.deepEqual(shownA, shownB, 'the same messages in the same order on both');
  assert.equal(new Set(shownB.filter(Boolean)).size, shownB.filter(Boolean).length, 'nothing doubled');
  for (const text of before) if (text && !text.startsWith('Ship it')) assert.ok(shownB.includes(text), `kept: ${text}`);
  console.log(`# both reconnected ${reconnectMs} ms after the server was back`);
});

// The draft A leaves in the composer before the program is killed.
const DRAFT = 'Half a thought, typed just before the crash';

step(8, 'A is killed with a draft and B quits; both start again: history, keys, sign-in and the draft kept; B signs out and starts signed out', async () => {
  // What the server holds: every row that is neither waiting nor failed.
  const kept = (await rows(A)).filter((r) => !r.pending && !r.failed).map((r) => r.text);
  // A types a draft; once the program says it is kept where a crash cannot lose it (its key
  // store's write is on disk), A is killed without a chance to write anything more.
  await A.hands.click('#composer-input');
  await A.hands.type(DRAFT);
  await until('A\'s draft on disk', () => evaluate(A, async (text) => {
    const key = Object.keys(localStorage).find((k) => k.startsWith('lumra-chat:draft:'));
    if (!key) return false;
    const held = await window.LumraCrypto.vault.withStore('readonly', (keys) => keys.get(key));
    return held === text;
  }, DRAFT));
  A.app.child.kill('SIGKILL');
  await A.app.exit;
  await A.stop();
  await B.stop();
  for (const person of people) await person.start(baseUrl());
  for (const person of people) {
    await until(`${person.label} signed in again`, async () => (await person.screen()) === 'app', 60000);
    await person.hands.click('#conversations .conv-row');
    await sees(person, 'the history, readable', async () => {
      const shown = await timeline(person);
      return shown.length === kept.length && shown.every((t, n) => t === kept[n]);
    }, 30000);
    assert.equal(await evaluate(person, () => document.querySelectorAll('#timeline .msg-text.removed').length),
      kept.filter((t) => t === 'Message deleted').length, 'every message decrypts');
  }
  assert.equal(await evaluate(A, () => document.getElementById('composer-input').value), DRAFT, 'the draft survived the kill');
  // A's session lives sealed by the keyring's key: the token is not in the file as written.
  const token = (home) => {
    const file = path.join(home, 'data', 'example.lumra.chat', 'sessions.json');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  };
  assert.ok(!/"token"/.test(token(A.home)), 'A\'s stored session is sealed');

  await B.hands.click('#settings');
  await B.hands.click('#dialogs .settings-nav button[data-tab="devices"]');
  await B.hands.click('#dialogs .settings-pane > button.danger', 'Sign out of this');
  await B.hands.click('#dialogs .dialog-backdrop:last-child .dialog-actions .danger');
  await until('B signed out', async () => (await B.screen()) === 'gate', 30000);
  await B.stop();
  await B.start(baseUrl());
  await until('B\'s signed-out card', async () => (await B.screen()) === 'gate' &&
    (await evaluate(B, () => document.querySelector('#gate-card h1').textContent)) === 'Welcome to Lumra Chat', 30000);
  await delay(1500);
  assert.equal(await B.screen(), 'gate', 'B stays signed out');
  assert.equal(await A.screen(), 'app', 'A is still signed in');
});
