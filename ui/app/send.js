// Sending: sealing and posting a message, waiting sends, retries, edits, deletions and link cards.
function sendComposer() {
  return sendCurrent();
}

function sealPayload(record, key, clientId, payload) {
  return lc.seal({
    key: key, kind: 'msg', channelId: record.uid, version: record.key_version, senderId: state.me.id, senderIdv: myIdentityVersion(),
    itemId: clientId, payload: payload, signPrivate: state.keys.sign,
  });
}

// What was written while the server could not be reached waits here, per conversation in the
// order written, shown as sending; it goes out when the connection is back. Only a refusal by
// the server makes a message "Not sent.".
const waitingSends = new Map();
const flushingSends = new Set();
const WAITING_RETRY_MS = 5000;

// An item put at the end of its conversation's waiting sends.
function waitToSend(channelId, item) {
  item.pending = true;
  item.failed = false;
  item.waiting = true;
  if (!waitingSends.has(channelId)) waitingSends.set(channelId, []);
  waitingSends.get(channelId).push(item);
}

function unreachable(error) {
  return Boolean(error) && error.code === 'offline';
}

async function flushWaitingSends() {
  for (const id of Array.from(waitingSends.keys())) {
    if (flushingSends.has(id)) continue;
    flushingSends.add(id);
    try {
      const queue = waitingSends.get(id);
      while (queue && queue.length) {
        const item = queue[0];
        const channel = state.channels.get(id);
        if (!channel) {
          // The conversation is gone: what waited for it cannot be sent.
          for (const left of queue) {
            left.pending = false;
            left.failed = true;
          }
          queue.length = 0;
          break;
        }
        await deliver(channel, item, false, true);
        if (item.waiting) {
          // The socket is back but the server did not answer yet: try again a little later.
          if (state.socket === 'open') setTimeout(function () { background(flushWaitingSends); }, WAITING_RETRY_MS);
          break;
        }
        queue.shift();
      }
      if (queue && !queue.length) waitingSends.delete(id);
    } finally {
      flushingSends.delete(id);
    }
  }
}

// Seals an item's payload under the conversation's current key and posts it; the saved copy
// keeps the item object, so a live copy that arrives first or later merges into it.
async function deliver(channel, item, retried, fromQueue) {
  const id = channel.id;
  const queue = waitingSends.get(id);
  if (!fromQueue && queue && queue.length) {
    // Behind what is already waiting, so that messages arrive in the order written.
    waitToSend(id, item);
    if (state.active === id) renderTimeline(nearBottom());
    return;
  }
  item.waiting = false;
  try {
    const record = await ensureRotated(state.channels.get(id) || channel);
    const key = await channelKey(record, record.key_version);
    if (!key) throw new Error(NO_CURRENT_KEY);
    const payload = item.payload || {};
    const post = async function () {
      const sealed = await sealPayload(record, key, item.client_id, item.payload);
      return bridge.api('POST', 'channels/' + id + '/messages', {
        client_id: item.client_id, key_version: record.key_version, sender_identity_version: myIdentityVersion(),
        iv: sealed.iv, ct: sealed.ct, sig: sealed.sig,
        attachments: Array.isArray(item.attachments) ? item.attachments : [],
        kind: item.kind === 'reaction' ? 'reaction' : 'message',
        notify: { m: Array.isArray(payload.m) ? payload.m : [], e: payload.e === true },
      });
    };
    // A message takes the next number of this device's stream when it is sealed, each attempt
    // again; the number is used up only once the server took the message, so a send that failed
    // leaves no gap. (Equal numbers, from an answer lost after the server took it, are no alarm.)
    const saved = item.kind === 'reaction' || !isObject(item.payload) ? await post() : await inTurn(id, async function () {
      stampPlace(id, item.payload);
      const answer = await post();
      noteSequence(id, item.payload.sq);
      return answer;
    });
    item.pending = false;
    item.failed = false;
    const entry = conv(id);
    if (isObject(saved) && isId(saved.id)) settleOwn(entry, item, saved);
    else index(entry, item);
    forgetUnsent(item.client_id);
    const live = state.channels.get(id);
    if (isId(item.id)) {
      entry.lastId = Math.max(entry.lastId, item.id);
      if (live) {
        live.last_read_id = Math.max(Number(live.last_read_id) || 0, item.id);
        if (item.kind !== 'reaction' && item.id >= (Number(live.last_message_id) || 0)) {
          live.last_message_id = item.id;
          live.last_message_at = item.created_at;
        }
      }
    }
    if (payload.a === true && !payload.ai && !item.askedLumraAI) {
      item.askedLumraAI = true;
      askLumraAI(live || record, item);
    }
  } catch (error) {
    if (!retried && error && RETRY_CODES.indexOf(error.code) >= 0) {
      const fresh = await refreshChannel(id);
      if (fresh) return deliver(fresh, item, true, fromQueue);
    }
    if (unreachable(error)) {
      if (fromQueue) {
        item.pending = true;
        item.failed = false;
        item.waiting = true;
      } else {
        waitToSend(id, item);
      }
    } else {
      item.pending = false;
      item.failed = true;
      markUnsentRefused(item.client_id);
      toastUnlessCancelled(error);
    }
  }
  if (state.active === id) renderTimeline(nearBottom());
  renderSidebarSoon();
}

function retrySend(channel, item) {
  item.failed = false;
  item.pending = true;
  if (state.active === channel.id) renderTimeline(false);
  return deliver(state.channels.get(channel.id) || channel, item);
}

// The newest of my saved messages that the timeline offers to edit.
function editNewestOwn() {
  const channel = state.channels.get(state.active);
  const entry = channel ? state.convs.get(channel.id) : null;
  if (!entry || !state.me) return false;
  for (let i = entry.items.length - 1; i >= 0; i--) {
    const item = entry.items[i];
    if (item.sender === state.me.id && item.kind === 'message' && isId(item.id) && item.payload && !item.deleted && !item.rolledBack && !item.payload.ai) {
      editMessage(channel, item);
      return true;
    }
  }
  return false;
}

function editMessage(channel, item) {
  openDialog({
    title: 'Edit message',
    render: function (body, close) {
      const field = h('textarea', { rows: '5', 'aria-label': 'Message' });
      field.value = item.payload && typeof item.payload.t === 'string' ? item.payload.t : '';
      const save = h('button', { class: 'primary', type: 'button', text: 'Save' });
      save.addEventListener('click', async function () {
        const text = field.value.trim();
        const files = item.payload && Array.isArray(item.payload.f) ? item.payload.f : [];
        if (text === '' && !files.length) {
          toast('A message cannot be empty. Delete it instead.', 'error');
          return;
        }
        await whileBusy(save, 'Encrypting…', async function () {
          const record = await ensureRotated(state.channels.get(channel.id) || channel);
          const key = await channelKey(record, record.key_version);
          if (!key) throw new Error(NO_CURRENT_KEY);
          const mentions = composeMentions(text, record);
          // Each edit is signed with its number and time, so no copy of an earlier version can take its place.
          const signed = signedKey(item);
          const version = Math.max(item.payload && isCount(item.payload.ev) ? item.payload.ev : 0, signed ? remembered(channel.id, 'v' + signed) : 0) + 1;
          const payload = Object.assign({}, item.payload, { t: text, m: mentions.m, e: mentions.e, ev: version, et: Date.now() });
          const sealed = await sealPayload(record, key, item.client_id, payload);
          const answer = await bridge.api('PATCH', 'messages/' + item.id, {
            key_version: record.key_version, sender_identity_version: myIdentityVersion(), iv: sealed.iv, ct: sealed.ct, sig: sealed.sig,
          });
          await addMessage(state.channels.get(channel.id) || record, answer, false);
          close();
        }, 'Save');
      });
      body.appendChild(h('div', { class: 'form' }, field, h('div', { class: 'dialog-actions' },
        h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: function () { close(); } }), save)));
      setTimeout(function () { field.focus(); }, 0);
    },
  });
}

async function deleteMessage(channelOrItem, maybeItem) {
  const item = maybeItem || channelOrItem;
  const ok = await confirmDialog('Delete message', 'It is removed for everyone. Files attached to it are deleted from the server too.', 'Delete', 'danger');
  if (!ok) return;
  try {
    const answer = await bridge.api('DELETE', 'messages/' + item.id);
    const target = isObject(answer) ? state.channels.get(answer.channel) : null;
    if (target) await addMessage(target, answer, false);
  } catch (error) {
    toast(explain(error), 'error');
  }
}

// The site line names the host of the card's own address; the site name the sender gave can
// only stand beside it, isolated, so it cannot reorder the host.
function linkCardSite(lp) {
  let host = '';
  try {
    host = new URL(lp.u).host;
  } catch (error) {
    return null;
  }
  const named = typeof lp.s === 'string' ? lp.s.trim() : '';
  const beside = named !== '' && named.toLowerCase() !== host.toLowerCase();
  return h('span', { class: 'link-card-site' }, h('bdi', { text: host }), beside ? ' · ' : null, beside ? h('bdi', { text: named }) : null);
}

function linkCard(lp) {
  const site = linkCardSite(lp);
  if (site === null) return null;
  const card = h('a', { class: 'link-card', href: lp.u, title: lp.u }, site,
    h('b', { class: 'link-card-title', text: String(lp.t) }),
    typeof lp.d === 'string' && lp.d !== '' ? h('span', { class: 'link-card-text', text: lp.d }) : null);
  card.addEventListener('click', function (event) {
    event.preventDefault();
    Promise.resolve().then(function () { return bridge.openExternal(lp.u); }).catch(function (error) {
      toast(explain(error), 'error');
    });
  });
  return card;
}
