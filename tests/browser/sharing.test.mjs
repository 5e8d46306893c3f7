// Sharing in Debian's chromium against two dev hosts and the sharing stand-in, as two people meet
// it: one shares a page under a password from the page menu and a secret block as a link from its
// card; the stand-in keeps only sealed packages; the other registers an e-mail address, is told
// once of the share waiting for it, meets a wrong password, an expired and an unknown share in
// place, and opens and imports both shares into a vault of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { enter, openApp, pageFiles, recordHandledReplies, shot, startHost, waitFor } from "./support.mjs";

const BODY = "Meet at the north gate of Lindholm station.\n\n:::secret[Locker]\ncode: Amber-Lynx-4471\nlocation: hall C\n:::\n";
const SECRET_VALUE = "Amber-Lynx-4471";
const SHARE_PASSWORD = "lantern harbour 55";
const RECIPIENT = "bob@example.com";

let service, origin, a, b;
const token = `acct_share_${crypto.randomBytes(12).toString("hex")}`;
const shared = {};

before(async () => {
  service = spawn("/usr/bin/python3", [path.join(process.env.NUVREL_SOURCE_DIR, "tests/standins/sharing_service.py")], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    service.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(\d+)\n/);
      if (m) resolve(m[1]);
    });
    service.on("exit", (code) => reject(new Error(`stand-in ended: ${code}`)));
  });
  origin = `http://127.0.0.1:${port}`;
  const env = { NUVREL_TEST_SERVICE_ORIGIN: origin };
  a = await startHost({ env, config: { account_token: token, auto_lock_minutes: 0, key_lock_minutes: 0 } });
  b = await startHost({ env, config: { server_enabled: true, auto_lock_minutes: 0, key_lock_minutes: 0 } });
});
after(async () => {
  await a?.stop();
  await b?.stop();
  service?.kill();
});

const control = async (route, body) => {
  const r = await fetch(`${origin}/__control/${route}`, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
  return r.json();
};
const call = async (h, cmd, args = {}) => {
  const r = await (await fetch(`${h.base}/__ipc`, { method: "POST", headers: { "X-Nuvrel-Token": h.token }, body: JSON.stringify({ cmd, args }) })).json();
  if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.value)}`);
  return r.value;
};

test("a page shared with a password from the page menu, a secret block as a link from its card", async () => {
  // The host may have no clipboard of its own: the page's writes are answered here and kept.
  const { page, calls } = await openApp(a, (c) => (c.cmd === "plugin:clipboard-manager|write_text" ? { ok: true, value: null } : undefined));
  await enter(page, a.vaultDir);
  const made = await call(a, "create_page", { title: "Travel plans", folder: "personal", content: BODY });
  await call(a, "update_tags", { path: made.path, tags: ["trip", "family"] });
  await a.emit("pages-changed");
  await page.getByRole("complementary", { name: "Pages" }).getByRole("button", { name: /Travel plans/ }).click();
  await page.getByRole("heading", { name: "Travel plans" }).waitFor();

  await page.getByRole("button", { name: "Page ▾", exact: true }).click();
  const menu = page.getByRole("menu", { name: "Page menu" });
  assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["Share…", "Encrypt page", "Move to…", "Duplicate", "Print…", "Present"]);
  await shot(page, "sharing-page-menu.png");
  await menu.getByRole("menuitem", { name: "Share…" }).click();

  const dialog = page.getByRole("dialog", { name: "Share page “Travel plans”" });
  await dialog.getByLabel("Share password").fill("short");
  await dialog.getByText("The share password needs at least 8 bytes (3 more).").waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Create share" }).isDisabled(), true);
  await dialog.getByLabel("Share password").fill(SHARE_PASSWORD);
  await dialog.getByLabel("Recipient e-mail (optional)").fill(RECIPIENT);
  assert.equal(await dialog.getByLabel("Expires after (hours, 0 for never)").inputValue(), "24");
  await dialog.getByRole("button", { name: "Create share" }).click();
  const result = dialog.getByRole("region", { name: "Share created" });
  await result.waitFor();
  shared.pageLink = await result.getByLabel("Share link").inputValue();
  assert.match(shared.pageLink, new RegExp(`^${origin}/s/[A-Za-z0-9]{1,16}$`));
  await result.getByText("The link alone does not open the share: give its password by another way.").waitFor();
  await shot(page, "sharing-share-dialog.png");
  await result.getByRole("button", { name: "Done" }).click();
  await dialog.waitFor({ state: "detached" });

  await page.getByRole("button", { name: /Locker.*CLICK TO REVEAL/ }).click();
  await page.getByRole("region", { name: "Secrets" }).getByRole("button", { name: "Share", exact: true }).click();
  const sdialog = page.getByRole("dialog", { name: "Share secret “Locker”" });
  await sdialog.getByLabel("As a link that opens without a password").check();
  assert.equal(await sdialog.getByLabel("Share password").count(), 0);
  await sdialog.getByLabel("Burn after reading").check();
  await sdialog.getByRole("button", { name: "Create share" }).click();
  const sresult = sdialog.getByRole("region", { name: "Share created" });
  await sresult.waitFor();
  shared.secretLink = await sresult.getByLabel("Share link").inputValue();
  shared.code = (await sresult.getByTestId("access-code").textContent()).trim();
  assert.match(shared.code, /^[A-Za-z0-9_-]{43}$/);
  assert.ok(shared.secretLink.endsWith(`#${shared.code}`), shared.secretLink);
  await sresult.getByText(/^Whoever has this link can open the share/).waitFor();
  await shot(page, "sharing-link-result.png");
  await sresult.getByRole("button", { name: "Copy" }).click();
  await sresult.getByRole("button", { name: "Copied!" }).waitFor();
  assert.ok(calls.some((c) => c.cmd === "plugin:clipboard-manager|write_text" && c.args.text === shared.secretLink));
  await sresult.getByRole("button", { name: "Done" }).click();
  await page.close();
});

test("the stand-in holds only sealed packages and never saw a secret", async () => {
  const kept = await control("shares");
  assert.equal(kept.length, 2);
  const byType = Object.fromEntries(kept.map((s) => [JSON.parse(s.package).type, s]));
  assert.deepEqual(Object.keys(byType).sort(), ["page", "secret"]);
  assert.equal(byType.page.recipient, RECIPIENT);
  for (const s of kept) {
    const pkg = JSON.parse(s.package);
    assert.deepEqual(Object.keys(pkg), ["nuvrel_share", "type", "created_at", "expires_at", "title", "salt", "payload"]);
    assert.equal(pkg.title, s === byType.page ? "Travel plans" : "Locker");
  }
  // Nothing that went out names the body, its tags, its folder, a value, the password or the code.
  const sent = (await control("requests")).map((r) => `${r.path}\n${JSON.stringify(r.headers)}\n${Buffer.from(r.body, "base64").toString("utf8")}`).join("\n");
  for (const word of ["Lindholm", "north gate", SECRET_VALUE, "hall C", "family", "personal", SHARE_PASSWORD, shared.code])
    assert.equal(sent.includes(word), false, `the stand-in received ${word}`);
  assert.ok(shared.pageLink.endsWith(`/s/${byType.page.id}`));
});

test("the second vault is told once of the share waiting for it, meets each failure in place, and imports both", async () => {
  const { page } = await openApp(b, undefined, async (p) => {
    await recordHandledReplies(p);
    // Every notice shown, in order, however briefly.
    await p.addInitScript(() => {
      const seen = (window.__notices = []);
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) if (n instanceof HTMLElement && n.classList.contains("note-toast")) seen.push(n.textContent);
      }).observe(document, { childList: true, subtree: true });
    });
  });
  const checks = async () => (await page.evaluate(() => window.__handledReplies ?? [])).filter((c) => c.cmd === "check_server").length;
  await enter(page, b.vaultDir);
  await waitFor(async () => (await checks()) >= 1, "the first server check");
  await page.getByRole("button", { name: "Shares" }).click();
  const panel = page.getByRole("region", { name: "Shares" });
  await panel.getByText("No shares are waiting for you.").waitFor();

  // The e-mail address, then the code the stand-in "mailed".
  const state = panel.getByRole("status", { name: "E-mail state" });
  await state.getByText("No e-mail address is registered for shares.").waitFor();
  // A mistyped address first: once its code is sent the field holds it and takes no typing;
  // "Another e-mail" gives the field back.
  const address = panel.getByLabel("E-mail address");
  const typo = "bob@exmaple.com";
  await address.fill(typo);
  await panel.getByRole("button", { name: "Send code" }).click();
  await state.getByText(`${typo} is registered and waits for its verification code.`).waitFor();
  assert.equal(await address.isEditable(), false);
  await address.focus();
  await page.keyboard.type("x");
  assert.equal(await address.inputValue(), typo);
  await panel.getByRole("button", { name: "Another e-mail" }).click();
  assert.equal(await panel.getByLabel("Verification code").count(), 0);
  await address.fill(RECIPIENT);
  await panel.getByRole("button", { name: "Send code" }).click();
  await state.getByText(`${RECIPIENT} is registered and waits for its verification code.`).waitFor();
  assert.equal(await address.isEditable(), false);
  await shot(page, "browser-email-code-sent.png");
  const mail = (await control("mail")).filter((m) => m.email === RECIPIENT).at(-1);
  await panel.getByLabel("Verification code").fill("000000" === mail.code ? "111111" : "000000");
  await panel.getByRole("button", { name: "Verify" }).click();
  await panel.getByRole("alert").getByText(/^400 Bad Request: /).waitFor();
  await panel.getByLabel("Verification code").fill(mail.code);
  await panel.getByRole("button", { name: "Verify" }).click();
  await state.getByText(`${RECIPIENT} is verified: shares sent to it wait for you here.`).waitFor();
  // Every verification went out for the address the code was sent to.
  const verifications = (await control("requests")).filter((r) => r.path === "/api/v1/verify").map((r) => JSON.parse(Buffer.from(r.body, "base64").toString()).email);
  assert.deepEqual(verifications, [RECIPIENT, RECIPIENT]);
  assert.equal(await address.isEditable(), true);

  // A verified address checks at once: the share waiting raises its notice.
  const waiting = panel.getByTestId("pending-share");
  await waiting.filter({ hasText: "Travel plans" }).waitFor();
  await page.locator(".note-toast", { hasText: "New share: Travel plans" }).waitFor();
  const before = await checks();
  await page.clock.runFor(600_000);
  await waitFor(async () => (await checks()) > before, "the check ten minutes later");
  assert.deepEqual(await page.evaluate(() => window.__notices.filter((t) => t.startsWith("New share: "))), ["New share: Travel plans"]);
  assert.equal(await page.locator(".note-toast").count(), 0);
  assert.equal(await waiting.count(), 1);

  // Each failure in its own words, in place.
  await control("shares", {
    id: "Gone1",
    json: { nuvrel_share: 1, type: "page", created_at: "2020-01-01T00:00:00Z", expires_at: "2020-01-02T00:00:00Z", title: "Old", salt: "AAAAAAAAAAAAAAAAAAAAAA==", payload: "AAAA" },
  });
  const form = panel.getByRole("region", { name: "Open a share" });
  const fails = [
    [shared.pageLink, "wrong password 1", "Decryption: the password or access code does not open this share."],
    [`${origin}/s/Gone1`, "any password 1", "Expired: this share has expired or has already been read."],
    ["NoSuchShare1", "any password 1", "share not found"],
    [shared.pageLink, "", "this share needs its access code"],
  ];
  for (const [ref, pw, text] of fails) {
    await form.getByLabel("Share ID or link").fill(ref);
    await form.getByLabel("Share password").fill(pw);
    await form.getByRole("button", { name: "Open", exact: true }).click();
    await form.getByTestId("open-share-error").getByText(text, { exact: true }).waitFor();
    assert.equal(await form.getByRole("region", { name: "Opened share" }).count(), 0);
  }

  // The page from the list of waiting shares, its tags changed on the way in.
  await waiting.getByRole("button", { name: "Open Travel plans" }).click();
  const id = shared.pageLink.split("/").at(-1);
  await waitFor(async () => (await form.getByLabel("Share ID or link").inputValue()) === id, "the share's id filled in");
  await form.getByLabel("Share password").fill(SHARE_PASSWORD);
  await form.getByRole("button", { name: "Open", exact: true }).click();
  const opened = form.getByRole("region", { name: "Opened share" });
  await opened.getByRole("heading", { name: "Travel plans" }).waitFor();
  await opened.getByText("Page in personal", { exact: false }).waitFor();
  await opened.getByText("#family").waitFor();
  await opened.getByTestId("preview").getByText("Meet at the north gate of Lindholm station.").waitFor();
  await opened.getByLabel("Tags").fill("trip, received");
  await opened.getByRole("button", { name: "Import page" }).click();
  await form.getByRole("status", { name: "Share imported" }).getByText("Imported “Travel plans” into personal.").waitFor();

  // The secret from its link, burnt after reading, right after a share opened with a password:
  // the password stays with its share and the link opens with its own code, on the first try.
  const password = form.getByLabel("Share password");
  await form.getByLabel("Share ID or link").fill(shared.secretLink);
  assert.equal(await password.inputValue(), "");
  assert.equal(await password.isDisabled(), true);
  await form.getByLabel("Share ID or link").fill("AnotherShare1");
  assert.equal(await password.inputValue(), "", "the last share's password came back");
  await form.getByLabel("Share ID or link").fill(shared.secretLink);
  assert.equal(
    await form.getByRole("button", { name: "Open", exact: true }).getAttribute("aria-describedby").then((id) => form.locator(`#${id}`).textContent()),
    "A share sent to burn after reading can be opened once: its first open uses it up, even one that fails. Whether this share is one cannot be known before it is opened.",
  );
  await shot(page, "sharing-open-burnt-link.png");
  await form.getByRole("button", { name: "Open", exact: true }).click();
  const secret = form.getByRole("region", { name: "Opened share" });
  await secret.getByRole("heading", { name: "🔒 Locker" }).waitFor();
  const burnt = (await control("shares")).find((s) => shared.secretLink.endsWith(`/s/${s.id}#${shared.code}`));
  assert.deepEqual([burnt.burn, burnt.reads], [true, 1]);
  assert.equal((await secret.getByTestId("shared-field").allTextContents()).join("\n").includes(SECRET_VALUE), false);
  await secret.getByRole("button", { name: "Reveal code" }).click();
  await secret.getByTestId("shared-field").filter({ hasText: SECRET_VALUE }).waitFor();
  await shot(page, "sharing-opened-share.png");
  await secret.getByLabel("Folder").fill("shared");
  await secret.getByRole("button", { name: "Import secret" }).click();
  await form.getByRole("status", { name: "Share imported" }).getByText("Imported “Locker” into shared.").waitFor();

  // Both exist in the second vault with their contents; the secret is stored encrypted.
  const listed = await call(b, "list_pages");
  const travel = listed.find((p) => p.meta.title === "Travel plans");
  const locker = listed.find((p) => p.meta.title === "Locker");
  assert.ok(travel && locker, JSON.stringify(listed.map((p) => p.meta.title)));
  assert.equal(travel.meta.folder, "personal");
  assert.deepEqual(travel.meta.tags, ["trip", "received"]);
  assert.equal(locker.meta.folder, "shared");
  assert.equal((await call(b, "read_page", { path: travel.path })).content, BODY);
  const lockerBody = (await call(b, "read_page", { path: locker.path })).content;
  assert.match(lockerBody, /:::secret\[Locker\]\ncode: Amber-Lynx-4471\nlocation: hall C\n:::/);
  const files = pageFiles(b.vaultDir);
  assert.ok(files[travel.path].includes("Lindholm"));
  for (const f of [travel.path, locker.path]) assert.equal(files[f].includes(SECRET_VALUE), false, `${f} holds the value in clear`);

  // Imported pages open from the result.
  await form.getByRole("status", { name: "Share imported" }).getByRole("button", { name: "Open page" }).click();
  await page.locator(".page-head h2", { hasText: "Locker" }).waitFor();
  await page.close();
});

test("the share log reads as a list, newest first, with each share's state", async () => {
  const entry = (item_title, share_type, extra) => ({
    timestamp: "2026-03-01T10:00:00Z", item_title, page_path: "personal/travel-plans.md", share_type, recipient: "", expires_at: null, accessed: false, revoked: false, share_id: null, ...extra,
  });
  await call(b, "log_share", { entry: entry("Travel plans", "page", { recipient: RECIPIENT, accessed: true, expires_at: "2026-03-02T10:00:00Z", share_id: "s1" }) });
  await call(b, "log_share", { entry: entry("Locker", "secret link", { revoked: true, share_id: "s2" }) });
  const { page } = await openApp(b);
  await enter(page, b.vaultDir);
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("region", { name: "Settings" });
  await settings.getByRole("tablist", { name: "Settings sections" }).getByRole("tab", { name: "Activity" }).click();
  const log = settings.getByRole("list", { name: "Share log" });
  await log.waitFor();
  const rows = await log.getByRole("listitem").allTextContents();
  assert.equal(rows.length, 2);
  assert.match(rows[0], /^Locker secret link.*created .* · never expires\s*revoked$/);
  assert.match(rows[1], new RegExp(`^Travel plans page to ${RECIPIENT}.*created .* · expires .*opened$`));

  // This vault has no account token: the dialog says so in place and stays open.
  await settings.getByRole("button", { name: "Close settings" }).click();
  await page.getByRole("complementary", { name: "Pages" }).getByRole("button", { name: /Travel plans/ }).click();
  await page.locator(".page-head h2", { hasText: "Travel plans" }).waitFor();
  await page.getByRole("button", { name: "Page ▾", exact: true }).click();
  await page.getByRole("menuitem", { name: "Share…" }).click();
  const dialog = page.getByRole("dialog", { name: "Share page “Travel plans”" });
  await dialog.getByLabel("As a link that opens without a password").check();
  await dialog.getByRole("button", { name: "Create share" }).click();
  await dialog.getByRole("alert").getByText("not signed in: no account token for the sharing service", { exact: true }).waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.close();
});
