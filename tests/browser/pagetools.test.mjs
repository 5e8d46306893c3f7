// The window's page tools and the settings where a person acts: pairing the browser extension,
// API clients registered from outside the window, passkeys, biometric unlock, the recovery key
// saved to a file, pages moved to the trash together, and a leaked value scrubbed from the
// history. Judged by the vault's files and by git itself.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { enter, fillVaultFolder, newPage, openApp, pageFiles, PASSWORD, shot, startHost, waitFor } from "./support.mjs";

let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.nuvrel.invoke(c, a), [cmd, args]);
const git = (...args) => execFileSync("git", ["-C", h.vaultDir, ...args], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
async function openSettings(page, section) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("region", { name: "Settings" });
  await settings.getByRole("tab", { name: section, exact: true }).click();
  return settings.getByRole("tabpanel", { name: section });
}

test("pairing begun shows what to enter and the time left, and cancel ends it; clients made outside the window show", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  const panel = await openSettings(page, "Integrations");
  const pairing = panel.getByRole("region", { name: "Pair the browser extension" });
  await pairing.getByLabel("Pairing scope").selectOption("notes");
  await pairing.getByRole("button", { name: "Connect", exact: true }).click();
  const code = pairing.getByTestId("pairing-code");
  await code.waitFor();
  assert.match(await code.textContent(), /^\d+$/);
  const status = await invoke(page, "extension_pairing_status");
  assert.equal(status.armed, true);
  assert.ok(status.secondsLeft > 0 && status.secondsLeft <= 120, JSON.stringify(status));
  await page.clock.runFor(1500);
  assert.match(await pairing.getByTestId("pairing-left").textContent(), /^[0-2]:[0-5]\d left$/);
  await pairing.getByText("Pairing is open for Notes.", { exact: false }).waitFor();
  await shot(page, "browser-pairing.png");

  await pairing.getByRole("button", { name: "Cancel pairing" }).click();
  await pairing.getByRole("button", { name: "Connect", exact: true }).waitFor();
  assert.equal(await code.count(), 0);
  assert.equal((await invoke(page, "extension_pairing_status")).armed, false);

  // A client registered by another process on the same vault, as the command line does.
  const made = JSON.parse(
    execFileSync(
      process.env.NUVREL_DEVHOST,
      ["call", "--vault", h.vaultDir, "--password", PASSWORD, "create_api_client", JSON.stringify({ name: "Made outside", scope: "secrets", namespaces: [] })],
      { env: { ...process.env, HOME: h.work, XDG_DATA_HOME: path.join(h.work, "data") }, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] },
    ),
  );
  const clients = panel.getByRole("list", { name: "API clients" });
  await waitFor(async () => {
    await page.clock.runFor(10_000);
    return (await clients.getByText("Made outside").count()) === 1;
  }, "the client made outside the window listed");
  // The access log is offered by client, and says when one has made no request.
  const log = panel.getByRole("group", { name: "Access log" });
  await log.getByLabel("Access log client").selectOption({ label: "Made outside" });
  await log.getByText("No requests from this client.").waitFor();

  // One request of that client through the local API shows under it, and not under another.
  const config = await invoke(page, "get_vault_config");
  await invoke(page, "set_vault_config", { config: { ...config, local_api_port: 0 } });
  await panel.getByRole("button", { name: "Start local API" }).click();
  let port = 0;
  await waitFor(async () => (port = (await invoke(page, "local_api_status")).port) > 0, "the local API listening");
  const r = await fetch(`http://127.0.0.1:${port}/api/status`, { headers: { Authorization: `Bearer ${made.token}` } });
  assert.equal(r.status, 200, await r.text());
  await waitFor(async () => {
    await page.clock.runFor(10_000);
    return (await log.getByRole("cell", { name: "GET /api/status" }).count()) >= 1;
  }, "the request in the client's access log");
  await log.getByLabel("Access log client").selectOption({ label: "Notes token (before 3.3.7)" });
  await log.getByText("No requests from this client.").waitFor();
  await panel.getByRole("button", { name: "Stop local API" }).click();
  await page.close();
});

// A pairing call as the extension makes it, in the background: its reply once the window answers.
// With `hangUpAfter` seconds the caller gives up then and closes its connection.
function pairCall(port, origin, hangUpAfter = 0) {
  const call = { done: false };
  call.reply = new Promise((resolve, reject) => {
    const limit = hangUpAfter ? ["--max-time", String(hangUpAfter)] : [];
    const curl = spawn("curl", ["-s", ...limit, "-X", "POST", "-H", `Origin: ${origin}`, "-w", "\n%{http_code}", `http://127.0.0.1:${port}/api/pair`]);
    call.pid = curl.pid;
    let out = "";
    curl.stdout.on("data", (d) => (out += d));
    curl.on("error", reject);
    curl.on("close", (exit) => {
      call.done = true;
      const cut = out.lastIndexOf("\n");
      resolve({ exit, status: Number(out.slice(cut + 1)), body: cut > 0 ? JSON.parse(out.slice(0, cut)) : null });
    });
  });
  return call;
}

// The local API started on a port of the system's choice and a Secrets pairing window opened in
// Settings; the number of clients before any pairing.
async function openPairingWindow() {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  const panel = await openSettings(page, "Integrations");
  const config = await invoke(page, "get_vault_config");
  await invoke(page, "set_vault_config", { config: { ...config, local_api_port: 0 } });
  await panel.getByRole("button", { name: "Start local API" }).click();
  let port = 0;
  await waitFor(async () => (port = (await invoke(page, "local_api_status")).port) > 0, "the local API listening");
  const clientsBefore = (await invoke(page, "list_api_clients")).length;
  const pairing = panel.getByRole("region", { name: "Pair the browser extension" });
  await pairing.getByLabel("Pairing scope").selectOption("secrets");
  await pairing.getByRole("button", { name: "Connect", exact: true }).click();
  await pairing.getByTestId("pairing-code").waitFor();
  return { page, panel, port, clientsBefore };
}

test("a pairing request waits for the user's accept in the window, and a refused one gets no token", async () => {
  const { page, panel, port, clientsBefore } = await openPairingWindow();

  const mine = pairCall(port, "chrome-extension://mine");
  const ask = page.getByRole("dialog", { name: "Pair a browser extension?" });
  const mineRow = ask.getByRole("listitem").filter({ hasText: "chrome-extension://mine" });
  await mineRow.waitFor();
  const other = pairCall(port, "chrome-extension://other");
  const otherRow = ask.getByRole("listitem").filter({ hasText: "chrome-extension://other" });
  await otherRow.waitFor();
  await page.clock.runFor(1000);
  assert.match(await mineRow.textContent(), /asked at /);
  // The calling program and its process, found from the connection beside the origin.
  assert.ok((await mineRow.textContent()).includes(`from curl (process ${mine.pid})`), await mineRow.textContent());
  await shot(page, "browser-pairing-request.png");
  assert.equal(mine.done || other.done, false, "no reply before the user answers");
  assert.equal((await invoke(page, "list_api_clients")).length, clientsBefore);

  await otherRow.getByRole("button", { name: "Refuse" }).click();
  const refused = await other.reply;
  assert.equal(refused.status, 403);
  assert.equal(refused.body.error.code, "PAIRING_CLOSED");
  assert.equal(refused.body.token, undefined);
  assert.equal(mine.done, false, "the other request still waits");
  await mineRow.getByRole("button", { name: "Accept" }).click();
  const paired = await mine.reply;
  assert.equal(paired.status, 200, JSON.stringify(paired.body));
  assert.match(paired.body.token, /^nvrs_[0-9a-f]{64}$/);
  await ask.waitFor({ state: "detached" });
  const clients = await invoke(page, "list_api_clients");
  assert.equal(clients.length, clientsBefore + 1);
  assert.equal(clients.at(-1).id, paired.body.client_id);
  assert.equal((await invoke(page, "extension_pairing_status")).armed, false);
  await panel.getByRole("button", { name: "Stop local API" }).click();
  await page.close();
});

test("pairing requests whose callers hang up leave the window at once, and a ninth is listed and pairs", async () => {
  const { page, panel, port, clientsBefore } = await openPairingWindow();

  // Eight callers fill the window's places, then give up.
  const quitters = Array.from({ length: 8 }, (_, i) => pairCall(port, `chrome-extension://quitter${i}`, 3));
  await waitFor(async () => (await invoke(page, "extension_pairing_status")).requests.length === 8, "eight requests waiting");
  const ask = page.getByRole("dialog", { name: "Pair a browser extension?" });
  await ask.getByRole("listitem").filter({ hasText: "chrome-extension://quitter7" }).waitFor();
  const replies = await Promise.all(quitters.map((q) => q.reply));
  const hungUp = Date.now();
  assert.deepEqual(
    replies.map((r) => r.exit),
    Array(8).fill(28),
    "each caller gave up on its time limit",
  );
  await waitFor(async () => (await invoke(page, "extension_pairing_status")).requests.length === 0, "the places freed");
  console.log(`the eight places were free ${Date.now() - hungUp} ms after the last caller hung up`);

  const mine = pairCall(port, "chrome-extension://mine");
  const mineRow = ask.getByRole("listitem").filter({ hasText: "chrome-extension://mine" });
  await mineRow.waitFor();
  // The window reads the waiting requests once a second.
  await waitFor(async () => {
    await page.clock.runFor(1000);
    return (await ask.getByRole("listitem").count()) === 1;
  }, "only the live request listed");
  await shot(page, "browser-pairing-after-hang-ups.png");
  await mineRow.getByRole("button", { name: "Accept" }).click();
  const paired = await mine.reply;
  assert.equal(paired.status, 200, JSON.stringify(paired.body));
  assert.match(paired.body.token, /^nvrs_[0-9a-f]{64}$/);
  const clients = await invoke(page, "list_api_clients");
  assert.equal(clients.length, clientsBefore + 1, "no client for a caller that hung up");
  await panel.getByRole("button", { name: "Stop local API" }).click();
  await page.close();
});

test("a passkey is deleted after a confirmation naming its site", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  const block = (rp, name, id, created) =>
    `:::secret[Passkey ${rp}]\ntype: passkey\nrp_id: ${rp}\nrp_name: ${name}\ncredential_id: ${id}\nuser_name: alice\nuser_display_name: Alice\ncreated: ${created}\n:::\n`;
  await invoke(page, "create_page", { title: "login.example.test", folder: "passkeys", content: block("login.example.test", "Login Site", "cred-one", "2026-01-02T03:04:05Z") });
  await invoke(page, "create_page", { title: "shop.example.test", folder: "passkeys", content: block("shop.example.test", "Shop Site", "cred-two", "2026-02-02T03:04:05Z") });
  const panel = await openSettings(page, "Passkeys");
  const list = panel.getByRole("list", { name: "Passkeys" });
  await list.getByText("Login Site").waitFor();
  await list.getByText("Shop Site").waitFor();

  // Cancelled first: nothing goes.
  await list.getByRole("button", { name: "Delete the passkey for Login Site" }).click();
  const ask = panel.getByRole("alertdialog", { name: "Delete the passkey for Login Site?" });
  await ask.waitFor();
  await ask.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await ask.count(), 0);
  assert.equal((await invoke(page, "list_passkeys")).length, 2);

  await list.getByRole("button", { name: "Delete the passkey for Login Site" }).click();
  await shot(page, "browser-passkey-delete.png");
  await ask.getByRole("button", { name: "Delete passkey" }).click();
  await waitFor(async () => (await list.getByText("Login Site").count()) === 0, "the deleted passkey gone from the list");
  const left = await invoke(page, "list_passkeys");
  assert.deepEqual(
    left.map((p) => p.credential_id),
    ["cred-two"],
  );
  // The page stays, without the block.
  const files = Object.entries(pageFiles(h.vaultDir)).filter(([, t]) => t.includes("title: login.example.test"));
  assert.equal(files.length, 1);
  await page.close();
});

test("biometric enrolment without a verifier says why in place; the switch stays off", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  const panel = await openSettings(page, "Security");
  const bio = panel.getByRole("region", { name: "Biometric unlock" });
  await bio.getByText("Biometric unlock is not available on this machine.").waitFor();
  await bio.getByTestId("biometric-mode").getByText(/^Off/).waitFor();
  await bio.getByRole("button", { name: "Turn on biometric unlock" }).click();
  const failure = bio.getByRole("status");
  await failure.waitFor();
  assert.ok((await failure.textContent()).trim().length > 0);
  assert.equal(await invoke(page, "biometric_status"), "disabled");
  await bio.getByTestId("biometric-mode").getByText(/^Off/).waitFor();
  await failure.scrollIntoViewIfNeeded();
  await shot(page, "browser-biometric-refused.png");
  await page.close();
});

test("several pages chosen in the side bar are moved to the trash together, after a confirmation", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  for (const t of ["Bulk One", "Bulk Two", "Bulk Three"]) await newPage(page, t);
  const side = page.getByRole("complementary", { name: "Pages" });
  await side.getByRole("button", { name: "Select pages" }).click();
  await side.getByLabel("Select Bulk One").check();
  await side.getByLabel("Select Bulk Three").check();
  await side.getByTestId("chosen-count").getByText("2 selected").waitFor();
  await side.getByRole("button", { name: "Delete selected" }).click();
  const ask = side.getByRole("alertdialog", { name: "Move 2 pages to the trash?" });
  await ask.getByText("Bulk One").waitFor();
  await ask.getByText("Bulk Three").waitFor();
  await shot(page, "browser-bulk-delete.png");
  await ask.getByRole("button", { name: "Move 2 pages to trash" }).click();
  const titles = () => Object.values(pageFiles(h.vaultDir)).join("\n");
  await waitFor(() => !titles().includes("title: Bulk One") && !titles().includes("title: Bulk Three"), "both pages gone from the vault");
  assert.match(titles(), /title: Bulk Two/);
  await waitFor(async () => (await side.getByRole("button", { name: "Bulk One" }).count()) === 0, "the side bar without the pages");
  await side.getByRole("button", { name: "Bulk Two" }).waitFor();
  const trash = await invoke(page, "trash_list");
  for (const t of ["Bulk One", "Bulk Three"]) assert.ok(trash.some((e) => JSON.stringify(e).includes(t)), `${t} in the trash: ${JSON.stringify(trash)}`);
  assert.ok(!trash.some((e) => JSON.stringify(e).includes("Bulk Two")));
  await side.getByRole("button", { name: "Trash", exact: true }).click();
  const bin = page.getByRole("region", { name: "Trash" });
  await bin.getByText("Bulk One").waitFor();
  await bin.getByText("Bulk Three").waitFor();
  await page.close();
});

test("a leaked value is scrubbed from the page's history, then the history is reset to one version", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  const leak = "tangerine-harbour-4117";
  // Typed into the page's body, saved, committed; then moved out of it.
  await newPage(page, "Leaky");
  const type = async (text) => {
    await page.locator(".cm-content").click();
    await page.keyboard.press("Control+A");
    await page.keyboard.insertText(text);
    await page.clock.runFor(5000);
    await page.getByTestId("save-status").filter({ hasText: "saved" }).waitFor();
  };
  await type(`The locker opens with ${leak} on Mondays.\n`);
  const rel = Object.entries(pageFiles(h.vaultDir)).find(([, t]) => t.includes("title: Leaky"))[0];
  const logP = () => git("log", "-p", "--all");
  await waitFor(() => logP().includes(leak), "the value committed");
  await type("The locker code is in a secret now.\n");
  await waitFor(() => git("show", `HEAD:${rel}`).includes("in a secret now"), "the fixed page committed");

  await page.getByRole("button", { name: "History", exact: true }).click();
  const history = page.getByRole("region", { name: "Version History" });
  await history.getByRole("button", { name: "Remove a leaked value" }).click();
  const form = history.getByRole("form", { name: "Remove a leaked value" });
  // Too short to take part: said, and nothing to confirm.
  await form.getByLabel("Leaked value 1").fill("short");
  await form.getByText("Values shorter than 8 characters are left out.").waitFor();
  assert.equal(await form.getByRole("button", { name: "Remove from history…" }).isDisabled(), true);
  await form.getByLabel("Leaked value 1").fill(leak);
  await form.getByRole("button", { name: "Remove from history…" }).click();
  const ask = form.getByRole("alertdialog", { name: "Rewrite the recent history of this page, replacing this value?" });
  await shot(page, "browser-scrub-confirm.png");
  await ask.getByRole("button", { name: "Rewrite history" }).click();
  await history.getByTestId("history-result").getByText(/^The value was replaced by \[moved into a secret\] in \d+ versions? of this page\./).waitFor();
  assert.ok(!logP().includes(leak), "git log -p still shows the value");
  assert.ok(logP().includes("[moved into a secret]"));
  execFileSync("git", ["-C", h.vaultDir, "fsck", "--no-dangling"], { stdio: "ignore" });

  // A second run finds nothing and says so.
  await history.getByRole("button", { name: "Remove a leaked value" }).click();
  await form.getByLabel("Leaked value 1").fill(leak);
  await form.getByRole("button", { name: "Remove from history…" }).click();
  await ask.getByRole("button", { name: "Rewrite history" }).click();
  await history.getByTestId("history-result").getByText("No recent version of this page holds the value; nothing was changed.").waitFor();

  // The whole history reset, asked first; git sees one commit without a parent.
  await history.getByRole("button", { name: "Reset history" }).click();
  const reset = history.getByRole("alertdialog", { name: "Reset the version history of the whole vault?" });
  await reset.getByRole("button", { name: "Cancel" }).click();
  assert.ok(Number(git("rev-list", "--count", "HEAD").trim()) > 1);
  await history.getByRole("button", { name: "Reset history" }).click();
  await reset.getByRole("button", { name: "Reset history" }).click();
  await history.getByTestId("history-result").getByText(/^The version history was reset/).waitFor();
  assert.equal(git("rev-list", "--count", "HEAD").trim(), "1");
  assert.equal(git("log", "-1", "--format=%s%x00%P").trim(), "Version history reset\0");
  assert.ok(!fs.existsSync(path.join(h.vaultDir, ".git.old")));
  // The list is read again after the reset's answer: until then it still shows the old versions.
  await history.locator(".versions li").nth(1).waitFor({ state: "detached" });
  await history.locator(".versions li").first().waitFor();
  assert.equal(await history.locator(".versions li").count(), 1);
  await page.close();
});

test("the recovery key shown at creation is saved to the file chosen in the save dialog", async () => {
  const second = path.join(h.work, "Second Vault");
  let target = path.join(second, "inside.txt");
  const { page, calls } = await openApp(h, (b) => (b.cmd === "plugin:dialog|save" ? { ok: true, value: target } : undefined));
  await fillVaultFolder(page, second);
  await page.getByRole("tab", { name: "Create vault" }).click();
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByLabel("Confirm master password").fill(PASSWORD);
  await page.getByRole("button", { name: "Create vault" }).last().click();
  const dialog = page.getByRole("dialog", { name: "Recovery Key" });
  const key = (await dialog.getByTestId("recovery-key").textContent()).trim();
  assert.equal(key.length, 44);
  // Inside the vault: refused, in the dialog's own place.
  await dialog.getByRole("button", { name: "Save to File…" }).click();
  await dialog.locator(".error").waitFor();
  assert.ok(!fs.existsSync(target));
  // The dialog starts at the name the back end suggests.
  const asked = calls.find((c) => c.cmd === "plugin:dialog|save");
  assert.match(asked.args?.options?.defaultPath ?? JSON.stringify(asked), /^Nuvrel Recovery Key - Second Vault - \d{1,2} [A-Z][a-z]+ \d{4}\.txt$/);
  target = path.join(h.work, "keys", "nuvrel-recovery.txt");
  await dialog.getByRole("button", { name: "Save to File…" }).click();
  await dialog.getByTestId("recovery-key-saved").getByText(`Saved to ${target}`).waitFor();
  assert.equal(await dialog.locator(".error").count(), 0);
  assert.ok(fs.readFileSync(target, "utf8").includes(key));
  await shot(page, "browser-recovery-key-saved.png");
  await dialog.getByRole("button", { name: "I've Saved It" }).click();
  await page.close();
});

test("the editor shows a secret's values as dots until the user reveals the block, and hides them again", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  const value = "Hunter2-Plain-Value-77";
  await newPage(page, "Masked");
  await page.locator(".cm-content").click();
  await page.keyboard.insertText(`Intro line.\n:::secret[Mail login]\nusername: alice\npassword: ${value}\n:::\nOutro line.\n`);
  await page.clock.runFor(5000);
  await page.getByTestId("save-status").filter({ hasText: "saved" }).waitFor();
  const editor = page.getByTestId("editor");
  const shown = async () => (await editor.locator(".cm-content").textContent()).includes(value);
  // Put in at once, with the cursor ending below the block: never moved into it, so hidden.
  assert.equal(await shown(), false);

  // Opened again: hidden at once, in edit mode as in split mode; the page keeps the value.
  await newPage(page, "Elsewhere");
  const side = page.getByRole("complementary", { name: "Pages" });
  const openPage = (title) => side.getByRole("button", { name: new RegExp(`^${title}`) }).click();
  for (const mode of ["Edit", "Split"]) {
    await openPage("Masked");
    await page.getByRole("heading", { name: "Masked" }).waitFor();
    await page.getByRole("button", { name: mode, exact: true }).click();
    await editor.getByText("Outro line.").waitFor();
    assert.equal(await shown(), false, `value shown in ${mode} mode`);
    assert.match(await editor.locator(".cm-content").textContent(), /username: ••••••••/);
    await openPage("Elsewhere");
    await page.getByRole("heading", { name: "Elsewhere" }).waitFor();
  }
  await openPage("Masked");
  await editor.getByText("Outro line.").waitFor();
  await shot(page, "browser-editor-masked.png");

  // Revealed by its button; hidden again after the auto-hide time (30 s unless set).
  await editor.getByRole("button", { name: "Show this secret's values" }).click();
  await waitFor(shown, "the value revealed");
  await page.clock.runFor(20_000);
  assert.equal(await shown(), true);
  await page.clock.runFor(11_000);
  await waitFor(async () => !(await shown()), "the value hidden again");

  // A click into the block shows it; it hides the auto-hide time after the last act in it,
  // though the cursor stays there, and a key moving in it shows it again.
  await editor.getByText("username:").click();
  await waitFor(shown, "the value shown by the click into the block");
  await page.clock.runFor(20_000);
  await page.keyboard.press("ArrowRight");
  await page.clock.runFor(20_000);
  assert.equal(await shown(), true);
  await page.clock.runFor(11_000);
  await waitFor(async () => !(await shown()), "the value hidden with the cursor still in the block");
  await page.keyboard.press("ArrowRight");
  await waitFor(shown, "the value shown by a key moving in the block");
  await editor.getByText("Intro line.").click();
  await page.clock.runFor(31_000);
  await waitFor(async () => !(await shown()), "the value hidden after the cursor left");

  // Only the view changed: nothing to save, and the page holds the value.
  assert.notEqual(await page.getByTestId("save-status").textContent(), "unsaved");
  const rel = Object.entries(pageFiles(h.vaultDir)).find(([, t]) => t.includes("title: Masked"))[0];
  const read = await invoke(page, "read_page", { path: rel });
  assert.ok(JSON.stringify(read).includes(value));
  await page.close();
});

test("an imported login opens with its block masked in every view, the cursor resting in the block", async () => {
  const value = "Quartz-Harbour-Imported-93";
  const csv = path.join(h.work, "logins.csv");
  fs.writeFileSync(csv, `url,username,password,totp,extra,name,grouping,fav\nhttps://bank.example,ann,${value},,,Bank login,Finance,0\n`);
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  const counts = await invoke(page, "execute_import", { filePath: csv, format: "LastPass", duplicateStrategy: "skip", columnMappings: null });
  assert.equal(counts.imported, 1, JSON.stringify(counts));
  await h.emit("pages-changed");
  const listed = await invoke(page, "list_pages");
  const rel = listed.find((p) => p.meta.title === "Bank login").path;
  // As the import writes it: the block is the body's first line, where the editor's cursor starts.
  assert.match((await invoke(page, "read_page", { path: rel })).content, /^:::secret\[/);

  await page.getByRole("complementary", { name: "Pages" }).getByRole("button", { name: /^Bank login/ }).click();
  await page.getByRole("heading", { name: "Bank login" }).waitFor();
  const main = page.locator("main");
  const cards = page.getByRole("region", { name: "Secrets" });
  // Split, the view a page opens in, first: as opened, before any other view was chosen.
  assert.equal(await page.getByRole("button", { name: "Split", exact: true }).getAttribute("aria-pressed"), "true");
  for (const mode of ["Split", "Edit", "Preview"]) {
    if (mode !== "Split") await page.getByRole("button", { name: mode, exact: true }).click();
    await cards.getByRole("button", { name: /Bank login.*CLICK TO REVEAL/ }).waitFor();
    if (mode !== "Preview") await page.getByTestId("editor").getByText("••••••••").first().waitFor();
    // Well past the auto-hide time: nothing came into view by itself.
    await page.clock.runFor(35_000);
    assert.equal((await main.innerText()).includes(value), false, `the password shows in ${mode} view`);
    await shot(page, `browser-imported-login-${mode.toLowerCase()}.png`);
  }
  await page.close();
});

test("the page menu duplicates a page, prints it and presents it from the editor", async () => {
  const { page, calls } = await openApp(h, (c) => (c.cmd === "print_window" ? { ok: true, value: null } : undefined));
  await enter(page, h.vaultDir);
  const made = await invoke(page, "create_page", { title: "Slides", folder: "general", content: "# One\n\nfirst\n\n---\n\n# Two\n\nsecond\n" });
  await page.reload();
  await enter(page, h.vaultDir);
  await page.getByRole("complementary", { name: "Pages" }).getByRole("button", { name: "Slides" }).click();
  await page.getByRole("heading", { name: "Slides" }).waitFor();
  const menu = async () => {
    await page.getByRole("button", { name: "Page ▾", exact: true }).click();
    return page.getByRole("menu", { name: "Page menu" });
  };

  await (await menu()).getByRole("menuitem", { name: "Duplicate" }).click();
  await page.getByRole("heading", { name: "Slides (Copy)" }).waitFor();
  const files = pageFiles(h.vaultDir);
  const copy = Object.entries(files).find(([, t]) => t.includes("title: Slides (Copy)"));
  assert.ok(copy, "the copy on disk");
  assert.equal(copy[1].slice(copy[1].indexOf("\n---\n", 4)), files[made.path].slice(files[made.path].indexOf("\n---\n", 4)), "the same body");

  await (await menu()).getByRole("menuitem", { name: "Print…" }).click();
  await waitFor(() => calls.some((c) => c.cmd === "print_window"), "print_window called");

  await page.getByRole("button", { name: "Edit", exact: true }).click();
  await page.getByTestId("preview").waitFor({ state: "detached" });
  await (await menu()).getByRole("menuitem", { name: "Present" }).click();
  const show = page.getByRole("dialog", { name: "Presentation" });
  assert.equal(await show.getByTestId("slide-counter").textContent(), "1 / 2");
  await page.keyboard.press("Escape");
  await show.waitFor({ state: "detached" });
  await page.close();
});

test("all secrets lead to their pages; a memory page is marked reviewed; an attachment's path is copied", async () => {
  const { page, calls } = await openApp(h, (c) => (c.cmd === "plugin:clipboard-manager|write_text" ? { ok: true, value: null } : undefined));
  await enter(page, h.vaultDir);
  await invoke(page, "create_page", { title: "Locker", folder: "personal", content: ":::secret[Gym locker]\ncode: 4471\n:::\n" });
  const memory = await invoke(page, "create_page", { title: "Prefers tea", folder: "ai/memory", content: "The user prefers green tea." });
  await page.reload();
  await enter(page, h.vaultDir);
  const side = page.getByRole("complementary", { name: "Pages" });

  await side.getByRole("button", { name: "Secrets", exact: true }).click();
  const list = page.getByRole("region", { name: "All secrets" });
  await list.getByLabel("Filter secrets").fill("gym");
  await list.getByText("1 of", { exact: false }).waitFor();
  assert.doesNotMatch(await list.textContent(), /4471/);
  await shot(page, "browser-all-secrets.png");
  await list.getByRole("button", { name: "🔑 Gym locker" }).click();
  await page.getByRole("heading", { name: "Locker" }).waitFor();

  await side.getByRole("button", { name: "Prefers tea" }).click();
  const review = page.getByTestId("memory-review");
  await review.getByText("not reviewed yet", { exact: false }).waitFor();
  await review.getByRole("button", { name: "Mark as reviewed" }).click();
  await review.getByRole("button", { name: "Mark as not reviewed" }).waitFor();
  await shot(page, "browser-memory-review.png");
  await waitFor(() => /^reviewed: true$/m.test(pageFiles(h.vaultDir)[memory.path] ?? ""), "reviewed: true in the page's front matter");

  // A one-pixel PNG attached to the open page; its path on disk goes to the clipboard.
  const png = [...Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64")];
  const media = await invoke(page, "save_media", { folder: "ai/memory", data: png, extension: "png", encrypt: false });
  await invoke(page, "update_page", { path: memory.path, content: `The user prefers green tea.\n\n![cup](${media.md_path})\n` });
  await page.reload();
  await enter(page, h.vaultDir);
  await side.getByRole("button", { name: "Prefers tea" }).click();
  const attachments = page.getByRole("region", { name: "Attachments" });
  await attachments.getByRole("button", { name: "Copy path" }).click();
  await attachments.getByText("Path copied: ", { exact: false }).waitFor();
  const copied = calls.filter((c) => c.cmd === "plugin:clipboard-manager|write_text").at(-1).args.text;
  assert.ok(path.isAbsolute(copied), copied);
  assert.deepEqual([...fs.readFileSync(copied)], png);
  await page.close();
});
