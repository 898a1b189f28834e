// The real program, with a stand-in tray host: window "main" opens at its configured inner size,
// cannot be made smaller than its minimum, hides on Close Window, comes back on show_window, and
// Quit ends the process.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { launchApp, stopApp, until, x11, mainWindow } = require('./support/app');
const { startTrayHost, stopService } = require('./support/bus');

let tray;
let app;
let window;
test.before(async () => {
  tray = await startTrayHost();
  app = await launchApp({ env: { DBUS_SESSION_BUS_ADDRESS: tray.address } });
  await tray.item();
  window = await mainWindow(app);
});
test.after(async () => { await stopApp(app); await stopService(tray); });

const innerSize = () => app.cdp.evaluate('[innerWidth, innerHeight]');

// The pixels of an 8-bit RGBA PNG without interlacing, as 0xAARRGGBB values row by row.
function pngPixels(bytes) {
  const width = bytes.readUInt32BE(16);
  const height = bytes.readUInt32BE(20);
  assert.deepEqual([bytes[24], bytes[25], bytes[28]], [8, 6, 0], 'an 8-bit RGBA PNG without interlacing');
  const data = [];
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    if (bytes.toString('latin1', at + 4, at + 8) === 'IDAT') data.push(bytes.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * 4;
  const rows = [];
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    const up = y ? rows[y - 1] : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? line[i - 4] : 0;
      const b = up[i];
      const c = i >= 4 ? up[i - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const predictor = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      line[i] = (line[i] + predictor) & 0xff;
    }
    rows.push(line);
  }
  const pixels = [];
  for (const line of rows) {
    for (let i = 0; i < stride; i += 4) pixels.push(((line[i + 3] << 24) | (line[i] << 16) | (line[i + 1] << 8) | line[i + 2]) >>> 0);
  }
  return { width, height, pixels };
}

test('the window carries the program\'s icon from the start', () => {
  const images = x11(app, 'icon', window.id);
  assert.ok(images.length >= 1, 'the window has an icon');
  const expected = pngPixels(fs.readFileSync(path.join(__dirname, '../../icons/32x32.png')));
  const same = images.find(([w, h]) => w === expected.width && h === expected.height);
  assert.ok(same, `a ${expected.width} x ${expected.height} image among ${images.map(([w, h]) => w + 'x' + h)}`);
  assert.ok(expected.pixels.some((p) => p >>> 24 !== 0), 'the icon file is not blank');
  // The window system keeps colour as premultiplied by alpha, so colours are compared that way.
  const seen = (pixel) => [24, 16, 8, 0].map((shift, i) => {
    const alpha = pixel >>> 24;
    const value = (pixel >>> shift) & 0xff;
    return i === 0 ? alpha : Math.round((value * alpha) / 255);
  });
  const far = same[2].map((pixel, i) => [i, seen(pixel), seen(expected.pixels[i])])
    .filter(([, a, b]) => a[0] !== b[0] || a.some((v, k) => Math.abs(v - b[k]) > 1));
  assert.deepEqual(far, [], 'the pixels of the icon file');
});

test('the page has the configured inner size and the window asks for its minimum', async () => {
  assert.deepEqual(await innerSize(), [1120, 760]);
  // The menu bar sits above the page; the hints cover the page's minimum plus the bar.
  const bar = window.height - 760;
  assert.ok(bar >= 0 && bar < 80, `menu bar height ${bar}`);
  assert.equal(window.minWidth, 760);
  assert.equal(window.minHeight, 520 + bar);
});

test('resizing below the minimum leaves the page at 760 x 520; larger sizes have no limit', async (t) => {
  const rows = [
    ['far below both minimums', 300, 200, [760, 520]],
    ['below the width only', 500, 900, [760, 900 - (window.height - 760)]],
    ['larger than at start', 1500, 950, [1500, 950 - (window.height - 760)]],
  ];
  for (const [title, width, height, expected] of rows) {
    await t.test(title, async () => {
      x11(app, 'resize', window.id, width, height);
      await until(`inner size ${expected}`, async () => {
        const size = await innerSize();
        return size[0] === expected[0] && size[1] === expected[1];
      }, 5000);
    });
  }
});

// With its icon on the tray, Close Window hides it (without one it quits: close_without_tray.test.js).
test('Close Window hides window "main"; the program keeps running and show_window brings it back', async () => {
  x11(app, 'key', window.id, 'ctrl+w');
  await until('the window to be hidden', () => !x11(app, 'info', window.id).mapped, 5000);
  assert.equal(app.exited, null, 'the process is still running');
  assert.equal(await app.cdp.evaluate(`lumraShell.invoke('show_window', {})`), null);
  await until('the window to be shown again', () => x11(app, 'info', window.id).mapped, 5000);
});

test('Quit (Ctrl+Q) ends the process with exit code 0', async () => {
  x11(app, 'key', window.id, 'ctrl+q');
  const exited = await Promise.race([app.exit, new Promise((resolve) => setTimeout(() => resolve(null), 10000))]);
  assert.deepEqual(exited, { code: 0, signal: null });
});
