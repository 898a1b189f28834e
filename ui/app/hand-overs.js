// Small hand-overs: the menu's "New message", the resume event and the calls script.

function newMessageDialog() {
  newDirectDialog();
}
// Back from a sleep or a lost network: the wait starts over, and an open socket catches up.
function onResume() {
  socketBackoff = BACKOFF_START_MS;
  if (state.socket !== 'open') {
    connectSocket();
    return;
  }
  markSyncPoints();
  resync();
}

function calls() {
  return window.LumraCalls && typeof window.LumraCalls === 'object' ? window.LumraCalls : null;
}

function callsDo(name) {
  const c = calls();
  if (!c || typeof c[name] !== 'function') return undefined;
  try {
    return c[name].apply(c, Array.prototype.slice.call(arguments, 1));
  } catch (error) {
    console.warn('Lumra Chat: the calls script failed in ' + name, error);
    return undefined;
  }
}
