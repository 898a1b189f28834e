// Stand-in desktop services for the end-to-end tests: Python scripts of this folder that own
// their name on a session bus and print their process id and the bus address once ready. Each
// runs on a private bus of its own (dbus-run-session) or joins the bus of another.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');
const { delay, until } = require('./app');

// Starts support/`script` with `args`; with `options.bus` it joins that bus. Resolves with
// { child, pid, address, exit, lines }, where `lines` are the script's later output lines.
function startService(script, args = [], options = {}) {
  return new Promise((resolve, reject) => {
    const command = ['/usr/bin/python3', path.join(__dirname, script), ...args.map(String)];
    const child = options.bus
      ? spawn(command[0], command.slice(1), {
        env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: options.bus }, stdio: ['pipe', 'pipe', 'pipe'],
      })
      : spawn('dbus-run-session', ['--', ...command], { stdio: ['pipe', 'pipe', 'pipe'] });
    let text = '';
    let errors = '';
    let service = null;
    const timer = setTimeout(() => reject(new Error(`${script} did not start: ${errors}`)), 15000);
    child.stderr.on('data', (chunk) => { errors += chunk; });
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const lines = text.split('\n');
      text = lines.pop();
      for (const line of lines) {
        if (service) {
          service.lines.push(line);
          continue;
        }
        clearTimeout(timer);
        const [pid, address] = line.split(' ');
        service = { child, pid: Number(pid), address, exit: new Promise((done) => child.once('exit', done)), lines: [] };
        resolve(service);
      }
    });
    child.once('error', (error) => { clearTimeout(timer); reject(error); });
  });
}

async function stopService(service) {
  if (!service) return;
  service.child.stdin.end();
  try { process.kill(service.pid, 'SIGTERM'); } catch { /* gone already */ }
  await Promise.race([service.exit, delay(5000)]);
}

// A tray host (support/fake_tray.py), on a bus of its own or on `options.bus`. `item()` waits
// for the program's icon to register; `askMenu(x, y)` asks it for its menu, as a right click
// on the icon would.
async function startTrayHost(options = {}) {
  const host = await startService('fake_tray.py', [], options);
  host.item = () => until('the tray icon to register', () => {
    const line = host.lines.find((one) => one.startsWith('item '));
    return line ? line.slice('item '.length) : null;
  });
  host.askMenu = async (x, y) => {
    const before = host.lines.length;
    host.child.stdin.write(`menu ${x} ${y}\n`);
    const answer = await until('the icon to take the menu request',
      () => host.lines.slice(before).find((line) => line.startsWith('menu-')));
    if (answer !== 'menu-asked') throw new Error(`the icon refused the menu request: ${answer}`);
  };
  return host;
}

module.exports = { startService, stopService, startTrayHost };
