// Read marks and notifications

const READ_WAIT_MS = 700;
const NOTE_LIMIT = 180;
// Notifications of one conversation: one request at most every NOTE_GAP_MS (those in between
// are merged into the next one), one sound at most every NOTE_SOUND_MS.
const NOTE_GAP_MS = 2000;
const NOTE_SOUND_MS = 5000;
// Per conversation id: { read (its read point when the count began), count, title, body, sentAt, soundAt, timer }.
const noteRuns = new Map();
// The notifications this page handed over, by the identifier the native side answered, with
// their conversation id: an action names one of them, or it is stale (an earlier page's, or
// made up) and does nothing. The newest NOTE_IDS_KEPT are kept.
const NOTE_IDS_KEPT = 64;
const sentNotes = new Map();
let readTimer = null;
let readSeen = null;

function windowFocused() {
  return document.visibilityState === 'visible' && document.hasFocus() && conversationVisible();
}

// The newest id the user can have seen in a conversation: past a sync point there may be a
// gap that is not drawn yet, so the read point never goes beyond it.
function readPoint(entry) {
  if (!entry) return 0;
  return entry.syncFrom !== null ? Math.min(entry.lastId, entry.syncFrom) : entry.lastId;
}

function markChannelSeen(channelId) {
  const channel = state.channels.get(channelId);
  if (!channel) return;
  const lastId = readPoint(state.convs.get(channelId));
  if (!lastId || lastId <= (Number(channel.last_read_id) || 0)) {
    if (channel.unread || channel.mentions) {
      channel.unread = 0;
      channel.mentions = 0;
      renderSidebar();
    }
    return;
  }
  channel.last_read_id = lastId;
  channel.unread = 0;
  channel.mentions = 0;
  renderSidebar();
  Promise.resolve().then(function () {
    return bridge.api('POST', 'channels/' + channel.id + '/read', { message: lastId });
  }).catch(function () {});
}

function markRead() {
  if (readTimer !== null) clearTimeout(readTimer);
  // The conversation looked at now: leaving it before the wait ends still marks it read.
  readSeen = windowFocused() ? state.active : null;
  readTimer = setTimeout(function () {
    readTimer = null;
    readSeen = null;
    const channel = state.channels.get(state.active);
    if (!channel || !windowFocused()) return;
    markChannelSeen(channel.id);
  }, READ_WAIT_MS);
}

// Called as the user leaves the open conversation (another one, the list, the end of the page).
function flushRead() {
  if (readTimer === null) return;
  clearTimeout(readTimer);
  readTimer = null;
  const seen = readSeen;
  readSeen = null;
  if (seen !== null && seen !== undefined) markChannelSeen(seen);
}

function maybeMarkRead() {
  if (state.channels.has(state.active) && nearBottom()) markRead();
}

function markReadIfDue() {
  maybeMarkRead();
}

function plainText(text) {
  return String(text === undefined || text === null ? '' : text)
    .replace(/```[\s\S]*?```/g, '[code]')
    .replace(/`([^`\n]+)`/g, '$1')
    .replace(/\*\*([^*\n]+)\*\*/g, '$1')
    .replace(/\b_([^_\n]+)_\b/g, '$1')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, NOTE_LIMIT);
}

// Hands a conversation's notification to the native side, which shows it in place of the
// conversation's previous one: the newest text, with the count of messages it stands for.
function sendNote(channelId) {
  const run = noteRuns.get(channelId);
  if (!run) return;
  run.timer = null;
  if (run.count === 0 || (state.active === channelId && windowFocused())) return;
  const now = Date.now();
  const sound = Boolean(state.prefs.play_sound) && now - run.soundAt >= NOTE_SOUND_MS;
  if (sound) run.soundAt = now;
  run.sentAt = now;
  const body = run.count > 1 ? run.count + ' new messages · ' + run.body : run.body;
  Promise.resolve().then(function () {
    return bridge.notify({ title: run.title, body: body, channel: channelId, sound: sound, kind: 'message' });
  }).then(function (id) {
    rememberNote(id, channelId);
  }).catch(function () {});
}

function rememberNote(id, channelId) {
  if (typeof id !== 'string' || !id) return;
  sentNotes.delete(id);
  sentNotes.set(id, channelId);
  while (sentNotes.size > NOTE_IDS_KEPT) sentNotes.delete(sentNotes.keys().next().value);
}

// One more message for a conversation's notification; the count starts again once the
// conversation was read or looked at.
function queueNote(channel, title, body) {
  const read = Number(channel.last_read_id) || 0;
  let run = noteRuns.get(channel.id);
  if (!run) {
    run = { read: read, count: 0, title: '', body: '', sentAt: -Infinity, soundAt: -Infinity, timer: null };
    noteRuns.set(channel.id, run);
  }
  if (run.read !== read) {
    run.read = read;
    run.count = 0;
  }
  run.count += 1;
  run.title = title;
  run.body = body;
  if (run.timer !== null) return;
  const wait = run.sentAt + NOTE_GAP_MS - Date.now();
  if (wait <= 0) sendNote(channel.id);
  else run.timer = setTimeout(function () { sendNote(channel.id); }, wait);
}

function maybeNotify(channel, item) {
  if (!item.payload || (state.me && item.sender === state.me.id)) return;
  if (state.active === channel.id && windowFocused()) {
    const run = noteRuns.get(channel.id);
    if (run) run.count = 0;
    return;
  }
  const level = effectiveNotify(channel);
  if (level === 'none') return;
  if (level !== 'all' && !mentionsMe(channel, item)) return;
  const ai = Boolean(item.payload.ai);
  const sender = ai ? LUMRA_AI : userName(item.sender);
  let title = sender;
  if (channel.kind !== 'direct' || ai) {
    title += ' in ' + (channel.kind === 'direct' ? userName(otherMember(channel)) : '#' + channelTitleSync(channel));
  }
  let body = 'New encrypted message';
  if (state.prefs.show_preview) {
    body = plainText(item.payload.t);
    if (!body) body = Array.isArray(item.payload.f) && item.payload.f.length ? 'Sent a file' : 'New message';
  }
  queueNote(channel, title, body);
}

// The native event `notification`: { id, action } for an action the user picked on one of
// our notifications ("default" the notification itself, "answer" or "decline" a call's). A
// message's opens its conversation; a call's goes to the calls script, which knows its own.
function focusChannelFromNotification(payload) {
  if (!isObject(payload) || typeof payload.id !== 'string') return;
  if (payload.action === 'default' && sentNotes.has(payload.id)) {
    const channelId = sentNotes.get(payload.id);
    if (channelId && state.channels.has(channelId)) selectChannel(channelId);
    return;
  }
  if (payload.action === 'default' || payload.action === 'answer' || payload.action === 'decline') {
    callsDo('onNotificationAction', payload.id, payload.action);
  }
}

function listenForLink() {
  return bridge.listen('link', onLink);
}
