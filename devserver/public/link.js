// The account service's sign-in page: derives the auth and vault keys from the password,
// checks the password with the server and hands the vault key over to the client's
// one-time key. The same file runs in Node, where the server uses its derivations.
(function (root) {
  "use strict";

  const PASSWORD_SALT = "nemro/loginkdf/v1|";
  const AUTH_INFO = "lumra/auth/v1";
  const VAULT_INFO = "lumra/vault/v1";
  const HANDOFF_INFO = "lumra/vault-handoff/v1";
  const PBKDF2_ITERATIONS = 600000;

  const subtle = () => root.crypto.subtle;
  const utf8 = (text) => new TextEncoder().encode(text);

  function b64url(bytes) {
    const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    let binary = "";
    for (let i = 0; i < view.length; i += 1) binary += String.fromCharCode(view[i]);
    return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  function unb64(text) {
    let t = String(text).replace(/-/g, "+").replace(/_/g, "/").replace(/=+$/, "");
    if (!/^[A-Za-z0-9+/]*$/.test(t) || t.length % 4 === 1) throw new Error("not base64");
    while (t.length % 4) t += "=";
    const binary = atob(t);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
    return out;
  }

  // Trimmed of Unicode white space and line terminators, lower-cased without a locale.
  function normalEmail(email) {
    return String(email == null ? "" : email).trim().toLowerCase();
  }

  async function hkdf(rootKey, info, salt) {
    const bits = await subtle().deriveBits(
      { name: "HKDF", hash: "SHA-256", salt: salt || new Uint8Array(0), info: utf8(info) },
      rootKey, 256);
    return new Uint8Array(bits);
  }

  // The password's auth and vault bytes: PBKDF2 over NFKC(password), then HKDF twice.
  async function passwordKeys(email, password, iterations) {
    const count = iterations || PBKDF2_ITERATIONS;
    const passwordKey = await subtle().importKey(
      "raw", utf8(String(password).normalize("NFKC")), "PBKDF2", false, ["deriveBits"]);
    const rootBits = await subtle().deriveBits(
      { name: "PBKDF2", hash: "SHA-256", salt: utf8(PASSWORD_SALT + normalEmail(email)), iterations: count },
      passwordKey, 256);
    const rootKey = await subtle().importKey("raw", rootBits, "HKDF", false, ["deriveBits", "deriveKey"]);
    return {
      auth: await hkdf(rootKey, AUTH_INFO),
      vault: await hkdf(rootKey, VAULT_INFO),
      iterations: count,
    };
  }

  // The vault key encrypted to the client's one-time ECDH key (its SPKI as base64url):
  // email, ephemeral key, IV and ciphertext, each base64url, joined by ".".
  async function makeHandoff(email, vault, vaultPk) {
    const address = normalEmail(email);
    const recipient = await subtle().importKey(
      "spki", unb64(vaultPk), { name: "ECDH", namedCurve: "P-256" }, false, []);
    const pair = await subtle().generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
    const ephemeral = new Uint8Array(await subtle().exportKey("spki", pair.publicKey));
    const secret = await subtle().deriveBits({ name: "ECDH", public: recipient }, pair.privateKey, 256);
    const secretKey = await subtle().importKey("raw", secret, "HKDF", false, ["deriveKey"]);
    const salt = new Uint8Array(await subtle().digest("SHA-256", ephemeral));
    const kek = await subtle().deriveKey(
      { name: "HKDF", hash: "SHA-256", salt, info: utf8(HANDOFF_INFO) },
      secretKey, { name: "AES-GCM", length: 256 }, false, ["encrypt"]);
    const iv = root.crypto.getRandomValues(new Uint8Array(12));
    const sealed = await subtle().encrypt(
      { name: "AES-GCM", iv, additionalData: utf8(HANDOFF_INFO + "|" + address) }, kek, vault);
    return [b64url(utf8(address)), b64url(ephemeral), b64url(iv), b64url(sealed)].join(".");
  }

  const api = { normalEmail, passwordKeys, makeHandoff, b64url, unb64, PBKDF2_ITERATIONS };

  if (typeof module === "object" && module.exports) {
    module.exports = api;
    return;
  }

  // The page itself.
  function startPage() {
    const query = new URLSearchParams(root.location.search);
    const form = document.getElementById("signin");
    const email = document.getElementById("email");
    const password = document.getElementById("password");
    const button = document.getElementById("submit");
    const problem = document.getElementById("problem");

    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      problem.textContent = "";
      button.disabled = true;
      button.textContent = "Signing in…";
      try {
        const address = normalEmail(email.value);
        const keys = await passwordKeys(address, password.value);
        const answer = await fetch("/account/link/authorize", {
          method: "POST",
          headers: { "Content-Type": "application/json; charset=utf-8" },
          body: JSON.stringify({
            email: address,
            auth: b64url(keys.auth),
            challenge: query.get("challenge") || "",
            state: query.get("state") || "",
            device: query.get("device") || "",
          }),
        });
        const body = await answer.json().catch(() => null);
        if (answer.status !== 200 || !body || typeof body.code !== "string") {
          const said = body && body.error && typeof body.error.message === "string" ? body.error.message : "";
          throw new Error(said || "Sign-in did not work. Try again.");
        }
        let value = "";
        const vaultPk = query.get("vault_pk") || "";
        if (vaultPk) {
          try { value = await makeHandoff(address, keys.vault, vaultPk); } catch (_) { value = ""; }
        }
        keys.vault.fill(0);
        root.location.replace("/account/link/done/?code=" + body.code + "&state=" +
          encodeURIComponent(query.get("state") || "") + (value ? "#vault=" + value : ""));
      } catch (error) {
        problem.textContent = error && error.message ? error.message : String(error);
        button.disabled = false;
        button.textContent = "Sign in";
      }
    });
  }

  root.LumraSignIn = api;
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", startPage);
  else startPage();
})(globalThis);
