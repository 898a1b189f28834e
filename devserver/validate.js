// Errors and shape checks for request bodies. A failed check throws an ApiError, which
// the router turns into a ServerErrorBody; handlers check everything before they change state.
"use strict";

class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const bad = (message) => new ApiError(400, "bad_request", message);
const notFound = (message = "That was not found.") => new ApiError(404, "not_found", message);
const forbidden = (message) => new ApiError(403, "forbidden", message);

const B64 = /^[A-Za-z0-9+/]*={0,2}$/;

function isInt(v) { return Number.isSafeInteger(v); }

// Checks that `body` is an object holding only `allowed` members; answers it.
function object(body, allowed, what = "The request") {
  if (body === null || typeof body !== "object" || Array.isArray(body)) throw bad(`${what} must be a JSON object.`);
  for (const key of Object.keys(body)) {
    if (!allowed.includes(key)) throw bad(`${what} has an unknown member "${key}".`);
  }
  return body;
}

function required(body, key) {
  if (!(key in body)) throw bad(`The member "${key}" is missing.`);
  return body[key];
}

function int(body, key, { min = 1, optional = false } = {}) {
  if (optional && body[key] === undefined) return undefined;
  const v = required(body, key);
  if (!isInt(v) || v < min) throw bad(`The member "${key}" must be a whole number of at least ${min}.`);
  return v;
}

function text(body, key, { max = 1 << 20, min = 0, optional = false } = {}) {
  if (optional && body[key] === undefined) return undefined;
  const v = required(body, key);
  if (typeof v !== "string") throw bad(`The member "${key}" must be text.`);
  if (v.length < min) throw bad(`The member "${key}" must not be empty.`);
  if (v.length > max) throw bad(`The member "${key}" is longer than ${max} characters.`);
  return v;
}

function bool(body, key, { optional = false } = {}) {
  if (optional && body[key] === undefined) return undefined;
  const v = required(body, key);
  if (typeof v !== "boolean") throw bad(`The member "${key}" must be true or false.`);
  return v;
}

function list(body, key, { max = 10000, optional = false } = {}) {
  if (optional && body[key] === undefined) return undefined;
  const v = required(body, key);
  if (!Array.isArray(v)) throw bad(`The member "${key}" must be a list.`);
  if (v.length > max) throw bad(`The member "${key}" holds more than ${max} items.`);
  return v;
}

function b64(body, key, { bytes = null, max = 1 << 22 } = {}) {
  const v = text(body, key, { max });
  if (!B64.test(v) || v.length % 4 !== 0) throw bad(`The member "${key}" must be standard base64.`);
  if (bytes !== null && Buffer.from(v, "base64").length !== bytes) throw bad(`The member "${key}" must hold ${bytes} bytes.`);
  return v;
}

// A P-256 public key as SubjectPublicKeyInfo, 91 bytes, in standard base64.
function spki(body, key) {
  const v = b64(body, key, { bytes: 91 });
  const head = Buffer.from(v, "base64").subarray(0, 27).toString("hex");
  if (head !== "3059301306072a8648ce3d020106082a8648ce3d03010703420004") throw bad(`The member "${key}" is not a P-256 public key.`);
  return v;
}

// A SealedPayload {iv, ct, sig}, stored exactly as sent.
function sealed(value, what) {
  object(value, ["iv", "ct", "sig"], what);
  return { iv: b64(value, "iv", { bytes: 12 }), ct: b64(value, "ct"), sig: b64(value, "sig") };
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// The shape of one envelope; the server adds `wrapped_by` itself, so a copy that
// already carries one is accepted and that member replaced.
function envelopeShape(e) {
  object(e, ["version", "recipient", "recipient_identity_version", "wrapper_identity_version",
    "epk", "iv", "wrapped", "signature", "wrapped_by"], "An envelope");
  return {
    version: int(e, "version"),
    recipient: int(e, "recipient"),
    recipient_identity_version: int(e, "recipient_identity_version"),
    wrapper_identity_version: int(e, "wrapper_identity_version"),
    epk: b64(e, "epk", { bytes: 91 }),
    iv: b64(e, "iv", { bytes: 12 }),
    wrapped: b64(e, "wrapped", { bytes: 48 }),
    signature: b64(e, "signature", { bytes: 64 }),
  };
}

module.exports = { ApiError, bad, notFound, forbidden, object, required, int, text, bool, list, b64, spki, sealed,
  envelopeShape, isInt, UUID };
