// assemble.js: builds the page's app.js from its source files under ui/app/.
//
//   node tools/page/assemble.js <ui/app folder> <output file>
//   const { assemble } = require('tools/page/assemble.js'); assemble(dir).text
//
// app.js is one closure: intro.js opens it, the files that `order` lists follow in that order,
// each indented into the closure after a marker line that names it, and outro.js closes it. A
// listed file that is missing, a file of the folder that is not listed, a name listed twice and
// a file that does not open with a comment saying what it is are refused.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const OPENING = 'intro.js';
const CLOSING = 'outro.js';
const ORDER = 'order';
const WIDTH = 97;

class AssemblyError extends Error {}

function refuse(file, reason) {
  throw new AssemblyError(file + ': ' + reason);
}

// The marker line before a file's first line: `  // ==== name.js =====…`, as wide as the page's
// section rules.
function marker(name) {
  const head = '  // ==== ' + name + ' ';
  return head + '='.repeat(Math.max(4, WIDTH - head.length));
}

function readText(dir, name) {
  const file = path.join(dir, name);
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    refuse(file, error.code === 'ENOENT' ? 'missing' : 'unreadable (' + error.code + ')');
  }
  if (!text.endsWith('\n')) refuse(file, 'does not end with a line break');
  return text;
}

function readOrder(dir) {
  const names = readText(dir, ORDER)
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#'));
  const seen = new Set();
  for (const name of names) {
    if (!/^[a-z][a-z0-9-]*\.js$/.test(name)) refuse(path.join(dir, ORDER), 'not a source file name: ' + name);
    if (name === OPENING || name === CLOSING) refuse(path.join(dir, ORDER), name + ' opens or closes; it is not listed');
    if (seen.has(name)) refuse(path.join(dir, ORDER), name + ' is listed twice');
    seen.add(name);
  }
  for (const entry of fs.readdirSync(dir)) {
    if (!entry.endsWith('.js') || entry === OPENING || entry === CLOSING) continue;
    if (!seen.has(entry)) refuse(path.join(dir, entry), 'not listed in ' + ORDER);
  }
  return names;
}

// The functions declared at the top of a source file, which are the closure's inner functions.
function declaredFunctions(lines) {
  const names = [];
  for (const line of lines) {
    const found = /^(?:async\s+)?function\s*\*?\s*([A-Za-z_$][\w$]*)\s*\(/.exec(line);
    if (found) names.push(found[1]);
  }
  return names;
}

// The test hook's list of inner functions, written where the publishing file has the line
// `// assemble: inner functions`, as shorthand properties wrapped at WIDTH + 20 columns.
function functionList(names, indent) {
  const out = [];
  let line = indent;
  for (const name of names) {
    const piece = name + ',';
    if (line.length > indent.length && line.length + 1 + piece.length > WIDTH + 20) {
      out.push(line);
      line = indent;
    }
    line += (line.length > indent.length ? ' ' : '') + piece;
  }
  if (line.length > indent.length) out.push(line);
  return out;
}

const LIST_PLACE = /^(\s*)\/\/ assemble: inner functions$/;

// The assembled text, the inner functions in order, and where each of its lines comes from
// (`origins[n - 1]` is the file and line of line n; the lines of the generated function list
// come from the line that asks for it).
function assemble(dir) {
  const names = readOrder(dir);
  const parts = [];
  const functions = new Map();
  for (const name of names) {
    const lines = readText(dir, name).slice(0, -1).split('\n');
    if (!lines[0].startsWith('// ')) refuse(path.join(dir, name), 'does not open with a comment saying what it is');
    for (const fn of declaredFunctions(lines)) {
      if (functions.has(fn)) refuse(path.join(dir, name), fn + ' is also declared in ' + functions.get(fn));
      functions.set(fn, name);
    }
    parts.push({ name, lines });
  }

  const out = [];
  const origins = [];
  const put = (text, file, line) => {
    out.push(text);
    origins.push({ file, line });
  };
  readText(dir, OPENING).slice(0, -1).split('\n').forEach((line, i) => put(line, OPENING, i + 1));
  put('', OPENING, null);
  let listedIn = null;
  parts.forEach(({ name, lines }, n) => {
    if (n > 0) put('', name, null);
    put(marker(name), name, null);
    lines.forEach((line, i) => {
      const place = LIST_PLACE.exec(line);
      if (!place) {
        put(line === '' ? '' : '  ' + line, name, i + 1);
        return;
      }
      if (listedIn) refuse(path.join(dir, name), 'a second place for the inner functions (the first is in ' + listedIn + ')');
      listedIn = name;
      for (const listLine of functionList([...functions.keys()], '  ' + place[1])) put(listLine, name, i + 1);
    });
  });
  readText(dir, CLOSING).slice(0, -1).split('\n').forEach((line, i) => put(line, CLOSING, i + 1));
  return { text: out.join('\n') + '\n', functions: [...functions.keys()], origins };
}

// The source file and line that a line of the assembled text comes from, or null for a line the
// assembler wrote (a marker, a blank line between files).
function locate(assembled, line) {
  const origin = assembled.origins[line - 1];
  return origin && origin.line !== null ? origin : null;
}

// `app.js:LINE` and `app.js:LINE:COLUMN` in a message (a stack trace, a syntax error) named by
// their source file instead.
function nameSources(assembled, message, prefix) {
  return String(message).replace(/\bapp\.js:(\d+)(?::(\d+))?/g, (whole, line, column) => {
    const found = locate(assembled, Number(line));
    if (!found) return whole;
    // Every line of a source file but the opening's and the closing's is indented by two.
    const shift = found.file === OPENING || found.file === CLOSING ? 0 : 2;
    return prefix + found.file + ':' + found.line + (column ? ':' + Math.max(1, Number(column) - shift) : '');
  });
}

function main(argv) {
  if (argv.length !== 2) {
    process.stderr.write('usage: node assemble.js <ui/app folder> <output file>\n');
    return 2;
  }
  const [dir, output] = argv;
  let assembled;
  try {
    assembled = assemble(dir);
  } catch (error) {
    if (!(error instanceof AssemblyError)) throw error;
    process.stderr.write('assemble: ' + error.message + '\n');
    return 1;
  }
  const temp = output + '.part';
  fs.mkdirSync(path.dirname(output), { recursive: true });
  fs.writeFileSync(temp, assembled.text);
  fs.renameSync(temp, output);
  return 0;
}

module.exports = { assemble, locate, nameSources, marker, AssemblyError };

if (require.main === module) process.exitCode = main(process.argv.slice(2));
