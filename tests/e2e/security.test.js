// The real program: the content security policy, the main window's origin lock, and the
// shell's refusal of calls from anywhere but window "main" on lumra://app.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { launchApp, stopApp, delay } = require('./support/app');

let app;
let server;
let serverHits = 0;

test.before(async () => {
  server = http.createServer((request, response) => {
    serverHits += 1;
    response.setHeader('content-type', 'text/html');
    response.end('<!doctype html><title>elsewhere</title><script>window.elsewhere = true</script>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  app = await launchApp();
});
test.after(async () => {
  await stopApp(app);
  server.close();
});

const elsewhere = () => `http://127.0.0.1:${server.address().port}/`;

test('inline code is blocked by the policy, and each violation is reported', async (t) => {
  const rows = [
    ['an inline script element', `const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true;'; document.body.appendChild(s);`, 'script-src-elem'],
    ['an event-handler attribute', `const i = document.createElement('img');
      i.setAttribute('onerror', 'window.inlineRan = true'); i.src = 'lumra://app/missing.png';
      document.body.appendChild(i);`, 'script-src-attr'],
    ['a javascript: address', `const a = document.createElement('a'); a.href = 'javascript:window.inlineRan = true';
      document.body.appendChild(a); a.click();`, 'script-src-elem'],
    ['an inline style element', `const s = document.createElement('style');
      s.textContent = 'body { --inline-ran: 1; }'; document.head.appendChild(s);
      window.inlineRan = getComputedStyle(document.body).getPropertyValue('--inline-ran') !== '';`, 'style-src-elem'],
  ];
  for (const [title, source, directive] of rows) {
    await t.test(title, async () => {
      const seen = await app.cdp.evaluate(`new Promise((resolve) => {
        window.inlineRan = false;
        const violations = [];
        const record = (e) => violations.push(e.effectiveDirective);
        document.addEventListener('securitypolicyviolation', record);
        ${source}
        setTimeout(() => {
          document.removeEventListener('securitypolicyviolation', record);
          resolve({ ran: window.inlineRan === true, violations });
        }, 300);
      })`);
      // The policy comes twice, as a header and as the head's first element: each refuses, and reports.
      assert.deepEqual(seen, { ran: false, violations: [directive, directive] });
    });
  }
});

test('an image from a blob address displays', async () => {
  const size = await app.cdp.evaluate(`new Promise((resolve) => {
    const canvas = document.createElement('canvas');
    canvas.width = 3; canvas.height = 2;
    canvas.toBlob((blob) => {
      const image = new Image();
      image.onload = () => resolve([image.naturalWidth, image.naturalHeight]);
      image.onerror = () => resolve('blocked');
      image.src = URL.createObjectURL(blob);
    });
  })`);
  assert.deepEqual(size, [3, 2]);
});

test('a script from another origin and connections to it are blocked', async () => {
  const hitsBefore = serverHits;
  const seen = await app.cdp.evaluate(`new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = ${JSON.stringify(elsewhere())} + 'x.js';
    script.onerror = () => {
      const xhr = new XMLHttpRequest();
      xhr.open('GET', ${JSON.stringify(elsewhere())});
      xhr.onerror = () => resolve('both blocked');
      xhr.onload = () => resolve('connection went through');
      try { xhr.send(); } catch (e) { resolve('both blocked'); }
    };
    script.onload = () => resolve('script loaded');
    document.body.appendChild(script);
  })`);
  assert.equal(seen, 'both blocked');
  const fetched = await app.cdp.evaluate(`fetch(${JSON.stringify(elsewhere())}).then(() => 'fetched', () => 'blocked')`);
  assert.equal(fetched, 'blocked');
  assert.equal(serverHits, hitsBefore, 'nothing reached the loopback server');
});

test('the main window refuses to navigate off lumra://app, from the page or from outside', async () => {
  const hitsBefore = serverHits;
  await app.cdp.evaluate(`location.href = ${JSON.stringify(elsewhere())}; true`);
  await delay(1500);
  assert.equal(await app.cdp.evaluate('location.href'), 'lumra://app/index.html');
  await app.cdp.send('Page.navigate', { url: elsewhere() }).catch(() => null);
  await delay(1500);
  assert.equal(await app.cdp.evaluate('location.href'), 'lumra://app/index.html');
  assert.equal(serverHits, hitsBefore, 'the other origin was never loaded');
  // The page still works after the refused navigations.
  assert.equal(await app.cdp.evaluate(`lumraShell.invoke('show_window', {})`), null);
});

test('frames inside the page get no channel to the native side of their own', async () => {
  const frames = await app.cdp.evaluate(`Promise.all([
    { src: 'lumra://app/index.html' },
    { src: 'lumra://app/index.html', sandbox: 'allow-scripts' },
  ].map(({ src, sandbox }) => new Promise((resolve) => {
    const frame = document.createElement('iframe');
    if (sandbox) frame.setAttribute('sandbox', sandbox);
    frame.src = src;
    frame.onload = () => {
      let view;
      try {
        view = { shell: typeof frame.contentWindow.lumraShell, transport: typeof frame.contentWindow.qt };
      } catch (e) {
        view = 'cross-origin';
      }
      frame.remove();
      resolve(view);
    };
    document.body.appendChild(frame);
  })))`);
  assert.deepEqual(frames, [{ shell: 'undefined', transport: 'undefined' }, 'cross-origin']);
});

test('the page cannot open a second window', async () => {
  await app.cdp.evaluate(`window.open('lumra://app/index.html'); window.open(${JSON.stringify(elsewhere())}); true`);
  await delay(1000);
  const { targetInfos } = await app.cdp.send('Target.getTargets');
  assert.deepEqual(targetInfos.filter((t) => t.type === 'page').map((t) => t.url), ['lumra://app/index.html']);
});

test('an unknown bytes token is not served', async () => {
  const seen = await app.cdp.evaluate(`new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', 'lumra://app/.shell/bytes/00112233445566778899aabbccddeeff');
    xhr.onload = () => resolve('served ' + xhr.status);
    xhr.onerror = () => resolve('not served');
    xhr.send();
  })`);
  assert.equal(seen, 'not served');
});
