// crypto.js: the page's end-to-end encryption library, published as the global LumraCrypto.
//
// Loading it outside the page (Node 20 or later, which has globalThis.crypto.subtle): evaluate the file
// in the running context and read the global it leaves behind, e.g.
//   vm.runInThisContext(fs.readFileSync('ui/crypto.js', 'utf8'), { filename: 'crypto.js' });
//   const LumraCrypto = globalThis.LumraCrypto;
// There is no IndexedDB there, so the key store's operations (vault.*) reject; everything else works.
// The test-only block at the end hands the library's private helpers to the test suites (which run
// public vectors through them); the program's embedded copy of this file leaves that block out.
(function (root) {
  'use strict';

  const subtle = root.crypto.subtle;

  // ---------------------------------------------------------------------------------------------
  // Encoding, randomness and P-256 arithmetic

  const ECDH = { name: 'ECDH', namedCurve: 'P-256' };
  const ECDSA = { name: 'ECDSA', namedCurve: 'P-256' };
  const ECDSA_SHA256 = { name: 'ECDSA', hash: 'SHA-256' };
  const AES_GCM = 'AES-GCM';
  const EMPTY = new Uint8Array(0);

  // Characters handed to one String.fromCharCode call: keeps large inputs under the engine's
  // argument limit. The whole text is encoded once at the end, so no padding lands mid-text.
  const B64_CHUNK = 32768;
  // crypto.getRandomValues fills at most 65,536 bytes per call.
  const RANDOM_CHUNK = 65536;

  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  function utf8(text) {
    return encoder.encode(String(text));
  }

  function fromUtf8(bytes) {
    return decoder.decode(bytes);
  }

  function toBytes(data) {
    if (data instanceof Uint8Array) return data;
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    return new Uint8Array(data);
  }

  function b64(data) {
    const bytes = toBytes(data);
    const pieces = [];
    for (let i = 0; i < bytes.length; i += B64_CHUNK) {
      pieces.push(String.fromCharCode.apply(null, bytes.subarray(i, i + B64_CHUNK)));
    }
    return root.btoa(pieces.join(''));
  }

  function b64url(data) {
    return b64(data).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function unb64(text) {
    if (text === null || text === undefined || text === '') return new Uint8Array(0);
    const binary = root.atob(String(text).replace(/-/g, '+').replace(/_/g, '/'));
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function random(length) {
    const bytes = new Uint8Array(length);
    for (let i = 0; i < length; i += RANDOM_CHUNK) {
      root.crypto.getRandomValues(bytes.subarray(i, i + RANDOM_CHUNK));
    }
    return bytes;
  }

  async function sha256(data) {
    const bytes = typeof data === 'string' ? utf8(data) : toBytes(data);
    return new Uint8Array(await subtle.digest('SHA-256', bytes));
  }

  function hex(bytes) {
    let out = '';
    for (let i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return out;
  }

  function uuid() {
    if (typeof root.crypto.randomUUID === 'function') return root.crypto.randomUUID();
    const b = random(16);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = hex(b);
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  function concat(parts) {
    let length = 0;
    for (const part of parts) length += toBytes(part).length;
    const out = new Uint8Array(length);
    let at = 0;
    for (const part of parts) {
      const bytes = toBytes(part);
      out.set(bytes, at);
      at += bytes.length;
    }
    return out;
  }

  async function sign(privateKey, text) {
    return b64(await subtle.sign(ECDSA_SHA256, privateKey, utf8(text)));
  }

  async function verify(publicKey, text, signature) {
    try {
      return await subtle.verify(ECDSA_SHA256, publicKey, unb64(signature), utf8(text));
    } catch (e) {
      return false;
    }
  }

  const publicCache = new Map();

  // One import per pair of keys, however many ask at once; a pair that fails is not kept.
  async function importPublic(identity) {
    const id = identity.ecdh + '|' + identity.sign;
    let importing = publicCache.get(id);
    if (!importing) {
      importing = Promise.all([
        subtle.importKey('spki', unb64(identity.ecdh), ECDH, true, []),
        subtle.importKey('spki', unb64(identity.sign), ECDSA, true, ['verify']),
      ]).then(function (both) {
        return { ecdh: both[0], sign: both[1] };
      });
      publicCache.set(id, importing);
      importing.catch(function () {
        if (publicCache.get(id) === importing) publicCache.delete(id);
      });
    }
    return importing;
  }

  // The public halves (SubjectPublicKeyInfo, base64) of a pair of private keys.
  async function publicOf(pkcs8) {
    const half = async function (der, algorithm, usages) {
      const jwk = await subtle.exportKey('jwk', await subtle.importKey('pkcs8', unb64(der), algorithm, true, usages));
      const open = await subtle.importKey('jwk', { kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y }, algorithm, true,
        algorithm.name === 'ECDSA' ? ['verify'] : []);
      return b64(await subtle.exportKey('spki', open));
    };
    return { ecdh: await half(pkcs8.ecdh, ECDH, ['deriveBits']), sign: await half(pkcs8.sign, ECDSA, ['sign']) };
  }

  async function importPrivate(pkcs8) {
    const ecdh = await subtle.importKey('pkcs8', unb64(pkcs8.ecdh), ECDH, false, ['deriveBits']);
    const signKey = await subtle.importKey('pkcs8', unb64(pkcs8.sign), ECDSA, false, ['sign']);
    return { ecdh: ecdh, sign: signKey };
  }

  const P = BigInt('0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff');
  const N = BigInt('0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551');
  const GX = BigInt('0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296');
  const GY = BigInt('0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5');
  const G = { x: GX, y: GY };

  function fmod(a) {
    const r = a % P;
    return r < 0n ? r + P : r;
  }

  function finv(a) {
    let base = fmod(a);
    let e = P - 2n;
    let result = 1n;
    while (e > 0n) {
      if (e & 1n) result = (result * base) % P;
      base = (base * base) % P;
      e >>= 1n;
    }
    return result;
  }

  function padd(p, q) {
    if (!p) return q;
    if (!q) return p;
    if (p.x === q.x && fmod(p.y + q.y) === 0n) return null;
    let lambda;
    if (p.x === q.x && p.y === q.y) {
      lambda = fmod((3n * p.x * p.x - 3n) * finv(2n * p.y));
    } else {
      lambda = fmod((q.y - p.y) * finv(q.x - p.x));
    }
    const x = fmod(lambda * lambda - p.x - q.x);
    const y = fmod(lambda * (p.x - x) - p.y);
    return { x: x, y: y };
  }

  function pmul(d) {
    let result = null;
    let addend = G;
    while (d > 0n) {
      if (d & 1n) result = padd(result, addend);
      addend = padd(addend, addend);
      d >>= 1n;
    }
    return result;
  }

  function bytesToBig(bytes) {
    const h = hex(toBytes(bytes));
    return h ? BigInt('0x' + h) : 0n;
  }

  function bigToBytes(value) {
    let v = value & ((1n << 256n) - 1n);
    const out = new Uint8Array(32);
    for (let i = 31; i >= 0; i--) {
      out[i] = Number(v & 0xffn);
      v >>= 8n;
    }
    return out;
  }

  function jwkForSeed(seed) {
    const d = (bytesToBig(seed) % (N - 1n)) + 1n;
    const q = pmul(d);
    return {
      kty: 'EC',
      crv: 'P-256',
      d: b64url(bigToBytes(d)),
      x: b64url(bigToBytes(q.x)),
      y: b64url(bigToBytes(q.y)),
    };
  }

  // Shared low-level steps of the formats below.
  async function hkdfBits(key, salt, info, bits) {
    return new Uint8Array(await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: salt, info: info }, key, bits));
  }

  async function pbkdf2Bits(key, salt, iterations, bits) {
    return new Uint8Array(
      await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: salt, iterations: iterations }, key, bits));
  }

  async function ecdhBits(privateKey, publicKey) {
    return new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: publicKey }, privateKey, 256));
  }

  async function gcmEncrypt(key, iv, data, aad) {
    const params = { name: AES_GCM, iv: iv };
    if (aad !== undefined) params.additionalData = aad;
    return new Uint8Array(await subtle.encrypt(params, key, data));
  }

  async function gcmDecrypt(key, iv, data, aad) {
    const params = { name: AES_GCM, iv: iv };
    if (aad !== undefined) params.additionalData = aad;
    return new Uint8Array(await subtle.decrypt(params, key, data));
  }

  function fail(code) {
    return new Error(code);
  }

  // ---------------------------------------------------------------------------------------------
  // Vault keys and vault handoff

  const PASSWORD_SALT = 'nemro/loginkdf/v1|';
  const AUTH_INFO = 'lumra/auth/v1';
  const VAULT_INFO = 'lumra/vault/v1';
  const PASSWORD_ALG = 'lumra-password/v1';
  const PBKDF2_ITERATIONS = 600000;
  const HANDOFF_INFO = 'lumra/vault-handoff/v1';
  const DB_NAME = 'lumra-chat';
  const STORE = 'keys';
  const HANDOFF_KEY = 'handoff';
  const VAULT_KEY = 'vault';

  // The one-time handoff private key lives in memory only: a key object kept in IndexedDB is
  // written to disk unencrypted, and this program's page is not reloaded during a sign-in.
  let handoffPrivate = null;

  function normalEmail(email) {
    return (email === null || email === undefined ? '' : String(email)).trim().toLowerCase();
  }

  async function importVault(raw) {
    const key = await subtle.importKey('raw', raw, AES_GCM, false, ['encrypt', 'decrypt']);
    const hkdf = await subtle.importKey('raw', raw, 'HKDF', false, ['deriveBits']);
    return { key: key, hkdf: hkdf };
  }

  async function passwordKeys(email, password, iterations) {
    const count = iterations || PBKDF2_ITERATIONS;
    const secret = await subtle.importKey('raw', utf8(String(password).normalize('NFKC')), 'PBKDF2', false,
      ['deriveBits']);
    const rootBytes = await pbkdf2Bits(secret, utf8(PASSWORD_SALT + normalEmail(email)), count, 256);
    const rootKey = await subtle.importKey('raw', rootBytes, 'HKDF', false, ['deriveBits', 'deriveKey']);
    rootBytes.fill(0);
    const auth = await hkdfBits(rootKey, EMPTY, utf8(AUTH_INFO), 256);
    const vaultBytes = await hkdfBits(rootKey, EMPTY, utf8(VAULT_INFO), 256);
    let handles;
    try {
      handles = await importVault(vaultBytes);
    } finally {
      vaultBytes.fill(0);
    }
    return { auth: b64url(auth), vault: handles.key, hkdf: handles.hkdf, kdf: { alg: PASSWORD_ALG, iterations: count } };
  }

  // `durability` ("strict", "relaxed" or "default") is handed to the transaction where the
  // platform takes it; "strict" completes only once the write is flushed to disk.
  function withStore(mode, work, durability) {
    return new Promise(function (resolve, reject) {
      const factory = root.indexedDB;
      if (!factory) throw new Error('IndexedDB is not available here.');
      const opening = factory.open(DB_NAME, 1);
      opening.onupgradeneeded = function () {
        opening.result.createObjectStore(STORE);
      };
      opening.onerror = function () {
        reject(opening.error);
      };
      opening.onsuccess = function () {
        const db = opening.result;
        let request = null;
        let tx;
        try {
          tx = durability ? db.transaction(STORE, mode, { durability: durability }) : db.transaction(STORE, mode);
          request = work(tx.objectStore(STORE)) || null;
        } catch (e) {
          if (tx) {
            try {
              tx.abort();
            } catch (ignored) {
              // already finished
            }
          }
          db.close();
          reject(e);
          return;
        }
        tx.oncomplete = function () {
          db.close();
          resolve(request ? request.result : undefined);
        };
        tx.onerror = tx.onabort = function () {
          db.close();
          reject(tx.error || new Error('The key store transaction was aborted.'));
        };
      };
    });
  }

  function suitable(key, usage) {
    return !!key && typeof key === 'object' && (typeof root.CryptoKey !== 'function' || key instanceof root.CryptoKey) &&
      key.type === 'secret' && key.extractable === false &&
      Array.isArray(key.usages) && key.usages.indexOf(usage) >= 0;
  }

  async function keep(email, vaultKey, hkdf) {
    if (!suitable(vaultKey, 'decrypt') || !suitable(hkdf, 'deriveBits')) {
      throw new Error('Refusing to keep an exportable key.');
    }
    try {
      const storage = root.navigator && root.navigator.storage;
      if (storage && storage.persist) await storage.persist();
    } catch (e) {
      // Persistence is a request the browser may refuse.
    }
    await withStore('readwrite', function (store) {
      return store.put({ email: normalEmail(email), key: vaultKey, hkdf: hkdf, at: Date.now() }, VAULT_KEY);
    });
  }

  async function kept(email) {
    const entry = await withStore('readonly', function (store) {
      return store.get(VAULT_KEY);
    });
    if (!entry || !suitable(entry.key, 'decrypt') || !suitable(entry.hkdf, 'deriveBits')) return null;
    if (email !== undefined && email !== null && email !== '' && normalEmail(email) !== entry.email) return null;
    return { email: entry.email, key: entry.key, hkdf: entry.hkdf };
  }

  async function forget() {
    await withStore('readwrite', function (store) {
      return store.delete(VAULT_KEY);
    });
  }

  const vault = { withStore: withStore, keep: keep, kept: kept, forget: forget };

  async function handoffStart() {
    const pair = await subtle.generateKey(ECDH, false, ['deriveBits']);
    const spki = await subtle.exportKey('spki', pair.publicKey);
    handoffPrivate = pair.privateKey;
    return b64url(spki);
  }

  async function handoffOpen(value) {
    if (!value) return null;
    const parts = String(value).split('.');
    if (parts.length !== 4) throw fail('bad-handoff');
    const privateKey = handoffPrivate;
    if (!privateKey) throw fail('bad-handoff');
    const email = normalEmail(fromUtf8(unb64(parts[0])));
    const epkBytes = unb64(parts[1]);
    const epk = await subtle.importKey('spki', epkBytes, ECDH, false, []);
    const secret = await ecdhBits(privateKey, epk);
    const hkdfKey = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveKey']);
    const kek = await subtle.deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt: await sha256(epkBytes), info: utf8(HANDOFF_INFO) },
      hkdfKey, { name: AES_GCM, length: 256 }, false, ['decrypt']);
    const iv = unb64(parts[2]);
    const ct = unb64(parts[3]);
    let raw;
    try {
      raw = await gcmDecrypt(kek, iv, ct, utf8(HANDOFF_INFO + '|' + email));
    } catch (e) {
      throw fail('bad-handoff');
    }
    if (handoffPrivate === privateKey) handoffPrivate = null;
    // Clears any copy a page of another build may have left in the store; nothing here waits for it.
    withStore('readwrite', function (store) {
      return store.delete(HANDOFF_KEY);
    }).catch(function () {});
    try {
      const handles = await importVault(raw);
      return { email: email, key: handles.key, hkdf: handles.hkdf };
    } finally {
      raw.fill(0);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Identity records and local key copies

  const IDENTITY_ALG = 'lumra-identity/v1';
  const IDENTITY_ECDH_INFO = 'lumra/identity/ecdh-p256/v1';
  const IDENTITY_SIGN_INFO = 'lumra/identity/ecdsa-p256/v1';
  const VAULT_SEAL_AAD = 'lumra-chat/identity/v2|';
  const PASSPHRASE_SEAL_AAD = 'vesko/identity/v1|';
  const DEVICE_AAD = 'vesko/device/v1|';
  const LEGACY_ALG = 'PBKDF2-SHA256';

  function privateKeysText(pkcs8) {
    return JSON.stringify({ ecdh: pkcs8.ecdh, sign: pkcs8.sign });
  }

  async function sealText(key, text, aad) {
    const iv = random(12);
    const ct = await gcmEncrypt(key, iv, utf8(text), utf8(aad));
    return b64(concat([iv, ct]));
  }

  async function openBlob(key, blob, aad) {
    return gcmDecrypt(key, blob.subarray(0, 12), blob.subarray(12), utf8(aad));
  }

  // The private keys held in an opened identity record or local key copy (JSON of PKCS#8 texts).
  async function privateKeysFrom(plain) {
    const parsed = JSON.parse(fromUtf8(plain));
    const pkcs8 = { ecdh: parsed.ecdh, sign: parsed.sign };
    return { pkcs8: pkcs8, keys: await importPrivate(pkcs8) };
  }

  async function derivedPair(hkdf, info, algorithm, usages) {
    const seed = await hkdfBits(hkdf, EMPTY, utf8(info), 256);
    let jwk;
    try {
      jwk = jwkForSeed(seed);
    } finally {
      seed.fill(0);
    }
    const privateKey = await subtle.importKey('jwk', jwk, algorithm, true, usages);
    const publicJwk = { kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y };
    const publicKey = await subtle.importKey('jwk', publicJwk, algorithm, true,
      algorithm.name === 'ECDSA' ? ['verify'] : []);
    return {
      pkcs8: b64(await subtle.exportKey('pkcs8', privateKey)),
      spki: b64(await subtle.exportKey('spki', publicKey)),
    };
  }

  function isLegacy(record) {
    return !!record && !!record.kdf && record.kdf.alg === LEGACY_ALG;
  }

  function isDerived(record) {
    return !!record && !!record.kdf && record.kdf.alg === IDENTITY_ALG;
  }

  function sameKeys(a, b) {
    return !!a && !!b && a.ecdh === b.ecdh && a.sign === b.sign;
  }

  async function deriveIdentity(hkdf) {
    const ecdh = await derivedPair(hkdf, IDENTITY_ECDH_INFO, ECDH, ['deriveBits']);
    const signPair = await derivedPair(hkdf, IDENTITY_SIGN_INFO, ECDSA, ['sign']);
    return {
      record: { ecdh: ecdh.spki, sign: signPair.spki, sealed: '', kdf: { alg: IDENTITY_ALG } },
      pkcs8: { ecdh: ecdh.pkcs8, sign: signPair.pkcs8 },
    };
  }

  async function sealPrivate(pkcs8, vaultKey, userId) {
    return {
      sealed: await sealText(vaultKey, privateKeysText(pkcs8), VAULT_SEAL_AAD + userId),
      kdf: { alg: PASSWORD_ALG, iterations: PBKDF2_ITERATIONS },
    };
  }

  async function createIdentity(vaultKey, userId) {
    const ecdhPair = await subtle.generateKey(ECDH, true, ['deriveBits']);
    const signPair = await subtle.generateKey(ECDSA, true, ['sign', 'verify']);
    const pkcs8 = {
      ecdh: b64(await subtle.exportKey('pkcs8', ecdhPair.privateKey)),
      sign: b64(await subtle.exportKey('pkcs8', signPair.privateKey)),
    };
    const ecdh = b64(await subtle.exportKey('spki', ecdhPair.publicKey));
    const signKey = b64(await subtle.exportKey('spki', signPair.publicKey));
    const sealedForm = await sealPrivate(pkcs8, vaultKey, userId);
    return { record: { ecdh: ecdh, sign: signKey, sealed: sealedForm.sealed, kdf: sealedForm.kdf }, pkcs8: pkcs8 };
  }

  async function unlockIdentity(record, vaultKey, userId) {
    if (isLegacy(record)) throw fail('legacy-passphrase');
    const blob = unb64(record.sealed);
    let plain;
    try {
      plain = await openBlob(vaultKey, blob, VAULT_SEAL_AAD + userId);
    } catch (e) {
      throw fail('wrong-password');
    }
    return privateKeysFrom(plain);
  }

  async function passphraseKey(passphrase, kdf) {
    const secret = await subtle.importKey('raw', utf8(String(passphrase).normalize('NFKC')), 'PBKDF2', false,
      ['deriveKey']);
    return subtle.deriveKey(
      { name: 'PBKDF2', hash: 'SHA-256', salt: unb64(kdf.salt), iterations: kdf.iterations },
      secret, { name: AES_GCM, length: 256 }, false, ['encrypt', 'decrypt']);
  }

  async function unlockLegacy(record, passphrase, userId) {
    const blob = unb64(record.sealed);
    const key = await passphraseKey(passphrase, record.kdf);
    let plain;
    try {
      plain = await openBlob(key, blob, PASSPHRASE_SEAL_AAD + userId);
    } catch (e) {
      throw fail('wrong-passphrase');
    }
    return privateKeysFrom(plain);
  }

  async function reseal(pkcs8, vaultKey, userId) {
    return sealPrivate(pkcs8, vaultKey, userId);
  }

  function deviceKey(secretB64) {
    return subtle.importKey('raw', unb64(secretB64), AES_GCM, false, ['encrypt', 'decrypt']);
  }

  async function storeLocal(pkcs8, secretB64, userId, version) {
    const key = await deviceKey(secretB64);
    return { v: version, blob: await sealText(key, privateKeysText(pkcs8), DEVICE_AAD + userId + '|' + version) };
  }

  async function loadLocal(stored, secretB64, userId) {
    const blob = unb64(stored.blob);
    const key = await deviceKey(secretB64);
    return privateKeysFrom(await openBlob(key, blob, DEVICE_AAD + userId + '|' + stored.v));
  }

  async function fingerprint(identity) {
    const digest = await sha256(concat([unb64(identity.ecdh), unb64(identity.sign)]));
    return hex(digest.subarray(0, 16)).replace(/(.{4})(?!$)/g, '$1 ');
  }

  // ---------------------------------------------------------------------------------------------
  // Channel keys, envelopes and sealed payloads

  const WRAP_INFO = 'vesko/wrap/v1';
  const ENVELOPE_SIGNED = 'vesko/envelope/v1';

  function envelopeInfo(channelId, version, recipientId, recipientIdv) {
    return [WRAP_INFO, channelId, version, recipientId, recipientIdv].join('|');
  }

  function envelopeSigned(channelId, envelope, recipientId) {
    return [ENVELOPE_SIGNED, channelId, envelope.version, recipientId, envelope.recipient_identity_version,
      envelope.wrapper_identity_version, envelope.epk, envelope.iv, envelope.wrapped].join('|');
  }

  function contentAad(kind, channelId, version, senderId, senderIdv, itemId) {
    return ['vesko/' + kind + '/v1', channelId, version, senderId, senderIdv, itemId].join('|');
  }

  // `salt`: the SHA-256 of the ephemeral key's SubjectPublicKeyInfo, or a promise of it.
  async function envelopeKek(salt, secret, info, usages) {
    const both = await Promise.all([subtle.importKey('raw', secret, 'HKDF', false, ['deriveKey']), salt]);
    return subtle.deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt: both[1], info: utf8(info) },
      both[0], { name: AES_GCM, length: 256 }, false, usages);
  }

  // What `opening` answers once `checking` (a signature check that never rejects) says the
  // signed text is good; both run at once, and a bad signature is the error whatever the
  // opening did.
  async function afterCheck(checking, opening, code) {
    let value;
    try {
      value = await opening;
    } catch (error) {
      if (!(await checking)) throw fail(code);
      throw error;
    }
    if (!(await checking)) throw fail(code);
    return value;
  }

  function newChannelKey() {
    return subtle.generateKey({ name: AES_GCM, length: 256 }, true, ['encrypt', 'decrypt']);
  }

  async function wrapKey(opts) {
    const info = envelopeInfo(opts.channelId, opts.version, opts.recipientId, opts.recipientIdv);
    const ephemeral = await subtle.generateKey(ECDH, true, ['deriveBits']);
    const spki = new Uint8Array(await subtle.exportKey('spki', ephemeral.publicKey));
    const secret = await ecdhBits(ephemeral.privateKey, opts.recipientEcdh);
    const kek = await envelopeKek(sha256(spki), secret, info, ['encrypt']);
    secret.fill(0);
    const iv = random(12);
    const raw = new Uint8Array(await subtle.exportKey('raw', opts.channelKey));
    let wrapped;
    try {
      wrapped = await gcmEncrypt(kek, iv, raw, utf8(info));
    } finally {
      raw.fill(0);
    }
    const envelope = {
      version: opts.version,
      recipient: opts.recipientId,
      recipient_identity_version: opts.recipientIdv,
      wrapper_identity_version: opts.wrapperIdv,
      epk: b64(spki),
      iv: b64(iv),
      wrapped: b64(wrapped),
    };
    envelope.signature = await sign(opts.signPrivate, envelopeSigned(opts.channelId, envelope, opts.recipientId));
    return envelope;
  }

  // The copy is opened while its signature is checked: the steps that depend on each other
  // are the ephemeral key, the shared secret, the wrapping key and the channel key's own.
  async function unwrapKey(opts) {
    const e = opts.envelope;
    const checking = verify(opts.wrapperSign, envelopeSigned(opts.channelId, e, opts.recipientId), e.signature);
    const opening = (async function () {
      const info = envelopeInfo(opts.channelId, e.version, opts.recipientId, e.recipient_identity_version);
      const epkBytes = unb64(e.epk);
      const salt = sha256(epkBytes);
      const epk = await subtle.importKey('spki', epkBytes, ECDH, false, []);
      const secret = await ecdhBits(opts.myEcdh, epk);
      let kek;
      try {
        kek = await envelopeKek(salt, secret, info, ['unwrapKey']);
      } finally {
        secret.fill(0);
      }
      return subtle.unwrapKey('raw', unb64(e.wrapped), kek, { name: AES_GCM, iv: unb64(e.iv), additionalData: utf8(info) },
        AES_GCM, true, ['encrypt', 'decrypt']);
    })();
    return afterCheck(checking, opening, 'bad-envelope-signature');
  }

  async function seal(o) {
    const aad = contentAad(o.kind, o.channelId, o.version, o.senderId, o.senderIdv, o.itemId);
    const ivBytes = random(12);
    const iv = b64(ivBytes);
    const ct = b64(await gcmEncrypt(o.key, ivBytes, utf8(JSON.stringify(o.payload)), utf8(aad)));
    const sig = await sign(o.signPrivate, aad + '|' + iv + '|' + ct);
    return { iv: iv, ct: ct, sig: sig };
  }

  // Decrypted while the signature is checked; nothing is read from the text before it holds.
  async function open(o) {
    const aad = contentAad(o.kind, o.channelId, o.version, o.senderId, o.senderIdv, o.itemId);
    const checking = verify(o.signPublic, aad + '|' + o.iv + '|' + o.ct, o.sig);
    const opening = (async function () {
      return gcmDecrypt(o.key, unb64(o.iv), unb64(o.ct), utf8(aad));
    })();
    const plain = await afterCheck(checking, opening, 'bad-signature');
    return JSON.parse(fromUtf8(plain));
  }

  async function exportRaw(key) {
    return b64(await subtle.exportKey('raw', key));
  }

  // ---------------------------------------------------------------------------------------------
  // File encryption

  async function encryptFile(bytes) {
    const key = await subtle.generateKey({ name: AES_GCM, length: 256 }, true, ['encrypt', 'decrypt']);
    const iv = random(12);
    const data = concat([iv, await gcmEncrypt(key, iv, toBytes(bytes))]);
    return { data: data, key: await exportRaw(key), sha: b64(await sha256(data)) };
  }

  async function decryptFile(data, keyB64, shaB64) {
    const blob = toBytes(data);
    if (shaB64 && b64(await sha256(blob)) !== shaB64) throw fail('file-changed');
    const key = await subtle.importKey('raw', unb64(keyB64), AES_GCM, false, ['decrypt']);
    return gcmDecrypt(key, blob.subarray(0, 12), blob.subarray(12));
  }

  // ---------------------------------------------------------------------------------------------

  root.LumraCrypto = {
    exportRaw: exportRaw,
    b64url: b64url,
    random: random,
    sha256: sha256,
    uuid: uuid,
    importPublic: importPublic,
    normalEmail: normalEmail,
    passwordKeys: passwordKeys,
    vault: vault,
    handoffStart: handoffStart,
    handoffOpen: handoffOpen,
    isLegacy: isLegacy,
    isDerived: isDerived,
    sameKeys: sameKeys,
    deriveIdentity: deriveIdentity,
    createIdentity: createIdentity,
    unlockIdentity: unlockIdentity,
    unlockLegacy: unlockLegacy,
    reseal: reseal,
    keysFrom: importPrivate,
    publicOf: publicOf,
    storeLocal: storeLocal,
    loadLocal: loadLocal,
    fingerprint: fingerprint,
    newChannelKey: newChannelKey,
    wrapKey: wrapKey,
    unwrapKey: unwrapKey,
    seal: seal,
    open: open,
    encryptFile: encryptFile,
    decryptFile: decryptFile,
  };

  // test-only: begin
  if (typeof root.LumraCryptoInternalsHook === 'function') {
    root.LumraCryptoInternalsHook({
      b64: b64, unb64: unb64, utf8: utf8, concat: concat, sign: sign, verify: verify,
      P: P, N: N, G: G, fmod: fmod, finv: finv, padd: padd, pmul: pmul,
      bytesToBig: bytesToBig, bigToBytes: bigToBytes, jwkForSeed: jwkForSeed,
      hkdfBits: hkdfBits, pbkdf2Bits: pbkdf2Bits, ecdhBits: ecdhBits, gcmEncrypt: gcmEncrypt, gcmDecrypt: gcmDecrypt,
      importVault: importVault, envelopeInfo: envelopeInfo, envelopeSigned: envelopeSigned, contentAad: contentAad,
    });
  }
  // test-only: end
})(typeof window !== 'undefined' ? window : globalThis);
