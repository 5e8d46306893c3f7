// The side bar's pages: pinned first, then each folder (collapsible), the archived ones last,
// and the tags that filter them. Several can be chosen and moved to the trash together.
import { useEffect, useRef, useState } from "react";
import { commands } from "../ipc/commands";
import { Confirm } from "./Confirm";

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

// `reveal` names a folder to open and bring into view; `n` tells one request from the next.
// `onDeleted` hears of the pages moved to the trash together.
export function PageList({ pages, folders, tags, current, open, density, reveal, onDeleted }: { pages: Listed[]; folders: string[]; tags: string[]; current?: string; open(p: string): void; density: string; reveal?: { folder: string; n: number } | null; onDeleted(paths: string[]): void }) {
  const [tagFilter, setTagFilter] = useState<string | null>(null);
  // The pages chosen, while choosing; null when not.
  const [chosen, setChosen] = useState<Set<string> | null>(null);
  const [asking, setAsking] = useState(false);
  const pick = chosen && {
    has: (p: string) => chosen.has(p),
    flip: (p: string) =>
      setChosen((c) => {
        const n = new Set(c);
        n.has(p) ? n.delete(p) : n.add(p);
        return n;
      }),
  };
  // Pages gone meanwhile (another window, a sync) leave the choice.
  const known = new Set(pages.map((p) => p.path));
  const picked = chosen ? [...chosen].filter((p) => known.has(p)) : [];
  const titles = picked.map((p) => pages.find((x) => x.path === p)?.meta.title ?? p);
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [showArchived, setShowArchived] = useState(false);
  const nav = useRef<HTMLElement>(null);
  useEffect(() => {
    if (!reveal) return;
    setTagFilter(null);
    setCollapsed((c) => {
      const n = new Set(c);
      n.delete(reveal.folder);
      return n;
    });
    const el = nav.current?.querySelector(`[data-folder="${CSS.escape(reveal.folder)}"]`);
    el?.scrollIntoView({ block: "start" });
    (el?.querySelector("button.folder") as HTMLElement | null)?.focus();
  }, [reveal, folders]);
  const visible = pages.filter((p) => !p.meta.archived && (!tagFilter || p.meta.tags?.includes(tagFilter)));
  const archived = pages.filter((p) => p.meta.archived);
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
      <nav ref={nav}>
        {visible.some((p) => p.meta.pinned) && <PageGroup name="Pinned" items={visible.filter((p) => p.meta.pinned)} current={current} open={open} density={density} pick={pick} />}
        {folders.map((f) => {
          const items = visible.filter((p) => p.meta.folder === f);
          const shut = collapsed.has(f);
          return (
            <div key={f} data-folder={f}>
              <button
                className="folder"
                aria-expanded={!shut}
                onClick={() =>
                  setCollapsed((c) => {
                    const n = new Set(c);
                    shut ? n.delete(f) : n.add(f);
                    return n;
                  })
                }
              >
                {shut ? "▸" : "▾"} {f} <small>{items.length}</small>
              </button>
              {!shut && <PageGroup items={items} current={current} open={open} density={density} pick={pick} />}
            </div>
          );
        })}
        {archived.length > 0 && (
          <div>
            <button className="folder" aria-expanded={showArchived} onClick={() => setShowArchived(!showArchived)}>
              {showArchived ? "▾" : "▸"} Archived <small>{archived.length}</small>
            </button>
            {showArchived && <PageGroup items={archived} current={current} open={open} density={density} pick={pick} />}
          </div>
        )}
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

function PageGroup({ name, items, current, open, density, pick }: { name?: string; items: Listed[]; current?: string; open(p: string): void; density: string; pick: { has(p: string): boolean; flip(p: string): void } | null }) {
  return (
    <ul className="pages">
      {name && <li className="group">{name}</li>}
      {items.map((p) => (
        <li key={p.path} className={pick ? "row picking" : undefined}>
          {pick && <input type="checkbox" aria-label={`Select ${p.meta.title}`} checked={pick.has(p.path)} onChange={() => pick.flip(p.path)} />}
          <button aria-current={p.path === current} onClick={() => open(p.path)}>
            {p.meta.encrypted ? "🔒 " : ""}
            {p.meta.title}
            {density === "detailed" && p.snippet && <small>{p.snippet}</small>}
          </button>
        </li>
      ))}
    </ul>
  );
}

