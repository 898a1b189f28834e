// Membership statements
//
// Who may hold a conversation's key is read from statements its members signed, never from the
// server's member list alone. The member who changes membership seals a statement under a key
// version of the channel (kind "member", the statement's id as item id) with the payload
// {op: "create", "add", "remove" or "leave"; users: [{user, idv, fp}], the people concerned
// with the identity version and fingerprint of their keys then, where they had keys; n: the
// number of statements before it; ts: the signer's clock}. The server keeps them in order in
// the channel record's `statements`, each as {v, id, by, idv, iv, ct, sig}. A statement counts
// only when it opens under a key this device holds, its signer's keys are not contradicted, it
// does not go back in order, and its signer may make it: the creator is the first owner, an
// owner adds and removes, anyone leaves. A channel made before statements existed starts from
// the people it listed when this device first saw it. People removed by a signed removal
// or by this device stay out here, whatever the server lists later.

const MEMBER_OPS = ['create', 'add', 'remove', 'leave'];
// Statements past this count are not read: a list the server inflates costs nothing more.
const MAX_STATEMENTS = 5000;
const rosterMemories = new Map();
const rosters = new Map();

function rosterKey(channel) {
  return STORAGE_PREFIX + 'roster:' + configOrigin() + ':' + (state.me ? state.me.id : '') + ':' + channel.uid;
}

// What this device remembers of a channel's membership: the base taken at first sight, who was
// removed (and at which statement count), and the people the user confirmed by fingerprint.
function rosterMemory(channel) {
  const key = rosterKey(channel);
  let memory = rosterMemories.get(key);
  if (!memory) {
    const kept = load(key, null);
    const ids = function (list) { return Array.isArray(list) ? list.filter(isId) : []; };
    memory = {
      base: isObject(kept) && Array.isArray(kept.base) ? ids(kept.base) : null,
      owners: isObject(kept) ? ids(kept.owners) : [],
      removed: isObject(kept) && isObject(kept.removed) ? kept.removed : {},
      confirmed: isObject(kept) && isObject(kept.confirmed) ? kept.confirmed : {},
    };
    rosterMemories.set(key, memory);
  }
  return memory;
}

function saveRosterMemory(channel) {
  store(rosterKey(channel), rosterMemory(channel));
  rosters.delete(channel.id);
}

// The first record of a channel this device sees sets its base, as the first keys seen of a
// person are pinned: the people it lists then; in a direct conversation only me and the other
// person. Only a channel without a creation statement that opens here is read from its base.
function noteFirstSight(channel) {
  if (!state.me || typeof channel.uid !== 'string' || channel.uid === '') return;
  const memory = rosterMemory(channel);
  if (memory.base !== null) return;
  const me = state.me.id;
  const entries = (Array.isArray(channel.members) ? channel.members : []).filter(function (m) {
    return isObject(m) && isId(m.user);
  });
  let base = entries.map(function (m) { return m.user; });
  if (channel.kind === 'direct') {
    const other = otherMember(channel);
    base = base.filter(function (id) { return id === me || id === other; });
  }
  if (base.indexOf(me) < 0) base.unshift(me);
  memory.base = base;
  memory.owners = entries.filter(function (m) { return m.role === 'owner'; }).map(function (m) { return m.user; });
  store(rosterKey(channel), memory);
}

function statementCount(channel) {
  return channel && Array.isArray(channel.statements) ? channel.statements.length : 0;
}

async function personEntry(userId) {
  const mine = state.me && userId === state.me.id;
  const identity = mine ? await myPublicIdentity() : (hasIdentity(state.users.get(userId)) ? state.users.get(userId).identity : null);
  if (!identity) return { user: userId };
  return { user: userId, idv: identity.version, fp: await fingerprintOf(identity) };
}

// A statement of mine about `userIds`, sealed under that key and version of the channel.
async function makeStatement(channel, key, version, op, userIds, n) {
  const users = [];
  for (const id of userIds) users.push(await personEntry(id));
  const id = lc.uuid();
  const sealed = await lc.seal({
    key: key, kind: 'member', channelId: channel.uid, version: version, senderId: state.me.id, senderIdv: myIdentityVersion(),
    itemId: id, payload: { op: op, users: users, n: n, ts: Date.now() }, signPrivate: state.keys.sign,
  });
  return { v: version, id: id, iv: sealed.iv, ct: sealed.ct, sig: sealed.sig };
}

async function openStatement(channel, s) {
  if (!isObject(s) || !isId(s.v) || !isId(s.by) || !isId(s.idv) || typeof s.id !== 'string' || s.id.length > 64) return null;
  try {
    const key = await channelKey(channel, s.v);
    if (!key) return null;
    const signer = await publicKeys(s.by, s.idv);
    const standing = await keyStanding(s.by, s.idv);
    if (standing === 'mismatch' || standing === 'changed') return null;
    const p = await lc.open({
      key: key, kind: 'member', channelId: channel.uid, version: s.v, senderId: s.by, senderIdv: s.idv, itemId: s.id,
      iv: s.iv, ct: s.ct, sig: s.sig, signPublic: signer.sign,
    });
    if (!isObject(p) || MEMBER_OPS.indexOf(p.op) < 0 || !Array.isArray(p.users) || !Number.isInteger(p.n) || p.n < 0) return null;
    const users = p.users.filter(function (u) { return isObject(u) && isId(u.user); }).map(function (u) {
      return { user: u.user, idv: isId(u.idv) ? u.idv : null, fp: typeof u.fp === 'string' ? u.fp : null };
    });
    return { op: p.op, users: users, n: p.n, by: s.by, v: s.v, id: s.id };
  } catch (e) {
    return null;
  }
}

// Replays the statements in the server's order. Answers {members: user id -> {idv, fp, n},
// owners, deeds: [{op, by, user}], removed, confirmed}.
async function buildRoster(channel) {
  if (rosterMemory(channel).base === null) noteFirstSight(channel);
  const memory = rosterMemory(channel);
  const direct = channel.kind === 'direct';
  const members = new Map();
  const owners = new Set();
  const deeds = [];
  let started = false;
  let lastN = -1;
  let removedNow = false;
  const fromBase = function () {
    started = true;
    for (const id of memory.base || (state.me ? [state.me.id] : [])) members.set(id, { idv: null, fp: null, n: -1 });
    for (const id of memory.owners) if (members.has(id)) owners.add(id);
  };
  for (const raw of Array.isArray(channel.statements) ? channel.statements.slice(0, MAX_STATEMENTS) : []) {
    const s = await openStatement(channel, raw);
    if (!s || s.n < lastN) continue;
    if (s.op === 'create') {
      if (started || s.v !== 1 || s.n !== 0) continue;
      started = true;
      owners.add(s.by);
      members.set(s.by, { idv: null, fp: null, n: 0 });
      const others = s.users.filter(function (u) { return u.user !== s.by; });
      for (const u of direct ? others.slice(0, 1) : others) members.set(u.user, { idv: u.idv, fp: u.fp, n: 0 });
      deeds.push({ op: 'create', by: s.by, user: s.by, id: s.id });
    } else {
      if (!started) fromBase();
      if (s.op === 'leave') {
        if (!members.has(s.by)) continue;
        members.delete(s.by);
        owners.delete(s.by);
        deeds.push({ op: 'leave', by: s.by, user: s.by, id: s.id });
      } else {
        if (direct || !owners.has(s.by) || !members.has(s.by)) continue;
        for (const u of s.users) {
          if (u.user === s.by) continue;
          if (s.op === 'add') {
            members.set(u.user, { idv: u.idv, fp: u.fp, n: s.n });
          } else {
            members.delete(u.user);
            owners.delete(u.user);
            const held = memory.removed[u.user];
            if (!(Number.isInteger(held) && held >= s.n)) {
              memory.removed[u.user] = s.n;
              removedNow = true;
            }
          }
          deeds.push({ op: s.op, by: s.by, user: u.user, id: s.id });
        }
      }
    }
    lastN = s.n;
  }
  if (!started) fromBase();
  if (removedNow) store(rosterKey(channel), memory);
  // A removal stands until an owner's later statement adds the person again.
  for (const key of Object.keys(memory.removed)) {
    const id = Number(key);
    const entry = members.get(id);
    if (entry && entry.n <= memory.removed[key]) members.delete(id);
  }
  return { members: members, owners: owners, deeds: deeds, removed: memory.removed, confirmed: memory.confirmed };
}

function rosterTag(channel) {
  const list = Array.isArray(channel.statements) ? channel.statements : [];
  const last = list.length && isObject(list[list.length - 1]) ? String(list[list.length - 1].ct).slice(0, 32) : '';
  return list.length + ':' + last + ':' + envelopeCount(channel) + ':' + channel.key_version + ':' + channel.uid;
}

// The channel's signed membership, once per set of statements and keys; the panel and the
// timeline are drawn again when a new one is ready.
function rosterOf(channel) {
  const tag = rosterTag(channel);
  const held = rosters.get(channel.id);
  if (held && held.tag === tag) return held.promise;
  const memo = { tag: tag, value: null, previous: held ? held.value || held.previous : null };
  memo.promise = buildRoster(channel).then(function (roster) {
    memo.value = roster;
    if (rosters.get(channel.id) === memo && state.active === channel.id) {
      renderDetails();
      renderTimelineSoon(false);
    }
    return roster;
  });
  rosters.set(channel.id, memo);
  return memo.promise;
}

// For drawing: the roster as far as it is known now (starts working it out when it is not).
function rosterNow(channel) {
  if (!channel || typeof channel.uid !== 'string') return null;
  const held = rosters.get(channel.id);
  if (held && held.tag === rosterTag(channel) && held.value) return held.value;
  rosterOf(channel);
  const fresh = rosters.get(channel.id);
  return fresh ? fresh.value || fresh.previous : null;
}

// What covers a person's place in the channel: my own membership, a statement, or my confirmation
// of the keys they hold now. Null for someone only the server lists.
function coverOf(roster, userId) {
  if (state.me && userId === state.me.id) return { idv: null, fp: null };
  if (!roster) return null;
  const entry = roster.members.get(userId);
  if (entry) return entry;
  const fp = roster.confirmed[userId];
  const user = state.users.get(userId);
  if (typeof fp === 'string' && user && user.fingerprint === fp && hasIdentity(user)) return { idv: user.identity.version, fp: fp, confirmed: true };
  return null;
}

// Whether automatic work (rotation, sharing) may wrap a key for this person now: covered, and
// their keys either the ones the covering statement names or pinned here before this run began,
// so a first sight during the run itself never counts.
function mayReceive(roster, userId, pinnedBefore) {
  if (state.me && userId === state.me.id) return true;
  const cover = coverOf(roster, userId);
  if (!cover) return false;
  const user = state.users.get(userId);
  if (!hasIdentity(user)) return false;
  if (cover.fp !== null && cover.fp === user.fingerprint) return true;
  const pin = pinFor(userId);
  return pinnedBefore.has(String(userId)) && Boolean(pin) && pin.auto !== true;
}

// The members under a warning who would receive a new key: someone only the server lists
// neither stops a rotation nor is asked about.
async function warnedMembers(channel, excludeId) {
  const roster = await rosterOf(channel);
  return untrustedMembers(channel, excludeId).filter(function (u) { return coverOf(roster, u.id) !== null; });
}

function pinnedNow() {
  return new Set(Object.keys(state.pins || {}));
}

// Pins that a directory read inside automatic work made are marked, so that no later automatic
// run takes them as reviewed either; a person's own look in a dialog replaces the pin.
function markAutomaticSightings(pinnedBefore) {
  let marked = false;
  for (const id of Object.keys(state.pins || {})) {
    if (!pinnedBefore.has(id) && isObject(state.pins[id]) && state.pins[id].auto !== true) {
      state.pins[id].auto = true;
      marked = true;
    }
  }
  if (marked) savePins();
}

// The people the server lists whom nothing here covers, in member order (me left out).
function unconfirmedMembers(channel) {
  const roster = rosterNow(channel);
  if (!roster) return [];
  return memberIds(channel).filter(function (id) {
    return !(state.me && id === state.me.id) && !coverOf(roster, id);
  });
}

function memberNotice(channel) {
  const ids = unconfirmedMembers(channel);
  if (!ids.length) return null;
  const names = ids.map(userName).join(', ');
  if (channel.kind === 'direct') {
    return names + (ids.length === 1 ? ' was' : ' were') + ' added by the server, not confirmed. A direct conversation is between two people, so nothing is shared with them.';
  }
  return names + (ids.length === 1 ? ' was' : ' were') + ' added by the server, not confirmed. Nothing is shared with them until someone here confirms them in Details.';
}

// Whether a member's deed, as the server's system record tells it, is backed: the record names
// a statement that counted here and says the same deed.
function backedDeed(channel, system) {
  const op = { created: 'create', member_added: 'add', member_removed: 'remove', member_left: 'leave' }[system.event];
  if (!op || typeof system.statement !== 'string') return false;
  const roster = rosterNow(channel);
  if (!roster) return false;
  return roster.deeds.some(function (d) {
    return d.id === system.statement && d.op === op && d.by === system.by && (op === 'create' || d.user === system.user);
  });
}

function companyOf(user) {
  if (!user) return '';
  if (state.organization && user.org === state.organization.id && state.organization.name) return state.organization.name;
  const email = typeof user.email === 'string' ? user.email : '';
  const at = email.lastIndexOf('@');
  return at >= 0 ? email.slice(at + 1) : '';
}

// The company of someone outside the signed-in user's organization (their address's domain),
// or an empty text for a colleague.
function guestCompany(user) {
  if (!isObject(user) || (state.me && user.id === state.me.id)) return '';
  if (state.organization && !state.organization.personal && user.org === state.organization.id) return '';
  const email = typeof user.email === 'string' ? user.email : '';
  const at = email.lastIndexOf('@');
  return at >= 0 ? email.slice(at + 1) : '';
}

// The user confirms someone only the server listed, by their name, company and fingerprint:
// the keys shown are pinned and remembered for this channel; an owner's page also signs an
// addition for everyone else; then the person gets the versions they are owed.
async function confirmMember(channel, userId) {
  const user = state.users.get(userId);
  const name = userName(userId);
  const shown = shownIdentity(user);
  if (!user || !shown) {
    toast(name + ' has not set up Lumra Chat yet, so there is nothing to confirm.', 'error');
    return;
  }
  const company = companyOf(user);
  const body = h('div', {},
    h('p', { class: 'dialog-copy', text: 'The server lists ' + name + (company ? ' (' + company + ')' : '') + ' in this conversation, but no member added them here. ' +
      'Confirm only if they belong here and the fingerprint below matches what they see in Lumra Chat under Settings, Security.' }),
    h('code', { class: 'fingerprint-large', text: shown.fp }));
  if (!(await confirmDialog('Confirm ' + name, body, 'Confirm ' + name))) return;
  try {
    if (!acceptNewKeys(user, shown)) throw changedAgain(name);
    const current = await keyedForWriting(state.channels.get(channel.id) || channel);
    const memory = rosterMemory(current);
    memory.confirmed[userId] = shown.fp;
    delete memory.removed[userId];
    saveRosterMemory(current);
    const roster = await rosterOf(current);
    let record = current;
    if (current.kind !== 'direct' && roster.owners.has(state.me.id)) {
      const key = await trustedKey(current, current.key_version);
      if (key) {
        const statement = await makeStatement(current, key, current.key_version, 'add', [userId], statementCount(current));
        record = keepChannel(await bridge.api('POST', 'channels/' + current.id + '/statements', { statement: statement })) || current;
      }
    }
    const entry = (record.members || []).find(function (m) { return isObject(m) && m.user === userId; });
    const versions = entry && Array.isArray(entry.awaiting_keys) ? entry.awaiting_keys.filter(Number.isInteger)
      : entry && entry.needs_key ? [record.key_version] : [];
    const envelopes = await envelopesFor(record, userId, versions);
    if (envelopes.length) keepChannel(await bridge.api('POST', 'channels/' + record.id + '/envelopes', { envelopes: envelopes }));
    afterFresh(record.id);
    toast(name + ' is confirmed in this conversation.');
  } catch (error) {
    toastUnlessCancelled(error);
  }
}
