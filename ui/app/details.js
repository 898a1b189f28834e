// Details panel, invitations and member access

const filling = new Set();
const sharingInvited = new Set();

function notifyLabel(level) {
  return defaultLevelName(level);
}

function range(from, to) {
  const out = [];
  for (let v = from; v <= to; v++) out.push(v);
  return out;
}

// Automatic sharing reaches only people whose keys were reviewed and are trusted now.
function usableNow(userId) {
  return isTrusted(state.users.get(userId));
}

// Envelopes for one person of every listed version this page holds. The current version is
// passed on only from a copy this device trusts; `options` goes to `wrapFor`.
async function envelopesFor(channel, userId, versions, options) {
  const out = [];
  for (const version of versions) {
    const key = version === channel.key_version ? await trustedKey(channel, version) : await channelKey(channel, version);
    if (key) out.push(await wrapFor(userId, channel, key, version, options));
  }
  return out;
}

function afterFresh(channelId) {
  renderSidebarSoon();
  if (state.active === channelId) {
    renderHeader();
    renderDetails();
  }
}

function fillEveryoneChannels() {
  const me = state.me ? state.me.id : null;
  for (const channel of Array.from(state.channels.values())) {
    if (channel.everyone && channel.role === 'owner' && Array.isArray(channel.missing_members) && channel.missing_members.length && me !== null) {
      addMissingMembers(channel.id);
    }
  }
}

async function addMissingMembers(channelId) {
  if (filling.has(channelId)) return;
  filling.add(channelId);
  try {
    const channel = state.channels.get(channelId);
    if (!channel || !hasCurrentKey(channel)) return;
    const pinnedBefore = pinnedNow();
    const missing = Array.isArray(channel.missing_members) ? channel.missing_members.filter(isId) : [];
    if (missing.some(function (id) { return !state.users.has(id); })) {
      await refreshDirectory();
      markAutomaticSightings(pinnedBefore);
    }
    // This page adds them by its own signed statement, as an owner of the channel, naming the
    // keys it wraps for: only people of the channel's organization, pinned before this run,
    // and not removed before.
    const roster = await rosterOf(channel);
    if (!state.me || !roster.owners.has(state.me.id)) return;
    const org = isObject(channel.organization) ? channel.organization.id : null;
    const ready = missing.filter(function (id) {
      const user = state.users.get(id);
      const pin = pinFor(id);
      return usableNow(id) && pinnedBefore.has(String(id)) && pin && pin.auto !== true && user && org !== null && user.org === org &&
        !Object.prototype.hasOwnProperty.call(roster.removed, id);
    });
    if (!ready.length) return;
    const key = await trustedKey(channel, channel.key_version);
    if (!key) return;
    const members = [];
    for (const id of ready) members.push({ user: id, envelopes: await envelopesFor(channel, id, range(1, channel.key_version), { trustedOnly: true }) });
    const statement = await makeStatement(channel, key, channel.key_version, 'add', ready, statementCount(channel));
    keepChannel(await bridge.api('POST', 'channels/' + channelId + '/members', { members: members, statement: statement }));
    afterFresh(channelId);
  } catch (error) {
    if (!(error && error.status === 409)) console.warn('Lumra Chat: could not add newcomers to an everyone-channel', error);
  } finally {
    filling.delete(channelId);
  }
}

function owedMembers(channel) {
  return (Array.isArray(channel.members) ? channel.members : []).filter(function (m) {
    return isObject(m) && Array.isArray(m.awaiting_keys) && m.awaiting_keys.length && usableNow(m.user);
  });
}

function shareWithInvitedEverywhere() {
  for (const channel of Array.from(state.channels.values())) {
    if (channel.role === 'owner' && owedMembers(channel).length) shareWithInvited(channel.id);
  }
}

async function shareWithInvited(channelOrId) {
  const channelId = isObject(channelOrId) ? channelOrId.id : channelOrId;
  if (sharingInvited.has(channelId)) return;
  sharingInvited.add(channelId);
  try {
    const channel = state.channels.get(channelId);
    if (!channel || channel.role !== 'owner') return;
    const pinnedBefore = pinnedNow();
    const roster = await rosterOf(channel);
    const envelopes = [];
    for (const member of owedMembers(channel)) {
      if (!mayReceive(roster, member.user, pinnedBefore)) continue;
      for (const e of await envelopesFor(channel, member.user, member.awaiting_keys.filter(Number.isInteger), { trustedOnly: true })) envelopes.push(e);
    }
    if (!envelopes.length) return;
    keepChannel(await bridge.api('POST', 'channels/' + channelId + '/envelopes', { envelopes: envelopes }));
    afterFresh(channelId);
  } catch (error) {
    if (!(error && error.status === 409)) console.warn('Lumra Chat: could not share a channel key with someone new', error);
  } finally {
    sharingInvited.delete(channelId);
  }
}

async function restoreAccess(channel, userId) {
  const name = userName(userId);
  const user = state.users.get(userId);
  const copy = h('div', {}, h('p', { class: 'dialog-copy', text: name + ' has new keys. Before you share this conversation with them, confirm the fingerprint below matches what they see in Lumra Chat under Settings, Security.' }),
    h('code', { class: 'fingerprint-large', text: user && user.fingerprint ? user.fingerprint : '' }));
  const shown = shownIdentity(user);
  if (!coverOf(await rosterOf(state.channels.get(channel.id) || channel), userId)) {
    confirmMember(channel, userId);
    return;
  }
  if (!(await confirmDialog('Restore access for ' + name, copy, 'Share with ' + name))) return;
  try {
    // Only the keys whose fingerprint was on screen are pinned and shared with.
    if (!user || !acceptNewKeys(user, shown)) throw changedAgain([name]);
    const current = await keyedForWriting(state.channels.get(channel.id) || channel);
    const entry = (current.members || []).find(function (m) { return isObject(m) && m.user === userId; });
    const versions = entry && Array.isArray(entry.awaiting_keys) ? entry.awaiting_keys : range(1, current.key_version);
    const envelopes = await envelopesFor(current, userId, versions);
    keepChannel(await bridge.api('POST', 'channels/' + current.id + '/envelopes', { envelopes: envelopes }));
    renderDetails();
    toast(name + ' can read this conversation again.');
  } catch (error) {
    toastUnlessCancelled(error);
  }
}

async function removeMember(channel, userId) {
  const name = userName(userId);
  const ok = await confirmDialog('Remove ' + name, 'They stop receiving messages at once. Your ' + deviceKind() +
    ' makes a new channel key and shares it with everyone else, so nothing sent from now on can be read with the key they had.', 'Remove', 'danger');
  if (!ok) return;
  try {
    const current = state.channels.get(channel.id) || channel;
    const warned = await warnedMembers(current, userId);
    if (warned.length) await confirmNewKeys(warned);
    await rotateKey(current, userId);
    renderSidebar();
    renderHeader();
    renderDetails();
  } catch (error) {
    toastUnlessCancelled(error);
  }
}

async function leaveChannel(channel) {
  const ok = await confirmDialog('Leave ' + channelTitleSync(channel), 'You lose access to its messages on every device. Someone has to add you again to come back.', 'Leave', 'danger');
  if (!ok) return;
  try {
    const current = state.channels.get(channel.id) || channel;
    const key = hasCurrentKey(current) ? await channelKey(current, current.key_version) : null;
    // Signed, so the others read "left" as my act; without a key the server's word is all they get.
    const body = key ? { statement: await makeStatement(current, key, current.key_version, 'leave', [state.me.id], statementCount(current)) } : {};
    await bridge.api('DELETE', 'channels/' + channel.id + '/members/' + state.me.id, body);
    removeChannelLocally(channel.id, 'You left the channel.');
  } catch (error) {
    toast(explain(error), 'error');
  }
}

function renameDialog(channel) {
  openDialog({
    title: 'Name and topic',
    render: function (body, close) {
      const name = h('input', { type: 'text', maxlength: '80', required: true });
      const topic = h('input', { type: 'text', maxlength: '200' });
      const save = h('button', { class: 'primary', type: 'submit', text: 'Save' });
      const form = h('form', { class: 'form' }, labelled('Name', name), labelled('Topic', topic),
        h('div', { class: 'dialog-actions' }, h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: function () { close(); } }), save));
      channelMeta(channel).then(function (meta) {
        name.value = meta ? meta.name : '';
        topic.value = meta ? meta.topic : '';
        name.focus();
      });
      form.addEventListener('submit', async function (event) {
        event.preventDefault();
        const title = name.value.trim();
        if (!title || save.disabled) return;
        await whileBusy(save, 'Encrypting…', async function () {
          const record = await ensureRotated(state.channels.get(channel.id) || channel);
          const key = await channelKey(record, record.key_version);
          if (!key) throw new Error(NO_CURRENT_KEY);
          const meta = await sealMeta(record, key, record.key_version, { name: title, topic: topic.value.trim() });
          const fresh = keepChannel(await bridge.api('PATCH', 'channels/' + record.id, { key_version: record.key_version, meta: meta })) || record;
          await channelMeta(fresh);
          renderSidebar();
          renderHeader();
          renderDetails();
          close();
        });
      });
      body.appendChild(form);
    },
  });
}

function inviteDialog(channel) {
  openDialog({
    title: 'Add people',
    render: function (body, close) {
      const picker = peoplePicker(memberIds(channel));
      const history = h('input', { type: 'checkbox', checked: true });
      const add = h('button', { class: 'primary', type: 'submit', text: 'Add' });
      const form = h('form', { class: 'form' }, picker.node, h('label', { class: 'check' }, history, h('span', { text: 'Let them read earlier messages' })),
        h('p', { class: 'form-note' }, icon('lock'), ' Your ' + deviceKind() + ' shares the channel key with each person you add, encrypted to their own key. Someone who has not opened Lumra Chat yet gets it when they do.'),
        h('div', { class: 'dialog-actions' }, h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: function () { close(); } }), add));
      form.addEventListener('submit', async function (event) {
        event.preventDefault();
        const chosen = picker.selected();
        if (!chosen.length || add.disabled) return;
        await whileBusy(add, 'Sharing keys…', async function () {
          const current = await keyedForWriting(state.channels.get(channel.id) || channel);
          const versions = history.checked ? range(1, current.key_version) : [current.key_version];
          const members = [];
          for (const id of chosen) {
            if (!hasIdentity(state.users.get(id))) members.push({ user: id, history: history.checked });
            else members.push({ user: id, envelopes: await envelopesFor(current, id, versions) });
          }
          const key = await trustedKey(current, current.key_version);
          if (!key) throw new Error(NO_CURRENT_KEY);
          const statement = await makeStatement(current, key, current.key_version, 'add', chosen, statementCount(current));
          keepChannel(await bridge.api('POST', 'channels/' + current.id + '/members', { members: members, statement: statement }));
          renderSidebar();
          renderHeader();
          renderDetails();
          close();
        });
      });
      body.appendChild(form);
    },
  });
}

function section(title) {
  return h('section', { class: 'details-section' }, h('h3', { text: title }));
}

// A panel of many members draws its first rows at once and the rest in the frames after, a
// share at a time, so that no drawing holds the page for long.
const DETAILS_ROWS_AT_ONCE = 80;
let detailsDrawing = 0;

function drawDetailsRows(rows, generation) {
  const share = rows.splice(0, DETAILS_ROWS_AT_ONCE);
  for (const row of share) row.parent.insertBefore(row.make(), row.before);
  if (!rows.length) return;
  let done = false;
  const next = function () {
    if (done) return;
    done = true;
    clearTimeout(timer);
    cancelAnimationFrame(frame);
    if (generation === detailsDrawing) drawDetailsRows(rows, generation);
  };
  const frame = requestAnimationFrame(next);
  // A hidden window gets no frames.
  const timer = setTimeout(next, 50);
}

function renderDetails() {
  const panel = $('details');
  const channel = state.channels.get(state.active);
  const generation = ++detailsDrawing;
  if (!state.detailsOpen || !channel) {
    panel.hidden = true;
    return;
  }
  clear(panel);
  panel.hidden = false;
  const owner = channel.role === 'owner';
  const named = channel.kind === 'channel';
  const me = state.me ? state.me.id : null;
  const orgName = isObject(channel.organization) && channel.organization.name ? channel.organization.name : 'the organization';
  panel.appendChild(h('header', { class: 'details-head' }, h('h2', { text: 'Details' }),
    h('button', {
      class: 'icon-button', type: 'button', 'aria-label': 'Close details',
      onclick: function () {
        state.detailsOpen = false;
        renderHeader();
        renderDetails();
      },
    }, icon('close'))));
  if (named) {
    const about = section('About');
    about.appendChild(h('p', { class: 'details-name', text: channelTitleSync(channel) }));
    about.appendChild(h('p', { class: 'details-copy', text: channelTopic(channel) || 'No topic' }));
    if (channel.everyone) {
      about.appendChild(h('p', { class: 'details-copy' }, h('span', { class: 'tag ok', text: 'Everyone at ' + orgName }), ' New people are added as they set up Lumra Chat.'));
    }
    if (owner && hasCurrentKey(channel)) {
      about.appendChild(h('button', { class: 'secondary small', type: 'button', text: 'Edit name and topic', onclick: function () { renameDialog(channel); } }));
    }
    panel.appendChild(about);
  }
  const notes = section('Notifications');
  if (!named) {
    notes.appendChild(h('p', { class: 'details-copy', text: 'Direct messages always notify you, and their calls always ring.' }));
  } else {
    const select = h('select', { 'aria-label': 'Notifications for this conversation' });
    for (const option of notifyOptions()) select.appendChild(h('option', { value: option[0], text: option[1], selected: option[0] === (channel.notify || 'default') }));
    select.addEventListener('change', function () { setChannelNotify(channel, select.value); });
    notes.appendChild(select);
  }
  panel.appendChild(notes);
  const members = Array.isArray(channel.members) ? channel.members.filter(isObject) : [];
  const people = section('People · ' + members.length);
  const roster = rosterNow(channel);
  const currentKey = hasCurrentKey(channel);
  const memberRows = [];
  const fingerprintRows = [];
  for (const m of members) memberRows.push({ parent: people, before: null, make: function () {
    const user = state.users.get(m.user);
    const trust = trustOf(user);
    const self = m.user === me;
    const warned = UNDER_WARNING.indexOf(trust) >= 0;
    // Someone only the server lists gets nothing until a person here confirms them; a third
    // person in a direct conversation cannot be confirmed at all.
    const unconfirmed = !self && roster !== null && !coverOf(roster, m.user);
    // Keys first seen during automatic work wait for a person here to look at them.
    const autoSeen = Boolean(pinFor(m.user)) && pinFor(m.user).auto === true;
    const invited = !unconfirmed && !autoSeen && m.needs_key && m.awaiting_keys !== null && m.awaiting_keys !== undefined && !self && !warned;
    const restorable = !unconfirmed && !invited && m.needs_key && hasIdentity(user) && !self && currentKey;
    let role = m.role === 'owner' ? 'Owner' : 'Member';
    const company = guestCompany(user);
    if (company) role += ' · ' + company;
    if (unconfirmed) role += ' · added by the server, not confirmed';
    else if (invited) role += hasIdentity(user) ? ' · getting access' : ' · gets access when they first open Lumra Chat';
    const tools = h('div', { class: 'member-tools' });
    if (unconfirmed) {
      if (named && hasIdentity(user) && currentKey) {
        tools.appendChild(h('button', { class: 'secondary small', type: 'button', text: 'Confirm', 'aria-label': 'Confirm ' + userName(m.user), onclick: function () { confirmMember(channel, m.user); } }));
      } else {
        tools.appendChild(h('span', { class: 'tag warn', text: 'Not confirmed' }));
      }
    } else if (restorable) tools.appendChild(h('button', { class: 'secondary small', type: 'button', text: 'Restore access', onclick: function () { restoreAccess(channel, m.user); } }));
    else if (!invited && m.needs_key && !self) tools.appendChild(h('span', { class: 'tag warn', text: 'Locked' }));
    if (trust === 'mismatch') tools.appendChild(h('span', { class: 'tag danger', text: 'Key warning' }));
    const sameOrg = channel.everyone && isObject(channel.organization) && user && user.org === channel.organization.id;
    if (owner && !self && named && !sameOrg) {
      tools.appendChild(h('button', {
        class: 'icon-button small', type: 'button', title: 'Remove', 'aria-label': 'Remove ' + userName(m.user),
        onclick: function () { removeMember(channel, m.user); },
      }, icon('close')));
    }
    return h('div', { class: 'member-row' }, avatar(m.user, 'sm'),
      h('div', { class: 'person-text' }, h('b', { text: userName(m.user) + (self ? ' (you)' : '') }), h('small', { text: role })), tools);
  } });
  if (owner && named && currentKey) {
    const add = h('button', { class: 'secondary small', type: 'button', onclick: function () { inviteDialog(channel); } }, icon('plus'), ' Add people');
    people.appendChild(add);
    for (const row of memberRows) row.before = add;
  }
  panel.appendChild(people);
  const crypto = section('Encryption');
  crypto.appendChild(h('p', { class: 'details-copy', text: 'Key version ' + channel.key_version + '. Compare fingerprints with a teammate in person or on a call to be sure nobody is in the middle.' }));
  for (const m of members) {
    const user = state.users.get(m.user);
    // My own row shows the keys held on this device, never the server's claim about them.
    const fp = m.user === me ? myFingerprint : user && user.fingerprint;
    if (!user || !fp) continue;
    fingerprintRows.push({ parent: crypto, before: null, make: function () {
    const row = h('div', { class: 'fingerprint-row' }, h('span', { text: userName(m.user) }), h('code', { text: fp }));
    if (m.user !== me) {
      const trust = trustOf(user);
      if (trust === 'verified') row.appendChild(h('span', { class: 'tag ok', text: 'Verified' }));
      else {
        row.appendChild(h('button', {
          class: 'link small', type: 'button', text: UNDER_WARNING.indexOf(trust) >= 0 ? 'Review' : 'Verify',
          onclick: function () { verifyDialog(user); },
        }));
      }
    }
    return row;
    } });
  }
  panel.appendChild(crypto);
  if (named) {
    const out = h('section', { class: 'details-section' });
    if (channel.everyone) out.appendChild(h('p', { class: 'details-copy', text: 'This channel includes everyone at ' + orgName + ', so it cannot be left.' }));
    else out.appendChild(h('button', { class: 'danger-link', type: 'button', text: 'Leave channel', onclick: function () { leaveChannel(channel); } }));
    panel.appendChild(out);
  }
  drawDetailsRows(memberRows.concat(fingerprintRows), generation);
}
