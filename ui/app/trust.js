// Trust on first use and identity lookup

const UNDER_WARNING = ['reset', 'mismatch'];
const TRUSTED = ['new', 'ok', 'verified'];
const fingerprints = new Map();
// People whose copies, names or messages were signed by a newer identity version than the one
// pinned here, one the directory never presented: user id -> { version, identity, fp }.
const keyChanges = new Map();
const disputedOwnKeys = new Set();
let myPublic = null;
let myFingerprint = '';

function hasIdentity(user) {
  return isObject(user) && isObject(user.identity) && Number.isInteger(user.identity.version) &&
    typeof user.identity.ecdh === 'string' && typeof user.identity.sign === 'string';
}

function identityTag(identity) {
  return identity.version + '|' + identity.ecdh + '|' + identity.sign;
}

// Worked out once per pair of keys, however many ask at once.
async function fingerprintOf(identity) {
  const id = identity.ecdh + '|' + identity.sign;
  if (!fingerprints.has(id)) fingerprints.set(id, lc.fingerprint(identity));
  return fingerprints.get(id);
}

function pinFor(userId) {
  const pin = Object.prototype.hasOwnProperty.call(state.pins, userId) ? state.pins[userId] : null;
  return isObject(pin) && Number.isInteger(pin.v) && typeof pin.fp === 'string' ? pin : null;
}

// The fingerprint this device saw for an identity version of a person, or null.
function seenFingerprint(pin, version) {
  if (isObject(pin.seen) && typeof pin.seen[version] === 'string') return pin.seen[version];
  return pin.v === version ? pin.fp : null;
}

function loadPins() {
  const pins = load(pinKey(), {});
  state.pins = isObject(pins) ? pins : {};
}

function savePins() {
  if (!state.me) return;
  store(pinKey(), state.pins);
}

// My public keys as the keys held on this device make them, with my identity version; null
// while no keys are unlocked. The server's record of my keys is only ever compared with these.
function myPublicIdentity() {
  const pkcs8 = state.pkcs8;
  const version = myIdentityVersion();
  if (!isObject(pkcs8) || version === null) return Promise.resolve(null);
  if (!myPublic || myPublic.pkcs8 !== pkcs8 || myPublic.version !== version) {
    const held = { pkcs8: pkcs8, version: version };
    held.promise = lc.publicOf(pkcs8).then(async function (keys) {
      const identity = { version: version, ecdh: keys.ecdh, sign: keys.sign };
      const fp = await fingerprintOf(identity);
      if (myPublic === held) myFingerprint = fp;
      return identity;
    }, function () {
      return null;
    });
    myPublic = held;
  }
  return myPublic.promise;
}

// A key change seen in something a person signed, while nobody here has pinned it yet.
function pendingChange(userId) {
  const change = keyChanges.get(userId);
  if (!change) return null;
  const pin = pinFor(userId);
  const user = state.users.get(userId);
  if ((pin && seenFingerprint(pin, change.version) === change.fp) || (hasIdentity(user) && user.identity.version >= change.version)) {
    keyChanges.delete(userId);
    return null;
  }
  return change;
}

// The one reader of trust: a record's trust holds only for the identity it was reviewed with,
// and a key change seen in what the person signed puts them under "reset" until it is pinned.
function trustOf(user) {
  if (!hasIdentity(user)) return 'none';
  if (user.reviewedAs !== identityTag(user.identity)) return 'unreviewed';
  if (user.trust !== 'mismatch' && pendingChange(user.id)) return 'reset';
  return user.trust;
}

function isTrusted(user) {
  return TRUSTED.indexOf(trustOf(user)) >= 0;
}

function noteKeyChange(userId, version, identity, fp) {
  const held = keyChanges.get(userId);
  if (held && held.version >= version) return;
  keyChanges.set(userId, { version: version, identity: { version: version, ecdh: identity.ecdh, sign: identity.sign }, fp: fp });
  console.warn('Lumra Chat: signed by identity version ' + version + ' of user ' + userId + ', which this device never saw');
  renderSidebarSoon();
  renderDetails();
}

// My own record as the server lists it must hold the keys of this device: other keys under my
// current version are a mismatch (answers true); matching ones go on to the pins as anyone's.
async function reviewOwn(record, tag) {
  const mine = await myPublicIdentity();
  if (!mine || record.identity.version !== mine.version || lc.sameKeys(record.identity, mine)) return false;
  record.trust = 'mismatch';
  record.reviewedAs = tag;
  if (!disputedOwnKeys.has(tag)) {
    disputedOwnKeys.add(tag);
    console.warn('Lumra Chat: the server lists other keys for the signed-in user than the ones on this device');
    toast(ownKeysDisputed(), 'error');
  }
  return true;
}

function ownKeysDisputed() {
  return 'The server lists other keys for you than the ones ' + onThisDevice() + '. Nothing is shared with them; ' +
    'compare your fingerprint in Settings, Security with your teammates.';
}

// How far this device vouches for one identity version of a person:
//   "own"       the keys held on this device;
//   "trusted"   pinned here, or seen here as the person's current keys;
//   "reset"     the person's current keys after a reset nobody here has accepted yet;
//   "changed"   newer than the pinned version and not the person's reviewed current one: a key
//               change, noted so the person's trust moves to "reset";
//   "unchecked" a version this device never saw (older than the pinned one, or a person never
//               pinned here): readable, but never the key to send with;
//   "mismatch"  keys that contradict what this device saw for that version.
async function keyStanding(userId, version) {
  if (!isId(userId) || !isId(version)) return 'unchecked';
  if (state.me && userId === state.me.id) {
    const mine = await myPublicIdentity();
    if (mine && version === mine.version) return 'own';
  }
  const user = state.users.get(userId);
  await reviewIfNeeded(user);
  const pin = pinFor(userId);
  if (!pin) return 'unchecked';
  const record = await identityRecord(userId, version);
  if (!record) return 'unchecked';
  let fp;
  try {
    fp = await fingerprintOf(record);
  } catch (e) {
    return 'mismatch';
  }
  const seen = seenFingerprint(pin, version);
  if (seen !== null) return seen === fp ? 'trusted' : 'mismatch';
  if (version < pin.v) return 'unchecked';
  const current = hasIdentity(user) ? user.identity.version : 0;
  if (version === current && trustOf(user) === 'reset') return 'reset';
  if (version > current) noteKeyChange(userId, version, record, fp);
  return 'changed';
}

// Reviews one record; answers whether a pin was added.
async function reviewUser(record) {
  if (!hasIdentity(record)) {
    record.trust = 'none';
    record.reviewedAs = '';
    return false;
  }
  const identity = record.identity;
  const tag = identityTag(identity);
  let fp;
  try {
    fp = await fingerprintOf(identity);
  } catch (e) {
    // Keys that cannot even be read are never trusted.
    record.trust = 'mismatch';
    record.reviewedAs = tag;
    return false;
  }
  record.fingerprint = fp;
  if (state.me && record.id === state.me.id && await reviewOwn(record, tag)) return false;
  const version = identity.version;
  const pin = pinFor(record.id);
  let added = false;
  let trust;
  if (!pin) {
    const seen = {};
    seen[version] = fp;
    state.pins[record.id] = { v: version, fp: fp, verified: false, seen: seen };
    trust = 'new';
    added = true;
  } else if (pin.v === version) {
    trust = pin.fp === fp ? (pin.verified === true ? 'verified' : 'ok') : 'mismatch';
  } else if (version > pin.v) {
    const seen = seenFingerprint(pin, version);
    trust = seen !== null && seen !== fp ? 'mismatch' : 'reset';
  } else {
    trust = 'mismatch';
  }
  record.trust = trust;
  record.reviewedAs = tag;
  return added;
}

async function reviewPins() {
  let added = false;
  for (const record of Array.from(state.users.values())) {
    if (await reviewUser(record)) added = true;
  }
  if (added) savePins();
}

async function reviewIfNeeded(user) {
  if (hasIdentity(user) && trustOf(user) === 'unreviewed' && await reviewUser(user)) savePins();
}

async function reviewMembers(channel) {
  for (const id of memberIds(channel)) await reviewIfNeeded(state.users.get(id));
}

// What a dialog shows of a person: the identity as reviewed (or the newer one a key change
// showed), or null when it is not current.
function shownIdentity(user) {
  if (!hasIdentity(user) || user.reviewedAs !== identityTag(user.identity) || typeof user.fingerprint !== 'string') return null;
  const change = user.trust !== 'mismatch' ? pendingChange(user.id) : null;
  if (change) return { tag: identityTag(change.identity), version: change.version, fp: change.fp, changed: true };
  return { tag: user.reviewedAs, version: user.identity.version, fp: user.fingerprint };
}

function stillShown(userId, shown) {
  const current = state.users.get(userId);
  if (!shown || !hasIdentity(current)) return false;
  if (shown.changed) {
    const change = pendingChange(userId);
    return Boolean(change) && identityTag(change.identity) === shown.tag;
  }
  return identityTag(current.identity) === shown.tag;
}

// Pins exactly the identity that was shown; false when the person's keys changed meanwhile.
function pinShown(userId, shown, verified) {
  const current = state.users.get(userId);
  if (!stillShown(userId, shown)) return false;
  const old = pinFor(userId);
  const seen = {};
  if (old) {
    if (isObject(old.seen)) Object.assign(seen, old.seen);
    else seen[old.v] = old.fp;
  }
  seen[shown.version] = shown.fp;
  state.pins[userId] = { v: shown.version, fp: shown.fp, verified: verified, seen: seen };
  keyChanges.delete(userId);
  if (shown.changed) {
    // The directory still lists other keys: the next review compares them with the new pin.
    current.reviewedAs = '';
  } else {
    current.fingerprint = shown.fp;
    current.reviewedAs = shown.tag;
    current.trust = verified ? 'verified' : 'ok';
  }
  // Names that did not open under the keys now accepted are tried again.
  for (const entry of Array.from(state.meta.entries())) if (entry[1] === null) state.meta.delete(entry[0]);
  return true;
}

function changedAgain(names) {
  return new Error('The keys of ' + names + ' changed again meanwhile. Check the new fingerprint before sharing anything.');
}

function acceptNewKeys(user, shown) {
  const ok = pinShown(user.id, shown || shownIdentity(user), false);
  if (ok) savePins();
  return ok;
}

function markVerified(user, shown) {
  const ok = pinShown(user.id, shown || shownIdentity(user), true);
  if (ok) savePins();
  return ok;
}

function identityRecord(userId, version) {
  const user = state.users.get(userId);
  if (hasIdentity(user) && user.identity.version === version) return Promise.resolve(user.identity);
  // Ids come from server records and end up in a request path: only plain numbers go.
  if (!isId(userId) || !isId(version)) return Promise.resolve(null);
  const key = userId + ':' + version;
  let pending = state.oldIdentities.get(key);
  if (!pending) {
    const forget = function () {
      if (state.oldIdentities.get(key) === pending) state.oldIdentities.delete(key);
      return null;
    };
    pending = bridge.api('GET', 'identities/' + userId + '/' + version).then(function (record) {
      return isObject(record) && typeof record.ecdh === 'string' && typeof record.sign === 'string' ? record : forget();
    }, forget);
    state.oldIdentities.set(key, pending);
  }
  return pending;
}

async function publicKeys(userId, version) {
  if (state.me && userId === state.me.id) {
    const mine = await myPublicIdentity();
    if (mine && version === mine.version) return lc.importPublic(mine);
  }
  const record = await identityRecord(userId, version);
  if (!record) throw fail('unknown-key');
  const user = state.users.get(userId);
  if (hasIdentity(user) && user.identity.version === version) {
    await reviewIfNeeded(user);
    if (trustOf(user) === 'mismatch') throw fail('key-mismatch');
  }
  // A version seen before must keep the keys it was seen with.
  const pin = pinFor(userId);
  const seen = pin ? seenFingerprint(pin, version) : null;
  if (seen !== null) {
    let fp;
    try {
      fp = await fingerprintOf(record);
    } catch (e) {
      throw fail('key-mismatch');
    }
    if (fp !== seen) throw fail('key-mismatch');
  }
  return lc.importPublic(record);
}

function memberIds(channel) {
  const members = channel && Array.isArray(channel.members) ? channel.members : [];
  const ids = [];
  for (const m of members) if (isObject(m) && isId(m.user)) ids.push(m.user);
  return ids;
}

function untrustedMembers(channel, excludeId) {
  const out = [];
  for (const id of memberIds(channel)) {
    if ((state.me && id === state.me.id) || id === excludeId) continue;
    const user = state.users.get(id);
    if (user && UNDER_WARNING.indexOf(trustOf(user)) >= 0) out.push(user);
  }
  return out;
}

function namesOf(people) {
  return people.map(function (p) {
    return userName(p.id);
  }).join(', ');
}

async function confirmNewKeys(people) {
  const mismatched = people.filter(function (p) {
    return trustOf(p) === 'mismatch';
  });
  if (mismatched.length) {
    throw new Error('The keys the server gave for ' + namesOf(mismatched) +
      ' changed without a reset. Check their fingerprint in Details before sharing anything.');
  }
  const shown = people.map(function (p) {
    return { user: p, identity: shownIdentity(p) };
  });
  const body = h('div', null,
    h('p', {
      class: 'dialog-copy',
      text: namesOf(people) + (people.length === 1 ? ' has' : ' have') + ' new keys. Check each fingerprint with them before your ' +
        deviceKind() + ' shares the channel key.',
    }),
    shown.map(function (s) {
      return h('div', { class: 'fingerprint-row' }, h('span', { text: userName(s.user.id) }),
        h('code', { text: s.identity ? s.identity.fp : '' }));
    }));
  const agreed = await confirmDialog('Keys changed', body, 'Share the key');
  if (!agreed) throw new Error('cancelled');
  const moved = shown.filter(function (s) {
    return !stillShown(s.user.id, s.identity);
  });
  if (moved.length) throw changedAgain(namesOf(moved.map(function (s) { return s.user; })));
  for (const s of shown) pinShown(s.user.id, s.identity, false);
  savePins();
}

function verifyDialog(user) {
  const name = userName(user.id);
  const shown = shownIdentity(user);
  const trust = trustOf(user);
  let copy;
  if (trust === 'mismatch') {
    copy = 'The server handed out different keys for ' + name + ' without a reset. That should never happen. ' +
      'Do not share anything with them until the fingerprint below matches what they see on their own ' + deviceKind() + '.';
  } else if (trust === 'reset') {
    copy = name + ' reset their keys. Check the new fingerprint with them before trusting it.';
  } else {
    copy = 'Ask ' + name + ' to open Settings, Security in Lumra Chat and read out their fingerprint. If it matches, mark them verified.';
  }
  return openDialog({
    title: 'Verify ' + name,
    render: function (body, close) {
      body.appendChild(h('p', { class: 'dialog-copy', text: copy }));
      body.appendChild(h('code', { class: 'fingerprint-large', text: shown ? shown.fp : '' }));
      body.appendChild(h('div', { class: 'dialog-actions' },
        h('button', { class: 'secondary', type: 'button', text: 'Not now', onclick: close }),
        h('button', {
          class: 'primary', type: 'button', text: 'It matches',
          onclick: function () {
            const pinned = markVerified(user, shown);
            close();
            if (!pinned) toast(changedAgain(name).message, 'error');
            renderDetails();
          },
        })));
    },
  });
}
