// Placeholder until this script is written.
globalThis.LumraCalls = globalThis.LumraCalls || {};
