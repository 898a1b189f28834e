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
// receives the inner functions once, at load time.
if (typeof window.LumraAppInternalsHook === 'function') {
  window.LumraAppInternalsHook({
    state: state, ICONS: ICONS, h: h, append: append, $: $, clear: clear, icon: icon,
    deviceKind: deviceKind, thisDevice: thisDevice, onThisDevice: onThisDevice, systemName: systemName, isWeb: isWeb,
    sameDay: sameDay, dayLabel: dayLabel, shortTime: shortTime, formatBytes: formatBytes, debounce: debounce,
    store: store, load: load, pinKey: pinKey, localKeysKey: localKeysKey, themeChoice: themeChoice, applyTheme: applyTheme,
    userName: userName, toast: toast, explain: explain, reportError: reportError, newReference: newReference,
    writtenForPeople: writtenForPeople,
    openDialog: openDialog, confirmDialog: confirmDialog, dialogStack: dialogStack, showGate: showGate, busy: busy,
    showSignedOut: showSignedOut, linkThisDevice: linkThisDevice, onLink: onLink, takeHandoff: takeHandoff,
    resumeWebLink: resumeWebLink, listenForLink: listenForLink,
    signIn: function () {
      return { pendingLink: pendingLink, handedVault: handedVault, handoffProblem: handoffProblem };
    },
    readLimits: readLimits, readPrefs: readPrefs, applyBootstrap: applyBootstrap, putUser: putUser, decorate: decorate,
    keepChannel: keepChannel, fetchChannel: refreshChannel, refreshDirectory: refreshDirectory,
    reviewPins: reviewPins, acceptNewKeys: acceptNewKeys, markVerified: markVerified, identityRecord: identityRecord,
    publicKeys: publicKeys, untrustedMembers: untrustedMembers, confirmNewKeys: confirmNewKeys, verifyDialog: verifyDialog,
    loadPins: loadPins, trustOf: trustOf, isTrusted: isTrusted, keyStanding: keyStanding, myPublicIdentity: myPublicIdentity,
    trustedKey: trustedKey, keyedForWriting: keyedForWriting, keyForCalls: keyForCalls, keysForSignals: keysForSignals, usableNow: usableNow,
    envelopesFor: envelopesFor, organizationMembers: organizationMembers,
    channelKey: channelKey, hasCurrentKey: hasCurrentKey, channelMeta: channelMeta, sealMeta: sealMeta,
    metaCacheKey: metaCacheKey, metaPending: metaPending, channelTitleSync: channelTitleSync, channelTopic: channelTopic,
    otherMember: otherMember, wrapFor: wrapFor, scheduleRotation: scheduleRotation, ensureRotated: ensureRotated,
    rotateKey: rotateKey, rotating: rotating, rotationRetryAt: rotationRetryAt,
    keptVault: keptVault, resolveKeys: resolveKeys, openPrevious: openPrevious, migrateKeys: migrateKeys,
    adoptKeys: adoptKeys, restoreLocalKeys: restoreLocalKeys, showNeedsKey: showNeedsKey, showRecovery: showRecovery,
    showMigrate: showMigrate, showReset: showReset, passwordField: passwordField,
    start: start, showStartFailure: showStartFailure, enterApp: enterApp, sortedChannels: sortedChannels,
    fitViewport: fitViewport, wire: wire,
    effectiveNotify: effectiveNotify, avatar: avatar, avatarHue: avatarHue, renderMe: renderMe, renderSidebar: renderSidebar,
    renderSidebarSoon: renderSidebarSoon, conversationRow: conversationRow, openContextMenu: openContextMenu,
    closeContextMenu: closeContextMenu, channelMenuItems: channelMenuItems, setChannelNotify: setChannelNotify,
    markChannelRead: markChannelRead, updateBadge: updateBadge, refreshChannel: refreshChannel,
    removeChannelLocally: removeChannelLocally, resync: resync,
    conv: conv, selectChannel: selectChannel, renderEmptyConversation: renderEmptyConversation, renderHeader: renderHeader,
    loadOlder: loadOlder, fetchNewer: fetchNewer, reloadConversation: reloadConversation, isPhone: isPhone, setView: setView,
    showList: showList, conversationVisible: conversationVisible,
    index: index, decryptMessage: decryptMessage, mentionsMe: mentionsMe, addMessage: addMessage, sortItems: sortItems,
    applyUpdate: applyUpdate, countUnreadMentions: countUnreadMentions,
    renderTimeline: renderTimeline, nearBottom: nearBottom, renderText: renderText, renderInline: renderInline,
    systemText: systemText, duration: duration, messageNode: messageNode, reactionsFor: reactionsFor,
    timelineRows: timelineRows, rowNode: rowNode, drawnTimelineKeys: function () { return view.keys.slice(); },
    toggleReaction: toggleReaction, fileNode: fileNode, fetchFile: fetchFile, loadImage: loadImage, saveFile: saveFile,
    connectSocket: connectSocket, onSocketState: onSocketState, onSocketEvent: onSocketEvent, describeClose: describeClose,
    socketMark: socketMark, openSince: openSince, markSyncPoints: markSyncPoints, tickTyping: tickTyping,
    checkMyKeys: checkMyKeys, deliver: deliver, sendComposer: sendComposer, renderComposerState: renderComposerState,
    sendCurrent: sendCurrent, retrySend: retrySend, editMessage: editMessage, deleteMessage: deleteMessage, addFiles: addFiles,
    renderPendingFiles: renderPendingFiles, linkCard: linkCard, editNewestOwn: editNewestOwn,
    composeMentions: composeMentions, typedMentions: typedMentions, asksLumraAI: asksLumraAI, updateMentionMenu: updateMentionMenu,
    pickMention: pickMention, mentionMenu: mentionMenu, mentionPicks: mentionPicks, sendTyping: sendTyping,
    askLumraAI: askLumraAI, retryLumraAI: retryLumraAI,
    openSettings: openSettings, offersUpdateCheck: offersUpdateCheck, refreshNotificationPermission: refreshNotificationPermission,
    turnOnNotifications: turnOnNotifications, notificationsOff: notificationsOff, savePrefs: savePrefs, notifyOptions: notifyOptions,
    rosterOf: rosterOf, rosterNow: rosterNow, coverOf: coverOf, confirmMember: confirmMember, makeStatement: makeStatement,
    unconfirmedMembers: unconfirmedMembers, rosterMemory: rosterMemory,
    renderDetails: renderDetails, addMissingMembers: addMissingMembers, shareWithInvited: shareWithInvited, range: range,
    restoreAccess: restoreAccess, removeMember: removeMember, leaveChannel: leaveChannel, renameDialog: renameDialog, inviteDialog: inviteDialog,
    windowFocused: windowFocused, newChannelDialog: newChannelDialog, newDirectDialog: newDirectDialog, openDirect: openDirect,
    createChannel: createChannel, peoplePicker: peoplePicker, organizationMembers: organizationMembers, markRead: markRead, maybeMarkRead: maybeMarkRead, maybeNotify: maybeNotify, plainText: plainText,
    restoreDrafts: restoreDrafts, forgetLocalText: forgetLocalText, signOutAndReload: signOutAndReload,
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
