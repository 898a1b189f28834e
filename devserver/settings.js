// Start-up settings of the development server: command-line flags, each with a
// LUMRA_DEV_<NAME> environment variable, checked before anything listens.
"use strict";

const net = require("node:net");

const FLAGS = {
  port: { kind: "int", value: 8787 },
  "alt-port": { kind: "int", value: null },
  host: { kind: "text", value: "127.0.0.1" },
  state: { kind: "text", value: null },
  test: { kind: "bool", value: false },
  "test-hooks": { kind: "bool", value: false },
  seed: { kind: "bool", value: false },
  "demo-password": { kind: "text", value: "lumra-demo-2025" },
  "page-size": { kind: "int", value: 50 },
  "call-grace-ms": { kind: "int", value: 30000 },
  ai: { kind: "bool", value: true },
  "ai-delay-ms": { kind: "int", value: 300 },
  "ice-servers": { kind: "json", value: [] },
  "attachment-bytes": { kind: "int", value: 26214400 },
  "call-participants": { kind: "int", value: 8 },
  log: { kind: "text", value: "requests" },
  "updates-port": { kind: "int", value: null },
  "tls-cert": { kind: "text", value: null },
  "tls-key": { kind: "text", value: null },
};

// Only loopback addresses: the server prints passwords and offers test hooks.
function isLoopback(host) {
  if (host === "::1") return true;
  return net.isIPv4(host) && host.startsWith("127.");
}

function convert(name, kind, raw) {
  if (kind === "bool") {
    if (raw === true || raw === "1" || raw === "true" || raw === "on") return true;
    if (raw === false || raw === "0" || raw === "false" || raw === "off") return false;
    throw new Error(`--${name} takes true or false.`);
  }
  if (kind === "int") {
    if (!/^[0-9]{1,10}$/.test(String(raw))) throw new Error(`--${name} takes a whole number.`);
    return Number(raw);
  }
  if (kind === "json") {
    try { return JSON.parse(raw); } catch (_) { throw new Error(`--${name} takes JSON.`); }
  }
  return String(raw);
}

// Reads flags from argv (after the script name) and the environment; throws with a sentence.
function parseSettings(argv, env = process.env) {
  const out = {};
  for (const [name, flag] of Object.entries(FLAGS)) {
    const key = "LUMRA_DEV_" + name.toUpperCase().replace(/-/g, "_");
    out[name] = env[key] !== undefined && env[key] !== "" ? convert(name, flag.kind, env[key]) : flag.value;
  }
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (!arg.startsWith("--")) throw new Error(`Unexpected argument "${arg}".`);
    let name = arg.slice(2);
    let raw;
    const eq = name.indexOf("=");
    if (eq >= 0) { raw = name.slice(eq + 1); name = name.slice(0, eq); }
    let negated = false;
    if (!FLAGS[name] && name.startsWith("no-") && FLAGS[name.slice(3)]?.kind === "bool") {
      name = name.slice(3);
      negated = true;
    }
    const flag = FLAGS[name];
    if (!flag) throw new Error(`Unknown flag "--${name}".`);
    if (flag.kind === "bool" && raw === undefined) raw = !negated;
    else if (raw === undefined) {
      if (i + 1 >= argv.length) throw new Error(`--${name} needs a value.`);
      raw = argv[++i];
    }
    out[name] = convert(name, flag.kind, raw);
  }
  if (!isLoopback(out.host)) {
    throw new Error(`Refusing to listen on ${out.host}: the development server listens on loopback addresses only.`);
  }
  if (!["quiet", "requests", "frames"].includes(out.log)) throw new Error("--log takes quiet, requests or frames.");
  if (!Array.isArray(out["ice-servers"])) throw new Error("--ice-servers takes a JSON list.");
  if (out.port > 65535 || (out["alt-port"] !== null && out["alt-port"] > 65535)) throw new Error("Ports go up to 65535.");
  if (out["updates-port"] !== null && out["updates-port"] > 65535) throw new Error("Ports go up to 65535.");
  // The update check is https only, so its answer needs a certificate and its key.
  if (out["updates-port"] !== null && (!out["tls-cert"] || !out["tls-key"])) {
    throw new Error("--updates-port needs --tls-cert and --tls-key.");
  }
  return {
    port: out.port,
    altPort: out["alt-port"] !== null ? out["alt-port"] : (out.port === 0 ? 0 : out.port + 1),
    host: out.host,
    stateFile: out.state,
    testHooks: out.test || out["test-hooks"],
    reseed: out.seed,
    demoPassword: out["demo-password"],
    pageSize: out["page-size"],
    callGraceMs: out["call-grace-ms"],
    aiAvailable: out.ai,
    aiDelayMs: out["ai-delay-ms"],
    iceServers: out["ice-servers"],
    attachmentBytes: out["attachment-bytes"],
    callParticipants: out["call-participants"],
    log: out.log,
    updatesPort: out["updates-port"],
    tlsCert: out["tls-cert"],
    tlsKey: out["tls-key"],
    // Fixed intervals, not flags; tests start the server with shorter ones.
    socketPingMs: 30000,
    socketSilenceMs: 90000,
    selfRevokeCloseMs: 5000,
  };
}

module.exports = { parseSettings, isLoopback };
