#!/usr/bin/env node
// Start-up benchmark of the real lumra-chat (not a test): median time from process start to the
// page's first script and to the answer of a first command, the memory of all its processes
// after 5 s idle, and the bridge round trip of a command that runs at once.
//
//   node bench/startup/startup.js [runs]     (LUMRA_BUILD_DIR selects the build, default build/)
//
// The page's first script is bridge.js, the first of four classic scripts at the end of the
// body; the engine keeps no resource timing for the lumra scheme, so that figure is the moment
// the document became interactive, after those scripts ran (an upper bound). The first command
// is show_window, sent over the DevTools protocol once the page's scripts have run (where the
// page's own first call starts), so it also includes finding and attaching to the page.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launchApp, stopApp, delay } = require('../../tests/e2e/support/app');
const { CdpSession } = require('../../tests/e2e/support/cdp');
const { processTree } = require('../support/processes');

const runs = Number(process.argv[2] || 5);
const ROUND_TRIPS = 300;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function targets(port) {
  return new Promise((resolve) => {
    const request = http.get({ host: '127.0.0.1', port, path: '/json/list', timeout: 1000 }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => { try { resolve(JSON.parse(body)); } catch { resolve([]); } });
    });
    request.on('error', () => resolve([]));
    request.on('timeout', () => { request.destroy(); resolve([]); });
  });
}


function pssKiB(pid) {
  try {
    const match = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

async function oneStart(measureIdle) {
  const app = await launchApp({ waitForPage: false });
  const spawnedAt = app.started;
  try {
    let target;
    while (!target) {
      if (app.exited) throw new Error(`lumra-chat exited: ${app.stderr}`);
      target = (await targets(app.port)).find((t) => t.type === 'page' && t.url.startsWith('lumra://app/'));
      if (!target) await delay(5);
    }
    const cdp = await CdpSession.connect(target.webSocketDebuggerUrl);
    app.cdp = cdp;
    // An evaluation that lands in the document before the page's own may never finish: retry.
    let first;
    for (let attempt = 0; first === undefined; attempt++) {
      try {
        first = await cdp.evaluate(`(async () => {
          while (document.readyState === 'loading') await new Promise((r) => setTimeout(r, 1));
          await lumraShell.invoke('show_window', {});
          return Date.now();
        })()`, 1000);
      } catch (error) {
        if (attempt > 20) throw error;
      }
    }
    const script = await cdp.evaluate(`new Promise((resolve) => {
      const wait = () => {
        const nav = performance.getEntriesByType('navigation')[0];
        if (nav && nav.domInteractive > 0) resolve(performance.timeOrigin + nav.domInteractive);
        else setTimeout(wait, 5);
      };
      wait();
    })`);
    const result = { script: script - spawnedAt, command: first - spawnedAt };
    if (measureIdle) {
      await delay(5000);
      const tree = processTree(app.child.pid);
      result.pssKiB = tree.reduce((sum, pid) => sum + pssKiB(pid), 0);
      result.processes = tree.length;
      const samples = await cdp.evaluate(`(async () => {
        const times = [];
        for (let i = 0; i < ${ROUND_TRIPS}; i++) {
          const t0 = performance.now();
          await lumraShell.invoke('show_window', {});
          times.push(performance.now() - t0);
        }
        return times;
      })()`, 60000);
      result.roundTrip = median(samples);
      result.roundTripP95 = [...samples].sort((a, b) => a - b)[Math.floor(samples.length * 0.95)];
    }
    return result;
  } finally {
    await stopApp(app);
  }
}

(async () => {
  const starts = [];
  for (let i = 0; i < runs; i++) {
    starts.push(await oneStart(i === runs - 1));
    process.stderr.write(`run ${i + 1}/${runs}: ${JSON.stringify(starts[i])}\n`);
  }
  const last = starts[starts.length - 1];
  const ms = (value) => `${value.toFixed(1)} ms`;
  console.log(`lumra-chat start-up, ${runs} runs (${path.relative(process.cwd(), process.env.LUMRA_BUILD_DIR || 'build')})`);
  const line = (label, value) => console.log(`  ${label.padEnd(50)}: ${value}`);
  line('process start -> page scripts ran (interactive)', `median ${ms(median(starts.map((s) => s.script)))}`);
  line('process start -> answer of a first command', `median ${ms(median(starts.map((s) => s.command)))}`);
  line(`PSS after 5 s idle (${last.processes} processes)`, `${(last.pssKiB / 1024).toFixed(1)} MiB`);
  line(`bridge round trip (show_window, ${ROUND_TRIPS} calls)`,
    `median ${ms(last.roundTrip)}, p95 ${ms(last.roundTripP95)}`);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
