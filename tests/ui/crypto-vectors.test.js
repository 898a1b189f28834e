// Public test vectors run through ui/crypto.js: base64, SHA-256, the seed-to-key P-256 arithmetic,
// and the Wycheproof tables for ECDSA, ECDH, HKDF, PBKDF2 and AES-GCM.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const nodeCrypto = require('node:crypto');

const { loadCrypto, SOURCE_DIR: sourceDir } = require('./support/crypto-node.js');

const { C, I } = loadCrypto();

function wycheproof(name) {
  const found = path.join(sourceDir, 'tests', 'fixtures', 'wycheproof', name);
  assert.ok(fs.existsSync(found), 'Wycheproof file ' + found + ' is missing');
  const data = JSON.parse(fs.readFileSync(found, 'utf8'));
  const cases = [];
  for (const group of data.testGroups) for (const t of group.tests) cases.push({ group, t });
  assert.ok(cases.length > 0);
  return cases;
}

const hex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');
const big = (text) => BigInt('0x' + text);
const b64urlOfHex = (text) => Buffer.from(text, 'hex').toString('base64url');

test('base64 follows RFC 4648 in both alphabets', async (t) => {
  const rows = [
    ['', '', ''], ['f', 'Zg==', 'Zg'], ['fo', 'Zm8=', 'Zm8'], ['foo', 'Zm9v', 'Zm9v'],
    ['foob', 'Zm9vYg==', 'Zm9vYg'], ['fooba', 'Zm9vYmE=', 'Zm9vYmE'], ['foobar', 'Zm9vYmFy', 'Zm9vYmFy'],
  ];
  for (const [plain, standard, urlSafe] of rows) {
    const bytes = new TextEncoder().encode(plain);
    assert.equal(I.b64(bytes), standard);
    assert.equal(C.b64url(bytes), urlSafe);
    assert.equal(C.b64url(bytes.buffer), urlSafe, 'a byte buffer is accepted too');
    assert.deepEqual(I.unb64(standard), bytes);
    assert.deepEqual(I.unb64(urlSafe), bytes);
  }
  await t.test('the URL-safe alphabet replaces + and / and drops the padding', () => {
    const bytes = new Uint8Array([0xfb, 0xff, 0xbf, 0xfe]);
    assert.equal(I.b64(bytes), '+/+//g==');
    assert.equal(C.b64url(bytes), '-_-__g');
    assert.deepEqual(I.unb64('-_-__g'), bytes);
    assert.deepEqual(I.unb64('+/+//g'), bytes);
    assert.deepEqual(I.unb64(' +/+/\n/g== '), bytes, 'ASCII white space is ignored');
  });
  await t.test('lengths of 32-byte values and keys', () => {
    const bytes = C.random(32);
    assert.equal(C.b64url(bytes).length, 43);
    assert.match(I.b64(bytes), /^[A-Za-z0-9+/]{43}=$/);
  });
  await t.test('null, absent and empty texts decode to no bytes', () => {
    for (const v of [null, undefined, '']) assert.equal(I.unb64(v).length, 0);
  });
  await t.test('invalid texts fail with the platform error', () => {
    for (const bad of ['Z', 'Zm=9', '@@@@', 'Zm9v====', 'Zg=', 'Zm9\u00e9']) {
      assert.throws(() => I.unb64(bad), (e) => e.name === 'InvalidCharacterError', bad);
    }
  });
});

test('SHA-256 known answers, and text hashed as its UTF-8 bytes', async () => {
  const rows = [
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
      '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
    ['a'.repeat(1000000), 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0'],
  ];
  for (const [text, digest] of rows) {
    assert.equal(toHex(await C.sha256(text)), digest);
    assert.equal(toHex(await C.sha256(new TextEncoder().encode(text))), digest);
  }
  const text = 'Grüße, 世界 🎉';
  assert.deepEqual(await C.sha256(text), await C.sha256(new TextEncoder().encode(text)));
  assert.deepEqual(await C.sha256(text), await C.sha256(new TextEncoder().encode(text).buffer));
});

test('seeds become the right P-256 key pairs', async (t) => {
  const { N, P, G } = I;
  const gx = I.bigToBytes(G.x);
  const gy = I.bigToBytes(G.y);
  const seedOf = (value) => I.bigToBytes(value);

  await t.test('published key pairs, seed = d - 1', () => {
    const rows = [
      ['RFC 6979 A.2.5', 'c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721',
        '60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6',
        '7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299'],
      ['RFC 5903 8.1 initiator', 'c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433',
        'dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180',
        '5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3'],
      ['RFC 5903 8.1 responder', 'c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53',
        'd12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63',
        '56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab'],
    ];
    for (const [name, d, x, y] of rows) {
      const jwk = I.jwkForSeed(seedOf(big(d) - 1n));
      assert.deepEqual(jwk, { kty: 'EC', crv: 'P-256', d: b64urlOfHex(d), x: b64urlOfHex(x), y: b64urlOfHex(y) }, name);
    }
  });

  await t.test('edge seeds: zero, n - 1, n - 2, and the largest 32-byte value', () => {
    const one = { kty: 'EC', crv: 'P-256', d: C.b64url(seedOf(1n)), x: C.b64url(gx), y: C.b64url(gy) };
    assert.deepEqual(I.jwkForSeed(new Uint8Array(32)), one, 'zero seed gives scalar 1 and G');
    assert.deepEqual(I.jwkForSeed(seedOf(N - 1n)), one, 'n - 1 gives scalar 1');
    const last = I.jwkForSeed(seedOf(N - 2n));
    assert.equal(last.d, C.b64url(seedOf(N - 1n)));
    assert.equal(last.x, C.b64url(gx));
    assert.equal(last.y, C.b64url(I.bigToBytes(P - G.y)), 'scalar n - 1 is -G');
    assert.equal(I.jwkForSeed(seedOf(N - 1n + 5n)).d, C.b64url(seedOf(6n)), 'reduction is modulo n - 1, not n');
    const max = new Uint8Array(32).fill(0xff);
    const d = ((1n << 256n) - 1n) % (N - 1n) + 1n;
    assert.equal(I.jwkForSeed(max).d, C.b64url(I.bigToBytes(d)));
  });

  await t.test('coordinates that start with a zero byte keep their 32 bytes', () => {
    // Scalar 379 is the smallest whose x starts with a zero byte; 43 the smallest for y.
    const xZero = I.jwkForSeed(seedOf(378n));
    assert.equal(Buffer.from(xZero.x, 'base64url')[0], 0);
    assert.equal(xZero.x.length, 43);
    const yZero = I.jwkForSeed(seedOf(42n));
    assert.equal(Buffer.from(yZero.y, 'base64url')[0], 0);
    assert.equal(yZero.y.length, 43);
    for (const [jwk, d] of [[xZero, 379n], [yZero, 43n]]) {
      const ecdh = nodeCrypto.createECDH('prime256v1');
      ecdh.setPrivateKey(Buffer.from(I.bigToBytes(d)));
      const point = ecdh.getPublicKey();
      assert.equal(jwk.x, point.subarray(1, 33).toString('base64url'));
      assert.equal(jwk.y, point.subarray(33).toString('base64url'));
    }
    for (const jwk of [xZero, yZero, I.jwkForSeed(seedOf(0n))]) {
      assert.equal(jwk.d.length, 43);
    }
  });

  await t.test('point arithmetic: inverse points cancel, doubling equals adding twice', () => {
    assert.equal(I.padd(G, { x: G.x, y: P - G.y }), null);
    assert.equal(I.pmul(0n), null);
    assert.equal(I.pmul(N), null, 'n·G is the point at infinity');
    assert.deepEqual(I.padd(null, G), G);
    assert.deepEqual(I.padd(G, null), G);
    const two = I.padd(G, G);
    assert.deepEqual(I.pmul(2n), two);
    assert.deepEqual(I.pmul(3n), I.padd(two, G));
    assert.equal(I.fmod(-1n), P - 1n);
    assert.equal(I.fmod(I.finv(7n) * 7n), 1n);
    assert.equal(I.bytesToBig(I.bigToBytes((1n << 256n) + 5n)), 5n, 'bigToBytes keeps the low 256 bits');
    assert.equal(I.bytesToBig(new Uint8Array([1, 0, 0])), 65536n);
  });
});

test('Wycheproof ECDH P-256: private keys come out of the seed rule, shared secrets match', async () => {
  let derived = 0;
  let rejected = 0;
  for (const { t } of wycheproof('ecdh_secp256r1_webcrypto_test.json')) {
    const name = 'tcId ' + t.tcId + ' ' + t.comment;
    const d = BigInt('0x' + Buffer.from(t.private.d, 'base64url').toString('hex'));
    const jwk = I.jwkForSeed(I.bigToBytes(d - 1n));
    assert.equal(jwk.x, t.private.x, name);
    assert.equal(jwk.y, t.private.y, name);
    const privateKey = await crypto.subtle.importKey('jwk', jwk, { name: 'ECDH', namedCurve: 'P-256' }, false,
      ['deriveBits']);
    let shared = null;
    try {
      const pub = await crypto.subtle.importKey('jwk', t.public, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
      shared = toHex(await I.ecdhBits(privateKey, pub));
    } catch (e) {
      shared = null;
    }
    if (t.result === 'valid') {
      assert.equal(shared, t.shared, name);
      derived++;
    } else if (t.result === 'invalid') {
      assert.equal(shared, null, name + ' must be refused');
      rejected++;
    }
  }
  assert.ok(derived > 300 && rejected > 20);
});

test('Wycheproof ECDSA P-256 SHA-256 in the 64-byte form', async () => {
  let checked = 0;
  let lastKey = null;
  for (const { group, t } of wycheproof('ecdsa_secp256r1_sha256_p1363_test.json')) {
    const spki = Buffer.from(group.publicKeyDer, 'hex').toString('base64');
    const keys = await C.importPublic({ ecdh: spki, sign: spki });
    lastKey = keys.sign;
    const message = new TextDecoder('utf-8', { fatal: true }).decode(hex(t.msg));
    const ok = await I.verify(keys.sign, message, Buffer.from(t.sig, 'hex').toString('base64'));
    if (t.result === 'valid') assert.equal(ok, true, 'tcId ' + t.tcId + ' ' + t.comment);
    if (t.result === 'invalid') assert.equal(ok, false, 'tcId ' + t.tcId + ' ' + t.comment);
    checked++;
  }
  assert.equal(checked, 252);
  assert.equal(await I.verify(lastKey, 'x', '!!not base64!!'), false);
});

test('signatures: 88 characters, randomised, bound to their text', async () => {
  const pair = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  const a = await I.sign(pair.privateKey, 'héllo|1');
  const b = await I.sign(pair.privateKey, 'héllo|1');
  assert.equal(a.length, 88);
  assert.equal(I.unb64(a).length, 64);
  assert.notEqual(a, b);
  assert.equal(await I.verify(pair.publicKey, 'héllo|1', a), true);
  assert.equal(await I.verify(pair.publicKey, 'héllo|1', C.b64url(I.unb64(a))), true, 'either alphabet');
  for (const other of ['héllo|2', 'hello|1', 'héllo|1 ', '']) {
    assert.equal(await I.verify(pair.publicKey, other, a), false, other);
  }
  for (const broken of [a.slice(0, 44), a.slice(0, 84) + '==', '***', '', null]) {
    assert.equal(await I.verify(pair.publicKey, 'héllo|1', broken), false, String(broken));
  }
});

test('HKDF-SHA-256: RFC 5869 and Wycheproof', async () => {
  const rows = wycheproof('hkdf_sha256_test.json').map(({ t }) => t);
  // RFC 5869 A.1 to A.3 are in the table as its first cases; check that they are really there.
  assert.equal(rows[0].okm,
    '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865');
  for (const t of rows) {
    const key = await crypto.subtle.importKey('raw', hex(t.ikm), 'HKDF', false, ['deriveBits']);
    const name = 'tcId ' + t.tcId + ' ' + t.comment;
    if (t.result === 'valid') {
      assert.equal(toHex(await I.hkdfBits(key, hex(t.salt), hex(t.info), t.size * 8)), t.okm, name);
    } else {
      await assert.rejects(I.hkdfBits(key, hex(t.salt), hex(t.info), t.size * 8), name);
    }
  }
  // RFC 5869 A.3: empty salt and info, the form every label derivation of the library uses.
  const key = await crypto.subtle.importKey('raw', hex('0b'.repeat(22)), 'HKDF', false, ['deriveBits']);
  assert.equal(toHex(await I.hkdfBits(key, new Uint8Array(0), new Uint8Array(0), 42 * 8)),
    '8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8');
});

test('PBKDF2-HMAC-SHA-256: Wycheproof', async () => {
  for (const { t } of wycheproof('pbkdf2_hmacsha256_test.json')) {
    const key = await crypto.subtle.importKey('raw', hex(t.password), 'PBKDF2', false, ['deriveBits']);
    assert.equal(toHex(await I.pbkdf2Bits(key, hex(t.salt), t.iterationCount, t.dkLen * 8)), t.dk,
      'tcId ' + t.tcId + ' ' + t.comment);
  }
});

test('AES-256-GCM: Wycheproof, through decryptFile and the sealing helpers', async () => {
  let files = 0;
  let sealed = 0;
  for (const { group, t } of wycheproof('aes_gcm_test.json')) {
    if (group.keySize !== 256 || group.tagSize !== 128 || (group.ivSize !== 96 && group.ivSize !== 0)) continue;
    const name = 'tcId ' + t.tcId + ' ' + t.comment;
    const key = await crypto.subtle.importKey('raw', hex(t.key), 'AES-GCM', false, ['encrypt', 'decrypt']);
    const body = hex(t.ct + t.tag);
    const aad = t.aad ? hex(t.aad) : undefined;
    if (t.result === 'valid') {
      assert.equal(toHex(await I.gcmEncrypt(key, hex(t.iv), hex(t.msg), aad)), t.ct + t.tag, name);
      assert.equal(toHex(await I.gcmDecrypt(key, hex(t.iv), body, aad)), t.msg, name);
    } else {
      await assert.rejects(I.gcmDecrypt(key, hex(t.iv), body, aad), name);
    }
    sealed++;
    if (!t.aad && group.ivSize === 96) {
      // The attachment blob is IV, ciphertext and tag, without associated data.
      const blob = hex(t.iv + t.ct + t.tag);
      const keyText = Buffer.from(t.key, 'hex').toString('base64');
      if (t.result === 'valid') {
        assert.equal(toHex(await C.decryptFile(blob, keyText, '')), t.msg, name);
        const sha = Buffer.from(await C.sha256(blob)).toString('base64');
        assert.equal(toHex(await C.decryptFile(blob.buffer, keyText, sha)), t.msg, name);
      } else {
        await assert.rejects(C.decryptFile(blob, keyText), name);
      }
      files++;
    }
  }
  assert.ok(files > 10 && sealed > 60);
});
