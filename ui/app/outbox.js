// The outbox: messages not yet taken by the server, kept across reloads.
// Messages not yet taken by the server, kept in browser storage per server and user:
// {channel, client_id, created_at, payload, attachments, refused}. `refused` marks one the
// server (or this page) turned down; the others only could not reach the server yet.
let unsentCache = null;

function unsentKey() {
  return STORAGE_PREFIX + 'unsent:' + configOrigin() + ':' + (state.me ? state.me.id : '');
}

function unsentList() {
  const key = unsentKey();
  if (!unsentCache || unsentCache.key !== key) {
    const held = load(key, []);
    unsentCache = {
      key: key,
      list: (Array.isArray(held) ? held : []).filter(function (u) {
        return isObject(u) && isId(u.channel) && typeof u.client_id === 'string' && u.client_id && isObject(u.payload);
      }),
    };
  }
  return unsentCache.list;
}

function saveUnsent(list) {
  unsentCache = { key: unsentKey(), list: list };
  store(unsentCache.key, list.length ? list : undefined);
}

function keepUnsent(channelId, item) {
  saveUnsent(unsentList().concat([{
    channel: channelId, client_id: item.client_id, created_at: item.created_at, payload: item.payload, attachments: item.attachments,
  }]));
}

function forgetUnsent(clientId) {
  const list = unsentList();
  const rest = list.filter(function (u) { return u.client_id !== clientId; });
  if (rest.length !== list.length) saveUnsent(rest);
}

function markUnsentRefused(clientId) {
  const list = unsentList();
  if (!list.some(function (u) { return u.client_id === clientId && u.refused !== true; })) return;
  saveUnsent(list.map(function (u) {
    return u.client_id === clientId ? Object.assign({}, u, { refused: true }) : u;
  }));
}

function isOutboxed(channelId, item) {
  return isMine(item) && typeof item.client_id === 'string' && unsentList().some(function (u) {
    return u.channel === channelId && u.client_id === item.client_id;
  });
}

// Unsent messages of a conversation come back once it is loaded: one the server refused as a
// "Not sent." item ("Try again" sends it under its own client id), the others as sending, in
// the order written, to go out as soon as the server can be reached.
function restoreUnsent(channelId, entry) {
  if (!state.me) return;
  let waiting = false;
  for (const u of unsentList()) {
    if (u.channel !== channelId || entry.byClient.has(u.client_id)) continue;
    const refused = u.refused === true;
    const item = {
      client_id: u.client_id, sender: state.me.id, kind: 'message', created_at: typeof u.created_at === 'string' ? u.created_at : new Date().toISOString(),
      payload: u.payload, pending: !refused, failed: refused, attachments: Array.isArray(u.attachments) ? u.attachments : [],
    };
    entry.items.push(item);
    index(entry, item);
    if (!refused) {
      waitToSend(channelId, item);
      waiting = true;
    }
  }
  if (waiting && state.socket === 'open') background(flushWaitingSends);
}

// Every text this device kept for the signed-in user: drafts and unsent messages.
function forgetLocalText() {
  try {
    const keys = [];
    for (let i = 0; i < window.localStorage.length; i++) keys.push(window.localStorage.key(i));
    for (const key of keys) {
      if (key && (key.indexOf(STORAGE_PREFIX + 'draft:') === 0 || key.indexOf(STORAGE_PREFIX + 'unsent:') === 0)) window.localStorage.removeItem(key);
    }
  } catch (e) {
    // No storage: nothing was kept.
  }
  unsentCache = null;
  return forgetDurableDrafts();
}
