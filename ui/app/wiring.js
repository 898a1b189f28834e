// Page wiring

const TOP_LOAD_PX = 60;
const MENTION_CLOSE_MS = 150;

function fitViewport() {
  const viewport = window.visualViewport;
  const height = viewport ? viewport.height : window.innerHeight;
  document.documentElement.style.setProperty('--app-height', Math.round(height) + 'px');
  if (viewport && (viewport.offsetTop !== 0 || window.scrollY !== 0)) window.scrollTo(0, 0);
}

// Drafts belong to one server and one user.
function draftKey(id) {
  return STORAGE_PREFIX + 'draft:' + configOrigin() + ':' + (state.me ? state.me.id : '') + ':' + id;
}

// localStorage reaches the disk some seconds after a write, so a program that ends in those
// seconds loses the draft; like the kept keys, each draft is therefore also written to the key
// store, whose "strict" transactions complete once the write is on disk. One write per draft
// runs at a time, and the newest text follows when it ends, so fast typing costs no more than
// one write in flight. The key store's copy is the one the next start trusts.
const draftWrites = new Map();

function keepDraft(key, text) {
  store(key, text === '' ? undefined : text);
  let slot = draftWrites.get(key);
  if (!slot) {
    slot = { text: text, due: true, running: false };
    draftWrites.set(key, slot);
  }
  slot.text = text;
  slot.due = true;
  if (!slot.running) writeDraft(key, slot);
}

async function writeDraft(key, slot) {
  slot.running = true;
  while (slot.due) {
    slot.due = false;
    const text = slot.text;
    try {
      await lc.vault.withStore('readwrite', function (keys) {
        return text === '' ? keys.delete(key) : keys.put(text, key);
      }, 'strict');
    } catch (error) {
      // No key store here (or it refused): localStorage's copy is all there is.
      break;
    }
  }
  slot.running = false;
  if (draftWrites.get(key) === slot && !slot.due) draftWrites.delete(key);
}

// Before the first conversation opens: drafts the key store holds win over localStorage's,
// which may have missed the last writes before the program ended.
async function restoreDrafts() {
  const prefix = draftKey('');
  let names = null;
  let texts = null;
  try {
    await lc.vault.withStore('readonly', function (keys) {
      const range = IDBKeyRange.bound(prefix, prefix + '\uffff');
      names = keys.getAllKeys(range);
      texts = keys.getAll(range);
      return null;
    });
  } catch (error) {
    return;
  }
  const found = Array.isArray(names.result) ? names.result : [];
  for (let i = 0; i < found.length; i++) {
    const text = texts.result[i];
    if (typeof text === 'string' && text !== '' && !draftWrites.has(found[i])) store(String(found[i]), text);
  }
}

// Sign-out: the key store forgets every draft too.
function forgetDurableDrafts() {
  const prefix = STORAGE_PREFIX + 'draft:';
  return lc.vault.withStore('readwrite', function (keys) {
    return keys.delete(IDBKeyRange.bound(prefix, prefix + '\uffff'));
  }, 'strict').catch(function () {});
}

function holdsPrivateKeys() {
  return state.keys !== null && state.keys !== undefined;
}

function droppedFiles(list) {
  return list && list.length ? Array.from(list) : [];
}

function onComposerKey(event) {
  if (mentionMenuOpen()) {
    if (['ArrowDown', 'ArrowUp', 'Enter', 'Tab', 'Escape'].indexOf(event.key) >= 0) {
      event.preventDefault();
      mentionMenuKey(event.key);
      return;
    }
  }
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    sendComposer();
    return;
  }
  if (event.key === 'ArrowUp' && event.target.value === '') {
    if (editNewestOwn()) event.preventDefault();
  }
}

function onComposerInput(event) {
  composerChanged(event.target);
  if (state.active === null || state.active === undefined) return;
  keepDraft(draftKey(state.active), event.target.value);
}

function onShortcut(event) {
  if (!holdsPrivateKeys() || dialogStack.length || !(event.metaKey || event.ctrlKey)) return;
  if (event.key === 'k') {
    event.preventDefault();
    $('filter').focus();
  } else if (event.key === 'n') {
    event.preventDefault();
    newMessageDialog();
  } else if (event.key === ',') {
    event.preventDefault();
    openSettings();
  }
}

function onMenu(id) {
  if (!holdsPrivateKeys()) return;
  if (id === 'settings') openSettings();
  else if (id === 'new-channel') newChannelDialog();
  else if (id === 'new-message') newMessageDialog();
  else if (id === 'find') $('filter').focus();
}

function onChat(payload) {
  try {
    onChatFrame(typeof payload === 'string' ? JSON.parse(payload) : payload);
  } catch (error) {
    console.warn('Lumra Chat: a live frame was dropped', error);
  }
}

function onNotification(payload) {
  focusChannelFromNotification(payload);
}

// Up and Down move between the timeline's messages; from the timeline itself they start at the
// last message in view (Up) or the first (Down). Page keys and Home and End scroll it as a
// focused scroller does.
function onTimelineKey(event) {
  if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const timeline = $('timeline');
  const row = event.target.classList && event.target.classList.contains('msg') ? event.target : null;
  if (event.target !== timeline && !row) return;
  const rows = Array.from(timeline.querySelectorAll('.msg'));
  let next = null;
  if (row) {
    next = rows[rows.indexOf(row) + (event.key === 'ArrowDown' ? 1 : -1)] || null;
  } else {
    const box = timeline.getBoundingClientRect();
    const shown = rows.filter(function (r) {
      const b = r.getBoundingClientRect();
      return b.bottom > box.top && b.top < box.bottom;
    });
    const pool = shown.length ? shown : rows;
    next = (event.key === 'ArrowUp' ? pool[pool.length - 1] : pool[0]) || null;
  }
  event.preventDefault();
  if (next) next.focus();
}

// Page Up and Page Down in the composer scroll the timeline above it.
function onComposerPageKey(event) {
  if (event.key !== 'PageUp' && event.key !== 'PageDown') return;
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const timeline = $('timeline');
  event.preventDefault();
  timeline.scrollBy(0, (event.key === 'PageUp' ? -1 : 1) * Math.round(timeline.clientHeight * 0.9));
}

function wire() {
  document.documentElement.style.setProperty('--icon-hash', iconMask('hash'));
  fitViewport();
  if (window.visualViewport) {
    window.visualViewport.addEventListener('resize', fitViewport);
    window.visualViewport.addEventListener('scroll', fitViewport);
  }
  window.addEventListener('resize', fitViewport);
  const input = $('composer-input');
  input.addEventListener('keydown', onComposerKey);
  input.addEventListener('keydown', onComposerPageKey);
  input.addEventListener('input', onComposerInput);
  input.addEventListener('blur', function () {
    setTimeout(closeMentionMenu, MENTION_CLOSE_MS);
  });
  input.addEventListener('paste', function (event) {
    const files = droppedFiles(event.clipboardData && event.clipboardData.files);
    if (!files.length) return;
    event.preventDefault();
    addFiles(files);
  });
  $('composer').addEventListener('submit', function (event) {
    event.preventDefault();
    sendComposer();
  });
  $('attach').addEventListener('click', function () {
    $('file-input').click();
  });
  $('file-input').addEventListener('change', function (event) {
    addFiles(droppedFiles(event.target.files));
    event.target.value = '';
  });
  const conversation = $('conversation');
  conversation.addEventListener('dragover', function (event) {
    event.preventDefault();
    conversation.classList.add('dropping');
  });
  conversation.addEventListener('dragleave', function (event) {
    if (event.target === conversation) conversation.classList.remove('dropping');
  });
  conversation.addEventListener('drop', function (event) {
    event.preventDefault();
    conversation.classList.remove('dropping');
    const files = droppedFiles(event.dataTransfer && event.dataTransfer.files);
    if (files.length) addFiles(files);
  });
  const timeline = $('timeline');
  timeline.addEventListener('keydown', onTimelineKey);
  timeline.addEventListener('scroll', function () {
    if (state.active !== null && state.active !== undefined && timeline.scrollTop < TOP_LOAD_PX && timelineAtStart()) loadOlderIfDue(state.active);
    markReadIfDue();
  });
  $('filter').addEventListener('input', function (event) {
    filterChanged(event.target.value);
  });
  $('filter').addEventListener('keydown', onFilterKey);
  $('settings').addEventListener('click', function () {
    openSettings();
  });
  window.addEventListener('focus', markReadIfDue);
  window.addEventListener('blur', flushRead);
  window.addEventListener('pagehide', flushRead);
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') markReadIfDue();
    else flushRead();
  });
  document.addEventListener('keydown', onShortcut);
  bridge.listen('socket', onSocketState);
  bridge.listen('chat', onChat);
  listenForLink();
  bridge.listen('resume', function () {
    if (holdsPrivateKeys()) onResume();
  });
  bridge.listen('notification', onNotification);
  window.addEventListener('focus', refreshNotificationPermission);
  bridge.listen('menu', onMenu);
  bridge.listen('share', function (source) {
    callsDo('onShared', source);
  });
  bridge.listen('quit', onQuit);
  // The desktop's colour scheme, for the "system" theme: its changes, then what it is now.
  bridge.listen('desktop', followDesktop);
  bridge.desktop().then(followDesktop);
  document.addEventListener('click', function (event) {
    if (!(event.target instanceof Element) || !event.target.closest('.react')) closePickers();
  });
}
