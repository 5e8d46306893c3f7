import { describe, expect, it } from "vitest";
import { indexFirstRows, indexPages, listRows, rowAt, rowByKey, rowsInView, withTag, type FirstRows, type Listed } from "../src/lib/pagelist";

const page = (path: string, folder: string, more: Partial<Listed["meta"]> = {}): Listed => ({
  path,
  meta: { id: path, title: path.replace(/\.md$/, ""), folder, pinned: false, archived: false, encrypted: false, updated_at: "", ...more },
});
const pages = [
  page("a.md", "work", { pinned: true, tags: ["x"] }),
  page("b.md", "home"),
  page("c.md", "work", { archived: true, tags: ["x"] }),
  page("d.md", "work", { tags: ["x"] }),
  page("e.md", "gone"), // a folder list_folders does not name
  page("B.md", "home", { title: "b" }),
];
const h = { group: 20, page: 26, folder: 28 };
const shape = (rows: ReturnType<typeof listRows>["rows"]) =>
  rows.map((r) => (r.kind === "page" ? r.page.path : r.kind === "folder" ? `[${r.folder} ${r.count}${r.shut ? " shut" : ""}]` : r.kind === "archived" ? `[archived ${r.count}${r.open ? " open" : ""}]` : "[pinned]"));

describe("indexPages", () => {
  it("groups in one pass: by path, by folder without the archived, pinned, archived, first title", () => {
    const ix = indexPages(pages);
    expect(ix.byPath.get("d.md")?.meta.folder).toBe("work");
    expect(ix.byFolder.get("work")?.map((p) => p.path)).toEqual(["a.md", "d.md"]);
    expect(ix.pinned.map((p) => p.path)).toEqual(["a.md"]);
    expect(ix.archived.map((p) => p.path)).toEqual(["c.md"]);
    expect(ix.byTitle.get("b")?.path).toBe("b.md");
  });
  it("a tag keeps its pages, pinned included, and leaves the archived as they are", () => {
    const ix = withTag(indexPages(pages), "x");
    expect([...ix.byFolder.keys()]).toEqual(["work"]);
    expect(ix.pinned.map((p) => p.path)).toEqual(["a.md"]);
    expect(ix.archived.map((p) => p.path)).toEqual(["c.md"]);
    expect(ix.byTitle.get("b")?.path).toBe("b.md");
  });
});

describe("listRows", () => {
  it.each([
    ["all open", new Set<string>(), false, ["[pinned]", "a.md", "[work 2]", "a.md", "d.md", "[home 2]", "b.md", "B.md", "[empty 0]", "[archived 1]"]],
    ["a folder shut, the archived open", new Set(["work"]), true, ["[pinned]", "a.md", "[work 2 shut]", "[home 2]", "b.md", "B.md", "[empty 0]", "[archived 1 open]", "c.md"]],
  ])("%s", (_, collapsed, showArchived, want) => {
    const { rows, tops } = listRows(indexPages(pages), ["work", "home", "empty"], collapsed, showArchived, h);
    expect(shape(rows)).toEqual(want);
    // Each row starts where the one before it ends.
    for (let i = 0; i < rows.length; i++) expect(tops[i + 1] - tops[i]).toBe(rows[i].kind === "page" ? 26 : rows[i].kind === "group" ? 20 : 28);
  });
});

describe("the rows in view", () => {
  const { rows, tops } = listRows(indexPages(Array.from({ length: 1000 }, (_, i) => page(`p${i}.md`, "f"))), ["f"], new Set(), false, h);
  it.each([
    [0, 0],
    [27, 0],
    [28, 1],
    [28 + 26 * 10 - 1, 10],
    [28 + 26 * 10, 11],
    [1e9, rows.length - 1],
  ])("offset %d is in row %d", (y, want) => {
    expect(rowAt(tops, y)).toBe(want);
  });
  it("cover the view and its margins, and no more than they need", () => {
    expect(rowsInView(tops, 28 + 26 * 500, 260, 52)).toEqual({ from: 499, to: 513 });
    expect(rowsInView(tops, 0, 100, 0)).toEqual({ from: 0, to: 4 });
    expect(rowsInView(tops, tops[rows.length] - 10, 500, 0)).toEqual({ from: rows.length - 1, to: rows.length });
    expect(rowsInView(new Float64Array(1), 0, 100, 10)).toEqual({ from: 0, to: 0 });
  });
});

describe("rowByKey", () => {
  const { rows } = listRows(indexPages(pages), ["work", "home"], new Set(), false, h);
  // 0 [pinned], 1 a, 2 [work], 3 a, 4 d, 5 [home], 6 b, 7 B, 8 [archived]
  it.each([
    ["ArrowDown", -1, 1],
    ["ArrowDown", 1, 2],
    ["ArrowDown", 8, null],
    ["ArrowUp", 1, null],
    ["ArrowUp", -1, 8],
    ["ArrowUp", 2, 1],
    ["Home", 5, 1],
    ["End", 2, 8],
    ["PageDown", 1, 4],
    ["PageDown", 6, 8],
    ["PageUp", 7, 4],
    ["PageUp", 2, 1],
    ["a", 2, null],
  ])("%s from %d goes to %s", (key, at, want) => {
    expect(rowByKey(rows, at, key, 3)).toBe(want);
  });
});

// What `list_pages` with `first` answers of a whole list: the first `n` pinned pages and of each
// folder, none archived, in the list's order, with the whole list's counts.
function firstRowsOf(all: Listed[], n: number): FirstRows {
  const taken = new Map<string, number>(), folders: Record<string, number> = {};
  let pinned = 0, archived = 0;
  const out: Listed[] = [];
  for (const p of all) {
    if (p.meta.archived) {
      archived++;
      continue;
    }
    folders[p.meta.folder] = (folders[p.meta.folder] ?? 0) + 1;
    let take = (taken.get(p.meta.folder) ?? 0) < n;
    if (take) taken.set(p.meta.folder, (taken.get(p.meta.folder) ?? 0) + 1);
    if (p.meta.pinned && pinned < n) {
      pinned++;
      take = true;
    }
    if (take) out.push(p);
  }
  return { pages: out, folders, archived };
}

describe("the first screen before the whole list", () => {
  const all = [
    ...Array.from({ length: 30 }, (_, i) => page(`w${i}.md`, "work", { pinned: i % 7 === 3 })),
    ...Array.from({ length: 30 }, (_, i) => page(`h${i}.md`, "home", { archived: i % 5 === 0 })),
    page("z.md", "zone", { pinned: true }),
  ].sort((a, b) => Number(b.meta.pinned) - Number(a.meta.pinned));
  const folders = ["work", "home", "zone", "empty"];
  it.each([
    ["all open", new Set<string>(), false],
    ["a folder shut, the archived open", new Set(["work"]), true],
  ])("%s: the rows of the first screen are the whole list's, folders counted whole", (_, collapsed, showArchived) => {
    const whole = listRows(indexPages(all), folders, collapsed, showArchived, h);
    const n = 8;
    const first = listRows(indexFirstRows(firstRowsOf(all, n)), folders, collapsed, showArchived, h);
    // A screen of `n` rows is the same in both, row for row and at the same offsets.
    expect(shape(first.rows.slice(0, n))).toEqual(shape(whole.rows.slice(0, n)));
    expect([...first.tops.slice(0, n + 1)]).toEqual([...whole.tops.slice(0, n + 1)]);
    // Every folder's header shows its whole count, and the archived row the whole number.
    const headers = (rows: typeof whole.rows) => shape(rows).filter((r) => r.startsWith("[") && r !== "[pinned]");
    expect(headers(first.rows)).toEqual(headers(whole.rows));
  });
});
