// The dev host, chromium and a vault opened through the gate, for the browser tests of the
// workspace's panels.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const source = process.env.NUVREL_SOURCE_DIR;
const require = createRequire(path.join(source, "frontend", "package.json"));
const { chromium } = require("playwright-core");

export const PASSWORD = "correct horse battery staple";

// With `openVault` the vault is made beforehand and the host serves it already unlocked. With
// `config` the vault is made beforehand with those settings, to be unlocked through the gate
// (or served unlocked with `openVault`). `env` is added to the host's environment.
export async function startHost({ openVault = false, config = null, env: extra = {} } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "nuvrel-ui-"));
  const vaultDir = path.join(work, "vault");
  const env = { ...process.env, HOME: work, XDG_DATA_HOME: path.join(work, "data"), ...extra };
  const args = ["serve", "--port", "0"];
  if (openVault || config) {
    execFileSync(process.env.NUVREL_DEVHOST, ["call", "--vault", vaultDir, "--password", PASSWORD, "touch_activity", "{}"], { env, stdio: "ignore" });
  }
  if (config) {
    const file = path.join(vaultDir, ".securenotes", "config.json");
    fs.writeFileSync(file, JSON.stringify({ ...JSON.parse(fs.readFileSync(file, "utf8")), ...config }, null, 2));
  }
  if (openVault) args.push("--vault", vaultDir, "--password", PASSWORD);
  let host;
  const { url, base, token } = await new Promise((resolve, reject) => {
    host = spawn(process.env.NUVREL_DEVHOST, args, { stdio: ["ignore", "pipe", "inherit"], env });
    let out = "";
    host.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]+)\n/m);
      if (m) resolve({ url: m[0].trim(), base: m[1], token: m[2] });
    });
    host.on("exit", (code) => reject(new Error(`dev host ended: ${code}`)));
  });
  // No name is looked up: only loopback is there, and a frame's request is answered by a route.
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"] });
  const stop = async () => {
    await browser.close();
    // The host commits its last changes on the way out; the folder goes once it has ended.
    if (host.exitCode === null && host.signalCode === null) {
      const ended = new Promise((r) => host.once("exit", r));
      host.kill("SIGTERM");
      await ended;
    }
    fs.rmSync(work, { recursive: true, force: true });
  };
  const emit = (event, payload = null) =>
    fetch(`${base}/__emit`, { method: "POST", headers: { "X-Nuvrel-Token": token }, body: JSON.stringify({ event, payload }) });
  // Every thread's stack, for a failure that leaves the host waiting on something.
  const threads = () => {
    try {
      return execFileSync("gdb", ["-p", String(host.pid), "-batch", "-ex", "thread apply all bt"], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], timeout: 60_000 });
    } catch (e) {
      return `no stacks: ${e.message}`;
    }
  };
  return { url, base, token, browser, vaultDir, work, stop, emit, threads };
}

// An unlocked Secret Service in this bus session (the caller runs inside dbus-run-session).
export async function startSecretService() {
  execFileSync("gnome-keyring-daemon", ["--unlock", "--components=secrets"], { input: "keyring-pw", stdio: ["pipe", "ignore", "ignore"] });
  await waitFor(() => {
    try {
      return execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"], { encoding: "utf8" }).includes("true");
    } catch {
      return false;
    }
  }, "the Secret Service");
}

// The sync stand-in, with the hosts started after it sending the maker's host there. Answers
// the process and its base URL.
export async function startSyncStandin() {
  const standin = spawn("/usr/bin/python3", [path.join(source, "tests/standins/sync_service.py")], { stdio: ["ignore", "pipe", "inherit"] });
  const server = await new Promise((resolve, reject) => {
    let out = "";
    standin.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(\d+)\n/);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
    standin.on("exit", (code) => reject(new Error(`stand-in ended: ${code}`)));
  });
  process.env.NUVREL_TEST_SERVICE_ORIGIN = server;
  return { standin, server };
}

// A command sent to the host as the page sends it; answers its value, throws its error text.
export async function ipc(h, cmd, args = {}) {
  const r = await fetch(`${h.base}/__ipc`, {
    method: "POST",
    headers: { "X-Nuvrel-Token": h.token, "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  const reply = await r.json();
  if (!reply.ok) throw new Error(`${cmd}: ${JSON.stringify(reply.value)}`);
  return reply.value;
}

// The calls each page has sent and not yet seen answered, with the host that serves it.
const watched = new WeakMap();
export function watchCalls(page, h) {
  const pending = new Map();
  page.on("request", (r) => {
    if (!r.url().endsWith("/__ipc")) return;
    let cmd = "?";
    try {
      cmd = JSON.parse(r.postData() ?? "{}").cmd;
    } catch {}
    pending.set(r, { cmd, at: Date.now() });
  });
  const answered = [];
  const done = (r) => {
    const c = pending.get(r);
    pending.delete(r);
    if (c) answered.push(c.cmd);
    if (answered.length > 12) answered.shift();
  };
  page.on("requestfinished", done);
  page.on("requestfailed", done);
  watched.set(page, { pending, answered, h });
}

// The workspace after an unlock or a create; when it never comes, what the page still waits for.
export async function awaitWorkspace(page) {
  try {
    await page.getByLabel("Search").waitFor();
  } catch (e) {
    const w = watched.get(page);
    if (!w) throw e;
    const now = Date.now();
    const waiting = [...w.pending.values()].map((c) => `${c.cmd} (${now - c.at} ms)`).join(", ") || "none";
    const shown = await page
      .locator("body")
      .innerText({ timeout: 5000 })
      .catch((x) => `(unreadable: ${x})`);
    e.message += `\ncalls not answered: ${waiting}\nlast answered: ${w.answered.join(", ")}\npage shows: ${shown.slice(0, 800)}`;
    e.message += `\nhost threads:\n${w.h.threads()}`;
    throw e;
  }
}

// A page on the page clock with every command it sends recorded; `answer` may reply to a
// command in the host's place (return a value, or undefined to let it through); `setup` runs on
// the page before it loads.
export async function openApp(h, answer = () => undefined, setup = async () => {}) {
  const page = await h.browser.newPage();
  await setup(page);
  page.setDefaultTimeout(90_000); // a loaded CI machine starts pages slowly
  watchCalls(page, h);
  await page.clock.install();
  const calls = [];
  await page.route("**/__ipc", async (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}");
    calls.push(body);
    const r = answer(body);
    if (r !== undefined) return route.fulfill({ contentType: "application/json", body: JSON.stringify(r) });
    return route.continue();
  });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(h.url);
  await page.getByRole("tablist").waitFor();
  return { page, calls };
}

// Fills the vault folder field until it holds `dir`: the folder suggestion, handled between the
// field's selection and the typed text, would leave both.
export async function fillVaultFolder(page, dir) {
  const field = page.getByLabel("Vault folder");
  await waitFor(async () => {
    await field.fill(dir);
    return (await field.inputValue()) === dir;
  }, `the vault folder field to hold ${dir}`);
}

// Creates the vault on first use, else unlocks it; ends in the workspace.
export async function enter(page, vaultDir) {
  await fillVaultFolder(page, vaultDir);
  if (!fs.existsSync(vaultDir)) {
    await page.getByRole("tab", { name: "Create vault" }).click();
    await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
    await page.getByLabel("Confirm master password").fill(PASSWORD);
    await page.getByRole("button", { name: "Create vault" }).last().click();
    await page.getByRole("dialog", { name: "Recovery Key" }).getByRole("button", { name: "I've Saved It" }).click();
  } else {
    await page.getByRole("tab", { name: "Unlock" }).click();
    await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
    await page.getByRole("button", { name: "Unlock", exact: true }).click();
  }
  await awaitWorkspace(page);
}

export async function newPage(page, title) {
  await page.getByRole("button", { name: "+ Page" }).click();
  await page.getByLabel("New page title").fill(title);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: title }).waitFor();
}

// Polls `fn` until it holds, for as long as a page waits for anything (a loaded machine is slow).
export async function waitFor(fn, what) {
  const end = Date.now() + 90_000;
  while (!(await fn())) {
    if (Date.now() > end) assert.fail(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Makes the page list, in `window.__handledReplies`, each command whose reply its own code has run
// on: a reply is listed once everything that awaited it has run. Call before the page loads.
export async function recordHandledReplies(page) {
  await page.addInitScript(() => {
    const handled = (window.__handledReplies = []);
    const send = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const res = await send(input, init);
      if (!String(input).includes("/__ipc") || typeof init?.body !== "string") return res;
      const call = JSON.parse(init.body);
      const json = res.json.bind(res);
      res.json = () => {
        const body = json();
        // A posted message runs after the microtasks that awaited the body, whatever the page clock.
        const after = () => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => handled.push(call);
          ch.port2.postMessage(null);
        };
        body.then(after, after);
        return body;
      };
      return res;
    };
  });
}

// Waits until the page's code has run on the reply to a command `match` accepts.
export async function replyHandled(page, match, what) {
  await waitFor(async () => (await page.evaluate(() => window.__handledReplies ?? [])).some(match), what);
}

// Every page file of the vault, by vault-relative path. A file or folder the program moves away
// while it is being read (a trash move under way) is simply not there.
export function pageFiles(vaultDir) {
  const out = {};
  const gone = (f) => {
    try {
      return f();
    } catch (e) {
      if (e.code === "ENOENT") return undefined;
      throw e;
    }
  };
  const walk = (dir, rel) => {
    for (const e of gone(() => fs.readdirSync(dir, { withFileTypes: true })) ?? []) {
      if (e.name.startsWith(".")) continue;
      const p = path.join(dir, e.name), r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) walk(p, r);
      else if (e.name.endsWith(".md")) {
        const text = gone(() => fs.readFileSync(p, "utf8"));
        if (text !== undefined) out[r] = text;
      }
    }
  };
  walk(vaultDir, "");
  return out;
}

export const shot = (page, name) => (process.env.NUVREL_SHOTS_DIR ? page.screenshot({ path: path.join(process.env.NUVREL_SHOTS_DIR, name) }) : null);

// Waits until the statistics chart has painted something on its canvas.
export const chartDrawn = (page) =>
  waitFor(
    () =>
      page.evaluate(() => {
        const c = document.querySelector("[data-testid=stats-chart]");
        return !!c && c.width > 0 && c.getContext("2d").getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0);
      }),
    "the statistics chart drawn",
  );
