// Server records

const DEFAULT_LIMITS = { attachment_bytes: 26214400, call_participants: 8 };
const DEFAULT_PREFS = { notify_default: 'mentions', show_preview: true, play_sound: true };
const NOTIFY_DEFAULTS = ['mentions', 'all', 'none'];

function isId(value) {
  return Number.isSafeInteger(value) && value > 0;
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The largest file the native side downloads, whatever a server announces.
const RECEIVABLE_BYTES = 1073741824;

// A server's limits replace the defaults member by member, and only with positive integers.
function readLimits(value) {
  const limits = { attachment_bytes: DEFAULT_LIMITS.attachment_bytes, call_participants: DEFAULT_LIMITS.call_participants };
  if (!isObject(value)) return limits;
  if (isId(value.attachment_bytes)) limits.attachment_bytes = value.attachment_bytes;
  if (isId(value.call_participants)) limits.call_participants = value.call_participants;
  return limits;
}

function readPrefs(value, base) {
  const held = base || DEFAULT_PREFS;
  const prefs = { notify_default: held.notify_default, show_preview: held.show_preview, play_sound: held.play_sound };
  if (!isObject(value)) return prefs;
  if (NOTIFY_DEFAULTS.indexOf(value.notify_default) >= 0) prefs.notify_default = value.notify_default;
  if (typeof value.show_preview === 'boolean') prefs.show_preview = value.show_preview;
  if (typeof value.play_sound === 'boolean') prefs.play_sound = value.play_sound;
  return prefs;
}

function isUserRecord(value) {
  return isObject(value) && isId(value.id);
}

function isChannelRecord(value) {
  return isObject(value) && isId(value.id);
}

// Adds or replaces one person; the fresh record carries no trust until it is reviewed.
function putUser(record) {
  if (!isUserRecord(record)) return null;
  state.users.set(record.id, record);
  return record;
}

// People a conversation names (its members, the senders and subjects of its messages) whom the
// page has no record of are asked for by id, so that everyone on the page is named, placed at
// their company and reviewed like anyone in the directory. A person the server answers 404 for
// no longer exists and stays "Former staff member"; any other failure (or an answer about
// someone else) is asked again after the next resync, not at every message that names them.
const peopleAsked = new Map();
const peopleGone = new Set();
const peopleFailed = new Set();
// After a full refresh, people whose look-up failed are asked for again.
function retryFailedPeople() {
  peopleFailed.clear();
}

function unknownPeople(ids) {
  return ids.filter(function (id, i) {
    return isId(id) && ids.indexOf(id) === i && !state.users.has(id) && !peopleGone.has(id) && !peopleFailed.has(id);
  });
}

function askForPerson(id) {
  let asked = peopleAsked.get(id);
  if (asked) return asked;
  asked = bridge.api('GET', 'users/' + id).then(function (record) {
    // An answer about someone else is no answer.
    if (!isUserRecord(record) || record.id !== id) {
      peopleFailed.add(id);
      return false;
    }
    if (!state.users.has(id)) putUser(record);
    return true;
  }, function (error) {
    if (error && error.status === 404) peopleGone.add(id);
    else peopleFailed.add(id);
    return false;
  }).then(function (found) {
    peopleAsked.delete(id);
    return found;
  });
  peopleAsked.set(id, asked);
  return asked;
}

// Null when everyone named is known (or known to be gone): nothing to wait for. A server that
// names thousands of strangers gets a bounded number of questions at a time; the rest wait
// for a later occasion.
const PEOPLE_ASKED_MAX = 64;

function knowPeople(ids) {
  const missing = unknownPeople(ids).filter(function (id) { return peopleAsked.has(id); })
    .concat(unknownPeople(ids).filter(function (id) { return !peopleAsked.has(id); }).slice(0, Math.max(0, PEOPLE_ASKED_MAX - peopleAsked.size)));
  if (!missing.length) return null;
  return Promise.all(missing.map(askForPerson)).then(async function (found) {
    if (found.indexOf(true) < 0) return;
    await reviewPins();
    if (!started) return;
    renderSidebarSoon();
    if (state.active !== null && state.active !== undefined) {
      renderHeader();
      renderDetails();
      renderComposerState();
      renderTimeline(nearBottom());
    }
  }).catch(function (error) {
    console.warn('Lumra Chat: could not look people up', error);
  });
}

function peopleOfMessage(msg) {
  const ids = [msg.sender];
  if (isObject(msg.system)) ids.push(msg.system.by, msg.system.user);
  return ids;
}

function peopleOfChannels(channels) {
  const ids = [];
  for (const channel of channels) {
    for (const m of Array.isArray(channel.members) ? channel.members : []) if (isObject(m)) ids.push(m.user);
  }
  return ids;
}

// A fresh channel record keeps only the held record's mention count.
function decorate(fresh) {
  const old = state.channels.get(fresh.id);
  fresh.mentions = old && Number.isInteger(old.mentions) ? old.mentions : 0;
  noteFirstSight(fresh);
  return fresh;
}

function keepChannel(fresh) {
  if (!isChannelRecord(fresh)) return null;
  const kept = decorate(fresh);
  state.channels.set(kept.id, kept);
  return kept;
}

function applyBootstrap(reply) {
  const body = isObject(reply) ? reply : {};
  const me = isObject(body.me) && isId(body.me.id) ? body.me : null;
  state.me = me ? { id: me.id, name: typeof me.name === 'string' ? me.name : '', email: typeof me.email === 'string' ? me.email : '' } : null;
  state.organization = isObject(body.organization) ? body.organization : null;
  state.identity = isObject(body.identity) ? body.identity : null;
  state.device = typeof body.device === 'string' ? body.device : '';
  state.prefs = readPrefs(body.prefs);
  state.ai = isObject(body.ai) && body.ai.available === true;
  state.ice = Array.isArray(body.ice_servers) ? body.ice_servers : [];
  state.limits = readLimits(body.limits);
  state.users = new Map();
  for (const record of Array.isArray(body.users) ? body.users : []) putUser(record);
  state.online = new Set((Array.isArray(body.online) ? body.online : []).filter(isId));
  const fresh = new Map();
  for (const record of Array.isArray(body.channels) ? body.channels : []) {
    if (isChannelRecord(record)) fresh.set(record.id, decorate(record));
  }
  state.channels = fresh;
}
