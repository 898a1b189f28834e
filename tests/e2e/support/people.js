// Two people, each with a real lumra-chat of their own (separate home and XDG folders), for the
// scenario suite. A person acts through real input events sent over the DevTools protocol:
// mouse presses on the middle of what they click, typed text, and key presses.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { launchApp, stopApp, until, delay, accountPage } = require('./app');

const buildDir = process.env.LUMRA_BUILD_DIR || path.resolve(__dirname, '../../../build');
const SCREENS = path.join(buildDir, 'screens');

// A start of the program, up to its page, under the load of a full parallel test run.
const START_MS = 60000;

// Fake cameras, microphones and screens; the program itself grants the page its media.
const MEDIA_FLAGS = '--use-fake-device-for-media-stream --allow-loopback-in-peer-connection';

// True when the only network this process can reach is its own loopback interface.
function loopbackOnly() {
  return Object.keys(os.networkInterfaces()).every((name) => name === 'lo');
}

// A private session bus with an unlocked Secret Service keyring and a stand-in notification
// service, both living in `home`. Resolves with { address, pid, records() }.
function startDesktopBus(home) {
  const record = path.join(home, 'notifications.jsonl');
  const script = 'echo -n scenario | "$0" --unlock --components=secrets >/dev/null; exec /usr/bin/python3 "$1" "$2"';
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: home,
  };
  return new Promise((resolve, reject) => {
    const child = spawn('dbus-run-session', ['--', 'bash', '-c', script, 'gnome-keyring-daemon',
      path.join(__dirname, 'fake_notifications.py'), record], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let text = '';
    let errors = '';
    const timer = setTimeout(() => reject(new Error(`the desktop bus did not start: ${errors}`)), 20000);
    child.stderr.on('data', (chunk) => { errors += chunk; });
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      clearTimeout(timer);
      const [pid, address] = text.split('\n')[0].split(' ');
      resolve({
        child, pid: Number(pid), address, home,
        exit: new Promise((done) => child.once('exit', done)),
        records: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
      });
    });
    child.once('error', (error) => { clearTimeout(timer); reject(error); });
  });
}

// Processes whose environment has HOME=`home`: the keyring daemon leaves the bus's process
// tree when it starts, so it is found by the home it was given.
function processesOfHome(home) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const env = fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      if (env.includes(`HOME=${home}`)) found.push(Number(entry));
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

async function stopDesktopBus(bus) {
  if (!bus) return;
  try { process.kill(bus.pid, 'SIGTERM'); } catch { /* gone already */ }
  await Promise.race([bus.exit, delay(5000)]);
  for (const pid of processesOfHome(bus.home)) {
    try { process.kill(pid, 'SIGTERM'); } catch { /* gone already */ }
  }
}

// Finds the first element matching `selector` (whose text contains `text`, when given) and
// answers the middle of its box in page coordinates, after scrolling it into view; null when
// there is none, or when something else covers that point.
function locateSource(selector, text) {
  return `(() => {
    const list = Array.from(document.querySelectorAll(${JSON.stringify(selector)}));
    const wanted = ${JSON.stringify(text === undefined ? null : text)};
    const el = list.find((e) => (wanted === null || e.textContent.includes(wanted)) && e.getClientRects().length);
    if (!el) return null;
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const box = el.getBoundingClientRect();
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    const top = document.elementFromPoint(x, y);
    if (!top || (top !== el && !el.contains(top))) return null;
    return { x, y };
  })()`;
}

const KEYS = {
  Enter: { code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' },
  Escape: { code: 'Escape', windowsVirtualKeyCode: 27 },
  Tab: { code: 'Tab', windowsVirtualKeyCode: 9 },
  Backspace: { code: 'Backspace', windowsVirtualKeyCode: 8 },
  ArrowUp: { code: 'ArrowUp', windowsVirtualKeyCode: 38 },
  ArrowDown: { code: 'ArrowDown', windowsVirtualKeyCode: 40 },
  End: { code: 'End', windowsVirtualKeyCode: 35 },
};

// What a person does with one page: click, type and press keys, as real input events.
class Hands {
  constructor(session) {
    this.session = session;
  }

  // Waits until the page has stopped changing for a moment (at most `limitMs`), as a person
  // looks before clicking: a press on a row that is drawn anew under the pointer is lost.
  settled(quietMs = 250, limitMs = 3000) {
    return this.session.evaluate(`new Promise((resolve) => {
      let timer = null;
      const done = () => { observer.disconnect(); clearTimeout(limit); resolve(true); };
      const observer = new MutationObserver(() => { clearTimeout(timer); timer = setTimeout(done, ${quietMs}); });
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      timer = setTimeout(done, ${quietMs});
      const limit = setTimeout(done, ${limitMs});
    })`);
  }

  async where(selector, text, timeoutMs = 20000) {
    await this.settled();
    return until(`${selector}${text === undefined ? '' : ` with "${text}"`} to be clickable`,
      () => this.session.evaluate(locateSource(selector, text)), timeoutMs);
  }

  async move(selector, text) {
    const { x, y } = await this.where(selector, text);
    await this.session.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
  }

  async click(selector, text, { button = 'left', timeoutMs } = {}) {
    const { x, y } = await this.where(selector, text, timeoutMs);
    await this.session.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    await this.session.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button, clickCount: 1 });
    await this.session.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button, clickCount: 1 });
  }

  // Text as the keyboard's input method delivers it (any characters, emoji included).
  async type(text) {
    await this.session.send('Input.insertText', { text });
  }

  // One key press; `modifiers` as the protocol counts them (2 Ctrl, 8 Shift).
  async press(key, modifiers = 0) {
    const info = KEYS[key];
    assert.ok(info, `a known key: ${key}`);
    await this.session.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key, modifiers, ...info, text: undefined });
    if (info.text) await this.session.send('Input.dispatchKeyEvent', { type: 'char', key, modifiers, text: info.text });
    await this.session.send('Input.dispatchKeyEvent', { type: 'keyUp', key, modifiers, code: info.code, windowsVirtualKeyCode: info.windowsVirtualKeyCode });
  }

  // Empties the focused field the way a person does: to its end, then Backspace per character.
  async clearField() {
    const length = await this.session.evaluate('document.activeElement.value.length');
    await this.press('End', 2);
    for (let i = 0; i < length; i++) await this.press('Backspace');
  }

  // Clicks into a field and types into it.
  async fill(selector, text) {
    await this.click(selector);
    await this.type(text);
  }
}

class Person {
  constructor(label, email, name) {
    this.label = label;
    this.email = email;
    this.name = name;
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), `lumra-scenario-${label}-`));
    fs.mkdirSync(path.join(this.home, 'Downloads'));
    this.bus = null;
    this.app = null;
  }

  get page() { return this.app.cdp; }

  async start(baseUrl) {
    const env = { LUMRA_CHAT_BASE_URL: baseUrl, QTWEBENGINE_CHROMIUM_FLAGS: MEDIA_FLAGS };
    if (this.bus) env.DBUS_SESSION_BUS_ADDRESS = this.bus.address;
    this.app = await launchApp({ home: this.home, env, startTimeoutMs: START_MS });
    this.hands = new Hands(this.page);
  }

  async stop() {
    await stopApp(this.app);
    this.app = null;
  }

  screen() { return this.page.evaluate('document.body.dataset.screen'); }

  async screenshot(step) {
    const { data } = await this.page.send('Page.captureScreenshot', { format: 'png' }, 30000);
    const bytes = Buffer.from(data, 'base64');
    assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG');
    fs.mkdirSync(SCREENS, { recursive: true });
    fs.writeFileSync(path.join(SCREENS, `e2e-${step}-${this.label}.png`), bytes);
  }

  // Signs in as a person would: the signed-out card's button, then the account page's form in the
  // sign-in window; resolves once the app is open. `cardMs` bounds the wait for the card.
  async signIn(password, cardMs = 20000) {
    await until(`${this.label}'s signed-out card`, async () => (await this.screen()) === 'gate' &&
      (await this.page.evaluate("Boolean(document.querySelector('#gate-card button.primary'))")), cardMs);
    await this.hands.click('#gate-card button.primary');
    const account = await this.accountPage();
    try {
      const hands = new Hands(account);
      await hands.fill('#email', this.email);
      await hands.fill('#password', password);
      await hands.click('#submit');
    } finally {
      account.close();
    }
    await until(`${this.label} in the app`, async () => (await this.screen()) === 'app', 30000);
  }

  // The sign-in window's account page, as its own DevTools session.
  accountPage() {
    return accountPage(this.app);
  }
}

// Runs `fn` with `args` (JSON values) in the person's page and answers what it returns.
function evaluate(person, fn, ...args) {
  return person.page.evaluate(`(${fn})(...${JSON.stringify(args)})`);
}

// Runs in a page: the size of the picture on the partner's call tile, or null while it shows none.
function partnerPicture() {
  const video = document.querySelector('#call .tile:not(.tile-me) video');
  if (!video || video.hidden || !video.videoWidth) return null;
  return { width: video.videoWidth, height: video.videoHeight };
}

// Shows the tools of the last message of the open timeline whose text is `text` (by moving the
// mouse over it) and clicks the tool named `tool`.
async function messageTool(person, text, tool) {
  const id = await evaluate(person, (wanted) => {
    const row = Array.from(document.querySelectorAll('#timeline .msg')).reverse()
      .find((r) => r.querySelector('.msg-text') && r.querySelector('.msg-text').textContent === wanted);
    return row ? row.dataset.id : null;
  }, text);
  assert.ok(id, `a message "${text}"`);
  await person.hands.move(`#timeline .msg[data-id="${id}"] .msg-text`);
  await person.hands.click(`#timeline .msg[data-id="${id}"] .msg-tools button[aria-label="${tool}"]`);
  return id;
}

// Picks `files` in the file dialog that the attach button opens.
async function attach(person, files) {
  const page = person.page;
  await page.send('Page.enable');
  await page.send('Page.setInterceptFileChooserDialog', { enabled: true });
  try {
    const opened = page.waitFor('Page.fileChooserOpened', () => true, 20000);
    await person.hands.click('#attach');
    const { backendNodeId } = await opened;
    await page.send('DOM.setFileInputFiles', { files, backendNodeId });
  } finally {
    await page.send('Page.setInterceptFileChooserDialog', { enabled: false });
  }
}

module.exports = { Person, Hands, startDesktopBus, stopDesktopBus, loopbackOnly, until, delay, SCREENS, partnerPicture, evaluate, messageTool, attach };
