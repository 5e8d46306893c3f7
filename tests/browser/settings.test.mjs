// The generator, the settings sections, and the utilities and activity panels; a panel whose
// command is not built shows the dispatcher's reply in its own place.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chartDrawn, enter, fillVaultFolder, newPage, openApp, shot, startHost, waitFor } from "./support.mjs";

let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

const config = (page) => page.evaluate(() => window.nuvrel.invoke("get_vault_config"));

test("the generator makes each kind of value, in bulk too, and rates a password", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  await page.getByRole("button", { name: "Generator", exact: true }).click();
  const gen = page.getByRole("region", { name: "Generator" });
  const value = gen.getByTestId("generated");
  await waitFor(async () => (await value.textContent()).length === 20, "a 20-character password");
  await gen.getByLabel("Length").fill("32");
  await gen.getByRole("button", { name: "Generate", exact: true }).click();
  await waitFor(async () => (await value.textContent()).length === 32, "a 32-character password");

  await gen.getByRole("tab", { name: "Passphrase" }).click();
  // List words that carry a hyphen of their own count once.
  await waitFor(async () => (await value.textContent()).replace(/drop-down|felt-tip|t-shirt|yo-yo/g, "w").split("-").length === 6, "six words");
  await gen.getByRole("tab", { name: "PIN" }).click();
  await waitFor(async () => /^\d{6}$/.test(await value.textContent()), "a six-digit PIN");
  await gen.getByRole("tab", { name: "UUID" }).click();
  await waitFor(async () => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(await value.textContent()), "a UUID");
  await gen.getByLabel("How many").fill("12");
  await gen.getByRole("button", { name: "Generate 12" }).click();
  const bulk = gen.getByRole("list", { name: "Generated values" }).getByRole("listitem");
  await waitFor(async () => (await bulk.count()) === 12, "twelve values");
  assert.equal(new Set(await bulk.allTextContents()).size, 12);

  await gen.getByRole("tab", { name: "Strength" }).click();
  await gen.getByLabel("Password to check").fill("password");
  await page.clock.runFor(200);
  await gen.getByTestId("strength").getByText("guessed instantly.").waitFor();
  await shot(page, "browser-generator.png");
  await page.close();
});

test("settings sections save to the vault settings; unbuilt panels show the dispatcher's reply in place", async () => {
  const { page } = await openApp(h);
  // No biometric verifier on this machine: the gate offers the option as unavailable.
  await fillVaultFolder(page, h.vaultDir);
  await page.getByRole("tab", { name: "Unlock" }).click();
  await page.getByText("Biometric unlock is not available on this machine.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Unlock with Biometric" }).isDisabled(), true);
  await enter(page, h.vaultDir);
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("region", { name: "Settings" });
  const sections = settings.getByRole("tablist", { name: "Settings sections" }).getByRole("tab");
  assert.deepEqual(await sections.allTextContents(), [
    "General", "Editor", "Extensions", "Integrations", "Agent Memory", "Security", "Passkeys",
    "Account & Sync", "Import / Export", "Utilities", "Activity", "Automation", "About",
  ]);

  await sections.filter({ hasText: "Extensions" }).click();
  await settings.getByLabel("Diagrams").click();
  await waitFor(async () => (await config(page)).markdown_extensions?.mermaid === false, "mermaid switched off");
  assert.equal((await config(page)).markdown_extensions.math, true);

  await sections.filter({ hasText: "Security" }).click();
  const clear = settings.getByLabel(/Clipboard Clear After/);
  await clear.fill("400");
  await clear.blur();
  await waitFor(async () => (await config(page)).clipboard_clear_seconds === 300, "the clipboard time clamped to 300");
  await settings.getByText("Biometric unlock is not available on this machine.").waitFor();

  // The utilities answer in place; a command that is not built shows its reply there (Activity).
  await sections.filter({ hasText: "Utilities" }).click();
  const inPlace = settings.locator(".section-body .inline-error");
  await settings.locator("dl.data, table.data").first().waitFor();
  assert.equal(await inPlace.count(), 0);
  await settings.getByRole("tab", { name: "Password Health" }).click();
  await settings.locator("dl.data, table.data, p.muted").first().waitFor();
  assert.equal(await inPlace.count(), 0);
  assert.equal(await page.getByRole("alert").count(), 0);
  await settings.getByRole("tab", { name: "Trash", exact: true }).click();
  await settings.getByText("The trash is empty.").waitFor();

  await sections.filter({ hasText: "Activity" }).click();
  await settings.locator(".section-body p.muted").getByText("Nothing here yet.").waitFor();
  await settings.getByRole("tab", { name: "Vault Stats" }).click();
  await settings.locator("dl.data, table.data").first().waitFor();
  assert.equal(await inPlace.count(), 0);
  await chartDrawn(page);
  await shot(page, "browser-settings.png");

  await sections.filter({ hasText: "Account & Sync" }).click();
  // Sync is not set up on this vault and no account is linked: the section says so in words.
  await settings.getByTestId("sync-state").getByText("Sync is not configured for this vault.").waitFor();
  const account = settings.getByRole("region", { name: "Account" });
  await account.getByText("This vault is not linked to an account yet; setting up sync links it.").waitFor();
  await account.getByRole("status", { name: "E-mail state" }).getByText("No e-mail address is registered for shares.").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  await page.close();
});

test("an offered update shows its notice; Install & Restart installs, saves the open page and restarts", async () => {
  const { page, calls } = await openApp(h, (body) => {
    if (body.cmd === "plugin:updater|check") return { ok: true, value: { rid: 7, currentVersion: "4.2.0", version: "4.3.0" } };
    if (body.cmd === "plugin:updater|download_and_install" || body.cmd === "plugin:process|restart") return { ok: true, value: null };
    return undefined;
  });
  await enter(page, h.vaultDir);
  const notice = page.getByRole("status").filter({ hasText: "Update v4.3.0 available (current: v4.2.0)" });
  await notice.waitFor();
  await shot(page, "browser-update-notice.png");
  await newPage(page, "Before the update");
  await page.locator(".cm-content").click();
  await page.keyboard.type("Typed just before the update.");
  await page.getByTestId("save-status").filter({ hasText: "unsaved" }).waitFor();
  await notice.getByRole("button", { name: "Install & Restart" }).click();
  await page.getByText("Update ready. Restarting...").waitFor();
  await waitFor(() => calls.some((c) => c.cmd === "plugin:process|restart"), "the restart");
  const saved = calls.findIndex((c) => c.cmd === "update_page" && c.args.content.includes("Typed just before the update."));
  assert.ok(saved >= 0 && saved < calls.findIndex((c) => c.cmd === "plugin:process|restart"), "the page saved before the restart");
  assert.deepEqual(
    calls.filter((c) => c.cmd.startsWith("plugin:updater|download") || c.cmd === "plugin:process|restart").map((c) => [c.cmd, c.args?.rid]),
    [["plugin:updater|download_and_install", 7], ["plugin:process|restart", undefined]],
  );
  await page.close();
});
