#!/usr/bin/env node
// Files benchmark (not a test): the real lumra-chat moving a file to and from the development
// server on loopback, beside curl moving the same number of bytes to and from the same server,
// in one run. For each size it prints, as medians of the runs:
//   send:    the page's `upload` of bytes it holds, until the server's answer, and curl's POST;
//   receive: the page's `download` until it holds the bytes, and curl's GET;
//   save:    the page's `save_download` of bytes it holds, until the file is on disk;
//   floor:   the engine's own cost of one fresh copy of the bytes in the page (`slice()`), the
//            least any receive must spend, as its multiple of curl's GET;
// each with the time, the ratio to curl, the peak growth of the resident memory of all the
// program's processes (sampled every 5 ms; PSS before and after too) as a multiple of the size,
// and the CPU seconds those processes used.
//
//   node bench/files/files.js [--sizes=25,100] [--runs=3] [--perf=send|receive|save] [--only=save]
// Sizes are MiB; the server announces a 100 MiB attachment limit (or the largest size asked).
// LUMRA_BUILD_DIR selects the build whose lumra-chat runs (default build/); LUMRA_BENCH_APP_ENV,
// a JSON object, adds variables to the program's environment (for a comparison in one build).
'use strict';

const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { stopApp, until, delay, binary } = require('../../tests/e2e/support/app');
const { startServer } = require('../../devserver/app.js');
const { processTree, cpuSeconds, rssBytes, pssMiB } = require('../support/processes');
const { benchArgs, stopProgramsOnSignal, median, startProgram, signInThroughAccountPage } = require('../support/readers');

const args = benchArgs();
const SIZES = String(args.sizes || '25,100').split(',').filter(Boolean).map(Number);
const RUNS = Number(args.runs || 3);
// --only=save measures the save alone, of bytes made in the page (the file that curl reads
// back is then stored by this script itself).
const ONLY = args.only || '';
if (ONLY !== '' && ONLY !== 'save') throw new Error('--only takes save');
const MIB = 1024 * 1024;
const LIMIT = Math.max(100, ...SIZES) * MIB;

// ---------------------------------------------------------------------------------------------
// The program's processes and their memory.

// Runs `work` while sampling the resident memory of `root`'s processes; answers its value, the
// peak growth over the level just before, and PSS before and after.
async function measured(root, work, step) {
  const pids = processTree(root);
  const perf = await perfStart(step, pids);
  const pssBefore = pssMiB(pids) * MIB;
  const base = rssBytes(pids);
  const cpuBefore = cpuSeconds(pids);
  let peak = base;
  const timer = setInterval(() => { peak = Math.max(peak, rssBytes(pids)); }, 5);
  try {
    const value = await work();
    peak = Math.max(peak, rssBytes(pids));
    return { value, growth: peak - base, pssBefore, pssAfter: pssMiB(pids) * MIB, cpu: cpuSeconds(pids) - cpuBefore };
  } finally {
    clearInterval(timer);
    await perfStop(perf);
  }
}

// --perf=STEP (send, receive or save): that step's runs are recorded with perf, call graphs
// included, into perf-STEP-N.data in the current folder (for `perf report`); the figures of a
// recorded step include perf's own cost.
let perfCount = 0;
function perfStart(step, pids) {
  if (!step || step !== args.perf) return null;
  const file = `perf-${step}-${++perfCount}.data`;
  const child = require('node:child_process').spawn('perf', ['record', '-g', '-q', '-o', file, '-p', pids.join(',')], { stdio: 'ignore' });
  return delay(700).then(() => child);
}
function perfStop(child) {
  if (!child) return Promise.resolve();
  return new Promise((resolve) => { child.once('exit', resolve); child.kill('SIGINT'); });
}

// ---------------------------------------------------------------------------------------------
// curl, on the same server with a session of its own.

async function curlToken(server) {
  const base = server.origins.base;
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const post = async (url, body) => {
    const reply = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    if (!reply.ok) throw new Error(`${url} answered ${reply.status}`);
    return reply.json();
  };
  const { code } = await post(`${base}/__test/link/code`, { email: 'ada@harbor.test', challenge, device: 'curl' });
  const { token } = await post(`${base}/api/chat/v1/link/exchange`, { code, verifier, device_name: 'curl' });
  return token;
}

// curl's own time for the transfer (the server runs in this process, so curl runs beside it).
function curl(argv) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-s', '-S', '-w', '%{time_total} %{http_code}\n', ...argv], { encoding: 'utf8', maxBuffer: 1 << 20 }, (error, out) => {
      if (error) return reject(error);
      const [seconds, status] = out.trim().split('\n').pop().split(' ');
      if (!/^2/.test(status)) return reject(new Error(`curl answered ${status}`));
      resolve({ ms: Number(seconds) * 1000 });
    });
  });
}

// ---------------------------------------------------------------------------------------------
// The program, signed in through the account page.

async function signedInProgram(server) {
  const app = await startProgram(server);
  await signInThroughAccountPage(app, app.cdp, 'ada@harbor.test', 60000);
  await until('the app', () => app.cdp.evaluate("document.body.dataset.screen === 'app'"), 60000);
  return app;
}

// In the page: `size` random bytes kept as window.__benchBytes.
const makeBytes = (size) => `(() => {
  const bytes = new Uint8Array(${size});
  for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
  window.__benchBytes = bytes;
  return bytes.length;
})()`;

const timed = (call) => `(async () => {
  const t0 = performance.now();
  const value = await (${call});
  return { ms: performance.now() - t0, value };
})()`;

// ---------------------------------------------------------------------------------------------

(async () => {
  const server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet', attachmentBytes: LIMIT });
  const token = await curlToken(server);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-files-bench-'));
  let app = null;
  stopProgramsOnSignal(() => [app]);
  try {
    app = await signedInProgram(server);
    console.error('signed in');
    const cdp = app.cdp;
    // A conversation of Ada's alone for the files, placed in the server's store (the page is
    // not told of it, so nothing else of the page's work runs beside the measured calls).
    const store = server.store;
    const ada = store.data.users.find((u) => u.email === 'ada@harbor.test').id;
    const channel = store.data.next.channel++;
    store.addChannel({
      id: channel, uid: crypto.randomUUID(), kind: 'channel', created_at: new Date().toISOString(), key_version: 1,
      rotation_needed: false, everyone: false, organization: null, meta: null,
      members: [{ user: ada, role: 'owner', awaiting_keys: null, read: 0, notify: 'default' }],
      envelopes: [], last_message_id: null, last_message_at: null,
    });
    const api = `${server.origins.base}/api/chat/v1`;
    const auth = ['-H', `Authorization: Bearer ${token}`];
    const rows = [];
    for (const mib of SIZES) {
      const size = mib * MIB;
      const source = path.join(work, `source-${mib}.bin`);
      fs.writeFileSync(source, crypto.randomBytes(size));
      console.error(`${mib} MiB ...`);
      const runs = { send: [], curlSend: [], receive: [], curlReceive: [], save: [], curlSave: [], floor: [] };
      let stored = null;
      if (ONLY === 'save') {
        const reply = await fetch(`${api}/channels/${channel}/attachments`, { method: 'POST', body: fs.readFileSync(source),
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/octet-stream' } });
        stored = (await reply.json()).id;
      }
      for (let run = 0; run < RUNS; run++) {
        await cdp.evaluate(makeBytes(size), 120000);
        await delay(500);
        const copied = await cdp.evaluate(timed('Promise.resolve(window.__benchBytes.slice().length)'), 120000);
        runs.floor.push({ ms: copied.ms, growth: NaN, cpu: NaN, pss: [NaN, NaN] });
        await delay(500);
        if (ONLY === 'save') {
          const saved = await measured(app.child.pid, () => cdp.evaluate(timed(`LumraBridge.saveDownload('bench-${mib}.bin', window.__benchBytes)`), 600000), 'save');
          runs.save.push({ ms: saved.value.ms, growth: saved.growth, cpu: saved.cpu, pss: [saved.pssBefore, saved.pssAfter] });
          fs.rmSync(path.join(app.home, saved.value.value), { force: true });
          runs.curlSave.push(await curl(['-o', path.join(work, 'curl-save.bin'), ...auth, `${api}/attachments/${stored}`]));
          fs.rmSync(path.join(work, 'curl-save.bin'), { force: true });
          await cdp.evaluate('window.__benchBytes = null, true');
          continue;
        }
        const sent = await measured(app.child.pid, () => cdp.evaluate(timed(`LumraBridge.upload(${channel}, window.__benchBytes)`), 600000), 'send');
        const id = sent.value.value.id;
        runs.send.push({ ms: sent.value.ms, growth: sent.growth, cpu: sent.cpu, pss: [sent.pssBefore, sent.pssAfter] });
        runs.curlSend.push(await curl(['-o', '/dev/null', '-X', 'POST', '--data-binary', `@${source}`, ...auth,
          '-H', 'Content-Type: application/octet-stream', `${api}/channels/${channel}/attachments`]));
        await cdp.evaluate('window.__benchBytes = null, true');
        await delay(500);

        const got = await measured(app.child.pid, () => cdp.evaluate(
          timed(`LumraBridge.download(${JSON.stringify(id)}, ${LIMIT}).then((b) => { window.__benchBytes = b; return b.length; })`), 600000)
          .catch((error) => ({ ms: NaN, value: String(error.message) })), 'receive');
        const whole = got.value.value === size;
        runs.receive.push({ ms: whole ? got.value.ms : NaN, growth: got.growth, cpu: got.cpu, pss: [got.pssBefore, got.pssAfter],
          note: typeof got.value.value === 'number' ? `cut to ${got.value.value} of ${size} bytes` : got.value.value });
        runs.curlReceive.push(await curl(['-o', '/dev/null', ...auth, `${api}/attachments/${id}`]));
        await delay(500);

        if (whole) {
          const saved = await measured(app.child.pid, () => cdp.evaluate(timed(`LumraBridge.saveDownload('bench-${mib}.bin', window.__benchBytes)`), 600000), 'save');
          runs.save.push({ ms: saved.value.ms, growth: saved.growth, cpu: saved.cpu, pss: [saved.pssBefore, saved.pssAfter] });
          const written = path.join(app.home, saved.value.value.replace(/^Downloads\//, 'Downloads/'));
          fs.rmSync(written, { force: true });
        }
        runs.curlSave.push(await curl(['-o', path.join(work, 'curl-save.bin'), ...auth, `${api}/attachments/${id}`]));
        fs.rmSync(path.join(work, 'curl-save.bin'), { force: true });
        await cdp.evaluate('window.__benchBytes = null, true');
      }
      fs.rmSync(source, { force: true });
      rows.push({ mib, size, runs });
    }

    console.log(`${binary}: ${RUNS} runs, medians; the server announces ${LIMIT / MIB} MiB`);
    console.log('curl: POST of the file for send, GET to /dev/null for receive, GET to a file for save');
    console.log('size     step     lumra-chat     curl   ratio    peak growth (× size)   CPU    PSS before → after');
    for (const { mib, size, runs } of rows) {
      const line = (label, ours, theirs) => {
        if (!ours.length) return console.log(`${String(mib).padStart(4)} MiB ${label.padEnd(8)} failed: ${runs.receive.map((r) => r.note).join('; ')}`);
        const ms = median(ours.map((r) => r.ms));
        const ref = median(theirs.map((r) => r.ms));
        const growth = median(ours.map((r) => r.growth));
        const cpu = median(ours.map((r) => r.cpu));
        const pss = ours[ours.length - 1].pss.map((b) => `${(b / MIB).toFixed(0)}`).join(' → ');
        const memory = Number.isFinite(growth) ? `${(growth / MIB).toFixed(0)} MiB (${(growth / size).toFixed(2)}×)` : '-';
        const used = Number.isFinite(cpu) ? `${cpu.toFixed(2)} s` : '-';
        console.log(`${String(mib).padStart(4)} MiB ${label.padEnd(8)} ${`${ms.toFixed(0)} ms`.padStart(10)} ${`${ref.toFixed(0)} ms`.padStart(8)} ${`${(ms / ref).toFixed(1)}×`.padStart(7)}   ${memory.padStart(20)}  ${used.padStart(7)}   ${Number.isFinite(growth) ? `${pss} MiB` : ''}`);
      };
      if (ONLY !== 'save') {
        line('send', runs.send, runs.curlSend);
        line('receive', runs.receive.filter((r) => Number.isFinite(r.ms)), runs.curlReceive);
        line('floor', runs.floor, runs.curlReceive);
      }
      line('save', runs.save, runs.curlSave);
    }
  } finally {
    await stopApp(app);
    await server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
