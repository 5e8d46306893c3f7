// The side bar's pages: pinned first, then each folder (collapsible), the archived ones last,
// and the tags that filter them. Several can be chosen and moved to the trash together.
// Only the rows in view (and a margin) are drawn, each at its offset, so a vault of any size
// costs the same to show and to scroll; the arrow keys, Home, End and the page keys move
// through every row, drawn or not.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { commands } from "../ipc/commands";
import { listRows, rowByKey, rowsInView, withTag, type Listed, type PageIndex, type Row, type RowHeights } from "../lib/pagelist";
import { Confirm } from "./Confirm";

export type { Listed, Meta } from "../lib/pagelist";

// As tall as the rows' rules in tools.css make them.
const HEIGHTS: Record<string, RowHeights> = {
  compact: { group: 20, page: 26, folder: 28 },
  detailed: { group: 20, page: 42, folder: 28 },
};
// Drawn beyond the view on each side; drawn again only when the view comes within half of it.
const MARGIN = 600;

type Pick = { has(p: string): boolean; flip(p: string): void } | null;

// The nearest ancestor that scrolls (the side bar's list).
function scrollerOf(el: HTMLElement): HTMLElement {
  for (let e = el.parentElement; e; e = e.parentElement) {
    const y = getComputedStyle(e).overflowY;
    if (y === "auto" || y === "scroll") return e;
  }
  return document.scrollingElement as HTMLElement;
}

// `reveal` names a folder to open and bring into view; `n` tells one request from the next.
// `onDeleted` hears of the pages moved to the trash together.
export function PageList({ index, folders, tags, current, open, density, reveal, onDeleted }: { index: PageIndex; folders: string[]; tags: string[]; current?: string; open(p: string): void; density: string; reveal?: { folder: string; n: number } | null; onDeleted(paths: string[]): void }) {
  const [tagFilter, setTagFilter] = useState<string | null>(null);
  // The pages chosen, while choosing; null when not.
  const [chosen, setChosen] = useState<Set<string> | null>(null);
  const [asking, setAsking] = useState(false);
  const pick: Pick = chosen && {
    has: (p: string) => chosen.has(p),
    flip: (p: string) =>
      setChosen((c) => {
        const n = new Set(c);
        n.has(p) ? n.delete(p) : n.add(p);
        return n;
      }),
  };
  // Pages gone meanwhile (another window, a sync) leave the choice.
  const picked = chosen ? [...chosen].filter((p) => index.byPath.has(p)) : [];
  const titles = picked.map((p) => index.byPath.get(p)?.meta.title ?? p);
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [showArchived, setShowArchived] = useState(false);
  const heights = HEIGHTS[density] ?? HEIGHTS.detailed;
  const shown = useMemo(() => withTag(index, tagFilter), [index, tagFilter]);
  const { rows, tops } = useMemo(() => listRows(shown, folders, collapsed, showArchived, heights), [shown, folders, collapsed, showArchived, heights]);

  const nav = useRef<HTMLElement>(null);
  const scroller = useRef<HTMLElement | null>(null);
  const [range, setRange] = useState({ from: 0, to: 0 });
  // The row that has the focus, and the one to give it once drawn: both stay drawn.
  const [focused, setFocused] = useState(-1);
  const [focusNext, setFocusNext] = useState(-1);
  const topsRef = useRef(tops);
  topsRef.current = tops;

  // The view over the list: from the list's own top, and its height.
  const view = () => {
    const s = scroller.current, n = nav.current;
    if (!s || !n) return { top: 0, height: 0 };
    const top = s.getBoundingClientRect().top - n.getBoundingClientRect().top;
    return { top: Math.max(0, top), height: s.clientHeight };
  };
  const measure = (force: boolean) => {
    const v = view();
    const t = topsRef.current;
    setRange((r) => {
      const need = rowsInView(t, v.top, v.height, MARGIN / 2);
      if (!force && need.from >= r.from && need.to <= r.to) return r;
      const next = rowsInView(t, v.top, v.height, MARGIN);
      return next.from === r.from && next.to === r.to ? r : next;
    });
  };
  useLayoutEffect(() => {
    const n = nav.current;
    if (!n) return;
    const s = (scroller.current = scrollerOf(n));
    const onScroll = () => measure(false);
    s.addEventListener("scroll", onScroll, { passive: true });
    const seen = new ResizeObserver(() => measure(true));
    seen.observe(s);
    return () => {
      s.removeEventListener("scroll", onScroll);
      seen.disconnect();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  // New rows (a reply, a folder shut, the density) are measured against the view as it is.
  useLayoutEffect(() => measure(true), [tops]);

  // The folder asked for: opened, the tag filter off, then brought to the top and focused.
  const revealing = useRef<string | null>(null);
  useEffect(() => {
    if (!reveal) return;
    revealing.current = reveal.folder;
    setTagFilter(null);
    setCollapsed((c) => {
      if (!c.has(reveal.folder)) return c;
      const n = new Set(c);
      n.delete(reveal.folder);
      return n;
    });
  }, [reveal]);
  useLayoutEffect(() => {
    const f = revealing.current;
    if (f === null || tagFilter !== null || collapsed.has(f)) return;
    const i = rows.findIndex((r) => r.kind === "folder" && r.folder === f);
    if (i < 0) return;
    revealing.current = null;
    const s = scroller.current, n = nav.current;
    if (s && n) s.scrollTop += n.getBoundingClientRect().top - s.getBoundingClientRect().top + tops[i];
    measure(true);
    setFocusNext(i);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rows, tagFilter, collapsed]);

  useLayoutEffect(() => {
    if (focusNext < 0) return;
    const el = nav.current?.querySelector<HTMLElement>(`[data-row="${focusNext}"]`);
    if (!el) return;
    setFocusNext(-1);
    el.focus();
  }, [focusNext, range]);

  const onKey = (e: KeyboardEvent) => {
    const at = Number((e.target as HTMLElement).closest("[data-at]")?.getAttribute("data-at") ?? -1);
    const perView = Math.max(1, Math.floor((scroller.current?.clientHeight ?? 0) / heights.page) - 1);
    const to = rowByKey(rows, at, e.key, perView);
    if (to === null) return;
    e.preventDefault();
    setFocusNext(to);
  };

  const drawn = new Set<number>();
  for (let i = range.from; i < Math.min(range.to, rows.length); i++) drawn.add(i);
  for (const i of [focused, focusNext]) if (i >= 0 && i < rows.length) drawn.add(i);
  const order = [...drawn].sort((a, b) => a - b);
  // The drawn rows by section, in order: each folder in a block of its own, as before.
  const sections: { section: string; rows: number[] }[] = [];
  for (const i of order) {
    const last = sections[sections.length - 1];
    if (last && last.section === rows[i].section) last.rows.push(i);
    else sections.push({ section: rows[i].section, rows: [i] });
  }
  const top = (i: number) => ({ top: tops[i] });
  const pageRow = (i: number, p: Listed) => (
    <li key={p.path} data-at={i} className={pick ? "vrow row picking" : "vrow"} style={top(i)}>
      {pick && <input type="checkbox" aria-label={`Select ${p.meta.title}`} checked={pick.has(p.path)} onChange={() => pick.flip(p.path)} />}
      <button data-row={i} aria-current={p.path === current} onClick={() => open(p.path)}>
        <span className="title">
          {p.meta.encrypted ? "🔒 " : ""}
          {p.meta.title}
        </span>
        {density === "detailed" && p.snippet && <small>{p.snippet}</small>}
      </button>
    </li>
  );
  const header = (i: number, r: Row) => {
    if (r.kind === "folder") {
      const f = r.folder;
      return (
        <button
          key="head"
          data-row={i}
          data-at={i}
          className="folder vrow"
          style={top(i)}
          aria-expanded={!r.shut}
          onClick={() =>
            setCollapsed((c) => {
              const n = new Set(c);
              r.shut ? n.delete(f) : n.add(f);
              return n;
            })
          }
        >
          {r.shut ? "▸" : "▾"} {f} <small>{r.count}</small>
        </button>
      );
    }
    if (r.kind === "archived")
      return (
        <button key="head" data-row={i} data-at={i} className="folder vrow" style={top(i)} aria-expanded={r.open} onClick={() => setShowArchived(!r.open)}>
          {r.open ? "▾" : "▸"} Archived <small>{r.count}</small>
        </button>
      );
    return null;
  };

  return (
    <>
      <div className="row tools select-bar">
        {chosen ? (
          <>
            <span className="grow" data-testid="chosen-count">
              {picked.length} selected
            </span>
            <button disabled={!picked.length} onClick={() => setAsking(true)}>
              Delete selected
            </button>
            <button
              onClick={() => {
                setChosen(null);
                setAsking(false);
              }}
            >
              Done
            </button>
          </>
        ) : (
          <button onClick={() => setChosen(new Set())}>Select pages</button>
        )}
      </div>
      {chosen && asking && picked.length > 0 && (
        <Confirm
          label={picked.length === 1 ? "Move 1 page to the trash?" : `Move ${picked.length} pages to the trash?`}
          yes={picked.length === 1 ? "Move to trash" : `Move ${picked.length} pages to trash`}
          onNo={() => setAsking(false)}
          onYes={() =>
            commands.delete_pages_bulk({ paths: picked }).then(() => {
              setAsking(false);
              setChosen(null);
              onDeleted(picked);
            })
          }
        >
          <ul className="muted">
            {titles.map((t, i) => (
              <li key={i}>{t}</li>
            ))}
          </ul>
          <p className="muted">They can be restored from the trash.</p>
        </Confirm>
      )}
      <nav
        ref={nav}
        className={`page-rows rows-${density === "compact" ? "compact" : "detailed"}`}
        // Only the first screen is here: the rest of the list is on its way.
        aria-busy={index.counts ? true : undefined}
        style={{ height: tops[rows.length] }}
        onKeyDown={onKey}
        onFocus={(e) => setFocused(Number((e.target as HTMLElement).closest("[data-at]")?.getAttribute("data-at") ?? -1))}
        onBlur={(e) => {
          if (!nav.current?.contains(e.relatedTarget as Node | null)) setFocused(-1);
        }}
      >
        {sections.map(({ section, rows: drawnRows }) => {
          const first = rows[drawnRows[0]];
          const pagesOf = drawnRows.filter((i) => rows[i].kind === "page");
          const list = (
            <ul className="pages">
              {drawnRows.map((i) => {
                const r = rows[i];
                if (r.kind === "group")
                  return (
                    <li key="group" className="group vrow" style={top(i)}>
                      Pinned
                    </li>
                  );
                return r.kind === "page" ? pageRow(i, r.page) : null;
              })}
            </ul>
          );
          if (section === "pinned") return <div key={section}>{list}</div>;
          const head = drawnRows.find((i) => rows[i].kind !== "page");
          return (
            <div key={section} data-folder={first.kind === "archived" || section === "archived" ? undefined : section.slice("folder:".length)}>
              {head !== undefined && header(head, rows[head])}
              {pagesOf.length > 0 && list}
            </div>
          );
        })}
      </nav>
      {tags.length > 0 && (
        <div className="tags" aria-label="Tags">
          {tags.map((t) => (
            <button key={t} aria-pressed={tagFilter === t} onClick={() => setTagFilter(tagFilter === t ? null : t)}>
              #{t}
            </button>
          ))}
        </div>
      )}
    </>
  );
}
