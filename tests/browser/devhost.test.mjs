// The front end's transport in Debian's chromium against `nuvrel-devhost serve`: replies come
// back asynchronously, back-end events reach listeners, and calls without the token or from
// another origin are refused.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { createServer } from "node:http";
import path from "node:path";

const source = process.env.NUVREL_SOURCE_DIR;
const require = createRequire(path.join(source, "frontend", "package.json"));
const { chromium } = require("playwright-core");

let host, url, base, token, browser, foreign;

function startHost() {
  return new Promise((resolve, reject) => {
    host = spawn(process.env.NUVREL_DEVHOST, ["serve", "--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    host.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]+)\n/);
      if (m) resolve({ url: m[0].trim(), base: m[1], token: m[2] });
    });
    host.on("exit", (code) => reject(new Error(`dev host ended: ${code}`)));
  });
}

before(async () => {
  ({ url, base, token } = await startHost());
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  // A page of another origin that tries the command road.
  foreign = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>other</title>");
  });
  await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
});

after(async () => {
  await browser?.close();
  foreign?.close();
  host?.kill("SIGTERM");
});

async function openApp() {
  const page = await browser.newPage();
  page.setDefaultTimeout(90_000); // a loaded CI machine starts pages slowly
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector('[data-testid="version"]')?.textContent?.startsWith("v4.2.0 ("));
  return { page, errors };
}

test("the entry page starts under its policy and shows the version from the back end", async () => {
  const { page, errors } = await openApp();
  assert.equal(await page.title(), "Nuvrel");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme !== undefined), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test("with no theme stored the window is dark, also when the system prefers light", async () => {
  const context = await browser.newContext({ colorScheme: "light" });
  const page = await context.newPage();
  page.setDefaultTimeout(90_000);
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector('[data-testid="version"]')?.textContent?.startsWith("v4.2.0 ("));
  assert.deepEqual(
    await page.evaluate(() => [matchMedia("(prefers-color-scheme: light)").matches, localStorage.getItem("nuvrel-theme"), document.documentElement.dataset.theme]),
    [true, null, "dark"],
  );
  await context.close();
});

test("replies arrive asynchronously: success values and error texts", async () => {
  const { page } = await openApp();
  const r = await page.evaluate(async () => {
    const pending = [
      window.nuvrel.invoke("vault_exists_at", { path: "/nonexistent" }),
      window.nuvrel.invoke("git_log", {}).catch((e) => ({ error: e })),
      window.nuvrel.invoke("nope").catch((e) => ({ error: e })),
      window.nuvrel.app.getIdentifier(),
    ];
    const sync = "after the calls were sent";
    return [sync, ...(await Promise.all(pending))];
  });
  assert.deepEqual(r, [
    "after the calls were sent",
    false,
    { error: "vault not open" },
    { error: "Command nope not found" },
    "app.nuvrel.desktop",
  ]);
  await page.close();
});

test("an event emitted on the host reaches the page's listener", async () => {
  const { page } = await openApp();
  await page.evaluate(() => {
    window.__seen = [];
    return window.nuvrel.listen("pages-changed", (e) => window.__seen.push(e));
  });
  // The stream may open after the listener: emit until the page has seen one.
  for (let i = 0; i < 300; i++) {
    await fetch(`${base}/__emit`, { method: "POST", headers: { "X-Nuvrel-Token": token }, body: JSON.stringify({ event: "pages-changed", payload: { n: 7 } }) });
    if (await page.waitForFunction(() => window.__seen.length > 0, null, { timeout: 200 }).then(() => true, () => false)) break;
  }
  const seen = await page.evaluate(() => window.__seen[0]);
  assert.deepEqual(seen, { event: "pages-changed", payload: { n: 7 } });
  await page.close();
});

test("a call without the token is refused", async () => {
  const { page } = await openApp();
  const status = await page.evaluate(async () => {
    const r = await fetch("/__ipc", { method: "POST", body: JSON.stringify({ cmd: "plugin:app|name" }) });
    return [r.status, await r.text()];
  });
  assert.deepEqual(status, [403, ""]);
  await page.close();
});

test("a call from another origin is refused", async () => {
  const page = await browser.newPage();
  page.setDefaultTimeout(90_000); // a loaded CI machine starts pages slowly
  await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
  const outcome = await page.evaluate(async ([b, t]) => {
    try {
      const r = await fetch(`${b}/__ipc`, { method: "POST", headers: { "X-Nuvrel-Token": t }, body: JSON.stringify({ cmd: "plugin:app|name" }) });
      return `status ${r.status}`;
    } catch (e) {
      return "blocked";
    }
  }, [base, token]);
  assert.equal(outcome, "blocked");
  // The host itself refuses that origin, whatever the browser lets through.
  const direct = await fetch(`${base}/__ipc`, {
    method: "POST",
    headers: { "X-Nuvrel-Token": token, Origin: `http://127.0.0.1:${foreign.address().port}` },
    body: JSON.stringify({ cmd: "plugin:app|name" }),
  });
  assert.equal(direct.status, 403);
  await page.close();
});
