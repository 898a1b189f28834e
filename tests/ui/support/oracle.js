// An independent implementation of the page's encryption formats on node:crypto, used to check
// ui/crypto.js from the outside. Labels and layouts are written out here on purpose, never taken
// from the library, so that a wrong label there shows up as a mismatch here.
'use strict';

const crypto = require('node:crypto');

const LABELS = Object.freeze({
  passwordSalt: 'nemro/loginkdf/v1|',
  authInfo: 'lumra/auth/v1',
  vaultInfo: 'lumra/vault/v1',
  passwordAlg: 'lumra-password/v1',
  handoffInfo: 'lumra/vault-handoff/v1',
  identityAlg: 'lumra-identity/v1',
  identityEcdhInfo: 'lumra/identity/ecdh-p256/v1',
  identitySignInfo: 'lumra/identity/ecdsa-p256/v1',
  vaultSealAad: 'lumra-chat/identity/v2|',
  passphraseSealAad: 'vesko/identity/v1|',
  deviceAad: 'vesko/device/v1|',
  legacyAlg: 'PBKDF2-SHA256',
  wrapInfo: 'vesko/wrap/v1',
  envelopeSigned: 'vesko/envelope/v1',
});

// The P-256 group order, as published in SEC 2 for secp256r1.
const ORDER = BigInt('0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551');

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64 = (text) => Buffer.from(String(text || ''), 'base64');
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest();
const hkdf = (ikm, salt, info, length = 32) => Buffer.from(crypto.hkdfSync('sha256', ikm, salt, info, length));
const normalEmail = (email) => String(email == null ? '' : email).trim().toLowerCase();

function gcmSeal(key, plain, aad, iv = crypto.randomBytes(12)) {
  const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
  if (aad !== undefined) cipher.setAAD(Buffer.from(aad));
  const ct = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
  return { iv, ct };
}

function gcmOpen(key, iv, ctAndTag, aad) {
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, iv);
  if (aad !== undefined) decipher.setAAD(Buffer.from(aad));
  decipher.setAuthTag(ctAndTag.subarray(ctAndTag.length - 16));
  return Buffer.concat([decipher.update(ctAndTag.subarray(0, ctAndTag.length - 16)), decipher.final()]);
}

const signText = (privateKey, text) =>
  crypto.sign('sha256', Buffer.from(text), { key: privateKey, dsaEncoding: 'ieee-p1363' });
const verifyText = (publicKey, text, signature) =>
  crypto.verify('sha256', Buffer.from(text), { key: publicKey, dsaEncoding: 'ieee-p1363' }, unb64(signature));

const publicFromSpki = (text) => crypto.createPublicKey({ key: unb64(text), format: 'der', type: 'spki' });
const privateFromPkcs8 = (text) => crypto.createPrivateKey({ key: unb64(text), format: 'der', type: 'pkcs8' });
const spkiOf = (keyObject) => (keyObject.type === 'public' ? keyObject : crypto.createPublicKey(keyObject))
  .export({ type: 'spki', format: 'der' });

// A 32-byte big-endian scalar as a P-256 key pair (node:crypto computes the point).
function pairForScalar(d) {
  const scalar = Buffer.from(d.toString(16).padStart(64, '0'), 'hex');
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(scalar);
  const point = ecdh.getPublicKey();
  const jwk = {
    kty: 'EC', crv: 'P-256', d: b64url(scalar), x: b64url(point.subarray(1, 33)), y: b64url(point.subarray(33)),
  };
  const privateKey = crypto.createPrivateKey({ key: jwk, format: 'jwk' });
  return { jwk, privateKey, spki: spkiOf(privateKey) };
}

// The scalar a seed stands for: reduction modulo n - 1, then plus one.
function scalarForSeed(seed) {
  return (BigInt('0x' + (Buffer.from(seed).toString('hex') || '0')) % (ORDER - 1n)) + 1n;
}

function identityFromVault(vaultBytes) {
  const ecdh = pairForScalar(scalarForSeed(hkdf(vaultBytes, Buffer.alloc(0), LABELS.identityEcdhInfo)));
  const signPair = pairForScalar(scalarForSeed(hkdf(vaultBytes, Buffer.alloc(0), LABELS.identitySignInfo)));
  return {
    record: { ecdh: b64(ecdh.spki), sign: b64(signPair.spki), sealed: '', kdf: { alg: LABELS.identityAlg } },
    ecdhPrivate: ecdh.privateKey,
    signPrivate: signPair.privateKey,
  };
}

function passwordKeys(email, password, iterations = 600000) {
  const rootKey = crypto.pbkdf2Sync(Buffer.from(String(password).normalize('NFKC')),
    Buffer.from(LABELS.passwordSalt + normalEmail(email)), iterations, 32, 'sha256');
  return {
    auth: b64url(hkdf(rootKey, Buffer.alloc(0), LABELS.authInfo)),
    vault: hkdf(rootKey, Buffer.alloc(0), LABELS.vaultInfo),
  };
}

// A handoff value for a page's handoff public key (URL-safe SPKI text). `aadEmail` lets a test seal
// with an address other than the one written in part 1.
function makeHandoff(handoffPublic, email, vaultBytes, aadEmail = normalEmail(email)) {
  const eph = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const epk = spkiOf(eph.publicKey);
  const secret = crypto.diffieHellman({ privateKey: eph.privateKey, publicKey: publicFromSpki(handoffPublic) });
  const kek = hkdf(secret, sha256(epk), LABELS.handoffInfo);
  const { iv, ct } = gcmSeal(kek, vaultBytes, LABELS.handoffInfo + '|' + aadEmail);
  return [b64(Buffer.from(email)), b64(epk), b64(iv), b64(ct)].join('.');
}

const envelopeInfo = (uid, version, recipient, recipientIdv) =>
  [LABELS.wrapInfo, uid, version, recipient, recipientIdv].join('|');
const envelopeSignedText = (uid, e, recipient) =>
  [LABELS.envelopeSigned, uid, e.version, recipient, e.recipient_identity_version, e.wrapper_identity_version,
    e.epk, e.iv, e.wrapped].join('|');
const contentAad = (kind, uid, version, sender, senderIdv, itemId) =>
  ['vesko/' + kind + '/v1', uid, version, sender, senderIdv, itemId == null ? '' : itemId].join('|');

// Opens an envelope with the recipient's ECDH private key object; answers the 32 raw key bytes.
// `unsigned` skips the signature check: for asking only whether a copy opens with a private key.
function openEnvelope({ envelope: e, uid, recipient, recipientPrivate, wrapperPublic, unsigned = false }) {
  if (!unsigned && !verifyText(wrapperPublic, envelopeSignedText(uid, e, recipient), e.signature)) {
    throw new Error('oracle: envelope signature does not verify');
  }
  const epk = unb64(e.epk);
  const secret = crypto.diffieHellman({ privateKey: recipientPrivate, publicKey: publicFromSpki(e.epk) });
  const kek = hkdf(secret, sha256(epk), envelopeInfo(uid, e.version, recipient, e.recipient_identity_version));
  return gcmOpen(kek, unb64(e.iv), unb64(e.wrapped),
    envelopeInfo(uid, e.version, recipient, e.recipient_identity_version));
}

// Makes an envelope of raw key bytes; `epkOverride` replaces the ephemeral key text before signing.
function makeEnvelope({ keyBytes, uid, version, recipient, recipientIdv, wrapperIdv, recipientPublic, signPrivate,
  epkOverride }) {
  const eph = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const epk = spkiOf(eph.publicKey);
  const info = envelopeInfo(uid, version, recipient, recipientIdv);
  const secret = crypto.diffieHellman({ privateKey: eph.privateKey, publicKey: recipientPublic });
  const { iv, ct } = gcmSeal(hkdf(secret, sha256(epk), info), keyBytes, info);
  const e = {
    version, recipient, recipient_identity_version: recipientIdv, wrapper_identity_version: wrapperIdv,
    epk: epkOverride || b64(epk), iv: b64(iv), wrapped: b64(ct),
  };
  e.signature = b64(signText(signPrivate, envelopeSignedText(uid, e, recipient)));
  return e;
}

function openSealed({ keyBytes, kind, uid, version, sender, senderIdv, itemId, iv, ct, sig, signPublic }) {
  const aad = contentAad(kind, uid, version, sender, senderIdv, itemId);
  if (!verifyText(signPublic, aad + '|' + iv + '|' + ct, sig)) throw new Error('oracle: payload signature');
  return JSON.parse(gcmOpen(keyBytes, unb64(iv), unb64(ct), aad).toString('utf8'));
}

function makeSealed({ keyBytes, kind, uid, version, sender, senderIdv, itemId, payload, signPrivate }) {
  const aad = contentAad(kind, uid, version, sender, senderIdv, itemId);
  const sealed = gcmSeal(keyBytes, Buffer.from(JSON.stringify(payload)), aad);
  const iv = b64(sealed.iv);
  const ct = b64(sealed.ct);
  return { iv, ct, sig: b64(signText(signPrivate, aad + '|' + iv + '|' + ct)) };
}

const privateKeysText = (pkcs8) => JSON.stringify({ ecdh: pkcs8.ecdh, sign: pkcs8.sign });

function sealBlob(key, text, aad) {
  const { iv, ct } = gcmSeal(key, Buffer.from(text), aad);
  return b64(Buffer.concat([iv, ct]));
}

function openBlob(key, blobText, aad) {
  const blob = unb64(blobText);
  return gcmOpen(key, blob.subarray(0, 12), blob.subarray(12), aad).toString('utf8');
}

function randomPkcs8() {
  const make = () => crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' }).privateKey;
  const ecdh = make();
  const signKey = make();
  return {
    pkcs8: {
      ecdh: b64(ecdh.export({ type: 'pkcs8', format: 'der' })),
      sign: b64(signKey.export({ type: 'pkcs8', format: 'der' })),
    },
    record: { ecdh: b64(spkiOf(ecdh)), sign: b64(spkiOf(signKey)) },
    ecdhPrivate: ecdh,
    signPrivate: signKey,
  };
}

function sealUnderVault(vaultBytes, pkcs8, userId) {
  return sealBlob(vaultBytes, privateKeysText(pkcs8), LABELS.vaultSealAad + userId);
}

// A legacy record for keys made by randomPkcs8, sealed under a passphrase.
function legacyRecord(passphrase, made, userId, iterations = 1000) {
  const salt = crypto.randomBytes(16);
  const key = crypto.pbkdf2Sync(Buffer.from(String(passphrase).normalize('NFKC')), salt, iterations, 32, 'sha256');
  return {
    version: 1,
    ecdh: made.record.ecdh,
    sign: made.record.sign,
    sealed: sealBlob(key, privateKeysText(made.pkcs8), LABELS.passphraseSealAad + userId),
    kdf: { alg: LABELS.legacyAlg, salt: b64(salt), iterations },
  };
}

function openLocal(secretBytes, copy, userId) {
  return JSON.parse(openBlob(secretBytes, copy.blob, LABELS.deviceAad + userId + '|' + copy.v));
}

function makeLocal(secretBytes, pkcs8, userId, version) {
  return { v: version, blob: sealBlob(secretBytes, privateKeysText(pkcs8), LABELS.deviceAad + userId + '|' + version) };
}

function fingerprint(identity) {
  const digest = sha256(Buffer.concat([unb64(identity.ecdh), unb64(identity.sign)]));
  const digits = digest.subarray(0, 16).toString('hex');
  return digits.match(/.{4}/g).join(' ');
}

function decryptFile(blob, keyText) {
  const bytes = Buffer.from(blob);
  return gcmOpen(unb64(keyText), bytes.subarray(0, 12), bytes.subarray(12));
}

function encryptFile(plain) {
  const key = crypto.randomBytes(32);
  const { iv, ct } = gcmSeal(key, plain);
  const data = Buffer.concat([iv, ct]);
  return { data, key: b64(key), sha: b64(sha256(data)) };
}

module.exports = {
  LABELS, ORDER, b64, b64url, unb64, sha256, hkdf, normalEmail, scalarForSeed, pairForScalar, identityFromVault,
  passwordKeys, makeHandoff, openEnvelope, makeEnvelope, openSealed, makeSealed, randomPkcs8, sealUnderVault,
  legacyRecord, openLocal, makeLocal, fingerprint, decryptFile, encryptFile, publicFromSpki, privateFromPkcs8,
  signText, verifyText, spkiOf,
};
