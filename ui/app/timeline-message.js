// Timeline messages: one message row with its marks, tools and menu.
// One row that cannot be drawn never stops the rows after it.
function safeMessageNode(channel, item, grouped, reactions, flags) {
  try {
    return messageNode(channel, item, grouped, reactions, flags);
  } catch (error) {
    console.warn('Lumra Chat: a message could not be drawn', error);
    return h('article', { class: 'msg', 'data-id': isId(item.id) ? String(item.id) : '', tabindex: '-1' },
      h('div', { class: 'msg-main' }, h('div', { class: 'msg-text removed' }, icon('lock'), ' Encrypted with a key you do not have.')));
  }
}

// Whether the pointer cannot hover (a touch screen).
function hoverless() {
  return mediaMatches('(hover: none)') === true;
}

function mayDelete(channel, item) {
  return Boolean(state.me) && (item.sender === state.me.id || channel.role === 'owner');
}

// Marks of a message whose place or time the server gave wrongly (see timelineRows).
const PLACE_MARKS = {
  g: 'Earlier messages from this person are missing here',
  b: 'The server put this message out of order',
  t: 'The server\'s time for this message differs from the sender\'s',
};

function messageNode(channel, item, grouped, reactions, flags) {
  const payload = item.payload;
  const ai = Boolean(payload && payload.ai);
  const mine = Boolean(state.me) && item.sender === state.me.id;
  let cls = 'msg';
  if (mine && !ai) cls += ' mine';
  if (ai) cls += ' ai';
  if (grouped) cls += ' grouped';
  if (item.pending && !item.thinking) cls += ' pending';
  if (item.failed) cls += ' failed';
  if (channel.kind !== 'direct' && !ai && mentionsMe(channel, item)) cls += ' mentions-me';
  // A row takes focus from the arrow keys (see onTimelineKey); its tools show while it has it.
  const row = h('article', { class: cls, 'data-id': isId(item.id) ? String(item.id) : '', tabindex: '-1' });
  const date = itemDate(item);
  if (grouped) row.appendChild(h('span', { class: 'msg-gutter-time', text: timeFormat.format(date) }));
  else if (ai) row.appendChild(aiAvatar());
  else row.appendChild(avatar(item.sender));
  const main = h('div', { class: 'msg-main' });
  row.appendChild(main);
  if (!grouped) {
    if (ai) {
      const asker = mine ? 'you' : userName(item.sender).split(' ')[0];
      main.appendChild(h('div', { class: 'msg-head' }, icon('sparkle', 'ai-spark'), h('b', { class: 'ai-name', text: LUMRA_AI }),
        h('span', { class: 'ai-asked', text: 'asked by ' + asker }), timeNode(date)));
    } else {
      main.appendChild(h('div', { class: 'msg-head' }, h('b', { text: userName(item.sender) }), timeNode(date)));
    }
  }
  const opened = !item.deleted && !item.error && !item.rolledBack && payload;
  if (item.thinking) {
    main.appendChild(h('div', { class: 'msg-text ai-thinking' },
      h('span', { class: 'ai-dots', 'aria-hidden': 'true' }, h('span'), h('span'), h('span')), 'Thinking about your message…'));
  } else if (item.aiFailed) {
    main.appendChild(h('div', { class: 'msg-failed' }, String(item.aiFailed) + ' ',
      h('button', { class: 'link', type: 'button', text: 'Try again', onclick: function () { retryLumraAI(channel, item); } })));
  } else if (item.deleted) {
    main.appendChild(h('div', { class: 'msg-text removed', text: 'Message deleted' }));
  } else if (item.error === 'forged') {
    main.appendChild(h('div', { class: 'msg-text warn' }, icon('warn'),
      ' This message failed its signature check and is hidden. It may have been changed after it was sent.'));
  } else if (item.error || !payload) {
    main.appendChild(h('div', { class: 'msg-text removed' }, icon('lock'), ' Encrypted with a key you do not have.'));
  } else if (item.rolledBack) {
    main.appendChild(h('div', { class: 'msg-text warn' }, icon('warn'),
      ' The server sent an older version of this message, so it is hidden.'));
  } else {
    const textNode = typeof payload.t === 'string' && payload.t !== '' ? renderText(payload) : null;
    if (textNode) main.appendChild(textNode);
    const lp = payload.lp;
    // A card only for an address the text itself links, so it cannot stand for another one.
    const linked = textNode ? Array.from(textNode.querySelectorAll('a.link-out'), function (a) { return a.getAttribute('href'); }) : [];
    if (isObject(lp) && lp.t && typeof lp.u === 'string' && /^https?:\/\//.test(lp.u) && linked.indexOf(lp.u) >= 0) {
      const card = linkCard(lp);
      if (card) main.appendChild(card);
    }
    for (const file of Array.isArray(payload.f) ? payload.f : []) {
      if (isObject(file)) main.appendChild(fileNode(channel, file));
    }
    if (item.edited_at) main.appendChild(h('span', { class: 'edited', text: '(edited)' }));
    if (item.unchecked) {
      main.appendChild(h('span', { class: 'tag warn', text: 'Signed with keys never checked on ' + thisDevice() }));
    }
  }
  for (const flag of typeof flags === 'string' ? flags : '') {
    if (PLACE_MARKS[flag]) main.appendChild(h('span', { class: 'tag warn', text: PLACE_MARKS[flag] }));
  }
  if (item.failed) {
    main.appendChild(h('div', { class: 'msg-failed' }, 'Not sent. ',
      h('button', { class: 'link', type: 'button', text: 'Try again', onclick: function () { retrySend(channel, item); } })));
  }
  const mine_ = isId(item.id) ? reactions.get(item.id) : null;
  if (mine_ && mine_.size && !item.deleted) main.appendChild(reactionBar(channel, item, mine_));
  if (hoverless()) {
    row.addEventListener('click', function (event) {
      if (event.target.closest('a, button, img, code, pre')) return;
      const showing = row.classList.contains('show-tools');
      document.querySelectorAll('.msg.show-tools').forEach(function (other) { other.classList.remove('show-tools'); });
      if (!showing) row.classList.add('show-tools');
    });
  }
  if (isId(item.id) && !item.pending && opened) {
    const tools = h('div', { class: 'msg-tools' });
    if (hasCurrentKey(channel)) tools.appendChild(reactButton(channel, item));
    if (mine && !ai) {
      tools.appendChild(h('button', { class: 'icon-button small', type: 'button', title: 'Edit', 'aria-label': 'Edit', onclick: function () { editMessage(channel, item); } }, icon('edit')));
    }
    if (mayDelete(channel, item)) {
      tools.appendChild(h('button', { class: 'icon-button small', type: 'button', title: 'Delete', 'aria-label': 'Delete', onclick: function () { deleteMessage(channel, item); } }, icon('trash')));
    }
    if (tools.firstChild) row.appendChild(tools);
  }
  return row;
}
