// Attachments in the workspace: a picture from bytes (sealed) and from a picked file, shown in
// the preview; seal, unseal, export and delete from the page's list, judged on disk with the
// sealed-attachment format (python-cryptography) and Pillow; an SVG with a script shown only as
// a picture.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { PASSWORD, enter, newPage, openApp, pageFiles, shot, startHost, waitFor } from "./support.mjs";

const CHECK = path.join(process.env.NUVREL_SOURCE_DIR, "tests", "peers", "media_check.py");
const HEADER = Buffer.from("NUVREL-SEALED-1\n");
const EVIL_SVG = Buffer.from(
  '<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" onload="window.__pwned=1">' +
    '<script>window.__pwned=2</script><rect width="10" height="10" fill="red"/></svg>',
);

let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

function png(file, w, h) {
  execFileSync("/usr/bin/python3", ["-c", `import sys\nfrom PIL import Image\nImage.new("RGB", (${w}, ${h}), (200, 10, 10)).save(sys.argv[1])`, file]);
  return fs.readFileSync(file);
}
const nameOf = (bytes, ext) => `${crypto.createHash("sha256").update(bytes).digest("hex").slice(0, 16)}.${ext}`;
const inspect = (file) => JSON.parse(execFileSync("/usr/bin/python3", [CHECK, "inspect", file], { encoding: "utf8" }));
function openSealed(file) {
  const out = path.join(h.work, "opened.bin");
  execFileSync("/usr/bin/python3", [CHECK, "open-sealed", h.vaultDir, PASSWORD, file, out]);
  return fs.readFileSync(out);
}

test("attachments from bytes and from a picked file, shown, sealed, unsealed, exported and deleted", async () => {
  const picked = path.join(h.work, "picked.png");
  const exported = path.join(h.work, "exported.png");
  const dialogs = { open: picked, save: exported };
  // The host has no native dialogs: the test answers them with files in the home folder.
  const { page, calls } = await openApp(h, (b) => {
    if (b.cmd === "plugin:dialog|open") return { ok: true, value: dialogs.open };
    if (b.cmd === "plugin:dialog|save") return { ok: true, value: dialogs.save };
  });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await enter(page, h.vaultDir);
  await newPage(page, "Pictures");
  await page.getByRole("button", { name: "Split", exact: true }).click();
  await page.locator(".cm-content").click();
  await page.keyboard.insertText("Before ");

  // A PNG from bytes, sealed, with the transform preview first.
  const dot = png(path.join(h.work, "dot.png"), 4, 3);
  const dotName = nameOf(dot, "png");
  const onDisk = path.join(h.vaultDir, "general", "_media", dotName);
  await page.getByRole("button", { name: "📎 Attach File" }).click();
  const dlg = page.getByRole("dialog", { name: "Attach a file" });
  await dlg.getByLabel("Upload from this computer").setInputFiles({ name: "dot.png", mimeType: "image/png", buffer: dot });
  await dlg.getByTestId("transform-preview").getByText(/4 × 3, \d+ B \(png\) → 4 × 3/).waitFor();
  await dlg.getByLabel("Seal (encrypt the file in the vault)").check();
  await dlg.getByRole("button", { name: "Attach" }).click();
  await dlg.waitFor({ state: "detached" });
  const save = calls.find((c) => c.cmd === "save_media");
  assert.equal(save.args.encrypt, true);
  assert.equal(save.args.extension, "png");
  assert.deepEqual(save.args.data, [...dot]);
  await page.locator(".cm-content").getByText(`Before ![dot](_media/${dotName})`).waitFor();
  const img = page.getByTestId("preview").locator(`img[data-media="_media/${dotName}"]`);
  await img.waitFor();
  assert.match(await img.getAttribute("src"), /^data:image\/png;base64,/);
  await waitFor(() => img.evaluate((i) => i.complete && i.naturalWidth === 4), "the picture decoded");

  // Sealed on disk in the store's format, and opened by an outside reader to the same bytes.
  const sealed = fs.readFileSync(onDisk);
  assert.ok(sealed.subarray(0, 16).equals(HEADER));
  assert.equal(sealed.length, dot.length + 44);
  assert.ok(openSealed(onDisk).equals(dot));

  const list = page.getByRole("region", { name: "Attachments" });
  const row = list.locator(`li[data-media="_media/${dotName}"]`);
  await row.getByText("🔒 Sealed").waitFor();
  await list.getByTestId("media-usage").getByText(/1 file, /).waitFor();
  // The reference reaches the page file with the auto-save.
  await page.clock.runFor(6000);
  await waitFor(() => Object.values(pageFiles(h.vaultDir)).some((t) => t.includes(`![dot](_media/${dotName})`)), "the reference in the page file");

  // Export writes the plaintext outside the vault.
  await row.getByRole("button", { name: "Export" }).click();
  await row.getByText("Exported.").waitFor();
  assert.ok(fs.readFileSync(exported).equals(dot));

  // Unseal, then seal again, in place under the same name.
  await row.getByRole("button", { name: "Unseal" }).click();
  await row.getByRole("button", { name: "Seal", exact: true }).waitFor();
  assert.ok(fs.readFileSync(onDisk).equals(dot));
  await row.getByRole("button", { name: "Seal", exact: true }).click();
  await row.getByText("🔒 Sealed").waitFor();
  assert.ok(openSealed(onDisk).equals(dot));
  await waitFor(() => img.evaluate((i) => i.complete && i.naturalWidth === 4), "the picture still shown");

  // A picked file, scaled to half through the transform, stored unsealed.
  const big = png(picked, 8, 6);
  await page.locator(".cm-content").press("End");
  await page.keyboard.insertText("\n");
  await page.getByRole("button", { name: "📎 Attach File" }).click();
  await dlg.getByRole("button", { name: "Choose file…" }).click();
  await dlg.getByTestId("attach-source").getByText("picked.png").waitFor();
  await dlg.getByTestId("transform-preview").getByText(/8 × 6, .* → 8 × 6/).waitFor();
  await dlg.getByLabel("Scale (%)").fill("50");
  await dlg.getByTestId("transform-preview").getByText(/8 × 6, .* → 4 × 3/).waitFor();
  assert.ok(calls.some((c) => c.cmd === "preview_image_transform" && c.args.sourcePath === picked && c.args.params.percent === 50));
  await shot(page, "attach-dialog.png");
  await dlg.getByRole("button", { name: "Attach" }).click();
  await dlg.waitFor({ state: "detached" });
  const processed = calls.find((c) => c.cmd === "process_and_save_media");
  assert.deepEqual([processed.args.sourcePath, processed.args.encrypt, processed.args.params.percent], [picked, false, 50]);
  const refs = [...(await page.locator(".cm-content").innerText()).matchAll(/!\[picked\]\(_media\/([0-9a-f]{16}\.png)\)/g)];
  assert.equal(refs.length, 1);
  const halfFile = path.join(h.vaultDir, "general", "_media", refs[0][1]);
  assert.ok(!fs.readFileSync(halfFile).subarray(0, 16).equals(HEADER));
  assert.deepEqual([inspect(halfFile).width, inspect(halfFile).height], [4, 3]);
  assert.notEqual(nameOf(big, "png"), refs[0][1]);
  await page.getByTestId("preview").locator(`img[data-media="_media/${refs[0][1]}"]`).waitFor();
  await list.getByTestId("media-usage").getByText(/2 files, /).waitFor();
  await shot(page, "attachments.png");

  // A PDF is linked as a card, never inlined; following it exports the document.
  const pdf = Buffer.from("%PDF-1.4\n% one page\n");
  const pdfName = nameOf(pdf, "pdf");
  await page.locator(".cm-content").press("End");
  await page.keyboard.insertText("\n");
  await page.getByRole("button", { name: "📎 Attach File" }).click();
  await dlg.getByLabel("Upload from this computer").setInputFiles({ name: "doc.pdf", mimeType: "application/pdf", buffer: pdf });
  await dlg.getByTestId("attach-source").getByText("stored as it is").waitFor();
  await dlg.getByRole("button", { name: "Attach" }).click();
  await page.locator(".cm-content").getByText(`[doc.pdf](_media/${pdfName})`).waitFor();
  const card = page.getByTestId("preview").locator(`a[href="_media/${pdfName}"]`);
  await card.waitFor();
  assert.equal(await page.getByTestId("preview").locator("iframe, embed, object").count(), 0);
  dialogs.save = path.join(h.work, "doc-out.pdf");
  await card.click();
  await waitFor(() => fs.existsSync(dialogs.save) && fs.readFileSync(dialogs.save).equals(pdf), "the exported document");
  assert.ok(page.url().startsWith(h.base));
  assert.doesNotMatch(page.url(), /_media/);

  // A failed command shows its text on the screen that called it.
  await page.getByRole("button", { name: "📎 Attach File" }).click();
  await dlg.getByLabel("Upload from this computer").setInputFiles({ name: "fake.png", mimeType: "image/png", buffer: Buffer.from("not a picture") });
  await dlg.getByRole("alert").getByText(/invalid media: /).waitFor();
  await dlg.getByRole("button", { name: "Cancel" }).click();

  // Delete: the file goes; the page keeps its link, now shown as missing.
  await row.getByRole("button", { name: "Delete" }).click();
  await row.getByRole("button", { name: "Yes, Delete" }).click();
  await row.getByText(/I\/O error/).waitFor();
  assert.ok(!fs.existsSync(onDisk));
  await page.getByTestId("preview").locator(`.attachment-missing[data-media="_media/${dotName}"]`).waitFor();
  assert.deepEqual(errors, []);
});

test("an SVG with a script, pasted into the editor, is shown only as a picture and runs nothing", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  await newPage(page, "Drawing");
  await page.getByRole("button", { name: "Split", exact: true }).click();
  await page.locator(".cm-content").click();
  const svgName = nameOf(EVIL_SVG, "svg");
  const dlg = page.getByRole("dialog", { name: "Attach a file" });
  // A paste sent while the editor is still being replaced reaches no handler: paste again.
  for (let i = 0; i < 20 && !(await dlg.isVisible()); i++) {
    await page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.items.add(new File([text], "evil.svg", { type: "image/svg+xml" }));
      document.querySelector(".cm-content").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    }, EVIL_SVG.toString());
    await dlg.waitFor({ timeout: 3000 }).catch(() => {});
  }
  await dlg.getByTestId("attach-source").getByText("stored as it is").waitFor();
  await dlg.getByRole("button", { name: "Attach" }).click();
  await page.locator(".cm-content").getByText(`![evil](_media/${svgName})`).waitFor();
  const preview = page.getByTestId("preview");
  const img = preview.locator(`img[data-media="_media/${svgName}"]`);
  await img.waitFor();
  assert.match(await img.getAttribute("src"), /^data:image\/svg\+xml;base64,/);
  await waitFor(() => img.evaluate((i) => i.complete && i.naturalWidth === 10), "the drawing decoded");
  assert.equal(await preview.locator("svg, script, iframe, object, embed").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // Stored byte for byte, unsealed by default.
  assert.ok(fs.readFileSync(path.join(h.vaultDir, "general", "_media", svgName)).equals(EVIL_SVG));
});

test("a fully encrypted page shows its pictures and attachments only once revealed, and seals new ones by default", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  await newPage(page, "Vaulted");
  await page.locator(".cm-content").click();
  const pic = png(path.join(h.work, "vaulted.png"), 5, 5);
  await page.getByRole("button", { name: "📎 Attach File" }).click();
  const dlg = page.getByRole("dialog", { name: "Attach a file" });
  await dlg.getByLabel("Upload from this computer").setInputFiles({ name: "vaulted.png", mimeType: "image/png", buffer: pic });
  assert.equal(await dlg.getByLabel("Seal (encrypt the file in the vault)").isChecked(), false);
  await dlg.getByRole("button", { name: "Attach" }).click();
  const img = page.getByTestId("preview").locator(`img[data-media="_media/${nameOf(pic, "png")}"]`);
  await img.waitFor();

  await page.getByRole("button", { name: "Inspector" }).click();
  await page.getByRole("region", { name: "Page inspector" }).getByRole("button", { name: "Encrypt whole page" }).click();
  await page.getByText("This page is fully encrypted").waitFor();
  assert.equal(await page.getByRole("region", { name: "Attachments" }).count(), 0);
  assert.equal(await page.getByTestId("preview").count(), 0);
  await page.getByRole("button", { name: "Reveal Content" }).click();
  await img.waitFor();
  await page.getByRole("region", { name: "Attachments" }).waitFor();
  await page.getByRole("button", { name: "📎 Attach File" }).click();
  assert.equal(await dlg.getByLabel("Seal (encrypt the file in the vault)").isChecked(), true);
  await dlg.getByRole("button", { name: "Cancel" }).click();
});
