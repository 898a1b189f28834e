// Channel keys and key rotation

const KEY_RETRY_MS = 30000;
const ROTATION_DELAY_MS = 400;
const ROTATION_SPREAD_MS = 2400;
const ROTATION_RETRY_MS = 60000;
const rotating = new Set();
const rotationRetryAt = new Map();

function myIdentityVersion() {
  return state.identity && Number.isInteger(state.identity.version) ? state.identity.version : null;
}

// My copy of a key version for my current identity; copies addressed to anyone else are ignored.
function myEnvelope(channel, version) {
  const idv = myIdentityVersion();
  if (idv === null || !state.me || !Array.isArray(channel.envelopes)) return null;
  for (const e of channel.envelopes) {
    if (isObject(e) && e.version === version && e.recipient_identity_version === idv && e.recipient === state.me.id) return e;
  }
  return null;
}

function channelKey(channel, version) {
  let map = state.channelKeys.get(channel.id);
  if (!map) {
    map = new Map();
    state.channelKeys.set(channel.id, map);
  }
  if (map.has(version)) return map.get(version);
  const envelope = myEnvelope(channel, version);
  if (!envelope) return Promise.resolve(null);
  const pending = (async function () {
    try {
      const signer = await publicKeys(envelope.wrapped_by, envelope.wrapper_identity_version);
      const key = await lc.unwrapKey({
        envelope: envelope, channelId: channel.uid, recipientId: state.me.id, myEcdh: state.keys.ecdh, wrapperSign: signer.sign,
      });
      // Readable whoever wrapped it; a wrapper's key change is noted here, and whether the key
      // may be sent with is decided by `trustedKey`.
      await keyStanding(envelope.wrapped_by, envelope.wrapper_identity_version);
      return key;
    } catch (error) {
      console.warn('channel key', channel.id, version, error);
      setTimeout(function () {
        const current = state.channelKeys.get(channel.id);
        if (current && current.get(version) === pending) current.delete(version);
      }, KEY_RETRY_MS);
      return null;
    }
  })();
  map.set(version, pending);
  return pending;
}

function hasCurrentKey(channel) {
  return myEnvelope(channel, channel.key_version) !== null;
}

// The key of a version when my copy opens and was wrapped by my own keys or by keys this
// device trusts; a copy from keys it never checked is read, but never sent with or passed on.
async function trustedKey(channel, version) {
  const key = await channelKey(channel, version);
  if (!key) return null;
  const envelope = myEnvelope(channel, version);
  if (!envelope) return null;
  const standing = await keyStanding(envelope.wrapped_by, envelope.wrapper_identity_version);
  return standing === 'own' || standing === 'trusted' ? key : null;
}

// The record to write to once its current key may be sent with: a copy wrapped by someone whose
// keys changed goes through the "Keys changed" dialog; one wrapped by keys this device never
// checked is replaced by a new key version first. Fails when no copy of the current key opens.
async function keyedForWriting(channel) {
  let record = channel;
  for (let attempt = 0; attempt < 2; attempt++) {
    if (!hasCurrentKey(record) || !(await channelKey(record, record.key_version))) throw new Error(NO_CURRENT_KEY);
    if (await trustedKey(record, record.key_version)) return record;
    const envelope = myEnvelope(record, record.key_version);
    const wrapper = state.users.get(envelope.wrapped_by);
    const standing = await keyStanding(envelope.wrapped_by, envelope.wrapper_identity_version);
    if (wrapper && (standing === 'reset' || standing === 'changed')) {
      await confirmNewKeys([wrapper]);
      if (await trustedKey(record, record.key_version)) return record;
    }
    if (standing === 'mismatch' && wrapper) {
      throw new Error('The keys the server gave for ' + userName(wrapper.id) + ' changed without a reset. Check their fingerprint in Details before sharing anything.');
    }
    try {
      return await rotateKey(record, null);
    } catch (error) {
      if (!(error && error.code === 'key_changed')) throw error;
      record = (await refreshChannel(record.id)) || record;
    }
  }
  throw new Error(NO_CURRENT_KEY);
}

// What the calls script gets as `channelKey`: it seals its signalling under the current
// version, so that key comes only from a copy this device may send with; older versions, which
// only open signals, come as they open.
function keyForCalls(channel, version) {
  return channel && version === channel.key_version ? trustedKey(channel, version) : channelKey(channel, version);
}

// What the calls script gets as `signalKeys`: the public keys that open a call signal, given
// only for my own keys or keys this device pinned or checked. A call's media goes to whoever
// holds them, so keys under a warning or never seen here ("key-unchecked"), like keys that
// contradict a pin ("key-mismatch"), connect nothing.
async function keysForSignals(userId, version) {
  const keys = await publicKeys(userId, version);
  const standing = await keyStanding(userId, version);
  if (standing === 'mismatch') throw fail('key-mismatch');
  if (standing !== 'own' && standing !== 'trusted') throw fail('key-unchecked');
  return keys;
}

function metaCacheKey(channel) {
  const meta = channel && channel.meta;
  if (!isObject(meta) || typeof meta.ct !== 'string' || meta.ct === '') return null;
  return channel.id + ':' + meta.ct.slice(0, 32);
}

function metaPending(channel) {
  if (!channel || channel.kind === 'direct') return false;
  const key = metaCacheKey(channel);
  return key !== null && !state.meta.has(key);
}

async function channelMeta(channel) {
  if (!channel || channel.kind === 'direct') return null;
  const key = metaCacheKey(channel);
  if (key === null) return null;
  if (state.meta.has(key)) return state.meta.get(key);
  let result = null;
  try {
    const m = channel.meta;
    // A copy of the key that is here is opened while the signer's keys are looked up (which
    // may ask the server); without one (channelKey keeps nothing then) nothing is asked.
    const keying = channelKey(channel, m.v);
    const signing = state.channelKeys.get(channel.id).has(m.v) ? publicKeys(m.by, m.idv) : null;
    if (signing) signing.catch(function () {});
    const channelKeyOfMeta = await keying;
    if (channelKeyOfMeta) {
      const signer = await (signing || publicKeys(m.by, m.idv));
      if (await keyStanding(m.by, m.idv) === 'changed') throw fail('key-mismatch');
      const plain = await lc.open({
        key: channelKeyOfMeta, kind: 'meta', channelId: channel.uid, version: m.v, senderId: m.by, senderIdv: m.idv,
        itemId: '', iv: m.iv, ct: m.ct, sig: m.sig, signPublic: signer.sign,
      });
      if (isObject(plain) && typeof plain.name === 'string') {
        result = { name: plain.name, topic: typeof plain.topic === 'string' ? plain.topic : '' };
      }
    }
  } catch (e) {
    result = null;
  }
  state.meta.set(key, result);
  return result;
}

function sealMeta(channel, key, version, meta) {
  return lc.seal({
    key: key, kind: 'meta', channelId: channel.uid, version: version, senderId: state.me.id,
    senderIdv: myIdentityVersion(), itemId: '', payload: { name: meta.name, topic: meta.topic || '' }, signPrivate: state.keys.sign,
  });
}

function otherMember(channel) {
  const me = state.me ? state.me.id : null;
  for (const id of memberIds(channel)) if (id !== me) return id;
  return me;
}

function channelTitleSync(channel) {
  if (channel.kind === 'direct') return userName(otherMember(channel));
  const key = metaCacheKey(channel);
  if (key !== null && !state.meta.has(key)) return 'Decrypting…';
  const meta = key !== null ? state.meta.get(key) : null;
  return meta && meta.name ? meta.name : 'Locked channel';
}

function channelTopic(channel) {
  const key = metaCacheKey(channel);
  const meta = key !== null ? state.meta.get(key) : null;
  return meta && meta.topic ? meta.topic : '';
}

// `options.trustedOnly` (automatic sharing): refuses everyone whose keys are not trusted now.
async function wrapFor(userId, channel, key, version, options) {
  const name = userName(userId);
  let identity;
  if (state.me && userId === state.me.id) {
    // My copy is wrapped to the keys held on this device, whatever the server lists for me.
    identity = await myPublicIdentity();
    if (!identity) throw new Error('Your keys are not unlocked ' + onThisDevice() + '.');
  } else {
    const user = state.users.get(userId);
    if (!hasIdentity(user)) throw new Error(name + ' has not set up Lumra Chat yet.');
    await reviewIfNeeded(user);
    const trust = trustOf(user);
    if (trust === 'mismatch') {
      throw new Error('The keys the server gave for ' + name + ' changed without a reset. Check their fingerprint before sharing anything.');
    }
    if (trust === 'unreviewed' || (options && options.trustedOnly && !isTrusted(user))) {
      throw new Error('The keys of ' + name + ' have not been checked ' + onThisDevice() + ' yet.');
    }
    identity = user.identity;
  }
  const pub = await lc.importPublic(identity);
  return lc.wrapKey({
    channelKey: key, channelId: channel.uid, version: version, recipientId: userId, recipientIdv: identity.version,
    recipientEcdh: pub.ecdh, wrapperIdv: myIdentityVersion(), signPrivate: state.keys.sign,
  });
}

function sleep(ms) {
  return new Promise(function (resolve) {
    setTimeout(resolve, ms);
  });
}

function scheduleRotation(channelId) {
  if (rotating.has(channelId)) return;
  const retryAt = rotationRetryAt.get(channelId);
  if (retryAt !== undefined && retryAt > Date.now()) return;
  rotating.add(channelId);
  (async function () {
    try {
      await sleep(ROTATION_DELAY_MS + Math.random() * ROTATION_SPREAD_MS);
      const channel = state.channels.get(channelId);
      if (!channel || !channel.rotation_needed || !hasCurrentKey(channel)) return;
      await reviewMembers(channel);
      if ((await warnedMembers(channel)).length) return;
      await rotateKey(channel, null, { ask: false });
    } catch (error) {
      rotationRetryAt.set(channelId, Date.now() + ROTATION_RETRY_MS);
      if (error && error.code === 'key_changed') await refreshChannel(channelId);
    } finally {
      rotating.delete(channelId);
    }
  })();
}

async function ensureRotated(channel) {
  if (!channel.rotation_needed) return hasCurrentKey(channel) ? keyedForWriting(channel) : channel;
  if (!hasCurrentKey(channel)) throw new Error('You do not have this conversation\'s current key.');
  await reviewMembers(channel);
  const warned = await warnedMembers(channel);
  if (warned.length) await confirmNewKeys(warned);
  let record;
  try {
    record = await rotateKey(channel, null);
  } catch (error) {
    if (!(error && error.code === 'key_changed')) throw error;
    record = (await refreshChannel(channel.id)) || channel;
  }
  return hasCurrentKey(record) ? keyedForWriting(record) : record;
}

async function rotateKey(channel, removeUserId, options) {
  const ask = !options || options.ask !== false;
  const pinnedBefore = pinnedNow();
  const members = memberIds(channel).filter(function (id) {
    return id !== removeUserId;
  });
  if (members.some(function (id) { return !hasIdentity(state.users.get(id)); })) {
    try {
      await refreshDirectory();
    } catch (e) {
      // The members without keys are owed the new version later.
    }
    markAutomaticSightings(pinnedBefore);
  }
  // The new key goes only to people a statement or this device put here, never to someone
  // the server alone lists, nor to anyone removed.
  await reviewMembers(channel);
  const roster = await rosterOf(channel);
  const remaining = members.filter(function (id) {
    return hasIdentity(state.users.get(id)) && mayReceive(roster, id, pinnedBefore);
  });
  // The directory may have brought changed keys: whoever is now under a warning is asked about
  // (or, for the automatic rotation, stops it) before anything is wrapped for them.
  const warned = untrustedMembers(channel, removeUserId).filter(function (u) { return remaining.indexOf(u.id) >= 0; });
  if (warned.length) {
    if (!ask) throw new Error('cancelled');
    await confirmNewKeys(warned);
  }
  const version = channel.key_version + 1;
  const key = await lc.newChannelKey();
  // Every member's copy is wrapped at once; the first failure in member order is the one told.
  const wrapped = await Promise.allSettled(remaining.map(function (id) { return wrapFor(id, channel, key, version); }));
  const envelopes = [];
  for (const result of wrapped) {
    if (result.status === 'rejected') throw result.reason;
    envelopes.push(result.value);
  }
  const rotation = { version: version, envelopes: envelopes };
  if (channel.kind !== 'direct') {
    const meta = await channelMeta(channel);
    if (!meta) throw new Error('The channel name could not be decrypted, so the key was not changed.');
    rotation.meta = await sealMeta(channel, key, version, meta);
  }
  const removing = removeUserId !== null && removeUserId !== undefined;
  let fresh;
  if (removing) {
    // The removal is signed under the new key, which the removed person never gets.
    const n = statementCount(channel);
    const statement = await makeStatement(channel, key, version, 'remove', [removeUserId], n);
    fresh = await bridge.api('DELETE', 'channels/' + channel.id + '/members/' + removeUserId, { rotation: rotation, statement: statement });
    rosterMemory(channel).removed[removeUserId] = n;
    saveRosterMemory(channel);
  } else {
    fresh = await bridge.api('POST', 'channels/' + channel.id + '/keys', rotation);
  }
  let map = state.channelKeys.get(channel.id);
  if (!map) {
    map = new Map();
    state.channelKeys.set(channel.id, map);
  }
  map.set(version, Promise.resolve(key));
  return keepChannel(fresh) || channel;
}
