// ui/crypto.js run in Node, as the page runs it: in this process with its internals, or as a
// separate instance in a context of its own. And the golden identity every device must derive
// from the fixed vault bytes 00 01 .. 1f: a change there breaks every existing account, since
// devices would stop recognising their own identity.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE_DIR = process.env.LUMRA_SOURCE_DIR || path.resolve(__dirname, '../../..');
const CRYPTO_SOURCE = fs.readFileSync(path.join(SOURCE_DIR, 'ui/crypto.js'), 'utf8');

// LumraCrypto (`C`) and its internals (`I`), loaded into this process's global scope.
function loadCrypto() {
  let internals = null;
  globalThis.LumraCryptoInternalsHook = (x) => { internals = x; };
  vm.runInThisContext(CRYPTO_SOURCE, { filename: 'crypto.js' });
  delete globalThis.LumraCryptoInternalsHook;
  return { C: globalThis.LumraCrypto, I: internals };
}

// A separate LumraCrypto with its own memory; `extra` adds to (or replaces) what its global
// scope holds, e.g. an IndexedDB stand-in or a crypto object without randomUUID.
function freshInstance(extra = {}) {
  const context = { crypto, TextEncoder, TextDecoder, btoa, atob, ...extra };
  vm.createContext(context);
  vm.runInContext(CRYPTO_SOURCE, context, { filename: 'crypto.js' });
  return context.LumraCrypto;
}

const GOLDEN_VAULT = Array.from({ length: 32 }, (_, i) => i);
const GOLDEN_RECORD = {
  ecdh: 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEfRaPLf5a+Ba+vPZL4rUCSQjKT3ez6ZfuJF7qobjjnNbGukULUHVT0QdsCXBfMUvk3iy+tt0cg7zDisEJzxEHgw==',
  sign: 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEWGoK9iKKoi8pyUr5KlEwrtGJvwtINVxe4bWP3MJ/9XSP/fNuskBz54YDzMjupG20OUJZMI7tmpgO2Cj+eMZX8A==',
  sealed: '',
  kdf: { alg: 'lumra-identity/v1' },
};
const GOLDEN_FINGERPRINT = '6e15 3379 53d4 c0df 9540 ef19 cd52 9598';

module.exports = { SOURCE_DIR, CRYPTO_SOURCE, loadCrypto, freshInstance, GOLDEN_VAULT, GOLDEN_RECORD, GOLDEN_FINGERPRINT };
