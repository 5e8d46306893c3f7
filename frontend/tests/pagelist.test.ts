import { describe, expect, it } from "vitest";
import { indexPages, listRows, rowAt, rowByKey, rowsInView, withTag, type Listed } from "../src/lib/pagelist";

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
