// Settings

const SETTINGS_TABS = [
  ['notifications', 'Notifications', 'bell'], ['appearance', 'Appearance', 'sun'], ['security', 'Security', 'shield'], ['devices', 'Devices', 'user'],
];
const NOTIFY_CHOICES = [
  ['mentions', 'Mentions and direct messages', 'When someone @mentions you or @channel, and every direct message. Recommended.'],
  ['all', 'All messages', 'Every message in every conversation, unless you change a conversation in its Details.'],
  ['none', 'Direct messages only', 'Only direct messages, which always notify. Unread counts still show.'],
];
const PERMISSION_CARDS = {
  granted: ['Notifications are on', 'Banners show for what you choose below, with Lumra Chat in front or not.'],
  denied: ['Notifications are off for Lumra Chat', 'Your desktop keeps Lumra Chat from showing banners. Allow them for Lumra Chat in your system\'s notification settings.'],
  default: ['Notifications aren\'t on yet', 'Allow them to get banners for new messages and calls.'],
  unsupported: ['This copy of Lumra Chat can\'t show notifications', 'No notification service answers on this desktop.'],
  unknown: ['Checking notifications…', ''],
};

function offersUpdateCheck() {
  const c = state.config;
  return Boolean(c) && c.platform !== 'web' && c.platform !== 'ios' && c.updates === true && c.platform !== 'macos';
}

function notificationsOff() {
  return state.notificationPermission === 'denied' || state.notificationPermission === 'default';
}

async function refreshNotificationPermission() {
  let permission;
  try {
    permission = await bridge.notificationPermission();
  } catch (error) {
    permission = 'unsupported';
  }
  if (typeof permission !== 'string') permission = 'unsupported';
  if (permission === state.notificationPermission) return;
  state.notificationPermission = permission;
  if (permission === 'granted') store(NOTIFICATIONS_DISMISSED, undefined);
  if (holdsPrivateKeys()) renderSidebar();
}

async function turnOnNotifications() {
  if (state.notificationPermission === 'denied') {
    try {
      await bridge.openNotificationSettings();
    } catch (error) {
      toast(explain(error), 'error');
    }
    return;
  }
  try {
    const answer = await bridge.requestNotifications();
    if (typeof answer === 'string') state.notificationPermission = answer;
  } catch (error) {
    // The permission stays as it was.
  }
  if (state.notificationPermission === 'granted') store(NOTIFICATIONS_DISMISSED, undefined);
  renderSidebar();
}

function notificationsOffBanner() {
  return h('div', { class: 'callout warn conv-callout notifications-off', role: 'status' }, icon('bellOff'),
    h('div', { class: 'callout-text' }, h('b', { text: 'Notifications are off' }), h('span', { text: 'You won\'t get banners for new messages or calls.' }),
      h('button', {
        class: 'link', type: 'button', text: state.notificationPermission === 'denied' ? 'Turn on in system settings' : 'Turn on notifications',
        onclick: function () { turnOnNotifications(); },
      })),
    h('button', {
      class: 'icon-button small', type: 'button', title: 'Dismiss', 'aria-label': 'Dismiss',
      onclick: function () {
        store(NOTIFICATIONS_DISMISSED, true);
        renderSidebar();
      },
    }, icon('close')));
}

function notifyOptions() {
  return [
    ['default', 'Use my default (' + defaultLevelName(state.prefs.notify_default) + ')'], ['all', 'All messages'],
    ['mentions', 'Mentions and direct messages'], ['none', 'Nothing'],
  ];
}

async function savePrefs(change) {
  try {
    const answer = await bridge.api('PUT', 'prefs', change);
    state.prefs = readPrefs(answer, state.prefs);
    renderSidebar();
    toast('Saved.');
  } catch (error) {
    toast(explain(error), 'error');
  }
}

function choice(type, group, value, title, description, checked, onchange) {
  const input = h('input', { type: type, name: group, value: value, checked: checked });
  input.addEventListener('change', onchange);
  return h('label', { class: 'choice' }, input, h('span', {}, h('b', { text: title }), h('small', { text: description })));
}

function permissionCard() {
  const permission = Object.prototype.hasOwnProperty.call(PERMISSION_CARDS, state.notificationPermission) ? state.notificationPermission : 'unknown';
  const words = PERMISSION_CARDS[permission];
  const calm = permission === 'granted' || permission === 'unknown';
  const actions = h('div', { class: 'callout-actions' });
  const card = h('div', { class: 'callout' + (calm ? '' : ' warn'), role: 'status' }, icon(permission === 'granted' ? 'bell' : 'bellOff'),
    h('div', { class: 'callout-text' }, h('b', { text: words[0] }), words[1] ? h('span', { text: words[1] }) : null, actions));
  const body = actions;
  if (permission === 'granted') {
    body.appendChild(h('button', {
      class: 'secondary small', type: 'button', text: 'Send a test notification',
      onclick: function () {
        Promise.resolve().then(function () {
          return bridge.notify({ title: 'Lumra Chat', body: 'Notifications are working.', channel: 0, sound: state.prefs.play_sound !== false });
        }).catch(function () {});
        toast('Sent. It should appear in a moment.');
      },
    }));
  } else if (permission === 'denied') {
    body.appendChild(h('button', { class: 'secondary small', type: 'button', text: 'Open system settings', onclick: function () { turnOnNotifications(); } }));
  } else if (permission === 'default') {
    body.appendChild(h('button', {
      class: 'primary small', type: 'button', text: 'Allow notifications',
      onclick: async function () {
        await turnOnNotifications();
        card.replaceWith(permissionCard());
      },
    }));
  }
  return card;
}

function notificationsTab(pane, redraw) {
  let card = permissionCard();
  pane.appendChild(card);
  refreshNotificationPermission().then(function () {
    const fresh = permissionCard();
    card.replaceWith(fresh);
    card = fresh;
  });
  pane.appendChild(h('h3', { text: 'Notify me about' }));
  for (const c of NOTIFY_CHOICES) {
    pane.appendChild(choice('radio', 'notify_default', c[0], c[1], c[2], state.prefs.notify_default === c[0], function () {
      savePrefs({ notify_default: c[0] });
    }));
  }
  pane.appendChild(h('h3', { text: 'Banners' }));
  pane.appendChild(choice('checkbox', 'show_preview', 'show_preview', 'Show message text',
    'Off shows "New encrypted message" instead, so nothing readable appears on screen.', state.prefs.show_preview === true, function (event) {
      savePrefs({ show_preview: event.target.checked });
    }));
  pane.appendChild(choice('checkbox', 'play_sound', 'play_sound', 'Play sounds',
    'Notification sounds, and a chime when you or anyone else joins or leaves a call.', state.prefs.play_sound === true, function (event) {
      savePrefs({ play_sound: event.target.checked });
    }));
  pane.appendChild(h('p', { class: 'form-note', text: 'Direct messages always notify you and their calls always ring; other calls ring unless the conversation is set to Nothing.' }));
  pane.appendChild(h('h3', { text: 'Channels with their own setting' }));
  const own = sortedChannels().filter(function (c) { return c.kind === 'channel' && c.notify && c.notify !== 'default'; });
  if (!own.length) pane.appendChild(h('p', { class: 'form-note', text: 'None. Every channel follows your choice above.' }));
  for (const channel of own) {
    const title = channelTitleSync(channel);
    const select = h('select', { 'aria-label': 'Notifications for ' + title });
    for (const option of notifyOptions()) select.appendChild(h('option', { value: option[0], text: option[1], selected: option[0] === channel.notify }));
    select.addEventListener('change', async function () {
      await setChannelNotify(channel, select.value);
      redraw();
    });
    pane.appendChild(h('div', { class: 'notify-row' }, h('b', { text: '#' + title }), select));
  }
  pane.appendChild(h('p', { class: 'form-note', text: 'Give a channel its own setting from its Details, or by right-clicking it in the list.' }));
}

function appearanceTab(pane) {
  pane.appendChild(h('h3', { text: 'Theme' }));
  const current = themeChoice();
  const themes = [
    ['system', 'Match system', 'Light or dark with ' + systemName() + ', switching when it does. The default.'],
    ['light', 'Light', 'White paper, black ink.'], ['dark', 'Dark', 'Black throughout.'],
  ];
  for (const t of themes) {
    pane.appendChild(choice('radio', 'theme', t[0], t[1], t[2], current === t[0], function () {
      store(THEME_KEY, t[0]);
      applyTheme();
    }));
  }
  pane.appendChild(h('p', { class: 'form-note', text: 'Kept on ' + thisDevice() + ' only.' }));
}

function sessionUnsealedText() {
  return 'No keyring answered on ' + thisDevice() + ', so your sign-in is stored on it unencrypted, readable only by you.';
}

function securityTab(pane) {
  const mine = state.me ? state.users.get(state.me.id) : null;
  pane.appendChild(h('h3', { text: 'Your fingerprint' }));
  pane.appendChild(h('p', { class: 'form-note', text: 'Teammates compare this with what their Lumra Chat shows for you.' }));
  // The keys held on this device; the server's record of them is only compared.
  const code = h('code', { class: 'fingerprint-large', text: myFingerprint });
  pane.appendChild(code);
  if (mine && trustOf(mine) === 'mismatch') pane.appendChild(h('p', { class: 'form-note', text: ownKeysDisputed() }));
  myPublicIdentity().then(function () {
    code.textContent = myFingerprint;
  });
  pane.appendChild(h('h3', { text: 'Your password' }));
  pane.appendChild(h('p', { class: 'form-note', text: 'Your Lumra password seals these keys. Change it in Lumra Tavrin; the next time a device signs in, Lumra Chat asks for the previous password once and carries the keys over.' }));
  // Without a keyring the native side keeps the sign-in unsealed; the user hears it here too.
  const unsealed = h('p', { class: 'form-note', id: 'session-unsealed', hidden: true, text: sessionUnsealedText() });
  pane.appendChild(unsealed);
  bridge.desktop().then(function (record) {
    unsealed.hidden = record.sessionSealed !== false;
  });
  pane.appendChild(h('h3', { text: 'What the server can see' }));
  pane.appendChild(h('ul', { class: 'plain-list' },
    h('li', { text: 'Who is in each conversation, and when messages and calls happen.' }),
    h('li', { text: 'Never message text, file contents, channel names or topics, your password, or your keys.' }),
    h('li', { text: 'Call audio and video go directly between devices, encrypted end to end.' })));
}

async function devicesTab(pane, redraw) {
  pane.appendChild(h('h3', { text: 'Linked devices' }));
  const list = h('div', { class: 'device-list', text: 'Loading…' });
  pane.appendChild(list);
  try {
    const reply = await bridge.api('GET', 'devices');
    clear(list);
    for (const device of isObject(reply) && Array.isArray(reply.devices) ? reply.devices.filter(isObject) : []) {
      const name = String(device.name || '');
      const row = h('div', { class: 'device-row' }, h('div', { class: 'person-text' },
        h('b', { text: name + (device.current ? ' (' + thisDevice() + ')' : '') }),
        h('small', { text: 'Last used ' + shortTime(device.last_seen_at || device.created_at) })));
      if (!device.current) {
        row.appendChild(h('button', {
          class: 'secondary small', type: 'button', text: 'Sign out',
          onclick: async function () {
            if (!(await confirmDialog('Sign out ' + name, 'It has to sign in again, and needs your password to read anything.', 'Sign out', 'danger'))) return;
            try {
              await bridge.api('DELETE', 'devices/' + device.id);
              redraw();
            } catch (error) {
              toast(explain(error), 'error');
            }
          },
        }));
      }
      list.appendChild(row);
    }
  } catch (error) {
    list.textContent = explain(error);
  }
  pane.appendChild(h('button', {
    class: 'danger', type: 'button', text: 'Sign out of ' + thisDevice(),
    onclick: async function () {
      if (!(await confirmDialog('Sign out of Lumra Chat', 'This ' + deviceKind() + ' forgets your keys. Signing in again asks for your password.', 'Sign out', 'danger'))) return;
      await forgetLocalCopy();
      signOutAndReload();
    },
  }));
  const version = state.config && typeof state.config.version === 'string' ? state.config.version : '';
  if (version) pane.appendChild(h('p', { class: 'form-note', text: 'Lumra Chat ' + version + (environment() ? ' · ' + environment() : '') }));
}

function aboutTab(pane) {
  const version = state.config && typeof state.config.version === 'string' && state.config.version ? state.config.version : 'unknown';
  pane.appendChild(h('h3', { text: 'Lumra Chat' }));
  pane.appendChild(h('p', { class: 'form-note', text: 'Version ' + version + '. Lumra Chat checks for updates on its own every few hours; check now to get a new version straight away.' }));
  const button = h('button', { class: 'secondary', type: 'button', text: 'Check for Updates' });
  button.addEventListener('click', async function () {
    busy(button, true, 'Checking…');
    try {
      await bridge.checkForUpdates();
    } catch (error) {
      toast(explain(error), 'error');
    }
    busy(button, false);
    button.textContent = 'Check for Updates';
  });
  pane.appendChild(button);
}

function openSettings(tab) {
  const tabs = SETTINGS_TABS.slice();
  if (offersUpdateCheck()) tabs.push(['about', 'About', 'info']);
  openDialog({
    title: 'Settings', wide: true,
    render: function (body) {
      const nav = h('nav', { class: 'settings-nav', 'aria-label': 'Settings sections' });
      let pane = h('div', { class: 'settings-pane' });
      // Every showing of a tab draws into a pane of its own: what a tab finishes after the user
      // moved on (a slow device list, a saved level) lands in its own pane, which is gone.
      const show = function (key) {
        for (const b of nav.querySelectorAll('button')) b.classList.toggle('active', b.dataset.tab === key);
        const mine = h('div', { class: 'settings-pane' });
        pane.replaceWith(mine);
        pane = mine;
        const redraw = function () {
          if (pane === mine && mine.isConnected) show(key);
        };
        if (key === 'notifications') notificationsTab(mine, redraw);
        else if (key === 'appearance') appearanceTab(mine);
        else if (key === 'security') securityTab(mine);
        else if (key === 'about') aboutTab(mine);
        else devicesTab(mine, redraw);
      };
      for (const t of tabs) {
        nav.appendChild(h('button', { type: 'button', dataset: { tab: t[0] }, onclick: function () { show(t[0]); } }, icon(t[2]), h('span', { text: t[1] })));
      }
      body.appendChild(h('div', { class: 'settings' }, nav, pane));
      show(typeof tab === 'string' && tab ? tab : 'notifications');
    },
  });
}
