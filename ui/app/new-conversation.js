// Channel creation and people picker

const LOOKUP_WAIT_MS = 350;
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// Everyone at my organization whom this device can share a key with now.
function organizationMembers() {
  const org = state.organization;
  const me = state.me ? state.me.id : null;
  return Array.from(state.users.values()).filter(function (u) {
    return org && u.id !== me && u.org === org.id && isTrusted(u);
  }).map(function (u) { return u.id; });
}

async function createChannel(kind, members, meta, options) {
  const uid = lc.uuid();
  const key = await lc.newChannelKey();
  const me = state.me.id;
  let wrap = [me].concat(members.filter(function (id) { return id !== me; }));
  if (kind === 'channel') wrap = wrap.filter(function (id) { return id === me || hasIdentity(state.users.get(id)); });
  const envelopes = [];
  for (const id of wrap) envelopes.push(await wrapFor(id, { uid: uid }, key, 1));
  const others = members.filter(function (id) { return id !== me; });
  const body = { kind: kind, uid: uid, members: members, envelopes: envelopes, statement: await makeStatement({ uid: uid }, key, 1, 'create', [me].concat(others), 0) };
  if (options && options.everyone) body.everyone = true;
  if (meta && meta.name) body.meta = await sealMeta({ uid: uid }, key, 1, { name: meta.name, topic: meta.topic || '' });
  const record = await bridge.api('POST', 'channels', body);
  if (!isChannelRecord(record)) throw new Error('The server did not answer with the new conversation.');
  if (record.uid === uid) state.channelKeys.set(record.id, new Map([[1, Promise.resolve(key)]]));
  const kept = keepChannel(record);
  renderSidebar();
  return kept;
}

async function openDirect(userId) {
  for (const channel of state.channels.values()) {
    if (channel.kind === 'direct' && memberIds(channel).indexOf(userId) >= 0) return channel;
  }
  return createChannel('direct', [userId], null);
}

// A look-up of a person at another company by their full address, once an address and a
// moment after the typing stops: `status` says how it goes, `found(record)` runs once the
// person's keys were reviewed, and `redraw()` follows whatever the outcome.
function addressLookup(status, found, redraw) {
  const looked = new Set();
  let timer = null;
  return function (address) {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(async function () {
      timer = null;
      if (looked.has(address)) return;
      looked.add(address);
      status.hidden = false;
      status.textContent = 'Looking up ' + address + '…';
      try {
        const record = putUser(await bridge.api('POST', 'people', { email: address }));
        if (!record) throw new Error('The server did not answer with a person.');
        await reviewPins();
        status.hidden = true;
        found(record);
      } catch (error) {
        looked.delete(address);
        status.hidden = false;
        status.textContent = error && error.status === 404 ? 'No Lumra Chat account uses ' + address + '.' : explain(error);
      }
      redraw();
    }, LOOKUP_WAIT_MS);
  };
}

function peoplePicker(leaveOut) {
  const chosen = [];
  const me = state.me ? state.me.id : null;
  const search = h('input', { type: 'search', placeholder: 'Name, or an email address', autocomplete: 'off' });
  const status = h('p', { class: 'picker-status', hidden: true });
  const list = h('div', { class: 'people-list compact' });
  const node = h('div', { class: 'picker' }, search, status, list);
  const lookUp = addressLookup(status, function (record) {
    const user = state.users.get(record.id);
    if (trustOf(user) !== 'mismatch' && chosen.indexOf(user.id) < 0) chosen.push(user.id);
    if (!hasIdentity(user)) {
      status.hidden = false;
      status.textContent = userName(user.id) + ' has not opened Lumra Chat yet. Add them now and they get access when they do.';
    }
  }, function () {
    if (node.isConnected) draw(true);
  });

  function draw(afterLookup) {
    clear(list);
    const term = search.value.trim().toLowerCase();
    const address = EMAIL.test(term);
    if (address && !afterLookup) lookUp(term);
    if (term === '') status.hidden = true;
    const rows = Array.from(state.users.values()).filter(function (u) {
      if (u.id === me || (leaveOut || []).indexOf(u.id) >= 0) return false;
      const text = (String(u.name || '') + ' ' + String(u.email || '')).toLowerCase();
      return term === '' || text.indexOf(term) >= 0 || chosen.indexOf(u.id) >= 0;
    });
    if (!rows.length && term !== '' && !address) {
      list.appendChild(h('p', { class: 'people-none', text: 'Nobody by that name here. To reach someone at another company, type their full email address.' }));
    }
    for (const u of rows) {
      const mismatch = trustOf(u) === 'mismatch';
      const box = h('input', { type: 'checkbox', disabled: mismatch, checked: chosen.indexOf(u.id) >= 0 });
      box.addEventListener('change', function () {
        const at = chosen.indexOf(u.id);
        if (box.checked && at < 0) chosen.push(u.id);
        if (!box.checked && at >= 0) chosen.splice(at, 1);
      });
      const note = !hasIdentity(u) ? 'Not in Lumra Chat yet: gets access when they first open it'
        : mismatch ? 'Key warning: check their fingerprint' : String(u.email || '');
      list.appendChild(h('label', { class: 'person' + (mismatch ? ' disabled' : '') }, box, avatar(u.id, 'sm'),
        h('span', { class: 'person-text' }, h('b', { text: userName(u.id) }), h('small', { text: note }))));
    }
  }

  search.addEventListener('input', function () { draw(false); });
  search.addEventListener('keydown', function (event) {
    if (event.key === 'Enter' && EMAIL.test(search.value.trim().toLowerCase())) {
      event.preventDefault();
      draw(false);
    }
  });
  draw(false);
  refreshDirectory().then(function () {
    if (node.isConnected) draw(true);
  });
  return { node: node, selected: function () { return chosen.slice(); } };
}

function labelled(label, control) {
  return h('label', { class: 'field' }, h('span', { text: label }), control);
}

// A field whose content holds labels of its own (the picker's rows): a label may not hold
// another, so the label stands beside the content and names its first input.
function grouped(label, content) {
  const input = content.querySelector('input');
  if (input && !input.id) input.id = 'field-' + lc.uuid();
  return h('div', { class: 'field' }, h('label', { for: input ? input.id : null, text: label }), content);
}

function newChannelDialog() {
  openDialog({
    title: 'New channel',
    render: function (body, close) {
      const name = h('input', { type: 'text', maxlength: '80', placeholder: 'incident-response', required: true });
      const topic = h('input', { type: 'text', maxlength: '200', placeholder: 'What it is for (optional)' });
      const picker = peoplePicker([]);
      const peopleField = grouped('People', picker.node);
      const org = state.organization;
      let everyone = null;
      const error = h('p', { class: 'form-error', role: 'alert', hidden: true });
      const submit = h('button', { class: 'primary', type: 'submit', text: 'Create channel' });
      const form = h('form', { class: 'form' }, labelled('Name', name), labelled('Topic', topic));
      if (org && !org.personal) {
        everyone = h('input', { type: 'checkbox' });
        everyone.addEventListener('change', function () { peopleField.hidden = everyone.checked; });
        form.appendChild(h('label', { class: 'check' }, everyone, h('span', { text: 'Everyone at ' + org.name + '. People who join later are added automatically.' })));
      }
      form.appendChild(peopleField);
      form.appendChild(h('p', { class: 'form-note' }, icon('lock'), 'The name, topic and every message are encrypted. The server sees who is in the channel, not what it is called.'));
      form.appendChild(error);
      form.appendChild(h('div', { class: 'dialog-actions' }, h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: function () { close(); } }), submit));
      form.addEventListener('submit', async function (event) {
        event.preventDefault();
        error.hidden = true;
        const title = name.value.trim();
        if (!title || submit.disabled) return;
        busy(submit, true, 'Encrypting…');
        const all = Boolean(everyone && everyone.checked);
        try {
          const record = await createChannel('channel', all ? organizationMembers() : picker.selected(), { name: title, topic: topic.value.trim() }, { everyone: all });
          close();
          selectChannel(record.id);
        } catch (e) {
          error.textContent = explain(e);
          error.hidden = false;
          busy(submit, false);
        }
      });
      body.appendChild(form);
    },
  });
}

function newDirectDialog() {
  openDialog({
    title: 'New message',
    render: function (body, close) {
      const search = h('input', { type: 'search', placeholder: 'Find a teammate, or type an email address' });
      const status = h('p', { class: 'picker-status', hidden: true });
      const list = h('div', { class: 'people-list' });
      const me = state.me ? state.me.id : null;
      // Someone at another company is found by their full address, as in the people picker.
      const lookUp = addressLookup(status, function () {}, function () {
        if (list.isConnected) draw(true);
      });
      const draw = function (afterLookup) {
        clear(list);
        const term = search.value.trim().toLowerCase();
        if (term === '') status.hidden = true;
        const known = Array.from(state.users.values()).some(function (u) { return String(u.email || '').toLowerCase() === term; });
        if (EMAIL.test(term) && !known && afterLookup !== true) lookUp(term);
        for (const u of state.users.values()) {
          if (u.id === me) continue;
          if (term && (String(u.name || '') + ' ' + String(u.email || '')).toLowerCase().indexOf(term) < 0) continue;
          const ready = hasIdentity(u);
          list.appendChild(h('button', {
            class: 'person', type: 'button', disabled: !ready,
            onclick: async function () {
              try {
                const channel = await openDirect(u.id);
                close();
                selectChannel(channel.id);
              } catch (error) {
                toast(explain(error), 'error');
              }
            },
          }, avatar(u.id, 'sm'), h('span', { class: 'person-text' }, h('b', { text: userName(u.id) }), h('small', { text: ready ? String(u.email || '') : 'Has not set up Lumra Chat yet' }))));
        }
      };
      search.addEventListener('input', function () { draw(false); });
      body.appendChild(search);
      body.appendChild(status);
      body.appendChild(list);
      draw(false);
      refreshDirectory().then(function () {
        if (list.isConnected) draw(true);
      });
    },
  });
}

// The menu's "New message".
function newMessageDialog() {
  newDirectDialog();
}
