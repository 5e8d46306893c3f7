// The side bar's pages: pinned first, then each folder (collapsible), the archived ones last,
// and the tags that filter them.
import { useEffect, useRef, useState } from "react";

export interface Meta {
  id: string;
  title: string;
  folder: string;
  pinned: boolean;
  archived: boolean;
  encrypted: boolean;
  auto_encrypted?: boolean;
  tags?: string[];
}
export interface Listed {
  meta: Meta;
  path: string;
  snippet?: string;
}

// `reveal` names a folder to open and bring into view; `n` tells one request from the next.
export function PageList({ pages, folders, tags, current, open, density, reveal }: { pages: Listed[]; folders: string[]; tags: string[]; current?: string; open(p: string): void; density: string; reveal?: { folder: string; n: number } | null }) {
  const [tagFilter, setTagFilter] = useState<string | null>(null);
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
      <nav ref={nav}>
        {visible.some((p) => p.meta.pinned) && <PageGroup name="Pinned" items={visible.filter((p) => p.meta.pinned)} current={current} open={open} density={density} />}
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
              {!shut && <PageGroup items={items} current={current} open={open} density={density} />}
            </div>
          );
        })}
        {archived.length > 0 && (
          <div>
            <button className="folder" aria-expanded={showArchived} onClick={() => setShowArchived(!showArchived)}>
              {showArchived ? "▾" : "▸"} Archived <small>{archived.length}</small>
            </button>
            {showArchived && <PageGroup items={archived} current={current} open={open} density={density} />}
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

function PageGroup({ name, items, current, open, density }: { name?: string; items: Listed[]; current?: string; open(p: string): void; density: string }) {
  return (
    <ul className="pages">
      {name && <li className="group">{name}</li>}
      {items.map((p) => (
        <li key={p.path}>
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

