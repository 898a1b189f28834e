// The shell's refusal texts (src/shell/refusals.json) and the program's command names, for
// stand-ins that must refuse the way the real shell does.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '../../..');
const REFUSALS = JSON.parse(fs.readFileSync(path.join(ROOT, 'src/shell/refusals.json'), 'utf8')).refusals;
const PERMISSIONS = JSON.parse(fs.readFileSync(path.join(ROOT, 'configuration/permissions.json'), 'utf8'));
const PROGRAM_COMMANDS = new Set(PERMISSIONS.permissions.flatMap((p) => p.allow));

// The listed refusal `pattern` with its names in braces filled in; a pattern that is not listed
// is a fault of the stand-in.
function shellRefusal(pattern, values = {}) {
  if (!REFUSALS.some((r) => r.text === pattern)) throw new Error(`not a refusal of the shell: ${pattern}`);
  return pattern.replace(/\{([a-z]+)\}/g, (whole, name) => {
    if (!(name in values)) throw new Error(`no value for ${whole} in ${pattern}`);
    return String(values[name]);
  });
}

// What the dispatcher says it found in place of an argument.
function describeArgument(value) {
  if (value === null) return 'null';
  if (typeof value === 'boolean') return String(value);
  if (typeof value === 'number') return (Number.isInteger(value) ? 'the integer ' : 'the number ') + JSON.stringify(value);
  if (typeof value === 'string') return 'a string';
  if (Array.isArray(value)) return 'an array';
  return 'an object';
}

module.exports = { REFUSALS, PROGRAM_COMMANDS, shellRefusal, describeArgument };
