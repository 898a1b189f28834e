// The program's screen picker, a dialog of its own titled "Share your screen", answered from
// the keyboard over the program's X display, as a person does.
'use strict';

const { x11, until } = require('./app');

// The desktop adds the program's name to a dialog's own title.
const PICKER_TITLE = 'Share your screen \u2014 Lumra Chat';

// Resolves with the picker's window (what x11.py knows about it) once it is on the display.
function picker(app, timeoutMs = 30000) {
  return until('the screen picker on the display', () => {
    const found = x11(app, 'find', PICKER_TITLE);
    return found && found.mapped ? found : null;
  }, timeoutMs);
}

// Waits for the picker and presses `keys` in it, one after the other ("Down", "Tab", "Return",
// "Escape", a letter).
async function answerPicker(app, ...keys) {
  const window = await picker(app);
  for (const key of keys) x11(app, 'key', window.id, key);
  return window;
}

// Resolves once no picker is on the display.
function pickerGone(app, timeoutMs = 30000) {
  return until('the screen picker to go', () => x11(app, 'mapped', PICKER_TITLE).length === 0, timeoutMs);
}

module.exports = { PICKER_TITLE, picker, answerPicker, pickerGone };
