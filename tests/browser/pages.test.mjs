// Page operations in the workspace: title and tags, moving, archiving, whole-page encryption
// and the folder manager, and the open page rewritten through the local API under the editor,
// judged by the page files on disk and by git.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { enter, newPage, openApp, pageFiles, shot, startHost, waitFor } from "./support.mjs";

let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

const fileOf = (title) => Object.entries(pageFiles(h.vaultDir)).find(([, t]) => t.includes(`title: ${title}`));

test("title, tags, move, archive, encryption and folders reach the page files", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  await newPage(page, "Alpha");
  await page.locator(".cm-content").click();
  await page.keyboard.insertText("Plain notes, not yet saved.");
  await page.getByRole("button", { name: "Inspector" }).click();
  const inspector = page.getByRole("region", { name: "Page inspector" });

  // An edit still waiting for the auto-save is saved before the title changes.
  await inspector.getByLabel("Title").fill("Alpha Two");
  await inspector.getByRole("button", { name: "Rename" }).click();
  await page.getByRole("heading", { name: "Alpha Two" }).waitFor();
  await waitFor(() => fileOf("Alpha Two")?.[1].includes("Plain notes, not yet saved."), "the renamed page with its edit");

  await inspector.getByLabel("Tags").fill("#work, bank work");
  await inspector.getByRole("button", { name: "Save tags" }).click();
  await page.locator(".sidebar .tags").getByRole("button", { name: "#bank" }).waitFor();
  const [, tagged] = fileOf("Alpha Two");
  assert.match(tagged, /work/);
  assert.match(tagged, /bank/);

  // Folders: create one, move the page into it, rename the folder.
  await page.getByRole("button", { name: "Folders", exact: true }).click();
  const folders = page.getByRole("region", { name: "Folders" });
  await folders.getByLabel("New folder name").fill("projects");
  await folders.getByRole("button", { name: "Create folder" }).click();
  await folders.getByText("projects", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Folders", exact: true }).click();
  await page.getByRole("button", { name: "Alpha Two" }).click();
  await inspector.getByLabel(/Move from/).selectOption("projects");
  await inspector.getByRole("button", { name: "Move" }).click();
  await waitFor(() => fileOf("Alpha Two")?.[0].startsWith("projects/"), "the page in projects/");
  await inspector.getByText(/^projects\//).waitFor();

  await page.getByRole("button", { name: "Folders", exact: true }).click();
  await folders.getByRole("button", { name: "Rename" }).nth((await folders.locator("li").allTextContents()).findIndex((t) => t.startsWith("projects"))).click();
  await folders.getByLabel("New name for projects").fill("work-projects");
  await folders.getByRole("button", { name: "Save" }).click();
  await folders.getByText("work-projects", { exact: true }).waitFor();
  assert.ok(fileOf("Alpha Two")[0].startsWith("work-projects/"));

  // Archive: the page leaves its folder for the "Archived" group, and comes back.
  await page.getByRole("button", { name: "Folders", exact: true }).click();
  await page.getByRole("button", { name: /Alpha Two/ }).first().click();
  await inspector.getByRole("button", { name: "Archive" }).click();
  await inspector.getByRole("button", { name: "Unarchive" }).waitFor();
  await waitFor(() => /archived: true/.test(fileOf("Alpha Two")[1]), "the page archived on disk");
  await page.getByRole("button", { name: /Archived/ }).click();
  await page.getByRole("navigation").getByRole("button", { name: "Alpha Two" }).waitFor();
  await inspector.getByRole("button", { name: "Unarchive" }).click();
  await inspector.getByRole("button", { name: "Archive" }).waitFor();
  await waitFor(() => !/archived: true/.test(fileOf("Alpha Two")[1]), "the page unarchived on disk");

  // Whole-page encryption: ciphertext on disk, the page covered; and back to plain text.
  await inspector.getByRole("button", { name: "Encrypt whole page" }).click();
  await page.getByText("This page is fully encrypted").waitFor();
  await waitFor(() => !fileOf("Alpha Two")[1].includes("Plain notes"), "the body encrypted");
  assert.match(fileOf("Alpha Two")[1], /enc:v1:/);
  await shot(page, "browser-encrypted-page.png");
  await page.getByRole("button", { name: "Reveal Content" }).click();
  await page.getByRole("button", { name: "Remove page encryption" }).click();
  await page.getByRole("button", { name: "Encrypt whole page" }).waitFor();
  await waitFor(() => fileOf("Alpha Two")[1].includes("Plain notes, not yet saved."), "the body decrypted on disk");
  await shot(page, "browser-inspector.png");

  // Deleting the folder moves its page to another folder.
  await page.getByRole("button", { name: "Folders", exact: true }).click();
  const row = folders.locator("li").filter({ hasText: "work-projects" });
  await row.getByRole("button", { name: "Delete" }).click();
  const dialog = page.getByRole("dialog", { name: /Delete folder/ });
  await dialog.getByRole("radio").nth(1).check();
  await dialog.getByLabel("Folder that receives the pages").selectOption("general");
  await dialog.getByRole("button", { name: "Delete folder" }).click();
  await dialog.waitFor({ state: "hidden" });
  await waitFor(() => fileOf("Alpha Two")?.[0].startsWith("general/"), "the page back in general/");
  assert.equal(await folders.getByText("work-projects", { exact: true }).count(), 0);
  await page.close();
});

test("the open page rewritten through the local API: a clean editor shows it, unsaved text is kept beside it", async () => {
  const { page } = await openApp(h);
  await enter(page, h.vaultDir);
  const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.nuvrel.invoke(c, a), [cmd, args]);
  await invoke("set_vault_config", { config: { ...(await invoke("get_vault_config")), local_api_port: 0 } });
  await invoke("start_local_api");
  let port = 0;
  await waitFor(async () => (port = (await invoke("local_api_status")).port) > 0, "the local API listening");
  const { token } = await invoke("create_api_client", { name: "Writer elsewhere", scope: "secrets", namespaces: [] });
  const editor = page.locator(".cm-content");
  const status = page.getByTestId("save-status");
  const notice = page.getByRole("alert", { name: "Page changed elsewhere" });

  await newPage(page, "Packing list");
  const path = fileOf("Packing list")[0];
  const file = () => pageFiles(h.vaultDir)[path];
  const put = async (content) => {
    const r = await fetch(`http://127.0.0.1:${port}/api/pages/${encodeURIComponent(path)}`, {
      method: "PUT",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ content }),
    });
    assert.equal(r.status, 200, await r.text());
  };
  const git = (...args) => execFileSync("git", ["-C", h.vaultDir, ...args], { encoding: "utf8" });
  // Every version of the page's file that the history holds, as one text.
  const history = () => git("log", "-p", "--format=", "--", path);
  const committed = (text) => waitFor(() => history().includes(text), `a commit holding ${text}`);

  // Clean: the editor shows the new text at once, nothing to save.
  await put("socks\ntoothbrush\n");
  await waitFor(async () => (await editor.textContent()) === "sockstoothbrush", "the written text in the editor");
  assert.equal(await status.textContent(), "");
  assert.equal(await notice.count(), 0);

  // Unsaved: the user's text stays and is never saved over the other writer's; each choice of
  // the notice then keeps what it says, with both versions on disk or in the history. The page's
  // clock stands still, so no auto-save comes before the other write.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const choices = [
    { button: "Save mine as a new page", mine: "my hat", theirs: "their passport", disk: "their passport", copy: true },
    { button: "Replace the newer version with mine", mine: "my scarf", theirs: "their map", disk: "my scarf" },
    { button: "Discard mine, show the newer version", mine: "my gloves", theirs: "their tickets", disk: "their tickets" },
  ];
  for (const c of choices) {
    await page.getByRole("navigation").getByRole("button", { name: /^Packing list(?! \(my edit\))/ }).click();
    await page.getByRole("heading", { name: "Packing list", level: 2 }).waitFor();
    await editor.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.insertText(`${c.mine}\n`);
    await status.filter({ hasText: "unsaved" }).waitFor();
    await put(`socks\n${c.theirs}\n`);
    await notice.waitFor();
    assert.ok((await editor.textContent()).includes(c.mine), c.button);
    assert.ok(!(await editor.textContent()).includes(c.theirs), c.button);
    // Typing on and the auto-save delay passing write nothing over the newer file.
    await page.keyboard.insertText("more\n");
    await page.clock.runFor(6000);
    assert.ok(file().includes(c.theirs) && !file().includes(c.mine), c.button);
    assert.equal(await status.textContent(), "unsaved");
    if (c === choices[0]) await shot(page, "browser-page-changed.png");
    await committed(c.theirs);

    await notice.getByRole("button", { name: c.button }).click();
    await notice.waitFor({ state: "hidden" });
    await waitFor(() => file().includes(c.disk), `${c.disk} on disk`);
    if (c.copy) {
      await page.getByRole("heading", { name: "Packing list (my edit)", level: 2 }).waitFor();
      await waitFor(() => fileOf("Packing list (my edit)")?.[1].includes(`${c.mine}\nmore\n`), "the copy with the user's text");
    } else if (c.disk === c.mine) {
      await waitFor(async () => (await status.textContent()) !== "unsaved", "the text saved");
      assert.ok(file().includes(`${c.mine}\nmore\n`));
      await committed(c.mine);
    } else {
      await waitFor(async () => (await editor.textContent()) === `socks${c.theirs}`, "the newer version in the editor");
    }
    // The other writer's version is in the history whatever was chosen.
    assert.ok(history().includes(c.theirs), c.button);
  }
  // Another window's save sends no event: the editor's own save is refused and says so.
  await editor.click();
  await page.keyboard.press("Control+End");
  await page.keyboard.insertText("my boots\n");
  await invoke("update_page", { path, content: "socks\nfrom another window\n", ifMatch: null });
  await page.clock.runFor(6000);
  await notice.waitFor();
  assert.ok(file().includes("from another window") && !file().includes("my boots"));
  assert.ok((await editor.textContent()).includes("my boots"));
  await notice.getByRole("button", { name: "Replace the newer version with mine" }).click();
  await waitFor(() => file().includes("my boots"), "the user's text saved once chosen");
  await notice.waitFor({ state: "hidden" });

  // Another program changes the body alone, the front matter (updated_at too) byte for byte as it
  // was, and sends no event: the editor's next save is refused all the same and says so.
  await editor.click();
  await page.keyboard.press("Control+End");
  await page.keyboard.insertText("my umbrella\n");
  await status.filter({ hasText: "unsaved" }).waitFor();
  const onDisk = file();
  const head = onDisk.slice(0, onDisk.indexOf("\n---\n") + 5);
  writeFileSync(join(h.vaultDir, path), `${head}socks\nfrom another editor\n`);
  await page.clock.runFor(6000);
  await notice.waitFor();
  assert.equal(file(), `${head}socks\nfrom another editor\n`);
  assert.ok((await editor.textContent()).includes("my umbrella"));
  await notice.getByRole("button", { name: "Discard mine, show the newer version" }).click();
  await waitFor(async () => (await editor.textContent()) === "socksfrom another editor", "the other program's text in the editor");
  assert.equal(file(), `${head}socks\nfrom another editor\n`);
  git("fsck", "--no-progress");
  await invoke("stop_local_api");
  await page.close();
});
