// ui/crypto.js against an independent node:crypto implementation of the same formats: whatever one
// side writes, the other must read, and derivations must agree byte for byte.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const nodeCrypto = require('node:crypto');
const oracle = require('./support/oracle.js');
const golden = require('./support/crypto-node.js');
const { loadCrypto, freshInstance } = golden;

const { C, I } = loadCrypto();

const GOLDEN_VAULT = Uint8Array.from(golden.GOLDEN_VAULT);
const { GOLDEN_RECORD, GOLDEN_FINGERPRINT } = golden;

const EXPORTS = [
  'exportRaw', 'b64url', 'random', 'sha256', 'uuid', 'importPublic', 'normalEmail', 'passwordKeys', 'vault',
  'handoffStart', 'handoffOpen', 'isLegacy', 'isDerived', 'sameKeys', 'deriveIdentity', 'createIdentity',
  'unlockIdentity', 'unlockLegacy', 'reseal', 'keysFrom', 'publicOf', 'storeLocal', 'loadLocal', 'fingerprint', 'newChannelKey',
  'wrapKey', 'unwrapKey', 'seal', 'open', 'encryptFile', 'decryptFile',
];

const hkdfHandle = (bytes) => crypto.subtle.importKey('raw', bytes, 'HKDF', false, ['deriveBits']);
const aesHandle = (bytes) => crypto.subtle.importKey('raw', bytes, 'AES-GCM', false, ['encrypt', 'decrypt']);
const rawOf = async (key) => Buffer.from(await crypto.subtle.exportKey('raw', key));

// Library-side identity with everything a test needs: record, PKCS#8 texts, handles and node key objects.
async function libraryIdentity(vaultBytes = nodeCrypto.randomBytes(32)) {
  const made = await C.deriveIdentity(await hkdfHandle(vaultBytes));
  return {
    ...made,
    keys: await C.keysFrom(made.pkcs8),
    pub: await C.importPublic(made.record),
    ecdhPrivate: oracle.privateFromPkcs8(made.pkcs8.ecdh),
    signPrivate: oracle.privateFromPkcs8(made.pkcs8.sign),
    ecdhPublic: oracle.publicFromSpki(made.record.ecdh),
    signPublic: oracle.publicFromSpki(made.record.sign),
  };
}

test('the export list and its order', () => {
  assert.deepEqual(Object.keys(C), EXPORTS);
  assert.deepEqual(Object.keys(C.vault), ['withStore', 'keep', 'kept', 'forget']);
});

test('the golden identity: fixed vault bytes give the same record here and in the oracle', async () => {
  const derived = await C.deriveIdentity(await hkdfHandle(GOLDEN_VAULT));
  assert.deepEqual(derived.record, GOLDEN_RECORD);
  assert.deepEqual(Object.keys(derived.record), ['ecdh', 'sign', 'sealed', 'kdf']);
  assert.deepEqual(oracle.identityFromVault(Buffer.from(GOLDEN_VAULT)).record, GOLDEN_RECORD);
  assert.equal(derived.record.ecdh.length, 124);
  assert.equal(C.b64url(I.unb64(derived.record.ecdh)).length, 122);
  assert.equal(await C.fingerprint(derived.record), GOLDEN_FINGERPRINT);
  assert.equal(oracle.fingerprint(derived.record), GOLDEN_FINGERPRINT);

  const again = await C.deriveIdentity(await hkdfHandle(GOLDEN_VAULT));
  assert.ok(C.sameKeys(again.record, { ...derived.record, version: 4 }));
  assert.ok(C.isDerived(derived.record));
  assert.ok(!C.isLegacy(derived.record));

  // The private halves are the seed rule's scalars.
  const expected = oracle.identityFromVault(Buffer.from(GOLDEN_VAULT));
  const jwk = (text) => oracle.privateFromPkcs8(text).export({ format: 'jwk' }).d;
  assert.equal(jwk(derived.pkcs8.ecdh), expected.ecdhPrivate.export({ format: 'jwk' }).d);
  assert.equal(jwk(derived.pkcs8.sign), expected.signPrivate.export({ format: 'jwk' }).d);
});

test('200 random seeds give the public point node:crypto computes', () => {
  for (let i = 0; i < 200; i++) {
    const seed = nodeCrypto.randomBytes(32);
    const jwk = I.jwkForSeed(new Uint8Array(seed));
    const expected = oracle.pairForScalar(oracle.scalarForSeed(seed)).jwk;
    assert.deepEqual(jwk, expected, 'seed ' + seed.toString('hex'));
  }
});

test('password keys match the account service derivation', async (t) => {
  const iterations = 1000;
  const cases = [
    ['plain', 'ada@example.org', 'correct horse', 'ada@example.org', 'correct horse'],
    ['address case and spaces', '  Ada@Example.ORG\n', 'correct horse', 'ada@example.org', 'correct horse'],
    ['composed and decomposed password', 'ada@example.org', 'caf\u00e9 \u2460', 'ada@example.org', 'cafe\u0301 1'],
  ];
  for (const [name, email, password, email2, password2] of cases) {
    await t.test(name, async () => {
      const a = await C.passwordKeys(email, password, iterations);
      const b = await C.passwordKeys(email2, password2, iterations);
      const expected = oracle.passwordKeys(email, password, iterations);
      assert.equal(a.auth, expected.auth);
      assert.equal(b.auth, expected.auth);
      assert.equal(a.auth.length, 43);
      assert.deepEqual(a.kdf, { alg: 'lumra-password/v1', iterations });
      // The vault handles hold the oracle's vault bytes: same identity, and they open its sealed keys.
      const viaVault = await C.deriveIdentity(a.hkdf);
      assert.deepEqual(viaVault.record, oracle.identityFromVault(expected.vault).record);
      const made = oracle.randomPkcs8();
      const record = { ...made.record, sealed: oracle.sealUnderVault(expected.vault, made.pkcs8, 7),
        kdf: { alg: 'lumra-password/v1', iterations: 600000 } };
      assert.deepEqual((await C.unlockIdentity(record, b.vault, 7)).pkcs8, made.pkcs8);
      assert.equal(a.vault.extractable, false);
      assert.equal(a.hkdf.extractable, false);
    });
  }
  await t.test('a different password or address gives different keys', async () => {
    const base = oracle.passwordKeys('ada@example.org', 'pw', iterations).auth;
    assert.notEqual((await C.passwordKeys('ada@example.org', 'pw2', iterations)).auth, base);
    assert.notEqual((await C.passwordKeys('ada@example.com', 'pw', iterations)).auth, base);
  });
  await t.test('without a count the default 600,000 rounds are used', async () => {
    for (const count of [undefined, 0]) {
      const keys = await C.passwordKeys('ada@example.org', 'pw', count);
      assert.deepEqual(keys.kdf, { alg: 'lumra-password/v1', iterations: 600000 });
      if (count === undefined) assert.equal(keys.auth, oracle.passwordKeys('ada@example.org', 'pw', 600000).auth);
    }
  });
});

test('normalEmail trims Unicode white space and lower-cases', () => {
  const rows = [
    ['  Ada@Example.ORG ', 'ada@example.org'],
    ['\u00a0\u2003\u2028ÉMILE@EXAMPLE.ORG\t\r\n', 'émile@example.org'],
    [null, ''], [undefined, ''], ['', ''],
  ];
  for (const [input, expected] of rows) assert.equal(C.normalEmail(input), expected, String(input));
});

test('an oracle-made handoff opens and hands over the vault key', async () => {
  const publicText = await C.handoffStart();
  assert.equal(publicText.length, 122);
  assert.match(publicText, /^[A-Za-z0-9_-]+$/);
  const vaultBytes = nodeCrypto.randomBytes(32);
  const value = oracle.makeHandoff(publicText, ' Ada@Example.org ', vaultBytes);
  const opened = await C.handoffOpen(value);
  assert.deepEqual(Object.keys(opened), ['email', 'key', 'hkdf']);
  assert.equal(opened.email, 'ada@example.org');
  assert.equal(opened.key.extractable, false);
  assert.equal(opened.hkdf.extractable, false);
  assert.deepEqual(opened.key.usages.slice().sort(), ['decrypt', 'encrypt']);
  assert.deepEqual((await C.deriveIdentity(opened.hkdf)).record, oracle.identityFromVault(vaultBytes).record);
  const made = oracle.randomPkcs8();
  const record = { ...made.record, sealed: oracle.sealUnderVault(vaultBytes, made.pkcs8, 3), kdf: {} };
  assert.deepEqual((await C.unlockIdentity(record, opened.key, 3)).pkcs8, made.pkcs8);
  // Values in the URL-safe alphabet without padding open too.
  const again = await C.handoffStart();
  const urlSafe = oracle.makeHandoff(again, 'ada@example.org', vaultBytes).split('.')
    .map((part) => Buffer.from(part, 'base64').toString('base64url')).join('.');
  assert.equal((await C.handoffOpen(urlSafe)).email, 'ada@example.org');
});

test('envelopes: wrapKey output opens in the oracle, oracle envelopes open in unwrapKey', async () => {
  const wrapper = await libraryIdentity();
  const recipient = await libraryIdentity();
  const uid = C.uuid();
  const channelKey = await C.newChannelKey();
  const envelope = await C.wrapKey({
    channelKey, channelId: uid, version: 3, recipientId: 42, recipientIdv: 5, recipientEcdh: recipient.pub.ecdh,
    wrapperIdv: 2, signPrivate: wrapper.keys.sign,
  });
  assert.deepEqual(Object.keys(envelope),
    ['version', 'recipient', 'recipient_identity_version', 'wrapper_identity_version', 'epk', 'iv', 'wrapped',
      'signature']);
  assert.deepEqual([envelope.version, envelope.recipient, envelope.recipient_identity_version,
    envelope.wrapper_identity_version], [3, 42, 5, 2]);
  assert.equal(I.unb64(envelope.wrapped).length, 48);
  assert.equal(I.unb64(envelope.epk).length, 91);
  assert.equal(I.unb64(envelope.signature).length, 64);
  assert.equal(I.unb64(envelope.iv).length, 12);
  const raw = oracle.openEnvelope({ envelope, uid, recipient: 42, recipientPrivate: recipient.ecdhPrivate,
    wrapperPublic: wrapper.signPublic });
  assert.deepEqual(raw, await rawOf(channelKey));

  const keyBytes = nodeCrypto.randomBytes(32);
  const made = oracle.makeEnvelope({ keyBytes, uid, version: 1, recipient: 42, recipientIdv: 5, wrapperIdv: 9,
    recipientPublic: recipient.ecdhPublic, signPrivate: wrapper.signPrivate });
  const unwrapped = await C.unwrapKey({ envelope: { ...made, wrapped_by: 1 }, channelId: uid, recipientId: 42,
    myEcdh: recipient.keys.ecdh, wrapperSign: wrapper.pub.sign });
  assert.deepEqual(await rawOf(unwrapped), keyBytes);
  assert.equal(unwrapped.extractable, true);
  assert.deepEqual(unwrapped.usages.slice().sort(), ['decrypt', 'encrypt']);

  // A key that came out of an envelope can be wrapped again for another member.
  const third = await libraryIdentity();
  const rewrapped = await C.wrapKey({ channelKey: unwrapped, channelId: uid, version: 1, recipientId: 77,
    recipientIdv: 1, recipientEcdh: third.pub.ecdh, wrapperIdv: 5, signPrivate: recipient.keys.sign });
  assert.deepEqual(oracle.openEnvelope({ envelope: rewrapped, uid, recipient: 77, recipientPrivate: third.ecdhPrivate,
    wrapperPublic: recipient.signPublic }), keyBytes);
});

test('sealed payloads: seal output opens in the oracle and the other way round', async () => {
  const sender = await libraryIdentity();
  const channelKey = await C.newChannelKey();
  const keyBytes = await rawOf(channelKey);
  const uid = C.uuid();
  const payload = { t: 'Grüße 👋 <b>', files: [{ k: 'x', n: 1.5 }], nothing: null };
  const kinds = [['msg', C.uuid()], ['meta', ''], ['signal', 'call-1|dev-a|dev-b']];
  for (const [kind, itemId] of kinds) {
    const sealed = await C.seal({ key: channelKey, kind, channelId: uid, version: 2, senderId: 11, senderIdv: 3, itemId,
      payload, signPrivate: sender.keys.sign });
    assert.deepEqual(Object.keys(sealed), ['iv', 'ct', 'sig']);
    assert.deepEqual(oracle.openSealed({ keyBytes, kind, uid, version: 2, sender: 11, senderIdv: 3, itemId, ...sealed,
      signPublic: sender.signPublic }), payload, kind);
    const made = oracle.makeSealed({ keyBytes, kind, uid, version: 2, sender: 11, senderIdv: 3, itemId, payload,
      signPrivate: sender.signPrivate });
    assert.deepEqual(await C.open({ key: channelKey, kind, channelId: uid, version: 2, senderId: 11, senderIdv: 3,
      itemId, ...made, signPublic: sender.pub.sign }), payload, kind);
  }
  // No item id at all is the empty item id.
  const sealed = await C.seal({ key: channelKey, kind: 'msg', channelId: uid, version: 1, senderId: 11, senderIdv: 3,
    payload: 1, signPrivate: sender.keys.sign });
  assert.equal(oracle.openSealed({ keyBytes, kind: 'msg', uid, version: 1, sender: 11, senderIdv: 3, itemId: '',
    ...sealed, signPublic: sender.signPublic }), 1);
});

test('sealed private keys, legacy records and local copies interoperate with the oracle', async (t) => {
  const vaultBytes = nodeCrypto.randomBytes(32);
  const vaultKey = await aesHandle(vaultBytes);

  await t.test('createIdentity and reseal seal under the vault key for the user id', async () => {
    const created = await C.createIdentity(vaultKey, 17);
    assert.deepEqual(Object.keys(created.record), ['ecdh', 'sign', 'sealed', 'kdf']);
    assert.deepEqual(created.record.kdf, { alg: 'lumra-password/v1', iterations: 600000 });
    assert.equal(created.record.ecdh.length, 124);
    const opened = JSON.parse(openBlob(vaultBytes, created.record.sealed, 'lumra-chat/identity/v2|17'));
    assert.deepEqual(opened, created.pkcs8);
    assert.deepEqual(Object.keys(opened), ['ecdh', 'sign']);
    // The sealed keys belong to the record's public keys.
    assert.equal(oracle.b64(oracle.spkiOf(oracle.privateFromPkcs8(created.pkcs8.ecdh))), created.record.ecdh);
    assert.equal(oracle.b64(oracle.spkiOf(oracle.privateFromPkcs8(created.pkcs8.sign))), created.record.sign);

    const resealed = await C.reseal(created.pkcs8, vaultKey, 18);
    assert.deepEqual(Object.keys(resealed), ['sealed', 'kdf']);
    assert.deepEqual(JSON.parse(openBlob(vaultBytes, resealed.sealed, 'lumra-chat/identity/v2|18')), created.pkcs8);
    const unlocked = await C.unlockIdentity({ ...created.record, ...resealed }, vaultKey, 18);
    assert.deepEqual(unlocked.pkcs8, created.pkcs8);
    assert.equal(unlocked.keys.ecdh.extractable, false);
    assert.deepEqual(unlocked.keys.ecdh.usages, ['deriveBits']);
    assert.deepEqual(unlocked.keys.sign.usages, ['sign']);
  });

  await t.test('an oracle legacy record opens with its passphrase', async () => {
    const made = oracle.randomPkcs8();
    const record = oracle.legacyRecord('pass caf\u00e9', made, 21, 2000);
    assert.ok(C.isLegacy(record));
    const unlocked = await C.unlockLegacy(record, 'pass cafe\u0301', 21);
    assert.deepEqual(unlocked.pkcs8, made.pkcs8);
    // The unlocked signing key really is the record's.
    const sig = await I.sign(unlocked.keys.sign, 'proof');
    assert.ok(oracle.verifyText(oracle.publicFromSpki(record.sign), 'proof', sig));
  });

  await t.test('local copies: library copies open in the oracle, oracle copies in the library', async () => {
    const secret = nodeCrypto.randomBytes(32);
    const made = oracle.randomPkcs8();
    const copy = await C.storeLocal(made.pkcs8, secret.toString('base64'), 5, 3);
    assert.deepEqual(Object.keys(copy), ['v', 'blob']);
    assert.equal(copy.v, 3);
    assert.deepEqual(oracle.openLocal(secret, copy, 5), made.pkcs8);
    const theirs = oracle.makeLocal(secret, made.pkcs8, 5, 4);
    assert.deepEqual((await C.loadLocal(theirs, secret.toString('base64'), 5)).pkcs8, made.pkcs8);
    assert.deepEqual((await C.loadLocal(copy, secret.toString('base64url'), 5)).pkcs8, made.pkcs8);
  });
});

function openBlob(keyBytes, text, aad) {
  const blob = Buffer.from(text, 'base64');
  const d = nodeCrypto.createDecipheriv('aes-256-gcm', keyBytes, blob.subarray(0, 12));
  d.setAAD(Buffer.from(aad));
  d.setAuthTag(blob.subarray(blob.length - 16));
  return Buffer.concat([d.update(blob.subarray(12, blob.length - 16)), d.final()]).toString('utf8');
}

test('fingerprints match the oracle and ignore the base64 alphabet', async () => {
  for (let i = 0; i < 5; i++) {
    const made = oracle.randomPkcs8();
    const text = await C.fingerprint(made.record);
    assert.equal(text, oracle.fingerprint(made.record));
    assert.match(text, /^[0-9a-f]{4}( [0-9a-f]{4}){7}$/);
    const urlSafe = { ecdh: Buffer.from(made.record.ecdh, 'base64').toString('base64url'),
      sign: Buffer.from(made.record.sign, 'base64').toString('base64url') };
    assert.equal(await C.fingerprint(urlSafe), text);
    assert.equal(C.sameKeys(urlSafe, made.record), false, 'sameKeys compares texts');
    const other = oracle.randomPkcs8().record;
    assert.notEqual(await C.fingerprint({ ecdh: made.record.ecdh, sign: other.sign }), text);
    assert.notEqual(await C.fingerprint({ ecdh: other.ecdh, sign: made.record.sign }), text);
  }
});

test('files: encryptFile output opens in the oracle and the other way round', async () => {
  for (const size of [0, 1, 16, 1000, 70000]) {
    const plain = nodeCrypto.randomBytes(size);
    const mine = await C.encryptFile(new Uint8Array(plain));
    assert.equal(mine.data.length, size + 28);
    assert.equal(mine.key.length, 44);
    assert.equal(mine.sha, oracle.b64(oracle.sha256(mine.data)));
    assert.deepEqual(oracle.decryptFile(mine.data, mine.key), plain);
    const theirs = oracle.encryptFile(plain);
    assert.deepEqual(Buffer.from(await C.decryptFile(new Uint8Array(theirs.data), theirs.key, theirs.sha)), plain);
  }
  const a = await C.encryptFile(new Uint8Array([1, 2, 3]));
  const b = await C.encryptFile(new Uint8Array([1, 2, 3]));
  assert.notEqual(a.key, b.key);
  assert.notEqual(a.sha, b.sha);
  assert.notDeepEqual(a.data, b.data);
});

test('randomness helpers', () => {
  const seen = new Set();
  for (let i = 0; i < 200; i++) {
    const id = C.uuid();
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    seen.add(id);
  }
  assert.equal(seen.size, 200);
  assert.equal(C.random(12).length, 12);
  const big = C.random(200000);
  assert.equal(big.length, 200000);
  assert.ok(big.subarray(150000).some((b) => b !== 0), 'bytes past the first 65,536 are filled too');
});

test('uuid without the platform generator builds a version-4 id from random bytes', () => {
  const saved = crypto.randomUUID;
  try {
    Object.defineProperty(crypto, 'randomUUID', { value: undefined, configurable: true, writable: true });
    const instance = freshInstance();
    const seen = new Set();
    for (let i = 0; i < 100; i++) {
      const id = instance.uuid();
      assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      seen.add(id);
    }
    assert.equal(seen.size, 100);
  } finally {
    Object.defineProperty(crypto, 'randomUUID', { value: saved, configurable: true, writable: true });
  }
});
