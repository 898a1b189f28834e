#!/usr/bin/env node
// Timeline benchmark (not a test): the real lumra-chat and the same page in the system's
// Chromium with the stand-in bridge, side by side in one run against the development server on
// loopback. Ben (another Chromium page) posts; Ada reads in the real program, Cleo reads in
// Chromium. Figures are medians of the runs, printed as ours/Chromium ratios beside the
// absolutes:
//   1. a live burst of messages from Ben: last post -> last message drawn, CPU seconds of the
//      reader's processes, long tasks over 50 ms (and the longest);
//   2. histories: time to open the conversation (first page drawn), time to page back through
//      all of it by scrolling to the top, the tasks over 100 ms while paging and the longest, the
//      CPU of the reader's processes while paging and of it in llvmpipe's threads (OpenGL drawn
//      in software), PSS after, DOM nodes after; and the time and CPU a page costs fetched
//      through the bridge alone (the server's answer carried to the page, nothing opened or drawn);
//   3. one message from Ben's Enter to the reader's screen, with 0 and with N messages loaded.
//
//   node bench/timeline/timeline.js [--runs=3] [--burst=2000] [--over=500] [--history=1000,10000,50000]
//                                   [--loaded=5000] [--cap=600]
// --over is the time in ms the burst is posted over (through the server's burst hook, which
// sends each message to the readers as an ordinary frame). --trace=FILE traces the program's
// bursts and sums up their long tasks.
// --profile=FILE takes a CPU profile of each reader's page over its first paging run of each
// history (FILE.<size>.<reader>.cpuprofile), prints the functions that took the most time, and
// the CPU of each kind of process and of the busiest threads while paging (the program's own
// process holds the shell and the bridge). The profiler slows the page: time other runs.
// --cap bounds one paging run in seconds; a capped run prints how many messages it got.
// --burst=0 leaves out the bursts and the delivery with nothing loaded; --loaded=0 leaves out
// the delivery with messages loaded.
// LUMRA_BUILD_DIR selects the build (default build-bench/). The program's page must keep its
// test-only block, which a normal build leaves out; make that build with
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMRA_PAGE_TEST_HOOKS=ON
//   cmake --build build-bench -j4 --target lumra-chat
'use strict';

const fs = require('node:fs');
const path = require('node:path');
if (!process.env.LUMRA_BUILD_DIR) process.env.LUMRA_BUILD_DIR = path.resolve(__dirname, '..', '..', 'build-bench');
const { delay } = require('../../tests/e2e/support/app');
const { launchBrowser, serveUi } = require('../../tests/ui/support/browser');
const { signedInPage, makeChannel } = require('../../tests/ui/support/chat-pages');
const { startServer } = require('../../devserver/app.js');
const { cpuSeconds, threadCpuSeconds, threadCpuByName, pssMiB, processTree, processKind } = require('../support/processes');
const { benchArgs, launchReaderBrowser, stopProgramsOnSignal, median, READER_SETUP, takeLongTasks, chromiumReader, programReader, sealBatch, seed } = require('../support/readers');

const args = benchArgs();
const RUNS = Number(args.runs || 3);
const number = (value, fallback) => (value !== undefined ? Number(value) : fallback);
const BURST = number(args.burst, 2000);
// --history= (empty) runs no history sizes, only the one --loaded needs.
const HISTORY = String(args.history !== undefined ? args.history : '1000,10000,50000').split(',').filter(Boolean).map(Number);
const LOADED = number(args.loaded, 5000);
const CAP_S = Number(args.cap || 600);
// The burst is posted over this many milliseconds.
const BURST_MS = Number(args.over || 500);
// --trace=FILE: the program's bursts are traced into FILE (FILE.<run> for several runs), and
// their long tasks are summed up.
const TRACE = args.trace || '';
const PROFILE = args.profile || '';

// Resolves with Date.now() at the first check that finds a message row containing `marker`
// as the last row drawn.
const waitForLast = (marker, timeoutMs) => `new Promise((resolve) => {
  const rows = document.getElementById('timeline').getElementsByClassName('msg');
  const end = Date.now() + ${timeoutMs};
  const check = () => {
    const last = rows[rows.length - 1];
    if (last && last.textContent.includes(${JSON.stringify(marker)})) return resolve(Date.now());
    if (Date.now() > end) return resolve(null);
    setTimeout(check, 4);
  };
  check();
})`;

const openConversation = (id) => `(async () => {
  const app = window.__app;
  const timeline = document.getElementById('timeline');
  await new Promise((r) => requestAnimationFrame(() => r()));
  const t0 = performance.now();
  app.selectChannel(${id});
  for (;;) {
    const entry = app.state.convs.get(${id});
    if (entry && entry.loaded && !entry.loading) break;
    await new Promise((r) => setTimeout(r, 1));
  }
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  return performance.now() - t0;
})()`;

// Scrolls to the top again and again until the start banner shows; answers the time taken, the
// number of messages held, and the time the first and the last 1,000 messages took (the same
// when an older page costs the same however much is held).
const pageBack = (id, capS) => `(async () => {
  const app = window.__app;
  const timeline = document.getElementById('timeline');
  const entry = app.state.convs.get(${id});
  const t0 = performance.now();
  let capped = false;
  const marks = [[entry.items.length, t0]];
  while (!timeline.querySelector('.timeline-start')) {
    if (performance.now() - t0 > ${capS * 1000}) { capped = true; break; }
    timeline.scrollTop = 0;
    timeline.dispatchEvent(new Event('scroll'));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    while (entry.loading) await new Promise((r) => setTimeout(r, 2));
    marks.push([entry.items.length, performance.now()]);
  }
  const span = (from, to) => {
    const a = marks.find((m) => m[0] >= from);
    const b = marks.find((m) => m[0] >= to);
    return a && b && b[0] > a[0] ? ((b[1] - a[1]) / (b[0] - a[0])) * 1000 : NaN;
  };
  const held = entry.items.length;
  return { ms: performance.now() - t0, held, capped, first: span(marks[0][0], marks[0][0] + 1000), last: span(held - 1000, held) };
})()`;

const domNodes = `document.getElementsByTagName('*').length`;

// Every older page of the history fetched through the bridge alone, one after another, as paging
// asks for them, with nothing opened or drawn: what the way to the server and back costs a page.
// Answers the time taken and the number of pages.
const pagesThroughBridge = (id) => `(async () => {
  const t0 = performance.now();
  let cursor = null;
  let pages = 0;
  for (;;) {
    const reply = await window.LumraBridge.api('GET', 'channels/${id}/messages' + (cursor !== null ? '?before=' + cursor : ''));
    pages++;
    if (!reply.has_more || !reply.messages.length) break;
    cursor = reply.messages[0].id;
  }
  return { ms: performance.now() - t0, pages };
})()`;

// ---------------------------------------------------------------------------------------------
// Readers

// ---------------------------------------------------------------------------------------------
// Ben's side: seal messages in his page, then post them as fast as the server takes them (a
// burst), or hand them to the server many at once (a history).

// Posts the sealed bodies as Ben through the server's burst hook, spread over `overMs`: each goes
// to the readers as an ordinary message frame on their sockets. Answers Date.now() at the last.
async function burst(server, benId, channelId, bodies, overMs) {
  const response = await fetch(`${server.origins.base}/__test/burst`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: benId, channel: channelId, bodies, over_ms: overMs }),
  });
  const answer = await response.json();
  if (response.status !== 200 || answer.posted !== bodies.length) throw new Error(`the burst was not posted: ${JSON.stringify(answer)}`);
  return answer.last_at;
}

// Writes the trace and prints each main-thread task over 50 ms with what its time went to.
function traceSummary(events, file) {
  fs.writeFileSync(file, JSON.stringify({ traceEvents: events }));
  const main = events.find((e) => e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain');
  const onMain = events.filter((e) => main && e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.dur);
  const tasks = onMain.filter((e) => e.name === 'RunTask' && e.dur > 50000);
  for (const task of tasks) {
    const parts = {};
    for (const e of onMain) {
      if (e === task || e.ts < task.ts || e.ts + e.dur > task.ts + task.dur) continue;
      const name = e.name === 'FunctionCall' && e.args && e.args.data ? `FunctionCall ${e.args.data.functionName || ''}@${(e.args.data.url || '').split('/').pop()}:${e.args.data.lineNumber}` : e.name;
      parts[name] = (parts[name] || 0) + e.dur / 1000;
    }
    const top = Object.entries(parts).sort((a, b) => b[1] - a[1]).slice(0, 12).map(([k, v]) => `${k} ${v.toFixed(1)}`);
    process.stderr.write(`long task ${(task.dur / 1000).toFixed(1)} ms: ${top.join(', ')}\n`);
  }
}

// Ben types into his composer and presses Enter; answers Date.now() at the key press.
async function benSends(ben, text) {
  await ben.page.fill('#composer-input', text);
  const at = await ben.page.evaluate(() => Date.now());
  await ben.page.press('#composer-input', 'Enter');
  return at;
}

async function channelFor(ben, readers, name) {
  const id = await makeChannel(ben, [1, 3], { name });
  for (const reader of readers) {
    await reader.evaluate(`(async () => { await window.__app.refreshDirectory(); await window.__app.refreshChannel(${id}); return true; })()`);
  }
  return id;
}

// CPU seconds so far of each kind of process in a reader's tree: the engine's --type, "browser"
// for the program or Chromium itself (the program's renderers keep the command line of the
// zygote they are forked from, and count as "zygote").
function cpuByKind(pid) {
  const kinds = {};
  for (const one of processTree(pid)) {
    const kind = processKind(one).split(' ')[0];
    kinds[kind] = (kinds[kind] || 0) + cpuSeconds([one]);
  }
  return kinds;
}

// The same, and the threads that took the most, as changes since `before` ({kinds, threads}).
function cpuSplit(pid) {
  return { kinds: cpuByKind(pid), threads: threadCpuByName(pid) };
}

function cpuSplitSince(pid, before) {
  const now = cpuSplit(pid);
  const since = (a, b) => Object.entries(a).map(([k, s]) => [k, Number((s - (b[k] || 0)).toFixed(2))]).filter(([, s]) => s > 0).sort((x, y) => y[1] - x[1]);
  return { kinds: Object.fromEntries(since(now.kinds, before.kinds)), threads: Object.fromEntries(since(now.threads, before.threads).slice(0, 14)) };
}

// Writes the profile and prints the functions with the most time of their own, and the page's
// scripts' functions with the most time with what they call.
function profileSummary(profile, file) {
  fs.writeFileSync(file, JSON.stringify(profile));
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children || []) parent.set(c, n.id);
  const self = new Map();
  const gaps = profile.timeDeltas || [];
  profile.samples.forEach((id, i) => self.set(id, (self.get(id) || 0) + (gaps[i + 1] || 0)));
  const name = (n) => `${n.callFrame.functionName || '(anonymous)'} ${(n.callFrame.url || '').split('/').pop()}:${n.callFrame.lineNumber + 1}`;
  const own = new Map();
  const total = new Map();
  let all = 0;
  for (const [id, us] of self) {
    all += us;
    own.set(name(nodes.get(id)), (own.get(name(nodes.get(id))) || 0) + us);
    const seen = new Set();
    for (let at = id; at !== undefined; at = parent.get(at)) {
      const key = name(nodes.get(at));
      if (seen.has(key)) continue;
      seen.add(key);
      total.set(key, (total.get(key) || 0) + us);
    }
  }
  const top = (map, count) => [...map].sort((a, b) => b[1] - a[1]).slice(0, count).map(([k, us]) => `    ${(us / 1000).toFixed(0).padStart(7)} ms  ${k}`).join('\n');
  process.stderr.write(`profile ${file}: ${(all / 1000).toFixed(0)} ms sampled\n  own time:\n${top(own, 25)}\n  with callees (page scripts):\n` +
    `${top(new Map([...total].filter(([k]) => /\.js:/.test(k))), 25)}\n`);
}

// ---------------------------------------------------------------------------------------------

(async () => {
  const started = Date.now();
  const server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  const site = await serveUi();
  const benBrowser = await launchBrowser();
  const readerBrowser = await launchReaderBrowser();
  const readers = [];
  stopProgramsOnSignal(() => readers.map((r) => r.app));
  const log = (text) => process.stderr.write(`[${((Date.now() - started) / 1000).toFixed(0)} s] ${text}\n`);
  try {
    const ben = await signedInPage(benBrowser, site, server, 'ben@harbor.test');
    const benId = await ben.page.evaluate(() => window.__app.state.me.id);
    log('Ben signed in');
    readers.push(await programReader(server, 'ada@harbor.test'));
    log('Ada signed in in the program');
    readers.push(await chromiumReader(readerBrowser, site, server, 'cleo@harbor.test'));
    log('Cleo signed in in Chromium');
    for (const r of readers) await r.evaluate(READER_SETUP);
    const results = { burst: {}, history: {}, fetch: {}, delivery: {} };
    for (const r of readers) {
      results.burst[r.name] = [];
      results.delivery[r.name] = { 0: [], [LOADED]: [] };
    }

    // 3a. Delivery with nothing loaded, and 1. bursts, each run in a fresh conversation.
    for (let run = 0; BURST > 0 && run < RUNS; run++) {
      const id = await channelFor(ben, readers, `Burst ${run}`);
      await ben.page.evaluate((cid) => window.__app.selectChannel(cid), id);
      for (const r of readers) await r.evaluate(openConversation(id));
      const first = `deliver-empty-${run}`;
      const waits = readers.map((r) => r.evaluate(waitForLast(first, 30000)));
      const sent = await benSends(ben, first);
      (await Promise.all(waits)).forEach((at, i) => results.delivery[readers[i].name][0].push(at === null ? NaN : at - sent));
      log(`delivery with 0 loaded: ${JSON.stringify(readers.map((r) => results.delivery[r.name][0][run]))}`);
      // Ben's own page leaves the conversation so his drawing does not share the machine.
      await ben.page.evaluate(() => { window.__app.state.active = null; });
      const texts = [];
      for (let i = 0; i < BURST; i++) texts.push(`burst-${run}-${i}`);
      const bodies = await sealBatch(ben, id, texts);
      for (const r of readers) await r.evaluate(takeLongTasks);
      const cpu0 = readers.map((r) => cpuSeconds(r.pid));
      const last = `burst-${run}-${BURST - 1}`;
      const drawn = readers.map((r) => r.evaluate(waitForLast(last, 600000)));
      const tracing = Boolean(TRACE);
      if (tracing) await readers[0].traceStart();
      const postStart = Date.now();
      const posted = await burst(server, benId, id, bodies, BURST_MS);
      const at = await Promise.all(drawn);
      if (tracing) traceSummary(await readers[0].traceStop(), RUNS > 1 ? `${TRACE}.${run + 1}` : TRACE);
      for (let i = 0; i < readers.length; i++) {
        const r = readers[i];
        const cpu = cpuSeconds(r.pid) - cpu0[i];
        const long = await r.evaluate(takeLongTasks);
        results.burst[r.name].push({
          lag: at[i] === null ? NaN : (at[i] - posted) / 1000, cpu, long: long.length, longest: long.length ? Math.max(...long) : 0,
          posting: (posted - postStart) / 1000,
        });
      }
      log(`burst run ${run + 1}/${RUNS}: ${JSON.stringify(readers.map((r) => results.burst[r.name][run]))}`);
    }

    // 2. Histories, and 3b. delivery with LOADED messages loaded.
    const sizes = [...HISTORY];
    if (LOADED > 0 && !sizes.includes(LOADED)) sizes.push(LOADED);
    for (const size of sizes.sort((a, b) => a - b)) {
      const id = await channelFor(ben, readers, `History ${size}`);
      await seed(server, ben, benId, id, size, `history-${size}`);
      log(`seeded ${size}`);
      const figures = Object.fromEntries(readers.map((r) => [r.name, []]));
      // A fresh entry for every run: the conversation is forgotten and opened again.
      const runs = HISTORY.includes(size) ? RUNS : 1;
      const fetches = Object.fromEntries(readers.map((r) => [r.name, []]));
      for (let run = 0; HISTORY.includes(size) && run < runs; run++) {
        for (const r of (run % 2 ? [...readers].reverse() : readers)) {
          const cpu0 = cpuSeconds(r.pid);
          const fetched = await r.evaluate(pagesThroughBridge(id));
          fetches[r.name].push({ ms: fetched.ms / fetched.pages, cpu: ((cpuSeconds(r.pid) - cpu0) * 1000) / fetched.pages });
        }
      }
      for (let run = 0; run < runs; run++) {
        for (const r of (run % 2 ? [...readers].reverse() : readers)) {
          await r.evaluate(`(() => { const a = window.__app; a.renderEmptyConversation(); a.state.convs.delete(${id}); return true; })()`);
          await r.evaluate(`new Promise((r) => setTimeout(() => r(true), 300))`);
          const pss0 = pssMiB(r.pid);
          const open = await r.evaluate(openConversation(id));
          await r.evaluate(takeLongTasks);
          const profiling = Boolean(PROFILE) && run === 0;
          const split0 = profiling ? cpuSplit(r.pid) : null;
          const devtools = profiling ? (r.app ? r.app.cdp : await r.devtools()) : null;
          if (devtools) {
            await devtools.send('Profiler.enable');
            await devtools.send('Profiler.setSamplingInterval', { interval: 500 });
            await devtools.send('Profiler.start');
          }
          const cpu0 = [cpuSeconds(r.pid), threadCpuSeconds(r.pid, 'llvmpipe')];
          const back = await r.evaluate(pageBack(id, CAP_S));
          const cpu = [cpuSeconds(r.pid) - cpu0[0], threadCpuSeconds(r.pid, 'llvmpipe') - cpu0[1]];
          if (profiling) {
            log(`history ${size} ${r.name}: CPU while paging by process kind and thread ${JSON.stringify(cpuSplitSince(r.pid, split0))}`);
            profileSummary((await devtools.send('Profiler.stop', {}, 120000)).profile, `${PROFILE}.${size}.${r.name}.cpuprofile`);
          }
          const long = await r.evaluate(takeLongTasks);
          await r.evaluate(`new Promise((r) => setTimeout(() => r(true), 500))`);
          const f = {
            open, back: back.ms / 1000, held: back.held, capped: back.capped, first: back.first, last: back.last,
            long: long.filter((d) => d > 100).length, longest: long.length ? Math.max(...long) : 0, cpu: cpu[0], llvmpipe: cpu[1],
            pss: pssMiB(r.pid), growth: pssMiB(r.pid) - pss0, nodes: await r.evaluate(domNodes),
          };
          figures[r.name].push(f);
          log(`history ${size} run ${run + 1}/${runs} ${r.name}: ${JSON.stringify(f)}`);
        }
      }
      if (HISTORY.includes(size)) results.history[size] = figures;
      if (HISTORY.includes(size)) results.fetch[size] = fetches;
      if (LOADED > 0 && size === LOADED) {
        await ben.page.evaluate((cid) => window.__app.selectChannel(cid), id);
        // Paging left the readers at the start; each scrolls back down until the newest message
        // is drawn and the view is at the bottom, as a reader of a long conversation is.
        const newest = `history-${size} ${size - 1}`;
        for (const r of readers) {
          const reached = await r.evaluate(`(async () => {
            const t = document.getElementById('timeline');
            for (let i = 0; i < 2000; i++) {
              t.scrollTop = t.scrollHeight;
              t.dispatchEvent(new Event('scroll'));
              await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
              const rows = t.getElementsByClassName('msg');
              const last = rows[rows.length - 1];
              if (last && last.textContent.includes(${JSON.stringify(newest)}) && t.scrollHeight - t.scrollTop - t.clientHeight < 2) return true;
            }
            return false;
          })()`);
          if (!reached) throw new Error(`${r.name} did not scroll back to the newest message`);
        }
        for (let run = 0; run < RUNS; run++) {
          const text = `deliver-loaded-${run}`;
          const waits = readers.map((r) => r.evaluate(waitForLast(text, 60000)));
          await delay(200);
          const sent = await benSends(ben, text);
          (await Promise.all(waits)).forEach((at, i) => results.delivery[readers[i].name][LOADED].push(at === null ? NaN : at - sent));
          log(`delivery with ${LOADED} loaded: ${JSON.stringify(readers.map((r) => results.delivery[r.name][LOADED][run]))}`);
        }
        await ben.page.evaluate(() => { window.__app.state.active = null; });
      }
    }

    // ------------------------------------------------------------------------------------------
    const [ours, theirs] = readers.map((r) => r.name);
    const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b !== 0 ? (a / b).toFixed(2) : '-');
    const fmt = (v, digits = 2) => (Number.isFinite(v) ? v.toFixed(digits) : '-');
    const row = (label, a, b, unit, digits) => console.log(`  ${label.padEnd(44)} ${(fmt(a, digits) + unit).padStart(12)} ${(fmt(b, digits) + unit).padStart(12)} ${ratio(a, b).padStart(8)}`);
    console.log(`timeline benchmark, medians of ${RUNS} runs (${path.relative(process.cwd(), process.env.LUMRA_BUILD_DIR || 'build') || '.'})`);
    console.log(`  ${''.padEnd(44)} ${ours.padStart(12)} ${theirs.padStart(12)} ${'ratio'.padStart(8)}`);
    const pick = (list, key) => median(list.map((x) => x[key]));
    const b = results.burst;
    if (BURST > 0) {
      console.log(`live burst of ${BURST} messages from another user`);
      row('posted over', pick(b[ours], 'posting'), pick(b[theirs], 'posting'), ' s', 2);
      row('last post -> last drawn', pick(b[ours], 'lag'), pick(b[theirs], 'lag'), ' s', 2);
      row('CPU of the reader', pick(b[ours], 'cpu'), pick(b[theirs], 'cpu'), ' s', 2);
      row('long tasks over 50 ms', pick(b[ours], 'long'), pick(b[theirs], 'long'), '', 0);
      row('longest task', pick(b[ours], 'longest'), pick(b[theirs], 'longest'), ' ms', 0);
    }
    for (const size of HISTORY) {
      const f = results.history[size];
      console.log(`history of ${size} messages`);
      row('open the conversation', pick(f[ours], 'open'), pick(f[theirs], 'open'), ' ms', 1);
      row('page back through all', pick(f[ours], 'back'), pick(f[theirs], 'back'), ' s', 2);
      row('messages held after paging', pick(f[ours], 'held'), pick(f[theirs], 'held'), '', 0);
      row('paging the first 1,000 (per 1,000)', pick(f[ours], 'first'), pick(f[theirs], 'first'), ' ms', 0);
      row('paging the last 1,000 (per 1,000)', pick(f[ours], 'last'), pick(f[theirs], 'last'), ' ms', 0);
      row('tasks over 100 ms while paging', pick(f[ours], 'long'), pick(f[theirs], 'long'), '', 0);
      row('longest task while paging', pick(f[ours], 'longest'), pick(f[theirs], 'longest'), ' ms', 0);
      row('CPU of the reader while paging', pick(f[ours], 'cpu'), pick(f[theirs], 'cpu'), ' s', 2);
      row('  of it in llvmpipe threads', pick(f[ours], 'llvmpipe'), pick(f[theirs], 'llvmpipe'), ' s', 2);
      const g = results.fetch[size];
      row('a page through the bridge alone', pick(g[ours], 'ms'), pick(g[theirs], 'ms'), ' ms', 2);
      row('  CPU of the reader for it', pick(g[ours], 'cpu'), pick(g[theirs], 'cpu'), ' ms', 2);
      if (f[ours].some((x) => x.capped) || f[theirs].some((x) => x.capped)) console.log(`  (paging stopped at the ${CAP_S} s cap)`);
      row('PSS after', pick(f[ours], 'pss'), pick(f[theirs], 'pss'), ' MiB', 0);
      row('PSS growth (open + paging)', pick(f[ours], 'growth'), pick(f[theirs], 'growth'), ' MiB', 0);
      row('DOM nodes after', pick(f[ours], 'nodes'), pick(f[theirs], 'nodes'), '', 0);
    }
    const d = results.delivery;
    if (BURST > 0 || LOADED > 0) console.log('one message from Enter to the other screen');
    if (BURST > 0) row('with 0 loaded', median(d[ours][0]), median(d[theirs][0]), ' ms', 0);
    if (LOADED > 0) row(`with ${LOADED} loaded`, median(d[ours][LOADED]), median(d[theirs][LOADED]), ' ms', 0);
    await ben.close();
  } finally {
    for (const r of readers) await r.close().catch(() => {});
    await benBrowser.close();
    await readerBrowser.close();
    await site.close();
    await server.close();
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
