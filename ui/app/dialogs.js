// Dialogs and gate card

const FOCUS_DELAY_MS = 30;
const dialogStack = [];

function openDialog(options) {
  const title = options.title || '';
  const body = h('div', { class: 'dialog-body' });
  const closeButton = h('button', { class: 'icon-button', type: 'button', 'aria-label': 'Close' }, icon('close'));
  const panel = h('div', {
    class: options.wide ? 'dialog dialog-wide' : 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title,
  }, h('header', { class: 'dialog-head' }, h('h2', { text: title }), closeButton), body);
  const backdrop = h('div', { class: 'dialog-backdrop' }, panel);
  // Focus goes back where it came from: what had it, else the composer.
  const opener = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;

  function close() {
    backdrop.remove();
    document.removeEventListener('keydown', keepFocus, true);
    const at = dialogStack.indexOf(close);
    if (at >= 0) dialogStack.splice(at, 1);
    // Focus that was in the dialog fell to the body; focus the dialog's action gave elsewhere stays.
    if (!document.activeElement || document.activeElement === document.body) returnFocus(opener);
    if (options.onClose) options.onClose();
  }

  // Tab and Shift+Tab go round the fields of the dialog on top and never leave it.
  function keepFocus(event) {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
    if (dialogStack[dialogStack.length - 1] !== close) return;
    const stops = focusStops(panel);
    if (!stops.length) return;
    const at = stops.indexOf(document.activeElement);
    let next = null;
    if (at < 0) next = event.shiftKey ? stops[stops.length - 1] : stops[0];
    else if (event.shiftKey && at === 0) next = stops[stops.length - 1];
    else if (!event.shiftKey && at === stops.length - 1) next = stops[0];
    if (!next) return;
    event.preventDefault();
    next.focus();
  }
  document.addEventListener('keydown', keepFocus, true);

  closeButton.addEventListener('click', close);
  // A press that starts on the panel never closes it, wherever it is released.
  backdrop.addEventListener('mousedown', function (event) {
    if (event.target === backdrop) close();
  });
  $('dialogs').appendChild(backdrop);
  dialogStack.push(close);
  if (options.render) options.render(body, close);
  setTimeout(function () {
    const target = panel.querySelector('input, textarea, select, button.primary');
    if (target) target.focus();
  }, FOCUS_DELAY_MS);
  return close;
}

// The elements inside `root` that Tab stops at, in document order.
function focusStops(root) {
  const found = root.querySelectorAll('a[href], button, input, select, textarea, [tabindex]');
  return Array.prototype.filter.call(found, function (el) {
    if (el.disabled || el.tabIndex < 0 || el.type === 'hidden') return false;
    return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  });
}

function returnFocus(opener) {
  const composer = $('composer-input');
  const usable = function (el) {
    return el && el.isConnected && !el.disabled && el.getClientRects().length > 0 && !el.closest('[hidden]');
  };
  const target = usable(opener) ? opener : (usable(composer) ? composer : null);
  if (target) target.focus();
}

function confirmDialog(title, message, action, tone) {
  return new Promise(function (resolve) {
    let answered = false;
    openDialog({
      title: title,
      render: function (body, close) {
        append(body, typeof message === 'string' ? h('p', { class: 'dialog-copy', text: message }) : message);
        body.appendChild(h('div', { class: 'dialog-actions' },
          h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: close }),
          h('button', {
            class: tone === 'danger' ? 'danger' : 'primary', type: 'button', text: action,
            onclick: function () {
              answered = true;
              close();
            },
          })));
      },
      onClose: function () {
        resolve(answered);
      },
    });
  });
}

function onEscape(event) {
  if (event.key !== 'Escape' || dialogStack.length === 0) return;
  event.preventDefault();
  dialogStack[dialogStack.length - 1]();
}

function showGate(options) {
  document.body.dataset.screen = 'gate';
  $('shell').hidden = true;
  $('gate').hidden = false;
  const card = clear($('gate-card'));
  card.appendChild(h('div', { class: 'gate-mark' }, h('img', { src: 'mark.svg', alt: '' })));
  card.appendChild(h('h1', { text: options.title || '' }));
  if (options.copy) card.appendChild(h('p', { class: 'gate-copy', text: options.copy }));
  const errorLine = h('p', { class: 'gate-error', role: 'alert', hidden: true });
  function setError(message) {
    errorLine.textContent = message || '';
    errorLine.hidden = !message;
  }
  if (options.render) options.render(card, setError);
  card.appendChild(errorLine);
  if (options.footer) {
    card.appendChild(typeof options.footer === 'string' ? h('p', { class: 'gate-foot', text: options.footer })
      : h('p', { class: 'gate-foot' }, options.footer));
  }
  setTimeout(function () {
    const target = card.querySelector('input, button');
    if (target) target.focus();
  }, FOCUS_DELAY_MS);
}

// A dialog's submit: the button shows `label` while `work` runs; a failure is told (unless the
// user cancelled) and the button comes back, showing `idleLabel` when given.
async function whileBusy(button, label, work, idleLabel) {
  busy(button, true, label);
  try {
    await work();
  } catch (error) {
    toastUnlessCancelled(error);
    busy(button, false, idleLabel);
  }
}

function busy(button, on, label) {
  if (on) {
    button.dataset.label = button.textContent;
    button.textContent = label || 'Working…';
    button.disabled = true;
  } else {
    if (button.dataset.label !== undefined) {
      button.textContent = button.dataset.label;
      delete button.dataset.label;
    }
    button.disabled = false;
  }
}
