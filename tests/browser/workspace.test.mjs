// The interface end to end in Debian's chromium against `nuvrel-devhost serve`: creating a
// vault, writing a page with a secret block, unlocking, search, secret cards and the
// clipboard, drafts and locking, and the approval dialog, with the page clock for timers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fillVaultFolder, PASSWORD, recordHandledReplies, replyHandled, shot, startHost, waitFor } from "./support.mjs";

const VALUE = "aB3kL9mQ2xR7vT1z";
const shots = process.env.NUVREL_SHOTS_DIR;
let h, url, base, token, browser, vaultDir;

before(async () => {
  h = await startHost();
  ({ url, base, token, browser, vaultDir } = h);
});

after(() => h?.stop());

const emit = (event, payload = null) => h.emit(event, payload);

// A page with the page clock, every command it sends recorded, and a clipboard stand-in
// where the host serves none.
async function openApp() {
  const page = await browser.newPage();
  page.setDefaultTimeout(90_000); // a loaded CI machine starts pages slowly
  await page.clock.install();
  const calls = [];
  const clip = { text: "" };
  const hostClipboard = await (
    await fetch(`${base}/__ipc`, { method: "POST", headers: { "X-Nuvrel-Token": token }, body: JSON.stringify({ cmd: "plugin:clipboard-manager|read_text" }) })
  ).json();
  await page.route("**/__ipc", async (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}");
    calls.push(body);
    if (!hostClipboard.ok && body.cmd === "plugin:clipboard-manager|write_text") {
      clip.text = body.args.text;
      return route.fulfill({ contentType: "application/json", body: '{"ok":true,"value":null}' });
    }
    if (!hostClipboard.ok && body.cmd === "plugin:clipboard-manager|read_text")
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: clip.text }) });
    return route.continue();
  });
  const readClipboard = async () => {
    if (!hostClipboard.ok) return clip.text;
    return page.evaluate(() => window.nuvrel.invoke("plugin:clipboard-manager|read_text"));
  };
  await recordHandledReplies(page);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await page.getByRole("tablist").waitFor();
  return { page, calls, readClipboard };
}

const storageValues = (page) => page.evaluate(() => Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)]));
const pageFiles = () =>
  fs
    .readdirSync(path.join(vaultDir, "general"))
    .filter((f) => f.endsWith(".md"))
    .map((f) => fs.readFileSync(path.join(vaultDir, "general", f), "utf8"));

async function typeInEditor(page, text) {
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.insertText(text);
}

test("a folder typed, or a field entered, before the suggested default arrives is kept", async () => {
  // Entered only: the suggestion would otherwise replace the text between the selection of the
  // field's text and the typing that replaces it, leaving the two run together.
  const cases = [
    ["typed", (field) => field.fill("/tmp/typed-by-hand"), "/tmp/typed-by-hand"],
    ["entered", (field) => field.focus(), "~/Nuvrel"],
    // As in a window without focus, where the field takes the focus but no focus event fires.
    [
      "entered unheard",
      (field) =>
        field.evaluate((el) => {
          window.addEventListener("focusin", (e) => e.stopPropagation(), { capture: true, once: true });
          window.addEventListener("focus", (e) => e.stopPropagation(), { capture: true, once: true });
          el.focus();
        }),
      "~/Nuvrel",
    ],
  ];
  for (const [what, act, want] of cases) {
    const page = await browser.newPage();
    page.setDefaultTimeout(90_000); // a loaded CI machine starts pages slowly
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/__ipc", async (route) => {
      if (JSON.parse(route.request().postData() ?? "{}").cmd === "suggest_default_vault_dir") await held;
      return route.continue();
    });
    await recordHandledReplies(page);
    await page.goto(url);
    await page.getByRole("tablist").waitFor();
    await act(page.getByLabel("Vault folder"));
    release();
    await replyHandled(page, (c) => c.cmd === "suggest_default_vault_dir", "the late suggestion handled");
    // What that handling changed is drawn by the next frame.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.getByLabel("Vault folder").inputValue(), want, what);
    await page.close();
  }
});

test("create a vault, see the recovery key, write a page whose secret is stored encrypted", async () => {
  const { page } = await openApp();
  await fillVaultFolder(page, vaultDir);
  await page.getByRole("tab", { name: "Create vault" }).click();
  await page.getByLabel("Master password", { exact: true }).fill("abcdefghijk");
  await page.getByText("1 more character needed.").waitFor();
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByLabel("Confirm master password").fill(PASSWORD);
  if (shots) await page.screenshot({ path: path.join(shots, "browser-gate.png") });
  await page.getByRole("button", { name: "Create vault" }).last().click();
  const dialog = page.getByRole("dialog", { name: "Recovery Key" });
  await dialog.waitFor();
  assert.match(await dialog.getByTestId("recovery-key").textContent(), /^[A-Za-z0-9+/=]{40,}$/);
  await dialog.getByRole("button", { name: "I've Saved It" }).click();

  await page.getByRole("button", { name: "+ Page" }).click();
  await page.getByLabel("New page title").fill("Bank");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Bank" }).waitFor();
  await typeInEditor(page, `Notes about the bank.\n\n:::secret[Bank login]\nusername: alice\npassword: ${VALUE}\n:::\n`);
  await page.getByText("unsaved").waitFor();
  await page.clock.runFor(5000);
  await page.getByTestId("save-status").filter({ hasText: "saved" }).waitFor();
  const [file] = pageFiles();
  assert.match(file, /enc:v1:/);
  assert.equal(file.includes(VALUE), false);
  assert.equal(file.includes("alice"), false);
  if (shots) await page.screenshot({ path: path.join(shots, "browser-workspace.png") });
  // The draft was removed by the save.
  assert.deepEqual((await storageValues(page)).filter(([k]) => k.startsWith("draft:")), []);
  await page.close();
});

test("unlock, search, reveal and copy a secret; the clipboard empties; a lock removes drafts", async () => {
  const { page, readClipboard } = await openApp();
  await fillVaultFolder(page, vaultDir);
  await page.getByRole("tab", { name: "Unlock" }).click();
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByLabel("Search").fill("bank");
  await page.getByRole("list", { name: "Search results" }).getByRole("button", { name: /Bank/ }).click();
  await page.getByRole("heading", { name: "Bank" }).waitFor();

  await page.getByRole("button", { name: /CLICK TO REVEAL/ }).click();
  await page.getByTestId("secret-field").filter({ hasText: VALUE }).click();
  await page.getByText("Copied!").waitFor();
  await waitFor(async () => (await readClipboard()) === VALUE, "the copied value");
  await page.clock.runFor(30000);
  await waitFor(async () => (await readClipboard()) === "", "the clipboard to empty");
  // The card closed by itself after its 30 s.
  await page.getByRole("button", { name: /CLICK TO REVEAL/ }).waitFor();

  await typeInEditor(page, "\nA plain line.");
  await waitFor(async () => (await storageValues(page)).some(([k]) => k.startsWith("draft:")), "a draft");
  await emit("vault-lock-requested");
  await page.getByText("The vault is locked.").waitFor();
  assert.deepEqual((await storageValues(page)).filter(([k]) => k.startsWith("draft:")), []);
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByLabel("Search").waitFor();
  await page.close();
});

test("a typed credential and a block with a fenced ::: line never reach local storage", async () => {
  const { page } = await openApp();
  await fillVaultFolder(page, vaultDir);
  await page.getByRole("tab", { name: "Unlock" }).click();
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByRole("button", { name: "+ Page" }).click();
  await page.getByLabel("New page title").fill("Fenced");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Fenced" }).waitFor();

  const fenced = "zQ9xW2vR8tY4uP1m";
  await typeInEditor(page, `Intro\n:::secret[Deploy]\n\`\`\`\n:::\n\`\`\`\ntoken: ${fenced}\n:::\nOutro`);
  await waitFor(async () => (await storageValues(page)).some(([k]) => k.startsWith("draft:")), "a redacted draft");
  for (const [, v] of await storageValues(page)) assert.equal(v.includes(fenced), false, v);
  await page.clock.runFor(5000);
  await page.getByTestId("save-status").filter({ hasText: "saved" }).waitFor();
  const file = pageFiles().find((f) => f.includes("title: Fenced"));
  const body = file.split("\n");
  const open = body.indexOf(":::secret[Deploy]");
  assert.match(body[open + 1], /^enc:v1:/);
  assert.equal(body[open + 2], ":::");
  assert.equal(body[open + 3], "Outro");
  assert.equal(file.includes(fenced), false);

  await typeInEditor(page, `\npassword: ${VALUE}x`);
  await page.clock.runFor(1000);
  await typeInEditor(page, "\nmore");
  // The draft is kept, or not, once the findings on the last edit are back.
  await replyHandled(page, (c) => c.cmd === "plaintext_secret_findings" && c.args.content.includes("more"), "the findings on the last edit");
  for (const [, v] of await storageValues(page)) assert.equal(v.includes(`${VALUE}x`), false, v);
  await page.close();
});

test("a secret-access request shows the dialog and is denied after 30 s", async () => {
  const { page, calls } = await openApp();
  const request = {
    request_id: "r-1", tool_name: "secret.read /api/pages/general/x.md/secret", page_path: "general/x.md", client_id: "c1", client_name: "Agent", target: "general/x.md", recent_secret_reads: 1, page_title: null,
  };
  // A page asked for by its id comes named by its path and title.
  const pageId = "70c16719-2b5e-4c9a-9d3e-0f6a1b2c3d4e";
  const byId = { ...request, tool_name: `page.read /api/pages/${pageId}`, page_title: "X login" };
  // The event stream may open after the page; emit a probe until it arrives.
  await page.evaluate(() => window.nuvrel.listen("pages-changed", () => (window.__streamOpen = true)));
  await waitFor(async () => {
    await emit("pages-changed");
    return page.evaluate(() => window.__streamOpen === true);
  }, "the event stream");
  await emit("secret-access-request", { ...byId, request_id: "r-0", recent_secret_reads: 0 });
  await page.getByText("No secrets read by this client in the last minute.").waitFor();
  const first = page.getByRole("dialog", { name: "Secret Access Request" });
  assert.equal(await first.getByTestId("approval-page").textContent(), "X login general/x.md");
  assert.equal(
    (await first.locator("fieldset label").nth(1).textContent()).trim(),
    "Always allow Agent to read the page general/x.md with its secrets, and nothing more (until revoked in Settings)",
  );
  await page.clock.runFor(5000);
  // A newer request replaces the shown one, which is answered with a denial.
  await emit("secret-access-request", request);
  const dialog = page.getByRole("dialog", { name: "Secret Access Request" });
  await dialog.getByText("Agent is requesting access to encrypted secrets.").waitFor();
  await dialog.getByText("1 secret read by this client in the last minute.").waitFor();
  await dialog.getByText("Auto-deny in 30s").waitFor();
  assert.equal(await dialog.getByTestId("approval-page").textContent(), "general/x.md");
  // Each answer says what it grants: this client, this act on this page; the session this client alone.
  assert.deepEqual((await dialog.locator("fieldset label").allTextContents()).map((t) => t.trim()), [
    "Just this once",
    "Always allow Agent to read the secrets of general/x.md, and nothing more (until revoked in Settings)",
    "Allow Agent every request it makes, on any page, until the master key is cleared (Key Lock); other clients are still asked",
  ]);
  await shot(page, "browser-approval-dialog.png");
  await page.clock.runFor(10000);
  await dialog.getByText("Auto-deny in 20s").waitFor();
  await page.clock.runFor(20000);
  await dialog.waitFor({ state: "hidden" });
  // The last answer may still be on its way to the recorder.
  const answers = () => calls.filter((c) => c.cmd === "approve_secret_access");
  await waitFor(() => answers().length >= 2, "both answers");
  assert.deepEqual(
    answers().map((c) => c.args),
    [
      { requestId: "r-0", approved: false, remember: "once" },
      { requestId: "r-1", approved: false, remember: "once" },
    ],
  );
  await page.close();
});
