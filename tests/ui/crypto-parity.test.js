// ui/crypto.js in headless Chromium against the same file in Node: the golden identity, a golden
// envelope and sealed payload, and items made on one engine and opened on the other. Engines that
// import or export keys differently would stop devices from reading each other.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const nodeCrypto = require('node:crypto');
const oracle = require('./support/oracle.js');
const { launchBrowser, serveUi, openPage } = require('./support/browser.js');

const { loadCrypto, GOLDEN_VAULT, GOLDEN_RECORD, GOLDEN_FINGERPRINT } = require('./support/crypto-node.js');

const { C, I } = loadCrypto();
// Channel key a0 a1 .. bf, version 1, wrapped by the golden identity to itself (user 1, identity 1).
const GOLDEN_UID = '0f8e1d2c-3b4a-4596-8877-665544332211';
const GOLDEN_CHANNEL_KEY = Buffer.from(Array.from({ length: 32 }, (_, i) => 0xa0 + i)).toString('base64');
const GOLDEN_ENVELOPE = {
  version: 1,
  recipient: 1,
  recipient_identity_version: 1,
  wrapper_identity_version: 1,
  epk: 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEurz6q91thAaFoVScD6ohvUpPIwtp/XpSh13lbO0FknkUv8tUr6uYOL+MqOtmF0eglt1J2gEUc6YBaOZjgYkzug==',
  iv: 'RmLmp5Dg+RxarOID',
  wrapped: 'OgbRJf+8S3CNLcmAf1+KdTnrpD/Ih/mJIrzNhufrlI2tcbLtkjiyIcxCEoyKGqxm',
  signature: 'iXxcMw1J0omEcRA8YLp5MgOZyOuMuCFWtdp7Qfc4P3yTAeREgIFAcMeD0o/Cqi702H+8KeUnXOmGuz5iZaANCQ==',
};
const GOLDEN_SEALED = {
  kind: 'msg', channelId: GOLDEN_UID, version: 1, senderId: 1, senderIdv: 1, itemId: 'golden-1',
  iv: 'QwhuCSAw9M+VzGRV',
  ct: 'q8Fe/EUjJKFL88aobodm7nEliLMR81bDGhq6Ep7wFpzNNdjCJjLbng907x8aR1gFgu7eKJSOIYWf1BqM8uZNVx0hIxSXLgBLU8dgW4huCHe3iLYe',
  sig: 'zwyYVrtJhcuW0TEWPbQjqKmHl8zSXwyTiSigEwV/wyh8VrzFYjNVBfCVDp6VN1+dP82y6HVXhZ7qJLUpwHyCmg==',
};
const GOLDEN_PAYLOAD = { t: 'Grüße aus der Golden-Nachricht', at: '2026-01-01T00:00:00Z' };

// Runs the same steps on either engine: `L` is that engine's LumraCrypto, `I` the library's private
// helpers, `subtle` its WebCrypto.
async function goldenSteps(L, I, subtle, input) {
  const bytes = (text) => I.unb64(text);
  const b64 = (buf) => I.b64(buf);
  const hkdf = await subtle.importKey('raw', Uint8Array.from(input.vault), 'HKDF', false, ['deriveBits']);
  const derived = await L.deriveIdentity(hkdf);
  const keys = await L.keysFrom(derived.pkcs8);
  const pub = await L.importPublic(derived.record);
  const channelKey = await L.unwrapKey({ envelope: input.envelope, channelId: input.uid, recipientId: 1,
    myEcdh: keys.ecdh, wrapperSign: pub.sign });
  const payload = await L.open({ ...input.sealed, key: channelKey, signPublic: pub.sign });
  let badSignature = '';
  try {
    await L.open({ ...input.sealed, senderIdv: 2, key: channelKey, signPublic: pub.sign });
  } catch (e) {
    badSignature = e.message;
  }
  let badEnvelope = '';
  try {
    await L.unwrapKey({ envelope: { ...input.envelope, version: 2 }, channelId: input.uid, recipientId: 1,
      myEcdh: keys.ecdh, wrapperSign: pub.sign });
  } catch (e) {
    badEnvelope = e.message;
  }
  // Items made here, for the other engine to open.
  const ownEnvelope = await L.wrapKey({ channelKey, channelId: input.uid, version: 1, recipientId: 1, recipientIdv: 1,
    recipientEcdh: pub.ecdh, wrapperIdv: 1, signPrivate: keys.sign });
  const ownSealed = await L.seal({ key: channelKey, kind: 'signal', channelId: input.uid, version: 1, senderId: 1,
    senderIdv: 1, itemId: 'call|a|b', payload: { sdp: 'v=0 ✓' }, signPrivate: keys.sign });
  const file = await L.encryptFile(bytes(input.fileB64));
  const fileBack = await L.decryptFile(bytes(input.foreignFile.data), input.foreignFile.key, input.foreignFile.sha);
  let fileChanged = '';
  try {
    await L.decryptFile(bytes(input.foreignFile.data), input.foreignFile.key, file.sha);
  } catch (e) {
    fileChanged = e.message;
  }
  const password = await L.passwordKeys(' Ada@Example.org ', 'caf\u00e9 pass', 1000);
  const decodes = input.base64Table.map((text) => {
    try {
      return 'ok:' + I.b64(I.unb64(text));
    } catch (e) {
      return 'error:' + e.name;
    }
  });
  const big = Uint8Array.from({ length: 100001 }, (_, i) => (i * 7) & 255);
  const offCurve = await L.importPublic({ ecdh: input.offCurve, sign: input.offCurve }).then(() => 'imported',
    (e) => 'refused:' + (e && e.name));
  return {
    exports: Object.keys(L),
    record: derived.record,
    fingerprint: await L.fingerprint(derived.record),
    pkcs8: derived.pkcs8,
    channelKey: await L.exportRaw(channelKey),
    payload, badSignature, badEnvelope, ownEnvelope, ownSealed,
    file: { data: b64(file.data), key: file.key, sha: file.sha },
    fileBack: b64(fileBack), fileChanged,
    auth: password.auth,
    bigB64url: L.b64url(big),
    bigB64: I.b64(big),
    decodes, offCurve,
  };
}

function offCurveSpki() {
  const spki = oracle.spkiOf(nodeCrypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' }).publicKey);
  spki[spki.length - 1] ^= 1;
  return oracle.b64(spki);
}

test('the library gives the same results in headless Chromium as in Node', { timeout: 120000 }, async (t) => {
  const browser = await launchBrowser();
  const site = await serveUi({
    replace: { 'index.html': '<!doctype html><meta charset="utf-8"><title>crypto</title><script src="crypto.js"></script>' },
  });
  t.after(async () => {
    await site.close();
    await browser.close();
  });
  const { page, errors } = await openPage(browser, site, {
    init: () => { window.LumraCryptoInternalsHook = (x) => { window.cryptoInternals = x; }; },
  });
  assert.ok(await page.evaluate(() => window.isSecureContext), 'WebCrypto needs a secure context');

  const foreign = oracle.encryptFile(nodeCrypto.randomBytes(3000));
  const input = {
    vault: GOLDEN_VAULT, uid: GOLDEN_UID, envelope: GOLDEN_ENVELOPE, sealed: GOLDEN_SEALED,
    fileB64: nodeCrypto.randomBytes(5000).toString('base64'),
    foreignFile: { data: foreign.data.toString('base64'), key: foreign.key, sha: foreign.sha },
    base64Table: ['Zm9v', 'Zm8', 'Zm8=', 'Zg', 'Zg=', 'Z', 'Zm=9', ' Zm 9v\n', 'Zm9v====', '@@@@', 'Zh==', '-_-__g', ''],
    offCurve: offCurveSpki(),
  };
  const inPage = await page.evaluate(`(${goldenSteps.toString()})(window.LumraCrypto, window.cryptoInternals,
    crypto.subtle, ${JSON.stringify(input)})`);
  const inNode = await goldenSteps(C, I, crypto.subtle, input);

  await t.test('the golden identity and fingerprint', () => {
    assert.deepEqual(inPage.exports, inNode.exports);
    assert.deepEqual(inPage.record, GOLDEN_RECORD);
    assert.deepEqual(inNode.record, GOLDEN_RECORD);
    assert.equal(inPage.fingerprint, GOLDEN_FINGERPRINT);
    assert.equal(inNode.fingerprint, GOLDEN_FINGERPRINT);
  });

  await t.test('the golden envelope and sealed payload open on both engines', () => {
    assert.equal(inPage.channelKey, GOLDEN_CHANNEL_KEY);
    assert.equal(inNode.channelKey, GOLDEN_CHANNEL_KEY);
    assert.deepEqual(inPage.payload, GOLDEN_PAYLOAD);
    assert.deepEqual(inNode.payload, GOLDEN_PAYLOAD);
    for (const r of [inPage, inNode]) {
      assert.equal(r.badSignature, 'bad-signature');
      assert.equal(r.badEnvelope, 'bad-envelope-signature');
      assert.equal(r.fileChanged, 'file-changed');
    }
  });

  await t.test('private keys exported by one engine import on the other', async () => {
    const fromPage = await C.keysFrom(inPage.pkcs8);
    const sig = await C.seal({ key: await C.newChannelKey(), kind: 'meta', channelId: 'x', version: 1, senderId: 1,
      senderIdv: 1, itemId: '', payload: {}, signPrivate: fromPage.sign });
    assert.equal(sig.sig.length, 88);
    for (const text of [inPage.pkcs8.ecdh, inPage.pkcs8.sign]) {
      const jwk = oracle.privateFromPkcs8(text).export({ format: 'jwk' });
      assert.ok(jwk.d && jwk.x && jwk.y);
    }
    // Both engines hold the same scalars for the golden identity.
    const scalar = (text) => oracle.privateFromPkcs8(text).export({ format: 'jwk' }).d;
    assert.equal(scalar(inPage.pkcs8.ecdh), scalar(inNode.pkcs8.ecdh));
    assert.equal(scalar(inPage.pkcs8.sign), scalar(inNode.pkcs8.sign));
    t.diagnostic('PKCS#8 texts identical across engines: ' +
      (inPage.pkcs8.ecdh === inNode.pkcs8.ecdh && inPage.pkcs8.sign === inNode.pkcs8.sign));
  });

  await t.test('items made in the page open in Node', async () => {
    const keys = await C.keysFrom(inNode.pkcs8);
    const pub = await C.importPublic(GOLDEN_RECORD);
    const channelKey = await C.unwrapKey({ envelope: inPage.ownEnvelope, channelId: GOLDEN_UID, recipientId: 1,
      myEcdh: keys.ecdh, wrapperSign: pub.sign });
    assert.equal(await C.exportRaw(channelKey), GOLDEN_CHANNEL_KEY);
    assert.deepEqual(await C.open({ ...inPage.ownSealed, key: channelKey, kind: 'signal', channelId: GOLDEN_UID,
      version: 1, senderId: 1, senderIdv: 1, itemId: 'call|a|b', signPublic: pub.sign }), { sdp: 'v=0 ✓' });
    assert.equal(Buffer.from(await C.decryptFile(Buffer.from(inPage.file.data, 'base64'), inPage.file.key,
      inPage.file.sha)).toString('base64'), input.fileB64);
    assert.equal(inPage.fileBack, oracle.decryptFile(foreign.data, foreign.key).toString('base64'));
  });

  await t.test('password keys, base64 and key import agree', () => {
    assert.equal(inPage.auth, inNode.auth);
    assert.equal(inPage.auth, oracle.passwordKeys('ada@example.org', 'cafe\u0301 pass', 1000).auth);
    assert.equal(inPage.bigB64url, inNode.bigB64url);
    assert.equal(inPage.bigB64, inNode.bigB64);
    assert.equal(inNode.bigB64, Buffer.from(Uint8Array.from({ length: 100001 }, (_, i) => (i * 7) & 255)).toString('base64'));
    assert.deepEqual(inPage.decodes, inNode.decodes);
    assert.deepEqual(inNode.decodes.map((d) => d.split(':')[0]),
      ['ok', 'ok', 'ok', 'ok', 'error', 'error', 'error', 'ok', 'error', 'error', 'ok', 'ok', 'ok']);
    assert.match(inPage.offCurve, /^refused:/);
    assert.match(inNode.offCurve, /^refused:/);
  });

  await t.test('a handoff made for the page opens there', async () => {
    const publicText = await page.evaluate(() => window.LumraCrypto.handoffStart());
    assert.equal(publicText.length, 122);
    const vaultBytes = nodeCrypto.randomBytes(32);
    const value = oracle.makeHandoff(publicText, 'Ada@Example.org', vaultBytes);
    const opened = await page.evaluate(async (v) => {
      const keys = await window.LumraCrypto.handoffOpen(v);
      let again = '';
      try {
        await window.LumraCrypto.handoffOpen(v);
      } catch (e) {
        again = e.message;
      }
      return { email: keys.email, record: (await window.LumraCrypto.deriveIdentity(keys.hkdf)).record, again };
    }, value);
    assert.equal(opened.email, 'ada@example.org');
    assert.deepEqual(opened.record, oracle.identityFromVault(vaultBytes).record);
    assert.equal(opened.again, 'bad-handoff');
  });

  await t.test('the key store in IndexedDB: handoff keys never land there, vault keys round-trip', async () => {
    const result = await page.evaluate(async () => {
      const L = window.LumraCrypto;
      await L.handoffStart();
      const handoffEntry = await L.vault.withStore('readonly', (store) => store.get('handoff'));
      const keyList = await L.vault.withStore('readonly', (store) => store.getAllKeys());
      const raw = crypto.getRandomValues(new Uint8Array(32));
      const key = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
      const hkdf = await crypto.subtle.importKey('raw', raw, 'HKDF', false, ['deriveBits']);
      const exportable = await crypto.subtle.importKey('raw', raw, 'AES-GCM', true, ['encrypt', 'decrypt']);
      let refused = '';
      try {
        await L.vault.keep('a@b.c', exportable, hkdf);
      } catch (e) {
        refused = e.message;
      }
      await L.vault.keep(' A@B.c ', key, hkdf);
      const kept = await L.vault.kept('a@b.C');
      const keptAny = await L.vault.kept();
      const other = await L.vault.kept('someone@else');
      // The kept handle still works after its trip through structured cloning.
      const iv = new Uint8Array(12);
      const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, kept.key, new Uint8Array([1, 2, 3]));
      const opened = new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, sealed));
      await L.vault.forget();
      const afterForget = await L.vault.kept();
      return {
        handoffEntry: handoffEntry === undefined ? 'none' : 'present', keyList, refused,
        keptEmail: kept && kept.email, keptExtractable: kept && kept.key.extractable, keptAny: !!keptAny,
        other, opened: Array.from(opened), afterForget,
      };
    });
    assert.deepEqual(result, {
      handoffEntry: 'none', keyList: [], refused: 'Refusing to keep an exportable key.', keptEmail: 'a@b.c',
      keptExtractable: false, keptAny: true, other: null, opened: [1, 2, 3], afterForget: null,
    });
  });

  assert.deepEqual(errors, []);
});
