// Conversation entries and history loading

const NOT_IN_CONVERSATION = 'You are no longer in that conversation.';
const CATCH_UP_PAGE = 200;

function conv(channelId) {
  let entry = state.convs.get(channelId);
  if (!entry) {
    entry = {
      id: channelId, items: [], byId: new Map(), byClient: new Map(), bySigned: new Map(), hasMore: true, loaded: false, loading: false,
      lastId: 0, syncFrom: null, stale: false, rereading: false,
    };
    state.convs.set(channelId, entry);
  }
  return entry;
}

function isPhone() {
  return narrowWindow();
}

function setView(view) {
  document.body.dataset.view = view;
}

function showList() {
  flushRead();
  setView('list');
  renderSidebar();
}

function conversationVisible() {
  return !isPhone() || document.body.dataset.view === 'conversation';
}

function selectChannel(channelId) {
  const channel = state.channels.get(channelId);
  if (!channel) return;
  if (state.active !== channelId) flushRead();
  setView('conversation');
  const previous = state.active;
  state.active = channelId;
  store(activeKey(), channelId);
  channel.unreadMarkerFrom = Number(channel.unread) > 0 ? channel.last_read_id : null;
  channel.mentions = 0;
  renderSidebarRows([previous, channelId]);
  renderHeader();
  renderDetails();
  renderComposerState();
  const entry = conv(channelId);
  if (!entry.loaded) loadOlder(channelId, true);
  else renderTimeline(true);
  maybeMarkRead();
  callsDo('render');
  const input = $('composer-input');
  if (input && !input.disabled) input.focus();
}

function renderEmptyConversation() {
  flushRead();
  state.active = null;
  const title = clear($('conv-title'));
  title.appendChild(h('b', { text: 'Lumra Chat' }));
  clear($('conv-actions'));
  const timeline = clear($('timeline'));
  timeline.appendChild(h('div', { class: 'timeline-empty' },
    h('img', { src: 'logo.svg', alt: '' }),
    h('h2', { text: 'Welcome to Lumra Chat' }),
    h('p', { text: 'Start a channel for a team or an incident, or message someone directly. Everything is encrypted ' + onThisDevice() + ' before it is sent.' }),
    h('div', { class: 'empty-actions' },
      h('button', { class: 'primary', type: 'button', text: 'New channel', onclick: function () { newChannelDialog(); } }),
      h('button', { class: 'secondary', type: 'button', text: 'New message', onclick: function () { newDirectDialog(); } }))));
  $('composer').hidden = true;
  $('details').hidden = true;
}

function renderHeader() {
  const channel = state.channels.get(state.active);
  if (!channel) return;
  const shown = $('conv-title').querySelector('.conv-title-text b');
  const before = shown ? { channel: $('conv-title').dataset.channel, text: shown.textContent } : null;
  const title = clear($('conv-title'));
  title.dataset.channel = String(channel.id);
  title.appendChild(h('button', { class: 'icon-button back-button', type: 'button', 'aria-label': 'Conversations', onclick: function () { showList(); } }, icon('back')));
  let sub;
  if (channel.kind === 'direct') {
    const other = otherMember(channel);
    const user = state.users.get(other);
    sub = state.online.has(other) && state.socket === 'open' ? 'Active now' : (user && typeof user.email === 'string' ? user.email : '');
    title.appendChild(avatar(other, 'sm'));
  } else {
    const topic = channelTopic(channel);
    const count = memberIds(channel).length;
    sub = topic !== '' ? topic : count + (count === 1 ? ' person' : ' people');
    title.appendChild(h('span', { class: 'conv-hash large' }, icon('hash')));
  }
  const name = channelTitleSync(channel);
  title.appendChild(h('span', { class: 'conv-title-text' }, h('b', { text: name }), h('span', { class: 'conv-sub', text: sub })));
  // A new name (a rename, or a sealed name that opened) also reaches the composer's placeholder
  // and the timeline's first row.
  if (before && before.channel === String(channel.id) && before.text !== name) {
    renderComposerState();
    renderTimelineSoon();
  }
  const actions = clear($('conv-actions'));
  const canCall = state.socket === 'open' && hasCurrentKey(channel);
  const c = calls();
  const inCall = c && typeof c.inCall === 'function' ? Boolean(callsDo('inCall', channel.id)) : false;
  if (channel.call && !inCall) {
    const devices = Array.isArray(channel.call.participants) ? channel.call.participants.length : 0;
    actions.appendChild(h('button', {
      class: 'join-call', type: 'button', disabled: !canCall,
      onclick: function () { callsDo('join', channel.id, channel.call.id, false); },
    }, icon('phone'), 'Join call · ' + devices));
  } else {
    actions.appendChild(h('button', {
      class: 'icon-button', type: 'button', title: 'Start a voice call', 'aria-label': 'Start a voice call', disabled: !canCall,
      onclick: function () { callsDo('start', channel.id, false); },
    }, icon('phone')));
    actions.appendChild(h('button', {
      class: 'icon-button', type: 'button', title: 'Start a video call', 'aria-label': 'Start a video call', disabled: !canCall,
      onclick: function () { callsDo('start', channel.id, true); },
    }, icon('video')));
  }
  actions.appendChild(h('button', {
    class: 'icon-button' + (state.detailsOpen ? ' pressed' : ''), type: 'button', title: 'Details', 'aria-label': 'Details',
    onclick: function () {
      state.detailsOpen = !state.detailsOpen;
      renderHeader();
      renderDetails();
    },
  }, icon('info')));
}

// The records of a page of messages: only those with a valid id.
function pageRecords(reply) {
  return isObject(reply) && Array.isArray(reply.messages) ? reply.messages.filter(function (msg) { return isObject(msg) && isId(msg.id); }) : [];
}

// A page of opened items, in the server's order, merged through the one merge in front of
// what the entry held: held copies keep their objects, and what the page does not hold
// (live messages, my unsaved items) keeps its place after it.
function mergePage(entry, opened) {
  const front = [];
  const taken = new Set();
  let anyHeld = false;
  for (const item of opened) {
    recall(entry.id, item);
    const own = ownUnsaved(entry, item);
    const byId = entry.byId.get(item.id);
    const held = own || byId;
    let kept = item;
    if (held) {
      if (own && byId && own !== byId) removeItem(entry, byId);
      if (supersedes(held, item)) {
        if (item.deleted && !held.deleted) rememberTakenBack(entry.id, held);
        replaceFields(held, item);
      }
      kept = held;
      anyHeld = true;
    } else {
      // A repeat of a signed item under another id: the lower id stands, as in the live merge.
      const twin = signedTwin(entry, item);
      if (twin && twin.id < item.id) continue;
      if (twin) {
        removeItem(entry, twin);
        if (taken.delete(twin)) front.splice(front.indexOf(twin), 1);
      }
    }
    if (taken.has(kept)) continue;
    taken.add(kept);
    front.push(kept);
    index(entry, kept);
  }
  // A page of items none of which was held (an older page, as a rule) goes in front as it is;
  // the order is checked only where the page meets what was held, which is in order already.
  if (!anyHeld) {
    const rest = entry.items;
    const joins = !front.length || !rest.length || (isId(rest[0].id) && rest[0].id > front[front.length - 1].id);
    rest.unshift.apply(rest, front);
    if (!joins || !inIdOrder(front)) keepOrder(entry);
    saveLedger();
    return;
  }
  entry.items = front.concat(entry.items.filter(function (item) { return !taken.has(item); }));
  keepOrder(entry);
  saveLedger();
}

// Whether every item is saved and the ids rise.
function inIdOrder(items) {
  for (let i = 0; i < items.length; i++) {
    if (!isId(items[i].id) || (i > 0 && items[i].id <= items[i - 1].id)) return false;
  }
  return true;
}

async function loadOlder(channelId, initial) {
  const entry = conv(channelId);
  if (entry.loading || (!initial && !entry.hasMore)) return;
  entry.loading = true;
  try {
    const first = entry.items[0];
    const cursor = first && isId(first.id) ? first.id : null;
    const mark = socketMark();
    const reply = await bridge.api('GET', 'channels/' + channelId + '/messages' + (cursor !== null ? '?before=' + cursor : ''));
    // An older page holds only what is older than the cursor; one that holds nothing older ends the history.
    const records = pageRecords(reply).filter(function (msg) { return cursor === null || msg.id < cursor; });
    const channel = state.channels.get(channelId);
    const opened = await Promise.all(records.map(function (msg) {
      return decryptMessage(channel, msg);
    }));
    if (state.convs.get(channelId) !== entry) return;
    mergePage(entry, opened);
    entry.hasMore = isObject(reply) && reply.has_more === true && (cursor === null || records.length > 0);
    entry.loaded = true;
    const newest = opened.reduce(function (top, item) { return Math.max(top, item.id); }, 0);
    entry.lastId = Math.max(entry.lastId, newest);
    const unbroken = openSince(mark);
    if (!unbroken) entry.stale = true;
    if (initial && entry.syncFrom === null && !unbroken) entry.syncFrom = newest;
    for (const item of opened) {
      if (isOutboxed(channelId, item)) forgetUnsent(item.client_id);
    }
    if (initial) restoreUnsent(channelId, entry);
    if (state.active === channelId) {
      // An older page goes in above; the drawing keeps the rows in view where they were.
      renderTimeline(initial);
      maybeMarkRead();
    }
    // A first page fetched while the socket was not open throughout may miss what came
    // meanwhile; once the socket is open, what is newer is fetched at once. (While it is
    // down, the resync of the next open does it.)
    if (initial && entry.syncFrom !== null && state.socket === 'open') catchUp(channelId);
  } catch (error) {
    if (error && error.status === 404) removeChannelLocally(channelId, NOT_IN_CONVERSATION);
    else toast(explain(error), 'error');
  } finally {
    entry.loading = false;
  }
}

function loadOlderIfDue(channelId) {
  const entry = state.convs.get(channelId);
  if (entry && entry.loaded && entry.hasMore) loadOlder(channelId, false);
}

async function fetchNewer(channelId) {
  const entry = state.convs.get(channelId);
  if (!entry || !entry.loaded) return;
  const mark = socketMark();
  let cursor = entry.syncFrom !== null ? entry.syncFrom : entry.lastId;
  try {
    for (;;) {
      const reply = await bridge.api('GET', 'channels/' + channelId + '/messages?after=' + cursor + '&limit=' + CATCH_UP_PAGE);
      // Only records after the cursor count, at most a page of them; a page that does not
      // move the cursor ends the catch-up, whatever `has_more` says.
      const records = pageRecords(reply).filter(function (msg) { return msg.id > cursor; })
        .sort(function (a, b) { return a.id - b.id; }).slice(0, CATCH_UP_PAGE);
      const channel = state.channels.get(channelId);
      if (!channel) return;
      // A page's records are opened together and enter in id order, drawn once.
      const opened = await Promise.all(records.map(function (msg) { return decryptMessage(channel, msg); }));
      if (state.convs.get(channelId) !== entry) return;
      let mine = false;
      for (const item of opened) {
        takeMessage(channel, item, false, false);
        mine = mine || isMine(item);
      }
      if (opened.length && state.active === channelId && entry.loaded) {
        renderTimeline(nearBottom() || mine);
        maybeMarkRead();
      }
      if (opened.length) renderSidebarSoon();
      if (!records.length) break;
      cursor = records[records.length - 1].id;
      if (!(isObject(reply) && reply.has_more === true)) break;
    }
    if (entry.syncFrom !== null) entry.syncFrom = openSince(mark) ? null : Math.max(entry.syncFrom, cursor);
  } catch (error) {
    // The sync point stays; the next resync fetches the same range again.
  }
}

// Edits, deletions and reactions taken back while the socket was not open never arrive as
// frames, and the API has no "changed since": the loaded window up to the sync point is read
// again, newest page first, down to the oldest item held, and merged (newer copies only).
async function rereadWindow(channelId) {
  const entry = state.convs.get(channelId);
  if (!entry || !entry.loaded || entry.rereading) return;
  const oldest = entry.items.find(function (item) { return isId(item.id); });
  const mark = socketMark();
  entry.rereading = true;
  try {
    if (oldest) {
      const top = entry.syncFrom !== null ? entry.syncFrom : entry.lastId;
      let cursor = top + 1;
      while (cursor > oldest.id) {
        const reply = await bridge.api('GET', 'channels/' + channelId + '/messages?before=' + cursor);
        const records = pageRecords(reply).filter(function (msg) { return msg.id < cursor && msg.id >= oldest.id; });
        const channel = state.channels.get(channelId);
        const opened = await Promise.all(records.map(function (msg) { return decryptMessage(channel, msg); }));
        if (state.convs.get(channelId) !== entry) return;
        for (const item of opened) {
          if (entry.byId.has(item.id)) mergeItem(entry, item);
        }
        if (!records.length || !(isObject(reply) && reply.has_more === true)) break;
        cursor = records.reduce(function (low, msg) { return Math.min(low, msg.id); }, cursor);
      }
      if (state.active === channelId) renderTimeline(false);
    }
    if (openSince(mark)) entry.stale = false;
  } catch (error) {
    // Stays stale: the next open reads it again.
  } finally {
    entry.rereading = false;
  }
}

// After the socket is back: what is newer than the sync point, and the loaded window again
// when it may have changed unseen.
function catchUp(channelId) {
  const entry = state.convs.get(channelId);
  if (!entry || !entry.loaded) return;
  fetchNewer(channelId);
  if (entry.stale && state.socket === 'open') rereadWindow(channelId);
}

function reloadConversation(channelId) {
  state.convs.delete(channelId);
  if (state.active === channelId) {
    renderComposerState();
    loadOlder(channelId, true);
  }
}
