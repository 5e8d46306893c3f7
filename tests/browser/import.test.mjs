// The import panel in Debian's chromium against the dev host, as a user switching from another
// password manager meets it: a KeePass export made by keepassxc-cli and a CSV in a common
// password-manager layout, each previewed in full before anything is written, imported with its
// progress, read back page by page, and imported a second time with nothing new; and a generic
// CSV whose column roles change what the preview shows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { enter, openApp, pageFiles, shot, startHost, waitFor } from "./support.mjs";

let h;
const picked = { file: null };
before(async () => (h = await startHost()));
after(async () => h?.stop());

const call = async (cmd, args = {}) => {
  const r = await (await fetch(`${h.base}/__ipc`, { method: "POST", headers: { "X-Nuvrel-Token": h.token }, body: JSON.stringify({ cmd, args }) })).json();
  if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.value)}`);
  return r.value;
};

// The host has no native dialogs: the open dialog answers with the file the test picked.
async function importPanel() {
  const { page } = await openApp(h, (b) => (b.cmd === "plugin:dialog|open" ? { ok: true, value: picked.file } : undefined));
  await enter(page, h.vaultDir);
  await page.getByRole("button", { name: "Import", exact: true }).click();
  return { page, panel: page.getByRole("region", { name: "Import passwords" }) };
}

async function chooseFile(panel, file) {
  picked.file = file;
  await panel.getByRole("button", { name: /^Choose (another )?file…$/ }).click();
  await panel.getByTestId("import-file").filter({ hasText: file }).waitFor();
}

const previewRows = (panel) =>
  panel.getByRole("table", { name: "Entries to import" }).locator("tbody tr").evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));

// A page by title and folder, read back through the host.
async function readBack(title, folder) {
  const listed = await call("list_pages");
  const p = listed.find((x) => x.meta.title === title && x.meta.folder === folder);
  assert.ok(p, `a page ${title} in ${folder}`);
  return (await call("read_page", { path: p.path })).content;
}

// The commit of the vault's history that holds every one of `files`.
async function oneCommitHolding(files) {
  await waitFor(() => {
    const log = execFileSync("git", ["-C", h.vaultDir, "log", "--format=%x00%s", "--name-only"], { encoding: "utf8" });
    return log.split("\0").some((c) => files.every((f) => c.split("\n").includes(f)));
  }, `one commit holding ${files.join(", ")}`);
}

async function importAll(page, panel, count) {
  const button = panel.getByRole("button", { name: `Import ${count} ${count === 1 ? "entry" : "entries"}` });
  await button.click();
  await panel.getByRole("status", { name: "Import result" }).waitFor();
  return panel.getByTestId("import-progress").textContent();
}

test("a KeePass export is previewed whole, imported with its progress, and imported again as nothing new", async () => {
  const dir = fs.mkdtempSync(path.join(h.work, "kp-"));
  const db = path.join(dir, "db.kdbx");
  const cli = (args, input) => execFileSync("keepassxc-cli", args, { input, stdio: ["pipe", "pipe", "pipe"] });
  cli(["db-create", "-p", db], "kpw\nkpw\n");
  cli(["mkdir", db, "Work"], "kpw\n");
  cli(["add", "-q", db, "Mail", "--url", "https://mail.example", "-u", "alice", "--notes", "first line\nsecond line", "-p"], "kpw\nkp-secret-1\n");
  cli(["add", "-q", db, "Work/Server", "-u", "root", "-p"], "kpw\nkp-secret-2\n");
  cli(["add", "-q", db, "Café Zürich ☕", "-u", "jörg", "-p"], "kpw\nпароль-ü\n");
  const xml = path.join(dir, "export.xml");
  fs.writeFileSync(xml, cli(["export", "--format", "xml", db], "kpw\n"));

  const { page, panel } = await importPanel();
  const before = Object.keys(pageFiles(h.vaultDir));
  await chooseFile(panel, xml);
  assert.equal(await panel.getByLabel("Format").inputValue(), "KeePass");
  await panel.getByTestId("import-summary").filter({ hasText: "3 entries in the file" }).waitFor();
  const rows = await previewRows(panel);
  assert.deepEqual(
    rows.map((r) => r.slice(0, 3)),
    [
      ["Mail", "passwords", "Password, URL, Username"],
      ["Café Zürich ☕", "passwords", "Password, Username"],
      ["Server", "work", "Password, Username"],
    ],
  );
  await shot(page, "import-preview.png");
  assert.deepEqual(Object.keys(pageFiles(h.vaultDir)), before, "nothing is written by the preview");

  assert.match(await importAll(page, panel, 3), /^3 imported · 0 skipped · 3 in all$/);
  await shot(page, "import-result.png");
  const mail = await readBack("Mail", "passwords");
  for (const v of ["kp-secret-1", "https://mail.example", "alice", "first line", "second line"]) assert.ok(mail.includes(v), `Mail holds ${v}`);
  assert.ok((await readBack("Café Zürich ☕", "passwords")).includes("пароль-ü"));
  assert.ok((await readBack("Server", "work")).includes("kp-secret-2"));
  const added = Object.keys(pageFiles(h.vaultDir)).filter((f) => !before.includes(f));
  assert.equal(added.length, 3);
  // On disk the values are sealed.
  for (const f of added) assert.ok(!fs.readFileSync(path.join(h.vaultDir, f), "utf8").includes("kp-secret"), `${f} holds no plain value`);
  await oneCommitHolding(added);

  // The folder the pages went to opens in the side bar.
  await panel.getByRole("button", { name: "Show folder work" }).click();
  const work = page.locator('nav [data-folder="work"]');
  await work.getByRole("button", { name: /^Server/ }).waitFor();
  assert.equal(await work.getByRole("button", { name: /^▾ work/ }).getAttribute("aria-expanded"), "true");

  // Back from the side bar, the panel is as it was left; then the same file again, with the
  // default strategy: every entry is a page already.
  await page.getByRole("button", { name: "Import", exact: true }).click();
  const again = page.getByRole("region", { name: "Import passwords" });
  await again.getByRole("status", { name: "Import result" }).waitFor();
  await chooseFile(again, xml);
  await again.getByTestId("import-summary").filter({ hasText: "3 entries in the file, 3 already in the vault" }).waitFor();
  assert.equal(await again.getByRole("radio", { name: /^Skip them/ }).isChecked(), true);
  assert.match(await importAll(page, again, 3), /^0 imported · 3 skipped · 3 in all$/);
  assert.equal(Object.keys(pageFiles(h.vaultDir)).length, before.length + 3);
  await page.close();
});

test("a password-manager CSV with commas, quotes and line breaks in its cells comes in exactly", async () => {
  const csv = path.join(h.work, "export.csv");
  fs.writeFileSync(
    csv,
    "url,username,password,totp,extra,name,grouping,fav\n" +
      'https://bank.example,"smith, j","pa""ss,1",JBSWY3DPEHPK3PXP,"line one\nline two","Bank ""Main""",Finance\\Cards,0\n' +
      "http://sn,,,,just a note,Door code,,0\n",
  );
  const { page, panel } = await importPanel();
  await chooseFile(panel, csv);
  assert.equal(await panel.getByLabel("Format").inputValue(), "LastPass");
  await panel.getByTestId("import-summary").filter({ hasText: "2 entries in the file" }).waitFor();
  assert.deepEqual(
    (await previewRows(panel)).map((r) => r.slice(0, 4)),
    [
      ['Bank "Main"', "finance-cards", "URL, Username, Password, TOTP", "Yes"],
      ["Door code", "imported", "none", "Yes"],
    ],
  );
  assert.match(await importAll(page, panel, 2), /^2 imported · 0 skipped · 2 in all$/);
  const bank = await readBack('Bank "Main"', "finance-cards");
  for (const v of ["smith, j", 'pa"ss,1', "JBSWY3DPEHPK3PXP", "line one", "line two"]) assert.ok(bank.includes(v), `the bank page holds ${v}`);
  assert.ok((await readBack("Door code", "imported")).includes("just a note"));
  await page.close();
});

test("a generic CSV shows the roles it was read with, and a changed role changes the preview", async () => {
  const csv = path.join(h.work, "generic.csv");
  fs.writeFileSync(csv, "Site,Login,Secret,Comment,Group\nshop.example,bob,pw-generic-1,first note,Shops\n");
  const { page, panel } = await importPanel();
  await chooseFile(panel, csv);
  assert.equal(await panel.getByLabel("Format").inputValue(), "GenericCsv");
  const roles = panel.getByRole("group", { name: "Column roles" });
  await roles.getByLabel("Role of column Secret").waitFor();
  const shown = {};
  for (const col of ["Site", "Login", "Secret", "Comment", "Group"]) shown[col] = await roles.getByLabel(`Role of column ${col}`).inputValue();
  assert.deepEqual(shown, { Site: "url", Login: "username", Secret: "field", Comment: "notes", Group: "folder" });
  await waitFor(async () => (await previewRows(panel))[0]?.[2] === "URL, Username, Secret", "the preview with the detected roles");
  await shot(page, "import-roles.png");

  await roles.getByLabel("Role of column Secret").selectOption("password");
  await roles.getByLabel("Role of column Site").selectOption("title");
  await waitFor(async () => {
    const r = (await previewRows(panel))[0];
    return r?.[0] === "shop.example" && r?.[2] === "Username, Password";
  }, "the preview with the changed roles");
  assert.match(await importAll(page, panel, 1), /^1 imported/);
  assert.ok((await readBack("shop.example", "shops")).includes("pw-generic-1"));
  await page.close();
});

test("a file the reader refuses is reported in the panel in the reader's words", async () => {
  const bad = path.join(h.work, "broken.xml");
  fs.writeFileSync(bad, "<KeePassFile><Root><Group>");
  const { page, panel } = await importPanel();
  await chooseFile(panel, bad);
  const alert = panel.getByRole("alert");
  await alert.waitFor();
  assert.match(await alert.textContent(), /^Parse error: /);
  assert.equal(await panel.getByRole("button", { name: /^Import \d/ }).count(), 0);
  await page.close();
});
