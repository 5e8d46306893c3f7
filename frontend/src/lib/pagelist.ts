// The listed pages in the one form the side bar, search and the panels share, made once per
// reply of `list_pages`; and the side bar's rows (pinned, folders, archived) with their offsets,
// so that only the rows in view need drawing.

export interface Meta {
  id: string;
  title: string;
  folder: string;
  pinned: boolean;
  archived: boolean;
  encrypted: boolean;
  auto_encrypted?: boolean;
  tags?: string[];
  reviewed?: boolean; // agent memory pages only
  written_by_name?: string;
  updated_at: string; // names the stored version, as an If-Match does
}
export interface Listed {
  meta: Meta;
  path: string;
  snippet?: string;
}

export interface PageIndex {
  all: readonly Listed[];
  // Made when first asked: the list's first drawing needs none of it.
  readonly byPath: ReadonlyMap<string, Listed>;
  // Not archived, by folder, in the listing's order.
  byFolder: ReadonlyMap<string, readonly Listed[]>;
  pinned: readonly Listed[];
  archived: readonly Listed[];
  // The first page of each title, in lower case, as a wiki link finds it: made when first asked,
  // not before the list is drawn.
  readonly byTitle: ReadonlyMap<string, Listed>;
  // Only the first rows of each part, with the counts of the whole list (a first screen).
  counts?: Counts;
}

export interface Counts {
  folders: ReadonlyMap<string, number>; // not archived
  archived: number;
}

// `list_pages` with `first`: the first rows of the pinned pages and of each folder, archived ones
// left out, in the list's order, and what the whole list counts.
export interface FirstRows {
  pages: Listed[];
  folders: Record<string, number>;
  archived: number;
}

export function indexPages(all: readonly Listed[]): PageIndex {
  const byFolder = new Map<string, Listed[]>();
  const pinned: Listed[] = [], archived: Listed[] = [];
  for (const p of all) {
    if (p.meta.archived) {
      archived.push(p);
      continue;
    }
    if (p.meta.pinned) pinned.push(p);
    const f = byFolder.get(p.meta.folder);
    if (f) f.push(p);
    else byFolder.set(p.meta.folder, [p]);
  }
  let byPath: Map<string, Listed> | null = null;
  let byTitle: Map<string, Listed> | null = null;
  return {
    all,
    get byPath() {
      if (!byPath) {
        byPath = new Map();
        for (const p of all) byPath.set(p.path, p);
      }
      return byPath;
    },
    byFolder,
    pinned,
    archived,
    get byTitle() {
      if (!byTitle) {
        byTitle = new Map();
        for (const p of all) {
          const t = p.meta.title.toLowerCase();
          if (!byTitle.has(t)) byTitle.set(t, p);
        }
      }
      return byTitle;
    },
  };
}

export const emptyIndex = indexPages([]);

// The side bar's first screen, drawn as the whole list will draw it: the rows it has are the
// whole list's first rows, and the folders show their whole counts.
export function indexFirstRows(first: FirstRows): PageIndex {
  return { ...indexPages(first.pages), counts: { folders: new Map(Object.entries(first.folders)), archived: first.archived } };
}

// The index with only the pages of one tag (archived ones as they are: the tag filter leaves them).
export function withTag(index: PageIndex, tag: string | null): PageIndex {
  if (!tag) return index;
  const keep = (p: Listed) => !!p.meta.tags?.includes(tag);
  const byFolder = new Map<string, Listed[]>();
  for (const [f, list] of index.byFolder) {
    const kept = list.filter(keep);
    if (kept.length) byFolder.set(f, kept);
  }
  return {
    all: index.all,
    get byPath() {
      return index.byPath;
    },
    byFolder,
    pinned: index.pinned.filter(keep),
    archived: index.archived,
    get byTitle() {
      return index.byTitle;
    },
  };
}

export type Row =
  | { kind: "group"; section: "pinned" }
  | { kind: "page"; section: string; page: Listed }
  | { kind: "folder"; section: string; folder: string; count: number; shut: boolean }
  | { kind: "archived"; section: "archived"; count: number; open: boolean };

export interface RowHeights {
  group: number;
  page: number;
  folder: number;
}

export interface Rows {
  rows: Row[];
  // tops[i] is row i's offset from the list's top; tops[rows.length] the whole height.
  tops: Float64Array;
}

const sectionOfFolder = (f: string) => `folder:${f}`;

// The side bar's rows: pinned first, then each folder (its pages unless collapsed), the
// archived ones last (their pages when opened). Folders come from `folders`, as listed.
export function listRows(index: PageIndex, folders: readonly string[], collapsed: ReadonlySet<string>, showArchived: boolean, h: RowHeights): Rows {
  const rows: Row[] = [];
  if (index.pinned.length) {
    rows.push({ kind: "group", section: "pinned" });
    for (const page of index.pinned) rows.push({ kind: "page", section: "pinned", page });
  }
  for (const folder of folders) {
    const items = index.byFolder.get(folder) ?? [];
    const shut = collapsed.has(folder);
    const section = sectionOfFolder(folder);
    const count = index.counts ? (index.counts.folders.get(folder) ?? 0) : items.length;
    rows.push({ kind: "folder", section, folder, count, shut });
    if (!shut) for (const page of items) rows.push({ kind: "page", section, page });
  }
  const archived = index.counts ? index.counts.archived : index.archived.length;
  if (archived) {
    rows.push({ kind: "archived", section: "archived", count: archived, open: showArchived });
    if (showArchived) for (const page of index.archived) rows.push({ kind: "page", section: "archived", page });
  }
  const tops = new Float64Array(rows.length + 1);
  for (let i = 0; i < rows.length; i++) {
    const k = rows[i].kind;
    tops[i + 1] = tops[i] + (k === "page" ? h.page : k === "group" ? h.group : h.folder);
  }
  return { rows, tops };
}

// The index of the row at offset `y` (the last row for an offset past the end).
export function rowAt(tops: Float64Array, y: number): number {
  const n = tops.length - 1;
  if (n <= 0) return 0;
  let lo = 0, hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// The rows from..to (exclusive) that cover [top, top + height) with `margin` pixels each side.
export function rowsInView(tops: Float64Array, top: number, height: number, margin: number): { from: number; to: number } {
  const n = tops.length - 1;
  if (n <= 0) return { from: 0, to: 0 };
  const from = rowAt(tops, Math.max(0, top - margin));
  // A row that begins right where the view ends is not in it.
  const to = Math.min(n, rowAt(tops, Math.max(0, top + height + margin - 0.001)) + 1);
  return { from, to };
}

// The row a key moves to from row `at` (-1: none focused), among the rows that take focus;
// `page` rows is how many a Page Up or Down moves. Null when the key does not move.
export function rowByKey(rows: readonly Row[], at: number, key: string, page: number): number | null {
  const focusable = (i: number) => rows[i] && rows[i].kind !== "group";
  const step = (from: number, dir: 1 | -1) => {
    for (let i = from; i >= 0 && i < rows.length; i += dir) if (focusable(i)) return i;
    return null;
  };
  switch (key) {
    case "ArrowDown":
      return step(at + 1, 1);
    case "ArrowUp":
      return at < 0 ? step(rows.length - 1, -1) : step(at - 1, -1);
    case "Home":
      return step(0, 1);
    case "End":
      return step(rows.length - 1, -1);
    case "PageDown":
      return step(Math.min(rows.length - 1, Math.max(0, at) + page), -1) ?? step(at + 1, 1);
    case "PageUp":
      return step(Math.max(0, at - page), 1) ?? step(at - 1, -1);
    default:
      return null;
  }
}
