// Start-up and entering the app

const TYPING_TICK_MS = 1000;
const NARROW_QUERY = '(max-width: 700px)';
const SIGNED_OUT_401 = ' was signed out. Sign in again to keep chatting.';
// Set when another device signed this one out, for the welcome card after the reload.
const SIGNED_OUT_ELSEWHERE_KEY = STORAGE_PREFIX + 'signed-out-elsewhere';
const SIGNED_OUT_ELSEWHERE = ' was signed out from another device. Sign in again to keep chatting.';
let started = false;
let typingTicker = null;
// Settles once the last entry's first screen is up: the list with the names of the rows in
// view, and the open conversation asked for.
let firstScreen = Promise.resolve();

function setScreen(name) {
  document.body.dataset.screen = name;
}

function environment() {
  return state.config && typeof state.config.environment === 'string' ? state.config.environment : '';
}

function activeKey() {
  return STORAGE_PREFIX + 'active:' + configOrigin();
}

// A media query's list is made once and read as the window changes (each arrival asks).
const mediaLists = new Map();
function mediaMatches(query) {
  if (!mediaLists.has(query)) {
    let list = null;
    try {
      list = window.matchMedia(query);
    } catch (e) {
      list = null;
    }
    mediaLists.set(query, list);
  }
  const list = mediaLists.get(query);
  return list ? list.matches : null;
}

function narrowWindow() {
  const narrow = mediaMatches(NARROW_QUERY);
  return narrow === null ? window.innerWidth <= 700 : narrow;
}

function retryButton() {
  return h('button', {
    class: 'primary wide', type: 'button', text: 'Try again',
    onclick: function () {
      start();
    },
  });
}

async function start() {
  setScreen('loading');
  // Every run begins locked: nothing acts on keys until this run unlocks them.
  state.keys = null;
  state.pkcs8 = null;
  state.channelKeys.clear();
  forgetOpenedRecords();
  forgetLaidOutRows();
  let config;
  try {
    config = await bridge.config();
    if (!isObject(config)) throw new Error('The configuration could not be read.');
  } catch (error) {
    showGate({ title: 'Lumra Chat', copy: explain(error, 'config') });
    return;
  }
  state.config = config;
  if (environment()) document.body.dataset.environment = environment();
  document.documentElement.dataset.platform = typeof config.platform === 'string' && config.platform ? config.platform : 'macos';
  if (resumeWebLink()) return;
  if (!config.signed_in) {
    const elsewhere = load(SIGNED_OUT_ELSEWHERE_KEY, false) === true;
    store(SIGNED_OUT_ELSEWHERE_KEY, undefined);
    // The native side's own reason (its keyring lost the saved sign-in's key) comes first.
    const reason = typeof config.signed_out_reason === 'string' && config.signed_out_reason ? config.signed_out_reason : '';
    showSignedOut(reason || (elsewhere ? 'This ' + deviceKind() + SIGNED_OUT_ELSEWHERE : undefined));
    return;
  }
  let boot;
  try {
    boot = await bridge.api('GET', 'bootstrap');
  } catch (error) {
    if (error && error.status === 401) {
      forgetLocalText();
      await bridge.signOut().catch(function () {});
      showSignedOut('This ' + deviceKind() + SIGNED_OUT_401);
      return;
    }
    const words = explain(error, 'bootstrap');
    showGate({
      title: 'Lumra Chat', copy: words,
      render: function (card) {
        card.appendChild(retryButton());
      },
    });
    return;
  }
  try {
    applyBootstrap(boot);
    if (!state.me) throw new Error('The server did not say who is signed in.');
    loadPins();
    if (isObject(state.identity) && await restoreLocalKeys()) {
      await enterApp();
      return;
    }
    const vault = keptVault();
    if (!vault) {
      showNeedsKey();
      return;
    }
    await resolveKeys(vault);
  } catch (error) {
    showStartFailure(error);
  }
}

function showStartFailure(error) {
  console.error('Lumra Chat: start-up failed', error);
  if (window.LumraCalls && typeof window.LumraCalls.leave === 'function') {
    try {
      window.LumraCalls.leave();
    } catch (e) {
      // Leaving is best effort; the card shows regardless.
    }
  }
  const words = explain(error, 'start-up');
  const env = environment();
  showGate({
    title: 'Lumra Chat could not open',
    copy: words,
    render: function (card) {
      card.appendChild(retryButton());
      card.appendChild(linkButton('Sign in to Lumra again', function () {
        forgetHandoff();
        showNeedsKey('Lumra Chat could not open with the keys ' + onThisDevice() + ' (' + words + ').');
      }));
    },
    footer: env ? 'Server: ' + env : null,
  });
}

async function enterApp() {
  let shown = null;
  firstScreen = new Promise(function (resolve) {
    shown = resolve;
  });
  setScreen('app');
  const env = environment();
  const brand = document.querySelector('.brand');
  if (env && brand && !brand.querySelector('.env-tag')) brand.appendChild(h('span', { class: 'env-tag', text: env }));
  $('gate').hidden = true;
  $('shell').hidden = false;
  // The socket first, so that something is trying to connect whatever the drawing does.
  if (!started) {
    started = true;
    connectSocket();
    typingTicker = setInterval(tickTyping, TYPING_TICK_MS);
  } else if (state.socket === 'closed' && !reconnectScheduled()) {
    connectSocket();
  }
  try {
    await reviewPins();
    await restoreDrafts();
    // Members the bootstrap did not describe are named before the first drawing.
    const asking = knowPeople(peopleOfChannels(state.channels.values()));
    if (asking) await asking;
  } catch (error) {
    // An entry that failed before its first screen holds back no catch-up.
    shown();
    throw error;
  }
  renderMe();
  try {
    renderSidebar();
    const remembered = load(activeKey(), null);
    const first = sortedChannels()[0];
    const pick = state.channels.has(remembered) ? remembered : (first ? first.id : null);
    if (narrowWindow()) showList();
    else if (pick !== null) await selectChannel(pick);
    else renderEmptyConversation();
  } catch (error) {
    console.error('Lumra Chat: the conversation list did not render', error);
    toast('Part of Lumra Chat did not load: ' + explain(error, 'sidebar'), 'error');
  }
  // What the first screen does not show waits for it: the counts of unread mentions read pages
  // of history, and the shared keys and rotations wrap and post.
  whenListShown(function () {
    shown();
    background(refreshNotificationPermission);
    background(countUnreadMentions);
    for (const channel of Array.from(state.channels.values())) {
      if (channel.rotation_needed === true) scheduleRotation(channel.id);
    }
    background(fillEveryoneChannels);
    background(shareWithInvitedEverywhere);
  });
}

// Starts work that guards itself; a failure there never holds up entering.
function background(work) {
  Promise.resolve().then(work).catch(function (error) {
    console.warn('Lumra Chat: background work failed', error);
  });
}
