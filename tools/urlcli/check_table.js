#!/usr/bin/env node
// Runs urlcli over the URL table and reports every row whose answer differs.
// Usage: node check_table.js <urlcli> <url_cases.json>
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');

const [cli, tablePath] = process.argv.slice(2);
const table = JSON.parse(fs.readFileSync(tablePath, 'utf8'));
const request = table.map((row) => JSON.stringify(row.base === undefined ? { input: row.input } : { input: row.input, base: row.base })).join('\n') + '\n';
const lines = execFileSync(cli, { input: request, encoding: 'utf8' }).trim().split('\n');
if (lines.length !== table.length) {
  console.error(`urlcli answered ${lines.length} lines for ${table.length} rows`);
  process.exit(1);
}

let failures = 0;
table.forEach((row, i) => {
  const got = JSON.parse(lines[i]);
  const expected = Object.fromEntries(Object.entries(row).filter(([k]) => !['input', 'base', 'reason'].includes(k)));
  const same = JSON.stringify(Object.entries(got).sort()) === JSON.stringify(Object.entries(expected).sort());
  if (!same) {
    failures++;
    console.error(`row ${i} ${JSON.stringify(row.input)}${row.base !== undefined ? ' against ' + JSON.stringify(row.base) : ''}\n` +
      `  expected ${JSON.stringify(expected)}\n  got      ${JSON.stringify(got)}`);
  }
});
console.log(`${table.length - failures}/${table.length} rows match`);
process.exit(failures === 0 ? 0 : 1);
