import { describe, expect, it } from "vitest";
import { parseCards } from "../src/lib/blocks";
import {
  clearButtonText, countText, entriesOf, HISTORY_FOLDER, markUsedText, masked, monthIntro, monthTitle, PasswordHistory, recordLabel, removeRecords, type PageApi,
} from "../src/lib/pwhistory";

// Pages in memory; every read and write yields first, so unqueued writers would interleave.
function memoryApi() {
  const pages = new Map<string, { title: string; folder: string; content: string }>();
  const tick = () => new Promise((r) => setTimeout(r, 0));
  const api: PageApi = {
    async listPages() {
      await tick();
      return [...pages].map(([path, p]) => ({ path, meta: { title: p.title, folder: p.folder } }));
    },
    async createPage(title, folder, content) {
      await tick();
      const path = `${folder}/${title}.md`;
      pages.set(path, { title, folder, content });
      return { path };
    },
    async readPage(path) {
      await tick();
      return { content: pages.get(path)!.content };
    },
    async updatePage(path, content) {
      await tick();
      pages.get(path)!.content = content;
    },
  };
  return { api, pages };
}

const at = (iso: string) => new Date(iso);

describe("records", () => {
  it("names the month page and the record", () => {
    const d = new Date(2026, 11, 5, 7, 3, 9);
    expect(monthTitle(d)).toBe("Generated passwords — December 2026");
    expect(recordLabel(d)).toBe("no site — 5 Dec 07:03:09");
    expect(monthIntro("T").split("\n")).toHaveLength(12);
  });

  it("records each password once, in one page a month, through one queue", async () => {
    const { api, pages } = memoryApi();
    let now = at("2026-12-15T10:00:00.000Z");
    const h = new PasswordHistory(api, () => now);
    await Promise.all(["p1", "p2", "p3", "p1"].map((p) => h.record(p)));
    expect(pages.size).toBe(1);
    const [path, page] = [...pages][0];
    expect(page.folder).toBe(HISTORY_FOLDER);
    expect(page.content.startsWith(monthIntro(page.title).trimEnd() + "\n\n:::secret[")).toBe(true);
    const entries = entriesOf(path, page.content);
    expect(entries.map((e) => e.password)).toEqual(["p1", "p2", "p3"]);
    expect(entries.every((e) => e.label === entries[0].label && !e.used && e.source === "desktop app")).toBe(true);
    // Same label for all three: marking must hit the right one, even when racing a record.
    await Promise.all([h.markUsed("p2"), h.record("p4"), h.markUsed("p5")]);
    const after = entriesOf(path, pages.get(path)!.content);
    expect(after.map((e) => [e.password, e.used])).toEqual([["p1", false], ["p2", true], ["p3", false], ["p4", false], ["p5", true]]);
    now = at("2027-01-01T12:00:00.000Z");
    await h.record("p6");
    expect(pages.size).toBe(2);
  });

  it("clears only unused records over 30 days old, never a used one", async () => {
    const { api, pages } = memoryApi();
    let now = at("2026-11-01T12:00:00.000Z");
    const h = new PasswordHistory(api, () => now);
    await h.record("old-unused");
    await h.record("old-used");
    await h.markUsed("old-used");
    now = at("2026-11-03T12:00:00.000Z");
    await h.record("29-days");
    now = at("2026-12-02T12:00:01.000Z");
    const list = await h.list();
    // A stale list that still calls the used one unused.
    const stale = list.map((e) => ({ ...e, used: false }));
    expect(await h.clearUnused(stale)).toBe(1);
    const left = (await h.list()).map((e) => e.password).sort();
    expect(left).toEqual(["29-days", "old-used"]);
    const content = [...pages.values()][0].content;
    expect(content).not.toMatch(/\n\n\n/);
    await h.record("old-unused");
    expect((await h.list()).filter((e) => e.password === "old-unused")).toHaveLength(1);
  });
});

describe("page edits", () => {
  const block = (label: string, pw: string, used = "no") => `:::secret[${label}]\npassword: ${pw}\nused: ${used}\ngenerated: 2020-01-01T00:00:00.000Z\n:::`;
  it("ignores blocks inside fences", () => {
    const text = "```\n" + block("L", "a") + "\n```\n\n" + block("L", "a") + "\n";
    const out = markUsedText(text, "L", "a");
    expect(out.split("\n")[3]).toBe("used: no");
    expect(parseCards(out)[0].fields.find((f) => f.key === "used")?.value).toBe("yes");
  });
  it("adds a used line when there is none", () => {
    expect(markUsedText(":::secret[L]\npassword: a\n:::\n", "L", "a")).toBe(":::secret[L]\npassword: a\nused: yes\n:::\n");
  });
  it("removes blocks and collapses the blank lines at the cut", () => {
    const text = `intro\n\n${block("L", "a")}\n\n${block("L", "b")}\n\n${block("L", "c", "YES")}\n`;
    const r = removeRecords(text, [{ label: "L", password: "b" }, { label: "L", password: "c" }, { label: "L", password: "zz" }]);
    expect(r.removed).toBe(1);
    expect(r.text).toBe(`intro\n\n${block("L", "a")}\n\n${block("L", "c", "YES")}\n`);
  });
  it.each([
    [0, "0 generated passwords"], [1, "1 generated password"], [2, "2 generated passwords"],
  ])("counts %i", (n, t) => expect(countText(n)).toBe(t));
  it("masks and labels the clear button", () => {
    expect([masked("abcd"), masked("abcdefg")]).toEqual(["••••", "••••••••fg"]);
    expect([clearButtonText(0, false), clearButtonText(3, false), clearButtonText(3, true)]).toEqual(["Nothing unused to clear", "Clear 3 unused, over 30 days old", "Clearing..."]);
  });
});
