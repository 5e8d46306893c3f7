// What a new user meets on each screen: a page's changes as a line diff, pages that open from
// any panel, a suggested master password seen before it is used, errors beside what caused
// them, the start-up and approval switches written to config.json, the records in words, this
// computer among the vault's devices, and one wording for a mistyped master password.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { chartDrawn, enter, fillVaultFolder, ipc, newPage, openApp, PASSWORD, shot, startHost, waitFor } from "./support.mjs";

let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

const configFile = () => JSON.parse(fs.readFileSync(path.join(h.vaultDir, ".securenotes", "config.json"), "utf8"));
// The commits git itself lists for one page file.
const commitsOf = (rel) => execFileSync("git", ["-C", h.vaultDir, "log", "--format=%H", "--", rel], { encoding: "utf8" }).split("\n").filter(Boolean);
const pagePath = (title) => {
  const dir = path.join(h.vaultDir, "general");
  const f = fs.readdirSync(dir).find((n) => n.endsWith(".md") && fs.readFileSync(path.join(dir, n), "utf8").includes(`title: ${title}\n`));
  return f && `general/${f}`;
};
// Waits by the clock for the history to hold `text` in the page, which the host commits a few
// seconds after the last save.
async function committed(rel, text) {
  const until = Date.now() + 120_000;
  while (Date.now() < until) {
    const head = (() => {
      try {
        return execFileSync("git", ["-C", h.vaultDir, "show", `HEAD:${rel}`], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
      } catch {
        return "";
      }
    })();
    if (head.includes(text)) return commitsOf(rel).length;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail(`gave up waiting for a commit of ${rel} with ${text}`);
}
async function replaceText(page, text) {
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.insertText(text);
  await page.clock.runFor(5000);
  await page.getByTestId("save-status").filter({ hasText: "saved" }).waitFor();
}
const box = async (loc) => {
  const b = await loc.boundingBox();
  return b && [b.x, b.y, b.width, b.height].map(Math.round);
};

test("History's Diff shows the edit as removed and added lines, and goes with its page", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  await newPage(page, "Other");
  await newPage(page, "Diary");
  const rel = pagePath("Diary");
  const lines = Array.from({ length: 12 }, (_, i) => `entry ${i + 1}`);
  await replaceText(page, lines.join("\n") + "\n");
  const first = await committed(rel, "entry 6\n");
  lines[5] = "entry six, rewritten";
  await replaceText(page, lines.join("\n") + "\n");
  assert.equal(await committed(rel, "entry six, rewritten\n"), first + 1);

  await page.getByRole("button", { name: "History", exact: true }).click();
  const history = page.getByRole("region", { name: "Version History" });
  await history.getByRole("button", { name: "Diff" }).first().click();
  const diff = history.getByRole("region", { name: "Changes in this version" });
  await diff.waitFor();
  assert.ok((await diff.locator("del").allTextContents()).includes("entry 6"));
  assert.ok((await diff.locator("ins").allTextContents()).includes("entry six, rewritten"));
  // Removed and added lines are marked by more than their colour.
  assert.equal(await diff.locator("tr.diff-removed", { hasText: "entry 6" }).locator(".diff-sign").textContent(), "−");
  assert.equal(await diff.locator("tr.diff-added", { hasText: "entry six, rewritten" }).locator(".diff-sign").textContent(), "+");
  // Lines far from the change are folded, and come back when asked for.
  assert.equal(await diff.getByText("entry 12", { exact: true }).count(), 0);
  await diff.getByRole("button", { name: /unchanged lines/ }).last().click();
  await diff.getByText("entry 12", { exact: true }).waitFor();
  const shown = await diff.textContent();
  assert.ok(!shown.includes("{") && !shown.includes("parent_content"), `no reply object on screen: ${shown}`);
  await shot(page, "browser-history-diff.png");

  // Another page opens in the history's place; coming back shows no diff of the old one.
  await page.getByRole("navigation").getByRole("button", { name: "Other" }).click();
  await page.getByRole("heading", { name: "Other" }).waitFor();
  assert.equal(await page.getByRole("region", { name: "Changes in this version" }).count(), 0);
  assert.equal(await page.getByRole("region", { name: "Version History" }).count(), 0);
  await page.close();
});

test("while the owner's git holds the vault, History says so; the save waits on disk and is committed after", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  await newPage(page, "Held");
  const rel = pagePath("Held");
  await replaceText(page, "before the owner\n");
  const before = await committed(rel, "before the owner\n");
  execFileSync("git", ["-C", h.vaultDir, "checkout", "-q", "--detach"]);
  const detachedAt = execFileSync("git", ["-C", h.vaultDir, "rev-parse", "HEAD"], { encoding: "utf8" });
  await replaceText(page, "while the owner works\n");
  assert.ok(fs.readFileSync(path.join(h.vaultDir, rel), "utf8").includes("while the owner works\n"));

  await page.getByRole("button", { name: "History", exact: true }).click();
  const history = page.getByRole("region", { name: "Version History" });
  await history.getByTestId("history-held").filter({ hasText: "a git of the owner holds the repository: HEAD is detached" }).waitFor();
  assert.equal(execFileSync("git", ["-C", h.vaultDir, "rev-parse", "HEAD"], { encoding: "utf8" }), detachedAt);

  execFileSync("git", ["-C", h.vaultDir, "checkout", "-q", "-"]);
  assert.equal(await committed(rel, "while the owner works\n"), before + 1);
  // Opened again, from another page and back, it reads the status again.
  await newPage(page, "Elsewhere");
  await page.getByRole("navigation").getByRole("button", { name: "Held" }).click();
  await page.getByRole("heading", { name: "Held" }).waitFor();
  await page.getByRole("button", { name: "History", exact: true }).click();
  await page.getByRole("region", { name: "Version History" }).getByText(/^Update: Held/).first().waitFor();
  assert.equal(await page.getByTestId("history-held").count(), 0);
  await page.close();
});

test("a page clicked or created from Settings or the Generator opens; Escape and Close leave them", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  const settings = page.getByRole("region", { name: "Settings" });
  const generator = page.getByRole("region", { name: "Generator" });

  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await settings.waitFor();
  await page.getByRole("navigation").getByRole("button", { name: "Other" }).click();
  await page.getByRole("heading", { name: "Other" }).waitFor();
  assert.equal(await settings.count(), 0);

  await page.getByRole("button", { name: "Generator", exact: true }).click();
  await generator.waitFor();
  await newPage(page, "Made from the generator");
  assert.equal(await generator.count(), 0);

  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await settings.waitFor();
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });
  await page.getByRole("heading", { name: "Made from the generator" }).waitFor();
  await page.getByRole("button", { name: "Generator", exact: true }).click();
  await generator.getByRole("button", { name: "Close generator" }).click();
  await generator.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await settings.getByRole("button", { name: "Close settings" }).click();
  await settings.waitFor({ state: "detached" });
  await page.close();
});

test("a query parse error shows beside the search box without moving anything, and leaves with the query", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  await page.getByRole("navigation").getByRole("button", { name: "Diary" }).click();
  await page.getByRole("heading", { name: "Diary" }).waitFor();
  const search = page.getByLabel("Search");
  const controls = [page.getByRole("button", { name: "+ Page" }), page.getByRole("heading", { name: "Diary" }), page.locator(".cm-content")];
  const before = await Promise.all(controls.map(box));

  await search.fill("title:(");
  const error = page.locator("#search-error");
  await error.getByText(/^query parse error: /).waitFor();
  assert.equal(await search.getAttribute("aria-invalid"), "true");
  // Beside the box: it starts below the box, within the side bar, and nothing else moved.
  const [s, e] = [await search.boundingBox(), await error.boundingBox()];
  assert.ok(e.y >= s.y + s.height - 1 && e.y < s.y + s.height + 20 && e.x + e.width <= (await page.locator(".sidebar").boundingBox()).width + 1);
  assert.deepEqual(await Promise.all(controls.map(box)), before);
  assert.equal(await page.locator("main [role=alert]").count(), 0);
  await shot(page, "browser-search-error.png");

  await search.fill("");
  await error.waitFor({ state: "detached" });
  await search.fill("title:(");
  await error.waitFor();
  await search.fill("title:diary");
  await error.waitFor({ state: "detached" });
  await page.getByRole("list", { name: "Search results" }).getByRole("button", { name: /Diary/ }).waitFor();
  await page.close();
});

test("the preview names each secret block by its label", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  await newPage(page, "Accounts");
  await replaceText(page, "Two logins.\n\n:::secret[Bank login]\npassword: first-value\n:::\n\n:::secret[Mail *box*]\npassword: second-value\n:::\n");
  const preview = page.getByTestId("preview");
  await preview.getByText("🔒 Bank login").waitFor();
  await preview.getByText("🔒 Mail *box*").waitFor();
  assert.doesNotMatch(await preview.textContent(), /🔒 secret|first-value|second-value/);
  await page.close();
});

test("Integrations and Security switches are written to config.json; values read as words", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("region", { name: "Settings" });
  const sections = settings.getByRole("tablist", { name: "Settings sections" });

  await sections.getByRole("tab", { name: "Integrations" }).click();
  const apiSwitch = settings.getByRole("switch", { name: "Start the local API with Nuvrel" });
  const agentSwitch = settings.getByRole("switch", { name: "Start the SSH agent with Nuvrel" });
  // Beside Start and Stop, in the same row.
  for (const [sw, start] of [[apiSwitch, "Start local API"], [agentSwitch, "Start SSH agent"]]) {
    const row = settings.locator(".row", { has: page.getByRole("button", { name: start }) });
    assert.equal(await row.getByRole("switch").count(), 1);
    assert.equal(await sw.isChecked(), false);
  }
  await settings.getByText(/^Stopped/).first().waitFor();
  await apiSwitch.check();
  await waitFor(() => configFile().local_api_enabled === true, "local_api_enabled true in config.json");
  await agentSwitch.check();
  await waitFor(() => configFile().ssh_agent_enabled === true, "ssh_agent_enabled true in config.json");
  await shot(page, "browser-integrations.png");
  await apiSwitch.uncheck();
  await waitFor(() => configFile().local_api_enabled === false, "local_api_enabled false in config.json");
  assert.equal(configFile().ssh_agent_enabled, true);

  await sections.getByRole("tab", { name: "Security" }).click();
  const ask = settings.getByRole("switch", { name: "Ask before an agent reads a secret" });
  assert.equal(await ask.isChecked(), false);
  await ask.check();
  await waitFor(() => configFile().secret_access_mode === "approve", "secret_access_mode approve in config.json");
  await ask.uncheck();
  await waitFor(() => configFile().secret_access_mode === "auto", "secret_access_mode auto in config.json");
  const security = await settings.textContent();
  assert.doesNotMatch(security, /lock_overlay|require_password|auto_reveal/);
  await settings.getByLabel("Encrypted pages").selectOption({ label: "Covered until the master password is given" });
  await waitFor(() => configFile().encrypted_page_display === "require_password", "encrypted_page_display in config.json");
  await shot(page, "browser-security.png");

  await sections.getByRole("tab", { name: "General" }).click();
  assert.equal(await settings.getByLabel("Theme").locator("option", { hasText: "Solarized Light" }).count(), 1);
  await settings.getByRole("button", { name: "Close settings" }).click();
  await page.getByRole("button", { name: "Generator", exact: true }).click();
  const gen = page.getByRole("region", { name: "Generator" });
  await gen.getByRole("tab", { name: "Passphrase" }).click();
  assert.deepEqual(await gen.getByLabel("Word list").locator("option").allTextContents(), ["Long word list (7,776 words)", "Short word list (2,048 words)"]);
  await page.close();
});

test("panels that are not built say so in their own place; Vault Stats draws its snapshots", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  // The six days before today, one snapshot a day, as the unlock keeps them.
  const day = 86_400_000, first = Math.floor((Date.now() - 6 * day) / 60_000) * 60_000;
  await page.evaluate(async ({ day, first }) => {
    for (let i = 0; i < 6; i++) {
      const snapshot = {
        timestamp: new Date(first + i * day).toISOString().replace(".000Z", ".123456789Z"),
        total_pages: 3 + i * 2,
        total_secrets: i,
        total_folders: 2 + (i > 3 ? 1 : 0),
        folder_counts: [{ folder: "general", count: 2 + i }, { folder: "work", count: 1 + i }],
        tag_counts: [{ tag: "bank", count: i }, { tag: "travel", count: 1 }],
        avg_password_strength: i ? 2.5 : null,
      };
      await window.nuvrel.invoke("save_vault_stats_snapshot", { snapshot });
    }
  }, { day, first });
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("region", { name: "Settings" });
  const sections = settings.getByRole("tablist", { name: "Settings sections" });
  await sections.getByRole("tab", { name: "Activity" }).click();
  const tabs = settings.getByRole("tablist", { name: "Activity" });
  const tabBox = await box(tabs);
  await settings.locator(".section-body p.muted").getByText("Nothing here yet.").waitFor();
  assert.equal(await page.locator("main > [role=alert]").count(), 0);
  assert.deepEqual(await box(tabs), tabBox);

  await tabs.getByRole("tab", { name: "Vault Stats" }).click();
  const stats = settings.getByLabel("Vault statistics over time");
  await stats.waitFor();
  await stats.getByTestId("stats-chart").waitFor();
  await chartDrawn(page);
  // The newest snapshot is the one the unlock kept; its counts as a list, most pages first.
  const newest = await page.evaluate(async () => {
    const at = (s) => Date.parse(s.timestamp.replace(/(\.\d{3})\d*/, "$1"));
    const list = await window.nuvrel.invoke("get_vault_stats");
    const n = list.reduce((a, b) => (at(b) > at(a) ? b : a));
    return { folders: n.folder_counts, local: new Date(at(n)).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }), count: list.length };
  });
  assert.ok(newest.count >= 6);
  const folders = await stats.getByRole("region", { name: "Pages per folder" }).locator("li").allTextContents();
  assert.deepEqual(folders, newest.folders.sort((a, b) => b.count - a.count || a.folder.localeCompare(b.folder)).map((f) => `${f.folder} ${f.count}`));
  const text = await stats.textContent();
  assert.doesNotMatch(text, /\d{4}-\d{2}-\d{2}T|\{|\}|123456789/);
  assert.ok(text.includes(`Latest snapshot, ${newest.local}`), `the newest snapshot's local time ${newest.local} in ${text}`);
  const kept = await page.evaluate((at) => new Date(at).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }), first + 5 * day);
  assert.ok(text.includes(kept), `a kept snapshot's local time ${kept}`);
  await shot(page, "browser-vault-stats.png");

  await tabs.getByRole("tab", { name: "Devices" }).click();
  await settings.locator("table.data, p.muted").first().waitFor();
  assert.doesNotMatch(await settings.locator(".section-body").textContent(), /\{|\d{4}-\d{2}-\d{2}T\d/);

  await sections.getByRole("tab", { name: "Account & Sync" }).click();
  // Sync is not set up here: its status says so.
  await settings.getByTestId("sync-state").getByText("Sync is not configured for this vault.").waitFor();
  assert.equal(await page.locator("main > [role=alert]").count(), 0);
  await page.close();
});

test("Devices lists this computer from the vault's creation on; a mistyped password reads the same on every gate", async () => {
  const g = await startHost();
  try {
    const { page } = await openApp(g);
    await enter(page, g.vaultDir);
    const devicesTab = async () => {
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const settings = page.getByRole("region", { name: "Settings" });
      await settings.getByRole("tablist", { name: "Settings sections" }).getByRole("tab", { name: "Activity" }).click();
      await settings.getByRole("tablist", { name: "Activity" }).getByRole("tab", { name: "Devices" }).click();
      const body = settings.locator(".section-body");
      await body.locator("table.data, p.muted").first().waitFor();
      const table = body.locator("table.data");
      assert.equal(await table.count(), 1, `the devices listed, not: ${await body.textContent()}`);
      const heads = await table.locator("th").allTextContents();
      const rows = await table.locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
      return rows.map((r) => Object.fromEntries(heads.map((k, i) => [k, r[i]])));
    };
    // Created here, never unlocked: the window has not asked for the unlock's follow-up.
    const [stored] = await ipc(g, "get_devices");
    let rows = await devicesTab();
    assert.equal(rows.length, 1);
    assert.deepEqual([rows[0]["Device id"], rows[0]["Device name"], rows[0]["Os"], rows[0]["Is current"]], [stored.device_id, stored.device_name, "linux", "Yes"]);
    await page.getByRole("button", { name: "Close settings" }).click();

    const wrong = async () => {
      await page.getByLabel("Master password", { exact: true }).fill("not the password");
      await page.getByRole("button", { name: "Unlock", exact: true }).click();
      return page.getByRole("main", { name: "Vault gate" }).getByRole("alert").textContent();
    };
    const right = async () => {
      await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
      await page.getByRole("button", { name: "Unlock", exact: true }).click();
      await page.getByLabel("Search").waitFor();
    };
    // The screen lock's check, then the full unlock after a key lock.
    await page.getByRole("button", { name: "Lock", exact: true }).click();
    await page.getByText("The vault is locked.").waitFor();
    const overLocked = await wrong();
    await right();
    await ipc(g, "key_lock_vault");
    await g.emit("vault-key-locked");
    await page.getByTestId("key-locked").waitFor();
    const afterKeyLock = await wrong();
    assert.deepEqual([overLocked, afterKeyLock], ["incorrect password", "incorrect password"]);
    await shot(page, "browser-gate-wrong-password.png");
    await right();

    // The unlock refreshed the same entry.
    rows = await devicesTab();
    const [now] = await ipc(g, "get_devices");
    assert.equal(rows.length, 1);
    assert.equal(rows[0]["Device id"], stored.device_id);
    const at = (t) => Date.parse(t.replace(/(\.\d{3})\d*/, "$1"));
    assert.ok(at(now.last_seen) > at(stored.last_seen), `${now.last_seen} after ${stored.last_seen}`);
    await shot(page, "browser-devices.png");
    await page.close();
  } finally {
    await g.stop();
  }
});

test("a suggested master password is shown in clear, with Copy, before Create", async () => {
  const g = await startHost();
  try {
    const { page, calls } = await openApp(g);
    await fillVaultFolder(page, g.vaultDir);
    await page.getByRole("tab", { name: "Create vault" }).click();
    const gate = page.getByRole("main", { name: "Vault gate" });
    assert.equal(await gate.getByLabel("Words").inputValue(), "6");
    await gate.getByLabel("Characters").fill("24");
    await gate.getByRole("button", { name: "Suggest password" }).click();
    const suggestion = gate.getByRole("group", { name: "Suggested master password" });
    const value = suggestion.getByTestId("suggestion");
    await waitFor(async () => (await value.textContent()).length === 24, "a 24-character suggestion in clear");
    const suggested = await value.textContent();
    // Nothing is filled in before the user takes it.
    assert.equal(await page.getByLabel("Master password", { exact: true }).inputValue(), "");
    await suggestion.getByRole("button", { name: "Copy" }).click();
    await suggestion.getByRole("button", { name: "Copied!" }).waitFor();
    assert.ok(calls.some((c) => c.cmd === "plugin:clipboard-manager|write_text" && c.args?.text === suggested));
    await suggestion.getByRole("button", { name: "Use this password" }).click();
    assert.equal(await page.getByLabel("Master password", { exact: true }).inputValue(), suggested);
    assert.equal(await page.getByLabel("Confirm master password").inputValue(), suggested);
    // Still in view when Create is pressed.
    assert.equal(await value.textContent(), suggested);
    await shot(page, "browser-gate-suggestion.png");
    await page.getByRole("button", { name: "Create vault" }).last().click();
    await page.getByRole("dialog", { name: "Recovery Key" }).getByRole("button", { name: "I've Saved It" }).click();
    await page.getByLabel("Search").waitFor();
    // The vault was made under the password shown: it unlocks the interface again.
    await page.getByRole("button", { name: "Lock", exact: true }).click();
    await page.getByLabel("Master password", { exact: true }).fill(suggested);
    await page.getByRole("button", { name: "Unlock", exact: true }).click();
    await page.getByLabel("Search").waitFor();
    await page.close();
  } finally {
    await g.stop();
  }
});

test("at 1600×1000 only the page list scrolls: the side bar's own buttons stay in view", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  // The help pages and a folder of many more.
  await page.evaluate(async () => {
    for (let i = 1; i <= 30; i++) await window.nuvrel.invoke("create_page", { title: `Note ${i}`, folder: "notes", content: `note ${i}\n` });
  });
  await page.reload();
  await page.getByRole("tablist").waitFor();
  await enter(page, h.vaultDir);
  await page.setViewportSize({ width: 1600, height: 1000 });
  const side = page.getByRole("complementary", { name: "Pages" });
  await side.getByRole("button", { name: /^Note 30/ }).waitFor();
  for (const name of ["+ Page", "Lock", "Folders", "Generator", "Secrets", "Trash", "Import", "Shares", "Settings"]) {
    const b = await side.getByRole("button", { name, exact: true }).boundingBox();
    assert.ok(b && b.y >= 0 && b.y + b.height <= 1000, `${name} in view: ${JSON.stringify(b)}`);
  }
  const list = side.locator(".sidebar-list");
  assert.ok(await list.evaluate((el) => el.scrollHeight > el.clientHeight), "the list holds more than it shows");
  // Scrolling the list to its end moves nothing else.
  const settingsAt = await side.getByRole("button", { name: "Settings", exact: true }).boundingBox();
  await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
  assert.deepEqual(await side.getByRole("button", { name: "Settings", exact: true }).boundingBox(), settingsAt);
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight), true);
  await list.evaluate((el) => (el.scrollTop = 0));
  await shot(page, "browser-sidebar-1600x1000.png");
  await page.close();
});

test("Vault Statistics reads as words, counts, a size and a rounded average", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  await page.evaluate(() => window.nuvrel.invoke("create_page", { title: "Logins", folder: "personal", content: ":::secret[A]\npassword: x\n:::\n:::secret[B]\npassword: y\n:::\n" }));
  const report = await page.evaluate(() => window.nuvrel.invoke("utility_vault_stats"));
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("region", { name: "Settings" });
  await settings.getByRole("tablist", { name: "Settings sections" }).getByRole("tab", { name: "Utilities" }).click();
  const view = settings.getByRole("region", { name: "Vault figures" });
  await view.waitFor();
  const rows = Object.fromEntries(
    await view.locator("dl > div").evaluateAll((divs) => divs.map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent])),
  );
  assert.equal(rows.Pages, report.total_pages.toLocaleString("en-US"));
  assert.equal(rows["Secret blocks"], String(report.total_secrets));
  assert.match(rows["Size of the page files"], /^\d+(\.\d)? (B|KB|MB)$/);
  assert.equal(rows["Secret blocks per page, on average"], String(Math.round(report.avg_secrets_per_page * 100) / 100));
  const text = await view.textContent();
  assert.doesNotMatch(text, /\d\.\d{3}|bytes|_|Avg|\{/);
  await view.getByRole("region", { name: "Pages per folder" }).getByText("personal", { exact: true }).waitFor();
  await shot(page, "browser-vault-figures.png");
  await page.close();
});

test("Reset settings with a short key lock shows the record as stored, and a later change keeps it", async () => {
  const { page, calls } = await openApp(h);
  await enter(page, h.vaultDir);
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("region", { name: "Settings" });
  const sections = settings.getByRole("tablist", { name: "Settings sections" });
  const setNumber = async (label, value) => {
    await settings.getByLabel(label).fill(String(value));
    await settings.getByLabel(label).press("Tab");
  };
  await sections.getByRole("tab", { name: "Security" }).click();
  await setNumber(/^Screen Lock/, 5);
  await waitFor(() => configFile().auto_lock_minutes === 5, "auto_lock_minutes 5");
  await setNumber(/^Key Lock/, 10);
  await waitFor(() => configFile().key_lock_minutes === 10, "key_lock_minutes 10");
  await setNumber(/^Clipboard Clear/, 45);
  await waitFor(() => configFile().clipboard_clear_seconds === 45, "clipboard_clear_seconds 45");
  await sections.getByRole("tab", { name: "General" }).click();
  await settings.getByLabel("Theme").selectOption("nord");
  await waitFor(() => configFile().theme === "nord", "theme nord");

  const before = calls.length;
  await settings.getByRole("button", { name: "Reset settings to defaults" }).click();
  await settings.getByTestId("reset-done").filter({ hasText: "Settings reset to defaults." }).waitFor();
  const stored = configFile();
  assert.deepEqual([stored.theme, stored.auto_lock_minutes, stored.key_lock_minutes, stored.clipboard_clear_seconds], ["dark", 15, 0, 30]);
  // The screen took the record as the reset stored it, and wrote nothing over it.
  assert.deepEqual(calls.slice(before).map((c) => c.cmd).filter((c) => c === "set_vault_config"), []);
  assert.equal(await settings.getByLabel("Theme").inputValue(), "dark");
  await sections.getByRole("tab", { name: "Security" }).click();
  assert.equal(await settings.getByLabel(/^Screen Lock/).inputValue(), "15");
  assert.equal(await settings.getByLabel(/^Key Lock/).inputValue(), "0");
  assert.equal(await settings.getByLabel(/^Clipboard Clear/).inputValue(), "30");

  // A refused save says why where it was made, and changes nothing.
  await setNumber(/^Key Lock/, 3);
  await settings.getByTestId("settings-save-failure").filter({ hasText: "invalid config: key_lock_minutes (3) must be >= auto_lock_minutes (15)" }).waitFor();
  assert.equal(configFile().key_lock_minutes, 0);
  assert.equal(await page.locator("main > [role=alert]").count(), 0);

  // A later change writes the stored record with that change alone.
  await sections.getByRole("tab", { name: "General" }).click();
  await setNumber(/^Keep deleted pages for/, 45);
  await waitFor(() => configFile().trash_retention_days === 45, "trash_retention_days 45");
  const after = configFile();
  assert.deepEqual([after.theme, after.auto_lock_minutes, after.key_lock_minutes, after.clipboard_clear_seconds], ["dark", 15, 0, 30]);
  assert.equal(await settings.getByTestId("settings-save-failure").count(), 0);
  await shot(page, "browser-settings-reset.png");
  await page.close();
});
