#!/usr/bin/env node
// Files through the page (not a test): two real lumra-chat programs against the development
// server announcing a 100 MiB attachment limit. A attaches a file with the composer's file
// dialog and sends it; B clicks it in the timeline and saves it. Prints, per size, the time
// from picking the file to the chip's "encrypting" going away, the time from B's click to the
// file on disk, the peak growth of each program's resident memory over those steps, and
// whether the saved file is byte-identical.
//
//   node bench/files/through_the_page.js [--sizes=25,100]
// LUMRA_BUILD_DIR selects the build (default build/); screenshots go to build/screens/.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Person, until, delay, attach } = require('../../tests/e2e/support/people');
const { startServer } = require('../../devserver/app.js');
const { processTree, rssBytes } = require('../support/processes');
const { benchArgs } = require('../support/readers');

const args = benchArgs();
const SIZES = String(args.sizes || '25,100').split(',').filter(Boolean).map(Number);
const MIB = 1024 * 1024;
const LIMIT = 100 * MIB;


// Samples the resident memory of `person`'s processes until stop() answers the peak growth.
function sampler(person) {
  const pids = processTree(person.app.child.pid);
  const base = rssBytes(pids);
  let peak = base;
  const timer = setInterval(() => { peak = Math.max(peak, rssBytes(pids)); }, 5);
  return () => { clearInterval(timer); return Math.max(peak, rssBytes(pids)) - base; };
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

(async () => {
  const server = await startServer({ port: 0, altPort: 0, testHooks: false, log: 'quiet', attachmentBytes: LIMIT });
  const A = new Person('files-a', 'ada@harbor.test', 'Ada Lind');
  const B = new Person('files-b', 'ben@harbor.test', 'Ben Ortiz');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-files-page-'));
  try {
    for (const p of [A, B]) await p.start(`${server.origins.base}/`);
    await B.signIn('lumra-demo-2025', 60000);
    await A.signIn('lumra-demo-2025', 60000);
    await A.hands.click('#conversations button[aria-label="New channel"]');
    await A.hands.fill('#dialogs input[placeholder="incident-response"]', 'files');
    await A.hands.click('#dialogs .dialog-actions .primary');
    await until('the channel', () => A.page.evaluate("document.getElementById('conv-title').textContent.includes('files')"));
    await A.hands.click('#conv-actions button[aria-label="Details"]');
    await A.hands.click('#details button', 'Add people');
    await A.hands.fill('#dialogs .picker input[type="search"]', 'Ben');
    await A.hands.click('#dialogs .person', 'Ben Ortiz');
    await A.hands.click('#dialogs .dialog-actions .primary', 'Add');
    await until('the dialog to close', () => A.page.evaluate("!document.querySelector('#dialogs .dialog')"));
    await until('B sees the channel', () => B.page.evaluate("Array.from(document.querySelectorAll('#conversations .conv-name')).some((n) => n.textContent === 'files')"), 60000);
    await B.hands.click('#conversations .conv-name', 'files');

    console.log(`the server announces ${LIMIT / MIB} MiB; ${process.env.LUMRA_BUILD_DIR || 'build'}/lumra-chat`);
    console.log('size      A: pick → uploaded   A peak growth   B: click → saved   B peak growth   identical');
    for (const mib of SIZES) {
      const data = crypto.randomBytes(mib * MIB);
      const file = path.join(dir, `file-${mib}.bin`);
      fs.writeFileSync(file, data);
      const stopA = sampler(A);
      const picked = Date.now();
      await attach(A, [file]);
      await until('the file encrypted and uploaded', async () => {
        const shown = await A.page.evaluate("Array.from(document.querySelectorAll('#attachments .pending-file')).map((c) => c.textContent)");
        if (shown.some((t) => t.includes('failed'))) throw new Error(`the upload failed: ${shown}`);
        return shown.length === 1 && !shown[0].includes('encrypting');
      }, 600000, 50);
      const uploaded = Date.now() - picked;
      const growthA = stopA();
      await A.hands.click('#composer-input');
      await A.hands.type(`${mib} MiB`);
      await A.hands.press('Enter');
      await until('B sees the file', () => B.page.evaluate(`Array.from(document.querySelectorAll('#timeline .msg')).some((r) => r.textContent.includes('file-${mib}.bin'))`), 120000);
      await delay(1000);
      const stopB = sampler(B);
      const clicked = Date.now();
      await B.hands.click('#timeline .msg:last-of-type .file-chip');
      const saved = path.join(B.home, 'Downloads', `file-${mib}.bin`);
      await until('the saved file', () => fs.existsSync(saved) && fs.statSync(saved).size === data.length, 600000, 20);
      const took = Date.now() - clicked;
      const growthB = stopB();
      const same = sha256(fs.readFileSync(saved)) === sha256(data);
      await B.screenshot(`files-${mib}`);
      const toasts = await B.page.evaluate("document.getElementById('toasts').textContent");
      console.log(`${String(mib).padStart(4)} MiB ${`${uploaded} ms`.padStart(18)} ${`${(growthA / MIB).toFixed(0)} MiB`.padStart(15)} ${`${took} ms`.padStart(18)} ${`${(growthB / MIB).toFixed(0)} MiB`.padStart(15)}   ${same} (${toasts.trim().slice(0, 60)})`);
      fs.rmSync(saved, { force: true });
      fs.rmSync(file, { force: true });
    }
  } finally {
    for (const p of [A, B]) await p.stop().catch(() => {});
    await server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
