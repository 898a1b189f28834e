// The real program as a screen reader meets it: with the desktop's accessibility services (stood
// in for by support/atspi.py) saying a screen reader is on, the program's AT-SPI tree holds the
// page, its text and named buttons, next to the menu bar. The engine builds the page's part only
// with its Linux accessibility switched on, which the program does itself (nothing here sets it).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { launchApp, stopApp, until, mainWindow } = require('./support/app');

let app;
let services;
const answers = [];

// The tree under the program's root, as [depth, role, name] rows.
async function tree() {
  const before = answers.length;
  services.stdin.write('tree\n');
  await until('the tree', () => answers.length > before, 30000);
  return answers[answers.length - 1];
}

test.before(async () => {
  services = spawn('/usr/bin/python3', [path.join(__dirname, 'support', 'atspi.py')], { stdio: ['pipe', 'pipe', 'ignore'] });
  let text = '';
  services.stdout.on('data', (chunk) => {
    text += chunk;
    const parts = text.split('\n');
    text = parts.pop();
    answers.push(...parts.filter(Boolean).map((line) => JSON.parse(line)));
  });
  await until('the accessibility services', () => answers.length > 0, 10000);
  app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: answers[0].session } });
  await mainWindow(app);
});
test.after(async () => {
  await stopApp(app);
  if (services) services.stdin.end();
});

test('the AT-SPI tree holds the page: its heading, text and named button, inside the web document', async () => {
  const page = await until('the page in the tree', async () => {
    const rows = await tree();
    const at = rows.findIndex(([, role]) => role === 'web document');
    if (at < 0) return null;
    const inside = [];
    for (let i = at + 1; i < rows.length && rows[i][0] > rows[at][0]; i++) inside.push(rows[i]);
    return inside.some(([, role, name]) => role === 'push button' && name === 'Sign in to Lumra Chat') ? { rows, inside } : null;
  }, 30000);
  assert.ok(page.inside.some(([, role, name]) => role === 'heading' && name === 'Welcome to Lumra Chat'), 'the heading');
  const buttons = page.inside.filter(([, role]) => role === 'push button');
  assert.deepEqual(buttons.filter(([, , name]) => !name), [], 'every button has a name');
  // The menu bar is there too, its titles read without their mnemonic marks.
  const bar = page.rows.findIndex(([, role]) => role === 'menu bar');
  assert.ok(bar >= 0, 'the menu bar');
  const titles = page.rows.filter(([depth, role], i) => i > bar && depth === page.rows[bar][0] + 1 && role === 'menu item')
    .map(([, , name]) => name);
  assert.deepEqual(titles, ['File', 'Edit', 'View', 'Window', 'Help']);
});
