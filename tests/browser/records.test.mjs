// The screens where a person acts on the vault's records, in Debian's chromium against the dev
// host: security alerts raised by a scan and dismissed, password health with its chart, the
// breach check (asked for, against a stand-in of the range service, then offline), duplicates,
// consolidation reviewed, tried and run, tags renamed, merged and deleted, the two repairs,
// automation rules and secret templates added, changed and deleted, and a saved template
// offered by the secret editor.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { enter, openApp, pageFiles, shot, startHost, waitFor } from "./support.mjs";

let h, range, rangeUrl;
const WEAK = "abc123";
const SHARED = "Glacier-Tulip-Harbor-8812!";

before(async () => {
  range = spawn("python3", [path.join(process.env.NUVREL_SOURCE_DIR, "tests/standins/breach_range.py")], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    range.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(\d+)\n/);
      if (m) resolve(m[1]);
    });
    range.on("exit", (c) => reject(new Error(`range stand-in ended: ${c}`)));
  });
  rangeUrl = `http://127.0.0.1:${port}`;
  process.env.NUVREL_TEST_BREACH_RANGE_URL = rangeUrl;
  h = await startHost({ openVault: true });
  const block = (label, lines) => `:::secret[${label}]\n${lines.join("\n")}\n:::\n`;
  await call("create_page", { title: "Mail", folder: "imported", content: "Mail account\n\n" + block("Mail login", ["url: https://mail.example.com", "username: ann", `password: ${WEAK}`]) });
  await call("create_page", { title: "Bank", folder: "imported", content: block("Bank", ["url: https://bank.example.org/login", "username: ann", `password: ${SHARED}`]) });
  await call("create_page", { title: "Shop", folder: "imported", content: block("Shop", ["url: https://shop.example.net", "username: ann", `password: ${SHARED}`]) });
  await call("create_page", { title: "Mail again", folder: "imported", content: block("Mail login", ["url: https://mail.example.com", "username: ann", "password: Unrelated-Quartz-Lantern-51"]) });
});
after(async () => {
  await h?.stop();
  range?.kill();
});

async function call(cmd, args = {}) {
  const r = await (await fetch(`${h.base}/__ipc`, { method: "POST", headers: { "X-Nuvrel-Token": h.token }, body: JSON.stringify({ cmd, args }) })).json();
  if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.value)}`);
  return r.value;
}

async function settingsAt(section, sub) {
  const { page } = await openApp(h);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await enter(page, h.vaultDir);
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("region", { name: "Settings" });
  await settings.getByRole("tablist", { name: "Settings sections" }).getByRole("tab", { name: section, exact: true }).click();
  if (sub) await settings.getByRole("tablist", { name: section }).getByRole("tab", { name: sub, exact: true }).click();
  return { page, settings, errors };
}

const alertIds = (list) => list.locator("li[data-alert-id]").evaluateAll((els) => els.map((e) => e.dataset.alertId));

test("a scan raises the weak and reused passwords; a dismissed alert stays dismissed, a mended one leaves", async () => {
  const { page, settings, errors } = await settingsAt("Activity", "Security Alerts");
  const view = settings.getByRole("region", { name: "Security alerts" });
  await view.getByText("No open security alerts.").waitFor();
  await view.getByRole("button", { name: "Run security scan" }).click();
  await view.getByTestId("scan-found").filter({ hasText: "The scan found 3 issues." }).waitFor();
  const list = view.getByRole("list", { name: "Open security alerts" });
  await waitFor(async () => (await alertIds(list)).length === 3, "three alerts listed");
  const weak = list.getByRole("listitem", { name: "Weak password: Mail login" });
  await weak.getByText("critical").waitFor();
  await weak.getByText(/Password strength is .* \(score 0\/4\)/).waitFor();
  assert.equal(await list.getByRole("listitem", { name: "Reused password: Bank" }).count(), 1);
  assert.equal(await list.getByRole("listitem", { name: "Reused password: Shop" }).count(), 1);
  assert.equal((await view.innerText()).includes(SHARED) || (await view.innerText()).includes(WEAK), false);
  await shot(page, "browser-security-alerts.png");

  // Dismiss takes it off the list at once and in the store.
  const dismissed = await weak.getAttribute("data-alert-id");
  await weak.getByRole("button", { name: "Dismiss" }).click();
  await waitFor(async () => (await alertIds(list)).length === 2, "the dismissed alert gone");
  let stored = await call("get_all_security_alerts");
  assert.equal(stored.find((a) => a.id === dismissed).dismissed, true);

  // A second scan retires the open alerts and raises the current ones; the dismissed one is
  // neither resolved nor listed again.
  const firstOpen = await alertIds(list);
  await view.getByRole("button", { name: "Run security scan" }).click();
  await waitFor(async () => {
    const ids = await alertIds(list);
    return ids.length === 3 && !ids.some((i) => firstOpen.includes(i));
  }, "the second scan's alerts listed");
  assert.equal((await alertIds(list)).includes(dismissed), false);
  stored = await call("get_all_security_alerts");
  const kept = stored.find((a) => a.id === dismissed);
  assert.deepEqual([kept.dismissed, kept.resolved], [true, false]);

  // The reused value changed on one page: both reused alerts leave with the next scan.
  const shop = (await call("list_pages")).find((p) => p.meta.title === "Shop");
  const { content } = await call("read_page", { path: shop.path });
  await call("update_page", { path: shop.path, content: content.replace(SHARED, "Meadow-Copper-Violin-4471?") });
  await view.getByRole("button", { name: "Run security scan" }).click();
  await view.getByTestId("scan-found").filter({ hasText: "The scan found 1 issue." }).waitFor();
  await waitFor(async () => (await alertIds(list)).length === 1, "only the weak alert left");
  assert.equal(await list.getByRole("listitem", { name: /^Reused password/ }).count(), 0);
  await call("update_page", { path: shop.path, content });

  // The page an alert names opens in place of the panel.
  await list.getByRole("listitem", { name: "Weak password: Mail login" }).getByRole("button", { name: "Mail", exact: true }).click();
  await page.getByRole("heading", { name: "Mail" }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

const chartPainted = (page, id) =>
  waitFor(
    () =>
      page.evaluate((id) => {
        const c = document.querySelector(`[data-testid=${id}]`);
        return !!c && c.width > 0 && c.getContext("2d").getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0);
      }, id),
    `${id} drawn`,
  );

test("password health counts by score, links the weak and reused passwords to their pages, and charts every scan", async () => {
  await call("run_security_scan");
  const { page, settings, errors } = await settingsAt("Utilities", "Password Health");
  const now = settings.getByRole("region", { name: "Current password health" });
  const summary = now.getByLabel("Health summary");
  await summary.waitFor();
  const rows = await summary.locator("div.row").evaluateAll((els) => els.map((e) => [e.querySelector("dt").textContent, e.querySelector("dd").textContent]));
  assert.deepEqual(rows.slice(0, 2), [["Passwords rated", "4"], ["Very Weak (score 0)", "1"]]);
  assert.deepEqual(rows.find((r) => r[0] === "Reused"), ["Reused", "2"]);
  assert.deepEqual(rows.at(-1), ["Neither weak nor reused", "25%"]);
  const weak = now.getByRole("region", { name: "Weak passwords" });
  await weak.getByRole("button", { name: "Mail", exact: true }).waitFor();
  const reused = now.getByRole("region", { name: "Reused passwords" });
  assert.deepEqual((await reused.getByRole("button").allTextContents()).sort(), ["Bank", "Shop"]);
  const text = await settings.innerText();
  assert.equal(text.includes(WEAK) || text.includes(SHARED), false);
  // Rounded: no figure with a long fraction.
  assert.equal(/\d\.\d{3,}/.test(text), false);
  await settings.getByRole("region", { name: "Health over time" }).getByText(/^Last scan .*: score 25 of 100, 1 weak and 2 reused of 4\.$/).waitFor();
  await chartPainted(page, "health-chart");
  await shot(page, "browser-password-health.png");
  await reused.getByRole("button", { name: "Shop" }).click();
  await page.getByRole("heading", { name: "Shop" }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("the breach check sends nothing until asked, then lists the breached passwords; offline it says so plainly", async () => {
  const digest = createHash("sha1").update(WEAK).digest("hex").toUpperCase();
  await fetch(`${rangeUrl}/__control/ranges`, { method: "POST", body: JSON.stringify({ [digest.slice(0, 5)]: { status: 200, body: `${digest.slice(5)}:4242\r\n` } }) });
  const { page, settings, errors } = await settingsAt("Utilities", "Breach Check");
  const view = settings.getByRole("region", { name: "Breach check" });
  await view.getByTestId("breach-notice").filter({ hasText: "sends the first five characters of each password's SHA-1 digest to the range service" }).waitFor();
  const requests = async () => (await (await fetch(`${rangeUrl}/__control/requests`)).json()).length;
  assert.equal(await requests(), 0);
  await view.getByRole("button", { name: "Check for breaches" }).click();
  await view.getByTestId("breach-result").filter({ hasText: "1 of 4 passwords appear in known breaches." }).waitFor();
  const found = view.getByRole("list", { name: "Breached passwords" });
  await found.getByRole("button", { name: "Mail", exact: true }).waitFor();
  await found.getByText("seen 4,242 times").waitFor();
  assert.equal(await requests(), 3); // one per distinct value

  const ended = new Promise((r) => range.once("exit", r));
  range.kill();
  await ended;
  await view.getByRole("button", { name: "Check for breaches" }).click();
  const failure = view.locator(".inline-error");
  await failure.waitFor();
  assert.equal(await failure.textContent(), "The breach check could not reach the range service; check the internet connection and try again.");
  assert.equal(await view.getByTestId("breach-result").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the duplicate finder groups the two mail logins with links to both pages", async () => {
  const { page, settings, errors } = await settingsAt("Utilities", "Duplicate Finder");
  const group = settings.getByRole("region", { name: "Duplicates of Mail login" });
  await group.waitFor();
  assert.deepEqual((await group.getByRole("button").allTextContents()).sort(), ["Mail", "Mail again"]);
  await group.getByRole("button", { name: "Mail again" }).click();
  await page.getByRole("heading", { name: "Mail again" }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("tags are renamed, merged and deleted across the pages", async () => {
  const made = [];
  for (const [title, tags] of [["Tag one", ["work", "old"]], ["Tag two", ["work"]], ["Tag three", ["old", "misc"]]]) {
    const p = await call("create_page", { title, folder: "tags", content: "text\n" });
    await call("update_tags", { path: p.path, tags });
    made.push(p.path);
  }
  const tagsOf = async () => Object.fromEntries((await call("list_pages")).filter((p) => made.includes(p.path)).map((p) => [p.meta.title, p.meta.tags ?? []]));
  const { page, settings, errors } = await settingsAt("Utilities", "Tag Manager");
  const view = settings.getByRole("region", { name: "Tag manager" });
  const tag = (t) => view.getByRole("listitem", { name: `Tag ${t}`, exact: true });
  await tag("work").getByText("2 pages").waitFor();
  await tag("work").getByRole("button", { name: "Rename" }).click();
  await view.getByLabel("New name for work").fill("job");
  await view.getByRole("button", { name: "Rename tag" }).click();
  await view.getByTestId("tag-done").filter({ hasText: "Renamed “work” to “job”: 2 pages changed." }).waitFor();
  await tag("misc").getByRole("button", { name: "Merge…" }).click();
  await view.getByLabel("Merge misc into").selectOption("old");
  await view.getByRole("button", { name: "Merge tag" }).click();
  await view.getByTestId("tag-done").filter({ hasText: "Merged “misc” into “old”: 1 page changed." }).waitFor();
  await tag("old").getByRole("button", { name: "Delete" }).click();
  await tag("old").getByRole("button", { name: "Remove tag" }).click();
  await view.getByTestId("tag-done").filter({ hasText: "Removed “old”: 2 pages changed." }).waitFor();
  assert.deepEqual(await tagsOf(), { "Tag one": ["job"], "Tag two": ["job"], "Tag three": [] });
  // The list is read again after the message shows: wait for it by the clock.
  await tag("old").waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the search index and the help pages are made anew, each after a question", async () => {
  const { page, settings, errors } = await settingsAt("Utilities", "Vault Statistics");
  const view = settings.getByRole("region", { name: "Maintenance" });
  await view.getByRole("button", { name: "Rebuild search index" }).click();
  const ask = view.getByRole("alertdialog", { name: /build the search index anew/ });
  await ask.getByText(/build the search index anew/).waitFor();
  await ask.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await view.getByTestId("maintenance-done").count(), 0);
  await view.getByRole("button", { name: "Rebuild search index" }).click();
  await ask.getByRole("button", { name: "Rebuild" }).click();
  await view.getByTestId("maintenance-done").filter({ hasText: "The search index was rebuilt." }).waitFor();

  const help = (await call("list_pages")).find((p) => p.path.startsWith("help/"));
  assert.ok(help, "a help page");
  await call("update_page", { path: help.path, content: "changed by hand\n" });
  await view.getByRole("button", { name: "Reset help pages" }).click();
  await view.getByRole("alertdialog", { name: /Write the built-in help pages anew/ }).getByRole("button", { name: "Reset" }).click();
  await view.getByTestId("maintenance-done").filter({ hasText: "Reset 15 help pages to version 4.2.0." }).waitFor();
  assert.notEqual((await call("read_page", { path: help.path })).content, "changed by hand\n");
  assert.deepEqual(errors, []);
  await page.close();
});

test("automation rules are added, changed, switched off and deleted", async () => {
  const { page, settings, errors } = await settingsAt("Automation");
  const view = settings.getByRole("region", { name: "Automation rules" });
  await view.getByText("No automation rules.").waitFor();
  await view.getByRole("button", { name: "Add rule" }).click();
  const form = view.getByRole("form", { name: "New rule" });
  await form.getByLabel("Rule name").fill("Archive stale pages");
  await form.getByLabel("Kind").selectOption("auto_archive");
  await form.getByLabel("Days unchanged").fill("-3");
  await form.getByRole("button", { name: "Add rule" }).click();
  await form.getByText("Days must be a whole number from 0 to 4294967295.").waitFor();
  await form.getByLabel("Days unchanged").fill("120");
  await form.getByRole("button", { name: "Add rule" }).click();
  const item = view.getByRole("listitem", { name: "Rule Archive stale pages" });
  await item.getByText("Archives pages unchanged for 120 days.").waitFor();
  let [rule] = await call("get_automation_rules");
  assert.deepEqual([rule.name, rule.enabled, rule.rule_type], ["Archive stale pages", true, { type: "auto_archive", days: 120 }]);
  const { id, created_at } = rule;

  await item.getByRole("button", { name: "Edit" }).click();
  const edit = view.getByRole("form", { name: "Edit rule Archive stale pages" });
  await edit.getByLabel("Rule name").fill("Rotate bank passwords");
  await edit.getByLabel("Kind").selectOption("password_rotation");
  await edit.getByLabel("Rotate every (days)").fill("60");
  await edit.getByLabel(/Only these credentials/).fill("Bank, Mail login");
  await edit.getByRole("button", { name: "Save rule" }).click();
  const changed = view.getByRole("listitem", { name: "Rule Rotate bank passwords" });
  await changed.getByText("Reminds to rotate passwords every 60 days for Bank, Mail login.").waitFor();
  [rule] = await call("get_automation_rules");
  assert.deepEqual(rule, { id, name: "Rotate bank passwords", enabled: true, rule_type: { type: "password_rotation", interval_days: 60, credential_filter: ["Bank", "Mail login"] }, created_at });

  await changed.getByRole("switch", { name: "Rotate bank passwords on" }).click();
  await waitFor(async () => (await call("get_automation_rules"))[0].enabled === false, "the rule switched off");
  await waitFor(async () => !(await changed.getByRole("switch").isChecked()), "the switch shown off");
  await shot(page, "browser-automation-rules.png");

  // Activity lists the same rules.
  await settings.getByRole("tablist", { name: "Settings sections" }).getByRole("tab", { name: "Activity" }).click();
  await settings.getByRole("tablist", { name: "Activity" }).getByRole("tab", { name: "Automation Rules" }).click();
  const there = settings.getByRole("listitem", { name: "Rule Rotate bank passwords" });
  await there.getByRole("button", { name: "Delete" }).click();
  await there.getByRole("button", { name: "Delete rule" }).click();
  await settings.getByText("No automation rules.").waitFor();
  assert.deepEqual(await call("get_automation_rules"), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a secret template is added, changed, offered by the secret editor, and deleted", async () => {
  const { page, settings, errors } = await settingsAt("Activity", "Templates");
  const view = settings.getByRole("region", { name: "Secret templates" });
  await view.getByText("No saved templates.").waitFor();
  await view.getByRole("button", { name: "Add template" }).click();
  const form = view.getByRole("form", { name: "New template" });
  await form.getByLabel("Template name").fill("Router");
  await form.getByLabel("Icon").fill("📡");
  await form.getByLabel("Field 1 label").fill("Admin URL");
  await form.getByLabel("Field 1 key").fill("url");
  await form.getByLabel("Field 1 default").fill("http://192.168.1.1");
  await form.getByRole("button", { name: "Add field" }).click();
  await form.getByLabel("Field 2 label").fill("Admin password");
  await form.getByLabel("Field 2 key").fill("password");
  await form.getByLabel("Field 2 type").selectOption("password");
  await form.getByRole("group", { name: "Field 2" }).getByLabel("required").check();
  await form.getByRole("button", { name: "Add template" }).click();
  await view.getByRole("listitem", { name: "Template Router" }).getByText("Admin URL, Admin password").waitFor();
  let [tpl] = await call("get_templates");
  assert.deepEqual(
    { name: tpl.name, icon: tpl.icon, use_count: tpl.use_count, fields: tpl.fields },
    {
      name: "Router", icon: "📡", use_count: 0,
      fields: [
        { key: "url", label: "Admin URL", field_type: "text", default_value: "http://192.168.1.1", required: false },
        { key: "password", label: "Admin password", field_type: "password", default_value: null, required: true },
      ],
    },
  );
  const { id, created_at } = tpl;

  await view.getByRole("listitem", { name: "Template Router" }).getByRole("button", { name: "Edit" }).click();
  const edit = view.getByRole("form", { name: "Edit template Router" });
  await edit.getByLabel("Template name").fill("Home router");
  await edit.getByRole("button", { name: "Add field" }).click();
  await edit.getByLabel("Field 3 label").fill("Wi-Fi key");
  await edit.getByRole("button", { name: "Save template" }).click();
  await view.getByRole("listitem", { name: "Template Home router" }).getByText("Admin URL, Admin password, Wi-Fi key").waitFor();
  [tpl] = await call("get_templates");
  assert.deepEqual([tpl.id, tpl.created_at, tpl.name, tpl.fields.map((f) => f.key)], [id, created_at, "Home router", ["url", "password", "Wi-Fi key"]]);
  await shot(page, "browser-templates.png");

  // The editor's "Insert Secret Block" offers it at once, beside the built-in ones.
  await settings.getByRole("tablist", { name: "Settings sections" }).getByRole("tab", { name: "Utilities" }).click();
  await settings.getByRole("tablist", { name: "Utilities" }).getByRole("tab", { name: "Duplicate Finder" }).click();
  await settings.getByRole("region", { name: "Duplicates of Mail login" }).getByRole("button", { name: "Mail again" }).click();
  await page.getByRole("heading", { name: "Mail again" }).waitFor();
  await page.getByRole("button", { name: "🔐 Insert Secret Block" }).click();
  const dialog = page.getByRole("dialog", { name: "Insert Secret Block" });
  await dialog.getByRole("button", { name: "Website Login" }).waitFor();
  await dialog.getByRole("button", { name: "Home router" }).click();
  assert.equal(await dialog.getByLabel("Admin URL").inputValue(), "http://192.168.1.1");
  await dialog.getByLabel("Admin password").waitFor();
  await dialog.getByLabel("Wi-Fi key").waitFor();
  await dialog.getByRole("button", { name: "Close" }).click();

  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await settings.getByRole("tablist", { name: "Settings sections" }).getByRole("tab", { name: "Activity" }).click();
  await settings.getByRole("tablist", { name: "Activity" }).getByRole("tab", { name: "Templates" }).click();
  const item = settings.getByRole("listitem", { name: "Template Home router" });
  await item.getByRole("button", { name: "Delete" }).click();
  await item.getByRole("button", { name: "Delete template" }).click();
  await settings.getByText("No saved templates.").waitFor();
  assert.deepEqual(await call("get_templates"), []);
  await page.getByRole("button", { name: "Close settings" }).click();
  await page.getByRole("button", { name: "🔐 Insert Secret Block" }).click();
  await dialog.getByRole("button", { name: "Website Login" }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Home router" }).count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test("consolidation: the plan for the chosen folder is reviewed, tried in the test folder, then run with its progress", async () => {
  const { page, settings, errors } = await settingsAt("Utilities", "Consolidate");
  const view = settings.getByRole("region", { name: "Consolidate" });
  await view.getByRole("group", { name: "Folders to consolidate" }).getByLabel("imported").check();
  await view.getByRole("button", { name: "Preview the plan" }).click();
  const plan = view.getByRole("list", { name: "Consolidation plan" });
  await plan.getByRole("listitem", { name: "Site mail.example.com" }).waitFor();
  await view.getByTestId("consolidate-summary").filter({ hasText: "4 pages looked through; 4 secrets of 3 sites to merge." }).waitFor();
  assert.deepEqual((await plan.getByRole("listitem", { name: "Site mail.example.com" }).getByRole("button").allTextContents()).sort(), ["Mail", "Mail again"]);
  // The shop is left out of the merge.
  await plan.getByRole("listitem", { name: "Site shop.example.net" }).getByRole("checkbox").uncheck();
  await view.getByTestId("consolidate-summary").filter({ hasText: "3 secrets of 2 sites to merge." }).waitFor();

  await view.getByLabel("Sites in the test run").fill("1");
  await view.getByRole("button", { name: "Test run" }).click();
  await view.getByTestId("consolidate-result").filter({ hasText: "Test run done" }).waitFor();
  await view.getByTestId("consolidate-progress").filter({ hasText: "Done: 1 of 1 site, 1 page created, 1 secret moved." }).waitFor();
  const tested = Object.keys(pageFiles(h.vaultDir)).filter((p) => p.startsWith("_consolidate-test/"));
  assert.equal(tested.length, 1, JSON.stringify(tested));
  assert.ok(Object.keys(pageFiles(h.vaultDir)).some((p) => p.startsWith("imported/")), "nothing deleted by the test run");
  await shot(page, "browser-consolidate.png");

  // The test run's copies of the logins are offered for removal, and go for good: out of the
  // page files and out of the trash.
  const testDir = path.join(h.vaultDir, "_consolidate-test");
  const offer = view.getByRole("group", { name: "Test folder" });
  await offer.getByText(/holds copies of your logins/).waitFor();
  await offer.scrollIntoViewIfNeeded();
  await shot(page, "browser-consolidate-test-folder.png");
  await offer.getByRole("button", { name: "Remove the test folder" }).click();
  await view.getByTestId("test-folder-removed").waitFor();
  assert.equal(fs.existsSync(testDir), false);
  assert.deepEqual((await call("trash_list")).filter((t) => t.original_path.startsWith("_consolidate-test/")), []);
  assert.equal(await offer.count(), 0);
  // Tried again, the folder is back; the real run removes it before anything else.
  await view.getByRole("button", { name: "Test run" }).click();
  await view.getByTestId("consolidate-result").filter({ hasText: "Test run done" }).waitFor();
  await offer.waitFor();
  assert.equal(fs.existsSync(testDir), true);

  // The real run's reply is held until its last progress event shows: what the page shows
  // then came from the events alone.
  const done = "Done: 2 of 2 sites, 2 pages created, 3 secrets moved.";
  let held = false;
  let testGoneFirst = null;
  await page.route("**/__ipc", async (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}");
    if (body.cmd !== "utility_consolidate_execute" || body.args.testMode) return route.fallback();
    testGoneFirst = !fs.existsSync(testDir);
    const reply = await route.fetch();
    held = true;
    await waitFor(async () => (await view.getByTestId("consolidate-progress").filter({ hasText: done }).count()) > 0, "the last progress event shown before the reply");
    await route.fulfill({ response: reply });
  });
  await view.getByRole("button", { name: "Consolidate", exact: true }).click();
  const ask = view.getByRole("alertdialog", { name: /^Merge 3 secrets/ });
  await ask.getByText(/Merge 3 secrets into one page per site in “credentials”/).waitFor();
  await ask.getByRole("button", { name: "Consolidate now" }).click();
  const result = view.getByTestId("consolidate-result").filter({ hasText: "Consolidation done." });
  await result.or(view.locator(".inline-error")).first().waitFor();
  assert.equal(await result.locator("p").first().textContent(), "Consolidation done. 2 pages created, 0 merged, 3 secrets moved.");
  assert.equal(held, true);
  assert.equal(testGoneFirst, true, "the test folder was gone when the real run began");
  assert.equal(await offer.count(), 0);
  assert.deepEqual((await call("trash_list")).filter((t) => t.original_path.startsWith("_consolidate-test/")), []);
  await view.getByTestId("consolidate-progress").filter({ hasText: done }).waitFor();
  const titles = (await call("list_pages")).filter((p) => p.meta.folder === "credentials").map((p) => p.meta.title).sort();
  assert.deepEqual(titles, ["bank.example.org", "mail.example.com"]);
  // The page list knows the new pages without a reload.
  await page.getByRole("complementary", { name: "Pages" }).getByRole("button", { name: /^mail\.example\.com/ }).first().waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});
