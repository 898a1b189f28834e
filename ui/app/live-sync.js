// Live sync

const BACKOFF_START_MS = 1000;
const BACKOFF_MAX_MS = 30000;
const POLL_MS = 15000;
const TYPING_MARK_MS = 5000;
let socketBackoff = BACKOFF_START_MS;
let reconnectTimer = null;
let pollTimer = null;
let everOpened = false;
let socketEpoch = 0;

const CLOSE_WORDS = {
  1000: 'closed',
  1001: 'the server or the network closed the connection',
  1006: 'the connection dropped before the server answered',
  1011: 'the server hit an error',
  1012: 'the server is restarting',
  1013: 'the server is restarting',
  4000: 'the server stopped answering',
  4008: 'fell behind the server',
  4408: 'fell behind the server',
  4421: 'Lumra Chat has moved to another address',
  4429: 'too many requests',
};

function describeClose(code) {
  if (Object.prototype.hasOwnProperty.call(CLOSE_WORDS, code)) return CLOSE_WORDS[code];
  if (code) return 'closed with code ' + code;
  return 'could not connect';
}

function connectSocket() {
  if (reconnectTimer !== null) {
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
  }
  state.socket = 'connecting';
  Promise.resolve().then(function () {
    return bridge.socketConnect();
  }).catch(function (error) {
    const words = explain(error, 'socket');
    onSocketState({ state: 'closed', code: /sign in/i.test(words) ? 4401 : 1006, reason: words });
  });
}

function reconnectScheduled() {
  return reconnectTimer !== null;
}

function socketMark() {
  return { epoch: socketEpoch, open: state.socket === 'open' };
}

function openSince(mark) {
  return mark.open && state.socket === 'open' && socketEpoch === mark.epoch;
}

function markSyncPoints() {
  for (const entry of state.convs.values()) {
    if (!entry.loaded) continue;
    if (entry.syncFrom === null) entry.syncFrom = entry.lastId;
    entry.stale = true;
  }
}

function onSocketState(payload) {
  if (!isObject(payload) || typeof payload.state !== 'string') return;
  state.socket = payload.state;
  // Presence drawn so far follows at once; what is drawn later asks `avatar`.
  for (const dot of document.querySelectorAll('.presence')) dot.classList.toggle('unknown', state.socket !== 'open');
  if (payload.state === 'open') {
    socketBackoff = BACKOFF_START_MS;
    state.socketFailures = 0;
    state.socketDetail = '';
    if (pollTimer !== null) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
    // Before the main screen was first entered there is no list to bring up to date. The
    // catch-up waits for the first screen, whose drawing it would otherwise hold back; frames
    // that arrive meanwhile are taken as usual.
    if (started) {
      firstScreen.then(resync);
      background(flushWaitingSends);
    }
    everOpened = true;
    callsDo('socketBack');
  } else if (payload.state === 'closed') {
    socketEpoch += 1;
    markSyncPoints();
    const code = typeof payload.code === 'number' && isFinite(payload.code) ? payload.code : 0;
    const reason = typeof payload.reason === 'string' ? payload.reason.trim() : '';
    if (code === 4401) {
      signOutAndReload();
      return;
    }
    state.socketFailures += 1;
    state.socketDetail = reason || describeClose(code);
    console.warn('Lumra Chat: socket closed (' + code + ')' + (reason ? ': ' + reason : ''));
    callsDo('socketLost');
    if (started) renderSidebarSoon();
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = setTimeout(function () {
      reconnectTimer = null;
      connectSocket();
    }, socketBackoff);
    socketBackoff = Math.min(socketBackoff * 2, BACKOFF_MAX_MS);
    if (pollTimer === null) {
      pollTimer = setInterval(function () {
        if (!started) return;
        resync();
        background(flushWaitingSends);
      }, POLL_MS);
    }
    if (state.socketFailures === 3) {
      toast(everOpened
        ? 'Lumra Chat lost its connection to the server and is reconnecting.'
        : 'Lumra Chat cannot connect to its server: ' + state.socketDetail + '. Messages still load, but nothing arrives live until it does.', 'error');
    }
  }
  if (state.me) renderMe();
  if (state.active !== null && state.active !== undefined) renderHeader();
}

function onSocketEvent(frame) {
  if (!holdsPrivateKeys() || !isObject(frame)) return;
  const channel = state.channels.get(frame.channel);
  switch (frame.type) {
    case 'message':
      if (channel) {
        addMessage(channel, frame.message, true);
      } else if (isId(frame.channel)) {
        refreshChannel(frame.channel).then(function (fresh) {
          if (fresh) return addMessage(fresh, frame.message, true);
          return null;
        });
      }
      return;
    case 'message.update':
      applyUpdate(channel, frame.message);
      return;
    case 'channel.changed': {
      // The channel's id; a server that sends its view of the channel instead names it by `id`.
      const id = isId(frame.channel) ? frame.channel : isObject(frame.channel) && isId(frame.channel.id) ? frame.channel.id : null;
      if (id !== null) refreshChannel(id);
      return;
    }
    case 'channel.removed':
      removeChannelLocally(frame.channel, frame.reason === 'left' ? 'You left the channel.' : 'You were removed from a conversation.');
      return;
    case 'read':
      if (channel && isId(frame.message)) {
        channel.last_read_id = Math.max(Number(channel.last_read_id) || 0, frame.message);
        if ((Number(channel.last_message_id) || 0) <= channel.last_read_id) {
          channel.unread = 0;
          channel.mentions = 0;
        }
        renderSidebarSoon([channel.id]);
      }
      return;
    case 'typing':
      if (isId(frame.channel) && isId(frame.user)) {
        if (!state.typing.has(frame.channel)) state.typing.set(frame.channel, new Map());
        state.typing.get(frame.channel).set(frame.user, Date.now() + TYPING_MARK_MS);
        if (state.active === frame.channel) renderTimelineTyping();
      }
      return;
    case 'presence':
      if (isId(frame.user)) {
        if (frame.online === true) state.online.add(frame.user);
        else state.online.delete(frame.user);
        renderSidebarSoon(directsWith(frame.user));
        if (state.active !== null && state.active !== undefined) renderHeader();
      }
      return;
    case 'identity':
      if (state.me && frame.user === state.me.id) checkMyKeys();
      else resync();
      return;
    case 'prefs':
      state.prefs = readPrefs(frame.prefs, state.prefs);
      renderSidebarSoon();
      return;
    case 'signed_out':
      store(SIGNED_OUT_ELSEWHERE_KEY, true);
      forgetLocalCopy().then(signOutAndReload);
      return;
    case 'call':
      if (channel) {
        channel.call = isObject(frame.call) ? frame.call : null;
        renderSidebarSoon([channel.id]);
        if (state.active === channel.id) renderHeader();
      }
      callsDo('onCallState', frame);
      return;
    case 'call.ring':
    case 'call.declined':
    case 'call.joined':
    case 'signal':
      callsDo('onEvent', frame);
      return;
    case 'error':
      if (callsDo('onError', frame) !== true) {
        toast(typeof frame.message === 'string' && frame.message ? frame.message : 'Something went wrong.', 'error');
      }
      return;
    default:
      return;
  }
}

function onChatFrame(frame) {
  onSocketEvent(frame);
}

function tickTyping() {
  const now = Date.now();
  let changed = false;
  for (const pair of state.typing) {
    for (const mark of Array.from(pair[1])) {
      if (mark[1] <= now) {
        pair[1].delete(mark[0]);
        if (pair[0] === state.active) changed = true;
      }
    }
    if (!pair[1].size) state.typing.delete(pair[0]);
  }
  if (changed) renderTimelineTyping();
}

// Adds or replaces people, then reviews every pin; a failure keeps the people already known.
async function refreshDirectory() {
  try {
    const reply = await bridge.api('GET', 'directory');
    for (const record of isObject(reply) && Array.isArray(reply.users) ? reply.users : []) putUser(record);
    await reviewPins();
  } catch (error) {
    // The users already known stay usable.
  }
}

async function checkMyKeys() {
  try {
    const reply = await bridge.api('GET', 'directory');
    const users = isObject(reply) && Array.isArray(reply.users) ? reply.users : [];
    const mine = users.find(function (u) { return isObject(u) && state.me && u.id === state.me.id; });
    if (!mine || !isObject(mine.identity) || !Number.isInteger(mine.identity.version)) return;
    if (mine.identity.version === myIdentityVersion()) return;
    state.keys = null;
    callsDo('leave');
    start();
  } catch (error) {
    // The next identity frame checks again.
  }
}

// The program is quitting: the call is left (its leave frame handed to the native side, which
// writes what is queued before it closes the socket), then the shell hears that it may go on.
function onQuit() {
  Promise.resolve(callsDo('leave')).catch(function () {}).then(function () {
    return bridge.readyToQuit();
  }).catch(function () {});
}

function signOutAndReload() {
  // A call is left before the session goes, so nobody keeps seeing this device in it.
  callsDo('leave');
  const forgotten = forgetLocalText();
  Promise.resolve(forgotten).then(function () {
    return bridge.signOut();
  }).catch(function () {}).then(function () {
    window.location.reload();
  });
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
