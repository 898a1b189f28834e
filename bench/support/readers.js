// The readers the benchmarks drive side by side: the real program, signed in through the account
// page with the page's internals exposed, and the same page in the system's Chromium with the
// stand-in bridge; and Ben's side, who seals and hands the server many messages at once. What
// the benchmarks read of the readers' processes is in processes.js.
'use strict';

const { launchApp, connectPage, stopApp, until, delay, accountPage } = require('../../tests/e2e/support/app');
const { signedInPage, PASSWORD } = require('../../tests/ui/support/chat-pages');
const { internals } = require('../../tests/ui/support/page-hooks');
const { launchBrowser } = require('../../tests/ui/support/browser');
const { childrenOf } = require('./processes');

// ---------------------------------------------------------------------------------------------
// Figures

// The middle of the finite numbers given (NaN when there are none).
const median = (values) => {
  const sorted = values.filter((v) => typeof v === 'number' && Number.isFinite(v)).sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// ---------------------------------------------------------------------------------------------
// What runs in a reader's page (both readers run the same source): long tasks are kept.

const READER_SETUP = `(() => {
  if (window.__bench) return true;
  window.__bench = { long: [] };
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__bench.long.push(e.duration);
    }).observe({ entryTypes: ['longtask'] });
  } catch (e) { window.__bench.noLongTasks = true; }
  return true;
})()`;

const takeLongTasks = `(() => { const l = window.__bench.long; window.__bench.long = []; return l; })()`;

// ---------------------------------------------------------------------------------------------
// Readers

// A Chromium for a reader, with the pid of its browser process (`__pid`: the child of this
// process that appears with its launch) for the figures read from /proc.
async function launchReaderBrowser() {
  const before = new Set(childrenOf(process.pid));
  const browser = await launchBrowser();
  browser.__pid = childrenOf(process.pid).find((pid) => !before.has(pid));
  return browser;
}

// Stopped from outside, the benchmark takes the programs that `programs()` answers and their
// displays with it.
function stopProgramsOnSignal(programs) {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      for (const app of programs()) if (app) { app.child.kill('SIGKILL'); app.xvfb.process.kill('SIGTERM'); }
      process.exit(130);
    });
  }
}

async function chromiumReader(browser, site, server, email) {
  const chat = await signedInPage(browser, site, server, email, { viewport: { width: 1280, height: 900 } });
  return {
    name: 'Chromium',
    pid: browser.__pid,
    evaluate: (source, timeoutMs = 3600000) => chat.page.evaluate(source),
    // The page loaded again, as at a start of the program with the user signed in; resolves once
    // the new document's scripts ran.
    addInitScript: (source) => chat.page.addInitScript(source),
    // A DevTools session on the page, as the program's `app.cdp` is (for profiles).
    devtools: () => chat.page.context().newCDPSession(chat.page),
    reload: async () => {
      await chat.page.reload({ waitUntil: 'load' });
      await chat.page.waitForFunction(() => Boolean(window.__app), null, { timeout: 120000 });
    },
    close: () => chat.close(),
  };
}

// The real program against `server`, started up to its loaded page with a DevTools session on
// it (`app.cdp`); a loaded machine can take a while to start the engine. LUMRA_BENCH_APP_ENV,
// a JSON object, adds variables to its environment (to compare two ways of running one build).
// `options` go to launchApp (a `home` to start in again, say).
function startProgram(server, options = {}) {
  return launchApp({
    startTimeoutMs: 120000,
    env: { LUMRA_CHAT_BASE_URL: `${server.origins.base}/`, ...JSON.parse(process.env.LUMRA_BENCH_APP_ENV || '{}') },
    ...options,
  });
}

// The real program, signed in as `email` through the account page, with the page's internals
// exposed to the benchmark (a script added before the page's own, then a reload).
async function programReader(server, email) {
  const app = await startProgram(server);
  try {
    return await signInProgram(app, email);
  } catch (error) {
    await stopApp(app).catch(() => {});
    throw error;
  }
}

// From the signed-out card through the account page, as a person does: `email` and the demo
// password typed into its form. Answers once the account page was handed the form.
async function signInThroughAccountPage(app, cdp, email, timeoutMs = 30000) {
  await until('the signed-out card', () => cdp.evaluate("document.body.dataset.screen === 'gate' && Boolean(document.querySelector('#gate-card button'))"), timeoutMs);
  await cdp.evaluate("document.querySelector('#gate-card button').click(), true");
  const account = await accountPage(app);
  try {
    await account.evaluate(`(() => {
      document.querySelector('#email').value = ${JSON.stringify(email)};
      document.querySelector('#password').value = ${JSON.stringify(PASSWORD)};
      document.querySelector('#submit').click();
      return true;
    })()`);
  } finally {
    account.close();
  }
}

// A benchmark's arguments, each --name=value.
function benchArgs(argv = process.argv.slice(2)) {
  return Object.fromEntries(argv.map((a) => {
    const m = /^--([a-z]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`unknown argument ${a}`);
    return [m[1], m[2]];
  }));
}

async function signInProgram(app, email) {
  await exposeInternals(app);
  await signInThroughAccountPage(app, app.cdp, email);
  return readerOn(app);
}

// The page's internals exposed: a script added before the page's own, then a reload.
async function exposeInternals(app) {
  const cdp = app.cdp;
  await cdp.send('Page.enable');
  await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: `(${internals.toString()})()` });
  await cdp.send('Page.reload', {});
  await delay(300);
  await until('the page after the reload (a build with -DLUMRA_PAGE_TEST_HOOKS=ON)', () => cdp.evaluate("document.readyState === 'complete' && Boolean(window.__app)"));
}

// The program's reader once its user is in: the app is up with its socket open.
async function readerOn(app) {
  const cdp = app.cdp;
  await until('the app with its socket open', () => cdp.evaluate("document.body.dataset.screen === 'app' && window.__app.state.socket === 'open'"), 40000);
  return {
    name: 'lumra-chat',
    pid: app.child.pid,
    app,
    evaluate: (source, timeoutMs = 3600000) => cdp.evaluate(source, timeoutMs),
    // A trace of the page's main thread from `start` to `stop`, for --trace.
    traceStart: () => {
      // The events of an earlier trace go, or its end would be taken for this one's.
      cdp.events = cdp.events.filter((e) => !String(e.method).startsWith('Tracing.'));
      return cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline,v8.execute', transferMode: 'ReportEvents' });
    },
    traceStop: async () => {
      const done = cdp.waitFor('Tracing.tracingComplete', () => true, 120000);
      await cdp.send('Tracing.end');
      await done;
      return cdp.events.filter((e) => e.method === 'Tracing.dataCollected').flatMap((e) => e.params.value);
    },
    addInitScript: (source) => cdp.send('Page.addScriptToEvaluateOnNewDocument', { source }),
    reload: async () => {
      const before = await cdp.evaluate('performance.timeOrigin');
      await cdp.send('Page.reload', {});
      await until('the page after the reload', () => cdp.evaluate(`performance.timeOrigin !== ${before} && document.readyState === 'complete' && Boolean(window.__app)`).catch(() => false), 120000, 5);
    },
    close: () => stopApp(app),
  };
}

// The program quit and started again in the same home, its user still signed in, as at a
// person's next start of it. `watch` is a page script that sets `seen` (a global's name) to
// performance.now() the first time what it waits for holds, checked at once and then each
// frame; it runs from the moment DevTools reaches the new page (its target, then the page,
// asked every 5 ms).
// Answers the milliseconds from the spawn of the new process until then (null when it already
// held as the script first ran, so the moment is unknown) and the reader on the new program,
// the internals exposed again.
async function restartProgram(server, reader, watch, seen, timeoutMs = 300000) {
  const home = reader.app.home;
  await reader.close();
  const app = await startProgram(server, { home, waitForPage: false });
  try {
    await connectPage(app, 120000, 5);
    // The watch goes into each document the page target shows (the first may be replaced), and
    // notes whether what it waits for already held when it first ran.
    const poll = `(() => {
      if (window.__watchEarly === undefined) { ${watch}; window.__watchEarly = window.${seen} !== undefined; }
      return window.${seen} === undefined ? null : { at: performance.timeOrigin + window.${seen}, early: window.__watchEarly };
    })()`;
    const found = await until('what the new program was to show', () => app.cdp.evaluate(poll), timeoutMs, 5);
    const launchTo = found.early ? null : found.at - app.started;
    await app.cdp.send('Runtime.enable');
    await exposeInternals(app);
    return { launchTo, reader: await readerOn(app) };
  } catch (error) {
    await stopApp(app).catch(() => {});
    throw error;
  }
}

// ---------------------------------------------------------------------------------------------
// Ben's side: seal messages in his page and hand them to the server many at once (a history).

async function sealBatch(ben, channelId, texts) {
  return ben.page.evaluate(async ({ id, texts: list }) => {
    const app = window.__app;
    const lc = window.LumraCrypto;
    const s = app.state;
    const record = s.channels.get(id);
    const key = await app.channelKey(record, record.key_version);
    return Promise.all(list.map(async (t) => {
      const clientId = lc.uuid();
      const sealed = await lc.seal({
        key, kind: 'msg', channelId: record.uid, version: record.key_version, senderId: s.me.id, senderIdv: s.identity.version,
        itemId: clientId, payload: { t, m: [], e: false, ts: Date.now() }, signPrivate: s.keys.sign,
      });
      return {
        client_id: clientId, key_version: record.key_version, sender_identity_version: s.identity.version,
        iv: sealed.iv, ct: sealed.ct, sig: sealed.sig, attachments: [], kind: 'message', notify: { m: [], e: false },
      };
    }));
  }, { id: channelId, texts });
}

// A history: Ben's page seals and signs every message as for a post; the server's test hook
// keeps a few thousand at a time as if Ben had posted each (the readers open them as usual).
async function seed(server, ben, benId, channelId, count, label) {
  const step = 2500;
  for (let from = 0; from < count; from += step) {
    const texts = [];
    for (let i = from; i < Math.min(count, from + step); i++) texts.push(`${label} ${i}`);
    const messages = await sealBatch(ben, channelId, texts);
    const reply = await fetch(`${server.origins.base}/__test/channels/${channelId}/messages`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ user: benId, messages }),
    });
    if (reply.status !== 200) throw new Error(`seeding refused: ${reply.status} ${await reply.text()}`);
  }
}

module.exports = { benchArgs, launchReaderBrowser, stopProgramsOnSignal, startProgram, restartProgram, signInThroughAccountPage, median, READER_SETUP, takeLongTasks, chromiumReader, programReader, sealBatch, seed };
