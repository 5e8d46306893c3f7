// The locks in a day of use, in Debian's chromium against the dev host: a screen lock after one
// idle minute and a key lock after two, on watchers whose clock runs four times faster (the dev
// host's seam), the page on real time. Typing holds both off; once the user stops the screen lock
// comes; whatever kind of lock comes, the line typed last is in the page file. The auto-save
// waits two minutes here, so only the lock itself can have saved that line. A Lock while that
// text waits beside a newer file saves neither over the other; both are there after the unlock.
// Last, Reset settings' minutes hold at once, and a login's text the idle locks held beside a
// newer file comes back with its block masked.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { enter, ipc, newPage, PASSWORD, pageFiles, shot, startHost, waitFor, watchCalls } from "./support.mjs";

const SPEEDUP = 4;
let h, page;

before(async () => {
  h = await startHost({
    config: { auto_lock_minutes: 1, key_lock_minutes: 2, auto_save_delay_ms: 120_000 },
    env: { NUVREL_TEST_WATCHER_SPEEDUP: String(SPEEDUP) },
  });
  page = await h.browser.newPage();
  page.setDefaultTimeout(90_000);
  watchCalls(page, h);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(h.url);
  await page.getByRole("tablist").waitFor();
  await enter(page, h.vaultDir);
  await newPage(page, "Diary");
});

after(async () => {
  await h?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const diary = () => Object.values(pageFiles(h.vaultDir)).find((t) => /^title: Diary$/m.test(t)) ?? "";
const lockScreen = () => page.getByText(/^(Locked after inactivity\.|The vault is locked\.)$/);
const inWorkspace = () => page.getByLabel("Search").isVisible();

async function typeLine(text) {
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type(`\n${text}`);
  await page.getByTestId("save-status").filter({ hasText: "unsaved" }).waitFor();
}

async function openDiary() {
  await page.getByRole("navigation").getByRole("button", { name: /^Diary/ }).first().click();
  await page.getByRole("heading", { name: "Diary", level: 2 }).waitFor();
}

async function unlockScreen() {
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByLabel("Search").waitFor();
}

test("typing for two and a half minutes keeps the workspace open; once the user stops, the screen lock comes and the last line is saved", async () => {
  const typingMs = (150 * 1000) / SPEEDUP;
  const start = Date.now();
  for (let i = 1; Date.now() - start < typingMs; i++) {
    await typeLine(`Entry ${i}.`);
    assert.ok(await inWorkspace(), `the workspace is still open ${((Date.now() - start) * SPEEDUP) / 1000} s in`);
    await sleep(2000);
  }
  // Taken before the last line: its last key comes after this, however slowly its status shows.
  const stopped = Date.now();
  await typeLine("The last line before the screen lock.");
  await lockScreen().waitFor({ timeout: 150_000 });
  const idle = ((Date.now() - stopped) * SPEEDUP) / 1000;
  assert.ok(idle >= 55 && idle <= 120, `the screen lock came ${idle} s (watcher time) after the last key`);
  assert.match(diary(), /^The last line before the screen lock\.$/m);
  await shot(page, "lock-after-idle.png");

  // The lock screen's unlock starts the screen lock's watcher again.
  await unlockScreen();
  const back = Date.now();
  await lockScreen().waitFor({ timeout: 150_000 });
  const again = ((Date.now() - back) * SPEEDUP) / 1000;
  assert.ok(again >= 55 && again <= 120, `the second screen lock came ${again} s (watcher time) after the unlock`);
  await unlockScreen();
});

test("Lock saves the line typed last", async () => {
  await openDiary();
  await typeLine("The last line before Lock.");
  await page.getByRole("button", { name: "Lock", exact: true }).click();
  await page.getByText("The vault is locked.").waitFor();
  assert.match(diary(), /^The last line before Lock\.$/m);
  await unlockScreen();
});

test("a close request saves the line typed last, and says so while it saves", async () => {
  await openDiary();
  await typeLine("The last line before the close.");
  // The save held back on its way, so the window's word on it can be seen.
  await page.evaluate(() => {
    const post = window.fetch.bind(window);
    window.fetch = async (url, init) => {
      if (String(url).endsWith("/__ipc") && JSON.parse(init.body).cmd === "update_page") await new Promise((r) => setTimeout(r, 1500));
      return post(url, init);
    };
  });
  await h.emit("nuvrel://close-requested");
  await page.getByRole("status").filter({ hasText: "Saving the open page before closing…" }).waitFor();
  await shot(page, "close-saving.png");
  await waitFor(() => /^The last line before the close\.$/m.test(diary()), "the line saved by the close");
  // No window to destroy here: the workspace stays, the status goes.
  await page.getByRole("status").filter({ hasText: "Saving the open page before closing…" }).waitFor({ state: "detached" });
  assert.equal(await page.getByTestId("save-status").textContent(), "saved");
});

test("Lock while the page-changed notice is open: the typed text comes back beside the newer file, neither saved over the other", async () => {
  await openDiary();
  await typeLine("Mine, typed beside a newer file.");
  // Another window's save of the page, then the event the window learns of changes by.
  const [file] = Object.entries(pageFiles(h.vaultDir)).find(([, t]) => /^title: Diary$/m.test(t));
  const theirs = `${(await ipc(h, "read_page", { path: file })).content.trimEnd()}\nWritten elsewhere meanwhile.\n`;
  await ipc(h, "update_page", { path: file, content: theirs, ifMatch: null });
  await h.emit("pages-changed");
  const notice = page.getByRole("alert", { name: "Page changed elsewhere" });
  await notice.waitFor();

  await page.getByRole("button", { name: "Lock", exact: true }).click();
  await page.getByText("The vault is locked.").waitFor();
  assert.match(diary(), /^Written elsewhere meanwhile\.$/m);
  assert.doesNotMatch(diary(), /Mine, typed beside a newer file\./);
  // The lock commits what is pending: the other window's version, which stays in the history.
  const history = () => execFileSync("git", ["-C", h.vaultDir, "log", "-p", "--format=", "--", file], { encoding: "utf8" });
  await waitFor(() => history().includes("+Written elsewhere meanwhile."), "the other window's version in the history");

  await unlockScreen();
  await page.getByText("The text typed before the lock is back in its page.").waitFor();
  await notice.waitFor();
  const editor = page.locator(".cm-content");
  assert.match(await editor.textContent(), /Mine, typed beside a newer file\./);
  assert.doesNotMatch(await editor.textContent(), /Written elsewhere meanwhile\./);
  assert.equal(await page.getByTestId("save-status").textContent(), "unsaved");
  assert.doesNotMatch(diary(), /Mine, typed beside a newer file\./);
  await shot(page, "lock-page-changed-after-unlock.png");

  await notice.getByRole("button", { name: "Replace the newer version with mine" }).click();
  await waitFor(() => /^Mine, typed beside a newer file\.$/m.test(diary()), "the user's text saved once chosen");
});

test("a key lock keeps the line typed last and saves it after the unlock; the gate says why it came", async () => {
  await openDiary();
  await typeLine("The last line before the key lock.");
  // Left alone: the screen lock comes first and saves the line, then the key lock the gate.
  await lockScreen().waitFor({ timeout: 150_000 });
  assert.match(diary(), /^The last line before the key lock\.$/m);
  await page.getByTestId("key-locked").waitFor({ timeout: 150_000 });
  assert.equal(
    await page.getByTestId("key-locked").textContent(),
    "The vault was locked after 2 minutes without use: its keys were cleared from memory. Unlock it with your master password.",
  );
  await shot(page, "lock-key-locked-gate.png");
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByLabel("Search").waitFor();

  // A key lock while the page holds unsaved text: as the watcher does it, the keys go first and
  // the event follows, so no save can work any more.
  await openDiary();
  await typeLine("Typed just before the keys went.");
  const ipc = await fetch(`${h.base}/__ipc`, {
    method: "POST",
    headers: { "X-Nuvrel-Token": h.token, "Content-Type": "application/json" },
    body: JSON.stringify({ cmd: "key_lock_vault", args: {} }),
  });
  assert.equal((await ipc.json()).ok, true);
  await h.emit("vault-key-locked");
  await page.getByTestId("key-locked").waitFor();
  assert.doesNotMatch(diary(), /Typed just before the keys went\./);
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByText("The text typed before the lock is back in its page.").waitFor();
  await waitFor(() => /^Typed just before the keys went\.$/m.test(diary()), "the held line saved after the unlock");
  assert.match(diary(), /^The last line before the key lock\.$/m);
});

test("a close whose save does not answer in time keeps the text sealed for the next unlock", async () => {
  const kept = path.join(h.work, "data", "app.nuvrel.desktop", "unsaved");
  await openDiary();
  await typeLine("Typed while the save was stuck.");
  // The save held back until the test lets it go, as behind a long command.
  await page.evaluate(() => {
    const post = window.fetch.bind(window);
    const stuck = new Promise((r) => (window.__releaseSave = r));
    window.fetch = async (url, init) => {
      if (String(url).endsWith("/__ipc") && JSON.parse(init.body).cmd === "update_page") await stuck;
      return post(url, init);
    };
  });
  await h.emit("nuvrel://close-requested");
  await waitFor(() => fs.existsSync(kept) && fs.readdirSync(kept).length === 1, "the text kept while its save waits");
  assert.doesNotMatch(diary(), /Typed while the save was stuck\./);
  assert.doesNotMatch(fs.readFileSync(path.join(kept, fs.readdirSync(kept)[0]), "utf8"), /Typed while/);
  // The late save lands; the next start then finds the file moved on under the kept text.
  await page.evaluate(() => window.__releaseSave());
  await waitFor(() => /^Typed while the save was stuck\.$/m.test(diary()), "the late save landed");
  await page.reload();
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByText("The text typed before the lock is back in its page.").waitFor();
  assert.deepEqual(fs.readdirSync(kept), []);
  assert.match(await page.locator(".cm-content").textContent(), /Typed while the save was stuck\./);
  const notice = page.getByRole("alert", { name: "Page changed elsewhere" });
  await notice.getByRole("button", { name: "Replace the newer version with mine" }).click();
  await page.getByTestId("save-status").filter({ hasText: /^(saved|)$/ }).waitFor();
});

test("a close at the gate after a key lock keeps the text held in memory, sealed, for the next start's unlock", async () => {
  const kept = path.join(h.work, "data", "app.nuvrel.desktop", "unsaved");
  await openDiary();
  await typeLine("Held across a new start.");
  assert.equal((await ipc(h, "key_lock_vault", {})) ?? null, null);
  await h.emit("vault-key-locked");
  await page.getByTestId("key-locked").waitFor();
  await h.emit("nuvrel://close-requested");
  await waitFor(() => fs.existsSync(kept) && fs.readdirSync(kept).length === 1, "the held text kept");
  const file = path.join(kept, fs.readdirSync(kept)[0]);
  assert.equal((fs.statSync(file).mode & 0o777).toString(8), "600");
  assert.doesNotMatch(fs.readFileSync(file, "utf8"), /Held across/);
  assert.doesNotMatch(diary(), /Held across a new start/);

  // A new start of the window: nothing of the last one's memory is left.
  await page.reload();
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByText("The text typed before the lock is back in its page.").waitFor();
  await waitFor(() => /^Held across a new start\.$/m.test(diary()), "the kept text saved after the unlock");
  assert.deepEqual(fs.readdirSync(kept), []);
});

test("after Reset settings the reset's minutes hold at once; a login's text held by the idle locks comes back masked beside the newer file", async () => {
  const value = "Quartz-Harbour-Held-41";
  const config = () => JSON.parse(fs.readFileSync(path.join(h.vaultDir, ".securenotes", "config.json"), "utf8"));
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("region", { name: "Settings" });
  const sections = settings.getByRole("tablist", { name: "Settings sections" });
  await sections.getByRole("tab", { name: "General" }).click();
  await settings.getByRole("button", { name: "Reset settings to defaults" }).click();
  await settings.getByTestId("reset-done").filter({ hasText: "Settings reset to defaults." }).waitFor();
  assert.deepEqual([config().auto_lock_minutes, config().key_lock_minutes], [15, 0]);
  // Left alone past the old minute and a half: the 15 minutes count already.
  await sleep((100 * 1000) / SPEEDUP);
  assert.ok(await inWorkspace(), "the old one-minute lock came after the reset");
  await sections.getByRole("tab", { name: "Security" }).click();
  for (const [label, minutes] of [[/^Screen Lock/, 1], [/^Key Lock/, 2]]) {
    await settings.getByLabel(label).fill(String(minutes));
    await settings.getByLabel(label).press("Tab");
  }
  await waitFor(() => config().auto_lock_minutes === 1 && config().key_lock_minutes === 2, "the minutes set again");
  await page.getByRole("button", { name: "Close settings" }).click();

  const csv = path.join(h.work, "logins.csv");
  fs.writeFileSync(csv, `url,username,password,totp,extra,name,grouping,fav\nhttps://bank.example,ann,${value},,,Bank login,Finance,0\n`);
  assert.equal((await ipc(h, "execute_import", { filePath: csv, format: "LastPass", duplicateStrategy: "skip", columnMappings: null })).imported, 1);
  await h.emit("pages-changed");
  await page.getByRole("navigation").getByRole("button", { name: /^Bank login/ }).click();
  await page.getByRole("heading", { name: "Bank login", level: 2 }).waitFor();
  const editor = page.getByTestId("editor");
  await editor.getByRole("button", { name: "Show this secret's values" }).click();
  await waitFor(async () => (await editor.innerText()).includes(value), "the block shown by its button");
  // Another window's save, which sends no event, then the user's line: the auto-save (back to
  // its default) is refused over the newer file, or the event comes first; the notice either way.
  const [file] = Object.entries(pageFiles(h.vaultDir)).find(([, t]) => /^title: Bank login$/m.test(t));
  const disk = () => fs.readFileSync(path.join(h.vaultDir, file), "utf8");
  const theirs = `${(await ipc(h, "read_page", { path: file })).content.trimEnd()}\nWritten elsewhere meanwhile.\n`;
  await ipc(h, "update_page", { path: file, content: theirs, ifMatch: null });
  await typeLine("Mine, below the login.");
  await h.emit("pages-changed");
  await page.getByRole("alert", { name: "Page changed elsewhere" }).waitFor();

  await lockScreen().waitFor({ timeout: 150_000 });
  await page.getByTestId("key-locked").waitFor({ timeout: 150_000 });
  assert.doesNotMatch(disk(), /Mine, below the login\./);
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByText("The text typed before the lock is back in its page.").waitFor();
  const notice = page.getByRole("alert", { name: "Page changed elsewhere" });
  await notice.waitFor();
  assert.match(await page.locator(".cm-content").textContent(), /Mine, below the login\./);
  assert.equal((await page.locator("main").innerText()).includes(value), false, "the password shown after the unlock");
  await shot(page, "lock-held-login-after-unlock.png");
  await notice.getByRole("button", { name: "Replace the newer version with mine" }).click();
  await waitFor(() => /^Mine, below the login\.$/m.test(disk()), "the user's text saved once chosen");
  assert.ok(!disk().includes(value), "the password in clear in the page file");
  assert.ok((await ipc(h, "read_page", { path: file })).content.includes(value), "the login's password kept");
  assert.deepEqual([config().auto_lock_minutes, config().key_lock_minutes], [1, 2]);
});
