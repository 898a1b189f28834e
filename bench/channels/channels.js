#!/usr/bin/env node
// Conversation-count benchmark (not a test): the real lumra-chat and the same page in the
// system's Chromium with the stand-in bridge, side by side in one run against the development
// server on loopback. Ben (another Chromium page) makes the conversations; Ada reads in the real
// program, Cleo in Chromium. For each count of conversations in the list (20, 200, 1,000 by
// default, made one after the other), medians of the runs, ours/Chromium ratios beside the
// absolutes:
//   - program start to list: the program quit and started again in its home, signed in, from
//     the spawn of its process until the list is shown as below (the program only);
//   - start to list: the page loaded again with the user signed in (as at a start of the
//     program), from the document's start until every row is drawn and those in view have their
//     names (the first screen), and until every row has its name;
//   - the list drawn from nothing (what one call draws: a long list makes its first rows at once
//     and the rest at the next frames), and drawn again after one arrival, with its layout;
//   - switching between two loaded conversations, and to a fresh one (until its first page is
//     drawn), with the layout;
//   - PSS of the reader's processes after all that.
// The last lines give each figure at the largest count over the smallest, for ours and Chromium.
// Then a channel of many members (500 by default; the accounts are made at once through the
// server's test hook, each with its own keys), one fresh channel per reader and run, made by Ben
// with the reader and the others in it:
//   - opening its details panel (a click on the header's button): until every member row is
//     drawn, until every row is (the fingerprints too), and the longest task meanwhile;
//   - Ben leaves it and the reader at once sends a message: from the Enter to the message posted
//     (the new key version wrapped for everyone left first), and the longest task meanwhile; with
//     the copies the new version got and the key changes the server took, as a check.
//
//   node bench/channels/channels.js [--runs=3] [--counts=20,200,1000] [--switches=7] [--members=500]
//                                   [--only=chromium]
// --counts= (empty) leaves out the conversation counts, --members=0 the channel of many members.
// --profile=FILE takes a CPU profile of each reader's page over its last run of the channel of
// many members, from the details panel's opening to the message posted, into
// FILE.<reader>.cpuprofile (for DevTools). The first run is left out, as it carries one-off
// costs (such as the audio the page opens at its first key press); the profiler slows the page:
// time other runs.
// --only=chromium leaves the program out (a dry run of the benchmark without a build).
// LUMRA_BUILD_DIR selects the build (default build-bench/), made with -DLUMRA_PAGE_TEST_HOOKS=ON
// as bench/timeline says.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
if (!process.env.LUMRA_BUILD_DIR) process.env.LUMRA_BUILD_DIR = path.resolve(__dirname, '..', '..', 'build-bench');
const { launchBrowser, serveUi } = require('../../tests/ui/support/browser');
const { signedInPage, hook } = require('../../tests/ui/support/chat-pages');
const { startServer } = require('../../devserver/app.js');
const { pssMiB } = require('../support/processes');
const { spki } = require('../../devserver/test/support');
const { benchArgs, launchReaderBrowser, stopProgramsOnSignal, median, READER_SETUP, chromiumReader, programReader, restartProgram, seed } = require('../support/readers');

const args = benchArgs();
const RUNS = Number(args.runs || 3);
const COUNTS = String(args.counts !== undefined ? args.counts : '20,200,1000').split(',').filter(Boolean).map(Number).sort((a, b) => a - b);
const SWITCHES = Number(args.switches || 7);
const MEMBERS = args.members !== undefined ? Number(args.members) : 500;
const PROFILE = args.profile || '';
const CHROMIUM_ONLY = args.only === 'chromium';
// Users of the development server's seed: Ada reads in the program, Cleo in Chromium.
const ADA = 1;
const CLEO = 3;

// Notes when the list first holds `want` rows (a page expression) with a name in every row in
// view, and when every row has its name. LIST_WATCH runs in every new document of a reader, the
// number the benchmark asked for kept in sessionStorage across the reload.
const listWatch = (want) => `(() => {
  const want = ${want};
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
  check();
})()`;
const LIST_WATCH = listWatch("Number(sessionStorage.getItem('bench-rows') || 0)");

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

// ---------------------------------------------------------------------------------------------
// A channel of many members

// Runs once in a reader's page: the long tasks with their starts, and the longest of them that
// overlaps a span of time (0 when none does).
const SPAN_SETUP = `(() => {
  if (window.__spans) return true;
  window.__spans = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__spans.push([e.startTime, e.duration]);
  }).observe({ entryTypes: ['longtask'] });
  window.__longestIn = (from, to) => window.__spans.filter(([at, d]) => at < to && at + d > from).reduce((most, [, d]) => Math.max(most, d), 0);
  return true;
})()`;

// Long tasks are reported a little after they end.
const reported = `new Promise((r) => setTimeout(r, 300))`;

// The reader opens the channel once it has it, and waits until its history and roster are in.
const openChannel = (id) => `(async () => {
  const app = window.__app;
  const end = Date.now() + 120000;
  while (!app.state.channels.get(${id})) {
    if (Date.now() > end) throw new Error('channel ${id} never reached the reader');
    await new Promise((r) => setTimeout(r, 20));
  }
  app.selectChannel(${id});
  for (;;) {
    const entry = app.state.convs.get(${id});
    if (entry && entry.loaded && !entry.loading) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  await app.rosterOf(app.state.channels.get(${id}));
  await new Promise((r) => setTimeout(r, 1000));
  return true;
})()`;

// A click on the header's Details button: until every member row is drawn, until every row is
// (a fingerprint row for each member too), each with style and layout done, and the longest
// task meanwhile. The panel is closed again afterwards.
const openDetails = (id) => `(async () => {
  const channel = window.__app.state.channels.get(${id});
  const want = channel.members.length;
  const panel = document.getElementById('details');
  const people = panel.getElementsByClassName('member-row');
  const prints = panel.getElementsByClassName('fingerprint-row');
  const button = document.querySelector('button[aria-label="Details"]');
  await ${settle};
  const t0 = performance.now();
  button.click();
  const end = Date.now() + 120000;
  let rows = null;
  const all = await new Promise((resolve, reject) => {
    const check = () => {
      if (rows === null && people.length >= want) {
        ${LAYOUT}
        rows = performance.now();
      }
      if (rows !== null && prints.length >= want) {
        ${LAYOUT}
        resolve(performance.now());
      } else if (Date.now() > end) reject(new Error(people.length + ' member rows and ' + prints.length + ' fingerprint rows of ' + want));
      else requestAnimationFrame(check);
    };
    check();
  });
  await ${reported};
  const figures = { rows: rows - t0, all: all - t0, drawLongest: window.__longestIn(t0, all), drawn: people.length };
  // The header was drawn again with the panel open.
  document.querySelector('button[aria-label="Details"]').click();
  return figures;
})()`;

// Armed before Ben leaves: once the reader's page learns that the channel needs a new key, the
// reader sends a message at once (Enter in the composer); from the Enter until the server took
// it, and the longest task meanwhile.
const armSend = (id, text) => `(() => {
  const app = window.__app;
  window.__sent = (async () => {
    const end = Date.now() + 120000;
    while (!app.state.channels.get(${id}).rotation_needed) {
      if (Date.now() > end) throw new Error('the reader never heard that the channel needs a new key');
      await new Promise((r) => setTimeout(r, 0));
    }
    const input = document.getElementById('composer-input');
    input.value = ${JSON.stringify(text)};
    const t0 = performance.now();
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    for (;;) {
      const item = app.state.convs.get(${id}).items.find((i) => i.payload && i.payload.t === ${JSON.stringify(text)});
      if (item && item.failed) throw new Error('the message was not sent');
      if (item && !item.pending && Number.isInteger(item.id)) break;
      await new Promise((r) => setTimeout(r, 0));
    }
    const t1 = performance.now();
    await ${reported};
    return { send: t1 - t0, sendLongest: window.__longestIn(t0, t1) };
  })();
  return true;
})()`;

// `count` accounts of Harbor Analytics, each with keys of its own; answers their ids.
async function makeMembers(server, count) {
  const users = Array.from({ length: count }, (_, i) => ({
    name: `Member ${i + 1}`, email: `member${i + 1}@harbor.test`, identity: { ecdh: spki(), sign: spki(), sealed: '', kdf: { alg: 'lumra-identity/v1' } },
  }));
  return (await hook(server, 'users', { org: 1, users })).ids;
}

// Ben leaves through his details panel and its dialog, as a person does.
async function benLeaves(ben, id) {
  await ben.page.evaluate((channelId) => {
    const app = window.__app;
    app.selectChannel(channelId);
    app.state.detailsOpen = true;
    app.renderHeader();
    app.renderDetails();
  }, id);
  await ben.page.click('#details button.danger-link');
  await ben.page.click('.dialog-actions button.danger');
  await ben.page.waitForFunction((channelId) => !window.__app.state.channels.has(channelId), id, { timeout: 120000 });
}

// The series: for each run and reader a fresh channel of MEMBERS (Ben, the reader, the others),
// its details panel opened, then Ben leaves and the reader sends.
async function memberSeries(server, ben, readers, log) {
  const others = await makeMembers(server, MEMBERS - 2);
  await ben.page.evaluate(() => window.__app.refreshDirectory());
  for (const r of readers) {
    await r.evaluate('window.__app.refreshDirectory().then(() => true)');
    await r.evaluate(SPAN_SETUP);
  }
  log(`${others.length} accounts made`);
  const figures = Object.fromEntries(readers.map((r) => [r.name, []]));
  for (let run = 0; run < RUNS; run++) {
    for (const r of (run % 2 ? [...readers].reverse() : readers)) {
      const me = await r.evaluate('window.__app.state.me.id');
      const id = await ben.page.evaluate(async ({ members, name }) => (await window.__app.createChannel('channel', members, { name })).id,
        { members: [me, ...others], name: `crowd ${run + 1} ${r.name}` });
      await r.evaluate(openChannel(id));
      const devtools = PROFILE && run === RUNS - 1 ? (r.app ? r.app.cdp : await r.devtools()) : null;
      if (devtools) {
        await devtools.send('Profiler.enable');
        await devtools.send('Profiler.setSamplingInterval', { interval: 200 });
        await devtools.send('Profiler.start');
      }
      const f = await r.evaluate(openDetails(id));
      await r.evaluate(armSend(id, `after the leave ${run + 1}`));
      await hook(server, 'requests', undefined, 'DELETE');
      await benLeaves(ben, id);
      Object.assign(f, await r.evaluate('window.__sent'));
      if (devtools) fs.writeFileSync(`${PROFILE}.${r.name}.cpuprofile`, JSON.stringify((await devtools.send('Profiler.stop', {}, 120000)).profile));
      const counts = (await hook(server, 'requests', undefined, 'GET')).counts;
      f.keyChanges = counts['POST channels/{id}/keys'] || 0;
      const stored = (await hook(server, 'state', undefined, 'GET')).channels.find((c) => c.id === id);
      f.copies = stored.envelopes.filter((e) => e.version === stored.key_version).length;
      figures[r.name].push(f);
      log(`${MEMBERS} members, run ${run + 1}/${RUNS}, ${r.name}: ${JSON.stringify(f)}`);
    }
  }
  return figures;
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
    const [a, b, fresh] = COUNTS.length ? await makeChannels(ben, 0, 3) : [];
    if (COUNTS.length) for (const id of [a, b, fresh]) await seed(server, ben, benId, id, 60, `switch ${id}`);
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
      // The program quit and started again, signed in: from the spawn of its process to the list
      // shown, as the reload above measures it from the document's start.
      const program = readers.find((r) => r.name === 'lumra-chat');
      if (program) {
        let reader = program;
        for (let run = 0; run < RUNS; run++) {
          const restarted = await restartProgram(server, reader, listWatch(String(count)), '__listShown');
          reader = restarted.reader;
          await reader.addInitScript(LIST_WATCH);
          figures[reader.name][run].launch = restarted.launchTo;
          log(`${count} conversations, start ${run + 1}/${RUNS}, ${reader.name}: launch to list shown ${restarted.launchTo} ms`);
        }
        readers[readers.indexOf(program)] = reader;
      }
      results[count] = figures;
    }
    // After the counts, with their conversations in the list (--counts= runs it alone).
    const CROWD = `${MEMBERS} members`;
    if (MEMBERS > 0) results[CROWD] = await memberSeries(server, ben, readers, log);

    const [ours, theirs] = readers.length > 1 ? readers.map((r) => r.name) : ['lumra-chat', readers[0].name];
    for (const count of Object.keys(results)) results[count][ours] = results[count][ours] || [];
    const ratio = (x, y) => (Number.isFinite(x) && Number.isFinite(y) && y !== 0 ? (x / y).toFixed(2) : '-');
    const fmt = (v, digits) => (Number.isFinite(v) ? v.toFixed(digits) : '-');
    const pick = (count, name, key) => median(results[count][name].map((x) => x[key]));
    const rows = [['program start to list shown', 'launch', ' ms', 0], ['start to list shown (rows in view named)', 'start', ' ms', 0], ['start to every name opened', 'named', ' ms', 0], ['list drawn from nothing', 'fromNothing', ' ms', 1],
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
    if (COUNTS.length) {
      const low = COUNTS[0];
      const high = COUNTS[COUNTS.length - 1];
      console.log(`${high} over ${low} conversations                     ${ours.padStart(12)} ${theirs.padStart(12)}`);
      for (const [label, key] of rows) {
        console.log(`  ${label.padEnd(44)} ${ratio(pick(high, ours, key), pick(low, ours, key)).padStart(12)} ${ratio(pick(high, theirs, key), pick(low, theirs, key)).padStart(12)}`);
      }
    }
    if (MEMBERS > 0) {
      const crowdRows = [['details: every member row drawn', 'rows'], ['details: every row drawn (fingerprints too)', 'all'], ['details: longest task (0: none over 50 ms)', 'drawLongest'],
        ['one leaves, then a message: Enter to posted', 'send'], ['sending: longest task (0: none over 50 ms)', 'sendLongest']];
      console.log(`a channel of ${CROWD}                         ${ours.padStart(12)} ${theirs.padStart(12)} ${'ratio'.padStart(8)}`);
      for (const [label, key] of crowdRows) {
        const x = pick(CROWD, ours, key);
        const y = pick(CROWD, theirs, key);
        console.log(`  ${label.padEnd(44)} ${(fmt(x, 0) + ' ms').padStart(12)} ${(fmt(y, 0) + ' ms').padStart(12)} ${ratio(x, y).padStart(8)}`);
      }
      const each = (key) => readers.map((r) => `${r.name} ${results[CROWD][r.name].map((f) => f[key]).join(', ')}`).join('; ');
      console.log(`  member rows drawn per run: ${each('drawn')}`);
      console.log(`  copies of the new key version per run: ${each('copies')}`);
      console.log(`  key changes the server took per run: ${each('keyChanges')}`);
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
