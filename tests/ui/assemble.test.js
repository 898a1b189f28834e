// The page's assembler: what it refuses, where each assembled line comes from, and the test
// hook's generated list of inner functions as the page hands it out.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { assemble, locate, nameSources } = require('../../tools/page/assemble.js');
const { launchBrowser, serveUi, openPage, UI_DIR } = require('./support/browser');

const SOURCES = path.join(UI_DIR, 'app');

// A small source folder: `files` maps names to texts; `order` lists the middle files.
function fixture(files, order) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'assemble-'));
  const all = { 'intro.js': '(function () {\n', 'outro.js': '})();\n', ...files };
  if (order !== undefined) all.order = order.join('\n') + '\n';
  for (const [name, text] of Object.entries(all)) if (text !== null) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

test('a small folder assembles into one closure with a marker before each file', () => {
  const dir = fixture({ 'one.js': '// One.\nfunction a() {\n  return 1;\n}\n', 'two.js': '// Two.\n\nasync function b() {}\n' }, ['one.js', 'two.js']);
  const out = assemble(dir);
  // A marker is as wide as the page's section rules, 97 columns.
  const rule = (name) => ('  // ==== ' + name + ' ').padEnd(97, '=');
  assert.equal(out.text, [
    '(function () {', '',
    rule('one.js'),
    '  // One.', '  function a() {', '    return 1;', '  }', '',
    rule('two.js'),
    '  // Two.', '', '  async function b() {}',
    '})();', '',
  ].join('\n'));
  assert.deepEqual(out.functions, ['a', 'b']);
  assert.deepEqual(locate(out, 6), { file: 'one.js', line: 3 });
  assert.equal(locate(out, 3), null, 'a marker is the assembler\'s own line');
  assert.equal(nameSources(out, 'TypeError at http://127.0.0.1:1/app.js:5:5', 'ui/app/'),
    'TypeError at http://127.0.0.1:1/ui/app/one.js:2:3');
});

test('the assembler refuses a folder that does not say exactly what it holds', () => {
  const cases = [
    [{ 'one.js': '// One.\n' }, ['one.js', 'gone.js'], /gone\.js: missing/],
    [{ 'one.js': '// One.\n', 'stray.js': '// Stray.\n' }, ['one.js'], /stray\.js: not listed in order/],
    [{ 'one.js': '// One.\n' }, ['one.js', 'one.js'], /one\.js is listed twice/],
    [{ 'one.js': 'const x = 1;\n' }, ['one.js'], /one\.js: does not open with a comment/],
    [{ 'one.js': '// One.\nfunction a() {}\n', 'two.js': '// Two.\nfunction a() {}\n' }, ['one.js', 'two.js'],
      /two\.js: a is also declared in one\.js/],
    [{ 'one.js': '// One.' }, ['one.js'], /one\.js: does not end with a line break/],
    [{ 'one.js': '// One.\n' }, ['intro.js', 'one.js'], /intro\.js opens or closes/],
    [{ 'one.js': '// One.\n' }, ['../one.js'], /not a source file name/],
    [{ 'one.js': '// One.\n' }, undefined, /order: missing/],
    [{ 'one.js': '// One.\n', 'outro.js': null }, ['one.js'], /outro\.js: missing/],
  ];
  for (const [files, order, refusal] of cases) {
    assert.throws(() => assemble(fixture(files, order)), refusal, String(refusal));
  }
});

test('every line of the page\'s app.js is its source line, and each file opens with what it is', () => {
  const out = assemble(SOURCES);
  const texts = new Map();
  const source = (file) => {
    if (!texts.has(file)) texts.set(file, fs.readFileSync(path.join(SOURCES, file), 'utf8').split('\n'));
    return texts.get(file);
  };
  const lines = out.text.split('\n');
  let checked = 0;
  lines.forEach((line, i) => {
    const from = locate(out, i + 1);
    if (!from) return;
    const original = source(from.file)[from.line - 1];
    if (original.trim() === '// assemble: inner functions') return;
    const shift = from.file === 'intro.js' || from.file === 'outro.js' ? '' : '  ';
    assert.equal(line, original === '' ? '' : shift + original, `${from.file}:${from.line}`);
    checked++;
  });
  assert.ok(checked > 5000, 'the page is checked line by line');
  const listed = fs.readFileSync(path.join(SOURCES, 'order'), 'utf8').split('\n').filter(Boolean);
  for (const file of listed) assert.match(source(file)[0], /^\/\/ \S/, file);
});

test('the test hook hands out every inner function the assembler lists', async () => {
  const browser = await launchBrowser();
  const site = await serveUi();
  try {
    const { page, close } = await openPage(browser, site, {
      init: () => {
        window.LumraAppInternalsHook = (inner) => {
          window.__innerFunctions = Object.keys(inner).filter((name) => typeof inner[name] === 'function');
        };
      },
    });
    await page.waitForFunction(() => Array.isArray(window.__innerFunctions));
    const handed = new Set(await page.evaluate(() => window.__innerFunctions));
    const missing = assemble(SOURCES).functions.filter((name) => !handed.has(name));
    assert.deepEqual(missing, []);
    await close();
  } finally {
    await site.close();
    await browser.close();
  }
});
