// crypto_bench: throughput of ui/crypto.js in Node and in headless Chromium (prints figures; not a test).
//
//   node bench/crypto/crypto_bench.js [--node-only] [--seconds=N]
//
// Figures: seal+sign and verify+open of a 1 KiB message per second, envelope wrap and unwrap per
// second, identity derivation time, and file encryption and decryption in MB/s for 25 MiB.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE_DIR = process.env.LUMRA_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const args = process.argv.slice(2);
const NODE_ONLY = args.includes('--node-only');
const SECONDS = Number((args.find((a) => a.startsWith('--seconds=')) || '--seconds=2').split('=')[1]);

// Runs in either engine; `L` is LumraCrypto there. Each figure runs for about `seconds`.
async function measure(L, subtle, seconds) {
  const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
  async function rate(work) {
    const until = now() + seconds * 1000;
    let count = 0;
    const start = now();
    while (now() < until) {
      await work();
      count++;
    }
    return count / ((now() - start) / 1000);
  }
  const vault = await subtle.importKey('raw', L.random(32), 'HKDF', false, ['deriveBits']);
  const t0 = now();
  const derivations = 5;
  let derived;
  for (let i = 0; i < derivations; i++) derived = await L.deriveIdentity(vault);
  const deriveMs = (now() - t0) / derivations;
  const keys = await L.keysFrom(derived.pkcs8);
  const pub = await L.importPublic(derived.record);
  const channelKey = await L.newChannelKey();
  const text = 'x'.repeat(1024 - 8);
  const base = { key: channelKey, kind: 'msg', channelId: L.uuid(), version: 1, senderId: 1, senderIdv: 1, itemId: 'i' };
  const sealed = await L.seal({ ...base, payload: { t: text }, signPrivate: keys.sign });
  const sealRate = await rate(() => L.seal({ ...base, payload: { t: text }, signPrivate: keys.sign }));
  const openRate = await rate(() => L.open({ ...base, ...sealed, signPublic: pub.sign }));
  const wrapOpts = { channelKey, channelId: base.channelId, version: 1, recipientId: 1, recipientIdv: 1,
    recipientEcdh: pub.ecdh, wrapperIdv: 1, signPrivate: keys.sign };
  const envelope = await L.wrapKey(wrapOpts);
  const wrapRate = await rate(() => L.wrapKey(wrapOpts));
  const unwrapRate = await rate(() => L.unwrapKey({ envelope, channelId: base.channelId, recipientId: 1,
    myEcdh: keys.ecdh, wrapperSign: pub.sign }));
  const size = 25 * 1024 * 1024;
  const file = L.random(size);
  const rounds = 3;
  let t = now();
  let blob;
  for (let i = 0; i < rounds; i++) blob = await L.encryptFile(file);
  const encryptMBs = (size * rounds) / (1024 * 1024) / ((now() - t) / 1000);
  t = now();
  for (let i = 0; i < rounds; i++) await L.decryptFile(blob.data, blob.key, blob.sha);
  const decryptMBs = (size * rounds) / (1024 * 1024) / ((now() - t) / 1000);
  return { deriveMs, sealRate, openRate, wrapRate, unwrapRate, encryptMBs, decryptMBs };
}

function report(engine, r) {
  const f = (v, digits = 0) => v.toFixed(digits).padStart(10);
  console.log(`${engine}`);
  console.log(`  seal+sign 1 KiB        ${f(r.sealRate)} /s`);
  console.log(`  verify+open 1 KiB      ${f(r.openRate)} /s`);
  console.log(`  envelope wrap          ${f(r.wrapRate)} /s`);
  console.log(`  envelope unwrap        ${f(r.unwrapRate)} /s`);
  console.log(`  identity derivation    ${f(r.deriveMs, 1)} ms`);
  console.log(`  encryptFile 25 MiB     ${f(r.encryptMBs, 1)} MB/s`);
  console.log(`  decryptFile 25 MiB     ${f(r.decryptMBs, 1)} MB/s`);
}

async function inNode() {
  const source = fs.readFileSync(path.join(SOURCE_DIR, 'ui', 'crypto.js'), 'utf8');
  vm.runInThisContext(source, { filename: 'crypto.js' });
  report(`Node ${process.version}`, await measure(globalThis.LumraCrypto, crypto.subtle, SECONDS));
}

async function inChromium() {
  const http = require('node:http');
  const { launchBrowser } = require('../../tests/ui/support/browser');
  const source = fs.readFileSync(path.join(SOURCE_DIR, 'ui', 'crypto.js'));
  const server = http.createServer((request, response) => {
    if (request.url === '/crypto.js') {
      response.writeHead(200, { 'Content-Type': 'text/javascript' }).end(source);
    } else if (request.url === '/') {
      response.writeHead(200, { 'Content-Type': 'text/html' })
        .end('<!doctype html><title>bench</title><script src="/crypto.js"></script>');
    } else {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const result = await page.evaluate(`(${measure.toString()})(window.LumraCrypto, crypto.subtle, ${SECONDS})`);
    report(`Chromium ${browser.version()}`, result);
  } finally {
    await browser.close();
    server.close();
  }
}

(async () => {
  await inNode();
  if (!NODE_ONLY) await inChromium();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
