// What one member sends cannot exhaust, spoof or flood another member's page: images whose own
// header is over the bounds or not of their declared type are offered as files and no image is
// kept decoded larger than the preview size; a link card is drawn only for an address the text
// links and names that address's host; a flood of messages gives one notification per
// conversation at a time (the native side shows it in place of the previous one), with one sound
// in a few seconds; file names lose their bidirectional controls for display and for saving.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const zlib = require('node:zlib');
const { pageSuite } = require('./support/suite');
const { openWorld } = require('./support/chat-world');

const LIMIT = { timeout: 240000 };

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

// --- Image files as a sender can make them

function chunk(type, data) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(body));
  return Buffer.concat([head, body, crc]);
}

// A grey PNG of any size: all rows zero, so even a huge one is a small file.
function png(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth; colour type 0 (grey), no interlace
  const rows = zlib.deflateSync(Buffer.alloc(height * (width + 1)), { level: 9 });
  return Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', ihdr), chunk('IDAT', rows), chunk('IEND', Buffer.alloc(0))]);
}

// A 1 x 1 GIF; `frame` gives its one frame another size than the screen's.
function gif(frame) {
  const bytes = Buffer.from('474946383961' + '01000100800000' + '000000ffffff' + '2c000000000100010000' + '0202440100' + '3b', 'hex');
  if (frame) {
    bytes.writeUInt16LE(frame[0], 24);
    bytes.writeUInt16LE(frame[1], 26);
  }
  return bytes;
}

// An extended WebP header claiming a canvas of that size, with nothing drawn on it.
function webpCanvas(width, height) {
  const x = Buffer.alloc(10);
  x.writeUIntLE(width - 1, 4, 3);
  x.writeUIntLE(height - 1, 7, 3);
  const body = Buffer.concat([Buffer.from('WEBPVP8X', 'latin1'), Buffer.from([10, 0, 0, 0]), x]);
  const size = Buffer.alloc(4);
  size.writeUInt32LE(body.length);
  return Buffer.concat([Buffer.from('RIFF', 'latin1'), size, body]);
}

// The JPEG's first frame header (SOF) given another height and width.
function jpegSized(bytes, width, height) {
  const out = Buffer.from(bytes);
  for (let i = 2; i + 9 < out.length;) {
    const marker = out[i + 1];
    if (marker >= 0xC0 && marker <= 0xCF && ![0xC4, 0xC8, 0xCC].includes(marker)) {
      out.writeUInt16BE(height, i + 5);
      out.writeUInt16BE(width, i + 7);
      return out;
    }
    i += 2 + out.readUInt16BE(i + 2);
  }
  throw new Error('no frame header');
}

// The JPEG with an Exif block in front that turns it a quarter (orientation 6).
function jpegTurned(bytes) {
  const tiff = Buffer.from('4d4d002a00000008' + '0001' + '011200030000000100060000' + '00000000', 'hex');
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const head = Buffer.from([0xFF, 0xE1, 0, 0]);
  head.writeUInt16BE(body.length + 2, 2);
  return Buffer.concat([bytes.subarray(0, 2), head, body, bytes.subarray(2)]);
}

// The page's file encryption: AES-GCM with the IV in front, the SHA-256 of the whole.
function sealFile(bytes) {
  const key = crypto.randomBytes(32);
  const iv = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
  const data = Buffer.concat([iv, cipher.update(bytes), cipher.final(), cipher.getAuthTag()]);
  return { data, k: key.toString('base64'), h: crypto.createHash('sha256').update(data).digest('base64') };
}

test('images: drawn inline only within the bounds their own header gives and as their declared type, never decoded beyond the preview size', LIMIT, async () => {
  const { page, bridge, errors, close } = await openWorld(browser, site);
  try {
    // Pictures the browser itself encodes, for the types a test cannot easily write by hand.
    const made = await page.evaluate(async () => {
      const bytes = async (type, width, height) => {
        const canvas = new OffscreenCanvas(width, height);
        const ctx = canvas.getContext('2d');
        ctx.fillStyle = '#3a7';
        ctx.fillRect(0, 0, width, height);
        return Array.from(new Uint8Array(await (await canvas.convertToBlob({ type, quality: 0.8 })).arrayBuffer()));
      };
      return { jpeg: await bytes('image/jpeg', 300, 200), webp: await bytes('image/webp', 300, 200), wide: await bytes('image/jpeg', 3000, 1500) };
    });
    const jpeg = Buffer.from(made.jpeg);
    const webp = Buffer.from(made.webp);
    const wide = Buffer.from(made.wide);
    const small = png(200, 100);
    // [what the sender sent, declared type, bytes, declared size (the real one when absent), what the user sees]
    // The user sees ['image', width, height] (the size kept decoded) or 'file' (a chip that saves it).
    const cases = [
      ['a small PNG', 'image/png', small, undefined, ['image', 200, 100]],
      ['a PNG of 12,000 x 12,000 pixels', 'image/png', png(12000, 12000), undefined, 'file'],
      ['a PNG of 6,000 x 6,000 pixels: within the bounds, drawn scaled', 'image/png', png(6000, 6000), undefined, ['image', 1280, 1280]],
      ['a PNG of 20,000 x 100 pixels: too long a side', 'image/png', png(20000, 100), undefined, 'file'],
      ['a PNG declared smaller than it is', 'image/png', small, small.length - 1, 'file'],
      ['a PNG declared larger than it is', 'image/png', small, small.length + 1, 'file'],
      ['a PNG declared as a JPEG', 'image/jpeg', small, undefined, 'file'],
      ['a PNG declared as HEIC', 'image/heic', small, undefined, 'file'],
      ['a JPEG', 'image/JPG', jpeg, undefined, ['image', 300, 200]],
      ['a JPEG of 3,000 x 1,500, drawn scaled', 'image/jpeg', wide, undefined, ['image', 1280, 640]],
      ['the same JPEG turned a quarter by its Exif block', 'image/jpeg', jpegTurned(wide), undefined, ['image', 640, 1280]],
      ['a JPEG whose frame claims 30,000 x 30,000', 'image/jpeg', jpegSized(jpeg, 30000, 30000), undefined, 'file'],
      ['a JPEG whose frame claims 12,000 x 12,000', 'image/jpeg', jpegSized(jpeg, 12000, 12000), undefined, 'file'],
      ['a GIF', 'image/gif', gif(), undefined, ['image', 1, 1]],
      ['a GIF of 1 x 1 whose frame is 12,000 x 12,000', 'image/gif', gif([12000, 12000]), undefined, 'file'],
      ['a WebP', 'image/webp', webp, undefined, ['image', 300, 200]],
      ['a WebP canvas of 16,000 x 16,000', 'image/webp', webpCanvas(16000, 16000), undefined, 'file'],
      ['a WebP declared as a PNG', 'image/png', webp, undefined, 'file'],
      ['bytes that are no image', 'image/png', Buffer.from('not an image at all, only words'), undefined, 'file'],
    ];
    const blobs = new Map();
    const files = cases.map(([label, type, bytes, declared], i) => {
      const sealed = sealFile(bytes);
      blobs.set(`img${i}`, sealed.data);
      return { id: `img${i}`, n: `picture ${i}`, s: declared === undefined ? bytes.length : declared, y: type, k: sealed.k, h: sealed.h, label };
    });
    bridge.on('download', (args) => blobs.get(args.id));
    const seen = await page.evaluate(async (list) => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const out = [];
      for (const { label, ...file } of list) {
        const node = app.fileNode(channel, file);
        document.getElementById('timeline').append(node);
        await app.loadImage(file).catch(() => null);
        // The drawing that follows the answer is in place now; a later drawing needs no wait.
        const now = document.getElementById('timeline').lastElementChild;
        const again = app.fileNode(channel, file);
        const img = now.querySelector('img');
        let shown;
        if (img) {
          await img.decode();
          shown = ['image', img.naturalWidth, img.naturalHeight];
        } else {
          shown = now.classList.contains('file-chip') ? 'file' : now.textContent;
        }
        out.push([label, shown, again.className]);
        now.remove();
      }
      return out;
    }, files);
    for (let i = 0; i < cases.length; i++) {
      const [label, shown, redrawn] = seen[i];
      assert.deepEqual(shown, cases[i][4], label);
      assert.equal(redrawn, shown === 'file' ? 'file-chip' : 'msg-image', `${label}: drawn the same again`);
    }
    assert.deepEqual(errors, [], 'no page errors');
  } finally {
    await close();
  }
});

// --- Link cards

test('link cards: only for an address the text links, naming that address\'s host; a click opens that address', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    bridge.answer('open_external', null);
    const card = { t: 'Harbor Pay', d: 'Pay your invoice', s: 'pay.harbor.test' };
    // [what the sender sent, text, card address, the site line shown or null for no card]
    const cases = [
      ['a card for another host than the text links', 'pay at https://pay.harbor.test/invoice', 'https://evil.test/invoice', null],
      ['a card with no link in the text', 'pay now', 'https://pay.harbor.test/', null],
      ['a card for a link inside code', 'run `https://pay.harbor.test/` now', 'https://pay.harbor.test/', null],
      ['a card for the link with the full stop the text leaves out', 'see https://pay.harbor.test/x.', 'https://pay.harbor.test/x.', null],
      ['a card for the second link, its host named', 'https://a.test/ or https://evil.test/invoice', 'https://evil.test/invoice', 'evil.test · pay.harbor.test'],
      ['a card for the linked address, named as its host', 'pay at https://pay.harbor.test/invoice', 'https://pay.harbor.test/invoice', 'pay.harbor.test'],
      ['a host in another script, named as the browser encodes it', 'https://bücher.test/', 'https://bücher.test/', 'xn--bcher-kva.test · pay.harbor.test'],
      ['a port is part of the host', 'http://pay.harbor.test:8080/', 'http://pay.harbor.test:8080/', 'pay.harbor.test:8080 · pay.harbor.test'],
    ];
    const seen = await page.evaluate(async ({ list, preview }) => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const entry = app.conv(10);
      entry.loaded = true;
      entry.hasMore = false;
      app.selectChannel(10);
      const out = [];
      for (const [, text, address] of list) {
        const record = await window.__fromBen({ t: text, m: [], e: false, ts: 1, lp: { ...preview, u: address } });
        await app.addMessage(channel, record, false);
        app.renderTimeline(true);
        const row = document.querySelector(`#timeline .msg[data-id="${record.id}"]`);
        const found = row.querySelector('.link-card');
        out.push(found ? [found.querySelector('.link-card-site').textContent, found.getAttribute('href')] : null);
      }
      return out;
    }, { list: cases, preview: card });
    cases.forEach(([label, , address, site], i) => {
      assert.deepEqual(seen[i], site === null ? null : [site, address], label);
    });
    // A click goes to the card's own address, which is the text's link.
    await page.click('#timeline .msg:last-of-type .link-card');
    await bridge.waitForCall('open_external');
    assert.deepEqual(bridge.callsTo('open_external').map((c) => c.args.url), ['http://pay.harbor.test:8080/']);
  } finally {
    await close();
  }
});

// --- Notifications

test('a flood of messages in a direct conversation: one notification request in 2 s with the newest text and a count, one sound in 5 s, the count new once read', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    bridge.answer('notify', null);
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    const flood = (from, to) => page.evaluate(async ([a, b]) => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      for (let n = a; n <= b; n++) await app.addMessage(channel, await window.__fromBen({ t: `message ${n}`, m: [], e: false, ts: n }), true);
    }, [from, to]);
    await page.evaluate(() => {
      const app = window.__app;
      Object.assign(app.state.channels.get(10), { kind: 'direct', notify: 'none', last_read_id: 0 });
      app.state.prefs = { notify_default: 'none', show_preview: true, play_sound: true };
      app.state.active = null;
    });
    const notes = () => bridge.callsTo('notify').map((c) => [c.args.body, c.args.sound]);
    // A command the page waits for: every request it made before has been recorded then.
    const settle = () => page.evaluate(() => window.LumraBridge.setBadge(0));
    await flood(1, 300);
    await settle();
    assert.deepEqual(notes(), [['message 1', true]], 'the first at once; the rest wait');
    await page.clock.runFor(2000);
    await settle();
    assert.deepEqual(notes().slice(1), [['300 new messages · message 300', false]], 'after 2 s, one for the other 299: no second sound');
    await page.clock.runFor(3000);
    await flood(301, 301);
    await settle();
    assert.deepEqual(notes().slice(2), [['301 new messages · message 301', true]], '5 s after the sound, one more may sound');
    // Once read, the count starts again.
    await page.evaluate(() => {
      window.__app.state.channels.get(10).last_read_id = 400;
    });
    await page.clock.runFor(2000);
    await flood(302, 302);
    await settle();
    assert.deepEqual(notes().slice(3), [['message 302', false]]);
    assert.deepEqual(new Set(bridge.callsTo('notify').map((c) => `${c.args.title}|${c.args.channel}|${c.args.kind}`)), new Set(['Ben Ortiz|10|message']));
  } finally {
    await close();
  }
});

// --- File names

test('file names: bidirectional controls and invisible format characters are neither shown nor saved; names are isolated', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    const sealed = sealFile(Buffer.from('MZ'));
    bridge.on('download', () => sealed.data);
    bridge.on('save_download', (args, call) => `Downloads/${decodeURIComponent(call.headers['x-name'])}`);
    // [the name sent, the name shown and saved]
    const cases = [
      ['invoice\u202Efdp.exe', 'invoicefdp.exe'],
      ['\u202Bab\u202C\u202Ac\u202D.txt', 'abc.txt'],
      ['photo\u2067gpj.\u2069exe', 'photogpj.exe'],
      ['\u200Freport\u200E.pdf', 'report.pdf'],
      ['\u061Ca\u2066b\u2068c.txt', 'abc.txt'],
      ['\uFEFFa\u200Bb\u00ADc\u2060.txt', 'abc.txt'],
      ['a\u{E0001}b\uFFF9.txt', 'ab.txt'],
      ['\u0645\u200C\u064A.txt', '\u0645\u200C\u064A.txt'],
      ['plain.pdf', 'plain.pdf'],
    ];
    for (const [name, want] of cases) {
      bridge.calls.length = 0;
      const shown = await page.evaluate(async (n) => {
        const app = window.__app;
        const file = { id: 'doc', n, s: 2, y: 'application/octet-stream', k: 'a2V5', h: 'aGFzaA==' };
        const chip = app.fileNode(app.state.channels.get(10), file);
        const isolated = chip.querySelector('.file-text bdi');
        return { text: chip.querySelector('.file-text b').textContent, isolated: isolated ? isolated.textContent : null };
      }, name);
      assert.deepEqual(shown, { text: want, isolated: want }, JSON.stringify(name));
      await page.evaluate(({ n, s }) => window.__app.saveFile({ id: 'doc', n, s: 2, y: 'application/octet-stream', k: s.k, h: s.h }), { n: name, s: sealed });
      assert.equal(decodeURIComponent(bridge.callsTo('save_download')[0].headers['x-name']), want, JSON.stringify(name));
    }
  } finally {
    await close();
  }
});
