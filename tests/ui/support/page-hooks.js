// Pieces of the page suites' set-up, each a function run in the page at document creation
// (before the page's own scripts), handed to openPage's `init` as a list.
'use strict';

// The inner functions of the application and of the calls script.
function internals() {
  window.LumraAppInternalsHook = (inner) => {
    window.__app = inner;
  };
  window.LumraCallsInternalsHook = (inner) => {
    window.__calls = inner;
  };
}

// `__person(id, version)`: a person with fresh real keys, as { id, identity, keys, pkcs8 }.
function people() {
  const b64 = (buffer) => btoa(String.fromCharCode.apply(null, new Uint8Array(buffer)));
  window.__person = async (id, version) => {
    const ecdh = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    const sign = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
    return {
      id,
      identity: { version, ecdh: b64(await crypto.subtle.exportKey('spki', ecdh.publicKey)), sign: b64(await crypto.subtle.exportKey('spki', sign.publicKey)) },
      keys: { ecdh: ecdh.privateKey, sign: sign.privateKey },
      pkcs8: { ecdh: b64(await crypto.subtle.exportKey('pkcs8', ecdh.privateKey)), sign: b64(await crypto.subtle.exportKey('pkcs8', sign.privateKey)) },
    };
  };
}

// Every console warning, as text, in `__warnings`.
function warnings() {
  window.__warnings = [];
  const warn = console.warn;
  console.warn = function () {
    window.__warnings.push(Array.from(arguments).map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
    return warn.apply(console, arguments);
  };
}

// Every oscillator the calls make; `__notes()` hands over their frequencies (which name the sound)
// and starts a new list.
function tones() {
  window.__osc = [];
  const make = BaseAudioContext.prototype.createOscillator;
  BaseAudioContext.prototype.createOscillator = function () {
    const osc = make.call(this);
    window.__osc.push(osc);
    return osc;
  };
  window.__notes = () => {
    const out = window.__osc.map((o) => Math.round(o.frequency.value * 100) / 100);
    window.__osc = [];
    return out;
  };
}

// `__look()`: what the page's call looks like from outside, or null without a call.
function callLook() {
  window.__look = () => {
    const s = window.__calls.session();
    if (!s) return null;
    const title = document.querySelector('#call .call-title');
    return {
      callId: s.callId,
      live: s.live,
      peers: Array.from(s.peers.values()).map((p) => ({
        device: p.device, connection: p.connection,
        receiving: p.stream ? p.stream.getTracks().filter((t) => t.readyState === 'live').map((t) => t.kind).sort() : [],
      })),
      names: Array.from(document.querySelectorAll('#call .tile-name')).map((n) => n.textContent),
      title: title ? title.textContent : null,
      controls: Array.from(document.querySelectorAll('#call .call-controls button')).map((b) => b.getAttribute('aria-label')),
    };
  };
}

// `__watchOpens()`: counts the records the page opens from then on (`calls`) and the most opened
// at once (`most`); `stop()` puts the library's own opening back. Run in a page that has loaded.
function openCounter() {
  window.__watchOpens = () => {
    const lc = window.LumraCrypto;
    const real = lc.open;
    const seen = { calls: 0, most: 0, stop: () => { lc.open = real; } };
    let inFlight = 0;
    lc.open = async (sealed) => {
      seen.calls += 1;
      inFlight += 1;
      seen.most = Math.max(seen.most, inFlight);
      try {
        return await real(sealed);
      } finally {
        inFlight -= 1;
      }
    };
    return seen;
  };
}

module.exports = { internals, people, warnings, tones, callLook, openCounter };
