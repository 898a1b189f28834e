// Failure codes and bad input of ui/crypto.js: each case from the input that must cause it, tampering
// with every signed field, and the platform errors that must not be mistaken for a code.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const nodeCrypto = require('node:crypto');
const oracle = require('./support/oracle.js');

// freshInstance: a separate instance with its own handoff memory and, optionally, an IndexedDB stand-in.
const { loadCrypto, freshInstance } = require('./support/crypto-node.js');

const { C, I } = loadCrypto();
const CODES = ['bad-handoff', 'legacy-passphrase', 'wrong-password', 'wrong-passphrase', 'bad-envelope-signature',
  'bad-signature', 'file-changed', 'Refusing to keep an exportable key.'];
const OPTS = { timeout: 30000 };

async function rejectsWith(promise, code, name) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.message, code, name);
    return true;
  }, name);
}

// A platform error: the call fails, but not with one of the library's codes.
async function rejectsPlatform(promise, name) {
  await assert.rejects(promise, (e) => {
    assert.ok(e, name);
    assert.ok(!CODES.includes(e.message), name + ': got the code ' + e.message + ' for a platform failure');
    return true;
  }, name);
}

const flip = (text, at = 10) => {
  const bytes = Buffer.from(text, 'base64');
  bytes[at % bytes.length] ^= 1;
  return bytes.toString('base64');
};
const hkdfHandle = (bytes) => crypto.subtle.importKey('raw', bytes, 'HKDF', false, ['deriveBits']);
const aesHandle = (bytes) => crypto.subtle.importKey('raw', bytes, 'AES-GCM', false, ['encrypt', 'decrypt']);

async function identity() {
  const made = await C.deriveIdentity(await hkdfHandle(nodeCrypto.randomBytes(32)));
  return { ...made, keys: await C.keysFrom(made.pkcs8), pub: await C.importPublic(made.record),
    signPrivate: oracle.privateFromPkcs8(made.pkcs8.sign), ecdhPublic: oracle.publicFromSpki(made.record.ecdh) };
}

// An SPKI text for a point that is not on P-256.
function offCurveSpki() {
  const spki = oracle.spkiOf(nodeCrypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' }).publicKey);
  spki[spki.length - 1] ^= 1;
  return oracle.b64(spki);
}
const p384Spki = () =>
  oracle.b64(oracle.spkiOf(nodeCrypto.generateKeyPairSync('ec', { namedCurve: 'secp384r1' }).publicKey));

test('handoff failures', OPTS, async (t) => {
  const vaultBytes = nodeCrypto.randomBytes(32);

  await t.test('no handoff key at hand', async () => {
    const other = freshInstance();
    const value = oracle.makeHandoff(await C.handoffStart(), 'a@b.c', vaultBytes);
    await rejectsWith(other.handoffOpen(value), 'bad-handoff');
  });

  await t.test('empty values answer null and leave the key in place', async () => {
    const pk = await C.handoffStart();
    for (const empty of ['', null, undefined]) assert.equal(await C.handoffOpen(empty), null);
    assert.equal((await C.handoffOpen(oracle.makeHandoff(pk, 'a@b.c', vaultBytes))).email, 'a@b.c');
  });

  await t.test('values that must fail with bad-handoff, each leaving the pair in place', async () => {
    const earlier = await C.handoffStart();
    const stale = oracle.makeHandoff(earlier, 'a@b.c', vaultBytes);
    const pk = await C.handoffStart();
    const good = oracle.makeHandoff(pk, 'a@b.c', vaultBytes);
    const parts = good.split('.');
    const ct = Buffer.from(parts[3], 'base64');
    const rows = [
      ['three parts', parts.slice(0, 3).join('.')],
      ['five parts', good + '.AAAA'],
      ['one part', 'abc'],
      ['made for an earlier pair', stale],
      ['sealed with the address as typed, not normalised',
        oracle.makeHandoff(pk, ' Ada@B.c', vaultBytes, ' Ada@B.c')],
      ['another address in part 1', [oracle.b64(Buffer.from('eve@b.c')), ...parts.slice(1)].join('.')],
      ['changed IV', [parts[0], parts[1], flip(parts[2], 0), parts[3]].join('.')],
      ['changed ciphertext', [...parts.slice(0, 3), flip(parts[3], 3)].join('.')],
      ['changed tag', [...parts.slice(0, 3), flip(parts[3], ct.length - 1)].join('.')],
      ['ciphertext shorter than a tag', [...parts.slice(0, 3), oracle.b64(ct.subarray(0, 10))].join('.')],
      ['empty ciphertext', [...parts.slice(0, 3), ''].join('.')],
    ];
    for (const [name, value] of rows) await rejectsWith(C.handoffOpen(value), 'bad-handoff', name);
    assert.equal((await C.handoffOpen(good)).email, 'a@b.c', 'the current pair still opens its value');
    await rejectsWith(C.handoffOpen(good), 'bad-handoff', 'a second open after a success');
  });

  await t.test('platform errors are not reported as bad-handoff', async () => {
    const pk = await C.handoffStart();
    const parts = oracle.makeHandoff(pk, 'a@b.c', vaultBytes).split('.');
    const rows = [
      ['part 2 not base64', [parts[0], '%%%', parts[2], parts[3]].join('.')],
      ['part 1 not base64', ['***', ...parts.slice(1)].join('.')],
      ['ephemeral key off the curve', [parts[0], offCurveSpki(), parts[2], parts[3]].join('.')],
      ['ephemeral key on another curve', [parts[0], p384Spki(), parts[2], parts[3]].join('.')],
      ['ephemeral key truncated', [parts[0], oracle.b64(Buffer.from(parts[1], 'base64').subarray(0, 60)),
        parts[2], parts[3]].join('.')],
    ];
    for (const [name, value] of rows) await rejectsPlatform(C.handoffOpen(value), name);
    const fine = oracle.makeHandoff(pk, 'a@b.c', vaultBytes);
    assert.equal((await C.handoffOpen(fine)).email, 'a@b.c', 'failures before decryption keep the pair');
  });

  await t.test('a vault key of the wrong length fails with the platform error, and the key is used up', async () => {
    const pk = await C.handoffStart();
    await rejectsPlatform(C.handoffOpen(oracle.makeHandoff(pk, 'a@b.c', nodeCrypto.randomBytes(20))), '20 bytes');
    await rejectsWith(C.handoffOpen(oracle.makeHandoff(pk, 'a@b.c', vaultBytes)), 'bad-handoff');
  });
});

test('identity record failures', OPTS, async (t) => {
  const vaultBytes = nodeCrypto.randomBytes(32);
  const vaultKey = await aesHandle(vaultBytes);
  const created = await C.createIdentity(vaultKey, 9);

  await t.test('unlockIdentity', async () => {
    const rows = [
      ['another vault key', created.record, await aesHandle(nodeCrypto.randomBytes(32)), 9, 'wrong-password'],
      ['another user id', created.record, vaultKey, 10, 'wrong-password'],
      ['the user id as a longer number', created.record, vaultKey, 90, 'wrong-password'],
      ['changed ciphertext', { ...created.record, sealed: flip(created.record.sealed, 20) }, vaultKey, 9,
        'wrong-password'],
      ['truncated sealed text', { ...created.record, sealed: oracle.b64(Buffer.from(created.record.sealed,
        'base64').subarray(0, 20)) }, vaultKey, 9, 'wrong-password'],
      ['a legacy record, before any decryption', { ...created.record, kdf: { alg: 'PBKDF2-SHA256' } }, null, 9,
        'legacy-passphrase'],
    ];
    for (const [name, record, key, userId, code] of rows) {
      await rejectsWith(C.unlockIdentity(record, key, userId), code, name);
    }
    await rejectsPlatform(C.unlockIdentity({ ...created.record, sealed: '#not base64#' }, vaultKey, 9), 'not base64');
    const keys = (await C.unlockIdentity(created.record, vaultKey, 9)).pkcs8;
    assert.deepEqual(keys, created.pkcs8);
  });

  await t.test('unlockLegacy', async () => {
    const made = oracle.randomPkcs8();
    const record = oracle.legacyRecord('open sesame', made, 4, 1000);
    const rows = [
      ['wrong passphrase', record, 'open sesame!', 4],
      ['another user id', record, 'open sesame', 5],
      ['changed ciphertext', { ...record, sealed: flip(record.sealed, 30) }, 'open sesame', 4],
      ['another salt', { ...record, kdf: { ...record.kdf, salt: oracle.b64(nodeCrypto.randomBytes(16)) } },
        'open sesame', 4],
      ['another iteration count', { ...record, kdf: { ...record.kdf, iterations: 1001 } }, 'open sesame', 4],
    ];
    for (const [name, r, passphrase, userId] of rows) {
      await rejectsWith(C.unlockLegacy(r, passphrase, userId), 'wrong-passphrase', name);
    }
    await rejectsPlatform(C.unlockLegacy({ ...record, kdf: { alg: 'PBKDF2-SHA256', salt: record.kdf.salt } },
      'open sesame', 4), 'no iteration count');
    await rejectsPlatform(C.unlockLegacy({ ...record, kdf: { ...record.kdf, iterations: 0 } }, 'open sesame', 4),
      'zero iterations');
    assert.deepEqual((await C.unlockLegacy(record, 'open sesame', 4)).pkcs8, made.pkcs8);
  });

  await t.test('private keys that do not import fail with the platform error', async () => {
    const sealed = oracle.sealUnderVault(vaultBytes, { ecdh: 'AAAA', sign: created.pkcs8.sign }, 9);
    await rejectsPlatform(C.unlockIdentity({ ...created.record, sealed }, vaultKey, 9), 'bad PKCS#8');
    await rejectsPlatform(C.keysFrom({ ecdh: created.pkcs8.sign.slice(0, 100), sign: created.pkcs8.sign }),
      'truncated PKCS#8');
  });

  await t.test('local copies open only for their user, version and device secret', async () => {
    const secret = nodeCrypto.randomBytes(32).toString('base64');
    const copy = await C.storeLocal(created.pkcs8, secret, 9, 2);
    const rows = [
      ['changed v', { ...copy, v: 3 }, secret, 9],
      ['another user id', copy, secret, 8],
      ['another device secret', copy, nodeCrypto.randomBytes(32).toString('base64'), 9],
      ['changed blob', { ...copy, blob: flip(copy.blob, 40) }, secret, 9],
      ['truncated blob', { ...copy, blob: copy.blob.slice(0, 16) }, secret, 9],
      ['a device secret of the wrong length', copy, nodeCrypto.randomBytes(20).toString('base64'), 9],
    ];
    for (const [name, c, s, userId] of rows) await rejectsPlatform(C.loadLocal(c, s, userId), name);
    assert.deepEqual((await C.loadLocal(copy, secret, 9)).pkcs8, created.pkcs8);
  });

  await t.test('record predicates on missing parts', () => {
    assert.equal(C.isLegacy({ ecdh: 'a', sign: 'b' }), false);
    assert.equal(C.isLegacy(null), false);
    assert.equal(C.isDerived(undefined), false);
    assert.equal(C.sameKeys(null, created.record), false);
    assert.equal(C.sameKeys(created.record, undefined), false);
    assert.equal(C.sameKeys(created.record, { ecdh: created.record.ecdh, sign: created.record.ecdh }), false);
    assert.equal(C.isLegacy({ kdf: { alg: 'PBKDF2-SHA256' } }), true);
  });
});

test('envelope failures: every signed field is covered', OPTS, async (t) => {
  const wrapper = await identity();
  const alice = await identity();
  const bob = await identity();
  const uid = C.uuid();
  const channelKey = await C.newChannelKey();
  // The URL-safe row needs a "wrapped" text that holds a character the two alphabets write apart.
  let envelope;
  do {
    envelope = await C.wrapKey({ channelKey, channelId: uid, version: 2, recipientId: 1, recipientIdv: 3,
      recipientEcdh: alice.pub.ecdh, wrapperIdv: 4, signPrivate: wrapper.keys.sign });
  } while (!/[+/]/.test(envelope.wrapped));
  const other = await C.wrapKey({ channelKey, channelId: uid, version: 2, recipientId: 1, recipientIdv: 3,
    recipientEcdh: alice.pub.ecdh, wrapperIdv: 4, signPrivate: wrapper.keys.sign });
  const unwrap = (over = {}, e = envelope) => C.unwrapKey({ envelope: e, channelId: uid, recipientId: 1,
    myEcdh: alice.keys.ecdh, wrapperSign: wrapper.pub.sign, ...over });
  const without = (member) => {
    const copy = { ...envelope };
    delete copy[member];
    return copy;
  };

  await t.test('bad-envelope-signature', async () => {
    const rows = [
      ['another recipient with their own keys', { recipientId: 2, myEcdh: bob.keys.ecdh }],
      ['another channel uid', { channelId: C.uuid() }],
      ['another wrapper key', { wrapperSign: bob.pub.sign }],
      ['version changed', {}, { ...envelope, version: 3 }],
      ['recipient identity version changed', {}, { ...envelope, recipient_identity_version: 4 }],
      ['wrapper identity version changed', {}, { ...envelope, wrapper_identity_version: 5 }],
      ['epk from another envelope', {}, { ...envelope, epk: other.epk }],
      // Opening runs beside the check: a copy that also fails to open still reads as forged.
      ['epk not base64', {}, { ...envelope, epk: '@@@' }],
      ['epk off the curve', {}, { ...envelope, epk: offCurveSpki() }],
      ['iv from another envelope', {}, { ...envelope, iv: other.iv }],
      ['wrapped from another envelope', {}, { ...envelope, wrapped: other.wrapped }],
      ['signature changed', {}, { ...envelope, signature: flip(envelope.signature, 5) }],
      ['signature from another envelope', {}, { ...envelope, signature: other.signature }],
      ['signature truncated', {}, { ...envelope, signature: envelope.signature.slice(0, 40) }],
      ['signature not base64', {}, { ...envelope, signature: '!!' }],
      ['wrapped re-encoded in the URL-safe alphabet', {},
        { ...envelope, wrapped: Buffer.from(envelope.wrapped, 'base64').toString('base64url') }],
      ['wrapped missing', {}, without('wrapped')],
      ['signature missing', {}, without('signature')],
    ];
    for (const [name, over, e] of rows) await rejectsWith(unwrap(over, e), 'bad-envelope-signature', name);
    assert.ok(await unwrap(), 'the untouched envelope still opens');
  });

  await t.test('a valid signature with unfit contents fails with the platform error', async () => {
    const keyBytes = nodeCrypto.randomBytes(32);
    const base = { keyBytes, uid, version: 1, recipient: 1, recipientIdv: 3, wrapperIdv: 4,
      recipientPublic: alice.ecdhPublic, signPrivate: wrapper.signPrivate };
    const rows = [
      ['wrapped to another member\'s key', { ...base, recipientPublic: bob.ecdhPublic }],
      ['epk off the curve', { ...base, epkOverride: offCurveSpki() }],
      ['epk on another curve', { ...base, epkOverride: p384Spki() }],
      ['epk not base64', { ...base, epkOverride: '@@@' }],
    ];
    for (const [name, opts] of rows) await rejectsPlatform(unwrap({}, oracle.makeEnvelope(opts)), name);
    const truncated = oracle.makeEnvelope(base);
    truncated.wrapped = oracle.b64(Buffer.from(truncated.wrapped, 'base64').subarray(0, 20));
    truncated.signature = oracle.b64(oracle.signText(wrapper.signPrivate, oracle.LABELS.envelopeSigned + '|' +
      [uid, 1, 1, 3, 4, truncated.epk, truncated.iv, truncated.wrapped].join('|')));
    await rejectsPlatform(unwrap({}, truncated), 'wrapped truncated and signed');
    await rejectsPlatform(unwrap({ myEcdh: bob.keys.ecdh }), 'the right recipient id with another member\'s key');
    assert.deepEqual(Buffer.from(await crypto.subtle.exportKey('raw', await unwrap({}, oracle.makeEnvelope(base)))),
      keyBytes);
  });

  await t.test('a channel key that is not extractable cannot be wrapped', async () => {
    const fixed = await aesHandle(nodeCrypto.randomBytes(32));
    await rejectsPlatform(C.wrapKey({ channelKey: fixed, channelId: uid, version: 1, recipientId: 1, recipientIdv: 3,
      recipientEcdh: alice.pub.ecdh, wrapperIdv: 4, signPrivate: wrapper.keys.sign }), 'non-extractable');
  });
});

test('sealed payload failures: every bound field is covered', OPTS, async (t) => {
  const sender = await identity();
  const someone = await identity();
  const key = await C.newChannelKey();
  const uid = C.uuid();
  const base = { key, kind: 'msg', channelId: uid, version: 3, senderId: 5, senderIdv: 2, itemId: 'client-1' };
  // As above: the ct text must differ between the two alphabets for the URL-safe row.
  let sealed;
  do {
    sealed = await C.seal({ ...base, payload: { t: 'hi' }, signPrivate: sender.keys.sign });
  } while (Buffer.from(sealed.ct, 'base64').toString('base64url') === sealed.ct);
  const again = await C.seal({ ...base, payload: { t: 'hi' }, signPrivate: sender.keys.sign });
  assert.notEqual(sealed.iv, again.iv);
  assert.notEqual(sealed.ct, again.ct);
  assert.notEqual(sealed.sig, again.sig);
  const open = (over) => C.open({ ...base, ...sealed, signPublic: sender.pub.sign, ...over });

  await t.test('bad-signature', async () => {
    const rows = [
      ['another kind', { kind: 'meta' }],
      ['another channel uid', { channelId: C.uuid() }],
      ['another key version', { version: 4 }],
      ['another sender', { senderId: 6 }],
      ['another sender identity version', { senderIdv: 3 }],
      ['another item id', { itemId: 'client-2' }],
      ['no item id', { itemId: '' }],
      ['another sender key', { signPublic: someone.pub.sign }],
      ['iv from another seal', { iv: again.iv }],
      ['ct from another seal', { ct: again.ct }],
      ['ct changed', { ct: flip(sealed.ct, 2) }],
      ['iv not base64', { iv: '@@' }],
      ['ct re-encoded in the URL-safe alphabet', { ct: Buffer.from(sealed.ct, 'base64').toString('base64url') }],
      ['ct without padding', { ct: sealed.ct.replace(/=+$/, '') + (sealed.ct.endsWith('=') ? '' : 'A') }],
      ['sig changed', { sig: flip(sealed.sig, 1) }],
      ['sig truncated', { sig: sealed.sig.slice(0, 20) }],
      ['sig missing', { sig: undefined }],
    ];
    for (const [name, over] of rows) await rejectsWith(open(over), 'bad-signature', name);
    assert.deepEqual(await open({}), { t: 'hi' });
  });

  await t.test('an item stored without an id opens only if it was sealed without one', async () => {
    const noId = await C.seal({ ...base, itemId: '', payload: 7, signPrivate: sender.keys.sign });
    assert.equal(await C.open({ ...base, ...noId, itemId: undefined, signPublic: sender.pub.sign }), 7);
    await rejectsWith(C.open({ ...base, ...sealed, itemId: undefined, signPublic: sender.pub.sign }), 'bad-signature');
  });

  await t.test('a valid signature under another channel key fails with the platform error', async () => {
    await rejectsPlatform(open({ key: await C.newChannelKey() }), 'another channel key');
  });
});

test('file failures', OPTS, async () => {
  const plain = nodeCrypto.randomBytes(500);
  const a = await C.encryptFile(plain);
  const b = await C.encryptFile(plain);
  // The hash is checked before anything else: an unusable key must not be reached.
  await rejectsWith(C.decryptFile(a.data, '%%%', b.sha), 'file-changed', 'another blob\'s hash');
  await rejectsWith(C.decryptFile(a.data, a.key, Buffer.from(a.sha, 'base64').toString('base64url')), 'file-changed',
    'the hash in the URL-safe alphabet');
  const altered = Uint8Array.from(a.data);
  altered[40] ^= 1;
  await rejectsWith(C.decryptFile(altered, a.key, a.sha), 'file-changed', 'an altered blob with its old hash');
  await rejectsPlatform(C.decryptFile(a.data, b.key, a.sha), 'the right hash and another key');
  await rejectsPlatform(C.decryptFile(altered, a.key, ''), 'an altered blob without a hash');
  await rejectsPlatform(C.decryptFile(a.data.subarray(0, 27), a.key), 'a blob shorter than 28 bytes');
  await rejectsPlatform(C.decryptFile(a.data, oracle.b64(nodeCrypto.randomBytes(20)), a.sha), 'a 20-byte key');
  await rejectsPlatform(C.decryptFile(a.data, '#', a.sha), 'a key that is not base64');
  assert.deepEqual(Buffer.from(await C.decryptFile(a.data, a.key)), plain);
  assert.deepEqual(Buffer.from(await C.decryptFile(a.data, a.key, null)), plain);
  const empty = await C.encryptFile(new Uint8Array(0));
  assert.equal(empty.data.length, 28);
  assert.equal((await C.decryptFile(empty.data, empty.key, empty.sha)).length, 0);
});

test('public keys: bad input is refused and never cached', OPTS, async () => {
  const good = oracle.randomPkcs8().record;
  const spki = Buffer.from(good.ecdh, 'base64');
  const rows = [
    ['ECDH key truncated', { ecdh: oracle.b64(spki.subarray(0, 60)), sign: good.sign }],
    ['ECDH key off the curve', { ecdh: offCurveSpki(), sign: good.sign }],
    ['signing key on another curve', { ecdh: good.ecdh, sign: p384Spki() }],
    ['signing key empty', { ecdh: good.ecdh, sign: '' }],
    ['signing key not base64', { ecdh: good.ecdh, sign: 'MFkw!!' }],
  ];
  for (const [name, record] of rows) {
    await rejectsPlatform(C.importPublic(record), name);
    await rejectsPlatform(C.importPublic(record), name + ', asked again');
  }
  const first = await C.importPublic(good);
  assert.equal(await C.importPublic({ ...good }), first, 'the cache answers the same handles');
  const other = oracle.randomPkcs8().record;
  const [one, two] = await Promise.all([C.importPublic(other), C.importPublic({ ...other })]);
  assert.equal(one, two, 'keys asked for twice at once are imported once');
  assert.equal(first.ecdh.extractable, true);
  assert.deepEqual(first.ecdh.usages, []);
  assert.deepEqual(first.sign.usages, ['verify']);
  // After a failed import, the corrected texts import.
  const fresh = oracle.randomPkcs8().record;
  await rejectsPlatform(C.importPublic({ ecdh: fresh.ecdh, sign: fresh.sign.slice(0, 50) }), 'broken');
  const fixed = await C.importPublic(fresh);
  assert.equal(fixed.sign.algorithm.name, 'ECDSA');
});

test('base64 of large inputs is one text with padding only at its end', OPTS, () => {
  for (const size of [32768, 32769, 65537, 3 * 32768 + 1, 100001, 1 << 20]) {
    const bytes = new Uint8Array(nodeCrypto.randomBytes(size));
    const text = I.b64(bytes);
    assert.equal(text, Buffer.from(bytes).toString('base64'), 'size ' + size);
    assert.ok(!/=[^=]/.test(text), 'no padding mid-text at size ' + size);
    assert.equal(C.b64url(bytes), Buffer.from(bytes).toString('base64url'), 'size ' + size);
    assert.deepEqual(I.unb64(text), bytes);
  }
});

test('the key store: a missing IndexedDB gives rejected promises, never a thrown error', OPTS, async () => {
  const vaultKey = await aesHandle(nodeCrypto.randomBytes(32));
  const hkdf = await hkdfHandle(nodeCrypto.randomBytes(32));
  const calls = [
    ['withStore', () => C.vault.withStore('readonly', (s) => s.get('vault'))],
    ['keep', () => C.vault.keep('a@b.c', vaultKey, hkdf)],
    ['kept', () => C.vault.kept('a@b.c')],
    ['forget', () => C.vault.forget()],
  ];
  for (const [name, call] of calls) {
    let promise;
    assert.doesNotThrow(() => { promise = call(); }, name);
    assert.ok(promise instanceof Promise, name);
    await assert.rejects(promise, name);
  }
  // An IndexedDB whose open throws at once is the same to callers.
  const throwing = freshInstance({ indexedDB: { open() { throw new Error('SecurityError'); } } });
  await assert.rejects(throwing.vault.kept(), /SecurityError/);
  // The handoff works without a store.
  const pk = await C.handoffStart();
  assert.equal((await C.handoffOpen(oracle.makeHandoff(pk, 'a@b.c', nodeCrypto.randomBytes(32)))).email, 'a@b.c');
});

test('the key store refuses unsuitable handles before it touches storage', OPTS, async () => {
  const bytes = nodeCrypto.randomBytes(32);
  const vaultKey = await aesHandle(bytes);
  const hkdf = await hkdfHandle(bytes);
  const extractable = await crypto.subtle.importKey('raw', bytes, 'AES-GCM', true, ['encrypt', 'decrypt']);
  const encryptOnly = await crypto.subtle.importKey('raw', bytes, 'AES-GCM', false, ['encrypt']);
  const signing = (await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']))
    .privateKey;
  const rows = [
    ['extractable vault key', extractable, hkdf],
    ['vault key without decrypt', encryptOnly, hkdf],
    ['a private key as vault key', signing, hkdf],
    ['missing HKDF handle', vaultKey, null],
    ['the AES key as HKDF handle', vaultKey, vaultKey],
    ['a plain object', { type: 'secret', extractable: false, usages: ['decrypt'] }, hkdf],
  ];
  for (const [name, v, h] of rows) {
    await rejectsWith(C.vault.keep('a@b.c', v, h), 'Refusing to keep an exportable key.', name);
  }
});

test('withStore runs one transaction and reports its outcome', OPTS, async () => {
  // A small IndexedDB stand-in: enough to drive the open, complete, error and abort paths.
  function fakeDb(behaviour) {
    const log = [];
    const factory = {
      open(name, version) {
        log.push('open ' + name + ' ' + version);
        const req = {};
        setTimeout(() => {
          if (behaviour === 'open-error') {
            req.error = new Error('cannot open');
            req.onerror();
            return;
          }
          const db = {
            createObjectStore(storeName) { log.push('create ' + storeName); },
            close() { log.push('close'); },
            transaction(storeName, mode, options) {
              log.push('tx ' + storeName + ' ' + mode + (options ? ' ' + options.durability : ''));
              const tx = { error: null, aborted: false, abort() { log.push('abort'); tx.aborted = true; } };
              tx.objectStore = () => ({
                get: (key) => ({ result: 'value of ' + key }),
                delete: (key) => { log.push('delete ' + key); return { result: undefined }; },
              });
              setTimeout(() => {
                if (tx.aborted) return;
                if (behaviour === 'abort') {
                  tx.error = new Error('quota');
                  tx.onabort();
                } else {
                  tx.oncomplete();
                }
              }, 1);
              return tx;
            },
          };
          req.result = db;
          req.onupgradeneeded();
          req.onsuccess();
        }, 1);
        return req;
      },
    };
    return { factory, log };
  }
  const ok = fakeDb('complete');
  const lib = freshInstance({ indexedDB: ok.factory });
  assert.equal(await lib.vault.withStore('readonly', (s) => s.get('vault')), 'value of vault');
  assert.deepEqual(ok.log, ['open lumra-chat 1', 'create keys', 'tx keys readonly', 'close']);
  assert.equal(await lib.vault.withStore('readwrite', () => undefined), undefined);
  // A write that must be on disk when it completes asks the transaction for that.
  assert.equal(await lib.vault.withStore('readwrite', () => undefined, 'strict'), undefined);
  assert.deepEqual(ok.log.filter((line) => line.startsWith('tx ')), ['tx keys readonly', 'tx keys readwrite', 'tx keys readwrite strict']);

  const aborting = fakeDb('abort');
  await assert.rejects(freshInstance({ indexedDB: aborting.factory }).vault.forget(), /quota/);
  assert.ok(aborting.log.includes('close'));

  const failing = fakeDb('open-error');
  await assert.rejects(freshInstance({ indexedDB: failing.factory }).vault.kept(), /cannot open/);

  const throwingWork = fakeDb('complete');
  await assert.rejects(freshInstance({ indexedDB: throwingWork.factory }).vault.withStore('readonly', () => {
    throw new Error('work failed');
  }), /work failed/);
  assert.ok(throwingWork.log.includes('abort'));
  assert.ok(throwingWork.log.includes('close'));
});
