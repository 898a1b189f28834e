// Placeholder until this script is written.
globalThis.LumraCrypto = globalThis.LumraCrypto || {};
