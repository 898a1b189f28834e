// Placeholder until this script is written.
globalThis.LumraApp = globalThis.LumraApp || {};
