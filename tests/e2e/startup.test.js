// The real program's start-up: the data folder, the stored theme, failures that end it, and
// a clean end on SIGTERM.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { launchApp, stopApp, until, x11, mainWindow } = require('./support/app');
const { CdpSession } = require('./support/cdp');

const IDENTIFIER = 'example.lumra.chat';

function freshHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-e2e-start-'));
}

async function withApp(options, body) {
  const app = await launchApp(options);
  try {
    return await body(app);
  } finally {
    await stopApp(app);
  }
}

// The brightness (0..255) of the menu bar's empty right end, which takes the theme's colours.
async function menuBarBrightness(app) {
  const window = await mainWindow(app, 'window "main"', (found) => found.height > 760);
  // Give the bar a moment to paint after setup applied the theme.
  await new Promise((resolve) => setTimeout(resolve, 500));
  const [r, g, b] = x11(app, 'pixel', window.id, window.width - 4, 4);
  return (r + g + b) / 3;
}

test('the data folder is created 0700 with its missing parents', async () => {
  const home = freshHome();
  const dataHome = path.join(home, 'deep', 'er', 'data');
  await withApp({ home, env: { XDG_DATA_HOME: dataHome } }, async () => {
    const folder = path.join(dataHome, IDENTIFIER);
    const stat = fs.statSync(folder);
    assert.ok(stat.isDirectory());
    assert.equal(stat.mode & 0o777, 0o700);
  });
});

test('without an absolute XDG_DATA_HOME the data folder is under ~/.local/share', async () => {
  const home = freshHome();
  const relative = `relative-${path.basename(home)}`;
  await withApp({ home, env: { XDG_DATA_HOME: `${relative}/data` } }, async (app) => {
    assert.ok(fs.statSync(path.join(home, '.local', 'share', IDENTIFIER)).isDirectory());
    // Nothing lands relative to the program's working folder.
    assert.equal(fs.existsSync(path.join(app.cwd, relative)), false);
  });
});

test('a data folder that cannot be created ends the process with one clear line', async (t) => {
  const rows = [
    ['a file where the folder should be', (home) => {
      fs.mkdirSync(path.join(home, 'data'));
      fs.writeFileSync(path.join(home, 'data', IDENTIFIER), 'not a folder');
      return path.join(home, 'data');
    }],
    ['a parent that is a file', (home) => {
      fs.writeFileSync(path.join(home, 'blocker'), '');
      return path.join(home, 'blocker', 'data');
    }],
  ];
  for (const [title, prepare] of rows) {
    await t.test(title, async () => {
      const home = freshHome();
      const dataHome = prepare(home);
      const app = await launchApp({ home, env: { XDG_DATA_HOME: dataHome }, waitForPage: false });
      try {
        const exited = await Promise.race([app.exit, new Promise((r) => setTimeout(() => r(null), 20000))]);
        assert.ok(exited, 'the process ended');
        assert.notEqual(exited.code, 0);
        assert.match(app.stderr, new RegExp(`cannot create its data folder ${dataHome.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
      } finally {
        await stopApp(app);
      }
    });
  }
});

test('without a display the program ends with code 101 and says it failed to start', async () => {
  const app = await launchApp({ home: freshHome(), env: { DISPLAY: ':2999', QT_QPA_PLATFORM: 'xcb' }, waitForPage: false });
  try {
    const exited = await Promise.race([app.exit, new Promise((r) => setTimeout(() => r(null), 20000))]);
    assert.deepEqual(exited, { code: 101, signal: null });
    assert.match(app.stderr, /could not connect to display :2999/);
    assert.match(app.stderr, /^Lumra Chat failed to start: \S/m);
  } finally {
    await stopApp(app);
  }
});

test('the stored theme is applied at start: a missing file gives light, "dark" gives dark', async () => {
  const light = await withApp({ home: freshHome() }, menuBarBrightness);
  const darkHome = freshHome();
  // Where an older version kept it: the data folder. The first start moves it to the settings folder.
  fs.mkdirSync(path.join(darkHome, 'data', IDENTIFIER), { recursive: true });
  fs.writeFileSync(path.join(darkHome, 'data', IDENTIFIER, 'theme'), 'dark\n');
  // The page sends its own stored choice at every load; a user who chose dark has it stored in
  // the page too. The first launch stores it there and reloads, so the page itself writes the
  // file; the second launch starts dark from the file and is measured.
  const themeFile = path.join(darkHome, 'config', IDENTIFIER, 'theme');
  await withApp({ home: darkHome }, async (app) => {
    assert.equal(fs.existsSync(path.join(darkHome, 'data', IDENTIFIER, 'theme')), false, 'moved out of the data folder');
    await app.cdp.evaluate("localStorage.setItem('lumra-chat:theme', JSON.stringify('dark')), location.reload(), true");
    await until('the page to store its choice', () => fs.readFileSync(themeFile, 'utf8') === 'dark');
  });
  const dark = await withApp({ home: darkHome }, menuBarBrightness);
  assert.equal(fs.readFileSync(themeFile, 'utf8'), 'dark');
  assert.ok(light > 160, `light bar brightness ${light}`);
  assert.ok(dark < 90, `dark bar brightness ${dark}`);
});

// What the engine reports of its graphics: the browser target's SystemInfo.
async function engineGraphics(app) {
  const version = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: app.port, path: '/json/version' }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
  });
  const browser = await CdpSession.connect(version.webSocketDebuggerUrl);
  try {
    return (await browser.send('SystemInfo.getInfo')).gpu;
  } finally {
    browser.close();
  }
}

// Runs in the page: a point near its bottom left corner and the background colour drawn there.
function backdropInPage() {
  const x = 40;
  const y = innerHeight - 60;
  let element = document.elementFromPoint(x, y);
  let colour = getComputedStyle(document.documentElement).backgroundColor;
  while (element) {
    const own = getComputedStyle(element).backgroundColor;
    if (!/^rgba\(.*, 0\)$|^transparent$/.test(own)) {
      colour = own;
      break;
    }
    element = element.parentElement;
  }
  return { x, y, innerHeight, colour: colour.match(/\d+/g).slice(0, 3).map(Number) };
}

// Where the page is drawn: a point of its own background, left of the welcome card, in window
// coordinates and the colour the page gives it.
async function pageBackdrop(app) {
  const window = await mainWindow(app, 'window "main"', (found) => found.height > 760);
  const page = await app.cdp.evaluate(`(${backdropInPage.toString()})()`);
  return { window, x: page.x, y: window.height - (page.innerHeight - page.y), colour: page.colour };
}

// Xvfb draws OpenGL with the processor (llvmpipe), as virtual machines and remote desktops do.
test('with OpenGL drawn by the processor the view draws in software and the engine keeps no GL; a scene graph chosen in the environment stands', async () => {
  const cases = [
    { env: {}, gl: 'gl=disabled' },
    { env: { QSG_RHI_BACKEND: 'opengl' }, gl: 'gl=desktop-gl' },
  ];
  for (const { env, gl } of cases) {
    await withApp({ home: freshHome(), env }, async (app) => {
      const graphics = await engineGraphics(app);
      assert.match(graphics.auxAttributes.glImplementationParts, new RegExp(gl), JSON.stringify(env));
      if (env.QSG_RHI_BACKEND) {
        // The premise: the OpenGL the engine gets here is drawn by the processor.
        assert.match(graphics.auxAttributes.glRenderer, /llvmpipe|softpipe/i);
      }
      // Either way the page is on the screen: the window shows the page's own background.
      const backdrop = await pageBackdrop(app);
      const shown = await until('the page drawn in the window', () => {
        const pixel = x11(app, 'pixel', backdrop.window.id, backdrop.x, backdrop.y);
        return pixel.every((c, i) => Math.abs(c - backdrop.colour[i]) <= 2) ? pixel : null;
      }, 10000);
      assert.ok(shown);
    });
  }
});

test('SIGTERM ends the program cleanly with exit code 0', async () => {
  const app = await launchApp({ home: freshHome() });
  try {
    app.child.kill('SIGTERM');
    const exited = await Promise.race([app.exit, new Promise((r) => setTimeout(() => r(null), 10000))]);
    assert.deepEqual(exited, { code: 0, signal: null });
  } finally {
    await stopApp(app);
  }
});
