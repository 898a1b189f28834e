// Options the test hooks can change while the server runs, with their start values.
"use strict";

function defaultOptions(settings) {
  return {
    call_grace_ms: settings.callGraceMs,
    page_size: settings.pageSize,
    ai_available: settings.aiAvailable,
    ai_delay_ms: settings.aiDelayMs,
    answer_pings: true,
    server_pings: true,
    socket_auth_failure: "close",
    socket_stall: false,
    echo_order: "frame_first",
    echo_gap_ms: 0,
  };
}

module.exports = { defaultOptions };
