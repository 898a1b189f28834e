// app.js: the page's application script, published as the global LumraApp.
//
// Assembled from the files of ui/app/ by tools/page/assemble.js: this opening, then each file
// that ui/app/order lists (the toolkit and dialogs first, then sign-in, identity and start-up,
// settings, server records, trust, channel keys and membership, the details panel, the
// conversation list, history, messages, the timeline, live sync, the composer, mentions,
// notifications and the page wiring, and last the publishing and load sequence), each after a
// marker line naming it, and outro.js, which closes the closure.
//
// The page tests reach the script's inner functions through the test-only block before the load
// sequence; the program's embedded copy of this file leaves that block out.
(function () {
  'use strict';

  const bridge = window.LumraBridge;
  const lc = window.LumraCrypto;
