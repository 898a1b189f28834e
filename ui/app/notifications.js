// Read marks and notifications

const READ_WAIT_MS = 700;
const NOTE_LIMIT = 180;
// Notifications of one conversation: one request at most every NOTE_GAP_MS (those in between
// are merged into the next one), one sound at most every NOTE_SOUND_MS.
const NOTE_GAP_MS = 2000;
const NOTE_SOUND_MS = 5000;
// Per conversation id: { read (its read point when the count began), count, title, body, sentAt, soundAt, timer }.
const noteRuns = new Map();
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
  }).catch(function () {});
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

function focusChannelFromNotification(payload) {
  const id = isObject(payload) ? Number(payload.channel) : 0;
  if (id && state.channels.has(id)) selectChannel(id);
}

function listenForLink() {
  return bridge.listen('link', onLink);
}
