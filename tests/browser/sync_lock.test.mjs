// Sync across the window's Lock, in Debian's chromium against the dev host and the sync stand-in:
// device A in the window, device B a copy of its vault with its own setup, driven through the
// dev host's calls. After Lock and the lock screen's unlock on A, an edit made on B arrives in
// A's page file by itself (no Sync now), and A's panel says that sync runs in the background.
// The auto-sync runs every 3 s here (the dev host's seam). Runs inside its own dbus-run-session.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { enter, ipc, PASSWORD, shot, startHost, startSecretService, startSyncStandin, waitFor, watchCalls } from "./support.mjs";

const TOKEN = `acct_lock_${Date.now()}`;
let standin, server, a, page;

before(async () => {
  await startSecretService();
  ({ standin, server } = await startSyncStandin());
  await fetch(`${server}/__control/accounts`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ token: TOKEN }) });
  a = await startHost({
    config: { account_token: TOKEN, auto_lock_minutes: 0, key_lock_minutes: 0 },
    env: { NUVREL_TEST_WATCHER_SPEEDUP: "10" },
  });
  page = await a.browser.newPage();
  page.setDefaultTimeout(90_000);
  watchCalls(page, a);
  await page.goto(a.url);
  await page.getByRole("tablist").waitFor();
  await enter(page, a.vaultDir);
});

after(async () => {
  await a?.stop();
  standin?.kill();
});

// Device B: one dev host call on its own vault folder per step.
const b = (dir, ...calls) =>
  execFileSync(process.env.NUVREL_DEVHOST, ["call", "--vault", dir, "--password", PASSWORD, ...calls], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] })
    .trim()
    .split("\n")
    .map((l) => JSON.parse(l));

test("after Lock and the lock screen's unlock, an edit made on the other device arrives by itself", async () => {
  const setup = { backend: "hosted", serverUrl: server };
  assert.equal((await ipc(a, "sync_v2_setup", setup)).status, "registered");
  const { path: pagePath } = await ipc(a, "create_page", { title: "Groceries", folder: "personal", content: "Milk.\n" });
  assert.equal((await ipc(a, "sync_v2_push")).bundle_type, "snapshot");

  const bDir = path.join(a.work, "device-b");
  fs.cpSync(a.vaultDir, bDir, { recursive: true });
  fs.rmSync(path.join(bDir, ".securenotes", "sync.json"));
  const [joined, pulled] = b(bDir, "sync_v2_setup", JSON.stringify(setup), "sync_v2_pull", "{}");
  assert.equal(joined.status, "registered");
  assert.deepEqual(pulled.versions_applied, [1]);

  await page.getByRole("button", { name: "Lock", exact: true }).click();
  await page.getByText("The vault is locked.").waitFor();
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByLabel("Search").waitFor();

  const [, pushed] = b(bDir, "update_page", JSON.stringify({ path: pagePath, content: "Milk.\nBread, from the other device.\n" }), "sync_v2_push", "{}");
  assert.equal(pushed.bundle_type, "incremental");
  const file = path.join(a.vaultDir, pagePath);
  await waitFor(() => fs.readFileSync(file, "utf8").includes("Bread, from the other device."), "the other device's edit in this vault");

  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("region", { name: "Settings" });
  await settings.getByRole("tab", { name: "Account & Sync" }).click();
  const state = settings.getByRole("region", { name: "Sync status" }).getByTestId("sync-state");
  assert.equal(await state.textContent(), "Sync is on with your Nuvrel account; it runs in the background.");
  await shot(page, "sync-after-lock.png");
});
