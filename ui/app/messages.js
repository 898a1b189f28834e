// Message decryption and merging

let countingMentions = false;
const RECORD_KINDS = ['message', 'reaction', 'system'];
const DEFAULT_FILE_TYPE = 'application/octet-stream';
const MAX_TIME_MS = 8640000000000000;
// How far the server's time of a message may be from the time its sender sealed it.
const TIME_SLACK_MS = 300000;

// My own items are the only ones a client id finds: another member's record that reuses one
// of my client ids never takes the place of my message. Every saved item is also found by its
// sender and client id together, the id its sender signed, so a repeat under another id is known.
function index(entry, item) {
  if (isId(item.id)) entry.byId.set(item.id, item);
  if (typeof item.client_id === 'string' && item.client_id && isMine(item)) entry.byClient.set(item.client_id, item);
  const signed = signedKey(item);
  if (signed && isId(item.id) && entry.bySigned) entry.bySigned.set(signed, item);
  indexReaction(entry, item);
  noteOrder(entry, item);
}

// A reaction is also found by the message it is to, as it was when indexed; whoever reads it
// checks that it still is that reaction and still held (see reactionsFor).
function indexReaction(entry, item) {
  if (item.kind !== 'reaction' || !isObject(item.payload) || !isId(item.payload.to)) return;
  if (!entry.reactionsTo) entry.reactionsTo = new Map();
  let group = entry.reactionsTo.get(item.payload.to);
  if (!group) {
    group = new Set();
    entry.reactionsTo.set(item.payload.to, group);
  }
  group.add(item);
}

// The sender and the item id the sender signed (the client id): one signed item, whatever id the server gives it.
function signedKey(item) {
  return isId(item.sender) && typeof item.client_id === 'string' && item.client_id ? item.sender + ':' + item.client_id : null;
}

// A held copy of the same signed item saved under another id.
function signedTwin(entry, item) {
  const signed = signedKey(item);
  const twin = signed && entry.bySigned ? entry.bySigned.get(signed) : undefined;
  return twin && twin !== item && isId(twin.id) && twin.id !== item.id && entry.byId.get(twin.id) === twin ? twin : null;
}

function isMine(item) {
  return Boolean(state.me) && item.sender === state.me.id;
}

function textOr(value, fallback) {
  return typeof value === 'string' ? value : fallback;
}

function isCount(value) {
  return Number.isSafeInteger(value) && value >= 0;
}

// A record as the page keeps it: the record's own members, each of its type; anything else
// the server put in (page fields such as `pending` or `payload` included) is left out. The
// sealed text (iv, ct, sig) is read only to open it, from the record, and is not kept on the
// item: a long history would hold every message twice, sealed and opened.
function readRecord(msg) {
  const item = {};
  if (isId(msg.id)) item.id = msg.id;
  if (isId(msg.channel)) item.channel = msg.channel;
  item.kind = RECORD_KINDS.indexOf(msg.kind) >= 0 ? msg.kind : 'message';
  if (isId(msg.sender)) item.sender = msg.sender;
  if (Number.isSafeInteger(msg.sender_identity_version)) item.sender_identity_version = msg.sender_identity_version;
  if (Number.isSafeInteger(msg.key_version)) item.key_version = msg.key_version;
  if (typeof msg.client_id === 'string') item.client_id = msg.client_id;
  item.attachments = Array.isArray(msg.attachments) ? msg.attachments.filter(function (a) { return typeof a === 'string'; }) : [];
  if (typeof msg.created_at === 'string') item.created_at = msg.created_at;
  item.edited_at = typeof msg.edited_at === 'string' ? msg.edited_at : null;
  item.deleted = msg.deleted === true;
  if (item.kind === 'system') {
    const s = isObject(msg.system) ? msg.system : {};
    item.system = {
      event: textOr(s.event, ''), by: isId(s.by) ? s.by : null, user: isId(s.user) ? s.user : null,
      video: s.video === true, seconds: isCount(s.seconds) ? s.seconds : 0,
      // The membership statement the server says this record tells of (checked when drawn).
      statement: typeof s.statement === 'string' && s.statement.length <= 64 ? s.statement : null,
    };
  }
  return item;
}

function isSignedTime(value) {
  return Number.isSafeInteger(value) && value > 0 && value <= MAX_TIME_MS;
}

function readFile(file) {
  if (!isObject(file) || typeof file.id !== 'string' || typeof file.k !== 'string' || typeof file.h !== 'string') return null;
  return { id: file.id, n: textOr(file.n, ''), s: isCount(file.s) ? file.s : 0, y: textOr(file.y, DEFAULT_FILE_TYPE), k: file.k, h: file.h };
}

// What a sender sealed, checked once here: members of the wrong type are dropped, so nothing
// drawn later meets a value of a type it does not expect. A payload that is not an object
// does not open.
function readPayload(kind, value) {
  if (!isObject(value)) throw new Error('bad-payload');
  const out = {};
  if (kind === 'reaction') {
    if (typeof value.r === 'string') out.r = value.r;
    if (isId(value.to)) out.to = value.to;
    if (Number.isSafeInteger(value.ts)) out.ts = value.ts;
    return out;
  }
  out.t = textOr(value.t, '');
  out.m = Array.isArray(value.m) ? value.m.filter(isId) : [];
  out.e = value.e === true;
  if (Number.isSafeInteger(value.ts)) out.ts = value.ts;
  // The sender's place: its device's stream, the number in that stream, the time it was sealed;
  // and which version of the message this is (an edit's number and time).
  if (typeof value.sd === 'string' && value.sd && value.sd.length <= 64 && isCount(value.sq) && value.sq > 0) {
    out.sd = value.sd;
    out.sq = value.sq;
  }
  if (isSignedTime(value.sw)) out.sw = value.sw;
  if (isCount(value.ev) && value.ev > 0) out.ev = value.ev;
  if (isSignedTime(value.et)) out.et = value.et;
  if (value.a === true) out.a = true;
  if (isObject(value.ai) && isId(value.ai.q)) out.ai = { q: value.ai.q };
  const files = Array.isArray(value.f) ? value.f.map(readFile).filter(Boolean) : [];
  if (files.length) out.f = files;
  const lp = value.lp;
  if (isObject(lp) && typeof lp.u === 'string' && typeof lp.t === 'string') {
    out.lp = { u: lp.u, t: lp.t, d: textOr(lp.d, ''), s: textOr(lp.s, '') };
  }
  return out;
}

// A record that was opened is not verified and decrypted again when the same record comes
// back (a page read again, a catch-up that overlaps): the payload as read is kept per id
// together with every input of the opening and the record's kind it was read for, and used
// only when all of them are the same. The item takes that same payload object (it is never
// changed once read), so an opened message is held once.
const OPENED_KEPT = 20000;
const openedRecords = new Map();
const SEALED_FIELDS = ['key', 'kind', 'channelId', 'version', 'senderId', 'senderIdv', 'itemId', 'iv', 'ct', 'sig', 'signPublic'];

// A new run opens every record again under the keys it unlocks.
function forgetOpenedRecords() {
  openedRecords.clear();
}

async function openOnce(id, kind, sealed) {
  const held = isId(id) ? openedRecords.get(id) : undefined;
  if (held && held.kind === kind && SEALED_FIELDS.every(function (field) { return held.sealed[field] === sealed[field]; })) return held.payload;
  const payload = readPayload(kind, await lc.open(sealed));
  if (isId(id)) {
    openedRecords.delete(id);
    openedRecords.set(id, { sealed: sealed, kind: kind, payload: payload });
    if (openedRecords.size > OPENED_KEPT) openedRecords.delete(openedRecords.keys().next().value);
  }
  return payload;
}

function sealedText(msg, key) {
  return typeof msg[key] === 'string' ? msg[key] : undefined;
}

async function decryptMessage(channel, msg) {
  const item = readRecord(msg);
  const iv = sealedText(msg, 'iv');
  const ct = sealedText(msg, 'ct');
  const sig = sealedText(msg, 'sig');
  if (item.kind === 'system' || item.deleted) return item;
  try {
    const key = channel ? await channelKey(channel, item.key_version) : null;
    if (!key) {
      item.error = 'locked';
      return item;
    }
    const signer = await publicKeys(item.sender, item.sender_identity_version);
    const standing = await keyStanding(item.sender, item.sender_identity_version);
    if (standing === 'changed' || standing === 'mismatch') throw fail('key-mismatch');
    if (standing === 'unchecked') item.unchecked = true;
    const sealed = {
      key: key, kind: 'msg', channelId: channel.uid, version: item.key_version, senderId: item.sender,
      senderIdv: item.sender_identity_version, itemId: typeof item.client_id === 'string' ? item.client_id : '',
      iv: iv, ct: ct, sig: sig, signPublic: signer.sign,
    };
    item.payload = await openOnce(item.id, item.kind, sealed);
    const stored = typeof item.created_at === 'string' ? Date.parse(item.created_at) : NaN;
    if (item.payload.sw && !isNaN(stored) && Math.abs(stored - item.payload.sw) > TIME_SLACK_MS) item.redated = true;
  } catch (error) {
    const code = error && error.message;
    item.error = code === 'bad-signature' || code === 'key-mismatch' ? 'forged' : 'locked';
    delete item.payload;
    delete item.unchecked;
    delete item.redated;
  }
  return item;
}

function mentionsMe(channel, item) {
  if (!item.payload || !state.me || item.sender === state.me.id) return false;
  if (channel.kind === 'direct') return true;
  return item.payload.e === true || (Array.isArray(item.payload.m) && item.payload.m.indexOf(state.me.id) >= 0);
}

function sortItems(entry) {
  const withIds = entry.items.map(function (item, i) { return [item, i]; });
  withIds.sort(function (a, b) {
    const ia = isId(a[0].id);
    const ib = isId(b[0].id);
    if (ia && ib) return a[0].id - b[0].id || a[1] - b[1];
    if (ia !== ib) return ia ? -1 : 1;
    return a[1] - b[1];
  });
  entry.items = withIds.map(function (pair) { return pair[0]; });
}

// Saved items stand in id order, unsaved ones after them; every device shows the same order.
function keepOrder(entry) {
  let last = 0;
  let unsaved = false;
  for (const item of entry.items) {
    if (!isId(item.id)) {
      unsaved = true;
    } else if (unsaved || item.id < last) {
      sortItems(entry);
      return;
    } else {
      last = item.id;
    }
  }
}

function removeItem(entry, item) {
  entry.items = entry.items.filter(function (other) { return other !== item; });
  if (isId(item.id) && entry.byId.get(item.id) === item) entry.byId.delete(item.id);
  if (item.client_id && entry.byClient.get(item.client_id) === item) entry.byClient.delete(item.client_id);
  const signed = signedKey(item);
  if (signed && entry.bySigned && entry.bySigned.get(signed) === item) entry.bySigned.delete(signed);
  if (entry.reactionsTo) {
    for (const group of entry.reactionsTo.values()) group.delete(item);
  }
  forgetOrder(entry, item);
}

// My own item that a server copy of it stands for: same sender (me), same client id, not yet saved.
function ownUnsaved(entry, item) {
  if (!isMine(item) || typeof item.client_id !== 'string' || !item.client_id) return undefined;
  const held = entry.byClient.get(item.client_id);
  return held && !isId(held.id) && isMine(held) ? held : undefined;
}

function editTime(item) {
  const time = typeof item.edited_at === 'string' ? Date.parse(item.edited_at) : NaN;
  return isNaN(time) ? 0 : time;
}

// Which of two opened copies of a message is the later version, by what its sender signed: the
// edit's number, then the edit's time; 0 when that does not tell them apart.
function versionOrder(a, b) {
  if (!a.payload || !b.payload || a.kind === 'reaction' || b.kind === 'reaction') return 0;
  return ((a.payload.ev || 0) - (b.payload.ev || 0)) || ((a.payload.et || 0) - (b.payload.et || 0));
}

// A copy replaces a saved item only when it is not older: a deletion is final, and an edit
// never goes back to an earlier version. The signed version decides; the server's edit time
// only between copies that the signed one does not tell apart (messages of older pages).
function supersedes(held, item) {
  if (!isId(held.id)) return true;
  if (held.deleted) return false;
  if (item.deleted) return true;
  const order = versionOrder(item, held);
  if (order) return order > 0;
  return editTime(item) >= editTime(held);
}

// What this device remembers of each conversation across reloads, so that the server cannot
// take it back by serving an older copy: messages deleted (by the sender and client id), the
// latest version of each edited message, and per person, message and emoji the time of the
// newest reaction taken back. Kept per server and user as [conversation, key, number] triples,
// the newest last, at most LEDGER_KEPT of them.
const LEDGER_KEPT = 4000;
let ledgerCache = null;

function ledgerKey() {
  return STORAGE_PREFIX + 'ledger:' + configOrigin() + ':' + (state.me ? state.me.id : '');
}

function ledger() {
  const key = ledgerKey();
  if (!ledgerCache || ledgerCache.key !== key) {
    const held = load(key, []);
    const entries = new Map();
    for (const e of Array.isArray(held) ? held : []) {
      if (Array.isArray(e) && e.length === 3 && isId(e[0]) && typeof e[1] === 'string' && isCount(e[2])) entries.set(e[0] + ' ' + e[1], e);
    }
    ledgerCache = { key: key, entries: entries, dirty: false };
  }
  return ledgerCache;
}

function remembered(channelId, name) {
  const e = ledger().entries.get(channelId + ' ' + name);
  return e ? e[2] : 0;
}

function remember(channelId, name, value) {
  const book = ledger();
  const at = channelId + ' ' + name;
  const held = book.entries.get(at);
  if (held && held[2] >= value) return;
  book.entries.delete(at);
  book.entries.set(at, [channelId, name, value]);
  while (book.entries.size > LEDGER_KEPT) book.entries.delete(book.entries.keys().next().value);
  book.dirty = true;
}

function saveLedger() {
  const book = ledgerCache;
  if (!book || !book.dirty) return;
  book.dirty = false;
  store(book.key, Array.from(book.entries.values()));
}

function reactionName(sender, payload) {
  return 'r' + sender + ':' + payload.to + ':' + payload.r;
}

// The item reads as deleted: what it said is gone.
function asDeleted(item) {
  item.deleted = true;
  delete item.payload;
  delete item.error;
  delete item.unchecked;
  delete item.redated;
  delete item.rolledBack;
}

// A freshly opened copy meets what this device remembers: a deletion stays, a reaction taken
// back stays taken back unless the sender signed it again later, and an older version of an
// edited message is marked as such. What the copy shows first is remembered in turn.
function recall(channelId, item) {
  const signed = signedKey(item);
  if (!signed || !isId(item.id) || !isId(channelId) || item.kind === 'system') return;
  if (item.deleted) {
    remember(channelId, 'd' + signed, 1);
    return;
  }
  if (remembered(channelId, 'd' + signed)) {
    asDeleted(item);
    return;
  }
  const p = item.payload;
  if (!p) return;
  if (item.kind === 'reaction') {
    const back = typeof p.r === 'string' && isId(p.to) ? remembered(channelId, reactionName(item.sender, p)) : 0;
    if (back && !(p.ts > back)) asDeleted(item);
    return;
  }
  const version = p.ev || 0;
  const seen = remembered(channelId, 'v' + signed);
  if (version < seen) item.rolledBack = true;
  else if (version > seen) remember(channelId, 'v' + signed, version);
  if (p.sd && isMine(item) && p.sd === myStream().id) noteSequence(channelId, p.sq);
}

// A held item that a deleted copy replaces: its deletion, and for a reaction the time it was
// signed, are remembered under what its sender signed.
function rememberTakenBack(channelId, held) {
  if (!isId(channelId)) return;
  const signed = signedKey(held);
  if (signed && isId(held.id)) remember(channelId, 'd' + signed, 1);
  const p = held.payload;
  if (held.kind === 'reaction' && p && typeof p.r === 'string' && isId(p.to) && isCount(p.ts) && p.ts > 0) {
    remember(channelId, reactionName(held.sender, p), p.ts);
  }
}

// The stream in which this device numbers its messages, one per device and user (several devices
// of a person never share one), and the last number the server took in each conversation. Kept
// in browser storage; a device that lost it starts a new stream, which reads as a new device.
let streamCache = null;

function streamKey() {
  return STORAGE_PREFIX + 'stream:' + configOrigin() + ':' + (state.me ? state.me.id : '');
}

function myStream() {
  const key = streamKey();
  if (!streamCache || streamCache.key !== key) {
    const held = load(key, null);
    const ok = isObject(held) && typeof held.id === 'string' && /^[A-Za-z0-9-]{8,64}$/.test(held.id) && isObject(held.seq);
    streamCache = { key: key, id: ok ? held.id : lc.uuid(), seq: ok ? held.seq : {} };
    if (!ok) store(key, { id: streamCache.id, seq: streamCache.seq });
  }
  return streamCache;
}

function lastSequence(channelId) {
  const n = myStream().seq[channelId];
  return isCount(n) ? n : 0;
}

function noteSequence(channelId, n) {
  if (!isCount(n) || n <= lastSequence(channelId)) return;
  const stream = myStream();
  stream.seq[channelId] = n;
  store(stream.key, { id: stream.id, seq: stream.seq });
}

// My message's place, signed with it: the next number of this device's stream and the time it is sealed.
function stampPlace(channelId, payload) {
  payload.sd = myStream().id;
  payload.sq = lastSequence(channelId) + 1;
  payload.sw = Date.now();
}

// Messages of one conversation are sealed and posted one after another, so the server takes
// them in the order of their numbers.
const sendTurns = new Map();

function inTurn(channelId, work) {
  const before = sendTurns.get(channelId) || Promise.resolve();
  const run = before.then(work);
  const tail = run.then(function () {}, function () {});
  sendTurns.set(channelId, tail);
  tail.then(function () {
    if (sendTurns.get(channelId) === tail) sendTurns.delete(channelId);
  });
  return run;
}

function replaceFields(held, item) {
  for (const key of Object.keys(held)) delete held[key];
  Object.assign(held, item);
}

// The one road by which a server record enters a conversation: the held copy is found by id,
// or, for my own unsaved item, by client id; it keeps its object and takes the new fields
// when they are not older. Answers {item, held}: the item now held (null when the entry keeps
// nothing) and whether a copy was held before.
function mergeItem(entry, item) {
  const merged = mergeOne(entry, item);
  saveLedger();
  return merged;
}

function mergeOne(entry, item) {
  const own = ownUnsaved(entry, item);
  const byId = isId(item.id) ? entry.byId.get(item.id) : undefined;
  // A saved message stays the signed item it was held as: a copy under its id that names
  // another sender or item is the server putting other words in its place, and is not taken.
  const signed = signedKey(item);
  if (!own && byId && signed && signedKey(byId) && signed !== signedKey(byId)) return { item: byId, held: true };
  recall(entry.id, item);
  const held = own || byId;
  if (held) {
    // A copy that entered before my send was answered (a page) gives way to my own item.
    if (own && byId && own !== byId) removeItem(entry, byId);
    if (supersedes(held, item)) {
      if (item.deleted && !held.deleted) rememberTakenBack(entry.id, held);
      replaceFields(held, item);
      index(entry, held);
      keepOrder(entry);
    }
    return { item: held, held: true };
  }
  // The same signed item under another id is the server repeating it: the copy with the lower
  // id stands, the other is not kept.
  const twin = signedTwin(entry, item);
  if (twin) {
    if (twin.id < item.id) return { item: twin, held: true };
    removeItem(entry, twin);
  }
  if (!entry.loaded && !entry.loading) return { item: null, held: false };
  entry.items.push(item);
  index(entry, item);
  keepOrder(entry);
  return { item: item, held: Boolean(twin) };
}

// My item after the server took it: a copy of it held under the same id goes, and the item
// moves to its place in id order.
function settleOwn(entry, item, saved) {
  const other = entry.byId.get(saved.id);
  if (other && other !== item && isMine(other) && other.client_id === item.client_id) removeItem(entry, other);
  item.id = saved.id;
  if (typeof saved.created_at === 'string') item.created_at = saved.created_at;
  if (Number.isSafeInteger(saved.key_version)) item.key_version = saved.key_version;
  if (Number.isSafeInteger(saved.sender_identity_version)) item.sender_identity_version = saved.sender_identity_version;
  index(entry, item);
  keepOrder(entry);
}

async function addMessage(channel, msg, live) {
  if (!channel || !isObject(msg) || !isId(msg.id)) return;
  const asking = knowPeople(peopleOfMessage(msg));
  if (asking) await asking;
  const item = await decryptMessage(channel, msg);
  return takeMessage(channel, item, live, true);
}

// An opened record enters its conversation. Merged with no await before the change, so two
// copies never both enter. With `draw` false the caller draws once for several records.
function takeMessage(channel, item, live, draw) {
  const entry = conv(channel.id);
  const merged = mergeItem(entry, item);
  const held = merged.held;
  if (isOutboxed(channel.id, item)) forgetUnsent(item.client_id);
  entry.lastId = Math.max(entry.lastId, item.id);
  const record = state.channels.get(channel.id) || channel;
  if (item.kind !== 'reaction' && item.id >= (Number(record.last_message_id) || 0)) {
    record.last_message_id = item.id;
    record.last_message_at = item.created_at;
  }
  const mine = isMine(item);
  if (live) {
    const marks = state.typing.get(channel.id);
    if (marks) marks.delete(item.sender);
  }
  if (!held && live && item.kind === 'message' && !mine && !item.rolledBack) {
    if (state.active !== channel.id || !windowFocused()) {
      record.unread = (Number(record.unread) || 0) + 1;
      if (mentionsMe(record, item)) record.mentions = (Number(record.mentions) || 0) + 1;
    }
    maybeNotify(record, item);
  }
  if (!draw) return;
  if (state.active === channel.id && entry.loaded) {
    if (live) {
      // Live messages are drawn together in the next frame.
      renderSidebarSoon();
      return renderTimelineSoon(mine);
    }
    renderTimeline(nearBottom() || mine);
    maybeMarkRead();
  }
  renderSidebarSoon();
}

function applyUpdate(channel, msg) {
  if (!channel || !isObject(msg)) return;
  const entry = state.convs.get(channel.id);
  if (!entry || !entry.byId.has(msg.id)) return;
  return addMessage(channel, msg, false);
}

async function countUnreadMentions() {
  if (countingMentions) return;
  countingMentions = true;
  const counted = [];
  try {
    for (const channel of Array.from(state.channels.values())) {
      if (!(Number(channel.unread) > 0) || channel.id === state.active) continue;
      const after = Number(channel.last_read_id) || 0;
      const reply = await bridge.api('GET', 'channels/' + channel.id + '/messages?after=' + after + '&limit=100');
      const others = (isObject(reply) && Array.isArray(reply.messages) ? reply.messages : []).filter(function (msg) {
        return isObject(msg) && msg.kind === 'message' && msg.deleted !== true && !(state.me && msg.sender === state.me.id);
      });
      // The page's records are opened together.
      const opened = await Promise.all(others.map(function (msg) { return decryptMessage(channel, msg); }));
      channel.mentions = opened.filter(function (item) { return mentionsMe(channel, item); }).length;
      counted.push(channel.id);
    }
  } catch (error) {
    // The counts catch up with the next message.
  } finally {
    countingMentions = false;
    // Only the counted rows show something new.
    renderSidebarSoon(counted);
  }
}
