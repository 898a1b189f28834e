// Composer and sending

const NO_CURRENT_KEY = 'You do not have this conversation\'s current key.';
const RETRY_CODES = ['key_changed', 'identity_changed', 'rotation_needed'];
const PREVIEW_WAIT_MS = 2500;
const FIELD_MAX_PX = 220;
const PREVIEW_LINK = /(?:^|\b)(https?:\/\/[^\s<>"')\]]+)/;
let pendingFiles = [];

function autosize() {
  const input = $('composer-input');
  input.style.height = 'auto';
  input.style.height = Math.min(input.scrollHeight, FIELD_MAX_PX) + 'px';
}

function renderComposerState() {
  const composer = $('composer');
  const channel = state.channels.get(state.active);
  if (!channel) {
    composer.hidden = true;
    return;
  }
  composer.hidden = false;
  const input = $('composer-input');
  const locked = !hasCurrentKey(channel);
  input.disabled = locked;
  $('attach').disabled = locked;
  $('send').disabled = locked;
  input.placeholder = locked
    ? 'Waiting for a teammate to share this conversation\'s key with you'
    : 'Message ' + (channel.kind === 'direct' ? userName(otherMember(channel)) : '#' + channelTitleSync(channel));
  if (input.dataset.channel !== String(channel.id)) {
    const draft = load(draftKey(channel.id), '');
    input.value = typeof draft === 'string' ? draft : '';
    input.dataset.channel = String(channel.id);
    forgetMentionPicks();
    pendingFiles = [];
    renderPendingFiles();
    autosize();
    updateAIHint();
  }
}

function composerChanged() {
  autosize();
  updateAIHint();
  updateMentionMenu();
  sendTyping();
  if (PREVIEW_LINK.test($('composer-input').value)) previewWhileTyping($('composer-input').value);
}

function renderPendingFiles() {
  const tray = clear($('attachments'));
  tray.hidden = pendingFiles.length === 0;
  for (const entry of pendingFiles) {
    const suffix = entry.state === 'uploading' ? ' · encrypting' : entry.state === 'error' ? ' · failed' : '';
    tray.appendChild(h('div', { class: 'pending-file' + (entry.state === 'error' ? ' failed' : '') }, icon('file'),
      h('span', { text: entry.name + suffix }),
      h('button', {
        class: 'icon-button small', type: 'button', title: 'Remove', 'aria-label': 'Remove',
        onclick: function () {
          pendingFiles = pendingFiles.filter(function (e) { return e !== entry; });
          renderPendingFiles();
        },
      }, icon('close'))));
  }
}

function readBytes(file) {
  if (typeof file.arrayBuffer === 'function') {
    return file.arrayBuffer().then(function (buffer) { return new Uint8Array(buffer); });
  }
  return new Promise(function (resolve, reject) {
    const reader = new FileReader();
    reader.onload = function () { resolve(new Uint8Array(reader.result)); };
    reader.onerror = function () { reject(reader.error); };
    reader.readAsArrayBuffer(file);
  });
}

function addFiles(fileList) {
  const channel = state.channels.get(state.active);
  if (!channel || !hasCurrentKey(channel)) return;
  const channelId = channel.id;
  for (const file of Array.from(fileList || [])) {
    // A file is sent only when this device can download it again.
    const most = Math.min(state.limits.attachment_bytes, RECEIVABLE_BYTES);
    if (file.size > most) {
      toast(file.name + ' is over ' + formatBytes(most) + '.', 'error');
      continue;
    }
    const entry = { name: file.name, state: 'uploading', meta: null };
    pendingFiles.push(entry);
    renderPendingFiles();
    (async function () {
      try {
        const bytes = await readBytes(file);
        const sealed = await lc.encryptFile(bytes);
        const stored = await bridge.upload(channelId, sealed.data);
        entry.meta = {
          id: stored.id, n: file.name, s: bytes.length, y: file.type || 'application/octet-stream', k: sealed.key, h: sealed.sha,
        };
        entry.state = 'ready';
      } catch (error) {
        entry.state = 'error';
        toast(explain(error), 'error');
      }
      renderPendingFiles();
    })();
  }
}

// Previews asked for while the link was typed, so that sending usually finds one ready. A
// preview that did not come is forgotten, so the send asks again under its own bound.
const PREVIEW_EARLY_MS = 700;
const PREVIEW_EARLY_MAX = 16;
const PREVIEW_LINKS = new RegExp(PREVIEW_LINK.source, 'g');
const earlyPreviews = new Map();
let previewSource = function (url) {
  return bridge.linkPreview(url);
};

function askPreview(url) {
  const held = earlyPreviews.get(url);
  if (held) return held;
  const asked = Promise.resolve().then(function () {
    return previewSource(url);
  }).catch(function () {
    return null;
  }).then(function (preview) {
    if (!isObject(preview) && earlyPreviews.get(url) === asked) earlyPreviews.delete(url);
    return preview;
  });
  earlyPreviews.set(url, asked);
  while (earlyPreviews.size > PREVIEW_EARLY_MAX) earlyPreviews.delete(earlyPreviews.keys().next().value);
  return asked;
}

// The last link of the text, once the typing paused.
const previewWhileTyping = debounce(function (text) {
  let last = null;
  for (const found of String(text).matchAll(PREVIEW_LINKS)) last = found[1];
  if (last) askPreview(linkAddress(last));
}, PREVIEW_EARLY_MS);

// A link as the timeline draws it: without the punctuation that ends the sentence.
function linkAddress(found) {
  return found.replace(/[.,;:!?]+$/, '');
}

function previewFor(text) {
  const found = PREVIEW_LINK.exec(text);
  if (!found) return Promise.resolve(null);
  // The address as the timeline draws the link, which is the only address a card may carry.
  const url = linkAddress(found[1]);
  const asked = askPreview(url).then(function (preview) {
    return isObject(preview) ? Object.assign({}, preview, { u: url }) : preview;
  });
  const timer = new Promise(function (resolve) {
    setTimeout(function () { resolve(null); }, PREVIEW_WAIT_MS);
  });
  return Promise.race([asked, timer]);
}

async function sendCurrent() {
  const channel = state.channels.get(state.active);
  if (!channel || !hasCurrentKey(channel) || !state.me) return;
  const input = $('composer-input');
  const text = input.value.replace(/\s+$/, '');
  const live = pendingFiles.filter(function (f) { return f.state === 'ready' || f.state === 'uploading'; });
  if (text === '' && !live.length) return;
  if (pendingFiles.some(function (f) { return f.state === 'uploading'; })) {
    toast('Wait for the files to finish encrypting.');
    return;
  }
  const files = pendingFiles.filter(function (f) { return f.state === 'ready'; }).map(function (f) { return f.meta; });
  const mentions = composeMentions(text, channel);
  const payload = { t: text, m: mentions.m, e: mentions.e, ts: Date.now() };
  if (asksLumraAI(text)) payload.a = true;
  if (files.length) payload.f = files;
  const item = {
    client_id: lc.uuid(), sender: state.me.id, kind: 'message', created_at: new Date().toISOString(), payload: payload,
    pending: true, attachments: files.map(function (f) { return f.id; }),
  };
  // The text is kept until the server has it, so a failed send survives a reload.
  keepUnsent(channel.id, item);
  input.value = '';
  keepDraft(draftKey(channel.id), '');
  forgetMentionPicks();
  pendingFiles = [];
  renderPendingFiles();
  autosize();
  updateAIHint();
  closeMentionMenu();
  const entry = conv(channel.id);
  entry.items.push(item);
  index(entry, item);
  if (state.active === channel.id) renderTimeline(true);
  const preview = await previewFor(text);
  if (isObject(preview) && typeof preview.t === 'string' && preview.t !== '') {
    payload.lp = {
      u: preview.u, t: preview.t, d: typeof preview.d === 'string' ? preview.d : '', s: typeof preview.s === 'string' ? preview.s : '',
    };
  }
  await deliver(channel, item);
}
