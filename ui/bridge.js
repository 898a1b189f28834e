// Placeholder until the bridge is written.
globalThis.LumraBridge = globalThis.LumraBridge || {};
