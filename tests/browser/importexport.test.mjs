// The settings' Import / Export section against the dev host: a markdown file imported under the
// title, folder and tags of its form; a vault archive judged by 7-Zip (every entry AES-256, or a
// plain one written only once the warning is confirmed) and imported back through its password;
// the secrets as JSON read by node.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { enter, openApp, pageFiles, shot, startHost, waitFor } from "./support.mjs";

const ARCHIVE_PASSWORD = "archive pass 7 words long";

let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

// The page with its dialogs answered from `dialogs` (the host has no native ones), in the section.
async function openSection(dialogs) {
  const { page, calls } = await openApp(h, (b) => {
    if (b.cmd === "plugin:dialog|open") return { ok: true, value: dialogs.open };
    if (b.cmd === "plugin:dialog|save") return { ok: true, value: dialogs.save };
  });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await enter(page, h.vaultDir);
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("region", { name: "Settings" });
  await settings.getByRole("tab", { name: "Import / Export" }).click();
  return { page, calls, settings, errors };
}

const saves = (calls) => calls.filter((c) => c.cmd === "plugin:dialog|save").length;
const invoke = (page, cmd, args) => page.evaluate(([c, a]) => window.nuvrel.invoke(c, a), [cmd, args]);

test("a markdown file is imported under the form's title, folder and tags; the same title again is marked", async () => {
  const file = path.join(h.work, "draft notes.md");
  fs.writeFileSync(file, "---\ntitle: Draft notes\nfolder: drafts\ntags: [old]\n---\n# Draft notes\n\nFour words of text.\n![map](_media/map.png)\n");
  const dialogs = { open: file };
  const { page, calls, settings, errors } = await openSection(dialogs);

  await settings.getByRole("button", { name: "Import markdown…" }).click();
  const form = settings.getByRole("form", { name: "Import markdown" });
  const title = form.getByLabel("Title"), folder = form.getByLabel("Folder"), tags = form.getByLabel("Tags (separated by commas)");
  await waitFor(async () => (await title.inputValue()) === "Draft notes", "the title from the preview");
  assert.equal(await folder.inputValue(), "drafts");
  assert.equal(await tags.inputValue(), "old");
  await form.getByText("8 words, with front matter").waitFor();
  await form.getByRole("list", { name: "Warnings" }).getByText(/media files are not copied/).waitFor();
  assert.match(await form.getByLabel("The start of the text").textContent(), /^# Draft notes\n\nFour words of text\./);
  assert.equal(await form.getByTestId("duplicate").count(), 0);
  const open = calls.find((c) => c.cmd === "plugin:dialog|open");
  assert.deepEqual(open.args.options.filters, [{ name: "Markdown", extensions: ["md", "markdown"] }]);

  await title.fill("Trip plan");
  await folder.fill("travel");
  await tags.fill("trips, summer");
  await shot(page, "browser-import-markdown.png");
  await form.getByRole("button", { name: "Import page" }).click();
  await settings.getByText("Imported “Trip plan” into travel.").waitFor();
  const imported = calls.find((c) => c.cmd === "import_markdown_page");
  assert.deepEqual(imported.args, { filePath: file, title: "Trip plan", folder: "travel", tags: ["trips", "summer"] });

  // Read back through the host, and on disk: the form's title and folder, not the file's.
  const files = Object.entries(pageFiles(h.vaultDir)).filter(([p]) => p.startsWith("travel/"));
  assert.equal(files.length, 1, Object.keys(pageFiles(h.vaultDir)).join(", "));
  const back = await invoke(page, "read_page", { path: files[0][0] });
  assert.equal(back.meta.title, "Trip plan");
  assert.equal(back.meta.folder, "travel");
  assert.deepEqual(back.meta.tags, ["trips", "summer"]);
  assert.match(back.content, /Four words of text\./);
  assert.equal(Object.keys(pageFiles(h.vaultDir)).filter((p) => p.startsWith("drafts/")).length, 0);

  // The page list has it, and the button opens it.
  await page.getByRole("navigation").getByText("Trip plan").first().waitFor();
  await settings.getByRole("button", { name: "Open the page" }).click();
  await page.getByRole("heading", { name: "Trip plan" }).waitFor();

  // The same file again: marked as soon as the form names the title and folder taken.
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await settings.getByRole("tab", { name: "Import / Export" }).click();
  await settings.getByRole("button", { name: "Import markdown…" }).click();
  await waitFor(async () => (await title.inputValue()) === "Draft notes", "the second preview");
  assert.equal(await form.getByTestId("duplicate").count(), 0);
  await title.fill("trip PLAN");
  await folder.fill("travel");
  await form.getByTestId("duplicate").getByText("A page with this title is already in that folder.").waitFor();
  await title.fill("Trip plan 2");
  await waitFor(async () => (await form.getByTestId("duplicate").count()) === 0, "the mark gone with another title");

  // A file whose own title and folder are taken: the preview's own mark, and its warning not twice.
  const again = path.join(h.work, "again.md");
  fs.writeFileSync(again, "---\ntitle: Trip plan\nfolder: travel\n---\nOther text.\n");
  dialogs.open = again;
  await settings.getByRole("button", { name: "Import markdown…" }).click();
  await form.getByTestId("duplicate").waitFor();
  assert.equal(await title.inputValue(), "Trip plan");
  assert.equal(await form.getByRole("list", { name: "Warnings" }).count(), 0);
  await form.getByRole("button", { name: "Cancel" }).click();
  await form.waitFor({ state: "detached" });
  assert.equal(calls.filter((c) => c.cmd === "import_markdown_page").length, 1);

  // A refusal of the preview shows in place, in the command's words.
  const binary = path.join(h.work, "binary.md");
  fs.writeFileSync(binary, Buffer.from([0x23, 0x20, 0x00, 0x01]));
  dialogs.open = binary;
  await settings.getByRole("button", { name: "Import markdown…" }).click();
  await settings.getByRole("alert").getByText(/File contains null bytes/).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("a vault archive with a password is AES-256 throughout and imports back once its password is given; without one, nothing is written before the warning is confirmed", async () => {
  const sealed = path.join(h.work, "vault.zip"), plain = path.join(h.work, "plain.zip");
  const dialogs = { save: sealed };
  const { page, calls, settings, errors } = await openSection(dialogs);
  await invoke(page, "create_page", { title: "Bank", folder: "money", content: "Card.\n\n:::secret[card]\npin: 4821\n:::\n" });

  await settings.getByRole("button", { name: "Export vault…" }).click();
  const form = settings.getByRole("form", { name: "Export vault" });
  const submit = form.getByRole("button", { name: "Choose where to save…" });
  await form.getByLabel("Archive password", { exact: true }).fill(ARCHIVE_PASSWORD);
  await form.getByLabel("Repeat archive password", { exact: true }).fill("something else");
  await form.getByText("The two passwords do not match.").waitFor();
  assert.equal(await submit.isDisabled(), true);
  await page.clock.runFor(200);
  await form.getByLabel("Archive password strength", { exact: true }).waitFor();
  await form.getByLabel("Repeat archive password", { exact: true }).fill(ARCHIVE_PASSWORD);
  // Inside the vault: refused in place, in the back end's words, and nothing written.
  dialogs.save = path.join(h.vaultDir, "inside.zip");
  await submit.click();
  await form.getByRole("alert").getByText(/refusing to export secrets into the vault directory/).waitFor();
  assert.equal(fs.existsSync(dialogs.save), false);
  dialogs.save = sealed;
  await submit.click();
  const done = settings.getByRole("status").filter({ hasText: "Wrote" });
  await done.getByText(/^Wrote \d+ pages and 1 secret to /).waitFor();
  assert.equal(await done.locator("code").textContent(), sealed);
  assert.deepEqual(calls.filter((c) => c.cmd === "export_vault_complete").at(-1).args, { filePath: sealed, password: ARCHIVE_PASSWORD });

  // 7-Zip's judgement: the archive tests whole with the password, and each entry is AES-256.
  execFileSync("7z", ["t", `-p${ARCHIVE_PASSWORD}`, sealed], { stdio: "ignore" });
  const listing = execFileSync("7z", ["l", "-slt", `-p${ARCHIVE_PASSWORD}`, sealed], { encoding: "utf8" });
  const entries = listing.split("\n\n").filter((b) => /^Path = /m.test(b) && /^Method = /m.test(b));
  assert.ok(entries.length >= 2, listing);
  for (const e of entries) assert.match(e, /^Method = AES-256 Deflate$/m, e);
  assert.notEqual(spawnSync("7z", ["t", "-pwrong", sealed], { stdio: "ignore" }).status, 0);

  // No password: the warning first, and no save dialog nor file until it is confirmed.
  dialogs.save = plain;
  await settings.getByRole("button", { name: "Export vault…" }).click();
  const before = saves(calls);
  await form.getByRole("button", { name: "Continue without a password…" }).click();
  const warning = settings.getByRole("alert", { name: "Unencrypted export" });
  await warning.getByText("Anyone who gets the file can read all of it.", { exact: false }).waitFor();
  await shot(page, "browser-export-warning.png");
  assert.equal(fs.existsSync(plain), false);
  assert.equal(saves(calls), before);
  await settings.getByRole("button", { name: "Export without a password" }).click();
  await settings.getByText("The archive is not encrypted: keep it where only you can read it.").waitFor();
  assert.equal(calls.filter((c) => c.cmd === "export_vault_complete").at(-1).args.password, null);
  execFileSync("7z", ["t", "-p", plain], { stdio: "ignore" });

  // The archive with a password imported back: asked for it, a wrong one said in place, then in.
  dialogs.open = sealed;
  await settings.getByRole("button", { name: "Import from zip…" }).click();
  const ask = settings.getByRole("form", { name: "Unlock the archive" });
  await ask.getByText("is protected by a password", { exact: false }).waitFor();
  await ask.getByLabel("Archive password").fill("not it");
  await ask.getByRole("button", { name: "Import", exact: true }).click();
  await ask.getByRole("alert").getByText(/Wrong password provided/).waitFor();
  await ask.getByLabel("Archive password").fill(ARCHIVE_PASSWORD);
  await ask.getByRole("button", { name: "Import", exact: true }).click();
  const result = settings.getByRole("status").filter({ hasText: "Imported" });
  await result.getByText(/^Imported \d+ pages into imported-\d{8}; skipped \d+\.$/).waitFor();
  const folder = await result.locator("code").textContent();
  assert.deepEqual(calls.filter((c) => c.cmd === "import_from_zip").map((c) => c.args.password), [null, "not it", ARCHIVE_PASSWORD]);
  assert.match(folder, /^imported-\d{8}$/);
  // Found by the pattern, not the name shown: a day may turn between the two clocks.
  const bank = Object.entries(pageFiles(h.vaultDir)).find(([p, text]) => /^imported-\d{8}\//.test(p) && /^title: Bank$/m.test(text));
  assert.ok(bank, Object.keys(pageFiles(h.vaultDir)).join(", "));
  assert.match((await invoke(page, "read_page", { path: bank[0] })).content, /pin: 4821/);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the secrets exported as JSON are a list of every secret", async () => {
  const out = path.join(h.work, "secrets.json");
  const { page, calls, settings } = await openSection({ save: out });
  await invoke(page, "create_page", { title: "Mail", folder: "work", content: ":::secret[login]\nuser: me\npassword: hunter2\n:::\n" });
  await settings.getByRole("button", { name: "Export secrets…" }).click();
  const flow = settings.getByRole("region", { name: "Export secrets" });
  await flow.getByText("every secret of the vault decrypted", { exact: false }).waitFor();
  await flow.getByLabel("JSON (a list of records)").check();
  await flow.getByRole("button", { name: "Choose where to save…" }).click();
  await flow.getByRole("status").getByText(/^Wrote \d+ secrets? to /).waitFor();
  assert.deepEqual(
    calls.filter((c) => c.cmd === "plugin:dialog|save").at(-1).args.options,
    { title: "Export secrets", defaultPath: "secrets.json" },
  );
  const rows = JSON.parse(fs.readFileSync(out, "utf8"));
  assert.ok(Array.isArray(rows));
  const mail = rows.find((r) => r.page === "Mail" && r.label === "login");
  assert.deepEqual(mail?.fields, { user: "me", password: "hunter2" }, JSON.stringify(rows));
  await page.close();
});

test("a folder of markdown files is imported into the folder named, with each file's failure listed", async () => {
  const from = path.join(h.work, "notes");
  fs.mkdirSync(path.join(from, "inner"), { recursive: true });
  fs.writeFileSync(path.join(from, "one.md"), "# One\n\nFirst.\n");
  fs.writeFileSync(path.join(from, "inner", "two.md"), "# Two\n\nSecond.\n");
  fs.writeFileSync(path.join(from, "bad.md"), Buffer.from([0x23, 0x20, 0xff, 0xfe, 0x0a]));
  const { page, calls, settings } = await openSection({ open: from });
  await settings.getByRole("button", { name: "Import markdown folder…" }).click();
  const form = settings.getByRole("form", { name: "Import markdown folder" });
  const target = form.getByLabel("Into the vault folder");
  assert.equal(await target.inputValue(), "imported");
  await target.fill("from-notes");
  await form.getByRole("button", { name: "Import folder" }).click();
  const result = settings.getByRole("status").filter({ hasText: "Imported" });
  await result.getByText("Imported 2 pages into from-notes; skipped 0.").waitFor();
  const failures = await result.getByRole("list", { name: "Import errors" }).getByRole("listitem").allTextContents();
  assert.equal(failures.length, 1, failures.join("\n"));
  assert.match(failures[0], /^bad: /);
  assert.deepEqual(calls.find((c) => c.cmd === "utility_import_folder").args, { folderPath: from, targetFolder: "from-notes" });
  const files = Object.keys(pageFiles(h.vaultDir)).filter((p) => p.startsWith("from-notes/")).sort();
  assert.equal(files.length, 2, files.join(", "));
  assert.ok(files.some((p) => p.startsWith("from-notes/inner/")), files.join(", "));
  await page.getByRole("navigation").getByText("Two").first().waitFor();
  await page.close();
});
