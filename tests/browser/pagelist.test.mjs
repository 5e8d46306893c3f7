// The side bar's page list over a vault of 3,000 pages: only the rows in view are drawn, yet the
// list reaches the last page, the keys move through every row, and pages chosen far apart go to
// the trash together; judged by the page files on disk and the trash. The pages' bodies are
// empty, so that a row's name is its title alone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { enter, openApp, pageFiles, shot, startHost, waitFor } from "./support.mjs";

const PAGES = 3000, FOLDERS = 12;
let h;
before(async () => {
  h = await startHost({ config: {} });
  for (let i = 0; i < PAGES; i++) {
    const folder = `work-${String(i % FOLDERS).padStart(2, "0")}`;
    fs.mkdirSync(path.join(h.vaultDir, folder), { recursive: true });
    const id = `00000000-0000-4000-8000-${String(100000000000 + i)}`;
    const stamp = new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString().replace(".000Z", ".000000000Z");
    const tags = i % 100 === 7 ? "tags:\n- seventh\n" : "";
    fs.writeFileSync(
      path.join(h.vaultDir, folder, `page-${String(i).padStart(4, "0")}.md`),
      `---\nid: ${id}\ntitle: Listed page ${i}\ncreated_at: ${stamp}\nupdated_at: ${stamp}\n${tags}pinned: ${i === 42}\narchived: false\nfolder: ${folder}\nencrypted: false\n---\n`,
    );
  }
});
after(async () => h?.stop());

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.nuvrel.invoke(c, a), [cmd, args]);
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent ?? "");

test("3,000 pages: few rows drawn, the last page reached and opened, keys through every row, far-apart pages trashed together", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  const side = page.getByRole("complementary", { name: "Pages" });
  const list = side.locator(".sidebar-list");
  await side.getByRole("button", { name: "Listed page 42", exact: true }).first().waitFor();
  // Busy while only the first screen is there; not once the whole list has taken its place.
  await side.locator("nav.page-rows[aria-busy=true]").waitFor({ state: "detached", timeout: 120000 });
  // The unlock's follow-up makes the memory folder; the list is read again after it.
  await side.locator('nav [data-folder="ai/memory"] > button.folder').waitFor();
  const listed = await invoke(page, "list_pages");
  const folders = await invoke(page, "list_folders");
  // The vault's own folders come first; ours last, so the list ends with our last page.
  const mine = folders.filter((f) => f.startsWith("work-"));
  assert.deepEqual(folders.slice(-FOLDERS), mine);
  assert.ok(listed.length >= PAGES, `${listed.length} pages listed`);
  const drawn = () => side.locator("nav li").count();
  assert.ok((await drawn()) < 150, `${await drawn()} rows drawn of ${listed.length}`);
  // A folder's count is its whole number of pages, drawn or not.
  const inFirst = listed.filter((p) => p.meta.folder === mine[0]).length;
  assert.equal(await side.locator(`nav [data-folder="${mine[0]}"] > button.folder small`).textContent(), String(inFirst));

  // The list's end: the last folder's last page, drawn once scrolled to and opened from there.
  const lastFolder = mine[mine.length - 1];
  const last = listed.filter((p) => p.meta.folder === lastFolder).at(-1);
  await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
  const lastButton = side.getByRole("button", { name: last.meta.title, exact: true });
  await lastButton.waitFor();
  assert.ok((await drawn()) < 150, "still few rows drawn at the end");
  await shot(page, "browser-pagelist-end.png");
  await lastButton.click();
  await page.getByRole("heading", { name: last.meta.title }).waitFor();
  assert.equal(await lastButton.getAttribute("aria-current"), "true");

  // Keys: Home to the first row, down through the pinned group and into the first folder, End
  // to the last row, Page Up by a view, Enter to open.
  await lastButton.focus();
  await page.keyboard.press("Home");
  assert.equal(await focusedText(page), "Listed page 42");
  await page.keyboard.press("ArrowDown");
  assert.match(await focusedText(page), new RegExp(`^▾ ${folders[0].replace("/", "\\/")} `));
  const firstOfFolder = listed.find((p) => p.meta.folder === mine[0]);
  const title = (f) => side.locator(`nav [data-folder="${f}"] > button.folder`);
  await title(mine[0]).focus();
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedText(page), firstOfFolder.meta.title);
  // Tab goes on through the rows as they are drawn, as far as it is pressed.
  for (let i = 0; i < 60; i++) await page.keyboard.press("Tab");
  const tabbed = await focusedText(page);
  assert.match(tabbed, /^(Listed page \d+|▾ work-\d+ \d+)$/, `Tab stayed in the list: ${tabbed}`);
  await page.keyboard.press("End");
  assert.equal(await focusedText(page), last.meta.title);
  await page.keyboard.press("PageUp");
  const up = await focusedText(page);
  assert.notEqual(up, last.meta.title);
  const inView = await page.evaluate(() => {
    const e = document.activeElement.getBoundingClientRect(), s = document.querySelector(".sidebar-list").getBoundingClientRect();
    return e.top >= s.top - 1 && e.bottom <= s.bottom + 1;
  });
  assert.ok(inView, "the focused row is in view");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: up }).waitFor();

  // A folder shut and opened again; a tag filters the folders down to its pages.
  await list.evaluate((el) => (el.scrollTop = 0));
  await title(mine[0]).scrollIntoViewIfNeeded();
  const head = title(mine[0]);
  await head.click();
  assert.equal(await head.getAttribute("aria-expanded"), "false");
  await waitFor(async () => (await side.getByRole("button", { name: firstOfFolder.meta.title, exact: true }).count()) === 0, "the shut folder's pages gone");
  await head.click();
  await side.getByRole("button", { name: firstOfFolder.meta.title, exact: true }).waitFor();
  await side.locator(".tags").getByRole("button", { name: "#seventh" }).click();
  // The list is as tall as the folders' heads and the 30 pages of the tag (rows of 28 and 42 pixels).
  const tall = folders.length * 28 + (PAGES / 100) * 42;
  await waitFor(async () => (await side.locator("nav").evaluate((n) => n.getBoundingClientRect().height)) === tall, "a list of the tagged pages alone");
  const titles = await side.locator("nav li button").allTextContents();
  assert.ok(titles.length > 0 && titles.every((t) => Number(t.replace("Listed page ", "")) % 100 === 7), titles.join(", "));
  await side.locator(".tags").getByRole("button", { name: "#seventh" }).click();

  // Three pages chosen far apart: one at the top, one in the middle, the last one.
  const middle = listed.filter((p) => p.meta.folder === mine[6])[120];
  await side.getByRole("button", { name: "Select pages" }).click();
  await side.getByLabel(`Select ${firstOfFolder.meta.title}`, { exact: true }).check();
  // The middle page, found by scrolling down a view at a time.
  for (let n = 0; (await side.getByLabel(`Select ${middle.meta.title}`, { exact: true }).count()) === 0; n++) {
    assert.ok(n < 400, "the middle page came into view");
    await list.evaluate((el) => (el.scrollTop += el.clientHeight));
  }
  await side.getByLabel(`Select ${middle.meta.title}`, { exact: true }).check();
  await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await side.getByLabel(`Select ${last.meta.title}`, { exact: true }).check();
  await side.getByTestId("chosen-count").getByText("3 selected").waitFor();
  await side.getByRole("button", { name: "Delete selected" }).click();
  const ask = side.getByRole("alertdialog", { name: "Move 3 pages to the trash?" });
  for (const p of [firstOfFolder, middle, last]) await ask.getByText(p.meta.title, { exact: true }).waitFor();
  await ask.getByRole("button", { name: "Move 3 pages to trash" }).click();
  const gone = [firstOfFolder, middle, last].map((p) => p.path);
  await waitFor(() => {
    const files = pageFiles(h.vaultDir);
    return gone.every((p) => !(p in files));
  }, "the three pages gone from the vault");
  assert.equal(Object.keys(pageFiles(h.vaultDir)).length, listed.length - 3);
  const trash = await invoke(page, "trash_list");
  for (const p of [firstOfFolder, middle, last]) assert.ok(trash.some((e) => JSON.stringify(e).includes(p.meta.title)), `${p.meta.title} in the trash`);
  await waitFor(async () => (await side.getByRole("button", { name: last.meta.title, exact: true }).count()) === 0, "the last page gone from the list");
  // The list still ends at the last folder's new last page.
  await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
  const newLast = listed.filter((p) => p.meta.folder === lastFolder && p.path !== last.path).at(-1);
  await side.getByRole("button", { name: newLast.meta.title, exact: true }).waitFor();
  await shot(page, "browser-pagelist-after-trash.png");
  await page.close();
});
