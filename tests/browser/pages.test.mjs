// Page operations in the workspace: title and tags, moving, archiving, whole-page encryption
// and the folder manager, judged by the page files on disk.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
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
