// Reading while the other person writes, in two real programs on one development server, inside
// a network namespace that has nothing but loopback: B writes to A in a direct conversation
// while A has text selected, a reaction picker open and, later, the view scrolled up. Arrivals
// leave all three alone, the rows already drawn keep their nodes, and the timeline A sees is the
// one a fresh drawing of the same messages gives. Screenshots: build/screens/e2e-timeline-*.png.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('../../devserver/app.js');
const { Person, loopbackOnly, until, evaluate } = require('./support/people');

const PASSWORD = 'lumra-demo-2025';
const BOUND_MS = 30000;

const A = new Person('A', 'ada@harbor.test', 'Ada Lind');
const B = new Person('B', 'ben@harbor.test', 'Ben Ortiz');
let server = null;

async function shots(step) {
  for (const person of [A, B]) if (person.app) await person.screenshot(`timeline-${step}`).catch(() => {});
}

// What the timeline shows, row by row: a message's id, grouping and text, a day's label, the
// start of the conversation. The "New" marker follows the read state, which opening changes.
function drawn() {
  return Array.from(document.getElementById('timeline').children).map((row) => {
    if (row.classList.contains('msg')) {
      const text = row.querySelector('.msg-text');
      return `msg ${row.dataset.id} ${row.classList.contains('grouped') ? 'grouped' : 'head'} ${text ? text.textContent : ''}`;
    }
    return row.classList.contains('new-marker') ? null : `${row.className}: ${row.textContent}`;
  }).filter((row) => row !== null);
}

const texts = (person) => evaluate(person, () => Array.from(document.querySelectorAll('#timeline .msg .msg-text')).map((t) => t.textContent));

async function writes(person, lines) {
  for (const line of lines) {
    await person.hands.type(line);
    await person.hands.press('Enter');
  }
}

async function sees(person, text) {
  await until(`${person.label} to see "${text}"`, async () => (await texts(person)).includes(text), BOUND_MS, 50);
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

test('arrivals leave the reader\'s selection, open picker and place alone, and draw what a fresh drawing draws', async () => {
  try {
    // B first, so that A finds B's keys.
    await B.signIn(PASSWORD, 30000);
    await A.signIn(PASSWORD, 30000);
    // A second conversation of A's own, to open the first one afresh later.
    await A.hands.click('#conversations button[aria-label="New channel"]');
    await A.hands.fill('#dialogs input[placeholder="incident-response"]', 'elsewhere');
    await A.hands.click('#dialogs .dialog-actions .primary');
    await until('the new channel to open', async () => (await evaluate(A, () => document.getElementById('conv-title').textContent)).includes('elsewhere'));
    await A.hands.click('#conversations button[aria-label="New message"]');
    await A.hands.fill('#dialogs input[type="search"]', 'Ben');
    await A.hands.click('#dialogs .person', 'Ben Ortiz');
    await until('the conversation with Ben to open', async () => (await evaluate(A, () => document.getElementById('conv-title').textContent)).includes('Ben Ortiz'));
    await A.hands.fill('#composer-input', 'Write away, I am reading.');
    await A.hands.press('Enter');
    await B.hands.click('#conversations .conv-name', 'Ada Lind', { timeoutMs: BOUND_MS });
    await sees(B, 'Write away, I am reading.');
    await B.hands.click('#composer-input');
    await writes(B, Array.from({ length: 24 }, (_, i) => `note ${i + 1} of the first batch`));
    await sees(A, 'note 24 of the first batch');

    // A opens the reaction picker on one of B's messages and selects the text of another.
    await A.hands.move('#timeline .msg', 'note 23 of the first batch');
    await A.hands.click('#timeline .msg button[aria-label="React"]', undefined, { timeoutMs: BOUND_MS });
    const before = await evaluate(A, () => {
      const rows = Array.from(document.querySelectorAll('#timeline .msg'));
      const picked = document.querySelector('#timeline .react-picker:not([hidden])');
      const chosen = rows.find((row) => row.textContent.includes('note 22 of the first batch'));
      const range = document.createRange();
      range.selectNodeContents(chosen.querySelector('.msg-text'));
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      rows.forEach((row) => { row.dataset.seen = 'yes'; });
      return {
        picker: picked ? picked.closest('.msg').querySelector('.msg-text').textContent : null,
        selected: getSelection().toString(),
        rows: rows.length,
      };
    });
    assert.deepEqual([before.picker, before.selected], ['note 23 of the first batch', 'note 22 of the first batch']);
    await shots('before');

    await writes(B, Array.from({ length: 6 }, (_, i) => `note ${i + 1} of the second batch`));
    await sees(A, 'note 6 of the second batch');
    const after = await evaluate(A, () => {
      const timeline = document.getElementById('timeline');
      const picked = document.querySelector('#timeline .react-picker:not([hidden])');
      const rows = Array.from(document.querySelectorAll('#timeline .msg'));
      return {
        picker: picked ? picked.closest('.msg').querySelector('.msg-text').textContent : null,
        selected: getSelection().toString(),
        kept: rows.filter((row) => row.dataset.seen === 'yes').length,
        fresh: rows.filter((row) => row.dataset.seen !== 'yes').map((row) => row.querySelector('.msg-text').textContent),
        atEnd: timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight < 2,
      };
    });
    await shots('after-arrivals');
    assert.equal(after.picker, 'note 23 of the first batch', 'the picker stays open on its message');
    assert.equal(after.selected, 'note 22 of the first batch', 'the selection is untouched');
    assert.equal(after.kept, before.rows, 'every row drawn before keeps its node');
    assert.deepEqual(after.fresh, Array.from({ length: 6 }, (_, i) => `note ${i + 1} of the second batch`), 'only the arrivals are new rows');
    assert.ok(after.atEnd, 'the view at the end follows the arrivals');

    // Scrolled up, A keeps the place: the row at the top of the view stays where it is.
    await A.hands.press('Escape');
    const box = await evaluate(A, () => {
      const r = document.getElementById('timeline').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await A.page.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: box.x, y: box.y, deltaX: 0, deltaY: -300 });
    const place = () => evaluate(A, () => {
      const timeline = document.getElementById('timeline');
      const top = timeline.getBoundingClientRect().top;
      const row = Array.from(timeline.querySelectorAll('.msg')).find((r) => r.getBoundingClientRect().bottom > top);
      return { text: row.querySelector('.msg-text').textContent, offset: Math.round(row.getBoundingClientRect().top - top), scrollTop: Math.round(timeline.scrollTop),
        below: timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight };
    });
    // The wheel may scroll smoothly: the place counts once it holds still.
    let last = null;
    const held = await until('A scrolled up and still', async () => {
      const now = await place();
      const still = last && JSON.stringify(now) === JSON.stringify(last);
      last = now;
      return still && now.below > 100 ? now : null;
    }, BOUND_MS, 300);
    await writes(B, ['one more while A reads above', 'and the last one']);
    await until('the arrivals in A\'s timeline', async () => (await evaluate(A, () => document.querySelectorAll('#timeline .msg').length)) === before.rows + 8, BOUND_MS, 50);
    const kept = await place();
    assert.deepEqual([kept.text, kept.offset, kept.scrollTop], [held.text, held.offset, held.scrollTop], 'the view stays put');
    await shots('scrolled-up');

    // What A sees equals a fresh drawing of the same messages: the conversation opened again.
    const live = await evaluate(A, drawn);
    await A.hands.click('#conversations .conv-name', 'elsewhere');
    await until('the other channel', async () => (await evaluate(A, () => document.getElementById('conv-title').textContent)).includes('elsewhere'));
    await A.hands.click('#conversations .conv-name', 'Ben Ortiz');
    await until('the conversation drawn afresh', async () => (await evaluate(A, () => document.getElementById('conv-title').textContent)).includes('Ben Ortiz') &&
      (await texts(A)).includes('and the last one'), BOUND_MS);
    assert.deepEqual(await evaluate(A, drawn), live);
    assert.equal(live.filter((row) => row.startsWith('msg ')).length, 33);
    await shots('afresh');
  } catch (error) {
    await shots('failed');
    throw error;
  }
});
