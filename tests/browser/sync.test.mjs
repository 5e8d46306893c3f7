// Account & Sync in Debian's chromium, as a user with two devices meets it: two dev hosts (two
// vault folders) and the sync stand-in, every step taken from the window. Device A links the
// account and sets up sync (the service's confirmation code included); device B joins through
// the gate's Restore screen; an edit crosses over; edits of one page on both devices end in the
// merge notice and the merge-notice list; the page open on one device while the other edits it
// follows the pull, or keeps unsaved text beside it; A replaces the account's copy, B removes A,
// A turns sync off. Runs inside its own dbus-run-session, with a Secret Service for the device keys.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { enter, fillVaultFolder, newPage, openApp, pageFiles, PASSWORD, shot, startHost, startSecretService, startSyncStandin, waitFor } from "./support.mjs";

const EMAIL = "owner@example.com";
let standin, server, a, b, pageA, pageB;

before(async () => {
  await startSecretService();
  ({ standin, server } = await startSyncStandin());
  a = await startHost();
  b = await startHost();
});

after(async () => {
  await a?.stop();
  await b?.stop();
  standin?.kill();
});

const control = async (route, body) => {
  const r = await fetch(`${server}/__control/${route}`, body === undefined ? {} : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return r.status === 204 ? null : r.json();
};
// Runs `send` and answers the code the stand-in "mails" for it.
async function codeSentBy(send) {
  const before = (await control("mail")).length;
  await send();
  let mail = [];
  await waitFor(async () => (mail = await control("mail")).length > before, "a code mailed");
  return mail.at(-1).code;
}

// The device id a host's vault syncs as.
const deviceOf = (h) => JSON.parse(fs.readFileSync(path.join(h.vaultDir, ".securenotes", "sync.json"), "utf8")).device_id;

// A code as a person enters it: "typed" key by key from the first box (the cursor moves on
// by itself), "corrected" typed with a wrong fourth digit taken back by Backspace, or "pasted"
// whole into a box in the middle. The boxes then hold the code in order.
async function typeCode(region, code, how) {
  const keys = "keyboard" in region ? region.keyboard : region.page().keyboard;
  if (how === "pasted") {
    await region.getByLabel("Digit 4").evaluate((el, text) => {
      const data = new DataTransfer();
      data.setData("text", text);
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, code);
  } else {
    await region.getByLabel("Digit 1").click();
    if (how === "corrected") {
      await keys.type(code.slice(0, 3) + (code[3] === "0" ? "1" : "0"), { delay: 40 });
      await keys.press("Backspace");
      await keys.type(code.slice(3), { delay: 40 });
    } else await keys.type(code, { delay: 40 });
  }
  const shown = [];
  for (let i = 1; i <= 6; i++) shown.push(await region.getByLabel(`Digit ${i}`).inputValue());
  assert.equal(shown.join(""), code, `the boxes after the code was ${how}`);
}

async function syncPanel(page) {
  const settings = page.getByRole("region", { name: "Settings" });
  if (!(await settings.isVisible())) await page.getByRole("button", { name: "Settings", exact: true }).click();
  await settings.getByRole("tab", { name: "Account & Sync" }).click();
  return settings;
}

// Sync now, and its answer in the panel.
async function syncNow(page) {
  const panel = await syncPanel(page);
  const status = panel.getByRole("region", { name: "Sync status" });
  await status.getByRole("button", { name: "Sync now" }).click();
  await status.getByRole("button", { name: "Sync now" }).waitFor();
  return status;
}

// Waits by the clock until the vault's history holds `text` in some committed page file.
async function committedAnywhere(vault, text) {
  await waitFor(() => {
    try {
      return execFileSync("git", ["-C", vault, "grep", "-l", "-F", text, "HEAD"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).length > 0;
    } catch {
      return false;
    }
  }, `a commit holding ${text}`);
}

async function replaceText(page, text) {
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.insertText(text);
  await page.clock.runFor(5000);
  await page.getByTestId("save-status").filter({ hasText: "saved" }).waitFor();
}

const openPage = async (page, title) => {
  await page.getByRole("navigation").getByRole("button", { name: new RegExp(`^${title}`) }).first().click();
  await page.getByRole("heading", { name: title, level: 2 }).waitFor();
};

test("device A links the account and sets up sync from the panel, confirmation code included", async () => {
  ({ page: pageA } = await openApp(a));
  await enter(pageA, a.vaultDir);
  const panel = await syncPanel(pageA);
  const setup = panel.getByRole("region", { name: "Sync setup" });
  assert.equal(await setup.getByTestId("sync-state").textContent(), "Sync is not configured for this vault.");
  await shot(pageA, "sync-setup.png");
  // The service asks this device for the e-mailed code before it joins.
  await control("register", { mode: "otp" });
  await setup.getByRole("button", { name: "Set up sync" }).click();
  // No account yet: the panel links it first.
  await setup.getByLabel("E-mail").fill(EMAIL);
  const linkCode = await codeSentBy(() => setup.getByRole("button", { name: "Send code" }).click());
  await setup.getByText(/A six-digit code was sent to o\*\*\*@example\.com/).waitFor();
  await typeCode(setup, linkCode, "typed");
  const deviceCode = await codeSentBy(() => setup.getByRole("button", { name: "Link and set up sync" }).click());
  await setup.getByText(/to confirm this device/).waitFor();
  await typeCode(setup, deviceCode, "pasted");
  await setup.getByRole("button", { name: "Confirm this device" }).click();
  const status = panel.getByRole("region", { name: "Sync status" });
  await status.getByTestId("sync-state").filter({ hasText: /^Sync is on with your Nuvrel account/ }).waitFor();
  await control("register", { mode: "direct" });
  // The token went sealed, never into the settings file.
  const accounts = await control("accounts");
  assert.equal(accounts.length, 1);
  assert.ok(!fs.readFileSync(path.join(a.vaultDir, ".securenotes", "config.json"), "utf8").includes(accounts[0].token));

  await syncNow(pageA);
  await waitFor(async () => /^version [1-9]/.test(await status.getByTestId("sync-version").textContent()), "a synced version on A");
  await panel.getByRole("region", { name: "Devices" }).getByText("this device").waitFor();
  await shot(pageA, "sync-status.png");
});

test("device B joins through the gate's Restore screen", async () => {
  ({ page: pageB } = await openApp(b));
  await fillVaultFolder(pageB, b.vaultDir);
  await pageB.getByRole("tab", { name: "Restore from account" }).click();
  await pageB.getByLabel("E-mail").fill(EMAIL);
  await typeCode(pageB, await codeSentBy(() => pageB.getByRole("button", { name: "Send code" }).click()), "corrected");
  await pageB.getByRole("button", { name: "Verify" }).click();
  await pageB.getByLabel("Master password").fill(PASSWORD);
  await pageB.getByRole("button", { name: "Restore", exact: true }).click();
  await pageB.getByLabel("Search").waitFor();
  const panel = await syncPanel(pageB);
  await panel.getByRole("region", { name: "Sync status" }).getByTestId("sync-state").filter({ hasText: /^Sync is on/ }).waitFor();
  // Every device the account knows, A's among them, this one marked.
  const devices = panel.getByRole("region", { name: "Devices" });
  await devices.locator("li").filter({ hasText: "this device" }).waitFor();
  await devices.locator("li").filter({ hasText: deviceOf(a).slice(0, 8) }).waitFor();
  // Two devices, two entries: each joined under the id its account link gave it.
  const listed = (await control("accounts"))[0].devices.map((d) => d.device_id).sort();
  assert.deepEqual(listed, [deviceOf(a), deviceOf(b)].sort());
  assert.equal(await devices.locator("li").count(), 2);

  // Activity → Devices, the vault's own registry: the vault restored on B and the one made on A
  // each list their computer, though neither was unlocked with its password yet.
  for (const page of [pageB, pageA]) {
    const settings = await syncPanel(page);
    await settings.getByRole("tablist", { name: "Settings sections" }).getByRole("tab", { name: "Activity" }).click();
    await settings.getByRole("tablist", { name: "Activity" }).getByRole("tab", { name: "Devices" }).click();
    const body = settings.locator(".section-body");
    await body.locator("table.data, p.muted").first().waitFor();
    const rows = await body.locator("table.data tbody tr").evaluateAll((trs) => trs.map((tr) => tr.cells[0].textContent));
    assert.equal(rows.length, 1, `one device listed, not: ${await body.textContent()}`);
    assert.match(rows[0], /^desktop-[0-9a-f]+$/);
  }
  await shot(pageB, "sync-restored-devices.png");
});

test("an edit on A, Sync on A, Sync on B: B shows the edited page", async () => {
  await pageA.getByRole("button", { name: "Close settings" }).click();
  await newPage(pageA, "Travel plans");
  await replaceText(pageA, "# Travel plans\n\nTrain at 9:40 from platform 4.\n");
  await committedAnywhere(a.vaultDir, "platform 4");
  await syncNow(pageA);
  const status = await syncNow(pageB);
  assert.equal(await status.getByRole("alert").count(), 0);
  await pageB.getByRole("button", { name: "Close settings" }).click();
  await openPage(pageB, "Travel plans");
  await waitFor(async () => (await pageB.locator(".cm-content").textContent()).includes("Train at 9:40 from platform 4."), "the edit on B");
});

test("one page edited on both devices: the merge notice, the list, and Dismiss", async () => {
  // B's edit first, A's later: A's is the newer one and replaces B's.
  await replaceText(pageB, "# Travel plans\n\nTrain at 9:40 from platform 4.\nB: bring the tickets.\n");
  await committedAnywhere(b.vaultDir, "bring the tickets");
  await openPage(pageA, "Travel plans");
  await replaceText(pageA, "# Travel plans\n\nTrain at 9:40 from platform 4.\nA: the train leaves at 9:45 now.\n");
  await committedAnywhere(a.vaultDir, "9:45 now");
  await syncNow(pageA);
  await syncNow(pageB);
  const notice = pageB.locator(".notes").getByText("Sync replaced an edit made on this device with newer ones from another device. The older versions are in page history.", { exact: true });
  await notice.waitFor();
  const notices = (await syncPanel(pageB)).getByRole("region", { name: "Merge notices" });
  await notices.getByRole("button", { name: "Travel plans" }).waitFor();
  await notices.getByText("This device's edit was replaced by a newer one from another device").waitFor();
  await shot(pageB, "sync-merge-notice.png");
  await notices.getByRole("button", { name: "Dismiss" }).click();
  await notices.getByText("No edits were replaced by a merge.").waitFor();
});

test("the page open on B while A edits it: auto-sync brings A's edit into a clean editor, and keeps unsaved text beside it", async () => {
  const closeSettings = async (page) => {
    const close = page.getByRole("button", { name: "Close settings" });
    if (await close.isVisible()) await close.click();
  };
  await closeSettings(pageA);
  await closeSettings(pageB);
  await openPage(pageB, "Travel plans");
  const editorB = pageB.locator(".cm-content");
  const fileOn = (h) => Object.entries(pageFiles(h.vaultDir)).find(([, t]) => t.includes("title: Travel plans\n"));
  const edit = async (text) => {
    await closeSettings(pageA);
    await openPage(pageA, "Travel plans");
    await replaceText(pageA, text);
    await committedAnywhere(a.vaultDir, text.split("\n").at(-2));
    await syncNow(pageA);
  };

  // Clean on B: B's own auto-sync pulls A's edit and the editor shows it, nothing reopened.
  await edit("# Travel plans\n\nA: platform 5 now.\n");
  await waitFor(async () => (await editorB.textContent()).includes("A: platform 5 now."), "A's edit in B's editor");
  assert.equal(await pageB.getByTestId("save-status").textContent(), "");

  // Unsaved on B: the pull lands beside B's text, which stays and is not saved over it. B's
  // clock stands still meanwhile, so its auto-save cannot come first.
  await pageB.clock.pauseAt(await pageB.evaluate(() => Date.now() + 1000));
  await editorB.click();
  await pageB.keyboard.press("Control+End");
  await pageB.keyboard.insertText("B: I booked seat 42.\n");
  await edit("# Travel plans\n\nA: platform 5 now.\nA: the café car is closed.\n");
  const notice = pageB.getByRole("alert", { name: "Page changed elsewhere" });
  await notice.waitFor();
  assert.ok((await editorB.textContent()).includes("B: I booked seat 42."));
  await pageB.clock.runFor(6000);
  const [, onB] = fileOn(b);
  assert.ok(onB.includes("the café car is closed") && !onB.includes("seat 42"), onB);
  await shot(pageB, "sync-page-changed.png");

  // B keeps its text as a page of its own; both edits reach both devices, in files and history.
  await notice.getByRole("button", { name: "Save mine as a new page" }).click();
  await pageB.getByRole("heading", { name: "Travel plans (my edit)", level: 2 }).waitFor();
  await committedAnywhere(b.vaultDir, "B: I booked seat 42.");
  await syncNow(pageB);
  await syncNow(pageA);
  await committedAnywhere(a.vaultDir, "B: I booked seat 42.");
  for (const h of [a, b]) {
    const files = Object.values(pageFiles(h.vaultDir));
    assert.ok(fileOn(h)[1].includes("the café car is closed") && !fileOn(h)[1].includes("seat 42"), h.vaultDir);
    assert.ok(files.some((t) => t.includes("title: Travel plans (my edit)") && t.includes("B: I booked seat 42.")), h.vaultDir);
    const log = execFileSync("git", ["-C", h.vaultDir, "log", "-p", "--format="], { encoding: "utf8" });
    assert.ok(log.includes("the café car is closed") && log.includes("B: I booked seat 42."), h.vaultDir);
  }
  assert.equal(await (await syncPanel(pageB)).getByRole("region", { name: "Sync status" }).getByRole("alert").count(), 0);
  await pageB.clock.resume();
});

test("A replaces the account's copy after a confirmation, B removes A, A turns sync off", async () => {
  const panelA = await syncPanel(pageA);
  const status = panelA.getByRole("region", { name: "Sync status" });
  await status.getByRole("button", { name: "Replace the account's copy…" }).click();
  const ask = pageA.getByRole("alertdialog", { name: "Replace the account's copy?" });
  await ask.getByText(/a fresh copy of this vault is sent in its place/).waitFor();
  await ask.getByRole("button", { name: "Replace the account's copy" }).click();
  await status.getByText(/^The account's copy is now this vault, as version 1 /).waitFor();
  const stages = await status.getByRole("list", { name: "Progress" }).locator("li").allTextContents();
  assert.deepEqual(
    stages.map((s) => s.replace(/ \(.*\)…$/, "…")),
    ["Clearing the account's copy…", "Packing this vault…", "Uploading…", "Recording the new version…"],
  );
  assert.match(stages[2], /^Uploading \(\d/);

  const idA = deviceOf(a);
  const devicesB = (await syncPanel(pageB)).getByRole("region", { name: "Devices" });
  await devicesB.locator("li").filter({ hasText: idA.slice(0, 8) }).getByRole("button", { name: "Remove…" }).click();
  await shot(pageB, "sync-devices.png");
  await pageB.getByRole("alertdialog").getByRole("button", { name: "Remove device" }).click();
  await waitFor(async () => (await devicesB.locator("li").filter({ hasText: idA.slice(0, 8) }).count()) === 0, "A gone from B's list");
  assert.ok(!(await control("accounts"))[0].devices.some((d) => d.device_id === idA), "the account no longer lists A");

  await status.getByRole("button", { name: "Turn sync off…" }).click();
  await pageA.getByRole("alertdialog", { name: "Turn sync off on this device?" }).getByRole("button", { name: "Turn sync off" }).click();
  await panelA.getByRole("region", { name: "Sync setup" }).getByTestId("sync-state").filter({ hasText: "Sync is not configured for this vault." }).waitFor();
  assert.equal(fs.existsSync(path.join(a.vaultDir, ".securenotes", "sync.json")), false);
  await panelA.getByText("Git scheduler").click();
  assert.equal(await panelA.getByTestId("scheduler-state").textContent(), "Not configured: no backend drives it.");
});
