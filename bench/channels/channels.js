#!/usr/bin/env node
// Conversation-count benchmark (not a test): the real lumra-chat and the same page in the
// system's Chromium with the stand-in bridge, side by side in one run against the development
// server on loopback. Ben (another Chromium page) makes the conversations; Ada reads in the real
// program, Cleo in Chromium. For each count of conversations in the list (20, 200, 1,000 by
// default, made one after the other), medians of the runs, ours/Chromium ratios beside the
// absolutes:
//   - start to list: the page loaded again with the user signed in (as at a start of the
//     program), from the document's start until every row is drawn and those in view have their
//     names (the first screen), and until every row has its name;
//   - the list drawn from nothing (what one call draws: a long list makes its first rows at once
//     and the rest at the next frames), and drawn again after one arrival, with its layout;
//   - switching between two loaded conversations, and to a fresh one (until its first page is
//     drawn), with the layout;
//   - PSS of the reader's processes after all that.
// The last lines give each figure at the largest count over the smallest, for ours and Chromium.
//
//   node bench/channels/channels.js [--runs=3] [--counts=20,200,1000] [--switches=7] [--only=chromium]
// --only=chromium leaves the program out (a dry run of the benchmark without a build).
// LUMRA_BUILD_DIR selects the build (default build-bench/), made with -DLUMRA_PAGE_TEST_HOOKS=ON
// as bench/timeline says.
'use strict';

const path = require('node:path');
if (!process.env.LUMRA_BUILD_DIR) process.env.LUMRA_BUILD_DIR = path.resolve(__dirname, '..', '..', 'build-bench');
const { launchBrowser, serveUi } = require('../../tests/ui/support/browser');
const { signedInPage } = require('../../tests/ui/support/chat-pages');
const { startServer } = require('../../devserver/app.js');
const { pssMiB } = require('../support/processes');
const { benchArgs, launchReaderBrowser, stopProgramsOnSignal, median, READER_SETUP, chromiumReader, programReader, seed } = require('../support/readers');

const args = benchArgs();
const RUNS = Number(args.runs || 3);
const COUNTS = String(args.counts || '20,200,1000').split(',').filter(Boolean).map(Number).sort((a, b) => a - b);
const SWITCHES = Number(args.switches || 7);
const CHROMIUM_ONLY = args.only === 'chromium';
// Users of the development server's seed: Ada reads in the program, Cleo in Chromium.
const ADA = 1;
const CLEO = 3;

// Runs in every new document of a reader: notes when the list first holds the number of rows
// the benchmark asked for (kept in sessionStorage across the reload) with a name in every row in
// view, and when every row has its name.
const LIST_WATCH = `(() => {
  const want = Number(sessionStorage.getItem('bench-rows') || 0);
  if (!want) return;
  const check = () => {
    const list = document.getElementById('conversations');
    const rows = list ? list.getElementsByClassName('conv-row') : [];
    if (rows.length >= want) {
      const box = list.getBoundingClientRect();
      let inView = true;
      let all = true;
      for (const row of rows) {
        if (!row.textContent.includes('Decrypting')) continue;
        all = false;
        const r = row.getBoundingClientRect();
        if (r.bottom > box.top && r.top < box.bottom) inView = false;
      }
      if (inView && window.__listShown === undefined) window.__listShown = performance.now();
      if (all) {
        window.__listNamed = performance.now();
        return;
      }
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
})()`;

const settle = `new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(true), 0)))`;

// Style and layout of the whole page, forced at once.
const LAYOUT = `document.body.offsetHeight; document.getElementById('conversations').getBoundingClientRect();`;

const drawFromNothing = `(async () => {
  await ${settle};
  const list = document.getElementById('conversations');
  list.textContent = '';
  const t0 = performance.now();
  window.__app.renderSidebar();
  ${LAYOUT}
  return performance.now() - t0;
})()`;

// One arrival in the conversation at the bottom of the list: it moves to the top, unread.
const drawAfterArrival = `(async () => {
  await ${settle};
  const app = window.__app;
  const all = app.sortedChannels();
  const channel = all[all.length - 1];
  channel.last_message_at = new Date().toISOString();
  channel.unread = (Number(channel.unread) || 0) + 1;
  const t0 = performance.now();
  app.renderSidebar();
  ${LAYOUT}
  return performance.now() - t0;
})()`;

const switchLoaded = (a, b, times) => `(async () => {
  const app = window.__app;
  const times = [];
  for (const id of [${a}, ${b}]) {
    app.selectChannel(id);
    while (!(app.state.convs.get(id) && app.state.convs.get(id).loaded && !app.state.convs.get(id).loading)) await new Promise((r) => setTimeout(r, 2));
  }
  for (let i = 0; i < ${times}; i++) {
    await ${settle};
    const t0 = performance.now();
    app.selectChannel(i % 2 ? ${b} : ${a});
    ${LAYOUT}
    times.push(performance.now() - t0);
  }
  return times;
})()`;

const switchFresh = (id) => `(async () => {
  const app = window.__app;
  app.state.convs.delete(${id});
  await ${settle};
  const t0 = performance.now();
  app.selectChannel(${id});
  for (;;) {
    const entry = app.state.convs.get(${id});
    if (entry && entry.loaded && !entry.loading) break;
    await new Promise((r) => setTimeout(r, 0));
  }
  ${LAYOUT}
  return performance.now() - t0;
})()`;

// Ben makes `count` channels with Ada and Cleo, a few at a time; answers their ids.
async function makeChannels(ben, from, count) {
  return ben.page.evaluate(async ({ from: first, count: n, members }) => {
    const app = window.__app;
    const lc = window.LumraCrypto;
    await app.refreshDirectory();
    const one = async (i) => {
      const uid = lc.uuid();
      const key = await lc.newChannelKey();
      const envelopes = await Promise.all([app.state.me.id, ...members].map((person) => app.wrapFor(person, { uid }, key, 1)));
      const meta = await app.sealMeta({ uid }, key, 1, { name: `team ${first + i}`, topic: '' });
      const record = await window.LumraBridge.api('POST', 'channels', { kind: 'channel', uid, members, envelopes, everyone: false, meta });
      app.keepChannel(record);
      return record.id;
    };
    const ids = [];
    for (let i = 0; i < n; i += 20) {
      const batch = [];
      for (let j = i; j < Math.min(n, i + 20); j++) batch.push(one(j));
      ids.push(...await Promise.all(batch));
    }
    return ids;
  }, { from, count, members: CHROMIUM_ONLY ? [CLEO] : [ADA, CLEO] });
}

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
    if (!CHROMIUM_ONLY) readers.push(await programReader(server, 'ada@harbor.test'));
    readers.push(await chromiumReader(readerBrowser, site, server, 'cleo@harbor.test'));
    log('Ada signed in in the program, Cleo in Chromium');
    for (const r of readers) await r.addInitScript(LIST_WATCH);
    // Two conversations to switch between, with a page of history each, and one to open fresh.
    const [a, b, fresh] = await makeChannels(ben, 0, 3);
    for (const id of [a, b, fresh]) await seed(server, ben, benId, id, 60, `switch ${id}`);
    let made = 3;
    const results = {};
    for (const count of COUNTS) {
      if (count > made) {
        await makeChannels(ben, made, count - made);
        made = count;
      }
      log(`${made} conversations made`);
      const figures = Object.fromEntries(readers.map((r) => [r.name, []]));
      for (let run = 0; run < RUNS; run++) {
        for (const r of (run % 2 ? [...readers].reverse() : readers)) {
          await r.evaluate(`(sessionStorage.setItem('bench-rows', '${count}'), true)`);
          await r.reload();
          const shown = await r.evaluate(`new Promise((resolve) => {
            const end = Date.now() + 300000;
            const wait = () => (window.__listNamed !== undefined ? resolve([window.__listShown, window.__listNamed]) : Date.now() > end ? resolve([null, null]) : setTimeout(wait, 20));
            wait();
          })`);
          await r.evaluate(READER_SETUP);
          await r.evaluate(`new Promise((r) => setTimeout(() => r(true), 1000))`);
          const f = {
            start: shown[0],
            named: shown[1],
            fromNothing: await r.evaluate(drawFromNothing),
            arrival: await r.evaluate(drawAfterArrival),
            loaded: median(await r.evaluate(switchLoaded(a, b, SWITCHES))),
            fresh: await r.evaluate(switchFresh(fresh)),
          };
          await r.evaluate(`new Promise((r) => setTimeout(() => r(true), 500))`);
          f.pss = pssMiB(r.pid);
          figures[r.name].push(f);
          log(`${count} conversations, run ${run + 1}/${RUNS}, ${r.name}: ${JSON.stringify(f)}`);
        }
      }
      results[count] = figures;
    }

    const [ours, theirs] = readers.length > 1 ? readers.map((r) => r.name) : ['lumra-chat', readers[0].name];
    for (const count of COUNTS) results[count][ours] = results[count][ours] || [];
    const ratio = (x, y) => (Number.isFinite(x) && Number.isFinite(y) && y !== 0 ? (x / y).toFixed(2) : '-');
    const fmt = (v, digits) => (Number.isFinite(v) ? v.toFixed(digits) : '-');
    const pick = (count, name, key) => median(results[count][name].map((x) => x[key]));
    const rows = [['start to list shown (rows in view named)', 'start', ' ms', 0], ['start to every name opened', 'named', ' ms', 0], ['list drawn from nothing', 'fromNothing', ' ms', 1],
      ['list drawn after one arrival', 'arrival', ' ms', 1], ['switching to a loaded conversation', 'loaded', ' ms', 1],
      ['switching to a fresh one', 'fresh', ' ms', 1], ['PSS after', 'pss', ' MiB', 0]];
    console.log(`conversation-count benchmark, medians of ${RUNS} runs (${path.relative(process.cwd(), process.env.LUMRA_BUILD_DIR) || '.'})`);
    for (const count of COUNTS) {
      console.log(`${count} conversations                              ${ours.padStart(12)} ${theirs.padStart(12)} ${'ratio'.padStart(8)}`);
      for (const [label, key, unit, digits] of rows) {
        const x = pick(count, ours, key);
        const y = pick(count, theirs, key);
        console.log(`  ${label.padEnd(44)} ${(fmt(x, digits) + unit).padStart(12)} ${(fmt(y, digits) + unit).padStart(12)} ${ratio(x, y).padStart(8)}`);
      }
    }
    const low = COUNTS[0];
    const high = COUNTS[COUNTS.length - 1];
    console.log(`${high} over ${low} conversations                     ${ours.padStart(12)} ${theirs.padStart(12)}`);
    for (const [label, key] of rows) {
      console.log(`  ${label.padEnd(44)} ${ratio(pick(high, ours, key), pick(low, ours, key)).padStart(12)} ${ratio(pick(high, theirs, key), pick(low, theirs, key)).padStart(12)}`);
    }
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
