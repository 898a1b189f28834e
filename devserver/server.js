#!/usr/bin/env node
// Lumra Chat's loopback development server: a stand-in for the chat server and the
// account service's sign-in pages, for running and testing the client on one machine.
//
//   node devserver/server.js [--port 8787] [--host 127.0.0.1] [--state FILE] [--seed] [--test]
//
// Every flag also reads LUMRA_DEV_<FLAG> from the environment; see settings.js.
"use strict";

const { parseSettings } = require("./settings.js");
const { Server } = require("./app.js");
const { SEED_USERS } = require("./store.js");

function banner(server) {
  const s = server.settings;
  const lines = [
    `Lumra Chat development server on ${server.origins.base} (chat server may move to ${server.origins.alt})`,
    `Start the client with LUMRA_CHAT_BASE_URL=${server.origins.base}`,
    s.stateFile ? `State file: ${s.stateFile}` : "State: in memory only",
  ];
  if (server.origins.updates) lines.push(`Update checks (https, always "no update"): ${server.origins.updates}`);
  if (s.testHooks) lines.push(`Test hooks: ${server.origins.base}/__test/`);
  lines.push(`Demo accounts, password "${s.demoPassword}":`);
  const seeded = new Map(JSON.parse(server.seedText).users.map((u) => [u.id, u.auth_hash]));
  for (const u of SEED_USERS) {
    const held = server.store.user(u.id);
    if (!held || held.email !== u.email) continue;
    const note = held.auth_hash === seeded.get(u.id) ? "" : "  (password changed in the state file)";
    lines.push(`  ${u.email.padEnd(20)} ${u.name}${note}`);
  }
  process.stdout.write(lines.join("\n") + "\n");
}

async function main() {
  let settings;
  try {
    settings = parseSettings(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`devserver: ${error.message}\n`);
    process.exit(2);
  }
  const server = new Server(settings);
  try {
    await server.init();
    await server.listen();
  } catch (error) {
    process.stderr.write(`devserver: ${error.message}\n`);
    process.exit(1);
  }
  banner(server);
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await server.close();
    process.exit(0);
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}

main();
