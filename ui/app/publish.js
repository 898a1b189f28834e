// Publishing and the load sequence: the theme, LumraApp, the wiring, start-up.

applyTheme();
try {
  window.matchMedia(DARK_QUERY).addEventListener('change', applyTheme);
} catch (e) {
  // No media queries: the stored choice alone decides.
}
document.addEventListener('keydown', onEscape);

window.LumraApp = {
  state: state,
  h: h,
  icon: icon,
  avatar: avatar,
  toast: toast,
  explain: explain,
  userName: userName,
  channelKey: keyForCalls,
  publicKeys: publicKeys,
  signalKeys: keysForSignals,
  channelTitle: channelTitleSync,
  otherMember: otherMember,
  effectiveNotify: effectiveNotify,
  selectChannel: selectChannel,
  renderHeader: renderHeader,
  stickToBottom: stickToBottom,
  hasCurrentKey: hasCurrentKey,
  confirmDialog: confirmDialog,
};

// test-only: begin
// A function that a page test left in window.LumraAppInternalsHook before this script ran
// receives the inner functions once, at load time: every function declared at the top of a file
// of ui/app/, listed by the assembler, then the state and accessors written here.
if (typeof window.LumraAppInternalsHook === 'function') {
  window.LumraAppInternalsHook({
    // assemble: inner functions
    // Closure state and a few reads and writes of it:
    state: state, ICONS: ICONS, dialogStack: dialogStack, rotating: rotating, rotationRetryAt: rotationRetryAt,
    mentionMenu: mentionMenu, mentionPicks: mentionPicks, fetchChannel: refreshChannel, sentNotes: sentNotes,
    drawnTimelineKeys: function () {
      return view.keys.slice();
    },
    signIn: function () {
      return { pendingLink: pendingLink, handedVault: handedVault, handoffProblem: handoffProblem };
    },
    usePreviewSource: function (fn) {
      previewSource = fn;
    },
    pendingFiles: function () {
      return pendingFiles;
    },
    socketTimers: function () {
      return { backoff: socketBackoff, reconnect: reconnectTimer !== null, poll: pollTimer !== null, epoch: socketEpoch };
    },
    setHandedVault: function (vault) {
      handedVault = vault;
    },
    startup: function () {
      return { started: started, ticking: typingTicker !== null };
    },
  });
}
// test-only: end

wire();
start().catch(showStartFailure);
