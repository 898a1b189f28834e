// crypto_bench: throughput of ui/crypto.js in Node and in headless Chromium (prints figures; not a test).
//
//   node bench/crypto/crypto_bench.js [--node-only] [--program] [--seconds=N]
//
// Figures: seal+sign and verify+open of a 1 KiB message per second, envelope wrap and unwrap per
// second, identity derivation time, and file encryption and decryption in MB/s for 25 MiB.
// --program also measures in the page of the real lumra-chat (its own engine; LUMRA_BUILD_DIR
// selects the build, default build/), under Xvfb, and prints its figures as multiples of
// Chromium's from the same run.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE_DIR = process.env.LUMRA_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const args = process.argv.slice(2);
const NODE_ONLY = args.includes('--node-only');
const PROGRAM = args.includes('--program');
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
    return result;
  } finally {
    await browser.close();
    server.close();
  }
}

async function inProgram() {
  const { launchApp, stopApp } = require('../../tests/e2e/support/app');
  const app = await launchApp();
  try {
    const agent = await app.cdp.evaluate('navigator.userAgent');
    const engine = / (QtWebEngine\/\S+ Chrome\/\S+)/.exec(agent);
    // The whole measure runs as one evaluation; allow it all its figures and the file rounds.
    const result = await app.cdp.evaluate(
      `(${measure.toString()})(window.LumraCrypto, crypto.subtle, ${SECONDS})`, 60000 + SECONDS * 10000);
    report(`lumra-chat (${engine ? engine[1] : agent})`, result);
    return result;
  } finally {
    await stopApp(app);
  }
}

// The program's figures over Chromium's: above 1 is faster in the program, except identity
// derivation, a time, where above 1 is slower.
function ratios(program, chromium) {
  const f = (key) => (program[key] / chromium[key]).toFixed(2).padStart(10);
  console.log('lumra-chat / Chromium');
  console.log(`  seal+sign 1 KiB        ${f('sealRate')} x`);
  console.log(`  verify+open 1 KiB      ${f('openRate')} x`);
  console.log(`  envelope wrap          ${f('wrapRate')} x`);
  console.log(`  envelope unwrap        ${f('unwrapRate')} x`);
  console.log(`  identity derivation    ${f('deriveMs')} x the time`);
  console.log(`  encryptFile 25 MiB     ${f('encryptMBs')} x`);
  console.log(`  decryptFile 25 MiB     ${f('decryptMBs')} x`);
}

(async () => {
  await inNode();
  if (NODE_ONLY) return;
  const chromium = await inChromium();
  if (PROGRAM) ratios(await inProgram(), chromium);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
