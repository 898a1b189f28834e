#!/usr/bin/env node
// Start-up benchmark of the real lumra-chat (not a test): median time from process start to the
// page's first script and to the answer of a first command, the memory of all its processes
// after 5 s idle (RSS and PSS summed over the processes, medians of the runs, and each kind of
// process of the median run), and the bridge round trip of a command that runs at once.
//
//   node bench/startup/startup.js [runs] [--json]   (LUMRA_BUILD_DIR selects the build, default build/)
//
// --json adds one last line, "json " and the figures of every run, for a script that compares
// two builds. RSS summed over processes counts shared pages once per process; PSS shares them out,
// with other programs too, so it falls when other programs of the same libraries run (other Qt
// WebEngine programs, say); the resident pages counted once (as root) are what the program
// holds whatever else runs.
// LUMRA_BENCH_APP_ENV, a JSON object, adds variables to the program's environment (for a
// comparison in one build).
//
// The page's first script is bridge.js, the first of four classic scripts at the end of the
// body; the engine keeps no resource timing for the lumra scheme, so that figure is the moment
// the document became interactive, after those scripts ran (an upper bound). The first command
// is show_window, sent over the DevTools protocol once the page's scripts have run (where the
// page's own first call starts), so it also includes finding and attaching to the page.
'use strict';

const path = require('node:path');
const { launchApp, stopApp, delay, devtoolsTargets } = require('../../tests/e2e/support/app');
const { CdpSession } = require('../../tests/e2e/support/cdp');
const { treeMemory } = require('../support/processes');

const positional = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const runs = Number(positional[0] || 5);
const JSON_OUT = process.argv.includes('--json');
const ROUND_TRIPS = 300;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function oneStart(measureRoundTrips) {
  const app = await launchApp({ waitForPage: false, env: JSON.parse(process.env.LUMRA_BENCH_APP_ENV || '{}') });
  const spawnedAt = app.started;
  try {
    let target;
    while (!target) {
      if (app.exited) throw new Error(`lumra-chat exited: ${app.stderr}`);
      target = (await devtoolsTargets(app).catch(() => [])).find((t) => t.type === 'page' && t.url.startsWith('lumra://app/'));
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
    await delay(5000);
    const memory = treeMemory(app.child.pid);
    result.rssKiB = memory.rssKiB;
    result.pssKiB = memory.pssKiB;
    result.pssAnonKiB = memory.pssAnonKiB;
    result.footprintKiB = memory.footprintKiB;
    result.processes = memory.processes.map(({ pid, ...rest }) => rest);
    if (measureRoundTrips) {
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
    const { processes, ...figures } = starts[i];
    process.stderr.write(`run ${i + 1}/${runs}: ${JSON.stringify(figures)}\n`);
  }
  const last = starts[starts.length - 1];
  const ms = (value) => `${value.toFixed(1)} ms`;
  const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
  console.log(`lumra-chat start-up, ${runs} runs (${path.relative(process.cwd(), process.env.LUMRA_BUILD_DIR || 'build')})`);
  const line = (label, value) => console.log(`  ${label.padEnd(50)}: ${value}`);
  line('process start -> page scripts ran (interactive)', `median ${ms(median(starts.map((s) => s.script)))}`);
  line('process start -> answer of a first command', `median ${ms(median(starts.map((s) => s.command)))}`);
  const pss = median(starts.map((s) => s.pssKiB));
  line('PSS after 5 s idle, all processes', `median ${mib(pss)}`);
  line('  of it anonymous (not shared with other programs)', `median ${mib(median(starts.map((s) => s.pssAnonKiB)))}`);
  line('RSS after 5 s idle, summed over the processes', `median ${mib(median(starts.map((s) => s.rssKiB)))}`);
  if (last.footprintKiB !== null) {
    line('resident pages of all processes, each once', `median ${mib(median(starts.map((s) => s.footprintKiB)))}`);
  }
  // The run whose PSS is nearest the median shows where the memory is.
  const typical = starts.reduce((best, s) => (Math.abs(s.pssKiB - pss) < Math.abs(best.pssKiB - pss) ? s : best));
  console.log(`  processes of a median run (${typical.processes.length}): kind, RSS, PSS (anonymous / file / shared)`);
  for (const p of typical.processes) {
    console.log(`    ${p.kind.padEnd(48)} ${mib(p.rssKiB).padStart(10)} ${mib(p.pssKiB).padStart(10)}` +
      `  (${mib(p.pssAnonKiB)} / ${mib(p.pssFileKiB)} / ${mib(p.pssShmemKiB)})`);
  }
  line(`bridge round trip (show_window, ${ROUND_TRIPS} calls)`,
    `median ${ms(last.roundTrip)}, p95 ${ms(last.roundTripP95)}`);
  if (JSON_OUT) console.log(`json ${JSON.stringify(starts)}`);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
