// Runs the keepalive marking script (its path is the first argument) against a recording fetch
// and binding, and exits non-zero on the first behaviour that differs.
"use strict";
const assert = require("node:assert");
const fs = require("node:fs");
const vm = require("node:vm");

// Node 18 has no global crypto; pages and workers do.
if (typeof globalThis.crypto === "undefined") globalThis.crypto = require("node:crypto").webcrypto;
const randomUUID = globalThis.crypto.randomUUID;
const reports = [];
const calls = [];
let settle = "ok";
globalThis.__dravoAssetKeepalive = (text) => reports.push(JSON.parse(text));
globalThis.fetch = function (input, init) {
  calls.push({ input, init });
  if (settle === "pending") {
    return new Promise((resolve, reject) => init.signal.addEventListener("abort", () => reject(new Error("aborted"))));
  }
  return settle === "ok" ? Promise.resolve("response") : Promise.reject(new Error("network"));
};
vm.runInThisContext(fs.readFileSync(process.argv[2], "utf8"));

(async () => {
  // Not keepalive: the very arguments reach the native fetch.
  const plain = { method: "GET" };
  assert.strictEqual(await fetch("dravo://localhost/a", plain), "response");
  assert.strictEqual(calls[0].input, "dravo://localhost/a");
  assert.strictEqual(calls[0].init, plain);
  // Keepalive to another origin: passed on as a request, unmarked.
  await fetch("http://elsewhere/x", { keepalive: true });
  assert.ok(calls[1].input instanceof Request);
  assert.strictEqual(calls[1].input.url, "http://elsewhere/x");
  assert.deepStrictEqual(reports, []);

  // Keepalive to the virtual origin: marked, body buffered, start and end reported.
  assert.strictEqual(await fetch("dravo://localhost/beacon#top", { method: "POST", keepalive: true, body: "abc" }),
                     "response");
  const marked = /^dravo:\/\/localhost\/beacon#top&__dravo_keepalive=([0-9a-f-]{36})$/.exec(calls[2].input);
  assert.ok(marked, calls[2].input);
  assert.strictEqual(calls[2].init.keepalive, true);
  assert.strictEqual(calls[2].init.method, "POST");
  assert.strictEqual(Buffer.from(calls[2].init.body).toString(), "abc");
  assert.deepStrictEqual(reports, [{ ID: marked[1], State: "start" }, { ID: marked[1], State: "end" }]);

  // A request object flagged keepalive is marked too; a rejection reports "failed".
  reports.length = 0;
  settle = "fail";
  await assert.rejects(fetch(new Request("dravo://localhost/b", { keepalive: true })));
  assert.deepStrictEqual(reports.map((r) => r.State), ["start", "failed"]);
  assert.notStrictEqual(reports[0].ID, marked[1]);

  // An abort is reported when the signal fires and again as the fetch's end.
  reports.length = 0;
  settle = "pending";
  const controller = new AbortController();
  const pending = fetch("dravo://localhost/c", { keepalive: true, signal: controller.signal });
  await new Promise((r) => setImmediate(r));
  controller.abort();
  await assert.rejects(pending);
  assert.deepStrictEqual(reports.map((r) => r.State), ["start", "abort", "abort"]);

  // Already aborted: passed on unmarked.
  reports.length = 0;
  settle = "ok";
  await fetch("dravo://localhost/d", { keepalive: true, signal: AbortSignal.abort() });
  assert.strictEqual(calls[calls.length - 1].input.url, "dravo://localhost/d");
  assert.deepStrictEqual(reports, []);

  // Without randomUUID (an insecure context) the identifier is made from random bytes.
  reports.length = 0;
  Object.defineProperty(globalThis.crypto, "randomUUID", { value: undefined, configurable: true });
  await fetch("dravo://localhost/e", { keepalive: true });
  Object.defineProperty(globalThis.crypto, "randomUUID", { value: randomUUID, configurable: true });
  assert.strictEqual(reports.length, 2);
  assert.match(reports[0].ID, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.ok(calls[calls.length - 1].input.endsWith("#&__dravo_keepalive=" + reports[0].ID), calls[calls.length - 1].input);
  console.log("keepalive marking: ok");
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
